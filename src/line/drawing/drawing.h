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
// The counting line it draws is the one the crossing rule tests: both take
// the same counting_line::CountingLine. What it shows of the crossings (boxes,
// highlights, pulses, markers) it builds from the crossings the rule reports
// (crossing_overlay.h); the rule itself draws nothing.
//
// This header gathers the module's three parts: the palette and primitives
// (primitives.h), the status display (status_display.h) and the overlay of
// the crossings (crossing_overlay.h).
#pragma once

#include "line/drawing/crossing_overlay.h"
#include "line/drawing/primitives.h"
#include "line/drawing/status_display.h"
