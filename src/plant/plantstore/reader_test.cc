// The plant page's reads against a real PostgreSQL 15 server, over rows
// written as the collector writes them.
#include "plant/plantstore/reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plant/plantstore/plant_fixture.h"
#include "plant/plantstore/schema.h"
#include "support/postgres_server.h"

namespace plantstore {
namespace {

using fixture::BatchSeed;
using fixture::LineSeed;

// Runs the Reader's queries against one PostgreSQL server that the whole suite shares and compares
// the rows with figures worked out from the seed. The suite set-up migrates two databases: "plant"
// gets the seeded rows, "empty" only the schema. Each test opens its own Reader through open() and
// only reads, so the tests do not depend on each other's order. The one that stops the server has
// to start it again, or the tests after it would find none.
class ReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new support::PostgresServer();
    ASSERT_TRUE(server_->CreateDatabase("plant"));
    ASSERT_TRUE(server_->CreateDatabase("empty"));
    auto conn = postgres::Connection::Open(server_->Url("plant"));
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(Migrate(**conn));
    seed(**conn);
    // Migrated but not seeded: a read of it must find the tables, so that its empty result means
    // no rows.
    auto empty = postgres::Connection::Open(server_->Url("empty"));
    ASSERT_TRUE(empty) << empty.error().message;
    ASSERT_TRUE(Migrate(**empty));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Three lines: L1 online with its board's address and an open batch, L2
  // offline, L3 without a batch. Each day has a discarded batch that no
  // figure may count.
  static void seed(postgres::Connection& conn) {
    const LineSeed lines[] = {
        {.camera = "L1",
         .webURL = "http://line1.plant.local:8080",
         .openBatch = R"({"batch_number":4,"count":17,"start_time":"2026-03-02T08:00:00+07:00",)"
                      R"("counting_date":"2026-03-02"})",
         .dayDate = "2026-03-02",
         .dayCount = 300,
         .dayBatches = 3},
        {.camera = "L2", .online = false, .source = "reconnecting", .dayDate = "2026-03-01"},
        {.camera = "L3", .openBatch = R"({"batch_number":1,"count":"many"})"},
    };
    // Lines go in first: batches.camera references lines(camera), so a batch of an unknown camera
    // would be refused by the foreign key.
    for (const LineSeed& l : lines) {
      auto seeded = fixture::SeedLine(conn, l);
      ASSERT_TRUE(seeded) << seeded.error().message;
    }
    // L1 has 100 + 50 = 150 chickens on 2026-03-01 and 120 + 80 + 100 = 300 on 2026-03-02.
    // Counting the discarded batches would give 152 and 305, so a query that forgets `stored`
    // shows up in the figures.
    const BatchSeed batches[] = {
        {.camera = "L1", .date = "2026-03-01", .number = 1, .count = 100},
        {.camera = "L1", .date = "2026-03-01", .number = 2, .count = 50, .outage = 3.5},
        {.camera = "L1", .date = "2026-03-01", .number = 3, .count = 2, .stored = false},
        {.camera = "L1", .date = "2026-03-02", .number = 1, .count = 120},
        {.camera = "L1", .date = "2026-03-02", .number = 2, .count = 80},
        {.camera = "L1", .date = "2026-03-02", .number = 3, .count = 100},
        {.camera = "L1", .date = "2026-03-02", .number = 4, .count = 5, .stored = false},
        {.camera = "L2", .date = "2026-02-28", .number = 1, .count = 10},
        {.camera = "L2", .date = "2026-03-01", .number = 1, .count = 70},
    };
    for (const BatchSeed& b : batches) {
      auto seeded = fixture::SeedBatch(conn, b);
      ASSERT_TRUE(seeded) << seeded.error().message;
    }
  }

  // EXPECT and not ASSERT, as a function that returns a value cannot use ASSERT; callers get
  // nullptr on failure and assert on it themselves.
  std::unique_ptr<Reader> open(const char* database = "plant") {
    auto reader = Reader::Open(server_->Url(database));
    EXPECT_TRUE(reader) << reader.error().message;
    return reader ? std::move(*reader) : nullptr;
  }

  static support::PostgresServer* server_;
};
support::PostgresServer* ReaderTest::server_ = nullptr;

// One "date camera batches chickens outage;" entry per row in the order read, so a comparison
// checks the order too. The outage is cut to three characters: 3.5 prints as "3.500000" and
// becomes "3.5", which suits seeds below 10 s only.
std::string daysText(const std::vector<LineDayRow>& rows) {
  std::string text;
  for (const LineDayRow& d : rows) {
    text += d.counting_date + " " + d.camera + " " + std::to_string(d.batches) + " " +
            std::to_string(d.chickens) + " " + std::to_string(d.outage_seconds).substr(0, 3) + ";";
  }
  return text;
}

std::string batchesText(const std::vector<BatchRow>& rows) {
  std::string text;
  for (const BatchRow& b : rows) {
    text += b.camera + "/" + b.counting_date + "/" + std::to_string(b.batch_number) + "=" +
            std::to_string(b.count) + ";";
  }
  return text;
}

TEST_F(ReaderTest, DaysAndBatchesFollowTheRangeAndTheLineAndCountStoredBatchesOnly) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* camera;
    const char* days;
    const char* batches;
  };
  // The quoted camera must be compared as a plain value and match nothing; spliced into the SQL
  // text it would make the condition true for other lines' rows. In the year case L2 comes before
  // L1, because the date sorts ahead of the camera.
  const Case cases[] = {
      {"one day, every line", "2026-03-01", "2026-03-01", "",
       "2026-03-01 L1 2 150 3.5;2026-03-01 L2 1 70 0.0;",
       "L1/2026-03-01/1=100;L1/2026-03-01/2=50;"
       "L2/2026-03-01/1=70;"},
      {"one day, one line", "2026-03-02", "2026-03-02", "L1", "2026-03-02 L1 3 300 0.0;",
       "L1/2026-03-02/1=120;L1/2026-03-02/2=80;L1/2026-03-02/3=100;"},
      {"both ends of a range are inside", "2026-02-28", "2026-03-01", "L2",
       "2026-02-28 L2 1 10 0.0;2026-03-01 L2 1 70 0.0;", "L2/2026-02-28/1=10;L2/2026-03-01/1=70;"},
      {"a range past the first day", "2026-03-02", "2026-03-31", "L2", "", ""},
      {"a line without batches", "2026-01-01", "2026-12-31", "L3", "", ""},
      {"a line that does not exist", "2026-01-01", "2026-12-31", "L1' OR '1'='1", "", ""},
      {"a year, every line", "2026-01-01", "2026-12-31", "",
       "2026-02-28 L2 1 10 0.0;2026-03-01 L1 2 150 3.5;2026-03-01 L2 1 70 0.0;"
       "2026-03-02 L1 3 300 0.0;",
       "L2/2026-02-28/1=10;L1/2026-03-01/1=100;L1/2026-03-01/2=50;L2/2026-03-01/1=70;"
       "L1/2026-03-02/1=120;L1/2026-03-02/2=80;L1/2026-03-02/3=100;"},
  };
  auto reader = open();
  ASSERT_TRUE(reader);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto days = reader->Days(c.from, c.to, c.camera);
    ASSERT_TRUE(days) << days.error().message;
    EXPECT_EQ(daysText(*days), c.days);
    auto batches = reader->Batches(c.from, c.to, c.camera);
    ASSERT_TRUE(batches) << batches.error().message;
    EXPECT_EQ(batchesText(*batches), c.batches);
  }
}

TEST_F(ReaderTest, ABatchRowCarriesEveryColumn) {
  auto reader = open();
  ASSERT_TRUE(reader);
  auto batches = reader->Batches("2026-03-01", "2026-03-01", "L1");
  ASSERT_TRUE(batches) << batches.error().message;
  ASSERT_EQ(batches->size(), 2u);
  const BatchRow& b = (*batches)[1];
  EXPECT_EQ(b.event_id, "L1/ayam/2026-03-01/2");
  EXPECT_EQ(b.label, "ayam");
  EXPECT_EQ(b.start_time, "2026-03-01T06:30:00.000Z");
  EXPECT_EQ(b.end_time, "2026-03-01T06:50:00.000Z");
  EXPECT_DOUBLE_EQ(b.duration_seconds, 1200);
  EXPECT_DOUBLE_EQ(b.outage_seconds, 3.5);
  EXPECT_EQ(b.closed_by, "timeout");
  EXPECT_TRUE(b.stored);
  // Only the length is checked, 24 characters with milliseconds and Z, since the seed sets no
  // receive time.
  EXPECT_EQ(b.received_at.size(), std::string("2026-03-01T06:50:00.000Z").size());
}

TEST_F(ReaderTest, LinesCarryTheirStateAndTheFiguresOfTheDayAsked) {
  auto reader = open();
  ASSERT_TRUE(reader);
  // Index 0 is L1, 1 is L2 and 2 is L3. A day without batches still gives each line a row, with
  // zeros.
  struct Case {
    const char* date;
    int64_t chickens[3];
    int64_t batches[3];
  };
  const Case cases[] = {
      {"2026-03-02", {300, 0, 0}, {3, 0, 0}},
      {"2026-03-01", {150, 70, 0}, {2, 1, 0}},
      {"2025-01-01", {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    auto lines = reader->Lines(c.date);
    ASSERT_TRUE(lines) << lines.error().message;
    ASSERT_EQ(lines->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*lines)[i].camera, "L" + std::to_string(i + 1));
      EXPECT_EQ((*lines)[i].chickens, c.chickens[i]);
      EXPECT_EQ((*lines)[i].batches, c.batches[i]);
    }
  }

  // The day asked for is 2026-03-01: the outage below follows it, while the open batch, the day
  // message and the last batch stay those of 2026-03-02.
  auto lines = reader->Lines("2026-03-01");
  ASSERT_TRUE(lines) << lines.error().message;
  const LineRow& l1 = (*lines)[0];
  EXPECT_TRUE(l1.online);
  EXPECT_EQ(l1.source_state, "connected");
  EXPECT_EQ(l1.web_url, "http://line1.plant.local:8080");
  EXPECT_DOUBLE_EQ(l1.outage_seconds, 3.5);
  ASSERT_TRUE(l1.open_batch);
  EXPECT_EQ(l1.open_batch->batch_number, 4);
  EXPECT_EQ(l1.open_batch->count, 17);
  // Kept as the message wrote it, offset included, unlike the UTC times of a stored batch.
  EXPECT_EQ(l1.open_batch->start_time, "2026-03-02T08:00:00+07:00");
  EXPECT_EQ(l1.day_date, "2026-03-02");
  EXPECT_EQ(l1.day_total_count, 300);
  // The newest stored batch of any day, not the discarded one after it.
  ASSERT_TRUE(l1.last_batch);
  EXPECT_EQ(l1.last_batch->counting_date, "2026-03-02");
  EXPECT_EQ(l1.last_batch->batch_number, 3);

  const LineRow& l2 = (*lines)[1];
  EXPECT_FALSE(l2.online);
  EXPECT_EQ(l2.source_state, "reconnecting");
  EXPECT_FALSE(l2.web_url);
  EXPECT_FALSE(l2.open_batch);
  ASSERT_TRUE(l2.last_batch);
  EXPECT_EQ(l2.last_batch->counting_date, "2026-03-01");

  // A line that never stored a batch; its open batch's count is not a number.
  const LineRow& l3 = (*lines)[2];
  EXPECT_FALSE(l3.last_batch);
  EXPECT_FALSE(l3.day_date);
  ASSERT_TRUE(l3.open_batch);
  EXPECT_EQ(l3.open_batch->batch_number, 1);
  // "many" is text, so the count alone is left empty and the batch number beside it is still read.
  EXPECT_FALSE(l3.open_batch->count);
}

TEST_F(ReaderTest, TheLinesCutoffsAreWhatTheyAnnounced) {
  auto reader = open();
  ASSERT_TRUE(reader);
  auto cutoffs = reader->LineCutoffs();
  ASSERT_TRUE(cutoffs) << cutoffs.error().message;
  // The cutoffs are distinct, so three lines without one fold into a single nullopt.
  EXPECT_EQ(*cutoffs, (std::vector<std::optional<std::string>>{std::nullopt}))
      << "no line of the fixture announced one";

  auto empty = open("empty");
  ASSERT_TRUE(empty);
  auto none = empty->LineCutoffs();
  ASSERT_TRUE(none) << none.error().message;
  // No lines give an empty list, which differs from the single nullopt of lines that announced
  // nothing.
  EXPECT_TRUE(none->empty());
  auto lines = empty->Lines("2026-03-02");
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_TRUE(lines->empty());
}

TEST_F(ReaderTest, AReaderFailsWhileTheServerIsDownAndReadsAgainAfter) {
  auto reader = open();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Ping());
  ASSERT_TRUE(server_->Stop());
  // The connection opened before the stop is lost here; the failed read drops it, and the Ping
  // after it fails too while no server answers.
  auto down = reader->Lines("2026-03-02");
  EXPECT_FALSE(down);
  EXPECT_FALSE(reader->Ping());
  ASSERT_TRUE(server_->Start());
  // The same Reader, not a new one, has to connect again by itself; the three lines show that the
  // rows outlived the restart.
  auto back = reader->Lines("2026-03-02");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->size(), 3u);
}

}  // namespace
}  // namespace plantstore
