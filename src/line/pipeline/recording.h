// The frame loop's recorder: the annotated frames (or, for the raw
// footage, the frames as read) handed to a recorder::segmentWriter on a
// thread of its own, and the batch store told what it wrote (a row for each
// new segment file, and for every counted chicken where its frame landed in
// the recording).
//
//   const recorder::SegmentTime opening = recorder::SegmentClock::System().now();
//   auto recording = Recording::Open(cfg, Footage::kAnnotated, width, height, fps, opening,
//   &store); if (recording) recording->Hand(frame, crossingsOfTheFrame, handedOverAt);
//   ...
//   recording->Finish();    // every frame handed over is written
//   recording->Release();   // the open segment is closed
//
// The hand-off is bounded (kRecorderQueueDepth frames) and loses nothing:
// when the encoder falls behind, Hand waits. Segments rotate and are named
// by the moment a frame was handed over, as if it were written there.
//
// With RECORD_RAW the loop runs two recordings side by side, each with its
// own thread: the annotated view in OUTPUT_DIR and the raw footage in
// OUTPUT_DIR/raw (recorder::RawSegmentDir). Opened at one moment and handed
// every frame at one moment, they name and rotate their segments alike, so
// the store's rows (written by one of them: the annotated recording when
// there is one) name the raw segments too.
//
// The raw footage by copy rides on the annotated recording's thread (or on
// a recording of its own without RECORD_VIDEO). While its second connection
// is lost (CopyLost), the frame loop opens a Footage::kRaw recording beside
// it and has the annotated one begin a segment on the same frame (RotateAt),
// so that the raw footage goes on, encoded, under the same names; the copy
// back, that recording is closed.
//
// Threads: Open, Hand, Finish and Release on the frame loop's thread; the
// writer and the store's segment rows on the recorder's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "line/batchstore/batchstore.h"
#include "line/config/config.h"
#include "line/output_thread/output_thread.h"
#include "line/recorder/copy_recorder.h"
#include "line/recorder/segment_writer.h"

namespace pipeline {

// What a recording holds.
enum class Footage {
  kAnnotated,  // the frames as drawn, in OUTPUT_DIR
  kRaw,        // the frames as the camera sent them, in OUTPUT_DIR/raw
};

// The recorder's settings from the configuration (encoder and retention).
// With both recordings on, each folder keeps to half of RECORD_MAX_GB, so
// that together they stay within it.
[[nodiscard]] recorder::RecorderSettings RecorderSettingsFrom(const config::Config& cfg);

// RECORD_RAW by copy: the raw footage's recorder over a second demuxer of
// cfg.Source (recorder::CopyRecorder), its segments opened at `opening` in
// OUTPUT_DIR/raw and showing their first frame at `startSeconds`. Null when
// the source's video cannot be copied (a capture device, a codec other than
// H.264 and H.265, a demuxer that does not open); then it prints, once,
// "Raw footage is encoded again: %s\n" with the reason, and the raw footage
// is encoded from the frames as read (Footage::kRaw).
[[nodiscard]] std::unique_ptr<recorder::CopyRecorder> OpenRawCopy(
    const config::Config& cfg, double fps, const recorder::SegmentTime& opening,
    double startSeconds);

class Recording {
 public:
  // Opens the first segment here, on the calling thread, at `opening`, with
  // the size and rate of the first connection, and starts the recorder's
  // thread. `rows`: the store that gets the segment and crossing rows, or
  // null for a recording beside one that writes them. Null when the
  // configured encoder is unknown (its line is printed; the run goes on
  // without recording).
  [[nodiscard]] static std::unique_ptr<Recording> Open(const config::Config& cfg, Footage footage,
                                                       int64_t width, int64_t height, double fps,
                                                       const recorder::SegmentTime& opening,
                                                       batchstore::Store* rows);
  // The raw footage by copy alone (RECORD_RAW without RECORD_VIDEO): the
  // copy writes the store's rows.
  [[nodiscard]] static std::unique_ptr<Recording> OpenCopy(
      std::unique_ptr<recorder::CopyRecorder> copy, double fps, batchstore::Store* rows);
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // Finish(), then closes the segment.
  ~Recording();

  // Hands a frame, which nobody changes any more, to the recorder at
  // `handedOver` (the clock of recorder::SegmentClock::System());
  // `crossings` are the crossing rows of this frame.
  // `sourceSec`: the frame's time from the stream's start as the capture
  // reported it, for the raw footage by copy.
  void Hand(std::shared_ptr<const cv::Mat> frame, std::vector<int64_t> crossings,
            const recorder::SegmentTime& handedOver, double sourceSec = 0);

  // Before the first Hand: the raw footage by copy joins this (annotated)
  // recording on its thread; the annotated segments then rotate on the frame
  // where the copy begins its segment (a key frame), under the same name.
  void AttachRawCopy(std::unique_ptr<recorder::CopyRecorder> copy);

  // Where the open segment shows its first frame (seconds).
  [[nodiscard]] double StartSeconds() const { return writer_ ? writer_->startSeconds() : 0; }

  // The source was opened again after a drop: the copy reopens its demuxer.
  void SourceReopened();

  // True while the raw footage by copy is lost (its second connection
  // dropped or refused): the frame loop then encodes the frames as read
  // beside it. Read on any thread; set on the recorder's thread.
  [[nodiscard]] bool CopyLost() const { return copyLost_.load(std::memory_order_relaxed); }

  // On the frame loop, before the Hand of the frame handed over at `at`:
  // the annotated segments begin a segment on that frame, named after it,
  // as a raw recording opened at `at` beside them does.
  void RotateAt(const recorder::SegmentTime& at);

  // Waits until every frame handed over has been written. Safe to repeat.
  void Finish();

  // Finish(), then closes the open segment and ends the thread.
  void Release();

 private:
  Recording(std::unique_ptr<recorder::segmentWriter> writer, double fps, batchstore::Store* rows,
            const char* threadName);
  // On the recorder's thread: one frame into the copy and the writer.
  std::optional<recorder::SegmentPosition> write(const cv::Mat* frame,
                                                 const recorder::SegmentTime& handedOver,
                                                 double sourceSec);

  // On the recorder's thread, after a frame was written at `at`: a new
  // segment file gets its row, and the frame's crossings their position.
  void recordPosition(const recorder::SegmentPosition& at, const recorder::SegmentTime& handedOver,
                      const std::vector<int64_t>& crossings);

  batchstore::Store* const rows_;  // null: the rows come from the recording beside this one
  const double fps_;               // whole frames per second, as the recorder writes them
  std::unique_ptr<recorder::segmentWriter> writer_;  // null for the copy alone
  std::unique_ptr<recorder::CopyRecorder> copy_;     // null without the raw footage by copy
  std::string recordedSegment_;  // recorder's thread only: the segment of the last frame
  std::atomic<bool> copyLost_{false};
  // Declared last: its thread ends before the writer goes.
  std::unique_ptr<outputs::OutputThread> thread_;
};

}  // namespace pipeline
