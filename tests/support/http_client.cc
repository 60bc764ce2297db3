/*
 * Sends one request per connection and parses what comes back. Fetch builds the request text and
 * passes it to RoundTrip, which connects, sends, reads to the end and parses; a failure on the way
 * leaves a default HttpReply with status 0. ConnectLoopback and SendAll also serve callers that
 * drive the socket themselves.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <optional>

namespace support {
namespace {

// The number at the start of text in the given base; nullopt when none.
std::optional<size_t> leadingNumber(const std::string& text, int base) {
  size_t value = 0;
  // Parsing stops at the first character that is no digit, so a chunk line "1a;x=1" in base 16
  // gives 26. A number too large for size_t gives nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return value;
}

// A chunked body's chunks joined; stops at the last chunk or at what is cut off.
std::string joinChunks(const std::string& body) {
  std::string joined;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string::npos) {
      break;
    }
    const std::optional<size_t> size = leadingNumber(body.substr(pos, lineEnd - pos), 16);
    if (!size || *size == 0) {
      break;
    }
    joined += body.substr(lineEnd + 2, *size);
    // Skips the size line's end, the data and the CRLF after it. For "5\r\nhello\r\n0\r\n\r\n"
    // lineEnd is 1, the data starts at 3 and pos becomes 10, the "0" that ends the loop.
    pos = lineEnd + 2 + *size + 2;
  }
  return joined;
}

// Everything the peer sends until it closes or a read times out.
std::string readAll(int fd) {
  std::string data;
  char buf[65536];
  // A close gives 0 and a timeout or error -1; both end the loop, and what came before is kept.
  // The timeout applies to each recv, not to the whole answer.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

HttpReply parse(const std::string& data) {
  HttpReply reply;
  const size_t end = data.find("\r\n\r\n");
  if (data.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
    return reply;
  }
  const std::optional<size_t> status = leadingNumber(data.substr(9, 3), 10);
  if (!status) {
    return reply;
  }
  reply.status = static_cast<int>(*status);
  // Keeps the CRLF of the last header line, which Header needs to find the end of that value.
  reply.head = data.substr(0, end + 2);
  reply.body = data.substr(end + 4);
  if (reply.Header("Transfer-Encoding") == "chunked") {
    reply.body = joinChunks(reply.body);
  }
  return reply;
}

}  // namespace

bool HttpReply::HasHeader(const std::string& text) const {
  return head.find(text) != std::string::npos;
}

std::string HttpReply::Header(const std::string& name) const {
  // The leading CRLF ties the match to the start of a line, past the status line. The name is
  // compared with case, and exactly one space must follow the colon.
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) {
    return "";
  }
  const size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

int ConnectLoopback(int port, std::chrono::seconds readTimeout, const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // The source port stays 0, so the kernel picks one.
  if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(readTimeout.count()), 0};
  // Set after connect, so it limits reads only; 0 seconds would mean no limit.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

HttpReply RoundTrip(int port, const std::string& request, std::chrono::seconds readTimeout,
                    const char* from) {
  const int fd = ConnectLoopback(port, readTimeout, from);
  if (fd < 0) {
    return {};
  }
  if (!SendAll(fd, request)) {
    close(fd);
    return {};
  }
  const std::string data = readAll(fd);
  close(fd);
  return parse(data);
}

HttpReply Fetch(int port, const HttpRequest& request, std::chrono::seconds readTimeout,
                const char* from) {
  // Without "Connection: close" a server may keep the connection open, and readAll would then wait
  // out its timeout.
  std::string raw = request.method + " " + request.target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + request.headers;
  if (!request.body.empty() || request.method == "POST") {
    raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(request.body.size()) + "\r\n";
  }
  return RoundTrip(port, raw + "\r\n" + request.body, readTimeout, from);
}

}  // namespace support
