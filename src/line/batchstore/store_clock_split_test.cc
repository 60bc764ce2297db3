// What a wall clock that steps or is never set leaves in the books: a cutoff
// that the re-dated moments put inside the open batch splits it there, the
// chickens on each side on their own counting day; a batch stored while the
// clock is still not set carries the mark of its estimated times.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "line/batchstore/batchstore.h"
#include "line/batchstore/outbox.h"
#include "line/batchstore/reader.h"
#include "line/batchstore/store_fixture.h"
#include "line/sqlite/sqlite.h"

namespace batchstore::testing {
namespace {

using std::chrono::seconds;

class StoreClockSplitTest : public StoreTest {
 protected:
  std::unique_ptr<Store> openWithClocks(common::TimePoint builtAt = {}) {
    return open({.clock = clock_.func(),
                 .steadyClock =
                     [this] {
                       return std::chrono::steady_clock::time_point(
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               steady_.now().time_since_epoch()));
                     },
                 .kernelClockSynced = [] { return false; },
                 .builtAt = builtAt,
                 .watcherPeriod = std::chrono::milliseconds(60000)});
  }
  void pass(seconds d) {  // time passes: both clocks move
    clock_.advance(d);
    steady_.advance(d);
  }
  void step(seconds d) { clock_.advance(d); }  // the wall clock is set: only it moves

  FakeClock steady_{At("2000-01-01T00:00:00Z")};
};

struct Action {
  enum Kind { kPass, kStep, kChickens } kind;
  int64_t value;  // seconds, or the number of chickens
};

struct SplitCase {
  const char* name;
  const char* start;    // the wall clock at the store's start
  const char* builtAt;  // empty: the clock counts as set from the start
  std::vector<Action> actions;
  Rows batches;    // counting_date, batch_number, count, start_time, end_time
  Rows crossings;  // track_id, counting_date, batch_number
};

// Cutoff 20:00, Asia/Jakarta. Each case counts chickens under a wrong wall
// clock; the step then names their moments so that a cutoff falls between
// them. The last action's chicken is the one whose crossing sees the step.
TEST_F(StoreClockSplitTest, ACutoffRevealedByAStepSplitsTheBatchThere) {
  using A = Action;
  const SplitCase cases[] = {
      {"forward across the cutoff: 19:40 and 19:45 become 19:57 and 20:02",
       "2024-03-10T19:40:00+07:00",
       "",
       {{A::kChickens, 3}, {A::kPass, 300}, {A::kChickens, 2}, {A::kPass, 60}, {A::kStep, 1020}},
       {{"2024-03-10", "1", "3", "2024-03-10T19:57:00+07:00", "2024-03-10T20:00:00+07:00"},
        {"2024-03-11", "1", "3", "2024-03-10T20:02:00+07:00", "2024-03-10T20:03:30+07:00"}},
       {{"1", "2024-03-10", "1"},
        {"2", "2024-03-10", "1"},
        {"3", "2024-03-10", "1"},
        {"4", "2024-03-11", "1"},
        {"5", "2024-03-11", "1"},
        {"6", "2024-03-11", "1"}}},
      {"back across the cutoff: 20:10 and 20:15 become 19:58 and 20:03",
       "2024-03-10T20:10:00+07:00",
       "",
       {{A::kChickens, 3}, {A::kPass, 300}, {A::kChickens, 2}, {A::kPass, 60}, {A::kStep, -720}},
       {{"2024-03-10", "1", "3", "2024-03-10T19:58:00+07:00", "2024-03-10T20:00:00+07:00"},
        {"2024-03-11", "1", "3", "2024-03-10T20:03:00+07:00", "2024-03-10T20:04:30+07:00"}},
       {{"1", "2024-03-10", "1"},
        {"2", "2024-03-10", "1"},
        {"3", "2024-03-10", "1"},
        {"4", "2024-03-11", "1"},
        {"5", "2024-03-11", "1"},
        {"6", "2024-03-11", "1"}}},
      {"two cutoffs: a batch counted over two days while the clock was not set",
       "1970-01-01T07:00:00+07:00",
       "2024-03-01T00:00:00+07:00",
       {{A::kChickens, 2},
        {A::kPass, 88200},  // 24.5 h
        {A::kChickens, 2},
        {A::kPass, 86400},
        {A::kChickens, 2},
        {A::kPass, 60},
        {A::kStep, 1710072000}},  // the first chickens at 2024-03-10 19:00
       {{"2024-03-10", "1", "2", "2024-03-10T19:00:00+07:00", "2024-03-10T20:00:00+07:00"},
        {"2024-03-11", "1", "2", "2024-03-11T19:30:00+07:00", "2024-03-11T20:00:00+07:00"},
        {"2024-03-12", "1", "3", "2024-03-12T19:30:00+07:00", "2024-03-12T19:31:30+07:00"}},
       {{"1", "2024-03-10", "1"},
        {"2", "2024-03-10", "1"},
        {"3", "2024-03-11", "1"},
        {"4", "2024-03-11", "1"},
        {"5", "2024-03-12", "1"},
        {"6", "2024-03-12", "1"},
        {"7", "2024-03-12", "1"}}},
  };
  storeEverything();
  cfg_.ClockWaitMaxSec = 30 * 86400;
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    useDir(c.name);
    clock_.set(At(c.start));
    auto store = openWithClocks(*c.builtAt ? At(c.builtAt) : common::TimePoint{});
    ASSERT_TRUE(store);
    int64_t id = 0;
    int64_t counted = 0;
    const auto count = [&] { counted += store->RecordAyamCrossing(++id).counted ? 1 : 0; };
    for (const Action& a : c.actions) {
      if (a.kind == Action::kPass) {
        pass(seconds(a.value));
      } else if (a.kind == Action::kStep) {
        step(seconds(a.value));
      } else {
        for (int64_t i = 0; i < a.value; ++i) {
          count();
        }
      }
    }
    count();  // sees the step
    const std::vector<std::string> atStep = newLines();
    pass(seconds(30));
    ASSERT_TRUE(store->RecordTalenanCrossing(999));
    EXPECT_TRUE(store->Shutdown());
    EXPECT_EQ(batchRows(), c.batches) << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(
        Query(cfg_.DBPath,
              "SELECT track_id, counting_date, batch_number FROM crossings ORDER BY track_id"),
        c.crossings);
    EXPECT_EQ(Query(cfg_.DBPath, "SELECT COALESCE(SUM(count), 0) FROM batches"),
              (Rows{{std::to_string(counted)}}));
    // Each split is said in one line, naming both batches.
    int splits = 0;
    for (const std::string& line : atStep) {
      if (line.find("after the clock step: closed there with count=") != std::string::npos) {
        ++splits;
        EXPECT_NE(line.find("continue as batch #1 of 2024-03-1"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(splits, static_cast<int>(c.batches.size()) - 1) << ::testing::PrintToString(atStep);
    for (const std::string& line : log_.lines()) {
      EXPECT_EQ(line.find("duration=-"), std::string::npos) << line;
      EXPECT_EQ(line.find("discarded"), std::string::npos) << line;
    }
  }
}

// The part before a revealed cutoff is stored whatever its size: the step
// takes no announced chicken away, though a batch of one chicken is below
// the smallest stored batch.
TEST_F(StoreClockSplitTest, ThePartBeforeARevealedCutoffIsStoredWhole) {
  cfg_.MinObjectPerBatch = 2;
  cfg_.MinDurationPerBatch = 0;
  clock_.set(At("2024-03-10T19:40:00+07:00"));
  auto store = openWithClocks();
  ASSERT_TRUE(store);
  store->RecordAyamCrossing(1);
  pass(seconds(300));
  store->RecordAyamCrossing(2);
  store->RecordAyamCrossing(3);
  pass(seconds(60));
  step(seconds(1020));
  store->RecordAyamCrossing(4);
  EXPECT_EQ(store->CurrentBatch().countingDate, "2024-03-11");
  EXPECT_EQ(store->CurrentBatch().count, 3);
  EXPECT_EQ(readState().Count, 3);  // the new batch is the one a restart resumes
  EXPECT_TRUE(store->Shutdown());
  EXPECT_EQ(
      batchRows(),
      (Rows{{"2024-03-10", "1", "1", "2024-03-10T19:57:00+07:00", "2024-03-10T20:00:00+07:00"},
            {"2024-03-11", "1", "3", "2024-03-10T20:02:00+07:00", "2024-03-10T20:03:00+07:00"}}));
}

// A clock never set: once the wait is over the batch is stored with the
// times the unset clock gave, marked as estimated in its row, in the
// history's rows and in its outbox event; a batch stored after the clock
// was set carries no mark.
TEST_F(StoreClockSplitTest, BatchesStoredBeforeTheClockIsSetAreMarkedEstimated) {
  storeEverything();
  cfg_.ClockWaitMaxSec = 600;
  cfg_.EventOutbox = true;
  clock_.set(At("1970-01-01T07:00:00+07:00"));
  auto store = openWithClocks(At("2024-03-01T00:00:00+07:00"));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->CurrentBooks().clockSet);
  store->RecordAyamCrossing(1);
  pass(seconds(60));
  ASSERT_TRUE(store->RecordTalenanCrossing(90));  // within the wait: kept aside
  EXPECT_TRUE(batchRows().empty());
  pass(seconds(600));
  store->RecordAyamCrossing(2);  // the wait is over: the first batch is stored
  EXPECT_EQ(batchRows().size(), 1u);
  pass(seconds(60));
  step(seconds(1710072000));  // the clock is set
  store->RecordAyamCrossing(3);
  EXPECT_TRUE(store->CurrentBooks().clockSet);
  pass(seconds(60));
  EXPECT_TRUE(store->Shutdown());

  EXPECT_EQ(Query(cfg_.DBPath,
                  "SELECT counting_date, count, times_estimated FROM batches "
                  "ORDER BY id"),
            (Rows{{"1970-01-01", "1", "1"}, {"2024-03-10", "2", "0"}}));
  auto reader = Reader::Open(cfg_.DBPath, cfg_.CameraName, cfg_.ObjectLabel);
  ASSERT_TRUE(reader) << reader.error().message;
  auto rows = (*reader)->Batches("1970-01-01", "2024-12-31");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].times_estimated);
  EXPECT_FALSE((*rows)[1].times_estimated);
  auto evidence = (*reader)->Batch("1970-01-01", 1);
  ASSERT_TRUE(evidence && evidence->has_value());
  EXPECT_TRUE((**evidence).times_estimated);

  auto outbox = Outbox::Open(cfg_.DBPath);
  ASSERT_TRUE(outbox) << outbox.error().message;
  std::vector<bool> marks;
  int64_t after = 0;
  while (true) {
    auto e = (*outbox)->OldestAfter(after);
    ASSERT_TRUE(e) << e.error().message;
    if (!e->has_value()) {
      break;
    }
    after = (*e)->id;
    marks.push_back((*e)->timesEstimated);
  }
  EXPECT_EQ(marks, (std::vector<bool>{true, false}));
}

// A database of an earlier version, whose `batches` has no mark yet, gains
// the column when the store opens it; its rows keep their values and read
// as not estimated.
TEST_F(StoreClockSplitTest, AnOlderDatabaseGainsTheMarkAndKeepsItsRows) {
  std::filesystem::create_directories(std::filesystem::path(cfg_.DBPath).parent_path());
  ASSERT_TRUE(sqlite::Connection::Open(cfg_.DBPath, sqlite::Access::kWriter));  // the file
  Exec(cfg_.DBPath,
       "CREATE TABLE batches (id INTEGER PRIMARY KEY AUTOINCREMENT, counting_date TEXT NOT NULL, "
       "batch_number INTEGER NOT NULL, camera_name TEXT NOT NULL, object_label TEXT NOT NULL, "
       "count INTEGER NOT NULL, start_time TEXT NOT NULL, end_time TEXT NOT NULL, created_at "
       "TIMESTAMP DEFAULT CURRENT_TIMESTAMP, UNIQUE(counting_date, batch_number, camera_name, "
       "object_label))");
  Exec(cfg_.DBPath,
       "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count, "
       "start_time, end_time) VALUES ('2024-03-09', 1, 'CC1', 'ayam-potong', 120, "
       "'2024-03-09T08:00:00+07:00', '2024-03-09T08:30:00+07:00')");
  auto store = openWithClocks();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Shutdown());
  EXPECT_EQ(
      Query(cfg_.DBPath, "SELECT batch_number, count, end_time, times_estimated FROM batches"),
      (Rows{{"1", "120", "2024-03-09T08:30:00+07:00", "0"}}));
  store = openWithClocks();  // a second open adds nothing
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Shutdown());
  EXPECT_EQ(
      Query(cfg_.DBPath,
            "SELECT COUNT(*) FROM pragma_table_info('batches') WHERE name = 'times_estimated'"),
      (Rows{{"1"}}));
}

}  // namespace
}  // namespace batchstore::testing
