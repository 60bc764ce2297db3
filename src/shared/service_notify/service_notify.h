// Readiness and liveness reports to systemd (sd_notify).
//
// Under a unit with Type=notify and WatchdogSec=, the service says once that
// its start-up is done (READY=1), then proves from its frame loop and from
// its reconnect retries that it still advances (WATCHDOG=1): a loop that
// stops advancing without an error (a read that never returns, a dead lock)
// stops the pings, and systemd kills and restarts the service after
// WatchdogSec. At the end it says that it is stopping (STOPPING=1).
//
// Outside systemd (no NOTIFY_SOCKET in the environment) every call does
// nothing; without WATCHDOG_USEC (or with a WATCHDOG_PID of another process)
// Alive does nothing.
//
// Threads: one thread (the frame loop's); no locking.
#pragma once

#include <chrono>

namespace service {

class ServiceNotifier {
 public:
  // Reads the watchdog period from the environment (sd_watchdog_enabled).
  ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // READY=1: start-up is done, the service now opens its source and counts.
  void Ready();

  // WATCHDOG=1, at most once a quarter of the watchdog period however often
  // it is called, so that it can be called on every frame.
  void Alive();

  // STOPPING=1: shutdown has begun.
  void Stopping();

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::microseconds period_{0};  // 0: no watchdog; fixed after construction
  Clock::time_point nextPing_{};
};

}  // namespace service
