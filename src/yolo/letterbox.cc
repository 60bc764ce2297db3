/*
 * Fits a frame into a grey square, keeping its aspect ratio up to whole pixels; letterboxImage
 * relies on a geometry computed for the same frame size and imgSz.
 */
#include "yolo/letterbox.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "common/strfmt.h"

namespace yolo {

common::Result<LetterboxGeometry> letterboxGeometry(int h0, int w0, int imgSz) {
  LetterboxGeometry g;
  g.scale = std::min(static_cast<double>(imgSz) / h0, static_cast<double>(imgSz) / w0);
  g.nw = static_cast<int>(g.scale * w0);
  g.nh = static_cast<int>(g.scale * h0);
  // Truncation can reach zero: a 2000x1 frame at imgSz 640 has scale 0.32, so nh is 0.
  if (g.nw < 1 || g.nh < 1) {
    return common::Fail(common::Sprintf("yolo: frame of %dx%d letterboxes to an empty %dx%d image",
                                        w0, h0, g.nw, g.nh),
                        common::ErrorKind::kInvalid);
  }
  g.dx = (imgSz - g.nw) / 2;
  // A 1280x720 frame at imgSz 640 gives nh 360 and dy 140.
  g.dy = (imgSz - g.nh) / 2;
  return g;
}

cv::Mat letterboxImage(const cv::Mat& bgr, int imgSz, const LetterboxGeometry& g) {
  cv::Mat resized;
  cv::resize(bgr, resized, cv::Size(g.nw, g.nh), 0, 0, cv::INTER_LINEAR);

  cv::Mat boxed(imgSz, imgSz, CV_8UC3);
  boxed.setTo(cv::Scalar(114, 114, 114, 0));
  {
    cv::Mat view = boxed(cv::Rect(g.dx, g.dy, g.nw, g.nh));
    // The view shares boxed's pixels, so this copy fills the square itself.
    resized.copyTo(view);
  }

  cv::Mat rgb;
  cv::cvtColor(boxed, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

}  // namespace yolo
