#include "line/output_thread/output_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

namespace outputs {
namespace {

using std::chrono::milliseconds;

// Holds the output thread inside a job until the test lets it go.
class Gate {
 public:
  void open() { opened_.set_value(); }
  OutputThread::Job blocker() {
    return [this] {
      started_.set_value();
      ready_.wait();
    };
  }
  void waitStarted() { started_.get_future().wait(); }

 private:
  std::promise<void> opened_;
  std::shared_future<void> ready_ = opened_.get_future().share();
  std::promise<void> started_;
};

TEST(OutputThreadTest, RunsEveryJobInOrderOnItsOwnThreadBeforeFinishReturns) {
  struct Case {
    const char* name;
    size_t depth;
    int jobs;
    bool slowJobs;  // the queue is still full when Finish is called
  };
  const Case cases[] = {
      {"depth 1, fast jobs", 1, 500, false},
      {"depth 4, fast jobs", 4, 500, false},
      {"depth 4, slow jobs still queued at Finish", 4, 12, true},
      {"depth 0 counts as 1", 0, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = OutputThread::Start(c.depth);
    ASSERT_TRUE(output->threaded());
    std::vector<int> ran;  // touched by the output thread only until Finish
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < c.jobs; ++i) {
      output->Submit([&, i] {
        if (std::this_thread::get_id() == caller) onCaller = true;
        if (c.slowJobs) std::this_thread::sleep_for(milliseconds(2));
        ran.push_back(i);
      });
    }
    output->Finish();
    ASSERT_EQ(ran.size(), static_cast<size_t>(c.jobs));
    for (int i = 0; i < c.jobs; ++i) {
      ASSERT_EQ(ran[i], i);
    }
    EXPECT_FALSE(onCaller);
    EXPECT_FALSE(output->threaded());
  }
}

// A full queue blocks the frame loop instead of dropping or growing.
TEST(OutputThreadTest, SubmitWaitsWhileDepthJobsAreWaiting) {
  constexpr size_t kDepth = 2;
  auto output = OutputThread::Start(kDepth);
  Gate gate;
  output->Submit(gate.blocker());
  gate.waitStarted();  // the thread is busy; the next jobs wait in the queue
  std::atomic<int> ran{0};
  for (size_t i = 0; i < kDepth; ++i) {
    output->Submit([&] { ++ran; });
  }
  std::atomic<bool> returned{false};
  std::thread submitter([&] {
    output->Submit([&] { ++ran; });
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned) << "a third waiting job was accepted at depth 2";
  gate.open();
  submitter.join();
  EXPECT_TRUE(returned);
  output->Finish();
  EXPECT_EQ(ran, 3);
}

TEST(OutputThreadTest, AfterFinishJobsRunOnTheCallersThread) {
  auto output = OutputThread::Start(2);
  output->Finish();
  output->Finish();  // repeating is harmless
  std::thread::id ranOn;
  output->Submit([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(OutputThreadTest, DestructorRunsWhatWasHandedOver) {
  std::atomic<int> ran{0};
  {
    auto output = OutputThread::Start(3);
    for (int i = 0; i < 10; ++i) {
      output->Submit([&] {
        std::this_thread::sleep_for(milliseconds(1));
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 10);
}

TEST(FramePoolTest, BufferComesBackWhenTheLastHolderLetsGo) {
  FramePool pool(4);
  std::shared_ptr<cv::Mat> frame = pool.Take();
  ASSERT_TRUE(frame->empty());
  frame->create(48, 64, CV_8UC3);
  const uchar* pixels = frame->data;
  std::shared_ptr<cv::Mat> held = frame;  // an output thread still has it
  frame.reset();
  EXPECT_EQ(pool.spare(), 0u);
  held.reset();
  EXPECT_EQ(pool.spare(), 1u);
  std::shared_ptr<cv::Mat> again = pool.Take();
  EXPECT_EQ(again->data, pixels);
  EXPECT_EQ(pool.spare(), 0u);
}

TEST(FramePoolTest, KeepsAtMostSpareBuffersAndNoEmptyOnes) {
  FramePool pool(2);
  std::vector<std::shared_ptr<cv::Mat>> out;
  for (int i = 0; i < 5; ++i) {
    out.push_back(pool.Take());
    out.back()->create(8, 8, CV_8UC3);
  }
  out.push_back(pool.Take());  // never filled
  out.clear();
  EXPECT_EQ(pool.spare(), 2u);
}

TEST(FramePoolTest, BuffersMayOutliveThePool) {
  std::shared_ptr<cv::Mat> frame;
  {
    FramePool pool(2);
    frame = pool.Take();
    frame->create(8, 8, CV_8UC3);
  }
  frame->setTo(cv::Scalar(1, 2, 3));
  frame.reset();  // goes back to a shelf nobody else holds; freed with it
}

// The frame loop's hand-off with fake sinks: every frame reaches the
// recorder in order with the pixels it had when handed over, and every
// 2nd reaches the publisher, although buffers are recycled all along.
TEST(FrameHandoffTest, EveryFrameRecordedEveryNthPublishedNoBufferReusedEarly) {
  constexpr int kFrames = 300;
  constexpr int kEveryN = 2;
  FramePool pool(8);
  auto recorder = OutputThread::Start(4);
  auto live = OutputThread::Start(2);
  std::vector<int> recorded, published;  // each touched by one output thread until Finish
  std::mutex buffersMu;
  std::vector<const uchar*> buffers;  // distinct buffers seen
  for (int i = 0; i < kFrames; ++i) {
    std::shared_ptr<cv::Mat> frame = pool.Take();
    frame->create(16, 16, CV_8UC3);
    frame->setTo(cv::Scalar(i % 256, i / 256, 7));  // "read and annotate"
    {
      std::lock_guard lock(buffersMu);
      if (std::find(buffers.begin(), buffers.end(), frame->data) == buffers.end()) {
        buffers.push_back(frame->data);
      }
    }
    std::shared_ptr<const cv::Mat> handed = std::move(frame);
    recorder->Submit([&recorded, handed] {
      if (recorded.size() % 7 == 0) std::this_thread::sleep_for(milliseconds(1));
      const cv::Vec3b px = handed->at<cv::Vec3b>(15, 15);
      recorded.push_back(px[0] + 256 * px[1]);
    });
    if (i % kEveryN == 0) {
      live->Submit([&published, handed] {
        const cv::Vec3b px = handed->at<cv::Vec3b>(0, 0);
        published.push_back(px[0] + 256 * px[1]);
      });
    }
  }
  recorder->Finish();
  live->Finish();
  ASSERT_EQ(recorded.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(recorded[i], i) << "frame " << i;
  }
  ASSERT_EQ(published.size(), static_cast<size_t>(kFrames / kEveryN));
  for (size_t k = 0; k < published.size(); ++k) {
    ASSERT_EQ(published[k], static_cast<int>(k) * kEveryN);
  }
  // Bounded queues keep a bounded number of buffers in use.
  EXPECT_LE(buffers.size(), 4u + 2u + 3u);
}

}  // namespace
}  // namespace outputs
