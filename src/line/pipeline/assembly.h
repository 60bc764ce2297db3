// The parts of the frame loop built from the settings, for both `counter`
// (src/line/service) and `counter tune`'s replays (src/line/tuning): the
// mapping of config::Config to each part's own settings is written here
// once, and a replay changes only what it must on the result.
#pragma once

#include <memory>

#include "line/batchstore/batchstore.h"
#include "line/bytetrack/bytetrack.h"
#include "line/config/config.h"
#include "line/counting_line/counting_line.h"
#include "line/yolo/yolo.h"
#include "shared/common/error.h"

namespace pipeline {

// The batch store's settings: its files, the names stored with every batch,
// the counting day and the batching rules. With MQTT on, every closed batch
// gets an outbox row, also while the publisher cannot start (a bad
// setting): the rows wait for a fixed start.
[[nodiscard]] batchstore::Config StoreConfigOf(const config::Config& cfg);

// The detector's settings: the model (an .onnx file runs on the CPU through
// OpenCV's DNN module with INFERENCE_THREADS threads, any other on the NPU),
// its input size, threshold and classes.
[[nodiscard]] yolo::DetectorSettings DetectorSettingsOf(const config::Config& cfg);

// The detector of those settings.
[[nodiscard]] common::Result<std::unique_ptr<yolo::Detector>> DetectorOf(const config::Config& cfg);

// One tracker (the loop has one per class) with the tracking settings,
// drawing its ids from `ids`, the sequence the loop's two trackers share.
[[nodiscard]] bytetrack::ByteTracker TrackerOf(const config::Config& cfg,
                                               std::shared_ptr<bytetrack::TrackIDs> ids);

// The counting line on a frame of w x h: LINE_START and LINE_END when both
// are points, else the vertical line of LINE_X / LINE_X_FRAC; the direction
// of CROSS_DIRECTION.
[[nodiscard]] counting_line::CountingLine CountingLineOf(const config::Config& cfg, int64_t w,
                                                         int64_t h);

}  // namespace pipeline
