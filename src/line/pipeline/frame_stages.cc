#include "line/pipeline/frame_stages.h"

#include <utility>

#include "line/pipeline/queue_depths.h"
#include "line/pipeline/stage_timers.h"

namespace pipeline {

FrameStages::FrameStages(source::StreamConnection connection, yolo::Detector& detector,
                         bool keepRaw)
    : source_(std::move(connection)),
      detector_(detector),
      keepRaw_(keepRaw),
      framePool_(keepRaw ? 2 * kSpareFrames : kSpareFrames) {}

FrameStages::~FrameStages() { Stop(); }

void FrameStages::Start() {
  lastReadAt_.store(common::Clock::now().time_since_epoch().count());
  reader_ = std::make_unique<source::ReadAhead<ReadFrame>>(
      [this](ReadFrame& read) { return readNext(read); }, kReadAheadDepth, "reader");
  detectStage_ = std::make_unique<source::ReadAhead<DetectedFrame>>(
      [this](DetectedFrame& out) { return detectNext(out); }, kDetectAheadDepth, "detector");
}

bool FrameStages::readNext(ReadFrame& read) {
  PIPELINE_STAGE(kReaderThread);
  read.frame = framePool_.Take();
  readingSince_.store(common::Clock::now().time_since_epoch().count());
  const bool ok = source_.capture->read(*read.frame) && !read.frame->empty();
  read.readAt = common::Clock::now();
  readingSince_.store(0);
  if (ok) {
    lastReadAt_.store(read.readAt.time_since_epoch().count());
    read.sourceSec = frameTime(source_.capture->get(cv::CAP_PROP_POS_MSEC) / 1000.0);
    read.sourceMs = source_.capture->get(cv::CAP_PROP_POS_MSEC);
  }
  if (ok && keepRaw_.load(std::memory_order_relaxed)) {
    // Copied here, ahead of the loop, before anything draws on the frame.
    std::shared_ptr<cv::Mat> raw = framePool_.Take();
    read.frame->copyTo(*raw);
    read.raw = std::move(raw);
  }
  return ok;
}

// OpenCV reports 0 for the frames it drains from the decoder at the end of a
// file (and may repeat a time): such a frame follows the one before it by a
// frame's time.
double FrameStages::frameTime(double reported) {
  if (lastSourceSec_ && !(reported > *lastSourceSec_)) {
    reported = *lastSourceSec_ + (source_.fps > 0 ? 1.0 / source_.fps : 0);
  }
  lastSourceSec_ = reported;
  return reported;
}

bool FrameStages::detectNext(DetectedFrame& out) {
  std::optional<ReadFrame> read;
  {
    PIPELINE_STAGE(kDetectorWait);
    read = reader_->Next();
  }
  if (!read) {
    return false;
  }
  out.frame = std::move(read->frame);
  out.raw = std::move(read->raw);
  out.readAt = read->readAt;
  out.sourceSec = read->sourceSec;
  out.sourceMs = read->sourceMs;
  PIPELINE_STAGE(kDecode);  // the letterbox and the model run are timed apart
  out.detections = detector_.Detect(*out.frame);
  return true;
}

std::optional<DetectedFrame> FrameStages::Next() { return detectStage_->Next(); }

bool FrameStages::WaitFor(std::chrono::milliseconds timeout) {
  return detectStage_->WaitFor(timeout);
}

std::unique_ptr<cv::VideoCapture> FrameStages::TakeCapture() { return std::move(source_.capture); }

void FrameStages::Resume(source::StreamConnection reopened) {
  source_.capture = std::move(reopened.capture);
  source_.width = reopened.width;
  source_.height = reopened.height;
  lastSourceSec_.reset();  // a new connection's time line
  reader_->Resume();
  detectStage_->Resume();
}

void FrameStages::Stop() {
  if (detectStage_) {
    detectStage_->Stop();
  }
  if (reader_) {
    reader_->Stop();
  }
}

void FrameStages::Release() {
  detectStage_.reset();  // stopped: no read or detection is in progress
  reader_.reset();
}

void FrameStages::ReleaseCapture() { source_.capture.reset(); }

common::TimePoint FrameStages::LastReadAt() const {
  return common::TimePoint{common::Clock::duration(lastReadAt_.load())};
}

std::optional<common::TimePoint> FrameStages::ReaderWaitingSince() const {
  const common::Clock::rep since = readingSince_.load();
  if (since == 0) {
    return std::nullopt;
  }
  return common::TimePoint{common::Clock::duration(since)};
}

}  // namespace pipeline
