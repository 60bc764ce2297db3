// The live annotated view for the web page's viewers, as JPEG in memory.
//
// LiveView is the frame loop's outputs::FrameViewer while the page is on.
// The loop offers every LIVE_STREAM_EVERY_N-th annotated frame while at
// least one viewer is connected (Wanted() tells it, for the price of one
// atomic load). Offer() never waits: it puts the frame in a one-frame slot,
// replacing a frame the encoder has not taken yet, and returns. The
// encoder thread turns the slot's frame into a JPEG (the service's encoder,
// outputs::EncodeJpegBGR, at quality 80) and publishes it; each
// viewer waits for a JPEG newer than the one it sent last. One encoding
// serves every viewer, a viewer that is slow to send skips the JPEGs it
// missed, and a viewer holds one JPEG at a time, so neither the loop nor
// other viewers wait for it and its memory stays bounded.
//
// Threads: one encoder thread, started by the constructor and joined by
// Stop() or the destructor. Offer and Wanted from the frame loop; Join and
// WaitNewer from any number of viewer threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "line/live_frame/frame_viewer.h"
#include "shared/common/mutex.h"

namespace web {

class LiveView final : public outputs::FrameViewer {
 public:
  // A published JPEG; seq rises by one with each one (0: none yet); at:
  // when it was published (monotonic clock).
  struct Jpeg {
    std::shared_ptr<const std::vector<unsigned char>> bytes;
    uint64_t seq = 0;
    std::chrono::steady_clock::time_point at{};
  };

  // A viewer's place; while it exists the loop offers frames. Move-only.
  class Ticket {
   public:
    explicit Ticket(LiveView* view) : view_(view) {}
    Ticket(Ticket&& other) noexcept : view_(std::exchange(other.view_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    LiveView* view_;
  };

  // Turns a frame into the bytes of one image; false when it cannot.
  using Encoder = std::function<bool(const cv::Mat& frame, std::vector<unsigned char>& out)>;

  // The quality of the JPEGs the view encodes itself (the live frame file's,
  // published in their place, keep the file's quality).
  static constexpr int kJpegQuality = 80;

  // everyN: the loop's frames between two offers (at least 1); maxViewers:
  // viewers at a time (Join refuses more); encode: empty for the service's
  // JPEG encoder at kJpegQuality.
  LiveView(int64_t everyN, int maxViewers, Encoder encode = {});
  ~LiveView() override;  // Stop()
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // Whether the loop should offer the frame with this index.
  [[nodiscard]] bool Wanted(int64_t frameIndex) const override {
    return viewers_.load(std::memory_order_relaxed) > 0 && frameIndex % everyN_ == 0;
  }

  // Hands a frame (8-bit BGR) to the encoder; never waits for it.
  void Offer(std::shared_ptr<const cv::Mat> frame) override EXCLUDES(mu_);

  // Publishes a JPEG that was encoded elsewhere (the live frame file's), in
  // place of an Offer; empty bytes are ignored. Never waits for a viewer.
  void PublishEncoded(std::shared_ptr<const std::vector<unsigned char>> jpeg) override
      EXCLUDES(mu_);

  // A ticket, or nullopt when maxViewers are connected or after Stop.
  [[nodiscard]] std::optional<Ticket> Join();

  // The first JPEG with a seq above `seen`, waiting up to `timeout`; the
  // latest one (maybe not newer, maybe none) when the time runs out or
  // after Stop.
  [[nodiscard]] Jpeg WaitNewer(uint64_t seen, std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // The latest JPEG (bytes null when there is none).
  [[nodiscard]] Jpeg Latest() const EXCLUDES(mu_);

  [[nodiscard]] int Viewers() const { return viewers_.load(); }
  [[nodiscard]] bool Stopped() const { return stopped_.load(); }

  // Ends the encoder and wakes every waiting viewer. A second call does nothing.
  void Stop() EXCLUDES(mu_);

 private:
  void encodeLoop() EXCLUDES(mu_);

  // Fixed after construction.
  const int64_t everyN_;
  const int maxViewers_;
  const Encoder encode_;

  std::atomic<int> viewers_{0};
  std::atomic<bool> stopped_{false};

  mutable common::Mutex mu_;
  common::CondVar frameReady_;  // a frame is in pending_, or stop
  common::CondVar jpegReady_;   // latest_ changed, or stop
  std::shared_ptr<const cv::Mat> pending_ GUARDED_BY(mu_);
  Jpeg latest_ GUARDED_BY(mu_);
  std::thread encoder_;
};

}  // namespace web
