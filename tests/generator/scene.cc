#include "generator/scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <utility>

namespace conveyor {
namespace {

// Shapes and layout, as fractions of the frame or of the chicken.
constexpr double kChickenAspect = 0.7;      // chicken height / width
constexpr double kBoardWidthFrac = 0.12;    // board width / frame width
constexpr double kBoardHeightFrac = 0.32;   // board height / frame height
constexpr double kLaneOffsetFrac = 0.2;     // side-by-side lanes at centre -/+ this x height
constexpr double kLaneWobbleFrac = 0.04;    // single chickens ride centre +/- this x height
constexpr double kDefaultSpeedFrac = 0.06;  // default speed / chicken width, per frame
constexpr double kTrackerSpeedFrac = 0.10;  // above this the tracker may lose objects
constexpr double kGapFrac = 1.0;            // nominal gap between objects / chicken width
constexpr double kClearanceFrac = 0.5;      // smallest gap ever allowed / chicken width
constexpr double kBackForthFrac = 0.6;      // turn points past the line / chicken width
constexpr double kStopPastFrac = 0.15;      // stop point past the line / chicken width
constexpr double kBeltTopFrac = 0.08;       // the belt spans this band of the height
constexpr double kBeltBottomFrac = 0.92;

enum class Motion { kNormal, kStop, kBackForth };

// One object or a side-by-side pair: members share the same columns.
struct Group {
  Kind kind = Kind::kChicken;
  int batch = 0;
  Motion motion = Motion::kNormal;
  bool occludeLead = false;
  bool pair = false;
};

struct Geometry {
  int width = 0;
  int height = 0;
  double lineX = 0;
  bool rtl = true;
  double chickenW = 0;
  double chickenH = 0;
  double boardW = 0;
  double boardH = 0;
  double speed = 0;
  int stopFrames = 0;
};

// A random offset per frame that wanders within +/- amplitude and changes by
// at most half the amplitude from one frame to the next, so that shaking
// never adds more than that to an object's step.
std::vector<double> jitterWalk(size_t frames, double amplitude, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> step(-amplitude / 2, amplitude / 2);
  std::vector<double> offsets(frames, 0.0);
  double cur = 0;
  for (double& o : offsets) {
    if (amplitude > 0) {
      cur = std::clamp(cur + step(rng), -amplitude, amplitude);
    }
    o = cur;
  }
  return offsets;
}

// A detector's box noise: an independent offset within +/- amplitude in
// every frame. Draws nothing when the amplitude is 0, so that scenes without
// noise stay the same for a given seed.
double noiseSample(double amplitude, std::mt19937_64& rng) {
  if (amplitude <= 0) {
    return 0;
  }
  return std::uniform_real_distribution<double>(-amplitude, amplitude)(rng);
}

bool everyKth(int k, int index1) { return k > 0 && index1 % k == 0; }

// The objects in order of entry, grouped into pairs where asked.
std::vector<Group> groupsOf(const Options& o) {
  std::vector<Group> groups;
  for (int b = 1; b <= o.batches; ++b) {
    for (int c = 1; c <= o.chickensPerBatch; ++c) {
      if (everyKth(o.sideBySideEvery, c) && c > 1 && !groups.empty() && !groups.back().pair &&
          groups.back().kind == Kind::kChicken && groups.back().batch == b) {
        groups.back().pair = true;  // chicken c rides beside chicken c - 1
        continue;
      }
      Group g;
      g.batch = b;
      if (everyKth(o.backForthEvery, c)) {
        g.motion = Motion::kBackForth;
      } else if (everyKth(o.stopEvery, c)) {
        g.motion = Motion::kStop;
      }
      g.occludeLead = everyKth(o.occludeEvery, c);
      groups.push_back(g);
    }
    if (b < o.batches || o.finalBoard) {
      Group board;
      board.kind = Kind::kBoard;
      board.batch = b;
      groups.push_back(board);
    }
  }
  return groups;
}

// Distance travelled along the belt in every frame, from just outside the
// entry edge to just outside the far edge.
std::vector<double> progressPath(Motion motion, const Geometry& g, double w) {
  const double travel = g.width + w;
  const double sLine = g.rtl ? g.width + w / 2 - g.lineX : g.lineX + w / 2;
  const double sStop = sLine + kStopPastFrac * g.chickenW;
  const double turn = kBackForthFrac * g.chickenW;
  std::vector<double> s{0};
  double cur = 0;
  int phase = 0;
  int held = 0;
  double vel = g.speed;
  const double reverseStep = g.speed / 8;
  while (cur < travel) {
    switch (motion) {
      case Motion::kNormal:
        cur += g.speed;
        break;
      case Motion::kStop:
        if (phase == 0 && cur + g.speed >= sStop) {
          cur = sStop;
          phase = 1;
        } else if (phase == 1 && held < g.stopFrames) {
          ++held;
        } else {
          cur += g.speed;
        }
        break;
      case Motion::kBackForth: {
        // A real object turns by slowing down and speeding up again: the
        // velocity changes by at most a sixteenth of the full swing per
        // frame, so a constant-velocity tracker keeps following it.
        const double target = phase == 1 ? -g.speed : g.speed;
        vel += std::clamp(target - vel, -reverseStep, reverseStep);
        cur += vel;
        if (phase == 0 && cur >= sLine + turn) {
          phase = 1;
        } else if (phase == 1 && cur <= sLine - turn) {
          phase = 2;
        }
        break;
      }
    }
    s.push_back(cur);
  }
  return s;
}

double centreX(const Geometry& g, double s, double w) {
  return g.rtl ? g.width + w / 2 - s : s - w / 2;
}

bool onScreen(const Geometry& g, double x, double w) {
  return x + w / 2 > 0 && x - w / 2 < g.width;
}

// Crossings of one object within the rendered frames, by the counter's test
// on consecutive visible centres (strict before, inclusive after).
struct Crossings {
  int firstRtl = -1;  // absolute frame numbers, -1: never
  int firstLtr = -1;
  std::vector<std::pair<int, const char*>> all;
};

Crossings crossingsOf(const Object& o, int frames, double lineX) {
  Crossings c;
  double prev = std::numeric_limits<double>::quiet_NaN();
  for (size_t i = 0; i < o.path.size(); ++i) {
    const int f = o.startFrame + static_cast<int>(i);
    if (f >= frames) {
      break;
    }
    if (!o.path[i].visible) {
      continue;
    }
    const double x = o.path[i].x;
    if (prev > lineX && x <= lineX) {
      c.all.emplace_back(f, "rtl");
      if (c.firstRtl < 0) c.firstRtl = f;
    } else if (prev < lineX && x >= lineX) {
      c.all.emplace_back(f, "ltr");
      if (c.firstLtr < 0) c.firstLtr = f;
    }
    prev = x;
  }
  return c;
}

struct Rect {
  double x1, y1, x2, y2;
};

Rect boxAt(const Object& o, const Sample& s, double marginX, double marginY) {
  const double halfW = o.w * s.scaleW / 2 + marginX;
  const double halfH = o.h * s.scaleH / 2 + marginY;
  return {s.x - halfW, s.y - halfH, s.x + halfW, s.y + halfH};
}

bool overlap(const Rect& a, const Rect& b) {
  return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

// True when `candidate`, started at `start`, comes closer than the clearance
// to any placed object in some frame while both are on screen.
bool conflicts(const Object& candidate, int start, const std::vector<Object>& placed,
               const Geometry& g) {
  const double mx = kClearanceFrac * g.chickenW / 2;
  const double my = 0.05 * g.chickenH;
  const int end = start + static_cast<int>(candidate.path.size());
  for (const Object& other : placed) {
    const int oStart = other.startFrame;
    const int oEnd = oStart + static_cast<int>(other.path.size());
    for (int f = std::max(start, oStart); f < std::min(end, oEnd); ++f) {
      const Sample& a = candidate.path[f - start];
      const Sample& b = other.path[f - oStart];
      if (onScreen(g, a.x, candidate.w) && onScreen(g, b.x, other.w) &&
          overlap(boxAt(candidate, a, mx, my), boxAt(other, b, mx, my))) {
        return true;
      }
    }
  }
  return false;
}

cv::Mat makeBackground(const Geometry& g, uint64_t seed) {
  cv::RNG rng(seed * 2654435761u + 17);
  // Coarse blotches plus fine grain, in grey only (every channel equal), so
  // that no background pixel ever falls into a marker colour range.
  cv::Mat coarse(g.height / 16 + 2, g.width / 16 + 2, CV_32F);
  rng.fill(coarse, cv::RNG::NORMAL, 0, 6);
  cv::Mat blotches;
  cv::resize(coarse, blotches, cv::Size(g.width, g.height), 0, 0, cv::INTER_CUBIC);
  cv::Mat grain(g.height, g.width, CV_32F);
  rng.fill(grain, cv::RNG::NORMAL, 0, 3);

  cv::Mat base(g.height, g.width, CV_32F, cv::Scalar(38));
  const int top = static_cast<int>(kBeltTopFrac * g.height);
  const int bottom = static_cast<int>(kBeltBottomFrac * g.height);
  base.rowRange(top, bottom).setTo(cv::Scalar(66));
  cv::Mat grey32 = base + blotches + grain;
  cv::Mat grey;
  grey32.convertTo(grey, CV_8U);
  const int rail = std::max(2, g.height / 120);
  grey.rowRange(std::max(0, top - rail), top).setTo(cv::Scalar(92));
  grey.rowRange(bottom, std::min(g.height, bottom + rail)).setTo(cv::Scalar(92));
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

Geometry geometryOf(const Options& o) {
  Geometry g;
  g.width = o.width;
  g.height = o.height;
  g.lineX = static_cast<double>(o.width / 2);
  g.rtl = o.motion == "rtl";
  g.chickenW = std::round(o.chickenSize * o.width);
  g.chickenH = std::round(g.chickenW * kChickenAspect);
  g.boardW = std::round(kBoardWidthFrac * o.width);
  g.boardH = std::round(kBoardHeightFrac * o.height);
  g.speed = o.speed > 0 ? o.speed : kDefaultSpeedFrac * g.chickenW;
  g.stopFrames = static_cast<int>(std::lround(o.stopSec * o.fps));
  return g;
}

std::string validate(const Options& o) {
  if (o.width < 64 || o.height < 64 || o.width > 7680 || o.height > 4320) {
    return "size must be between 64x64 and 7680x4320";
  }
  if (o.width % 2 != 0 || o.height % 2 != 0) {
    return "width and height must be even (H.264 needs even sizes)";
  }
  if (!(o.fps > 0 && o.fps <= 240)) {
    return "fps must be in (0, 240]";
  }
  if (o.motion != "rtl" && o.motion != "ltr") {
    return "direction must be rtl or ltr";
  }
  if (!(o.chickenSize >= 0.02 && o.chickenSize <= 0.3)) {
    return "chicken size must be between 0.02 and 0.3 of the width";
  }
  if (o.chickensPerBatch < 0 || o.batches < 0 || o.chickensPerBatch > 10000 || o.batches > 10000) {
    return "chickens per batch and batches must be between 0 and 10000";
  }
  if (!(o.speed >= 0) || !(o.jitter >= 0) || !(o.wander >= 0) || !(o.durationSec >= 0) ||
      !(o.leadSec >= 0) || !(o.batchGapSec >= 0) || !(o.tailSec >= 0) || !(o.stopSec >= 0)) {
    return "speed, jitter, wander and times must not be negative";
  }
  if (!(o.breathe >= 0 && o.breathe <= 0.25)) {
    return "breathe must be between 0 and 0.25";
  }
  if (o.occludeEvery < 0 || o.backForthEvery < 0 || o.sideBySideEvery < 0 || o.stopEvery < 0 ||
      o.occludeFrames < 1) {
    return "the every-k options must not be negative, occlusion needs at least one frame";
  }
  const Geometry g = geometryOf(o);
  if (o.jitter >= kStopPastFrac * g.chickenW || o.wander >= kStopPastFrac * g.chickenW) {
    return "jitter and wander must stay below 15 % of the chicken width";
  }
  if (o.sideBySideEvery > 0 && 2 * kLaneOffsetFrac * o.height < g.chickenH * 1.5) {
    return "the frame is too flat for chickens side by side";
  }
  return "";
}

}  // namespace

std::expected<Scene, std::string> planScene(const Options& options) {
  if (std::string problem = validate(options); !problem.empty()) {
    return std::unexpected(problem);
  }
  const Geometry g = geometryOf(options);
  Scene scene;
  scene.options = options;
  scene.lineX = options.width / 2;
  scene.speed = g.speed;
  scene.background = makeBackground(g, options.seed);

  std::mt19937_64 rng(options.seed);
  // Box noise has a generator of its own: the layout of a seed is the same
  // with and without it.
  std::mt19937_64 noise(options.seed ^ 0x9e3779b97f4a7c15ull);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double centreY = options.height / 2.0;
  const double laneOffset = kLaneOffsetFrac * options.height;

  // Builds one member of a group from the shared belt progress.
  const auto member = [&](const Group& group, const std::vector<double>& progress,
                          const std::vector<double>& jitterX, double laneY, bool lead) {
    Object o;
    o.kind = group.kind;
    o.batch = group.batch;
    o.w = group.kind == Kind::kBoard ? g.boardW : g.chickenW;
    o.h = group.kind == Kind::kBoard ? g.boardH : g.chickenH;
    const std::vector<double> jitterY = jitterWalk(progress.size(), options.jitter, rng);
    for (size_t i = 0; i < progress.size(); ++i) {
      Sample s;
      s.x = centreX(g, progress[i], o.w) + jitterX[i] + noiseSample(options.wander, noise);
      s.y = laneY + jitterY[i] + noiseSample(options.wander, noise);
      s.scaleW = 1 + noiseSample(options.breathe, noise);
      s.scaleH = 1 + noiseSample(options.breathe, noise);
      s.visible = onScreen(g, s.x, o.w);
      o.path.push_back(s);
    }
    if (group.motion == Motion::kBackForth) o.features.push_back("back_and_forth");
    if (group.motion == Motion::kStop) o.features.push_back("stop");
    if (group.pair) o.features.push_back("side_by_side");
    if (lead && group.occludeLead) {
      // Hidden for a few frames around the moment its centre passes the line.
      const Crossings c = crossingsOf(o, std::numeric_limits<int>::max(), g.lineX);
      const int cross = g.rtl ? c.firstRtl : c.firstLtr;
      if (cross >= 0) {
        const int from = std::max(0, cross - options.occludeFrames / 2);
        const int to = std::min<int>(static_cast<int>(o.path.size()), from + options.occludeFrames);
        for (int i = from; i < to; ++i) {
          o.path[i].visible = false;
        }
        o.features.push_back("occluded");
      }
    }
    return o;
  };

  // Place the groups one after another at the earliest start that keeps
  // every object clear of the others.
  const std::vector<Group> groups = groupsOf(options);
  int nominal = static_cast<int>(std::lround(options.leadSec * options.fps));
  const int batchGap = static_cast<int>(std::lround(options.batchGapSec * options.fps));
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const Group& group = groups[gi];
    const double w = group.kind == Kind::kBoard ? g.boardW : g.chickenW;
    const std::vector<double> progress = progressPath(group.motion, g, w);
    const std::vector<double> jitterX = jitterWalk(progress.size(), options.jitter, rng);
    std::vector<Object> members;
    if (group.kind == Kind::kBoard) {
      members.push_back(member(group, progress, jitterX, centreY, true));
    } else if (group.pair) {
      members.push_back(member(group, progress, jitterX, centreY - laneOffset, true));
      members.push_back(member(group, progress, jitterX, centreY + laneOffset, false));
    } else {
      members.push_back(member(group, progress, jitterX,
                               centreY + kLaneWobbleFrac * options.height * unit(rng), true));
    }

    int start = nominal;
    const auto clash = [&](int at) {
      return std::any_of(members.begin(), members.end(),
                         [&](const Object& m) { return conflicts(m, at, scene.objects, g); });
    };
    while (clash(start)) {
      ++start;
    }
    for (Object& m : members) {
      m.startFrame = start;
      m.id = static_cast<int>(scene.objects.size()) + 1;
      scene.objects.push_back(std::move(m));
    }

    // The next group follows one nominal gap behind, a batch gap more after a board.
    const double nextW =
        gi + 1 < groups.size() && groups[gi + 1].kind == Kind::kBoard ? g.boardW : g.chickenW;
    nominal =
        start + static_cast<int>(std::ceil((w / 2 + nextW / 2 + kGapFrac * g.chickenW) / g.speed));
    if (group.kind == Kind::kBoard) {
      nominal += batchGap;
    }
  }

  // Length: as asked, or until the last object has left plus the tail.
  if (options.durationSec > 0) {
    scene.frames = static_cast<int>(std::lround(options.durationSec * options.fps));
  } else {
    int last = nominal;
    for (const Object& o : scene.objects) {
      last = std::max(last, o.startFrame + static_cast<int>(o.path.size()));
    }
    scene.frames = last + static_cast<int>(std::lround(options.tailSec * options.fps));
  }
  scene.frames = std::max(scene.frames, 1);
  return scene;
}

cv::Mat renderFrame(const Scene& scene, int index) {
  cv::Mat frame = scene.background.clone();
  const Options& o = scene.options;
  const bool rtl = o.motion == "rtl";

  // Belt slats move with the belt.
  const int spacing = std::max(16, o.width / 24);
  const int thickness = std::max(1, o.width / 640);
  const int top = static_cast<int>(kBeltTopFrac * o.height);
  const int bottom = static_cast<int>(kBeltBottomFrac * o.height);
  const double shift = std::fmod(index * scene.speed, spacing);
  for (double x = -spacing + shift; x < o.width + spacing; x += spacing) {
    const int px = static_cast<int>(rtl ? o.width - x : x);
    cv::line(frame, {px, top}, {px, bottom - 1}, cv::Scalar(54, 54, 54), thickness);
  }

  // Objects, with sub-pixel positions (4 fractional bits).
  constexpr int kShift = 4;
  constexpr double kScale = 1 << kShift;
  for (const Object& obj : scene.objects) {
    const int i = index - obj.startFrame;
    if (i < 0 || i >= static_cast<int>(obj.path.size()) || !obj.path[i].visible) {
      continue;
    }
    const Sample& s = obj.path[i];
    const double halfW = obj.w * s.scaleW / 2;
    const double halfH = obj.h * s.scaleH / 2;
    if (obj.kind == Kind::kChicken) {
      cv::ellipse(frame, cv::Point(cvRound(s.x * kScale), cvRound(s.y * kScale)),
                  cv::Size(cvRound(halfW * kScale), cvRound(halfH * kScale)), 0, 0, 360,
                  kChickenBGR, cv::FILLED, cv::LINE_AA, kShift);
    } else {
      cv::rectangle(frame,
                    cv::Point(cvRound((s.x - halfW) * kScale), cvRound((s.y - halfH) * kScale)),
                    cv::Point(cvRound((s.x + halfW) * kScale), cvRound((s.y + halfH) * kScale)),
                    kBoardBGR, cv::FILLED, cv::LINE_AA, kShift);
    }
  }
  return frame;
}

namespace {

struct Tally {
  int objects = 0;
  int rtl = 0;
  int ltr = 0;
  int both = 0;
  void add(const Crossings& c) {
    ++objects;
    rtl += c.firstRtl >= 0;
    ltr += c.firstLtr >= 0;
    both += c.firstRtl >= 0 || c.firstLtr >= 0;
  }
  nlohmann::ordered_json crossed() const { return {{"rtl", rtl}, {"ltr", ltr}, {"both", both}}; }
};

nlohmann::ordered_json frameOrNull(int f) {
  return f < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(f);
}

}  // namespace

nlohmann::ordered_json groundTruth(const Scene& scene, bool withObjects) {
  using json = nlohmann::ordered_json;
  const Options& o = scene.options;
  const bool rtl = o.motion == "rtl";
  const double lineX = scene.lineX;

  struct BatchInfo {
    Tally chickens, boards;
    int firstCross = -1, lastCross = -1, boardCross = -1;
  };
  std::vector<BatchInfo> batches(static_cast<size_t>(o.batches));
  Tally allChickens, allBoards;
  json objects = json::array();
  for (const Object& obj : scene.objects) {
    const Crossings c = crossingsOf(obj, scene.frames, lineX);
    const int along = rtl ? c.firstRtl : c.firstLtr;
    BatchInfo& b = batches[static_cast<size_t>(obj.batch - 1)];
    if (obj.kind == Kind::kChicken) {
      b.chickens.add(c);
      allChickens.add(c);
      if (along >= 0) {
        b.firstCross = b.firstCross < 0 ? along : std::min(b.firstCross, along);
        b.lastCross = std::max(b.lastCross, along);
      }
    } else {
      b.boards.add(c);
      allBoards.add(c);
      b.boardCross = along;
    }
    if (withObjects) {
      json crossings = json::array();
      for (const auto& [frame, dir] : c.all) {
        crossings.push_back({{"frame", frame}, {"dir", dir}});
      }
      objects.push_back({{"id", obj.id},
                         {"kind", obj.kind == Kind::kChicken ? "chicken" : "board"},
                         {"batch", obj.batch},
                         {"enter_frame", obj.startFrame},
                         {"y", std::lround(obj.path.empty() ? 0 : obj.path.front().y)},
                         {"features", obj.features},
                         {"crossings", crossings}});
    }
  }

  json batchList = json::array();
  for (size_t i = 0; i < batches.size(); ++i) {
    const BatchInfo& b = batches[i];
    batchList.push_back({{"batch", static_cast<int>(i) + 1},
                         {"chickens", b.chickens.objects},
                         {"crossed", b.chickens.crossed()},
                         {"boards", b.boards.objects},
                         {"boards_crossed", b.boards.crossed()},
                         {"first_crossing_frame", frameOrNull(b.firstCross)},
                         {"last_crossing_frame", frameOrNull(b.lastCross)},
                         {"board_crossing_frame", frameOrNull(b.boardCross)}});
  }

  json truth = {
      {"width", o.width},
      {"height", o.height},
      {"fps", o.fps},
      {"frames", scene.frames},
      {"duration_sec", scene.frames / o.fps},
      {"line_x", scene.lineX},
      {"motion", o.motion},
      {"speed_px_per_frame", scene.speed},
      {"seed", o.seed},
      {"batches", batchList},
      {"total",
       {{"chickens", allChickens.objects},
        {"crossed", allChickens.crossed()},
        {"boards", allBoards.objects},
        {"boards_crossed", allBoards.crossed()}}},
  };
  const Geometry g = geometryOf(o);
  truth["chicken_box"] = {g.chickenW, g.chickenH};
  truth["board_box"] = {g.boardW, g.boardH};
  if (withObjects) {
    truth["objects"] = objects;
  }
  return truth;
}

std::vector<std::string> layoutWarnings(const Scene& scene) {
  std::vector<std::string> warnings;
  const Geometry g = geometryOf(scene.options);
  // The largest step between two frames: the belt's, half the shake's and
  // twice the box noise's (from one edge of its range to the other).
  const double step = scene.speed + scene.options.jitter / 2 + 2 * scene.options.wander;
  if (step > kTrackerSpeedFrac * g.chickenW) {
    warnings.push_back(
        "speed plus jitter and wander exceeds a tenth of the chicken width per "
        "frame; the tracker may lose objects");
  }
  const nlohmann::ordered_json truth = groundTruth(scene, false);
  const auto& batches = truth["batches"];
  for (size_t i = 0; i < batches.size(); ++i) {
    const auto& b = batches[i];
    const auto& boardCross = b["board_crossing_frame"];
    if (!boardCross.is_null() && !b["last_crossing_frame"].is_null() &&
        b["last_crossing_frame"].get<int>() >= boardCross.get<int>()) {
      warnings.push_back("batch " + std::to_string(i + 1) + ": a chicken crosses after the board");
    }
    if (i + 1 < batches.size() && !boardCross.is_null() &&
        !batches[i + 1]["first_crossing_frame"].is_null() &&
        batches[i + 1]["first_crossing_frame"].get<int>() <= boardCross.get<int>()) {
      warnings.push_back("batch " + std::to_string(i + 2) +
                         ": a chicken crosses before the board of batch " + std::to_string(i + 1));
    }
  }
  return warnings;
}

}  // namespace conveyor
