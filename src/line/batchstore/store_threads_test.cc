// The store under concurrency: crossings and display reads from the outside
// while the store's own timers and watcher close batches.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "line/batchstore/store_fixture.h"

namespace batchstore::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// What the log says about one batch.
struct LoggedBatch {
  std::string date;
  long long number = 0;
  long long counted = 0;
};

// Replays the log, which the store writes under its mutex and therefore in
// the order things happened, and checks that every close reports the
// chickens counted into that batch. Returns the stored batches in order.
std::vector<LoggedBatch> replayLog(const std::vector<std::string>& lines, long long& countedTotal,
                                   long long& discardedTotal) {
  std::vector<LoggedBatch> stored;
  std::map<std::string, std::pair<long long, long long>> dayTotals;  // count, batches
  LoggedBatch open;
  bool isOpen = false;
  long long loggedDayCount = -1, loggedDayBatches = -1;
  std::set<std::pair<std::string, long long>> storedKeys;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    char date[32] = {};
    char label[64] = {};
    long long a = 0, b = 0, c = 0;
    if (std::sscanf(line.c_str(), "Started batch #%lld for %31s (%63[^)])", &a, date, label) == 3) {
      EXPECT_FALSE(isOpen);
      open = {date, a, 0};
      isOpen = true;
    } else if (std::sscanf(line.c_str(), "Counted ayam (track %lld) | batch #%lld total: %lld", &a,
                           &b, &c) == 3) {
      EXPECT_TRUE(isOpen);
      EXPECT_EQ(b, open.number);
      EXPECT_EQ(c, ++open.counted);
      ++countedTotal;
    } else if (std::sscanf(line.c_str(), "Daily totals for %31[^:]: %lld objects across %lld", date,
                           &a, &b) == 3) {
      EXPECT_EQ(date, open.date);
      loggedDayCount = a;
      loggedDayBatches = b;
    } else if (std::sscanf(line.c_str(), "Batch #%lld ended | count=%lld", &a, &b) == 2) {
      EXPECT_TRUE(isOpen);
      EXPECT_EQ(a, open.number);
      EXPECT_EQ(b, open.counted);
      auto& day = dayTotals[open.date];
      day.first += b;
      day.second += 1;
      EXPECT_EQ(loggedDayCount, day.first);
      EXPECT_EQ(loggedDayBatches, day.second);
      EXPECT_TRUE(storedKeys.insert({open.date, open.number}).second);
      stored.push_back(open);
      isOpen = false;
    } else if (std::sscanf(line.c_str(), "Batch #%lld discarded (count=%lld", &a, &b) == 2) {
      EXPECT_TRUE(isOpen);
      EXPECT_EQ(a, open.number);
      EXPECT_EQ(b, open.counted);
      discardedTotal += b;
      isOpen = false;
    } else {
      EXPECT_EQ(line.find("Failed"), std::string::npos);
    }
  }
  EXPECT_FALSE(isOpen);  // Shutdown closed the last one
  return stored;
}

TEST_F(StoreTest, ConcurrentCrossingsTimersAndWatcherKeepTheBooks) {
  cfg_.BatchTimeoutSec = 0.003;
  cfg_.IgnoreBatchLabelTimeout = 0.002;
  cfg_.MinObjectPerBatch = 3;
  cfg_.MinDurationPerBatch = 600;
  auto store = open({.clock = {}, .watcherPeriod = milliseconds(1)});
  ASSERT_TRUE(store);
  store->StartCutoffWatcher();

  long long freshCrossings = 0;
  RunWithDeadline(seconds(120), [&] {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop.load()) {
        EXPECT_GE(store->DisplayTotal(), 0);
        EXPECT_GE(store->CurrentBatchNumber(), 0);
      }
    });
    std::mt19937 random(20240310);
    int64_t nextID = 1;
    for (int i = 0; i < 3000; ++i) {
      clock_.advance(minutes(3));  // a counting day every 480 steps
      const unsigned roll = random() % 100;
      if (roll < 75) {
        const Store::AyamResult r = store->RecordAyamCrossing(nextID++);
        ++freshCrossings;
        EXPECT_GE(r.count, 1);
      } else if (roll < 85) {
        store->RecordAyamCrossing(std::max<int64_t>(1, nextID - 1 - random() % 80));
      } else if (roll < 93) {
        store->RecordTalenanCrossing(100000 + i);
      } else {
        // Let the timers and the watcher act, sometimes across a day change.
        clock_.advance(minutes(random() % 180));
        std::this_thread::sleep_for(milliseconds(1 + random() % 4));
      }
      if (i % 400 == 399) {
        clock_.advance(std::chrono::hours(24));
        std::this_thread::sleep_for(milliseconds(5));
      }
      EXPECT_GE(store->DisplayTotal(), 0);
      EXPECT_GE(store->CurrentBatchCount(), 0);
    }
    stop = true;
    reader.join();
    store->Shutdown();
  });

  long long counted = 0, discarded = 0;
  const std::vector<LoggedBatch> stored = replayLog(log_.lines(), counted, discarded);
  EXPECT_GE(counted, freshCrossings);  // every new id counted once, repeats at most once more
  long long storedTotal = 0;
  for (const LoggedBatch& b : stored) {
    storedTotal += b.counted;
  }
  EXPECT_EQ(storedTotal + discarded, counted);
  EXPECT_GT(stored.size(), 5u);
  EXPECT_GT(discarded, 0);
  // Every way of closing took part.
  for (const char* part :
       {"closed_by=talenan", "closed_by=timeout", "closed_by=cutoff", "Daily cutoff reached",
        "Batch inactivity timeout", "Ignore batch label cooldown finished"}) {
    int seen = 0;
    for (const std::string& line : log_.lines()) {
      seen += line.find(part) != std::string::npos;
    }
    EXPECT_GT(seen, 0) << part;
  }

  // The database holds exactly the stored batches, and the summaries are
  // the sums over them.
  const Rows rows =
      Query(cfg_.DBPath, "SELECT counting_date, batch_number, count FROM batches ORDER BY id");
  ASSERT_EQ(rows.size(), stored.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], (std::vector<std::string>{stored[i].date, std::to_string(stored[i].number),
                                                 std::to_string(stored[i].counted)}));
  }
  EXPECT_EQ(Query(cfg_.DBPath,
                  "SELECT counting_date, total_count, total_batches FROM daily_summaries "
                  "ORDER BY counting_date"),
            Query(cfg_.DBPath,
                  "SELECT counting_date, SUM(count), COUNT(*) FROM batches GROUP BY counting_date "
                  "ORDER BY counting_date"));
  EXPECT_GT(Query(cfg_.DBPath, "SELECT DISTINCT counting_date FROM batches").size(), 2u);
  EXPECT_FALSE(Exists(cfg_.StateFile));
}

// A reader of the state file (the next start, after a crash at any moment)
// always finds a whole record, never a file cut short by a write in progress.
TEST_F(StoreTest, StateFileIsNeverSeenHalfWritten) {
  auto store = open();
  ASSERT_TRUE(store);
  store->RecordAyamCrossing(1);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const auto text = ReadText(cfg_.StateFile);
      const auto state = parseState(text);
      ++reads;
      if (!state || state->Count < 1) {
        ++broken;
      }
    }
  });
  for (int64_t id = 2; id <= 400; ++id) {
    store->RecordAyamCrossing(id);
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(readState().Count, 400);
}

}  // namespace
}  // namespace batchstore::testing
