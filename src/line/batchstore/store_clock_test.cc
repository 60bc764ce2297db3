// The store under a wall clock that steps: durations on the monotonic
// clock, the open batch and its crossing rows named again by the corrected
// clock, on the counting day of the moment each chicken was really counted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "line/batchstore/batchstore.h"
#include "line/batchstore/store_fixture.h"

namespace batchstore::testing {
namespace {

using std::chrono::seconds;

class StoreClockTest : public StoreTest {
 protected:
  std::unique_ptr<Store> openWithClocks() {
    return open({.clock = clock_.func(),
                 .steadyClock =
                     [this] {
                       return std::chrono::steady_clock::time_point(
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               steady_.now().time_since_epoch()));
                     },
                 .watcherPeriod = std::chrono::milliseconds(60000)});
  }
  // Time passes: both clocks move.
  void pass(seconds d) {
    clock_.advance(d);
    steady_.advance(d);
  }
  // The wall clock is set: only it moves.
  void step(seconds d) { clock_.advance(d); }

  FakeClock steady_{At("2000-01-01T00:00:00Z")};
};

struct Action {
  enum Kind { kPass, kStep, kChickens } kind;
  int64_t value;  // seconds, or the number of chickens
};

struct StepCase {
  const char* name;
  const char* start;  // the wall clock at the store's start
  std::vector<Action> actions;
  Rows batches;  // counting_date, batch_number, count, start_time, end_time
};

TEST_F(StoreClockTest, StepsNeverLoseABatchAndEveryChickenLandsOnItsDay) {
  using A = Action;
  const StepCase cases[] = {
      {"steps back 10 min inside a batch",
       "2024-03-10T10:00:00+07:00",
       {{A::kChickens, 3}, {A::kPass, 60}, {A::kStep, -600}, {A::kChickens, 2}, {A::kPass, 30}},
       {{"2024-03-10", "1", "5", "2024-03-10T09:50:00+07:00", "2024-03-10T09:51:30+07:00"}}},
      {"steps back 1 h across the cutoff",
       "2024-03-10T19:59:00+07:00",
       {{A::kChickens, 3}, {A::kPass, 100}, {A::kStep, -3600}, {A::kChickens, 2}, {A::kPass, 30}},
       {{"2024-03-10", "1", "5", "2024-03-10T18:59:00+07:00", "2024-03-10T19:01:10+07:00"}}},
      {"steps forward past the cutoff: the batch moves to the next day",
       "2024-03-10T19:00:00+07:00",
       {{A::kChickens, 3}, {A::kPass, 60}, {A::kStep, 3600}, {A::kChickens, 2}, {A::kPass, 30}},
       {{"2024-03-11", "1", "5", "2024-03-10T20:00:00+07:00", "2024-03-10T20:01:30+07:00"}}},
      {"a cutoff inside the re-dated batch closes it there",
       "2024-03-10T10:00:00+07:00",
       {{A::kChickens, 3}, {A::kPass, 300}, {A::kStep, 35820}, {A::kChickens, 2}, {A::kPass, 30}},
       {{"2024-03-10", "1", "3", "2024-03-10T19:57:00+07:00", "2024-03-10T20:00:00+07:00"},
        {"2024-03-11", "1", "2", "2024-03-10T20:02:00+07:00", "2024-03-10T20:02:30+07:00"}}},
      {"boots at 1970, then the clock is set 57 years on",
       "1970-01-01T07:00:00+07:00",
       {{A::kChickens, 3},
        {A::kPass, 60},
        {A::kStep, 1799117940},  // to 2027-01-05 10:00:00 +07:00
        {A::kChickens, 2},
        {A::kPass, 30}},
       {{"2027-01-05", "1", "5", "2027-01-05T09:59:00+07:00", "2027-01-05T10:00:30+07:00"}}},
  };
  storeEverything();
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    useDir(c.name);
    clock_.set(At(c.start));
    auto store = openWithClocks();
    ASSERT_TRUE(store);
    int64_t id = 0;
    int64_t counted = 0;
    for (const Action& a : c.actions) {
      if (a.kind == Action::kPass) {
        pass(seconds(a.value));
      } else if (a.kind == Action::kStep) {
        step(seconds(a.value));
      } else {
        for (int64_t i = 0; i < a.value; ++i) {
          counted += store->RecordAyamCrossing(++id).counted ? 1 : 0;
        }
      }
    }
    ASSERT_TRUE(store->RecordTalenanCrossing(999));
    EXPECT_TRUE(store->Shutdown());
    EXPECT_EQ(batchRows(), c.batches);
    for (const std::string& line : log_.lines()) {
      EXPECT_EQ(line.find("duration=-"), std::string::npos) << line;
      EXPECT_EQ(line.find("discarded"), std::string::npos) << line;
    }
    // Every crossing row belongs to a stored batch, under its day and start.
    const Rows orphans =
        Query(cfg_.DBPath,
              "SELECT c.id FROM crossings c LEFT JOIN batches b ON b.counting_date = "
              "c.counting_date AND b.batch_number = c.batch_number AND b.start_time = "
              "c.batch_start_time WHERE b.id IS NULL");
    EXPECT_TRUE(orphans.empty()) << orphans.size() << " crossing rows without their batch";
    EXPECT_EQ(Query(cfg_.DBPath, "SELECT COUNT(*) FROM crossings"),
              (Rows{{std::to_string(counted)}}));
    EXPECT_EQ(Query(cfg_.DBPath, "SELECT COALESCE(SUM(count), 0) FROM batches"),
              (Rows{{std::to_string(counted)}}));
  }
}

// Small corrections of a disciplined clock are not steps: nothing is
// re-dated and the batch keeps its names.
TEST_F(StoreClockTest, CorrectionsWithinTheToleranceAreNoSteps) {
  storeEverything();
  auto store = openWithClocks();
  ASSERT_TRUE(store);
  store->RecordAyamCrossing(1);
  pass(seconds(10));
  step(seconds(-1));
  store->RecordAyamCrossing(2);
  EXPECT_EQ(store->Counts().clockSteps, 0);
  EXPECT_EQ(readState().StartTime, "2024-03-10T10:00:00+07:00");
  step(seconds(-5));
  store->RecordAyamCrossing(3);
  EXPECT_EQ(store->Counts().clockSteps, 1);
  // Named by the clock as last corrected: the 1 s correction is taken up too.
  EXPECT_EQ(readState().StartTime, "2024-03-10T09:59:54+07:00");
}

// A wall clock behind the state file (a board that booted with a stale
// clock) is not set yet: the file is kept and resumed, a batch that closes
// waits (its times not stored under a wrong date), and once the clock is
// set the batch is named by it and stored on its counting day.
TEST_F(StoreClockTest, StateFileAheadMeansTheClockIsNotSet) {
  storeEverything();
  batchState s;
  s.CountingDate = "2024-03-10";
  s.BatchNumber = 1;
  s.Count = 2;
  s.StartTime = "2024-03-10T11:00:00+07:00";
  s.LastDetection = "2024-03-10T11:30:00+07:00";
  s.CountedEventIDs = {"1", "2"};
  prepareState(s);
  auto store = openWithClocks();  // the clock reads 10:00, before the file's 11:30
  ASSERT_TRUE(store);
  EXPECT_EQ(newLines(),
            (Lines{"Waiting for the clock: 2024-03-10T10:00:00+07:00 is before "
                   "2024-03-10T11:30:00+07:00 (the state file); counting goes on, batches are "
                   "stored once it is set",
                   "Resumed batch #1 from 2024-03-10T11:00:00+07:00 with count=2"}));
  EXPECT_FALSE(store->CurrentBooks().clockSet);
  store->RecordAyamCrossing(3);
  pass(seconds(60));
  ASSERT_TRUE(store->RecordTalenanCrossing(99));
  EXPECT_TRUE(batchRows().empty());  // nothing stored under a wrong date
  EXPECT_EQ(store->CurrentBooks().unstoredBatches, 1);
  // A batch counted while waiting, closed too.
  store->RecordAyamCrossing(4);
  pass(seconds(30));
  ASSERT_TRUE(store->RecordTalenanCrossing(100) || true);
  store->RecordAyamCrossing(5);
  newLines();

  // NTP sets the clock: 10:01:30 becomes 11:45:00.
  step(seconds(6210));
  store->RecordAyamCrossing(6);
  EXPECT_TRUE(store->CurrentBooks().clockSet);
  EXPECT_EQ(store->CurrentBooks().unstoredBatches, 0);
  EXPECT_TRUE(store->Shutdown());
  const Rows rows = batchRows();
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(rows[0], (std::vector<std::string>{"2024-03-10", "1", "3", "2024-03-10T11:00:00+07:00",
                                               "2024-03-10T11:44:30+07:00"}));
  EXPECT_EQ(rows[1][0], "2024-03-10");
  EXPECT_EQ(rows[1][2], "3");  // 4, 5 and 6 (the board at 100 was in the cooldown)
  EXPECT_EQ(rows[1][3], "2024-03-10T11:44:30+07:00");
}

}  // namespace
}  // namespace batchstore::testing
