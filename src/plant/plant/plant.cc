#include "plant/plant/plant.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "plant/collector/collector.h"
#include "plant/collector/settings.h"
#include "plant/collector/stats.h"
#include "plant/plant/page.h"
#include "plant/plant/settings.h"
#include "shared/service_notify/service_notify.h"
#include "shared/service_notify/shutdown.h"

namespace plant {

namespace {

using Clock = std::chrono::steady_clock;

// How often the main thread looks for a shutdown request and feeds the
// watchdog.
constexpr std::chrono::milliseconds kTick{100};
// A collector whose loop has not moved for this long is stuck (its loop
// goes round at least every second): the watchdog is no longer fed.
constexpr std::chrono::seconds kStuck{20};

void printOut(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void printErr(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The parts korvel-plant runs; each is started by a function of its own.
struct Parts {
  collector::Stats stats;
  std::unique_ptr<collector::Collector> collector;
  std::unique_ptr<plantweb::Server> page;
};

// Starts the collector; false (with the console's reason) when its settings
// do not hold.
bool startCollector(const Settings& settings, Parts& parts) {
  auto checked = collector::MakeSettings(
      settings.dbURL, settings.mqttURL, settings.mqttRoot, settings.mqttClientID,
      settings.mqttShareGroup,
      collector::CredentialSettings{.username = settings.mqttUsername,
                                    .password = settings.mqttPassword,
                                    .passwordFile = settings.mqttPasswordFile});
  if (!checked) {
    printErr("korvel-plant: " + checked.error().message);
    return false;
  }
  parts.collector =
      collector::Collector::Start(std::move(*checked), parts.stats, printOut, printErr);
  return true;
}

// Whether every part still moves (for the watchdog).
bool partsAlive(const Parts& parts) {
  return !parts.collector || Clock::now() - parts.collector->Progress() < kStuck;
}

// The plant's zone for every local time of the process (the page's "today"
// before any board has reported, the times it shows): PLANT_TIME_ZONE over
// TZ. Called before any other thread starts.
void useTimeZone(const Settings& settings) {
  if (!settings.timeZone.empty()) {
    setenv("TZ", settings.timeZone.c_str(), 1);
  }
  tzset();
}

}  // namespace

int Run() {
  const Settings settings = Load();
  useTimeZone(settings);
  service::RouteShutdownSignals();
  service::ServiceNotifier notifier;
  Parts parts;
  if (!startCollector(settings, parts)) {
    return kExitStartFailed;
  }
  parts.page = StartPage(settings, parts.stats);
  if (!parts.page) {
    return kExitStartFailed;
  }
  notifier.Ready();
  while (!service::TakeShutdownRequest()) {
    if (partsAlive(parts)) {
      notifier.Alive();
    }
    std::this_thread::sleep_for(kTick);
  }
  notifier.Stopping();
  parts.page.reset();
  parts.collector.reset();
  return kExitOK;
}

}  // namespace plant
