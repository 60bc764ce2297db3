#include "counter/segment_writer.h"

#include <time.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <utility>

#include "common/strfmt.h"
#include "common/timefmt.h"
#include "counter/io_util.h"

namespace counter {
namespace {

// Whole frames per second, truncated toward zero; 0 for a rate that is not
// finite or does not fit.
int64_t wholeFps(double fps) {
  if (!std::isfinite(fps) || std::fabs(fps) >= static_cast<double>(std::numeric_limits<int>::max())) {
    return 0;
  }
  return static_cast<int64_t>(fps);
}

bool fitsInt(int64_t v) {
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

}  // namespace

SegmentClock SegmentClock::System() {
  return SegmentClock{[] { return std::chrono::steady_clock::now(); },
                      [] { return std::chrono::system_clock::now(); }};
}

segmentWriter::segmentWriter(std::string outputDir, int64_t w, int64_t h, int64_t fps,
                             int64_t segmentSec, SegmentClock clock)
    : outputDir_(std::move(outputDir)),
      w_(w),
      h_(h),
      fps_(fps),
      segmentSec_(segmentSec),
      clock_(std::move(clock)) {}

segmentWriter::~segmentWriter() { release(); }

std::string segmentWriter::segmentPath() const { return pathAt(clock_.wall()); }

std::string segmentWriter::pathAt(std::chrono::system_clock::time_point wall) const {
  const std::tm local = common::LocalTime(wall);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  const std::string name = common::Sprintf("live_%s.mp4", stamp);
  return (std::filesystem::path(outputDir_) / name).lexically_normal().string();
}

void segmentWriter::openNext() { openNextAt(clock_.now()); }

void segmentWriter::openNextAt(const SegmentTime& at) {
  // Step 1: finish the current file.
  release();

  // Step 2: the name of the new segment.
  const std::string path = pathAt(at.wall);

  // Step 3: a writer needs a rate and a size; without them every frame tries again.
  if (fps_ == 0 || w_ == 0 || h_ == 0) {
    printLine(std::cerr,
              common::Sprintf("Failed to create video writer: one of the numerical parameters is "
                              "equal to zero: FPS: %f, width: %lld, height: %lld\n",
                              static_cast<double>(fps_), static_cast<long long>(w_),
                              static_cast<long long>(h_)));
    return;
  }

  // Step 4: open the segment with FFmpeg's H.264 encoder; a writer that failed
  // to open drops its frames. (Left to choose, OpenCV would fall back to
  // GStreamer for a file it cannot create, which writes something else.)
  auto writer = std::make_unique<cv::VideoWriter>();
  bool opened = false;
  if (fitsInt(w_) && fitsInt(h_)) {
    try {
      opened = writer->open(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'),
                            static_cast<double>(fps_),
                            cv::Size(static_cast<int>(w_), static_cast<int>(h_)), true);
    } catch (const cv::Exception&) {
      opened = false;
    }
  }

  // Step 5: the new segment runs from now.
  writer_ = std::move(writer);
  segmentStart_ = at.monotonic;
  printLine(std::cout, common::Sprintf("Recording segment: %s\n", path.c_str()));
  if (!opened || !writer_->isOpened()) {
    printLine(std::cerr, common::Sprintf("Failed to open video segment: %s\n", path.c_str()));
  }
}

void segmentWriter::write(const cv::Mat& frame) { writeAt(frame, clock_.now()); }

void segmentWriter::writeAt(const cv::Mat& frame, const SegmentTime& at) {
  // Steps 1 and 2: rotate once the segment has run its length (always before
  // the first opening).
  bool due = true;
  if (segmentStart_) {
    const std::chrono::duration<double> elapsed = at.monotonic - *segmentStart_;
    due = static_cast<double>(segmentSec_) <= elapsed.count();
  }
  if (due) {
    openNextAt(at);
  }

  // Step 3: the frame goes in unchanged.
  if (writer_ && writer_->isOpened()) {
    try {
      writer_->write(frame);
    } catch (const cv::Exception&) {
      // An encoder failure loses this frame only.
    }
  }
}

void segmentWriter::release() {
  if (!writer_) {
    return;
  }
  try {
    writer_->release();
  } catch (const cv::Exception&) {
  }
  writer_.reset();
}

std::unique_ptr<segmentWriter> newSegmentWriter(const std::string& outputDir, int64_t w,
                                                int64_t h, double fps, int64_t segmentSec,
                                                SegmentClock clock) {
  (void)makeDirs(outputDir);  // a failure shows as a failed open of the segment
  std::unique_ptr<segmentWriter> recorder(
      new segmentWriter(outputDir, w, h, wholeFps(fps), segmentSec, std::move(clock)));
  recorder->openNext();
  return recorder;
}

}  // namespace counter
