/*
 * Runs the HTTP library's accepted connections on a fixed set of worker threads and ends those
 * that break a limit. The listener's call to enqueue finds the accepted socket, decides on its
 * place and queues the task; a worker runs that task to its end and then gives the place back.
 * Handlers report progress through static calls, which reach their connection by a thread-local,
 * while the watchdog shuts down sockets whose deadline has passed. These threads share the
 * connection table under mu_, which is not held while a task runs.
 */
#include "shared/web_edges/connection_guard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace web {
namespace {

struct WorkerState {
  ConnectionGuard* guard = nullptr;
  uint64_t connection = 0;
};
// Set around each task, so that the static calls made by handlers can find their guard and
// connection. On a thread that serves no connection the guard is null and those calls do nothing.
thread_local WorkerState currentWorker;

// The inode of the socket behind fd, or 0 when fd is no socket.
unsigned long socketInode(int fd) {
  char path[64];
  char target[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte is left for it. A socket's link reads like
  // "socket:[12345]"; the number starts at offset 8 and strtoul stops at the bracket, giving
  // 12345.
  const ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) {
    return 0;
  }
  target[n] = '\0';
  if (std::strncmp(target, "socket:[", 8) != 0) {
    return 0;
  }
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

// The peer's address of a connected socket ("127.0.0.2", "::1"); empty when
// unknown.
std::string peerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return "";
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Reads what is waiting on a socket whose answer has been sent, without
// blocking and up to a bound: closing a socket with unread bytes resets the
// connection, and the client may then lose the answer.
void drainUnread(int fd) {
  constexpr int kMaxReads = 16;
  char buffer[4096];
  // The bound is 16 reads of 4096 bytes, 65536 in all, so a client that keeps sending cannot hold
  // the worker here.
  for (int i = 0; i < kMaxReads; ++i) {
    if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
      return;
    }
  }
}

}  // namespace

ConnectionGuard::ConnectionGuard(Limits limits, int listenPort, ClientStats& stats)
    : limits_(limits), listenPort_(listenPort), stats_(stats) {
  for (int i = 0; i < limits_.workers; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "web");
      work(false);
    });
  }
  // These workers take tasks from the health queue only, so a health check does not wait behind
  // the ordinary workers when they are all busy.
  for (int i = 0; i < limits_.healthSlots; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "web-health");
      work(true);
    });
  }
  watchdog_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "web-watchdog");
    watch();
  });
}

ConnectionGuard::~ConnectionGuard() { shutdown(); }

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
    // The directory stream has a descriptor of its own in this listing; it is not a candidate.
    if (fd == dirfd(dir)) {
      continue;
    }
    const unsigned long ino = socketInode(fd);
    if (ino == 0 || connectedLocalPort(fd) != listenPort_) {
      continue;
    }
    bool known = false;
    for (const auto& [id, c] : connections_) {
      // Compared by inode and not by descriptor, because our duplicates are listed here too, under
      // other numbers. An open duplicate also keeps its inode from being reused while the
      // connection is in the table.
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

// Tries an ordinary place first and a health place only when those are full. With the default
// limits, a ninth connection from one address is refused; when all 48 ordinary places are taken,
// an address holding none of them can still get the health place. Nothing is counted on refusal,
// and c.counted tells release whether there is a place to give back.
bool ConnectionGuard::admit(Connection& c) {
  if (stopping_) {
    return false;
  }
  const auto from = perAddress_.find(c.address);
  // An unknown address counts as holding nothing, so only the limits over all clients apply to it.
  const Held held = c.address.empty() || from == perAddress_.end() ? Held{} : from->second;
  if (held.ordinary + held.health >= limits_.perAddress) {
    return false;
  }
  if (held_ < limits_.maxConnections) {
    ++held_;
  } else if (healthHeld_ < limits_.healthSlots && held.ordinary == 0) {
    ++healthHeld_;
    c.healthOnly = true;
    // Replaces the longer deadline that enqueue set before the call.
    c.deadline = std::chrono::steady_clock::now() + limits_.healthRequestTimeout;
  } else {
    return false;
  }
  if (!c.address.empty()) {
    Held& mine = perAddress_[c.address];
    ++(c.healthOnly ? mine.health : mine.ordinary);
  }
  c.counted = true;
  return true;
}

void ConnectionGuard::enqueue(std::function<void()> fn) {
  {
    common::MutexLock lock(mu_);
    Connection c;
    const int fd = findNewSocket(c.inode);
    // The library closes its own descriptor, whose number may then be reused for something else.
    // The duplicate makes sure that a later shutdown reaches this socket.
    c.dupFD = fd >= 0 ? dup(fd) : -1;
    c.address = peerAddress(c.dupFD);
    c.deadline = std::chrono::steady_clock::now() + limits_.requestTimeout;
    // Without its socket a connection cannot be refused; it is served.
    if (!admit(c) && c.dupFD >= 0) {
      ::shutdown(c.dupFD, SHUT_RDWR);  // the library's read fails at once and it closes
      ++stats_.refused;
    }
    // A refused connection is recorded and queued as well: its task has to run for the library to
    // close its socket, and release then closes the duplicate.
    const uint64_t id = nextID_++;
    connections_[id] = c;
    (c.healthOnly ? healthTasks_ : tasks_).emplace_back(id, std::move(fn));
    ++stats_.open;
  }
  // Waking just one thread could pick a worker of the other queue, which would go back to sleep
  // and leave the task waiting.
  taskReady_.NotifyAll();  // the workers of both queues wait on it
}

void ConnectionGuard::work(bool healthPlaces) {
  for (;;) {
    Task task;
    {
      common::MutexLock lock(mu_);
      std::deque<Task>& queue = healthPlaces ? healthTasks_ : tasks_;
      taskReady_.Wait(mu_, [&]() REQUIRES(mu_) { return !queue.empty() || stopping_; });
      // Reached with an empty queue only when stopping. Tasks still queued at that point are run
      // first, so each one gets its release.
      if (queue.empty()) {
        return;
      }
      task = std::move(queue.front());
      queue.pop_front();
    }
    currentWorker = WorkerState{this, task.first};
    task.second();  // serves the connection and closes the library's socket
    currentWorker = WorkerState{};
    // Must follow the task: until then the table entry is needed by the handlers' calls and by the
    // watchdog.
    release(task.first);
  }
}

void ConnectionGuard::release(uint64_t id) {
  common::MutexLock lock(mu_);
  auto it = connections_.find(id);
  if (it != connections_.end()) {
    const Connection& c = it->second;
    if (c.dupFD >= 0) {
      drainUnread(c.dupFD);
      close(c.dupFD);
    }
    // Takes back exactly what admit added, in the same two counters. An address that holds nothing
    // more is erased, so the map does not grow with every client ever seen.
    if (c.counted) {
      --(c.healthOnly ? healthHeld_ : held_);
      auto from = perAddress_.find(c.address);
      if (from != perAddress_.end()) {
        Held& held = from->second;
        --(c.healthOnly ? held.health : held.ordinary);
        if (held.ordinary + held.health <= 0) {
          perAddress_.erase(from);
        }
      }
    }
    connections_.erase(it);
  }
  // Matches the increment in enqueue, which is made for refused connections too.
  --stats_.open;
}

void ConnectionGuard::WidenBacklog(int listenPort, int backlog) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return;
  }
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(dir) ||
        socketInode(fd) == 0) {
      continue;
    }
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    // SO_ACCEPTCONN picks out listening sockets; accepted connections have the same local port and
    // must be passed over.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
      continue;
    }
    const int port =
        local.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
        : local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                      : 0;
    if (port == listenPort) {
      ::listen(fd, backlog);  // on a listening socket: a new queue length
    }
  }
  closedir(dir);
}

bool ConnectionGuard::HealthOnly() {
  if (currentWorker.guard == nullptr) {
    return false;
  }
  ConnectionGuard& guard = *currentWorker.guard;
  common::MutexLock lock(guard.mu_);
  auto it = guard.connections_.find(currentWorker.connection);
  return it != guard.connections_.end() && it->second.healthOnly;
}

// Both changes start a new deadline, but the watchdog looks at it only while reading is true, so a
// response in progress is not timed.
void ConnectionGuard::setReading(bool reading) {
  common::MutexLock lock(mu_);
  auto it = connections_.find(currentWorker.connection);
  if (it != connections_.end()) {
    it->second.reading = reading;
    it->second.deadline =
        std::chrono::steady_clock::now() +
        (it->second.healthOnly ? limits_.healthRequestTimeout : limits_.requestTimeout);
  }
}

void ConnectionGuard::RequestRead() {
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
    // The wait gives up the lock and ends after 200 ms at the latest, so a timeout is noticed up
    // to about that much late: a 2000 ms limit acts by roughly 2200 ms.
    stopWatch_.WaitFor(mu_, std::chrono::milliseconds(200));
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, c] : connections_) {
      // The entry is still in the table under mu_, so the duplicate cannot be closed, and its
      // number reused, between this check and the shutdown.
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
    // A later call, such as the destructor's after the library has already stopped the guard,
    // finds the workers joined and cleared and returns.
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
  taskReady_.NotifyAll();
  stopWatch_.NotifyAll();
  // Joined without holding mu_, since the workers need it to take their remaining tasks and to
  // release connections.
  for (std::thread& t : workers_) {
    if (t.joinable()) {
      t.join();
    }
  }
  if (watchdog_.joinable()) {
    watchdog_.join();
  }
  common::MutexLock lock(mu_);
  workers_.clear();
}

common::Result<int> BindListener(httplib::Server& http, const ListenAddress& address) {
  // Cleared so that the message below does not report an error left by some earlier call.
  errno = 0;
  int port = 0;
  if (address.port == 0) {
    port = http.bind_to_any_port(address.host);
  } else if (http.bind_to_port(address.host, address.port)) {
    port = address.port;
  }
  if (port <= 0) {
    const int err = errno;
    return common::Fail("cannot listen on " + address.Text() +
                        (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
  }
  // Done after the bind, because the socket is looked up by the port it really got, which for port
  // 0 is known only now.
  ConnectionGuard::WidenBacklog(port, kListenBacklog);
  return port;
}

}  // namespace web
