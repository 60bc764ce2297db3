// The annotated view: what an operator sees on the recorded video and the
// live frame.
//
// Everything here paints in place onto the 8-bit BGR frame that the frame
// loop owns, with plain OpenCV drawing calls: lines and text with LINE_8,
// rectangles with LINE_AA, every text in FONT_HERSHEY_SIMPLEX, colours handed
// over as (B, G, R, A). Coordinates are integer pixels; numbers computed in
// floating point are truncated toward zero. Outlined rectangles accept their
// corners in either order. Shapes and text outside the frame are clipped;
// translucent panels blend only their own clipped region.
//
// None of the drawing operations reports an error or throws: an OpenCV
// failure (for instance a frame that is not 8-bit, 3-channel) leaves the
// frame as far as it got. They keep no state and are meant for the
// frame-loop thread, on a frame that no other thread touches meanwhile.
//
// Beside the overlay, the module holds the two small rules that decide where
// the counting line is (ResolveLineX) and when a track has crossed it
// (CrossedLine), so that the line that is drawn and the line that counts are
// computed in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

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
inline constexpr Color cPanel{28, 24, 18, 255};       // translucent panels
inline constexpr Color cBorder{90, 85, 75, 255};      // label outline, status bar bottom line
inline constexpr Color cAccent{255, 200, 60, 255};    // batch number, rate, batch banner
inline constexpr Color cGreen{80, 220, 100, 255};     // counts, markers, highlighted tracks
inline constexpr Color cText{220, 220, 220, 255};     // label text, total and uptime values
inline constexpr Color cMuted{150, 150, 150, 255};    // captions, camera name, footer
inline constexpr Color cLineCore{180, 220, 255, 255}; // counting-line dashes and caption
inline constexpr Color cLineGlow{100, 160, 220, 255}; // glow lines beside the counting line

// Track boxes and their labels, drawn by the pipeline. A track that has just
// been counted is drawn in cGreen instead, whatever its class.
inline constexpr Color cAyamBox{0, 165, 255, 255};     // chickens
inline constexpr Color cTalenanBox{220, 120, 60, 255}; // cutting boards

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

// ---------------------------------------------------------------------------
// Status display, drawn once per frame after the track boxes

// The vertical counting line at x = lineX over a frame of height h: glow
// lines at lineX -+ 14, 9 and 5, dashes 18 pixels long every 30 pixels and the
// caption "COUNT LINE". pulse (0 ... 12, set to 12 by a count or a batch
// closure and lowered by one per frame) sets the glow's strength: the glow
// lines are blended with weight 0.12 + 0.18 * pulse / 12, so the faint glow
// stays visible at pulse 0 and flares up on an event. lineX may lie anywhere,
// also far outside the frame.
void DrawCountingLine(cv::Mat& img, int64_t lineX, int h, int pulse);

// The current batch count in large green digits on a translucent box,
// centred on the counting line at mid-height. pulse (0 ... 15) enlarges the
// text from scale 1.6 up to 1.95; the box follows the text size.
void DrawHeroCount(cv::Mat& img, int64_t lineX, int h, int64_t count, int pulse);

// The 52-pixel status bar across the top of a frame of width w: BATCH
// ("--" while batchNum <= 0), COUNT, TOTAL, UPTIME (elapsedSec as hours,
// "%.1fh"), RATE ("%.1f/min") and "CAM <cameraID>" at the right end.
void DrawHUD(cv::Mat& img, int w, int64_t batchNum, int64_t batchCount, int64_t totalAyam,
             double elapsedSec, double rate, const std::string& cameraID);

// The 28-pixel bar along the bottom: "<liveTag> | Frame <frameIdx>".
void DrawFooter(cv::Mat& img, int w, int h, int64_t frameIdx, const std::string& liveTag);

// A floating marker ("+1", "BATCH CLOSED"), created by the pipeline when
// something is counted.
struct Popup {
  int X = 0;          // x of the text origin, frame pixels
  int Y = 0;          // baseline y at birth, frame pixels
  int64_t Born = 0;   // frame index at which the marker was created
  std::string Text;   // what is shown

  friend bool operator==(const Popup&, const Popup&) = default;
};

// Draws every marker at most 20 frames old (age = frameIdx - Born) and
// returns those, in their order; older ones are neither drawn nor returned.
// A marker rises 1.8 pixels per frame from Y and fades from cGreen to black
// (scale 0.7, thickness 2). The caller replaces its list with the result.
[[nodiscard]] std::vector<Popup> DrawPopups(cv::Mat& img, const std::vector<Popup>& popups,
                                            int64_t frameIdx);

// The "NEW BATCH <batchNum>" banner, centred below the status bar of a frame
// of width w, drawn only while pulse > 0.
void DrawBatchBanner(cv::Mat& img, int w, int64_t batchNum, int pulse);

// ---------------------------------------------------------------------------
// Counting line rules

// x of the counting line on a frame of width w: lineX when present (not
// clamped to the frame); otherwise w / 2 (integer division) when lineXFrac is
// exactly 0.5; otherwise w * lineXFrac truncated toward zero. A NaN fraction
// gives w / 2, the default position; products beyond the 64-bit range
// (an infinite fraction) saturate, which puts the line far outside the frame.
[[nodiscard]] int64_t ResolveLineX(int w, std::optional<int64_t> lineX, double lineXFrac);

// Whether a track whose centre x moved from prevCX to cx has crossed the line
// at lineX in the given direction:
//   "ltr":  prevCX <  lineX and cx >= lineX
//   "both": either of the two tests
//   other (including "rtl"): prevCX > lineX and cx <= lineX
// Arriving exactly on the line counts, starting exactly on it does not. Any
// NaN position gives false.
[[nodiscard]] bool CrossedLine(double prevCX, double cx, int64_t lineX,
                               std::string_view direction);

}  // namespace drawing
