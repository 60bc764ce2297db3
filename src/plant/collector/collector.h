// The collector: stores what every board announces over MQTT in the plant's
// PostgreSQL database.
//
// Start() starts one thread that
//   1. opens the database and brings its schema up to date
//      (plantstore::Migrate), retrying with a back-off while it cannot;
//   2. connects to the broker with the fixed client id (and the user name
//      and password, when set) on a persistent session and subscribes to
//      the boards' topics with QoS 1 (collector::Subscriber), retrying with
//      a back-off, a broker that refuses the credentials too (they may be
//      mended at the broker meanwhile);
//   3. takes one message at a time: checks it (collector/messages.h),
//      writes it in one transaction (plantstore::Writer) and acknowledges it
//      to the broker only after the commit. A refused message (the checks,
//      or the store's rules) is acknowledged too, with one console line
//      naming its topic and the reason, and counted; it is stored nowhere.
//   4. When the database goes away mid-way, says so once, keeps the MQTT
//      session (answering its keep-alive, acknowledging nothing), retries,
//      writes the held message when the database is back and says so once.
//
// What was published while the collector was down waits at the broker (its
// session); what it took without acknowledging comes again. A message is
// therefore stored at least once and, by its event_id, exactly once.
//
// Console lines (through the given functions, one line each, no line end):
//   Collector: connected to PostgreSQL
//   Collector: PostgreSQL unavailable (<reason>); messages wait at the broker
//   Collector: PostgreSQL is back
//   Collector: connected to <url> as <client id>, subscribed to <filters>
//   Collector: cannot connect to <url>: <reason>        (once per outage and reason)
//   Collector: cannot connect to <url>: broker refused the connection: not authorized
//       (check PLANT_MQTT_USERNAME and PLANT_MQTT_PASSWORD)   (one line; CONNACK 4
//       or 5; PLANT_MQTT_PASSWORD_FILE when the password comes from a file)
//   Collector: connection to <url> lost: <reason>
//   Collector: refused <topic>: <reason>
//
// Threads: Start() and the destructor on the owner's thread; Progress() and
// the stats from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "plant/collector/settings.h"
#include "plant/collector/stats.h"
#include "shared/common/error.h"

namespace collector {

using LogFunc = std::function<void(const std::string& line)>;

class Collector {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread. `stats` must outlive the collector.
  [[nodiscard]] static std::unique_ptr<Collector> Start(Settings settings, Stats& stats,
                                                        LogFunc out, LogFunc err);
  // Stops: finishes the message in hand (or leaves it unacknowledged),
  // sends DISCONNECT, joins the thread.
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // When the thread last went round its loop (for the watchdog: a thread
  // stuck in a call that never returns stops moving this).
  [[nodiscard]] Clock::time_point Progress() const { return Clock::time_point(progress_.load()); }

 private:
  Collector(Settings settings, Stats& stats, LogFunc out, LogFunc err);
  void run(std::stop_token stop);

  const Settings settings_;
  Stats& stats_;
  const LogFunc out_, err_;
  std::atomic<Clock::duration> progress_;
  std::jthread thread_;  // last: started after the members above
};

}  // namespace collector
