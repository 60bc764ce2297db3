#include "line/recorder/segment_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <utility>

#include "line/console/io_util.h"
#include "line/recorder_names/segment_name.h"
#include "shared/common/strfmt.h"

namespace recorder {
namespace {

using common::Sprintf;
using outputs::makeDirs;
using outputs::printLine;

constexpr int64_t kMiB = 1024 * 1024;
// The directory is read at most this often (segments of zero length open
// one per frame).
constexpr std::chrono::seconds kRescanInterval{1};

// Whole frames per second, truncated toward zero; 0 for a rate that is not
// finite or does not fit.
int64_t wholeFps(double fps) {
  if (!std::isfinite(fps) ||
      std::fabs(fps) >= static_cast<double>(std::numeric_limits<int>::max())) {
    return 0;
  }
  return static_cast<int64_t>(fps);
}

bool fitsInt(int64_t v) {
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) {
    text += (text.empty() ? "" : ", ") + n;
  }
  return text.empty() ? "none" : text;
}

const char* reasonText(RetentionReason reason) {
  switch (reason) {
    case RetentionReason::kAge:
      return "older than RECORD_KEEP_DAYS";
    case RetentionReason::kTotalSize:
      return "segments over RECORD_MAX_GB";
    case RetentionReason::kFreeSpace:
      return "free space below RECORD_MIN_FREE_MB";
  }
  return "";
}

}  // namespace

SegmentClock SegmentClock::System() {
  return SegmentClock{[] { return std::chrono::steady_clock::now(); },
                      [] { return std::chrono::system_clock::now(); }};
}

segmentWriter::segmentWriter(std::string outputDir, int64_t w, int64_t h, int64_t fps,
                             int64_t segmentSec, SegmentClock clock, RecorderSettings settings)
    : outputDir_(std::move(outputDir)),
      w_(w),
      h_(h),
      fps_(fps),
      segmentSec_(segmentSec),
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      encoderKnown_(isH264Encoder(settings_.encoder.encoder)),
      presetTaken_(encoderKnown_ && takesPreset(settings_.encoder)) {}

segmentWriter::~segmentWriter() { release(); }

std::string segmentWriter::segmentPath() const { return pathAt(clock_.wall()); }

std::string segmentWriter::pathAt(std::chrono::system_clock::time_point wall) const {
  return FreeSegmentPath(outputDir_, wall,
                         [this](const std::string& path) { return nameTaken(path); });
}

bool segmentWriter::nameTaken(const std::string& path) const {
  std::error_code ec;
  return openedNames_.contains(path) || std::filesystem::exists(path, ec);
}

void segmentWriter::rememberName(const std::string& path) {
  if (!openedNames_.insert(path).second) {
    return;
  }
  openedOrder_.push_back(path);
  if (openedOrder_.size() > kRememberedNames) {
    openedNames_.erase(openedOrder_.front());
    openedOrder_.pop_front();
  }
}

void segmentWriter::openNext() { openNextAt(clock_.now()); }

void segmentWriter::openNextAt(const SegmentTime& at) {
  if (!recording()) {
    return;
  }
  // Step 1: finish the current file.
  closeFile();

  // Step 2: a writer needs a rate and a size; without them every frame tries again.
  if (fps_ == 0 || w_ == 0 || h_ == 0) {
    printLine(std::cerr,
              common::Sprintf("Failed to create video writer: one of the numerical parameters is "
                              "equal to zero: FPS: %f, width: %lld, height: %lld\n",
                              static_cast<double>(fps_), static_cast<long long>(w_),
                              static_cast<long long>(h_)));
    return;
  }

  // Step 3: room for the new segment, or a pause until there is.
  framesSinceCheck_ = 0;
  if (scanDue(at)) {
    rescan(at);
  }
  if (!applyRetention(at)) {
    segmentStart_ = at.monotonic;  // the rotation runs on while paused
    return;
  }
  openFileAt(at);
}

void segmentWriter::openFileAt(const SegmentTime& at) {
  // Step 4: open the segment; one that fails to open drops its frames.
  const std::string path = pathAt(at.wall);
  rememberName(path);
  common::Result<std::unique_ptr<H264File>> file =
      fitsInt(w_) && fitsInt(h_)
          ? H264File::Create(path, static_cast<int>(w_), static_cast<int>(h_),
                             static_cast<int>(fps_), settings_.encoder)
          : common::Fail("frame size out of range");

  // Step 5: the new segment runs from now.
  segmentStart_ = at.monotonic;
  reopenAtCheck_ = false;
  printLine(std::cout, common::Sprintf("Recording segment: %s\n", path.c_str()));
  if (!file) {
    printLine(std::cerr, common::Sprintf("Failed to open video segment: %s: %s\n", path.c_str(),
                                         file.error().message.c_str()));
    return;
  }
  file_ = std::move(*file);
  currentPath_ = path;
  std::erase_if(known_, [&](const SegmentFile& f) { return f.path == path; });
}

bool segmentWriter::applyRetention(const SegmentTime& at) {
  const RetentionLimits& limits = settings_.retention;
  const std::optional<int64_t> free = freeBytes(outputDir_);
  const int64_t freeNow = free.value_or(std::numeric_limits<int64_t>::max());
  const int64_t current = file_ ? file_->bytes() : 0;

  // Step 1: the deletions the limits ask for, on the list as last read; a
  // limit that seems exceeded has the directory read again first.
  RetentionPlan plan = planRetention(known_, current, freeNow, limits, at.wall, pausedSegment_);
  if ((!plan.remove.empty() || plan.belowFloor) && scanDue(at)) {
    rescan(at);
    plan = planRetention(known_, current, freeNow, limits, at.wall, pausedSegment_);
  }
  deleteSegments(plan);

  // Step 2: pause below the floor with nothing left to delete; resume above it.
  const int64_t freeAfter = plan.remove.empty() ? freeNow : freeBytes(outputDir_).value_or(freeNow);
  const bool belowFloor = limits.minFreeBytes > 0 && freeAfter < limits.minFreeBytes;
  if (belowFloor && plan.belowFloor) {
    if (!paused_) {
      pause(freeAfter);
    }
    return false;
  }
  if (paused_ && !belowFloor) {
    paused_ = false;
    pausedSegment_.reset();
    printLine(std::cout, Sprintf("Recording resumed: %lld MiB free in %s\n",
                                 static_cast<long long>(freeAfter / kMiB), outputDir_.c_str()));
  }
  return !paused_;
}

bool segmentWriter::scanDue(const SegmentTime& at) const {
  return !lastScan_ || at.monotonic - *lastScan_ >= kRescanInterval;
}

void segmentWriter::rescan(const SegmentTime& at) {
  known_ = listSegments(outputDir_, currentPath_);
  std::erase_if(known_, [&](const SegmentFile& f) { return undeletable_.contains(f.path); });
  lastScan_ = at.monotonic;
}

void segmentWriter::deleteSegments(const RetentionPlan& plan) {
  for (const RetentionStep& step : plan.remove) {
    if (::unlink(step.path.c_str()) == 0) {
      printLine(std::cout,
                Sprintf("Deleted segment %s (%s)\n", step.path.c_str(), reasonText(step.reason)));
    } else if (errno != ENOENT) {  // a segment someone else removed needs no line
      // Reported once; the file is left out of retention from then on.
      printLine(std::cerr, Sprintf("Failed to delete segment %s: %s\n", step.path.c_str(),
                                   std::strerror(errno)));
      undeletable_.insert(step.path);
    }
    std::erase_if(known_, [&](const SegmentFile& f) { return f.path == step.path; });
  }
}

void segmentWriter::pause(int64_t freeBytes) {
  paused_ = true;
  pausedSegment_ = currentPath_.empty() ? std::nullopt : std::optional(currentPath_);
  closeFile();
  printLine(std::cerr,
            Sprintf("Recording paused: %lld MiB free in %s, below RECORD_MIN_FREE_MB=%lld, and no "
                    "older segment left to delete\n",
                    static_cast<long long>(freeBytes / kMiB), outputDir_.c_str(),
                    static_cast<long long>(settings_.retention.minFreeBytes / kMiB)));
}

std::optional<SegmentPosition> segmentWriter::write(const cv::Mat& frame) {
  return writeAt(frame, clock_.now());
}

std::optional<SegmentPosition> segmentWriter::writeAt(const cv::Mat& frame, const SegmentTime& at) {
  if (!recording()) {
    return std::nullopt;
  }
  // Steps 1 and 2: rotate once the segment has run its length (always before
  // the first opening); otherwise look at the limits once a second.
  bool due = true;
  if (segmentStart_) {
    const std::chrono::duration<double> elapsed = at.monotonic - *segmentStart_;
    due = static_cast<double>(segmentSec_) <= elapsed.count() && !rotationByCaller_;
    // A segment still without a frame (the first frame came late) is not
    // closed empty: it takes this frame and runs its length from here.
    if (due && file_ && file_->frames() == 0 && segmentSec_ > 0) {
      segmentStart_ = at.monotonic;
      due = false;
    }
  }
  if (due) {
    openNextAt(at);
  } else if (++framesSinceCheck_ >= fps_) {
    framesSinceCheck_ = 0;
    const bool wasPaused = paused_;
    if (applyRetention(at) && (wasPaused || reopenAtCheck_)) {
      closeFile();
      openFileAt(at);
    }
  }

  // Step 3: the frame goes in unchanged.
  if (!file_) {
    return std::nullopt;
  }
  const int64_t index = file_->frames();
  if (common::Status written = file_->write(frame); !written) {
    if (written.error().kind != common::ErrorKind::kInvalid) {
      // A file that failed a write is finished as far as it goes; a new
      // segment opens at the next check.
      printLine(std::cerr, Sprintf("Failed to write video segment: %s: %s\n", currentPath_.c_str(),
                                   written.error().message.c_str()));
      closeFile(/*report=*/false);
      reopenAtCheck_ = true;
    }
    return std::nullopt;
  }
  return SegmentPosition{
      currentPath_, index,
      file_->startSeconds() + static_cast<double>(index) / static_cast<double>(fps_)};
}

void segmentWriter::closeFile(bool report) {
  if (!file_) {
    return;
  }
  if (common::Status finished = file_->finish(); !finished && report) {
    printLine(std::cerr, Sprintf("Failed to write video segment: %s: %s\n", currentPath_.c_str(),
                                 finished.error().message.c_str()));
  }
  file_.reset();
  // The finished file joins the list without reading the directory again.
  if (std::optional<SegmentFile> finishedFile = statSegment(currentPath_)) {
    std::erase_if(known_, [&](const SegmentFile& f) { return f.path == finishedFile->path; });
    known_.push_back(std::move(*finishedFile));
  }
  currentPath_.clear();
}

void segmentWriter::release() { closeFile(); }

std::unique_ptr<segmentWriter> newSegmentWriter(const std::string& outputDir, int64_t w, int64_t h,
                                                double fps, int64_t segmentSec, SegmentClock clock,
                                                RecorderSettings settings) {
  (void)makeDirs(outputDir);  // a failure shows as a failed open of the segment
  std::unique_ptr<segmentWriter> recorder(new segmentWriter(
      outputDir, w, h, wholeFps(fps), segmentSec, std::move(clock), std::move(settings)));
  if (!recorder->encoderKnown_) {
    printLine(std::cerr,
              Sprintf("Unknown video encoder RECORD_ENCODER=%s (H.264 encoders here: "
                      "%s); recording is off\n",
                      recorder->settings_.encoder.encoder.c_str(), joined(h264Encoders()).c_str()));
    return recorder;
  }
  if (!recorder->presetTaken_) {
    printLine(std::cerr, Sprintf("Unknown preset RECORD_PRESET=%s for the video encoder %s; "
                                 "recording is off\n",
                                 recorder->settings_.encoder.preset.c_str(),
                                 recorder->settings_.encoder.encoder.c_str()));
    return recorder;
  }
  recorder->openNextAt(recorder->settings_.firstOpening.value_or(recorder->clock_.now()));
  return recorder;
}

}  // namespace recorder
