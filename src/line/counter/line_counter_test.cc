#include "line/counter/line_counter.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "line/drawing/drawing.h"

namespace counter {
namespace {

// Records every report in order; answers from a script.
class FakeEvents : public CrossingEvents {
 public:
  bool acceptBoards = true;
  bool startsNewBatch = false;
  std::vector<std::string> calls;

  bool TalenanCrossed(int64_t trackID) override {
    calls.push_back("talenan " + std::to_string(trackID));
    return acceptBoards;
  }
  bool AyamCrossed(int64_t trackID, int64_t frameIdx) override {
    calls.push_back("ayam " + std::to_string(trackID) + " @" + std::to_string(frameIdx));
    return startsNewBatch;
  }
};

struct Seen {
  int64_t tid;
  double cx;
};

// Detections of one class whose boxes are 20 wide around cx, 40..80 high,
// every one matched to the given track id.
ClassDetections detections(const std::vector<Seen>& seen) {
  ClassDetections d;
  for (const Seen& s : seen) {
    d.detToTrack[static_cast<int>(d.boxes.size())] = s.tid;
    d.boxes.push_back(common::Box{s.cx - 10, 40, s.cx + 10, 80});
  }
  return d;
}

class LineCounterTest : public ::testing::Test {
 protected:
  // One full frame as the frame loop runs it: the rule, then the overlay
  // built from its crossings.
  void frame(const std::vector<Seen>& ayam, const std::vector<Seen>& talenan = {},
             const std::unordered_map<int64_t, double>& lost = {}) {
    const ClassDetections boards = detections(talenan), chickens = detections(ayam);
    const counting_line::Crossings crossings =
        counter_.ProcessDetections(boards, chickens, lost, lineX_, time_, frameIdx_, events_);
    overlay_.Show(crossings, frameIdx_);
    overlay_.DrawTracks(image_, counting_line::TrackClass::kTalenan, boards.boxes,
                        boards.detToTrack);
    overlay_.DrawTracks(image_, counting_line::TrackClass::kAyam, chickens.boxes,
                        chickens.detToTrack);
    overlay_.BeforeStatusDisplay();
    pulsesAtDraw_ = {overlay_.linePulse(), overlay_.countPulse(), overlay_.batchPulse()};
    overlay_.popups() = drawing::DrawPopups(image_, overlay_.popups(), frameIdx_);
    overlay_.AfterStatusDisplay();
    ++frameIdx_;
    counter_.PruneStaleTracks(time_);
    time_ += 0.1;
  }
  // A frame on which the detector found nothing: no tracking, no test.
  void emptyFrame() {
    overlay_.BeforeStatusDisplay();
    pulsesAtDraw_ = {overlay_.linePulse(), overlay_.countPulse(), overlay_.batchPulse()};
    overlay_.AfterStatusDisplay();
    ++frameIdx_;
    counter_.PruneStaleTracks(time_);
    time_ += 0.1;
  }

  void useDirection(const char* direction) {
    counter_ = LineCounter(direction, 300);
    overlay_ = drawing::CrossingOverlay{};
  }

  LineCounter counter_{"rtl", 300};
  drawing::CrossingOverlay overlay_;
  FakeEvents events_;
  cv::Mat image_ = cv::Mat::zeros(200, 640, CV_8UC3);
  int64_t lineX_ = 320;
  int64_t frameIdx_ = 0;
  double time_ = 1'700'000'000.0;
  std::vector<int> pulsesAtDraw_;
};

TEST_F(LineCounterTest, CountsEachTrackOnceWhereItCrosses) {
  struct Case {
    const char* name;
    const char* direction;
    std::vector<double> centres;  // one track, one centre per frame
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"arrives on the line", "rtl", {330, 321, 320}, {"ayam 1 @2"}},
      {"passes the line", "rtl", {330, 320, 310, 300}, {"ayam 1 @1"}},
      {"first seen left never counted", "rtl", {310, 300, 290}, {}},
      {"left, then right, then back", "rtl", {310, 330, 315}, {"ayam 1 @2"}},
      {"starts on the line", "rtl", {320, 310, 300}, {}},
      {"wrong way", "rtl", {300, 330, 340}, {}},
      {"ltr counts left to right", "ltr", {300, 319.9, 320}, {"ayam 1 @2"}},
      {"ltr ignores right to left", "ltr", {330, 310}, {}},
      {"both counts once", "both", {330, 310, 330, 310}, {"ayam 1 @1"}},
      {"unknown word acts as rtl", "sideways", {300, 330, 310}, {"ayam 1 @2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDirection(c.direction);
    events_.calls.clear();
    frameIdx_ = 0;
    for (double cx : c.centres) {
      frame({{1, cx}});
    }
    EXPECT_EQ(events_.calls, c.wantCalls);
  }
}

TEST_F(LineCounterTest, ChickenCrossingMakesMarkerHighlightAndPulses) {
  frame({{7, 330}});
  events_.startsNewBatch = true;
  frame({{7, 315.6}});
  EXPECT_EQ(pulsesAtDraw_, (std::vector<int>{12, 15, 20}));
  ASSERT_EQ(overlay_.popups().size(), 1u);
  EXPECT_EQ(overlay_.popups()[0].Text, "+1");
  EXPECT_EQ(overlay_.popups()[0].X, 315 - 12);
  EXPECT_EQ(overlay_.popups()[0].Y, 60);
  EXPECT_EQ(overlay_.popups()[0].Born, 1);
  // Pulses count down once per frame and a later frame does not restart them.
  events_.startsNewBatch = false;
  frame({{7, 300}});
  EXPECT_EQ(pulsesAtDraw_, (std::vector<int>{11, 14, 19}));
  for (int i = 0; i < 11; ++i) emptyFrame();
  EXPECT_EQ(pulsesAtDraw_, (std::vector<int>{0, 3, 8}));
}

TEST_F(LineCounterTest, TwoChickensInOneFrameSetThePulsesOnce) {
  frame({{1, 330}, {2, 340}});
  frame({{1, 310}, {2, 300}});
  EXPECT_EQ(events_.calls, (std::vector<std::string>{"ayam 1 @1", "ayam 2 @1"}));
  EXPECT_EQ(overlay_.popups().size(), 2u);
  EXPECT_EQ(pulsesAtDraw_, (std::vector<int>{12, 15, 0}));
}

TEST_F(LineCounterTest, CuttingBoardsReachTheStoreBeforeChickensOfTheSameFrame) {
  frame({{1, 330}}, {{2, 330}});
  frame({{1, 310}}, {{2, 310}});
  EXPECT_EQ(events_.calls, (std::vector<std::string>{"talenan 2", "ayam 1 @1"}));
}

TEST_F(LineCounterTest, AcceptedBoardShowsBatchClosedEvenWithoutChickens) {
  // centre 15.7 from a line at 16 gives a marker 20 left of trunc(15.7): x = -5.
  lineX_ = 16;
  frame({}, {{5, 330}});
  frame({}, {{5, 15.7}});
  ASSERT_EQ(events_.calls, (std::vector<std::string>{"talenan 5"}));
  ASSERT_FALSE(overlay_.popups().empty());
  EXPECT_EQ(overlay_.popups().back().Text, "BATCH CLOSED");
  EXPECT_EQ(overlay_.popups().back().X, -5);
  EXPECT_EQ(pulsesAtDraw_[0], 12);  // line pulse
  EXPECT_EQ(pulsesAtDraw_[1], 0);   // count pulse belongs to chickens
}

TEST_F(LineCounterTest, DeclinedBoardIsNeverOfferedAgain) {
  events_.acceptBoards = false;
  frame({}, {{9, 330}});
  frame({}, {{9, 310}});
  EXPECT_EQ(pulsesAtDraw_[0], 0);
  EXPECT_TRUE(overlay_.popups().empty());
  events_.acceptBoards = true;
  frame({}, {{9, 330}});
  frame({}, {{9, 310}});
  EXPECT_EQ(events_.calls, (std::vector<std::string>{"talenan 9"}));
}

TEST_F(LineCounterTest, LostChickenCrossesFromItsPredictedPosition) {
  // Track 3 is first matched left of the line: no entry right of it exists,
  // so only the lost report (predicted right of the line) makes it countable.
  frame({}, {}, {{3, 340}});
  frame({{3, 300}});
  EXPECT_EQ(events_.calls, (std::vector<std::string>{"ayam 3 @1"}));
  // An existing entry is not overwritten by a lost report.
  frame({{4, 310}});
  frame({}, {}, {{4, 340}});
  frame({{4, 300}});
  EXPECT_EQ(events_.calls.size(), 1u);
}

TEST_F(LineCounterTest, DetectionsWithoutTrackAreNeitherTestedNorDrawn) {
  ClassDetections untracked;
  untracked.boxes = {common::Box{300, 40, 340, 80}};
  const counting_line::Crossings crossings =
      counter_.ProcessDetections({}, untracked, {}, lineX_, time_, 0, events_);
  overlay_.Show(crossings, 0);
  overlay_.DrawTracks(image_, counting_line::TrackClass::kAyam, untracked.boxes,
                      untracked.detToTrack);
  EXPECT_EQ(cv::countNonZero(image_.reshape(1)), 0);
  EXPECT_EQ(counter_.trackedEntries(), 0u);
}

TEST_F(LineCounterTest, HighlightedBoxIsGreenForTwelveFrames) {
  frame({{1, 330}});
  int greenFrames = 0;
  for (int i = 0; i < 14; ++i) {
    image_.setTo(cv::Scalar::all(0));
    frame({{1, 310}});
    // The left edge of the box (x 300) in cGreen as B, G, R.
    if (image_.at<cv::Vec3b>(60, 300) == cv::Vec3b(100, 220, 80)) ++greenFrames;
  }
  EXPECT_EQ(greenFrames, 12);
}

TEST_F(LineCounterTest, PruneRemovesOnlyEntriesStrictlyOlderThanTheLimit) {
  counter_ = LineCounter("rtl", 300);
  counter_.ProcessDetections({}, detections({{1, 330}}), {}, lineX_, 1000.0, 0, events_);
  counter_.ProcessDetections({}, detections({{2, 330}}), {}, lineX_, 1000.5, 0, events_);
  counter_.PruneStaleTracks(1300.5);
  EXPECT_EQ(counter_.trackedEntries(), 1u);  // 300.5 s old removed, exactly 300 s kept
  // The pruned track has no previous position any more: it cannot cross.
  counter_.ProcessDetections({}, detections({{1, 300}, {2, 300}}), {}, lineX_, 1300.6, 1, events_);
  EXPECT_EQ(events_.calls, (std::vector<std::string>{"ayam 2 @1"}));
}

// The tracking check sees the chicken tracks of the crossing pass: a track
// broken at the line, a counted one, and a cutting board, which it ignores.
// Reporting the ended tracks changes nothing the counter reports or draws.
TEST_F(LineCounterTest, TrackingCheckFollowsChickenTracksAndChangesNoCount) {
  std::vector<std::string> withCheck, withoutCheck;
  for (const bool reportEnded : {true, false}) {
    SCOPED_TRACE(reportEnded ? "ended tracks reported" : "not reported");
    counter_ = LineCounter("rtl", 300);
    overlay_ = drawing::CrossingOverlay{};
    events_.calls.clear();
    frameIdx_ = 0;
    const auto ended = [&](std::vector<int64_t> ids) {
      if (reportEnded) counter_.ChickenTracksEnded(ids, lineX_, time_);
    };
    frame({{1, 400}, {3, 340}}, {{9, 330}});
    frame({{1, 360}, {3, 310}}, {{9, 310}});
    frame({{1, 330}});
    frame({{2, 315}});  // track 1 is lost; 2 carries on past the line
    frame({{2, 290}});
    ended({1, 9});
    frame({{2, 250}});
    ended({2, 3});
    std::vector<std::string>& seen = reportEnded ? withCheck : withoutCheck;
    seen = events_.calls;
    for (const drawing::Popup& p : overlay_.popups()) seen.push_back(p.Text);
    if (reportEnded) {
      const TrackingFigures f = counter_.trackingFigures();
      EXPECT_EQ(f.EndedNearLine, 1);
      EXPECT_EQ(f.BegunBeyondLine, 1);
      EXPECT_EQ(f.CountedAyam, 1);
      EXPECT_DOUBLE_EQ(f.MatchThresh, 0.8);
    }
  }
  EXPECT_EQ(withCheck, withoutCheck);
  EXPECT_EQ(withCheck, (std::vector<std::string>{"talenan 9", "ayam 3 @1", "BATCH CLOSED", "+1"}));
}

TEST_F(LineCounterTest, RetiredIDsAreForgottenButLiveOnesStayCounted) {
  frame({{5, 330}, {8, 330}});
  frame({{5, 310}, {8, 310}});
  ASSERT_EQ(counter_.countedIDs(), 2u);
  counter_.ForgetRetiredIDs(/*smallestLiveAyamID=*/8, /*smallestLiveTalenanID=*/100);
  EXPECT_EQ(counter_.countedIDs(), 1u);
  frame({{8, 330}});
  frame({{8, 310}});
  EXPECT_EQ(events_.calls.size(), 2u);  // 8 is still live and still counted once
}

}  // namespace
}  // namespace counter
