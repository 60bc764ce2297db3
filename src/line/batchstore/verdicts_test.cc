// Verdicts on stored batches, on a database written by the real writer:
// the limits of every value, a batch that does not exist, the history kept
// and the latest verdict shown beside the counts, the outbox row written
// with the verdict, and a verdict written while the store's writer holds
// its write lock.
#include "line/batchstore/verdicts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "line/batchstore/database.h"
#include "line/batchstore/reader.h"
#include "line/sqlite/sqlite.h"
#include "support/db_query.h"
#include "support/testing.h"

namespace batchstore {
namespace {

using support::Query;
using support::Rows;
using support::TempDir;

// Each test starts with a fresh database of three stored batches and no verdict: batch 1 of
// 2026-12-19 with count 100, and batches 1 and 2 of 2026-12-20 with counts 50 and 40. The expected
// numbers in the tests are worked out from these.
class VerdictsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables and batches must be in place before VerdictWriter::Open, which expects an
    // existing database. This handle is local, so it is gone when SetUp returns. An ASSERT that
    // fails here also keeps the test body from running, so the bodies can use writer_ and reader_
    // without checking them.
    auto db = Database::Open(path_, "CC1", "ayam");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    ASSERT_TRUE((*db)->initDB().has_value());
    ASSERT_TRUE((*db)->initEvidence().has_value());
    ASSERT_TRUE((*db)->initVerdicts().has_value());
    for (const auto& [date, number, count] :
         {std::tuple{"2026-12-19", 1, 100}, std::tuple{"2026-12-20", 1, 50},
          std::tuple{"2026-12-20", 2, 40}}) {
      ASSERT_TRUE((*db)->insertBatch(date, number, count, "s", "e").has_value());
    }
    auto writer = VerdictWriter::Open(path_, "CC1", "ayam");
    ASSERT_TRUE(writer.has_value()) << writer.error().message;
    writer_ = std::move(*writer);
    auto reader = Reader::Open(path_, "CC1", "ayam");
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    reader_ = std::move(*reader);
  }

  // Declared first because path_ is initialized from it. Members are destroyed in reverse order,
  // so reader_ and writer_ close their connections before the directory object goes.
  TempDir dir_;
  std::string path_ = dir_.File("counter.db");
  std::unique_ptr<VerdictWriter> writer_;
  std::unique_ptr<Reader> reader_;
  // A fixed moment, 20:53:20 UTC on that day, so that no expected value depends on when the test
  // runs.
  common::TimePoint at_ = common::Clock::from_time_t(1797800000);  // 2026-12-20T...Z
};

TEST_F(VerdictsTest, RefusesValuesOutOfTheirLimitsAndBatchesThatDoNotExist) {
  struct Case {
    const char* name;
    VerdictInput verdict;
    common::ErrorKind kind;
  };
  // One byte over each limit, 81 and 2001; the accepted case further down uses exactly 80 and
  // 2000, so both sides of each bound are tested.
  const std::string longName(kMaxVerifiedByBytes + 1, 'n');
  const std::string longNote(kMaxNoteBytes + 1, 'x');
  // The value cases name a batch that is stored, so only the bad value can be the reason for
  // refusal. The last two cases turn this around: a good count of 5 for a batch that is not there.
  const Case cases[] = {
      {"count -1", {"2026-12-20", 1, -1, "", ""}, common::ErrorKind::kInvalid},
      {"count 100001", {"2026-12-20", 1, kMaxTrueCount + 1, "", ""}, common::ErrorKind::kInvalid},
      {"count 10^9", {"2026-12-20", 1, 1000000000, "", ""}, common::ErrorKind::kInvalid},
      {"name of 81 bytes", {"2026-12-20", 1, 5, longName, ""}, common::ErrorKind::kInvalid},
      {"note of 2001 bytes", {"2026-12-20", 1, 5, "", longNote}, common::ErrorKind::kInvalid},
      {"no such number", {"2026-12-20", 3, 5, "", ""}, common::ErrorKind::kNotFound},
      {"no such day", {"2026-12-21", 1, 5, "", ""}, common::ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = writer_->Record(c.verdict, at_);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind, c.kind) << id.error().message;
  }
  // A refusal must leave neither a verdict nor an announcement, so both tables are still empty
  // after all seven cases.
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM verdicts"), (Rows{{"0"}}));
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM verdict_outbox"), (Rows{{"0"}}));
  // The limits themselves are accepted, bytes of any kind kept as given.
  const std::string odd = std::string("<b>\"&'\0", 8) + std::string(kMaxNoteBytes - 8, 'y');
  // The explicit length 8 takes in seven written characters, the last of them a zero byte, and the
  // literal's own terminating zero; 1992 more bytes fill the note to 2000. Storing or reading it
  // as a C string would cut it off after six bytes and fail the comparison below.
  const auto id = writer_->Record(
      {"2026-12-20", 2, kMaxTrueCount, std::string(kMaxVerifiedByBytes, 'n'), odd}, at_);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  auto batch = reader_->Batch("2026-12-20", 2);
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  ASSERT_EQ((*batch)->verdicts.size(), 1u);
  EXPECT_EQ((*batch)->verdicts[0].note, odd);
  EXPECT_EQ((*batch)->verdicts[0].true_count, kMaxTrueCount);
}

TEST_F(VerdictsTest, KeepsTheHistoryAndShowsTheLatestBesideTheCounts) {
  // Batch 1 gets two verdicts, 52 and then 53 a minute later, and batch 2 gets one that equals its
  // stored count. That makes three verdicts on two batches, and the batch of 2026-12-19 stays
  // unverified.
  ASSERT_TRUE(writer_->Record({"2026-12-20", 1, 52, "Sari", "first look"}, at_).has_value());
  ASSERT_TRUE(
      writer_
          ->Record({"2026-12-20", 1, 53, "Budi", "watched again"}, at_ + std::chrono::seconds(60))
          .has_value());
  ASSERT_TRUE(writer_->Record({"2026-12-20", 2, 40, "", ""}, at_).has_value());

  auto batch = reader_->Batch("2026-12-20", 1);
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  ASSERT_EQ((*batch)->verdicts.size(), 2u);
  EXPECT_EQ((*batch)->verdicts[0].true_count, 53);  // newest first
  EXPECT_EQ((*batch)->verdicts[0].verified_by, "Budi");
  EXPECT_EQ((*batch)->verdicts[1].note, "first look");
  EXPECT_EQ((*batch)->verdicts[0].verified_at, FormatUTC(at_ + std::chrono::seconds(60)));
  EXPECT_EQ((*batch)->verdicts[0].verified_at.back(), 'Z');

  auto batches = reader_->Batches("2026-12-19", "2026-12-20");
  ASSERT_TRUE(batches.has_value()) << batches.error().message;
  ASSERT_EQ(batches->size(), 3u);
  // An unverified batch has no true count at all, which must stay distinct from 0, since 0 is a
  // valid verdict.
  EXPECT_EQ((*batches)[0].true_count, std::nullopt);
  EXPECT_EQ((*batches)[1].true_count, 53);
  EXPECT_EQ((*batches)[2].true_count, 40);

  auto days = reader_->Days("2026-12-19", "2026-12-20");
  ASSERT_TRUE(days.has_value()) << days.error().message;
  ASSERT_EQ(days->size(), 2u);
  EXPECT_EQ((*days)[0].verified_batches, 0);
  // Two batches are verified, although three verdicts were given. Their stored counts add up to 50
  // + 40 = 90 and their latest true counts to 53 + 40 = 93; adding the replaced 52 as well would
  // give 145.
  EXPECT_EQ((*days)[1].verified_batches, 2);
  EXPECT_EQ((*days)[1].verified_count, 90);
  EXPECT_EQ((*days)[1].verified_true_count, 93);

  auto verified = reader_->VerifiedBatches("2026-12-01", "2026-12-31");
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  // The range also covers 2026-12-19, but its batch has no verdict and is left out.
  ASSERT_EQ(verified->size(), 2u);
  EXPECT_EQ((*verified)[0].true_count, 53);
  EXPECT_EQ((*verified)[0].count, 50);
  EXPECT_EQ((*verified)[1].batch_number, 2);

  // One outbox row per verdict, oldest first, with the batch's count.
  auto outbox = VerdictOutbox::Open(path_);
  ASSERT_TRUE(outbox.has_value()) << outbox.error().message;
  // A later verdict does not replace the earlier one's announcement: the 52 still waits, and it
  // comes out before the 53.
  EXPECT_EQ(*(*outbox)->Length(), 3);
  auto oldest = (*outbox)->Oldest();
  ASSERT_TRUE(oldest.has_value() && oldest->has_value());
  EXPECT_EQ((*oldest)->camera_name, "CC1");
  EXPECT_EQ((*oldest)->count, 50);
  EXPECT_EQ((*oldest)->true_count, 52);
  EXPECT_EQ((*oldest)->verified_by, "Sari");
  // Reading a row leaves it in the outbox; only Remove lets Oldest move on to the next verdict.
  ASSERT_TRUE((*outbox)->Remove((*oldest)->id).has_value());
  EXPECT_EQ((*(*outbox)->Oldest())->true_count, 53);
  EXPECT_EQ(*(*outbox)->Length(), 2);
}

// The store's writer holds its write lock for a moment; the verdict waits
// for it within the busy timeout instead of failing.
TEST_F(VerdictsTest, WaitsForTheStoresWriteLock) {
  auto store = sqlite::Connection::Open(path_, sqlite::Access::kReadWrite);
  ASSERT_TRUE(store.has_value());
  // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write and
  // leave nothing for the verdict to wait on.
  ASSERT_TRUE((*store)->ExecScript("BEGIN IMMEDIATE;").has_value());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE((*store)->ExecScript("COMMIT;").has_value());
  });
  // Called while the other thread sleeps, so the insert meets the lock and has to outlast the 300
  // ms.
  const auto id = writer_->Record({"2026-12-19", 1, 99, "", ""}, at_);
  // Join before the ASSERT: a failing ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  release.join();
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(Query(path_, "SELECT batch_number, true_count FROM verdicts"), (Rows{{"1", "99"}}));
}

}  // namespace
}  // namespace batchstore
