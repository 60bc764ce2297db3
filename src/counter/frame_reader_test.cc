#include "counter/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "counter/output_thread.h"

namespace counter {
namespace {

using std::chrono::milliseconds;

// A source of numbered 8x8 frames with a scripted end, counting its reads.
// The number is in the first pixel (low byte, high byte).
class FakeSource {
 public:
  explicit FakeSource(int frames, milliseconds perRead = milliseconds(0))
      : frames_(frames), perRead_(perRead) {}

  FrameReader::Read reader() {
    return [this](cv::Mat& frame) {
      const int call = reads_.fetch_add(1);
      if (perRead_.count() > 0) std::this_thread::sleep_for(perRead_);
      if (call >= frames_) {
        return false;
      }
      frame.create(8, 8, CV_8UC3);
      frame.setTo(cv::Scalar(call % 256, call / 256, 0));
      return true;
    };
  }
  int reads() const { return reads_.load(); }
  // Replaces the source after a failed read: `more` frames follow, numbered on.
  void reopen(int more) { frames_ = reads_.load() + more; }

 private:
  int frames_;  // touched by the reader's thread only while it reads
  const milliseconds perRead_;
  std::atomic<int> reads_{0};
};

int numberOf(const cv::Mat& frame) {
  const cv::Vec3b px = frame.at<cv::Vec3b>(0, 0);
  return px[0] + 256 * px[1];
}

void waitForReads(const FakeSource& source, int reads) {
  for (int i = 0; i < 2000 && source.reads() < reads; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST(FrameReaderTest, HandsOutEveryFrameInOrderThenReportsTheEndOnce) {
  struct Case {
    const char* name;
    int frames;
    milliseconds perRead;
    milliseconds perFrame;  // the loop's work on a frame
  };
  const Case cases[] = {
      {"reader and loop both fast", 400, milliseconds(0), milliseconds(0)},
      {"slow reader", 30, milliseconds(2), milliseconds(0)},
      {"slow loop", 30, milliseconds(0), milliseconds(2)},
      {"empty source", 0, milliseconds(0), milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePool pool(4);
    FakeSource source(c.frames, c.perRead);
    FrameReader reader(source.reader(), pool);
    ASSERT_TRUE(reader.threaded());
    std::vector<int> seen;
    while (std::shared_ptr<cv::Mat> frame = reader.Next()) {
      seen.push_back(numberOf(*frame));
      std::this_thread::sleep_for(c.perFrame);
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.frames));
    for (int i = 0; i < c.frames; ++i) {
      ASSERT_EQ(seen[i], i);
    }
    // The failure is reported until Resume, and no read is tried meanwhile.
    EXPECT_EQ(reader.Next(), nullptr);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(source.reads(), c.frames + 1);
  }
}

// One frame ahead, never more: a loop that stops taking frames stops the reads.
TEST(FrameReaderTest, ReadsOneFrameAheadOfTheLoop) {
  FramePool pool(4);
  FakeSource source(1000);
  FrameReader reader(source.reader(), pool);
  for (int taken = 0; taken <= 3; ++taken) {
    SCOPED_TRACE(taken);
    if (taken > 0) {
      ASSERT_NE(reader.Next(), nullptr);
    }
    waitForReads(source, taken + 1);
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(source.reads(), taken + 1);
  }
}

// The next frame is read while the loop still holds the current one.
TEST(FrameReaderTest, ReadsTheNextFrameWhileTheLoopWorksOnThisOne) {
  FramePool pool(4);
  std::promise<void> secondReadStarted;
  std::atomic<int> calls{0};
  FrameReader reader(
      [&](cv::Mat& frame) {
        if (calls.fetch_add(1) == 1) secondReadStarted.set_value();
        frame.create(4, 4, CV_8UC1);
        return true;
      },
      pool);
  std::shared_ptr<cv::Mat> first = reader.Next();
  ASSERT_NE(first, nullptr);
  // No further call into the reader: the read must start on its own.
  EXPECT_EQ(secondReadStarted.get_future().wait_for(std::chrono::seconds(5)),
            std::future_status::ready);
}

// A dropped stream: the loop swaps the source while the reader is idle, and
// reading goes on from the new one after Resume.
TEST(FrameReaderTest, ResumeAfterAFailedReadContinuesWithTheReplacedSource) {
  FramePool pool(4);
  FakeSource source(5);
  FrameReader reader(source.reader(), pool);
  std::vector<int> seen;
  for (int drop = 0; drop < 3; ++drop) {
    while (std::shared_ptr<cv::Mat> frame = reader.Next()) {
      seen.push_back(numberOf(*frame));
    }
    const int readsWhenIdle = source.reads();
    std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(source.reads(), readsWhenIdle) << "read while the source was being replaced";
    source.reopen(4);
    reader.Resume();
    reader.Resume();  // a repeated Resume while reading changes nothing
  }
  while (std::shared_ptr<cv::Mat> frame = reader.Next()) {
    seen.push_back(numberOf(*frame));
  }
  // 5 frames, then 4 after each of the 3 reopenings; each failed read took a number.
  const std::vector<int> expected = {0, 1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, 16, 17, 18, 19};
  EXPECT_EQ(seen, expected);
}

TEST(FrameReaderTest, StopWaitsForTheReadInProgressAndEndsTheFrames) {
  FramePool pool(4);
  std::promise<void> inRead;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> readReturned{false};
  auto reader = std::make_unique<FrameReader>(
      [&](cv::Mat& frame) {
        frame.create(4, 4, CV_8UC1);
        if (calls.fetch_add(1) == 1) {
          inRead.set_value();
          released.wait();
          readReturned = true;
        }
        return true;
      },
      pool);
  ASSERT_NE(reader->Next(), nullptr);
  inRead.get_future().wait();  // the second read is blocked inside the source
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    reader->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(stopped) << "Stop returned while the source was still being read";
  release.set_value();
  stopper.join();
  EXPECT_TRUE(readReturned);
  EXPECT_EQ(reader->Next(), nullptr) << "the frame read ahead is dropped";
  reader->Resume();
  EXPECT_EQ(reader->Next(), nullptr) << "a stopped reader does not resume";
  reader->Stop();
  reader.reset();
  EXPECT_EQ(calls, 2);
}

// Buffers come from the pool and go back to it, so reading reuses memory.
TEST(FrameReaderTest, ReusesPoolBuffers) {
  FramePool pool(3);
  FakeSource source(200);
  std::vector<const uchar*> buffers;
  {
    FrameReader reader(source.reader(), pool);
    while (std::shared_ptr<cv::Mat> frame = reader.Next()) {
      if (std::find(buffers.begin(), buffers.end(), frame->data) == buffers.end()) {
        buffers.push_back(frame->data);
      }
    }
  }
  EXPECT_LE(buffers.size(), 3u);
}

}  // namespace
}  // namespace counter
