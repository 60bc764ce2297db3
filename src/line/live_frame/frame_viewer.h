// Viewers of the annotated frames beside the live frame file: the door
// through which the frame loop hands frames to whoever watches them live
// (the web page's live view implements it; the service connects the two).
//
// For every frame the loop asks Wanted(); a wanted frame goes either as
// the frame itself (Offer), for the viewer to encode, or, when the live
// frame file is written from the same frame, as the JPEG made for the file
// (PublishEncoded), so that no frame is encoded twice. Neither call may
// wait for a viewer: the loop never slows down for one.
//
// Threads: Wanted and Offer are called on the frame loop's thread,
// PublishEncoded on the live frame's output thread; an implementation takes
// calls from both at once.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace outputs {

class FrameViewer {
 public:
  virtual ~FrameViewer() = default;

  // Whether anyone wants the frame with this index (cheap; called for every
  // frame).
  [[nodiscard]] virtual bool Wanted(int64_t frameIndex) const = 0;

  // Takes an annotated 8-bit BGR frame, which nobody changes any more.
  virtual void Offer(std::shared_ptr<const cv::Mat> frame) = 0;

  // Takes the JPEG of a wanted frame, encoded for the live frame file;
  // empty bytes (an encoding that failed) are ignored.
  virtual void PublishEncoded(std::shared_ptr<const std::vector<unsigned char>> jpeg) = 0;
};

}  // namespace outputs
