#include "line/source/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "line/output_thread/output_thread.h"

namespace source {
namespace {

using outputs::FramePool;
using outputs::OutputThread;

using std::chrono::milliseconds;

using FrameReader = ReadAhead<std::shared_ptr<cv::Mat>>;

// A source of numbered 8x8 frames with a scripted end, counting its reads.
// The number is in the first pixel (low byte, high byte).
class FakeSource {
 public:
  explicit FakeSource(int frames, milliseconds perRead = milliseconds(0))
      : frames_(frames), perRead_(perRead) {}

  // Reads into buffers of the pool, as the frame loop's reader does.
  FrameReader::Produce reader(FramePool& pool) {
    return [this, &pool](std::shared_ptr<cv::Mat>& buffer) {
      buffer = pool.Take();
      cv::Mat& frame = *buffer;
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

TEST(ReadAheadTest, HandsOutEveryFrameInOrderThenReportsTheEndOnce) {
  struct Case {
    const char* name;
    int frames;
    milliseconds perRead;
    milliseconds perFrame;  // the loop's work on a frame
    size_t depth = 1;
  };
  const Case cases[] = {
      {"reader and loop both fast", 400, milliseconds(0), milliseconds(0)},
      {"slow reader", 30, milliseconds(2), milliseconds(0)},
      {"slow loop", 30, milliseconds(0), milliseconds(2)},
      {"slow loop, 3 may wait", 30, milliseconds(0), milliseconds(2), 3},
      {"fast, 3 may wait", 400, milliseconds(0), milliseconds(0), 3},
      {"empty source", 0, milliseconds(0), milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePool pool(4);
    FakeSource source(c.frames, c.perRead);
    FrameReader reader(source.reader(pool), c.depth);
    ASSERT_TRUE(reader.threaded());
    std::vector<int> seen;
    while (std::optional<std::shared_ptr<cv::Mat>> frame = reader.Next()) {
      seen.push_back(numberOf(**frame));
      std::this_thread::sleep_for(c.perFrame);
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.frames));
    for (int i = 0; i < c.frames; ++i) {
      ASSERT_EQ(seen[i], i);
    }
    // The failure is reported until Resume, and no read is tried meanwhile.
    EXPECT_FALSE(reader.Next());
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(source.reads(), c.frames + 1);
  }
}

// `depth` frames ahead, never more: a loop that stops taking frames stops the reads.
TEST(ReadAheadTest, ReadsAtMostDepthFramesAheadOfTheLoop) {
  for (size_t depth : {size_t{0}, size_t{1}, size_t{3}}) {
    const int ahead = static_cast<int>(std::max<size_t>(depth, 1));  // 0 counts as 1
    SCOPED_TRACE(depth);
    FramePool pool(8);
    FakeSource source(1000);
    FrameReader reader(source.reader(pool), depth);
    for (int taken = 0; taken <= 3; ++taken) {
      SCOPED_TRACE(taken);
      if (taken > 0) {
        ASSERT_TRUE(reader.Next());
      }
      waitForReads(source, taken + ahead);
      std::this_thread::sleep_for(milliseconds(30));
      EXPECT_EQ(source.reads(), taken + ahead);
    }
  }
}

// The next frame is read while the loop still holds the current one.
TEST(ReadAheadTest, ReadsTheNextFrameWhileTheLoopWorksOnThisOne) {
  FramePool pool(4);
  std::promise<void> secondReadStarted;
  std::atomic<int> calls{0};
  FrameReader reader([&](std::shared_ptr<cv::Mat>& frame) {
    frame = pool.Take();
    if (calls.fetch_add(1) == 1) secondReadStarted.set_value();
    frame->create(4, 4, CV_8UC1);
    return true;
  });
  std::optional<std::shared_ptr<cv::Mat>> first = reader.Next();
  ASSERT_TRUE(first);
  // No further call into the reader: the read must start on its own.
  EXPECT_EQ(secondReadStarted.get_future().wait_for(std::chrono::seconds(5)),
            std::future_status::ready);
}

// A dropped stream: the loop swaps the source while the reader is idle, and
// reading goes on from the new one after Resume.
TEST(ReadAheadTest, ResumeAfterAFailedReadContinuesWithTheReplacedSource) {
  FramePool pool(4);
  FakeSource source(5);
  FrameReader reader(source.reader(pool));
  std::vector<int> seen;
  for (int drop = 0; drop < 3; ++drop) {
    while (std::optional<std::shared_ptr<cv::Mat>> frame = reader.Next()) {
      seen.push_back(numberOf(**frame));
    }
    const int readsWhenIdle = source.reads();
    std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(source.reads(), readsWhenIdle) << "read while the source was being replaced";
    source.reopen(4);
    reader.Resume();
    reader.Resume();  // a repeated Resume while reading changes nothing
  }
  while (std::optional<std::shared_ptr<cv::Mat>> frame = reader.Next()) {
    seen.push_back(numberOf(**frame));
  }
  // 5 frames, then 4 after each of the 3 reopenings; each failed read took a number.
  const std::vector<int> expected = {0, 1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, 16, 17, 18, 19};
  EXPECT_EQ(seen, expected);
}

TEST(ReadAheadTest, StopWaitsForTheReadInProgressAndEndsTheFrames) {
  FramePool pool(4);
  std::promise<void> inRead;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> readReturned{false};
  auto reader = std::make_unique<FrameReader>([&](std::shared_ptr<cv::Mat>& frame) {
    frame = pool.Take();
    frame->create(4, 4, CV_8UC1);
    if (calls.fetch_add(1) == 1) {
      inRead.set_value();
      released.wait();
      readReturned = true;
    }
    return true;
  });
  ASSERT_TRUE(reader->Next());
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
  EXPECT_FALSE(reader->Next()) << "the frame read ahead is dropped";
  reader->Resume();
  EXPECT_FALSE(reader->Next()) << "a stopped reader does not resume";
  reader->Stop();
  reader.reset();
  EXPECT_EQ(calls, 2);
}

// The loop's look-up while a read blocks: WaitFor times out while the
// source sends nothing and answers as soon as a frame, a failure or the
// stop is there, without taking the frame; nothing is lost or doubled.
TEST(ReadAheadTest, WaitForTimesOutWhileTheSourceIsSilentAndTakesNothing) {
  FramePool pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  FrameReader reader([&](std::shared_ptr<cv::Mat>& frame) {
    frame = pool.Take();
    frame->create(4, 4, CV_8UC1);
    const int call = calls.fetch_add(1);
    frame->setTo(call);
    if (call == 1) {
      released.wait();  // the source stalls before its second frame
    }
    return call < 3;
  });
  ASSERT_TRUE(reader.threaded());
  ASSERT_TRUE(reader.WaitFor(milliseconds(2000)));  // the first frame
  ASSERT_TRUE(reader.WaitFor(milliseconds(0)));     // still there: WaitFor took nothing
  auto first = reader.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ((**first).at<uint8_t>(0, 0), 0);
  for (int i = 0; i < 3; ++i) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader.WaitFor(milliseconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(30));
  }
  release.set_value();
  EXPECT_TRUE(reader.WaitFor(milliseconds(2000)));
  std::vector<int> rest;
  while (auto frame = reader.Next()) {
    rest.push_back((**frame).at<uint8_t>(0, 0));
  }
  EXPECT_EQ(rest, (std::vector<int>{1, 2}));
  EXPECT_TRUE(reader.WaitFor(milliseconds(0)));  // failed: Next() answers at once
  reader.Stop();
  EXPECT_TRUE(reader.WaitFor(milliseconds(0)));
}

// The frame loop's chain: a reader and a detecting stage behind it. Every
// frame reaches the loop once, in order, with the result computed on it;
// a dropped stream idles both stages, and after the source is replaced and
// both resume, counting goes on with the next frame.
TEST(ReadAheadTest, ChainedStagesKeepOrderAndPassTheFailureDown) {
  struct Detected {
    std::shared_ptr<cv::Mat> frame;
    std::string result;  // "computed" on the frame by the second stage
  };
  for (size_t depth : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(depth);
    FramePool pool(10);
    FakeSource source(40);
    FrameReader frames(source.reader(pool), depth);
    ReadAhead<Detected> detected(
        [&](Detected& d) {
          std::optional<std::shared_ptr<cv::Mat>> frame = frames.Next();
          if (!frame) return false;
          d.frame = std::move(*frame);
          d.result = "n=" + std::to_string(numberOf(*d.frame));
          if (numberOf(*d.frame) % 5 == 0) std::this_thread::sleep_for(milliseconds(1));
          return true;
        },
        depth);
    std::vector<int> seen;
    for (int drop = 0; drop < 2; ++drop) {
      while (std::optional<Detected> d = detected.Next()) {
        const int n = numberOf(*d->frame);
        ASSERT_EQ(d->result, "n=" + std::to_string(n)) << "result of another frame";
        seen.push_back(n);
        if (n % 7 == 0) std::this_thread::sleep_for(milliseconds(1));
      }
      source.reopen(10);
      frames.Resume();
      detected.Resume();
    }
    while (std::optional<Detected> d = detected.Next()) {
      seen.push_back(numberOf(*d->frame));
    }
    std::vector<int> expected;
    for (int i = 0; i < 40; ++i) expected.push_back(i);
    for (int i = 41; i < 51; ++i) expected.push_back(i);
    for (int i = 52; i < 62; ++i) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    detected.Stop();
    frames.Stop();
  }
}

// Buffers come from the pool and go back to it, so reading reuses memory.
TEST(ReadAheadTest, ReusesPoolBuffers) {
  FramePool pool(3);
  FakeSource source(200);
  std::vector<const uchar*> buffers;
  {
    FrameReader reader(source.reader(pool));
    while (std::optional<std::shared_ptr<cv::Mat>> frame = reader.Next()) {
      if (std::find(buffers.begin(), buffers.end(), (*frame)->data) == buffers.end()) {
        buffers.push_back((*frame)->data);
      }
    }
  }
  EXPECT_LE(buffers.size(), 3u);
}

}  // namespace
}  // namespace source

namespace source {
namespace {

using outputs::FramePool;
using outputs::OutputThread;

bool someThreadIsNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// The service's threads show under their names in ps, top and gdb.
TEST(ThreadNamesTest, StagesAndOutputThreadsCarryTheirNames) {
  FramePool pool(2);
  FakeSource source(1000);
  FrameReader reader(source.reader(pool), 1, "test-reader");
  auto output = OutputThread::Start(1, "test-output");
  EXPECT_TRUE(someThreadIsNamed("test-reader"));
  EXPECT_TRUE(someThreadIsNamed("test-output"));
  EXPECT_FALSE(someThreadIsNamed("test-missing"));
}

}  // namespace
}  // namespace source
