// Inside the yolo module (used by the detector, its tests and benchmarks):
// the letterbox that fits a frame into the model's square input.
#pragma once

#include <opencv2/core/mat.hpp>

#include "shared/common/error.h"

namespace yolo {

// Where a frame of h0 x w0 lands in an imgSz x imgSz input.
struct LetterboxGeometry {
  double scale = 0;  // min(imgSz / h0, imgSz / w0)
  int nw = 0;        // scale * w0, truncated
  int nh = 0;        // scale * h0, truncated
  int dx = 0;        // (imgSz - nw) / 2, truncated: an odd pixel goes right
  int dy = 0;        // (imgSz - nh) / 2, truncated: an odd pixel goes to the bottom
};

// The geometry for a frame of h0 rows and w0 columns (both at least 1).
// Fails with "yolo: frame of WxH letterboxes to an empty NWxNH image" when
// either side of the resized frame comes out below one pixel.
[[nodiscard]] common::Result<LetterboxGeometry> letterboxGeometry(int h0, int w0, int imgSz);

// The model input for `bgr` (8-bit, 3 channels): the frame resized to nw x nh
// (bilinear), placed at (dx, dy) on an imgSz x imgSz image filled with 114 in
// every channel, converted to RGB. The result is continuous: imgSz x imgSz x 3
// bytes, rows top to bottom, pixels R, G, B. May throw cv::Exception.
cv::Mat letterboxImage(const cv::Mat& bgr, int imgSz, const LetterboxGeometry& geometry);

// The working images of a letterbox, kept by a caller that letterboxes frame
// after frame so that no frame allocates them again.
struct LetterboxBuffers {
  cv::Mat boxed;  // BGR, imgSz x imgSz
  cv::Mat rgb;    // the result
};

// letterboxImage into `buffers` (whose memory is reused when the sizes
// match); returns buffers.rgb, valid until the next call with them.
const cv::Mat& letterboxInto(const cv::Mat& bgr, int imgSz, const LetterboxGeometry& geometry,
                             LetterboxBuffers& buffers);

}  // namespace yolo
