// The read of the verified batches: the latest verdict of each stored batch
// of the service's camera within the dates, and a clear error where the
// database holds no verdicts table.
#include "line/batchstore/verified.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "line/batchstore/database.h"
#include "support/db_query.h"
#include "support/testing.h"

namespace batchstore {
namespace {

using support::TempDir;

std::string verdict(const char* date, int number, int trueCount) {
  return "INSERT INTO verdicts (counting_date, batch_number, true_count, verified_at) VALUES ('" +
         std::string(date) + "', " + std::to_string(number) + ", " + std::to_string(trueCount) +
         ", '2026-12-20T10:00:00Z');";
}

TEST(VerifiedBatchesTest, LatestVerdictOfEachStoredBatchOfTheCameraWithinTheDates) {
  TempDir dir;
  const std::string path = dir.File("db.sqlite");
  {
    auto mine = Database::Open(path, "cam'1", "lbl");
    auto other = Database::Open(path, "other", "lbl");
    ASSERT_TRUE(mine.has_value() && other.has_value());
    ASSERT_TRUE((*mine)->initDB().has_value());
    ASSERT_TRUE((*mine)->initVerdicts().has_value());
    for (const auto& [date, number, count] :
         {std::tuple{"2026-12-18", 1, 50}, std::tuple{"2026-12-19", 1, 60},
          std::tuple{"2026-12-19", 2, 70}, std::tuple{"2026-12-20", 1, 80},
          std::tuple{"2026-12-21", 1, 90}}) {
      ASSERT_TRUE((*mine)->insertBatch(date, number, count, "s", "e").has_value());
    }
    ASSERT_TRUE((*other)->insertBatch("2026-12-20", 2, 99, "s", "e").has_value());
  }
  support::Exec(path, verdict("2026-12-18", 1, 51) +      // before the range
                          verdict("2026-12-19", 1, 65) +  // an older verdict ...
                          verdict("2026-12-19", 1, 62) +  // ... and the one that counts
                          verdict("2026-12-20", 1, 80) +  // counted right
                          verdict("2026-12-20", 2, 98) +  // the other camera's batch
                          verdict("2026-12-20", 7, 10) +  // no such batch
                          verdict("2026-12-21", 1, 91));  // after the range
  // Batch 2 of 2026-12-19 has no verdict.

  auto got = ReadVerifiedBatches(path, "cam'1", "lbl", "2026-12-19", "2026-12-20");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  struct Want {
    const char* date;
    int64_t number, count, trueCount;
  };
  const std::vector<Want> want = {{"2026-12-19", 1, 60, 62}, {"2026-12-20", 1, 80, 80}};
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].counting_date, want[i].date);
    EXPECT_EQ((*got)[i].batch_number, want[i].number);
    EXPECT_EQ((*got)[i].count, want[i].count);
    EXPECT_EQ((*got)[i].true_count, want[i].trueCount);
  }
}

TEST(VerifiedBatchesTest, FailsWithSQLitesMessageWithoutTheTableOrTheFile) {
  TempDir dir;
  const std::string path = dir.File("db.sqlite");
  {
    auto db = Database::Open(path, "cam", "lbl");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->initDB().has_value());
  }
  auto noTable = ReadVerifiedBatches(path, "cam", "lbl", "2026-01-01", "2026-12-31");
  ASSERT_FALSE(noTable.has_value());
  EXPECT_NE(noTable.error().message.find("no such table: verdicts"), std::string::npos)
      << noTable.error().message;
  EXPECT_FALSE(ReadVerifiedBatches(dir.File("missing.db"), "cam", "lbl", "a", "b").has_value());
}

}  // namespace
}  // namespace batchstore
