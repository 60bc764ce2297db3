/*
 * Turns the text of a listen address into a host and a port, and back again. Parsing splits at the
 * last colon, checks the host by the rule for its form, bracketed or plain, and then the port, and
 * returns the first failure it meets. The stored host has no brackets; Text puts them back when
 * the host contains a colon.
 */
#include "shared/web_edges/address.h"

#include <cctype>

namespace web {
namespace {

bool isHostChar(char c) {
  // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool isV6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

}  // namespace

std::string ListenAddress::Text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

common::Result<ListenAddress> ParseListenAddress(const std::string& text) {
  // The last colon, since an IPv6 host has colons of its own: "[::1]:8080" splits into "[::1]" and
  // "8080". A bare "::1" splits into ":" and "1" and fails the host check below.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return common::Fail("expected host:port", common::ErrorKind::kInvalid);
  }
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.empty() || host.find(':') == std::string::npos) {
      return common::Fail("bad IPv6 address in brackets", common::ErrorKind::kInvalid);
    }
    for (char c : host) {
      if (!isV6Char(c)) {
        return common::Fail("bad IPv6 address in brackets", common::ErrorKind::kInvalid);
      }
    }
  } else {
    if (host.empty()) {
      return common::Fail("missing host before the port", common::ErrorKind::kInvalid);
    }
    for (char c : host) {
      if (!isHostChar(c)) {
        return common::Fail("bad host (an IPv6 address needs brackets)",
                            common::ErrorKind::kInvalid);
      }
    }
  }
  // Five digits at most keep the sum below at 99999 or less, so the int cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) {
    return common::Fail("port must be 1 to 65535", common::ErrorKind::kInvalid);
  }
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return common::Fail("port must be 1 to 65535", common::ErrorKind::kInvalid);
    }
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) {
    return common::Fail("port must be 1 to 65535", common::ErrorKind::kInvalid);
  }
  return ListenAddress{std::move(host), value};
}

}  // namespace web
