// The collector's writes against a real PostgreSQL 15 server.
#include "plant/plantstore/writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plant/plantstore/database_fixture.h"
#include "plant/plantstore/schema.h"

namespace plantstore {
namespace {

// Gives each test a Writer on a migrated database of its own. Results are read back with psql(),
// which sees only committed data, as the group test at the end relies on.
class WriterTest : public fixture::FreshDatabaseTest {
 protected:
  WriterTest() : FreshDatabaseTest("writer_") {}
  // The test's database migrated, and a writer on it.
  void SetUp() override {
    // A fatal assertion inside the base SetUp() returns only from that function; the wrapper stops
    // this one too, so that no connection is tried on a database that was not set up.
    ASSERT_NO_FATAL_FAILURE(FreshDatabaseTest::SetUp());
    conn_ = open();
    ASSERT_TRUE(conn_);
    ASSERT_TRUE(Migrate(*conn_));
    writer_ = std::make_unique<Writer>(*conn_);
  }

  // Equal arguments give an equal batch, so calling it twice plays a redelivery. The event_id
  // holds the number but not the count: batch(1, 120) and batch(1, 121) are one event with
  // different content.
  static ClosedBatch batch(int64_t number, int64_t count) {
    ClosedBatch b;
    b.line = {"CC1", "ayam", "cc1"};
    b.eventID = "0123456789abcdef0123456789abcdef/CC1/ayam/2026-12-20/" + std::to_string(number);
    b.databaseID = "0123456789abcdef0123456789abcdef";
    b.countingDate = "2026-12-20";
    b.batchNumber = number;
    b.count = count;
    // The +07:00 offset makes the stored instant differ from the written clock time: 08:00 here is
    // 01:00 in UTC, which the first test reads back.
    b.startTime = "2026-12-20T08:00:00+07:00";
    b.endTime = "2026-12-20T08:30:00+07:00";
    b.durationSeconds = 1800.5;
    b.outageSeconds = 3.015;
    b.closedBy = "talenan";
    b.stored = true;
    b.payload = "{\"event_id\":\"" + b.eventID + "\",\"count\":" + std::to_string(count) + "}";
    return b;
  }

  std::unique_ptr<postgres::Connection> conn_;
  // Declared after conn_ and so destroyed before it: the writer holds a reference to the
  // connection, which must outlive it.
  std::unique_ptr<Writer> writer_;
};

TEST_F(WriterTest, ABatchIsStoredOnceByItsEventID) {
  auto first = writer_->StoreClosed(batch(1, 120));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, Written::kStored);
  EXPECT_EQ(psql("SELECT camera, label, database_id, counting_date, batch_number, count, "
                 "start_time AT TIME ZONE 'UTC', duration_seconds, outage_seconds, closed_by, "
                 "stored, payload->>'count' FROM batches"),
            "CC1|ayam|0123456789abcdef0123456789abcdef|2026-12-20|1|120|2026-12-20 "
            "01:00:00|1800.5|3.015|talenan|t|120");
  // Both timestamps are kept as text before the repeats, to be compared with the row after them.
  const std::string seen = psql("SELECT first_seen || ' ' || last_seen FROM lines");

  struct Case {
    const char* name;
    std::string payload;
  };
  // The second payload differs in bytes but is equal as JSON, so a repeat must be recognised by
  // the payload's meaning and not by its text.
  const Case repeats[] = {
      {"the same bytes", batch(1, 120).payload},
      {"members in another order and spacing",
       "{ \"count\": 120, \"event_id\": \"" + batch(1, 120).eventID + "\" }"},
  };
  for (const Case& c : repeats) {
    SCOPED_TRACE(c.name);
    ClosedBatch again = batch(1, 120);
    again.payload = c.payload;
    auto repeated = writer_->StoreClosed(again);
    ASSERT_TRUE(repeated) << repeated.error().message;
    EXPECT_EQ(*repeated, Written::kUnchanged);
  }
  EXPECT_EQ(psql("SELECT count(*) FROM batches"), "1");
  EXPECT_EQ(psql("SELECT first_seen || ' ' || last_seen FROM lines"), seen)
      << "a repeat changes nothing, not even the line's last_seen";
}

TEST_F(WriterTest, AnEventIDReusedWithOtherContentIsRefused) {
  ASSERT_TRUE(writer_->StoreClosed(batch(1, 120)));
  // Only the count and the payload differ from the stored batch, so the refusal comes from
  // comparing content under an equal event_id.
  ClosedBatch other = batch(1, 121);
  other.eventID = batch(1, 120).eventID;
  other.payload = "{\"event_id\":\"" + other.eventID + "\",\"count\":121}";
  auto refused = writer_->StoreClosed(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, common::ErrorKind::kInvalid);
  EXPECT_EQ(refused.error().message,
            "event_id \"" + other.eventID + "\" was stored with other content");
  // One row with the sum 120 shows that the first content was neither replaced by 121 nor joined
  // by a second row.
  EXPECT_EQ(psql("SELECT count(*) || ':' || sum(count) FROM batches"), "1:120");
}

TEST_F(WriterTest, ValuesTheServerRejectsAreRefusalsNotOutages) {
  struct Case {
    const char* name;
    void (*spoil)(ClosedBatch&);
  };
  // Each case spoils one field of a valid batch, so the refusal is due to that field. The doubled
  // backslash keeps the six characters of the escape in the payload: the JSON is well formed, but
  // PostgreSQL text cannot hold the character it names.
  const Case cases[] = {
      {"a day that does not exist", [](ClosedBatch& b) { b.countingDate = "2026-02-30"; }},
      {"a NUL escape in the payload", [](ClosedBatch& b) { b.payload = "{\"x\":\"\\u0000\"}"; }},
      {"a time that is no time", [](ClosedBatch& b) { b.endTime = "2026-12-20T25:61:00Z"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClosedBatch b = batch(7, 1);
    c.spoil(b);
    auto refused = writer_->StoreClosed(b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, common::ErrorKind::kInvalid) << refused.error().message;
  }
  EXPECT_EQ(psql("SELECT count(*) FROM batches"), "0");
  // The line's row belongs to the same transaction as the batch, so it must vanish with it when
  // the batch is refused.
  EXPECT_EQ(psql("SELECT count(*) FROM lines"), "0") << "a refused write leaves nothing behind";
}

TEST_F(WriterTest, ATopicLevelBelongsToOneCamera) {
  ASSERT_TRUE(writer_->StoreClosed(batch(1, 120)));
  ClosedBatch intruder = batch(2, 5);
  intruder.line.camera = "x'); DROP TABLE batches; --";
  // An event_id not stored before, so that the refusal can come only from the owner of the level.
  intruder.eventID = "other/2";
  auto refused = writer_->StoreClosed(intruder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, common::ErrorKind::kInvalid);
  EXPECT_EQ(refused.error().message, "topic level \"cc1\" belongs to camera \"CC1\"");
  // The same camera under its own level is only text.
  intruder.line.topic = "intruder";
  // The event that was just refused is stored once its level is free. The quotes and SQL in the
  // camera name must reach the table as plain data, or the query below would not return them.
  auto stored = writer_->StoreClosed(intruder);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(psql("SELECT string_agg(camera, ',' ORDER BY camera) FROM batches"),
            "CC1,x'); DROP TABLE batches; --");
}

TEST_F(WriterTest, StatusDayAndOpenBatchKeepTheLinesState) {
  // No version is given, nor in the other messages of this test, so the states here apply without
  // sequence numbers.
  LineStatus online{{"CC1", "ayam", "cc1"},
                    true,
                    "connected",
                    "http://line1.plant:8080",
                    R"({"state":"online","source":"connected"})"};
  ASSERT_TRUE(writer_->StoreStatus(online));
  EXPECT_EQ(psql("SELECT online, source_state, web_url, last_status->>'state' FROM lines"),
            "t|connected|http://line1.plant:8080|online");
  // An offline status brings no source or address; the query below shows that the last known ones
  // stay while online and last_status change.
  LineStatus offline{
      {"CC1", "ayam", "cc1"}, false, std::nullopt, std::nullopt, R"({"state":"offline"})"};
  ASSERT_TRUE(writer_->StoreStatus(offline));
  EXPECT_EQ(psql("SELECT online, source_state, web_url, last_status->>'state' FROM lines"),
            "f|connected|http://line1.plant:8080|offline");

  // Without sequence numbers the date decides: totals for the 19th arriving after those for the
  // 20th are accepted without error but leave 300 and 4 in place.
  ASSERT_TRUE(writer_->StoreDay({{"CC1", "ayam", "cc1"}, "2026-12-20", 300, 4}));
  ASSERT_TRUE(writer_->StoreDay({{"CC1", "ayam", "cc1"}, "2026-12-19", 999, 9}));  // late, older
  EXPECT_EQ(psql("SELECT day_date, day_total_count, day_total_batches FROM lines"),
            "2026-12-20|300|4");

  ASSERT_TRUE(writer_->StoreOpen({"cc1", LineKey{"CC1", "ayam", "cc1"}, R"({"count":17})"}));
  EXPECT_EQ(psql("SELECT open_batch->>'count' FROM lines"), "17");
  // The empty message names no camera, so the line is found by the level "cc1" alone, and its open
  // batch becomes NULL.
  ASSERT_TRUE(writer_->StoreOpen({"cc1", std::nullopt, std::nullopt}));
  EXPECT_EQ(psql("SELECT open_batch IS NULL FROM lines"), "t");
  // A level without an owner is no error, and no line is made for it: the count below stays at 1.
  ASSERT_TRUE(writer_->StoreOpen({"nobody", std::nullopt, std::nullopt}));
  EXPECT_EQ(psql("SELECT count(*) FROM lines"), "1");
}

// The day totals in the order a board numbered them, whatever the order
// they arrive in; a replaced board database starts anew and is noted, and
// the database it replaced is not heard again.
TEST_F(WriterTest, LineStateGoesByVersionAndAReplacedDatabaseStartsAnew) {
  const std::string oldDB(32, 'a'), newDB(32, 'b');
  // Stores totals for one fixed day, so that only seq and database decide. On an error it returns
  // kUnchanged, which no step expects, so the step fails as well.
  auto day = [&](int64_t seq, int64_t total, const std::string& db) {
    DayTotals d{{"CC1", "ayam", "cc1"}, "2026-12-20", total, 1};
    d.version = Version{seq, db};
    auto stored = writer_->StoreDay(d);
    EXPECT_TRUE(stored) << stored.error().message;
    return stored ? *stored : Written::kUnchanged;
  };
  // The steps build on each other and must keep their order. Within a database seq must rise:
  // after 12, both 11 and a second 12 are stale. Seq 1 from the new database is stored although it
  // is below 12, and 13 from the old one is then ignored although it is above 1.
  struct Step {
    const char* name;
    int64_t seq, total;
    std::string db;
    Written written;
    const char* held;  // day_total_count|day_seq|database_id is new|previous is old
  } steps[] = {
      {"the first", 10, 100, oldDB, Written::kStored, "100|10|false|false"},
      {"newer", 12, 120, oldDB, Written::kStored, "120|12|false|false"},
      {"older, late", 11, 110, oldDB, Written::kStale, "120|12|false|false"},
      {"the same again", 12, 120, oldDB, Written::kStale, "120|12|false|false"},
      {"a new database from 1", 1, 5, newDB, Written::kStored, "5|1|true|true"},
      {"the old database, late", 13, 130, oldDB, Written::kStale, "5|1|true|true"},
      {"the new one goes on", 2, 9, newDB, Written::kStored, "9|2|true|true"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(day(step.seq, step.total, step.db), step.written) << step.name;
    // Before the replacement previous_database_id may be NULL; without coalesce the comparison
    // would be NULL and turn the whole concatenated string into NULL.
    EXPECT_EQ(
        psql("SELECT day_total_count || '|' || day_seq || '|' || (database_id = '" + newDB +
             "') || '|' || coalesce(previous_database_id = '" + oldDB + "', false) FROM lines"),
        step.held)
        << step.name;
  }
  EXPECT_EQ(psql("SELECT database_since IS NOT NULL FROM lines"), "t");
}

TEST_F(WriterTest, ADatabaseThatIsDownIsNotARefusal) {
  ASSERT_TRUE(server_->Stop());
  auto failed = writer_->StoreClosed(batch(1, 120));
  // The server is started again before the result is checked, because a failing ASSERT returns at
  // once and would leave it stopped.
  ASSERT_TRUE(server_->Start());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, common::ErrorKind::kOther) << failed.error().message;
}

}  // namespace
}  // namespace plantstore

namespace plantstore {
namespace {

TEST_F(WriterTest, AGroupIsOneTransactionWithARefusalUndoingOnlyItself) {
  ASSERT_TRUE(writer_->BeginGroup());
  ASSERT_TRUE(writer_->StoreClosed(batch(1, 10)));
  ClosedBatch bad = batch(2, 20);
  // PostgreSQL aborts a transaction at its first error. Batch 3 can still be stored below only
  // because this write is rolled back to its own savepoint.
  bad.countingDate = "2026-02-30";  // refused by the server
  auto refused = writer_->StoreClosed(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, common::ErrorKind::kInvalid);
  // The repeat is compared with a row that is not yet committed but is visible inside the same
  // transaction.
  auto repeated = writer_->StoreClosed(batch(1, 10));  // a repeat within the group
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, Written::kUnchanged);
  ASSERT_TRUE(writer_->StoreClosed(batch(3, 30)));
  EXPECT_EQ(psql("SELECT count(*) FROM batches"), "0") << "nothing is visible before the commit";
  ASSERT_TRUE(writer_->CommitGroup());
  EXPECT_EQ(psql("SELECT string_agg(batch_number::text, ',' ORDER BY batch_number) FROM batches"),
            "1,3");

  ASSERT_TRUE(writer_->BeginGroup());
  ASSERT_TRUE(writer_->StoreClosed(batch(4, 40)));
  writer_->AbandonGroup();
  // The two rows left are batches 1 and 3 of the committed group; batch 4 is gone and must be
  // stored again.
  EXPECT_EQ(psql("SELECT count(*) FROM batches"), "2") << "an abandoned group leaves nothing";
  // No commit follows, yet psql() sees the row: after AbandonGroup() a write commits by itself
  // again.
  ASSERT_TRUE(writer_->StoreClosed(batch(4, 40)));  // alone again: its own transaction
  EXPECT_EQ(psql("SELECT count(*) FROM batches"), "3");
}

}  // namespace
}  // namespace plantstore
