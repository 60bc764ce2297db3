// Reading the next frame while the frame loop works on the current one.
//
// Decoding a frame and converting it to BGR takes about as long as
// detecting, counting and drawing on it. FrameReader reads on a thread of
// its own, one frame ahead of the loop, so the two overlap:
//
//   FrameReader reader([&](cv::Mat& f) { return capture->read(f) && !f.empty(); }, pool);
//   while (auto frame = reader.Next()) { ... }   // frames in source order
//   // Next() gave nullptr: the read failed and the reader is idle. The
//   // capture may be replaced now; then reader.Resume() reads on.
//   reader.Stop();                                // before the capture goes
//
// At most one frame waits, read but not yet taken, and one more is being
// read; a live source is therefore processed at most one frame later than
// it would be without the reader. Nothing is skipped: every frame read is
// handed out by Next() in order, except the one frame read ahead when the
// loop stops (the loop had stopped processing frames by then).
//
// The read function runs only on the reader's thread, and only between a
// start or Resume() and the failed read that Next() reports as nullptr; at
// any other time the caller may touch what it reads from. Without a thread
// (the system refused one) Next() reads on the caller's thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>

#include "counter/output_thread.h"

namespace counter {

class FrameReader {
 public:
  // Fills the buffer with the next frame; false when there is none (end of
  // the file, a dropped stream). Must not throw.
  using Read = std::function<bool(cv::Mat&)>;

  // Starts reading at once into buffers of `pool`, which must outlive the
  // reader.
  FrameReader(Read read, FramePool& pool);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  // Stop().
  ~FrameReader();

  // The next frame, waiting until it is read; nullptr when the read failed,
  // and from then on until Resume(). Also nullptr after Stop().
  [[nodiscard]] std::shared_ptr<cv::Mat> Next();

  // After Next() gave nullptr: reading starts again with the next call of
  // the read function. Does nothing while reading or after Stop().
  void Resume();

  // No read starts any more; waits for the one in progress and drops a
  // frame that was read ahead. Safe to repeat.
  void Stop();

  // True while frames are read on a thread of their own.
  [[nodiscard]] bool threaded() const { return worker_.joinable(); }

 private:
  enum class State {
    kReading,  // the read function may be running
    kFailed,   // the last read failed; waiting for Resume
    kStopped,
  };

  void run();
  std::shared_ptr<cv::Mat> readHere();

  const Read read_;
  FramePool& pool_;
  std::mutex mu_;
  std::condition_variable changed_;  // a frame was read or taken, or the state changed
  std::shared_ptr<cv::Mat> ready_;   // read and not yet taken; guarded by mu_
  State state_ = State::kReading;    // guarded by mu_
  std::thread worker_;
};

}  // namespace counter
