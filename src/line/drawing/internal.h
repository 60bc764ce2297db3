// Drawing helpers shared by the sources of this module; not part of its
// interface.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "line/drawing/drawing.h"

namespace drawing::internal {

inline constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// v limited to [lo, hi] (lo when lo > hi), for 64-bit inputs such as the
// counting line position.
[[nodiscard]] int ClampToInt(int64_t v, int lo, int hi);

// A line of the overlay: LINE_8, no sub-pixel shift.
void Line(cv::Mat& img, cv::Point p1, cv::Point p2, Color clr, int thickness);

// A rectangle of the overlay, corners in either order: LINE_AA, no sub-pixel
// shift; thickness -1 fills it.
void Rect(cv::Mat& img, cv::Point a, cv::Point b, Color clr, int thickness);

// Text of the overlay: FONT_HERSHEY_SIMPLEX, LINE_8, origin at the left end
// of the baseline.
void Text(cv::Mat& img, const std::string& text, cv::Point origin, double scale,
          const cv::Scalar& clr, int thickness);
inline void Text(cv::Mat& img, const std::string& text, cv::Point origin, double scale, Color clr,
                 int thickness) {
  Text(img, text, origin, scale, ToScalar(clr), thickness);
}

// Width and height of text as Text draws it; the baseline is left out.
[[nodiscard]] cv::Size TextSize(const std::string& text, double scale, int thickness);

}  // namespace drawing::internal
