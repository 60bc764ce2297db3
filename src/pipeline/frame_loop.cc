#include "service/service.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include "batchstore/batchstore.h"
#include "bytetrack/bytetrack.h"
#include "common/strfmt.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "outputs/console.h"
#include "outputs/csv_logger.h"
#include "counter/line_counter.h"
#include "outputs/live_frame.h"
#include "source/outage_watch.h"
#include "outputs/output_thread.h"
#include "source/read_ahead.h"
#include "recorder/segment_writer.h"
#include "service/service_notify.h"
#include "pipeline/stage_timers.h"
#include "source/stream_source.h"
#include "drawing/drawing.h"
#include "kalman/kalman.h"
#include "mqtt/publisher.h"
#include "status/status.h"
#include "web/web.h"
#include "yolo/yolo.h"

namespace service {
namespace {

using common::Sprintf;
using namespace source;
using namespace recorder;
using namespace outputs;
using counter::ClassDetections;
using counter::CrossingEvents;
using counter::LineCounter;
using counter::TrackingFigures;
namespace stages = pipeline::stages;

// Frames that may wait for the recorder and the live frame publisher. The
// queues bound memory and the delay of the console lines of the recorder
// (a segment's "Recording segment" line comes at most this many frames
// after the frame that opened it was handed over) and absorb the encoder's
// uneven pace; when one is full the frame loop waits, it never drops.
constexpr size_t kRecorderQueueDepth = 4;
constexpr size_t kLiveFrameQueueDepth = 2;
// Frames that may wait, read or detected, for the next stage. When the loop
// keeps up with a camera they are empty; behind a faster source they let
// each stage go on while the next one is slow to wake.
constexpr size_t kReadAheadDepth = 3;
constexpr size_t kDetectAheadDepth = 3;
// Frame buffers kept for reuse: one per frame that can be in flight (the
// queues, the frame of the pass, one in work at each stage, the encoders' own).
// The web page's live view holds up to two more (one waiting, one encoding).
constexpr size_t kSpareFrames =
    kRecorderQueueDepth + kLiveFrameQueueDepth + kReadAheadDepth + kDetectAheadDepth + 7;

// ---- Shutdown requests -------------------------------------------------
// A one-slot queue filled by SIGINT and SIGTERM; a signal that finds the
// slot full is dropped. Polled by the frame loop and by the source's retries.
// Any thread of the process may run the handler, so the slot is a
// lock-free atomic rather than a plain sig_atomic_t.
std::atomic<bool> shutdownRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onShutdownSignal(int) { shutdownRequested.store(true); }

void routeShutdownSignals() {
  struct sigaction action {};
  action.sa_handler = onShutdownSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Whether a request was taken, so that the web page does not stay up after
// a signal ended the run. Frame loop (main thread) only.
bool shutdownTaken = false;

bool takeShutdownRequest() {
  const bool requested = shutdownRequested.exchange(false);
  shutdownTaken = shutdownTaken || requested;
  return requested;
}

bool shutdownPending() { return shutdownRequested.load(); }

// ---- Exit status -------------------------------------------------------
// Non-zero whenever the service ended without being asked to, so that
// systemd's Restart=on-failure starts it again.
constexpr int kExitOK = 0;             // a file source ended, or a shutdown request
constexpr int kExitStartupFailed = 1;  // the batch store or the detector cannot be created
constexpr int kExitSourceLost = 2;     // the source could not be opened or reopened

// OpenCV's own log lines and FFmpeg's messages ("[tcp @ 0x...] Connection
// refused" on every attempt, decoder warnings on a live stream) would mix
// into the service's console lines; only errors that end the process remain.
// OPENCV_LOG_LEVEL and OPENCV_FFMPEG_LOGLEVEL in the environment still
// decide, for looking into a camera's trouble.
void quietLibraryLogs() {
  if (std::getenv("OPENCV_LOG_LEVEL") == nullptr) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  }
  setenv("OPENCV_FFMPEG_LOGLEVEL", "0", 0);  // AV_LOG_PANIC: only what ends the process
}

// ---- Start-up pieces ---------------------------------------------------

// Frames cross threads: the decoder's threads, the reader, the detector and
// the loop allocate and free each other's buffers, and every new segment
// builds a new encoder of over 100 MiB. With glibc's defaults (one heap per
// thread, a threshold for mapping large blocks that rises as they are freed)
// the freed space scatters over a dozen heaps and resident memory creeps up
// for hours: about 4 MiB a minute at 1080p, and more with each segment. Two
// heaps, and blocks of 1 MiB or more always mapped and unmapped (the frame
// buffers are pooled, so only encoders and rare large buffers are), keep it
// flat. MALLOC_ARENA_MAX and MALLOC_MMAP_THRESHOLD_ in the environment still
// decide.
void keepTheHeapCompact() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    mallopt(M_ARENA_MAX, 2);
  }
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
  }
}

void logLine(const std::string& message) {
  PrintOut(Sprintf("[%s] %s\n", drawing::NowStr().c_str(), message.c_str()));
}

batchstore::Config storeConfig(const config::Config& cfg) {
  batchstore::Config s;
  s.DBPath = cfg.DBPath;
  s.StateFile = cfg.StateFile;
  s.CameraName = cfg.CameraName;
  s.ObjectLabel = cfg.ObjectLabel;
  s.CutoffTime = cfg.DailyCutoffTime;
  s.BatchTimeoutSec = cfg.BatchTimeoutSec;
  s.IgnoreBatchLabelTimeout = cfg.IgnoreBatchLabelTimeoutSec;
  s.MinObjectPerBatch = cfg.MinObjectPerBatch;
  s.MinDurationPerBatch = cfg.MinDurationPerBatch;
  // With MQTT on, every closed batch gets an outbox row, also while the
  // publisher cannot start (a bad setting): the rows wait for a fixed start.
  s.EventOutbox = !cfg.MqttURL.empty();
  return s;
}

// How long a stop keeps sending the outbox to a connected broker.
constexpr auto kMqttDrain = std::chrono::seconds(3);

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    return "localhost";
  }
  return name;
}

// The MQTT publisher when MQTT_URL is set and its settings hold; null
// otherwise (a bad setting is reported, and closed batches wait in the
// outbox).
std::unique_ptr<mqtt::Publisher> startPublisher(const config::Config& cfg,
                                                const status::Board& board) {
  if (cfg.MqttURL.empty()) {
    return nullptr;
  }
  auto settings = mqtt::SettingsFromConfig(cfg, hostName());
  if (!settings) {
    logLine("MQTT: " + settings.error().message +
            "; not publishing (closed batches wait in the outbox)");
    return nullptr;
  }
  auto publisher = mqtt::Publisher::Start(std::move(*settings), cfg.DBPath, board, logLine);
  if (!publisher) {
    logLine("MQTT: " + publisher.error().message +
            "; not publishing (closed batches wait in the outbox)");
    return nullptr;
  }
  return std::move(*publisher);
}

RecorderSettings recorderSettings(const config::Config& cfg) {
  constexpr double kBytesPerGB = 1e9;
  constexpr int64_t kBytesPerMB = 1024 * 1024;
  constexpr int64_t kSecondsPerDay = 24 * 3600;
  RecorderSettings r;
  r.encoder.encoder = cfg.RecordEncoder;
  r.encoder.preset = cfg.RecordPreset;
  r.encoder.crf = cfg.RecordCRF;
  r.encoder.bitrateKbps = cfg.RecordBitrateKbps;
  r.retention.maxBytes = static_cast<int64_t>(cfg.RecordMaxGB * kBytesPerGB);
  r.retention.keepFor = std::chrono::seconds(cfg.RecordKeepDays * kSecondsPerDay);
  r.retention.minFreeBytes = cfg.RecordMinFreeMB * kBytesPerMB;
  return r;
}

struct ClassIndices {
  int ayam = 0;
  int talenan = 1;
};

// The model's class 0 is the chickens and class 1 the cutting boards; with
// equal names the second insertion wins and both are 1.
ClassIndices classIndices(const config::Config& cfg) {
  std::unordered_map<std::string, int> classIDs;
  classIDs[cfg.ClassAyam] = 0;
  classIDs[cfg.ClassTalenan] = 1;
  return ClassIndices{classIDs[cfg.ClassAyam], classIDs[cfg.ClassTalenan]};
}

bytetrack::ByteTracker newTracker(const config::Config& cfg) {
  return bytetrack::New(cfg.TrackHighThresh, cfg.TrackLowThresh, cfg.TrackMatchThresh,
                        cfg.TrackBuffer, cfg.TrackMinHits);
}

void printStartupLines(const config::Config& cfg, int64_t w, int64_t h, double fps,
                       int64_t lineX) {
  std::string lines;
  lines += Sprintf("RKNN+Korvel counter | %lldx%lld @ %.1ffps | line x=%lld | cross=%s\n",
                   static_cast<long long>(w), static_cast<long long>(h), fps,
                   static_cast<long long>(lineX), cfg.CrossDirection.c_str());
  lines += Sprintf("Model: %s | imgsz=%lld | core_mask=%lld\n", cfg.ModelPath.c_str(),
                   static_cast<long long>(cfg.ImgSz), static_cast<long long>(cfg.CoreMask));
  lines += Sprintf("ByteTrack: high=%.2f low=%.2f match=%.2f buffer=%lld\n", cfg.TrackHighThresh,
                   cfg.TrackLowThresh, cfg.TrackMatchThresh,
                   static_cast<long long>(cfg.TrackBuffer));
  lines += Sprintf("DB: %s\nState: %s\n", cfg.DBPath.c_str(), cfg.StateFile.c_str());
  PrintOut(lines);
}

// The state before the first frame: the fixed fields and the store's numbers.
status::Snapshot initialSnapshot(const config::Config& cfg, batchstore::Store& store) {
  status::Snapshot s;
  s.cameraName = cfg.CameraName;
  s.objectLabel = cfg.ObjectLabel;
  s.version = KORVEL_VERSION;
  s.startedAt = common::Clock::now();
  const batchstore::Store::OpenBatch batch = store.CurrentBatch();
  s.countingDate = batch.number != 0 ? batch.countingDate : store.CurrentCountingDate();
  s.batchNumber = batch.number;
  s.batchCount = batch.count;
  s.batchStartTime = batch.startTime;
  s.closedTotal = store.ClosedTotalForDay();
  s.displayTotal = s.closedTotal + s.batchCount;
  return s;
}

double wallClockSeconds() {
  return std::chrono::duration<double>(common::Clock::now().time_since_epoch()).count();
}

// ---- Crossing reports --------------------------------------------------
// Chicken and cutting-board crossings go to the store; every chicken
// crossing also gets a row in the crossing log when it is open.
class StoreEvents : public CrossingEvents {
 public:
  // Every crossing row written is added to `crossings`, for the recorder to
  // tell where its frame went.
  StoreEvents(batchstore::Store& store, localCSVLogger* csv, int64_t& chickensCounted,
              std::vector<int64_t>& crossings)
      : store_(store), csv_(csv), chickensCounted_(chickensCounted), crossings_(crossings) {}

  bool TalenanCrossed(int64_t trackID) override {
    PIPELINE_STAGE(kStoreCalls);
    return store_.RecordTalenanCrossing(trackID);
  }

  // The crossing-log row is written once the store has the crossing in its
  // state file and before it announces the count, so that every count on
  // the console has its row, also after a hard kill.
  bool AyamCrossed(int64_t trackID, int64_t frameIdx) override {
    PIPELINE_STAGE(kStoreCalls);
    batchstore::Store::AyamResult result;
    if (csv_ == nullptr) {
      result = store_.RecordAyamCrossing(trackID, {}, frameIdx);
    } else {
      result = store_.RecordAyamCrossing(
          trackID,
          [&](int64_t batchNumber) {
            PIPELINE_STAGE(kCrossingLog);
            csv_->write({std::to_string(batchNumber), std::to_string(frameIdx),
                         common::FormatRFC3339(common::Clock::now()), std::to_string(trackID)});
          },
          frameIdx);
    }
    chickensCounted_ += result.counted ? 1 : 0;
    if (result.crossingID > 0) {
      crossings_.push_back(result.crossingID);
    }
    return result.startedNew;
  }

 private:
  batchstore::Store& store_;
  localCSVLogger* csv_;
  int64_t& chickensCounted_;
  std::vector<int64_t>& crossings_;
};

// ---- The frame loop ----------------------------------------------------

// A frame with the detector's answer for it.
struct DetectedFrame {
  std::shared_ptr<cv::Mat> frame;
  common::Result<std::vector<yolo::Detection>> detections;
};

class FrameLoop {
 public:
  struct Trackers {
    bytetrack::ByteTracker ayam;
    bytetrack::ByteTracker talenan;
  };

  // How the loop ended.
  enum class End {
    kSourceEnded,  // a file (or other source that is not live) ended
    kShutdown,     // SIGINT or SIGTERM
    kSourceLost,   // a live source could not be reopened
  };

  FrameLoop(const config::Config& cfg, batchstore::Store& store, yolo::Detector& detector,
            ClassIndices classes, Trackers trackers, StreamConnection connection,
            ServiceNotifier& notifier, StopRequested stopRequested, status::Board& board,
            status::Snapshot snapshot, OutageWatch& outage, web::LiveView* liveView)
      : cfg_(cfg),
        store_(store),
        board_(board),
        snapshot_(std::move(snapshot)),
        detector_(detector),
        classes_(classes),
        ayamTracker_(std::move(trackers.ayam)),
        talenanTracker_(std::move(trackers.talenan)),
        source_(std::move(connection)),
        notifier_(notifier),
        stopRequested_(std::move(stopRequested)),
        outage_(outage),
        liveView_(liveView),
        counter_(cfg.CrossDirection, cfg.TrackedPruneSec, cfg.TrackMatchThresh, logLine) {}

  // Start-up steps after the source is open, then the loop, then the summary.
  // Releases the outputs and the capture before returning.
  End Run();

 private:
  enum class ReadOutcome {
    kFrame,        // frame_ holds the next frame
    kReconnected,  // a live source was reopened; read again on the next pass
    kEnd,          // the loop is to be left
  };

  void openOutputs();
  // Reads the capture of source_ on one thread and detects on another, each
  // up to a few frames ahead of the loop.
  void startStages();
  void stopStages();
  // Detects in the next frame of the reader; false when the reader failed.
  bool detectNext(DetectedFrame& out);
  // One pass; false when the loop is to be left.
  bool pass();
  ReadOutcome readFrame(DetectedFrame& next);
  void count(const common::Result<std::vector<yolo::Detection>>& detections, double frameTime);
  void drawStatus(double elapsed, int64_t batchNumber, int64_t batchCount, int64_t total);
  // Hands the annotated frame to the recorder and, every N frames, to the
  // live frame publisher; frame_ must not change afterwards.
  void publish();
  // Publishes the loop's state for the status readers.
  void publishStatus(const batchstore::Store::OpenBatch& batch, int64_t total,
                     std::chrono::steady_clock::time_point passStart);
  void publishSourceState(status::SourceState state);
  void copyOutageState();
  // On the recorder's thread, after a frame was written at `at`: a new
  // segment file gets its row, and the frame's crossings their position.
  void recordPosition(const SegmentPosition& at, const SegmentTime& handedOver,
                      const std::vector<int64_t>& crossings);
  void printProgress(int64_t batchNumber, int64_t batchCount, int64_t total, double elapsed);
  // Waits until the output threads have written every frame handed to them.
  void finishHandedOverFrames();
  void releaseOutputs();

  const config::Config& cfg_;
  batchstore::Store& store_;
  status::Board& board_;
  status::Snapshot snapshot_;  // what the loop publishes; its counters run for the process
  status::RateMeter rate_;
  yolo::Detector& detector_;
  const ClassIndices classes_;
  bytetrack::ByteTracker ayamTracker_;
  bytetrack::ByteTracker talenanTracker_;
  StreamConnection source_;
  ServiceNotifier& notifier_;
  // Polled by the reconnect retries; feeds the watchdog on each poll.
  const StopRequested stopRequested_;
  // Intervals without frames; fed with the failed reads and the first
  // frame after them.
  OutageWatch& outage_;
  // Wall time (system clock ticks) of the reader's latest good read: the
  // start of an outage that a failed read begins.
  std::atomic<common::Clock::rep> lastReadAt_{0};
  End end_ = End::kSourceEnded;
  // The pipeline ahead of the loop: reader_ reads source_.capture and
  // detector_ runs on detectStage_'s thread. While both are idle after a
  // failed read (and once stopped) the loop may replace or release the capture.
  std::unique_ptr<ReadAhead<std::shared_ptr<cv::Mat>>> reader_;
  std::unique_ptr<ReadAhead<DetectedFrame>> detectStage_;
  int64_t lineX_ = 0;
  std::unique_ptr<localCSVLogger> csvLogger_;
  // The recorder runs its segments on recorderThread_ once created there;
  // the live frames are encoded and written on liveThread_.
  std::unique_ptr<segmentWriter> videoWriter_;
  std::unique_ptr<OutputThread> recorderThread_;
  double recorderFps_ = 0;        // whole frames per second, as the recorder writes them
  std::string recordedSegment_;   // recorder's thread only: the segment of the last frame
  std::vector<int64_t> passCrossings_;  // crossing rows of the pass's frame
  std::unique_ptr<OutputThread> liveThread_;
  // The web page's live view, when the page is on; the loop never waits for it.
  web::LiveView* const liveView_;
  LineCounter counter_;
  std::chrono::steady_clock::time_point start_;
  // The frame of the pass, annotated in place; handed to the output threads
  // at the end of the pass and replaced by a buffer from framePool_ for the
  // next one.
  FramePool framePool_{kSpareFrames};
  std::shared_ptr<cv::Mat> frame_;
  int64_t frameIdx_ = 0;
  int64_t reconnectCount_ = 0;
};

void FrameLoop::openOutputs() {
  if (cfg_.ExportCSV) {
    auto logger = newLocalCSVLogger(cfg_.CrossCSV, {"batch", "frame", "timestamp", "chicken_id"});
    if (logger) {
      csvLogger_ = std::move(*logger);
    } else {
      PrintErr(Sprintf("Failed to init CSV logger: %s\n", logger.error().message.c_str()));
    }
  }
  if (cfg_.RecordVideo) {
    // The first segment opens here, on the frame loop, before the first frame.
    videoWriter_ = newSegmentWriter(cfg_.OutputDir, source_.width, source_.height, source_.fps,
                                    cfg_.VideoSegmentSec, SegmentClock::System(),
                                    recorderSettings(cfg_));
    if (videoWriter_->recording()) {
      recorderFps_ = std::isfinite(source_.fps) ? std::trunc(source_.fps) : 0;
      recorderThread_ = OutputThread::Start(kRecorderQueueDepth, "recorder");
    } else {
      videoWriter_.reset();  // an unknown encoder: the run goes on without recording
    }
  }
  if (cfg_.LiveStreamEnabled) {
    liveThread_ = OutputThread::Start(kLiveFrameQueueDepth, "live-frame");
  }
}

void FrameLoop::startStages() {
  reader_ = std::make_unique<ReadAhead<std::shared_ptr<cv::Mat>>>(
      [this](std::shared_ptr<cv::Mat>& frame) {
        PIPELINE_STAGE(kReaderThread);
        frame = framePool_.Take();
        const bool ok = source_.capture->read(*frame) && !frame->empty();
        if (ok) {
          lastReadAt_.store(common::Clock::now().time_since_epoch().count());
        }
        return ok;
      },
      kReadAheadDepth, "reader");
  detectStage_ = std::make_unique<ReadAhead<DetectedFrame>>(
      [this](DetectedFrame& out) { return detectNext(out); }, kDetectAheadDepth, "detector");
}

void FrameLoop::stopStages() {
  detectStage_->Stop();
  reader_->Stop();
}

bool FrameLoop::detectNext(DetectedFrame& out) {
  std::optional<std::shared_ptr<cv::Mat>> frame;
  {
    PIPELINE_STAGE(kDetectorWait);
    frame = reader_->Next();
  }
  if (!frame) {
    return false;
  }
  out.frame = std::move(*frame);
  PIPELINE_STAGE(kDecode);  // the letterbox and the model run are timed apart
  out.detections = detector_.Detect(*out.frame);
  return true;
}

FrameLoop::End FrameLoop::Run() {
  lineX_ = drawing::ResolveLineX(static_cast<int>(source_.width), cfg_.LineX, cfg_.LineXFrac);
  printStartupLines(cfg_, source_.width, source_.height, source_.fps, lineX_);
  openOutputs();
  start_ = std::chrono::steady_clock::now();
  lastReadAt_.store(common::Clock::now().time_since_epoch().count());
  snapshot_.width = source_.width;
  snapshot_.height = source_.height;
  snapshot_.sourceFPS = source_.fps;
  publishSourceState(status::SourceState::kConnected);
  startStages();
  while (pass()) {
  }
  stopStages();
  publishSourceState(status::SourceState::kEnded);
  finishHandedOverFrames();
  PrintOut(Sprintf("\n=== Batch Summary (SQLite) ===\nDatabase: %s\n", cfg_.DBPath.c_str()));
  releaseOutputs();
  stages::ReportStageTimes();
  return end_;
}

// Every frame handed over is recorded and published before the summary, so
// the recorder's console lines come before it as they would from the loop.
void FrameLoop::finishHandedOverFrames() {
  if (recorderThread_) {
    recorderThread_->Finish();
  }
  if (liveThread_) {
    liveThread_->Finish();
  }
}

void FrameLoop::releaseOutputs() {
  frame_.reset();
  finishHandedOverFrames();  // already done; the segment is closed after it
  if (videoWriter_) {
    videoWriter_->release();
    videoWriter_.reset();
  }
  recorderThread_.reset();
  liveThread_.reset();
  detectStage_.reset();  // stopped: no read or detection is in progress
  reader_.reset();
  if (csvLogger_) {
    csvLogger_->close();
    csvLogger_.reset();
  }
  source_.capture.reset();
}

// Takes the next frame and its detections; on a failed read a live source
// is reopened while the stages are idle.
FrameLoop::ReadOutcome FrameLoop::readFrame(DetectedFrame& next) {
  PIPELINE_STAGE(kRead);
  std::optional<DetectedFrame> detected = detectStage_->Next();
  if (detected) {
    next = std::move(*detected);
    return ReadOutcome::kFrame;
  }
  if (!cfg_.IsLive) {
    return ReadOutcome::kEnd;
  }
  const common::TimePoint lastRead{common::Clock::duration(lastReadAt_.load())};
  outage_.Begin(OutageWatch::ReasonForFailedRead(lastRead, common::Clock::now()), lastRead);
  ++reconnectCount_;
  snapshot_.reconnects = reconnectCount_;
  publishSourceState(status::SourceState::kReconnecting);
  StreamConnection reopened =
      reconnectStream(cfg_, std::move(source_.capture), reconnectCount_, stopRequested_);
  if (!reopened.connected()) {
    if (reopened.outcome == ConnectOutcome::kGaveUp) {
      end_ = End::kSourceLost;
    }
    return ReadOutcome::kEnd;
  }
  rate_.Reset();
  // The recorder keeps the size and rate of the first connection.
  source_.capture = std::move(reopened.capture);
  source_.width = reopened.width;
  source_.height = reopened.height;
  lineX_ = drawing::ResolveLineX(static_cast<int>(source_.width), cfg_.LineX, cfg_.LineXFrac);
  snapshot_.width = source_.width;
  snapshot_.height = source_.height;
  publishSourceState(status::SourceState::kConnected);
  reader_->Resume();
  detectStage_->Resume();
  return ReadOutcome::kReconnected;
}

void FrameLoop::count(const common::Result<std::vector<yolo::Detection>>& detections,
                      double frameTime) {
  cv::Mat& frame = *frame_;
  if (!detections) {
    ++snapshot_.detectionErrors;
    PrintErr(Sprintf("Detection error: %s\n", detections.error().message.c_str()));
    return;
  }
  if (detections->empty()) {
    return;
  }
  ClassDetections ayam, talenan;
  bytetrack::UpdateResult ayamResult, talenanResult;
  {
    PIPELINE_STAGE(kTracking);
    std::vector<double> ayamScores, talenanScores;
    for (const yolo::Detection& d : *detections) {
      if (d.Class == classes_.talenan) {
        talenan.boxes.push_back(d.Box);
        talenanScores.push_back(d.Score);
      } else if (d.Class == classes_.ayam) {
        ayam.boxes.push_back(d.Box);
        ayamScores.push_back(d.Score);
      }
    }
    snapshot_.ayamDetections += static_cast<int64_t>(ayam.boxes.size());
    snapshot_.talenanDetections += static_cast<int64_t>(talenan.boxes.size());
    ayamResult = ayamTracker_.Update(ayam.boxes, ayamScores);
    talenanResult = talenanTracker_.Update(talenan.boxes, talenanScores);
    ayam.detToTrack = std::move(ayamResult.DetToTrack);
    talenan.detToTrack = std::move(talenanResult.DetToTrack);
  }

  PIPELINE_STAGE(kCrossing);
  StoreEvents events(store_, csvLogger_.get(), snapshot_.chickensCounted, passCrossings_);
  counter_.ProcessDetections(talenan, ayam, ayamResult.Lost, lineX_, frameTime, frameIdx_, events,
                             frame);
  counter_.ChickenTracksEnded(ayamTracker_.DroppedIDs(), lineX_, frameTime);
  counter_.ForgetRetiredIDs(ayamTracker_.SmallestLiveID(), talenanTracker_.SmallestLiveID());
}

void FrameLoop::drawStatus(double elapsed, int64_t batchNumber, int64_t batchCount,
                           int64_t total) {
  PIPELINE_STAGE(kDrawing);
  cv::Mat& frame = *frame_;
  const double rate = elapsed > 0 ? static_cast<double>(total) / elapsed * 60 : 0;
  const int w = static_cast<int>(source_.width);
  const int h = static_cast<int>(source_.height);
  drawing::DrawCountingLine(frame, lineX_, h, counter_.linePulse());
  drawing::DrawHeroCount(frame, lineX_, h, batchCount, counter_.countPulse());
  drawing::DrawHUD(frame, w, batchNumber, batchCount, total, elapsed, rate, cfg_.CameraName);
  drawing::DrawBatchBanner(frame, w, batchNumber, counter_.batchPulse());
  drawing::DrawFooter(frame, w, h, frameIdx_, cfg_.IsLive ? "LIVE-RKNN-BT" : "FILE-RKNN-BT");
  counter_.popups() = drawing::DrawPopups(frame, counter_.popups(), frameIdx_);
}

void FrameLoop::publish() {
  // The frame is shared, not copied: from here on only the output threads
  // read it, and its buffer returns to the pool when the last one is done.
  std::shared_ptr<const cv::Mat> frame = std::move(frame_);
  if (videoWriter_) {
    PIPELINE_STAGE(kRecorder);
    // Rotation and names follow the moment of the hand-off, as if the
    // segment were written here.
    const SegmentTime handedOver = videoWriter_->clock().now();
    recorderThread_->Submit([this, recorder = videoWriter_.get(), frame, handedOver,
                             crossings = std::move(passCrossings_)] {
      PIPELINE_STAGE(kRecorderThread);
      const std::optional<SegmentPosition> at = recorder->writeAt(*frame, handedOver);
      if (at) {
        recordPosition(*at, handedOver, crossings);
      }
    });
  }
  passCrossings_.clear();
  // The web page's viewers want the same frames as the live frame file:
  // with the file on, its JPEG serves them too, and nothing is encoded twice.
  const bool viewersWant = liveView_ != nullptr && liveView_->Wanted(frameIdx_);
  if (cfg_.LiveStreamEnabled && frameIdx_ % cfg_.LiveStreamEveryN == 0) {
    PIPELINE_STAGE(kLiveFrame);
    liveThread_->Submit([frame, path = cfg_.LiveStreamFramePath,
                         view = viewersWant ? liveView_ : nullptr] {
      PIPELINE_STAGE(kLiveThread);
      if (view == nullptr) {
        writeLiveFrame(*frame, path);
        return;
      }
      auto encoded = std::make_shared<std::vector<uchar>>();
      writeLiveFrame(*frame, path, *encoded);
      view->PublishEncoded(std::move(encoded));
    });
  } else if (viewersWant) {
    PIPELINE_STAGE(kLiveFrame);
    liveView_->Offer(frame);
  }
}

void FrameLoop::printProgress(int64_t batchNumber, int64_t batchCount, int64_t total,
                              double elapsed) {
  PrintOut(Sprintf("[%s] Frame %lld | Batch %lld: %lld | Total: %lld | Uptime %.2fh\n",
                   drawing::NowStr().c_str(), static_cast<long long>(frameIdx_),
                   static_cast<long long>(batchNumber), static_cast<long long>(batchCount),
                   static_cast<long long>(total), elapsed / 3600));
}

bool FrameLoop::pass() {
  PIPELINE_STAGE(kOther);
  // A pass that begins is a loop that advances; one blocked in a read or a
  // lock stops these pings, and systemd's watchdog then restarts the service.
  notifier_.Alive();
  if (takeShutdownRequest()) {
    PrintOut("\nShutdown requested -- finishing current frame...\n");
    end_ = End::kShutdown;
    return false;
  }
  DetectedFrame next;
  switch (readFrame(next)) {
    case ReadOutcome::kEnd:
      // A shutdown requested while the source was being reopened ends the run here.
      if (takeShutdownRequest()) {
        PrintOut("\nShutdown requested -- finishing current frame...\n");
        end_ = End::kShutdown;
      }
      return false;
    case ReadOutcome::kReconnected:
      return true;  // read from the new source on the next pass
    case ReadOutcome::kFrame:
      break;
  }
  const auto passStart = std::chrono::steady_clock::now();
  frame_ = std::move(next.frame);
  if (outage_.open()) {
    outage_.FrameArrived(common::Clock::now());
  }
  stages::CountFrame();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double frameTime = wallClockSeconds();

  count(next.detections, frameTime);
  counter_.BeforeStatusDisplay();
  int64_t total = 0;
  batchstore::Store::OpenBatch batch;
  {
    PIPELINE_STAGE(kStoreCalls);
    batch = store_.CurrentBatch();
  }
  const int64_t batchNumber = batch.number;
  const int64_t batchCount = batch.count;
  {
    PIPELINE_STAGE(kDisplayTotal);
    total = store_.DisplayTotal();
  }
  drawStatus(elapsed, batchNumber, batchCount, total);
  counter_.AfterStatusDisplay();
  publish();

  ++frameIdx_;
  if (frameIdx_ % cfg_.FlushEveryNFrames == 0) {
    printProgress(batchNumber, batchCount, total, elapsed);
  }
  counter_.PruneStaleTracks(frameTime);
  publishStatus(batch, total, passStart);
  return true;
}

void FrameLoop::publishStatus(const batchstore::Store::OpenBatch& batch, int64_t total,
                              std::chrono::steady_clock::time_point passStart) {
  const auto now = std::chrono::steady_clock::now();
  snapshot_.framesProcessed = frameIdx_;
  snapshot_.fps = rate_.Tick(now);
  snapshot_.lastFrameAt = common::Clock::now();
  snapshot_.lastFrameSteady = now;
  snapshot_.frameSeconds.Observe(std::chrono::duration<double>(now - passStart).count());
  snapshot_.countingDate = batch.number != 0 ? batch.countingDate : store_.CurrentCountingDate();
  snapshot_.batchNumber = batch.number;
  snapshot_.batchCount = batch.count;
  snapshot_.batchStartTime = batch.startTime;
  snapshot_.displayTotal = total;
  snapshot_.closedTotal = total - batch.count;
  const TrackingFigures figures = counter_.trackingFigures();
  snapshot_.tracking = {figures.EndedNearLine,      figures.BegunBeyondLine,
                        figures.EndedNearLineTotal, figures.BegunBeyondLineTotal,
                        figures.Warnings,           figures.WindowSec};
  copyOutageState();
  board_.Publish(snapshot_);
}

void FrameLoop::publishSourceState(status::SourceState state) {
  snapshot_.source = state;
  copyOutageState();
  board_.Publish(snapshot_);
}

void FrameLoop::recordPosition(const SegmentPosition& at, const SegmentTime& handedOver,
                               const std::vector<int64_t>& crossings) {
  const std::string fileName = std::filesystem::path(at.path).filename().string();
  if (at.path != recordedSegment_) {
    recordedSegment_ = at.path;
    // The segment began when its first frame was handed over.
    const auto sinceStart = std::chrono::duration_cast<common::Clock::duration>(
        std::chrono::duration<double>(at.offsetSec));
    store_.RecordSegment(fileName, handedOver.wall - sinceStart, recorderFps_);
  }
  for (const int64_t id : crossings) {
    store_.RecordCrossingSegment(id, fileName, at.frame, at.offsetSec);
  }
}

void FrameLoop::copyOutageState() {
  const OutageWatch::State& o = outage_.state();
  snapshot_.outage = {o.open, o.reason, o.since, o.outages, o.closedSeconds};
}

// The web page, when HTTP_LISTEN is set and the address can be served;
// otherwise one line says why not and counting goes on without it.
std::unique_ptr<web::Server> startWebPage(const config::Config& cfg, const status::Board& board,
                                          const batchstore::Store& store,
                                          const mqtt::Publisher* publisher) {
  if (cfg.HTTPListen.empty()) {
    return nullptr;
  }
  auto address = web::ParseListenAddress(cfg.HTTPListen);
  if (!address) {
    PrintErr(Sprintf("Web page off: HTTP_LISTEN \"%s\" is not usable (%s)\n",
                     cfg.HTTPListen.c_str(), address.error().message.c_str()));
    return nullptr;
  }
  web::Settings settings;
  settings.address = *address;
  settings.token = cfg.HTTPToken;
  settings.dbPath = cfg.DBPath;
  settings.cameraName = cfg.CameraName;
  settings.objectLabel = cfg.ObjectLabel;
  settings.liveEveryN = cfg.LiveStreamEveryN;
  settings.outputDir = cfg.OutputDir;
  if (publisher != nullptr) {
    settings.mqttOutboxLength = [publisher] { return publisher->OutboxLength(); };
  }
  auto server = web::Server::Start(settings, board, store);
  if (!server) {
    PrintErr(Sprintf("Web page off: %s\n", server.error().message.c_str()));
    return nullptr;
  }
  PrintOut(Sprintf("Web page: %s%s\n", (*server)->URL().c_str(),
                   cfg.HTTPToken.empty() ? "" : " (token required)"));
  return std::move(*server);
}

// With HTTP_STAY_AFTER_END the page stays up after the source ended, until
// SIGINT or SIGTERM; the open batch stays open until then.
void keepWebPageUp(const config::Config& cfg, const web::Server* server,
                   ServiceNotifier& notifier) {
  if (server == nullptr || !cfg.HTTPStayAfterEnd || shutdownTaken) {
    return;
  }
  PrintOut(Sprintf("Source ended; the web page stays up at %s until SIGINT or SIGTERM\n",
                   server->URL().c_str()));
  while (!takeShutdownRequest()) {
    notifier.Alive();  // still serving: the watchdog is fed while the page stays up
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int Run() {
  // The loop's own image work (letterbox, drawing) is on small images or
  // regions, split over the reader and detector threads already; OpenCV's
  // worker pool would only wake a dozen threads per call that then spin,
  // taking the cores the video decoder and encoder need.
  cv::setNumThreads(0);
  keepTheHeapCompact();
  quietLibraryLogs();
  const config::Config cfg = config::Load();

  // A start-up failure from here on leaves the store's books as they are:
  // the store is destroyed without Shutdown, which keeps the open batch in
  // its state file for the next start and stores nothing.
  auto store = batchstore::Store::New(storeConfig(cfg), logLine);
  if (!store) {
    PrintErr(Sprintf("Failed to init batch store: %s\n", store.error().message.c_str()));
    return kExitStartupFailed;
  }
  (*store)->StartCutoffWatcher();
  // Ids counted before a restart stay in the resumed batch; new tracks start above them.
  kalman::ReserveIDsThrough((*store)->LargestTrackID());

  const ClassIndices classes = classIndices(cfg);
  auto detector = yolo::NewDetector(cfg.ModelPath, cfg.ImgSz, cfg.Conf, cfg.NumClasses,
                                    cfg.ScoreSigmoid);
  if (!detector) {
    PrintErr(Sprintf("Failed to init YOLO detector: %s\n", detector.error().message.c_str()));
    return kExitStartupFailed;
  }

  FrameLoop::Trackers trackers{newTracker(cfg), newTracker(cfg)};

  status::Board board;
  status::Snapshot snapshot = initialSnapshot(cfg, **store);
  board.Publish(snapshot);
  std::unique_ptr<mqtt::Publisher> publisher = startPublisher(cfg, board);

  routeShutdownSignals();
  std::unique_ptr<web::Server> webPage = startWebPage(cfg, board, **store, publisher.get());
  // Opening the source is part of running: a camera that is not there yet
  // is retried with the watchdog fed, not a start that hangs.
  ServiceNotifier notifier;
  notifier.Ready();
  // A source that does not open at the first attempt is an outage from the
  // moment the service began to open it.
  OutageWatch outage(**store);
  const StopRequested stopRequested = [&notifier, &outage] {
    notifier.Alive();
    outage.StillOut();
    return shutdownPending();
  };
  const common::TimePoint openingSince = common::Clock::now();
  StreamConnection connection =
      connectStream(cfg, cfg.WarmupFrames, stopRequested,
                    [&outage, openingSince](int64_t) { outage.Begin("startup", openingSince); });
  int exitStatus = kExitOK;
  if (connection.connected()) {
    FrameLoop loop(cfg, **store, **detector, classes, std::move(trackers), std::move(connection),
                   notifier, stopRequested, board, std::move(snapshot), outage,
                   webPage ? &webPage->Live() : nullptr);
    if (loop.Run() == FrameLoop::End::kSourceLost) {
      exitStatus = kExitSourceLost;
    }
  } else {
    if (connection.outcome == ConnectOutcome::kGaveUp) {
      exitStatus = kExitSourceLost;
    }
    snapshot.source = status::SourceState::kEnded;
    board.Publish(std::move(snapshot));
  }
  // An outage that lasts until the source is given up ends with it.
  outage.Stop();
  keepWebPageUp(cfg, webPage.get(), notifier);
  if (webPage) {
    webPage->Stop();
  }
  notifier.Stopping();
  (*detector)->Release();
  if (exitStatus == kExitSourceLost) {
    // Ended without being asked to, to be started again: like any failed
    // start, the open batch stays in the state file for the next start to
    // resume, instead of being stored or discarded half-way.
    // The store closes without Shutdown when it goes out of scope.
    if (const int64_t open = (*store)->CurrentBatchNumber(); open > 0) {
      logLine(Sprintf("Keeping batch #%lld open for the next start", static_cast<long long>(open)));
    }
  } else {
    (*store)->Shutdown();
  }
  // Last, so that the batch the shutdown closed goes out with the others.
  if (publisher) {
    publisher->Stop(kMqttDrain);
  }
  return exitStatus;
}

}  // namespace service
