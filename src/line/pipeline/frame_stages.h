// The two stages ahead of the frame loop: one thread reads the source's
// frames, another runs the detector on them, each up to a few frames ahead
// of the loop (source::ReadAhead), so that reading, detecting and the loop's
// own work overlap.
//
//   FrameStages stages(std::move(connection), detector);
//   stages.Start();
//   while (std::optional<DetectedFrame> next = stages.Next()) { ... }
//   // WaitFor(timeout) waits for the next one without taking it: false
//   // when none came in time (see ReaderWaitingSince, LastReadAt).
//   // nullopt: a read failed and both stages are idle; a live source may be
//   // reopened now (TakeCapture, Resume) or the stages stopped.
//   stages.Stop();
//
// Frames come from a pool of buffers (outputs::FramePool) and return to it
// when their last holder lets go. Nothing is skipped or reordered.
//
// Threads: the reader's and the detector's own; every call comes from the
// frame loop's thread. The capture and the detector are touched only by the
// stages while they run, and only by the caller while they are idle or
// stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <vector>

#include "line/output_thread/output_thread.h"
#include "line/source/read_ahead.h"
#include "line/source/stream_source.h"
#include "line/yolo/yolo.h"
#include "shared/common/error.h"
#include "shared/common/timefmt.h"

namespace pipeline {

// A frame as the reader read it: the buffer and the wall time its read returned.
struct ReadFrame {
  std::shared_ptr<cv::Mat> frame;
  std::shared_ptr<const cv::Mat> raw;  // a copy of it, when the stages keep one; else null
  common::TimePoint readAt{};
  double sourceSec = 0;  // its time from the stream's start (CAP_PROP_POS_MSEC)
  double sourceMs = 0;   // the source's own timestamp of the frame (CAP_PROP_POS_MSEC)
};

// A frame with the detector's answer for it.
struct DetectedFrame {
  std::shared_ptr<cv::Mat> frame;      // the loop draws on this one
  std::shared_ptr<const cv::Mat> raw;  // the frame as read, kept apart (RECORD_RAW); else null
  common::TimePoint readAt{};          // when the reader read it
  double sourceSec = 0;                // its time from the stream's start, as the capture says
  double sourceMs = 0;                 // the source's timestamp of it, milliseconds
  common::Result<std::vector<yolo::Detection>> detections;
};

class FrameStages {
 public:
  // Takes the open connection; the detector must outlive the stages.
  // `keepRaw`: the reader also copies every frame as read (DetectedFrame::raw),
  // on its own thread, for the raw footage.
  FrameStages(source::StreamConnection connection, yolo::Detector& detector, bool keepRaw = false);
  FrameStages(const FrameStages&) = delete;
  FrameStages& operator=(const FrameStages&) = delete;
  // Stop().
  ~FrameStages();

  // Whether the reader copies every frame as read (the raw footage encoded
  // again; not needed while it is copied from the source). Any time, from
  // the frame loop: frames read from then on carry their copy.
  void KeepRaw(bool keep) { keepRaw_.store(keep, std::memory_order_relaxed); }

  // Starts both threads; the first read counts as coming right after now.
  void Start();

  // The next frame with its detections, in order; nullopt once a read
  // failed (the end of a file, a dropped stream), with both stages idle.
  [[nodiscard]] std::optional<DetectedFrame> Next();

  // Waits up to `timeout` for Next() to have its answer (a frame or the
  // failure), without taking it; false when the time passed first.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds timeout);

  // After Next() gave nullopt: hands the dropped capture to the caller.
  [[nodiscard]] std::unique_ptr<cv::VideoCapture> TakeCapture();

  // After Next() gave nullopt: reads on from the reopened source (its size
  // replaces the first connection's; the rate stays the first one's).
  void Resume(source::StreamConnection reopened);

  // Ends both threads; the frames read ahead are dropped. Safe to repeat.
  void Stop();

  // After Stop: frees the stages.
  void Release();

  // After Stop: releases the capture.
  void ReleaseCapture();

  // Wall time of the reader's latest good read (the start of an outage that
  // a failed read begins).
  [[nodiscard]] common::TimePoint LastReadAt() const;

  // Wall time at which the reader began the read it is waiting in, that is
  // since when it has waited on the source; nullopt while it is not in a
  // read (waiting for room ahead of a slow detector, idle, stopped).
  [[nodiscard]] std::optional<common::TimePoint> ReaderWaitingSince() const;

  // The current connection's frame size, and the first connection's rate.
  [[nodiscard]] int64_t width() const { return source_.width; }
  [[nodiscard]] int64_t height() const { return source_.height; }
  [[nodiscard]] double fps() const { return source_.fps; }

 private:
  // The reader's step: the next frame of the capture into a pooled buffer.
  bool readNext(ReadFrame& read);
  // A read frame's time in the stream, from the capture's report.
  double frameTime(double reported);
  // The detector's step: detects in the reader's next frame; false when the
  // reader failed.
  bool detectNext(DetectedFrame& out);

  source::StreamConnection source_;
  yolo::Detector& detector_;
  std::atomic<bool> keepRaw_;                      // set by the frame loop, read by the reader
  std::optional<double> lastSourceSec_;            // reader's thread: the time of the frame before
  std::atomic<common::Clock::rep> lastReadAt_{0};  // system clock ticks
  std::atomic<common::Clock::rep> readingSince_{0};  // system clock ticks; 0 when not in a read
  outputs::FramePool framePool_;
  std::unique_ptr<source::ReadAhead<ReadFrame>> reader_;
  std::unique_ptr<source::ReadAhead<DetectedFrame>> detectStage_;
};

}  // namespace pipeline
