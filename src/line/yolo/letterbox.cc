/*
 * Fits a frame into the model's square input without changing its proportions beyond rounding. The
 * geometry comes first and must have succeeded, because its offsets and sizes choose the rectangle
 * that letterboxInto fills.
 */
#include "line/yolo/letterbox.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "shared/common/strfmt.h"

namespace yolo {

common::Result<LetterboxGeometry> letterboxGeometry(int h0, int w0, int imgSz) {
  LetterboxGeometry g;
  // The smaller ratio makes both sides fit: 640 x 480 into 320 gives min(0.667, 0.5) = 0.5, so 320
  // x 240 with dy = 40.
  g.scale = std::min(static_cast<double>(imgSz) / h0, static_cast<double>(imgSz) / w0);
  g.nw = static_cast<int>(g.scale * w0);
  g.nh = static_cast<int>(g.scale * h0);
  if (g.nw < 1 || g.nh < 1) {
    return common::Fail(common::Sprintf("yolo: frame of %dx%d letterboxes to an empty %dx%d image",
                                        w0, h0, g.nw, g.nh),
                        common::ErrorKind::kInvalid);
  }
  g.dx = (imgSz - g.nw) / 2;
  g.dy = (imgSz - g.nh) / 2;
  return g;
}

cv::Mat letterboxImage(const cv::Mat& bgr, int imgSz, const LetterboxGeometry& g) {
  LetterboxBuffers buffers;
  return letterboxInto(bgr, imgSz, g, buffers);
}

const cv::Mat& letterboxInto(const cv::Mat& bgr, int imgSz, const LetterboxGeometry& g,
                             LetterboxBuffers& buffers) {
  cv::Mat& boxed = buffers.boxed;
  boxed.create(imgSz, imgSz, CV_8UC3);
  boxed.setTo(cv::Scalar(114, 114, 114, 0));
  {
    // The resized frame is written straight into its place on the padding.
    cv::Mat view = boxed(cv::Rect(g.dx, g.dy, g.nw, g.nh));
    // view already has the requested size and type, so resize writes into boxed's memory;
    // otherwise it would allocate a separate image and leave only padding.
    cv::resize(bgr, view, view.size(), 0, 0, cv::INTER_LINEAR);
  }
  cv::cvtColor(boxed, buffers.rgb, cv::COLOR_BGR2RGB);
  return buffers.rgb;
}

}  // namespace yolo
