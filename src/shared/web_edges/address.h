// The address the web page listens on, from the HTTP_LISTEN setting.
//
// Accepted forms: "host:port" with an IPv4 address or a host name, and
// "[v6-address]:port" (e.g. "127.0.0.1:8080", "0.0.0.0:8080", "[::1]:8080").
// The port is decimal, 1 to 65535. Pure functions; any thread.
#pragma once

#include <string>

#include "shared/common/error.h"

namespace web {

struct ListenAddress {
  std::string host;  // without brackets: "127.0.0.1", "::1", "localhost"
  int port = 0;

  // "host:port", with brackets around an IPv6 host.
  [[nodiscard]] std::string Text() const;
};

// Fails (kInvalid) with a short reason for text in none of the forms.
[[nodiscard]] common::Result<ListenAddress> ParseListenAddress(const std::string& text);

}  // namespace web
