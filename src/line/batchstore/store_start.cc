// The store's start-up: New, the state file it resumes, and the batches
// kept aside until they can be stored.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "line/batchstore/batchstore.h"
#include "line/batchstore/counting_day.h"
#include "line/batchstore/database.h"
#include "line/batchstore/fsutil.h"
#include "line/batchstore/instance_lock.h"
#include "line/batchstore/state.h"
#include "line/batchstore/store_internal.h"
#include "line/batchstore/timer.h"

namespace batchstore {
namespace {

// The largest decimal track id in ids, 0 when there is none.
int64_t largestDecimalID(const std::vector<std::string>& ids) {
  int64_t largest = 0;
  for (const std::string& id : ids) {
    int64_t value = 0;
    const char* end = id.data() + id.size();
    const auto [ptr, ec] = std::from_chars(id.data(), end, value);
    if (ec == std::errc() && ptr == end && value > largest) {
      largest = value;
    }
  }
  return largest;
}

// The monotonic moment that state time `text` names, as seen at wall time
// `now`: that long before the present, and never after it.
SteadyTimePoint momentBefore(common::TimePoint now, SteadyTimePoint present,
                             const std::string& text) {
  const common::Result<common::TimePoint> at = parseStateTime(text);
  if (!at || *at >= now) {
    return present;
  }
  return present - std::chrono::duration_cast<SteadyTimePoint::duration>(now - *at);
}

// Local time as YYYYMMDD-HHMMSS, for file names.
std::string compactLocalTime(common::TimePoint t) {
  const std::tm local = common::LocalTime(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and start-up

common::Result<std::unique_ptr<Store>> Store::New(Config cfg, LogFunc log, Options opts) {
  // 1. The store with its settings.
  std::unique_ptr<Store> store(new Store(std::move(cfg), std::move(log), std::move(opts)));
  // 2, 3. The directories of the database and the state file.
  if (auto r = makeParentDirs(store->dbPath_); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = makeParentDirs(store->stateFile_); !r) {
    return std::unexpected(r.error());
  }
  // Both must take writes: a read-only database or state folder is a
  // setting to mend, refused at start rather than found at the first close.
  if (auto r = checkWritable(store->dbPath_, "database"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = checkWritable(store->stateFile_, "state"); !r) {
    return std::unexpected(r.error());
  }
  // One counter per database and state file; a second one stops here,
  // having touched neither.
  for (const std::string* guarded : {&store->dbPath_, &store->stateFile_}) {
    auto lock = InstanceLock::Acquire(*guarded);
    if (!lock) {
      return std::unexpected(lock.error());
    }
    store->locks_.push_back(std::move(*lock));
  }
  // 4. The database.
  auto db = Database::Open(store->dbPath_, store->cameraName_, store->objectLabel_);
  if (!db) {
    return common::WrapFail("open db", db.error());
  }
  store->db_ = std::move(*db);
  // 5. The tables, those of the evidence behind the counts and those of the
  // supervisors' verdicts. Outages that a killed run left open end where
  // they were last seen.
  if (auto r = store->db_->initDB(); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = store->db_->initEvidence(); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = store->db_->initVerdicts(); !r) {
    return std::unexpected(r.error());
  }
  store->closeAbandonedOutages();
  store->closeAbandonedViewChanges();
  // 6, 7. The batch of the state file, resumed (or kept for storing),
  // after the wall clock is judged.
  {
    common::MutexLock lock(store->mu_);
    store->judgeClockAtStart();
    std::shared_ptr<batchState> resumed = store->loadState();
    store->currentState_ = resumed;
    store->previousState_ = resumed;
    if (resumed) {
      store->largestTrackID_ = largestDecimalID(resumed->CountedEventIDs);
    }
    store->loadAside();
  }
  return store;
}

// Runs inside New with mu_ held, before any other thread of the store runs
// (an inactivity timer started here waits for mu_ like any expiry).
std::shared_ptr<batchState> Store::loadState() {
  // 1, 2. Read, parse and check the file. A missing file means a fresh
  // start; one that cannot be taken up is reported and moved aside, so that
  // the next batch does not overwrite what it holds.
  common::Result<batchState> parsed = readState(stateFile_);
  if (!parsed) {
    if (parsed.error().kind != common::ErrorKind::kNotFound) {
      logf("Failed to load state file: %s", parsed.error().message.c_str());
      moveStateFileAside();
    }
    return nullptr;
  }
  auto state = std::make_shared<batchState>(std::move(*parsed));

  // 3. Not taken up again when stored already; renumbered on a clash.
  if (!settleStoredNumber(state)) {
    return nullptr;
  }

  // Its moments, by this run's monotonic clock: as long ago as the wall
  // clock says (never in the future).
  const common::TimePoint t = now();
  state->startSteady = momentBefore(t, steadyNow(), state->StartTime);
  state->lastSteady = momentBefore(t, steadyNow(), state->LastDetection);
  state->keepStartName = !clockSet_;

  // 4. A batch of the current counting day is resumed with a fresh
  // inactivity timer; so is any batch while the clock is not set (its day
  // is then the only one known).
  if (!clockSet_ || state->CountingDate == countingDateAt(t)) {
    logf("Resumed batch #%lld from %s with count=%lld", static_cast<long long>(state->BatchNumber),
         state->StartTime.c_str(), static_cast<long long>(state->Count));
    resetBatchTimer();
    return state;
  }

  // 5. A batch of an earlier counting day is stored as it is.
  return finalizeEarlierDay(std::move(state), t);
}

// A batch that is stored already (the process ended between the commit and
// the deletion of the file) is not taken up again: its file is removed and
// the answer is false. A different batch stored under the same number gets
// the next free number, since it could never be stored under its own.
bool Store::settleStoredNumber(const std::shared_ptr<batchState>& state) {
  const auto stored = db_->findBatch(state->CountingDate, state->BatchNumber);
  if (stored && stored->has_value()) {
    if ((*stored)->startTime == state->StartTime) {
      logf("State file batch #%lld of %s is already stored; starting without it",
           static_cast<long long>(state->BatchNumber), state->CountingDate.c_str());
      removeFile(stateFile_);
      return false;
    }
    const int64_t number = nextBatchNumber(state->CountingDate);
    const int64_t fileNumber = state->BatchNumber;
    state->BatchNumber = number;
    if (auto moved =
            db_->renumberCrossings(state->CountingDate, fileNumber, number, state->StartTime);
        !moved) {
      logf("Failed to record crossing: %s", moved.error().message.c_str());
    }
    // The new number is on the device before it is announced.
    currentState_ = state;
    saveState();
    logf("State file batch #%lld of %s clashes with a stored batch; continuing it as batch #%lld",
         static_cast<long long>(fileNumber), state->CountingDate.c_str(),
         static_cast<long long>(number));
  }
  return true;
}

// Stores the state file's batch of an earlier counting day as it is, at
// wall time t, and starts without it. When that fails the batch stays open,
// with its file, so that a later close (the cutoff watcher's next check at
// the latest) stores it.
std::shared_ptr<batchState> Store::finalizeEarlierDay(std::shared_ptr<batchState> state,
                                                      common::TimePoint t) {
  logf("State file belongs to previous counting day (%s). Finalizing before fresh start.",
       state->CountingDate.c_str());
  const common::Result<common::TimePoint> start = parseStateTime(state->StartTime);
  const double durationSec = start ? std::chrono::duration<double>(t - *start).count() : 0.0;
  const common::Status status =
      insertBatch(state->CountingDate, state->BatchNumber, state->Count, state->StartTime,
                  common::FormatRFC3339(t), durationSec, "cutoff");
  if (status) {
    ++storedCount_[closedByIndex("cutoff")];
    removeFile(stateFile_);
    return nullptr;
  }
  ++persistFailureCount_;
  logf("Failed to persist batch: %s", status.error().message.c_str());
  logf("Keeping batch #%lld of %s open until it can be stored",
       static_cast<long long>(state->BatchNumber), state->CountingDate.c_str());
  state->finalizeWhole = true;
  return state;
}

common::Result<batchState> Store::readState(const std::string& path) const {
  common::Result<std::string> text = readFile(path, kMaxStateFileBytes);
  if (!text) {
    return std::unexpected(text.error());
  }
  common::Result<batchState> parsed = parseState(*text);
  if (!parsed) {
    return parsed;
  }
  if (auto valid = checkState(*parsed); !valid) {
    return std::unexpected(valid.error());
  }
  const common::TimePoint t = now();
  // A clock that is not set says nothing about the file: it is kept.
  if (auto resumable =
          clockSetNow_ ? checkResumable(*parsed, t, countingDateAt(t)) : common::Status{};
      !resumable) {
    return std::unexpected(resumable.error());
  }
  return parsed;
}

void Store::moveAside(const std::string& path) {
  const std::string stamp = compactLocalTime(now());
  const std::string base = path + ".bad-" + stamp;
  std::string aside = base;
  for (int n = 2; pathExists(aside); ++n) {
    aside = base + "-" + std::to_string(n);
  }
  if (auto moved = renameFile(path, aside); !moved) {
    logf("Failed to move the state file aside: %s", moved.error().message.c_str());
    return;
  }
  logf("Moved the state file aside to %s", aside.c_str());
}

// ---------------------------------------------------------------------------
// Batches kept aside: a batch of an ended counting day that its cutoff close
// could not store. It leaves the state file to the new day's batch, so that
// no chicken of the new day joins it, and waits in a file of its own,
// <state file>.unstored-<counting date>-<number> (the state file's form),
// until the cutoff watcher's next check, Shutdown or the next start stores
// it whole ("finalizeWhole"), with the end time of that moment.

std::string Store::asideFile(const batchState& batch) const {
  return stateFile_ + ".unstored-" + batch.CountingDate + "-" + std::to_string(batch.BatchNumber);
}

// The open batch, whose close failed to store it, is kept aside; no batch
// is open afterwards. Its file is on the device before the state file is
// given to the next batch. When it cannot be written the batch is still kept
// apart, in memory (and the state file, removed only once the aside file is
// written, still holds it for a restart).
void Store::keepAside() {
  std::shared_ptr<batchState> batch = std::move(currentState_);
  batch->finalizeWhole = true;
  const common::Status written = replaceFile(asideFile(*batch), marshalState(*batch));
  if (!written) {
    ++stateSaveFailureCount_;
    logf("Failed to save state: %s", written.error().message.c_str());
  }
  aside_.push_back(batch);
  unstoredNow_ = static_cast<int64_t>(aside_.size());
  stopBatchTimer();
  if (written) {
    saveState();  // no batch open: the state file goes
  }
  logf("Keeping batch #%lld of %s aside until it can be stored",
       static_cast<long long>(batch->BatchNumber), batch->CountingDate.c_str());
}

// The open batch is closed (by closedBy at `end`, after durationSec) but
// could not be stored: it keeps how it was closed and waits aside.
void Store::keepClosedAside(const char* closedBy, common::TimePoint end, double durationSec) {
  batchState& batch = *currentState_;
  batch.ClosedBy = closedBy;
  batch.EndTime = common::FormatRFC3339(end);
  batch.DurationMs = static_cast<int64_t>(std::llround(durationSec * 1000));
  keepAside();
}

// At start-up: the files of batches kept aside by an earlier run, checked
// like the state file (a refused one is moved aside with the same lines),
// then a first try to store them.
void Store::loadAside() {
  const std::filesystem::path statePath(stateFile_);
  const std::string prefix = statePath.filename().string() + ".unstored-";
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           statePath.parent_path().empty() ? "." : statePath.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.find(".bad-") == std::string::npos) {
      files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    common::Result<batchState> parsed = readState(file);
    if (!parsed) {
      logf("Failed to load state file: %s", parsed.error().message.c_str());
      moveAside(file);
      continue;
    }
    const auto stored = db_->findBatch(parsed->CountingDate, parsed->BatchNumber);
    if (stored && stored->has_value() && (*stored)->startTime == parsed->StartTime) {
      logf("State file batch #%lld of %s is already stored; starting without it",
           static_cast<long long>(parsed->BatchNumber), parsed->CountingDate.c_str());
      removeFile(file);
      continue;
    }
    parsed->finalizeWhole = true;
    if (asideFile(*parsed) != file) {  // a renamed file: kept under its own name
      if (replaceFile(asideFile(*parsed), marshalState(*parsed))) {
        removeFile(file);
      }
    }
    aside_.push_back(std::make_shared<batchState>(std::move(*parsed)));
  }
  storeAside();
}

// One try to store every batch kept aside; those stored lose their file. A
// batch closed by this service keeps how it was closed; one of an ended
// counting day found at start-up (or in an older file) is closed by
// "cutoff" now. A failure is said once per batch.
void Store::storeAside() {
  std::vector<std::shared_ptr<batchState>> left;
  for (std::shared_ptr<batchState>& batch : aside_) {
    if (!mayStore()) {
      left.push_back(std::move(batch));  // waits for the clock
      continue;
    }
    const bool closed = !batch->ClosedBy.empty();
    const common::TimePoint t = now();
    const common::Result<common::TimePoint> start = parseStateTime(batch->StartTime);
    const double durationSec =
        closed  ? static_cast<double>(batch->DurationMs) / 1000
        : start ? std::max(0.0, std::chrono::duration<double>(t - *start).count())
                : 0.0;
    const std::string closedBy = closed ? batch->ClosedBy : "cutoff";
    const std::string endTime = closed ? batch->EndTime : common::FormatRFC3339(t);
    common::Status status = insertBatch(batch->CountingDate, batch->BatchNumber, batch->Count,
                                        batch->StartTime, endTime, durationSec, closedBy.c_str());
    if (!status && status.error().message.find("UNIQUE constraint failed") != std::string::npos) {
      // Another writer took its number: it can only be stored under the next free one.
      renumberAside(*batch);
      status = insertBatch(batch->CountingDate, batch->BatchNumber, batch->Count, batch->StartTime,
                           endTime, durationSec, closedBy.c_str());
    }
    if (!status) {
      if (!batch->failureSaid) {
        ++persistFailureCount_;
        logf("Failed to persist batch: %s", status.error().message.c_str());
        logf("Keeping batch #%lld of %s aside until it can be stored",
             static_cast<long long>(batch->BatchNumber), batch->CountingDate.c_str());
        batch->failureSaid = true;
      }
      left.push_back(std::move(batch));
      continue;
    }
    ++storedCount_[closedByIndex(closedBy)];
    const double cps = durationSec == 0 ? 0 : static_cast<double>(batch->Count) / durationSec;
    logf("Batch #%lld ended | count=%lld | duration=%.0fs | cps=%.3f | closed_by=%s",
         static_cast<long long>(batch->BatchNumber), static_cast<long long>(batch->Count),
         durationSec, cps, closedBy.c_str());
    removeFile(asideFile(*batch));
  }
  aside_ = std::move(left);
  if (!currentState_ && aside_.empty()) {
    releaseHeldLines();  // every count held is stored now
  }
  unstoredNow_ = static_cast<int64_t>(aside_.size());
}

// A kept-aside batch whose number is taken in the database moves, with its
// crossing rows and its file, to the next free number of its day.
void Store::renumberAside(batchState& batch) {
  const std::string oldFile = asideFile(batch);
  const int64_t from = batch.BatchNumber;
  batch.BatchNumber = nextBatchNumber(batch.CountingDate);
  if (auto moved =
          db_->renumberCrossings(batch.CountingDate, from, batch.BatchNumber, batch.StartTime);
      !moved) {
    logf("Failed to record crossing: %s", moved.error().message.c_str());
  }
  if (replaceFile(asideFile(batch), marshalState(batch))) {
    removeFile(oldFile);
  }
  logf("Batch #%lld of %s clashes with a stored batch; storing it as batch #%lld",
       static_cast<long long>(from), batch.CountingDate.c_str(),
       static_cast<long long>(batch.BatchNumber));
}

void Store::StartCutoffWatcher() {
  common::MutexLock lock(mu_);
  if (stopped_ || watcherStarted_) {
    return;
  }
  try {
    watcher_ = std::thread([this] { cutoffWatcher(); });
    watcherStarted_ = true;
  } catch (const std::system_error& e) {
    logf("Failed to start cutoff watcher: %s", e.what());
  }
}

}  // namespace batchstore
