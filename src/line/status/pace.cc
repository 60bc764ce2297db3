/*
 * Keeps the rolling pace in a ring with one slot per second of the steady clock: a frame adds the
 * rise in the running count to its second's slot, then the slots still inside the window are
 * summed.
 */
#include "line/status/pace.h"

namespace status {

Pace PaceWindow::Frame(std::chrono::steady_clock::time_point t, int64_t countedSinceStart) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (!started_) {
    // Chickens counted before the first frame (none, unless the loop began
    // late) are not this window's.
    lastCounted_ = countedSinceStart;
    started_ = true;
  }
  // Adding the window before the second remainder keeps the index non-negative: second -1 gives -1
  // + 600 = 599.
  Second& slot = seconds_[static_cast<size_t>(((now % kPaceWindowSeconds) + kPaceWindowSeconds) %
                                              kPaceWindowSeconds)];
  if (slot.index != now) {
    slot = Second{now, 0};
  }
  if (countedSinceStart > lastCounted_) {
    slot.chickens += countedSinceStart - lastCounted_;
  }
  lastCounted_ = countedSinceStart;

  Pace pace;
  for (const Second& s : seconds_) {
    if (s.index >= 0 && s.index > now - kPaceWindowSeconds && s.index <= now) {
      ++pace.seenSeconds;
      pace.chickens += s.chickens;
    }
  }
  if (pace.seenSeconds >= kPaceMinSeenSeconds) {
    pace.perMinute =
        static_cast<double>(pace.chickens) * 60 / static_cast<double>(pace.seenSeconds);
  }
  return pace;
}

}  // namespace status
