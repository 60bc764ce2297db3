// The intervals of a changed camera view on a real database: recorded,
// seen and closed; one left open by a killed run closed at its last
// sighting; each stored batch marked with the seconds counted meanwhile;
// a database of an earlier version gains the table and keeps its rows.
#include <gtest/gtest.h>

#include <string>

#include "line/batchstore/reader.h"
#include "line/batchstore/store_fixture.h"
#include "line/sqlite/sqlite.h"

namespace batchstore::testing {
namespace {

using std::chrono::seconds;

class StoreViewChangesTest : public StoreTest {
 protected:
  Rows viewChangeRows() {
    return Query(cfg_.DBPath,
                 "SELECT changes, start_time, COALESCE(end_time, ''), last_seen, "
                 "COALESCE(closed_by, '') FROM view_changes ORDER BY id");
  }
};

TEST_F(StoreViewChangesTest, ViewChangesAreRecordedAndAKilledRunsEndsAtItsLastSighting) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    const int64_t first = store->BeginViewChange("shift 14 px", clock_.now());
    ASSERT_GT(first, 0);
    clock_.advance(seconds(5));
    store->EndViewChange(first, clock_.now(), "view");
    const int64_t second = store->BeginViewChange("covered 40 %", clock_.now());
    clock_.advance(seconds(3));
    store->ViewChangeSeen(second, clock_.now());
  }  // killed while the view is changed
  clock_.advance(seconds(60));
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(viewChangeRows(),
            (Rows{{"shift 14 px", "2024-03-10T10:00:00.000+07:00", "2024-03-10T10:00:05.000+07:00",
                   "2024-03-10T10:00:05.000+07:00", "view"},
                  {"covered 40 %", "2024-03-10T10:00:05.000+07:00", "2024-03-10T10:00:08.000+07:00",
                   "2024-03-10T10:00:08.000+07:00", "restart"}}));
  bool said = false;
  for (const std::string& line : log_.linesFrom(0)) {
    said = said || line ==
                       "Closed 1 view change(s) left open by the previous run at their last "
                       "sighting";
  }
  EXPECT_TRUE(said);
  store->Shutdown();
  EXPECT_EQ(store->BeginViewChange("shift 9 px", clock_.now()), 0);
}

// A batch counted partly under a changed view carries the seconds of the
// overlap, as its outages do; a batch before it carries none.
TEST_F(StoreViewChangesTest, EveryBatchCountedMeanwhileIsMarked) {
  storeEverything();
  auto store = open();
  ASSERT_TRUE(store);
  store->RecordAyamCrossing(1);  // batch 1 from 10:00:00
  clock_.advance(seconds(10));
  ASSERT_TRUE(store->RecordTalenanCrossing(2));  // to 10:00:10
  clock_.advance(seconds(50));
  store->RecordAyamCrossing(3);  // batch 2 from 10:01:00
  clock_.advance(seconds(4));
  const int64_t id = store->BeginViewChange("rotation 3.0 deg", clock_.now());  // 10:01:04
  clock_.advance(seconds(6));
  store->EndViewChange(id, clock_.now(), "view");  // 10:01:10
  clock_.advance(seconds(20));
  store->Shutdown();  // closes batch 2 at 10:01:30

  auto reader = Reader::Open(cfg_.DBPath, cfg_.CameraName, cfg_.ObjectLabel);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  auto rows = (*reader)->Batches("2024-03-10", "2024-03-10");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2U);
  EXPECT_EQ((*rows)[0].view_changed_seconds, 0);
  EXPECT_NEAR((*rows)[1].view_changed_seconds, 6, 1e-3);
  auto evidence = (*reader)->Batch("2024-03-10", 2);
  ASSERT_TRUE(evidence.has_value() && evidence->has_value());
  EXPECT_NEAR((*evidence)->view_changed_seconds, 6, 1e-3);
}

// A database written before the camera's view was guarded: the store opens
// it, adds the table and the view, and its batches read as unmarked.
TEST_F(StoreViewChangesTest, ADatabaseOfAnEarlierVersionGainsTheTableAndKeepsItsRows) {
  storeEverything();
  {
    auto store = open();
    ASSERT_TRUE(store);
    store->RecordAyamCrossing(1);
    clock_.advance(seconds(10));
    ASSERT_TRUE(store->RecordTalenanCrossing(2));
    store->Shutdown();
  }
  Exec(cfg_.DBPath, "DROP VIEW batch_view_changes");
  Exec(cfg_.DBPath, "DROP TABLE view_changes");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(Query(cfg_.DBPath, "SELECT batch_number, view_changed_seconds FROM batch_view_changes"),
            (Rows{{"1", "0.0"}}));
  EXPECT_EQ(batchRows().size(), 1U);
  EXPECT_GT(store->BeginViewChange("brightness -48 %", clock_.now()), 0);
  store->Shutdown();
}

}  // namespace
}  // namespace batchstore::testing
