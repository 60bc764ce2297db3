#include "shared/broker/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "shared/common/strfmt.h"

namespace broker {
namespace {

bool hasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

common::Result<int> parsePort(std::string_view text) {
  int port = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return common::Fail("port \"" + std::string(text) + "\" is not 1-65535",
                        common::ErrorKind::kInvalid);
  }
  return port;
}

bool isAddress(int family, const std::string& text) {
  // inet_pton reads up to the first NUL: "::1\0junk" is not an address.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(family, text.c_str(), buffer) == 1;
}

// A host name by RFC 1123: dot-separated labels of 1 to 63 letters, digits
// and hyphens, none starting or ending with a hyphen, 253 bytes at most (a
// final dot allowed). A name whose last label is all digits looks like an
// IPv4 address and must be one.
bool isHostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool lastAllDigits = false;
  while (true) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    lastAllDigits = true;
    for (const char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-') return false;
      lastAllDigits = lastAllDigits && digit;
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !lastAllDigits;
}

// The setting as the console shows it: bytes outside printable ASCII, the
// quote and the backslash as \xNN, so that the line stays one line of text.
std::string printable(std::string_view text) { return common::EscapeBytes(text); }

}  // namespace

common::Result<BrokerAddress> ParseBrokerURL(const std::string& url) {
  const auto invalid = [&url] {
    return common::Fail(
        "MQTT_URL \"" + printable(url) + "\" is not mqtt://host[:port] or mqtts://host[:port]",
        common::ErrorKind::kInvalid);
  };
  BrokerAddress address;
  std::string_view rest = url;
  if (hasPrefix(rest, "mqtt://")) {
    rest.remove_prefix(7);
    address.port = 1883;
  } else if (hasPrefix(rest, "mqtts://")) {
    rest.remove_prefix(8);
    address.port = 8883;
    address.tls = true;
  } else {
    return invalid();
  }
  if (rest.ends_with('/')) {
    rest.remove_suffix(1);
  }
  if (rest.empty() || rest.find_first_of("/@?# ") != std::string_view::npos) {
    return invalid();
  }
  std::string_view portText;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) {
      return invalid();
    }
    address.host = std::string(rest.substr(1, close - 1));
    if (!isAddress(AF_INET6, address.host)) {
      return invalid();
    }
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return invalid();
      }
      portText = after.substr(1);
      if (portText.empty()) {
        return invalid();
      }
    }
  } else {
    const size_t colon = rest.find(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) {
        return invalid();
      }
    }
    if (!isAddress(AF_INET, address.host) && !isHostName(address.host)) {
      return invalid();
    }
  }
  if (!portText.empty()) {
    const common::Result<int> port = parsePort(portText);
    if (!port) {
      return invalid();
    }
    address.port = *port;
  }
  return address;
}

// The longest password file that can hold an MQTT password (65535 bytes)
// and its line end; reading stops there, so that /dev/zero cannot hang the
// start.
constexpr size_t kMaxPasswordFile = 65535 + 2;

common::Result<std::string> ReadPasswordFile(const std::string& setting, const std::string& path) {
  const auto failed = [&](int error) {
    return common::Fail("cannot read " + setting + " " + path + ": " + std::strerror(error));
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return failed(errno);
  }
  std::string password;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error = errno;  // a directory: EISDIR
      close(fd);
      return failed(error);
    }
    if (n == 0) {
      break;
    }
    password.append(buffer, static_cast<size_t>(n));
    if (password.size() > kMaxPasswordFile) {
      close(fd);
      return common::Fail("cannot read " + setting + " " + path +
                          ": longer than an MQTT password (65535 bytes)");
    }
  }
  close(fd);
  if (password.ends_with("\r\n")) {
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  return password;
}

}  // namespace broker
