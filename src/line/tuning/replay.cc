/*
 * Cuts the raw footage of a stored batch into one clip, and counts footage again under other
 * detector and tracker settings. CutFootage looks up the batch, plans its segments and writes them
 * to outPath. Replay runs the service's own frame loop on a footage path, with an adapted copy of
 * the configuration and a separate store in workDir. Its answer comes from two places: the largest
 * batch is read from the replay's database once the store is shut down, the frame and tracking
 * totals from the last snapshot on a local Board.
 */
#include "line/tuning/replay.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "line/batchstore/batchstore.h"
#include "line/bytetrack/bytetrack.h"
#include "line/evidence/clip.h"
#include "line/evidence/clip_plan.h"
#include "line/pipeline/assembly.h"
#include "line/pipeline/frame_loop.h"
#include "line/source/outage_watch.h"
#include "line/source/stream_source.h"
#include "line/status/status.h"
#include "line/yolo/yolo.h"
#include "shared/common/strfmt.h"

namespace tuning {
namespace {

using common::ErrorKind;
using common::Fail;
using common::Sprintf;

// An inactivity timeout that never comes within a replay (a year).
constexpr double kNoTimeoutSec = 365.0 * 24 * 3600;

// Every batch date the replay's database can hold.
constexpr const char* kFirstDate = "0000-01-01";
constexpr const char* kLastDate = "9999-12-31";

// unique_ptr calls its deleter for non-null pointers alone, so a failed fopen does not reach
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The service's settings for counting `footagePath` at `setting` in workDir:
// the same detector, trackers, line and batching as at the line, with every
// output but the replay's own database off.
config::Config replayConfig(const config::Config& cfg, const Setting& setting,
                            const std::string& footagePath, const std::string& workDir) {
  // The caller's configuration stays untouched. A field not overridden below keeps the line's
  // value, so an output added to the service's configuration has to be switched off here too.
  config::Config r = cfg;
  r.Source = footagePath;
  r.IsLive = false;
  r.TrackMatchThresh = setting.matchThresh;
  r.TrackHighThresh = setting.highThresh;
  r.Conf = setting.conf;
  r.OutputDir = workDir;
  // The file names are fixed, so replays that must not mix need different work directories.
  r.DBPath = (std::filesystem::path(workDir) / "replay.db").string();
  r.StateFile = (std::filesystem::path(workDir) / "replay_state.json").string();
  r.ExportCSV = false;
  r.RecordVideo = false;
  r.RecordRaw = false;
  r.LiveStreamEnabled = false;
  r.HTTPListen.clear();
  r.MqttURL.clear();
  r.FlushEveryNFrames = std::numeric_limits<int64_t>::max();
  r.MaxReconnectAttempts = 1;  // a footage file that does not open is not retried
  r.WarmupFrames = 0;
  return r;
}

// The batching rules of a replay (see replay.h): a cutting board always
// closes the open batch, and every batch is kept.
batchstore::Config replayStoreConfig(const config::Config& r) {
  batchstore::Config s = pipeline::StoreConfigOf(r);
  s.BatchTimeoutSec = kNoTimeoutSec;
  s.IgnoreBatchLabelTimeout = 0;
  s.MinObjectPerBatch = 0;
  s.MinDurationPerBatch = 0;
  s.EventOutbox = false;
  return s;
}

// The count of the largest batch the replay stored.
common::Result<int64_t> largestBatch(const config::Config& r) {
  auto reader = batchstore::Reader::Open(r.DBPath, r.CameraName, r.ObjectLabel);
  if (!reader) {
    return common::WrapFail("replay database", reader.error());
  }
  auto batches = (*reader)->Batches(kFirstDate, kLastDate);
  if (!batches) {
    return common::WrapFail("replay database", batches.error());
  }
  // Stays 0 when nothing was stored, so a replay without batches gives a count of 0 and not an
  // error; stored counts of 3, 41 and 2 give 41.
  int64_t largest = 0;
  for (const batchstore::BatchRow& b : *batches) {
    largest = std::max(largest, b.count);
  }
  return largest;
}

}  // namespace

common::Result<Footage> CutFootage(batchstore::Reader& reader,
                                   const batchstore::VerifiedBatch& batch,
                                   const std::string& rawDir, const std::string& outPath) {
  auto rows = reader.Batch(batch.counting_date, batch.batch_number);
  if (!rows) {
    return common::WrapFail("database", rows.error());
  }
  if (!rows->has_value()) {
    return Fail("the batch is no longer stored", ErrorKind::kNotFound);
  }
  const evidence::SegmentLookup lookup{
      [&reader](const std::string& fileName) { return reader.Segment(fileName); },
      [&reader](common::TimePoint from, common::TimePoint to) {
        return reader.SegmentsAround(from, to);
      }};
  common::Result<evidence::ClipPlan> plan =
      evidence::PlanBatchClip(**rows, evidence::ClipChoice{}, lookup, rawDir);
  if (!plan) {
    // Lost footage keeps the kind kNotFound, here and below, so the caller can tell it from other
    // planning failures, which pass through unchanged.
    if (plan.error().kind == ErrorKind::kNotFound) {
      return Fail("no raw footage left (" + plan.error().message + ")", ErrorKind::kNotFound);
    }
    return std::unexpected(plan.error());
  }
  // One absent segment is enough to refuse: a clip with a gap could miss chickens that the batch's
  // count includes.
  if (plan->missing > 0) {
    return Fail(Sprintf("no raw footage left for %d of its segments (deleted by retention or "
                        "never recorded)",
                        plan->missing),
                ErrorKind::kNotFound);
  }

  // Opened after the checks above because "wb" empties an existing file: a batch refused there
  // leaves outPath as it was.
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(outPath.c_str(), "wb"));
  if (!out) {
    return Fail("cannot write " + outPath);
  }
  common::Result<evidence::ClipReport> clip =
      evidence::WriteClip(plan->parts, [file = out.get()](const uint8_t* data, size_t size) {
        return std::fwrite(data, 1, size, file) == size;
      });
  if (!clip) {
    return common::WrapFail("unreadable segment", clip.error());
  }
  // fclose flushes what stdio still buffers, so a full disk may show up here first. release()
  // takes the file from the pointer, so the deleter cannot close it a second time.
  if (std::fclose(out.release()) != 0) {
    return Fail("cannot write " + outPath);
  }
  return Footage{outPath, clip->durationSec};
}

common::Result<ReplayResult> Replay(const config::Config& cfg, const Setting& setting,
                                    const std::string& footagePath, const std::string& workDir) {
  std::error_code ec;
  std::filesystem::create_directories(workDir, ec);
  const config::Config r = replayConfig(cfg, setting, footagePath, workDir);

  // The parts of the service's frame loop, each the replay's own.
  auto detector = pipeline::DetectorOf(r);
  if (!detector) {
    return common::WrapFail("detector", detector.error());
  }
  auto store = batchstore::Store::New(replayStoreConfig(r), [](const std::string&) {});
  if (!store) {
    return common::WrapFail("replay database", store.error());
  }
  source::StreamConnection connection = source::connectStream(r, 0);
  if (!connection.connected()) {
    (*store)->Shutdown();
    return Fail("cannot open " + footagePath);
  }
  status::Board board;
  source::OutageWatch outage(**store);
  // Called twice below, so the two classes do not share one tracker's state.
  const auto tracker = [&r] { return pipeline::TrackerOf(r); };
  // The block ends the loop's lifetime before the outage watch, detector and store it was given
  // are stopped.
  const auto quiet = [](const std::string&) {};
  {
    pipeline::FrameLoop loop(pipeline::LoopParts{
        .cfg = r,
        .store = **store,
        .detector = **detector,
        .ayamTracker = tracker(),
        .talenanTracker = tracker(),
        .connection = std::move(connection),
        .outage = outage,
        .board = board,
        .snapshot = status::Snapshot{},
        .viewer = nullptr,
        .controls = {.alive = [] {},
                     .takeShutdownRequest = [] { return false; },
                     .stopRequested = [] { return false; },
                     .log = quiet,
                     .print = quiet},
    });
    loop.Run();
  }
  outage.Stop();
  (*detector)->Release();
  (*store)->Shutdown();

  const std::shared_ptr<const status::Snapshot> last = board.Latest();
  // The board starts with a default snapshot, so `last` is not null and 0 frames also covers a
  // loop that published nothing.
  if (last->framesProcessed == 0) {
    return Fail("no frame could be read from " + footagePath);
  }
  common::Result<int64_t> count = largestBatch(r);
  if (!count) {
    return std::unexpected(count.error());
  }
  // The count is that of one batch, while the frame and tracking figures cover the whole run.
  return ReplayResult{*count, last->framesProcessed, last->tracking.endedNearLineTotal,
                      last->tracking.begunBeyondLineTotal};
}

}  // namespace tuning
