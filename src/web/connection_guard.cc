/*
 * Runs the connections of an HTTP library on a fixed set of worker threads, refuses those over a
 * limit and cuts off requests that take too long to arrive. enqueue finds the accepted socket,
 * keeps a duplicate of its descriptor and queues the library's task; work() runs the task and then
 * drops the record. RequestRead and ResponseDone reach that record through a thread-local set by
 * the worker, and watch() shuts down sockets whose deadline has passed. The queue and the
 * connection map are shared under mu_.
 */
#include "web/connection_guard.h"

#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace web {
namespace {

struct WorkerState {
  ConnectionGuard* guard = nullptr;
  uint64_t connection = 0;
};
thread_local WorkerState currentWorker;

// The inode of the socket behind fd, or 0 when fd is no socket.
unsigned long socketInode(int fd) {
  char path[64];
  char target[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // readlink writes no terminator, so one byte of the buffer is kept for it.
  const ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) {
    return 0;
  }
  target[n] = '\0';
  if (std::strncmp(target, "socket:[", 8) != 0) {
    return 0;
  }
  // For "socket:[12345]" the digits start at offset 8, and parsing stops at the bracket.
  return std::strtoul(target + 8, nullptr, 10);
}

// The local port of a connected TCP socket; 0 for others.
int connectedLocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return 0;
  }
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return 0;  // a listening socket or an unconnected one
  }
  if (local.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }
  if (local.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  return 0;
}

}  // namespace

ConnectionGuard::ConnectionGuard(Limits limits, int listenPort, ClientStats& stats)
    : limits_(limits), listenPort_(listenPort), stats_(stats) {
  for (int i = 0; i < limits_.workers; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "web");
      work();
    });
  }
  watchdog_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "web-watchdog");
    watch();
  });
}

ConnectionGuard::~ConnectionGuard() { shutdown(); }

// Must run with mu_ held, as it walks connections_. Sockets are matched by inode because a
// duplicate has another descriptor number but the same inode, so the guard's own duplicates count
// as known.
int ConnectionGuard::findNewSocket(unsigned long& inode) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    const int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir)) {
      continue;
    }
    const unsigned long ino = socketInode(fd);
    if (ino == 0 || connectedLocalPort(fd) != listenPort_) {
      continue;
    }
    bool known = false;
    for (const auto& [id, c] : connections_) {
      known = known || c.inode == ino;
    }
    if (!known) {
      found = fd;
      inode = ino;
      break;
    }
  }
  closedir(dir);
  return found;
}

void ConnectionGuard::enqueue(std::function<void()> fn) {
  {
    common::MutexLock lock(mu_);
    Connection c;
    const int fd = findNewSocket(c.inode);
    // The duplicate stays valid after the library closes its own descriptor, so a later shutdown
    // cannot hit a reused number. Shutting it down acts on the socket itself and so reaches the
    // library's descriptor too.
    c.dupFD = fd >= 0 ? dup(fd) : -1;
    c.deadline = std::chrono::steady_clock::now() + limits_.requestTimeout;
    // open counts queued and running connections, this one not yet: with a limit of 2, the third
    // is refused.
    const bool full = stats_.open.load() >= limits_.maxConnections || stopping_;
    if (full && c.dupFD >= 0) {
      ::shutdown(c.dupFD, SHUT_RDWR);  // the library's read fails at once and it closes
      ++stats_.refused;
    }
    const uint64_t id = nextID_++;
    connections_[id] = c;
    // A refused connection is queued as well, since running the task is what makes the library
    // close its socket.
    tasks_.emplace_back(id, std::move(fn));
    ++stats_.open;
  }
  taskReady_.NotifyOne();
}

void ConnectionGuard::work() {
  for (;;) {
    std::pair<uint64_t, std::function<void()>> task;
    {
      common::MutexLock lock(mu_);
      taskReady_.Wait(mu_, [&]() REQUIRES(mu_) { return !tasks_.empty() || stopping_; });
      // An empty queue here means stopping_ is set; tasks still queued at shutdown are run before
      // the worker leaves.
      if (tasks_.empty()) {
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    currentWorker = WorkerState{this, task.first};
    task.second();  // serves the connection and closes the library's socket
    currentWorker = WorkerState{};
    common::MutexLock lock(mu_);
    auto it = connections_.find(task.first);
    if (it != connections_.end()) {
      // Closing and erasing happen under one lock, so watch() and shutdown() never see a closed
      // descriptor in the map.
      if (it->second.dupFD >= 0) {
        close(it->second.dupFD);
      }
      connections_.erase(it);
    }
    --stats_.open;
  }
}

void ConnectionGuard::setReading(bool reading) {
  common::MutexLock lock(mu_);
  auto it = connections_.find(currentWorker.connection);
  if (it != connections_.end()) {
    it->second.reading = reading;
    it->second.deadline = std::chrono::steady_clock::now() + limits_.requestTimeout;
  }
}

void ConnectionGuard::RequestRead() {
  // Null on a thread that is not running a task of a guard; the call then does nothing.
  if (currentWorker.guard != nullptr) {
    currentWorker.guard->setReading(false);
  }
}

void ConnectionGuard::ResponseDone() {
  if (currentWorker.guard != nullptr) {
    currentWorker.guard->setReading(true);
  }
}

void ConnectionGuard::watch() {
  common::MutexLock lock(mu_);
  while (!stopping_) {
    // The timeout bounds how late an expired deadline is noticed, about 200 ms; shutdown() wakes
    // the wait early.
    stopWatch_.WaitFor(mu_, std::chrono::milliseconds(200));
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, c] : connections_) {
      if (c.reading && c.dupFD >= 0 && now >= c.deadline) {
        ::shutdown(c.dupFD, SHUT_RDWR);
        c.reading = false;  // once
        ++stats_.timedOut;
      }
    }
  }
}

void ConnectionGuard::shutdown() {
  {
    common::MutexLock lock(mu_);
    if (stopping_ && workers_.empty()) {
      return;
    }
    stopping_ = true;
    // Open connections end now: a live stream's worker would otherwise
    // keep the server from stopping.
    for (auto& [id, c] : connections_) {
      if (c.dupFD >= 0) {
        ::shutdown(c.dupFD, SHUT_RDWR);
      }
    }
  }
  // The lock is released before the joins, because a worker needs mu_ to remove its connection and
  // the watchdog needs it to see stopping_.
  taskReady_.NotifyAll();
  stopWatch_.NotifyAll();
  for (std::thread& t : workers_) {
    if (t.joinable()) {
      t.join();
    }
  }
  if (watchdog_.joinable()) {
    watchdog_.join();
  }
  common::MutexLock lock(mu_);
  // The empty list together with stopping_ lets a later call, such as the destructor's, return at
  // once.
  workers_.clear();
}

}  // namespace web
