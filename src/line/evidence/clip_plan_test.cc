// The clip plans: the stretches of consecutive segments that hold a time or
// lie between two positions of the recording, and the clip of a batch or of
// one crossing over the recorder's rows and the files retention left.
#include "line/evidence/clip_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "support/testing.h"

namespace evidence {
namespace {

// Dereferences the parse result unchecked, so it must only be given text that parses. The
// unreadable times used in the batch cases below go straight into row fields and never pass
// through here.
common::TimePoint at(const std::string& text) { return *common::ParseRFC3339(text); }

TEST(PlanClipTest, StretchesOfTheSegmentsThatHoldTheInterval) {
  support::ScopedTimeZone zone("UTC");
  support::TempDir dir;
  // The third segment opens half a second off the whole second, so a wall-clock start of 08:00:21
  // has to come out as offset 0.5 and an end of 08:10:00 as 579.5.
  const std::vector<SegmentRow> segments = {
      {"live_20260310_080000.mp4", "2026-03-10T08:00:00.000Z", 25},
      {"live_20260310_080010.mp4", "2026-03-10T08:00:10.000Z", 25},
      {"live_20260310_080020.mp4", "2026-03-10T08:00:20.500Z", 25},
  };
  // Planning only asks whether a segment's file exists, so any content will do. Without these
  // files every segment would be counted as missing instead of giving a part.
  for (const auto& s : segments) {
    std::ofstream(dir.File(s.file_name)) << "video";
  }
  // An expected end may lie past the segment's own end, because PlanClip does not trim it. Over
  // the boundary, the first part runs to 12 although the next segment opens at 10, and the copy
  // stops at the end of the file. In the last case the first two segments drop out because their
  // successors opened at or before 08:00:21.
  struct Case {
    const char* name;
    const char* from;
    const char* to;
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
    // Starts at a value the plan never produces, so the check for 0 also proves that the count is
    // written when no part is found.
    int missing = -1;
    const auto parts = PlanClip(dir.path().string(), segments, at(c.from), at(c.to), &missing);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].path, c.parts[i].path);
      EXPECT_NEAR(parts[i].fromSec, c.parts[i].fromSec, 1e-6);
      EXPECT_NEAR(parts[i].toSec, c.parts[i].toSec, 1e-6);
    }
    EXPECT_EQ(missing, 0);
  }
  // Retention deleted the first: its stretch is left out and counted.
  std::filesystem::remove(dir.File(segments[0].file_name));
  int missing = 0;
  // The first segment is gone and counted, and the second gives 0 to 2. The third opens after the
  // wanted end, so it is passed over before its file is looked for and could not add to the count.
  const auto parts = PlanClip(dir.path().string(), segments, at("2026-03-10T08:00:08Z"),
                              at("2026-03-10T08:00:12Z"), &missing);
  EXPECT_EQ(missing, 1);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].path, dir.File(segments[1].file_name));
}

TEST(PlanClipTest, BetweenTwoPositionsOfTheRecording) {
  support::TempDir dir;
  // PlanBetween goes by the names and the order of these rows and does not read their start times,
  // so the list must already be in recording order.
  const std::vector<SegmentRow> segments = {
      {"live_20260310_080000.mp4", "2026-03-10T08:00:00.000Z", 25},
      {"live_20260310_080010.mp4", "2026-03-10T08:00:10.000Z", 25},
      {"live_20260310_080020.mp4", "2026-03-10T08:00:20.000Z", 25},
  };
  for (const auto& s : segments) {
    std::ofstream(dir.File(s.file_name)) << "video";
  }
  // A segment that is not the last of the stretch is taken to its end, which the plan writes as
  // infinity because the rows do not tell it the length.
  const double inf = std::numeric_limits<double>::infinity();
  // Here `from` and `to` are indexes into `segments`, and the seconds are offsets within those two
  // files. A start of -1.5 is raised to 0 and does not reach back into the segment before.
  struct Case {
    const char* name;
    int from;
    double fromSec;
    int to;
    double toSec;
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
    // Leaves out the count of missing files, which also covers the default null pointer.
    const auto parts = PlanBetween(dir.path().string(), segments, segments[c.from].file_name,
                                   c.fromSec, segments[c.to].file_name, c.toSec);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].path, c.parts[i].path);
      // Exact comparison works because the offsets are passed through or replaced by 0 or
      // infinity, with no time arithmetic that could round them.
      EXPECT_EQ(parts[i].fromSec, c.parts[i].fromSec);
      EXPECT_EQ(parts[i].toSec, c.parts[i].toSec);
    }
  }
  // A name that is not among the rows leaves one end of the stretch unset, so nothing is planned
  // even though the other end is known.
  EXPECT_TRUE(PlanBetween(dir.path().string(), segments, "live_20260310_070000.mp4", 0,
                          segments[1].file_name, 1)
                  .empty());
  std::filesystem::remove(dir.File(segments[1].file_name));
  int missing = 0;
  // With the middle file gone, the two outer parts remain: the first from 8 to its end and the
  // third from 0 to 1. The gap does not end the plan.
  EXPECT_EQ(PlanBetween(dir.path().string(), segments, segments[0].file_name, 8,
                        segments[2].file_name, 1, &missing)
                .size(),
            2u);
  EXPECT_EQ(missing, 1);
}

// The recorder's segment rows as the batch reader reads them, over rows in
// the order the recorder wrote them.
struct FakeSegments {
  // May be in any order of start time, since `around` sorts what it returns. Where a name is
  // repeated, the later entry is the one that `segment` finds.
  std::vector<SegmentRow> rows;
  bool failing = false;  // every read fails, as on a broken database

  // The last row of that name.
  common::Result<std::optional<SegmentRow>> segment(const std::string& fileName) const {
    if (failing) {
      // Bare cause without a prefix: the planner puts "database: " in front, and the expected
      // messages below include it.
      return common::Fail("disk I/O error");
    }
    // The loop runs on after a match so that the last row wins. A name without a row gives an
    // empty optional inside a successful result, which the planner treats differently from a
    // failed read.
    std::optional<SegmentRow> found;
    for (const SegmentRow& r : rows) {
      if (r.file_name == fileName) {
        found = r;
      }
    }
    return found;
  }

  // Those opened before `to`, from the last one opened at or before `from`
  // on; by start.
  common::Result<std::vector<SegmentRow>> around(common::TimePoint from,
                                                 common::TimePoint to) const {
    if (failing) {
      return common::Fail("disk I/O error");
    }
    // Stays at the minimum when no segment opened at or before `from`, and then every row before
    // `to` qualifies. For 08:00:03 to 08:00:26 the floor becomes 08:00:00, which keeps the segment
    // that was already running at the start.
    common::TimePoint floor = common::TimePoint::min();
    for (const SegmentRow& r : rows) {
      if (at(r.started_at) <= from) {
        floor = std::max(floor, at(r.started_at));
      }
    }
    std::vector<SegmentRow> found;
    for (const SegmentRow& r : rows) {
      // The upper bound is exclusive. The planner therefore adds a millisecond when it wants the
      // segment that opened exactly at its end time, as for a crossing's single segment.
      if (at(r.started_at) < to && at(r.started_at) >= floor) {
        found.push_back(r);
      }
    }
    // A stable sort keeps rows with the same start in the order they were written, which matters
    // because the last row of a repeated name is the one that counts.
    std::stable_sort(found.begin(), found.end(), [](const SegmentRow& a, const SegmentRow& b) {
      return at(a.started_at) < at(b.started_at);
    });
    return found;
  }

  // Both functions hold a pointer to this object, so it must outlive the lookup, and later changes
  // to `rows` or `failing` show through it.
  SegmentLookup lookup() const {
    return SegmentLookup{
        [this](const std::string& name) { return segment(name); },
        [this](common::TimePoint from, common::TimePoint to) { return around(from, to); }};
  }
};

// Four segments of ten seconds from 08:00:00; a batch of 08:00:05 to
// 08:00:24 with three recorded crossings (tracks 5, 6, 7 in segments 0, 1, 2)
// and one that was not recorded (track 8).
constexpr const char* kSegmentNames[] = {
    "live_20260310_080000.mp4",
    "live_20260310_080010.mp4",
    "live_20260310_080020.mp4",
    "live_20260310_080030.mp4",
};
// Becomes an empty segment file name in a crossing, which is how the planner recognises one that
// was not recorded.
constexpr int kNone = -1;

// `segment` is an index into kSegmentNames and `offset` counts seconds from that file's start.
// Both must agree with `crossedAt` for a realistic row: 08:00:12 lies 2.0 into the segment opened
// at 08:00:10.
CrossingRow crossing(int64_t track, const char* crossedAt, int segment, double offset) {
  CrossingRow c;
  c.track_id = track;
  c.crossed_at = crossedAt;
  c.segment_file = segment == kNone ? "" : kSegmentNames[segment];
  c.segment_offset = offset;
  return c;
}

// The fixed date and number give every clip name its "batch_2026-03-10_3" stem. The order of
// `crossings` matters, since the planner takes the first and last recorded ones by position in the
// list, not by time.
BatchEvidence batch(const char* start, const char* end, std::vector<CrossingRow> crossings) {
  BatchEvidence b;
  b.counting_date = "2026-03-10";
  b.batch_number = 3;
  b.start_time = start;
  b.end_time = end;
  b.crossings = std::move(crossings);
  return b;
}

// The unrecorded crossing stands last on purpose: the batch's clip must pass over it and measure
// its end from track 7.
const std::vector<CrossingRow> kRecorded = {
    crossing(5, "2026-03-10T08:00:06Z", 0, 6.0),
    crossing(6, "2026-03-10T08:00:12Z", 1, 2.0),
    crossing(7, "2026-03-10T08:00:21Z", 2, 1.0),
    crossing(8, "2026-03-10T08:00:23Z", kNone, 0),
};
// With no segment file on any crossing, the planner has no recording position to use and falls
// back to the batch's start and end times.
const std::vector<CrossingRow> kNotRecorded = {
    crossing(5, "2026-03-10T08:00:06Z", kNone, 0),
    crossing(6, "2026-03-10T08:00:12Z", kNone, 0),
};

// Each case builds its own directory and rows, plans through the fake lookup, and then checks
// either the error or the whole plan.
TEST(PlanBatchClipTest, ACrossingsOrTheBatchsStretchOfTheRecording) {
  support::ScopedTimeZone zone("UTC");
  const double inf = std::numeric_limits<double>::infinity();
  // Names the segment by index because the directory, and so the full path, differs for each case.
  struct Part {
    int segment;
    double fromSec;
    double toSec;
  };
  // The defaults describe a successful plan with all files and rows in place, so a case lists only
  // what differs. Designated initializers must follow the order of these fields, so a new field's
  // position matters.
  struct Case {
    const char* name;
    BatchEvidence batch;
    std::optional<std::string> track;
    std::vector<int> deleted = {};  // segment files retention deleted
    std::vector<int> unknown = {};  // segments without a row
    bool readsFail = false;
    // The plan, or the error (kind and message).
    std::vector<Part> parts = {};
    int missing = 0;
    const char* clipName = "";
    common::ErrorKind kind = common::ErrorKind::kOther;
    const char* error = nullptr;
  };
  // The last recorded crossing is at offset 1 and three seconds before the close, so the clip ends
  // at 1 + 3 + 1 + 2 = 7 in segment 2.
  const BatchEvidence usual = batch("2026-03-10T08:00:05Z", "2026-03-10T08:00:24Z", kRecorded);
  // Closing twelve seconds after the last crossing gives 1 + 12 + 1 + 2 = 16 in segment 2, beyond
  // its ten seconds. The segment opened at 08:00:30 then adds its share up to 08:00:35, which is 0
  // to 5.
  const BatchEvidence closedLater =
      batch("2026-03-10T08:00:05Z", "2026-03-10T08:00:33Z", kRecorded);
  // By wall time the stretch is 08:00:03 to 08:00:26. Measured from each segment's own start, that
  // end is 26, 16 and 6.
  const BatchEvidence unrecorded =
      batch("2026-03-10T08:00:05Z", "2026-03-10T08:00:24Z", kNotRecorded);
  std::vector<CrossingRow> badTime = kRecorded;
  // Index 2 is track 7, the last recorded crossing. Its time is needed to measure the distance to
  // the close, so the planner goes over to wall time although the segments and offsets are usable.
  badTime[2].crossed_at = "later";
  // Track 5 crosses again at offset 3 of segment 2. Its clip would run from -1 to 7, and the start
  // is raised to 0.
  std::vector<CrossingRow> twice = kRecorded;
  twice.push_back(crossing(5, "2026-03-10T08:00:23Z", 2, 3.0));
  // The first crossing lies in a later segment than the last, so the lookup is asked for a range
  // that ends before it begins and returns no rows.
  std::vector<CrossingRow> wrongOrder = {crossing(5, "2026-03-10T08:00:06Z", 2, 1.0),
                                         crossing(6, "2026-03-10T08:00:12Z", 0, 6.0)};
  // A missing row is reported in two ways: a single crossing's clip counts it as deleted video,
  // while a batch's clip counts nothing missing and reports that nothing was recorded. An empty
  // track is still a request for a track, not for the whole batch.
  const Case cases[] = {
      // A crossing's clip: 4 s either side of its frame, in its own segment.
      {.name = "a crossing's frame, 4 s either side",
       .batch = usual,
       .track = "5",
       .parts = {{0, 2, 10}},
       .clipName = "batch_2026-03-10_3_track_5"},
      {.name = "a crossing near its segment's start begins with the segment",
       .batch = usual,
       .track = "6",
       .parts = {{1, 0, 6}},
       .clipName = "batch_2026-03-10_3_track_6"},
      {.name = "a track that crossed twice: its last crossing",
       .batch = batch("2026-03-10T08:00:05Z", "2026-03-10T08:00:24Z", twice),
       .track = "5",
       .parts = {{2, 0, 7}},
       .clipName = "batch_2026-03-10_3_track_5"},
      {.name = "a crossing's segment deleted",
       .batch = usual,
       .track = "6",
       .deleted = {1},
       .kind = common::ErrorKind::kNotFound,
       .error = "the video of that time was deleted by retention"},
      {.name = "a crossing's segment without a row",
       .batch = usual,
       .track = "6",
       .unknown = {1},
       .kind = common::ErrorKind::kNotFound,
       .error = "the video of that time was deleted by retention"},
      {.name = "no crossing of that track",
       .batch = usual,
       .track = "9",
       .kind = common::ErrorKind::kNotFound,
       .error = "no crossing of track \"9\" in this batch"},
      {.name = "an empty track is no track",
       .batch = usual,
       .track = "",
       .kind = common::ErrorKind::kNotFound,
       .error = "no crossing of track \"\" in this batch"},
      {.name = "a crossing that was not recorded",
       .batch = usual,
       .track = "8",
       .kind = common::ErrorKind::kNotFound,
       .error = "this crossing was not recorded"},
      {.name = "a crossing's reads fail",
       .batch = usual,
       .track = "5",
       .readsFail = true,
       .error = "database: disk I/O error"},
      // The batch's clip by its crossings' segments and offsets: 2 s before
      // the first; after the last by the time to the close, 1 s and 2 s.
      {.name = "the batch over its crossings' segments",
       .batch = usual,
       .track = std::nullopt,
       .parts = {{0, 4, inf}, {1, 0, inf}, {2, 0, 7}},
       .clipName = "batch_2026-03-10_3"},
      {.name = "the close in a later segment, by time",
       .batch = closedLater,
       .track = std::nullopt,
       .parts = {{0, 4, inf}, {1, 0, inf}, {2, 0, 16}, {3, 0, 5}},
       .clipName = "batch_2026-03-10_3"},
      {.name = "a deleted segment between is left out and counted",
       .batch = usual,
       .track = std::nullopt,
       .deleted = {1},
       .parts = {{0, 4, inf}, {2, 0, 7}},
       .missing = 1,
       .clipName = "batch_2026-03-10_3"},
      {.name = "a deleted later segment is left out",
       .batch = closedLater,
       .track = std::nullopt,
       .deleted = {3},
       .parts = {{0, 4, inf}, {1, 0, inf}, {2, 0, 16}},
       .clipName = "batch_2026-03-10_3"},
      {.name = "every segment of the batch deleted",
       .batch = usual,
       .track = std::nullopt,
       .deleted = {0, 1, 2},
       .kind = common::ErrorKind::kNotFound,
       .error = "the video of that time was deleted by retention"},
      {.name = "the first crossing's segment without a row",
       .batch = usual,
       .track = std::nullopt,
       .unknown = {0},
       .kind = common::ErrorKind::kNotFound,
       .error = "nothing was recorded in that time"},
      {.name = "the crossings' segments in the wrong order",
       .batch = batch("2026-03-10T08:00:05Z", "2026-03-10T08:00:24Z", wrongOrder),
       .track = std::nullopt,
       .kind = common::ErrorKind::kNotFound,
       .error = "nothing was recorded in that time"},
      {.name = "the batch's reads fail",
       .batch = usual,
       .track = std::nullopt,
       .readsFail = true,
       .error = "database: disk I/O error"},
      // Without recorded crossings: by wall time, 2 s either side.
      {.name = "no recorded crossing: by wall time",
       .batch = unrecorded,
       .track = std::nullopt,
       .parts = {{0, 3, 26}, {1, 0, 16}, {2, 0, 6}},
       .clipName = "batch_2026-03-10_3"},
      {.name = "the last crossing's time cannot be read: by wall time",
       .batch = batch("2026-03-10T08:00:05Z", "2026-03-10T08:00:24Z", badTime),
       .track = std::nullopt,
       .parts = {{0, 3, 26}, {1, 0, 16}, {2, 0, 6}},
       .clipName = "batch_2026-03-10_3"},
      {.name = "by wall time, a deleted segment counted",
       .batch = unrecorded,
       .track = std::nullopt,
       .deleted = {0},
       .parts = {{1, 0, 16}, {2, 0, 6}},
       .missing = 1,
       .clipName = "batch_2026-03-10_3"},
      {.name = "by wall time, nothing recorded then",
       .batch = batch("2026-03-10T07:00:00Z", "2026-03-10T07:10:00Z", kNotRecorded),
       .track = std::nullopt,
       .kind = common::ErrorKind::kNotFound,
       .error = "nothing was recorded in that time"},
      {.name = "by wall time, the batch's times cannot be read",
       .batch = batch("2026-03-10T08:00:05Z", "", kNotRecorded),
       .track = std::nullopt,
       .kind = common::ErrorKind::kInvalid,
       .error = "the batch's times cannot be read"},
      {.name = "by wall time, the reads fail",
       .batch = unrecorded,
       .track = std::nullopt,
       .readsFail = true,
       .error = "database: disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps files written for one from hiding a deletion in the
    // next.
    support::TempDir dir;
    FakeSegments segments;
    segments.failing = c.readsFail;
    for (int i = 0; i < 4; ++i) {
      // Files and rows are left out independently: a row without its file is video that retention
      // deleted, while a file without its row is a segment the lookup does not know.
      if (std::find(c.deleted.begin(), c.deleted.end(), i) == c.deleted.end()) {
        std::ofstream(dir.File(kSegmentNames[i])) << "video";
      }
      if (std::find(c.unknown.begin(), c.unknown.end(), i) == c.unknown.end()) {
        // The index becomes the tens digit of the seconds, so segment 2 opens at 08:00:20.
        segments.rows.push_back(
            SegmentRow{kSegmentNames[i], "2026-03-10T08:00:" + std::to_string(i) + "0.000Z", 25});
      }
    }
    const auto plan =
        PlanBatchClip(c.batch, ClipChoice{c.track}, segments.lookup(), dir.path().string());
    // A failed plan has no value to inspect, so the case ends once the message and the kind have
    // been compared.
    if (c.error != nullptr) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message, c.error);
      EXPECT_EQ(plan.error().kind, c.kind);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(plan->name, c.clipName);
    EXPECT_EQ(plan->missing, c.missing);
    // Stops the test on a wrong count, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(plan->parts.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(plan->parts[i].path, dir.File(kSegmentNames[c.parts[i].segment]));
      EXPECT_NEAR(plan->parts[i].fromSec, c.parts[i].fromSec, 1e-6);
      // Infinity minus infinity is not a number and lies within no tolerance, so an open end needs
      // the exact comparison.
      if (std::isinf(c.parts[i].toSec)) {
        EXPECT_EQ(plan->parts[i].toSec, c.parts[i].toSec);
      } else {
        EXPECT_NEAR(plan->parts[i].toSec, c.parts[i].toSec, 1e-6);
      }
    }
  }
}

}  // namespace
}  // namespace evidence
