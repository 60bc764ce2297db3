// The camera's own video packets, copied without decoding or encoding: a
// demuxer of the source (PacketSource) and an MP4 segment made of its packets
// (CopiedFile).
//
//   auto source = PacketSource::Open("rtsp://10.0.0.5/cam", "rtsp_transport;tcp");
//   CopiedPacket packet;
//   while (source && (*source)->next(packet).value_or(false)) { ... }
//   auto file = CopiedFile::Create(path, **source, packet);  // packet: a key frame
//   (*file)->write(packet); ... (*file)->finish();
//
// Only H.264 and H.265 are copied (the codecs an MP4 segment and a browser
// take as they come from a camera); any other codec is refused at Open with
// kInvalid, and so is a capture device, which has no packets to copy.
//
// A CopiedFile is a fragmented MP4 laid out as the encoded segments are
// (h264_file.h: "empty_moov", a fragment at each key frame and at least once
// a second, the fragment index at finish), with the sample entry "avc1"
// (H.264) or "hvc1" (H.265). Its time line is the source's, moved so that its
// first key frame is shown at `startSeconds` of the file (see Create).
//
// Threads: one thread at a time per object. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/common/error.h"

namespace recorder {

// One packet of the source's video stream, its times in the source's time
// base (PacketSource::timeBase).
class CopiedPacket {
 public:
  CopiedPacket();
  ~CopiedPacket();
  CopiedPacket(const CopiedPacket&) = delete;
  CopiedPacket& operator=(const CopiedPacket&) = delete;

  [[nodiscard]] int64_t pts() const;  // presentation time; the decoding time when unknown
  [[nodiscard]] int64_t dts() const;  // decoding time; the presentation time when unknown
  [[nodiscard]] bool key() const;     // a key frame, where a segment may begin
  [[nodiscard]] int size() const;
  [[nodiscard]] const uint8_t* data() const;

 private:
  friend class PacketSource;
  friend class CopiedFile;
  struct Native;
  std::unique_ptr<Native> native_;
};

class PacketSource {
 public:
  // Opens `source` (a file or an RTSP or HTTP URL) with FFmpeg's demuxer;
  // `options` are FFmpeg options in the form of OPENCV_FFMPEG_CAPTURE_OPTIONS
  // ("key;value|key;value"). Fails with kInvalid when the source is a capture
  // device index or its video is neither H.264 nor H.265 (the reason names the
  // codec), and with the demuxer's reason when it cannot be opened.
  [[nodiscard]] static common::Result<std::unique_ptr<PacketSource>> Open(
      const std::string& source, const std::string& options);
  ~PacketSource();
  PacketSource(const PacketSource&) = delete;
  PacketSource& operator=(const PacketSource&) = delete;

  // The next packet of the video stream into `packet`; false at the end of
  // the source; a read error fails, and so does a read (or the open) that
  // waits more than 10 s for the source.
  [[nodiscard]] common::Result<bool> next(CopiedPacket& packet);

  // Seconds per tick of the packets' times.
  [[nodiscard]] double timeBase() const;
  // The time of the stream's first frame, in ticks (0 when unknown): frame
  // times relative to it are what OpenCV's capture reports (CAP_PROP_POS_MSEC)
  // for the same source.
  [[nodiscard]] int64_t startTicks() const;
  // Wall-clock time of the stream's start in microseconds since 1970, when
  // the source says it (RTSP with sender reports); 0 otherwise.
  [[nodiscard]] int64_t startRealtimeMicros() const;
  // "h264" or "hevc".
  [[nodiscard]] const char* codecName() const;
  // The frame rate the stream declares; 0 when unknown.
  [[nodiscard]] double frameRate() const;

 private:
  friend class CopiedFile;
  struct Native;
  explicit PacketSource(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

class CopiedFile {
 public:
  // Creates (or truncates) the file at `path` for the packets of `source`,
  // beginning with `first` (a key frame; it is not written here). The file
  // decodes `first` at 0 and shows it at `startSeconds` (in whole ticks), or
  // at the camera's own reorder delay when that is longer (startSeconds()
  // says which); every frame is shown at its source time minus first's plus
  // that start.
  [[nodiscard]] static common::Result<std::unique_ptr<CopiedFile>> Create(
      const std::string& path, const PacketSource& source, const CopiedPacket& first,
      double startSeconds);
  ~CopiedFile();
  CopiedFile(const CopiedFile&) = delete;
  CopiedFile& operator=(const CopiedFile&) = delete;

  // Writes one packet of the source, unchanged but for its times. A packet
  // that would be decoded before the file's first is refused (kInvalid).
  [[nodiscard]] common::Status write(const CopiedPacket& packet);

  // Where the frame shown at source time `pts` (ticks) is shown in the file, in seconds.
  [[nodiscard]] double offsetSeconds(int64_t pts) const;
  // Where the first key frame is shown, in seconds of the file.
  [[nodiscard]] double startSeconds() const { return offsetSeconds(firstPts_); }
  [[nodiscard]] int64_t firstPts() const { return firstPts_; }
  [[nodiscard]] int64_t packets() const { return packets_; }
  [[nodiscard]] int64_t bytes() const;

  // Writes the end of the file and closes it. Safe to repeat; the first
  // failure is returned.
  common::Status finish();

 private:
  struct Native;
  CopiedFile(std::unique_ptr<Native> native, int64_t firstPts, int64_t origin, int64_t dtsOrigin,
             double timeBase);
  std::unique_ptr<Native> native_;
  const int64_t firstPts_;
  const int64_t origin_;     // source ticks at the file's presentation time 0
  const int64_t dtsOrigin_;  // source ticks at the file's decoding time 0 (its first packet's)
  const double timeBase_;
  int64_t packets_ = 0;
  int64_t lastDts_ = INT64_MIN;
  bool finished_ = false;
};

}  // namespace recorder
