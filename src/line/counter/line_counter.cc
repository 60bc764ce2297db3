#include "line/counter/line_counter.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "shared/common/strfmt.h"

namespace counter {
namespace {

double centreX(const common::Box& box) { return (box.x1 + box.x2) * 0.5; }

void countDown(std::unordered_map<int64_t, int>& flash) {
  for (auto it = flash.begin(); it != flash.end();) {
    it = --it->second <= 0 ? flash.erase(it) : std::next(it);
  }
}

void countDown(int& pulse) {
  if (pulse > 0) {
    --pulse;
  }
}

}  // namespace

LineCounter::LineCounter(std::string direction, double pruneSec, double matchThresh,
                         TrackingCheck::LogFunc log)
    : direction_(std::move(direction)),
      pruneSec_(pruneSec),
      check_(direction_, matchThresh, std::move(log)) {}

template <typename OnCrossed, typename OnMatched>
void LineCounter::crossingPass(const ClassDetections& dets, EntryMap& tracked,
                               std::unordered_set<int64_t>& crossed, int64_t lineX,
                               double frameTime, OnCrossed onCrossed, OnMatched onMatched) {
  for (int di = 0; di < static_cast<int>(dets.boxes.size()); ++di) {
    const auto match = dets.detToTrack.find(di);
    if (match == dets.detToTrack.end()) {
      continue;  // no track: no test, no entry, no box
    }
    const int64_t tid = match->second;
    const common::Box& box = dets.boxes[di];
    const double cx = centreX(box);
    const auto entry = tracked.find(tid);
    if (entry != tracked.end() && drawing::CrossedLine(entry->second.CX, cx, lineX, direction_) &&
        !crossed.contains(tid)) {
      // Marked before the report: a crossing the store declines is never offered again.
      crossed.insert(tid);
      onCrossed(tid, cx, box);
    }
    tracked[tid] = TrackedEntry{cx, frameTime};
    onMatched(tid, box);
  }
}

void LineCounter::ProcessDetections(const ClassDetections& talenan, const ClassDetections& ayam,
                                    const std::unordered_map<int64_t, double>& ayamLost,
                                    int64_t lineX, double frameTime, int64_t frameIdx,
                                    CrossingEvents& events, cv::Mat& frame) {
  // 1. Cutting boards first, so that a board closes the batch before any
  //    chicken of the same frame is counted.
  crossingPass(
      talenan, talenanTracked_, talenanLineCrossed_, lineX, frameTime,
      [&](int64_t tid, double cx, const common::Box& box) {
        if (!events.TalenanCrossed(tid)) {
          return;
        }
        talenanCrossFlash_[tid] = kHighlightFrames;
        popups_.push_back(drawing::Popup{static_cast<int>(cx) - 20,
                                         static_cast<int>((box.y1 + box.y2) * 0.5), frameIdx,
                                         "BATCH CLOSED"});
        batchClosedFrame_ = true;
      },
      [](int64_t, const common::Box&) {});

  // 2. Chickens. Marker, highlight and log row follow every first crossing,
  //    whatever the store made of it.
  bool ayamCrossedFrame = false;
  crossingPass(
      ayam, ayamTracked_, ayamLineCrossed_, lineX, frameTime,
      [&](int64_t tid, double cx, const common::Box& box) {
        const bool startedNew = events.AyamCrossed(tid, frameIdx);
        ayamCrossFlash_[tid] = kHighlightFrames;
        popups_.push_back(drawing::Popup{
            static_cast<int>(cx) - 12, static_cast<int>((box.y1 + box.y2) * 0.5), frameIdx, "+1"});
        ayamCrossedFrame = true;
        if (startedNew) {
          batchStartedFrame_ = true;
        }
        check_.Counted(tid, frameTime);
      },
      [&](int64_t tid, const common::Box& box) { check_.Matched(tid, box); });

  // 3. A confirmed lost chicken keeps a position to cross from when it is re-found.
  for (const auto& [tid, x] : ayamLost) {
    ayamTracked_.try_emplace(tid, TrackedEntry{x, frameTime});
  }

  // 4, 5. Boxes: chickens drawn over cutting boards.
  drawBoxes(talenan, talenanCrossFlash_, drawing::cTalenanBox, "TALENAN %lld", frame);
  drawBoxes(ayam, ayamCrossFlash_, drawing::cAyamBox, "ID %lld", frame);

  // 6.
  if (ayamCrossedFrame) {
    linePulse_ = kLinePulseFrames;
    countPulse_ = kCountPulseFrames;
  }
}

void LineCounter::drawBoxes(const ClassDetections& dets, const FlashMap& flash, drawing::Color base,
                            const char* labelFormat, cv::Mat& frame) const {
  for (int di = 0; di < static_cast<int>(dets.boxes.size()); ++di) {
    const auto match = dets.detToTrack.find(di);
    if (match == dets.detToTrack.end()) {
      continue;
    }
    const int64_t tid = match->second;
    const common::Box& box = dets.boxes[di];
    const int x1 = static_cast<int>(box.x1), y1 = static_cast<int>(box.y1);
    const int x2 = static_cast<int>(box.x2), y2 = static_cast<int>(box.y2);
    const auto countdown = flash.find(tid);
    const bool highlighted = countdown != flash.end() && countdown->second > 0;
    const drawing::Color colour = highlighted ? drawing::cGreen : base;
    cv::rectangle(frame, cv::Point(std::min(x1, x2), std::min(y1, y2)),
                  cv::Point(std::max(x1, x2), std::max(y1, y2)), drawing::ToScalar(colour),
                  highlighted ? 3 : 2, cv::LINE_AA);
    drawing::DrawPill(frame, common::Sprintf(labelFormat, static_cast<long long>(tid)), x1, y1 - 4,
                      colour);
  }
}

void LineCounter::BeforeStatusDisplay() {
  if (batchClosedFrame_) {
    linePulse_ = kLinePulseFrames;
  }
  if (batchStartedFrame_) {
    batchPulse_ = kBatchPulseFrames;
  }
  batchClosedFrame_ = false;
  batchStartedFrame_ = false;
}

void LineCounter::AfterStatusDisplay() {
  countDown(ayamCrossFlash_);
  countDown(talenanCrossFlash_);
  countDown(linePulse_);
  countDown(countPulse_);
  countDown(batchPulse_);
}

void LineCounter::ChickenTracksEnded(const std::vector<int64_t>& trackIDs, int64_t lineX,
                                     double frameTime) {
  check_.Ended(trackIDs, lineX, frameTime);
}

void LineCounter::PruneStaleTracks(double frameTime) {
  const auto stale = [&](const auto& entry) { return frameTime - entry.second.Mono > pruneSec_; };
  std::erase_if(ayamTracked_, stale);
  std::erase_if(talenanTracked_, stale);
}

void LineCounter::ForgetRetiredIDs(int64_t smallestLiveAyamID, int64_t smallestLiveTalenanID) {
  std::erase_if(ayamLineCrossed_, [&](int64_t id) { return id < smallestLiveAyamID; });
  std::erase_if(talenanLineCrossed_, [&](int64_t id) { return id < smallestLiveTalenanID; });
}

}  // namespace counter
