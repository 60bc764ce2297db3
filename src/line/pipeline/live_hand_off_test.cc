#include "line/pipeline/live_hand_off.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/stream_fixtures.h"
#include "support/testing.h"

namespace pipeline {
namespace {

// Records what the loop gives it; wants the frames it is told to.
class FakeViewer final : public outputs::FrameViewer {
 public:
  explicit FakeViewer(std::set<int64_t> wanted) : wanted_(std::move(wanted)) {}

  bool Wanted(int64_t frameIndex) const override { return wanted_.count(frameIndex) > 0; }

  void Offer(std::shared_ptr<const cv::Mat> frame) override {
    std::lock_guard<std::mutex> lock(mu_);
    offered_.push_back(frame->at<cv::Vec3b>(0, 0)[0]);
  }

  void PublishEncoded(std::shared_ptr<const std::vector<unsigned char>> jpeg) override {
    std::lock_guard<std::mutex> lock(mu_);
    published_.emplace_back(jpeg->begin(), jpeg->end());
  }

  std::vector<int> offered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return offered_;
  }
  std::vector<std::string> published() const {
    std::lock_guard<std::mutex> lock(mu_);
    return published_;
  }

 private:
  const std::set<int64_t> wanted_;
  mutable std::mutex mu_;
  std::vector<int> offered_;            // the frames' first pixel
  std::vector<std::string> published_;  // the JPEGs' bytes
};

// Frame i is filled with the value 10 * i.
std::shared_ptr<const cv::Mat> frameNumber(int i) {
  return std::make_shared<const cv::Mat>(24, 32, CV_8UC3, cv::Scalar(10 * i, 10 * i, 10 * i));
}

// Which frame goes where: the file's frames also serve the viewers that
// want them (as the file's JPEG, encoded once); the other wanted frames are
// offered as they are; nobody else gets anything.
TEST(LiveHandOffTest, EachFrameGoesToTheFileAndTheViewersThatWantIt) {
  const struct {
    const char* name;
    bool fileOn;
    int64_t everyN;
    bool viewer;
    std::set<int64_t> wanted;
    std::vector<int> wantOffered;  // first pixels of the offered frames
    size_t wantPublished;
    bool wantFile;
  } cases[] = {
      {"file every 2nd, viewers want all", true, 2, true, {0, 1, 2, 3}, {10, 30}, 2, true},
      {"file off, viewers want all", false, 2, true, {0, 1, 2, 3}, {0, 10, 20, 30}, 0, false},
      {"file on, no viewers", true, 1, false, {}, {}, 0, true},
      {"file on, viewers want none", true, 1, true, {}, {}, 0, true},
      {"viewers want frames between the file's", true, 3, true, {1, 2}, {10, 20}, 0, true},
      {"viewers want one of the file's", true, 3, true, {3}, {}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const std::string path = dir.File("shm/live_frame.jpg");
    FakeViewer viewer(c.wanted);
    {
      LiveHandOff live(LiveFrameFile{c.fileOn, path, c.everyN}, c.viewer ? &viewer : nullptr);
      for (int i = 0; i < 4; ++i) {
        live.Hand(frameNumber(i), i);
      }
      live.Finish();
    }
    EXPECT_EQ(viewer.offered(), c.wantOffered);
    const std::vector<std::string> published = viewer.published();
    EXPECT_EQ(published.size(), c.wantPublished);
    EXPECT_EQ(std::filesystem::exists(path), c.wantFile);
    if (!published.empty()) {
      // The last JPEG the viewers got is the file as it stands.
      EXPECT_EQ(published.back(), support::ReadFile(path));
    }
  }
}

// The end of the source: the last frame goes to a viewer that did not get
// it (nobody was watching then), so that a viewer who comes later sees the
// last picture; a viewer that had it gets it no second time.
TEST(LiveHandOffTest, TheLastFrameStaysForViewersAfterTheEndOfTheSource) {
  const struct {
    const char* name;
    bool fileOn;
    std::set<int64_t> wanted;
    std::vector<int> wantOffered;
  } cases[] = {
      {"nobody watched, file off", false, {}, {30}},
      {"nobody watched, file on", true, {}, {30}},
      {"the last frame was offered", false, {3}, {30}},
      {"an earlier frame was offered", false, {1}, {10, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    FakeViewer viewer(c.wanted);
    {
      LiveHandOff live(LiveFrameFile{c.fileOn, dir.File("live_frame.jpg"), 1}, &viewer);
      for (int i = 0; i < 4; ++i) {
        live.Hand(frameNumber(i), i);
      }
      live.EndOfSource();
      live.EndOfSource();  // a second call gives nothing more
      live.Finish();
    }
    EXPECT_EQ(viewer.offered(), c.wantOffered);
  }
}

}  // namespace
}  // namespace pipeline
