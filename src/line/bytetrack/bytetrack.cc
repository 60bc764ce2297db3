#include "line/bytetrack/bytetrack.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "line/iou/iou.h"

namespace bytetrack {
namespace {

// Cost cut-off of the second stage: a low-score detection needs IoU above 0.5.
constexpr double kSecondStageMaxCost = 0.5;

// Detections of one update after the score split.
struct SplitDetections {
  std::vector<common::Box> dets;    // kept boxes, in input order
  std::vector<int> filtToGlobal;    // kept position -> input index
  std::vector<size_t> highFiltIdx;  // kept positions of high-score detections
  std::vector<size_t> lowFiltIdx;   // kept positions of low-score detections
};

SplitDetections splitByScore(const std::vector<common::Box>& boxes,
                             const std::vector<double>& scores, double lowThresh,
                             double highThresh) {
  SplitDetections out;
  // A box without a score cannot be judged and is left out.
  const size_t n = std::min(boxes.size(), scores.size());
  for (size_t i = 0; i < n; ++i) {
    const double s = scores[i];
    if (s <= lowThresh) continue;
    const size_t pos = out.dets.size();
    out.dets.push_back(boxes[i]);
    out.filtToGlobal.push_back(static_cast<int>(i));
    (s > highThresh ? out.highFiltIdx : out.lowFiltIdx).push_back(pos);
  }
  return out;
}

// 1 - IoU for every pair.
iou::Matrix costMatrix(const std::vector<common::Box>& dets,
                       const std::vector<common::Box>& trackBoxes) {
  iou::Matrix cost = iou::PairwiseIoU(dets, trackBoxes);
  for (auto& row : cost)
    for (double& v : row) v = 1 - v;
  return cost;
}

std::vector<common::Box> select(const std::vector<common::Box>& boxes,
                                const std::vector<size_t>& positions) {
  std::vector<common::Box> out;
  out.reserve(positions.size());
  for (size_t p : positions) out.push_back(boxes[p]);
  return out;
}

// Predicts every track `predictions` times; their predicted boxes, in order.
std::vector<common::Box> predictAll(std::vector<kalman::Tracker>& pool, int64_t predictions) {
  std::vector<common::Box> boxes;
  boxes.reserve(pool.size());
  for (kalman::Tracker& t : pool) {
    for (int64_t i = 0; i < predictions; ++i) {
      t.Predict();
    }
    boxes.push_back(t.GetState());
  }
  return boxes;
}

// The pool of one update: tracked tracks, then lost tracks, each in list
// order; both lists are left empty.
std::vector<kalman::Tracker> takePool(std::vector<kalman::Tracker>& tracked,
                                      std::vector<kalman::Tracker>& lost) {
  std::vector<kalman::Tracker> pool;
  pool.reserve(tracked.size() + lost.size());
  std::move(tracked.begin(), tracked.end(), std::back_inserter(pool));
  std::move(lost.begin(), lost.end(), std::back_inserter(pool));
  tracked.clear();
  lost.clear();
  return pool;
}

// The matching of one update: the detections, the pool with its predicted
// boxes, which pool tracks are matched so far, and the result being filled.
struct Association {
  const SplitDetections& split;
  UpdateResult& result;
  std::vector<kalman::Tracker> pool;
  std::vector<common::Box> poolBoxes;
  std::vector<char> matched;

  // Corrects pool track poolPos with kept detection filtPos and reports it.
  void correct(size_t poolPos, size_t filtPos) {
    kalman::Tracker& t = pool[poolPos];
    t.Update(split.dets[filtPos]);
    matched[poolPos] = 1;
    result.DetToTrack[split.filtToGlobal[filtPos]] = t.ID;
    result.Tracked[t.ID] = t.GetCX();
  }
};

// First stage: high detections against the whole pool, IoU above matchThresh.
void matchHigh(Association& a, double matchThresh) {
  if (!a.pool.empty() && !a.split.highFiltIdx.empty()) {
    const iou::Matrix cost = costMatrix(select(a.split.dets, a.split.highFiltIdx), a.poolBoxes);
    for (const iou::Match& m : iou::GreedyMatchRowCol(cost, 1 - matchThresh)) {
      a.correct(static_cast<size_t>(m.Col), a.split.highFiltIdx[m.Row]);
    }
  }
}

// Pool positions not matched so far, ascending.
std::vector<size_t> unmatchedPositions(const Association& a) {
  std::vector<size_t> unmatchedPool;
  for (size_t i = 0; i < a.pool.size(); ++i) {
    if (!a.matched[i]) unmatchedPool.push_back(i);
  }
  return unmatchedPool;
}

// Second stage: low detections against the leftover tracks, IoU above 0.5.
void matchLowToLeftover(Association& a, const std::vector<size_t>& unmatchedPool) {
  if (!a.split.lowFiltIdx.empty() && !unmatchedPool.empty()) {
    const iou::Matrix cost =
        costMatrix(select(a.split.dets, a.split.lowFiltIdx), select(a.poolBoxes, unmatchedPool));
    for (const iou::Match& m : iou::GreedyMatchRowCol(cost, kSecondStageMaxCost)) {
      a.correct(unmatchedPool[m.Col], a.split.lowFiltIdx[m.Row]);
    }
  }
}

// An unmatched track's streak ends.
void endUnmatchedStreaks(Association& a) {
  for (size_t i = 0; i < a.pool.size(); ++i) {
    if (!a.matched[i]) a.pool[i].HitStreak = 0;
  }
}

// Moves every pool track to dropped (its id, after more than buffer misses),
// lost (after a miss) or tracked (matched in this update), in pool order.
void distribute(std::vector<kalman::Tracker>& pool, int64_t buffer, std::vector<int64_t>& dropped,
                std::vector<kalman::Tracker>& lost, std::vector<kalman::Tracker>& tracked) {
  dropped.clear();
  for (kalman::Tracker& t : pool) {
    if (t.TimeSinceUpd > buffer) {
      dropped.push_back(t.ID);
      continue;
    }
    (t.TimeSinceUpd > 0 ? lost : tracked).push_back(std::move(t));
  }
}

// Reports the lost tracks with at least minHits hits (in a row or in all).
void reportConfirmedLost(const std::vector<kalman::Tracker>& lost, int64_t minHits,
                         UpdateResult& result) {
  for (const kalman::Tracker& t : lost) {
    if (t.HitStreak >= minHits || t.Hits >= minHits) {
      result.Tracked[t.ID] = t.GetCX();
      result.Lost[t.ID] = t.GetCX();
      result.LostCY[t.ID] = t.Filter.X[1];
    }
  }
}

// Every high detection still free starts a track, in input order.
void startNewTracks(const SplitDetections& split, TrackIDs& ids, UpdateResult& result,
                    std::vector<kalman::Tracker>& tracked) {
  for (size_t pos : split.highFiltIdx) {
    const int g = split.filtToGlobal[pos];
    if (result.DetToTrack.contains(g)) continue;
    kalman::Tracker t = kalman::NewTracker(split.dets[pos], ids.Take());
    result.DetToTrack[g] = t.ID;
    result.Tracked[t.ID] = t.GetCX();
    tracked.push_back(std::move(t));
  }
}

}  // namespace

ByteTracker::ByteTracker(double highThresh, double lowThresh, double matchThresh, int64_t buffer,
                         int64_t minHits, std::shared_ptr<TrackIDs> ids)
    : HighThresh(highThresh),
      LowThresh(lowThresh),
      MatchThresh(matchThresh),
      Buffer(buffer),
      MinHits(minHits),
      ids_(ids ? std::move(ids) : std::make_shared<TrackIDs>()) {}

ByteTracker New(double highThresh, double lowThresh, double matchThresh, int64_t buffer,
                int64_t minHits, std::shared_ptr<TrackIDs> ids) {
  return ByteTracker(highThresh, lowThresh, matchThresh, buffer, minHits, std::move(ids));
}

UpdateResult ByteTracker::Update(const std::vector<common::Box>& boxes,
                                 const std::vector<double>& scores, int64_t steps) {
  // 1. Fresh result maps.
  UpdateResult result;

  // 2. Split the detections by score (both comparisons strict).
  const SplitDetections split = splitByScore(boxes, scores, LowThresh, HighThresh);

  // 3. The pool: tracked tracks, then lost tracks, each in list order.
  Association a{split, result, takePool(tracked_, lost_), {}, {}};

  // 4. Predict every pool track once (or once per frame step of a gap) and
  //    take its predicted box.
  a.poolBoxes = predictAll(a.pool, std::clamp<int64_t>(steps, 1, std::max<int64_t>(Buffer, 0) + 1));
  a.matched.assign(a.pool.size(), 0);

  // 5 to 8. The two matching stages; an unmatched track's streak ends.
  matchHigh(a, MatchThresh);
  matchLowToLeftover(a, unmatchedPositions(a));
  endUnmatchedStreaks(a);

  // 9. Distribute the pool: dropped after more than Buffer misses, lost
  //    after a miss, tracked when matched in this update.
  distribute(a.pool, Buffer, dropped_, lost_, tracked_);

  // 10. Report confirmed lost tracks.
  reportConfirmedLost(lost_, MinHits, result);

  // 11. Every high detection still free starts a track, in input order.
  startNewTracks(split, *ids_, result, tracked_);

  // 12. Done.
  return result;
}

int64_t ByteTracker::SmallestLiveID() const {
  // Every live id was issued before, so it is below the next id.
  int64_t smallest = ids_->PeekNext();
  for (const kalman::Tracker& t : tracked_) smallest = std::min(smallest, t.ID);
  for (const kalman::Tracker& t : lost_) smallest = std::min(smallest, t.ID);
  return smallest;
}

}  // namespace bytetrack
