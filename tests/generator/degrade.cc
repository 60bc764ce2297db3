#include "generator/degrade.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>

namespace conveyor {
namespace {

// A generator for one purpose and frame, from the scene's seed.
std::mt19937_64 rngFor(const Scene& scene, uint64_t purpose, int index) {
  std::seed_seq seq{scene.options.seed, purpose, static_cast<uint64_t>(index)};
  return std::mt19937_64(seq);
}

enum Purpose : uint64_t { kDrop = 101, kMiss, kFalse, kFlicker, kNoise };

// Paints the belt back over the chickens left out of this frame.
void leaveOutChickens(const Scene& scene, int index, double share, cv::Mat& frame) {
  std::mt19937_64 rng = rngFor(scene, kMiss, index);
  std::uniform_real_distribution<double> unit(0, 1);
  for (const Object& obj : scene.objects) {
    const int i = index - obj.startFrame;
    if (obj.kind != Kind::kChicken || i < 0 || i >= static_cast<int>(obj.path.size()) ||
        !obj.path[i].visible) {
      continue;
    }
    if (unit(rng) >= share) {
      continue;
    }
    const Sample& s = obj.path[i];
    const int halfW = static_cast<int>(obj.w * s.scaleW / 2) + 3;
    const int halfH = static_cast<int>(obj.h * s.scaleH / 2) + 3;
    const cv::Rect area = cv::Rect(static_cast<int>(s.x) - halfW, static_cast<int>(s.y) - halfH,
                                   2 * halfW, 2 * halfH) &
                          cv::Rect(0, 0, frame.cols, frame.rows);
    if (area.area() > 0) {
      scene.background(area).copyTo(frame(area));
    }
  }
}

// One false blob of chicken colour, about half a chicken, on the belt.
void addFalseBlob(const Scene& scene, int index, double share, cv::Mat& frame) {
  std::mt19937_64 rng = rngFor(scene, kFalse, index);
  std::uniform_real_distribution<double> unit(0, 1);
  if (unit(rng) >= share) {
    return;
  }
  const double w = scene.options.chickenSize * scene.options.width;
  const double x = unit(rng) * frame.cols;
  const double y = (0.3 + 0.4 * unit(rng)) * frame.rows;
  const cv::Size axes(std::max(2, static_cast<int>(w * (0.2 + 0.2 * unit(rng)))),
                      std::max(2, static_cast<int>(w * (0.15 + 0.15 * unit(rng)))));
  cv::ellipse(frame, cv::Point(static_cast<int>(x), static_cast<int>(y)), axes, 0, 0, 360,
              kChickenBGR, cv::FILLED, cv::LINE_AA);
}

// Noise in blotches of noiseCell pixels, smoothly upscaled: regions of a
// chicken fall out of its colour range together and cut it into pieces.
void addBlotchNoise(const Scene& scene, int index, const Degradation& d, cv::Mat& frame) {
  std::mt19937_64 rng = rngFor(scene, kNoise, index);
  std::normal_distribution<float> normal(0, static_cast<float>(d.noise));
  const int cell = std::max(1, d.noiseCell);
  cv::Mat coarse((frame.rows + cell - 1) / cell + 1, (frame.cols + cell - 1) / cell + 1, CV_32FC3);
  for (int r = 0; r < coarse.rows; ++r) {
    for (int c = 0; c < coarse.cols; ++c) {
      coarse.at<cv::Vec3f>(r, c) = cv::Vec3f(normal(rng), normal(rng), normal(rng));
    }
  }
  cv::Mat fine;
  cv::resize(coarse, fine, cv::Size(coarse.cols * cell, coarse.rows * cell), 0, 0,
             cv::INTER_LINEAR);
  cv::Mat image;
  frame.convertTo(image, CV_32FC3);
  image += fine(cv::Rect(0, 0, frame.cols, frame.rows));
  image.convertTo(frame, CV_8UC3);
}

}  // namespace

std::vector<bool> droppedFrames(const Scene& scene, const Degradation& d) {
  std::vector<bool> dropped(static_cast<size_t>(std::max(0, scene.frames)), false);
  const double share = std::clamp(d.dropShare, 0.0, 0.9);
  if (share <= 0 || dropped.empty()) {
    return dropped;
  }
  std::mt19937_64 rng = rngFor(scene, kDrop, 0);
  const int burst = std::max(1, d.dropBurst);
  std::uniform_int_distribution<int> runLength(1, burst);
  // A run starts at a frame with the chance that leaves `share` dropped on
  // average: runs of mean length m, starting on a share / m of the kept frames.
  const double mean = (1.0 + burst) / 2.0;
  const double start = share / (mean * (1 - share) + share);
  std::uniform_real_distribution<double> unit(0, 1);
  for (size_t f = 1; f < dropped.size();) {
    if (unit(rng) < start) {
      const int run = runLength(rng);
      for (int k = 0; k < run && f < dropped.size(); ++k, ++f) {
        dropped[f] = true;
      }
      ++f;  // a kept frame after every run
      continue;
    }
    ++f;
  }
  return dropped;
}

cv::Mat renderDegraded(const Scene& scene, int index, const Degradation& d) {
  cv::Mat frame = renderFrame(scene, index);
  if (d.missShare > 0) {
    leaveOutChickens(scene, index, d.missShare, frame);
  }
  if (d.falseShare > 0) {
    addFalseBlob(scene, index, d.falseShare, frame);
  }
  if (d.flicker > 0) {
    std::mt19937_64 rng = rngFor(scene, kFlicker, index);
    std::uniform_real_distribution<double> gain(1 - d.flicker, 1 + d.flicker);
    frame.convertTo(frame, CV_8UC3, gain(rng));
  }
  if (d.noise > 0) {
    addBlotchNoise(scene, index, d, frame);
  }
  if (d.blur > 0) {
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), d.blur);
  }
  return frame;
}

}  // namespace conveyor
