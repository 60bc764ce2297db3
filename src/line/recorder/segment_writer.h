// Recording of the annotated view as a series of MP4 segments.
//
// A segmentWriter writes every frame it is given into OUTPUT_DIR/live_<local
// time of opening as YYYYMMDD_HHMMSS>.mp4 (SegmentName, segment_name.h) as
// H.264 (sample entry "avc1") in a fragmented MP4 that plays up to its last
// second even when the process is killed (see h264_file.h), and starts a
// new file once a segment has run for segmentSec seconds on the monotonic
// clock, so a change of the wall clock does not move the rotation. The frame that ends a segment's
// time is the first frame of the next one. Size and rate are fixed at creation: the frame loop
// keeps the recorder of the first connection after a reconnect, and frames of another size are left
// out.
//
// Retention (segment_retention.h) runs here, on the recorder's thread: at
// every new segment and once per second of recorded video the free space is
// read, and the oldest of the service's own segment files are deleted when a
// limit asks for it. When the free-space floor cannot be reached by
// deleting, the open segment is finished and recording pauses; it resumes
// with a new segment once the space is back. Frames given while paused are
// not recorded.
//
// Console lines, each written in one call and flushed:
//   "Recording segment: %s\n" (standard output) for every opened segment;
//   "Failed to create video writer: %v\n" (standard error) when the frame
//     rate, width or height is 0, at creation and on every frame after it,
//     since every frame tries again;
//   "Failed to open video segment: %s: %s\n" (standard error, path and
//     reason) when the file or the encoder cannot be opened; frames are then
//     dropped until the next segment;
//   "Failed to write video segment: %s: %s\n" (standard error) when a frame
//     cannot be written; the segment is finished and a new one opens at the
//     next check;
//   "Unknown video encoder RECORD_ENCODER=%s (H.264 encoders here: %s);
//     recording is off\n" (standard error), once at creation; nothing is
//     recorded by this recorder then;
//   "Deleted segment %s (%s)\n" (standard output) for every segment that
//     retention removes, with the rule that asked for it, and "Failed to
//     delete segment %s: %s\n" (standard error) once for a segment that
//     cannot be deleted, which retention leaves alone from then on;
//   "Recording paused: %lld MiB free in %s, below RECORD_MIN_FREE_MB=%lld,
//     and no older segment left to delete\n" (standard error) and
//   "Recording resumed: %lld MiB free in %s\n" (standard output).
//
// Threads: one thread at a time; no locking. The frame loop creates the
// recorder (which opens the first segment there) and may then hand it to a
// thread of its own: writeAt with the time the frame loop read from clock()
// when it handed the frame over rotates and names the segments exactly as a
// write on the frame loop at that moment would. Nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "line/recorder/h264_file.h"
#include "line/recorder/segment_retention.h"

namespace recorder {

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

// What the recorder is set up with beyond size, rate and segment length.
struct RecorderSettings {
  EncoderSettings encoder;
  RetentionLimits retention;
  // When the first segment opens; unset: at creation. Two recorders created
  // with one reading and handed the same times (writeAt) open, rotate and
  // name their segments alike: the raw footage beside the annotated view.
  std::optional<SegmentTime> firstOpening;
};

// Where a written frame landed: the segment file, the frame's index in it
// and its presentation time in it (the segment's start time, see
// H264File::startSeconds, plus the index over the frame rate), for a player
// that seeks to that frame as a browser's player does.
struct SegmentPosition {
  std::string path;
  int64_t frame = 0;
  double offsetSec = 0;
};

class segmentWriter {
 public:
  segmentWriter(const segmentWriter&) = delete;
  segmentWriter& operator=(const segmentWriter&) = delete;
  // Closes the open segment, like release().
  ~segmentWriter();

  // The path of a segment opened now: outputDir joined with
  // "live_YYYYMMDD_HHMMSS.mp4" (local time of the wall clock), normalised so
  // that a trailing separator of outputDir does not double; when that name
  // is taken (a file of that name exists, or this writer opened it before),
  // the first free suffixed name "live_YYYYMMDD_HHMMSS_2.mp4", "_3", ...
  [[nodiscard]] std::string segmentPath() const;

  // Closes the current segment, if any, and opens the next one. A name is
  // never reused: two openings within one wall-clock second, or after the
  // wall clock was set back, give the later segment a suffixed name.
  void openNext();

  // Records one annotated 8-bit BGR frame, unchanged; first opens the next
  // segment when the current one has run segmentSec seconds or longer (every
  // frame when segmentSec <= 0), or when no segment has been opened yet.
  // Returns where the frame was written, or nullopt when it was not
  // (no open segment, recording paused or off, another size, a write error).
  std::optional<SegmentPosition> write(const cv::Mat& frame);

  // write() as if it ran at `at`: the rotation is measured to at.monotonic
  // and a segment it opens is named after at.wall and starts at `at`.
  std::optional<SegmentPosition> writeAt(const cv::Mat& frame, const SegmentTime& at);

  // The path of the segment being written; "" when none is open.
  [[nodiscard]] const std::string& currentSegment() const { return currentPath_; }

  // False when the encoder is unknown or refuses the preset: nothing will ever
  // be recorded.
  [[nodiscard]] bool recording() const { return encoderKnown_ && presetTaken_; }

  // True while recording waits for free space.
  [[nodiscard]] bool paused() const { return paused_; }

  // The recorder's clocks, for the reading that writeAt takes.
  [[nodiscard]] const SegmentClock& clock() const { return clock_; }

  // Closes the current segment, which finishes its file. Safe to repeat.
  void release();

  // Rotation left to the caller: writeAt no longer opens a segment by time
  // (only the first, and after a pause or a write error), and rotateAt opens
  // the next one, named after `at`. For the annotated view beside the raw
  // footage by copy, whose segments can begin only at a key frame.
  // rotateByCaller(false) gives the rotation back to the writer (while the
  // copy beside it is lost).
  void rotateByCaller(bool byCaller = true) { rotationByCaller_ = byCaller; }
  void rotateAt(const SegmentTime& at) { openNextAt(at); }

  // Where the open segment shows its first frame (H264File::startSeconds); 0 when none is open.
  [[nodiscard]] double startSeconds() const { return file_ ? file_->startSeconds() : 0; }

 private:
  friend std::unique_ptr<segmentWriter> newSegmentWriter(const std::string&, int64_t, int64_t,
                                                         double, int64_t, SegmentClock,
                                                         RecorderSettings);
  segmentWriter(std::string outputDir, int64_t w, int64_t h, int64_t fps, int64_t segmentSec,
                SegmentClock clock, RecorderSettings settings);

  [[nodiscard]] std::string pathAt(std::chrono::system_clock::time_point wall) const;
  [[nodiscard]] bool nameTaken(const std::string& path) const;
  void rememberName(const std::string& path);
  void openNextAt(const SegmentTime& at);
  void openFileAt(const SegmentTime& at);
  // Applies the retention limits; pauses or resumes recording. Returns
  // true when recording may go on.
  bool applyRetention(const SegmentTime& at);
  void deleteSegments(const RetentionPlan& plan);
  void pause(int64_t freeBytes);
  // Finishes the open segment; `report`: print a failure to finish it.
  void closeFile(bool report = true);
  [[nodiscard]] bool scanDue(const SegmentTime& at) const;
  void rescan(const SegmentTime& at);

  // Fixed at creation.
  const std::string outputDir_;
  const int64_t w_;
  const int64_t h_;
  const int64_t fps_;  // whole frames per second
  const int64_t segmentSec_;
  const SegmentClock clock_;
  const RecorderSettings settings_;
  const bool encoderKnown_;
  const bool presetTaken_;  // the encoder opens with the preset asked for

  // When the current segment was opened; unset until the first opening.
  std::optional<std::chrono::steady_clock::time_point> segmentStart_;
  std::unique_ptr<H264File> file_;  // the open segment, or null
  std::string currentPath_;         // its path, "" when none is open
  // The paths this writer opened lately (the newest kRememberedNames), so
  // that a name whose file retention deleted is not given to another
  // segment; with the files on disk they make the names that are taken.
  static constexpr size_t kRememberedNames = 4096;
  std::set<std::string> openedNames_;
  std::deque<std::string> openedOrder_;
  // Frames since the free space was last read.
  int64_t framesSinceCheck_ = 0;
  // A segment was lost to a write error; the next check opens a new one.
  bool reopenAtCheck_ = false;
  bool paused_ = false;
  bool rotationByCaller_ = false;
  // The segment finished by the pause; the free-space rule spares it.
  std::optional<std::string> pausedSegment_;
  // The finished segments: as last listed, plus those finished since. The
  // directory is read again at an opening or when a limit is exceeded, at
  // most once a second of the monotonic clock.
  std::vector<SegmentFile> known_;
  std::optional<std::chrono::steady_clock::time_point> lastScan_;
  // Segments that could not be deleted (reported once, then left alone).
  std::set<std::string> undeletable_;
};

// Creates outputDir with its missing parents (0755; a failure is ignored and
// shows as a failed open of the segment), stores the arguments with fps
// truncated toward zero to whole frames (a rate that is not finite counts as
// 0) and opens the first segment at once (after applying retention). An
// unknown encoder prints its line and gives a recorder that records
// nothing. Never fails and never returns null.
[[nodiscard]] std::unique_ptr<segmentWriter> newSegmentWriter(
    const std::string& outputDir, int64_t w, int64_t h, double fps, int64_t segmentSec,
    SegmentClock clock = SegmentClock::System(), RecorderSettings settings = {});

}  // namespace recorder
