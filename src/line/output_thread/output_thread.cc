/*
 * A bounded queue drained by one worker thread, plus a pool whose buffers return through a
 * shared_ptr deleter. Submit and run meet at queue_ under mu_ and share one condition variable,
 * each waiting on its own predicate. Finish sets finishing_ and joins; from then on worker_ is not
 * joinable, which sends Submit down its inline path.
 */
#include "line/output_thread/output_thread.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace outputs {

OutputThread::OutputThread(size_t depth) : depth_(std::max<size_t>(depth, 1)) {}

std::unique_ptr<OutputThread> OutputThread::Start(size_t depth, const char* name) {
  std::unique_ptr<OutputThread> output(new OutputThread(depth));
  try {
    // run may begin before worker_ is assigned, so it must not read worker_. The raw pointer holds
    // because the destructor joins first.
    output->worker_ = std::thread([raw = output.get()] { raw->run(); });
    if (name != nullptr) {
      pthread_setname_np(output->worker_.native_handle(), name);
    }
  } catch (const std::system_error&) {
    // No thread: Submit runs the jobs inline.
  }
  return output;
}

OutputThread::~OutputThread() { Finish(); }

void OutputThread::Submit(Job job) {
  if (!worker_.joinable()) {
    job();
    return;
  }
  {
    common::MutexLock lock(mu_);
    changed_.Wait(mu_, [this]() REQUIRES(mu_) { return queue_.size() < depth_; });
    queue_.push_back(std::move(job));
  }
  changed_.NotifyAll();
}

void OutputThread::Finish() {
  if (!worker_.joinable()) {
    return;
  }
  {
    common::MutexLock lock(mu_);
    finishing_ = true;
  }
  changed_.NotifyAll();
  worker_.join();
}

void OutputThread::run() {
  for (;;) {
    Job job;
    {
      common::MutexLock lock(mu_);
      changed_.Wait(mu_, [this]() REQUIRES(mu_) { return !queue_.empty() || finishing_; });
      // Testing the queue rather than finishing_ drains it: with three jobs left at Finish, the
      // loop runs three more times and returns on the fourth.
      if (queue_.empty()) {
        return;  // finishing, and every job has run
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Sent before the job runs, so a blocked Submit gets the freed slot at once.
    changed_.NotifyAll();
    job();
  }
}

FramePool::FramePool(size_t spare) : shelf_(std::make_shared<Shelf>(spare)) {}

std::shared_ptr<cv::Mat> FramePool::Take() {
  cv::Mat buffer;
  {
    common::MutexLock lock(shelf_->mu);
    if (!shelf_->free.empty()) {
      buffer = std::move(shelf_->free.back());
      shelf_->free.pop_back();
    }
  }
  // The deleter keeps the shelf alive, so a buffer may come back after the
  // pool itself is gone.
  return std::shared_ptr<cv::Mat>(new cv::Mat(std::move(buffer)), [shelf = shelf_](cv::Mat* frame) {
    {
      common::MutexLock lock(shelf->mu);
      if (shelf->free.size() < shelf->limit && !frame->empty()) {
        shelf->free.push_back(std::move(*frame));
      }
    }
    // After the move only an empty header is left; with a full shelf this drops the pixels,
    // outside the lock.
    delete frame;
  });
}

size_t FramePool::spare() const {
  common::MutexLock lock(shelf_->mu);
  return shelf_->free.size();
}

}  // namespace outputs
