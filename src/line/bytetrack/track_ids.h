// The sequence of track ids that a line's trackers draw from. The frame loop's
// two trackers (chickens, cutting boards) share one, so that their ids never
// collide; `counter tune`'s replays each have their own. Ids start at 1 and
// only grow; the service raises a new sequence above the ids a resumed batch
// holds (ReserveThrough) before the first frame.
//
// Threads: every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "line/kalman/kalman.h"

namespace bytetrack {

class TrackIDs {
 public:
  // Takes the next id: 1 first, then 2, ...; kalman::kMaxTrackID once that
  // is reached (ids are no longer unique then; the store refuses to resume a
  // batch that would bring the sequence near it).
  [[nodiscard]] int64_t Take();

  // Raises the sequence so that the next id is at least id + 1; never lowers
  // it. kMaxTrackID cannot be followed by a larger id: reserving it or
  // anything above makes kMaxTrackID itself the next id.
  void ReserveThrough(int64_t id);

  // The id the next Take would give, without taking it.
  [[nodiscard]] int64_t PeekNext() const;

 private:
  std::atomic<int64_t> last_{0};  // the last id issued; 0: none yet
};

}  // namespace bytetrack
