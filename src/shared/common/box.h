// The axis-aligned box shared by detection, tracking and drawing.
#pragma once

namespace common {

// Corners in frame pixels, continuous coordinates: (x1, y1) top-left,
// (x2, y2) bottom-right; width is x2 - x1 with no +1.
struct Box {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;

  friend bool operator==(const Box&, const Box&) = default;
};

}  // namespace common
