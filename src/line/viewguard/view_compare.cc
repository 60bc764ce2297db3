#include "line/viewguard/view_compare.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>

namespace viewguard {
namespace {

// Tiles of the alignment picture.
constexpr int kTileColumns = 4;
constexpr int kTileRows = 3;
// A tile whose correlation peak is weaker than this says nothing of the
// alignment (a flat or changed tile).
constexpr double kMinTileResponse = 0.08;
// Alignment pixels by which a tile may move otherwise than the others and
// still take part in the fit.
constexpr double kMaxTileResidual = 1.0;
// A cell lost its texture below this share of the reference's, or its light
// when its mean moved by more than this many grey levels beyond the whole
// picture's change.
constexpr double kLostTextureShare = 0.35;
constexpr double kMinReferenceCellStd = 2.5;
constexpr double kLostLightLevels = 40;
// A cell with less edge than this in the reference says nothing of blur.
constexpr double kMinCellSharpness = 0.5;

double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

void measureCells(ViewFeatures& f, const cv::Mat& absLaplacian) {
  const cv::Mat& g = f.grey;
  f.cellMean.clear();
  f.cellStd.clear();
  f.cellSharpness.clear();
  for (int r = 0; r < kCellRows; ++r) {
    for (int c = 0; c < kCellColumns; ++c) {
      const cv::Rect cell(c * g.cols / kCellColumns, r * g.rows / kCellRows, g.cols / kCellColumns,
                          g.rows / kCellRows);
      cv::Scalar mean;
      cv::Scalar stddev;
      cv::meanStdDev(g(cell), mean, stddev);
      f.cellMean.push_back(mean[0]);
      f.cellStd.push_back(stddev[0]);
      f.cellSharpness.push_back(cv::mean(absLaplacian(cell))[0]);
    }
  }
}

// True when the live tile kept too little of the reference tile's texture
// or light to be aligned with it.
bool lostTexture(const cv::Mat& ref, const cv::Mat& live) {
  cv::Scalar refMean;
  cv::Scalar refStd;
  cv::Scalar liveMean;
  cv::Scalar liveStd;
  cv::meanStdDev(ref, refMean, refStd);
  cv::meanStdDev(live, liveMean, liveStd);
  return liveStd[0] < kLostTextureShare * refStd[0] ||
         std::abs(liveMean[0] - refMean[0]) > kLostLightLevels;
}

// Shift of every tile of `live` against `ref` (alignment pictures), with the
// tile centre relative to the picture's centre; tiles without a clear peak
// are left out.
struct TileShift {
  cv::Point2d centre;
  cv::Point2d shift;
};

// The cells that lost their texture or their light (covered, splashed, a
// lamp out), row by row.
std::vector<bool> lostCells(const ViewFeatures& ref, const ViewFeatures& live) {
  const double overall = live.brightness - ref.brightness;
  const size_t cells = std::min(ref.cellMean.size(), live.cellMean.size());
  std::vector<bool> lost(cells, false);
  for (size_t i = 0; i < cells; ++i) {
    const bool textureLost = ref.cellStd[i] >= kMinReferenceCellStd &&
                             live.cellStd[i] < kLostTextureShare * ref.cellStd[i];
    const bool lightLost =
        std::abs(live.cellMean[i] - ref.cellMean[i] - overall) > kLostLightLevels;
    lost[i] = textureLost || lightLost;
  }
  return lost;
}

// Whether a tile (in the alignment picture) overlaps a lost cell: the edge
// of a cover inside it would pass for a movement of the camera.
bool overlapsLostCell(const cv::Rect& tile, const cv::Size& picture,
                      const std::vector<bool>& lost) {
  if (lost.size() != static_cast<size_t>(kCellColumns * kCellRows)) {
    return false;
  }
  for (int r = 0; r < kCellRows; ++r) {
    for (int c = 0; c < kCellColumns; ++c) {
      if (!lost[static_cast<size_t>(r * kCellColumns + c)]) {
        continue;
      }
      // The cell in the alignment picture's pixels, from its share of the frame.
      const cv::Rect cell(c * picture.width / kCellColumns, r * picture.height / kCellRows,
                          picture.width / kCellColumns, picture.height / kCellRows);
      if ((cell & tile).area() > 0) {
        return true;
      }
    }
  }
  return false;
}

std::vector<TileShift> tileShifts(const cv::Mat& ref, const cv::Mat& live,
                                  const std::vector<bool>& lost) {
  std::vector<TileShift> shifts;
  const int tw = ref.cols / kTileColumns;
  const int th = ref.rows / kTileRows;
  cv::Mat window;
  cv::createHanningWindow(window, cv::Size(tw, th), CV_32F);
  for (int r = 0; r < kTileRows; ++r) {
    for (int c = 0; c < kTileColumns; ++c) {
      const cv::Rect tile(c * tw, r * th, tw, th);
      if (lostTexture(ref(tile), live(tile)) || overlapsLostCell(tile, ref.size(), lost)) {
        continue;  // covered, or the edge of a cover in it, which would pass for a movement
      }
      double response = 0;
      // Copies: OpenCV multiplies the window into its inputs where their
      // size needs no padding.
      const cv::Point2d d =
          cv::phaseCorrelate(ref(tile).clone(), live(tile).clone(), window, &response);
      if (response < kMinTileResponse) {
        continue;
      }
      shifts.push_back(
          {cv::Point2d(tile.x + tw / 2.0 - ref.cols / 2.0, tile.y + th / 2.0 - ref.rows / 2.0), d});
    }
  }
  return shifts;
}

// The movement of the tiles as one shift t and one small rotation a about
// the centre: a tile at r moves by t + a * (-r.y, r.x). Least squares over
// the tiles; false when they do not determine it.
struct Motion {
  cv::Point2d shift;
  double angle = 0;  // radians
};

bool fitMotion(const std::vector<TileShift>& tiles, Motion& m) {
  if (tiles.size() < 3) {
    return false;
  }
  cv::Mat a(static_cast<int>(tiles.size() * 2), 3, CV_64F, cv::Scalar(0));
  cv::Mat b(a.rows, 1, CV_64F);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const int row = static_cast<int>(2 * i);
    a.at<double>(row, 0) = 1;
    a.at<double>(row, 2) = -tiles[i].centre.y;
    b.at<double>(row) = tiles[i].shift.x;
    a.at<double>(row + 1, 1) = 1;
    a.at<double>(row + 1, 2) = tiles[i].centre.x;
    b.at<double>(row + 1) = tiles[i].shift.y;
  }
  cv::Mat x;
  if (!cv::solve(a, b, x, cv::DECOMP_SVD)) {
    return false;
  }
  m = {cv::Point2d(x.at<double>(0), x.at<double>(1)), x.at<double>(2)};
  return true;
}

double residual(const TileShift& t, const Motion& m) {
  const cv::Point2d predicted = m.shift + m.angle * cv::Point2d(-t.centre.y, t.centre.x);
  const cv::Point2d off = t.shift - predicted;
  return std::hypot(off.x, off.y);
}

void alignment(const ViewFeatures& ref, const cv::Mat& liveAlign, const std::vector<bool>& lost,
               ViewDifference& d) {
  std::vector<TileShift> tiles = tileShifts(ref.align, liveAlign, lost);
  Motion m;
  if (!fitMotion(tiles, m)) {
    return;  // too little left to align; the covered test speaks instead
  }
  // Tiles that moved otherwise (a chicken, a changed spot) are left out of
  // a second fit.
  std::vector<double> residuals;
  for (const TileShift& t : tiles) {
    residuals.push_back(residual(t, m));
  }
  const double limit = std::max(kMaxTileResidual, 3 * median(residuals));
  std::erase_if(tiles, [&](const TileShift& t) { return residual(t, m) > limit; });
  Motion refit;
  if (fitMotion(tiles, refit)) {
    m = refit;
  }
  const double scale = ref.frameWidth / kAlignWidth;
  d.shiftPx = std::hypot(m.shift.x, m.shift.y) * scale;
  d.rotationDeg = std::abs(m.angle) * 180.0 / std::numbers::pi;
}

double coveredFraction(const std::vector<bool>& lost) {
  const auto n = std::count(lost.begin(), lost.end(), true);
  return lost.empty() ? 0 : static_cast<double>(n) / static_cast<double>(lost.size());
}

// The median over the cells of the brightness ratio and of the sharpness
// ratio over the brightness ratio (a darker cell has weaker edges without
// being blurred).
void cellRatios(const ViewFeatures& ref, const ViewFeatures& live, ViewDifference& d) {
  std::vector<double> light;
  std::vector<double> sharp;
  const size_t cells = std::min(ref.cellMean.size(), live.cellMean.size());
  for (size_t i = 0; i < cells; ++i) {
    if (ref.cellMean[i] < 1) {
      continue;  // a black cell tells nothing of either
    }
    const double lightRatio = live.cellMean[i] / ref.cellMean[i];
    light.push_back(lightRatio);
    if (ref.cellSharpness[i] > kMinCellSharpness && lightRatio > 0.01) {
      sharp.push_back(live.cellSharpness[i] / ref.cellSharpness[i] / lightRatio);
    }
  }
  d.brightnessRatio = light.empty() ? 1 : median(light);
  d.sharpnessRatio = sharp.empty() ? 1 : median(sharp);
}

}  // namespace

ViewFeatures FeaturesOfGrey(const cv::Mat& grey, double frameWidth) {
  ViewFeatures f;
  if (grey.empty()) {
    return f;
  }
  f.grey = grey;
  f.frameWidth = frameWidth;
  cv::Mat lap;
  cv::Laplacian(grey, lap, CV_16S, 1);
  const cv::Mat absLap = cv::abs(lap);
  const double meanLap = cv::mean(absLap)[0];
  cv::Scalar mean;
  cv::Scalar stddev;
  cv::meanStdDev(grey, mean, stddev);
  f.brightness = mean[0];
  f.sharpness = meanLap / (stddev[0] + 1);
  cv::Mat small;
  cv::resize(grey, small, cv::Size(kAlignWidth, std::max(1, grey.rows * kAlignWidth / grey.cols)),
             0, 0, cv::INTER_AREA);
  small.convertTo(f.align, CV_32F);
  measureCells(f, absLap);
  return f;
}

ViewFeatures ExtractView(const cv::Mat& frame) {
  if (frame.empty() || frame.cols < kViewWidth / 4) {
    return {};
  }
  const int height = std::max(kCellRows * 4, frame.rows * kViewWidth / frame.cols);
  cv::Mat small;
  cv::resize(frame, small, cv::Size(kViewWidth, height), 0, 0, cv::INTER_AREA);
  cv::Mat grey;
  if (small.channels() == 3) {
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
  } else {
    grey = small;
  }
  return FeaturesOfGrey(grey, frame.cols);
}

ViewDifference CompareViews(const ViewFeatures& reference, const ViewFeatures& live) {
  ViewDifference d;
  if (reference.empty() || live.empty()) {
    return d;
  }
  ViewFeatures sized = live;
  if (live.grey.size() != reference.grey.size()) {
    cv::Mat resized;
    cv::resize(live.grey, resized, reference.grey.size(), 0, 0, cv::INTER_AREA);
    sized = FeaturesOfGrey(resized, reference.frameWidth);
  }
  const std::vector<bool> lost = lostCells(reference, sized);
  alignment(reference, sized.align, lost, d);
  cellRatios(reference, sized, d);
  d.coveredFraction = coveredFraction(lost);
  return d;
}

}  // namespace viewguard
