#include "line/status/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace status {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

TEST(FrameTimeHistogramTest, BucketsAreCumulativeAndBoundsInclusive) {
  FrameTimeHistogram h;
  h.Observe(0.005);  // on the first bound: in every bucket
  h.Observe(0.04);   // above 0.033, within 0.05
  h.Observe(10.0);   // beyond the last bound: only in the total
  EXPECT_EQ(h.total, 3);
  EXPECT_DOUBLE_EQ(h.sumSeconds, 10.045);
  for (size_t i = 0; i < kFrameSecondsBounds.size(); ++i) {
    const double bound = kFrameSecondsBounds[i];
    const int64_t expected = 1 + (bound >= 0.04 ? 1 : 0);
    EXPECT_EQ(h.counts[i], expected) << "bucket le=" << bound;
  }
}

// The frame rate shown falls to 0 once the last frame is older than
// kFrameStaleSeconds (and before the first frame); the pace is the day's
// total per minute of run time, 0 before any.
TEST(SnapshotFiguresTest, StaleRateFallsToZeroAndThePaceIsPerMinuteOfRunTime) {
  const Steady::time_point now = Steady::now();
  struct Case {
    const char* name;
    int64_t frames;
    milliseconds age;
    double want;
  } cases[] = {
      {"fresh frame", 10, milliseconds(100), 12.5},
      {"at the limit", 10, milliseconds(3000), 12.5},
      {"stale", 10, milliseconds(3100), 0},
      {"no frame yet", 0, milliseconds(0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    s.framesProcessed = c.frames;
    s.fps = 12.5;
    s.lastFrameSteady = now - c.age;
    EXPECT_EQ(FramesPerSecondNow(s, now), c.want);
  }
  EXPECT_DOUBLE_EQ(PacePerMinute(30, 120), 15.0);
  EXPECT_EQ(PacePerMinute(30, 0), 0);
}

TEST(RateMeterTest, MeasuresTheRateOverTheWindow) {
  RateMeter meter(std::chrono::seconds(1));
  const Steady::time_point t0{};
  double rate = 0;
  // 25 frames per second for three seconds.
  for (int i = 0; i <= 75; ++i) {
    rate = meter.Tick(t0 + milliseconds(40 * i));
  }
  EXPECT_NEAR(rate, 25.0, 0.01);
  // The belt slows to 10 frames per second: the next full window shows it.
  Steady::time_point t = t0 + milliseconds(40 * 75);
  for (int i = 1; i <= 25; ++i) {
    rate = meter.Tick(t + milliseconds(100 * i));
  }
  EXPECT_NEAR(rate, 10.0, 0.01);
}

TEST(RateMeterTest, StartsAfreshAfterReset) {
  RateMeter meter(std::chrono::seconds(5));
  const Steady::time_point t0{};
  for (int i = 0; i < 10; ++i) {
    meter.Tick(t0 + milliseconds(20 * i));
  }
  meter.Reset();
  // Ten seconds of outage must not count as a slow window.
  const Steady::time_point t1 = t0 + std::chrono::seconds(10);
  EXPECT_EQ(meter.Tick(t1), 0.0);
  EXPECT_NEAR(meter.Tick(t1 + milliseconds(50)), 20.0, 0.01);
}

TEST(SnapshotTest, LastFrameAgeIsInfiniteBeforeTheFirstFrame) {
  Snapshot s;
  EXPECT_TRUE(std::isinf(LastFrameAgeSeconds(s, Steady::now())));
  s.framesProcessed = 1;
  s.lastFrameSteady = Steady::time_point{} + std::chrono::seconds(3);
  EXPECT_DOUBLE_EQ(LastFrameAgeSeconds(s, Steady::time_point{} + std::chrono::seconds(5)), 2.0);
}

TEST(BoardTest, ReadersSeeWholeSnapshotsWhileTheLoopPublishes) {
  Board board;
  EXPECT_EQ(board.Latest()->framesProcessed, 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int64_t> torn{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done.load()) {
        const std::shared_ptr<const Snapshot> s = board.Latest();
        // Every field of one snapshot belongs to the same frame, and frames never go back.
        if (s->batchCount != s->framesProcessed ||
            s->countingDate.size() != 10 * (s->framesProcessed > 0) || s->framesProcessed < last) {
          ++torn;
        }
        last = s->framesProcessed;
      }
    });
  }
  for (int64_t i = 1; i <= 20000; ++i) {
    Snapshot s;
    s.framesProcessed = i;
    s.batchCount = i;
    s.countingDate = "2026-12-20";
    board.Publish(std::move(s));
  }
  done = true;
  for (std::thread& t : readers) {
    t.join();
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(board.Latest()->framesProcessed, 20000);
}

}  // namespace
}  // namespace status
