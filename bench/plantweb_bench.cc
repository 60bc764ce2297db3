// The plant page over a year of a large plant: lines x days x batches a day
// generated straight into a throw-away PostgreSQL 15 (generate_series, the
// collector's schema and indexes), then the pages timed over HTTP as a
// browser or the ERP asks for them.
//
//   build/bin/plantweb_bench [lines] [days] [batches-per-day] [rounds]
//   (default 200 365 48 15)
//
// Prints the load's time and size, then for each request its median, p95
// and worst answer time in milliseconds and its body size, and the query
// plan of the line history's read; then the same again with two covering
// indexes of the day totals added.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plant/plantstore/reader.h"
#include "plant/plantstore/schema.h"
#include "plant/plantweb/plantweb.h"
#include "plant/postgres/postgres.h"
#include "support/http_client.h"
#include "support/postgres_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int argOr(int argc, char** argv, int i, int fallback) {
  return argc > i ? std::atoi(argv[i]) : fallback;
}

// Lines L001..; day d is first + d; batch n of a day starts at 04:00 UTC
// plus 20 minutes per number; every 25th batch discarded; a few outages.
// Rows go in in the order they would arrive (by day, then batch, then line),
// so the table's pages hold the plant's days as the collector fills them.
std::string generateSQL(int lines, int days, int perDay) {
  char sql[4096];
  std::snprintf(
      sql, sizeof sql,
      "INSERT INTO lines (camera, label, topic, first_seen, last_seen, online, source_state,"
      " status_at, web_url, day_date, day_total_count, day_total_batches)"
      " SELECT 'L' || lpad(l::text, 3, '0'), 'ayam', 'line' || l, now(), now(), l %% 17 <> 0,"
      " 'connected', now(), 'http://line' || l || '.plant.local:8080', date '2026-01-01' + %d,"
      " 0, 0 FROM generate_series(1, %d) l;"
      "INSERT INTO batches (event_id, camera, label, counting_date, batch_number, count,"
      " start_time, end_time, duration_seconds, outage_seconds, closed_by, stored, payload)"
      " SELECT c || '/ayam/' || d || '/' || n, c, 'ayam', d, n, 80 + (n * 7 + l) %% 60,"
      " d + time '04:00' + n * interval '20 minutes',"
      " d + time '04:00' + n * interval '20 minutes' + interval '15 minutes', 900,"
      " CASE WHEN n %% 31 = 0 THEN 4.25 ELSE 0 END, 'timeout', n %% 25 <> 0,"
      " jsonb_build_object('event_id', c || '/ayam/' || d || '/' || n, 'camera_name', c,"
      " 'object_label', 'ayam', 'counting_date', d::text, 'batch_number', n)"
      " FROM generate_series(0, %d) dd, LATERAL (SELECT date '2026-01-01' + dd AS d) dc,"
      " generate_series(1, %d) n, generate_series(1, %d) l,"
      " LATERAL (SELECT 'L' || lpad(l::text, 3, '0') AS c) lc"
      " ORDER BY d, n, l;"
      "UPDATE lines l SET day_total_count = s.chickens, day_total_batches = s.batches"
      " FROM line_days s WHERE s.camera = l.camera AND s.counting_date = l.day_date",
      days - 1, lines, days - 1, perDay, lines);
  return sql;
}

struct Timing {
  std::string name;
  std::string target;
  std::vector<double> ms;
  size_t bytes = 0;
  int status = 0;
};

void measure(int port, Timing& t, int rounds) {
  for (int i = 0; i < rounds + 1; ++i) {
    const auto start = Clock::now();
    const support::HttpReply reply = support::Fetch(
        port, support::HttpRequest{.method = "GET", .target = t.target, .headers = "", .body = ""},
        std::chrono::seconds(60));
    const double ms = msSince(start);
    t.status = reply.status;
    t.bytes = reply.body.size();
    if (i > 0) {  // the first warms the connection pool and the caches
      t.ms.push_back(ms);
    }
  }
  std::sort(t.ms.begin(), t.ms.end());
}

double at(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * (sorted.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argOr(argc, argv, 1, 200);
  const int days = argOr(argc, argv, 2, 365);
  const int perDay = argOr(argc, argv, 3, 48);
  const int rounds = argOr(argc, argv, 4, 15);

  support::PostgresServer db;
  auto conn = postgres::Connection::Open(db.Url());
  if (!conn) {
    std::fprintf(stderr, "database: %s\n", conn.error().message.c_str());
    return 1;
  }
  if (auto migrated = plantstore::Migrate(**conn); !migrated) {
    std::fprintf(stderr, "migrate: %s\n", migrated.error().message.c_str());
    return 1;
  }
  std::printf("generating %d lines x %d days x %d batches a day ...\n", lines, days, perDay);
  std::fflush(stdout);
  const auto load = Clock::now();
  if (auto generated = (*conn)->ExecScript(generateSQL(lines, days, perDay)); !generated) {
    std::fprintf(stderr, "generate: %s\n", generated.error().message.c_str());
    return 1;
  }
  // As autovacuum would after a load: visibility map and statistics.
  if (auto vacuumed = (*conn)->Exec("VACUUM ANALYZE"); !vacuumed) {
    std::fprintf(stderr, "vacuum: %s\n", vacuumed.error().message.c_str());
    return 1;
  }
  std::printf("loaded in %.1f s: %s batches, %s\n", msSince(load) / 1000,
              db.Psql("SELECT count(*) FROM batches").c_str(),
              db.Psql("SELECT pg_size_pretty(pg_total_relation_size('batches'))").c_str());

  // The plant's clock on the newest loaded day, so that "today" has its figures.
  const std::string newest = db.Psql("SELECT max(counting_date) FROM batches");
  plantweb::Settings pageSettings{
      .address = web::ListenAddress{"127.0.0.1", 0}, .token = "", .dbURL = db.Url()};
  pageSettings.localNow = [newest] {
    std::tm t{};
    t.tm_year = std::stoi(newest.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(newest.substr(5, 2)) - 1;
    t.tm_mday = std::stoi(newest.substr(8, 2));
    t.tm_hour = 10;
    return t;
  };
  auto server = plantweb::Server::Start(pageSettings);
  if (!server) {
    std::fprintf(stderr, "page: %s\n", server.error().message.c_str());
    return 1;
  }
  const std::string url = (*server)->URL();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));

  const std::string last = db.Psql("SELECT max(counting_date) FROM batches");
  const std::string first = db.Psql("SELECT min(counting_date) FROM batches");
  const std::string monthFrom =
      db.Psql("SELECT date_trunc('month', max(counting_date))::date FROM batches");
  char middle[16];
  std::snprintf(middle, sizeof middle, "L%03d", (lines + 1) / 2);
  const std::string line = middle;  // a line of the middle
  std::vector<Timing> timings = {
      {"plant page (every line, today)", "/", {}, 0, 0},
      {"lines API (today)", "/api/v1/lines", {}, 0, 0},
      {"line history page, a year",
       "/days?camera=" + line + "&from=" + first + "&to=" + last,
       {},
       0,
       0},
      {"line days API, a year",
       "/api/v1/days?camera=" + line + "&from=" + first + "&to=" + last,
       {},
       0,
       0},
      {"line CSV, a month",
       "/api/v1/batches.csv?camera=" + line + "&from=" + monthFrom + "&to=" + last,
       {},
       0,
       0},
      {"line CSV, a year",
       "/api/v1/batches.csv?camera=" + line + "&from=" + first + "&to=" + last,
       {},
       0,
       0},
      {"plant history page, 30 days", "/days", {}, 0, 0},
      {"batch list, every line, today", "/batches", {}, 0, 0},
      {"plant CSV, a day", "/api/v1/batches.csv?date=" + last, {}, 0, 0},
      {"plant CSV, a month", "/api/v1/batches.csv?from=" + monthFrom + "&to=" + last, {}, 0, 0},
      {"metrics", "/metrics", {}, 0, 0},
  };
  const auto measureAll = [&](const char* title) {
    std::printf("\n%s\n", title);
    std::vector<Timing> runs = timings;
    std::printf("\n%-34s %8s %8s %8s %10s\n", "request", "median", "p95", "worst", "bytes");
    for (Timing& t : runs) {
      measure(port, t, t.name.find("plant CSV, a month") != std::string::npos ? 3 : rounds);
      std::printf("%-34s %8.1f %8.1f %8.1f %10zu%s\n", t.name.c_str(), at(t.ms, 0.5),
                  at(t.ms, 0.95), t.ms.back(), t.bytes, t.status == 200 ? "" : "  (not 200)");
    }

    // The reads alone, without HTTP and rendering.
    auto reader = plantstore::Reader::Open(db.Url());
    if (reader) {
      const auto time = [&](const char* name, auto read) {
        std::vector<double> ms;
        for (int i = 0; i < 4; ++i) {
          const auto start = Clock::now();
          read();
          ms.push_back(msSince(start));
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-34s %8.1f\n", name, ms[ms.size() / 2]);
      };
      std::printf("\n%-34s %8s\n", "read alone", "median");
      time("Lines(today)", [&] { (void)(*reader)->Lines(last); });
      time("Days(a year, one line)", [&] { (void)(*reader)->Days(first, last, line); });
      time("Days(30 days, every line)", [&] { (void)(*reader)->Days(monthFrom, last, ""); });
      time("Batches(a month, one line)", [&] { (void)(*reader)->Batches(monthFrom, last, line); });
      time("Batches(a month, every line)", [&] { (void)(*reader)->Batches(monthFrom, last, ""); });
    }
  };
  // First without the indexes that version 3 of the schema adds for this.
  db.Psql("DROP INDEX batches_line_days_cover, batches_day_camera_cover");
  db.Psql("CREATE INDEX batches_day_camera ON batches (counting_date, camera) WHERE stored");
  db.Psql("ANALYZE batches");
  measureAll("with version 2's indexes:");
  std::printf("\nplan of the line history's read:\n%s\n",
              db.Psql("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) SELECT camera, counting_date, "
                      "batches, chickens, outage_seconds FROM line_days WHERE counting_date "
                      "BETWEEN '" +
                      first + "' AND '" + last + "' AND camera = '" + line + "'")
                  .c_str());
  // Indexes that hold what the day totals add up, so that a line's history
  // and the plant's days are read from the index alone.
  const auto indexStart = Clock::now();
  db.Psql(
      "CREATE INDEX batches_line_days_cover ON batches (camera, counting_date) "
      "INCLUDE (count, outage_seconds) WHERE stored");
  db.Psql(
      "CREATE INDEX batches_day_camera_cover ON batches (counting_date, camera) "
      "INCLUDE (count, outage_seconds) WHERE stored");
  db.Psql("DROP INDEX batches_day_camera");
  db.Psql("VACUUM ANALYZE batches");
  std::printf("\ncovering indexes made in %.1f s, %s\n", msSince(indexStart) / 1000,
              db.Psql("SELECT pg_size_pretty(pg_relation_size('batches_line_days_cover') + "
                      "pg_relation_size('batches_day_camera_cover'))")
                  .c_str());
  measureAll("with the covering indexes of version 3:");
  std::printf("\nplan of the line history's read:\n%s\n",
              db.Psql("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) SELECT camera, counting_date, "
                      "batches, chickens, outage_seconds FROM line_days WHERE counting_date "
                      "BETWEEN '" +
                      first + "' AND '" + last + "' AND camera = '" + line + "'")
                  .c_str());
  return 0;
}
