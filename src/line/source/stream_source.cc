#include "line/source/stream_source.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <utility>

#include "line/console/io_util.h"
#include "shared/common/strfmt.h"

namespace source {
namespace {

using outputs::printLine;

using SteadyClock = std::chrono::steady_clock;

// Longest time a pause goes without looking at stopRequested.
constexpr auto kStopPollSlice = std::chrono::milliseconds(50);

constexpr const char* kCaptureOptionsVariable = "OPENCV_FFMPEG_CAPTURE_OPTIONS";

bool stopNow(const StopRequested& stopRequested) { return stopRequested && stopRequested(); }

// Sleeps `seconds` (nothing for 0 or less) in short slices; returns false as
// soon as a shutdown is requested, true when the whole pause has passed.
bool pause(int64_t seconds, const StopRequested& stopRequested) {
  if (stopNow(stopRequested)) {
    return false;
  }
  if (seconds <= 0) {
    return true;
  }
  const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
  for (auto now = SteadyClock::now(); now < deadline; now = SteadyClock::now()) {
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(kStopPollSlice, deadline - now));
    if (stopNow(stopRequested)) {
      return false;
    }
  }
  return true;
}

bool isNetwork(std::string_view source) { return isRTSP(source) || isHTTP(source); }

// One open attempt; a capture that is open, or null.
//
// Files and URLs go to the FFmpeg back end, which the automatic choice would
// pick first for them anyway. Left to the automatic choice, a source that
// does not open is tried on every other back end as well, and the GStreamer
// one keeps about 200 KB per failed attempt and now and then never returns,
// which an unattended retry loop on a dead camera cannot afford. Devices
// keep the automatic choice (V4L2 and friends).
std::unique_ptr<cv::VideoCapture> openOnce(const std::string& source) {
  auto capture = std::make_unique<cv::VideoCapture>();
  try {
    const std::optional<int> index = deviceIndex(source);
    const bool opened =
        index ? capture->open(*index, cv::CAP_ANY) : capture->open(source, cv::CAP_FFMPEG);
    if (opened && capture->isOpened()) {
      return capture;
    }
    capture->release();
  } catch (const cv::Exception&) {
    // An exception from a back end is one more failed attempt.
  }
  return nullptr;
}

// Reads and drops `frames` frames; false when a shutdown was requested first.
bool warmUp(cv::VideoCapture& capture, int64_t frames, const StopRequested& stopRequested) {
  printLine(std::cout, "Warming up stream...\n");
  cv::Mat scratch;
  for (int64_t i = 0; i < frames; ++i) {
    if (stopNow(stopRequested)) {
      return false;
    }
    try {
      capture.read(scratch);
    } catch (const cv::Exception&) {
      // A failed read during warm-up is ignored like any other.
    }
  }
  scratch.release();
  printLine(std::cout, "Stream ready!\n");
  return true;
}

double property(cv::VideoCapture& capture, int id) {
  try {
    return capture.get(id);
  } catch (const cv::Exception&) {
    return 0;
  }
}

StreamConnection notConnected(ConnectOutcome outcome, double fallbackFps) {
  StreamConnection result;
  result.outcome = outcome;
  result.fps = fallbackFps;
  return result;
}

}  // namespace

bool isRTSP(std::string_view s) { return s.starts_with("rtsp://"); }

bool isHTTP(std::string_view s) { return s.starts_with("http://"); }

std::optional<int> deviceIndex(std::string_view source) {
  std::string_view digits = source;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > static_cast<int64_t>(std::numeric_limits<int>::max()) + 1) {
      return std::nullopt;
    }
  }
  value = negative ? -value : value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

int64_t frameDimension(double property) {
  // 2^63 is exactly representable; everything below it converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(property) || property >= kLimit || property <= -kLimit) {
    return 0;
  }
  return static_cast<int64_t>(property);
}

double frameRate(double reported, double fallback) {
  return std::isfinite(reported) && reported > 1 ? reported : fallback;
}

std::string redactCredentials(std::string_view source) {
  const size_t scheme = source.find("://");
  if (scheme == std::string_view::npos) {
    return std::string(source);
  }
  const size_t hostStart = scheme + 3;
  const size_t authorityEnd = source.find_first_of("/?#", hostStart);
  const std::string_view authority =
      source.substr(hostStart, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                                      : authorityEnd - hostStart);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(source);
  }
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) {
    return std::string(source);  // a user name without a password
  }
  std::string redacted(source.substr(0, hostStart + colon + 1));
  redacted += "***";
  redacted += source.substr(hostStart + at);
  return redacted;
}

StreamConnection connectStream(const config::Config& cfg, int64_t warmup,
                               const StopRequested& stopRequested,
                               const AttemptFailed& attemptFailed) {
  // Step 1: the fallback rate; the attempt counter starts at 0 on every call.
  const double fallbackFps = static_cast<double>(cfg.OutputFPS);
  const bool network = isNetwork(cfg.Source);
  int64_t failedAttempts = 0;

  // Step 2: open, retrying after a pause, until open, given up or cancelled.
  std::unique_ptr<cv::VideoCapture> capture;
  while (!capture) {
    if (stopNow(stopRequested)) {
      return notConnected(ConnectOutcome::kCancelled, fallbackFps);
    }
    if (network) {
      setenv(kCaptureOptionsVariable, cfg.RTSPFFmpegOptions.c_str(), 1);
    }
    capture = openOnce(cfg.Source);
    if (capture) {
      break;
    }
    ++failedAttempts;
    if (attemptFailed) {
      attemptFailed(failedAttempts);
    }
    if (cfg.MaxReconnectAttempts > 0 && failedAttempts >= cfg.MaxReconnectAttempts) {
      printLine(std::cerr, common::Sprintf("Cannot open source after %lld attempts: %s\n",
                                           static_cast<long long>(failedAttempts),
                                           redactCredentials(cfg.Source).c_str()));
      return notConnected(ConnectOutcome::kGaveUp, fallbackFps);
    }
    printLine(std::cout, common::Sprintf("Cannot open source, retry in %llds...\n",
                                         static_cast<long long>(cfg.ReconnectDelaySec)));
    if (!pause(cfg.ReconnectDelaySec, stopRequested)) {
      return notConnected(ConnectOutcome::kCancelled, fallbackFps);
    }
  }

  // Step 3: ask for the smallest frame buffer; back ends may ignore it.
  try {
    capture->set(cv::CAP_PROP_BUFFERSIZE, 1);
  } catch (const cv::Exception&) {
  }

  // Step 4: drop the first frames of a network stream.
  if (warmup > 0 && network && !warmUp(*capture, warmup, stopRequested)) {
    return notConnected(ConnectOutcome::kCancelled, fallbackFps);
  }

  // Step 5: the geometry the pipeline is built on, from the capture's properties.
  StreamConnection result;
  result.outcome = ConnectOutcome::kConnected;
  result.width = frameDimension(property(*capture, cv::CAP_PROP_FRAME_WIDTH));
  result.height = frameDimension(property(*capture, cv::CAP_PROP_FRAME_HEIGHT));
  result.fps = frameRate(property(*capture, cv::CAP_PROP_FPS), fallbackFps);
  result.capture = std::move(capture);
  return result;
}

StreamConnection reconnectStream(const config::Config& cfg,
                                 std::unique_ptr<cv::VideoCapture> dropped, int64_t dropNumber,
                                 const StopRequested& stopRequested) {
  printLine(std::cout, common::Sprintf("Stream dropped (attempt %lld), reconnecting in %llds...\n",
                                       static_cast<long long>(dropNumber),
                                       static_cast<long long>(cfg.ReconnectDelaySec)));
  if (dropped) {
    try {
      dropped->release();
    } catch (const cv::Exception&) {
    }
    dropped.reset();
  }
  if (!pause(cfg.ReconnectDelaySec, stopRequested)) {
    return notConnected(ConnectOutcome::kCancelled, static_cast<double>(cfg.OutputFPS));
  }
  return connectStream(cfg, 0, stopRequested);
}

}  // namespace source
