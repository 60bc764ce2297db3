// The wall-clock stamp (VIDEO_CLOCK): the local date and time, to a tenth
// of a second, burned into the annotated frame so that any frame of a
// recording or the live picture names its moment without its caption.
//
// It is drawn apart from the specified overlay, after it, in the footer
// band's right end (a panel of its own, so it reads on any footer): with
// VIDEO_CLOCK off nothing calls it and the overlay is as specified.
#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "shared/common/timefmt.h"

namespace drawing {

// "2027-01-04 06:15:09.3": local time, tenths truncated.
[[nodiscard]] std::string ClockStampText(common::TimePoint t);

// Draws ClockStampText(t) at the bottom right of the w × h frame, white on
// a dark panel. Like the other drawing calls it never throws.
void DrawClockStamp(cv::Mat& img, int w, int h, common::TimePoint t);

}  // namespace drawing
