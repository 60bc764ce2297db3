// The segment names and paths that may be served, and the clip plan over
// consecutive segments.
#include "evidence/evidence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "common/testing.h"

namespace evidence {
namespace {

// Dereferences the parse result without checking it, so pass only valid RFC 3339 text.
common::TimePoint at(const std::string& text) { return *common::ParseRFC3339(text); }

// The match has to cover the whole name: a suffix after ".mp4", a directory in front and a change
// of letter case each make it fail. "live_2026031_0080000.mp4" has the right length and the right
// number of digits, 7 and 7 instead of 8 and 6, so only checking the separator's position rejects
// it.
TEST(SegmentNameTest, OnlyTheRecordersNamesAreSegments) {
  struct Case {
    const char* name;
    bool segment;
  } cases[] = {
      {"live_20260310_080000.mp4", true},     {"live_20260310_080000.mp4.part", false},
      {"../live_20260310_080000.mp4", false}, {"live_2026031_0080000.mp4", false},
      {"live_20260310_08000a.mp4", false},    {"live_20260310-080000.mp4", false},
      {"LIVE_20260310_080000.mp4", false},    {"live_20260310_080000.MP4", false},
      {"korvel_counter.db", false},           {"", false},
      {"live_20260310_080000/mp4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSegmentName(c.name), c.segment);
  }
}

TEST(SegmentPathTest, OnlyRegularFilesOfSegmentNamesInTheDirectory) {
  common::testing::TempDir dir;
  const std::string out = dir.File("videos");
  // The directory carries a valid segment name, so the name check passes and only the file type
  // can reject it.
  std::filesystem::create_directories(out + "/live_20260310_090000.mp4");  // a directory
  std::ofstream(out + "/live_20260310_080000.mp4") << "video";
  std::ofstream(dir.File("secret.txt")) << "secret";
  // The link's target is a regular file. A check that follows links would accept it, so
  // SegmentPath has to look at the link itself.
  std::filesystem::create_symlink(dir.File("secret.txt"), out + "/live_20260310_100000.mp4");
  struct Case {
    const char* name;
    bool ok;
    // Compared only when ok is false; the {} of the first case is never read.
    common::ErrorKind kind;
  } cases[] = {
      {"live_20260310_080000.mp4", true, {}},
      {"live_20260310_070000.mp4", false, common::ErrorKind::kNotFound},  // deleted
      {"live_20260310_090000.mp4", false, common::ErrorKind::kInvalid},   // a directory
      {"live_20260310_100000.mp4", false, common::ErrorKind::kInvalid},   // a link out
      {"../secret.txt", false, common::ErrorKind::kInvalid},
      {"secret.txt", false, common::ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is passed with a trailing slash, while the expected path has a single one:
    // joining must not double the separator.
    const auto path = SegmentPath(out + "/", c.name);
    // Stops here on a mismatch, because the branches below read the value or the error that c.ok
    // promises.
    ASSERT_EQ(path.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*path, out + "/" + c.name);
    } else {
      EXPECT_EQ(path.error().kind, c.kind);
    }
  }
}

TEST(PlanClipTest, StretchesOfTheSegmentsThatHoldTheInterval) {
  common::testing::ScopedTimeZone zone("UTC");
  common::testing::TempDir dir;
  // The last segment opens on a half second to show that offsets keep fractions: 08:00:21 lies 0.5
  // s into it, and 08:10:00 lies 600 - 20.5 = 579.5 s into it.
  const std::vector<SegmentRow> segments = {
      {"live_20260310_080000.mp4", "2026-03-10T08:00:00.000Z", 25},
      {"live_20260310_080010.mp4", "2026-03-10T08:00:10.000Z", 25},
      {"live_20260310_080020.mp4", "2026-03-10T08:00:20.500Z", 25},
  };
  // The files have to exist, or the plan would leave their segments out. Plain text is enough,
  // since the expected offsets follow from the start times alone.
  for (const auto& s : segments) {
    std::ofstream(dir.File(s.file_name)) << "video";
  }
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    // Offsets count from each segment's own start. In the boundary case the first part ends at 12,
    // the interval's end seen from 08:00:00, and is not cut to the 10 s at which the next segment
    // opened.
    std::vector<ClipPart> parts;
  } cases[] = {
      {"inside one",
       "2026-03-10T08:00:02Z",
       "2026-03-10T08:00:05Z",
       {{dir.File(segments[0].file_name), 2, 5}}},
      {"over a boundary",
       "2026-03-10T08:00:08Z",
       "2026-03-10T08:00:12Z",
       {{dir.File(segments[0].file_name), 8, 12}, {dir.File(segments[1].file_name), 0, 2}}},
      {"in the last, open-ended",
       "2026-03-10T08:00:21Z",
       "2026-03-10T08:10:00Z",
       {{dir.File(segments[2].file_name), 0.5, 579.5}}},
      {"before the first", "2026-03-10T07:59:00Z", "2026-03-10T07:59:30Z", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1 so that the check for 0 proves PlanClip writes the count, even when the plan is
    // empty.
    int missing = -1;
    const auto parts = PlanClip(dir.path().string(), segments, at(c.from), at(c.to), &missing);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].path, c.parts[i].path);
      // The tolerance absorbs rounding when time differences become seconds in a double.
      EXPECT_NEAR(parts[i].fromSec, c.parts[i].fromSec, 1e-6);
      EXPECT_NEAR(parts[i].toSec, c.parts[i].toSec, 1e-6);
    }
    EXPECT_EQ(missing, 0);
  }
  // Retention deleted the first: its stretch is left out and counted.
  std::filesystem::remove(dir.File(segments[0].file_name));
  // Repeats the interval of the boundary case, so of its two parts only the one from the second
  // segment remains. The third segment opens after the interval and must not be counted.
  int missing = 0;
  const auto parts = PlanClip(dir.path().string(), segments, at("2026-03-10T08:00:08Z"),
                              at("2026-03-10T08:00:12Z"), &missing);
  EXPECT_EQ(missing, 1);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].path, dir.File(segments[1].file_name));
}

// Here the ends are positions in named files, not clock times, so the offsets pass through without
// any time arithmetic.
TEST(PlanClipTest, BetweenTwoPositionsOfTheRecording) {
  common::testing::TempDir dir;
  const std::vector<SegmentRow> segments = {
      {"live_20260310_080000.mp4", "2026-03-10T08:00:00.000Z", 25},
      {"live_20260310_080010.mp4", "2026-03-10T08:00:10.000Z", 25},
      {"live_20260310_080020.mp4", "2026-03-10T08:00:20.000Z", 25},
  };
  for (const auto& s : segments) {
    std::ofstream(dir.File(s.file_name)) << "video";
  }
  // Stands for "to the end of the file": a part that is followed by another segment has no known
  // length in the plan.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // from and to are indexes into segments, turned into file names at the call.
    int from;
    double fromSec;
    int to;
    double toSec;
    // A start of -1.5 is expected as 0; it does not reach back into the segment before.
    std::vector<ClipPart> parts;
  } cases[] = {
      {"one segment", 1, 2.5, 1, 6, {{dir.File(segments[1].file_name), 2.5, 6}}},
      {"before its start", 1, -1.5, 1, 3, {{dir.File(segments[1].file_name), 0, 3}}},
      {"over all three",
       0,
       8,
       2,
       1,
       {{dir.File(segments[0].file_name), 8, inf},
        {dir.File(segments[1].file_name), 0, inf},
        {dir.File(segments[2].file_name), 0, 1}}},
      {"wrong order", 2, 0, 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = PlanBetween(dir.path().string(), segments, segments[c.from].file_name,
                                   c.fromSec, segments[c.to].file_name, c.toSec);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].path, c.parts[i].path);
      // Exact comparison fits, as the values are the inputs, 0 or infinity. A tolerance check
      // would have to subtract infinity from infinity, which gives NaN.
      EXPECT_EQ(parts[i].fromSec, c.parts[i].fromSec);
      EXPECT_EQ(parts[i].toSec, c.parts[i].toSec);
    }
  }
  // The start file is not in the list, so the plan is empty although the end file is.
  EXPECT_TRUE(PlanBetween(dir.path().string(), segments, "live_20260310_070000.mp4", 0,
                          segments[1].file_name, 1)
                  .empty());
  std::filesystem::remove(dir.File(segments[1].file_name));
  int missing = 0;
  // With the middle file gone the first and last parts are still planned: a gap neither ends the
  // plan nor empties it.
  EXPECT_EQ(PlanBetween(dir.path().string(), segments, segments[0].file_name, 8,
                        segments[2].file_name, 1, &missing)
                .size(),
            2u);
  EXPECT_EQ(missing, 1);
}

}  // namespace
}  // namespace evidence
