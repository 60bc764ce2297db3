// conveyor: renders a synthetic conveyor video for end-to-end tests of the
// counter and prints its ground truth as JSON on standard output.
//
//   conveyor --out demo.mp4 [--scenario mixed] [--size 720p] [--fps 15] ...
//
// Exit status: 0 on success, 1 when the video cannot be written, 2 for bad
// options. Warnings about the layout go to standard error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "generator/camera_disturbance.h"
#include "generator/degrade.h"
#include "generator/scene.h"

namespace {

// The defaults quoted here are plain text; the values in force are the member initialisers of the
// option structs, so change both together.
constexpr const char* kUsage = R"(usage: conveyor --out FILE.mp4 [options]

Renders chickens (filled ellipses, RGB 235,185,60) and cutting boards (filled
rectangles, RGB 40,100,210) riding a grey belt across the frame, batch after
batch (chickens, then the board that closes the batch), and prints the ground
truth as JSON: per batch the chickens and boards whose centre crosses the line
x = width/2 in each direction (rtl, ltr, and either: both), as the counter's
line test sees consecutive visible positions.

  --out FILE            output video (MP4)
  --truth FILE          also write the JSON to FILE
  --objects             list every object with its crossing frames in the JSON
  --scenario NAME       preset, applied before the other options:
                          basic       5 chickens x 2 batches (the defaults)
                          occlusion   every 2nd chicken hidden 3 frames at the line
                          backforth   every 3rd chicken crosses, goes back, crosses again
                          sidebyside  every 2nd chicken rides beside the one before
                          stop        every 3rd chicken stops on the line for 2 s
                          mixed       all of the above with 1.5 px jitter
                          empty       an empty belt (set --duration)
  --size S              720p, 1080p, 480p, 360p or WxH (even numbers), default 720p
  --fps F               frame rate, default 15
  --duration SEC        video length; default: until the last object left + tail
  --direction D         motion rtl (right to left, default) or ltr
  --speed PX            pixels per frame, default 6 % of the chicken width
                        (keep it below 10 %: the tracker needs IoU > 0.8)
  --chicken-size FRAC   chicken width / frame width, default 0.10
  --chickens N          chickens per batch, default 5
  --batches N           batches, default 2
  --no-final-board      leave the last batch open (no board after it)
  --lead SEC            empty belt before the first object, default 1
  --batch-gap SEC       extra time between a board and the next batch, default 2
  --tail SEC            empty belt after the last object, default 1
  --jitter PX           shake in x and y: a random walk within +/- PX that moves
                        at most PX/2 per frame, default 0
  --wander PX           box noise of a detector: every frame each centre is offset
                        by a fresh amount within +/- PX in x and y, default 0
  --breathe FRAC        size noise: every frame each width and height is scaled
                        by a fresh factor within 1 +/- FRAC (at most 0.25), default 0
  --occlude-every K     every K-th chicken of a batch is hidden while it crosses
  --occlude-frames N    for N frames, default 3
  --back-forth-every K  every K-th chicken crosses, goes back over the line, crosses again
  --side-by-side-every K  every K-th chicken rides beside the one before it (same columns)
  --stop-every K        every K-th chicken stops with its body on the line
  --stop-sec SEC        for SEC seconds, default 2
  --seed N              random seed (texture, jitter, noise, lanes), default 1
  --codec C             avc1 (H.264, default) or mp4v
  --disturb KIND        a camera disturbance: shift, rotate, blur, darken or cover
  --disturb-amount X    pixels (shift), degrees (rotate), blur sigma (blur), the light
                        kept (darken, 0..1) or the covered share (cover, 0..1)
  --disturb-from SEC    the disturbance starts at SEC, default 0
  --disturb-to SEC      and ends at SEC, default the end

A real camera's picture (each off at 0; the ground truth stays that of the
clean scene):
  --noise GREY          blotchy sensor noise, standard deviation per channel
  --noise-cell PX       size of a noise blotch, default 6
  --blur PX             Gaussian blur, standard deviation in pixels
  --drop SHARE          share of frames dropped (0 ... 0.9); the video keeps the
                        timestamps of the other frames, with gaps (needs ffmpeg)
  --drop-burst N        dropped frames come in runs of 1 ... N, default 1
  --miss SHARE          share of chickens left out of each frame (missed detections)
  --false-blobs SHARE   share of frames with one false chicken-coloured blob
  --flicker FRAC        brightness of each frame scaled within 1 +/- FRAC
)";

// Everything the command line decides. parseArgs fills it through references to its members, and
// main hands it unchanged to the planning, writing and reporting steps.
struct Settings {
  conveyor::Options options;
  conveyor::Degradation degrade;
  std::string out;
  std::string truthFile;
  bool objects = false;
  std::string codec = "avc1";
  conveyor::Disturbance disturbance;  // none unless --disturb
};

// Sets only the fields that make up the preset and leaves the others alone, so a second preset on
// the same command line adds to the first. Returns false for an unknown name.
bool applyScenario(const std::string& name, conveyor::Options& o) {
  // Empty on purpose: the name is valid but changes nothing, and without this branch it would end
  // in the return false below.
  if (name == "basic") {
  } else if (name == "occlusion") {
    o.occludeEvery = 2;
  } else if (name == "backforth") {
    o.backForthEvery = 3;
  } else if (name == "sidebyside") {
    o.sideBySideEvery = 2;
  } else if (name == "stop") {
    o.stopEvery = 3;
  } else if (name == "mixed") {
    // With 8 chickens per batch each feature turns up: chicken 3 rides beside 2, 4 and 8 are
    // hidden at the line, 5 goes back and forth with 6 beside it, and 7 stops.
    o.jitter = 1.5;
    o.occludeEvery = 4;
    o.backForthEvery = 5;
    o.sideBySideEvery = 3;
    o.stopEvery = 7;
    o.chickensPerBatch = 8;
  } else if (name == "empty") {
    // No batches means no objects, and the automatic length would then be just lead plus tail, so
    // the preset sets a length of its own.
    o.batches = 0;
    o.durationSec = 5;
  } else {
    return false;
  }
  return true;
}

// Tries the named sizes first, then WxH. Only the form is checked here; the limits and the even
// sizes H.264 needs are checked when planScene validates the options.
bool parseSize(const std::string& text, conveyor::Options& o) {
  static const std::map<std::string, std::pair<int, int>> kNamed = {
      {"1080p", {1920, 1080}}, {"720p", {1280, 720}}, {"480p", {854, 480}}, {"360p", {640, 360}}};
  if (auto it = kNamed.find(text); it != kNamed.end()) {
    o.width = it->second.first;
    o.height = it->second.second;
    return true;
  }
  int w = 0;
  int h = 0;
  char extra = 0;
  // The trailing %c catches leftovers: "640x360" converts two fields and passes, "640x360p"
  // converts three and is refused.
  if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &extra) != 2) {
    return false;
  }
  o.width = w;
  o.height = h;
  return true;
}

// Reads the whole text as one number, with stod for double and stoll for other types; nullopt when
// it is not a number, does not fit or has something after it.
template <typename T>
std::optional<T> parseNumber(const std::string& text) {
  try {
    size_t used = 0;
    T value;
    if constexpr (std::is_same_v<T, double>) {
      value = std::stod(text, &used);
    } else {
      value = static_cast<T>(std::stoll(text, &used));
    }
    // stod and stoll stop quietly at the first character they cannot use: for "12px" used is 2 but
    // the size is 4, so the text is refused.
    if (used != text.size()) {
      return std::nullopt;
    }
    return value;
  } catch (const std::exception&) {
    // The standard parsers throw invalid_argument for text without a number, the empty string
    // included, and out_of_range for one too large.
    return std::nullopt;
  }
}

// Reads the command line; a message on failure.
std::string parseArgs(const std::vector<std::string>& args, Settings& s) {
  conveyor::Options& o = s.options;
  // The preset goes first, so that the other options refine it.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--scenario") {
      // A flag at the very end, with no name after it, gets the same message as an unknown name.
      if (i + 1 >= args.size() || !applyScenario(args[i + 1], o)) {
        return "unknown scenario";
      }
    }
  }
  using Setter = std::function<bool(const std::string&)>;
  // These three helpers turn a field into a setter that writes to it by reference. The setters
  // must not outlive the Settings they point into; they live only in the table below, which ends
  // with this call.
  const auto integer = [](int& field) {
    return Setter([&field](const std::string& v) {
      auto n = parseNumber<long long>(v);
      // Parsing goes through long long and is limited to a billion either way, so the cast to int
      // below cannot overflow. Narrower ranges are left to planScene.
      if (!n || *n < -1000000000 || *n > 1000000000) return false;
      field = static_cast<int>(*n);
      return true;
    });
  };
  const auto real = [](double& field) {
    return Setter([&field](const std::string& v) {
      auto n = parseNumber<double>(v);
      if (!n) return false;
      field = *n;
      return true;
    });
  };
  // Accepts any text. The codec and the disturbance kind are checked at the end of parseArgs, the
  // direction by planScene.
  const auto text = [](std::string& field) {
    return Setter([&field](const std::string& v) {
      field = v;
      return true;
    });
  };
  // Options that take a value, by name. Each setter writes at once, so the last of repeated
  // options wins, and after an error the settings are left half filled; main then exits without
  // using them.
  const std::map<std::string, Setter> valued = {
      {"--out", text(s.out)},
      {"--truth", text(s.truthFile)},
      {"--scenario", [](const std::string&) { return true; }},
      {"--size", [&o](const std::string& v) { return parseSize(v, o); }},
      {"--fps", real(o.fps)},
      {"--duration", real(o.durationSec)},
      {"--direction", text(o.motion)},
      {"--speed", real(o.speed)},
      {"--chicken-size", real(o.chickenSize)},
      {"--chickens", integer(o.chickensPerBatch)},
      {"--batches", integer(o.batches)},
      {"--lead", real(o.leadSec)},
      {"--batch-gap", real(o.batchGapSec)},
      {"--tail", real(o.tailSec)},
      {"--jitter", real(o.jitter)},
      {"--wander", real(o.wander)},
      {"--breathe", real(o.breathe)},
      {"--occlude-every", integer(o.occludeEvery)},
      {"--occlude-frames", integer(o.occludeFrames)},
      {"--back-forth-every", integer(o.backForthEvery)},
      {"--side-by-side-every", integer(o.sideBySideEvery)},
      {"--stop-every", integer(o.stopEvery)},
      {"--stop-sec", real(o.stopSec)},
      {"--seed",
       [&o](const std::string& v) {
         // Seeds bypass the billion limit of the integer helper: everything from 0 to the largest
         // long long is accepted.
         auto n = parseNumber<long long>(v);
         if (!n || *n < 0) return false;
         o.seed = static_cast<uint64_t>(*n);
         return true;
       }},
      {"--codec", text(s.codec)},
      {"--disturb", text(s.disturbance.kind)},
      {"--disturb-amount", real(s.disturbance.amount)},
      {"--disturb-from", real(s.disturbance.fromSec)},
      {"--disturb-to", real(s.disturbance.toSec)},
      {"--noise", real(s.degrade.noise)},
      {"--noise-cell", integer(s.degrade.noiseCell)},
      {"--blur", real(s.degrade.blur)},
      {"--drop", real(s.degrade.dropShare)},
      {"--drop-burst", integer(s.degrade.dropBurst)},
      {"--miss", real(s.degrade.missShare)},
      {"--false-blobs", real(s.degrade.falseShare)},
      {"--flicker", real(s.degrade.flicker)},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits at the first equals sign only, so --out=a=b.mp4 gives the name --out and the value
    // a=b.mp4.
    if (const size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // The two switches are handled ahead of the table because they must not swallow the argument
    // that follows them.
    if (name == "--no-final-board") {
      o.finalBoard = false;
      continue;
    }
    if (name == "--objects") {
      s.objects = true;
      continue;
    }
    const auto it = valued.find(name);
    if (it == valued.end()) {
      return "unknown option " + name;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return "missing value for " + name;
      }
      // Takes the next argument whatever it looks like, so a negative number reaches its setter,
      // and moves i on so that the value is not read as an option name in the next round.
      value = args[++i];
    }
    if (!it->second(*value)) {
      return "bad value for " + name + ": " + *value;
    }
  }
  // Checks on the finished settings wait until after the loop, so the order of the options does
  // not matter.
  if (s.out.empty()) {
    return "--out is required";
  }
  // An empty kind means no disturbance and passes; for others, having a default amount is what
  // makes a kind known.
  if (!s.disturbance.kind.empty() && !conveyor::DefaultAmount(s.disturbance.kind)) {
    return std::string("disturbance must be one of ") + conveyor::DisturbanceKinds();
  }
  // writeVideo reads codec[0] to codec[3], so a name let through here must have at least four
  // characters.
  if (s.codec != "avc1" && s.codec != "mp4v") {
    return "codec must be avc1 or mp4v";
  }
  // The empty string is the success value that main tests for.
  return "";
}

// H.264 goes through the ffmpeg tool with a fixed number of encoder threads:
// x264's output depends on its thread count, which it would otherwise take
// from the cores of the machine, and the same scene must be the same video on
// every machine (a 2-core machine would get other noise artefacts). 11 is
// what x264 chooses for 640x360 on a large machine, so the scenes stay those
// the figures in the docs were measured on.
constexpr int kX264Threads = 11;

// Builds the shell command for an ffmpeg that reads raw BGR frames from standard input. Raw video
// has no header, so size and rate must be given here and match the frames pipeFrames writes. An
// existing output file is overwritten (-y). With filters, passthrough keeps the timestamps that
// the select filter leaves; an empty preset means x264's default.
std::string x264Command(const Settings& settings, const conveyor::Options& o,
                        const std::string& filters, const std::string& preset) {
  return "ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s " + std::to_string(o.width) + "x" +
         std::to_string(o.height) + " -r " + std::to_string(o.fps) + " -i -" +
         (filters.empty() ? "" : " -vf \"" + filters + "\" -fps_mode passthrough") +
         " -c:v libx264" + (preset.empty() ? "" : " -preset " + preset) + " -threads " +
         std::to_string(kX264Threads) + " -pix_fmt yuv420p '" + settings.out + "'";
}

// Renders every frame not dropped into the encoder's pipe.
bool pipeFrames(const std::string& command, const Settings& settings, const conveyor::Scene& scene,
                const std::vector<bool>& dropped, bool skipDropped) {
  // Frames go to the command's standard input in scene order, and the loop stops at the first
  // failed write.
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) {
    return false;
  }
  bool ok = true;
  for (int f = 0; f < scene.frames && ok; ++f) {
    // writeVideoWithGaps passes false for skipDropped: its filter finds frames by their place in
    // the input, so a frame left out here would shift the numbers of those after it.
    if (skipDropped && dropped[f]) {
      continue;
    }
    cv::Mat frame = conveyor::renderDegraded(scene, f, settings.degrade);
    // The camera disturbance comes last, over the noise and blur, and takes its time from the
    // scene's frame number f.
    conveyor::ApplyDisturbance(settings.disturbance, f, scene.options.fps, frame);
    // Sends the pixels as one block, 1280 x 720 x 3 = 2764800 bytes at 720p. This needs a matrix
    // whose rows lie end to end without padding, since ffmpeg would read padding as picture.
    ok = std::fwrite(frame.data, frame.total() * frame.elemSize(), 1, pipe) == 1;
  }
  // pclose stands first so that it runs even after a failed write: it closes the pipe, waits for
  // ffmpeg to finish the file and returns its exit status, where anything but 0 counts as failure.
  return pclose(pipe) == 0 && ok;
}

// The route main takes when no frame is dropped: avc1 goes through ffmpeg, mp4v through OpenCV's
// own writer.
bool writeVideo(const Settings& settings, const conveyor::Scene& scene,
                const std::vector<bool>& dropped) {
  const std::string& codec = settings.codec;
  if (codec == "avc1") {
    return pipeFrames(x264Command(settings, scene.options, "", ""), settings, scene, dropped, true);
  }
  cv::VideoWriter writer;
  try {
    writer.open(settings.out, cv::VideoWriter::fourcc(codec[0], codec[1], codec[2], codec[3]),
                scene.options.fps, cv::Size(scene.options.width, scene.options.height), true);
    // open can report failure without throwing, so both this test and the catch below are needed.
    if (!writer.isOpened()) {
      return false;
    }
    for (int f = 0; f < scene.frames; ++f) {
      if (!dropped[f]) {
        cv::Mat frame = conveyor::renderDegraded(scene, f, settings.degrade);
        conveyor::ApplyDisturbance(settings.disturbance, f, scene.options.fps, frame);
        writer.write(frame);
      }
    }
    // Finishes the file inside the try block, before success is reported.
    writer.release();
  } catch (const cv::Exception& e) {
    std::cerr << "conveyor: " << e.what() << "\n";
    return false;
  }
  return true;
}

// With dropped frames: every frame goes to ffmpeg, whose select filter
// leaves out the dropped ones and keeps the others' timestamps (gaps
// included), as a lossy stream delivers them.
bool writeVideoWithGaps(const Settings& settings, const conveyor::Scene& scene,
                        const std::vector<bool>& dropped) {
  // One select per 10 runs of dropped frames (ffmpeg's expressions nest only
  // so deep); pts counts input frames, so a later select sees the same numbers.
  std::string filters;
  // Counts runs of dropped frames, not frames; it decides when a new select begins.
  int terms = 0;
  for (int f = 0; f < scene.frames; ++f) {
    // Acts only on the first frame of a run; kept frames and the rest of a run are passed over.
    if (!dropped[f] || (f > 0 && dropped[f - 1])) {
      continue;
    }
    int last = f;
    while (last + 1 < scene.frames && dropped[last + 1]) {
      ++last;
    }
    if (terms % 10 == 0) {
      // The first run opens a select; run 11, 21 and so on close the current one and open the
      // next. Within a select the runs are joined by plus signs.
      filters += terms == 0 ? "select='not(" : ")',select='not(";
    } else {
      filters += '+';
    }
    // Dropped frames 3, 4 and 9 give between(pts,3,4)+between(pts,9,9), with the commas escaped
    // for the filter parser. The sum is above 0 inside a run, and the surrounding not() turns that
    // into 0, which makes select discard the frame.
    filters += "between(pts\\," + std::to_string(f) + "\\," + std::to_string(last) + ")";
    ++terms;
  }
  // Closes the last select. This relies on at least one run having opened one, which holds because
  // main calls this function only when some frame is dropped.
  filters += ")'";
  return pipeFrames(x264Command(settings, scene.options, filters, "veryfast"), settings, scene,
                    dropped, false);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    // A help flag anywhere wins over the other arguments, even faulty ones, and exits with 0.
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  Settings settings;
  if (std::string problem = parseArgs(args, settings); !problem.empty()) {
    // Messages and usage go to standard error here, so standard output carries nothing but the
    // JSON when a video is made.
    std::cerr << "conveyor: " << problem << "\n" << kUsage;
    return 2;
  }
  // Range checks on the scene options happen in here, so a failure counts as bad options and exits
  // with 2.
  auto scene = conveyor::planScene(settings.options);
  if (!scene) {
    std::cerr << "conveyor: " << scene.error() << "\n";
    return 2;
  }
  for (const std::string& warning : conveyor::layoutWarnings(*scene)) {
    std::cerr << "conveyor: warning: " << warning << "\n";
  }
  // Drawn once and shared by the choice of writer, the encoding and kept_frames, so that all three
  // agree on which frames are gone.
  const std::vector<bool> dropped = conveyor::droppedFrames(*scene, settings.degrade);
  // Looks at the outcome, not at the option: a small drop share on a short video may drop nothing,
  // and the plain route then serves.
  const bool gaps = std::find(dropped.begin(), dropped.end(), true) != dropped.end();
  if (!(gaps ? writeVideoWithGaps(settings, *scene, dropped)
             : writeVideo(settings, *scene, dropped))) {
    std::cerr << "conveyor: cannot write " << settings.out << "\n";
    return 1;
  }
  // An ordered object keeps the order of insertion, so file and codec come first and the keys of
  // the ground truth follow.
  nlohmann::ordered_json report = {{"file", settings.out}, {"codec", settings.codec}};
  const nlohmann::ordered_json truth = conveyor::groundTruth(*scene, settings.objects);
  for (const auto& [key, value] : truth.items()) {
    report[key] = value;
  }
  // Written for any degradation, even if no frame was dropped; the list then holds every index.
  // With frames 3 and 4 dropped it starts 0, 1, 2, 5, so frame 3 of the video is frame 5 of the
  // scene.
  if (settings.degrade.any()) {
    // The frames of the video, by their index in the scene (the clean
    // scene's frame numbers, which the ground truth uses).
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (int f = 0; f < scene->frames; ++f) {
      if (!dropped[f]) kept.push_back(f);
    }
    report["kept_frames"] = kept;
  }
  // Formatted once, so the truth file and standard output get the same text. This comes after the
  // encoding, so a failed video prints no JSON.
  const std::string text = report.dump(2) + "\n";
  std::cout << text;
  if (!settings.truthFile.empty()) {
    std::ofstream(settings.truthFile) << text;
  }
  return 0;
}
