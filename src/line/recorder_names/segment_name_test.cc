/*
 * Checks the naming rules on strings and fixed instants, without creating a file. One table feeds
 * IsSegmentName valid names and near misses; the other tests build names with SegmentName and pass
 * some of them back to IsSegmentName, so that the builder and the checker cannot drift apart
 * unnoticed.
 */
#include "line/recorder_names/segment_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shared/common/timefmt.h"
#include "support/testing.h"

namespace recorder {
namespace {

// Exactly the names the recorder makes; anything near them is not a segment.
TEST(SegmentNameTest, OnlyTheRecordersOwnNamesAreSegments) {
  // Many refused rows differ from a valid name in one respect, so each reaches a particular check.
  // "live_2024031_2015000.mp4" has the right 24 characters, but its separator falls inside the
  // eight date positions; "_10000" has one digit too many.
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"live_20240310_201500.mp4", true},
      {"live_20240310_201500_2.mp4", true},
      {"live_20240310_201500_17.mp4", true},
      {"live_20240310_201500_9999.mp4", true},
      {"live_20240310_201500_1.mp4", false},
      {"live_20240310_201500_0.mp4", false},
      {"live_20240310_201500_02.mp4", false},
      {"live_20240310_201500_10000.mp4", false},
      {"live_20240310_201500_.mp4", false},
      {"live_20240310_201500_x.mp4", false},
      {"live_20240310_201500-2.mp4", false},
      {"live_20240310_201500_2_2.mp4", false},
      {"live_20240310_201500.mp4.tmp", false},
      {"live_20240310_201500.mp4.part", false},
      {"../live_20240310_201500.mp4", false},
      {"rec/live_20240310_201500.mp4", false},
      {"live_2024031_2015000.mp4", false},
      {"live_20240310-201500.mp4", false},
      {"live_2024031a_201500.mp4", false},
      {"live_20240310_20150a.mp4", false},
      {"Live_20240310_201500.mp4", false},
      {"LIVE_20240310_201500.mp4", false},
      {"live_20240310_201500.MP4", false},
      {"live_20240310_201500/mp4", false},
      {"xlive_20240310_201500.mp4", false},
      {"live_20240310_201500", false},
      {"korvel_counter.db", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSegmentName(c.name), c.want);
  }
}

// The name is the local time of the opening, zero-padded, and always one
// that IsSegmentName accepts.
TEST(SegmentNameTest, NamesTheLocalTimeOfTheOpening) {
  // The rows cover a dropped fraction of a second and both directions of a date change: 20:15 UTC
  // is 03:15 the next day in Jakarta (UTC+7), and 04:59:59 UTC is 23:59:59 the day before in New
  // York (UTC-5 on that date).
  const struct {
    const char* zone;
    const char* at;  // RFC 3339
    const char* want;
  } cases[] = {
      {"UTC", "2024-03-10T20:15:00Z", "live_20240310_201500.mp4"},
      {"UTC", "2024-01-02T03:04:05.999Z", "live_20240102_030405.mp4"},
      {"Asia/Jakarta", "2024-03-10T20:15:00Z", "live_20240311_031500.mp4"},
      {"America/New_York", "2024-03-10T04:59:59Z", "live_20240309_235959.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.at);
    support::ScopedTimeZone zone(c.zone);
    const std::string name = SegmentName(*common::ParseRFC3339(c.at));
    EXPECT_EQ(name, c.want);
    EXPECT_TRUE(IsSegmentName(name));
  }
}

TEST(SegmentNameTest, CopiesOfANameTakeASuffix) {
  // The trailing Z fixes the instant, so parsing may come before the zone is set.
  const auto at = *common::ParseRFC3339("2024-03-10T20:15:00Z");
  support::ScopedTimeZone zone("UTC");
  EXPECT_EQ(SegmentName(at, 1), "live_20240310_201500.mp4");
  EXPECT_EQ(SegmentName(at, 2), "live_20240310_201500_2.mp4");
  EXPECT_EQ(SegmentName(at, 12), "live_20240310_201500_12.mp4");
  // 9999 is the largest copy number IsSegmentName accepts.
  EXPECT_TRUE(IsSegmentName(SegmentName(at, 9999)));
}

}  // namespace
}  // namespace recorder
