// The service's live state, as the frame loop last saw it.
//
// The frame loop fills one Snapshot per processed frame (and one whenever
// the source's state changes) and publishes it on a Board; readers on other
// threads (the web server, the MQTT publisher) take the latest one and read
// it at leisure. A reader never holds up the loop: publishing swaps one
// pointer under a mutex that is held only for the swap, and a reader's copy
// stays valid however long it keeps it.
//
// Usage: the service creates one Board before the frame loop and hands a
// reference to every reader. The Board outlives them all.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "line/status/pace.h"
#include "shared/common/mutex.h"
#include "shared/common/timefmt.h"

namespace status {

// What the video source is doing.
enum class SourceState {
  kConnecting,    // the first open is being tried (retries included)
  kConnected,     // frames arrive
  kReconnecting,  // a live stream dropped; it is being reopened
  kEnded,         // the source ended or could not be reopened; no more frames
};

// "connecting", "connected", "reconnecting", "ended".
[[nodiscard]] const char* SourceStateName(SourceState state);

// Upper bounds, in seconds, of the frame-processing histogram's buckets;
// the last bucket (+Inf) is implied.
inline constexpr std::array<double, 10> kFrameSecondsBounds = {0.005, 0.01, 0.02, 0.033, 0.05,
                                                               0.1,   0.25, 0.5,  1.0,   2.5};

// Time spent on one pass of the frame loop (tracking, counting, drawing,
// hand-off; not the wait for the next frame), as cumulative counts.
struct FrameTimeHistogram {
  // counts[i]: passes that took at most kFrameSecondsBounds[i] seconds.
  std::array<int64_t, kFrameSecondsBounds.size()> counts{};
  int64_t total = 0;  // all passes (the +Inf bucket)
  double sumSeconds = 0;

  void Observe(double seconds);
};

struct Snapshot {
  // Fixed for the life of the process.
  std::string cameraName;
  std::string objectLabel;
  std::string version;
  common::TimePoint startedAt{};  // wall clock at start-up

  // The source.
  SourceState source = SourceState::kConnecting;
  int64_t reconnects = 0;         // stream drops since start-up
  int64_t width = 0, height = 0;  // frame size of the current connection
  double sourceFPS = 0;           // rate the source reports (or the fallback)
  // Outages: intervals without frames (a source not opened at start-up, a
  // dropped or stalled stream until frames come back).
  struct Outage {
    bool open = false;          // frames are missing now
    std::string reason;         // "startup", "dropped" or "stalled" while open
    common::TimePoint since{};  // the open outage's start (the last frame before it)
    int64_t count = 0;          // outages since start-up
    double closedSeconds = 0;   // length of the closed ones since start-up
  } outage;

  // The guard on the camera's view (src/line/viewguard).
  struct View {
    std::string state = "off";         // "off", "learning" (taking the reference), "ok", "changed"
    std::vector<std::string> changes;  // while changed: what and how much ("shift 14 px")
    common::TimePoint since{};         // the state's start
    int64_t count = 0;                 // "view changed" states since start-up
    double closedSeconds = 0;          // length of the ended ones since start-up
    // The latest check's figures against the reference.
    double shiftPx = 0;
    double rotationDeg = 0;
    double sharpnessChangePct = 0;
    double brightnessChangePct = 0;
    double coveredPct = 0;
  } view;

  // The frame loop.
  int64_t framesProcessed = 0;
  // Frames processed per second over the last few seconds, as of the last
  // frame: readers show FramesPerSecondNow, which falls to 0 when frames stop.
  double fps = 0;
  double runSeconds = 0;  // run time of the frame loop at the last frame
  // Wall and monotonic time of the last processed frame; the epoch before the first.
  common::TimePoint lastFrameAt{};
  std::chrono::steady_clock::time_point lastFrameSteady{};
  // When the reader took that frame from the source (earlier than
  // lastFrameAt while the loop works through frames read ahead).
  common::TimePoint lastFrameReadAt{};
  int64_t ayamDetections = 0;  // detections of each class since start-up
  int64_t talenanDetections = 0;
  int64_t detectionErrors = 0;  // frames whose detection failed
  int64_t chickensCounted = 0;  // chickens the store counted since start-up
  Pace pace;                    // over the rolling window (pace.h), as of the last frame
  FrameTimeHistogram frameSeconds;

  // The tracking check: chicken tracks that broke at the counting line.
  struct Tracking {
    int64_t endedNearLine = 0;       // ended near the line uncounted, in the check's window
    int64_t begunBeyondLine = 0;     // began just past the line, in the check's window
    int64_t endedNearLineTotal = 0;  // the same since start-up
    int64_t begunBeyondLineTotal = 0;
    int64_t warnings = 0;  // tracking-check lines printed since start-up
    double windowSec = 0;
  } tracking;

  // The counts, as the status panel shows them.
  std::string countingDate;  // the current counting day, YYYY-MM-DD
  int64_t batchNumber = 0;   // the open batch; 0 when none is open
  int64_t batchCount = 0;
  std::string batchStartTime;  // RFC 3339 as stored; empty when none is open
  int64_t closedTotal = 0;     // stored batches of the counting day
  int64_t displayTotal = 0;    // closedTotal + batchCount

  // The books: whether the wall clock can be trusted to name moments, and
  // whether everything the console announced is on the device.
  bool clockSet = true;         // false: "waiting for the clock"
  bool stateUnsaved = false;    // the state file's last write failed
  int64_t unstoredBatches = 0;  // closed batches waiting to be stored
};

// What keeps the books from being whole, as the health band, /healthz, the
// status API and the MQTT status say it: "waiting for the clock", "cannot
// write the state file", "batches waiting to be stored"; empty when nothing.
[[nodiscard]] std::string BooksProblem(const Snapshot& s);

// Seconds since the last processed frame at `now`; infinity before the first.
[[nodiscard]] double LastFrameAgeSeconds(const Snapshot& s,
                                         std::chrono::steady_clock::time_point now);

// A last frame older than this is stale: the frame rate shown is 0 and the
// live picture is no longer served as live. One constant for the page, the
// status API, the metrics and /live.jpg.
inline constexpr double kFrameStaleSeconds = 3;

// The frame rate at `now`: the snapshot's fps while the last frame is at
// most kFrameStaleSeconds old, else 0 (no frame has come since).
[[nodiscard]] double FramesPerSecondNow(const Snapshot& s,
                                        std::chrono::steady_clock::time_point now);

// The pace: the counting day's total (stored batches and the open one) per
// minute of the frame loop's run time; 0 before any run time. The status
// display's RATE and the web page show this one figure.
[[nodiscard]] double PacePerMinute(int64_t displayTotal, double runSeconds);

// The latest published Snapshot. Thread-safe.
class Board {
 public:
  Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Replaces the latest snapshot. Called by the frame loop.
  void Publish(Snapshot snapshot) EXCLUDES(mu_);

  // The latest snapshot (never null: a default one before the first Publish).
  [[nodiscard]] std::shared_ptr<const Snapshot> Latest() const EXCLUDES(mu_);

 private:
  mutable common::Mutex mu_;
  std::shared_ptr<const Snapshot> latest_ GUARDED_BY(mu_);
};

// Frames per second over a sliding window of recent frames.
class RateMeter {
 public:
  explicit RateMeter(std::chrono::steady_clock::duration window = std::chrono::seconds(5))
      : window_(window) {}
  // Records one frame at t and returns the rate over the window ending at t.
  double Tick(std::chrono::steady_clock::time_point t);
  // Forgets the frames seen (after a reconnect, the rate starts afresh).
  void Reset();

 private:
  std::chrono::steady_clock::duration window_;
  std::chrono::steady_clock::time_point windowStart_{};
  int64_t framesInWindow_ = 0;
  bool fullWindow_ = false;  // a whole window has been measured since the last Reset
  double rate_ = 0;
};

}  // namespace status
