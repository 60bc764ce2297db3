// A small HTTP/1.1 client on plain sockets for the tests of the service's web
// server: one request per connection to 127.0.0.1, read until the server
// closes it, with the head kept as sent so that a test can check it; and the
// socket steps themselves, for tests that play a slow, stalled or hostile
// client.
//
// Pure functions of their arguments and the network: any thread may call
// them, each call uses its own connection. No call throws or fails a test;
// what went wrong shows as status 0 or -1.
#pragma once

#include <chrono>
#include <string>

namespace support {

// An answer as it came.
struct HttpReply {
  int status = 0;    // 0: no answer (refused, timed out, or not HTTP/1.1)
  std::string head;  // the status line and header lines, each ending in "\r\n"
  std::string body;  // a chunked body joined

  // Whether the head holds `text` anywhere (a header line or a part of one).
  bool HasHeader(const std::string& text) const;
  // The value of the header `name` (the first such line); "" when absent.
  std::string Header(const std::string& name) const;
};

// One request.
struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string headers;  // extra header lines, each ending in "\r\n"
  std::string body;     // sent form-encoded with its length; a POST always says its length
};

// A TCP connection to 127.0.0.1:port from the local address `from` (any
// 127.x.y.z, to play several client hosts) whose reads give up after
// readTimeout; -1 when it cannot be made. The caller closes it.
int ConnectLoopback(int port, std::chrono::seconds readTimeout, const char* from = "127.0.0.1");

// Writes all of data (no SIGPIPE); false when the connection breaks first.
bool SendAll(int fd, const std::string& data);

// Sends the raw bytes of a request on a fresh connection ("Connection:
// close" is the caller's) and reads the answer until the server closes or a
// read waits longer than readTimeout.
HttpReply RoundTrip(int port, const std::string& request, std::chrono::seconds readTimeout,
                    const char* from = "127.0.0.1");

// The request with "Host: 127.0.0.1" and "Connection: close", by RoundTrip.
HttpReply Fetch(int port, const HttpRequest& request, std::chrono::seconds readTimeout,
                const char* from = "127.0.0.1");

}  // namespace support
