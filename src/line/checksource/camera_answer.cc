#include "line/checksource/camera_answer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/common/strfmt.h"

namespace checksource {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) {
      out += kBase64[(v >> shift) & 63];
    }
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const uint32_t v =
        (static_cast<uint8_t>(in[i]) << 16) | (two ? static_cast<uint8_t>(in[i + 1]) << 8 : 0);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += two ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "%41" and the like in the user information, as URLs write them.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
        std::isxdigit(text[i + 2])) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A connected socket, closed on destruction.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// A non-blocking connect bounded by the timeout; -1 (errno kept) on failure.
int connectTo(const NetworkURL& url, std::chrono::milliseconds timeout, std::string& problem) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &found) != 0) {
    problem = "cannot resolve the host name " + url.host;
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      continue;
    }
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EINPROGRESS) {
      socklen_t len = sizeof error;
      error = waitFor(fd, POLLOUT, timeout) ? 0 : ETIMEDOUT;
      if (error == 0) {
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      }
    } else if (errno != 0 && errno != EINPROGRESS) {
      error = errno;
    }
    if (error != 0) {
      problem = common::Sprintf("cannot connect to %s:%d (%s)", url.host.c_str(), url.port,
                                std::strerror(error));
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

std::string request(const NetworkURL& url) {
  std::string auth;
  if (!url.user.empty()) {
    auth = "Authorization: Basic " + base64(url.user + ":" + url.password) + "\r\n";
  }
  if (url.scheme == "rtsp") {
    return "DESCRIBE " + url.withoutCredentials +
           " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n" + auth +
           "User-Agent: korvel-counter check-source\r\n\r\n";
  }
  const size_t pathStart = url.withoutCredentials.find('/', url.scheme.size() + 3);
  const std::string path =
      pathStart == std::string::npos ? "/" : url.withoutCredentials.substr(pathStart);
  return "GET " + path + " HTTP/1.0\r\nHost: " + url.host + "\r\n" + auth +
         "User-Agent: korvel-counter check-source\r\n\r\n";
}

// The status code of the first answer line ("RTSP/1.0 401 Unauthorized"); 0 when none.
int statusOf(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  char buffer[512];
  while (line.find('\n') == std::string::npos && line.size() < 4096) {
    if (!waitFor(fd, POLLIN, timeout)) {
      return 0;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    line.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  char proto[16] = {0};
  if (std::sscanf(line.c_str(), "%15s %d", proto, &status) != 2) {
    return 0;
  }
  return status;
}

std::string problemOf(const NetworkURL& url, int status) {
  if (status == 401 || status == 403) {
    return url.user.empty()
               ? common::Sprintf("the camera wants a user name and password (%d)", status)
               : common::Sprintf("the camera refused the user name or password (%d)", status);
  }
  if (status == 404) {
    return "the camera has no stream at this path (404)";
  }
  if (status >= 400) {
    return common::Sprintf("the camera refused the request (%d)", status);
  }
  return "";
}

}  // namespace

std::optional<NetworkURL> ParseNetworkURL(const std::string& url) {
  NetworkURL u;
  if (url.starts_with("rtsp://")) {
    u.scheme = "rtsp";
    u.port = 554;
  } else if (url.starts_with("http://")) {
    u.scheme = "http";
    u.port = 80;
  } else {
    return std::nullopt;
  }
  const size_t hostStart = u.scheme.size() + 3;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  std::string authority = url.substr(hostStart, authorityEnd - hostStart);
  u.withoutCredentials = url;
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    const size_t colon = info.find(':');
    u.user = percentDecoded(info.substr(0, colon));
    u.password = colon == std::string::npos ? "" : percentDecoded(info.substr(colon + 1));
    authority = authority.substr(at + 1);
    u.withoutCredentials = url.substr(0, hostStart) + authority + url.substr(authorityEnd);
  }
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    u.port = std::stoi(port);
    authority = authority.substr(0, colon);
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  if (authority.empty() || u.port < 1 || u.port > 65535) {
    return std::nullopt;
  }
  u.host = authority;
  return u;
}

CameraAnswer AskCamera(const NetworkURL& url, std::chrono::milliseconds timeout) {
  CameraAnswer answer;
  const int fd = connectTo(url, timeout, answer.problem);
  if (fd < 0) {
    return answer;
  }
  Socket socket(fd);
  answer.reached = true;
  const std::string text = request(url);
  if (::send(socket.fd(), text.data(), text.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(text.size())) {
    return answer;
  }
  answer.status = statusOf(socket.fd(), timeout);
  answer.problem = problemOf(url, answer.status);
  return answer;
}

}  // namespace checksource
