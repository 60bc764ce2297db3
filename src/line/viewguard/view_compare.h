// The comparison of a live view of the line with its reference view.
//
// A view is reduced to a few figures that tell a moved, dirty, dark or
// covered camera from a belt that merely carries chickens: a grey picture
// 640 pixels wide (kept as the reference file), its sharpness (the mean
// Laplacian over the contrast, so that a darker picture is not taken for a
// blurred one), its brightness, the texture, sharpness and brightness of a
// grid of cells, and a 320-pixel picture for the alignment of tiles. Compare finds
// how far the fixed structures moved (the median of the tiles' phase
// correlation gives the shift, the tiles' displacements around the centre
// the rotation), how the sharpness and the brightness changed (the median
// over the cells, so that chickens in a few cells do not move it) and which
// share of the picture lost its texture or its brightness (covered).
//
//   const ViewFeatures ref = ExtractView(referenceFrame);
//   const ViewDifference d = CompareViews(ref, ExtractView(liveFrame));
//
// Threads: pure functions; any thread.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace viewguard {

// Width of the stored grey picture and of the alignment picture.
inline constexpr int kViewWidth = 640;
inline constexpr int kAlignWidth = 320;
// The grid of cells of the covered test.
inline constexpr int kCellColumns = 8;
inline constexpr int kCellRows = 6;

struct ViewFeatures {
  cv::Mat grey;                  // CV_8U, kViewWidth wide, the frame's aspect
  cv::Mat align;                 // CV_32F, kAlignWidth wide
  double frameWidth = 0;         // pixels of the frame it came from
  double sharpness = 0;          // mean |Laplacian| / (contrast + 1)
  double brightness = 0;         // mean grey, 0..255
  std::vector<double> cellMean;  // kCellColumns * kCellRows, row by row
  std::vector<double> cellStd;
  std::vector<double> cellSharpness;  // mean |Laplacian| of each cell
  [[nodiscard]] bool empty() const { return grey.empty(); }
};

// The figures of a BGR (or grey) frame; an empty result for an empty frame.
[[nodiscard]] ViewFeatures ExtractView(const cv::Mat& frame);

// The figures of a stored grey picture (the reference file), as if it came
// from a frame `frameWidth` pixels wide; empty for an empty picture.
[[nodiscard]] ViewFeatures FeaturesOfGrey(const cv::Mat& grey, double frameWidth);

struct ViewDifference {
  double shiftPx = 0;         // movement of the fixed structures, frame pixels
  double rotationDeg = 0;     // rotation about the centre, degrees (absolute)
  double sharpnessRatio = 1;  // live / reference
  double brightnessRatio = 1;
  double coveredFraction = 0;  // share of cells that lost texture or light
};

// How `live` differs from `reference`. Views of different aspect are
// compared after resizing the live one to the reference's size.
[[nodiscard]] ViewDifference CompareViews(const ViewFeatures& reference, const ViewFeatures& live);

}  // namespace viewguard
