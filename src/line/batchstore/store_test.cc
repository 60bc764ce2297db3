/*
 * Drives the batch store through chicken (ayam) crossings, cutting-board (talenan) crossings,
 * timers, the daily cutoff, restarts and shutdown, and checks what it leaves behind. Each test
 * sets limits in cfg_, opens a store, feeds it crossings and compares return values, log lines,
 * the state file and database rows. Batch times and dates come from the hand-set clock_, while the
 * inactivity and cooldown timers run on real time, so a test may wait for a log line with the
 * batch clock standing still. Settings must be in cfg_ before open(), and newLines() is also
 * called alone to drop lines already dealt with.
 */
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "line/batchstore/store_fixture.h"

namespace batchstore::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---------------------------------------------------------------------------
// Opening batches and counting

TEST_F(StoreTest, FirstChickenStartsBatchOne) {
  // Opening alone creates no batch and no state file; number 0 stands for "no batch open". The
  // file appears with the first crossing.
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->CurrentBatchNumber(), 0);
  EXPECT_EQ(store->DisplayTotal(), 0);
  EXPECT_FALSE(Exists(cfg_.StateFile));

  const Store::AyamResult r = store->RecordAyamCrossing(17);
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(r.startedNew);
  EXPECT_TRUE(r.counted);
  const Store::OpenBatch open = store->CurrentBatch();
  EXPECT_EQ(open.number, 1);
  EXPECT_EQ(open.count, 1);
  EXPECT_EQ(open.startTime, "2024-03-10T10:00:00+07:00");
  EXPECT_EQ(open.countingDate, "2024-03-10");
  EXPECT_EQ(newLines(), (Lines{"Started batch #1 for 2024-03-10 (ayam-potong)",
                               "Counted ayam (track 17) | batch #1 total: 1"}));
  EXPECT_EQ(store->CurrentBatchNumber(), 1);
  EXPECT_EQ(store->CurrentBatchCount(), 1);
  EXPECT_EQ(store->ClosedTotalForDay(), 0);
  EXPECT_EQ(store->DisplayTotal(), 1);
  // The whole text is compared, so key order, indentation, ids written as strings and the missing
  // final newline are all part of the format. A change to any of them fails here even if the file
  // would still parse.
  EXPECT_EQ(ReadText(cfg_.StateFile),
            "{\n"
            "  \"counting_date\": \"2024-03-10\",\n"
            "  \"batch_number\": 1,\n"
            "  \"count\": 1,\n"
            "  \"start_time\": \"2024-03-10T10:00:00+07:00\",\n"
            "  \"last_detection_time\": \"2024-03-10T10:00:00+07:00\",\n"
            "  \"counted_event_ids\": [\n"
            "    \"17\"\n"
            "  ]\n"
            "}");
  // No temporary file may be left beside the state file once a crossing has returned.
  EXPECT_FALSE(Exists(cfg_.StateFile + ".tmp"));
  // An open batch lives only in the state file; its database row is written when it closes.
  EXPECT_TRUE(batchRows().empty());

  // New made the folders with rwxr-xr-x (the umask may only take bits away).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const std::string& folder :
       {dir_.File("data"), dir_.File("data/db"), dir_.File("data/state")}) {
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // Bits the process masks out are removed from the expected mode as well: a mask of 022 leaves
    // 0755, while 077 leaves 0700. Comparing with a plain 0755 would fail under a stricter umask.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask) << folder;
  }
}

// The counting date is not simply the local calendar date, because local times from 20:00 belong
// to the next day. 13:30Z is 20:30 in Jakarta on the 10th, so it counts for the 11th; 03:00Z is
// 23:30 in St John's on the 9th, so it counts for the 10th. The start time keeps the real local
// date and offset, with Z for UTC.
TEST_F(StoreTest, TimesAreWrittenInTheLocalZone) {
  struct Case {
    const char* zone;
    const char* moment;
    const char* date;
    const char* start;
  } cases[] = {
      {"UTC", "2024-03-10T03:00:00Z", "2024-03-10", "2024-03-10T03:00:00Z"},
      {"Asia/Jakarta", "2024-03-10T13:30:00Z", "2024-03-11", "2024-03-10T20:30:00+07:00"},
      {"America/St_Johns", "2024-01-10T03:00:00Z", "2024-01-10", "2024-01-09T23:30:00-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    support::ScopedTimeZone zone(c.zone);
    // A new folder per zone gives each store an empty start; otherwise the state file of the
    // previous zone would be resumed.
    useDir(c.zone);
    clock_.set(At(c.moment));
    auto store = open();
    ASSERT_TRUE(store);
    store->RecordAyamCrossing(1);
    const batchState s = readState();
    EXPECT_EQ(s.CountingDate, c.date);
    EXPECT_EQ(s.StartTime, c.start);
    EXPECT_EQ(s.LastDetection, c.start);
  }
}

// A repeated id changes neither the count nor the id list and logs nothing, but it still moves the
// last detection time, here from 10:00:00 to 10:00:05. The start time stays fixed.
TEST_F(StoreTest, SameTrackTwiceCountsOnceButRefreshesTheBatch) {
  auto store = open();
  ASSERT_TRUE(store);
  store->RecordAyamCrossing(17);
  newLines();
  clock_.advance(seconds(5));
  const Store::AyamResult again = store->RecordAyamCrossing(17);
  EXPECT_EQ(again.count, 1);
  EXPECT_FALSE(again.startedNew);
  EXPECT_FALSE(again.counted);
  EXPECT_TRUE(newLines().empty());
  const batchState s = readState();
  EXPECT_EQ(s.Count, 1);
  EXPECT_EQ(s.CountedEventIDs, (std::vector<std::string>{"17"}));
  EXPECT_EQ(s.StartTime, "2024-03-10T10:00:00+07:00");
  EXPECT_EQ(s.LastDetection, "2024-03-10T10:00:05+07:00");

  const Store::AyamResult next = store->RecordAyamCrossing(18);
  EXPECT_EQ(next.count, 2);
  EXPECT_FALSE(next.startedNew);
  EXPECT_EQ(newLines(), (Lines{"Counted ayam (track 18) | batch #1 total: 2"}));
}

// Ids 1 to 60 go into batch 1, so the fifty carried into batch 2 are 11 to 60. A tracker may
// report the same chicken again just after a close, and the carry keeps it from being counted in
// both batches.
TEST_F(StoreTest, TheLastFiftyIdsCarryIntoTheNextBatch) {
  storeEverything();
  auto store = open();
  ASSERT_TRUE(store);
  chickens(*store, 1, 60);
  ASSERT_TRUE(store->RecordTalenanCrossing(900));
  newLines();

  // 60 was counted by batch 1 and is among its last 50 ids.
  const Store::AyamResult carried = store->RecordAyamCrossing(60);
  // A carried id still opens the new batch, so startedNew is true while the count stays 0 and no
  // "Counted" line follows.
  EXPECT_EQ(carried.count, 0);
  EXPECT_TRUE(carried.startedNew);
  EXPECT_EQ(newLines(), (Lines{"Started batch #2 for 2024-03-10 (ayam-potong)"}));
  batchState s = readState();
  EXPECT_EQ(s.Count, 0);
  // Carried ids share one list with the ids the batch counts itself, oldest first. The list length
  // is therefore not the count: 50 ids go with count 0 here, and 51 ids with count 1 below.
  ASSERT_EQ(s.CountedEventIDs.size(), 50u);
  EXPECT_EQ(s.CountedEventIDs.front(), "11");
  EXPECT_EQ(s.CountedEventIDs.back(), "60");

  // 10 fell out of the carry.
  const Store::AyamResult fresh = store->RecordAyamCrossing(10);
  EXPECT_EQ(fresh.count, 1);
  EXPECT_FALSE(fresh.startedNew);
  EXPECT_EQ(newLines(), (Lines{"Counted ayam (track 10) | batch #2 total: 1"}));
  s = readState();
  EXPECT_EQ(s.CountedEventIDs.size(), 51u);
  EXPECT_EQ(s.CountedEventIDs.back(), "10");

  // A discarded batch passes its ids on too.
  cfg_.MinObjectPerBatch = 100;
  useDir("discarding");
  auto discarding = open();
  ASSERT_TRUE(discarding);
  // This batch holds one chicken against a minimum of 100, so the board discards it. Id 5 then
  // opens the next batch but is not counted, which shows that the carry does not depend on the
  // batch being stored.
  discarding->RecordAyamCrossing(5);
  ASSERT_TRUE(discarding->RecordTalenanCrossing(901));
  EXPECT_EQ(discarding->RecordAyamCrossing(5).count, 0);
}

// ---------------------------------------------------------------------------
// Closing: the discard rule and the numbering

TEST_F(StoreTest, DiscardRuleBoundaries) {
  // A batch is stored only if it reaches both limits, 60 chickens and 60 seconds, and exactly 60
  // of each is enough. The limit is tested on the unrounded duration while the log rounds it, so
  // 59.9 s prints as 60s and is still discarded. The start counts from its whole second: from
  // 10:00:00.700 to 10:01:00.000 is 59.3 s of real time but 60 s for the rule, so that batch is
  // stored.
  struct Case {
    const char* name;
    int64_t count;
    const char* start;
    const char* close;
    bool stored;
    const char* closeLine;
  } cases[] = {
      {"59 chickens in an hour", 59, "2024-03-10T10:00:00.000+07:00",
       "2024-03-10T11:00:00.000+07:00", false, "Batch #1 discarded (count=59, duration=3600s)"},
      {"500 chickens in 59.9 s", 500, "2024-03-10T10:00:00.000+07:00",
       "2024-03-10T10:00:59.900+07:00", false, "Batch #1 discarded (count=500, duration=60s)"},
      {"60 chickens in 60.0 s", 60, "2024-03-10T10:00:00.000+07:00",
       "2024-03-10T10:01:00.000+07:00", true,
       "Batch #1 ended | count=60 | duration=60s | cps=1.000 | closed_by=talenan"},
      {"from the start of the first second", 60, "2024-03-10T10:00:00.700+07:00",
       "2024-03-10T10:01:00.000+07:00", true,
       "Batch #1 ended | count=60 | duration=60s | cps=1.000 | closed_by=talenan"},
      {"60 chickens in 59.999 s", 60, "2024-03-10T10:00:00.000+07:00",
       "2024-03-10T10:00:59.999+07:00", false, "Batch #1 discarded (count=60, duration=60s)"},
      {"120 chickens in 90 s", 120, "2024-03-10T10:00:00.000+07:00",
       "2024-03-10T10:01:30.000+07:00", true,
       "Batch #1 ended | count=120 | duration=90s | cps=1.333 | closed_by=talenan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDir(c.name);
    clock_.set(At(c.start));
    auto store = open();
    ASSERT_TRUE(store);
    chickens(*store, 1, c.count);
    clock_.set(At(c.close));
    newLines();
    ASSERT_TRUE(store->RecordTalenanCrossing(999));
    // The order is fixed: the cooldown starts first, then the daily totals are logged for a stored
    // batch, then the batch's own line, and the board's line comes last. A discarded batch has no
    // totals line.
    Lines want{"Ignore batch label for 30s"};
    if (c.stored) {
      want.push_back("Daily totals for 2024-03-10: " + std::to_string(c.count) +
                     " objects across 1 batch(es)");
    }
    want.push_back(c.closeLine);
    want.push_back("Batch closed by talenan (track 999)");
    EXPECT_EQ(newLines(), want);
    // Stored or discarded, a closed batch must take its state file with it, or the next start
    // would resume it.
    EXPECT_FALSE(Exists(cfg_.StateFile));
    EXPECT_EQ(store->CurrentBatchNumber(), 0);
    if (c.stored) {
      // The start is stored in whole seconds, so the case starting at .700 also yields 10:00:00.
      EXPECT_EQ(batchRows(),
                (Rows{{"2024-03-10", "1", std::to_string(c.count), "2024-03-10T10:00:00+07:00",
                       common::FormatRFC3339(At(c.close))}}));
      EXPECT_EQ(summaryRows(), (Rows{{"2024-03-10", std::to_string(c.count), "1"}}));
      EXPECT_EQ(store->ClosedTotalForDay(), c.count);
    } else {
      EXPECT_TRUE(batchRows().empty());
      EXPECT_TRUE(summaryRows().empty());
    }
  }
}

// Numbers follow the stored batches of the day, so a discarded batch leaves no gap. Batch 1 is
// stored with 3 chickens, batch 2 is discarded with 1 against a minimum of 2, and the reopened
// store hands out 2 again.
TEST_F(StoreTest, ADiscardedNumberIsGivenAgain) {
  cfg_.MinObjectPerBatch = 2;
  cfg_.MinDurationPerBatch = 0;
  auto store = open();
  ASSERT_TRUE(store);
  chickens(*store, 1, 3);
  ASSERT_TRUE(store->RecordTalenanCrossing(100));  // stored as batch 1
  store->RecordAyamCrossing(4);
  EXPECT_EQ(store->CurrentBatchNumber(), 2);
  store->Shutdown();  // batch 2, with one chicken, is discarded
  EXPECT_EQ(batchRows().size(), 1u);

  auto again = open();
  ASSERT_TRUE(again);
  const Store::AyamResult r = again->RecordAyamCrossing(50);
  EXPECT_TRUE(r.startedNew);
  EXPECT_EQ(again->CurrentBatchNumber(), 2);
}

// ---------------------------------------------------------------------------
// Cutting boards and the cooldown

TEST_F(StoreTest, CuttingBoardWithoutBatchOnlyStartsTheCooldown) {
  auto store = open();
  ASSERT_TRUE(store);
  // The result tells whether the cooldown let the board through, not whether a batch was closed:
  // it is true here with no batch open.
  EXPECT_TRUE(store->RecordTalenanCrossing(5));
  EXPECT_EQ(newLines(), (Lines{"Ignore batch label for 30s", "Batch closed by talenan (track 5)"}));
  EXPECT_TRUE(batchRows().empty());
  EXPECT_FALSE(Exists(cfg_.StateFile));
}

// The cooldown holds back boards only. Chicken 2 opens batch 2 while it runs, and board 6 returns
// false, logs nothing and leaves that batch open with its count of 1.
TEST_F(StoreTest, CuttingBoardsAreIgnoredDuringTheCooldown) {
  storeEverything();
  auto store = open();
  ASSERT_TRUE(store);
  store->RecordAyamCrossing(1);
  ASSERT_TRUE(store->RecordTalenanCrossing(5));
  store->RecordAyamCrossing(2);
  newLines();
  EXPECT_FALSE(store->RecordTalenanCrossing(6));
  EXPECT_TRUE(newLines().empty());
  EXPECT_EQ(store->CurrentBatchNumber(), 2);
  EXPECT_EQ(store->CurrentBatchCount(), 1);
  EXPECT_EQ(batchRows().size(), 1u);
}

TEST_F(StoreTest, CooldownEndsByItsTimer) {
  // The cooldown is a fraction of a second to keep the test short; the log prints it in whole
  // seconds, hence "0s".
  cfg_.IgnoreBatchLabelTimeout = 0.05;
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->RecordTalenanCrossing(5));
  ASSERT_TRUE(log_.waitFor("Ignore batch label cooldown finished"));
  EXPECT_EQ(newLines(), (Lines{"Ignore batch label for 0s", "Batch closed by talenan (track 5)",
                               "Ignore batch label cooldown finished"}));
  // Once the timer has ended, a board is accepted again and starts a fresh cooldown.
  EXPECT_TRUE(store->RecordTalenanCrossing(6));
  EXPECT_EQ(newLines(), (Lines{"Ignore batch label for 0s", "Batch closed by talenan (track 6)"}));
}

// ---------------------------------------------------------------------------
// The inactivity timer

TEST_F(StoreTest, InactivityTimeoutClosesTheBatch) {
  struct Case {
    const char* name;
    double timeout;
    bool storeAll;
    Lines closeLines;
  } cases[] = {
      {"stored",
       0.05,
       true,
       {"Batch inactivity timeout (0s) reached",
        "Daily totals for 2024-03-10: 1 objects across 1 batch(es)",
        "Batch #1 ended | count=1 | duration=0s | cps=0.000 | closed_by=timeout"}},
      {"discarded",
       0.6,
       false,
       {"Batch inactivity timeout (1s) reached", "Batch #1 discarded (count=1, duration=0s)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDir(c.name);
    cfg_.BatchTimeoutSec = c.timeout;
    cfg_.MinObjectPerBatch = c.storeAll ? 0 : 60;
    cfg_.MinDurationPerBatch = c.storeAll ? 0 : 60;
    auto store = open();
    ASSERT_TRUE(store);
    newLines();
    store->RecordAyamCrossing(1);
    // Waiting for the last expected line means the close has got that far before the checks run.
    // The duration is 0s because clock_ does not move while the real timer runs, and a rate over
    // zero seconds is reported as 0.000.
    ASSERT_TRUE(log_.waitFor(c.closeLines.back()));
    Lines want{"Started batch #1 for 2024-03-10 (ayam-potong)",
               "Counted ayam (track 1) | batch #1 total: 1"};
    want.insert(want.end(), c.closeLines.begin(), c.closeLines.end());
    EXPECT_EQ(newLines(), want);
    EXPECT_EQ(store->CurrentBatchNumber(), 0);
    EXPECT_FALSE(Exists(cfg_.StateFile));

    const Store::AyamResult next = store->RecordAyamCrossing(2);
    EXPECT_TRUE(next.startedNew);
    // The stored batch used up number 1, so the next is 2; the discarded one gives number 1 back.
    EXPECT_EQ(store->CurrentBatchNumber(), c.storeAll ? 2 : 1);
    store->Shutdown();
  }
}

// Crossings come every 100 ms for 1.5 s, longer than the 1 s timeout. If a repeated id did not
// restart the timer, the batch would close after about 1 s and the next crossing would open batch
// 2, which the check inside the loop would catch.
TEST_F(StoreTest, EveryCrossingRestartsTheInactivityTimer) {
  cfg_.BatchTimeoutSec = 1.0;
  storeEverything();
  auto store = open();
  ASSERT_TRUE(store);
  const auto until = std::chrono::steady_clock::now() + milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    store->RecordAyamCrossing(1);  // the same id: not counted, but the timer restarts
    ASSERT_EQ(store->CurrentBatchNumber(), 1);
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(store->CurrentBatchCount(), 1);
  ASSERT_TRUE(log_.waitFor("Batch inactivity timeout (1s) reached"));
  EXPECT_TRUE(
      log_.waitFor("Batch #1 ended | count=1 | duration=0s | cps=0.000 | closed_by=timeout"));
}

// An expiry that fires while a crossing holds the store waits for it; the
// crossing restarts the timer, so the waiting expiry is stale and must not
// close the batch that the crossing has just extended.
TEST_F(StoreTest, StaleInactivityExpiryIsDropped) {
  cfg_.BatchTimeoutSec = 1.0;
  storeEverything();
  auto store = open();
  ASSERT_TRUE(store);
  const auto first = std::chrono::steady_clock::now();
  // The hook runs inside the second crossing, before it returns. Sleeping there until 1.3 s after
  // the start makes the first timer, due at about 1 s, expire while the crossing is still at work.
  log_.setHook([&](const std::string& line) {
    if (line == "Counted ayam (track 2) | batch #1 total: 2") {
      // Hold the store past the first timer's deadline.
      std::this_thread::sleep_until(first + milliseconds(1300));
    }
  });
  RunWithDeadline(seconds(30), [&] {
    store->RecordAyamCrossing(1);
    store->RecordAyamCrossing(2);
  });
  // The hook refers to the local variable first, so it is removed before that variable goes out of
  // scope.
  log_.setHook(nullptr);
  // At about 1.6 s a stale expiry has had time to act, while the restarted timer, set after the
  // hook's sleep, is not due until about 2.3 s. The pause must stay between those two points.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(store->CurrentBatchNumber(), 1);
  EXPECT_EQ(store->CurrentBatchCount(), 2);
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(line.find("timeout"), std::string::npos) << line;
  }
  // The restarted timer still ends the batch, once.
  ASSERT_TRUE(
      log_.waitFor("Batch #1 ended | count=2 | duration=0s | cps=0.000 | closed_by=timeout"));
  // A second expiry gets time to show itself before the lines are counted.
  std::this_thread::sleep_for(milliseconds(100));
  int timeouts = 0;
  for (const std::string& line : log_.lines()) {
    timeouts += line == "Batch inactivity timeout (1s) reached";
  }
  EXPECT_EQ(timeouts, 1);
}

// ---------------------------------------------------------------------------
// The end of the counting day

TEST_F(StoreTest, WatcherClosesTheBatchAtTheCutoff) {
  struct Case {
    const char* name;
    bool storeAll;
    Lines closeLines;
    size_t rows;
  } cases[] = {
      {"stored",
       true,
       {"Daily cutoff reached \u2013 finalizing batch",
        "Daily totals for 2024-03-10: 2 objects across 1 batch(es)",
        "Batch #1 ended | count=2 | duration=3600s | cps=0.001 | closed_by=cutoff"},
       1},
      {"discarded",
       false,
       {"Daily cutoff reached \u2013 finalizing batch",
        "Batch #1 discarded (count=2, duration=3600s)"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDir(c.name);
    cfg_.MinObjectPerBatch = c.storeAll ? 0 : 60;
    cfg_.MinDurationPerBatch = c.storeAll ? 0 : 60;
    clock_.set(At("2024-03-10T19:00:00+07:00"));
    auto store = open({.clock = {}, .watcherPeriod = milliseconds(5)});
    ASSERT_TRUE(store);
    store->StartCutoffWatcher();
    chickens(*store, 1, 2);
    std::this_thread::sleep_for(milliseconds(30));  // ticks within the day change nothing
    EXPECT_EQ(store->CurrentBatchNumber(), 1);
    newLines();

    clock_.set(At("2024-03-10T20:00:00+07:00"));
    ASSERT_TRUE(log_.waitFor(c.closeLines.back()));
    std::this_thread::sleep_for(milliseconds(30));  // the watcher never starts a batch
    EXPECT_EQ(newLines(), c.closeLines);
    EXPECT_EQ(store->CurrentBatchNumber(), 0);
    EXPECT_EQ(batchRows().size(), c.rows);
    EXPECT_FALSE(Exists(cfg_.StateFile));

    const Store::AyamResult next = store->RecordAyamCrossing(3);
    EXPECT_TRUE(next.startedNew);
    // Numbering starts again with each counting date, so this is batch 1 of the 11th even where
    // batch 1 of the 10th was stored.
    EXPECT_EQ(newLines(), (Lines{"Started batch #1 for 2024-03-11 (ayam-potong)",
                                 "Counted ayam (track 3) | batch #1 total: 1"}));
    store->Shutdown();
  }
}

// Without the watcher, the next crossing itself finds that the date has changed. It closes the old
// batch first and only then opens the new one, so the crossing never adds to the old day. The
// "Daily cutoff reached" line is absent on this path.
TEST_F(StoreTest, CrossingAfterTheCutoffClosesTheOldBatch) {
  storeEverything();
  clock_.set(At("2024-03-10T19:59:00+07:00"));
  auto store = open();
  ASSERT_TRUE(store);
  chickens(*store, 1, 2);
  newLines();
  clock_.set(At("2024-03-10T20:00:30+07:00"));

  // Its id was carried from the closed batch: a new batch, nothing counted.
  const Store::AyamResult carried = store->RecordAyamCrossing(2);
  EXPECT_TRUE(carried.startedNew);
  EXPECT_EQ(carried.count, 0);
  EXPECT_EQ(newLines(),
            (Lines{"Daily totals for 2024-03-10: 2 objects across 1 batch(es)",
                   "Batch #1 ended | count=2 | duration=90s | cps=0.022 | closed_by=cutoff",
                   "Started batch #1 for 2024-03-11 (ayam-potong)"}));
  const Store::AyamResult next = store->RecordAyamCrossing(3);
  EXPECT_FALSE(next.startedNew);
  EXPECT_EQ(next.count, 1);
  // The end time is the moment of the crossing, 20:00:30, not the cutoff itself, which gives 90 s
  // and 2 / 90 = 0.022 per second.
  EXPECT_EQ(
      batchRows(),
      (Rows{{"2024-03-10", "1", "2", "2024-03-10T19:59:00+07:00", "2024-03-10T20:00:30+07:00"}}));
  EXPECT_EQ(readState().CountingDate, "2024-03-11");
}

// The displayed total is the stored count for the current date plus the open batch. Before the
// cutoff that is 2 + 3 = 5.
TEST_F(StoreTest, DisplayTotalAcrossTheCutoff) {
  storeEverything();
  clock_.set(At("2024-03-10T19:00:00+07:00"));
  auto store = open();
  ASSERT_TRUE(store);
  chickens(*store, 1, 2);
  ASSERT_TRUE(store->RecordTalenanCrossing(100));
  chickens(*store, 3, 5);
  EXPECT_EQ(store->ClosedTotalForDay(), 2);
  EXPECT_EQ(store->CurrentBatchCount(), 3);
  EXPECT_EQ(store->DisplayTotal(), 5);

  // At the cutoff the new date has no stored batch yet.
  clock_.set(At("2024-03-10T20:00:00+07:00"));
  EXPECT_EQ(store->ClosedTotalForDay(), 0);
  // The open batch still holds its 3 chickens because nothing has closed it yet, so the total is 0
  // + 3.
  EXPECT_EQ(store->DisplayTotal(), 3);

  store->RecordAyamCrossing(6);  // closes batch 2 into the old date
  // Chicken 6 moves those 3 into the 10th, making 2 + 3 = 5 in two batches there, and starts the
  // 11th with 1.
  EXPECT_EQ(store->DisplayTotal(), 1);
  EXPECT_EQ(summaryRows(), (Rows{{"2024-03-10", "5", "2"}}));
}

// ---------------------------------------------------------------------------
// Start-up with a state file

const batchState kToday{
    "2024-03-10", 3, 2, "2024-03-10T09:00:00+07:00", "2024-03-10T09:30:00+07:00", {"17", "18"}};

// The batch's number, count and ids come from the state file, not the database: it stays batch 3
// although no batch is stored yet. It can then grow and close like any other, keeping its start of
// 09:00.
TEST_F(StoreTest, ResumesTodaysBatch) {
  storeEverything();
  prepareState(kToday);
  const std::string before = ReadText(cfg_.StateFile);
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(newLines(), (Lines{"Resumed batch #3 from 2024-03-10T09:00:00+07:00 with count=2"}));
  EXPECT_EQ(ReadText(cfg_.StateFile), before);  // not rewritten on resume
  EXPECT_EQ(store->CurrentBatchNumber(), 3);
  EXPECT_EQ(store->CurrentBatchCount(), 2);
  EXPECT_EQ(store->DisplayTotal(), 2);
  EXPECT_EQ(store->LargestTrackID(), 18);

  // Track ids start again from 1 after a restart: one the batch has seen is
  // not counted again.
  EXPECT_EQ(store->RecordAyamCrossing(17).count, 2);
  EXPECT_TRUE(newLines().empty());
  const Store::AyamResult r = store->RecordAyamCrossing(19);
  EXPECT_EQ(r.count, 3);
  EXPECT_FALSE(r.startedNew);
  EXPECT_EQ(newLines(), (Lines{"Counted ayam (track 19) | batch #3 total: 3"}));
  ASSERT_TRUE(store->RecordTalenanCrossing(50));
  EXPECT_EQ(
      batchRows(),
      (Rows{{"2024-03-10", "3", "3", "2024-03-10T09:00:00+07:00", "2024-03-10T10:00:00+07:00"}}));
}

// The timeout runs from the opening of the store, not from the last detection. No crossing arrives
// here, so the timer must have been started by the resume itself. The duration still counts from
// the saved start: 09:00 to 10:00 is 3600 s.
TEST_F(StoreTest, ResumedBatchGetsAFullInactivityTimeout) {
  cfg_.BatchTimeoutSec = 0.05;
  storeEverything();
  prepareState(kToday);
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(
      log_.waitFor("Batch #3 ended | count=2 | duration=3600s | cps=0.001 | closed_by=timeout"));
  EXPECT_EQ(newLines(), (Lines{"Resumed batch #3 from 2024-03-10T09:00:00+07:00 with count=2",
                               "Batch inactivity timeout (0s) reached",
                               "Daily totals for 2024-03-10: 2 objects across 1 batch(es)",
                               "Batch #3 ended | count=2 | duration=3600s | cps=0.001 | "
                               "closed_by=timeout"}));
}

TEST_F(StoreTest, FinalisesABatchOfAnEarlierDay) {
  // Stored although 3 is below the smallest batch (60).
  prepareState({"2024-03-09",
                4,
                3,
                "2024-03-09T15:00:00+07:00",
                "2024-03-09T15:10:00+07:00",
                {"7", "8", "9"}});
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(newLines(), (Lines{"State file belongs to previous counting day (2024-03-09). "
                               "Finalizing before fresh start.",
                               "Daily totals for 2024-03-09: 3 objects across 1 batch(es)"}));
  EXPECT_FALSE(Exists(cfg_.StateFile));
  // The row keeps the old date and number, but its end is the time of this start-up, not the last
  // detection. The daily total says 1 batch although the number is 4, because it counts stored
  // rows.
  EXPECT_EQ(
      batchRows(),
      (Rows{{"2024-03-09", "4", "3", "2024-03-09T15:00:00+07:00", "2024-03-10T10:00:00+07:00"}}));
  EXPECT_EQ(store->CurrentBatchNumber(), 0);
  EXPECT_EQ(store->LargestTrackID(), 0);
  // Nothing is carried from it.
  const Store::AyamResult r = store->RecordAyamCrossing(9);
  // Id 9 was in the old batch and is counted here, so the list starts empty, and the number starts
  // at 1 for the new date.
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(store->CurrentBatchNumber(), 1);
}

// The largest id is found by value, not by position or as text: in 250, 251, 3 the last entry is
// 3, and "3" would also sort after "251" as a string. The result is 0 when there is no resumed
// batch or it holds no ids.
TEST_F(StoreTest, LargestTrackIDOfTheResumedBatch) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    const char* date;
    int64_t want;
  } cases[] = {
      {"counted ids", {"17", "18"}, "2024-03-10", 18},
      {"carried and counted", {"250", "251", "3"}, "2024-03-10", 251},
      {"no ids", {}, "2024-03-10", 0},
      {"batch of an earlier day is not resumed", {"70"}, "2024-03-09", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDir(c.name);
    prepareState({c.date, 1, 0, "2024-03-10T09:00:00+07:00", "2024-03-10T09:00:00+07:00", c.ids});
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->LargestTrackID(), c.want);
  }
  useDir("no state file");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->LargestTrackID(), 0);
}

// ---------------------------------------------------------------------------
// Shutdown and the default log

TEST_F(StoreTest, ShutdownClosesOnceAndEndsEverything) {
  storeEverything();
  auto store = open({.clock = {}, .watcherPeriod = milliseconds(5)});
  ASSERT_TRUE(store);
  store->StartCutoffWatcher();
  store->RecordAyamCrossing(1);
  newLines();
  store->Shutdown();
  EXPECT_EQ(newLines(),
            (Lines{"Daily totals for 2024-03-10: 1 objects across 1 batch(es)",
                   "Batch #1 ended | count=1 | duration=0s | cps=0.000 | closed_by=shutdown"}));
  EXPECT_FALSE(Exists(cfg_.StateFile));
  // A second call must not write another row or log line.
  store->Shutdown();
  // After shutdown, crossings are refused with a count of 0 or false, and starting the watcher
  // again has no visible effect. The total also reads 0, although a chicken was stored for this
  // day.
  EXPECT_EQ(store->RecordAyamCrossing(2).count, 0);
  EXPECT_FALSE(store->RecordTalenanCrossing(3));
  store->StartCutoffWatcher();
  EXPECT_EQ(store->CurrentBatchNumber(), 0);
  EXPECT_EQ(store->DisplayTotal(), 0);
  EXPECT_TRUE(newLines().empty());
  EXPECT_EQ(batchRows().size(), 1u);
}

TEST_F(StoreTest, WithoutACallbackLinesGoToStandardOutput) {
  ::testing::internal::CaptureStdout();
  // The store is created directly here, to pass a null callback. Output capture has to begin
  // before this, since the store prints as it works.
  auto store = Store::New(cfg_, nullptr, {.clock = clock_.func()});
  ASSERT_TRUE(store.has_value());
  (*store)->RecordAyamCrossing(7);
  (*store)->Shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Started batch #1 for 2024-03-10 (ayam-potong)\n"
            "Counted ayam (track 7) | batch #1 total: 1\n"
            "Batch #1 discarded (count=1, duration=0s)\n");
}

}  // namespace
}  // namespace batchstore::testing

namespace batchstore::testing {
namespace {

// With the outbox on, every closed batch leaves one row, in the order the
// batches closed: stored ones with the day's totals, discarded ones without.
TEST_F(StoreTest, ClosedBatchesLeaveOutboxRowsWhenAsked) {
  for (const bool outbox : {false, true}) {
    SCOPED_TRACE(outbox ? "outbox on" : "outbox off");
    // Each run gets its own folder and so its own database, which lets both start at batch 1.
    useDir(outbox ? "on" : "off");
    cfg_.EventOutbox = outbox;
    cfg_.MinObjectPerBatch = 3;
    cfg_.MinDurationPerBatch = 0;
    auto store = open();
    ASSERT_TRUE(store);
    chickens(*store, 1, 3);
    clock_.advance(std::chrono::seconds(70));
    store->RecordTalenanCrossing(100);  // stored: 3 chickens
    chickens(*store, 4, 5);
    store->Shutdown();  // discarded: 2 chickens
    // Comparing the duration with 69 turns it into 1 or 0, so the expected rows need no exact
    // number: the first batch lasted 70 s and the second 0 s.
    const Rows rows = Query(cfg_.DBPath,
                            "SELECT batch_number, count, closed_by, stored, day_total_count, "
                            "day_total_batches, duration_seconds > 69 FROM outbox ORDER BY id");
    if (!outbox) {
      EXPECT_EQ(rows, Rows{});
      continue;
    }
    // The discarded batch still gets number 2, its count and its closing reason, but NULL totals,
    // because it adds nothing to the day.
    EXPECT_EQ(rows, (Rows{{"1", "3", "talenan", "1", "3", "1", "1"},
                          {"2", "2", "shutdown", "0", "NULL", "NULL", "0"}}));
  }
}

}  // namespace
}  // namespace batchstore::testing
