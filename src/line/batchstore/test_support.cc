/*
 * Test helpers that connect a store's logging, clock texts and files to a test's checks. A store
 * logs through the function from LogSink::func(), which appends the line under the sink's mutex,
 * wakes waitFor() and then calls the hook on the logging thread. The reading methods return
 * copies, so a test can go through them while more lines arrive. The free functions stand apart
 * from the sink and share no state.
 */
#include "line/batchstore/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace batchstore::testing {

// The returned function keeps a pointer to this sink, so the sink must outlive whatever logs
// through it.
LogFunc LogSink::func() {
  return [this](const std::string& line) {
    std::function<void(const std::string&)> hook;
    {
      common::MutexLock lock(m_);
      lines_.push_back(line);
      // Copied under the lock and called after it is released, so a hook may call lines() or
      // setHook() without deadlocking on m_.
      hook = hook_;
    }
    cv_.NotifyAll();
    if (hook) {
      hook(line);
    }
  };
}

std::vector<std::string> LogSink::lines() const {
  common::MutexLock lock(m_);
  return lines_;
}

std::vector<std::string> LogSink::linesFrom(size_t from) const {
  common::MutexLock lock(m_);
  if (from >= lines_.size()) {
    return {};
  }
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end());
}

size_t LogSink::size() const {
  common::MutexLock lock(m_);
  return lines_.size();
}

bool LogSink::waitFor(const std::string& line, std::chrono::milliseconds timeout) const {
  common::MutexLock lock(m_);
  // The scan starts at the first line, so a line logged before the call satisfies it at once, as
  // does an earlier copy of a repeated line.
  return cv_.WaitFor(m_, timeout, [&]() REQUIRES(m_) {
    for (const std::string& l : lines_) {
      if (l == line) {
        return true;
      }
    }
    return false;
  });
}

void LogSink::setHook(std::function<void(const std::string&)> hook) {
  common::MutexLock lock(m_);
  hook_ = std::move(hook);
}

common::TimePoint At(const std::string& rfc3339) {
  const auto t = common::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  // EXPECT_TRUE does not end the test, so a bad text still needs a value here: the clock's epoch.
  return t ? *t : common::TimePoint{};
}

std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as empty text, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

void RunWithDeadline(std::chrono::seconds limit, const std::function<void()>& fn) {
  std::packaged_task<void()> task(fn);
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: no progress within %lld s\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  worker.join();
  // The packaged task stored an exception thrown by fn; get() rethrows it on the calling thread.
  done.get();
}

}  // namespace batchstore::testing
