// The store's evidence on a real database: a row per counted chicken,
// written after the state file and before the count is announced; outages
// opened, seen and closed, and one left open by a killed run closed at the
// next start.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "line/batchstore/outbox.h"
#include "line/batchstore/store_fixture.h"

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

// A batch that the inactivity timeout closes while the camera is out: the
// outage is still open at the close, last seen a moment before it, and goes
// on past the batch's end. Its event must give the seconds the database's
// view gives, then and later: the outbox calls the row's figure settled only
// once the outage has been seen past the batch's end (the end of its
// closing second) or has ended, and the figure does not change after that.
TEST_F(StoreEvidenceTest, AnOutageOpenAtATimeoutCloseGivesTheEventTheViewsSeconds) {
  storeEverything();
  cfg_.EventOutbox = true;
  cfg_.BatchTimeoutSec = 0.3;
  auto store = open();
  ASSERT_TRUE(store);
  store->RecordAyamCrossing(1);  // the batch starts at 10:00:00
  const int64_t outage = store->BeginOutage("dropped", At("2024-03-10T10:00:01+07:00"));
  store->OutageSeen(outage, At("2024-03-10T10:00:03.015+07:00"));
  clock_.set(At("2024-03-10T10:00:04.400+07:00"));  // the timeout's close; the batch ends 10:00:04
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (store->CurrentBatchNumber() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(
      batchRows(),
      (Rows{{"2024-03-10", "1", "1", "2024-03-10T10:00:00+07:00", "2024-03-10T10:00:04+07:00"}}));
  auto outbox = Outbox::Open(cfg_.DBPath);
  ASSERT_TRUE(outbox.has_value()) << outbox.error().message;
  const auto event = [&] {
    auto row = (*outbox)->Oldest();
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : OutboxEvent{};
  };
  const auto view = [&] {
    return std::stod(Query(cfg_.DBPath, "SELECT outage_seconds FROM batch_outages")[0][0]);
  };
  // Right after the close the outage is known up to 10:00:03.015 only: an
  // event sent now would say 2.015 s where the view will say 4 s.
  EXPECT_FALSE(event().outageSettled);
  EXPECT_NEAR(event().outageSec, 2.015, 1e-3);  // julianday keeps about 40 µs
  // Seen past the batch's end: 10:00:01 to 10:00:05, for good.
  store->OutageSeen(outage, At("2024-03-10T10:00:05.200+07:00"));
  EXPECT_TRUE(event().outageSettled);
  EXPECT_NEAR(event().outageSec, 4.0, 1e-3);
  EXPECT_NEAR(view(), event().outageSec, 1e-6);
  store->EndOutage(outage, At("2024-03-10T10:00:09.500+07:00"), "frames");
  EXPECT_TRUE(event().outageSettled);
  EXPECT_NEAR(view(), 4.0, 1e-3);
  EXPECT_NEAR(event().outageSec, 4.0, 1e-3);
  store->Shutdown();
}

// Which rows' outage figures are settled: an ended outage, or one seen past
// the batch's end, settles; one open and seen before the end does not; an
// outage of another camera, or one that began after the batch, does not
// hold it up.
TEST_F(StoreEvidenceTest, AnEventsOutageFigureIsSettledOnlyWhenItCanNoLongerChange) {
  struct Outage {
    const char* camera;
    const char* start;
    const char* end;  // "" while open
    const char* lastSeen;
  };
  struct Case {
    const char* name;
    std::vector<Outage> outages;
    bool settled;
  } cases[] = {
      {"none", {}, true},
      {"ended", {{"CC1", "10:00:01", "10:00:02", "10:00:02"}}, true},
      {"ended after the end", {{"CC1", "10:00:01", "10:00:30", "10:00:30"}}, true},
      {"open, seen before the end", {{"CC1", "10:00:01", "", "10:00:03.015"}}, false},
      {"open, seen within the closing second", {{"CC1", "10:00:01", "", "10:00:04.900"}}, false},
      {"open, seen past the end", {{"CC1", "10:00:01", "", "10:00:05"}}, true},
      {"open, another camera's", {{"CC2", "10:00:01", "", "10:00:02"}}, true},
      {"open, begun after the batch", {{"CC1", "10:00:06", "", "10:00:06"}}, true},
      {"one of two open",
       {{"CC1", "10:00:01", "10:00:02", "10:00:02"}, {"CC1", "10:00:03", "", "10:00:04"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDir(c.name);
    storeEverything();
    cfg_.EventOutbox = true;
    clock_.set(At("2024-03-10T10:00:00+07:00"));
    auto store = open();
    ASSERT_TRUE(store);
    store->RecordAyamCrossing(1);
    clock_.set(At("2024-03-10T10:00:04.400+07:00"));
    ASSERT_TRUE(store->RecordTalenanCrossing(2));
    const auto at = [](const char* time) { return std::string("2024-03-10T") + time + "+07:00"; };
    for (const Outage& o : c.outages) {
      Exec(cfg_.DBPath,
           "INSERT INTO outages (camera_name, reason, start_time, end_time, "
           "last_seen) VALUES ('" +
               std::string(o.camera) + "', 'dropped', '" + at(o.start) + "', " +
               (*o.end == 0 ? std::string("NULL") : "'" + at(o.end) + "'") + ", '" +
               at(o.lastSeen) + "')");
    }
    auto outbox = Outbox::Open(cfg_.DBPath);
    ASSERT_TRUE(outbox.has_value()) << outbox.error().message;
    const auto row = (*outbox)->Oldest();
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->outageSettled, c.settled);
    store->Shutdown();
  }
}

}  // namespace
}  // namespace batchstore::testing
