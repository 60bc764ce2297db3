#include "line/pipeline/assembly.h"

namespace pipeline {

batchstore::Config StoreConfigOf(const config::Config& cfg) {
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
  s.EventOutbox = !cfg.MqttURL.empty();
  return s;
}

common::Result<std::unique_ptr<yolo::Detector>> DetectorOf(const config::Config& cfg) {
  return yolo::NewDetector(cfg.ModelPath, cfg.ImgSz, cfg.Conf, cfg.NumClasses, cfg.ScoreSigmoid);
}

bytetrack::ByteTracker TrackerOf(const config::Config& cfg) {
  return bytetrack::New(cfg.TrackHighThresh, cfg.TrackLowThresh, cfg.TrackMatchThresh,
                        cfg.TrackBuffer, cfg.TrackMinHits);
}

}  // namespace pipeline
