// The plant schema's migrations against a real PostgreSQL 15 server.
#include "plant/plantstore/schema.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plant/plantstore/database_fixture.h"

namespace plantstore {
namespace {

// Checks the migrations through what they leave in the database: the versions noted, the tables,
// views and indexes, and the rows that were there before. The tests migrate over connections from
// open() and then query the result with psql(), so SchemaVersion's answer is not the only
// evidence. The cases are an empty database, one at version 1, one marked as newer than the
// program, and four migrations at once.
class SchemaTest : public fixture::FreshDatabaseTest {
 protected:
  SchemaTest() : FreshDatabaseTest("schema_") {}
};

TEST_F(SchemaTest, AnEmptyDatabaseGetsTheWholeSchema) {
  auto conn = open();
  ASSERT_TRUE(conn);
  ASSERT_EQ(*SchemaVersion(*conn), 0);
  auto migrated = Migrate(*conn);
  ASSERT_TRUE(migrated) << migrated.error().message;
  EXPECT_EQ(*SchemaVersion(*conn), kSchemaVersion);
  EXPECT_EQ(psql("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"),
            "1,2,3,4");
  EXPECT_EQ(psql("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class "
                 "WHERE relnamespace = 'public'::regnamespace AND relkind IN ('r', 'v')"),
            "batches,line_days,lines,plant_days,refused_messages_total,schema_migrations,"
            "verdicts");
  // Migrating again changes nothing.
  ASSERT_TRUE(Migrate(*conn));
  EXPECT_EQ(psql("SELECT count(*) FROM schema_migrations"), "4");
}

TEST_F(SchemaTest, AVersionOneDatabaseKeepsItsRowsWhenMigrated) {
  auto old = open();
  ASSERT_TRUE(old);
  ASSERT_TRUE(MigrateTo(*old, 1));
  psql(
      "INSERT INTO lines (camera, label, topic, first_seen, last_seen) VALUES "
      "('CC1', 'ayam', 'cc1', now(), now());"
      "INSERT INTO batches (event_id, camera, label, counting_date, batch_number, count, "
      "start_time, end_time, duration_seconds, outage_seconds, closed_by, stored, payload) VALUES "
      "('CC1/ayam/2026-12-20/1', 'CC1', 'ayam', '2026-12-20', 1, 40, now(), now(), 61.5, 0, "
      "'timeout', true, '{}'),"
      "('CC1/ayam/2026-12-20/2', 'CC1', 'ayam', '2026-12-20', 2, 2, now(), now(), 3, 0, "
      "'timeout', false, '{}')");
  // The index comes with version 2, so its absence shows that the rows above were written under
  // version 1.
  EXPECT_EQ(psql("SELECT count(*) FROM pg_indexes WHERE indexname = 'batches_camera_end'"), "0");

  auto newer = open();
  ASSERT_TRUE(newer);
  auto migrated = Migrate(*newer);
  ASSERT_TRUE(migrated) << migrated.error().message;
  EXPECT_EQ(*SchemaVersion(*newer), kSchemaVersion);
  // batches_day_camera is gone: version 3 drops it once batches_day_camera_cover holds the same
  // key.
  EXPECT_EQ(psql("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                 "WHERE tablename = 'batches'"),
            "batches_camera_day,batches_camera_end,batches_day_camera_cover,"
            "batches_line_days_cover,batches_pkey");
  EXPECT_EQ(psql("SELECT string_agg(event_id || ':' || count, ',' ORDER BY event_id) FROM batches"),
            "CC1/ayam/2026-12-20/1:40,CC1/ayam/2026-12-20/2:2");
  // The discarded batch of 2 stays in the table above but not in the view: 1 batch and 40
  // chickens, not 2 and 42.
  EXPECT_EQ(psql("SELECT camera || ':' || batches || ':' || chickens FROM line_days"), "CC1:1:40");
}

TEST_F(SchemaTest, ANewerDatabaseIsRefused) {
  auto conn = open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Migrate(*conn));
  // The version read is max(version), so one row of 99 is enough to pass for a newer database.
  psql("INSERT INTO schema_migrations (version) VALUES (99)");
  auto migrated = Migrate(*conn);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message,
            "plant database schema version 99 is newer than this program's 4");
}

TEST_F(SchemaTest, CollectorsStartingAtOnceMigrateOnce) {
  constexpr int kCollectors = 4;
  std::vector<std::unique_ptr<postgres::Connection>> conns;
  for (int i = 0; i < kCollectors; ++i) {
    conns.push_back(open());
    ASSERT_TRUE(conns.back());
  }
  std::vector<common::Status> results(kCollectors);
  {
    // A jthread joins when destroyed, so the end of this block guarantees that the results are
    // written before they are read. Each thread has its own connection and its own element.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCollectors; ++i) {
      threads.emplace_back([&, i] { results[i] = Migrate(*conns[i]); });
    }
  }
  for (int i = 0; i < kCollectors; ++i) {
    EXPECT_TRUE(results[i]) << i << ": " << results[i].error().message;
  }
  // The lock's first holder applies all four; the others wait, then read version 4 and skip each
  // one.
  EXPECT_EQ(psql("SELECT count(*) FROM schema_migrations"), "4");
}

}  // namespace
}  // namespace plantstore
