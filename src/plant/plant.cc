#include "plant/plant.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "plant/settings.h"
#include "service/service_notify.h"
#include "service/shutdown.h"

namespace plant {

namespace {

// How often the main thread looks for a shutdown request and feeds the
// watchdog.
constexpr std::chrono::milliseconds kTick{100};

}  // namespace

int Run() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Settings settings = Load();
  service::RouteShutdownSignals();
  service::ServiceNotifier notifier;
  (void)settings;
  notifier.Ready();
  while (!service::TakeShutdownRequest()) {
    notifier.Alive();
    std::this_thread::sleep_for(kTick);
  }
  notifier.Stopping();
  return kExitOK;
}

}  // namespace plant
