// One recorded segment: BGR frames encoded as H.264 into a fragmented MP4
// file with FFmpeg's libavcodec and libavformat.
//
//   auto file = H264File::Create(path, 1920, 1080, 25, settings);
//   if (!file) ... (*file)->write(frame); ... (*file)->finish();
//
// The file is an MP4 whose video track is H.264 with the sample entry
// "avc1", at a constant rate of `fps` frames per second: frame n is shown at
// startSeconds() + n / fps seconds. An encoder that reorders frames
// (libx264's B-frames) decodes the first frame that many frame times before
// it is shown; the file's time line starts at the first decoding, so its
// first frame is shown at that delay (0.133 s at 15 fps for libx264's
// default two frames), as ffprobe's start_time and a browser's currentTime
// tell. It is written as a fragmented MP4 ("empty_moov" with
// fragments that start at each key frame and at least once a second): every
// fragment that reached the disk is playable, so a file cut off by a crash
// or a power loss still plays up to its last second or so; finish() adds the
// index of the fragments at the end for fast seeking. Browsers' <video>
// elements play and seek such files.
//
// Colour: frames are converted from BGR to 8-bit 4:2:0 with libyuv (BT.601,
// limited range) and the stream is marked so.
//
// Threads: one thread at a time. The encoder may run threads of its own
// (libx264 does), named "rec-encoder"; they end with finish() or the
// destructor. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "shared/common/error.h"

namespace recorder {

// How segments are encoded.
struct EncoderSettings {
  std::string encoder = "libx264";  // an H.264 encoder of the linked FFmpeg
  std::string preset = "medium";    // the encoder's "preset" option, where it has one
  int64_t crf = 23;                 // constant quality, for encoders with a "crf" option
  int64_t bitrateKbps = 4000;       // target bit rate of encoders without "crf"
};

// The names of the H.264 encoders of the linked FFmpeg, sorted.
[[nodiscard]] std::vector<std::string> h264Encoders();

// Ok when `name` is an H.264 video encoder of the linked FFmpeg.
[[nodiscard]] bool isH264Encoder(const std::string& name);

// False when the encoder `settings.encoder` (an H.264 encoder) refuses
// `settings.preset` although it opens without it: libx264 with a preset it
// does not know. Opens the encoder once on a small frame and writes nothing.
// An encoder without presets, or an empty preset, is always taken.
[[nodiscard]] bool takesPreset(const EncoderSettings& settings);

class H264File {
 public:
  // Creates (or truncates) the file at `path` and starts the encoder. Fails,
  // leaving no open file, with the reason: an unknown encoder, settings the
  // encoder refuses (such as an unknown preset), a file that cannot be
  // created, or sizes that 4:2:0 cannot hold (odd or not positive). A file
  // that was created before the failure stays on disk, empty or without
  // frames.
  [[nodiscard]] static common::Result<std::unique_ptr<H264File>> Create(
      const std::string& path, int width, int height, int fps, const EncoderSettings& settings);

  H264File(const H264File&) = delete;
  H264File& operator=(const H264File&) = delete;
  // finish() when it has not run.
  ~H264File();

  // Encodes one 8-bit BGR frame of the file's size; the frame is shown at
  // frames() / fps seconds. A frame of another size or type is refused
  // (kInvalid) and not counted; an encoder or write error fails this frame.
  [[nodiscard]] common::Status write(const cv::Mat& bgr);

  // Frames accepted so far.
  [[nodiscard]] int64_t frames() const { return frames_; }

  // When the file shows its first frame, in seconds of its own time line:
  // the encoder's reorder delay in frames over the frame rate, as the
  // encoder declares it when it opens (before any packet leaves it, so the
  // time of every frame is known when it is written).
  [[nodiscard]] double startSeconds() const;

  // Bytes in the file so far.
  [[nodiscard]] int64_t bytes() const;

  // Drains the encoder, writes the end of the file and closes it. Safe to
  // repeat; the first failure is returned (the file is closed in any case).
  common::Status finish();

 private:
  struct Native;
  explicit H264File(std::unique_ptr<Native> native);
  common::Status drain();

  std::unique_ptr<Native> native_;
  int64_t frames_ = 0;
  bool finished_ = false;
};

}  // namespace recorder
