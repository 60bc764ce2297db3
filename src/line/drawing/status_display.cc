// The status display: counting line, large count, status bar, footer,
// floating markers and the new-batch banner.
#include "line/drawing/status_display.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "line/drawing/internal.h"
#include "shared/common/strfmt.h"

namespace drawing {
namespace {

using internal::Line;
using internal::Rect;
using internal::Text;
using internal::TextSize;

// Every element of the line and the count lies within this distance of the
// line, so a line further outside the frame than this draws nothing visible.
// Keeping x in range spares OpenCV coordinates near the int limits.
constexpr int kLineMargin = 1 << 16;

int drawableLineX(const cv::Mat& img, int64_t lineX) {
  return internal::ClampToInt(lineX, -kLineMargin, img.cols + kLineMargin);
}

// Counting line.
constexpr int kGlowOffsets[] = {14, 9, 5};
constexpr int kGlowReach = 14;  // the largest offset
constexpr int kDashPeriod = 30;
constexpr int kDashLength = 18;
constexpr int kLinePulseMax = 12;

// Weight of the glow lines: 0.12 at pulse 0 up to 0.30 at the full pulse.
double glowAlpha(int pulse) {
  const double strength = std::clamp(pulse, 0, kLinePulseMax) / double{kLinePulseMax};
  return 0.12 + 0.18 * strength;
}

// Draws the six glow lines of the line at x (frame height h) onto a copy of
// the strip they cover and blends that copy back with weight alpha; pixels
// off the glow lines blend with themselves and stay as they were.
void drawGlow(cv::Mat& img, int x, int h, double alpha) {
  const int stripX1 = internal::ClampToInt(int64_t{x} - kGlowReach, 0, img.cols);
  const int stripX2 = internal::ClampToInt(int64_t{x} + kGlowReach + 1, 0, img.cols);
  const int stripY1 = internal::ClampToInt(std::min(0, h), 0, img.rows);
  const int stripY2 = internal::ClampToInt(int64_t{std::max(0, h)} + 1, 0, img.rows);
  if (stripX2 <= stripX1 || stripY2 <= stripY1) {
    return;
  }
  cv::Mat view = img(cv::Rect(stripX1, stripY1, stripX2 - stripX1, stripY2 - stripY1));
  thread_local cv::Mat glow;  // kept: the strip has the same size on every frame
  view.copyTo(glow);
  // The same lines as on the frame, in the strip's coordinates.
  const int top = -stripY1;
  const int bottom = h - stripY1;
  for (int offset : kGlowOffsets) {
    for (int gx : {x - offset, x + offset}) {
      Line(glow, {gx - stripX1, top}, {gx - stripX1, bottom}, cLineGlow, 1);
    }
  }
  cv::addWeighted(glow, alpha, view, 1.0 - alpha, 0.0, view, -1);
}

// Hero count.
constexpr double kHeroScale = 1.6;
constexpr double kHeroBoost = 0.35;
constexpr int kCountPulseMax = 15;
constexpr int kHeroThickness = 3;
constexpr int kHeroPad = 14;

// Status bar.
constexpr int kBarH = 52;
constexpr int kCaptionY = 20;
constexpr int kValueY = 44;
constexpr double kCaptionScale = 0.45;

struct HudColumn {
  int x;
  const char* caption;
  std::string value;
  Color colour;
  double scale;
  int thickness;
};

// Markers.
constexpr int64_t kPopupLife = 20;  // frames after birth a marker is still drawn
constexpr double kPopupRise = 1.8;  // pixels per frame

// Banner.
constexpr double kBannerScale = 0.8;
constexpr int kBannerThickness = 2;

}  // namespace

void DrawCountingLine(cv::Mat& img, int64_t lineX, int h, int pulse) {
  try {
    const int x = drawableLineX(img, lineX);
    // 1. Glow lines beside the line, stronger while the pulse runs.
    drawGlow(img, x, h, glowAlpha(pulse));
    // 2. Dashes; those starting below the frame would be clipped away anyway.
    for (int y = 0; y < h && y < img.rows; y += kDashPeriod) {
      Line(img, {x, y}, {x, std::min(y + kDashLength, h)}, cLineCore, 2);
    }
    // 3. Caption.
    Text(img, "COUNT LINE", {x - 46, 24}, 0.42, cLineCore, 1);
  } catch (const std::exception&) {
    // The frame keeps what was drawn so far.
  }
}

void DrawHeroCount(cv::Mat& img, int64_t lineX, int h, int64_t count, int pulse) {
  try {
    DrawHeroCountAt(img, drawableLineX(img, lineX), h / 2, count, pulse);
  } catch (const std::exception&) {
    // The frame keeps what was drawn so far.
  }
}

void DrawHeroCountAt(cv::Mat& img, int x, int y, int64_t count, int pulse) {
  try {
    // 1. Text and scale: the count pulse enlarges the digits.
    const std::string text = common::Sprintf("%lld", static_cast<long long>(count));
    const double boost = kHeroBoost * pulse / kCountPulseMax;
    const double scale = kHeroScale + boost;
    const cv::Size size = TextSize(text, scale, kHeroThickness);
    // 2. Centred on (x, y) (integer halves).
    const int tx = x - size.width / 2;
    const int ty = y + size.height / 2;
    // 3. Translucent box, its outline and the digits.
    const cv::Point topLeft(tx - kHeroPad, ty - size.height - kHeroPad);
    const cv::Point bottomRight(tx + size.width + kHeroPad, ty + 7);
    OverlayRect(img, topLeft.x, topLeft.y, bottomRight.x, bottomRight.y, cPanel, 0.78);
    Rect(img, topLeft, bottomRight, cLineCore, 2);
    Text(img, text, {tx, ty}, scale, cGreen, kHeroThickness);
  } catch (const std::exception&) {
    // The frame keeps what was drawn so far.
  }
}

void DrawHUD(cv::Mat& img, int w, int64_t batchNum, int64_t batchCount, int64_t totalAyam,
             double elapsedSec, double rate, const std::string& cameraID) {
  try {
    // 1. Bar and its bottom line.
    OverlayRect(img, 0, 0, w, kBarH, cPanel, 0.72);
    Line(img, {0, kBarH}, {w, kBarH}, cBorder, 1);
    // 2. Five columns, caption above value.
    const HudColumn columns[] = {
        {16, "BATCH",
         batchNum > 0 ? common::Sprintf("%lld", static_cast<long long>(batchNum)) : "--", cAccent,
         0.9, 2},
        {100, "COUNT", common::Sprintf("%lld", static_cast<long long>(batchCount)), cGreen, 0.9, 2},
        {190, "TOTAL", common::Sprintf("%lld", static_cast<long long>(totalAyam)), cText, 0.7, 1},
        {280, "UPTIME", common::Sprintf("%.1fh", elapsedSec / 3600.0), cText, 0.7, 1},
        {380, "RATE", common::Sprintf("%.1f/min", rate), cAccent, 0.7, 1},
    };
    for (const HudColumn& c : columns) {
      Text(img, c.caption, {c.x, kCaptionY}, kCaptionScale, cMuted, 1);
      Text(img, c.value, {c.x, kValueY}, c.scale, c.colour, c.thickness);
    }
    // 3. Camera name at the right end.
    Text(img, "CAM " + cameraID, {w - 180, kCaptionY}, kCaptionScale, cMuted, 1);
  } catch (const std::exception&) {
    // The frame keeps what was drawn so far.
  }
}

void DrawFooter(cv::Mat& img, int w, int h, int64_t frameIdx, const std::string& liveTag) {
  try {
    OverlayRect(img, 0, h - 28, w, h, cPanel, 0.55);
    const std::string text =
        common::Sprintf("%s | Frame %lld", liveTag.c_str(), static_cast<long long>(frameIdx));
    Text(img, text, {12, h - 9}, 0.45, cMuted, 1);
  } catch (const std::exception&) {
    // The frame keeps what was drawn so far.
  }
}

std::vector<Popup> DrawPopups(cv::Mat& img, const std::vector<Popup>& popups, int64_t frameIdx) {
  std::vector<Popup> kept;
  kept.reserve(popups.size());
  for (const Popup& p : popups) {
    // 1. Age; markers past their life are dropped.
    const int64_t age = frameIdx - p.Born;
    if (age > kPopupLife) {
      continue;
    }
    kept.push_back(p);
    // 2. Rise and fade toward black. Computed in double and handed over as a
    //    scalar, so that a marker from a later frame (negative age) cannot
    //    overflow a coordinate or a colour byte.
    const double fade = 1.0 - static_cast<double>(age) / kPopupLife;
    const double rise = std::trunc(kPopupRise * static_cast<double>(age));
    const int yy = static_cast<int>(std::clamp(p.Y - rise, -1e9, 1e9));
    const cv::Scalar colour(std::trunc(cGreen.B * fade), std::trunc(cGreen.G * fade),
                            std::trunc(cGreen.R * fade), 255);
    try {
      Text(img, p.Text, {p.X, yy}, 0.7, colour, 2);
    } catch (const std::exception&) {
      // The marker stays alive even if this frame could not show it.
    }
  }
  return kept;
}

void DrawBatchBanner(cv::Mat& img, int w, int64_t batchNum, int pulse) {
  if (pulse <= 0) {
    return;
  }
  try {
    // 1. Text and its size.
    const std::string text = common::Sprintf("NEW BATCH %lld", static_cast<long long>(batchNum));
    const cv::Size size = TextSize(text, kBannerScale, kBannerThickness);
    // 2. Box 10 pixels below the status bar, centred (each half truncated).
    const int tx = w / 2 - size.width / 2;
    const cv::Point topLeft(tx - 16, 62);
    const cv::Point bottomRight(w / 2 + size.width / 2 + 16, size.height + 82);
    OverlayRect(img, topLeft.x, topLeft.y, bottomRight.x, bottomRight.y, cPanel, 0.7);
    Rect(img, topLeft, bottomRight, cAccent, 2);
    // 3. Text.
    Text(img, text, {tx, size.height + 66}, kBannerScale, cAccent, kBannerThickness);
  } catch (const std::exception&) {
    // The frame keeps what was drawn so far.
  }
}

}  // namespace drawing

namespace drawing {
namespace {

// The part of the line through start and end that lies inside img, as
// integer end points (upper end first); false when it misses the frame.
bool visibleSegment(const cv::Mat& img, const counting_line::CountingLine& line, cv::Point& a,
                    cv::Point& b) {
  const double dx = line.end.x - line.start.x;
  const double dy = line.end.y - line.start.y;
  const double length = std::hypot(dx, dy);
  if (!(length > 0) || !std::isfinite(length)) {
    return false;
  }
  // Far enough either way to leave any frame, yet within int range.
  const double reach = 4.0 * (img.cols + img.rows) / length + 2;
  const cv::Point2d mid(line.start.x, line.start.y);
  const cv::Point2d step(dx * reach, dy * reach);
  const auto clampD = [](double v) { return std::clamp(v, -1e8, 1e8); };
  a = cv::Point(static_cast<int>(clampD(mid.x - step.x)), static_cast<int>(clampD(mid.y - step.y)));
  b = cv::Point(static_cast<int>(clampD(mid.x + step.x)), static_cast<int>(clampD(mid.y + step.y)));
  if (!cv::clipLine(cv::Rect(0, 0, img.cols, img.rows), a, b)) {
    return false;
  }
  if (a.y > b.y) {
    std::swap(a, b);
  }
  return true;
}

void drawSlantedLine(cv::Mat& img, cv::Point a, cv::Point b, int pulse) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double length = std::max(1.0, std::hypot(dx, dy));
  const cv::Point2d normal(-dy / length, dx / length);
  // 1. Glow lines beside the line, blended into a copy of the frame.
  cv::Mat glow = img.clone();
  for (int offset : kGlowOffsets) {
    for (int sign : {-1, 1}) {
      const cv::Point shift(static_cast<int>(std::lround(normal.x * offset * sign)),
                            static_cast<int>(std::lround(normal.y * offset * sign)));
      Line(glow, a + shift, b + shift, cLineGlow, 1);
    }
  }
  const double alpha = glowAlpha(pulse);
  cv::addWeighted(glow, alpha, img, 1.0 - alpha, 0.0, img, -1);
  // 2. Dashes along the line.
  for (double t = 0; t < length; t += kDashPeriod) {
    const double t2 = std::min(t + kDashLength, length);
    const cv::Point p1(a.x + static_cast<int>(dx * t / length),
                       a.y + static_cast<int>(dy * t / length));
    const cv::Point p2(a.x + static_cast<int>(dx * t2 / length),
                       a.y + static_cast<int>(dy * t2 / length));
    Line(img, p1, p2, cLineCore, 2);
  }
  // 3. Caption near the upper end.
  Text(img, "COUNT LINE", {a.x - 46, std::max(a.y, 0) + 24}, 0.42, cLineCore, 1);
}

}  // namespace

void DrawCountingLine(cv::Mat& img, const counting_line::CountingLine& line, int h, int pulse) {
  if (!line.slanted) {
    DrawCountingLine(img, line.x, h, pulse);
    return;
  }
  try {
    cv::Point a, b;
    if (visibleSegment(img, line, a, b)) {
      drawSlantedLine(img, a, b, pulse);
    }
  } catch (const std::exception&) {
    // The frame keeps what was drawn so far.
  }
}

void DrawHeroCount(cv::Mat& img, const counting_line::CountingLine& line, int h, int64_t count,
                   int pulse) {
  if (!line.slanted) {
    DrawHeroCount(img, line.x, h, count, pulse);
    return;
  }
  cv::Point a, b;
  if (visibleSegment(img, line, a, b)) {
    DrawHeroCountAt(img, (a.x + b.x) / 2, (a.y + b.y) / 2, count, pulse);
  }
}

}  // namespace drawing
