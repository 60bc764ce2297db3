// The evidence tables on a real SQLite file: a database of an earlier
// version migrates without losing rows, each stored batch's outage seconds
// follow its camera's outages, and crossings keep their batch when its
// number is used again.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "line/batchstore/database.h"
#include "line/batchstore/outbox.h"
#include "line/batchstore/reader.h"
#include "line/batchstore/test_support.h"
#include "support/testing.h"

namespace batchstore {
namespace {

using testing::Exec;
using testing::Query;
using testing::Rows;

// Differs from a plain batch database fixture by running the evidence and verdict setup too, and
// by helpers that write outages directly and read the computed seconds back.
class EvidenceDatabaseTest : public ::testing::Test {
 protected:
  std::unique_ptr<Database> open(const std::string& camera = "CC1") {
    auto db = Database::Open(path_, camera, "ayam-potong");
    EXPECT_TRUE(db.has_value()) << db.error().message;
    if (!db) {
      return nullptr;
    }
    // The three steps share one signature, so they can run from a list of member pointers. initDB
    // comes first, as it creates the batches table that the batch_outages view reads. A failed
    // step is recorded and the loop goes on.
    for (auto init : {&Database::initDB, &Database::initEvidence, &Database::initVerdicts}) {
      const common::Status s = ((**db).*init)();
      EXPECT_TRUE(s.has_value()) << s.error().message;
    }
    return std::move(*db);
  }

  // Adds an outage of `camera` with the given texts ("" end: still open).
  void addOutage(const std::string& camera, const std::string& start, const std::string& end,
                 const std::string& lastSeen) {
    // The texts go straight into the SQL, so they must contain no single quote. An empty end is
    // written as NULL, the mark of an outage that is still open.
    Exec(path_,
         "INSERT INTO outages (camera_name, reason, start_time, end_time, last_seen) "
         "VALUES ('" +
             camera + "', 'dropped', '" + start + "', " +
             (end.empty() ? std::string("NULL") : "'" + end + "'") + ", '" + lastSeen + "')");
  }

  // Looks a batch up by number alone, so the file should hold a single batch with that number.
  // Without a row it returns -1, which no real result equals, because the view cuts each overlap
  // off at 0.
  double batchOutage(int64_t number) {
    const Rows rows =
        Query(path_, "SELECT outage_seconds FROM batch_outages WHERE batch_number = " +
                         std::to_string(number));
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? -1 : std::stod(rows[0][0]);
  }

  support::TempDir dir_;
  std::string path_ = dir_.File("counter.db");
};

TEST_F(EvidenceDatabaseTest, DatabaseOfAnEarlierVersionGainsTheTablesAndKeepsItsRows) {
  {
    // Runs initDB alone, which leaves a file with batches but none of the evidence tables, as an
    // earlier version would have.
    auto db = Database::Open(path_, "CC1", "ayam-potong");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->initDB().has_value());
    ASSERT_TRUE((*db)
                    ->insertBatch("2026-03-10", 1, 120, "2026-03-10T08:00:00+07:00",
                                  "2026-03-10T08:30:00+07:00")
                    .has_value());
  }
  // Taken before the evidence setup runs, so the comparison below shows whether that setup altered
  // the table.
  const Rows columnsBefore = Query(path_, "PRAGMA table_info(batches)");
  auto db = open();
  ASSERT_TRUE(db);
  // The old readers' table is as it was, rows included.
  EXPECT_EQ(Query(path_, "PRAGMA table_info(batches)"), columnsBefore);
  EXPECT_EQ(Query(path_, "SELECT batch_number, count FROM batches"), (Rows{{"1", "120"}}));
  // batch_outages is a view and the other three are tables, which is why both types are asked for.
  EXPECT_EQ(Query(path_,
                  "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') "
                  "AND name IN ('crossings', 'segments', 'outages', 'batch_outages') "
                  "ORDER BY name"),
            (Rows{{"batch_outages"}, {"crossings"}, {"outages"}, {"segments"}}));
  // A batch without outages has 0 seconds of them.
  EXPECT_EQ(Query(path_, "SELECT batch_number, outage_seconds, outages FROM batch_outages"),
            (Rows{{"1", "0.0", "0"}}));
  // Opening again changes nothing.
  db.reset();
  // The setup steps run a second time here, now on a file that already has their tables.
  db = open();
  EXPECT_EQ(Query(path_, "SELECT COUNT(*) FROM batches"), (Rows{{"1"}}));
}

// The view's text is the one that the files of earlier versions hold, so
// that a new file and an old one have the same schema.
TEST_F(EvidenceDatabaseTest, TheOutageViewReadsAsEarlierVersionsWroteIt) {
  auto db = open();
  ASSERT_TRUE(db);
  // SQLite keeps the text of a CREATE statement as written, line breaks and indentation included,
  // so even reformatting the statement fails this check. In the view, julianday counts days, hence
  // the factor 86400, and '+1 second' extends a batch to the end of its closing second.
  EXPECT_EQ(
      Query(path_, "SELECT sql FROM sqlite_master WHERE name = 'batch_outages'"),
      (Rows{{"CREATE VIEW batch_outages AS\n"
             "SELECT b.id AS batch_id, b.counting_date, b.batch_number, b.camera_name, "
             "b.object_label,\n"
             "  COALESCE(SUM(MAX(0, MIN(julianday(b.end_time, '+1 second'),\n"
             "                          julianday(COALESCE(o.end_time, o.last_seen)))\n"
             "                    - MAX(julianday(b.start_time), julianday(o.start_time)))), 0)\n"
             "    * 86400.0 AS outage_seconds,\n"
             "  COUNT(o.id) AS outages\n"
             "FROM batches b LEFT JOIN outages o\n"
             "  ON o.camera_name = b.camera_name\n"
             "  AND julianday(o.start_time) < julianday(b.end_time, '+1 second')\n"
             "  AND julianday(COALESCE(o.end_time, o.last_seen)) > julianday(b.start_time)\n"
             "GROUP BY b.id"}}));
}

// One batch from 08:00:00 to 08:10:00 (+07:00) and outages around it.
TEST_F(EvidenceDatabaseTest, BatchOutageSecondsAreTheOverlapOfItsCamerasOutages) {
  struct Outage {
    const char* camera;
    const char* start;
    const char* end;  // "" while open
    const char* lastSeen;
  };
  // The expected seconds follow from the batch's span, 08:00:00 to 08:10:01 with the closing
  // second: 601 in full, and 3 for an outage from 08:09:58 on. An outage that starts exactly at
  // 08:10:01 is outside, as the comparison is strict. 01:02:00Z is 08:02:00+07:00, so another
  // notation lands inside as well. An open outage counts up to its last sighting, 08:04:00 to
  // 08:04:30, which is 30.
  struct Case {
    const char* name;
    std::vector<Outage> outages;
    double seconds;
    int count;
  } cases[] = {
      {"none", {}, 0, 0},
      {"inside",
       {{"CC1", "2026-03-10T08:02:00.250+07:00", "2026-03-10T08:02:12.750+07:00",
         "2026-03-10T08:02:12.750+07:00"}},
       12.5,
       1},
      {"over the start",
       {{"CC1", "2026-03-10T07:59:50+07:00", "2026-03-10T08:00:05+07:00",
         "2026-03-10T08:00:05+07:00"}},
       5,
       1},
      {"over the end",
       {{"CC1", "2026-03-10T08:09:58+07:00", "2026-03-10T08:20:00+07:00",
         "2026-03-10T08:20:00+07:00"}},
       3,
       1},  // to the end of the closing second
      {"over the whole batch",
       {{"CC1", "2026-03-10T07:00:00+07:00", "2026-03-10T09:00:00+07:00",
         "2026-03-10T09:00:00+07:00"}},
       601,
       1},
      {"before and after",
       {{"CC1", "2026-03-10T07:00:00+07:00", "2026-03-10T07:59:59+07:00",
         "2026-03-10T07:59:59+07:00"},
        {"CC1", "2026-03-10T08:10:01+07:00", "2026-03-10T08:11:00+07:00",
         "2026-03-10T08:11:00+07:00"}},
       0,
       0},
      {"another camera's",
       {{"CC2", "2026-03-10T08:02:00+07:00", "2026-03-10T08:03:00+07:00",
         "2026-03-10T08:03:00+07:00"}},
       0,
       0},
      {"two summed",
       {{"CC1", "2026-03-10T08:01:00+07:00", "2026-03-10T08:01:03+07:00",
         "2026-03-10T08:01:03+07:00"},
        {"CC1", "2026-03-10T08:05:00+07:00", "2026-03-10T08:05:04+07:00",
         "2026-03-10T08:05:04+07:00"}},
       7,
       2},
      {"still open, up to its last sighting",
       {{"CC1", "2026-03-10T08:04:00+07:00", "", "2026-03-10T08:04:30+07:00"}},
       30,
       1},
      {"in another zone's notation",
       {{"CC1", "2026-03-10T01:02:00Z", "2026-03-10T01:02:09Z", "2026-03-10T01:02:09Z"}},
       9,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE((db->insertBatch("2026-03-10", 1, 60, "2026-03-10T08:00:00+07:00",
                                 "2026-03-10T08:10:00+07:00"))
                    .has_value());
    for (const Outage& o : c.outages) {
      addOutage(o.camera, o.start, o.end, o.lastSeen);
    }
    // The difference of two day numbers held as floating point is not exact, so a millisecond of
    // tolerance is allowed.
    EXPECT_NEAR(batchOutage(1), c.seconds, 1e-3);
    EXPECT_EQ(Query(path_, "SELECT outages FROM batch_outages"), (Rows{{std::to_string(c.count)}}));

    // The evidence of the batch gives the same figure, in all and outage by
    // outage.
    auto reader = Reader::Open(path_, "CC1", "ayam-potong");
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    const auto evidence = (*reader)->Batch("2026-03-10", 1);
    ASSERT_TRUE(evidence.has_value()) << evidence.error().message;
    ASSERT_TRUE(evidence->has_value());
    EXPECT_NEAR((*evidence)->outage_seconds, c.seconds, 1e-3);
    // Just the outages that overlap the batch are listed: the case "before and after" writes two
    // and expects none.
    EXPECT_EQ((*evidence)->outages.size(), static_cast<size_t>(c.count));
    // The outages within a case do not overlap each other, so the sum of the parts equals the
    // total.
    double parts = 0;
    for (const OutageRow& o : (*evidence)->outages) {
      parts += o.seconds_in_batch;
    }
    EXPECT_NEAR(parts, c.seconds, 1e-3);

    // So does the outbox row of a batch with the same times that was
    // discarded (which the view does not list).
    ASSERT_TRUE(db->insertDiscardedEvent("2026-03-10", 2, 1, "2026-03-10T08:00:00+07:00",
                                         "2026-03-10T08:10:00+07:00", {0, "talenan"})
                    .has_value());
    auto outbox = Outbox::Open(path_);
    ASSERT_TRUE(outbox.has_value()) << outbox.error().message;
    // The stored batch was inserted without close details and so has no outbox row, which makes
    // the discarded event the oldest one.
    const auto event = (*outbox)->Oldest();
    ASSERT_TRUE(event.has_value()) << event.error().message;
    ASSERT_TRUE(event->has_value());
    EXPECT_FALSE((*event)->stored);
    EXPECT_NEAR((*event)->outageSec, c.seconds, 1e-3);
  }
}

// Follows two outages of one camera: the first is ended normally, the second is left open when the
// handle goes away and is closed by the next run.
TEST_F(EvidenceDatabaseTest, OutagesOpenCloseAndAKilledRunsOutageEndsAtItsLastSighting) {
  auto db = open();
  ASSERT_TRUE(db);
  const auto first =
      db->beginOutage("dropped", "2026-03-10T08:00:00.100+07:00", "2026-03-10T08:00:00.100+07:00");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(db->endOutage(*first, "2026-03-10T08:00:04.600+07:00", "frames").has_value());
  const auto second =
      db->beginOutage("stalled", "2026-03-10T09:00:00.000+07:00", "2026-03-10T09:00:00.000+07:00");
  ASSERT_TRUE(second.has_value());
  // Moves last_seen on by 7 seconds. That is the time the abandoned outage gets as its end, since
  // no actual end was recorded.
  ASSERT_TRUE(db->outageSeen(*second, "2026-03-10T09:00:07.000+07:00").has_value());
  // An open outage of another camera, which the clean-up through the CC1 handle has to leave
  // alone.
  addOutage("CC2", "2026-03-10T09:00:00+07:00", "", "2026-03-10T09:00:01+07:00");
  db.reset();  // the run is killed: the second outage is still open

  db = open();
  ASSERT_TRUE(db);
  const auto closed = db->closeAbandonedOutages();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, 1);  // only this camera's
  // The outage closed by the clean-up ends at its last sighting, 09:00:07, and has "restart" as
  // closed_by, while the one ended normally keeps its "frames".
  EXPECT_EQ(Query(path_,
                  "SELECT camera_name, reason, start_time, end_time, closed_by FROM outages "
                  "ORDER BY id"),
            (Rows{{"CC1", "dropped", "2026-03-10T08:00:00.100+07:00",
                   "2026-03-10T08:00:04.600+07:00", "frames"},
                  {"CC1", "stalled", "2026-03-10T09:00:00.000+07:00",
                   "2026-03-10T09:00:07.000+07:00", "restart"},
                  {"CC2", "dropped", "2026-03-10T09:00:00+07:00", "NULL", "NULL"}}));
  // A second call finds nothing of this camera still open, so it can be repeated without changing
  // the rows.
  EXPECT_EQ(*db->closeAbandonedOutages(), 0);
}

TEST_F(EvidenceDatabaseTest, CrossingsKeepTheirBatchAndGainTheirSegment) {
  auto db = open();
  ASSERT_TRUE(db);
  const std::string discardedStart = "2026-03-10T08:00:00+07:00";
  const std::string batchStart = "2026-03-10T08:05:00+07:00";
  // Both crossings have the same date and batch number 3 and differ in the batch's start time, as
  // happens when a discarded batch's number is used again.
  const auto a = db->insertCrossing({"2026-03-10", 3, discardedStart, 7, "t1", 100});
  // A frame number of -1 stands for none and is stored as NULL, as the rows below show.
  const auto b = db->insertCrossing({"2026-03-10", 3, batchStart, 17, "t2", -1});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(db->setCrossingSegment(*b, "live_20260310_080500.mp4", 250, 10.0).has_value());
  // A resumed batch renumbered from 3 to 4 takes only its own crossings.
  ASSERT_TRUE(db->renumberCrossings("2026-03-10", 3, 4, batchStart).has_value());
  EXPECT_EQ(Query(path_,
                  "SELECT batch_number, track_id, frame_number, segment_file, "
                  "segment_frame, segment_offset FROM crossings ORDER BY id"),
            (Rows{{"3", "7", "100", "NULL", "NULL", "NULL"},
                  {"4", "17", "NULL", "live_20260310_080500.mp4", "250", "10.0"}}));
  // The segment's own row comes after a crossing already names its file, so the two can be written
  // in either order.
  ASSERT_TRUE(db->insertSegment("live_20260310_080500.mp4", batchStart, 25.0).has_value());
  EXPECT_EQ(Query(path_, "SELECT camera_name, file_name, fps FROM segments"),
            (Rows{{"CC1", "live_20260310_080500.mp4", "25.0"}}));
}

}  // namespace
}  // namespace batchstore
