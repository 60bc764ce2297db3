// Recording of the annotated view as a series of MP4 segments.
//
// A segmentWriter writes every frame it is given into OUTPUT_DIR/live_<local
// time of opening as YYYYMMDD_HHMMSS>.mp4 (H.264, FourCC "avc1") and starts a
// new file once a segment has run for segmentSec seconds on the monotonic
// clock, so a change of the wall clock does not move the rotation. The frame
// that ends a segment's time is the first frame of the next one. Size and
// rate are fixed at creation: the frame loop keeps the recorder of the first
// connection after a reconnect, and frames of another size are dropped by the
// video writer.
//
// Console lines: "Recording segment: %s\n" (standard output) for every
// opened segment; "Failed to create video writer: %v\n" (standard error)
// when the frame rate, width or height is 0, at creation and on every frame
// after it, since every frame tries again; "Failed to open video segment:
// %s\n" (standard error) when the video writer cannot open the file (then
// frames are dropped until the next segment). Each line is written in one
// call and flushed.
//
// Threads: one thread at a time; no locking. The frame loop creates the
// recorder (which opens the first segment there) and may then hand it to a
// thread of its own: writeAt with the time the frame loop read from clock()
// when it handed the frame over rotates and names the segments exactly as a
// write on the frame loop at that moment would. Nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace counter {

// One reading of both clocks: the moment a frame was handed to the recorder.
struct SegmentTime {
  std::chrono::steady_clock::time_point monotonic;
  std::chrono::system_clock::time_point wall;
};

// The two clocks of the recorder: monotonic for the rotation, wall clock
// (read in local time) for the file names. Tests substitute their own.
struct SegmentClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;

  // Both clocks read now.
  [[nodiscard]] SegmentTime now() const { return SegmentTime{monotonic(), wall()}; }

  // The process's steady and system clocks (safe to read on any thread).
  static SegmentClock System();
};

class segmentWriter {
 public:
  segmentWriter(const segmentWriter&) = delete;
  segmentWriter& operator=(const segmentWriter&) = delete;
  // Closes the open segment, like release().
  ~segmentWriter();

  // The path of a segment opened now: outputDir joined with
  // "live_YYYYMMDD_HHMMSS.mp4" (local time of the wall clock), normalised so
  // that a trailing separator of outputDir does not double.
  [[nodiscard]] std::string segmentPath() const;

  // Closes the current segment, if any, and opens the next one. Two
  // openings within one wall-clock second use the same name; the second file
  // replaces the first.
  void openNext();

  // Records one annotated 8-bit BGR frame, unchanged; first opens the next
  // segment when the current one has run segmentSec seconds or longer (every
  // frame when segmentSec <= 0), or when no segment has been opened yet.
  void write(const cv::Mat& frame);

  // write() as if it ran at `at`: the rotation is measured to at.monotonic
  // and a segment it opens is named after at.wall and starts at `at`.
  void writeAt(const cv::Mat& frame, const SegmentTime& at);

  // The recorder's clocks, for the reading that writeAt takes.
  [[nodiscard]] const SegmentClock& clock() const { return clock_; }

  // Closes the current segment, which finishes its file. Safe to repeat.
  void release();

 private:
  friend std::unique_ptr<segmentWriter> newSegmentWriter(const std::string&, int64_t, int64_t,
                                                         double, int64_t, SegmentClock);
  segmentWriter(std::string outputDir, int64_t w, int64_t h, int64_t fps, int64_t segmentSec,
                SegmentClock clock);

  [[nodiscard]] std::string pathAt(std::chrono::system_clock::time_point wall) const;
  void openNextAt(const SegmentTime& at);

  // Fixed at creation.
  const std::string outputDir_;
  const int64_t w_;
  const int64_t h_;
  const int64_t fps_;  // whole frames per second
  const int64_t segmentSec_;
  const SegmentClock clock_;

  // When the current segment was opened; unset until the first opening.
  std::optional<std::chrono::steady_clock::time_point> segmentStart_;
  std::unique_ptr<cv::VideoWriter> writer_;  // the open segment, or null
};

// Creates outputDir with its missing parents (0755; a failure is ignored and
// shows as a failed open of the segment), stores the arguments with fps
// truncated toward zero to whole frames (a rate that is not finite counts as
// 0) and opens the first segment at once. Never fails and never returns null.
[[nodiscard]] std::unique_ptr<segmentWriter> newSegmentWriter(
    const std::string& outputDir, int64_t w, int64_t h, double fps, int64_t segmentSec,
    SegmentClock clock = SegmentClock::System());

}  // namespace counter
