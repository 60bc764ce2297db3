/*
 * Turns handed-over frames into segment files and store rows, through jobs run on one recorder
 * thread. A frame's job first brings the raw copy, if there is one, up to the frame's source time,
 * then writes the frame, then stores the position where it landed. Rotation and reopen requests
 * travel through the same queue, so they take their place between frames. Closing happens on the
 * caller's thread, after the queue has drained.
 */
#include "line/pipeline/recording.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>

#include "line/console/io_util.h"
#include "line/pipeline/queue_depths.h"
#include "line/pipeline/stage_timers.h"
#include "line/recorder_names/segment_name.h"
#include "shared/common/strfmt.h"

namespace pipeline {

recorder::RecorderSettings RecorderSettingsFrom(const config::Config& cfg) {
  constexpr double kBytesPerGB = 1e9;
  constexpr int64_t kBytesPerMB = 1024 * 1024;
  constexpr int64_t kSecondsPerDay = 24 * 3600;
  recorder::RecorderSettings r;
  r.encoder.encoder = cfg.RecordEncoder;
  r.encoder.preset = cfg.RecordPreset;
  r.encoder.crf = cfg.RecordCRF;
  r.encoder.bitrateKbps = cfg.RecordBitrateKbps;
  const double folders = cfg.RecordVideo && cfg.RecordRaw ? 2 : 1;
  // The limit counts in decimal gigabytes: 10 GB with both recordings on gives each folder 10 *
  // 1e9 / 2 = 5,000,000,000 bytes. The free space limit below counts in units of 1024 * 1024 bytes
  // instead.
  r.retention.maxBytes = static_cast<int64_t>(cfg.RecordMaxGB * kBytesPerGB / folders);
  r.retention.keepFor = std::chrono::seconds(cfg.RecordKeepDays * kSecondsPerDay);
  r.retention.minFreeBytes = cfg.RecordMinFreeMB * kBytesPerMB;
  return r;
}

std::unique_ptr<Recording> Recording::Open(const config::Config& cfg, Footage footage,
                                           int64_t width, int64_t height, double fps,
                                           const recorder::SegmentTime& opening,
                                           batchstore::Store* rows) {
  // The first segment opens here, on the frame loop, before the first frame.
  recorder::RecorderSettings settings = RecorderSettingsFrom(cfg);
  settings.firstOpening = opening;
  const std::string dir =
      footage == Footage::kRaw ? recorder::RawSegmentDir(cfg.OutputDir) : cfg.OutputDir;
  std::unique_ptr<recorder::segmentWriter> writer = recorder::newSegmentWriter(
      dir, width, height, fps, cfg.VideoSegmentSec, recorder::SegmentClock::System(), settings);
  if (!writer->recording()) {
    return nullptr;  // an unknown encoder: the run goes on without recording
  }
  // A rate of 29.97 becomes 29. NaN or infinity becomes 0, which the later steps take as no known
  // rate, so they never divide by it.
  const double wholeFps = std::isfinite(fps) ? std::trunc(fps) : 0;
  const char* threadName = footage == Footage::kRaw ? "recorder-raw" : "recorder";
  return std::unique_ptr<Recording>(new Recording(std::move(writer), wholeFps, rows, threadName));
}

std::unique_ptr<recorder::CopyRecorder> OpenRawCopy(const config::Config& cfg, double fps,
                                                    const recorder::SegmentTime& opening,
                                                    double startSeconds) {
  recorder::RecorderSettings settings = RecorderSettingsFrom(cfg);
  settings.firstOpening = opening;
  // The RTSP options are passed for a live source only; any other source gets an empty string.
  common::Result<std::unique_ptr<recorder::CopyRecorder>> copy = recorder::CopyRecorder::Open(
      cfg.Source, cfg.IsLive ? cfg.RTSPFFmpegOptions : std::string(),
      recorder::RawSegmentDir(cfg.OutputDir), fps, cfg.VideoSegmentSec, startSeconds, settings);
  if (!copy) {
    outputs::printLine(std::cout, common::Sprintf("Raw footage is encoded again: %s\n",
                                                  copy.error().message.c_str()));
    return nullptr;
  }
  return std::move(*copy);
}

std::unique_ptr<Recording> Recording::OpenCopy(std::unique_ptr<recorder::CopyRecorder> copy,
                                               double fps, batchstore::Store* rows) {
  const double wholeFps = std::isfinite(fps) ? std::trunc(fps) : 0;
  // Without a writer, write() returns the copy's own position, and the store's rows are made from
  // that.
  std::unique_ptr<Recording> recording(new Recording(nullptr, wholeFps, rows, "recorder-raw"));
  recording->copy_ = std::move(copy);
  return recording;
}

void Recording::AttachRawCopy(std::unique_ptr<recorder::CopyRecorder> copy) {
  copy_ = std::move(copy);
  // Called directly rather than through the queue, which is sound only because no frame has been
  // handed over yet and the recorder's thread is not using the writer.
  if (writer_ && copy_) {
    writer_->rotateByCaller();
  }
}

void Recording::SourceReopened() {
  if (copy_) {
    // Queued, because the copy is in use on the recorder's thread; frames handed over earlier are
    // dealt with before the reopening.
    thread_->Submit([copy = copy_.get()] { copy->reopen(); });
  }
}

void Recording::RotateAt(const recorder::SegmentTime& at) {
  if (writer_) {
    // Submitted ahead of the frame's own job, so the new segment is already requested when that
    // frame reaches the writer.
    thread_->Submit([writer = writer_.get(), at] {
      writer->rotateByCaller(false);
      writer->rotateAt(at);
    });
  }
}

std::optional<recorder::SegmentPosition> Recording::write(const cv::Mat* frame,
                                                          const recorder::SegmentTime& handedOver,
                                                          double sourceSec) {
  std::optional<recorder::SegmentPosition> copied;
  if (copy_) {
    // Runs before the annotated write, since it may bring up the pending segment start that the
    // rotation below looks for.
    copied = copy_->copyUpTo(sourceSec, handedOver);
    // Lost from a failed read or open until the copy's next segment has begun.
    const bool lost = !copy_->copying() || (copyLost_.load(std::memory_order_relaxed) &&
                                            copy_->currentSegment().empty());
    copyLost_.store(lost, std::memory_order_relaxed);
  }
  // With a writer present, the writer's position is the one returned, and the copy's is not used.
  if (!writer_ || frame == nullptr) {
    return copied;
  }
  // The copy's segment begun again, the annotated segments rotate with it
  // again (RotateAt gave them their own rotation while it was lost).
  if (copy_ && !copyLost_.load(std::memory_order_relaxed)) {
    writer_->rotateByCaller(true);
  }
  // Beside the copy the annotated segment begins on the copy's first frame
  // of its new segment (half a frame's tolerance for the capture's rounding).
  if (copy_) {
    const std::optional<double> start = copy_->pendingStartSeconds();
    // At 25 frames per second the tolerance is 0.02 s. For a start at 10.00, a frame at 9.99
    // reaches 10.01 and rotates, while one at 9.96 reaches only 9.98 and leaves the start pending
    // for a later frame. With no known rate, the first frame to see a pending start rotates.
    if (start && (fps_ <= 0 || sourceSec + 0.5 / fps_ >= *start)) {
      writer_->rotateAt(copy_->takePendingStart());
    }
  }
  return writer_->writeAt(*frame, handedOver);
}

Recording::Recording(std::unique_ptr<recorder::segmentWriter> writer, double fps,
                     batchstore::Store* rows, const char* threadName)
    : rows_(rows),
      fps_(fps),
      writer_(std::move(writer)),
      thread_(outputs::OutputThread::Start(kRecorderQueueDepth, threadName)) {}

Recording::~Recording() { Release(); }

void Recording::Hand(std::shared_ptr<const cv::Mat> frame, std::vector<int64_t> crossings,
                     const recorder::SegmentTime& handedOver, double sourceSec) {
  PIPELINE_STAGE(kRecorder);
  // Rotation and names follow the moment of the hand-off, as if the
  // segment were written here.
  thread_->Submit([this, frame = std::move(frame), handedOver, sourceSec,
                   crossings = std::move(crossings)] {
    PIPELINE_STAGE(kRecorderThread);
    const std::optional<recorder::SegmentPosition> at = write(frame.get(), handedOver, sourceSec);
    // No position means no rows: the crossings of such a frame get no place in a segment.
    if (at) {
      recordPosition(*at, handedOver, crossings);
    }
  });
}

void Recording::Finish() {
  if (thread_) {
    thread_->Finish();
  }
}

void Recording::Release() {
  // Draining comes first because queued jobs use the writer and the copy through plain pointers. A
  // second call, such as the destructor's after an explicit Release, finds the pointers null and
  // does nothing. Hand must not follow, as the thread is gone.
  Finish();  // the segment is closed after its last frame
  if (copy_) {
    copy_->release();
  }
  if (writer_) {
    writer_->release();
    writer_.reset();
  }
  thread_.reset();
  copy_.reset();
}

void Recording::recordPosition(const recorder::SegmentPosition& at,
                               const recorder::SegmentTime& handedOver,
                               const std::vector<int64_t>& crossings) {
  if (rows_ == nullptr) {
    return;
  }
  const std::string fileName = std::filesystem::path(at.path).filename().string();
  // The path differs from the last one only on a segment's first recorded frame, so each new file
  // gets one segment row, ahead of its crossing rows.
  if (at.path != recordedSegment_) {
    recordedSegment_ = at.path;
    // The segment began when its first frame was handed over.
    const auto sinceStart = std::chrono::duration_cast<common::Clock::duration>(
        std::chrono::duration<double>(fps_ > 0 ? static_cast<double>(at.frame) / fps_ : 0));
    // Counts back from this frame: frame 50 at 25 frames per second puts the start 2 s before its
    // hand-off. Frame 0, or an unknown rate, gives the hand-off time itself.
    rows_->RecordSegment(fileName, handedOver.wall - sinceStart, fps_);
  }
  for (const int64_t id : crossings) {
    rows_->RecordCrossingSegment(id, fileName, at.frame, at.offsetSec);
  }
}

}  // namespace pipeline
