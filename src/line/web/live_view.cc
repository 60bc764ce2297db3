/*
 * Passes frames from the loop to one encoder thread and its JPEGs on to the waiting viewers. Offer
 * fills pending_, encodeLoop empties it and publishes into latest_, and WaitNewer wakes on the
 * higher seq; PublishEncoded writes latest_ directly. Both slots are guarded by mu_, while the
 * viewer count and the stop flag are atomics.
 */
#include "line/web/live_view.h"

#include <pthread.h>

#include "line/live_frame/jpeg_encode.h"

namespace web {

// A moved-from ticket holds null and gives nothing back, so each place is released once. The view
// must outlive its tickets.
LiveView::Ticket::~Ticket() {
  if (view_ != nullptr) {
    view_->viewers_.fetch_sub(1);
  }
}

namespace {

bool encodeJPEG(const cv::Mat& frame, std::vector<unsigned char>& out) {
  return outputs::EncodeJpegBGR(frame, out, LiveView::kJpegQuality);
}

}  // namespace

LiveView::LiveView(int64_t everyN, int maxViewers, Encoder encode)
    : everyN_(everyN < 1 ? 1 : everyN),
      maxViewers_(maxViewers),
      encode_(encode ? std::move(encode) : Encoder(encodeJPEG)) {
  // Started in the body, once the members the thread uses are initialised. The lower bound on
  // everyN_ keeps Wanted from dividing by zero.
  encoder_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "web-jpeg");
    encodeLoop();
  });
}

LiveView::~LiveView() { Stop(); }

void LiveView::Offer(std::shared_ptr<const cv::Mat> frame) {
  {
    common::MutexLock lock(mu_);
    pending_ = std::move(frame);  // a frame not yet taken is dropped: the viewers want the newest
  }
  frameReady_.NotifyOne();
}

void LiveView::PublishEncoded(std::shared_ptr<const std::vector<unsigned char>> jpeg) {
  if (!jpeg || jpeg->empty()) {
    return;
  }
  {
    common::MutexLock lock(mu_);
    latest_.bytes = std::move(jpeg);
    ++latest_.seq;
    latest_.at = std::chrono::steady_clock::now();
  }
  jpegReady_.NotifyAll();
}

std::optional<LiveView::Ticket> LiveView::Join() {
  int n = viewers_.load();
  do {
    if (n >= maxViewers_ || stopped_.load()) {
      // A failed exchange reloads `n`, so the limit is tested again. With a limit of 4 and 3
      // connected, two simultaneous joins admit one.
      return std::nullopt;
    }
  } while (!viewers_.compare_exchange_weak(n, n + 1));
  return Ticket(this);
}

LiveView::Jpeg LiveView::WaitNewer(uint64_t seen, std::chrono::milliseconds timeout) {
  common::MutexLock lock(mu_);
  jpegReady_.WaitFor(mu_, timeout,
                     [&]() REQUIRES(mu_) { return latest_.seq > seen || stopped_.load(); });
  return latest_;
}

LiveView::Jpeg LiveView::Latest() const {
  common::MutexLock lock(mu_);
  return latest_;
}

void LiveView::Stop() {
  {
    common::MutexLock lock(mu_);
    // The flag is set under mu_, so a waiter cannot miss it between testing its condition and
    // going to sleep.
    if (stopped_.exchange(true)) {
      return;
    }
  }
  frameReady_.NotifyAll();
  jpegReady_.NotifyAll();
  if (encoder_.joinable()) {
    // Stop must not be called from within the encoder callback, as the thread would then join
    // itself.
    encoder_.join();
  }
}

void LiveView::encodeLoop() {
  for (;;) {
    std::shared_ptr<const cv::Mat> frame;
    {
      common::MutexLock lock(mu_);
      frameReady_.Wait(mu_, [&]() REQUIRES(mu_) { return pending_ != nullptr || stopped_.load(); });
      if (stopped_.load()) {
        pending_.reset();
        return;
      }
      // The move leaves pending_ null, so the same frame is not taken twice.
      frame = std::move(pending_);
    }
    // A fresh buffer for each frame, since viewers may still hold the previous one.
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    // Runs without mu_, so that Offer is not held up while a frame is encoded.
    const bool encoded = encode_(*frame, *bytes);
    frame.reset();  // the buffer goes back to the loop's pool before the viewers send
    if (!encoded) {
      // A failed frame leaves latest_ and its seq as they were, and no viewer is woken.
      continue;
    }
    {
      common::MutexLock lock(mu_);
      latest_.bytes = std::move(bytes);
      ++latest_.seq;
      latest_.at = std::chrono::steady_clock::now();
    }
    jpegReady_.NotifyAll();
  }
}

}  // namespace web
