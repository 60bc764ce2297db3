/*
 * Applies one camera fault to a single frame, picked by the kind string and limited to the
 * disturbance's stretch of time. DefaultAmount doubles as the test for a known kind, so an empty
 * or unknown one leaves the frame untouched.
 */
#include "generator/camera_disturbance.h"

#include <opencv2/imgproc.hpp>

namespace conveyor {

const char* DisturbanceKinds() { return "shift, rotate, blur, darken, cover"; }

std::optional<double> DefaultAmount(const std::string& kind) {
  if (kind == "shift") return 12;
  if (kind == "rotate") return 3;
  if (kind == "blur") return 4;
  if (kind == "darken") return 0.45;
  if (kind == "cover") return 0.45;
  return std::nullopt;
}

void ApplyDisturbance(const Disturbance& d, int index, double fps, cv::Mat& frame) {
  const double t = index / fps;
  const std::optional<double> fallback = DefaultAmount(d.kind);
  // The end is exclusive: at 15 fps, 6 s to 14 s changes frames 90 to 209.
  if (!fallback || t < d.fromSec || t >= d.toSec) {
    return;
  }
  const double amount = d.amount > 0 ? d.amount : *fallback;
  const cv::Point2f centre(frame.cols / 2.0F, frame.rows / 2.0F);
  cv::Mat out;
  if (d.kind == "shift") {
    // The picture also moves down by half the amount: 12 gives 12 px right and 6 px down.
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, amount, 0, 1, amount / 2);
    cv::warpAffine(frame, out, m, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  } else if (d.kind == "rotate") {
    cv::warpAffine(frame, out, cv::getRotationMatrix2D(centre, amount, 1.0), frame.size(),
                   cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  } else if (d.kind == "blur") {
    cv::GaussianBlur(frame, out, cv::Size(), amount);
  } else if (d.kind == "darken") {
    frame.convertTo(out, -1, amount, 0);
  } else {
    // Shares the pixels of frame, so the rectangle is drawn straight into it.
    out = frame;
    const int w = static_cast<int>(frame.cols * std::min(1.0, amount));
    cv::rectangle(out, cv::Rect(0, 0, w, frame.rows), cv::Scalar(22, 24, 26), cv::FILLED);
  }
  frame = out;
}

}  // namespace conveyor
