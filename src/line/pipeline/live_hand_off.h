// The frame loop's live outputs: every LIVE_STREAM_EVERY_N-th annotated
// frame written to the live frame file (outputs::writeLiveFrame) on a
// thread of its own, and the frames that viewers want handed to an
// outputs::FrameViewer (the web page's live view).
//
// A frame that goes to the file and is wanted by viewers too is encoded
// once: the file's JPEG is published to the viewers. A frame only viewers
// want is offered to them as it is, to encode themselves. The file's
// hand-off is bounded (kLiveFrameQueueDepth frames) and loses nothing; a
// viewer never makes the loop wait.
//
// Threads: construction, Hand, EndOfSource and Finish on the frame loop's thread; the
// file is written on the live frame's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "line/live_frame/frame_viewer.h"
#include "line/output_thread/output_thread.h"

namespace pipeline {

// The live frame file's settings (LIVE_STREAM_*).
struct LiveFrameFile {
  bool enabled = false;
  std::string path;
  int64_t everyN = 1;  // at least 1
};

class LiveHandOff {
 public:
  // Starts the live frame's thread when the file is enabled; `viewer` may
  // be null (no viewers) and must outlive the hand-off otherwise.
  LiveHandOff(LiveFrameFile file, outputs::FrameViewer* viewer);
  LiveHandOff(const LiveHandOff&) = delete;
  LiveHandOff& operator=(const LiveHandOff&) = delete;
  // Finish().
  ~LiveHandOff();

  // Hands the annotated frame with this index, which nobody changes any
  // more, to the file and the viewers that want it.
  void Hand(const std::shared_ptr<const cv::Mat>& frame, int64_t frameIndex);

  // At the end of the source: offers the last frame handed over to the
  // viewer, unless the viewer already had it, so that viewers who come
  // later still see the last picture (no more frames are coming to be
  // wanted). Does nothing without a viewer or a frame.
  void EndOfSource();

  // Waits until every frame handed to the file has been written. Safe to
  // repeat.
  void Finish();

 private:
  const LiveFrameFile file_;
  outputs::FrameViewer* const viewer_;
  // The last frame handed over, while a viewer is set, and whether the
  // viewer got it (offered or published).
  std::shared_ptr<const cv::Mat> last_;
  bool lastGiven_ = false;
  std::unique_ptr<outputs::OutputThread> thread_;  // when the file is enabled
};

}  // namespace pipeline
