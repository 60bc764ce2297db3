#include "line/batchstore/batchstore.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "line/batchstore/counting_day.h"
#include "line/batchstore/database.h"
#include "line/batchstore/fsutil.h"
#include "line/batchstore/instance_lock.h"
#include "line/batchstore/moment_clock.h"
#include "line/batchstore/state.h"
#include "line/batchstore/store_internal.h"
#include "line/batchstore/timer.h"
#include "shared/common/strfmt.h"

namespace batchstore {
namespace {

// Seconds as a duration, truncated toward zero; NaN gives 0 and values
// beyond the 64-bit nanosecond range saturate, so that a setting such as
// "Inf" means "practically never" instead of undefined behaviour.
std::chrono::nanoseconds secondsToNanos(double seconds) {
  if (std::isnan(seconds)) {
    return std::chrono::nanoseconds{0};
  }
  const double nanos = std::trunc(seconds * 1e9);
  constexpr double kLimit = 9.2e18;  // just below 2^63
  if (nanos >= kLimit) {
    return std::chrono::nanoseconds::max();
  }
  if (nanos <= -kLimit) {
    return std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds{static_cast<int64_t>(nanos)};
}

double toSeconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// The store's clocks: those of the options, a monotonic one that moves with
// a given wall clock when only that is given.
std::unique_ptr<MomentClock> makeClock(const Options& opts) {
  if (opts.steadyClock || !opts.clock) {
    return std::make_unique<MomentClock>(opts.clock, opts.steadyClock);
  }
  const auto wall = opts.clock;
  return std::make_unique<MomentClock>(wall, [wall] {
    return SteadyTimePoint(
        std::chrono::duration_cast<SteadyTimePoint::duration>(wall().time_since_epoch()));
  });
}

void writeToStdout(const std::string& message) {
  const std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation

Store::Store(Config cfg, LogFunc log, Options opts)
    : dbPath_(std::move(cfg.DBPath)),
      stateFile_(std::move(cfg.StateFile)),
      cameraName_(std::move(cfg.CameraName)),
      objectLabel_(std::move(cfg.ObjectLabel)),
      cutoffTime_(std::move(cfg.CutoffTime)),
      batchTimeout_(secondsToNanos(cfg.BatchTimeoutSec)),
      ignoreBatchLabelTimeout_(secondsToNanos(cfg.IgnoreBatchLabelTimeout)),
      minObjectPerBatch_(cfg.MinObjectPerBatch),
      minDurationPerBatch_(cfg.MinDurationPerBatch),
      eventOutbox_(cfg.EventOutbox),
      clockWaitMax_(secondsToNanos(cfg.ClockWaitMaxSec)),
      log_(log ? std::move(log) : LogFunc(writeToStdout)),
      opts_(std::move(opts)),
      clock_(makeClock(opts_)),
      batchTimer_(std::make_unique<Timer>()),
      ignoreBatchLabelTimer_(std::make_unique<Timer>()),
      shutdownCh_(std::make_unique<Signal>()) {}

// ---------------------------------------------------------------------------
// Crossings

Store::AyamResult Store::RecordAyamCrossing(int64_t trackID, const CrossingSaved& saved,
                                            int64_t frameNumber) {
  common::MutexLock lock(mu_);
  if (stopped_) {
    return {};
  }
  // 1, 2. Open a batch for the current counting date, closing one of an
  // ended day first (after the open batch's moments are named again, when
  // the wall clock stepped). When that close fails to store the old batch,
  // the old batch is kept aside (its own file, stored later) and this
  // chicken starts the new day's batch: no day takes another day's chickens.
  followClock();
  if (!aside_.empty()) {
    storeAside();  // every count retries what waits, the watcher every minute
  }
  const std::string date = countingDateAt(now());
  if (clockSet_ && currentState_ && currentState_->CountingDate != date) {
    endBatchLocked("cutoff");
  }
  bool startedNew = false;
  if (!currentState_) {
    startNewBatch(date);
    startedNew = true;
  }
  batchState& batch = *currentState_;

  // 3, 4. Count the id unless the batch has seen it.
  std::string eventKey = std::to_string(trackID);
  const auto& ids = batch.CountedEventIDs;
  const bool counted = std::find(ids.begin(), ids.end(), eventKey) == ids.end();
  if (counted) {
    ++batch.Count;
    batch.CountedEventIDs.push_back(std::move(eventKey));
  }

  // 5. Every crossing refreshes the batch, its file and its timer. The file
  // is on the device before the batch's start and the count are announced,
  // so that whatever the console has shown, a restart still has.
  const common::TimePoint crossedAt = now();
  batch.LastDetection = common::FormatRFC3339(crossedAt);
  batch.lastSteady = steadyNow();
  saveState();
  // 6. The counted chicken's row, after the state file and before the
  // announcement, like every record kept beside the count.
  int64_t crossingID = 0;
  if (counted) {
    crossingID = insertCrossing(batch, trackID, crossedAt, frameNumber);
  }
  if (saved) {
    saved(batch.BatchNumber);
  }
  // Announced once on the device: while the state file cannot be written
  // the lines wait (announce) and come out after the next good write.
  if (startedNew) {
    announce(common::Sprintf("Started batch #%lld for %s (%s)",
                             static_cast<long long>(batch.BatchNumber), batch.CountingDate.c_str(),
                             objectLabel_.c_str()));
  }
  if (counted) {
    announce(common::Sprintf(
        "Counted ayam (track %lld) | batch #%lld total: %lld", static_cast<long long>(trackID),
        static_cast<long long>(batch.BatchNumber), static_cast<long long>(batch.Count)));
  }
  resetBatchTimer();
  return {batch.Count, startedNew, counted, crossingID};
}

bool Store::RecordTalenanCrossing(int64_t trackID) {
  common::MutexLock lock(mu_);
  if (stopped_ || ignoreBatchLabel_) {
    return false;
  }
  startIgnoreBatchLabel();
  followClock();
  endBatchLocked("talenan");
  logf("Batch closed by talenan (track %lld)", static_cast<long long>(trackID));
  stopBatchTimer();
  return true;
}

// ---------------------------------------------------------------------------
// Batch life, all with mu_ held

// A day's batches are numbered from 1; when the database cannot say which
// numbers are taken, the batch is number 1.
// Batches kept aside hold their numbers too, so that none is given twice.
int64_t Store::nextBatchNumber(const std::string& countingDate) {
  int64_t next = db_->nextBatchNumber(countingDate).value_or(1);
  for (const std::shared_ptr<batchState>& batch : aside_) {
    if (batch->CountingDate == countingDate) {
      next = std::max(next, batch->BatchNumber + 1);
    }
  }
  return next;
}

// Opens the batch in memory only; the caller saves it and then announces it.
void Store::startNewBatch(const std::string& countingDate) {
  const int64_t batchNum = nextBatchNumber(countingDate);
  // The start is named in whole seconds, and a batch's duration runs from
  // the start of that second.
  const common::TimePoint wall = now();
  const common::TimePoint second = std::chrono::floor<std::chrono::seconds>(wall);
  const SteadyTimePoint startSteady =
      steadyNow() - std::chrono::duration_cast<SteadyTimePoint::duration>(wall - second);
  const std::string startTime = common::FormatRFC3339(wall);
  std::vector<std::string> countedIDs;
  if (previousState_) {
    const std::vector<std::string>& previous = previousState_->CountedEventIDs;
    const size_t from = previous.size() > carryIDs_ ? previous.size() - carryIDs_ : 0;
    countedIDs.assign(previous.begin() + static_cast<std::ptrdiff_t>(from), previous.end());
  }
  auto batch = std::make_shared<batchState>();
  batch->CountingDate = countingDate;
  batch->BatchNumber = batchNum;
  batch->StartTime = startTime;
  batch->LastDetection = startTime;
  batch->CountedEventIDs = std::move(countedIDs);
  currentState_ = std::move(batch);
  currentState_->startSteady = startSteady;
  currentState_->lastSteady = startSteady;
}

bool Store::endBatchLocked(const char* closedBy) {
  const SteadyTimePoint endSteady = steadyNow();
  return endBatchAt(closedBy, now(), endSteady);
}

// Closes the open batch at wall moment `end`, which is monotonic moment
// endSteady (a cutoff that fell inside a batch closes it at the cutoff).
bool Store::endBatchAt(const char* closedBy, common::TimePoint end, SteadyTimePoint endSteady) {
  // 1, 2. Nothing open; else the batch becomes the source of carried ids.
  if (!currentState_) {
    return false;
  }
  previousState_ = currentState_;
  const batchState& batch = *currentState_;

  // 3. The duration on the monotonic clock: never negative, whatever the
  // wall clock did meanwhile.
  const double durationSec =
      std::max(0.0, std::chrono::duration<double>(endSteady - batch.startSteady).count());
  const bool tooShort = static_cast<int64_t>(durationSec) < minDurationPerBatch_;

  // 4. Discard a batch that is too small or too short.
  if (!batch.finalizeWhole && (batch.Count < minObjectPerBatch_ || tooShort)) {
    const int64_t number = batch.BatchNumber;
    const int64_t count = batch.Count;
    recordDiscarded(batch, common::FormatRFC3339(end), durationSec, closedBy);
    currentState_ = nullptr;
    saveState();
    stopBatchTimer();
    ++discardedCount_[closedByIndex(closedBy)];
    logf("Batch #%lld discarded (count=%lld, duration=%.0fs)", static_cast<long long>(number),
         static_cast<long long>(count), durationSec);
    return false;
  }

  // 5, 6. Store it; on failure it is closed all the same and kept aside,
  // with how it was closed, until it can be stored: the next chicken opens
  // a batch of its own. While the wall clock is not set nothing is stored
  // under a wrong date: the batch waits aside the same way.
  if (!mayStore()) {
    currentState_->endSteady = endSteady;
    currentState_->closedUnset = true;
    logf("Keeping batch #%lld aside until the clock is set",
         static_cast<long long>(batch.BatchNumber));
    keepClosedAside(closedBy, end, durationSec);
    return false;
  }
  const common::Status status =
      insertBatch(batch.CountingDate, batch.BatchNumber, batch.Count, batch.StartTime,
                  common::FormatRFC3339(end), durationSec, closedBy);
  if (!status) {
    ++persistFailureCount_;
    logf("Failed to persist batch: %s", status.error().message.c_str());
    keepClosedAside(closedBy, end, durationSec);
    return false;
  }
  ++storedCount_[closedByIndex(closedBy)];

  // 7. Stored.
  const double cps = durationSec == 0 ? 0 : static_cast<double>(batch.Count) / durationSec;
  logf("Batch #%lld ended | count=%lld | duration=%.0fs | cps=%.3f | closed_by=%s",
       static_cast<long long>(batch.BatchNumber), static_cast<long long>(batch.Count), durationSec,
       cps, closedBy);
  currentState_ = nullptr;
  saveState();
  stopBatchTimer();
  return true;
}

common::Status Store::insertBatch(const std::string& countingDate, int64_t batchNumber,
                                  int64_t count, const std::string& startTime,
                                  const std::string& endTime, double durationSec,
                                  const char* closedBy) {
  const Database::CloseDetails event{durationSec, closedBy};
  // Stored while the clock is still not set (the wait for it is over): its
  // times are those the unset clock gave, marked as estimated.
  if (auto r = db_->insertBatch(countingDate, batchNumber, count, startTime, endTime,
                                eventOutbox_ ? &event : nullptr, !clockSet_);
      !r) {
    return r;
  }
  // The batch is stored: a failed read of the totals only shows zeros.
  const Database::Totals totals = db_->dailyTotals(countingDate).value_or(Database::Totals{});
  logf("Daily totals for %s: %lld objects across %lld batch(es)", countingDate.c_str(),
       static_cast<long long>(totals.totalCount), static_cast<long long>(totals.totalBatches));
  return {};
}

// A discarded batch has no transaction of its own to join; its outbox row
// is written alone. When that fails the batch is still discarded (nothing
// of it is stored) and only its announcement is missing.
void Store::recordDiscarded(const batchState& batch, const std::string& endTime, double durationSec,
                            const char* closedBy) {
  if (!eventOutbox_) {
    return;
  }
  const Database::CloseDetails event{durationSec, closedBy};
  if (auto r = db_->insertDiscardedEvent(batch.CountingDate, batch.BatchNumber, batch.Count,
                                         batch.StartTime, endTime, event);
      !r) {
    logf("Failed to record discarded batch event: %s", r.error().message.c_str());
  }
}

// Writes the open batch to the state file (or removes the file when none is
// open). A missing folder is made again. A failure is said once, until a
// write succeeds; then the announcements held meanwhile come out.
bool Store::saveState() {
  if (!currentState_) {
    removeFile(stateFile_);
    // The batch whose counts were held is closed (stored, or kept aside).
    releaseHeldLines();
    return true;
  }
  const std::string content = marshalState(*currentState_);
  common::Status r = replaceFile(stateFile_, content);
  if (!r && !pathExists(std::filesystem::path(stateFile_).parent_path().string())) {
    if (makeParentDirs(stateFile_)) {
      logf("Made the state folder of %s again", stateFile_.c_str());
      r = replaceFile(stateFile_, content);
    }
  }
  if (!r) {
    if (!stateUnsaved_) {
      ++stateSaveFailureCount_;
      logf("Failed to save state: %s", r.error().message.c_str());
      logf("Holding the counts in memory until the state file can be written");
    }
    stateUnsaved_ = true;
    stateUnsavedNow_ = true;
    return false;
  }
  releaseHeldLines();
  return true;
}

void Store::releaseHeldLines() {
  if (!stateUnsaved_) {
    return;
  }
  stateUnsaved_ = false;
  stateUnsavedNow_ = false;
  logf("Held counts are on the device again; announcing %zu held line(s)", heldLines_.size());
  for (const std::string& line : heldLines_) {
    log_(line);
  }
  heldLines_.clear();
}

// A count's line, written once its state file is on the device.
void Store::announce(std::string line) {
  if (stateUnsaved_) {
    heldLines_.push_back(std::move(line));
    return;
  }
  log_(line);
}

// ---------------------------------------------------------------------------
// Timers and the watcher

void Store::resetBatchTimer() {
  const uint64_t generation = ++batchTimerGeneration_;
  batchTimer_->start(batchTimeout_, [this, generation] { onBatchTimeout(generation); });
}

void Store::stopBatchTimer() {
  ++batchTimerGeneration_;
  batchTimer_->stop();
}

// On the inactivity timer's thread. An expiry that began before a crossing
// restarted (or a close stopped) the timer is stale and does nothing.
void Store::onBatchTimeout(uint64_t generation) {
  common::MutexLock lock(mu_);
  if (generation != batchTimerGeneration_) {
    return;
  }
  logf("Batch inactivity timeout (%.0fs) reached", toSeconds(batchTimeout_));
  followClock();
  endBatchLocked("timeout");
}

void Store::startIgnoreBatchLabel() {
  if (ignoreBatchLabel_) {
    return;
  }
  // Without a timer to end it, a cooldown would ignore cutting boards for good.
  ignoreBatchLabel_ = ignoreBatchLabelTimer_->start(ignoreBatchLabelTimeout_,
                                                    [this] { onIgnoreBatchLabelExpired(); });
  logf("Ignore batch label for %.0fs", toSeconds(ignoreBatchLabelTimeout_));
}

// On the cooldown timer's thread.
void Store::onIgnoreBatchLabelExpired() {
  common::MutexLock lock(mu_);
  ignoreBatchLabel_ = false;
  logf("Ignore batch label cooldown finished");
}

void Store::cutoffWatcher() {
  const auto period = std::max(opts_.watcherPeriod, std::chrono::milliseconds(1));
  auto next = std::chrono::steady_clock::now() + period;
  while (!shutdownCh_->waitUntil(next)) {
    // Ticks that a slow check made us miss are dropped, not caught up.
    next += period;
    const auto current = std::chrono::steady_clock::now();
    if (next <= current) {
      next = current + period;
    }
    common::MutexLock lock(mu_);
    followClock();
    if (clockSet_ && currentState_ && currentState_->CountingDate != countingDateAt(now())) {
      logf("Daily cutoff reached \u2013 finalizing batch");
      endBatchLocked("cutoff");
    }
    if (!aside_.empty()) {
      storeAside();
    }
    if (stateUnsaved_) {
      saveState();  // the retry of a failed write
    }
  }
}

// ---------------------------------------------------------------------------
// Reads for the display

int64_t Store::CurrentBatchNumber() {
  common::MutexLock lock(mu_);
  return currentState_ ? currentState_->BatchNumber : 0;
}

int64_t Store::CurrentBatchCount() {
  common::MutexLock lock(mu_);
  return currentState_ ? currentState_->Count : 0;
}

Store::OpenBatch Store::CurrentBatch() {
  common::MutexLock lock(mu_);
  if (!currentState_) {
    return {};
  }
  return {currentState_->BatchNumber, currentState_->Count, currentState_->StartTime,
          currentState_->CountingDate};
}

std::string Store::CurrentCountingDate() const { return countingDateAt(now()); }

int64_t Store::ClosedTotalForDay() {
  if (!db_) {
    return 0;
  }
  // The display shows 0 when the total cannot be read.
  return db_->dailyTotal(countingDateAt(now())).value_or(0);
}

int64_t Store::DisplayTotal() { return ClosedTotalForDay() + CurrentBatchCount(); }

EventCounts Store::Counts() const {
  EventCounts counts;
  for (size_t i = 0; i < kClosedByNames.size(); ++i) {
    counts.stored[i] = storedCount_[i].load();
    counts.discarded[i] = discardedCount_[i].load();
  }
  counts.persistFailures = persistFailureCount_.load();
  counts.stateSaveFailures = stateSaveFailureCount_.load();
  counts.clockSteps = clockStepCount_.load();
  return counts;
}

Books Store::CurrentBooks() const {
  return Books{clockSetNow_.load(), stateUnsavedNow_.load(), unstoredNow_.load()};
}

// ---------------------------------------------------------------------------
// Shutdown

bool Store::Shutdown() { return stop(true); }

// Without Shutdown the store leaves its books as they are: the open batch
// stays in the state file for the next start, and nothing is stored.
Store::~Store() { stop(false); }

bool Store::stop(bool closeOpenBatch) {
  bool allStored = true;
  {
    common::MutexLock lock(mu_);
    if (stopped_) {
      return true;
    }
    stopped_ = true;
    shutdownCh_->raise();
    if (closeOpenBatch) {
      followClock();
      endBatchLocked("shutdown");
      if (!aside_.empty()) {
        storeAside();  // those still not stored keep their files for the next start
      }
      allStored = aside_.empty() && !stateUnsaved_;
    }
    stopBatchTimer();
  }
  // Without the mutex, which a running expiry or check may be waiting for:
  // join every thread of the store, then close the database. The cooldown
  // is cut short, since no expiry may outlive the store.
  if (watcher_.joinable()) {
    watcher_.join();
  }
  batchTimer_->close();
  ignoreBatchLabelTimer_->close();
  db_.reset();
  return allStored;
}

// ---------------------------------------------------------------------------
// Helpers

common::TimePoint Store::now() const { return clock_->read().wall; }

SteadyTimePoint Store::steadyNow() const { return clock_->read().steady; }

std::string Store::countingDateAt(common::TimePoint t) const {
  return countingDate(cutoffTime_, t);
}

void Store::logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = common::VSprintf(format, args);
  va_end(args);
  log_(message);
}

}  // namespace batchstore
