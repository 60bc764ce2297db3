#include "line/pipeline/frame_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "line/console/console.h"
#include "line/drawing/clock_stamp.h"
#include "line/drawing/drawing.h"
#include "line/pipeline/assembly.h"
#include "line/pipeline/stage_timers.h"
#include "shared/common/strfmt.h"
#include "shared/common/timefmt.h"

namespace pipeline {
namespace {

using common::Sprintf;

std::string startupLines(const config::Config& cfg, int64_t w, int64_t h, double fps,
                         const counting_line::CountingLine& line) {
  std::string lines;
  lines += Sprintf("RKNN+Korvel counter | %lldx%lld @ %.1ffps | line %s | cross=%s\n",
                   static_cast<long long>(w), static_cast<long long>(h), fps,
                   counting_line::Describe(line).c_str(), cfg.CrossDirection.c_str());
  lines += Sprintf("Model: %s | imgsz=%lld | core_mask=%lld\n", cfg.ModelPath.c_str(),
                   static_cast<long long>(cfg.ImgSz), static_cast<long long>(cfg.CoreMask));
  lines +=
      Sprintf("ByteTrack: high=%.2f low=%.2f match=%.2f buffer=%lld\n", cfg.TrackHighThresh,
              cfg.TrackLowThresh, cfg.TrackMatchThresh, static_cast<long long>(cfg.TrackBuffer));
  if (cfg.TrackConfirmFrames > 1 || cfg.LineMarginPx > 0 || cfg.TrackPredictGaps) {
    lines += Sprintf("Counting rules: confirm=%lld frames | margin=%.1fpx | predict gaps=%s\n",
                     static_cast<long long>(cfg.TrackConfirmFrames), cfg.LineMarginPx,
                     cfg.TrackPredictGaps ? "on" : "off");
  }
  lines += Sprintf("DB: %s\nState: %s\n", cfg.DBPath.c_str(), cfg.StateFile.c_str());
  return lines;
}

// How often the frame clock is read while no frame comes: a stall shows
// within this of OutageWatch::kStallSeconds.
constexpr auto kFrameClockPoll = std::chrono::milliseconds(250);

// A line of stderr for each of LINE_START and LINE_END that cannot place the
// line: not a point, or one given without the other. The vertical line of
// LINE_X / LINE_X_FRAC then counts.
void warnAboutLineEnds(const config::Config& cfg) {
  const bool startOK = counting_line::ParsePoint(cfg.LineStart).has_value();
  const bool endOK = counting_line::ParsePoint(cfg.LineEnd).has_value();
  const auto warn = [](const char* name, const std::string& value, const char* why) {
    outputs::PrintErr(
        Sprintf("Setting %s=\"%s\" %s; using the vertical line\n", name, value.c_str(), why));
  };
  if (!cfg.LineStart.empty() && !startOK) {
    warn("LINE_START", cfg.LineStart, "is not a point x,y");
  }
  if (!cfg.LineEnd.empty() && !endOK) {
    warn("LINE_END", cfg.LineEnd, "is not a point x,y");
  }
  if (startOK != endOK && (startOK ? cfg.LineEnd.empty() : cfg.LineStart.empty())) {
    warn(startOK ? "LINE_START" : "LINE_END", startOK ? cfg.LineStart : cfg.LineEnd,
         startOK ? "has no LINE_END" : "has no LINE_START");
  }
}

double wallClockSeconds() {
  return std::chrono::duration<double>(common::Clock::now().time_since_epoch()).count();
}

}  // namespace

FrameLoop::FrameLoop(LoopParts parts)
    : cfg_(parts.cfg),
      store_(parts.store),
      board_(parts.board),
      outage_(parts.outage),
      controls_(std::move(parts.controls)),
      classes_(ClassIndicesFrom(parts.cfg)),
      viewer_(parts.viewer),
      snapshot_(std::move(parts.snapshot)),
      ayamTracker_(std::move(parts.ayamTracker)),
      talenanTracker_(std::move(parts.talenanTracker)),
      counter_(parts.cfg.CrossDirection, parts.cfg.TrackedPruneSec, parts.cfg.TrackMatchThresh,
               controls_.log,
               counter::CrossingRules{parts.cfg.TrackConfirmFrames, parts.cfg.LineMarginPx},
               parts.cfg.TrackPredictGaps),
      reports_(parts.store),
      view_(parts.viewGuard, parts.store, controls_.log),
      stages_(std::move(parts.connection), parts.detector, parts.cfg.RecordRaw) {}

FrameLoop::End FrameLoop::Run() {
  start();
  while (pass()) {
  }
  stages_.Stop();
  view_.Stop();
  live_->EndOfSource();
  publishSourceState(status::SourceState::kEnded);
  finish();
  print(Sprintf("\n=== Batch Summary (SQLite) ===\nDatabase: %s\n", cfg_.DBPath.c_str()));
  release();
  stages::ReportStageTimes();
  return end_;
}

// The start-up steps once the source is open, in this order: the counting
// line and the start-up lines, the crossing log, the recorder (which opens
// its first segment), the live outputs, the start time, the first state for
// the status readers, then the reader and the detector.
void FrameLoop::start() {
  line_ = CountingLineOf(cfg_, stages_.width(), stages_.height());
  counter_.FrameSize(stages_.width(), stages_.height());
  warnAboutLineEnds(cfg_);
  print(startupLines(cfg_, stages_.width(), stages_.height(), stages_.fps(), line_));
  reports_.OpenLog(cfg_);
  // Both recordings open at one moment, so that their segments share names.
  const recorder::SegmentTime opening = recorder::SegmentClock::System().now();
  if (cfg_.RecordVideo) {
    recording_ = Recording::Open(cfg_, Footage::kAnnotated, stages_.width(), stages_.height(),
                                 stages_.fps(), opening, &store_);
  }
  if (cfg_.RecordRaw) {
    openRawFootage(opening);
  }
  live_.emplace(
      LiveFrameFile{cfg_.LiveStreamEnabled, cfg_.LiveStreamFramePath, cfg_.LiveStreamEveryN},
      viewer_);
  start_ = std::chrono::steady_clock::now();
  snapshot_.width = stages_.width();
  snapshot_.height = stages_.height();
  snapshot_.sourceFPS = stages_.fps();
  publishSourceState(status::SourceState::kConnected);
  stages_.Start();
}

// The raw footage: the source's own packets copied beside the annotated
// recording (on its thread), or alone; else the frames as read, encoded.
void FrameLoop::openRawFootage(const recorder::SegmentTime& opening) {
  std::unique_ptr<recorder::CopyRecorder> copy =
      OpenRawCopy(cfg_, stages_.fps(), opening, recording_ ? recording_->StartSeconds() : 0);
  stages_.KeepRaw(copy == nullptr);
  rawByCopy_ = copy != nullptr;
  if (copy && recording_) {
    recording_->AttachRawCopy(std::move(copy));
  } else if (copy) {
    rawRecording_ = Recording::OpenCopy(std::move(copy), stages_.fps(), &store_);
  } else {
    rawRecording_ = Recording::Open(cfg_, Footage::kRaw, stages_.width(), stages_.height(),
                                    stages_.fps(), opening, recording_ ? nullptr : &store_);
  }
}

// While the copy's second connection is lost the frames as read are
// encoded into the raw folder, as when the copy cannot open at start; the
// annotated segments begin a segment on the same frame, so that both go on
// under the same names. The copy back, its next segment begins at a key frame.
void FrameLoop::followRawCopy(const recorder::SegmentTime& at) {
  Recording* withCopy = recording_ ? recording_.get() : rawRecording_.get();
  if (!rawByCopy_ || withCopy == nullptr) {
    return;
  }
  const bool lost = withCopy->CopyLost();
  if (lost && !fallbackRaw_) {
    stages_.KeepRaw(true);
    if (recording_) {
      recording_->RotateAt(at);
    }
    fallbackRaw_ = Recording::Open(cfg_, Footage::kRaw, stages_.width(), stages_.height(),
                                   stages_.fps(), at, recording_ ? nullptr : &store_);
    if (!fallbackRaw_) {
      stages_.KeepRaw(false);  // no encoder (its line is printed): the copy alone, when it is back
      rawByCopy_ = false;
    }
  } else if (!lost && fallbackRaw_) {
    stages_.KeepRaw(false);
    fallbackRaw_->Release();
    fallbackRaw_.reset();
  }
}

bool FrameLoop::pass() {
  PIPELINE_STAGE(kOther);
  // Step 1: a pass that begins is a loop that advances; one blocked in a
  // read or a lock stops these pings, and systemd's watchdog then restarts
  // the service. A shutdown request ends the loop before the next frame.
  controls_.alive();
  if (takeShutdownRequest()) {
    return false;
  }

  // Step 2: the next frame with its detections; a failed read of a live
  // source reopens it, and the next pass reads from the new one.
  DetectedFrame next;
  switch (readFrame(next)) {
    case ReadOutcome::kEnd:
      // A shutdown requested while the source was being reopened ends the run here.
      takeShutdownRequest();
      return false;
    case ReadOutcome::kReconnected:
      return true;
    case ReadOutcome::kFrame:
      break;
  }
  const PassTimes times = beginFrame(next);
  {
    PIPELINE_STAGE(kViewGuard);
    view_.Offer(*frame_, viewTime());  // the camera's picture, before anything is drawn on it
  }

  // Step 3: tracking and the crossing rule, on frames with detections.
  countDetections(next.detections, times.frameTime);

  // Step 4: the status display, with the store's counts.
  overlay_.BeforeStatusDisplay();
  const Counts counts = readCounts();
  drawStatus(times.elapsed, counts);
  overlay_.AfterStatusDisplay();

  // Step 5: the annotated frame to the recorder and the live outputs.
  handOver();

  // Step 6: the progress line every FLUSH_EVERY_N_FRAMES frames.
  ++frameIdx_;
  if (frameIdx_ % cfg_.FlushEveryNFrames == 0) {
    printProgress(counts, times.elapsed);
  }

  // Step 7: forget stale tracks; publish the state of the pass.
  counter_.PruneStaleTracks(times.frameTime);
  publishStatus(counts, times);
  return true;
}

bool FrameLoop::takeShutdownRequest() {
  if (!controls_.takeShutdownRequest()) {
    return false;
  }
  outputs::PrintOut("\nShutdown requested -- finishing current frame...\n");
  end_ = End::kShutdown;
  return true;
}

// Takes the next frame and its detections; on a failed read a live source
// is reopened while the stages are idle.
FrameLoop::ReadOutcome FrameLoop::readFrame(DetectedFrame& next) {
  PIPELINE_STAGE(kRead);
  if (cfg_.IsLive) {
    waitForFrame();
  }
  std::optional<DetectedFrame> detected = stages_.Next();
  if (detected) {
    next = std::move(*detected);
    return ReadOutcome::kFrame;
  }
  if (!cfg_.IsLive) {
    return ReadOutcome::kEnd;
  }
  return reconnect();
}

// The frame clock: while no frame comes, a stream that the reader has
// waited on for OutageWatch::kStallSeconds is an outage from its last frame,
// shown to the status readers at once and recorded as going on while it
// lasts. The watchdog is not fed here: a read that never returns is still
// the watchdog's to end.
void FrameLoop::waitForFrame() {
  while (!stages_.WaitFor(kFrameClockPoll)) {
    if (outage_.NoFrameSince(stages_.LastReadAt(), stages_.ReaderWaitingSince())) {
      publish();
    }
  }
}

FrameLoop::ReadOutcome FrameLoop::reconnect() {
  const common::TimePoint lastRead = stages_.LastReadAt();
  outage_.Begin(source::OutageWatch::ReasonForFailedRead(lastRead, common::Clock::now()), lastRead);
  ++reconnectCount_;
  snapshot_.reconnects = reconnectCount_;
  publishSourceState(status::SourceState::kReconnecting);
  source::StreamConnection reopened = source::reconnectStream(
      cfg_, stages_.TakeCapture(), reconnectCount_, controls_.stopRequested);
  if (!reopened.connected()) {
    if (reopened.outcome == source::ConnectOutcome::kGaveUp) {
      end_ = End::kSourceLost;
    }
    return ReadOutcome::kEnd;
  }
  rate_.Reset();
  // The recorder keeps the size and rate of the first connection; the
  // counting line and the display follow the new size.
  line_ = CountingLineOf(cfg_, reopened.width, reopened.height);
  trackedSourceMs_ = std::numeric_limits<double>::quiet_NaN();  // a new stream's own clock
  haveSourceMs_ = false;
  counter_.FrameSize(reopened.width, reopened.height);
  snapshot_.width = reopened.width;
  snapshot_.height = reopened.height;
  publishSourceState(status::SourceState::kConnected);
  for (Recording* r : {recording_.get(), rawRecording_.get()}) {
    if (r != nullptr) {
      r->SourceReopened();
    }
  }
  stages_.Resume(std::move(reopened));
  return ReadOutcome::kReconnected;
}

FrameLoop::PassTimes FrameLoop::beginFrame(DetectedFrame& next) {
  PassTimes times;
  times.passStart = std::chrono::steady_clock::now();
  frame_ = std::move(next.frame);
  rawFrame_ = std::move(next.raw);
  sourceSec_ = next.sourceSec;
  const double previousMs = sourceMs_;
  sourceMs_ = next.sourceMs;
  if (outage_.open()) {
    outage_.FrameArrived(next.readAt);
  }
  snapshot_.lastFrameReadAt = next.readAt;
  stages::CountFrame();
  times.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  times.frameTime = wallClockSeconds();
  // The picture check hears of every gap between two frames of the source.
  if (haveSourceMs_) {
    counter_.FrameSteps(stepsSince(previousMs), times.frameTime);
  }
  haveSourceMs_ = true;
  return times;
}

// A live source's frames come in real time; a file's as fast as they can
// be read, so its time is its frame index over its rate.
std::chrono::steady_clock::time_point FrameLoop::viewTime() const {
  if (cfg_.IsLive || !(stages_.fps() > 0)) {
    return std::chrono::steady_clock::now();
  }
  return start_ +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(static_cast<double>(frameIdx_) / stages_.fps()));
}

void FrameLoop::countDetections(const common::Result<std::vector<yolo::Detection>>& detections,
                                double frameTime) {
  if (!detections) {
    ++snapshot_.detectionErrors;
    outputs::PrintErr(Sprintf("Detection error: %s\n", detections.error().message.c_str()));
    return;
  }
  if (detections->empty()) {
    return;
  }
  counter::ClassDetections ayam, talenan;
  bytetrack::UpdateResult ayamResult;
  {
    PIPELINE_STAGE(kTracking);
    ByClass split = SplitByClass(*detections, classes_);
    ayamResult = track(split, ayam, talenan);
  }
  counting_line::Crossings crossings;
  {
    PIPELINE_STAGE(kCrossing);
    crossings = counter_.ProcessDetections(talenan, ayam, ayamResult.Lost, line_, frameTime,
                                           frameIdx_, reports_, &ayamResult.LostCY);
    counter_.ChickenTracksEnded(ayamTracker_.DroppedIDs(), line_, frameTime);
    counter_.ForgetRetiredIDs(ayamTracker_.SmallestLiveID(), talenanTracker_.SmallestLiveID());
  }
  // The boxes and what the overlay shows of the crossings: chickens over boards.
  PIPELINE_STAGE(kDrawing);
  overlay_.Show(crossings, frameIdx_);
  overlay_.DrawTracks(*frame_, counting_line::TrackClass::kTalenan, talenan.boxes,
                      talenan.detToTrack);
  overlay_.DrawTracks(*frame_, counting_line::TrackClass::kAyam, ayam.boxes, ayam.detToTrack);
}

bytetrack::UpdateResult FrameLoop::track(ByClass& split, counter::ClassDetections& ayam,
                                         counter::ClassDetections& talenan) {
  snapshot_.ayamDetections += static_cast<int64_t>(split.ayam.boxes.size());
  snapshot_.talenanDetections += static_cast<int64_t>(split.talenan.boxes.size());
  const int64_t steps = frameSteps();
  bytetrack::UpdateResult ayamResult =
      ayamTracker_.Update(split.ayam.boxes, split.ayam.scores, steps);
  bytetrack::UpdateResult talenanResult =
      talenanTracker_.Update(split.talenan.boxes, split.talenan.scores, steps);
  ayam.boxes = std::move(split.ayam.boxes);
  ayam.detToTrack = std::move(ayamResult.DetToTrack);
  talenan.boxes = std::move(split.talenan.boxes);
  talenan.detToTrack = std::move(talenanResult.DetToTrack);
  return ayamResult;
}

// Frame intervals from the source timestamp `from` to the current frame's
// (rounded; 1 when the rate or a timestamp is unusable or time went back).
int64_t FrameLoop::stepsSince(double from) const {
  const double fps = stages_.fps();
  if (!(fps > 0) || !std::isfinite(fps) || !std::isfinite(from) || !std::isfinite(sourceMs_)) {
    return 1;
  }
  const double measured = std::round((sourceMs_ - from) * fps / 1000.0);
  return measured > 1 ? static_cast<int64_t>(std::min(measured, 1e6)) : 1;
}

// With TRACK_PREDICT_GAPS, the frame steps since the trackers' previous
// update (frames dropped by the source and frames without detections);
// otherwise 1.
int64_t FrameLoop::frameSteps() {
  const double previous = trackedSourceMs_;
  trackedSourceMs_ = sourceMs_;
  return cfg_.TrackPredictGaps ? stepsSince(previous) : 1;
}

FrameLoop::Counts FrameLoop::readCounts() {
  Counts counts;
  {
    PIPELINE_STAGE(kStoreCalls);
    counts.batch = store_.CurrentBatch();
  }
  PIPELINE_STAGE(kDisplayTotal);
  counts.displayTotal = store_.DisplayTotal();
  return counts;
}

void FrameLoop::drawStatus(double elapsed, const Counts& counts) {
  PIPELINE_STAGE(kDrawing);
  cv::Mat& frame = *frame_;
  const int64_t batchNumber = counts.batch.number;
  const int64_t batchCount = counts.batch.count;
  const int64_t total = counts.displayTotal;
  const double rate = status::PacePerMinute(total, elapsed);
  const int w = static_cast<int>(stages_.width());
  const int h = static_cast<int>(stages_.height());
  drawing::DrawCountingLine(frame, line_, h, overlay_.linePulse());
  drawing::DrawHeroCount(frame, line_, h, batchCount, overlay_.countPulse());
  drawing::DrawHUD(frame, w, batchNumber, batchCount, total, elapsed, rate, cfg_.CameraName);
  drawing::DrawBatchBanner(frame, w, batchNumber, overlay_.batchPulse());
  drawing::DrawFooter(frame, w, h, frameIdx_, cfg_.IsLive ? "LIVE-RKNN-BT" : "FILE-RKNN-BT");
  overlay_.popups() = drawing::DrawPopups(frame, overlay_.popups(), frameIdx_);
  if (cfg_.VideoClock) {
    drawing::DrawClockStamp(frame, w, h, common::Clock::now());
  }
}

void FrameLoop::handOver() {
  // The frame is shared, not copied: from here on only the output threads
  // read it, and its buffer returns to the pool when the last one is done.
  std::shared_ptr<const cv::Mat> frame = std::move(frame_);
  std::vector<int64_t> crossings = reports_.TakeCrossings();
  // One moment for both recordings: they rotate on the same frame.
  const recorder::SegmentTime handedOver = recorder::SegmentClock::System().now();
  followRawCopy(handedOver);
  if (fallbackRaw_) {
    fallbackRaw_->Hand(rawFrame_, recording_ ? std::vector<int64_t>{} : std::move(crossings),
                       handedOver, sourceSec_);
  }
  // The crossings' positions go with the recording that writes the store's
  // rows: the annotated one when there is one.
  if (recording_) {
    recording_->Hand(frame, std::move(crossings), handedOver, sourceSec_);
  }
  if (rawRecording_) {
    rawRecording_->Hand(std::move(rawFrame_),
                        recording_ ? std::vector<int64_t>{} : std::move(crossings), handedOver,
                        sourceSec_);
  }
  rawFrame_.reset();
  live_->Hand(frame, frameIdx_);
}

void FrameLoop::print(const std::string& text) const {
  if (controls_.print) {
    controls_.print(text);
  } else {
    outputs::PrintOut(text);
  }
}

void FrameLoop::printProgress(const Counts& counts, double elapsed) {
  print(Sprintf("[%s] Frame %lld | Batch %lld: %lld | Total: %lld | Uptime %.2fh\n",
                drawing::NowStr().c_str(), static_cast<long long>(frameIdx_),
                static_cast<long long>(counts.batch.number),
                static_cast<long long>(counts.batch.count),
                static_cast<long long>(counts.displayTotal), elapsed / 3600));
}

void FrameLoop::publishStatus(const Counts& counts, const PassTimes& times) {
  const std::chrono::steady_clock::time_point passStart = times.passStart;
  const auto now = std::chrono::steady_clock::now();
  const batchstore::Store::OpenBatch& batch = counts.batch;
  snapshot_.framesProcessed = frameIdx_;
  snapshot_.fps = rate_.Tick(now);
  snapshot_.runSeconds = times.elapsed;
  snapshot_.lastFrameAt = common::Clock::now();
  snapshot_.lastFrameSteady = now;
  snapshot_.pace = pace_.Frame(now, reports_.chickensCounted());
  snapshot_.frameSeconds.Observe(std::chrono::duration<double>(now - passStart).count());
  snapshot_.countingDate = batch.number != 0 ? batch.countingDate : store_.CurrentCountingDate();
  snapshot_.batchNumber = batch.number;
  snapshot_.batchCount = batch.count;
  snapshot_.batchStartTime = batch.startTime;
  snapshot_.displayTotal = counts.displayTotal;
  snapshot_.closedTotal = counts.displayTotal - batch.count;
  const batchstore::Books books = store_.CurrentBooks();
  snapshot_.clockSet = books.clockSet;
  snapshot_.stateUnsaved = books.stateUnsaved;
  snapshot_.unstoredBatches = books.unstoredBatches;
  const counter::TrackingFigures figures = counter_.trackingFigures();
  snapshot_.tracking = {figures.EndedNearLine,      figures.BegunBeyondLine,
                        figures.EndedNearLineTotal, figures.BegunBeyondLineTotal,
                        figures.Warnings,           figures.WindowSec};
  publish();
}

void FrameLoop::publishSourceState(status::SourceState state) {
  snapshot_.source = state;
  publish();
}

void FrameLoop::publish() {
  snapshot_.chickensCounted = reports_.chickensCounted();
  const source::OutageWatch::State& o = outage_.state();
  snapshot_.outage = {o.open, o.reason, o.since, o.outages, o.closedSeconds};
  snapshot_.view = view_.State();
  board_.Publish(snapshot_);
}

// Every frame handed over is recorded and published before the summary, so
// the recorder's console lines come before it as they would from the loop.
void FrameLoop::finish() {
  if (recording_) {
    recording_->Finish();
  }
  for (Recording* r : {fallbackRaw_.get(), rawRecording_.get()}) {
    if (r != nullptr) {
      r->Finish();
    }
  }
  live_->Finish();
}

// In reverse order of the start: the frame, the recorder (which closes the
// open segment), the live outputs, the stages, the crossing log, the capture.
void FrameLoop::release() {
  frame_.reset();
  rawFrame_.reset();
  if (fallbackRaw_) {
    fallbackRaw_->Release();
    fallbackRaw_.reset();
  }
  if (rawRecording_) {
    rawRecording_->Release();
    rawRecording_.reset();
  }
  if (recording_) {
    recording_->Release();
    recording_.reset();
  }
  live_.reset();
  stages_.Release();
  reports_.CloseLog();
  stages_.ReleaseCapture();
}

}  // namespace pipeline
