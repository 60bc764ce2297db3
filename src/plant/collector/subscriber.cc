/*
 * Speaks the client's side of MQTT 3.1.1 over a non-blocking TCP socket, with poll doing the
 * waiting. Connect completes the CONNECT and SUBSCRIBE exchanges before it hands out an object.
 * After that, fill appends received bytes to in_, readPacket cuts packets off its front, and
 * messages wait in queue_ until Next or TakeReady returns them; the caller confirms them with Ack.
 * Next and Idle also send the keep-alive pings, which TakeReady does not, so one of those two has
 * to be called regularly.
 */
#include "plant/collector/subscriber.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace collector {

namespace {

// Control packet types (MQTT 3.1.1, section 2.2.1), in the first byte's high bits.
constexpr uint8_t kConnect = 1, kConnAck = 2, kPublish = 3, kPubAck = 4, kSubscribe = 8,
                  kSubAck = 9, kPingReq = 12, kPingResp = 13, kDisconnect = 14;

// CONNECT flags (section 3.1.2.3).
constexpr uint8_t kUserNameFlag = 0x80, kPasswordFlag = 0x40;

// The largest remaining length MQTT can encode (four bytes of seven bits).
constexpr size_t kMaxRemaining = 268435455;

// The high byte goes first, as MQTT requires: 1884 is written as 0x07 0x5c.
void putUint16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

// The cast keeps only 16 bits, so the text must not exceed 65535 bytes; MakeSettings checks this
// for the client id, user name and password.
void putString(std::string& out, const std::string& text) {
  putUint16(out, static_cast<uint16_t>(text.size()));
  out += text;
}

// A packet: the first byte, the remaining length, the body.
std::string packet(uint8_t firstByte, const std::string& body) {
  std::string out(1, static_cast<char>(firstByte));
  size_t length = body.size();
  // Seven bits go into each byte, the lowest first, and the high bit says that more follow. A body
  // of 321 bytes gives 321 % 128 = 65 with the high bit set, then 2, so 0xc1 0x02. The loop runs
  // at least once because an empty body still needs its length byte of 0.
  do {
    uint8_t digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (length > 0);
  return out + body;
}

// Both bytes must already be in the string. The casts to unsigned matter because char may be
// signed, and a byte such as 0xff would otherwise spread its sign over the result.
uint16_t getUint16(const std::string& in, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(in[at]) << 8) |
                               static_cast<uint8_t>(in[at + 1]));
}

std::string connAckReason(uint8_t code) {
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "client identifier rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorized";
    default:
      return "code " + std::to_string(code);
  }
}

common::Result<int> connectSocket(const std::string& host, int port,
                                  std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string where = host + ":" + std::to_string(port);
  // getaddrinfo returns its own error codes, which gai_strerror explains; errno is not the source
  // here.
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return common::Fail("resolve " + host + ": " + gai_strerror(rc));
  }
  std::string reason = "no address";
  int fd = -1;
  // Tries the addresses in the order the resolver gave them and stops at the first that connects.
  // If none does, reason holds the failure of the last one tried.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    // On a non-blocking socket EINPROGRESS is the normal answer and means that the attempt has
    // started.
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      reason = std::strerror(errno);
      close(fd);
      fd = -1;
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    // The socket becomes writable when the attempt has ended, whether well or badly, and SO_ERROR
    // then tells which. The timeout applies to each address anew.
    int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    int error = 0;
    socklen_t length = sizeof error;
    if (ready <= 0) {
      error = ETIMEDOUT;
    } else {
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    if (error != 0) {
      reason = std::strerror(error);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    return common::Fail("connect to " + where + ": " + reason);
  }
  // Small packets such as acknowledgements then leave at once and are not held back to be joined
  // with later data.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// CONNECT: protocol "MQTT" level 4, the flags (clean session off; user
// name and password, sections 3.1.2.8 and 3.1.2.9), the keep-alive; the
// payload: the client id, then the user name and password when flagged.
std::string connectPacket(const SubscriberOptions& options) {
  const bool withUser = !options.username.empty();
  // MQTT 3.1.1 forbids the password flag without the user name flag, so a password alone is not
  // sent.
  const bool withPassword = withUser && !options.password.empty();
  std::string connect;
  putString(connect, "MQTT");
  connect.push_back(4);
  // With both credentials the byte is 0xc0. The clean session bit stays 0, so the broker keeps the
  // subscriptions and unconfirmed QoS 1 messages under the client id across reconnects.
  connect.push_back(
      static_cast<char>((withUser ? kUserNameFlag : 0) | (withPassword ? kPasswordFlag : 0)));
  putUint16(connect, static_cast<uint16_t>(options.keepAlive.count()));
  putString(connect, options.clientID);
  if (withUser) {
    putString(connect, options.username);
  }
  if (withPassword) {
    putString(connect, options.password);
  }
  return packet(kConnect << 4, connect);
}

// SUBSCRIBE: every filter with QoS 1, packet id 1.
std::string subscribePacket(const std::vector<std::string>& filters) {
  std::string subscribe;
  putUint16(subscribe, 1);
  for (const std::string& filter : filters) {
    putString(subscribe, filter);
    subscribe.push_back(1);
  }
  // The low bits 0010 are fixed by the protocol for SUBSCRIBE, which makes the first byte 0x82.
  return packet(kSubscribe << 4 | 0x02, subscribe);
}

}  // namespace

Subscriber::Subscriber(int fd, const SubscriberOptions& options)
    : fd_(fd), options_(options), lastSent_(Clock::now()) {}

// The object owns the socket from construction on and is the one to close it.
Subscriber::~Subscriber() { close(fd_); }

common::Result<std::unique_ptr<Subscriber>> Subscriber::Connect(const SubscriberOptions& options,
                                                                std::chrono::milliseconds timeout) {
  auto fd = connectSocket(options.host, options.port, timeout);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // From here each early return destroys s and so closes the socket.
  std::unique_ptr<Subscriber> s(new Subscriber(*fd, options));

  if (auto sent = s->send(connectPacket(options)); !sent) {
    return std::unexpected(sent.error());
  }
  // CONNACK and SUBACK share this one deadline, which starts once CONNECT is sent.
  auto deadline = Clock::now() + timeout;
  if (auto started = s->awaitConnAck(deadline); !started) {
    return std::unexpected(started.error());
  }

  if (auto sent = s->send(subscribePacket(options.filters)); !sent) {
    return std::unexpected(sent.error());
  }
  if (auto subscribed = s->awaitSubAck(deadline); !subscribed) {
    return std::unexpected(subscribed.error());
  }
  return s;
}

// Waits until a packet of the given type is at the front of in_ and returns its body. The packet
// stays in in_, so the caller has to erase it.
common::Result<std::string> Subscriber::awaitPacket(uint8_t type, size_t bodySize,
                                                    Clock::time_point deadline) {
  while (true) {
    if (in_.size() >= 2 && static_cast<uint8_t>(in_[0]) >> 4 == type &&
        in_.size() >= 2 + bodySize) {
      std::string body = in_.substr(2, static_cast<uint8_t>(in_[1]));
      return body;
    }
    // Packets arrive in order, so one of another type at the front cannot turn into the expected
    // one by waiting.
    if (in_.size() >= 1 && static_cast<uint8_t>(in_[0]) >> 4 != type) {
      return common::Fail("unexpected packet from the broker");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return common::Fail("no answer from the broker");
    }
    auto got = fill(left);
    if (!got) {
      return std::unexpected(got.error());
    }
  }
}

common::Status Subscriber::awaitConnAck(Clock::time_point deadline) {
  auto connAck = awaitPacket(kConnAck, 2, deadline);
  if (!connAck) {
    return std::unexpected(connAck.error());
  }
  if (connAck->size() != 2) {
    return common::Fail("malformed CONNACK");
  }
  // The first byte of the body holds the session flag and the second the return code, where 0
  // means accepted. Codes 4 and 5 become kDenied, so that a caller can tell refused credentials
  // from other failures.
  if (uint8_t code = static_cast<uint8_t>((*connAck)[1]); code != 0) {
    return common::Fail(
        "broker refused the connection: " + connAckReason(code),
        code == 4 || code == 5 ? common::ErrorKind::kDenied : common::ErrorKind::kOther);
  }
  // Two header bytes and two body bytes; what follows belongs to the next packet.
  in_.erase(0, 4);
  return {};
}

common::Status Subscriber::awaitSubAck(Clock::time_point deadline) {
  // Retained messages may arrive before the SUBACK: keep them.
  while (true) {
    if (!in_.empty() && static_cast<uint8_t>(in_[0]) >> 4 == kSubAck) {
      auto subAck = awaitPacket(kSubAck, 2 + options_.filters.size(), deadline);
      if (!subAck) {
        return std::unexpected(subAck.error());
      }
      // The codes after the packet id stand in the order of the filters in SUBSCRIBE, so the index
      // names the refused filter. 0x80 is the failure code.
      for (size_t i = 0; i < options_.filters.size(); ++i) {
        if (static_cast<uint8_t>((*subAck)[2 + i]) == 0x80) {
          return common::Fail("subscription to " + options_.filters[i] + " refused");
        }
      }
      in_.erase(0, 2 + subAck->size());
      return {};
    }
    // Something other than the SUBACK is at the front: readPacket puts a message into queue_,
    // where Next finds it later, and drops other small packets.
    if (!in_.empty()) {
      if (auto read = readPacket(); !read) {
        return std::unexpected(read.error());
      }
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return common::Fail("no SUBACK from the broker");
    }
    if (auto got = fill(left); !got) {
      return std::unexpected(got.error());
    }
  }
}

common::Status Subscriber::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The socket may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL
    // turns a connection closed by the peer into an error return, where a SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // The socket's buffer is full: wait for room, at most one keep-alive each time.
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(options_.keepAlive).count())) <=
          0) {
        return common::Fail("send to the broker timed out");
      }
      continue;
    }
    if (n <= 0) {
      return common::Fail(std::string("send to the broker: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Any packet counts as a sign of life to the broker, so each send puts off the next ping.
  lastSent_ = Clock::now();
  return {};
}

// Returns true when bytes were added to in_, false when none came in time, and an error when the
// connection is lost. A timeout of 0 only looks.
common::Result<bool> Subscriber::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR) {
    return common::Fail(std::string("poll: ") + std::strerror(errno));
  }
  if (ready <= 0) {
    return false;
  }
  char buffer[16384];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  // Zero bytes mean that the broker has ended the stream in good order, not that there is nothing
  // to read yet.
  if (n == 0) {
    return common::Fail("the broker closed the connection");
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return false;
    }
    return common::Fail(std::string("receive: ") + std::strerror(errno));
  }
  in_.append(buffer, static_cast<size_t>(n));
  return true;
}

// Reads until in_ holds at least n bytes, counted from its front and not in addition to what is
// there. A broker that stalls within a packet is given one keep-alive.
common::Status Subscriber::need(size_t n) {
  auto deadline = Clock::now() + options_.keepAlive;
  while (in_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return common::Fail("the broker stopped in the middle of a packet");
    }
    auto got = fill(left);
    if (!got) {
      return std::unexpected(got.error());
    }
  }
  return {};
}

common::Status Subscriber::readPacket() {
  // The fixed header: the first byte and one to four bytes of length.
  size_t remaining = 0;
  size_t header = 1;
  // Undoes the length coding of packet(): 0xc1 0x02 gives 65 + (2 << 7) = 321, and header ends at
  // 3, the offset of the body.
  for (int shift = 0;; shift += 7) {
    if (auto got = need(header + 1); !got) {
      return got;
    }
    uint8_t digit = static_cast<uint8_t>(in_[header]);
    remaining |= static_cast<size_t>(digit & 0x7f) << shift;
    ++header;
    if ((digit & 0x80) == 0) break;
    // Four length bytes have been read and the last one still announces another, which MQTT does
    // not allow.
    if (header == 5) {
      return common::Fail("malformed packet length from the broker");
    }
  }
  uint8_t first = static_cast<uint8_t>(in_[0]);
  uint8_t type = first >> 4;
  // Answers to this client are short, so a longer packet is taken as an error instead of being
  // waited for. The packet is removed whole, so that the next one starts at the front of in_.
  if (type != kPublish) {
    if (remaining > 64) {
      return common::Fail("unexpected packet from the broker");
    }
    if (auto got = need(header + remaining); !got) {
      return got;
    }
    in_.erase(0, header + remaining);
    if (type == kPingResp) {
      // Clearing the mark tells pingIfDue that the broker has answered and that a new ping may be
      // sent.
      pingSent_.reset();
    }
    return {};  // SUBACK, PINGRESP and the like need nothing more
  }
  if (remaining > kMaxRemaining) {
    return common::Fail("malformed packet length from the broker");
  }
  Incoming message;
  // The low four bits are the flags. A first byte of 0x3b has the bits 1011: duplicate set, QoS 1,
  // retained set.
  message.qos = (first >> 1) & 0x03;
  message.duplicate = (first & 0x08) != 0;
  message.retained = (first & 0x01) != 0;
  if (auto got = need(header + 2); !got) {
    return got;
  }
  size_t topicLength = getUint16(in_, header);
  // A QoS 0 message carries no packet id, so the payload follows the topic directly.
  size_t idLength = message.qos > 0 ? 2 : 0;
  // Checked before waiting for the topic, since a length that points past this packet would take
  // in bytes of the next one.
  if (2 + topicLength + idLength > remaining) {
    return common::Fail("malformed PUBLISH from the broker");
  }
  if (auto got = need(header + 2 + topicLength + idLength); !got) {
    return got;
  }
  message.topic = in_.substr(header + 2, topicLength);
  if (idLength > 0) {
    message.packetID = getUint16(in_, header + 2 + topicLength);
  }
  size_t payloadAt = header + 2 + topicLength + idLength;
  // With the topic korvel/cc1/day (14 bytes), QoS 1 and 100 bytes remaining, the payload has 100 -
  // (2 + 14 + 2) = 82 bytes.
  message.payloadSize = remaining - (2 + topicLength + idLength);
  // A payload over the limit is discarded, but the message is still queued with its topic, packet
  // id and size, so the caller can report and confirm it.
  if (message.payloadSize > options_.maxPayload) {
    // Read past the payload without keeping it.
    message.oversize = true;
    size_t left = message.payloadSize;
    // Header, topic and id go first, so that left counts payload bytes only.
    in_.erase(0, payloadAt);
    while (left > 0) {
      if (in_.empty()) {
        if (auto got = need(1); !got) {
          return got;
        }
      }
      // The smaller of the two stops at the end of the payload and leaves the following packet in
      // in_.
      size_t take = std::min(left, in_.size());
      in_.erase(0, take);
      left -= take;
    }
  } else {
    if (auto got = need(payloadAt + message.payloadSize); !got) {
      return got;
    }
    message.payload = in_.substr(payloadAt, message.payloadSize);
    in_.erase(0, payloadAt + message.payloadSize);
  }
  queue_.push_back(std::move(message));
  return {};
}

// With a keep-alive of 60 seconds, a ping goes out after 30 seconds without sending, and the
// connection is given up when no answer has come 60 seconds after the ping. Only one ping is open
// at a time.
common::Status Subscriber::pingIfDue() {
  auto now = Clock::now();
  if (pingSent_ && now - *pingSent_ > options_.keepAlive) {
    return common::Fail("the broker stopped answering");
  }
  if (!pingSent_ && now - lastSent_ >= options_.keepAlive / 2) {
    if (auto sent = send(packet(kPingReq << 4, "")); !sent) {
      return sent;
    }
    pingSent_ = now;
  }
  return {};
}

// Returns the oldest queued message, or nullopt when the time runs out. Messages kept during the
// subscription are in the queue already and come without waiting.
common::Result<std::optional<Incoming>> Subscriber::Next(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (queue_.empty()) {
    if (auto pinged = pingIfDue(); !pinged) {
      return std::unexpected(pinged.error());
    }
    // A packet that has begun is read to its end, even past this deadline; need sets its own limit
    // for that.
    if (!in_.empty()) {
      if (auto read = readPacket(); !read) {
        return std::unexpected(read.error());
      }
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    // Wake at least once a second for the keep-alive.
    auto got = fill(std::min(left, std::chrono::milliseconds(1000)));
    if (!got) {
      return std::unexpected(got.error());
    }
  }
  Incoming message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

// Decodes the length as readPacket does but only looks at in_, so it neither waits nor removes
// anything. False means that bytes are still missing, be it in the length or in the body.
bool Subscriber::wholePacketBuffered() const {
  size_t remaining = 0;
  size_t header = 1;
  for (int shift = 0;; shift += 7) {
    if (in_.size() < header + 1) return false;
    uint8_t digit = static_cast<uint8_t>(in_[header]);
    remaining |= static_cast<size_t>(digit & 0x7f) << shift;
    ++header;
    if ((digit & 0x80) == 0) break;
    if (header == 5) return true;  // malformed: readPacket says so
  }
  return in_.size() >= header + remaining;
}

// Does not wait: a packet is read only when all of it is buffered, and fill is called with a
// timeout of 0. An incomplete packet stays in in_ for a later call.
common::Result<std::optional<Incoming>> Subscriber::TakeReady() {
  while (queue_.empty()) {
    if (!in_.empty() && wholePacketBuffered()) {
      if (auto read = readPacket(); !read) {
        return std::unexpected(read.error());
      }
      continue;
    }
    auto got = fill(std::chrono::milliseconds(0));
    if (!got) {
      return std::unexpected(got.error());
    }
    // Nothing more has arrived, so what is in in_, if anything, is only part of a packet.
    if (!*got) {
      return std::nullopt;
    }
  }
  Incoming message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

// Call it once the message has been dealt with: the broker drops a confirmed message, and sends an
// unconfirmed one again when the session resumes. QoS 0 messages expect no answer.
common::Status Subscriber::Ack(const Incoming& message) {
  if (message.qos == 0) {
    return {};
  }
  std::string body;
  putUint16(body, message.packetID);
  return send(packet(kPubAck << 4, body));
}

// Sends with QoS 1 but does not wait for the PUBACK, which readPacket later drops. Success means
// that the bytes were handed to the socket, not that the broker has taken the message.
common::Status Subscriber::Publish(const std::string& topic, const std::string& payload) {
  std::string body;
  putString(body, topic);
  // Packet ids 1..65535, skipping 0; the broker's ids for its own PUBLISH
  // packets are another space.
  putUint16(body, nextPacketID_);
  // After 65535 comes 1, since 0 is not a valid packet id.
  nextPacketID_ = nextPacketID_ == 65535 ? 1 : static_cast<uint16_t>(nextPacketID_ + 1);
  body += payload;
  return send(packet((kPublish << 4) | 0x02, body));
}

// Keeps the connection alive for the given time without returning messages. Those that arrive
// meanwhile go into queue_ and wait for Next or TakeReady.
common::Status Subscriber::Idle(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto pinged = pingIfDue(); !pinged) {
      return pinged;
    }
    if (!in_.empty()) {
      if (auto read = readPacket(); !read) {
        return read;
      }
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return {};
    }
    if (auto got = fill(std::min(left, std::chrono::milliseconds(1000))); !got) {
      return std::unexpected(got.error());
    }
  }
}

// Tells the broker that the client leaves on purpose. The result is ignored because the connection
// ends either way; the destructor closes the socket.
void Subscriber::Disconnect() { (void)send(packet(kDisconnect << 4, "")); }

}  // namespace collector
