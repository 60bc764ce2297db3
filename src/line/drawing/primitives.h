// The overlay's palette and primitives: colours, clamping, the console
// clock text, translucent rectangles and labels. Part of the drawing module
// (drawing/drawing.h says what the module offers and its thread rules).
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

namespace drawing {

// ---------------------------------------------------------------------------
// Colours

// A colour as R, G, B, A bytes. On the 3-channel frame the alpha byte has no
// visible effect; translucency comes from OverlayRect's weight instead.
struct Color {
  uint8_t R;
  uint8_t G;
  uint8_t B;
  uint8_t A;

  friend bool operator==(const Color&, const Color&) = default;
};

// The colour as OpenCV wants it: (B, G, R, A).
[[nodiscard]] inline cv::Scalar ToScalar(Color c) { return cv::Scalar(c.B, c.G, c.R, c.A); }

// The overlay palette.
inline constexpr Color cPanel{28, 24, 18, 255};        // translucent panels
inline constexpr Color cBorder{90, 85, 75, 255};       // label outline, status bar bottom line
inline constexpr Color cAccent{255, 200, 60, 255};     // batch number, rate, batch banner
inline constexpr Color cGreen{80, 220, 100, 255};      // counts, markers, highlighted tracks
inline constexpr Color cText{220, 220, 220, 255};      // label text, total and uptime values
inline constexpr Color cMuted{150, 150, 150, 255};     // captions, camera name, footer
inline constexpr Color cLineCore{180, 220, 255, 255};  // counting-line dashes and caption
inline constexpr Color cLineGlow{100, 160, 220, 255};  // glow lines beside the counting line

// Track boxes and their labels, drawn by the pipeline. A track that has just
// been counted is drawn in cGreen instead, whatever its class.
inline constexpr Color cAyamBox{0, 165, 255, 255};      // chickens
inline constexpr Color cTalenanBox{220, 120, 60, 255};  // cutting boards

// ---------------------------------------------------------------------------
// Primitives

// v limited to [lo, hi]; when lo > hi the result is lo.
[[nodiscard]] int clampI(int v, int lo, int hi);

// The current local date and time as "YYYY-MM-DD HH:MM:SS" (24-hour clock,
// every field zero-padded). Safe on any thread.
[[nodiscard]] std::string NowStr();

// Blends clr with weight alpha (0 ... 1) into columns x1 ... x2 - 1 and rows
// y1 ... y2 - 1 of img: each pixel becomes clr * alpha + pixel * (1 - alpha),
// rounded and saturated to 8 bits. The rectangle is first clipped to the
// image; corners are NOT reordered, so x2 <= x1 or y2 <= y1 (after clipping)
// draws nothing. The alpha byte of clr is not used. Touches no pixel outside
// the clipped rectangle.
void OverlayRect(cv::Mat& img, int x1, int y1, int x2, int y2, Color clr, double alpha);

// A label: text (scale 0.45, thickness 1, cText) on a filled box of colour bg
// with a cBorder outline. x is the left edge of the box and y the text's
// baseline; for a text of size (tw, th) the box runs from (x, y - th - 4) to
// (x + tw + 12, y + 3) and the text starts at (x + 6, y).
void DrawPill(cv::Mat& img, const std::string& text, int x, int y, Color bg);

}  // namespace drawing
