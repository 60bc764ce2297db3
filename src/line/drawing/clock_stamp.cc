/*
 * Formats a moment as local time with one decimal and paints it on a panel whose position is
 * worked out backwards from the frame's bottom right corner. The text is measured first, so its
 * right end stays put whatever its width.
 */
#include "line/drawing/clock_stamp.h"

#include <exception>
#include <opencv2/imgproc.hpp>

#include "line/drawing/internal.h"
#include "line/drawing/primitives.h"
#include "shared/common/strfmt.h"

namespace drawing {
namespace {

using internal::Text;
using internal::TextSize;

constexpr double kScale = 0.6;
constexpr int kThickness = 1;
constexpr int kMargin = 8;  // from the frame's right and bottom edges
constexpr int kPad = 5;     // around the text inside its panel
constexpr Color cStampText{255, 255, 255, 255};

}  // namespace

std::string ClockStampText(common::TimePoint t) {
  const auto sinceEpoch = t.time_since_epoch();
  // Adding 1000 before the second remainder keeps the result in 0 to 999 for moments before the
  // epoch too: -1 gives 999, then 9. Dividing truncates, so 399 gives 3.
  const auto tenths =
      (std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000 + 1000) %
      1000 / 100;
  return common::FormatLocalDateTime(t) + common::Sprintf(".%lld", static_cast<long long>(tenths));
}

void DrawClockStamp(cv::Mat& img, int w, int h, common::TimePoint t) {
  try {
    const std::string text = ClockStampText(t);
    const cv::Size size = TextSize(text, kScale, kThickness);
    const int x = w - kMargin - size.width;
    const int baseline = h - kMargin - kPad;
    // For a 1280 by 720 frame the text ends at x 1272 on baseline 707, and the panel's right and
    // bottom edges are at 1277 and 713.
    OverlayRect(img, x - kPad, baseline - size.height - kPad, w - kMargin + kPad,
                baseline + kPad + 2, cPanel, 0.85);
    Text(img, text, {x, baseline}, kScale, cStampText, kThickness);
  } catch (const std::exception&) {
    // The frame keeps what was drawn so far.
  }
}

}  // namespace drawing
