// The accuracy watch: keeps the figures of the last 7 and 30 counting days
// (accuracy.h) for the metrics and the MQTT status, and prints one console
// line when the last 7 days' error passes the alert threshold
// (ACCURACY_ALERT_PCT) and one when it is back within it.
//
// The last N days are the N counting days that end with today (today as
// the `today` function gives it). The watch reads the database through a
// read-only connection of its own: at start, on the caller's thread after
// each verdict (Refresh), and once a minute on its own thread (the window
// moves on at midnight and batches age out of it).
//
// Threads: Start() starts one thread; Latest() and Refresh() may be called
// from any thread; the destructor joins the thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "line/accuracy/accuracy.h"
#include "shared/common/error.h"
#include "shared/common/mutex.h"

namespace accuracy {

// What the metrics and the status message show.
struct State {
  bool read = false;  // false until the first read succeeded
  Figures last7;
  Figures last30;
  bool alert = false;  // last7's error % above the threshold
  double alertPct = 0;
};

// Gives one console line, without a line end.
using LogFunc = std::function<void(const std::string&)>;

// "Accuracy: ..." for a change of the alert (into it when `alert`), or
// empty when the state did not change.
[[nodiscard]] std::string AlertLine(const Figures& last7, double alertPct, bool alert);

class Watch {
 public:
  struct Options {
    std::chrono::milliseconds period{60000};  // re-read this often without a Poke
  };

  // Opens the database at dbPath read-only (the store has created it),
  // reads once (printing the alert line if it holds already) and starts
  // the thread. Fails with SQLite's message.
  [[nodiscard]] static common::Result<std::unique_ptr<Watch>> Start(
      const std::string& dbPath, const std::string& cameraName, const std::string& objectLabel,
      double alertPct, std::function<std::string()> today, LogFunc log, Options opts);
  [[nodiscard]] static common::Result<std::unique_ptr<Watch>> Start(
      const std::string& dbPath, const std::string& cameraName, const std::string& objectLabel,
      double alertPct, std::function<std::string()> today, LogFunc log) {
    return Start(dbPath, cameraName, objectLabel, alertPct, std::move(today), std::move(log),
                 Options{});
  }
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The latest figures.
  [[nodiscard]] State Latest() const EXCLUDES(mu_);
  // Reads again on the caller's thread (a verdict was written) and prints
  // the alert line if the alert changed. A failed read keeps the figures
  // and prints nothing.
  void Refresh() EXCLUDES(mu_);

 private:
  Watch(std::unique_ptr<batchstore::Reader> reader, double alertPct,
        std::function<std::string()> today, LogFunc log, Options opts);
  // The figures of the last `days` counting days; nullopt when the read failed.
  std::optional<Figures> lastDays(const std::string& today, int days);
  void run() EXCLUDES(mu_);

  // Fixed after Start.
  const double alertPct_;
  const std::function<std::string()> today_;
  const LogFunc log_;
  const Options opts_;

  // Thread-safe (SQLite serializes the calls on its connection).
  const std::unique_ptr<batchstore::Reader> reader_;

  mutable common::Mutex mu_;
  common::CondVar cv_;
  State state_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace accuracy
