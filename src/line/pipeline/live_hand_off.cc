/*
 * Decides on the caller's thread where each frame goes, and leaves encoding for the file to a
 * queued job. That job holds its own share of the frame and a copy of the path. The last frame is
 * also kept while a viewer is set, so the end of the source can still deliver it.
 */
#include "line/pipeline/live_hand_off.h"

#include <utility>
#include <vector>

#include "line/live_frame/live_frame.h"
#include "line/pipeline/queue_depths.h"
#include "line/pipeline/stage_timers.h"

namespace pipeline {

LiveHandOff::LiveHandOff(LiveFrameFile file, outputs::FrameViewer* viewer)
    : file_(std::move(file)), viewer_(viewer) {
  if (file_.enabled) {
    thread_ = outputs::OutputThread::Start(kLiveFrameQueueDepth, "live-frame");
  }
}

LiveHandOff::~LiveHandOff() { Finish(); }

void LiveHandOff::Hand(const std::shared_ptr<const cv::Mat>& frame, int64_t frameIndex) {
  // The viewers want the same frames as the live frame file: with the file
  // on, its JPEG serves them too, and nothing is encoded twice.
  const bool viewersWant = viewer_ != nullptr && viewer_->Wanted(frameIndex);
  if (viewer_ != nullptr) {
    last_ = frame;
    lastGiven_ = viewersWant;
  }
  // With everyN 3, frames 0, 3 and 6 go to the file; a viewer wanting frame 4 gets it through
  // Offer.
  if (file_.enabled && frameIndex % file_.everyN == 0) {
    PIPELINE_STAGE(kLiveFrame);
    thread_->Submit([frame, path = file_.path, view = viewersWant ? viewer_ : nullptr] {
      PIPELINE_STAGE(kLiveThread);
      if (view == nullptr) {
        outputs::writeLiveFrame(*frame, path);
        return;
      }
      auto encoded = std::make_shared<std::vector<uchar>>();
      outputs::writeLiveFrame(*frame, path, *encoded);
      view->PublishEncoded(std::move(encoded));
    });
  } else if (viewersWant) {
    PIPELINE_STAGE(kLiveFrame);
    viewer_->Offer(frame);
  }
}

void LiveHandOff::EndOfSource() {
  if (viewer_ == nullptr || last_ == nullptr || lastGiven_) {
    return;
  }
  viewer_->Offer(last_);
  // Marks the frame as given, so a repeated call offers nothing.
  lastGiven_ = true;
}

void LiveHandOff::Finish() {
  if (thread_) {
    thread_->Finish();
  }
}

}  // namespace pipeline
