// The web server's worker threads, with limits on its clients.
//
// ConnectionGuard is the task queue behind the HTTP library: the library's
// listener hands it every accepted connection, and one of its workers serves
// that connection until it closes. The guard
//  - serves at most `workers` connections at a time and lets at most
//    `maxConnections` be open (served or waiting), and at most `perAddress`
//    of them from one client address, so that one host cannot take every
//    place; a connection beyond either is shut down at once;
//  - keeps `healthSlots` further places for a health check while the
//    `maxConnections` are taken, each with a worker of its own, for a client
//    address that holds none of the others: a connection on one of them may
//    only ask for /healthz (HealthOnly tells the handler) and has
//    `healthRequestTimeout` to send it;
//  - gives a client `requestTimeout` to send a whole request (from the
//    accept, or from the end of its previous response on a kept-alive
//    connection); a client that trickles its request, or sends none, is
//    shut down when the time is up. Serving a response (a long live stream
//    too) is not limited here; the library's write timeout drops a client
//    that stops reading;
//  - reads away what a client sent but the library left unread before the
//    socket closes, so that the close does not reset the connection and
//    take the answer with it.
// To find the socket of a connection, which the library does not pass on,
// the listener thread looks, right after the accept, for the one connected
// socket on the listening port that it does not know yet (/proc/self/fd)
// and keeps a duplicate of it; shutting down the duplicate ends the
// library's reads and writes on the connection. Without /proc (not mounted)
// the connection is served without the request time limit and cannot be
// refused; it still counts as open.
//
// Threads: `workers` + `healthSlots` worker threads and one watchdog thread, started by the
// constructor and joined by shutdown() (the library calls it when it stops)
// or the destructor. RequestRead and ResponseDone are called by handlers on
// a worker thread and refer to the connection that thread serves.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shared/common/error.h"
#include "shared/common/mutex.h"
#include "shared/web_edges/address.h"

namespace web {

// Counts of the guard's clients, for the metrics; owned by the server, which
// outlives the guard (the library deletes its task queue when it stops).
struct ClientStats {
  std::atomic<int64_t> open{0};     // connections open now (served or waiting)
  std::atomic<int64_t> refused{0};  // shut down at once: too many open (in all or from one address)
  std::atomic<int64_t> timedOut{0};  // shut down: the request took too long
};

class ConnectionGuard : public httplib::TaskQueue {
 public:
  struct Limits {
    int workers = 12;
    int maxConnections = 48;
    int perAddress = 8;
    int healthSlots = 1;
    std::chrono::milliseconds requestTimeout{10000};
    std::chrono::milliseconds healthRequestTimeout{2000};
  };

  // listenPort: the server's port, to tell its connections from others.
  ConnectionGuard(Limits limits, int listenPort, ClientStats& stats);
  ~ConnectionGuard() override;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // httplib::TaskQueue. enqueue runs on the listener thread.
  void enqueue(std::function<void()> fn) override EXCLUDES(mu_);
  void shutdown() override EXCLUDES(mu_);

  // The request of the calling worker's connection has been read: the
  // request timeout stops until ResponseDone.
  static void RequestRead();
  // The response has been sent; the next request's time starts.
  static void ResponseDone();
  // Whether the calling worker's connection holds one of the places kept
  // for a health check (then only /healthz is answered on it).
  static bool HealthOnly();

  // Lets the kernel queue `backlog` connections on the listening socket of
  // `listenPort` before they are accepted (the library listens with a queue
  // of 5, so that a crowd of one client's connections would make everyone
  // else's wait for a retry of their SYN). Any thread; does nothing without
  // /proc.
  static void WidenBacklog(int listenPort, int backlog);

 private:
  struct Connection {
    int dupFD = -1;           // our duplicate of the socket; -1 when not found
    unsigned long inode = 0;  // of the socket, to tell new connections from known ones
    bool reading = true;      // waiting for (the rest of) a request
    bool healthOnly = false;  // on a place kept for the health check
    bool counted = false;     // holds a place (not refused)
    std::string address;      // the client's; empty when unknown
    std::chrono::steady_clock::time_point deadline;
  };
  using Task = std::pair<uint64_t, std::function<void()>>;

  // Serves the tasks of one queue until stop: healthTasks_ or tasks_.
  void work(bool healthPlaces) EXCLUDES(mu_);
  // Takes a new connection's place, or refuses it (false): too many open,
  // from its address or in all.
  bool admit(Connection& c) REQUIRES(mu_);
  // Ends a served connection: gives back its place and closes our duplicate.
  void release(uint64_t id) EXCLUDES(mu_);
  void watch() EXCLUDES(mu_);
  // The accepted socket on the listening port that no Connection holds; -1 if none.
  int findNewSocket(unsigned long& inode) REQUIRES(mu_);
  void setReading(bool reading) EXCLUDES(mu_);

  const Limits limits_;
  const int listenPort_;

  ClientStats& stats_;

  common::Mutex mu_;
  common::CondVar taskReady_;  // tasks_ not empty, or stop
  common::CondVar stopWatch_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<Task> tasks_ GUARDED_BY(mu_);
  std::deque<Task> healthTasks_ GUARDED_BY(mu_);  // on the places kept for /healthz
  std::map<uint64_t, Connection> connections_ GUARDED_BY(mu_);
  struct Held {
    int ordinary = 0;  // of the maxConnections
    int health = 0;    // of the healthSlots
  };
  std::map<std::string, Held> perAddress_ GUARDED_BY(mu_);  // places held, by client address
  int held_ GUARDED_BY(mu_) = 0;                            // of the maxConnections
  int healthHeld_ GUARDED_BY(mu_) = 0;                      // of the healthSlots
  uint64_t nextID_ GUARDED_BY(mu_) = 1;

  std::vector<std::thread> workers_;
  std::thread watchdog_;
};

// Binds the server to the address (port 0: a free one) and lets the kernel
// queue kListenBacklog connections on it (ConnectionGuard::WidenBacklog);
// the port it listens on, or "cannot listen on <address>: <reason>".
inline constexpr int kListenBacklog = 128;
[[nodiscard]] common::Result<int> BindListener(httplib::Server& http, const ListenAddress& address);

}  // namespace web
