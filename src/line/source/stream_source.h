// Opening and reopening the video source of the frame loop.
//
// connectStream opens the configured source (an RTSP or HTTP URL, a video
// file or a capture device index) with OpenCV, retrying after a pause until
// it opens, the attempt limit is reached or a shutdown is requested. It asks
// for a one-frame capture buffer, drops the first frames of a network stream
// (warm-up) and reports the frame size and rate that the rest of the pipeline
// is built on. reconnectStream is the frame loop's procedure for a live
// stream that stopped delivering frames.
//
// Console lines ("Cannot open source, retry in 3s...", "Warming up
// stream...", ...) go to std::cout and std::cerr; each line is written with
// one call and flushed, so that lines of other threads never cut into it.
//
// Threads: the frame loop's thread, while nothing else reads the capture
// (the loop's reader is idle before its first read and after a failed one).
// Both functions block it while they open, read and sleep; a shutdown request is noticed between
// attempts, during the pauses (within about 50 ms) and between warm-up reads. A single blocking
// open or read inside OpenCV cannot be interrupted; FFmpeg's own timeout
// bounds it. For network sources the process environment variable
// OPENCV_FFMPEG_CAPTURE_OPTIONS is rewritten before every attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "line/config/config.h"

namespace source {

// True when s begins with "rtsp://", compared byte for byte: "RTSP://" is not
// an RTSP source here (unlike Config::IsLive, which ignores letter case).
[[nodiscard]] bool isRTSP(std::string_view s);

// True when s begins with "http://", compared byte for byte.
[[nodiscard]] bool isHTTP(std::string_view s);

// The capture device index named by a source that is, as a whole, a signed
// decimal integer within the range of int ("0", "2", "-1", "+1"); nullopt for
// every other text, which is opened as a file name or URL.
[[nodiscard]] std::optional<int> deviceIndex(std::string_view source);

// The source as it may be shown on the console: a password in the URL's
// user information is replaced by "***" (rtsp://admin:***@10.0.0.5/cam);
// any other text is returned unchanged.
[[nodiscard]] std::string redactCredentials(std::string_view source);

// Frame width or height from a capture property: truncated toward zero;
// 0 when the value is not a finite number in the 64-bit range.
[[nodiscard]] int64_t frameDimension(double property);

// The frame rate to build on: the reported rate when it is a finite number
// greater than 1, else the fallback (the configured OutputFPS).
[[nodiscard]] double frameRate(double reported, double fallback);

// Polled between attempts, during pauses and between warm-up reads; returns
// true once a shutdown has been requested. It must not consume the request:
// the frame loop still sees it afterwards. An empty function never stops.
using StopRequested = std::function<bool()>;

enum class ConnectOutcome {
  kConnected,  // the capture is open
  kGaveUp,     // MaxReconnectAttempts attempts failed
  kCancelled,  // a shutdown was requested before the source was ready
};

// What connectStream and reconnectStream hand to the frame loop.
struct StreamConnection {
  ConnectOutcome outcome = ConnectOutcome::kGaveUp;
  // Open and owned by the caller when outcome is kConnected; null otherwise.
  // Destroying it releases the capture.
  std::unique_ptr<cv::VideoCapture> capture;
  int64_t width = 0;   // pixels, from the capture's properties; 0 unless connected
  int64_t height = 0;  // pixels, from the capture's properties; 0 unless connected
  double fps = 0;      // frameRate() of the reported rate; the fallback unless connected

  [[nodiscard]] bool connected() const { return outcome == ConnectOutcome::kConnected; }
};

// Opens cfg.Source, retrying every cfg.ReconnectDelaySec seconds.
//
// Before every attempt on an RTSP or HTTP source, OPENCV_FFMPEG_CAPTURE_OPTIONS
// is set to cfg.RTSPFFmpegOptions. A deviceIndex() source opens that capture
// device with OpenCV's automatic back-end choice; any other source is opened
// as a file name or URL with the FFmpeg back end (a failed open then costs
// no memory and cannot hang in another back end). Every failed
// attempt but the last prints "Cannot open source, retry in %ds...\n" to
// standard output; after cfg.MaxReconnectAttempts failures (when that is
// greater than 0) it prints "Cannot open source after %d attempts: %s\n" to
// standard error and gives up. Once open: CAP_PROP_BUFFERSIZE is set to 1;
// an RTSP or HTTP source with warmup > 0 prints "Warming up stream...",
// reads and drops `warmup` frames (failed reads included) and prints
// "Stream ready!". Never throws.
//
// stopRequested is polled before every attempt, during the pauses and before
// every warm-up read; when it returns true the procedure ends at once with
// kCancelled and no capture (the one being warmed up is released). A request
// that arrives after the last poll is left to the frame loop, which then
// receives the open capture.
//
// attemptFailed, when given, is called after every failed open attempt with
// the number of failed attempts so far (the give-up attempt included), on
// the calling thread.
using AttemptFailed = std::function<void(int64_t failedAttempts)>;
[[nodiscard]] StreamConnection connectStream(const config::Config& cfg, int64_t warmup,
                                             const StopRequested& stopRequested = {},
                                             const AttemptFailed& attemptFailed = {});

// The frame loop's answer to a failed read of a live source. dropNumber is
// the loop's count of stream drops, this one included (1 for the first drop;
// the loop keeps it for the life of the process). Prints "Stream dropped
// (attempt %d), reconnecting in %ds...\n" to standard output, releases the
// dropped capture, waits cfg.ReconnectDelaySec seconds and then opens the
// source again as connectStream(cfg, 0, stopRequested) does (never with
// warm-up). On kConnected the caller replaces its capture and frame size
// (and recomputes the counting line); the returned fps is informational.
[[nodiscard]] StreamConnection reconnectStream(const config::Config& cfg,
                                               std::unique_ptr<cv::VideoCapture> dropped,
                                               int64_t dropNumber,
                                               const StopRequested& stopRequested = {});

}  // namespace source
