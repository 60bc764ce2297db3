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
  std::vector<kalman::Tracker> pool;
  pool.reserve(tracked_.size() + lost_.size());
  std::move(tracked_.begin(), tracked_.end(), std::back_inserter(pool));
  std::move(lost_.begin(), lost_.end(), std::back_inserter(pool));
  tracked_.clear();
  lost_.clear();

  // 4. Predict every pool track once (or once per frame step of a gap) and
  //    take its predicted box.
  const std::vector<common::Box> poolBoxes =
      predictAll(pool, std::clamp<int64_t>(steps, 1, std::max<int64_t>(Buffer, 0) + 1));

  std::vector<char> matched(pool.size(), 0);
  auto correct = [&](size_t poolPos, size_t filtPos) {
    kalman::Tracker& t = pool[poolPos];
    t.Update(split.dets[filtPos]);
    matched[poolPos] = 1;
    result.DetToTrack[split.filtToGlobal[filtPos]] = t.ID;
    result.Tracked[t.ID] = t.GetCX();
  };

  // 5. First stage: high detections against the whole pool, IoU above MatchThresh.
  if (!pool.empty() && !split.highFiltIdx.empty()) {
    const iou::Matrix cost = costMatrix(select(split.dets, split.highFiltIdx), poolBoxes);
    for (const iou::Match& m : iou::GreedyMatchRowCol(cost, 1 - MatchThresh)) {
      correct(static_cast<size_t>(m.Col), split.highFiltIdx[m.Row]);
    }
  }

  // 6. Pool positions the first stage left over, ascending.
  std::vector<size_t> unmatchedPool;
  for (size_t i = 0; i < pool.size(); ++i) {
    if (!matched[i]) unmatchedPool.push_back(i);
  }

  // 7. Second stage: low detections against the leftover tracks, IoU above 0.5.
  if (!split.lowFiltIdx.empty() && !unmatchedPool.empty()) {
    const iou::Matrix cost =
        costMatrix(select(split.dets, split.lowFiltIdx), select(poolBoxes, unmatchedPool));
    for (const iou::Match& m : iou::GreedyMatchRowCol(cost, kSecondStageMaxCost)) {
      correct(unmatchedPool[m.Col], split.lowFiltIdx[m.Row]);
    }
  }

  // 8. An unmatched track's streak ends.
  for (size_t i = 0; i < pool.size(); ++i) {
    if (!matched[i]) pool[i].HitStreak = 0;
  }

  // 9. Distribute the pool: dropped after more than Buffer misses, lost
  //    after a miss, tracked when matched in this update.
  dropped_.clear();
  for (kalman::Tracker& t : pool) {
    if (t.TimeSinceUpd > Buffer) {
      dropped_.push_back(t.ID);
      continue;
    }
    (t.TimeSinceUpd > 0 ? lost_ : tracked_).push_back(std::move(t));
  }

  // 10. Report confirmed lost tracks.
  for (const kalman::Tracker& t : lost_) {
    if (t.HitStreak >= MinHits || t.Hits >= MinHits) {
      result.Tracked[t.ID] = t.GetCX();
      result.Lost[t.ID] = t.GetCX();
      result.LostCY[t.ID] = t.Filter.X[1];
    }
  }

  // 11. Every high detection still free starts a track, in input order.
  for (size_t pos : split.highFiltIdx) {
    const int g = split.filtToGlobal[pos];
    if (result.DetToTrack.contains(g)) continue;
    kalman::Tracker t = kalman::NewTracker(split.dets[pos], ids_->Take());
    result.DetToTrack[g] = t.ID;
    result.Tracked[t.ID] = t.GetCX();
    tracked_.push_back(std::move(t));
  }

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
