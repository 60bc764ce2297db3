#include "line/recorder/copy_recorder.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <utility>

#include "line/console/io_util.h"
#include "line/recorder_names/segment_name.h"
#include "line/source/stream_source.h"
#include "shared/common/strfmt.h"

namespace recorder {
namespace {

using common::Sprintf;
using outputs::printLine;

constexpr int64_t kMiB = 1024 * 1024;
constexpr size_t kPlacedKept = 4;
constexpr std::chrono::seconds kRetryInterval{30};

const char* reasonText(RetentionReason reason) {
  switch (reason) {
    case RetentionReason::kAge:
      return "older than RECORD_KEEP_DAYS";
    case RetentionReason::kTotalSize:
      return "segments over RECORD_MAX_GB";
    case RetentionReason::kFreeSpace:
      return "free space below RECORD_MIN_FREE_MB";
  }
  return "";
}

}  // namespace

CopyRecorder::CopyRecorder(std::unique_ptr<PacketSource> source, std::string sourceName,
                           std::string options, std::string outputDir, double fps,
                           int64_t segmentSec, double startSeconds, RecorderSettings settings,
                           SegmentClock clock)
    : live_(source::isRTSP(sourceName) || source::isHTTP(sourceName)),
      source_(std::move(source)),
      sourceName_(std::move(sourceName)),
      options_(std::move(options)),
      outputDir_(std::move(outputDir)),
      fps_(fps),
      segmentSec_(segmentSec),
      startSeconds_(startSeconds),
      settings_(std::move(settings)),
      clock_(std::move(clock)) {
  due_ = settings_.firstOpening.value_or(clock_.now());
}

CopyRecorder::~CopyRecorder() { release(); }

common::Result<std::unique_ptr<CopyRecorder>> CopyRecorder::Open(
    const std::string& source, const std::string& options, const std::string& outputDir, double fps,
    int64_t segmentSec, double startSeconds, RecorderSettings settings, SegmentClock clock) {
  common::Result<std::unique_ptr<PacketSource>> demuxer = PacketSource::Open(source, options);
  if (!demuxer) {
    return common::Fail(demuxer.error().message, demuxer.error().kind);
  }
  (void)outputs::makeDirs(outputDir);  // a failure shows as a failed open of the segment
  const double wholeFps = std::isfinite(fps) && fps >= 1 ? std::trunc(fps) : 0;
  std::unique_ptr<CopyRecorder> recorder(
      new CopyRecorder(std::move(*demuxer), source, options, outputDir, wholeFps, segmentSec,
                       startSeconds, std::move(settings), std::move(clock)));
  recorder->known_ = listSegments(outputDir, "");
  return recorder;
}

int64_t CopyRecorder::ticksOf(double ptsSeconds) const {
  const double tb = source_->timeBase();
  return source_->startTicks() + (tb > 0 ? std::llround(ptsSeconds / tb) : 0) + offsetTicks_;
}

std::optional<SegmentPosition> CopyRecorder::copyUpTo(double ptsSeconds,
                                                      const SegmentTime& handedOver) {
  // A live camera's second connection that ended or failed is opened again
  // after a reconnection of the counting one, or every kRetryInterval while
  // the counting one goes on.
  takeOpening(handedOver);
  const bool retry = live_ && ended_ && !opening_.valid() &&
                     (!lastReopen_ || handedOver.monotonic - *lastReopen_ >= kRetryInterval);
  if (reopenAtNext_ || retry) {
    lastReopen_ = handedOver.monotonic;
    reopenSource();
  }
  // Step 1: the rotation, due as the encoded recorder's; it happens at the next key frame.
  if (!due_ && segmentStart_) {
    const std::chrono::duration<double> elapsed = handedOver.monotonic - *segmentStart_;
    if (static_cast<double>(segmentSec_) <= elapsed.count()) {
      due_ = handedOver;
    }
  }
  // Step 2: the limits, once a second of frames.
  if (++framesSinceCheck_ >= std::max<int64_t>(1, static_cast<int64_t>(fps_))) {
    framesSinceCheck_ = 0;
    const bool wasPaused = paused_;
    if (applyRetention(handedOver) && wasPaused) {
      due_ = handedOver;  // resumes in a new segment at the next key frame
    }
  }
  // Step 3: a live source's time line joined to the counting one's: the
  // frame counted first is taken for the first packet this connection got.
  if (live_ && !joined_ && !ended_) {
    joinTimeLines(ptsSeconds);
  }
  // Step 4: the packets up to this frame.
  const int64_t ticks = ticksOf(ptsSeconds);
  copyPackets(ticks);
  return positionOf(ticks);
}

void CopyRecorder::joinTimeLines(double ptsSeconds) {
  if (!havePacket_) {
    common::Result<bool> read = source_->next(packet_);
    if (!read || !*read) {
      ended_ = true;
      markLost(read ? std::string("the stream ended") : read.error().message);
      return;
    }
    havePacket_ = true;
  }
  offsetTicks_ = 0;
  offsetTicks_ = packet_.pts() - ticksOf(ptsSeconds);
  joined_ = true;
}

void CopyRecorder::copyPackets(int64_t ticks) {
  while (!ended_) {
    if (!havePacket_) {
      common::Result<bool> read = source_->next(packet_);
      if (!read || !*read) {
        ended_ = true;  // the end of a file, or a dropped stream until reopen()
        markLost(read ? std::string("the stream ended") : read.error().message);
        return;
      }
      havePacket_ = true;
    }
    // A packet decoded after this frame waits for a later one; so does a key
    // frame shown after it, which may begin a segment: whether it does is
    // known once that frame is handed over.
    if (packet_.dts() > ticks || (packet_.key() && packet_.pts() > ticks + halfFrameTicks())) {
      return;
    }
    place(packet_);
    havePacket_ = false;
  }
}

void CopyRecorder::place(const CopiedPacket& packet) {
  if (packet.key() && due_ && !paused_) {
    const SegmentTime named = *due_;
    due_.reset();
    openAt(packet, named);
  }
  if (!file_) {
    return;
  }
  if (common::Status written = file_->write(packet); !written) {
    if (written.error().kind == common::ErrorKind::kInvalid) {
      return;  // a packet the segment cannot take (decoded before its start): left out
    }
    printLine(std::cerr, Sprintf("Failed to write video segment: %s: %s\n", currentPath_.c_str(),
                                 written.error().message.c_str()));
    closeFile(/*report=*/false);
    due_ = clock_.now();
    return;
  }
  Placed& last = placed_.back();
  last.endPts = std::max(last.endPts, packet.pts());
}

void CopyRecorder::openAt(const CopiedPacket& first, const SegmentTime& named) {
  closeFile();
  framesSinceCheck_ = 0;
  if (!applyRetention(named)) {
    segmentStart_ = named.monotonic;
    return;
  }
  // A name that is taken (a segment of the encoded raw footage begun in the
  // same second, or of a run before) gets the first free suffix, as the
  // encoded recorder gives it: a segment is never written over.
  const std::string path = FreeSegmentPath(outputDir_, named.wall, [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  });
  segmentStart_ = named.monotonic;
  printLine(std::cout, Sprintf("Recording segment: %s\n", path.c_str()));
  common::Result<std::unique_ptr<CopiedFile>> file =
      CopiedFile::Create(path, *source_, first, startSeconds_);
  if (!file) {
    printLine(std::cerr, Sprintf("Failed to open video segment: %s: %s\n", path.c_str(),
                                 file.error().message.c_str()));
    return;
  }
  file_ = std::move(*file);
  currentPath_ = path;
  std::erase_if(known_, [&](const SegmentFile& f) { return f.path == path; });
  placed_.push_back(
      Placed{path, first.pts(), first.pts(), file_->startSeconds(),
             first.pts() - std::llround(file_->startSeconds() / source_->timeBase())});
  if (placed_.size() > kPlacedKept) {
    placed_.pop_front();
  }
  // The annotated recorder opened the first segment itself, at the same moment.
  if (std::exchange(openedBefore_, true)) {
    const double tb = source_->timeBase();
    pendingStartSec_ = static_cast<double>(first.pts() - offsetTicks_ - source_->startTicks()) * tb;
    pendingNamed_ = named;
  }
}

SegmentTime CopyRecorder::takePendingStart() {
  pendingStartSec_.reset();
  return pendingNamed_;
}

int64_t CopyRecorder::halfFrameTicks() const {
  const double tb = source_->timeBase();
  return fps_ > 0 && tb > 0 ? std::llround(0.5 / fps_ / tb) : 0;
}

std::optional<SegmentPosition> CopyRecorder::positionOf(int64_t ticks) const {
  const double tb = source_->timeBase();
  const int64_t halfFrame = halfFrameTicks();
  for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
    if (it->firstPts <= ticks + halfFrame) {
      if (ticks > it->endPts + halfFrame) {
        return std::nullopt;  // not written (paused, failed, ended)
      }
      const double since = static_cast<double>(ticks - it->firstPts) * tb;
      return SegmentPosition{it->path, std::llround(since * fps_),
                             static_cast<double>(ticks - it->origin) * tb};
    }
  }
  return std::nullopt;
}

void CopyRecorder::closeFile(bool report) {
  if (!file_) {
    return;
  }
  if (common::Status finished = file_->finish(); !finished && report) {
    printLine(std::cerr, Sprintf("Failed to write video segment: %s: %s\n", currentPath_.c_str(),
                                 finished.error().message.c_str()));
  }
  file_.reset();
  if (std::optional<SegmentFile> finishedFile = statSegment(currentPath_)) {
    std::erase_if(known_, [&](const SegmentFile& f) { return f.path == finishedFile->path; });
    known_.push_back(std::move(*finishedFile));
  }
  currentPath_.clear();
}

bool CopyRecorder::applyRetention(const SegmentTime& at) {
  const RetentionLimits& limits = settings_.retention;
  const int64_t freeNow = freeBytes(outputDir_).value_or(std::numeric_limits<int64_t>::max());
  const int64_t current = file_ ? file_->bytes() : 0;
  RetentionPlan plan = planRetention(known_, current, freeNow, limits, at.wall);
  if (!plan.remove.empty() || plan.belowFloor) {
    known_ = listSegments(outputDir_, currentPath_);
    std::erase_if(known_, [&](const SegmentFile& f) { return undeletable_.contains(f.path); });
    plan = planRetention(known_, current, freeNow, limits, at.wall);
  }
  for (const RetentionStep& step : plan.remove) {
    if (::unlink(step.path.c_str()) == 0) {
      printLine(std::cout,
                Sprintf("Deleted segment %s (%s)\n", step.path.c_str(), reasonText(step.reason)));
    } else if (errno != ENOENT) {
      printLine(std::cerr, Sprintf("Failed to delete segment %s: %s\n", step.path.c_str(),
                                   std::strerror(errno)));
      undeletable_.insert(step.path);
    }
    std::erase_if(known_, [&](const SegmentFile& f) { return f.path == step.path; });
  }
  const int64_t freeAfter = plan.remove.empty() ? freeNow : freeBytes(outputDir_).value_or(freeNow);
  const bool belowFloor = limits.minFreeBytes > 0 && freeAfter < limits.minFreeBytes;
  if (belowFloor && plan.belowFloor) {
    if (!paused_) {
      paused_ = true;
      closeFile();
      printLine(std::cerr,
                Sprintf("Recording paused: %lld MiB free in %s, below RECORD_MIN_FREE_MB=%lld, "
                        "and no older segment left to delete\n",
                        static_cast<long long>(freeAfter / kMiB), outputDir_.c_str(),
                        static_cast<long long>(limits.minFreeBytes / kMiB)));
    }
    return false;
  }
  if (paused_ && !belowFloor) {
    paused_ = false;
    printLine(std::cout, Sprintf("Recording resumed: %lld MiB free in %s\n",
                                 static_cast<long long>(freeAfter / kMiB), outputDir_.c_str()));
  }
  return !paused_;
}

void CopyRecorder::reopenSource() {
  reopenAtNext_ = false;
  closeFile();
  // The new connection starts a time line of its own: the earlier segments'
  // times no longer place its frames.
  placed_.clear();
  havePacket_ = false;
  ended_ = true;  // nothing to copy until the opening succeeds
  if (opening_.valid()) {
    return;  // one opening at a time; its result is taken when it is done
  }
  opening_ = std::async(std::launch::async, [name = sourceName_, options = options_] {
    common::Result<std::unique_ptr<PacketSource>> demuxer = PacketSource::Open(name, options);
    return demuxer ? Opened{std::move(*demuxer), {}} : Opened{nullptr, demuxer.error().message};
  });
}

bool CopyRecorder::takeOpening(const SegmentTime& at) {
  if (!opening_.valid() ||
      opening_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return false;
  }
  Opened opened = opening_.get();
  if (!opened.source) {
    markLost(opened.error);  // tried again at the next reconnection or retry
    return true;
  }
  source_ = std::move(opened.source);
  ended_ = false;
  joined_ = false;
  due_ = at;  // a new segment from the first key frame
  if (std::exchange(lostSaid_, false)) {
    printLine(std::cout, "Raw footage copied again\n");
  }
  return true;
}

void CopyRecorder::markLost(const std::string& reason) {
  if (!live_ || std::exchange(lostSaid_, true)) {
    return;
  }
  printLine(std::cerr, Sprintf("Raw footage copy lost: %s; the frames as read are encoded until "
                               "it is back (tried again every 30 s and at a reconnection)\n",
                               reason.c_str()));
}

void CopyRecorder::release() {
  closeFile();
  if (opening_.valid()) {
    opening_.wait();  // an opening on its way ends within its 10 s
  }
}

}  // namespace recorder
