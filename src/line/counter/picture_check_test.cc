#include "line/counter/picture_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace counter {
namespace {

// The vertical line at x 320 on a 640 x 360 picture.
counting_line::CountingLine line320() {
  counting_line::CountingLine line;
  line.x = 320;
  return line;
}

common::Box boxAt(double cx, double cy = 180, double w = 40) {
  return common::Box{cx - w / 2, cy - 20, cx + w / 2, cy + 20};
}

class PictureCheckTest : public ::testing::Test {
 protected:
  void make(int64_t confirmFrames, bool predictGaps) {
    check_ = PictureCheck(confirmFrames, predictGaps,
                          [this](const std::string& line) { lines_.push_back(line); });
    check_.FrameSize(640, 360);
  }
  // A track matched `matches` times at (cx, cy), then dropped.
  void track(int64_t id, int matches, double cx, double cy = 180) {
    for (int i = 0; i < matches; ++i) check_.Matched(id, boxAt(cx, cy));
    check_.Ended({id}, line320(), now_);
  }
  PictureCheck check_{0, false, {}};
  std::vector<std::string> lines_;
  double now_ = 1'700'000'000;
};

// Which faults the check recognises, by the tracks and gaps it is shown.
TEST_F(PictureCheckTest, RecognisesFragmentsFalseBlobsAndDroppedFrames) {
  struct Case {
    const char* name;
    int64_t confirmFrames;
    bool predictGaps;
    int fragments;   // two-frame tracks ending 10 px from the line
    int blobs;       // one-frame tracks 200 px from the line
    int edgeBlobs;   // one-frame tracks at the picture's edge
    int longTracks;  // tracks of 20 frames that end near the line
    int gapFrames;   // of 40 frames
    std::vector<std::string> wantAdvice;
  } cases[] = {
      {"clean picture", 0, false, 0, 0, 0, 10, 0, {}},
      {"fragments", 0, false, 6, 0, 0, 0, 0, {"TRACK_CONFIRM_FRAMES=3 with"}},
      {"few fragments", 0, false, 4, 0, 0, 0, 0, {}},
      {"fragments, confirmation on", 3, false, 6, 0, 0, 0, 0, {}},
      {"false blobs", 0, false, 0, 5, 0, 0, 0, {"false blobs"}},
      {"edge tracks are no false blobs", 0, false, 0, 0, 8, 0, 0, {}},
      {"long tracks near the line are no fragments", 0, false, 0, 0, 0, 8, 0, {}},
      {"dropped frames", 0, false, 0, 0, 0, 0, 6, {"TRACK_PREDICT_GAPS=true"}},
      {"dropped frames, predicted", 0, true, 0, 0, 0, 0, 6, {}},
      {"a gap now and then", 0, false, 0, 0, 0, 0, 2, {}},
      {"all three",
       0,
       false,
       6,
       5,
       0,
       0,
       6,
       {"TRACK_CONFIRM_FRAMES=3 with", "false blobs", "TRACK_PREDICT_GAPS=true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    make(c.confirmFrames, c.predictGaps);
    int64_t id = 1;
    for (int i = 0; i < c.fragments; ++i) track(id++, 2, 330);
    for (int i = 0; i < c.blobs; ++i) track(id++, 1, 520);
    for (int i = 0; i < c.edgeBlobs; ++i) track(id++, 1, 630);
    for (int i = 0; i < c.longTracks; ++i) track(id++, 20, 325);
    for (int f = 0; f < 40; ++f) check_.FrameSteps(f < c.gapFrames ? 3 : 1, now_);
    ASSERT_EQ(lines_.size(), c.wantAdvice.size());
    for (size_t i = 0; i < lines_.size(); ++i) {
      EXPECT_NE(lines_[i].find(c.wantAdvice[i]), std::string::npos) << lines_[i];
      EXPECT_EQ(lines_[i].rfind("Picture check: ", 0), 0u) << lines_[i];
    }
  }
}

// Once per window of ten minutes; a new window may log again.
TEST_F(PictureCheckTest, OneLineOfAKindPerWindow) {
  make(0, false);
  for (int f = 0; f < 40; ++f) check_.FrameSteps(2, now_ + f);
  EXPECT_EQ(lines_.size(), 1u);
  for (int f = 0; f < 40; ++f) check_.FrameSteps(2, now_ + PictureCheck::kWindowSec + f);
  EXPECT_EQ(lines_.size(), 2u);
  EXPECT_EQ(check_.Warnings(), 2);
  EXPECT_EQ(check_.WindowFigures().gapFrames, 40);
}

}  // namespace
}  // namespace counter
