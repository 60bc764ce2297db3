// The names of the recorder's segment files: "live_YYYYMMDD_HHMMSS.mp4",
// the local date and time at which a segment was opened. A name is never
// used twice in a folder: when the clock was set back, or two segments open
// within one second, the later one takes the first free suffix,
// "live_YYYYMMDD_HHMMSS_2.mp4", "_3" and so on.
//
// The recorder names every segment with SegmentName; retention and the
// evidence reader take a file for a segment only when IsSegmentName accepts
// its name, so neither ever deletes or serves a file that is not the
// service's own. The rule stands here once, in its own small library
// (recorder_names) that the readers of segments link without the encoder.
//
// The raw footage (the camera's own frames, without the overlay) is
// recorded beside the annotated view in the folder RawSegmentDir(OUTPUT_DIR)
// under the same names: raw/live_X.mp4 holds the same frames as live_X.mp4.
//
// Threads: any; the functions are pure (SegmentName reads the process's
// time zone). Nothing throws.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace recorder {

// The bare file name of a segment opened at `wall`, in local time:
// "live_20260310_080000.mp4"; with `copy` 2 or more the suffixed name
// "live_20260310_080000_2.mp4".
[[nodiscard]] std::string SegmentName(std::chrono::system_clock::time_point wall, int copy = 1);

// The path in `dir` of a segment opened at `wall`: SegmentName's, or the
// first suffixed one (up to _9999) that `taken` does not hold taken.
[[nodiscard]] std::string FreeSegmentPath(const std::string& dir,
                                          std::chrono::system_clock::time_point wall,
                                          const std::function<bool(const std::string&)>& taken);

// True for a bare file name of exactly that form: "live_", 8 digits, "_",
// 6 digits, optionally "_" and a number from 2 to 9999 without a leading
// zero, ".mp4", in that letter case and nothing before or after (so no
// directory part).
[[nodiscard]] bool IsSegmentName(std::string_view name);

// The folder of the raw footage within OUTPUT_DIR.
inline constexpr std::string_view kRawFolder = "raw";

// outputDir joined with kRawFolder: "/opt/korvel-counter/raw".
[[nodiscard]] std::string RawSegmentDir(const std::string& outputDir);

}  // namespace recorder
