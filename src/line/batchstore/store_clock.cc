// The store and the wall clock's steps: the open batch's moments named
// again by the corrected clock (moment_clock.h), its counting day with them.
#include <sys/timex.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "line/batchstore/batchstore.h"
#include "line/batchstore/counting_day.h"
#include "line/batchstore/database.h"
#include "line/batchstore/fsutil.h"
#include "line/batchstore/moment_clock.h"
#include "line/batchstore/state.h"
#include "shared/common/strfmt.h"

namespace batchstore {

namespace {

bool kernelSaysSynced() {
  struct timex tx {};
  const int state = ::adjtimex(&tx);
  return state != -1 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

// 00:00 UTC of the day this file was compiled (__DATE__, "Jan  4 2027").
common::TimePoint buildDay() {
  static constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string text = __DATE__;
  const size_t month = std::string(kMonths).find(text.substr(0, 3)) / 3;
  std::tm fields{};
  fields.tm_year = std::stoi(text.substr(7, 4)) - 1900;
  fields.tm_mon = static_cast<int>(month);
  fields.tm_mday = std::stoi(text.substr(4, 2));
  return common::Clock::from_time_t(timegm(&fields));
}

}  // namespace

// Runs at the top of every operation that dates or closes a batch.
void Store::followClock() {
  (void)clock_->read();
  const std::chrono::nanoseconds step = clock_->takeSteps();
  if (step != std::chrono::nanoseconds{0}) {
    ++clockStepCount_;
    logf("Wall clock stepped by %+.0fs", std::chrono::duration<double>(step).count());
    if (currentState_) {
      redateOpenBatch();
    }
  }
  if (!clockSet_ && clockNowSet(now())) {
    clockSet_ = true;
    clockSetNow_ = true;
    logf("Wall clock set: %s", common::FormatRFC3339(now()).c_str());
    redateAsideClosedUnset();
    storeAside();
  }
}

// A wall clock that cannot be right: before the program was built, or
// before the newest stored batch or the state file's last detection (by
// more than the state file's tolerance), unless the kernel reports it
// synchronised. Counting goes on; batches wait until it is set.
void Store::judgeClockAtStart() {
  startedSteady_ = steadyNow();
  const bool testClock = static_cast<bool>(opts_.clock);
  common::TimePoint floor = opts_.builtAt != common::TimePoint{} ? opts_.builtAt
                            : testClock                          ? common::TimePoint{}
                                                                 : buildDay();
  const char* why = "the build of this program";
  if (auto end = db_->latestBatchEnd(); end && end->has_value()) {
    if (auto at = parseStateTime(**end); at && *at > floor) {
      floor = *at;
      why = "the newest stored batch";
    }
  }
  // A state file further ahead than a year is damage, not a sign of the
  // clock (it is refused like any damaged file).
  const common::TimePoint t = now();
  if (auto text = readFile(stateFile_, kMaxStateFileBytes)) {
    if (auto s = parseState(*text)) {
      if (auto at = parseStateTime(s->LastDetection);
          at && *at > floor && *at - t <= std::chrono::hours(24 * 366)) {
        floor = *at;
        why = "the state file";
      }
    }
  }
  clockFloor_ = floor - kClockStepTolerance;
  if (t >= clockFloor_ || clockNowSet(t)) {
    return;
  }
  clockSet_ = false;
  clockSetNow_ = false;
  logf(
      "Waiting for the clock: %s is before %s (%s); counting goes on, batches are stored once "
      "it is set",
      common::FormatRFC3339(t).c_str(), common::FormatRFC3339(floor).c_str(), why);
}

bool Store::clockNowSet(common::TimePoint wall) {
  if (wall >= clockFloor_) {
    return true;
  }
  return opts_.kernelClockSynced ? opts_.kernelClockSynced() : (!opts_.clock && kernelSaysSynced());
}

// Whether a closed batch may be stored now: the clock is set, or the wait
// for it is over (then with the times the unset clock gave).
bool Store::mayStore() {
  if (clockSet_) {
    return true;
  }
  if (steadyNow() - startedSteady_ < clockWaitMax_) {
    return false;
  }
  if (!waitOverSaid_) {
    waitOverSaid_ = true;
    logf("Clock not set after %.0fs: storing batches with estimated times",
         std::chrono::duration<double>(clockWaitMax_).count());
  }
  return true;
}

// The batch started at `start` (as the corrected clock names it): its start
// and last detection named again, its counting day that of the start (under
// that day's next number when it changes), its crossing rows moved with it.
// Returns the name the batch had.
Store::FormerName Store::nameAgain(batchState& batch, common::TimePoint start) {
  const Database::BatchKey from{batch.CountingDate, batch.BatchNumber, batch.StartTime};
  const common::Result<common::TimePoint> named = parseStateTime(batch.StartTime);
  const std::chrono::nanoseconds shift =
      named ? std::chrono::duration_cast<std::chrono::nanoseconds>(start - *named)
            : std::chrono::nanoseconds{0};
  batch.StartTime = common::FormatRFC3339(start);
  batch.LastDetection = common::FormatRFC3339(clock_->nameOf(batch.lastSteady));
  const std::string date = countingDateAt(start);
  if (date != batch.CountingDate) {
    batch.CountingDate = date;
    batch.BatchNumber = nextBatchNumber(date);
  }
  if (auto r = db_->redateCrossings(from, {batch.CountingDate, batch.BatchNumber, batch.StartTime},
                                    shift);
      !r) {
    logf("Failed to record crossing: %s", r.error().message.c_str());
  }
  return {from.countingDate, from.batchNumber};
}

// Batches closed while the clock was not set: their moments named by the
// clock now set, on the counting day of their start, under its next number.
void Store::redateAsideClosedUnset() {
  for (std::shared_ptr<batchState>& batch : aside_) {
    if (!batch->closedUnset) {
      continue;
    }
    batch->closedUnset = false;
    const std::string oldFile = asideFile(*batch);
    // A batch resumed while waiting keeps the start an earlier run named.
    const common::Result<common::TimePoint> named = parseStateTime(batch->StartTime);
    const common::TimePoint start =
        batch->keepStartName && named ? *named : clock_->nameOf(batch->startSteady);
    batch->EndTime = common::FormatRFC3339(clock_->nameOf(batch->endSteady));
    const FormerName from = nameAgain(*batch, start);
    if (replaceFile(asideFile(*batch), marshalState(*batch)) && asideFile(*batch) != oldFile) {
      removeFile(oldFile);
    }
    logf("Batch #%lld of %s named by the clock now set: batch #%lld of %s, started %s",
         static_cast<long long>(from.batchNumber), from.countingDate.c_str(),
         static_cast<long long>(batch->BatchNumber), batch->CountingDate.c_str(),
         batch->StartTime.c_str());
  }
}

// The open batch's start and last detection, and its crossing rows with
// them, named again by the corrected clock; a batch whose start now falls
// on another counting day continues on that day under its next number. A
// cutoff that the new names put inside the batch closes it there.
void Store::redateOpenBatch() {
  batchState& batch = *currentState_;
  if (batch.keepStartName) {
    // Its start was named by an earlier run's clock; only this run's moments move.
    batch.keepStartName = false;
    batch.LastDetection = common::FormatRFC3339(clock_->nameOf(batch.lastSteady));
    batch.startSteady = clock_->momentOf(parseStateTime(batch.StartTime).value_or(now()));
    saveState();
    return;
  }
  const FormerName from = nameAgain(batch, clock_->nameOf(batch.startSteady));
  saveState();
  if (from.countingDate != batch.CountingDate) {
    logf(
        "Batch #%lld of %s re-dated after the clock step: continues as batch #%lld of %s, "
        "started %s",
        static_cast<long long>(from.batchNumber), from.countingDate.c_str(),
        static_cast<long long>(batch.BatchNumber), batch.CountingDate.c_str(),
        batch.StartTime.c_str());
  } else {
    logf("Batch #%lld re-dated after the clock step: started %s",
         static_cast<long long>(batch.BatchNumber), batch.StartTime.c_str());
  }
  closeAtCutoffInside();
}

// After a re-dating: each cutoff between the batch's start and now closes
// the batch there, as a right clock would have (a step may reveal more than
// one when the batch ran for more than a day of the monotonic clock).
void Store::closeAtCutoffInside() {
  while (currentState_) {
    const common::Result<common::TimePoint> end =
        countingDayEnd(cutoffTime_, currentState_->CountingDate);
    if (!end || now() < *end) {
      return;
    }
    splitAtCutoff(*end);
  }
}

// The open batch is closed by cutoff at `cutoff` with the chickens counted
// before it, stored whatever their number (a step of the clock takes no
// announced chicken away); those counted after it (by their crossing rows)
// open the next counting day's batch, their rows moved with them.
void Store::splitAtCutoff(common::TimePoint cutoff) {
  batchState& batch = *currentState_;
  batch.finalizeWhole = true;
  const Database::BatchKey from{batch.CountingDate, batch.BatchNumber, batch.StartTime};
  std::vector<Database::CrossingAt> after;
  if (auto rows = db_->crossingsSince(from, cutoff)) {
    after = std::move(*rows);
  } else {
    logf("Failed to record crossing: %s", rows.error().message.c_str());
  }
  // Only chickens this batch counted move (not the ids carried into it).
  const std::unordered_set<std::string> counted(batch.CountedEventIDs.end() - batch.Count,
                                                batch.CountedEventIDs.end());
  std::erase_if(after, [&](const Database::CrossingAt& c) {
    return !counted.contains(std::to_string(c.trackID));
  });
  if (after.empty() || static_cast<int64_t>(after.size()) >= batch.Count) {
    logf("Daily cutoff fell inside batch #%lld at %s \u2013 finalizing batch there",
         static_cast<long long>(batch.BatchNumber), common::FormatRFC3339(cutoff).c_str());
    endBatchAt("cutoff", cutoff, clock_->momentOf(cutoff));
    return;
  }
  std::vector<int64_t> rowIDs;
  std::vector<std::string> moved;
  for (const Database::CrossingAt& c : after) {
    rowIDs.push_back(c.id);
    moved.push_back(std::to_string(c.trackID));
  }
  std::shared_ptr<batchState> next = batchAfterCutoff(
      batch, cutoff, moved, std::chrono::floor<std::chrono::seconds>(after.front().crossedAt));
  if (auto r = db_->moveCrossings(rowIDs, {next->CountingDate, next->BatchNumber, next->StartTime});
      !r) {
    logf("Failed to record crossing: %s", r.error().message.c_str());
  }
  const int64_t closedNumber = batch.BatchNumber;
  const std::string closedDate = batch.CountingDate;
  const int64_t kept = batch.Count;
  endBatchAt("cutoff", cutoff, clock_->momentOf(cutoff));
  currentState_ = next;
  saveState();
  resetBatchTimer();
  announce(common::Sprintf(
      "Daily cutoff fell inside batch #%lld of %s at %s after the clock step: closed there with "
      "count=%lld; the %lld counted after it continue as batch #%lld of %s",
      static_cast<long long>(closedNumber), closedDate.c_str(),
      common::FormatRFC3339(cutoff).c_str(), static_cast<long long>(kept),
      static_cast<long long>(next->Count), static_cast<long long>(next->BatchNumber),
      next->CountingDate.c_str()));
}

// The next counting day's batch of the chickens `moved` (counted after
// `cutoff`, the first of them at `first`), which leave `batch`: its last
// detection is the batch's; it carries the ids the batch keeps, as any
// batch carries those of the one before.
std::shared_ptr<batchState> Store::batchAfterCutoff(batchState& batch, common::TimePoint cutoff,
                                                    const std::vector<std::string>& moved,
                                                    common::TimePoint first) {
  const std::unordered_set<std::string> leaving(moved.begin(), moved.end());
  std::erase_if(batch.CountedEventIDs, [&](const std::string& id) { return leaving.contains(id); });
  batch.Count -= static_cast<int64_t>(moved.size());

  auto next = std::make_shared<batchState>();
  next->CountingDate = countingDateAt(cutoff);
  next->BatchNumber = nextBatchNumber(next->CountingDate);
  next->StartTime = common::FormatRFC3339(first);
  next->LastDetection = batch.LastDetection;
  next->startSteady = clock_->momentOf(first);
  next->lastSteady = batch.lastSteady;
  const std::vector<std::string>& keptIDs = batch.CountedEventIDs;
  const size_t from = keptIDs.size() > carryIDs_ ? keptIDs.size() - carryIDs_ : 0;
  next->CountedEventIDs.assign(keptIDs.begin() + static_cast<std::ptrdiff_t>(from), keptIDs.end());
  next->CountedEventIDs.insert(next->CountedEventIDs.end(), moved.begin(), moved.end());
  next->Count = static_cast<int64_t>(moved.size());
  return next;
}

}  // namespace batchstore
