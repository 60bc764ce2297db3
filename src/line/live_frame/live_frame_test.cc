#include "line/live_frame/live_frame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/stream_fixtures.h"
#include "support/testing.h"

namespace outputs {
namespace {

using support::TempDir;

// A frame that compresses badly, so that each file takes a while to write.
cv::Mat noiseFrame(int seed, int width = 640, int height = 360) {
  cv::Mat frame(height, width, CV_8UC3);
  cv::RNG rng(static_cast<uint64_t>(seed) + 1);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

bool isWholeJpeg(const std::string& bytes) {
  return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 &&
         static_cast<unsigned char>(bytes[bytes.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(bytes[bytes.size() - 1]) == 0xD9;
}

TEST(LiveFrameTest, PublishesDecodableJpegInNewDirectory) {
  TempDir dir;
  const std::string path = dir.File("shm/korvel-counter/live_frame.jpg");
  const cv::Mat frame = noiseFrame(1, 320, 240);

  writeLiveFrame(frame, path);

  const cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decoded.size(), frame.size());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~support::CurrentUmask());
  ASSERT_EQ(stat(dir.File("shm/korvel-counter").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~support::CurrentUmask());
  EXPECT_EQ(support::FilesIn(dir.File("shm/korvel-counter")),
            std::vector<std::string>{"live_frame.jpg"});
}

// The published file is byte for byte what cv::imencode(".jpg") makes of
// the frame, for frames of every kind the loop can draw: noise (the worst
// case for the entropy coder), flat colour, sizes that are not multiples of
// the 16-pixel blocks, a region of a larger image (rows with a stride) and
// a large frame.
TEST(LiveFrameTest, FileEqualsOpenCVsEncoding) {
  cv::Mat wide = noiseFrame(7, 700, 400);
  struct Case {
    const char* name;
    cv::Mat frame;
  };
  const Case cases[] = {
      {"noise", noiseFrame(2, 320, 240)},
      {"flat", cv::Mat(240, 320, CV_8UC3, cv::Scalar(30, 200, 90))},
      {"odd size", noiseFrame(3, 33, 17)},
      {"one pixel", noiseFrame(4, 1, 1)},
      {"region with stride", wide(cv::Rect(13, 7, 301, 199))},
      {"1080p", noiseFrame(5, 1920, 1080)},
  };
  TempDir dir;
  const std::string path = dir.File("live_frame.jpg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uchar> expected;
    ASSERT_TRUE(cv::imencode(".jpg", c.frame, expected));
    writeLiveFrame(c.frame, path);
    const std::string written = support::ReadFile(path);
    ASSERT_EQ(written.size(), expected.size());
    const auto [differs, _] =
        std::mismatch(expected.begin(), expected.end(), written.begin(),
                      [](uchar a, char b) { return a == static_cast<uchar>(b); });
    EXPECT_EQ(differs, expected.end())
        << "first difference at byte " << (differs - expected.begin());
  }
}

// Failures are silent and leave the last published frame as it was.
TEST(LiveFrameTest, FailureKeepsPreviousFrame) {
  TempDir dir;
  const std::string path = dir.File("live_frame.jpg");
  writeLiveFrame(noiseFrame(2, 160, 120), path);
  const std::string before = support::ReadFile(path);
  ASSERT_TRUE(isWholeJpeg(before));

  writeLiveFrame(cv::Mat(), path);  // nothing to encode
  EXPECT_EQ(support::ReadFile(path), before);
  EXPECT_EQ(support::FilesIn(dir.path().string()), std::vector<std::string>{"live_frame.jpg"});

  const std::string blocked = path + "/inside.jpg";  // its directory is a file
  writeLiveFrame(noiseFrame(3, 160, 120), blocked);
  EXPECT_FALSE(std::filesystem::exists(blocked));
  EXPECT_EQ(support::ReadFile(path), before);
}

// An outside viewer polls the file while the frame loop rewrites it: every
// read must find a whole JPEG of the frame size, never an empty or cut-short
// file.
TEST(LiveFrameTest, ReaderNeverSeesPartialFile) {
  TempDir dir;
  const std::string path = dir.File("live_frame.jpg");
  writeLiveFrame(noiseFrame(0), path);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  int partial = 0;
  int undecodable = 0;
  std::thread viewer([&] {
    while (!done.load()) {
      const std::string bytes = support::ReadFile(path);
      const int n = reads.fetch_add(1) + 1;
      if (!isWholeJpeg(bytes)) {
        ++partial;
        continue;
      }
      if (n % 16 == 0) {
        const std::vector<uchar> buffer(bytes.begin(), bytes.end());
        const cv::Mat image = cv::imdecode(buffer, cv::IMREAD_COLOR);
        if (image.empty() || image.size() != cv::Size(640, 360)) {
          ++undecodable;
        }
      }
    }
  });
  // Keep rewriting until the viewer has looked often enough, however fast
  // each side runs on this machine.
  constexpr int kMinReads = 300;
  std::vector<cv::Mat> frames;
  for (int i = 1; i <= 8; ++i) {
    frames.push_back(noiseFrame(i));
  }
  int writes = 0;
  while ((writes < 50 || reads.load() < kMinReads) && writes < 5000) {
    writeLiveFrame(frames[writes++ % frames.size()], path);
  }
  done.store(true);
  viewer.join();

  EXPECT_GE(reads.load(), kMinReads);
  EXPECT_EQ(partial, 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(undecodable, 0);
  EXPECT_EQ(support::FilesIn(dir.path().string()), std::vector<std::string>{"live_frame.jpg"});
}

}  // namespace
}  // namespace outputs
