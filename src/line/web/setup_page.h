// The setup page (/setup): the live picture with the counting line and the
// counted direction drawn over it, the line dragged into place (the whole
// line sideways, or one end for a slanted line), the direction chosen, and
// the settings lines that give that line, with a copy button. The page
// changes no setting (settings stay in the environment) and says so. It
// also asks the view guard for a new reference view (POST /setup/reference)
// and shows the guard's state.
//
// The script (assets/setup.js) writes, for a vertical line,
//   LINE_X_FRAC=0.431
//   CROSS_DIRECTION=rtl
// and for a slanted one
//   LINE_START=0.400,0.000
//   LINE_END=0.450,1.000
//   CROSS_DIRECTION=ltr
// where "ltr" counts from the side where
// (x_end − x_start)·… is negative to where it is positive, as the service
// reads LINE_START and LINE_END: for the vertical line, left to right.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace web {

// The counting line as the settings place it, for the page's first drawing.
struct SetupLine {
  std::optional<int64_t> lineX;  // LINE_X (pixels), when set: it wins over LINE_X_FRAC
  double lineXFrac = 0.5;        // LINE_X_FRAC
  std::string crossDirection = "rtl";
};

// The page for a frame of width x height (0: not known yet); `guard` tells
// whether the view guard runs (the reference button and its state), and
// `referenceAsked` that a new reference was just asked for.
[[nodiscard]] std::string SetupPage(const SetupLine& line, int64_t width, int64_t height,
                                    bool guard, bool referenceAsked);

// The x fraction at which the page first draws the line: LINE_X over the
// width when LINE_X is set and the width known, else LINE_X_FRAC, within 0..1.
[[nodiscard]] double StartingFraction(const SetupLine& line, int64_t width);

}  // namespace web
