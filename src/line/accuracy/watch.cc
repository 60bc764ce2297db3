/*
 * Measures how far recent counts are off the verified ones and logs a line when the error crosses
 * the alert threshold in either direction. Start opens the reader, refreshes once and launches a
 * thread that refreshes again after each period. Refresh queries both windows without the mutex,
 * then publishes them together under mu_, where Latest copies them out.
 */
#include "line/accuracy/watch.h"

#include <utility>

#include "shared/common/strfmt.h"

namespace accuracy {

std::string AlertLine(const Figures& last7, double alertPct, bool alert) {
  // Without an error figure the alert is off, so a return to normal then prints 0.00%.
  const double error = last7.error_pct.value_or(0);
  if (alert) {
    return common::Sprintf(
        "Accuracy: the last 7 days' counts are %.2f%% off the verified counts (%lld missed, %lld "
        "extra of %lld chickens in %lld verified batch(es)), above ACCURACY_ALERT_PCT=%g",
        error, static_cast<long long>(last7.missed), static_cast<long long>(last7.extra),
        static_cast<long long>(last7.verified), static_cast<long long>(last7.verified_batches),
        alertPct);
  }
  return common::Sprintf(
      "Accuracy: the last 7 days' counts are %.2f%% off the verified counts again, within "
      "ACCURACY_ALERT_PCT=%g",
      error, alertPct);
}

common::Result<std::unique_ptr<Watch>> Watch::Start(const std::string& dbPath,
                                                    const std::string& cameraName,
                                                    const std::string& objectLabel, double alertPct,
                                                    std::function<std::string()> today, LogFunc log,
                                                    Options opts) {
  auto reader = batchstore::Reader::Open(dbPath, cameraName, objectLabel);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  std::unique_ptr<Watch> watch(
      new Watch(std::move(*reader), alertPct, std::move(today), std::move(log), opts));
  watch->Refresh();
  // The raw pointer stays valid because the destructor joins this thread before the members go.
  watch->thread_ = std::thread([w = watch.get()] { w->run(); });
  return watch;
}

Watch::Watch(std::unique_ptr<batchstore::Reader> reader, double alertPct,
             std::function<std::string()> today, LogFunc log, Options opts)
    : alertPct_(alertPct),
      today_(std::move(today)),
      log_(std::move(log)),
      opts_(opts),
      reader_(std::move(reader)) {
  state_.alertPct = alertPct;
}

Watch::~Watch() {
  {
    common::MutexLock lock(mu_);
    stop_ = true;
  }
  // The lock is released before the join, since run() needs mu_ to see stop_ and return.
  cv_.NotifyAll();
  if (thread_.joinable()) {
    thread_.join();
  }
}

State Watch::Latest() const {
  common::MutexLock lock(mu_);
  return state_;
}

std::optional<Figures> Watch::lastDays(const std::string& today, int days) {
  // For 7 days the offset is -6: six earlier days plus today.
  auto rows = reader_->VerifiedBatches(AddDays(today, 1 - days), today);
  if (!rows) {
    return std::nullopt;
  }
  return FiguresOf(*rows);
}

void Watch::Refresh() {
  const std::string today = today_();
  const std::optional<Figures> last7 = lastDays(today, 7);
  const std::optional<Figures> last30 = lastDays(today, 30);
  if (!last7 || !last30) {
    return;
  }
  // Strictly above: with a threshold of 1, an error of exactly 1 raises no alert.
  const bool alert = last7->error_pct && *last7->error_pct > alertPct_;
  std::string line;
  {
    common::MutexLock lock(mu_);
    if (alert != state_.alert) {
      line = AlertLine(*last7, alertPct_, alert);
    }
    state_.read = true;
    state_.last7 = *last7;
    state_.last30 = *last30;
    state_.alert = alert;
  }
  // Logged after mu_ is released, so a log function may call Latest() without deadlock.
  if (!line.empty()) {
    log_(line);
  }
}

void Watch::run() {
  while (true) {
    {
      common::MutexLock lock(mu_);
      // True means stop_ was set; a plain timeout gives false and leads to the next refresh.
      if (cv_.WaitFor(mu_, opts_.period, [this]() REQUIRES(mu_) { return stop_; })) {
        return;
      }
    }
    Refresh();
  }
}

}  // namespace accuracy
