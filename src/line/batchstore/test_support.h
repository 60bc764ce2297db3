// Helpers shared by the batchstore tests: a log collector, a settable clock,
// plain SQL on the database file (the tests' shared helper), and small file
// helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "line/batchstore/batchstore.h"
#include "shared/common/mutex.h"
#include "shared/common/timefmt.h"
#include "support/db_query.h"

namespace batchstore::testing {

// Collects the store's log lines; safe to use from the store's threads.
class LogSink {
 public:
  LogFunc func();
  std::vector<std::string> lines() const;
  // Lines logged after the first `from` ones.
  std::vector<std::string> linesFrom(size_t from) const;
  size_t size() const;
  // Waits until a line equal to `line` has been logged (true) or `timeout`
  // has passed (false).
  bool waitFor(const std::string& line,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Called for every line, with the sink's lock not held.
  void setHook(std::function<void(const std::string&)> hook);

 private:
  mutable common::Mutex m_;
  mutable common::CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(m_);
  std::function<void(const std::string&)> hook_ GUARDED_BY(m_);
};

// A wall clock that tests set by hand; thread-safe.
class FakeClock {
 public:
  explicit FakeClock(common::TimePoint start) : nanos_(start.time_since_epoch().count()) {}
  common::TimePoint now() const {
    return common::TimePoint(common::Clock::duration(nanos_.load()));
  }
  void set(common::TimePoint t) { nanos_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) {
    nanos_.fetch_add(std::chrono::duration_cast<common::Clock::duration>(d).count());
  }
  std::function<common::TimePoint()> func() {
    return [this] { return now(); };
  }

 private:
  std::atomic<common::Clock::rep> nanos_;
};

// The instant of an RFC 3339 text; fails the test on a bad text.
common::TimePoint At(const std::string& rfc3339);

// Plain SQL on the database file (tests/support/db_query.h).
using support::Exec;
using support::Query;
using support::Rows;

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

// Runs fn on a thread of its own and aborts the process when it has not
// finished within `limit` (a deadlock cannot be recovered from).
void RunWithDeadline(std::chrono::seconds limit, const std::function<void()>& fn);

}  // namespace batchstore::testing
