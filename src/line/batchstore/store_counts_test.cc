// The store's event counts, which the service's metrics report, against the
// console lines of the same events.
#include <chrono>
#include <filesystem>
#include <thread>

#include "line/batchstore/store_fixture.h"

namespace batchstore::testing {
namespace {

class StoreCountsTest : public StoreTest {
 protected:
  int lines(const std::string& needle) {
    int n = 0;
    for (const std::string& line : log_.linesFrom(0)) {
      n += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // The cutting-board cooldown (0 s) ends on the timer's thread.
  void waitForCooldownEnd(int ended) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines("cooldown finished") < ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_F(StoreCountsTest, CountsFollowTheConsoleLines) {
  cfg_.MinObjectPerBatch = 3;
  cfg_.MinDurationPerBatch = 0;
  cfg_.IgnoreBatchLabelTimeout = 0;
  auto store = open();
  ASSERT_TRUE(store);
  chickens(*store, 1, 2);  // too small: discarded when the board closes it
  ASSERT_TRUE(store->RecordTalenanCrossing(100));
  chickens(*store, 3, 5);  // stored when the board closes it
  waitForCooldownEnd(1);
  ASSERT_TRUE(store->RecordTalenanCrossing(101));
  chickens(*store, 6, 8);
  // The state file's folder turns into a file: the next save fails.
  const std::filesystem::path state(cfg_.StateFile);
  std::filesystem::remove_all(state.parent_path());
  WriteText(state.parent_path().string(), "not a folder");
  chickens(*store, 9, 9);
  // Another writer took the next batch number: storing fails once.
  Exec(cfg_.DBPath,
       "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count, "
       "start_time, end_time) VALUES ('2024-03-10', 2, 'CC1', 'ayam-potong', 9, 'a', 'b')");
  waitForCooldownEnd(2);
  ASSERT_TRUE(store->RecordTalenanCrossing(102));
  const EventCounts before = store->Counts();
  // The board's close of batch #2 (4 chickens) failed; the batch waits
  // aside and the shutdown stores it under the next free number.
  EXPECT_TRUE(store->Shutdown()) << ::testing::PrintToString(log_.lines());
  const EventCounts c = store->Counts();

  const size_t talenan = 0, shutdown = 3;
  EXPECT_EQ(before.stored[talenan], 1);
  EXPECT_EQ(before.discarded[talenan], 1);
  EXPECT_EQ(c.stored[talenan], 2);
  EXPECT_EQ(c.stored[talenan], lines("closed_by=talenan"));
  EXPECT_EQ(c.discarded[talenan] + c.discarded[shutdown], lines("discarded"));
  EXPECT_EQ(c.stored[shutdown], 0);
  EXPECT_EQ(before.persistFailures, 1);
  EXPECT_EQ(c.persistFailures, 1);
  EXPECT_EQ(c.persistFailures, lines("Failed to persist batch"));
  EXPECT_GE(c.stateSaveFailures, 1);
  EXPECT_EQ(c.stateSaveFailures, lines("Failed to save state"));
  for (size_t i = 1; i < kClosedByNames.size() - 1; ++i) {
    EXPECT_EQ(c.stored[i], 0) << kClosedByNames[i];
    EXPECT_EQ(c.discarded[i], 0) << kClosedByNames[i];
  }
}

}  // namespace
}  // namespace batchstore::testing
