/*
 * Sends state lines to systemd, holding back only the watchdog ping by time.
 */
#include "shared/service_notify/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace service {

ServiceNotifier::ServiceNotifier() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) {
    period_ = std::chrono::microseconds(usec);
  }
}

void ServiceNotifier::Ready() { sd_notify(0, "READY=1"); }

void ServiceNotifier::Alive() {
  if (period_.count() <= 0) {
    return;
  }
  const Clock::time_point now = Clock::now();
  if (now < nextPing_) {
    return;
  }
  // With a period of 20 s, pings are at least 5 s apart; the first is due at once.
  nextPing_ = now + period_ / 4;
  sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::Stopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace service
