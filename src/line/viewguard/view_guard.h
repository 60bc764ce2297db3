// The guard on the camera's view: a reference view of the line, compared at
// a low rate with the live view, and the "view changed" state when the
// camera moved (shift or rotation of the fixed structures), lost sharpness
// (blur, a dirty or fogged lens), changed brightness (a lamp out) or is
// covered in part.
//
// The reference is the per-pixel median of a few checked frames (so the
// chickens riding by leave no trace), taken at the first start and again on
// request (the setup page), and stored as a grey PNG beside the database;
// a later start loads it. A check that finds a difference beyond a limit
// counts towards the state; kRaiseAfter such checks in a row raise it and
// kClearAfter clean ones in a row clear it, so a chicken passing close to
// the lens or a moment of flicker raises nothing.
//
//   ViewGuard guard(settings);
//   for each frame: if (auto e = guard.Offer(frame, at)) log(e->line);
//   readers: guard.Report();  the setup page: guard.RequestReference();
//
// Threads: Offer on one thread (the frame loop); Report and
// RequestReference on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "line/viewguard/view_compare.h"
#include "shared/common/mutex.h"
#include "shared/common/timefmt.h"

namespace viewguard {

struct Settings {
  bool enabled = true;
  double checkSec = 1;                 // seconds between checks
  double maxShiftPx = 6;               // frame pixels
  double maxRotationDeg = 1;           // degrees
  double maxSharpnessDropPct = 50;     // % below the reference's sharpness
  double maxBrightnessChangePct = 35;  // % above or below the reference's brightness
  double maxCoveredPct = 25;           // % of the picture covered
  std::string referencePath;           // the PNG file; empty: kept in memory only
};

// The figures a check may exceed, for the messages.
inline constexpr int kRaiseAfter = 3;
inline constexpr int kClearAfter = 3;
inline constexpr int kReferenceSamples = 5;

enum class State { kOff, kLearning, kOk, kChanged };
// "off", "learning", "ok", "changed".
[[nodiscard]] const char* StateName(State state);

// What a check found beyond the limits, as short texts with the amount
// ("shift 14 px", "rotation 3.0 deg", "sharpness -62 %", "brightness -48 %",
// "covered 40 %"); empty when the view is as the reference.
[[nodiscard]] std::vector<std::string> ChangesBeyond(const ViewDifference& d, const Settings& s);

struct Report {
  State state = State::kOff;
  std::vector<std::string> changes;  // while changed: what and how much (latest check)
  common::TimePoint since{};         // wall time the state began
  int64_t changedCount = 0;          // "view changed" states since start-up
  double changedSeconds = 0;         // length of the ended ones since start-up
  ViewDifference last;               // the latest check's figures
  int64_t checks = 0;                // checks made since start-up
};

// A change of state the service announces.
struct Event {
  enum class Kind { kReferenceTaken, kChanged, kRestored } kind;
  std::string line;                  // the console line
  common::TimePoint at{};            // wall time of the check
  std::vector<std::string> changes;  // kChanged: what changed
  std::string closedBy;              // kRestored: "view" (it returned) or "reference" (a new one)
};

class ViewGuard {
 public:
  using WallClock = std::function<common::TimePoint()>;

  // Loads the reference from settings.referencePath when the file is there
  // and readable; otherwise the first checks take one. `wall` stamps the
  // events; empty: the system's clock.
  explicit ViewGuard(Settings settings, WallClock wall = {});
  ViewGuard(const ViewGuard&) = delete;
  ViewGuard& operator=(const ViewGuard&) = delete;

  // Called with every frame and its time (the steady clock for a live
  // source; for a file, the video's own time, so that a file is checked as
  // if it played); checks it when a check is due (every settings.checkSec)
  // and returns the event that check caused, if any.
  std::optional<Event> Offer(const cv::Mat& frame, std::chrono::steady_clock::time_point at)
      EXCLUDES(mu_);

  // Takes a new reference from the next checks; the state clears.
  void RequestReference() { referenceRequested_ = true; }

  // The latest state. Thread-safe.
  [[nodiscard]] Report Current() const EXCLUDES(mu_);

  // The reference view (grey, kViewWidth wide); empty while none is taken.
  [[nodiscard]] cv::Mat ReferencePicture() const EXCLUDES(mu_);

  [[nodiscard]] const Settings& settings() const { return settings_; }

 private:
  std::optional<Event> learn(const cv::Mat& frame, common::TimePoint now) EXCLUDES(mu_);
  std::optional<Event> check(const ViewFeatures& live, common::TimePoint now,
                             std::chrono::steady_clock::time_point at) EXCLUDES(mu_);
  void storeReference(const cv::Mat& grey, std::string& line);

  // Fixed at construction.
  const Settings settings_;
  const WallClock wall_;

  // The frame loop's own (Offer's thread).
  std::chrono::steady_clock::time_point nextCheck_{};
  cv::Mat storedGrey_;  // loaded from the file, waiting for the first frame's width
  ViewFeatures reference_;
  std::vector<cv::Mat> samples_;                       // of the reference being taken
  int failing_ = 0;                                    // failing checks in a row
  int passing_ = 0;                                    // clean checks in a row while changed
  std::chrono::steady_clock::time_point changedAt_{};  // Offer's time of the raise
  std::atomic<bool> referenceRequested_{false};

  mutable common::Mutex mu_;
  Report report_ GUARDED_BY(mu_);
  cv::Mat referencePicture_ GUARDED_BY(mu_);
};

}  // namespace viewguard
