// Publishing the latest annotated view as a JPEG file for an outside viewer.
//
// writeLiveFrame replaces the file at `path` with the frame encoded as JPEG
// (OpenCV's default quality). The bytes go to "<path>.tmp" beside it first
// and that file is then renamed over `path`, so a viewer that opens `path`
// at any moment reads either the previous complete image or the new one,
// never a file that is empty or cut short. The file stays in place at exit.
//
// Threads: one writer per path at a time (the temporary name is fixed); the
// frame loop writes from its live frame thread only. Nothing throws.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace outputs {

// Creates the directory of `path` with missing parents (0755), encodes the
// whole 8-bit BGR frame as ".jpg" and installs it at `path` (0644, subject to
// the umask). Every failure (directory, encoding, writing, renaming) is
// silent and leaves the previous file, or none, in place and no temporary
// file behind.
void writeLiveFrame(const cv::Mat& frame, const std::string& path);

// The same, leaving the encoded JPEG in `encoded` for other viewers (empty
// when the encoding failed, whether or not the file could be written).
void writeLiveFrame(const cv::Mat& frame, const std::string& path, std::vector<uchar>& encoded);

}  // namespace outputs
