// A synthetic conveyor scene for end-to-end tests of the counter.
//
// Chickens (filled ellipses in the chicken marker colour) and cutting boards
// (filled rectangles in the board marker colour) ride a grey, textured belt
// horizontally across the frame. Each batch is a run of chickens followed by
// one board that closes it. Options add a smooth shake (jitter), the frame-
// to-frame noise of a detector's boxes (centres that wander and sizes that
// breathe independently in every frame), chickens hidden
// for a few frames while they cross the middle line (occlusion), chickens
// that cross, go back over the line and cross again, pairs side by side in
// the same columns, and chickens that stop on the line for a while.
//
// planScene lays the objects out on the timeline (no two objects ever touch,
// so their colour regions stay apart); renderFrame draws one frame;
// groundTruth tells, per batch, how many chickens and boards cross the line
// x = width / 2 in each direction, by the counter's own test on consecutive
// visible positions of the centre.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace conveyor {

// Marker colours, well inside the ranges the colour-marker model accepts
// (chicken RGB [200,150,0]..[255,230,120], board RGB [0,60,150]..[90,150,255]);
// OpenCV takes them as B, G, R.
inline const cv::Scalar kChickenBGR(60, 185, 235);  // RGB 235,185,60
inline const cv::Scalar kBoardBGR(210, 100, 40);    // RGB 40,100,210

struct Options {
  int width = 1280;
  int height = 720;
  double fps = 15;
  std::string motion = "rtl";  // "rtl" (right to left) or "ltr"
  double speed = 0;            // pixels per frame; 0: 6 % of the chicken width
  double chickenSize = 0.10;   // chicken width as a fraction of the frame width
  int chickensPerBatch = 5;
  int batches = 2;
  bool finalBoard = true;    // false: the last batch is left open
  double durationSec = 0;    // 0: until the last object has left, plus the tail
  double leadSec = 1.0;      // empty belt before the first object
  double batchGapSec = 2.0;  // extra time between a board and the next batch
  double tailSec = 1.0;      // empty belt after the last object
  double jitter = 0;         // shake in pixels, x and y: a random walk within
                             // +/- jitter, moving at most jitter / 2 per frame
  double wander = 0;         // box noise in pixels: every frame the drawn centre
                             // is offset by a fresh amount within +/- wander, x and y
  double breathe = 0;        // size noise as a fraction: every frame the drawn width
                             // and height are scaled by fresh factors within 1 +/- breathe
  int occludeEvery = 0;      // every k-th chicken is hidden while it crosses
  int occludeFrames = 3;     // for this many frames
  int backForthEvery = 0;    // every k-th chicken crosses, goes back, crosses again
  int sideBySideEvery = 0;   // every k-th chicken rides beside the one before it
  int stopEvery = 0;         // every k-th chicken stops on the line
  double stopSec = 2.0;      // for this long
  uint64_t seed = 1;
};

enum class Kind { kChicken, kBoard };

// Where an object is in one frame: its centre, its drawn size as factors of
// the object's size (1 unless it breathes), and whether it is drawn.
struct Sample {
  double x = 0;
  double y = 0;
  double scaleW = 1;
  double scaleH = 1;
  bool visible = false;
};

struct Object {
  int id = 0;  // 1, 2, ... in order of entry
  Kind kind = Kind::kChicken;
  int batch = 0;       // 1-based batch the object belongs to
  int startFrame = 0;  // frame of path[0]
  double w = 0;        // box width and height in pixels
  double h = 0;
  std::vector<Sample> path;           // one sample per frame from startFrame
  std::vector<std::string> features;  // "occluded", "back_and_forth", "stop", "side_by_side"
};

struct Scene {
  Options options;
  int frames = 0;
  int lineX = 0;     // width / 2, the counter's default line
  double speed = 0;  // pixels per frame
  std::vector<Object> objects;
  cv::Mat background;  // textured grey belt, 8-bit BGR
};

// Lays out the scene. Fails with a message for options that cannot make one
// (sizes, counts or rates out of range, odd frame sizes, unknown motion).
[[nodiscard]] std::expected<Scene, std::string> planScene(const Options& options);

// Frame `index` (0-based) of the scene, 8-bit BGR at the scene's size.
[[nodiscard]] cv::Mat renderFrame(const Scene& scene, int index);

// The ground truth as JSON (see conveyor --help); `withObjects` adds the
// list of objects with their crossing frames.
[[nodiscard]] nlohmann::ordered_json groundTruth(const Scene& scene, bool withObjects);

// Problems of the layout worth a warning: a batch whose chickens do not all
// cross before its board, or a board that crosses after the next batch starts.
[[nodiscard]] std::vector<std::string> layoutWarnings(const Scene& scene);

}  // namespace conveyor
