// Palette helpers, translucent panels, labels and the local time text.
#include "line/drawing/primitives.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "line/drawing/internal.h"
#include "shared/common/timefmt.h"

namespace drawing {

namespace internal {

int ClampToInt(int64_t v, int lo, int hi) {
  return static_cast<int>(std::max<int64_t>(lo, std::min<int64_t>(hi, v)));
}

void Line(cv::Mat& img, cv::Point p1, cv::Point p2, Color clr, int thickness) {
  cv::line(img, p1, p2, ToScalar(clr), thickness, cv::LINE_8, 0);
}

void Rect(cv::Mat& img, cv::Point a, cv::Point b, Color clr, int thickness) {
  const cv::Point topLeft(std::min(a.x, b.x), std::min(a.y, b.y));
  const cv::Point bottomRight(std::max(a.x, b.x), std::max(a.y, b.y));
  cv::rectangle(img, topLeft, bottomRight, ToScalar(clr), thickness, cv::LINE_AA, 0);
}

void Text(cv::Mat& img, const std::string& text, cv::Point origin, double scale,
          const cv::Scalar& clr, int thickness) {
  cv::putText(img, text, origin, kFont, scale, clr, thickness, cv::LINE_8, false);
}

cv::Size TextSize(const std::string& text, double scale, int thickness) {
  int baseline = 0;
  return cv::getTextSize(text, kFont, scale, thickness, &baseline);
}

}  // namespace internal

int clampI(int v, int lo, int hi) { return std::max(lo, std::min(hi, v)); }

namespace {

// A plain patch of the colour, for blending. The status display blends the
// same few sizes and colours into every frame, and filling a 3-channel patch
// costs more than the blend itself, so the last few patches are kept (per
// thread: each drawing thread has its own).
const cv::Mat& plainPatch(cv::Size size, Color clr) {
  struct Entry {
    cv::Size size;
    Color clr{};
    cv::Mat patch;
  };
  thread_local std::array<Entry, 8> kept;
  thread_local size_t nextSlot = 0;
  for (const Entry& e : kept) {
    if (!e.patch.empty() && e.size == size && e.clr == clr) {
      return e.patch;
    }
  }
  Entry& e = kept[nextSlot];
  nextSlot = (nextSlot + 1) % kept.size();
  e.size = size;
  e.clr = clr;
  e.patch = cv::Mat(size, CV_8UC3, cv::Scalar(clr.B, clr.G, clr.R, 0));
  return e.patch;
}

}  // namespace

std::string NowStr() { return common::FormatLocalDateTime(std::chrono::system_clock::now()); }

void OverlayRect(cv::Mat& img, int x1, int y1, int x2, int y2, Color clr, double alpha) {
  try {
    // 1. Clip to the image; the corners keep their order.
    x1 = clampI(x1, 0, img.cols);
    x2 = clampI(x2, 0, img.cols);
    y1 = clampI(y1, 0, img.rows);
    y2 = clampI(y2, 0, img.rows);
    if (x2 <= x1 || y2 <= y1) {
      return;
    }
    // 2. Blend a plain patch of the colour (alpha byte left out) into the
    //    region, written back through the view.
    cv::Mat view = img(cv::Rect(x1, y1, x2 - x1, y2 - y1));
    cv::addWeighted(plainPatch(view.size(), clr), alpha, view, 1.0 - alpha, 0.0, view, -1);
  } catch (const std::exception&) {
    // A frame OpenCV cannot blend (wrong type) is left as it is.
  }
}

void DrawPill(cv::Mat& img, const std::string& text, int x, int y, Color bg) {
  constexpr double kScale = 0.45;
  constexpr int kThickness = 1;
  try {
    const cv::Size size = internal::TextSize(text, kScale, kThickness);
    const cv::Point topLeft(x, y - size.height - 4);
    const cv::Point bottomRight(x + size.width + 12, y + 3);
    internal::Rect(img, topLeft, bottomRight, bg, -1);
    internal::Rect(img, topLeft, bottomRight, cBorder, 1);
    internal::Text(img, text, {x + 6, y}, kScale, cText, kThickness);
  } catch (const std::exception&) {
    // Nothing to report: the label is simply incomplete.
  }
}

}  // namespace drawing
