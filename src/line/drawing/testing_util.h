// Image helpers for the tests of this module.
#pragma once

#include <opencv2/core.hpp>
#include <sstream>
#include <string>

namespace drawing::testing {

// Where two images of the same size and type differ.
struct ImageDiff {
  int pixels = 0;  // pixels with any channel different
  cv::Rect box;    // bounding box of those pixels (empty when none)
};

inline ImageDiff Compare(const cv::Mat& a, const cv::Mat& b) {
  ImageDiff d;
  if (a.size() != b.size() || a.type() != b.type()) {
    d.pixels = -1;
    return d;
  }
  cv::Mat perChannel;
  cv::absdiff(a, b, perChannel);
  cv::Mat flat = perChannel.reshape(1, a.rows * a.cols);  // one row per pixel
  cv::Mat anyChannel;
  cv::reduce(flat, anyChannel, 1, cv::REDUCE_MAX);
  cv::Mat mask = anyChannel.reshape(1, a.rows) != 0;
  d.pixels = cv::countNonZero(mask);
  if (d.pixels > 0) {
    d.box = cv::boundingRect(mask);
  }
  return d;
}

inline std::string Describe(const ImageDiff& d) {
  std::ostringstream out;
  if (d.pixels < 0) {
    out << "images differ in size or type";
  } else if (d.pixels == 0) {
    out << "images are equal";
  } else {
    out << d.pixels << " pixels differ, within x " << d.box.x << ".." << d.box.x + d.box.width - 1
        << ", y " << d.box.y << ".." << d.box.y + d.box.height - 1;
  }
  return out.str();
}

// A BGR frame filled with one colour.
inline cv::Mat Frame(int w, int h, cv::Scalar bgr = cv::Scalar(0, 0, 0)) {
  return cv::Mat(h, w, CV_8UC3, bgr);
}

// A BGR frame of fixed pseudo-random pixels, so that a blend or a stray
// write anywhere shows.
inline cv::Mat NoiseFrame(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  cv::RNG rng(12345);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

}  // namespace drawing::testing
