/*
 * Compares the centre of each tracked box with the centre stored for its track id, and sends a
 * track's first crossing to the event sink and into the returned list. Boards and chickens run
 * through the same pass with separate maps and sets, boards first. Positions are pruned by age,
 * but counted ids stay until they fall below the smallest live id, so a track that loses its
 * position still can't be counted twice. Chicken matches and counts also feed the two checks,
 * which judge a track once it is reported as ended.
 */
#include "line/counter/line_counter.h"

#include <algorithm>
#include <utility>

namespace counter {
namespace {

using counting_line::Crossing;
using counting_line::Crossings;
using counting_line::Point;
using counting_line::TrackClass;

Point centreOf(const common::Box& box) {
  return Point{(box.x1 + box.x2) * 0.5, (box.y1 + box.y2) * 0.5};
}

// Start and end share x and differ in y, so the segment is never of zero length.
counting_line::CountingLine verticalLine(int64_t lineX, const std::string& direction) {
  counting_line::CountingLine line;
  line.x = lineX;
  line.start = Point{static_cast<double>(lineX), 0};
  line.end = Point{static_cast<double>(lineX), 1};
  line.direction = counting_line::ParseDirection(direction);
  return line;
}

}  // namespace

// check_ takes the member direction_ because the parameter has already been moved from. log is
// moved only into picture_, which the class declares last, so check_ still receives it intact.
LineCounter::LineCounter(std::string direction, double pruneSec, double matchThresh,
                         TrackingCheck::LogFunc log, CrossingRules rules, bool predictGaps)
    : direction_(std::move(direction)),
      pruneSec_(pruneSec),
      rules_(rules),
      check_(direction_, matchThresh, log),
      picture_(rules.confirmFrames, predictGaps, std::move(log)) {}

bool LineCounter::crossed(TrackedEntry* entry, TrackStanding& standing, Point centre,
                          const Pass& pass) const {
  // Under the stricter rules the signed distance and the standing decide, and the stored centre
  // isn't used.
  if (rules_.active()) {
    return CountsUnderRules(standing, pass.line.SignedDistance(centre), pass.frameIdx,
                            pass.line.direction, rules_);
  }
  // Without an entry there is no earlier centre, so a first sighting never crosses.
  return entry != nullptr && CrossedLine(Point{entry->CX, entry->CY}, centre, pass.line);
}

template <typename OnCrossed, typename OnMatched>
void LineCounter::crossingPass(const Pass& pass, OnCrossed onCrossed, OnMatched onMatched) {
  for (int di = 0; di < static_cast<int>(pass.dets.boxes.size()); ++di) {
    const auto match = pass.dets.detToTrack.find(di);
    if (match == pass.dets.detToTrack.end()) {
      continue;  // no track: no test, no entry, no box
    }
    const int64_t tid = match->second;
    const common::Box& box = pass.dets.boxes[di];
    const Point centre = centreOf(box);
    const auto entry = pass.tracked.find(tid);
    TrackedEntry* previous = entry != pass.tracked.end() ? &entry->second : nullptr;
    // A working copy: the test may change it, and it reaches the map only with the new entry
    // below.
    TrackStanding standing = previous != nullptr ? previous->standing : TrackStanding{};
    // The test runs before the lookup in the counted set, so it is evaluated for counted tracks
    // too.
    if (crossed(previous, standing, centre, pass) && !pass.crossed.contains(tid)) {
      // Marked before the report: a crossing the store declines is never offered again.
      pass.crossed.insert(tid);
      onCrossed(tid, box);
    }
    // Must follow the test, or the centre would be compared with itself. With the line at 320 and
    // "rtl", centre 330 is stored on the first frame; the next frame tests 330 to 320, reports the
    // crossing and stores 320.
    pass.tracked[tid] = TrackedEntry{centre.x, centre.y, pass.frameTime, standing};
    onMatched(tid, box);
  }
}

Crossings LineCounter::ProcessDetections(const ClassDetections& talenan,
                                         const ClassDetections& ayam,
                                         const std::unordered_map<int64_t, double>& ayamLost,
                                         const counting_line::CountingLine& line, double frameTime,
                                         int64_t frameIdx, CrossingEvents& events,
                                         const std::unordered_map<int64_t, double>* ayamLostY) {
  Crossings crossings;
  // 1. Cutting boards first, so that a board closes the batch before any
  //    chicken of the same frame is counted. Only accepted boards are shown.
  crossingPass(
      Pass{talenan, talenanTracked_, talenanLineCrossed_, line, frameTime, frameIdx},
      [&](int64_t tid, const common::Box& box) {
        // A declined board leaves no crossing in the result, though its id is already marked as
        // counted.
        if (events.TalenanCrossed(tid)) {
          crossings.push_back(Crossing{TrackClass::kTalenan, tid, box, false});
        }
      },
      [](int64_t, const common::Box&) {});

  // 2. Chickens. Every first crossing is shown, whatever the store made of it.
  crossingPass(
      Pass{ayam, ayamTracked_, ayamLineCrossed_, line, frameTime, frameIdx},
      [&](int64_t tid, const common::Box& box) {
        const bool startedNew = events.AyamCrossed(tid, frameIdx);
        crossings.push_back(Crossing{TrackClass::kAyam, tid, box, startedNew});
        check_.Counted(tid, frameTime);
        picture_.Counted(frameTime);
      },
      [&](int64_t tid, const common::Box& box) {
        check_.Matched(tid, box);
        picture_.Matched(tid, box);
      });

  // 3. A confirmed lost chicken keeps a position to cross from when it is re-found.
  const double middleY = line.Middle().y;
  // Runs after the chicken pass, so these positions first matter on a later frame.
  for (const auto& [tid, x] : ayamLost) {
    double y = middleY;
    if (ayamLostY != nullptr) {
      if (const auto it = ayamLostY->find(tid); it != ayamLostY->end()) {
        y = it->second;
      }
    }
    // An existing entry wins: a chicken last seen at 310 and reported lost at 340 keeps 310, so
    // turning up at 300 is no crossing. Repeated lost reports don't renew the time either, so the
    // entry still ages out.
    ayamTracked_.try_emplace(tid, TrackedEntry{x, y, frameTime, TrackStanding{}});
  }
  return crossings;
}

Crossings LineCounter::ProcessDetections(const ClassDetections& talenan,
                                         const ClassDetections& ayam,
                                         const std::unordered_map<int64_t, double>& ayamLost,
                                         int64_t lineX, double frameTime, int64_t frameIdx,
                                         CrossingEvents& events) {
  return ProcessDetections(talenan, ayam, ayamLost, verticalLine(lineX, direction_), frameTime,
                           frameIdx, events);
}

void LineCounter::ChickenTracksEnded(const std::vector<int64_t>& trackIDs,
                                     const counting_line::CountingLine& line, double frameTime) {
  check_.Ended(trackIDs, line, frameTime);
  picture_.Ended(trackIDs, line, frameTime);
}

void LineCounter::ChickenTracksEnded(const std::vector<int64_t>& trackIDs, int64_t lineX,
                                     double frameTime) {
  ChickenTracksEnded(trackIDs, verticalLine(lineX, direction_), frameTime);
}

// With a limit of 300 and frameTime 1300.5, an entry from 1000.0 goes and one from 1000.5 stays.
// The counted sets are left alone.
void LineCounter::PruneStaleTracks(double frameTime) {
  const auto stale = [&](const auto& entry) { return frameTime - entry.second.Mono > pruneSec_; };
  std::erase_if(ayamTracked_, stale);
  std::erase_if(talenanTracked_, stale);
}

// The smallest live id itself is kept: with 8, id 5 goes and 8 stays. Passing a value above a live
// id would let that track be counted again.
void LineCounter::ForgetRetiredIDs(int64_t smallestLiveAyamID, int64_t smallestLiveTalenanID) {
  std::erase_if(ayamLineCrossed_, [&](int64_t id) { return id < smallestLiveAyamID; });
  std::erase_if(talenanLineCrossed_, [&](int64_t id) { return id < smallestLiveTalenanID; });
}

}  // namespace counter
