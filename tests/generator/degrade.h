// The disturbances of a real camera's picture, laid over a rendered conveyor
// scene without changing its ground truth: blotchy sensor noise and blur
// that break a chicken's colour region into fragments, frames dropped at
// random and in bursts (the video keeps the timestamps of the frames that
// remain, with gaps, as a lossy stream gives them), chicken detections
// missed (a chicken left out of a frame), false chicken-coloured blobs, and
// flicker of the whole picture's brightness. Each is its own setting, off
// at 0; the same seed gives the same disturbances.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "generator/scene.h"

namespace conveyor {

struct Degradation {
  double noise = 0;       // blotch noise, standard deviation in grey levels per channel
  int noiseCell = 6;      // size of a noise blotch in pixels
  double blur = 0;        // Gaussian blur, standard deviation in pixels
  double dropShare = 0;   // share of frames dropped (0 ... 0.9)
  int dropBurst = 1;      // longest run of dropped frames; runs of 1 ... dropBurst
  double missShare = 0;   // share of chickens left out of each frame
  double falseShare = 0;  // share of frames with one false chicken-coloured blob
  double flicker = 0;     // brightness of each frame scaled within 1 +/- flicker

  [[nodiscard]] bool any() const {
    return noise > 0 || blur > 0 || dropShare > 0 || missShare > 0 || falseShare > 0 || flicker > 0;
  }
};

// Which frames of the scene are dropped: about dropShare of them, in runs
// of 1 to dropBurst frames; never the first frame.
[[nodiscard]] std::vector<bool> droppedFrames(const Scene& scene, const Degradation& d);

// Frame `index` of the scene with the disturbances of d that act on one
// frame (all but the dropping).
[[nodiscard]] cv::Mat renderDegraded(const Scene& scene, int index, const Degradation& d);

}  // namespace conveyor
