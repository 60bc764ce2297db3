/*
 * Translates the one flat config into the separate settings of the store, detector, tracker and
 * counting line. Each function reads cfg and returns a fresh value, so nothing is shared between
 * calls except the id sequence passed to TrackerOf.
 */
#include "line/pipeline/assembly.h"

#include <algorithm>
#include <utility>

#include "line/yolo/declared_settings.h"

namespace pipeline {

// A field added to batchstore::Config stays as default construction leaves it until a line here
// maps it.
batchstore::Config StoreConfigOf(const config::Config& cfg) {
  batchstore::Config s;
  s.DBPath = cfg.DBPath;
  s.StateFile = cfg.StateFile;
  s.CameraName = cfg.CameraName;
  s.ObjectLabel = cfg.ObjectLabel;
  s.CutoffTime = cfg.DailyCutoffTime;
  s.BatchTimeoutSec = cfg.BatchTimeoutSec;
  s.ClockWaitMaxSec = cfg.ClockWaitMaxSec;
  s.IgnoreBatchLabelTimeout = cfg.IgnoreBatchLabelTimeoutSec;
  s.MinObjectPerBatch = cfg.MinObjectPerBatch;
  s.MinDurationPerBatch = cfg.MinDurationPerBatch;
  s.EventOutbox = !cfg.MqttURL.empty();
  return s;
}

yolo::DetectorSettings DetectorSettingsOf(const config::Config& cfg) {
  yolo::DetectorSettings s;
  s.modelPath = cfg.ModelPath;
  s.imgSz = cfg.ImgSz;
  s.conf = cfg.Conf;
  s.numClasses = cfg.NumClasses;
  s.scoreSigmoid = cfg.ScoreSigmoid;
  // Above its range (named at start) the setting gives the most threads.
  constexpr auto kMaxThreads = static_cast<std::int64_t>(yolo::declared::kInferenceThreads.max);
  // Clamped as a 64-bit value before the cast: narrowing first could wrap 4294967297 to 1 instead
  // of giving the maximum. Negative values become 0.
  s.inferenceThreads =
      static_cast<int>(std::clamp<std::int64_t>(cfg.InferenceThreads, 0, kMaxThreads));
  return s;
}

common::Result<std::unique_ptr<yolo::Detector>> DetectorOf(const config::Config& cfg) {
  return yolo::NewDetector(DetectorSettingsOf(cfg));
}

// ids is taken by value and moved on, so a caller that wants two trackers on one sequence passes a
// copy to each.
bytetrack::ByteTracker TrackerOf(const config::Config& cfg,
                                 std::shared_ptr<bytetrack::TrackIDs> ids) {
  return bytetrack::New(cfg.TrackHighThresh, cfg.TrackLowThresh, cfg.TrackMatchThresh,
                        cfg.TrackBuffer, cfg.TrackMinHits, std::move(ids));
}

counting_line::CountingLine CountingLineOf(const config::Config& cfg, int64_t w, int64_t h) {
  counting_line::LineSettings settings;
  settings.lineX = cfg.LineX;
  settings.lineXFrac = cfg.LineXFrac;
  settings.direction = cfg.CrossDirection;
  settings.startFraction = counting_line::ParsePoint(cfg.LineStart);
  settings.endFraction = counting_line::ParsePoint(cfg.LineEnd);
  // The frame size is narrowed to int here, so w and h must fit one.
  return counting_line::Resolve(static_cast<int>(w), static_cast<int>(h), settings);
}

}  // namespace pipeline
