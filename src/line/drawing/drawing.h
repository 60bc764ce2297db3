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
//
// This header gathers the module's three parts: the palette and primitives
// (primitives.h), the status display (status_display.h) and the counting-line
// rules (line_rules.h).
#pragma once

#include "line/drawing/line_rules.h"
#include "line/drawing/primitives.h"
#include "line/drawing/status_display.h"
