// The collector's MQTT connection: an MQTT 3.1.1 client that subscribes
// with QoS 1 on a persistent session and acknowledges each message only
// when its caller says so.
//
// Why its own client: both client libraries of Debian 12 acknowledge a QoS 1
// message before the program has handled it. libmosquitto 2.0.11 sends the
// PUBACK before its message callback runs; Paho MQTT C 1.3.11 sends it as
// the PUBLISH arrives, whatever its arrival callback returns (checked
// against mosquitto's log: "Received PUBACK" in the same millisecond as
// "Sending PUBLISH", with the callback still returning 0). A collector
// killed between that PUBACK and its commit would lose the message. Here
// Ack() sends the PUBACK, and the collector calls it after the commit; a
// message never acknowledged comes again from the broker (with the DUP
// flag) on the next connection of the same client id.
//
// The client speaks plain TCP (mqtt://); it sends CONNECT (clean session
// off, the fixed client id, a keep-alive, the user name and password when
// given), PUBLISH (QoS 1, for Publish()), SUBSCRIBE (QoS 1, one filter
// each, `$share/<group>/...` filters as given), PINGREQ while idle, PUBACK
// on Ack() and DISCONNECT at the end. A PUBLISH whose payload is over the
// limit is read past without keeping its bytes and handed over with
// `oversize` set, so that it can be refused (and acknowledged) cheaply.
//
// Threads: one thread owns a Subscriber; no call blocks longer than its
// timeout (or the keep-alive, for a broker that stops answering mid-packet).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/common/error.h"

namespace collector {

struct SubscriberOptions {
  std::string host;
  int port = 1883;
  std::string clientID;
  // The credentials of CONNECT: a user name (empty: none) and its password
  // (empty: none; secret, never printed). A password goes only with a user
  // name, as MQTT 3.1.1 wants; each at most 65535 bytes.
  std::string username;
  std::string password;
  std::vector<std::string> filters;  // subscribed with QoS 1
  std::chrono::seconds keepAlive{30};
  size_t maxPayload = 64 * 1024;  // larger payloads arrive as oversize
};

// One PUBLISH from the broker.
struct Incoming {
  std::string topic;
  std::string payload;     // empty when oversize
  size_t payloadSize = 0;  // the payload's length as sent
  bool oversize = false;
  bool duplicate = false;  // DUP flag: the broker sent it before
  bool retained = false;
  int qos = 0;
  uint16_t packetID = 0;  // for QoS 1
};

class Subscriber {
 public:
  // Connects, starts the session and subscribes; the error says what failed
  // ("connect to 127.0.0.1:1883: Connection refused", "broker refused the
  // connection: not authorized", "subscription to ... refused"). A broker
  // that refuses the credentials (CONNACK 4, bad user name or password, or
  // 5, not authorized) gives an error of kind kDenied.
  [[nodiscard]] static common::Result<std::unique_ptr<Subscriber>> Connect(
      const SubscriberOptions& options, std::chrono::milliseconds timeout);
  ~Subscriber();  // closes the socket (without DISCONNECT: see Disconnect)
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The next message, waiting up to timeout: nullopt when none came. The
  // error means the connection is lost (make a new Subscriber).
  [[nodiscard]] common::Result<std::optional<Incoming>> Next(std::chrono::milliseconds timeout);

  // A message that has already arrived whole (in memory or in the socket's
  // buffer), without waiting: for taking several at once. nullopt when none
  // has; the error means the connection is lost.
  [[nodiscard]] common::Result<std::optional<Incoming>> TakeReady();

  // Acknowledges a QoS 1 message (nothing for QoS 0). Acknowledge in the
  // order Next() gave the messages.
  [[nodiscard]] common::Status Ack(const Incoming& message);

  // Publishes a message with QoS 1, not retained (the confirmations to the
  // boards). The broker's PUBACK is read past: a confirmation that is lost
  // is made again when the board sends its event again.
  [[nodiscard]] common::Status Publish(const std::string& topic, const std::string& payload);

  // Keeps the connection alive while the caller cannot take messages (the
  // database is away): answers the keep-alive and keeps what arrives for
  // later Next() calls (the broker sends no more than its in-flight window
  // of unacknowledged messages). Waits up to timeout.
  [[nodiscard]] common::Status Idle(std::chrono::milliseconds timeout);

  // Sends DISCONNECT: a clean end (the session and its unacknowledged
  // messages stay at the broker).
  void Disconnect();

 private:
  using Clock = std::chrono::steady_clock;
  Subscriber(int fd, const SubscriberOptions& options);

  common::Status send(const std::string& packet);
  // Connect's waits, each until deadline: for the packet of this type at the
  // front once bodySize bytes of it are in (its body); for the CONNACK after
  // CONNECT; for the SUBACK after SUBSCRIBE (handling what comes before it).
  common::Result<std::string> awaitPacket(uint8_t type, size_t bodySize,
                                          Clock::time_point deadline);
  common::Status awaitConnAck(Clock::time_point deadline);
  common::Status awaitSubAck(Clock::time_point deadline);
  // Reads whatever arrives within timeout into in_; false when nothing came.
  common::Result<bool> fill(std::chrono::milliseconds timeout);
  // Reads exactly n more bytes into in_ past what it holds (deadline: the
  // keep-alive).
  common::Status need(size_t n);
  // Handles one whole packet at the front of the stream, if one has begun;
  // a PUBLISH goes to queue_.
  common::Status readPacket();
  common::Status pingIfDue();
  // Whether in_ begins with a whole packet.
  bool wholePacketBuffered() const;

  const int fd_;
  const SubscriberOptions options_;
  std::string in_;  // bytes received and not yet taken
  std::deque<Incoming> queue_;
  Clock::time_point lastSent_;
  std::optional<Clock::time_point> pingSent_;
  uint16_t nextPacketID_ = 1;  // for Publish
};

}  // namespace collector
