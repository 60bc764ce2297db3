// The outbox as the publisher reads it, on a database written by the real
// writer: oldest row first with every column, a discarded batch without day
// totals, deletion by id, and the count of rows waiting.
#include "line/batchstore/outbox.h"

#include <gtest/gtest.h>

#include "line/batchstore/database.h"
#include "support/testing.h"

namespace batchstore {
namespace {

TEST(OutboxTest, RowsComeOldestFirstAndLeaveByTheirId) {
  support::TempDir dir;
  const std::string path = dir.File("counter.db");
  EXPECT_FALSE(Outbox::Open(path).has_value());  // the store creates the file, never the outbox

  // The writer's connection stays open for the whole test, so the outbox reads and deletes beside
  // it on the same file.
  auto db = Database::Open(path, "CC1", "ayam-potong");
  ASSERT_TRUE(db.has_value()) << db.error().message;
  ASSERT_TRUE((*db)->initDB().has_value());
  ASSERT_TRUE((*db)->initEvidence().has_value());
  auto outbox = Outbox::Open(path);
  ASSERT_TRUE(outbox.has_value()) << outbox.error().message;
  EXPECT_EQ((*outbox)->Length(), 0);
  // An empty outbox is a success that holds nullopt, not an error, so the result and the optional
  // inside it are checked separately.
  const auto empty = (*outbox)->Oldest();
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_FALSE(empty->has_value());

  // The duration is given, not derived: the two times below lie 61 s apart, so reading back 61.5
  // shows that the passed value was kept. The discarded batch does the same with 5.25 over 5 s.
  const Database::CloseDetails talenan{61.5, "talenan"};
  ASSERT_TRUE((*db)
                  ->insertBatch("2024-03-10", 1, 120, "2024-03-10T08:00:00+07:00",
                                "2024-03-10T08:01:01+07:00", &talenan)
                  .has_value());
  ASSERT_TRUE((*db)
                  ->insertDiscardedEvent("2024-03-10", 2, 3, "2024-03-10T09:00:00+07:00",
                                         "2024-03-10T09:00:05+07:00", {5.25, "timeout"})
                  .has_value());
  EXPECT_EQ((*outbox)->Length(), 2);

  // The discarded batch expects nullopt for both totals, neither 0 nor the 120 and 1 left by the
  // batch before it.
  struct Want {
    int64_t batchNumber;
    int64_t count;
    const char* endTime;
    double durationSec;
    const char* closedBy;
    bool stored;
    std::optional<int64_t> dayTotalCount, dayTotalBatches;
  } wants[] = {
      {1, 120, "2024-03-10T08:01:01+07:00", 61.5, "talenan", true, 120, 1},
      {2, 3, "2024-03-10T09:00:05+07:00", 5.25, "timeout", false, std::nullopt, std::nullopt},
  };
  // Each round relies on the previous one having removed its row, because Oldest starts from the
  // beginning every time.
  for (const Want& w : wants) {
    SCOPED_TRACE(w.batchNumber);
    const auto oldest = (*outbox)->Oldest();
    ASSERT_TRUE(oldest.has_value()) << oldest.error().message;
    ASSERT_TRUE(oldest->has_value());
    const OutboxEvent& e = **oldest;
    EXPECT_EQ(e.countingDate, "2024-03-10");
    EXPECT_EQ(e.batchNumber, w.batchNumber);
    EXPECT_EQ(e.cameraName, "CC1");
    EXPECT_EQ(e.objectLabel, "ayam-potong");
    EXPECT_EQ(e.count, w.count);
    EXPECT_EQ(e.endTime, w.endTime);
    EXPECT_EQ(e.durationSec, w.durationSec);
    EXPECT_EQ(e.closedBy, w.closedBy);
    EXPECT_EQ(e.stored, w.stored);
    EXPECT_EQ(e.dayTotalCount, w.dayTotalCount);
    EXPECT_EQ(e.dayTotalBatches, w.dayTotalBatches);
    // No outage was recorded for the camera, so the sum falls back to 0.
    EXPECT_EQ(e.outageSec, 0);
    ASSERT_TRUE((*outbox)->Remove(e.id).has_value());
    EXPECT_TRUE((*outbox)->Remove(e.id).has_value());  // gone already: nothing to do
  }
  EXPECT_EQ((*outbox)->Length(), 0);
}

}  // namespace
}  // namespace batchstore
