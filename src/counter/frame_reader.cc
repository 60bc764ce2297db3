/*
 * Hands frames from a worker thread to the frame loop through a single slot, ready_. The worker
 * fills the slot when it is empty and Next() empties it; mu_ guards the slot and the state, and
 * changed_ wakes the other side. Stop() has to finish before whatever the read function uses is
 * destroyed.
 */
#include "counter/frame_reader.h"

#include <system_error>
#include <utility>

namespace counter {

FrameReader::FrameReader(Read read, FramePool& pool) : read_(std::move(read)), pool_(pool) {
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: Next() reads on the caller's thread.
  }
}

FrameReader::~FrameReader() { Stop(); }

std::shared_ptr<cv::Mat> FrameReader::Next() {
  if (!threaded()) {
    return readHere();
  }
  std::shared_ptr<cv::Mat> frame;
  {
    std::unique_lock lock(mu_);
    // A failure cannot overtake a frame: the worker reads only while the slot is empty.
    changed_.wait(lock, [this] { return ready_ != nullptr || state_ != State::kReading; });
    frame = std::move(ready_);
    ready_.reset();
  }
  if (frame) {
    changed_.notify_all();  // the reader may read the next one
  }
  return frame;
}

void FrameReader::Resume() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kFailed) {
      return;
    }
    state_ = State::kReading;
  }
  changed_.notify_all();
}

void FrameReader::Stop() {
  {
    std::lock_guard lock(mu_);
    state_ = State::kStopped;
    ready_.reset();
  }
  changed_.notify_all();
  // After the join threaded() is false, so a later Next() goes through readHere(), which sees
  // kStopped and returns nullptr.
  if (worker_.joinable()) {
    worker_.join();
  }
}

std::shared_ptr<cv::Mat> FrameReader::readHere() {
  if (state_ != State::kReading) {
    return nullptr;
  }
  std::shared_ptr<cv::Mat> frame = pool_.Take();
  if (read_(*frame)) {
    return frame;
  }
  state_ = State::kFailed;
  return nullptr;
}

void FrameReader::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] {
        return state_ == State::kStopped || (state_ == State::kReading && ready_ == nullptr);
      });
      if (state_ == State::kStopped) {
        return;
      }
    }
    // Taken and filled without the lock, so Stop() and Next() are not held up by a slow read.
    std::shared_ptr<cv::Mat> frame = pool_.Take();
    const bool read = read_(*frame);
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kStopped) {
        return;  // the frame read ahead goes back to the pool
      }
      if (read) {
        ready_ = std::move(frame);
      } else {
        state_ = State::kFailed;
      }
    }
    changed_.notify_all();
  }
}

}  // namespace counter
