// The shift against the plan as the status API computes it on every poll
// with PLAN_PER_HOUR or SHIFTS set: the shift's counted crossing times read
// from the database, then its figures.
//
//   build/bin/shifts_bench [chickens-per-minute] [shift-hours] [rounds]
//   (default 60 8 50: an 8-hour shift at one chicken a second, 28 800 rows)
//
// Prints the rows, then the median and worst time of one read and of one
// FiguresOf in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "line/batchstore/database.h"
#include "line/batchstore/reader.h"
#include "line/shifts/shifts.h"

namespace {

using Clock = std::chrono::steady_clock;

int argOr(int argc, char** argv, int i, int fallback) {
  return argc > i ? std::atoi(argv[i]) : fallback;
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s median %8.2f ms  worst %8.2f ms\n", what, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int perMinute = argOr(argc, argv, 1, 60);
  const int hours = argOr(argc, argv, 2, 8);
  const int rounds = std::max(1, argOr(argc, argv, 3, 50));
  const std::string dir = std::filesystem::temp_directory_path() / "korvel_shifts_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/bench.db";
  const common::TimePoint start = common::Clock::now() - std::chrono::hours(hours);
  const int rows = perMinute * 60 * hours;
  {
    auto db = batchstore::Database::Open(path, "CC1", "ayam-potong");
    if (!db || !(*db)->initDB() || !(*db)->initEvidence()) {
      std::fprintf(stderr, "cannot create %s\n", path.c_str());
      return 1;
    }
    // Batches of 600 chickens, each stored.
    const int perBatch = 600;
    for (int b = 0; b * perBatch < rows; ++b) {
      const auto batchStart = start + std::chrono::milliseconds(b * perBatch * 60000 / perMinute);
      const std::string startText = common::FormatRFC3339Millis(batchStart);
      (void)(*db)->insertBatch("2027-01-04", b + 1, perBatch, startText, startText);
      for (int i = 0; i < perBatch && b * perBatch + i < rows; ++i) {
        const int n = b * perBatch + i;
        const auto at =
            start + std::chrono::milliseconds(static_cast<int64_t>(n) * 60000 / perMinute);
        (void)(*db)->insertCrossing(
            {"2027-01-04", b + 1, startText, n + 1, common::FormatRFC3339Millis(at)});
      }
    }
  }
  auto reader = batchstore::Reader::Open(path, "CC1", "ayam-potong");
  if (!reader) {
    return 1;
  }
  const shifts::Occurrence shift{"bench", start, start + std::chrono::hours(hours)};
  std::vector<double> reads, figures;
  std::vector<common::TimePoint> times;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    auto read =
        (*reader)->CountedCrossingTimes(shift.start, shift.end, {"2027-01-04", "2027-01-04"}, {});
    const auto t1 = Clock::now();
    if (!read) {
      return 1;
    }
    times = std::move(*read);
    const shifts::Figures f = shifts::FiguresOf(shift, common::Clock::now(), times, 3600);
    const auto t2 = Clock::now();
    reads.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    figures.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    if (r == 0) {
      std::printf("%d crossings in the shift, actual %lld\n", rows,
                  static_cast<long long>(f.actual));
    }
  }
  report("CountedCrossingTimes", reads);
  report("FiguresOf", figures);
  std::filesystem::remove_all(dir);
  return 0;
}
