// The reads for the web page and the API on databases written by the real
// writer: the history beside a writer that holds a transaction open, values
// bound rather than spliced, one camera's rows only, and a batch's evidence
// (crossings, outages, segments) as the store recorded it.
#include "line/batchstore/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "line/batchstore/batchstore.h"
#include "line/batchstore/database.h"
#include "line/sqlite/sqlite.h"
#include "support/testing.h"

namespace batchstore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;

// Reads of a database the way the store writes it, while another writer
// holds a write transaction open: the reader sees the committed rows, at
// once.
TEST(ReaderTest, HistoryReadsBesideAWriterAndBindsItsValues) {
  TempDir dir;
  const std::string path = dir.File("db.sqlite");
  {
    auto mine = Database::Open(path, "cam'1", "lbl");
    auto other = Database::Open(path, "other", "lbl");
    ASSERT_TRUE(mine.has_value() && other.has_value());
    ASSERT_TRUE((*mine)->initDB().has_value());
    ASSERT_TRUE((*mine)->initEvidence().has_value());
    ASSERT_TRUE((*mine)->initVerdicts().has_value());
    for (const auto& [date, number, count] :
         {std::tuple{"2026-12-19", 1, 10}, std::tuple{"2026-12-20", 2, 30},
          std::tuple{"2026-12-20", 1, 20}}) {
      ASSERT_TRUE((*mine)->insertBatch(date, number, count, "s", "e").has_value());
    }
    ASSERT_TRUE((*other)->insertBatch("2026-12-20", 1, 99, "s", "e").has_value());
  }
  auto reader = Reader::Open(path, "cam'1", "lbl");
  ASSERT_TRUE(reader.has_value()) << reader.error().message;

  auto writer = sqlite::Connection::Open(path, sqlite::Access::kReadWrite);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  ASSERT_TRUE((*writer)
                  ->ExecScript("BEGIN IMMEDIATE; INSERT INTO batches (counting_date, batch_number,"
                               " camera_name, object_label, count, start_time, end_time) VALUES"
                               " ('2026-12-20', 3, 'cam''1', 'lbl', 1, 's', 'e');")
                  .has_value());
  const auto start = std::chrono::steady_clock::now();
  auto batches = (*reader)->Batches("2026-12-20", "2026-12-20");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  ASSERT_TRUE(batches.has_value()) << batches.error().message;
  ASSERT_EQ(batches->size(), 2u);  // the uncommitted batch 3 and the other camera's are not seen
  EXPECT_EQ((*batches)[0].batch_number, 1);
  EXPECT_EQ((*batches)[0].count, 20);
  EXPECT_EQ((*batches)[0].camera_name, "cam'1");
  EXPECT_EQ((*batches)[0].object_label, "lbl");
  EXPECT_EQ((*batches)[0].outage_seconds, 0);
  EXPECT_EQ((*batches)[1].count, 30);
  EXPECT_EQ((*reader)->Batches("2026-12-19", "2026-12-20")->size(), 3u);
  auto days = (*reader)->Days("2026-12-01", "2026-12-31");
  ASSERT_TRUE(days.has_value()) << days.error().message;
  ASSERT_EQ(days->size(), 2u);
  EXPECT_EQ((*days)[0].counting_date, "2026-12-19");
  EXPECT_EQ((*days)[1].counting_date, "2026-12-20");
  EXPECT_EQ((*days)[1].total_count, 50);
  EXPECT_EQ((*days)[1].total_batches, 2);
  // A quote in a value is a value, not SQL.
  EXPECT_TRUE((*reader)->Batches("2026-12-20' OR '1'='1", "9999")->empty());
  EXPECT_TRUE((*writer)->Exec("ROLLBACK").has_value());

  EXPECT_FALSE(Reader::Open(dir.File("missing.db"), "c", "l").has_value());
}

TEST(ReaderTest, ABatchWithItsCrossingsOutagesAndSegments) {
  support::ScopedTimeZone zone("Asia/Jakarta");
  TempDir dir;
  Config cfg{.DBPath = dir.File("c.db"),
             .StateFile = dir.File("s.json"),
             .CameraName = "CC1",
             .ObjectLabel = "ayam-potong"};
  cfg.MinObjectPerBatch = 0;
  cfg.MinDurationPerBatch = 0;
  auto store = Store::New(cfg, [](const std::string&) {});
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
  ASSERT_TRUE(other.has_value());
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
}  // namespace batchstore

namespace batchstore {
namespace {

// The chickens a shift counts: a stored batch's and the open batch's
// crossings in the range, not a discarded batch's (same number, another
// start), another camera's or those outside the range.
TEST(ReaderTest, CountedCrossingTimesOfStoredAndOpenBatches) {
  support::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  {
    auto db = Database::Open(path, "cam", "lbl");
    auto other = Database::Open(path, "other", "lbl");
    ASSERT_TRUE(db.has_value() && other.has_value());
    ASSERT_TRUE((*db)->initDB().has_value());
    ASSERT_TRUE((*db)->initEvidence().has_value());
    const std::string stored = "2027-01-04T06:00:00.000Z";
    const std::string discarded = "2027-01-04T05:00:00.000Z";
    const std::string open = "2027-01-04T07:00:00.000Z";
    ASSERT_TRUE((*db)->insertBatch("2027-01-04", 1, 2, stored, "2027-01-04T06:10:00.000Z"));
    const struct {
      Database* db;
      std::string batchStart;
      int64_t number;
      std::string at;
    } crossings[] = {
        {db->get(), stored, 1, "2027-01-04T06:01:00.000Z"},
        {db->get(), stored, 1, "2027-01-04T06:02:00.500Z"},
        {db->get(), discarded, 1, "2027-01-04T06:03:00.000Z"},  // its batch was not kept
        {db->get(), open, 2, "2027-01-04T07:01:00.000Z"},
        {db->get(), open, 2, "2027-01-04T09:00:00.000Z"},  // past the range
        {other->get(), stored, 1, "2027-01-04T06:04:00.000Z"},
    };
    int64_t track = 0;
    for (const auto& c : crossings) {
      ASSERT_TRUE(c.db->insertCrossing({"2027-01-04", c.number, c.batchStart, ++track, c.at}));
    }
  }
  auto reader = Reader::Open(path, "cam", "lbl");
  ASSERT_TRUE(reader.has_value());
  const auto from = *common::ParseRFC3339("2027-01-04T06:00:00Z");
  const auto to = *common::ParseRFC3339("2027-01-04T08:00:00Z");
  const std::pair<std::string, std::string> days{"2027-01-04", "2027-01-04"};
  auto times = (*reader)->CountedCrossingTimes(from, to, days,
                                               {"2027-01-04", 2, "2027-01-04T07:00:00.000Z"});
  ASSERT_TRUE(times.has_value()) << times.error().message;
  support::ScopedTimeZone utc("UTC");
  std::vector<std::string> got;
  for (const auto t : *times) {
    got.push_back(common::FormatRFC3339Millis(t));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2027-01-04T06:01:00.000Z", "2027-01-04T06:02:00.500Z",
                                           "2027-01-04T07:01:00.000Z"}));
  // No open batch: only the stored one's.
  times = (*reader)->CountedCrossingTimes(from, to, days, {});
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->size(), 2u);
  // Other counting days are not looked at.
  times = (*reader)->CountedCrossingTimes(from, to, {"2027-01-05", "2027-01-06"}, {});
  ASSERT_TRUE(times.has_value());
  EXPECT_TRUE(times->empty());
}

}  // namespace
}  // namespace batchstore
