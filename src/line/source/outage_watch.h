// Outages of the video source: the intervals in which it delivered no
// frames while the service ran, kept as rows of the batch store's `outages`
// table so that a batch that ran through one says so.
//
// An outage begins when the frame loop finds that frames stopped: by the
// frame clock, when a live stream's reader has waited kStallSeconds or
// longer for a frame that does not come, whatever the read reports later
// ("stalled"); by a failed read of a live stream ("dropped", or "stalled"
// when the read waited kStallSeconds or longer before it failed); or when
// the source does not open at the first attempt at start-up ("startup"). It
// starts at the last frame read (at start-up: when the first open began).
// It ends at the first frame read again ("frames"), or when the service
// stops during it ("shutdown"). While it lasts the frame loop's waits and
// the retries report it still going on at most once a second, so that a
// run killed during an outage leaves the last moment it was known to last;
// the next start closes it there.
//
// Threads: the frame loop's thread only (the retries run on it too).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "line/batchstore/batchstore.h"
#include "shared/common/timefmt.h"

namespace source {

class OutageWatch {
 public:
  // A stream that sent nothing for at least this long is stalled: an
  // outage by the frame clock, and a failed read that waited this long is
  // a stall rather than a drop.
  static constexpr double kStallSeconds = 2.0;

  // What the status readers are shown.
  struct State {
    bool open = false;
    std::string reason;         // of the open outage
    common::TimePoint since{};  // start of the open outage
    int64_t outages = 0;        // outages begun since start-up
    double closedSeconds = 0;   // length of the closed ones since start-up
  };

  // `clock` reads the wall clock; empty means the system clock.
  explicit OutageWatch(batchstore::Store& store, std::function<common::TimePoint()> clock = {});
  OutageWatch(const OutageWatch&) = delete;
  OutageWatch& operator=(const OutageWatch&) = delete;

  // Frames stopped after `lastFrame` for `reason`. Does nothing while an
  // outage is open (a drop during a start-up outage stays one outage).
  void Begin(const std::string& reason, common::TimePoint lastFrame);
  // "dropped" or "stalled" for a read that failed at `failedAt` after the
  // last frame at `lastFrame`.
  [[nodiscard]] static const char* ReasonForFailedRead(common::TimePoint lastFrame,
                                                       common::TimePoint failedAt);
  // True when a reader that has waited on the source since `waitingSince`
  // (nullopt: it is not waiting on the source), with the last frame read at
  // `lastFrame`, has gone without a frame for kStallSeconds at `now`: both
  // the frame and the start of the wait are that old.
  [[nodiscard]] static bool IsStall(common::TimePoint lastFrame,
                                    std::optional<common::TimePoint> waitingSince,
                                    common::TimePoint now);
  // The frame clock, polled while the frame loop waits for a frame: a stall
  // (IsStall at the clock's now) begins a "stalled" outage at `lastFrame`;
  // an open outage is recorded as still going on (StillOut). True when an
  // outage began.
  bool NoFrameSince(common::TimePoint lastFrame, std::optional<common::TimePoint> waitingSince);
  // The retries' poll: records that the open outage still lasts, at most
  // once a second. Cheap when none is open.
  void StillOut();
  // A frame arrived at `at`: closes the open outage there ("frames") and
  // prints "Source back after 8.1s without frames (stalled)" on standard
  // output, with the outage's length and reason.
  void FrameArrived(common::TimePoint at);
  // The service stops: closes the open outage now ("shutdown").
  void Stop();

  [[nodiscard]] bool open() const { return state_.open; }
  [[nodiscard]] const State& state() const { return state_; }

 private:
  common::TimePoint now() const;
  void close(common::TimePoint end, const char* closedBy);

  batchstore::Store& store_;
  const std::function<common::TimePoint()> clock_;
  State state_;
  int64_t outageID_ = 0;  // the open outage's row; 0 when none or not written
  std::chrono::steady_clock::time_point lastSeenWrite_{};
};

}  // namespace source
