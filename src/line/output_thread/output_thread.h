// Taking the slow outputs off the frame loop's thread.
//
// Encoding a recorded segment and a live-frame JPEG costs more per frame
// than reading, detecting and drawing together, and a loop that falls behind
// a live camera stops counting (the tracker loses objects that move too far
// between processed frames). The frame loop therefore hands each annotated
// frame to one OutputThread per output:
//
//   auto recorder = OutputThread::Start(4);
//   recorder->Submit([=] { writer->writeAt(*frame, at); });   // in order
//   ...
//   recorder->Finish();   // every handed-over job has run
//
// The hand-off is bounded and loses nothing: Submit blocks while `depth`
// jobs are waiting, so a slow encoder slows the loop down instead of
// dropping frames or growing memory. Jobs run one at a time, in the order
// they were submitted. When no thread can be started, Submit runs each job
// on the caller's thread, as the loop did before.
//
// FramePool recycles the frame buffers that travel to these threads, so a
// frame is handed over without a copy and without a fresh allocation.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "shared/common/mutex.h"

namespace outputs {

class OutputThread {
 public:
  using Job = std::function<void()>;

  // Starts the thread; depth (at least 1; 0 counts as 1) is the number of
  // jobs that may wait; `name` (at most 15 bytes), when given, names the
  // thread for ps, top and the debugger. Never fails: when the system
  // refuses a thread, the result runs every job inline in Submit.
  [[nodiscard]] static std::unique_ptr<OutputThread> Start(size_t depth,
                                                           const char* name = nullptr);

  OutputThread(const OutputThread&) = delete;
  OutputThread& operator=(const OutputThread&) = delete;
  // Finish().
  ~OutputThread();

  // Queues the job, first waiting while `depth` jobs are waiting. After
  // Finish, and without a thread, runs the job at once on the caller's
  // thread. A job must not throw and must not call Submit or Finish of its
  // own thread. Call from one thread (the frame loop).
  void Submit(Job job) EXCLUDES(mu_);

  // Waits until every submitted job has run, then ends the thread. Safe to
  // repeat; call from the thread that submits.
  void Finish() EXCLUDES(mu_);

  // True while jobs run on a thread of their own.
  [[nodiscard]] bool threaded() const { return worker_.joinable(); }

 private:
  explicit OutputThread(size_t depth);
  void run() EXCLUDES(mu_);

  const size_t depth_;
  common::Mutex mu_;
  common::CondVar changed_;  // a job was queued or taken, or the end was asked for
  std::deque<Job> queue_ GUARDED_BY(mu_);
  bool finishing_ GUARDED_BY(mu_) = false;
  std::thread worker_;
};

// Buffers for the frames of the loop. A buffer taken from the pool goes
// back to it when the last holder (the loop or an output thread) lets go,
// so reading the next frame into it reuses its memory. Safe on any thread;
// the pool may be destroyed while buffers are still out.
class FramePool {
 public:
  // spare: how many returned buffers are kept for reuse; more are freed.
  explicit FramePool(size_t spare);

  // A buffer with the pixels of a frame that went before it, or an empty
  // one; the caller may overwrite it at will until it hands it on.
  [[nodiscard]] std::shared_ptr<cv::Mat> Take();

  // Buffers waiting for reuse (for tests and monitoring).
  [[nodiscard]] size_t spare() const;

 private:
  struct Shelf {
    explicit Shelf(size_t limit) : limit(limit) {}
    const size_t limit;
    mutable common::Mutex mu;
    std::vector<cv::Mat> free GUARDED_BY(mu);
  };
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace outputs
