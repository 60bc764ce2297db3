// The status display drawn once per frame after the track boxes: the
// counting line, the large count, the status bar, the footer, the rising
// markers and the new-batch banner. Part of the drawing module
// (drawing/drawing.h).
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "line/counting_line/counting_line.h"
#include "line/drawing/primitives.h"

namespace drawing {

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
// The same box centred on (x, y); DrawHeroCount is this at (lineX, h / 2).
void DrawHeroCountAt(cv::Mat& img, int x, int y, int64_t count, int pulse);

// The counting line of any slope, and the large count on it: a vertical
// line is drawn exactly as DrawCountingLine and DrawHeroCount draw it; any
// other line across the whole frame through its two points, with the glow
// lines at the same distances on either side, dashes along it and the
// caption near its upper end, and the count at the middle of the part of
// the line inside the frame. Nothing is drawn for a line outside the frame
// or one whose two points coincide.
void DrawCountingLine(cv::Mat& img, const counting_line::CountingLine& line, int h, int pulse);
void DrawHeroCount(cv::Mat& img, const counting_line::CountingLine& line, int h, int64_t count,
                   int pulse);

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
  int X = 0;         // x of the text origin, frame pixels
  int Y = 0;         // baseline y at birth, frame pixels
  int64_t Born = 0;  // frame index at which the marker was created
  std::string Text;  // what is shown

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

}  // namespace drawing
