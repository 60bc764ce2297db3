// The raw footage by copy: the camera's own H.264 or H.265 packets written
// into segments under the names the annotated recorder gives its own, without
// decoding or encoding them (packet_copy.h).
//
// The recorder reads the packets through a second demuxer of the same source
// (PacketSource): a file is read a second time, a camera gets a second
// connection (its RTSP or HTTP stream once more; no second decoding). The
// counting path keeps its own capture. Frames are matched to packets by their
// presentation time on the source's time line: for a file both read it
// alike, exactly; a live camera's two connections each start their own time
// line, which are joined at the first counted frame (taken for the first
// packet the second connection received, moments after the first one's
// warm-up), so the raw footage may be a few frames off the counted frames
// there.
//
//   auto copy = CopyRecorder::Open(cfg.Source, cfg.RTSPFFmpegOptions, dir, fps, 3600, settings);
//   if (!copy) ... encode instead (copy.error().message says why);
//   (*copy)->copyUpTo(framePtsSeconds, handedOverAt);  // per counted frame
//   (*copy)->release();
//
// Rotation: a segment becomes due as the encoded one does (segmentSec on the
// monotonic clock, from the hand-off times) and the next one begins at the
// first key frame from then on; it is named after the moment it became due,
// which is the name the annotated recorder gives the segment it opens then.
// pendingStartPts() tells the annotated recorder beside it the first frame of
// that segment, so that both rotate on the same frame.
//
// Retention as the encoded recorder's (segment_retention.h): at every new
// segment and once a second of frames; below the free-space floor with
// nothing left to delete the open segment is finished and copying pauses,
// resuming at a key frame once the space is back. Console lines as the
// encoded recorder's: "Recording segment: %s\n", "Failed to open video
// segment: %s: %s\n", "Failed to write video segment: %s: %s\n", "Deleted
// segment %s (%s)\n", "Recording paused: ..." and "Recording resumed: ...".
// A live source whose second connection ends or fails is opened again at
// the next frame after a reconnection of the counting one (reopen), or 30 s
// after the last try while the counting one goes on. The opening runs on a
// thread of its own (a camera that serves one client may hold it for the
// 10 s an open may wait), so the recorder's thread, and the counting behind
// it, never wait for it; a read that waits 10 s fails (packet_copy.h). A lost
// copy prints "Raw footage copy lost: %s; the frames as read are encoded
// until it is back (tried again every 30 s and at a reconnection)\n" once
// (the frame loop encodes them meanwhile, pipeline/recording.h), and "Raw
// footage copied again\n" when it is back (its segment starts at the next
// key frame).
//
// Threads: one thread at a time (the recording's thread). Nothing throws.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "line/recorder/packet_copy.h"
#include "line/recorder/segment_writer.h"

namespace recorder {

class CopyRecorder {
 public:
  // Opens the source's second demuxer. Fails (kInvalid) when the source's
  // video cannot be copied (a capture device, a codec other than H.264 and
  // H.265) and with the demuxer's reason when it does not open. The first
  // segment opens at the first key frame and is named after
  // settings.firstOpening (or now). `startSeconds`: where each segment shows
  // its first frame (the annotated segments' start, so that a frame's offset
  // is the same in both; see CopiedFile::Create).
  [[nodiscard]] static common::Result<std::unique_ptr<CopyRecorder>> Open(
      const std::string& source, const std::string& options, const std::string& outputDir,
      double fps, int64_t segmentSec, double startSeconds, RecorderSettings settings = {},
      SegmentClock clock = SegmentClock::System());
  ~CopyRecorder();
  CopyRecorder(const CopyRecorder&) = delete;
  CopyRecorder& operator=(const CopyRecorder&) = delete;

  // Copies every packet decoded up to the frame shown at `ptsSeconds` (the
  // frame's time from the stream's start, as the counting capture reports
  // it), rotating as described above; returns where that frame landed, or
  // nullopt when it is not in a segment (before the first key frame, paused,
  // a write error, the source ended).
  std::optional<SegmentPosition> copyUpTo(double ptsSeconds, const SegmentTime& handedOver);

  // Source time (seconds, as copyUpTo takes it) of the first frame of the
  // segment that became due and has begun; nullopt when none is pending.
  // Cleared by takePendingStart().
  [[nodiscard]] std::optional<double> pendingStartSeconds() const { return pendingStartSec_; }
  // The segment's due moment, and clears the pending start.
  SegmentTime takePendingStart();

  // The counting capture was opened again: the demuxer is reopened at the
  // next frame and a new segment starts at its first key frame.
  void reopen() { reopenAtNext_ = true; }

  // False while a live source's second connection is lost (copying() is
  // false from the failed read or open until the next open succeeds).
  [[nodiscard]] bool copying() const { return !(live_ && ended_); }

  [[nodiscard]] const std::string& currentSegment() const { return currentPath_; }
  [[nodiscard]] const char* codecName() const { return source_->codecName(); }

  // Finishes the open segment. Safe to repeat.
  void release();

 private:
  CopyRecorder(std::unique_ptr<PacketSource> source, std::string sourceName, std::string options,
               std::string outputDir, double fps, int64_t segmentSec, double startSeconds,
               RecorderSettings settings, SegmentClock clock);

  // A finished or open segment: where its frames are shown.
  struct Placed {
    std::string path;
    int64_t firstPts = 0;
    int64_t endPts = 0;       // the latest frame written into it
    double startSeconds = 0;  // where its first frame is shown
    int64_t origin = 0;       // source ticks of its time 0
  };

  // The source ticks of a counted frame's time.
  [[nodiscard]] int64_t ticksOf(double ptsSeconds) const;
  // Reads and writes packets while their decoding time is at most `ticks`.
  void copyPackets(int64_t ticks);
  void place(const CopiedPacket& packet);
  void openAt(const CopiedPacket& first, const SegmentTime& named);
  void closeFile(bool report = true);
  bool applyRetention(const SegmentTime& at);
  void reopenSource();
  // Takes the result of a finished opening; false while none is finished.
  bool takeOpening(const SegmentTime& at);
  void markLost(const std::string& reason);
  void joinTimeLines(double ptsSeconds);
  std::optional<SegmentPosition> positionOf(int64_t ticks) const;
  [[nodiscard]] int64_t halfFrameTicks() const;

  // An RTSP or HTTP source: a connection of its own, whose time line starts elsewhere.
  const bool live_;
  std::unique_ptr<PacketSource> source_;
  const std::string sourceName_;
  const std::string options_;
  const std::string outputDir_;
  const double fps_;
  const int64_t segmentSec_;
  const double startSeconds_;
  const RecorderSettings settings_;
  const SegmentClock clock_;

  int64_t offsetTicks_ = 0;  // counting time line to this demuxer's
  bool joined_ = false;      // offsetTicks_ is set (a live source)
  CopiedPacket packet_;      // the packet read ahead, not written yet
  bool havePacket_ = false;
  bool ended_ = false;
  bool reopenAtNext_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastReopen_;
  // The outcome of an opening: the demuxer, or the reason it did not open.
  struct Opened {
    std::unique_ptr<PacketSource> source;
    std::string error;
  };
  std::future<Opened> opening_;     // an open on its way
  bool lostSaid_ = false;           // "Raw footage copy lost" printed, not yet copied again
  std::optional<SegmentTime> due_;  // a new segment is wanted from the next key frame
  std::optional<std::chrono::steady_clock::time_point> segmentStart_;
  std::optional<double> pendingStartSec_;
  SegmentTime pendingNamed_{};
  std::unique_ptr<CopiedFile> file_;
  std::string currentPath_;
  std::deque<Placed> placed_;  // the last few segments, oldest first
  int64_t framesSinceCheck_ = 0;
  bool paused_ = false;
  bool openedBefore_ = false;  // a segment was opened (the first one is named at creation)
  std::vector<SegmentFile> known_;
  std::set<std::string> undeletable_;
};

}  // namespace recorder
