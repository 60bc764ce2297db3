// Batch accounting: groups counted chickens into batches and keeps the books.
//
// The counting pipeline reports every chicken ("ayam") and every cutting
// board ("talenan") whose track crosses the counting line. The Store opens a
// batch with the first chicken, counts distinct track ids, and closes the
// batch when a cutting board crosses, when no chicken has crossed for
// BatchTimeoutSec, when the counting day ends (DAILY_CUTOFF_TIME) or at
// Shutdown. A closed batch that is large and long enough is stored in the
// SQLite database (tables `batches` and `daily_summaries`) with a running
// total per counting day; a smaller or shorter one is discarded. The open
// batch is mirrored in a JSON state file after every change, so that the
// next start resumes it, or stores it when its counting day has passed.
//
// Beside the counts the store keeps their evidence in the same database:
// every counted chicken is a row of `crossings` (with the recorded segment
// and the offset of its frame once the recorder has written it), every
// recorded segment file a row of `segments`, and every interval in which
// the camera delivered no frames a row of `outages`; the view
// `batch_outages` gives each stored batch its seconds of outage. The file
// also holds its own id (`database_identity`), drawn when the store first
// opens it, which makes the outbox's events unique across databases.
//
// The database file is this module's: its tables are described once
// (schema.h), the Store is their one writer, and the other modules read
// them through this module's read interfaces, each on a connection of its
// own: Reader (reader.h) for the web page's history and the evidence, and
// Outbox (outbox.h) for the MQTT publisher, which deletes the rows it has
// sent.
//
// Usage: New() once at start-up, StartCutoffWatcher() right after it, the
// Record* and Current* calls from the frame loop, Shutdown() once at exit.
// A store destroyed without Shutdown (a start-up that fails after New) keeps
// the open batch in its state file and stores nothing.
//
// Order of a change and its announcement: the state file (or the database
// transaction) that holds a change is on the device before the log line that
// announces it is written, so that whatever the log has shown, a restart
// still has.
//
// Threads: the store owns three threads of its own (the cutoff watcher and
// the expiry threads of the inactivity timer and of the cutting-board
// cooldown). All of them are joined by Shutdown. One mutex guards the open
// batch, the state file and every database write; the public operations may
// be called from any thread, but Shutdown must not run concurrently with
// another call (the pipeline makes its calls from the frame loop and the
// recorder's thread, and ends the recorder before Shutdown).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/common/error.h"
#include "shared/common/mutex.h"
#include "shared/common/timefmt.h"

namespace batchstore {

// Highest track id a state file may hold: the track id sequence counts up
// from 1 and, at a new track every microsecond, would need 285 years to get
// there. Also the largest integer a JSON reader that uses doubles keeps
// exactly. The pipeline's sequence (kalman::kMaxTrackID) never issues a
// larger one, so the store never writes an id it would refuse.
inline constexpr int64_t kMaxEventID = (int64_t{1} << 53) - 1;

// Receives one log message, without a line end. Called from any of the
// store's threads, mostly with the store's mutex held: it must not call back
// into the store. Each call is one whole line.
using LogFunc = std::function<void(const std::string&)>;

// Settings of the store; the pipeline fills them from config::Config.
struct Config {
  std::string DBPath;                   // SQLite database file; its directory is created
  std::string StateFile;                // JSON mirror of the open batch; its directory is created
  std::string CameraName;               // stored with every batch, part of every database key
  std::string ObjectLabel;              // stored with every batch, part of every database key
  std::string CutoffTime = "20:00";     // HH:MM local time at which the counting day changes
  double BatchTimeoutSec = 300;         // seconds without a chicken that close a batch
  double IgnoreBatchLabelTimeout = 30;  // cooldown (s) after an accepted cutting board
  int64_t MinObjectPerBatch = 60;       // smallest count of a stored batch
  int64_t MinDurationPerBatch = 60;     // smallest duration, whole seconds, of a stored batch
  // How long (seconds of the monotonic clock since start) closed batches
  // wait for a wall clock that is not set before they are stored all the
  // same, with the times the unset clock gave them (CLOCK_WAIT_MAX_SEC).
  double ClockWaitMaxSec = 86400;
  // Write a row to the database's outbox for every closed batch, for the
  // MQTT publisher: a stored batch's row in the transaction that stores it,
  // a discarded batch's row on its own when the batch is discarded.
  bool EventOutbox = false;
};

// Hooks for tests and tools. The defaults are what the service uses.
struct Options {
  // The current wall-clock time; empty means the system clock. Called from
  // any of the store's threads, so it must be thread-safe. Timers always run
  // on the real monotonic clock.
  std::function<common::TimePoint()> clock;
  // The monotonic clock that durations and the naming of moments are
  // measured on (moment_clock.h); empty means steady_clock, or, when only
  // `clock` is given, a monotonic clock that moves with it (so that a test
  // clock set forward is time passing, not a step of the wall clock).
  std::function<std::chrono::steady_clock::time_point()> steadyClock;
  // Whether the kernel reports the wall clock synchronised (which always
  // counts as set); empty means adjtimex(2).
  std::function<bool()> kernelClockSynced;
  // The moment the program was built; a wall clock before it is not set.
  // Unset (the epoch) means the build date of this file.
  common::TimePoint builtAt{};
  // Period of the cutoff watcher's check.
  std::chrono::milliseconds watcherPeriod{60000};
};

// What closes a batch, as the console's "closed_by=" and the metrics name
// it. A batch of an earlier counting day that New finds in the state file
// counts as "cutoff": its day ended while the service was down.
inline constexpr std::array<const char*, 4> kClosedByNames = {"talenan", "timeout", "cutoff",
                                                              "shutdown"};

// The store's events since New, for the service's metrics. Each count
// rises where the store writes the event's console line.
struct EventCounts {
  std::array<int64_t, kClosedByNames.size()> stored{};  // batches stored, by closed_by
  std::array<int64_t, kClosedByNames.size()>
      discarded{};                // batches too small or short, by closed_by
  int64_t persistFailures = 0;    // "Failed to persist batch"
  int64_t stateSaveFailures = 0;  // "Failed to save state" (every failed write, said once)
  int64_t clockSteps = 0;         // "Wall clock stepped by ..."
};

// Whether the books are as durable as the console says, for the health
// band, /healthz, the status API and the metrics.
struct Books {
  bool clockSet = true;         // false while waiting for the clock (see New)
  bool stateUnsaved = false;    // the last write of the state file failed
  int64_t unstoredBatches = 0;  // closed batches waiting to be stored
};

class Database;
class InstanceLock;
class MomentClock;
class Timer;
class Signal;
struct batchState;

using SteadyTimePoint = std::chrono::steady_clock::time_point;

class Store {
 public:
  // Result of a chicken crossing: the open batch's count after the call, and
  // whether this call started a new batch.
  struct AyamResult {
    int64_t count = 0;
    bool startedNew = false;
    bool counted = false;  // the id was new to the batch and raised its count
    // The crossing's row in `crossings` (written for every counted chicken);
    // 0 when none was written (not counted, or the insert failed).
    int64_t crossingID = 0;
  };

  // The open batch as the status display shows it; number 0 when none is open.
  struct OpenBatch {
    int64_t number = 0;
    int64_t count = 0;
    std::string startTime;     // RFC 3339 as stored; empty when none is open
    std::string countingDate;  // the batch's counting day; empty when none is open
  };

  // Creates the directories of the database and the state file (0755, with
  // missing parents), checks that both can be written, takes the lock of
  // one counter per database and state file (instance_lock.h), opens the
  // database, creates its tables, and reads the state file: a batch of the
  // current counting day is resumed, one of an earlier day is stored. Fails
  // with the mkdir error, "database folder <dir> is read-only: <cause>" (or
  // "state folder", or the file itself), "another counter (pid N) is running
  // on <path>", "open db: <cause>", or the CREATE TABLE error. An empty `log` writes each message
  // to standard output. Call on the main thread before any other call.
  [[nodiscard]] static common::Result<std::unique_ptr<Store>> New(Config cfg, LogFunc log,
                                                                  Options opts = {});

  // Stops the store's threads and closes the database without closing the
  // open batch: the state file stays as it is, for the next start to resume,
  // and nothing is stored. No-op after Shutdown.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Starts the thread that closes the open batch with reason "cutoff" when
  // its counting day has ended (one check per watcherPeriod). A second call,
  // or a call after Shutdown, does nothing.
  void StartCutoffWatcher() EXCLUDES(mu_);

  // Called by RecordAyamCrossing with the open batch's number once the
  // crossing is in the state file and before its log lines, so that a record
  // kept beside the store (the crossing log) is written before the count is
  // announced. Runs with the store's mutex held: it must not call into the
  // store.
  using CrossingSaved = std::function<void(int64_t batchNumber)>;

  // One chicken crossing. Starts a batch when none is open (and closes one
  // of an ended counting day first); counts trackID unless the open batch
  // has seen it already (also among the ids carried from the previous
  // batch); rewrites the state file; adds the counted chicken's row to
  // `crossings` (with frameNumber, the pipeline's frame index, or NULL when
  // negative; a failed insert is logged as "Failed to record crossing: %s"
  // and the count stands); calls `saved` (when given); logs the batch's
  // start and the count; restarts the inactivity timer.
  // After Shutdown it does nothing and returns {0, false}.
  AyamResult RecordAyamCrossing(int64_t trackID, const CrossingSaved& saved = {},
                                int64_t frameNumber = -1) EXCLUDES(mu_);

  // ---- Evidence: where counted chickens are on video, when the camera was out.
  // These calls may come from any thread (the recorder's included); each
  // takes the store's mutex for one short statement. After Shutdown they do
  // nothing. A failure is logged ("Failed to record ...: %s") and not
  // returned: evidence never holds up counting.

  // The recorder wrote the frame of crossing `crossingID` as frame
  // `segmentFrame` of segment file `fileName` (a bare name, no directory),
  // `offsetSec` seconds into it.
  void RecordCrossingSegment(int64_t crossingID, const std::string& fileName, int64_t segmentFrame,
                             double offsetSec) EXCLUDES(mu_);

  // The recorder opened segment file `fileName` (a bare name) whose first
  // frame was handed over at `startedAt`.
  void RecordSegment(const std::string& fileName, common::TimePoint startedAt, double fps)
      EXCLUDES(mu_);

  // The source has delivered no frame since `start`, for `reason`
  // ("startup": not opened yet at start-up; "dropped": the stream ended;
  // "stalled": a read waited long before it failed). Returns the outage's id
  // for the calls below, 0 when it could not be written.
  int64_t BeginOutage(const std::string& reason, common::TimePoint start) EXCLUDES(mu_);
  // The outage is still going on at `at`. New() closes an outage that a
  // killed run left open at the last such moment.
  void OutageSeen(int64_t outageID, common::TimePoint at) EXCLUDES(mu_);
  // The outage ended at `end`: "frames" when frames came back, "shutdown"
  // when the service stopped during it.
  void EndOutage(int64_t outageID, common::TimePoint end, const std::string& closedBy)
      EXCLUDES(mu_);

  // The camera's view differs from its reference since `start` (what and
  // how much in `changes`). Returns the interval's id for the calls below,
  // 0 when it could not be written. New() closes intervals that a killed
  // run left open at their last sighting.
  int64_t BeginViewChange(const std::string& changes, common::TimePoint start) EXCLUDES(mu_);
  // The view is still changed at `at`.
  void ViewChangeSeen(int64_t id, common::TimePoint at) EXCLUDES(mu_);
  // The view change ended at `end`: "view" (the view returned),
  // "reference" (a new reference was taken), "shutdown".
  void EndViewChange(int64_t id, common::TimePoint end, const std::string& closedBy) EXCLUDES(mu_);

  // One cutting-board crossing. Returns false, doing nothing, while the
  // cooldown runs (and after Shutdown). Otherwise starts the cooldown,
  // closes the open batch with reason "talenan" (if any) and returns true,
  // whether or not the batch could be stored.
  bool RecordTalenanCrossing(int64_t trackID) EXCLUDES(mu_);

  // The open batch's number / count, or 0 when no batch is open.
  int64_t CurrentBatchNumber() EXCLUDES(mu_);
  int64_t CurrentBatchCount() EXCLUDES(mu_);

  // Total of the stored batches of the current counting day for this camera
  // name and object label; 0 when there is none, on any database failure
  // and after Shutdown. Reads the database without the store's mutex; a
  // batch being stored at that moment is seen whole or not at all.
  int64_t ClosedTotalForDay();

  // The open batch's numbers, copied under the store's mutex.
  OpenBatch CurrentBatch() EXCLUDES(mu_);

  // The counting day (YYYY-MM-DD) that the store's clock is in now.
  std::string CurrentCountingDate() const;

  // ClosedTotalForDay() + CurrentBatchCount(), each taken on its own.
  int64_t DisplayTotal();

  // The event counts so far. Any thread; takes no lock (each count is read
  // on its own, so two of them may be one event apart).
  [[nodiscard]] EventCounts Counts() const;

  // The largest track id among the event ids of the batch that New resumed
  // (the ids it counted and those it carried over); 0 when New resumed no
  // batch. Ids that are not decimal integers are skipped. The pipeline
  // starts its track id sequence above it so that new chickens never reuse
  // an id the resumed batch holds. Never changes after New.
  int64_t LargestTrackID() const { return largestTrackID_; }

  // Durability of the books now. Any thread; takes no lock.
  [[nodiscard]] Books CurrentBooks() const;

  // Closes the open batch with reason "shutdown" (stored or discarded; on a
  // storing failure it is kept aside in a file of its own for the next
  // start), stops the watcher and both timers (a running cooldown is cut
  // short), joins every thread of the store and closes the database.
  // Returns false when a closed batch could not be stored (it waits in its
  // file for the next start) or the state file could not be written; the
  // service then exits non-zero. A second call does nothing and returns true.
  bool Shutdown() EXCLUDES(mu_);

 private:
  Store(Config cfg, LogFunc log, Options opts);

  // Inner operations; those marked REQUIRES(mu_) (the batch operations, the
  // state file and the database writes) run with mu_ held.
  std::shared_ptr<batchState> loadState() REQUIRES(mu_);
  bool settleStoredNumber(const std::shared_ptr<batchState>& state) REQUIRES(mu_);
  std::shared_ptr<batchState> finalizeEarlierDay(std::shared_ptr<batchState> state,
                                                 common::TimePoint t) REQUIRES(mu_);
  common::Result<batchState> readState(const std::string& path) const;
  void moveStateFileAside() { moveAside(stateFile_); }
  void moveAside(const std::string& path);
  std::string asideFile(const batchState& batch) const;
  void keepAside() REQUIRES(mu_);
  void keepClosedAside(const char* closedBy, common::TimePoint end, double durationSec)
      REQUIRES(mu_);
  void followClock() REQUIRES(mu_);
  void judgeClockAtStart() REQUIRES(mu_);
  bool clockNowSet(common::TimePoint wall) REQUIRES(mu_);
  void redateAsideClosedUnset() REQUIRES(mu_);
  bool mayStore() REQUIRES(mu_);
  void redateOpenBatch() REQUIRES(mu_);
  // The name a batch had before nameAgain gave it another.
  struct FormerName {
    std::string countingDate;
    int64_t batchNumber = 0;
  };
  FormerName nameAgain(batchState& batch, common::TimePoint start) REQUIRES(mu_);
  void closeAtCutoffInside() REQUIRES(mu_);
  void splitAtCutoff(common::TimePoint cutoff) REQUIRES(mu_);
  std::shared_ptr<batchState> batchAfterCutoff(batchState& batch, common::TimePoint cutoff,
                                               const std::vector<std::string>& moved,
                                               common::TimePoint first) REQUIRES(mu_);
  void loadAside() REQUIRES(mu_);
  void storeAside() REQUIRES(mu_);
  void renumberAside(batchState& batch) REQUIRES(mu_);
  int64_t nextBatchNumber(const std::string& countingDate) REQUIRES(mu_);
  void startNewBatch(const std::string& countingDate) REQUIRES(mu_);
  void resetBatchTimer() REQUIRES(mu_);
  void stopBatchTimer() REQUIRES(mu_);
  void startIgnoreBatchLabel() REQUIRES(mu_);
  bool endBatchLocked(const char* closedBy) REQUIRES(mu_);
  bool endBatchAt(const char* closedBy, common::TimePoint end, SteadyTimePoint endSteady)
      REQUIRES(mu_);
  void announce(std::string line) REQUIRES(mu_);
  void releaseHeldLines() REQUIRES(mu_);
  common::Status insertBatch(const std::string& countingDate, int64_t batchNumber, int64_t count,
                             const std::string& startTime, const std::string& endTime,
                             double durationSec, const char* closedBy) REQUIRES(mu_);
  void recordDiscarded(const batchState& batch, const std::string& endTime, double durationSec,
                       const char* closedBy) REQUIRES(mu_);
  bool saveState() REQUIRES(mu_);
  int64_t insertCrossing(const batchState& batch, int64_t trackID, common::TimePoint at,
                         int64_t frameNumber) REQUIRES(mu_);
  void closeAbandonedOutages();
  void closeAbandonedViewChanges();
  void cutoffWatcher() EXCLUDES(mu_);
  bool stop(bool closeOpenBatch) EXCLUDES(mu_);
  void onBatchTimeout(uint64_t generation) EXCLUDES(mu_);
  void onIgnoreBatchLabelExpired() EXCLUDES(mu_);

  common::TimePoint now() const;
  SteadyTimePoint steadyNow() const;
  std::string countingDateAt(common::TimePoint t) const;
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Fixed after construction.
  const std::string dbPath_, stateFile_, cameraName_, objectLabel_, cutoffTime_;
  const std::chrono::nanoseconds batchTimeout_;
  const std::chrono::nanoseconds ignoreBatchLabelTimeout_;
  const int64_t minObjectPerBatch_, minDurationPerBatch_;
  const bool eventOutbox_;
  const std::chrono::nanoseconds clockWaitMax_;
  static constexpr size_t carryIDs_ = 50;
  const LogFunc log_;
  const Options opts_;
  const std::unique_ptr<MomentClock> clock_;
  std::unique_ptr<Database> db_;  // set by New, reset by Shutdown
  // The locks on the database and the state file, held for the store's life.
  std::vector<std::unique_ptr<InstanceLock>> locks_;
  int64_t largestTrackID_ = 0;  // set by New

  common::Mutex mu_;
  std::shared_ptr<batchState> currentState_ GUARDED_BY(mu_);   // the open batch, or null
  std::shared_ptr<batchState> previousState_ GUARDED_BY(mu_);  // source of the carried ids
  // Batches of ended counting days whose close failed to store them, each
  // mirrored in a file of its own (asideFile) until a later try stores it.
  std::vector<std::shared_ptr<batchState>> aside_ GUARDED_BY(mu_);
  // The state file's last write failed (said once until a write succeeds);
  // the announcements of the counts it holds wait in heldLines_ until then.
  bool stateUnsaved_ GUARDED_BY(mu_) = false;
  // The wall clock could not be right at start (before the build, before
  // the newest stored batch or the state file) and has not been set since:
  // batches are counted but not stored (see judgeClockAtStart).
  bool clockSet_ GUARDED_BY(mu_) = true;
  common::TimePoint clockFloor_ GUARDED_BY(mu_){};  // the wall clock is set once past it
  SteadyTimePoint startedSteady_ GUARDED_BY(mu_){};
  bool waitOverSaid_ GUARDED_BY(mu_) = false;
  std::vector<std::string> heldLines_ GUARDED_BY(mu_);
  uint64_t batchTimerGeneration_ GUARDED_BY(mu_) = 0;  // bumped by every restart or stop
  bool ignoreBatchLabel_ GUARDED_BY(mu_) = false;      // the cooldown runs
  bool stopped_ GUARDED_BY(mu_) = false;
  bool watcherStarted_ GUARDED_BY(mu_) = false;

  // Thread-safe on their own; started under mu_, joined by Shutdown without it.
  std::unique_ptr<Timer> batchTimer_;
  // The event counts; raised under mu_ or in New, read without it.
  std::array<std::atomic<int64_t>, kClosedByNames.size()> storedCount_{};
  std::array<std::atomic<int64_t>, kClosedByNames.size()> discardedCount_{};
  std::atomic<int64_t> persistFailureCount_{0};
  std::atomic<int64_t> stateSaveFailureCount_{0};
  std::atomic<int64_t> clockStepCount_{0};
  std::atomic<bool> stateUnsavedNow_{false};
  std::atomic<bool> clockSetNow_{true};
  std::atomic<int64_t> unstoredNow_{0};
  std::unique_ptr<Timer> ignoreBatchLabelTimer_;
  std::unique_ptr<Signal> shutdownCh_;
  std::thread watcher_;
};

}  // namespace batchstore
