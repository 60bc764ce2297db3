// The frame loop's recorder: the annotated frames handed to a
// recorder::segmentWriter on a thread of its own, and the batch store told
// what it wrote (a row for each new segment file, and for every counted
// chicken where its frame landed in the recording).
//
//   auto recording = Recording::Open(cfg, width, height, fps, store);
//   if (recording) recording->Hand(frame, crossingsOfTheFrame);
//   ...
//   recording->Finish();    // every frame handed over is written
//   recording->Release();   // the open segment is closed
//
// The hand-off is bounded (kRecorderQueueDepth frames) and loses nothing:
// when the encoder falls behind, Hand waits. Segments rotate and are named
// by the moment a frame was handed over, as if it were written there.
//
// Threads: Open, Hand, Finish and Release on the frame loop's thread; the
// writer and the store's segment rows on the recorder's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "batchstore/batchstore.h"
#include "config/config.h"
#include "outputs/output_thread.h"
#include "recorder/segment_writer.h"

namespace pipeline {

// The recorder's settings from the configuration (encoder and retention).
[[nodiscard]] recorder::RecorderSettings RecorderSettingsFrom(const config::Config& cfg);

class Recording {
 public:
  // Opens the first segment here, on the calling thread, with the size and
  // rate of the first connection, and starts the recorder's thread. Null
  // when the configured encoder is unknown (its line is printed; the run
  // goes on without recording).
  [[nodiscard]] static std::unique_ptr<Recording> Open(const config::Config& cfg, int64_t width,
                                                       int64_t height, double fps,
                                                       batchstore::Store& store);
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // Finish(), then closes the segment.
  ~Recording();

  // Hands an annotated frame, which nobody changes any more, to the
  // recorder; `crossings` are the crossing rows of this frame.
  void Hand(std::shared_ptr<const cv::Mat> frame, std::vector<int64_t> crossings);

  // Waits until every frame handed over has been written. Safe to repeat.
  void Finish();

  // Finish(), then closes the open segment and ends the thread.
  void Release();

 private:
  Recording(std::unique_ptr<recorder::segmentWriter> writer, double fps, batchstore::Store& store);

  // On the recorder's thread, after a frame was written at `at`: a new
  // segment file gets its row, and the frame's crossings their position.
  void recordPosition(const recorder::SegmentPosition& at, const recorder::SegmentTime& handedOver,
                      const std::vector<int64_t>& crossings);

  batchstore::Store& store_;
  const double fps_;  // whole frames per second, as the recorder writes them
  std::unique_ptr<recorder::segmentWriter> writer_;
  std::string recordedSegment_;  // recorder's thread only: the segment of the last frame
  // Declared last: its thread ends before the writer goes.
  std::unique_ptr<outputs::OutputThread> thread_;
};

}  // namespace pipeline
