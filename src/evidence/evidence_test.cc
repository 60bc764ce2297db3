// The evidence reads on a database written by the real batch store, and the
// segment names and paths that may be served.
#include "evidence/evidence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "batchstore/batchstore.h"
#include "common/testing.h"

namespace evidence {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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
  std::filesystem::create_directories(out + "/live_20260310_090000.mp4");  // a directory
  std::ofstream(out + "/live_20260310_080000.mp4") << "video";
  std::ofstream(dir.File("secret.txt")) << "secret";
  std::filesystem::create_symlink(dir.File("secret.txt"), out + "/live_20260310_100000.mp4");
  struct Case {
    const char* name;
    bool ok;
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
    const auto path = SegmentPath(out + "/", c.name);
    ASSERT_EQ(path.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*path, out + "/" + c.name);
    } else {
      EXPECT_EQ(path.error().kind, c.kind);
    }
  }
}

TEST(ReaderTest, ABatchWithItsCrossingsOutagesAndSegments) {
  common::testing::ScopedTimeZone zone("Asia/Jakarta");
  common::testing::TempDir dir;
  batchstore::Config cfg{.DBPath = dir.File("c.db"),
                         .StateFile = dir.File("s.json"),
                         .CameraName = "CC1",
                         .ObjectLabel = "ayam-potong"};
  cfg.MinObjectPerBatch = 0;
  cfg.MinDurationPerBatch = 0;
  auto store = batchstore::Store::New(cfg, [](const std::string&) {});
  ASSERT_TRUE(store.has_value());
  const common::TimePoint opened = common::Clock::now();
  (*store)->RecordSegment("live_20260310_080000.mp4", opened, 25);
  const auto first = (*store)->RecordAyamCrossing(5, {}, 40);
  (*store)->RecordCrossingSegment(first.crossingID, "live_20260310_080000.mp4", 40, 1.6);
  const int64_t outage = (*store)->BeginOutage("dropped", common::Clock::now());
  std::this_thread::sleep_for(milliseconds(300));
  (*store)->EndOutage(outage, common::Clock::now(), "frames");
  (*store)->RecordAyamCrossing(6, {}, 90);  // not recorded yet when the service stopped
  (*store)->Shutdown();

  auto reader = Reader::Open(cfg.DBPath, "CC1", "ayam-potong");
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  const std::string date = (*store)->CurrentCountingDate();
  auto batch = (*reader)->Batch(date, 1);
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  ASSERT_TRUE(batch->has_value());
  const BatchEvidence& b = **batch;
  EXPECT_EQ(b.count, 2);
  ASSERT_EQ(b.crossings.size(), 2u);
  EXPECT_EQ(b.crossings[0].track_id, 5);
  EXPECT_EQ(b.crossings[0].frame_number, 40);
  EXPECT_EQ(b.crossings[0].segment_file, "live_20260310_080000.mp4");
  EXPECT_DOUBLE_EQ(b.crossings[0].segment_offset, 1.6);
  EXPECT_EQ(b.crossings[1].track_id, 6);
  EXPECT_EQ(b.crossings[1].segment_file, "");
  ASSERT_EQ(b.outages.size(), 1u);
  EXPECT_EQ(b.outages[0].reason, "dropped");
  EXPECT_EQ(b.outages[0].closed_by, "frames");
  EXPECT_NEAR(b.outages[0].seconds_in_batch, 0.3, 0.05);
  EXPECT_NEAR(b.outage_seconds, b.outages[0].seconds_in_batch, 1e-6);

  EXPECT_FALSE((*reader)->Batch(date, 2)->has_value());
  auto other = Reader::Open(cfg.DBPath, "CC2", "ayam-potong");  // another camera's view
  EXPECT_FALSE((*other)->Batch(date, 1)->has_value());
  EXPECT_FALSE((*other)->Segment("live_20260310_080000.mp4")->has_value());

  const auto segment = (*reader)->Segment("live_20260310_080000.mp4");
  ASSERT_TRUE(segment.has_value() && segment->has_value());
  EXPECT_EQ((*segment)->fps, 25);
  EXPECT_FALSE((*reader)->Segment("live_20260310_090000.mp4")->has_value());
  const auto around = (*reader)->SegmentsAround(opened + seconds(1), opened + seconds(2));
  ASSERT_TRUE(around.has_value());
  ASSERT_EQ(around->size(), 1u);
  EXPECT_TRUE((*reader)->SegmentsAround(opened - seconds(5), opened - seconds(1))->empty());
}

}  // namespace
}  // namespace evidence
