/*
 * Exercises the batch database on real SQLite files in temporary directories: the schema, the
 * database id, and the way one insert updates batches, daily_summaries and outbox together. Most
 * tests open through the fixture, act through Database's methods and then read the file back by
 * path with Query, so results are judged by the stored rows as well as by return values.
 * Conditions that Database does not offer, such as dropped tables and triggers that refuse a
 * write, are set up with Exec on the same path. Database::Open must be followed by initDB before
 * rows are stored, and the fixture's open does both. Failures are matched on SQLite's own message
 * text.
 */
#include "line/batchstore/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "line/batchstore/schema.h"
#include "line/batchstore/test_support.h"
#include "support/db_query.h"
#include "support/testing.h"

namespace batchstore {
namespace {

using support::TryExec;
using testing::Exec;
using testing::Query;
using testing::Rows;

// SQLite builds this text from the columns of the violated constraint, in the order in which the
// constraint lists them. Reordering or renaming the key columns of batches therefore changes the
// message and breaks the comparison.
constexpr const char* kUniqueError =
    "UNIQUE constraint failed: batches.counting_date, batches.batch_number, "
    "batches.camera_name, batches.object_label";

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and no database file.
class DatabaseTest : public ::testing::Test {
 protected:
  // Returns null if the database cannot be opened, after recording the failure. ASSERT macros need
  // a function returning void and cannot be used here, so callers check the pointer with
  // ASSERT_TRUE before using it.
  std::unique_ptr<Database> open(const std::string& camera = "CC1",
                                 const std::string& label = "ayam-potong") {
    auto db = Database::Open(path_, camera, label);
    EXPECT_TRUE(db.has_value()) << db.error().message;
    if (!db) {
      return nullptr;
    }
    // A failed initDB marks the test as failed, but the handle is still returned, so the later
    // checks run against whatever schema exists.
    const common::Status init = (*db)->initDB();
    EXPECT_TRUE(init.has_value()) << init.error().message;
    return std::move(*db);
  }
  // Daily totals in insertion order. updated_at is left out because it depends on the clock and
  // could not be compared with fixed text.
  Rows summaries() {
    return Query(path_,
                 "SELECT counting_date, camera_name, object_label, total_count, total_batches "
                 "FROM daily_summaries ORDER BY id");
  }
  // Stored batches in insertion order, without id, created_at and times_estimated, so that
  // expected rows need just the values passed to insertBatch and the handle's camera and label.
  Rows batches() {
    return Query(path_,
                 "SELECT counting_date, batch_number, camera_name, object_label, count, "
                 "start_time, end_time FROM batches ORDER BY id");
  }

  // Must stay declared before path_, whose initializer calls it; members are initialized in
  // declaration order. A test's local Database is destroyed before the fixture, hence before this
  // directory object.
  support::TempDir dir_;
  std::string path_ = dir_.File("counter.db");
};

// Compares the schema with literal rows, in which values appear as text and SQL NULL as "NULL". A
// column that is added, moved or given another default fails here, which guards files that already
// hold data.
TEST_F(DatabaseTest, CreatesTheTablesAsDeclared) {
  auto db = open();
  ASSERT_TRUE(db);
  // Creation order: batches first (sqlite_sequence comes with its AUTOINCREMENT).
  EXPECT_EQ(Query(path_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (Rows{{"batches"},
                  {"sqlite_sequence"},
                  {"daily_summaries"},
                  {"outbox"},
                  {"database_identity"}}));
  // cid, name, declared type, not null, default, primary key
  EXPECT_EQ(Query(path_, "PRAGMA table_info(batches)"),
            (Rows{{"0", "id", "INTEGER", "0", "NULL", "1"},
                  {"1", "counting_date", "TEXT", "1", "NULL", "0"},
                  {"2", "batch_number", "INTEGER", "1", "NULL", "0"},
                  {"3", "camera_name", "TEXT", "1", "NULL", "0"},
                  {"4", "object_label", "TEXT", "1", "NULL", "0"},
                  {"5", "count", "INTEGER", "1", "NULL", "0"},
                  {"6", "start_time", "TEXT", "1", "NULL", "0"},
                  {"7", "end_time", "TEXT", "1", "NULL", "0"},
                  {"8", "created_at", "TIMESTAMP", "0", "CURRENT_TIMESTAMP", "0"},
                  {"9", "times_estimated", "INTEGER", "1", "0", "0"}}));
  EXPECT_EQ(Query(path_, "PRAGMA table_info(daily_summaries)"),
            (Rows{{"0", "id", "INTEGER", "0", "NULL", "1"},
                  {"1", "counting_date", "TEXT", "1", "NULL", "0"},
                  {"2", "camera_name", "TEXT", "1", "NULL", "0"},
                  {"3", "object_label", "TEXT", "1", "NULL", "0"},
                  {"4", "total_count", "INTEGER", "1", "0", "0"},
                  {"5", "total_batches", "INTEGER", "1", "0", "0"},
                  {"6", "updated_at", "TIMESTAMP", "0", "CURRENT_TIMESTAMP", "0"}}));
  // day_total_count and day_total_batches are the nullable columns among the values of an event: a
  // discarded batch does not change the day, so its row holds NULL in both.
  EXPECT_EQ(Query(path_, "PRAGMA table_info(outbox)"),
            (Rows{{"0", "id", "INTEGER", "0", "NULL", "1"},
                  {"1", "counting_date", "TEXT", "1", "NULL", "0"},
                  {"2", "batch_number", "INTEGER", "1", "NULL", "0"},
                  {"3", "camera_name", "TEXT", "1", "NULL", "0"},
                  {"4", "object_label", "TEXT", "1", "NULL", "0"},
                  {"5", "count", "INTEGER", "1", "NULL", "0"},
                  {"6", "start_time", "TEXT", "1", "NULL", "0"},
                  {"7", "end_time", "TEXT", "1", "NULL", "0"},
                  {"8", "duration_seconds", "REAL", "1", "NULL", "0"},
                  {"9", "closed_by", "TEXT", "1", "NULL", "0"},
                  {"10", "stored", "INTEGER", "1", "NULL", "0"},
                  {"11", "day_total_count", "INTEGER", "0", "NULL", "0"},
                  {"12", "day_total_batches", "INTEGER", "0", "NULL", "0"},
                  {"13", "created_at", "TIMESTAMP", "0", "CURRENT_TIMESTAMP", "0"}}));
  const auto uniqueColumns = [&](const std::string& table) {
    const Rows indexes = Query(path_, "PRAGMA index_list(" + table + ")");
    EXPECT_EQ(indexes.size(), 1u) << table;
    if (indexes.size() != 1) {
      return Rows{};
    }
    EXPECT_EQ(indexes[0][2], "1");  // unique
    EXPECT_EQ(indexes[0][3], "u");  // from a UNIQUE constraint
    return Query(path_, "SELECT name FROM pragma_index_info('" + indexes[0][1] + "')");
  };
  EXPECT_EQ(uniqueColumns("batches"),
            (Rows{{"counting_date"}, {"batch_number"}, {"camera_name"}, {"object_label"}}));
  EXPECT_EQ(uniqueColumns("daily_summaries"),
            (Rows{{"counting_date"}, {"camera_name"}, {"object_label"}}));
  // With sqlite_sequence filtered out, creation order is batches, daily_summaries, outbox,
  // database_identity. The closing 0 therefore belongs to database_identity, whose id is not
  // AUTOINCREMENT.
  EXPECT_EQ(Query(path_,
                  "SELECT sql LIKE '%AUTOINCREMENT%' FROM sqlite_master "
                  "WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY rowid"),
            (Rows{{"1"}, {"1"}, {"1"}, {"0"}}));
  EXPECT_EQ(Query(path_, "PRAGMA table_info(database_identity)"),
            (Rows{{"0", "id", "INTEGER", "0", "NULL", "1"},
                  {"1", "database_id", "TEXT", "1", "NULL", "0"},
                  {"2", "created_at", "TIMESTAMP", "0", "CURRENT_TIMESTAMP", "0"}}));
  // WAL mode is recorded in the database file, so it shows here although the query does not go
  // through db. It is also why other tests remove the -wal and -shm files along with the main one.
  EXPECT_EQ(Query(path_, "PRAGMA journal_mode"), (Rows{{"wal"}}));
}

// The database's id: drawn once, 32 lowercase hexadecimal characters, kept
// by every later open (an older file without one gets one at its first
// open), different for every database, and of no other form.
TEST_F(DatabaseTest, DrawsItsIDOnceAndKeepsIt) {
  auto db = open();
  ASSERT_TRUE(db);
  const auto id = db->databaseID();
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(id->size(), kDatabaseIDLength);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  // Closes the first handle, so the opens below have to find the id in the file.
  db.reset();
  for (int reopen = 0; reopen < 2; ++reopen) {
    auto again = open();
    ASSERT_TRUE(again);
    // A failed read becomes an empty text, which cannot equal the 32-character id, so an error
    // fails this check too.
    EXPECT_EQ(again->databaseID().value_or(""), *id);
  }
  // Three opens have run initDB on this file by now; a second draw would show as another row or
  // another id.
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM database_identity"), (Rows{{"1"}}));

  // Another database, and an older one whose identity table is gone.
  support::TempDir other;
  const std::string otherPath = other.File("counter.db");
  std::string otherID;
  {
    // Opened directly because the fixture's open is tied to path_. The inner scope closes this
    // handle before the identity table is dropped.
    auto second = Database::Open(otherPath, "CC1", "ayam-potong");
    ASSERT_TRUE(second.has_value() && (*second)->initDB().has_value());
    otherID = (*second)->databaseID().value_or("");
  }
  EXPECT_EQ(otherID.size(), kDatabaseIDLength);
  EXPECT_NE(otherID, *id);
  // Imitates a file from before the table existed. The next initDB has to create the table again
  // and draw a new id, since the old one went with the table.
  Exec(otherPath, "DROP TABLE database_identity");
  auto older = Database::Open(otherPath, "CC1", "ayam-potong");
  ASSERT_TRUE(older.has_value() && (*older)->initDB().has_value());
  const std::string drawnForOlder = (*older)->databaseID().value_or("");
  EXPECT_EQ(drawnForOlder.size(), kDatabaseIDLength);
  EXPECT_NE(drawnForOlder, otherID);

  // The table refuses an id of another form, and a second row.
  for (const char* bad : {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef", "",
                          "0123456789abcdef0123456789abcdeg"}) {
    // Each text breaks one rule of form or length: the first has capitals, the second just 16
    // characters, and the last has the right length of 32 but ends in g, which is no hexadecimal
    // digit.
    EXPECT_FALSE(
        TryExec(path_, std::string("UPDATE database_identity SET database_id = '") + bad + "'")
            .has_value())
        << bad;
  }
  // The id text is well formed here, so the check on its form cannot be what refuses this row.
  EXPECT_FALSE(
      TryExec(path_, "INSERT INTO database_identity (id, database_id) VALUES (2, '" + *id + "')")
          .has_value());
  // The refused statements left the original id in place.
  EXPECT_EQ(Query(path_, "SELECT database_id FROM database_identity"), (Rows{{*id}}));
}

// Ids drawn one after another never repeat.
TEST(DatabaseIDTest, DrawsDiffer) {
  std::set<std::string> drawn;
  for (int i = 0; i < 1000; ++i) {
    const auto id = DrawDatabaseID();
    ASSERT_TRUE(id.has_value()) << id.error().message;
    ASSERT_EQ(id->size(), kDatabaseIDLength);
    // insert reports false in second when the value is already in the set, so the first repeat
    // among the 1000 draws is printed.
    EXPECT_TRUE(drawn.insert(*id).second) << *id;
  }
}

// A database written before the outbox existed: opening it adds the table
// and leaves the batches and totals as they were.
TEST_F(DatabaseTest, AnOlderDatabaseGainsTheOutboxAndKeepsItsRows) {
  {
    // The scope ends before the outbox table is dropped, so the second open is the one that has to
    // bring it back.
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insertBatch("2024-03-10", 1, 120, "s", "e").has_value());
  }
  Exec(path_, "DROP TABLE outbox");
  auto db = open();
  ASSERT_TRUE(db);
  // The table comes back empty: the batch already stored gets no event after the fact.
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM outbox"), (Rows{{"0"}}));
  EXPECT_EQ(batches().size(), 1u);
  EXPECT_EQ(summaries(), (Rows{{"2024-03-10", "CC1", "ayam-potong", "120", "1"}}));
}

// An insert writes an outbox row when CloseDetails are passed, and the row carries the day's
// totals as they stand after that batch. Four calls give three rows here, because the last passes
// no details.
TEST_F(DatabaseTest, OutboxRowsCarryTheBatchAndTheDayAfterIt) {
  auto db = open();
  ASSERT_TRUE(db);
  // 61.5 and 12.25 are exact in binary floating point, so they read back as the same short texts.
  const Database::CloseDetails talenan{61.5, "talenan"};
  const Database::CloseDetails timeout{12.25, "timeout"};
  ASSERT_TRUE(db->insertBatch("2024-03-10", 1, 120, "s1", "e1", &talenan).has_value());
  // A discarded event uses up no number: the next stored batch takes 2 as well, and the outbox
  // holds both rows, told apart by stored.
  ASSERT_TRUE(db->insertDiscardedEvent("2024-03-10", 2, 3, "s2", "e2", timeout).has_value());
  // The day after this batch is 120 + 80 = 200 in 2 batches; the 3 of the discarded event are not
  // counted.
  ASSERT_TRUE(db->insertBatch("2024-03-10", 2, 80, "s3", "e3", &talenan).has_value());
  ASSERT_TRUE(db->insertBatch("2024-03-10", 3, 5, "s4", "e4").has_value());  // no event asked
  EXPECT_EQ(Query(path_,
                  "SELECT counting_date, batch_number, camera_name, object_label, count, "
                  "start_time, end_time, duration_seconds, closed_by, stored, day_total_count, "
                  "day_total_batches FROM outbox ORDER BY id"),
            (Rows{{"2024-03-10", "1", "CC1", "ayam-potong", "120", "s1", "e1", "61.5", "talenan",
                   "1", "120", "1"},
                  {"2024-03-10", "2", "CC1", "ayam-potong", "3", "s2", "e2", "12.25", "timeout",
                   "0", "NULL", "NULL"},
                  {"2024-03-10", "2", "CC1", "ayam-potong", "80", "s3", "e3", "61.5", "talenan",
                   "1", "200", "2"}}));
}

// No batch is stored without its outbox row, and no row announces a batch
// that was not stored.
TEST_F(DatabaseTest, BatchAndOutboxRowAreStoredTogetherOrNotAtAll) {
  // Each trigger refuses one of the two inserts, so the pair is broken from either side.
  struct Case {
    const char* name;
    const char* trigger;
    const char* error;
  } cases[] = {
      {"outbox row refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'outbox full'); "
       "END",
       "outbox full"},
      {"batch row refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON batches BEGIN SELECT RAISE(ABORT, 'no room'); END",
       "no room"},
  };
  // Without close details insertBatch would write no outbox row, and the trigger on outbox would
  // not fire.
  const Database::CloseDetails event{70, "talenan"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new file, because the trigger of the case before would still be in
    // the old one and CREATE TRIGGER would fail on the name. The -wal and -shm files go too, since
    // they belong to the removed database. The previous handle was destroyed at the end of its
    // loop pass.
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-wal");
    std::filesystem::remove(path_ + "-shm");
    auto db = open();
    ASSERT_TRUE(db);
    // The trigger can be created just after open, as it needs its table to exist.
    Exec(path_, c.trigger);
    const common::Status status = db->insertBatch("2024-03-10", 1, 120, "s", "e", &event);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, c.error);
    // When the outbox row is refused, nothing refuses the batch or its summary, so the empty
    // tables show that all three writes share one transaction.
    EXPECT_EQ(batches().size(), 0u);
    EXPECT_EQ(summaries().size(), 0u);
    EXPECT_EQ(Query(path_, "SELECT count(*) FROM outbox"), (Rows{{"0"}}));
  }
}

TEST_F(DatabaseTest, ReopeningKeepsRows) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insertBatch("2024-03-10", 1, 120, "s", "e").has_value());
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(batches().size(), 1u);
  // The number comes from the stored rows and not from a counter in the handle: batch 1 is in the
  // file, so a new handle answers 2.
  EXPECT_EQ(db->nextBatchNumber("2024-03-10"), 2);
}

TEST_F(DatabaseTest, StoresBatchesWithTheirDailySummary) {
  auto db = open();
  ASSERT_TRUE(db);
  // A day without rows is a normal state: numbering starts at 1 and the totals are 0, with no
  // error.
  EXPECT_EQ(db->nextBatchNumber("2024-03-10"), 1);
  EXPECT_EQ(db->dailyTotal("2024-03-10"), 0);
  const common::Result<Database::Totals> none = db->dailyTotals("2024-03-10");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(none->totalCount, 0);
  EXPECT_EQ(none->totalBatches, 0);

  ASSERT_TRUE(db->insertBatch("2024-03-10", 1, 120, "2024-03-10T08:00:00+07:00",
                              "2024-03-10T08:30:00+07:00")
                  .has_value());
  EXPECT_EQ(summaries(), (Rows{{"2024-03-10", "CC1", "ayam-potong", "120", "1"}}));
  const common::Result<Database::Totals> first = db->dailyTotals("2024-03-10");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->totalCount, 120);
  EXPECT_EQ(first->totalBatches, 1);

  ASSERT_TRUE(
      db->insertBatch("2024-03-10", 2, 80, "2024-03-10T09:00:00+07:00", "2024-03-10T09:10:00+07:00")
          .has_value());
  // Still one row: the second batch updates the day's summary in place, 120 + 80 = 200 and 1 + 1 =
  // 2.
  EXPECT_EQ(summaries(), (Rows{{"2024-03-10", "CC1", "ayam-potong", "200", "2"}}));
  EXPECT_EQ(db->dailyTotal("2024-03-10"), 200);
  EXPECT_EQ(db->dailyTotal("2024-03-11"), 0);
  EXPECT_EQ(batches(), (Rows{{"2024-03-10", "1", "CC1", "ayam-potong", "120",
                              "2024-03-10T08:00:00+07:00", "2024-03-10T08:30:00+07:00"},
                             {"2024-03-10", "2", "CC1", "ayam-potong", "80",
                              "2024-03-10T09:00:00+07:00", "2024-03-10T09:10:00+07:00"}}));
  // The database fills its own timestamps, in UTC.
  const Rows stamps = Query(path_,
                            "SELECT created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                            "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM batches UNION ALL "
                            "SELECT updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                            "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM daily_summaries");
  // Two rows from batches and one from daily_summaries. UNION ALL keeps equal rows; a plain UNION
  // would merge them into one.
  EXPECT_EQ(stamps, (Rows{{"1"}, {"1"}, {"1"}}));
}

// Three handles are open on one file at once, and each sees just the rows of its own camera and
// label.
TEST_F(DatabaseTest, NumbersFollowStoredBatchesPerDateCameraAndLabel) {
  auto cc1 = open("CC1", "ayam-potong");
  auto cc2 = open("CC2", "ayam-potong");
  auto other = open("CC1", "bebek");
  ASSERT_TRUE(cc1 && cc2 && other);
  for (int64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(cc1->insertBatch("2024-03-10", n, 10, "s", "e").has_value());
  }
  ASSERT_TRUE(cc2->insertBatch("2024-03-10", 1, 7, "s", "e").has_value());
  EXPECT_EQ(cc1->nextBatchNumber("2024-03-10"), 4);
  EXPECT_EQ(cc1->nextBatchNumber("2024-03-11"), 1);
  EXPECT_EQ(cc2->nextBatchNumber("2024-03-10"), 2);
  // Shares date and camera with cc1 but not the label, so cc1's three batches do not move its
  // numbering.
  EXPECT_EQ(other->nextBatchNumber("2024-03-10"), 1);
  EXPECT_EQ(cc1->dailyTotal("2024-03-10"), 30);
  EXPECT_EQ(cc2->dailyTotal("2024-03-10"), 7);
  EXPECT_EQ(other->dailyTotal("2024-03-10"), 0);
  // 3 batches of 10 make 30 for CC1. There is no row for bebek: asking for its number and total
  // created none.
  EXPECT_EQ(summaries(), (Rows{{"2024-03-10", "CC1", "ayam-potong", "30", "3"},
                               {"2024-03-10", "CC2", "ayam-potong", "7", "1"}}));
}

// One good batch is stored first, then a second insert fails at a different point in each case.
// The first batch and its summary must stay exactly as they were.
TEST_F(DatabaseTest, FailedStepsRollBackTheWholeBatch) {
  // The summary case refuses an UPDATE, not an INSERT, because the first batch has already created
  // the day's row and the second one changes it.
  struct Case {
    const char* name;
    const char* setup;  // SQL run before the second insert
    int64_t number;     // number of the second insert
    const char* error;
  } cases[] = {
      {"same key twice", "", 1, kUniqueError},
      {"batch row refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON batches BEGIN SELECT RAISE(ABORT, 'no room'); END",
       2, "no room"},
      {"summary refused",
       "CREATE TRIGGER refuse BEFORE UPDATE ON daily_summaries BEGIN "
       "SELECT RAISE(ABORT, 'summary locked'); END",
       2, "summary locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-wal");
    std::filesystem::remove(path_ + "-shm");
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insertBatch("2024-03-10", 1, 120, "s", "e").has_value());
    if (*c.setup) {
      Exec(path_, c.setup);
    }
    const common::Status status = db->insertBatch("2024-03-10", c.number, 80, "s2", "e2");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, c.error);
    // In the summary case nothing refuses the batch row itself, so a count of 1 shows that it was
    // rolled back.
    EXPECT_EQ(batches().size(), 1u);
    EXPECT_EQ(summaries(), (Rows{{"2024-03-10", "CC1", "ayam-potong", "120", "1"}}));
    // The connection is usable again: no transaction was left open.
    Exec(path_, "DROP TRIGGER IF EXISTS refuse");
    // Number 2 is free in each case because the failed insert left no row behind, and the total
    // becomes 120 + 80 = 200.
    EXPECT_TRUE(db->insertBatch("2024-03-10", 2, 80, "s2", "e2").has_value());
    EXPECT_EQ(summaries(), (Rows{{"2024-03-10", "CC1", "ayam-potong", "200", "2"}}));
  }
}

// Camera, label and date contain quotes and SQL. As bound parameters they are plain values, so
// they must come back unchanged and affect no other rows.
TEST_F(DatabaseTest, TextsAreBoundNotSpliced) {
  const std::string camera = "CC1' OR '1'='1";
  const std::string label = "x\"); DROP TABLE batches; --";
  auto hostile = open(camera, label);
  auto plain = open();
  ASSERT_TRUE(hostile && plain);
  ASSERT_TRUE(plain->insertBatch("2024-03-10", 1, 5, "s", "e").has_value());
  const std::string date = "2024-03-10'; DELETE FROM daily_summaries; --";
  ASSERT_TRUE(hostile->insertBatch(date, 1, 9, "s", "e").has_value());
  EXPECT_EQ(hostile->nextBatchNumber(date), 2);
  // The plain handle has batch 1 on this date. Had the camera text widened the condition to other
  // cameras, that batch would count and the answer would be 2.
  EXPECT_EQ(hostile->nextBatchNumber("2024-03-10"), 1);
  EXPECT_EQ(hostile->dailyTotal(date), 9);
  EXPECT_EQ(summaries(), (Rows{{"2024-03-10", "CC1", "ayam-potong", "5", "1"},
                               {date, camera, label, "9", "1"}}));
}

TEST_F(DatabaseTest, FindsAStoredBatchByItsKey) {
  auto db = open();
  ASSERT_TRUE(db);
  // Batch 2 is stored with no batch 1 before it: insertBatch takes the number it is given and does
  // not require a sequence.
  ASSERT_TRUE(db->insertBatch("2024-03-10", 2, 61, "start", "end").has_value());
  const auto found = db->findBatch("2024-03-10", 2);
  ASSERT_TRUE(found.has_value());
  // There are two layers: the outer result tells whether the read worked, the inner optional
  // whether a row with this key exists.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->count, 61);
  EXPECT_EQ((*found)->startTime, "start");
  EXPECT_EQ((*found)->endTime, "end");
  // A key that is not stored is a successful read with an empty optional, not an error.
  const auto missing = db->findBatch("2024-03-10", 3);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(DatabaseTest, OpenFailsWithSQLiteMessage) {
  // SQLite creates a missing file but not a missing directory, so the second path fails just as a
  // directory used as a file does.
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  } cases[] = {
      {"path is a directory", dir_.path().string(), "unable to open database file"},
      {"missing directory", dir_.File("none/counter.db"), "unable to open database file"},
      {"not a database", dir_.File("garbage.db"), "file is not a database"},
  };
  // SQLite does not look at a file's content until it first reads from it. Open therefore has to
  // touch the file before it returns for this case to fail there and not at a later call.
  testing::WriteText(dir_.File("garbage.db"), std::string(4096, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = Database::Open(c.path, "CC1", "ayam-potong");
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message, c.error);
  }
}

// A read that fails is an error for the store to judge, never a made-up
// number.
TEST_F(DatabaseTest, QueriesReturnTheirFailure) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insertBatch("2024-03-10", 4, 10, "s", "e").has_value());
  // The tables disappear while db stays open, so its queries meet the changed schema on the same
  // handle.
  Exec(path_, "DROP TABLE batches; DROP TABLE daily_summaries;");
  const common::Result<int64_t> number = db->nextBatchNumber("2024-03-10");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message, "no such table: batches");
  const common::Result<int64_t> total = db->dailyTotal("2024-03-10");
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().message, "no such table: daily_summaries");
  const common::Result<Database::Totals> totals = db->dailyTotals("2024-03-10");
  ASSERT_FALSE(totals.has_value());
  EXPECT_EQ(totals.error().message, "no such table: daily_summaries");
  // Batch 4 was stored, so a failure here must not be taken for the empty optional that findBatch
  // gives for an unknown key.
  EXPECT_FALSE(db->findBatch("2024-03-10", 4).has_value());
  const common::Status status = db->insertBatch("2024-03-10", 5, 10, "s", "e");
  ASSERT_FALSE(status.has_value());
  // Both tables are gone and the message names batches, so insertBatch reaches that table before
  // daily_summaries.
  EXPECT_EQ(status.error().message, "no such table: batches");
}

}  // namespace
}  // namespace batchstore
