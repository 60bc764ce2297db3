/*
 * Checks the retention rule and the directory listing separately. The first test runs
 * planRetention over a table of cases with made-up files and a fixed time, so it touches no disk.
 * The second builds a temporary directory of real files, a directory and a link, and checks which
 * of them listSegments returns, then how listSegments and freeBytes answer for a missing
 * directory.
 */
#include "line/recorder/segment_retention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/testing.h"

namespace recorder {
namespace {

using std::chrono::hours;
using support::TempDir;
using Strings = std::vector<std::string>;

constexpr int64_t kMB = 1000 * 1000;
// A fixed moment keeps the ages exact, however long the test takes.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(480000));

// Size and allocated size are equal here, so each deletion lowers the total and raises the free
// space by the same amount.
SegmentFile segment(const char* name, int64_t megabytes, int hoursAgo) {
  return SegmentFile{name, megabytes * kMB, megabytes * kMB, kNow - hours(hoursAgo)};
}

// Oldest first whatever rule asks; the segment being written counts toward
// the total but is never in the list; the floor can only be reached with the
// files there are, and the segment finished by a pause is spared by it.
TEST(SegmentRetentionTest, PlanDeletesOldestFirstUntilEveryLimitHolds) {
  struct Case {
    const char* name;
    std::vector<SegmentFile> finished;
    int64_t currentMB;
    int64_t freeMB;
    RetentionLimits limits;
    std::optional<std::string> spared;
    Strings wantRemoved;
    std::vector<RetentionReason> wantReasons;
    bool wantBelowFloor;
  };
  // Deliberately out of age order: a is the oldest, then b, then c, so a plan that skipped the
  // sort would fail.
  const std::vector<SegmentFile> three = {segment("c", 10, 1), segment("a", 10, 30),
                                          segment("b", 10, 5)};
  // In megabytes, the total case starts at 25 + 30 = 55 against 40: removing a gives 45, b gives
  // 35, and c stays. The floor case goes from 95 to 105 to 115 against 110. With c spared, 50
  // reaches only 70, so belowFloor is true. In the combined case age takes a, leaving a total of
  // 30 against 25, so b goes for size; by then the free space is past its floor of 100 and the
  // third rule takes nothing.
  const Case cases[] = {
      {"no limits", three, 10, 1, {}, {}, {}, {}, false},
      {"within every limit", three, 10, 500, {100 * kMB, hours(48), 100 * kMB}, {}, {}, {}, false},
      {"age", three, 10, 500, {0, hours(24), 0}, {}, {"a"}, {RetentionReason::kAge}, false},
      {"total counts the current segment",
       three,
       25,
       500,
       {40 * kMB, {}, 0},
       {},
       {"a", "b"},
       {RetentionReason::kTotalSize, RetentionReason::kTotalSize},
       false},
      {"total at the limit keeps all", three, 10, 500, {40 * kMB, {}, 0}, {}, {}, {}, false},
      {"floor",
       three,
       10,
       95,
       {0, {}, 110 * kMB},
       {},
       {"a", "b"},
       {RetentionReason::kFreeSpace, RetentionReason::kFreeSpace},
       false},
      {"floor out of reach",
       three,
       10,
       50,
       {0, {}, 110 * kMB},
       {},
       {"a", "b", "c"},
       {RetentionReason::kFreeSpace, RetentionReason::kFreeSpace, RetentionReason::kFreeSpace},
       true},
      {"floor with nothing to delete", {}, 10, 50, {0, {}, 110 * kMB}, {}, {}, {}, true},
      {"paused segment spared by the floor",
       three,
       0,
       50,
       {0, {}, 110 * kMB},
       "c",
       {"a", "b"},
       {RetentionReason::kFreeSpace, RetentionReason::kFreeSpace},
       true},
      {"paused segment still ages",
       three,
       0,
       500,
       {0, hours(1) - std::chrono::minutes(1), 0},
       "c",
       {"a", "b", "c"},
       {RetentionReason::kAge, RetentionReason::kAge, RetentionReason::kAge},
       false},
      {"rules combined, listed oldest first",
       three,
       10,
       95,
       {25 * kMB, hours(24), 100 * kMB},
       {},
       {"a", "b"},
       {RetentionReason::kAge, RetentionReason::kTotalSize},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RetentionPlan plan =
        planRetention(c.finished, c.currentMB * kMB, c.freeMB * kMB, c.limits, kNow, c.spared);
    Strings removed;
    std::vector<RetentionReason> reasons;
    for (const RetentionStep& step : plan.remove) {
      removed.push_back(step.path);
      reasons.push_back(step.reason);
    }
    EXPECT_EQ(removed, c.wantRemoved);
    EXPECT_EQ(reasons, c.wantReasons);
    EXPECT_EQ(plan.belowFloor, c.wantBelowFloor);
  }
}

// Only regular files named like segments are listed, never the segment
// being written, a link (even to a segment) or a directory of that name.
TEST(SegmentRetentionTest, ListingHoldsOnlyFinishedSegmentFiles) {
  TempDir dir;
  const auto make = [&](const std::string& name, int bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // its size is read.
    std::ofstream(dir.File(name)) << std::string(bytes, 'x');
  };
  make("live_20240310_201500.mp4", 300);
  make("live_20240310_211500.mp4", 100);  // being written
  make("live_20240310_221500.mp4.part", 5);
  make("korvel_counter.db", 5);
  make("current_batch.json", 5);
  make("batch_crossings.csv", 5);
  make("elsewhere.mp4", 5);
  std::filesystem::create_directory(dir.File("live_20240309_000000.mp4"));
  // The link points to a regular file, so a check that followed links would wrongly list it.
  std::filesystem::create_symlink(dir.File("elsewhere.mp4"), dir.File("live_20240308_000000.mp4"));

  // The directory is given with a trailing slash, yet the excluded path must still match and the
  // listed path must equal the plain spelling.
  const std::vector<SegmentFile> found =
      listSegments(dir.path().string() + "/", dir.File("live_20240310_211500.mp4"));
  // Stops the test here on a wrong count, since found[0] below needs an element.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, dir.File("live_20240310_201500.mp4"));
  EXPECT_EQ(found[0].bytes, 300);
  // The allocated size depends on the file system, so only its sign is checked.
  EXPECT_GT(found[0].allocatedBytes, 0);
  EXPECT_TRUE(listSegments(dir.File("missing"), "").empty());
  EXPECT_TRUE(freeBytes(dir.path().string()).has_value());
  EXPECT_FALSE(freeBytes(dir.File("missing")).has_value());
}

}  // namespace
}  // namespace recorder
