// The store's evidence on a real database: a row per counted chicken,
// written after the state file and before the count is announced; outages
// opened, seen and closed, and one left open by a killed run closed at the
// next start.
#include <gtest/gtest.h>

#include <string>

#include "batchstore/store_fixture.h"

namespace batchstore::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class StoreEvidenceTest : public StoreTest {
 protected:
  Rows crossingRows() {
    return Query(cfg_.DBPath,
                 "SELECT counting_date, batch_number, batch_start_time, track_id, crossed_at, "
                 "frame_number FROM crossings ORDER BY id");
  }
};

TEST_F(StoreEvidenceTest, EveryCountedChickenHasItsRowBeforeItsCountIsAnnounced) {
  storeEverything();
  auto store = open();
  ASSERT_TRUE(store);
  // At the console line of each count, the state file holds the count and
  // the crossing's row is in the database.
  std::vector<std::string> seenAtAnnouncement;
  log_.setHook([&](const std::string& line) {
    if (line.starts_with("Counted ayam")) {
      seenAtAnnouncement.push_back(std::to_string(readState().Count) + "/" +
                                   Query(cfg_.DBPath, "SELECT COUNT(*) FROM crossings")[0][0]);
    }
  });
  clock_.advance(milliseconds(250));
  const Store::AyamResult first = store->RecordAyamCrossing(5, {}, 120);
  clock_.advance(seconds(2));
  const Store::AyamResult second = store->RecordAyamCrossing(9, {}, 170);
  const Store::AyamResult again = store->RecordAyamCrossing(5, {}, 171);  // seen: not counted
  log_.setHook(nullptr);
  EXPECT_EQ(seenAtAnnouncement, (std::vector<std::string>{"1/1", "2/2"}));
  EXPECT_GT(first.crossingID, 0);
  EXPECT_GT(second.crossingID, first.crossingID);
  EXPECT_EQ(again.crossingID, 0);
  EXPECT_EQ(crossingRows(), (Rows{{"2024-03-10", "1", "2024-03-10T10:00:00+07:00", "5",
                                   "2024-03-10T10:00:00.250+07:00", "120"},
                                  {"2024-03-10", "1", "2024-03-10T10:00:00+07:00", "9",
                                   "2024-03-10T10:00:02.250+07:00", "170"}}));

  store->RecordCrossingSegment(second.crossingID, "live_20240310_100000.mp4", 56, 2.24);
  EXPECT_EQ(Query(cfg_.DBPath,
                  "SELECT segment_file, segment_frame, segment_offset FROM crossings "
                  "WHERE track_id = 9"),
            (Rows{{"live_20240310_100000.mp4", "56", "2.24"}}));
  store->Shutdown();
  // After Shutdown nothing is written and nothing fails.
  store->RecordCrossingSegment(first.crossingID, "x.mp4", 1, 1);
  store->RecordSegment("x.mp4", clock_.now(), 25);
  EXPECT_EQ(store->BeginOutage("dropped", clock_.now()), 0);
}

TEST_F(StoreEvidenceTest, ADiscardedBatchsCrossingsStayApartFromTheNextOneOfItsNumber) {
  cfg_.MinObjectPerBatch = 3;
  cfg_.MinDurationPerBatch = 0;
  auto store = open();
  ASSERT_TRUE(store);
  store->RecordAyamCrossing(1);
  store->RecordTalenanCrossing(100);  // count 1: discarded
  clock_.advance(seconds(60));
  chickens(*store, 2, 4);
  store->Shutdown();  // count 3: stored as batch 1 again
  const Rows stored = Query(cfg_.DBPath,
                            "SELECT c.track_id FROM crossings c JOIN batches b "
                            "ON c.counting_date = b.counting_date AND c.batch_number = "
                            "b.batch_number AND c.batch_start_time = b.start_time ORDER BY c.id");
  EXPECT_EQ(stored, (Rows{{"2"}, {"3"}, {"4"}}));
  EXPECT_EQ(Query(cfg_.DBPath, "SELECT COUNT(*) FROM crossings WHERE batch_number = 1"),
            (Rows{{"4"}}));
}

TEST_F(StoreEvidenceTest, ARenumberedResumedBatchTakesItsCrossingsAlong) {
  storeEverything();
  {
    auto store = open();
    ASSERT_TRUE(store);
    chickens(*store, 1, 2);  // batch 1, open
  }                          // killed: the state file keeps batch 1
  // Meanwhile another batch 1 with another start was stored (a restored copy).
  Exec(cfg_.DBPath,
       "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count, "
       "start_time, end_time) VALUES ('2024-03-10', 1, 'CC1', 'ayam-potong', 9, "
       "'2024-03-10T09:00:00+07:00', '2024-03-10T09:30:00+07:00')");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->CurrentBatchNumber(), 2);
  EXPECT_EQ(Query(cfg_.DBPath, "SELECT batch_number, track_id FROM crossings ORDER BY id"),
            (Rows{{"2", "1"}, {"2", "2"}}));
}

TEST_F(StoreEvidenceTest, OutagesAreRecordedAndAKilledRunsOutageEndsAtItsLastSighting) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    const int64_t dropped = store->BeginOutage("dropped", clock_.now());
    ASSERT_GT(dropped, 0);
    clock_.advance(milliseconds(4500));
    store->EndOutage(dropped, clock_.now(), "frames");
    clock_.advance(seconds(10));
    const int64_t stalled = store->BeginOutage("stalled", clock_.now() - seconds(30));
    ASSERT_GT(stalled, 0);
    clock_.advance(seconds(3));
    store->OutageSeen(stalled, clock_.now());
  }  // killed during the second outage
  clock_.advance(seconds(600));
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(newLines(),
            (Lines{"Closed 1 outage(s) left open by the previous run at their last sighting"}));
  EXPECT_EQ(
      Query(cfg_.DBPath, "SELECT reason, start_time, end_time, closed_by FROM outages ORDER BY id"),
      (Rows{{"dropped", "2024-03-10T10:00:00.000+07:00", "2024-03-10T10:00:04.500+07:00", "frames"},
            {"stalled", "2024-03-10T09:59:44.500+07:00", "2024-03-10T10:00:17.500+07:00",
             "restart"}}));
  store->Shutdown();
}

}  // namespace
}  // namespace batchstore::testing
