#include "line/pipeline/recording.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>

#include "line/pipeline/queue_depths.h"
#include "line/pipeline/stage_timers.h"
#include "line/recorder_names/segment_name.h"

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
  const double wholeFps = std::isfinite(fps) ? std::trunc(fps) : 0;
  const char* threadName = footage == Footage::kRaw ? "recorder-raw" : "recorder";
  return std::unique_ptr<Recording>(new Recording(std::move(writer), wholeFps, rows, threadName));
}

Recording::Recording(std::unique_ptr<recorder::segmentWriter> writer, double fps,
                     batchstore::Store* rows, const char* threadName)
    : rows_(rows),
      fps_(fps),
      writer_(std::move(writer)),
      thread_(outputs::OutputThread::Start(kRecorderQueueDepth, threadName)) {}

Recording::~Recording() { Release(); }

void Recording::Hand(std::shared_ptr<const cv::Mat> frame, std::vector<int64_t> crossings,
                     const recorder::SegmentTime& handedOver) {
  PIPELINE_STAGE(kRecorder);
  // Rotation and names follow the moment of the hand-off, as if the
  // segment were written here.
  thread_->Submit([this, writer = writer_.get(), frame = std::move(frame), handedOver,
                   crossings = std::move(crossings)] {
    PIPELINE_STAGE(kRecorderThread);
    const std::optional<recorder::SegmentPosition> at = writer->writeAt(*frame, handedOver);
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
  Finish();  // the segment is closed after its last frame
  if (writer_) {
    writer_->release();
    writer_.reset();
  }
  thread_.reset();
}

void Recording::recordPosition(const recorder::SegmentPosition& at,
                               const recorder::SegmentTime& handedOver,
                               const std::vector<int64_t>& crossings) {
  if (rows_ == nullptr) {
    return;
  }
  const std::string fileName = std::filesystem::path(at.path).filename().string();
  if (at.path != recordedSegment_) {
    recordedSegment_ = at.path;
    // The segment began when its first frame was handed over.
    const auto sinceStart = std::chrono::duration_cast<common::Clock::duration>(
        std::chrono::duration<double>(fps_ > 0 ? static_cast<double>(at.frame) / fps_ : 0));
    rows_->RecordSegment(fileName, handedOver.wall - sinceStart, fps_);
  }
  for (const int64_t id : crossings) {
    rows_->RecordCrossingSegment(id, fileName, at.frame, at.offsetSec);
  }
}

}  // namespace pipeline
