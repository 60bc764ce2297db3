// Producing the next item while the frame loop works on the current one.
//
// Reading a frame (decoding, colour conversion) and detecting in it each
// take about as long as counting and drawing on it. ReadAhead runs one such
// step on a thread of its own, ahead of its consumer, so the steps overlap
// like the stations of a line; chained, they form the loop's
// pipeline:
//
//   ReadAhead<std::shared_ptr<cv::Mat>> frames([&](auto& f) {
//     f = pool.Take();
//     return capture->read(*f) && !f->empty();
//   });
//   ReadAhead<Detected> detected([&](Detected& d) {
//     auto f = frames.Next();
//     if (!f) return false;               // the failure travels down the chain
//     d = {*f, detector.Detect(**f)};
//     return true;
//   });
//   while (auto d = detected.Next()) { ... }   // items in order
//   // or, to look up while nothing comes (the frame loop's stall watch):
//   while (!detected.WaitFor(std::chrono::milliseconds(250))) { ... }
//   // nullopt: a step failed and every stage is idle. The capture may be
//   // replaced now; frames.Resume(), detected.Resume() go on.
//   detected.Stop(); frames.Stop();           // before what they use goes
//
// At most `depth` items wait, produced but not yet taken, and one more is
// being produced. While the consumer keeps up (a loop faster than its
// camera) nothing waits and nothing is delayed; behind a faster source the
// waiting items let a stage go on while the next one is slow to wake. Nothing
// is skipped or reordered: every item produced is handed out by Next() in
// order, except those produced ahead when the loop stops (the loop had
// stopped processing by then).
//
// The produce function runs only on the stage's thread, and only between the
// start or Resume() and the failure that Next() reports as nullopt; at any
// other time the caller may touch what it uses. Without a thread (the system
// refused one) Next() produces on the caller's thread.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "shared/common/mutex.h"

namespace source {

template <class Item>
class ReadAhead {
 public:
  // Fills the item; false when there is none (the end of a file, a dropped
  // stream, an upstream stage that failed). Must not throw.
  using Produce = std::function<bool(Item&)>;

  // Starts producing at once; up to `depth` items (at least 1) may wait.
  // `name` (at most 15 bytes), when given, names the thread for ps, top and
  // the debugger.
  explicit ReadAhead(Produce produce, size_t depth = 1, const char* name = nullptr)
      : produce_(std::move(produce)), depth_(std::max<size_t>(depth, 1)) {
    try {
      worker_ = std::thread([this] { run(); });
      if (name != nullptr) {
        pthread_setname_np(worker_.native_handle(), name);
      }
    } catch (const std::system_error&) {
      // No thread: Next() produces on the caller's thread.
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stop().
  ~ReadAhead() { Stop(); }

  // The next item, waiting until it is produced; nullopt when producing
  // failed, and from then on until Resume(). Also nullopt after Stop().
  [[nodiscard]] std::optional<Item> Next() EXCLUDES(mu_) {
    if (!threaded()) {
      return produceHere();
    }
    std::optional<Item> item;
    {
      common::MutexLock lock(mu_);
      changed_.Wait(
          mu_, [this]() REQUIRES(mu_) { return !ready_.empty() || state_ != State::kProducing; });
      if (!ready_.empty()) {
        item = std::move(ready_.front());
        ready_.pop_front();
      }
    }
    if (item) {
      changed_.NotifyAll();  // the stage may produce the next one
    }
    return item;
  }

  // Waits up to `timeout` until Next() would answer without waiting: an
  // item is there, producing failed, or the stage stopped. True when it
  // would; false when the time passed first. Without a thread of the
  // stage's own, true at once (Next() then produces on the caller's thread).
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    if (!threaded()) {
      return true;
    }
    common::MutexLock lock(mu_);
    return changed_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) {
      return !ready_.empty() || state_ != State::kProducing;
    });
  }

  // After Next() gave nullopt: producing starts again with the next call of
  // the produce function. Does nothing while producing or after Stop().
  void Resume() EXCLUDES(mu_) {
    {
      common::MutexLock lock(mu_);
      if (state_ != State::kFailed) {
        return;
      }
      state_ = State::kProducing;
    }
    changed_.NotifyAll();
  }

  // No call of the produce function starts any more; waits for the one in
  // progress and drops the items produced ahead. Safe to repeat.
  void Stop() EXCLUDES(mu_) {
    {
      common::MutexLock lock(mu_);
      state_ = State::kStopped;
      ready_.clear();
    }
    changed_.NotifyAll();
    if (worker_.joinable()) {
      worker_.join();
    }
  }

  // True while items are produced on a thread of their own.
  [[nodiscard]] bool threaded() const { return worker_.joinable(); }

 private:
  enum class State {
    kProducing,  // the produce function may be running
    kFailed,     // the last call failed; waiting for Resume
    kStopped,
  };

  // Only without a thread of the stage's own: the consumer's thread is then
  // the only one that produces and reads the state.
  std::optional<Item> produceHere() NO_THREAD_SAFETY_ANALYSIS {
    if (state_ != State::kProducing) {
      return std::nullopt;
    }
    Item item{};
    if (produce_(item)) {
      return item;
    }
    state_ = State::kFailed;
    return std::nullopt;
  }

  void run() EXCLUDES(mu_) {
    for (;;) {
      {
        common::MutexLock lock(mu_);
        changed_.Wait(mu_, [this]() REQUIRES(mu_) {
          return state_ == State::kStopped ||
                 (state_ == State::kProducing && ready_.size() < depth_);
        });
        if (state_ == State::kStopped) {
          return;
        }
      }
      Item item{};
      const bool produced = produce_(item);
      {
        common::MutexLock lock(mu_);
        if (state_ == State::kStopped) {
          return;  // the item produced ahead is dropped
        }
        if (produced) {
          ready_.push_back(std::move(item));
        } else {
          state_ = State::kFailed;
        }
      }
      changed_.NotifyAll();
    }
  }

  const Produce produce_;
  common::Mutex mu_;
  common::CondVar changed_;  // an item was produced or taken, or the state changed
  const size_t depth_;
  std::deque<Item> ready_ GUARDED_BY(mu_);  // produced and not yet taken
  State state_ GUARDED_BY(mu_) = State::kProducing;
  std::thread worker_;
};

}  // namespace source
