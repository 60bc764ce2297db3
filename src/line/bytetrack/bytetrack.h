// ByteTrack multi-object tracker for the objects of one class.
//
// Every Update predicts all live tracks one step, then associates in two
// stages: high-score detections against all live tracks by IoU with the
// predicted boxes (greedy, cheapest first), then low-score detections against
// the tracks left over, lost ones included. High-score detections that are
// still free start new tracks. A track that misses more than Buffer updates
// in a row is dropped for good.
//
// Usage: one instance per object class, made by New() and fed once per
// processed frame with that class's detections. Track ids come from the
// sequence the tracker is given (TrackIDs, track_ids.h): trackers that share
// one never report the same id.
//
// Threads: an instance is used from one thread at a time; Update takes no
// lock. Different instances may be used from different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "line/bytetrack/track_ids.h"
#include "line/kalman/kalman.h"
#include "shared/common/box.h"

namespace bytetrack {

// What one Update reports; a new set of maps on every call, owned by the caller.
struct UpdateResult {
  // Track id -> centre x, for every track matched or created in this update
  // (corrected centre, or the detection's centre for a new track) and every
  // confirmed lost track (its predicted centre).
  std::unordered_map<int64_t, double> Tracked;
  // Detection index into the boxes of this call -> id of the track it was
  // matched to or started.
  std::unordered_map<int, int64_t> DetToTrack;
  // Track id -> predicted centre x of every confirmed track that is lost
  // after this update.
  std::unordered_map<int64_t, double> Lost;
  // The same tracks' predicted centre y, for a counting line that is not vertical.
  std::unordered_map<int64_t, double> LostCY;
};

class ByteTracker {
 public:
  // The five settings, stored unchanged (no validation), and the id
  // sequence (a fresh one of its own when null); see New().
  ByteTracker(double highThresh, double lowThresh, double matchThresh, int64_t buffer,
              int64_t minHits, std::shared_ptr<TrackIDs> ids = nullptr);

  // Copying would report the same track ids from two instances.
  ByteTracker(const ByteTracker&) = delete;
  ByteTracker& operator=(const ByteTracker&) = delete;
  ByteTracker(ByteTracker&&) = default;
  ByteTracker& operator=(ByteTracker&&) = default;

  // One tracking step. scores[i] is the score of boxes[i]; a box without a
  // score (scores shorter than boxes) is ignored, extra scores are unused.
  // Never fails; degenerate or inverted boxes simply match nothing.
  // steps is the number of frame steps since the previous update (more than
  // one when frames were dropped, TRACK_PREDICT_GAPS): every track is
  // predicted that many times and counts that many missed updates, at most
  // Buffer + 1 (enough to drop any track that is not matched); below 1 is 1.
  [[nodiscard]] UpdateResult Update(const std::vector<common::Box>& boxes,
                                    const std::vector<double>& scores, int64_t steps = 1);

  // The smallest id among the tracked and lost tracks, or the sequence's
  // next id when there are none. Ids only grow, so an id below this is never
  // reported by this instance again.
  [[nodiscard]] int64_t SmallestLiveID() const;

  // The id the next new track would get (its sequence's PeekNext).
  [[nodiscard]] int64_t PeekNextID() const { return ids_->PeekNext(); }

  // Ids of the tracks the last Update dropped for good (more than Buffer
  // missed updates), in pool order; empty before the first Update. Valid
  // until the next Update.
  [[nodiscard]] const std::vector<int64_t>& DroppedIDs() const { return dropped_; }

  // The live tracks: matched or created in the last update, and lost for
  // 1 to Buffer updates. For diagnostics and tests; valid until the next Update.
  [[nodiscard]] const std::vector<kalman::Tracker>& TrackedTracks() const { return tracked_; }
  [[nodiscard]] const std::vector<kalman::Tracker>& LostTracks() const { return lost_; }

  // Settings as given to New(); every Update reads them afresh.
  double HighThresh;   // a kept detection scoring strictly above this is high
  double LowThresh;    // a detection is kept only if it scores strictly above this
  double MatchThresh;  // first-stage match needs IoU above this (1 - IoU < 1 - MatchThresh)
  int64_t Buffer;      // most missed updates in a row for which a track is kept
  int64_t MinHits;     // hits from which a lost track is reported

 private:
  std::vector<kalman::Tracker> tracked_;  // matched or created in the last update
  std::vector<kalman::Tracker> lost_;     // missed 1 to Buffer updates in a row
  std::vector<int64_t> dropped_;          // ids dropped by the last update
  std::shared_ptr<TrackIDs> ids_;         // never null
};

// A tracker with the given settings and no tracks. The service passes
// TrackHighThresh, TrackLowThresh, TrackMatchThresh, TrackBuffer and
// TrackMinHits of the configuration (defaults 0.5, 0.1, 0.8, 30, 3).
// ids: the sequence shared with the line's other tracker; null gives the
// tracker a sequence of its own.
[[nodiscard]] ByteTracker New(double highThresh, double lowThresh, double matchThresh,
                              int64_t buffer, int64_t minHits,
                              std::shared_ptr<TrackIDs> ids = nullptr);

}  // namespace bytetrack
