// The store under real failures: bad paths, a failing state-file write,
// refused database writes, state files left by a crash.
#include <chrono>
#include <filesystem>
#include <thread>

#include "line/batchstore/store_fixture.h"

namespace batchstore::testing {
namespace {

using std::chrono::milliseconds;

constexpr const char* kUniqueError =
    "UNIQUE constraint failed: batches.counting_date, batches.batch_number, "
    "batches.camera_name, batches.object_label";
constexpr const char* kRefuseBatches =
    "CREATE TRIGGER refuse BEFORE INSERT ON batches BEGIN SELECT RAISE(ABORT, 'refused'); END";

class StoreFaultTest : public StoreTest {
 protected:
  // A database with its tables, made by a store that is closed again.
  void createDatabase() {
    auto store = open();
    ASSERT_TRUE(store);
    store->Shutdown();
    newLines();
  }
};

TEST_F(StoreFaultTest, NewFailsOnUnusablePaths) {
  const std::string file = dir_.File("plain-file");
  WriteText(file, "x");
  std::filesystem::create_directories(dir_.File("dir-db/counter.db"));
  WriteText(dir_.File("garbage.db"), std::string(4096, 'g'));
  struct Case {
    const char* name;
    std::string dbPath;
    std::string stateFile;
    std::string error;
  } cases[] = {
      {"database path is a directory", dir_.File("dir-db/counter.db"), dir_.File("s/state.json"),
       "open db: unable to open database file"},
      {"database file is not a database", dir_.File("garbage.db"), dir_.File("s/state.json"),
       "open db: file is not a database"},
      {"database folder is a file", file + "/counter.db", dir_.File("s/state.json"),
       "mkdir " + file + ": Not a directory"},
      {"state folder is a file", dir_.File("d/counter.db"), file + "/state.json",
       "mkdir " + file + ": Not a directory"},
      {"state folder below a file", dir_.File("d/counter.db"), file + "/sub/state.json",
       "mkdir " + file + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.DBPath = c.dbPath;
    cfg_.StateFile = c.stateFile;
    auto store = Store::New(cfg_, log_.func(), {.clock = clock_.func()});
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message, c.error);
  }
  EXPECT_EQ(ReadText(file), "x");
  EXPECT_TRUE(log_.lines().empty());
}

// A removed state folder is made again. A state file that cannot be
// written holds the counts' announcements back (said once) until a write
// succeeds; the counts themselves go on and are stored.
TEST_F(StoreFaultTest, StateFileWriteFailuresHoldTheAnnouncementsAndCountingGoesOn) {
  storeEverything();
  {
    SCOPED_TRACE("folder removed");
    useDir("folder removed");
    auto store = open();
    ASSERT_TRUE(store);
    std::filesystem::remove_all(std::filesystem::path(cfg_.StateFile).parent_path());
    EXPECT_EQ(store->RecordAyamCrossing(1).count, 1);
    EXPECT_EQ(store->RecordAyamCrossing(2).count, 2);
    EXPECT_EQ(newLines(), (Lines{"Made the state folder of " + cfg_.StateFile + " again",
                                 "Started batch #1 for 2024-03-10 (ayam-potong)",
                                 "Counted ayam (track 1) | batch #1 total: 1",
                                 "Counted ayam (track 2) | batch #1 total: 2"}));
    EXPECT_EQ(readState().Count, 2);
    EXPECT_FALSE(store->CurrentBooks().stateUnsaved);
  }
  {
    SCOPED_TRACE("a directory in the way");
    useDir("a directory in the way");
    auto store = open();
    ASSERT_TRUE(store);
    std::filesystem::create_directories(cfg_.StateFile);
    const std::string failed = "Failed to save state: rename " + cfg_.StateFile + ".tmp " +
                               cfg_.StateFile + ": Is a directory";
    EXPECT_EQ(store->RecordAyamCrossing(1).count, 1);
    EXPECT_EQ(store->RecordAyamCrossing(2).count, 2);
    EXPECT_EQ(newLines(),
              (Lines{failed, "Holding the counts in memory until the state file can be written"}));
    EXPECT_TRUE(store->CurrentBooks().stateUnsaved);
    EXPECT_EQ(store->Counts().stateSaveFailures, 1);  // said once

    std::filesystem::remove(cfg_.StateFile);
    EXPECT_EQ(store->RecordAyamCrossing(3).count, 3);
    EXPECT_EQ(newLines(), (Lines{"Held counts are on the device again; announcing 3 held line(s)",
                                 "Started batch #1 for 2024-03-10 (ayam-potong)",
                                 "Counted ayam (track 1) | batch #1 total: 1",
                                 "Counted ayam (track 2) | batch #1 total: 2",
                                 "Counted ayam (track 3) | batch #1 total: 3"}));
    EXPECT_FALSE(store->CurrentBooks().stateUnsaved);
    EXPECT_EQ(readState().Count, 3);
    ASSERT_TRUE(store->RecordTalenanCrossing(9));
    newLines();
    EXPECT_EQ(batchRows().size(), 1u);
    EXPECT_FALSE(Exists(cfg_.StateFile + ".tmp"));
  }
}

// A close whose batch cannot be stored closes it all the same: it waits
// aside (never merged with the next chickens) and is stored under the next
// free number when its own is taken.
TEST_F(StoreFaultTest, UniquenessViolationKeepsTheClosedBatchAsideUntilItIsStored) {
  storeEverything();
  auto store = open();
  ASSERT_TRUE(store);
  chickens(*store, 1, 2);
  // Another writer took batch number 1 meanwhile.
  Exec(cfg_.DBPath,
       "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count, "
       "start_time, end_time) VALUES ('2024-03-10', 1, 'CC1', 'ayam-potong', 99, 'a', 'b')");
  newLines();
  ASSERT_TRUE(store->RecordTalenanCrossing(9));
  EXPECT_EQ(newLines(), (Lines{"Ignore batch label for 30s",
                               std::string("Failed to persist batch: ") + kUniqueError,
                               "Keeping batch #1 of 2024-03-10 aside until it can be stored",
                               "Batch closed by talenan (track 9)"}));
  EXPECT_EQ(store->CurrentBatchNumber(), 0);
  EXPECT_FALSE(Exists(cfg_.StateFile));
  EXPECT_TRUE(Exists(cfg_.StateFile + ".unstored-2024-03-10-1"));
  EXPECT_EQ(store->CurrentBooks().unstoredBatches, 1);
  EXPECT_TRUE(summaryRows().empty());

  // The next count tries again first: the batch goes under the next free
  // number, and the new chicken opens the one after it.
  const Store::AyamResult r = store->RecordAyamCrossing(3);
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(r.startedNew);
  EXPECT_EQ(newLines(),
            (Lines{"Batch #1 of 2024-03-10 clashes with a stored batch; storing it as batch #2",
                   "Daily totals for 2024-03-10: 2 objects across 1 batch(es)",
                   "Batch #2 ended | count=2 | duration=0s | cps=0.000 | closed_by=talenan",
                   "Started batch #3 for 2024-03-10 (ayam-potong)",
                   "Counted ayam (track 3) | batch #3 total: 1"}));
  EXPECT_EQ(store->CurrentBatchNumber(), 3);
  EXPECT_EQ(store->CurrentBooks().unstoredBatches, 0);
  EXPECT_FALSE(Exists(cfg_.StateFile + ".unstored-2024-03-10-1"));
  EXPECT_FALSE(Exists(cfg_.StateFile + ".unstored-2024-03-10-2"));
  EXPECT_TRUE(store->Shutdown());
  EXPECT_EQ(
      batchRows(),
      (Rows{{"2024-03-10", "1", "99", "a", "b"},
            {"2024-03-10", "2", "2", "2024-03-10T10:00:00+07:00", "2024-03-10T10:00:00+07:00"},
            {"2024-03-10", "3", "1", "2024-03-10T10:00:00+07:00", "2024-03-10T10:00:00+07:00"}}));
  EXPECT_EQ(summaryRows(), (Rows{{"2024-03-10", "3", "2"}}));
  // The crossing rows moved with the batch.
  EXPECT_EQ(Query(cfg_.DBPath, "SELECT batch_number, COUNT(*) FROM crossings GROUP BY 1"),
            (Rows{{"2", "2"}, {"3", "1"}}));
}

// When the database cannot be read the store's rules stand: the next batch
// is number 1, and the display's closed total is 0.
TEST_F(StoreFaultTest, UnreadableTablesGiveBatchOneAndAClosedTotalOfZero) {
  storeEverything();
  auto store = open();
  ASSERT_TRUE(store);
  chickens(*store, 1, 2);
  ASSERT_TRUE(store->RecordTalenanCrossing(9));  // batch 1 stored
  EXPECT_EQ(store->ClosedTotalForDay(), 2);
  Exec(cfg_.DBPath, "DROP VIEW batch_outages; DROP TABLE batches; DROP TABLE daily_summaries;");
  EXPECT_EQ(store->ClosedTotalForDay(), 0);
  EXPECT_EQ(store->DisplayTotal(), 0);
  const Store::AyamResult r = store->RecordAyamCrossing(3);
  EXPECT_TRUE(r.startedNew);
  EXPECT_EQ(store->CurrentBatchNumber(), 1);
  EXPECT_EQ(readState().BatchNumber, 1);
  EXPECT_EQ(store->DisplayTotal(), 1);
}

// The process ended after the commit and before the state file was deleted.
TEST_F(StoreFaultTest, StateFileOfAStoredBatchIsNotTakenUpAgain) {
  struct Case {
    const char* name;
    const char* batchDay;  // the batch's counting date
    const char* closeAt;
    const char* nextNumber;
  } cases[] = {
      {"batch of today", "2024-03-10T10:00:00+07:00", "2024-03-10T10:05:00+07:00", "2"},
      {"batch of an earlier day", "2024-03-09T10:00:00+07:00", "2024-03-09T10:05:00+07:00", "1"},
  };
  storeEverything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDir(c.name);
    clock_.set(At(c.batchDay));
    std::string leftOver;
    {
      auto store = open();
      ASSERT_TRUE(store);
      chickens(*store, 1, 4);
      leftOver = ReadText(cfg_.StateFile);
      clock_.set(At(c.closeAt));
      ASSERT_TRUE(store->RecordTalenanCrossing(9));
    }
    WriteText(cfg_.StateFile, leftOver);
    const Rows rows = batchRows();
    const Rows summaries = summaryRows();
    ASSERT_EQ(rows.size(), 1u);

    clock_.set(At("2024-03-10T11:00:00+07:00"));
    newLines();
    auto store = open();
    ASSERT_TRUE(store);
    const std::string date = rows[0][0];
    EXPECT_EQ(newLines(), (Lines{"State file batch #1 of " + date +
                                 " is already stored; starting without it"}));
    EXPECT_FALSE(Exists(cfg_.StateFile));
    EXPECT_EQ(store->CurrentBatchNumber(), 0);
    EXPECT_EQ(store->LargestTrackID(), 0);
    EXPECT_EQ(batchRows(), rows);
    EXPECT_EQ(summaryRows(), summaries);
    store->RecordAyamCrossing(1);
    EXPECT_EQ(std::to_string(store->CurrentBatchNumber()), c.nextNumber);
  }
}

// A close at the cutoff that cannot store the old batch keeps it apart: the
// next chicken starts the new day's batch, the old one waits in a file of
// its own, survives a restart, and is stored once the database takes it.
TEST_F(StoreFaultTest, FailedCutoffCloseKeepsTheOldBatchApartUntilItIsStored) {
  storeEverything();
  clock_.set(At("2024-03-10T19:59:00+07:00"));
  auto store = open();
  ASSERT_TRUE(store);
  chickens(*store, 1, 2);
  Exec(cfg_.DBPath, kRefuseBatches);
  clock_.set(At("2024-03-10T20:01:00+07:00"));
  newLines();
  const std::string asidePath = cfg_.StateFile + ".unstored-2024-03-10-1";

  const Store::AyamResult next = store->RecordAyamCrossing(3);
  EXPECT_EQ(next.count, 1);
  EXPECT_TRUE(next.startedNew);
  EXPECT_EQ(newLines(), (Lines{"Failed to persist batch: refused",
                               "Keeping batch #1 of 2024-03-10 aside until it can be stored",
                               "Started batch #1 for 2024-03-11 (ayam-potong)",
                               "Counted ayam (track 3) | batch #1 total: 1"}));
  const batchState today = readState();
  EXPECT_EQ(today.CountingDate, "2024-03-11");
  EXPECT_EQ(today.Count, 1);
  EXPECT_EQ(today.CountedEventIDs, (std::vector<std::string>{"1", "2", "3"}));  // 1, 2 carried
  const auto kept = parseState(ReadText(asidePath));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->CountingDate, "2024-03-10");
  EXPECT_EQ(kept->Count, 2);
  EXPECT_EQ(kept->LastDetection, "2024-03-10T19:59:00+07:00");

  // A restart while the database still refuses: both batches come back.
  store.reset();
  clock_.set(At("2024-03-10T20:05:00+07:00"));
  store = open({.clock = {}, .watcherPeriod = milliseconds(5)});
  ASSERT_TRUE(store);
  EXPECT_EQ(newLines(), (Lines{"Resumed batch #1 from 2024-03-10T20:01:00+07:00 with count=1",
                               "Failed to persist batch: refused",
                               "Keeping batch #1 of 2024-03-10 aside until it can be stored"}));
  EXPECT_EQ(store->CurrentBatch().countingDate, "2024-03-11");
  EXPECT_EQ(store->CurrentBatchCount(), 1);
  EXPECT_TRUE(Exists(asidePath));

  // The watcher's next check stores it, whole, for its own day, as it was
  // closed (at 20:01, not when it could be stored).
  store->StartCutoffWatcher();
  Exec(cfg_.DBPath, "DROP TRIGGER refuse");
  ASSERT_TRUE(
      log_.waitFor("Batch #1 ended | count=2 | duration=120s | cps=0.017 | closed_by=cutoff"));
  EXPECT_EQ(
      batchRows(),
      (Rows{{"2024-03-10", "1", "2", "2024-03-10T19:59:00+07:00", "2024-03-10T20:01:00+07:00"}}));
  EXPECT_EQ(summaryRows(), (Rows{{"2024-03-10", "2", "1"}}));
  EXPECT_EQ(store->CurrentBatchCount(), 1);  // the stored batch's lines come before its file goes
  EXPECT_FALSE(Exists(asidePath));
  EXPECT_EQ(readState().CountingDate, "2024-03-11");
}

// Kept aside at Shutdown too: a batch that still cannot be stored keeps its
// file (Shutdown says so), and the next start stores it; so is the batch
// that the shutdown closed, as it was closed.
TEST_F(StoreFaultTest, BatchKeptAsideSurvivesShutdownAndIsStoredAtTheNextStart) {
  storeEverything();
  clock_.set(At("2024-03-10T19:59:00+07:00"));
  auto store = open();
  ASSERT_TRUE(store);
  chickens(*store, 1, 2);
  Exec(cfg_.DBPath, kRefuseBatches);
  clock_.set(At("2024-03-10T20:01:00+07:00"));
  store->RecordAyamCrossing(3);
  EXPECT_FALSE(store->Shutdown());  // neither batch can be stored: both keep their files
  newLines();
  const std::string asidePath = cfg_.StateFile + ".unstored-2024-03-10-1";
  EXPECT_TRUE(Exists(asidePath));
  EXPECT_TRUE(Exists(cfg_.StateFile + ".unstored-2024-03-11-1"));
  EXPECT_TRUE(batchRows().empty());

  Exec(cfg_.DBPath, "DROP TRIGGER refuse");
  store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(newLines(),
            (Lines{"Daily totals for 2024-03-10: 2 objects across 1 batch(es)",
                   "Batch #1 ended | count=2 | duration=120s | cps=0.017 | closed_by=cutoff",
                   "Daily totals for 2024-03-11: 1 objects across 1 batch(es)",
                   "Batch #1 ended | count=1 | duration=0s | cps=0.000 | closed_by=shutdown"}));
  EXPECT_FALSE(Exists(asidePath));
  EXPECT_EQ(store->CurrentBatch().number, 0);
  EXPECT_EQ(batchRows().size(), 2u);
}

TEST_F(StoreFaultTest, FailedFinalisationAtStartKeepsTheBatchForTheWatcher) {
  createDatabase();
  Exec(cfg_.DBPath, kRefuseBatches);
  prepareState({"2024-03-09",
                4,
                3,
                "2024-03-09T15:00:00+07:00",
                "2024-03-09T15:10:00+07:00",
                {"7", "8", "9"}});
  const std::string before = ReadText(cfg_.StateFile);
  auto store = open({.clock = {}, .watcherPeriod = milliseconds(5)});
  ASSERT_TRUE(store);
  EXPECT_EQ(newLines(), (Lines{"State file belongs to previous counting day (2024-03-09). "
                               "Finalizing before fresh start.",
                               "Failed to persist batch: refused",
                               "Keeping batch #4 of 2024-03-09 open until it can be stored"}));
  EXPECT_EQ(ReadText(cfg_.StateFile), before);
  EXPECT_EQ(store->CurrentBatchNumber(), 4);
  EXPECT_EQ(store->LargestTrackID(), 9);

  store->StartCutoffWatcher();
  ASSERT_TRUE(log_.waitFor("Daily cutoff reached \u2013 finalizing batch"));
  Exec(cfg_.DBPath, "DROP TRIGGER refuse");
  // Stored whole, although 3 is below the smallest batch (60).
  ASSERT_TRUE(
      log_.waitFor("Batch #4 ended | count=3 | duration=68400s | cps=0.000 | closed_by=cutoff"));
  EXPECT_EQ(
      batchRows(),
      (Rows{{"2024-03-09", "4", "3", "2024-03-09T15:00:00+07:00", "2024-03-10T10:00:00+07:00"}}));
  EXPECT_EQ(summaryRows(), (Rows{{"2024-03-09", "3", "1"}}));
  // The close logs before it deletes the state file; a read of the store
  // waits for the close to finish under the store's mutex.
  EXPECT_EQ(store->CurrentBatchNumber(), 0);
  EXPECT_FALSE(Exists(cfg_.StateFile));
}

TEST_F(StoreFaultTest, StateFileCutShortAtAnyByteLosesNothing) {
  storeEverything();
  {
    auto store = open();
    ASSERT_TRUE(store);
    chickens(*store, 1, 3);
    ASSERT_TRUE(store->RecordTalenanCrossing(9));
  }
  const Rows rows = batchRows();
  const Rows summaries = summaryRows();
  ASSERT_EQ(rows.size(), 1u);
  const std::string full = marshalState(
      {"2024-03-10", 2, 2, "2024-03-10T09:00:00+07:00", "2024-03-10T09:30:00+07:00", {"17", "18"}});
  for (size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string cut = full.substr(0, length);
    WriteText(cfg_.StateFile, cut);
    newLines();
    auto store = open();
    ASSERT_TRUE(store);
    const Lines lines = newLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Failed to load state file: ", 0), 0u) << lines[0];
    EXPECT_EQ(store->CurrentBatchNumber(), 0);
    store->Shutdown();
    // Kept for the operator beside the place of the state file.
    const std::string aside = cfg_.StateFile + ".bad-20240310-100000";
    EXPECT_EQ(lines[1], "Moved the state file aside to " + aside);
    EXPECT_FALSE(Exists(cfg_.StateFile));
    EXPECT_EQ(ReadText(aside), cut);
    std::filesystem::remove(aside);
    EXPECT_EQ(batchRows(), rows);
    EXPECT_EQ(summaryRows(), summaries);
  }
  WriteText(cfg_.StateFile, full);
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->CurrentBatchNumber(), 2);
  EXPECT_EQ(store->CurrentBatchCount(), 2);
}

}  // namespace
}  // namespace batchstore::testing
