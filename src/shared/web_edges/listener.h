// The listening side of the web servers: the bound address, the thread that
// serves it through a ConnectionGuard, and the stop.
//
// A server configures its httplib::Server (routes, handlers, headers), then
// starts a Listener over it; Stop (or the destructor) stops the server and
// joins the thread. The Listener does not own the httplib::Server, which
// must outlive it, nor the ClientStats its ConnectionGuard counts into.
// Start, URL and Stop on the thread that owns the server.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "shared/common/error.h"
#include "shared/web_edges/address.h"
#include "shared/web_edges/connection_guard.h"

namespace web {

class Listener {
 public:
  // Binds `address` (BindListener: port 0 takes a free one) and serves
  // `http` on a thread named `threadName` (a literal, at most 15 characters), every
  // connection through a ConnectionGuard with `limits`; returns once the
  // server serves, or after 5 s when it has not begun to. Fails only when it
  // cannot bind ("cannot listen on <address>: <reason>").
  [[nodiscard]] static common::Result<std::unique_ptr<Listener>> Start(
      httplib::Server& http, const ListenAddress& address, const ConnectionGuard::Limits& limits,
      ClientStats& stats, const char* threadName);

  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "http://host:port/" as bound (with the port the system chose for port 0).
  [[nodiscard]] std::string URL() const;

  // Stops the server and joins its thread. A second call does nothing.
  void Stop();

 private:
  Listener(httplib::Server& http, ListenAddress bound);

  httplib::Server& http_;
  const ListenAddress bound_;  // with the port it listens on
  std::thread thread_;
};

}  // namespace web
