/*
 * Turns a stream of camera frames into a few events about the view: reference taken, view changed,
 * view restored. Offer is the entry point: it lets a frame through when a check is due, acts on a
 * pending request for a new reference, then hands the frame to learn while there is no reference
 * and to check once there is one. The sample list, the counters and the reference figures belong
 * to Offer's thread and need no lock. The report and the reference picture are shared with
 * readers, so they are touched under mu_.
 */
#include "line/viewguard/view_guard.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <system_error>

#include "shared/common/strfmt.h"

namespace viewguard {
namespace {

// The per-pixel median of equally sized grey pictures.
cv::Mat medianOf(const std::vector<cv::Mat>& pictures) {
  // Needs at least one picture; the first one sets the size that all are read at.
  cv::Mat out(pictures.front().size(), CV_8U);
  std::vector<uint8_t> values(pictures.size());
  for (int y = 0; y < out.rows; ++y) {
    for (int x = 0; x < out.cols; ++x) {
      for (size_t i = 0; i < pictures.size(); ++i) {
        values[i] = pictures[i].at<uint8_t>(y, x);
      }
      // Puts only the middle value in its place, which is cheaper than a full sort. Five samples
      // of 90, 200, 91, 210 and 92 give 92, so an object seen at this pixel in two of the five
      // leaves no trace.
      std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
      out.at<uint8_t>(y, x) = values[values.size() / 2];
    }
  }
  return out;
}

// A ratio as a signed change in percent: 0.52 gives -48 and 1.5 gives +50.
double pct(double ratio) { return (ratio - 1) * 100; }

}  // namespace

const char* StateName(State state) {
  switch (state) {
    case State::kOff:
      return "off";
    case State::kLearning:
      return "learning";
    case State::kOk:
      return "ok";
    case State::kChanged:
      return "changed";
  }
  // Reached only by a value outside the enumerators.
  return "off";
}

std::vector<std::string> ChangesBeyond(const ViewDifference& d, const Settings& s) {
  std::vector<std::string> changes;
  if (d.shiftPx > s.maxShiftPx) {
    changes.push_back(common::Sprintf("shift %.0f px", d.shiftPx));
  }
  if (d.rotationDeg > s.maxRotationDeg) {
    changes.push_back(common::Sprintf("rotation %.1f deg", d.rotationDeg));
  }
  // Only a loss counts: 0.38 is a drop of 62 and exceeds a limit of 50, while a sharper picture
  // gives a negative drop and passes.
  if (-pct(d.sharpnessRatio) > s.maxSharpnessDropPct) {
    changes.push_back(common::Sprintf("sharpness %+.0f %%", pct(d.sharpnessRatio)));
  }
  // Brightness counts in both directions, unlike sharpness.
  if (std::abs(pct(d.brightnessRatio)) > s.maxBrightnessChangePct) {
    changes.push_back(common::Sprintf("brightness %+.0f %%", pct(d.brightnessRatio)));
  }
  if (d.coveredFraction * 100 > s.maxCoveredPct) {
    changes.push_back(common::Sprintf("covered %.0f %%", d.coveredFraction * 100));
  }
  return changes;
}

ViewGuard::ViewGuard(Settings settings, WallClock wall)
    : settings_(std::move(settings)),
      wall_(wall ? std::move(wall) : [] { return common::Clock::now(); }) {
  common::MutexLock lock(mu_);
  report_.state = settings_.enabled ? State::kLearning : State::kOff;
  if (settings_.enabled && !settings_.referencePath.empty()) {
    cv::Mat grey;
    try {
      grey = cv::imread(settings_.referencePath, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception&) {
      grey.release();  // an unreadable file: a new reference is taken
    }
    // A picture of another width, or with fewer than four pixel rows per cell row, is ignored; the
    // state stays at learning and the next reference replaces the file.
    if (!grey.empty() && grey.cols == kViewWidth && grey.rows >= kCellRows * 4) {
      storedGrey_ = grey;
      // Both Mats share the same pixels; releasing storedGrey_ later leaves this one intact.
      referencePicture_ = grey;
      report_.state = State::kOk;
    }
  }
}

std::optional<Event> ViewGuard::Offer(const cv::Mat& frame,
                                      std::chrono::steady_clock::time_point now) {
  if (!settings_.enabled || frame.empty()) {
    return std::nullopt;
  }
  // Skips the frame only while the next check is less than 120 s ahead. If the frame time jumps
  // far back, the old due time is ignored and checks go on at once.
  if (now < nextCheck_ && now + std::chrono::seconds(120) > nextCheck_) {
    return std::nullopt;
  }
  // Counted from this frame and not from the old due time, so a pause in the frames causes no
  // burst of checks. The floor of 0.05 s covers a zero or negative setting.
  nextCheck_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(std::max(0.05, settings_.checkSec)));
  const common::TimePoint wallNow = wall_();
  // Reads and clears the request in one step, so one made meanwhile is kept for the next check;
  // several before a check act as one.
  if (referenceRequested_.exchange(false)) {
    reference_ = {};
    storedGrey_.release();
    samples_.clear();
    failing_ = passing_ = 0;
    common::MutexLock lock(mu_);
    const bool wasChanged = report_.state == State::kChanged;
    report_.state = State::kLearning;
    report_.changes.clear();
    if (wasChanged) {
      report_.changedSeconds += std::chrono::duration<double>(wallNow - report_.since).count();
      report_.since = wallNow;
      return Event{Event::Kind::kRestored,
                   "View change ended: a new reference is being taken",
                   wallNow,
                   {},
                   "reference"};
    }
  }
  // The file holds no frame width, but shifts are measured in frame pixels, so the figures wait
  // for the first frame.
  if (reference_.empty() && !storedGrey_.empty()) {
    reference_ = FeaturesOfGrey(storedGrey_, frame.cols);
    storedGrey_.release();
  }
  if (reference_.empty()) {
    return learn(frame, wallNow);
  }
  return check(ExtractView(frame), wallNow, now);
}

std::optional<Event> ViewGuard::learn(const cv::Mat& frame, common::TimePoint now) {
  ViewFeatures f = ExtractView(frame);
  if (f.empty()) {
    return std::nullopt;
  }
  // medianOf reads all samples at the size of the first, so sizes must not mix.
  if (!samples_.empty() && samples_.front().size() != f.grey.size()) {
    samples_.clear();  // the frame size changed meanwhile
  }
  samples_.push_back(f.grey);
  if (static_cast<int>(samples_.size()) < kReferenceSamples) {
    return std::nullopt;
  }
  const cv::Mat grey = medianOf(samples_);
  samples_.clear();
  reference_ = FeaturesOfGrey(grey, frame.cols);
  std::string line = "View reference taken";
  // Written before the lock is taken, so readers do not wait for the disk. A failed write only
  // alters the line; the reference still serves from memory.
  storeReference(grey, line);
  {
    common::MutexLock lock(mu_);
    report_.state = State::kOk;
    report_.since = now;
    referencePicture_ = grey;
  }
  return Event{Event::Kind::kReferenceTaken, line, now, {}, ""};
}

void ViewGuard::storeReference(const cv::Mat& grey, std::string& line) {
  if (settings_.referencePath.empty()) {
    return;
  }
  // A new file beside the old, renamed over it: a cut leaves one whole file.
  const std::string temp = settings_.referencePath + ".tmp.png";
  bool written = false;
  try {
    // imwrite picks the format by the extension, hence the .png at the end of the temporary name.
    written = cv::imwrite(temp, grey);
  } catch (const cv::Exception&) {
    written = false;
  }
  std::error_code ec;
  if (written) {
    std::filesystem::rename(temp, settings_.referencePath, ec);
  }
  if (!written || ec) {
    std::filesystem::remove(temp, ec);
    line += common::Sprintf(" (not stored: cannot write %s)", settings_.referencePath.c_str());
    return;
  }
  line += ": " + settings_.referencePath;
}

std::optional<Event> ViewGuard::check(const ViewFeatures& live, common::TimePoint now,
                                      std::chrono::steady_clock::time_point at) {
  if (live.empty()) {
    return std::nullopt;
  }
  // The costly comparison runs before the lock.
  const ViewDifference d = CompareViews(reference_, live);
  std::vector<std::string> changes = ChangesBeyond(d, settings_);
  common::MutexLock lock(mu_);
  report_.last = d;
  ++report_.checks;
  if (!changes.empty()) {
    passing_ = 0;
    ++failing_;
    // Already announced: the report follows the latest amounts, but no second event is sent.
    if (report_.state == State::kChanged) {
      report_.changes = changes;
      return std::nullopt;
    }
    if (failing_ < kRaiseAfter) {
      return std::nullopt;
    }
    report_.state = State::kChanged;
    report_.since = now;
    changedAt_ = at;
    report_.changes = changes;
    ++report_.changedCount;
    std::string what;
    for (const std::string& c : changes) {
      what += (what.empty() ? "" : ", ") + c;
    }
    return Event{Event::Kind::kChanged, "View changed: " + what, now, changes, ""};
  }
  failing_ = 0;
  // passing_ counts only while changed, because the left side of the test ends it otherwise. A
  // failing check in between sets it back to zero.
  if (report_.state != State::kChanged || ++passing_ < kClearAfter) {
    return std::nullopt;
  }
  passing_ = 0;
  // In the frames' own time: a file's seconds of video, a camera's real ones.
  const double seconds = std::chrono::duration<double>(at - changedAt_).count();
  // Runs from the raising check to the clearing one: failing checks at 10, 11 and 12 s and clean
  // ones at 25, 26 and 27 s give 15 s.
  report_.changedSeconds += seconds;
  report_.state = State::kOk;
  report_.since = now;
  report_.changes.clear();
  return Event{Event::Kind::kRestored,
               common::Sprintf("View restored after %.0fs", seconds),
               now,
               {},
               "view"};
}

Report ViewGuard::Current() const {
  common::MutexLock lock(mu_);
  return report_;
}

cv::Mat ViewGuard::ReferencePicture() const {
  common::MutexLock lock(mu_);
  // Shares its pixels with the guard, so callers must not write into it. A new reference replaces
  // the Mat and leaves pictures already handed out unchanged.
  return referencePicture_;
}

}  // namespace viewguard
