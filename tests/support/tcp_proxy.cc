/*
 * Joins each accepted loopback connection to a new one to the target port and copies bytes both
 * ways. Start opens the listener and hands it to the object, whose constructor starts the thread
 * that runs run(). That thread alone owns the connection pairs; other threads reach it only
 * through the atomics held_ and stop_, which it reads at the start of each pass.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace support {
namespace {

// Bounds an idle poll, and so also how soon a Release or the destructor's stop is noticed.
constexpr int kPollMs = 10;  // how soon a Hold takes effect

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const sockaddr_in addr = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies what `from` has to `to`; false when either end is done.
bool forward(int from, int to) {
  char buf[65536];
  const ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) {
    // An interrupted read keeps the pair, and the next poll reports the data again. End of stream
    // (0) and other errors end it.
    return n < 0 && errno == EINTR;
  }
  // A write may take only part: of 1000 bytes it may accept 600, and the next turn sends the other
  // 400 from buf + 600.
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t w = write(to, buf + sent, static_cast<size_t>(n - sent));
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return false;
    }
    sent += w;
  }
  return true;
}

struct Pair {
  int client;
  int upstream;
};

}  // namespace

common::Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(int targetPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return common::Fail(std::string("socket: ") + std::strerror(errno));
  }
  // Port 0 lets the kernel choose a free port; getsockname below finds out which.
  const sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  sockaddr_in bound{};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    // Saved first, because close may change errno.
    const std::string why = std::strerror(errno);
    close(fd);
    return common::Fail("proxy listen: " + why);
  }
  return std::unique_ptr<TcpProxy>(new TcpProxy(fd, ntohs(bound.sin_port), targetPort));
}

TcpProxy::TcpProxy(int listenFd, int port, int targetPort)
    : listenFd_(listenFd), port_(port), targetPort_(targetPort) {
  pump_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  // The order matters: the listener is closed only after the thread has ended, as run() still
  // polls it until then.
  stop_ = true;
  pump_.join();
  close(listenFd_);
}

void TcpProxy::run() {
  std::vector<Pair> pairs;
  while (!stop_) {
    // Held: only new connections are taken; no byte is read.
    const bool held = held_;
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
    // The listener is fds[0] and pair i has fds[1 + 2i] and fds[2 + 2i], so pair 1 is at 3 and 4.
    // The loop below relies on this order.
    if (!held) {
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.upstream, POLLIN, 0});
      }
    }
    if (poll(fds.data(), fds.size(), kPollMs) <= 0) {
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int upstream = client >= 0 ? connectTo(targetPort_) : -1;
      if (upstream >= 0) {
        pairs.push_back({client, upstream});
      } else if (client >= 0) {
        // The target refused, so the client sees its connection close.
        close(client);
      }
      continue;  // the pairs changed: poll them anew
    }
    std::vector<Pair> open;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const Pair& p = pairs[i];
      const pollfd& c = fds[1 + 2 * i];
      const pollfd& u = fds[2 + 2 * i];
      bool alive = true;
      // A hangup or error also goes to forward, whose read delivers the bytes still buffered
      // before it reports the end.
      if ((c.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        alive = forward(p.client, p.upstream);
      }
      if (alive && (u.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        alive = forward(p.upstream, p.client);
      }
      if (alive) {
        open.push_back(p);
      } else {
        close(p.client);
        close(p.upstream);
      }
    }
    pairs = std::move(open);
  }
  for (const Pair& p : pairs) {
    close(p.client);
    close(p.upstream);
  }
}

}  // namespace support
