/*
 * Issues ids from one atomic counter by compare-and-swap, so concurrent callers get distinct ids
 * until the cap kMaxTrackID is reached.
 */
#include "line/bytetrack/track_ids.h"

#include <algorithm>

namespace bytetrack {

using kalman::kMaxTrackID;

int64_t TrackIDs::Take() {
  int64_t current = last_.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the id returned below follows the value this call
  // replaced.
  while (!last_.compare_exchange_weak(current, std::min(current + 1, kMaxTrackID),
                                      std::memory_order_relaxed)) {
  }
  return std::min(current + 1, kMaxTrackID);
}

void TrackIDs::ReserveThrough(int64_t id) {
  // The sequence holds the last id issued; keep one id free above it.
  const int64_t target = std::min(id, kMaxTrackID - 1);
  int64_t current = last_.load(std::memory_order_relaxed);
  // Rechecked after each failure, so a concurrent Take that passed target is not undone.
  while (current < target &&
         !last_.compare_exchange_weak(current, target, std::memory_order_relaxed)) {
  }
}

int64_t TrackIDs::PeekNext() const {
  return std::min(last_.load(std::memory_order_relaxed) + 1, kMaxTrackID);
}

}  // namespace bytetrack
