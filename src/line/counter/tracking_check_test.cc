/*
 * Feeds made-up tracks through TrackingCheck and compares the figures and the logged lines with
 * worked values. The fixture's track helper plays the tracker's part for one track: it matches
 * each centre, counts the track if asked, then ends it. The helpers broken and counted build on it
 * to produce tracks in bulk at a given time. Logged lines gather in lines_, so a test can tell how
 * many warnings came and what they said.
 */
#include "line/counter/tracking_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace counter {
namespace {

constexpr int64_t kLineX = 320;
constexpr double kWidth = 20;  // every box; the band is 300..340

// The box is centred on cx, so the centre that Matched works out is cx again. The heights are
// arbitrary, as a vertical line looks at x alone.
common::Box boxAt(double cx) { return {cx - kWidth / 2, 40, cx + kWidth / 2, 80}; }

// One track from its first to its last match.
struct Path {
  std::vector<double> centres;
  bool counted = false;  // counted at its last centre
};

class TrackingCheckTest : public ::testing::Test {
 protected:
  void useDirection(const char* direction, double matchThresh = 0.8) {
    // Assigning a new check drops the followed tracks, totals and warning state together; lines_
    // and nextID_ carry on.
    check_ = TrackingCheck(direction, matchThresh,
                           [this](const std::string& line) { lines_.push_back(line); });
  }
  // Follows the track to its end; returns its id.
  int64_t track(const Path& p, double now) {
    const int64_t id = nextID_++;
    for (double cx : p.centres) check_.Matched(id, boxAt(cx));
    // Must come before Ended, which removes the track; a track not yet marked would be judged as
    // uncounted.
    if (p.counted) check_.Counted(id, now);
    check_.Ended({id}, kLineX, now);
    return id;
  }
  // n tracks broken at the line: ended uncounted before it, begun just past it.
  void broken(int n, double now) {
    for (int i = 0; i < n; ++i) {
      // Starts 80 from the line, outside the band of 20, and stops 10 before it: one ended track.
      // The next one starts 5 past the line and stops 170 away: one begun track.
      track({{400, 360, 330}}, now);
      track({{315, 250, 150}}, now);
    }
  }
  void counted(int n, double now) {
    // Starts 80 before the line and stops 120 past it, both outside the band, so it adds to the
    // counted figure alone.
    for (int i = 0; i < n; ++i) track({{400, 330, 310, 200}, true}, now);
  }

  std::vector<std::string> lines_;
  TrackingCheck check_{"rtl", 0.8, [this](const std::string& line) { lines_.push_back(line); }};
  int64_t nextID_ = 1;
};

TEST_F(TrackingCheckTest, CountsTracksThatBreakWithinTheBand) {
  struct Case {
    const char* name;
    const char* direction;
    Path path;
    int64_t wantEnded, wantBegun;
  } cases[] = {
      {"passes and is counted", "rtl", {{620, 400, 330, 310, 100, 5}, true}, 0, 0},
      {"ends before the line uncounted", "rtl", {{600, 400, 325}}, 1, 0},
      {"ends at the band's edge", "rtl", {{600, 400, 340}}, 1, 0},
      {"ends just outside the band", "rtl", {{600, 400, 340.5}}, 0, 0},
      {"ends far from the line (taken off the belt)", "rtl", {{600, 500}}, 0, 0},
      {"counted, then ends in the band", "rtl", {{600, 330, 310}, true}, 0, 0},
      {"begins past the line in the band", "rtl", {{315, 250, 100}}, 0, 1},
      {"begins on the line: past it for rtl", "rtl", {{320, 250, 100}}, 0, 1},
      {"begins before the line in the band", "rtl", {{335, 310, 100}, true}, 0, 0},
      {"begins past the line far from it", "rtl", {{250, 100}}, 0, 0},
      {"one frame at the line, before it", "rtl", {{325}}, 1, 0},
      {"one frame at the line, past it", "rtl", {{315}}, 1, 1},
      {"ltr: begins right of the line in the band", "ltr", {{330, 400, 600}}, 0, 1},
      {"ltr: begins left of the line in the band", "ltr", {{310, 330, 600}, true}, 0, 0},
      {"both: begins in the band on either side", "both", {{330, 400, 600}, true}, 0, 1},
      {"unknown word acts as rtl", "sideways", {{315, 250, 100}}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDirection(c.direction);
    track(c.path, 1000);
    const TrackingFigures f = check_.Figures();
    EXPECT_EQ(f.EndedNearLine, c.wantEnded);
    EXPECT_EQ(f.BegunBeyondLine, c.wantBegun);
    EXPECT_EQ(f.CountedAyam, c.path.counted ? 1 : 0);
    EXPECT_EQ(f.EndedNearLineTotal, c.wantEnded);
    EXPECT_EQ(check_.followedTracks(), 0u);
    // A case adds at most one to either figure, which is below kMinBroken.
    EXPECT_TRUE(lines_.empty());
  }
}

TEST_F(TrackingCheckTest, OnlyEndedTracksAreJudged) {
  check_.Matched(1, boxAt(325));
  check_.Ended({2, 3}, kLineX, 1000);  // ids it never saw
  EXPECT_EQ(check_.Figures().EndedNearLine, 0);
  EXPECT_EQ(check_.followedTracks(), 1u);
  check_.Ended({1}, kLineX, 1001);
  EXPECT_EQ(check_.Figures().EndedNearLine, 1);
  EXPECT_EQ(check_.followedTracks(), 0u);
}

TEST_F(TrackingCheckTest, LineNamesTheFiguresAndTheSettingToTry) {
  counted(7, 1000);
  // Both figures reach 4, one short of kMinBroken, although 4 is far above 5 % of 7.
  broken(4, 1000);
  EXPECT_TRUE(lines_.empty()) << "fewer than five broken tracks";
  broken(1, 1010);
  // Logged as the fifth first half ends, before its second half has ended.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "Tracking check: 5 chicken tracks ended near the line uncounted, 4 began just past "
            "it, 7 chickens counted in the last 10 min; tracks break at the line, so chickens "
            "may be missed or counted twice: try TRACK_MATCH_THRESH=0.70 (now 0.80)");
  const TrackingFigures f = check_.Figures();
  EXPECT_EQ(f.Warnings, 1);
  EXPECT_EQ(f.CountedAyam, 7);
  EXPECT_DOUBLE_EQ(f.SuggestedMatchThresh, 0.7);
  EXPECT_DOUBLE_EQ(f.WindowSec, 600);
}

TEST_F(TrackingCheckTest, LineNeedsMoreThanASmallShareOfTheCounted) {
  counted(120, 1000);
  broken(6, 1000);  // 5 % of 120: not more
  EXPECT_TRUE(lines_.empty());
  // The first half makes 7 ended tracks against a limit of 0.05 * 120 = 6 and logs; the second
  // half falls under the once-per-window limit.
  broken(1, 1001);
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(TrackingCheckTest, AtMostOneLinePerWindow) {
  broken(5, 1000);
  ASSERT_EQ(lines_.size(), 1u);
  // Only 300 seconds after the first line, so it is held back while the figures still grow.
  broken(5, 1300);
  EXPECT_EQ(lines_.size(), 1u);
  // Ten minutes after the first line: the window holds the 5 of 1300 and this one.
  broken(1, 1600);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[1].find("6 chicken tracks ended"), std::string::npos) << lines_[1];
  EXPECT_EQ(check_.Figures().EndedNearLineTotal, 11);
}

TEST_F(TrackingCheckTest, BrokenTracksLeaveTheWindowAfterTenMinutes) {
  broken(4, 1000);
  // Time 1660 has slice index 27, so the oldest slice that counts is 18 and the four in slice 16
  // are gone.
  broken(1, 1000 + 660);  // the first four are out of the window by now
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(check_.Figures().EndedNearLine, 1);
  EXPECT_EQ(check_.Figures().EndedNearLineTotal, 5);
  // The track from 1660 is still in the window, so the fourth first half here makes five and logs.
  broken(4, 1000 + 700);
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(TrackingCheckTest, WallClockSetBackDoesNotSilenceTheCheck) {
  broken(5, 100000);
  ASSERT_EQ(lines_.size(), 1u);
  // The earlier time lifts the warning limit, and the slice of 100000 (index 1666) now lies after
  // the current one (833), so the figure below is 5 and not 10.
  broken(5, 50000);  // an hour and more earlier: a new window
  EXPECT_EQ(lines_.size(), 2u);
  EXPECT_EQ(check_.Figures().EndedNearLine, 5);
}

TEST_F(TrackingCheckTest, AtTheLowestSettingItPointsAtTheCamera) {
  // The suggestion for 0.5 is 0.5 again, not lower, so the message takes its other wording.
  useDirection("rtl", 0.5);
  broken(5, 1000);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("TRACK_MATCH_THRESH is 0.50 already: check the camera's focus"),
            std::string::npos)
      << lines_[0];
}

TEST(TrackingCheckSuggestion, TenthLowerOnAFiveHundredthsStepNotBelowHalf) {
  // 0.72 shows the rounding down: 0.62 * 20 = 12.4, floored to 12, gives 0.6. 0.3 is already below
  // the floor and stays as it is.
  struct Case {
    double current, want;
  } cases[] = {{0.85, 0.75}, {0.8, 0.7},   {0.75, 0.65}, {0.72, 0.6},
               {0.7, 0.6},   {0.65, 0.55}, {0.6, 0.5},   {0.55, 0.5},
               {0.5, 0.5},   {0.3, 0.3},   {1.0, 0.9},   {std::nan(""), 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_DOUBLE_EQ(TrackingCheck::SuggestedMatchThresh(c.current), c.want);
  }
}

}  // namespace
}  // namespace counter
