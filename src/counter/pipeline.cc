#include "counter/pipeline.h"

#include <malloc.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "batchstore/batchstore.h"
#include "bytetrack/bytetrack.h"
#include "common/strfmt.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "counter/console.h"
#include "counter/csv_logger.h"
#include "counter/line_counter.h"
#include "counter/live_frame.h"
#include "counter/output_thread.h"
#include "counter/read_ahead.h"
#include "counter/segment_writer.h"
#include "counter/stage_timers.h"
#include "counter/stream_source.h"
#include "drawing/drawing.h"
#include "kalman/kalman.h"
#include "yolo/yolo.h"

namespace counter {
namespace {

using common::Sprintf;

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
constexpr size_t kSpareFrames =
    kRecorderQueueDepth + kLiveFrameQueueDepth + kReadAheadDepth + kDetectAheadDepth + 5;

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

bool takeShutdownRequest() { return shutdownRequested.exchange(false); }

bool shutdownPending() { return shutdownRequested.load(); }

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
  return s;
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

double wallClockSeconds() {
  return std::chrono::duration<double>(common::Clock::now().time_since_epoch()).count();
}

// ---- Crossing reports --------------------------------------------------
// Chicken and cutting-board crossings go to the store; every chicken
// crossing also gets a row in the crossing log when it is open.
class StoreEvents : public CrossingEvents {
 public:
  StoreEvents(batchstore::Store& store, localCSVLogger* csv) : store_(store), csv_(csv) {}

  bool TalenanCrossed(int64_t trackID) override {
    COUNTER_STAGE(kStoreCalls);
    return store_.RecordTalenanCrossing(trackID);
  }

  bool AyamCrossed(int64_t trackID, int64_t frameIdx) override {
    bool startedNew = false;
    {
      COUNTER_STAGE(kStoreCalls);
      startedNew = store_.RecordAyamCrossing(trackID).startedNew;
    }
    if (csv_ != nullptr) {
      int64_t batchNumber = 0;
      {
        COUNTER_STAGE(kStoreCalls);
        batchNumber = store_.CurrentBatchNumber();
      }
      COUNTER_STAGE(kCrossingLog);
      csv_->write({std::to_string(batchNumber), std::to_string(frameIdx),
                   common::FormatRFC3339(common::Clock::now()), std::to_string(trackID)});
    }
    return startedNew;
  }

 private:
  batchstore::Store& store_;
  localCSVLogger* csv_;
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

  FrameLoop(const config::Config& cfg, batchstore::Store& store, yolo::Detector& detector,
            ClassIndices classes, Trackers trackers, StreamConnection connection)
      : cfg_(cfg),
        store_(store),
        detector_(detector),
        classes_(classes),
        ayamTracker_(std::move(trackers.ayam)),
        talenanTracker_(std::move(trackers.talenan)),
        source_(std::move(connection)),
        counter_(cfg.CrossDirection, cfg.TrackedPruneSec) {}

  // Start-up steps after the source is open, then the loop, then the summary.
  // Releases the outputs and the capture before returning.
  void Run();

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
  void printProgress(int64_t batchNumber, int64_t batchCount, int64_t total, double elapsed);
  // Waits until the output threads have written every frame handed to them.
  void finishHandedOverFrames();
  void releaseOutputs();

  const config::Config& cfg_;
  batchstore::Store& store_;
  yolo::Detector& detector_;
  const ClassIndices classes_;
  bytetrack::ByteTracker ayamTracker_;
  bytetrack::ByteTracker talenanTracker_;
  StreamConnection source_;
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
  std::unique_ptr<OutputThread> liveThread_;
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
        COUNTER_STAGE(kReaderThread);
        frame = framePool_.Take();
        return source_.capture->read(*frame) && !frame->empty();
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
    COUNTER_STAGE(kDetectorWait);
    frame = reader_->Next();
  }
  if (!frame) {
    return false;
  }
  out.frame = std::move(*frame);
  COUNTER_STAGE(kDecode);  // the letterbox and the model run are timed apart
  out.detections = detector_.Detect(*out.frame);
  return true;
}

void FrameLoop::Run() {
  lineX_ = drawing::ResolveLineX(static_cast<int>(source_.width), cfg_.LineX, cfg_.LineXFrac);
  printStartupLines(cfg_, source_.width, source_.height, source_.fps, lineX_);
  openOutputs();
  start_ = std::chrono::steady_clock::now();
  startStages();
  while (pass()) {
  }
  stopStages();
  finishHandedOverFrames();
  PrintOut(Sprintf("\n=== Batch Summary (SQLite) ===\nDatabase: %s\n", cfg_.DBPath.c_str()));
  releaseOutputs();
  stages::ReportStageTimes();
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
  COUNTER_STAGE(kRead);
  std::optional<DetectedFrame> detected = detectStage_->Next();
  if (detected) {
    next = std::move(*detected);
    return ReadOutcome::kFrame;
  }
  if (!cfg_.IsLive) {
    return ReadOutcome::kEnd;
  }
  ++reconnectCount_;
  StreamConnection reopened =
      reconnectStream(cfg_, std::move(source_.capture), reconnectCount_, shutdownPending);
  if (!reopened.connected()) {
    return ReadOutcome::kEnd;
  }
  // The recorder keeps the size and rate of the first connection.
  source_.capture = std::move(reopened.capture);
  source_.width = reopened.width;
  source_.height = reopened.height;
  lineX_ = drawing::ResolveLineX(static_cast<int>(source_.width), cfg_.LineX, cfg_.LineXFrac);
  reader_->Resume();
  detectStage_->Resume();
  return ReadOutcome::kReconnected;
}

void FrameLoop::count(const common::Result<std::vector<yolo::Detection>>& detections,
                      double frameTime) {
  cv::Mat& frame = *frame_;
  if (!detections) {
    PrintErr(Sprintf("Detection error: %s\n", detections.error().message.c_str()));
    return;
  }
  if (detections->empty()) {
    return;
  }
  ClassDetections ayam, talenan;
  bytetrack::UpdateResult ayamResult, talenanResult;
  {
    COUNTER_STAGE(kTracking);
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
    ayamResult = ayamTracker_.Update(ayam.boxes, ayamScores);
    talenanResult = talenanTracker_.Update(talenan.boxes, talenanScores);
    ayam.detToTrack = std::move(ayamResult.DetToTrack);
    talenan.detToTrack = std::move(talenanResult.DetToTrack);
  }

  COUNTER_STAGE(kCrossing);
  StoreEvents events(store_, csvLogger_.get());
  counter_.ProcessDetections(talenan, ayam, ayamResult.Lost, lineX_, frameTime, frameIdx_, events,
                             frame);
  counter_.ForgetRetiredIDs(ayamTracker_.SmallestLiveID(), talenanTracker_.SmallestLiveID());
}

void FrameLoop::drawStatus(double elapsed, int64_t batchNumber, int64_t batchCount,
                           int64_t total) {
  COUNTER_STAGE(kDrawing);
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
    COUNTER_STAGE(kRecorder);
    // Rotation and names follow the moment of the hand-off, as if the
    // segment were written here.
    const SegmentTime handedOver = videoWriter_->clock().now();
    recorderThread_->Submit([recorder = videoWriter_.get(), frame, handedOver] {
      COUNTER_STAGE(kRecorderThread);
      recorder->writeAt(*frame, handedOver);
    });
  }
  if (cfg_.LiveStreamEnabled && frameIdx_ % cfg_.LiveStreamEveryN == 0) {
    COUNTER_STAGE(kLiveFrame);
    liveThread_->Submit([frame, path = cfg_.LiveStreamFramePath] {
      COUNTER_STAGE(kLiveThread);
      writeLiveFrame(*frame, path);
    });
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
  COUNTER_STAGE(kOther);
  if (takeShutdownRequest()) {
    PrintOut("\nShutdown requested -- finishing current frame...\n");
    return false;
  }
  DetectedFrame next;
  switch (readFrame(next)) {
    case ReadOutcome::kEnd:
      // A shutdown requested while the source was being reopened ends the run here.
      if (takeShutdownRequest()) {
        PrintOut("\nShutdown requested -- finishing current frame...\n");
      }
      return false;
    case ReadOutcome::kReconnected:
      return true;  // read from the new source on the next pass
    case ReadOutcome::kFrame:
      break;
  }
  frame_ = std::move(next.frame);
  stages::CountFrame();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double frameTime = wallClockSeconds();

  count(next.detections, frameTime);
  counter_.BeforeStatusDisplay();
  int64_t batchNumber = 0, batchCount = 0, total = 0;
  {
    COUNTER_STAGE(kStoreCalls);
    batchNumber = store_.CurrentBatchNumber();
    batchCount = store_.CurrentBatchCount();
  }
  {
    COUNTER_STAGE(kDisplayTotal);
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
  return true;
}

}  // namespace

int Run() {
  // The loop's own image work (letterbox, drawing) is on small images or
  // regions, split over the reader and detector threads already; OpenCV's
  // worker pool would only wake a dozen threads per call that then spin,
  // taking the cores the video decoder and encoder need.
  cv::setNumThreads(0);
  keepTheHeapCompact();
  const config::Config cfg = config::Load();

  auto store = batchstore::Store::New(storeConfig(cfg), logLine);
  if (!store) {
    PrintErr(Sprintf("Failed to init batch store: %s\n", store.error().message.c_str()));
    return 1;
  }
  (*store)->StartCutoffWatcher();
  // Ids counted before a restart stay in the resumed batch; new tracks start above them.
  kalman::ReserveIDsThrough((*store)->LargestTrackID());

  const ClassIndices classes = classIndices(cfg);
  auto detector = yolo::NewDetector(cfg.ModelPath, cfg.ImgSz, cfg.Conf, cfg.NumClasses,
                                    cfg.ScoreSigmoid);
  if (!detector) {
    PrintErr(Sprintf("Failed to init YOLO detector: %s\n", detector.error().message.c_str()));
    return 1;
  }

  FrameLoop::Trackers trackers{newTracker(cfg), newTracker(cfg)};

  routeShutdownSignals();
  StreamConnection connection = connectStream(cfg, cfg.WarmupFrames, shutdownPending);
  if (connection.connected()) {
    FrameLoop loop(cfg, **store, **detector, classes, std::move(trackers), std::move(connection));
    loop.Run();
  }
  (*detector)->Release();
  (*store)->Shutdown();
  return 0;
}

}  // namespace counter
