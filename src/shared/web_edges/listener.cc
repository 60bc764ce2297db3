/*
 * Binds a port, then serves it on a thread of its own until stopped. Start does the binding on the
 * caller's thread, so a failure comes back before any thread exists. The object then holds the
 * thread, and Stop ends the serve loop before it joins.
 */
#include "shared/web_edges/listener.h"

#include <pthread.h>

#include <chrono>

namespace web {

Listener::Listener(httplib::Server& http, ListenAddress bound)
    : http_(http), bound_(std::move(bound)) {}

common::Result<std::unique_ptr<Listener>> Listener::Start(httplib::Server& http,
                                                          const ListenAddress& address,
                                                          const ConnectionGuard::Limits& limits,
                                                          ClientStats& stats,
                                                          const char* threadName) {
  auto port = BindListener(http, address);
  if (!port) {
    return std::unexpected(port.error());
  }
  ListenAddress bound = address;
  bound.port = *port;
  std::unique_ptr<Listener> listener(new Listener(http, std::move(bound)));
  // Set before the thread starts, as the library calls it when it begins to listen, and owns the
  // pool it gets. limits is copied because the caller's may be gone by then; stats stays a
  // reference.
  http.new_task_queue = [limits, boundPort = *port, &stats] {
    return new ConnectionGuard(limits, boundPort, stats);
  };
  listener->thread_ = std::thread([&http, threadName] {
    pthread_setname_np(pthread_self(), threadName);
    http.listen_after_bind();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!http.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return listener;
}

Listener::~Listener() { Stop(); }

std::string Listener::URL() const { return "http://" + bound_.Text() + "/"; }

void Listener::Stop() {
  if (!thread_.joinable()) {
    return;
  }
  http_.stop();
  thread_.join();
}

}  // namespace web
