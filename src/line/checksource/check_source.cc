#include "line/checksource/check_source.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>

#include "line/checksource/camera_answer.h"
#include "line/config/config.h"
#include "line/drawing/drawing.h"
#include "line/pipeline/assembly.h"
#include "line/source/stream_source.h"
#include "line/viewguard/view_compare.h"
#include "shared/common/strfmt.h"

namespace checksource {
namespace {

using common::Sprintf;
using Steady = std::chrono::steady_clock;

constexpr const char* kUsageText =
    "usage: counter check-source [SOURCE] [--seconds N] [--snapshot FILE]\n"
    "  SOURCE           the camera's URL, a video file or a device index; default: SOURCE\n"
    "  --seconds N      how long to read the stream, 1 to 120, default 5\n"
    "  --snapshot FILE  where the annotated snapshot goes, default check-source.jpg\n";

// How long the first frame may take before the source counts as unreadable.
constexpr double kFirstFrameTimeoutSec = 15;
// A frame later than this many frame periods after the one before is late.
constexpr double kLateFactor = 2.5;
// Below this share of the announced rate a stream is slow.
constexpr double kSlowShare = 0.8;
// A share of late frames above this is uneven.
constexpr double kUnevenShare = 0.05;
// Brightness (mean grey, %) outside these is too dark or too bright.
constexpr double kDarkPct = 15;
constexpr double kBrightPct = 90;
// A picture whose sharpness figure is below this has hardly an edge.
constexpr double kSoftSharpness = 0.05;
constexpr auto kAnswerTimeout = std::chrono::milliseconds(3000);

struct Options {
  std::optional<std::string> source;
  double seconds = 5;
  std::string snapshot = "check-source.jpg";
};

// The options, or the problem with them.
std::optional<std::string> parseArgs(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--seconds" || a == "--snapshot") {
      if (i + 1 >= args.size()) {
        return "missing value for " + a;
      }
      const std::string& v = args[++i];
      if (a == "--snapshot") {
        o.snapshot = v;
        continue;
      }
      const std::optional<double> n = config::ParseFloat(v);
      if (!n || !(*n >= 1 && *n <= 120)) {
        return "bad value for --seconds: " + v;
      }
      o.seconds = *n;
    } else if (a.starts_with("--") || o.source) {
      return "unknown argument " + a;
    } else {
      o.source = a;
    }
  }
  return std::nullopt;
}

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

std::string fourccText(double property) {
  const auto code = static_cast<uint32_t>(property);
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    if (c > ' ' && c < 127) {
      text += c;
    }
  }
  return text.empty() ? "unknown" : text;
}

// Why the source did not open, as precisely as can be found out.
std::string whyNotOpened(const config::Config& cfg) {
  if (const std::optional<NetworkURL> url = ParseNetworkURL(cfg.Source)) {
    const CameraAnswer answer = AskCamera(*url, kAnswerTimeout);
    if (!answer.problem.empty()) {
      return answer.problem;
    }
    return answer.status > 0 ? Sprintf("the camera answered (%d) but sent no stream", answer.status)
                             : std::string("the camera accepted the connection but did not answer");
  }
  if (source::deviceIndex(cfg.Source)) {
    return "no such capture device, or it is busy";
  }
  return "no such file, or not a video";
}

struct Reading {
  double openSec = 0;
  std::optional<double> firstFrameSec;  // from the start of the open
  int64_t frames = 0;
  int64_t late = 0;
  double readSec = 0;  // from the first frame to the last
  cv::Mat last;
};

// Reads for `seconds` after the first frame (a file: until it ends or the
// same number of frames as a live stream would give).
Reading readFor(cv::VideoCapture& cap, double seconds, double fps, Steady::time_point opening) {
  Reading r;
  r.openSec = std::chrono::duration<double>(Steady::now() - opening).count();
  cv::Mat frame;
  Steady::time_point previous{};
  Steady::time_point first{};
  const double period = fps > 0 ? 1 / fps : 0;
  while (true) {
    const bool got = cap.read(frame) && !frame.empty();
    const Steady::time_point now = Steady::now();
    if (!got) {
      const double waited = std::chrono::duration<double>(now - opening).count();
      if (r.firstFrameSec || waited > kFirstFrameTimeoutSec) {
        break;
      }
      continue;
    }
    if (!r.firstFrameSec) {
      r.firstFrameSec = std::chrono::duration<double>(now - opening).count();
      first = now;
    } else if (period > 0 &&
               std::chrono::duration<double>(now - previous).count() > kLateFactor * period) {
      ++r.late;
    }
    previous = now;
    ++r.frames;
    r.last = frame;
    r.readSec = std::chrono::duration<double>(now - first).count();
    if (r.readSec >= seconds) {
      break;
    }
  }
  return r;
}

void drawLine(cv::Mat& img, const config::Config& cfg, const counting_line::CountingLine& line) {
  const int64_t lineX = static_cast<int64_t>(std::llround(line.Middle().x));
  drawing::DrawCountingLine(img, line, img.rows, 0);
  const std::string dir = cfg.CrossDirection == "ltr"    ? "left to right  -->"
                          : cfg.CrossDirection == "both" ? "<--  both ways  -->"
                                                         : "<--  right to left";
  const std::string label = "counted: " + dir;
  const double scale = std::max(0.6, img.cols / 1600.0);
  const int thickness = std::max(1, img.cols / 640);
  int baseline = 0;
  const cv::Size size =
      cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  const int x = std::clamp(static_cast<int>(lineX) - size.width / 2, 4,
                           std::max(4, img.cols - size.width - 4));
  const int y = img.rows - 3 * size.height;
  cv::rectangle(img, {x - 6, y - size.height - 6}, {x + size.width + 6, y + baseline + 6},
                cv::Scalar(20, 20, 20), cv::FILLED);
  cv::putText(img, label, {x, y}, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(100, 220, 80),
              thickness, cv::LINE_AA);
}

std::vector<std::string> warningsOf(const Reading& r, double fps, bool live,
                                    const viewguard::ViewFeatures& view, int width) {
  std::vector<std::string> w;
  if (live && fps > 0 && r.readSec > 0) {
    const double measured = static_cast<double>(r.frames - 1) / r.readSec;
    if (measured < kSlowShare * fps) {
      w.push_back(Sprintf("slow: %.1f fps of the %.1f announced", measured, fps));
    }
    if (r.frames > 1 &&
        static_cast<double>(r.late) / static_cast<double>(r.frames) > kUnevenShare) {
      w.push_back(Sprintf("uneven: %lld late frames", static_cast<long long>(r.late)));
    }
  }
  const double brightnessPct = view.brightness / 255 * 100;
  if (brightnessPct < kDarkPct) {
    w.push_back(Sprintf("dark: brightness %.0f %%", brightnessPct));
  } else if (brightnessPct > kBrightPct) {
    w.push_back(Sprintf("too bright: brightness %.0f %%", brightnessPct));
  }
  if (view.sharpness < kSoftSharpness) {
    w.push_back(Sprintf("soft picture: sharpness %.2f (focus, a dirty lens?)", view.sharpness));
  }
  if (width < 640) {
    w.push_back(Sprintf("small picture: %d px wide", width));
  }
  return w;
}

}  // namespace

namespace {

// Opens the source as the service does, once; the capture is null when it
// did not open.
std::unique_ptr<cv::VideoCapture> openOnce(const config::Config& cfg) {
  if (source::isRTSP(cfg.Source) || source::isHTTP(cfg.Source)) {
    setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", cfg.RTSPFFmpegOptions.c_str(), 1);
  }
  auto cap = std::make_unique<cv::VideoCapture>();
  try {
    const std::optional<int> device = source::deviceIndex(cfg.Source);
    // A file or a stream through FFmpeg, as the service reads it (any
    // backend would also try the camera libraries of the machine).
    const bool opened =
        device ? cap->open(*device, cv::CAP_ANY) : cap->open(cfg.Source, cv::CAP_FFMPEG);
    if (!opened || !cap->isOpened()) {
      return nullptr;
    }
  } catch (const cv::Exception&) {
    return nullptr;
  }
  cap->set(cv::CAP_PROP_BUFFERSIZE, 1);
  return cap;
}

int unreadable(const std::string& why) {
  say("Verdict: cannot read the source: " + why);
  return kUnreadable;
}

void printReading(const Reading& r, double fps, bool live) {
  say(Sprintf("First frame: %.2f s after opening began (open took %.2f s)", *r.firstFrameSec,
              r.openSec));
  if (!live) {
    say(Sprintf("Frames: %lld read from the file", static_cast<long long>(r.frames)));
    return;
  }
  const double measured = r.readSec > 0 ? static_cast<double>(r.frames - 1) / r.readSec : 0;
  const auto expected = static_cast<int64_t>(std::llround(r.readSec * fps)) + 1;
  say(Sprintf("Frames: %lld in %.1f s (%.1f fps) | late: %lld | missing: %lld",
              static_cast<long long>(r.frames), r.readSec, measured, static_cast<long long>(r.late),
              static_cast<long long>(std::max<int64_t>(0, expected - r.frames))));
}

// The snapshot with the counting line; the line printed, or a warning.
void saveSnapshot(const Reading& r, const config::Config& cfg, const std::string& path,
                  std::vector<std::string>& warnings) {
  cv::Mat shot = r.last.clone();
  const counting_line::CountingLine line = pipeline::CountingLineOf(cfg, shot.cols, shot.rows);
  const int64_t lineX = static_cast<int64_t>(std::llround(line.Middle().x));
  drawLine(shot, cfg, line);
  bool written = false;
  try {
    written = cv::imwrite(path, shot);
  } catch (const cv::Exception&) {
    written = false;
  }
  if (!written) {
    warnings.push_back("cannot write the snapshot " + path);
    return;
  }
  say(Sprintf("Snapshot: %s (counting line at x=%lld, CROSS_DIRECTION=%s)", path.c_str(),
              static_cast<long long>(lineX), cfg.CrossDirection.c_str()));
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  Options o;
  if (const std::optional<std::string> problem = parseArgs(args, o)) {
    std::cerr << "counter check-source: " << *problem << "\n" << kUsageText;
    return kUsage;
  }
  config::Config cfg = config::Load();
  if (o.source) {
    cfg.Source = *o.source;
  }
  const bool live = source::isRTSP(cfg.Source) || source::isHTTP(cfg.Source);
  say("Checking source: " + source::redactCredentials(cfg.Source));
  const Steady::time_point opening = Steady::now();
  std::unique_ptr<cv::VideoCapture> cap = openOnce(cfg);
  if (!cap) {
    return unreadable(whyNotOpened(cfg));
  }
  const double fps = cap->get(cv::CAP_PROP_FPS);
  const Reading r = readFor(*cap, o.seconds, fps, opening);
  const int width = static_cast<int>(source::frameDimension(cap->get(cv::CAP_PROP_FRAME_WIDTH)));
  const int height = static_cast<int>(source::frameDimension(cap->get(cv::CAP_PROP_FRAME_HEIGHT)));
  say(Sprintf("Codec: %s | size: %dx%d | frame rate: %.1f fps (announced)",
              fourccText(cap->get(cv::CAP_PROP_FOURCC)).c_str(), width, height, fps));
  if (!r.firstFrameSec) {
    return unreadable(Sprintf("it opened but sent no frame within %.0f s", kFirstFrameTimeoutSec));
  }
  printReading(r, fps, live);
  const viewguard::ViewFeatures view = viewguard::ExtractView(r.last);
  say(Sprintf("Picture: sharpness %.2f | brightness %.0f %%", view.sharpness,
              view.brightness / 255 * 100));
  std::vector<std::string> warnings = warningsOf(r, fps, live, view, r.last.cols);
  saveSnapshot(r, cfg, o.snapshot, warnings);
  if (warnings.empty()) {
    say("Verdict: good");
    return kGood;
  }
  std::string text;
  for (const std::string& w : warnings) {
    text += (text.empty() ? "" : "; ") + w;
  }
  say("Verdict: usable, with warnings: " + text);
  return kWarnings;
}

}  // namespace checksource
