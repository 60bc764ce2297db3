// The off-line replay of one verified batch: its raw footage (the camera's
// own frames, recorded with RECORD_RAW in OUTPUT_DIR/raw) cut into one
// file, and that file counted by the service's own frame loop
// (pipeline::FrameLoop: the reader and detector stages, the two trackers,
// the line-crossing rule with its tracking check, the batch store) at a
// chosen setting, into a database of its own.
//
//   auto footage = CutFootage(reader, batch, rawDir, workDir + "/footage.mp4");
//   auto result = Replay(cfg, Setting{0.7, 0.5, 0.3}, footage->path, workDir);
//
// The footage runs from a little before the batch's first counted chicken
// to a little after its close (the batch's clip, evidence::PlanBatchClip),
// so it may hold the last chickens of the batch before or the first of the
// batch after. The batching rules decide as at the line: a cutting board
// closes a batch, and the replay's count is that of its largest batch (the
// neighbours' chickens fall into batches of their own). The rules that run
// on the wall clock do not apply to footage counted faster than it was
// filmed: no inactivity timeout, no cutting-board cooldown, every batch
// kept whatever its size and length.
//
// Nothing goes to the service's own files: the replay writes only into
// workDir (a database and a state file), records nothing, logs no
// crossing, publishes nothing, serves no page and prints no line.
//
// Threads: any; replays on different threads are independent (each starts
// and joins its own reader, detector and store threads).
#pragma once

#include <cstdint>
#include <string>

#include "line/batchstore/reader.h"
#include "line/batchstore/verified.h"
#include "line/config/config.h"
#include "shared/common/error.h"

namespace tuning {

// The settings a replay counts with.
struct Setting {
  double matchThresh = 0;     // TRACK_MATCH_THRESH
  double highThresh = 0;      // TRACK_HIGH_THRESH
  double conf = 0;            // CONF
  int64_t confirmFrames = 0;  // TRACK_CONFIRM_FRAMES
  bool predictGaps = false;   // TRACK_PREDICT_GAPS

  // Whether the counting rules for a real camera's picture take part.
  [[nodiscard]] bool usesPictureRules() const { return confirmFrames != 0 || predictGaps; }

  bool operator==(const Setting&) const = default;
};

// One batch's raw footage in one file.
struct Footage {
  std::string path;
  double seconds = 0;  // length of the footage
};

// Cuts the raw footage of `batch` out of the segments in rawDir into
// outPath. Fails with kNotFound when there is none to cut, saying why (no
// raw footage left: a segment of the batch is not in rawDir, deleted by
// retention or never recorded), and with kOther when a segment cannot be
// read ("unreadable segment: ...") or the batch's rows cannot be.
[[nodiscard]] common::Result<Footage> CutFootage(batchstore::Reader& reader,
                                                 const batchstore::VerifiedBatch& batch,
                                                 const std::string& rawDir,
                                                 const std::string& outPath);

// What one replay counted.
struct ReplayResult {
  int64_t count = 0;  // chickens in the replay's largest batch
  int64_t frames = 0;
  // The tracking check's totals over the footage.
  int64_t endedNearLine = 0;    // chicken tracks that ended near the line uncounted
  int64_t begunBeyondLine = 0;  // chicken tracks that began just past it
};

// Counts the footage file with the service's settings `cfg` but for
// `setting`, in workDir (created; the replay's database and state file go
// there and stay for a look afterwards). Fails when the detector, the store
// or the footage cannot be opened, and when the footage holds no frame.
[[nodiscard]] common::Result<ReplayResult> Replay(const config::Config& cfg, const Setting& setting,
                                                  const std::string& footagePath,
                                                  const std::string& workDir);

}  // namespace tuning
