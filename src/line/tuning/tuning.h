// counter tune: choosing TRACK_MATCH_THRESH, TRACK_HIGH_THRESH and CONF from
// the line's own footage. It takes the batches that supervisors verified
// between two counting dates (batchstore/verified.h), cuts each one's raw
// footage out of OUTPUT_DIR/raw (RECORD_RAW) and counts it again off-line
// through the service's own frame loop (replay.h) at every setting of a
// grid, then prints per setting the chickens counted against the verified
// ones (missed, extra, total error) with the tracking check's figures,
// marks the setting in use and names the best.
//
//   counter tune [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--match 0.6,0.7,0.8]
//                [--high 0.5] [--conf 0.3] [-j N]
//
// The service's other settings (DB_PATH, OUTPUT_DIR, MODEL_PATH, CAMERA_NAME,
// the line and the classes) come from the environment as for the service;
// the settings in use are those of TRACK_MATCH_THRESH, TRACK_HIGH_THRESH and
// CONF there. Nothing of the service's own is written: the replays count
// into a temporary folder, removed at the end.
//
// Output: the table and the batches that could not be replayed, with why, on
// standard output; the progress (a bar on a terminal, one line per replay
// otherwise) and errors on standard error.
//
// Threads: Main on the calling thread; it runs up to -j replays at a time,
// each on a worker thread of its own (with the frame loop's threads), and
// joins them all before it returns.
#pragma once

#include <string>
#include <vector>

#include "line/tuning/replay.h"
#include "shared/common/error.h"

namespace tuning {

// What the command line asks for.
struct Options {
  std::string from;              // YYYY-MM-DD; empty: 30 counting days before `to`
  std::string to;                // YYYY-MM-DD; empty: today's counting day
  std::vector<double> match;     // TRACK_MATCH_THRESH values; empty: the default grid
  std::vector<double> high;      // TRACK_HIGH_THRESH values; empty: the value in use
  std::vector<double> conf;      // CONF values; empty: the value in use
  std::vector<int64_t> confirm;  // TRACK_CONFIRM_FRAMES values; empty: the value in use
  bool predictGaps = false;      // TRACK_PREDICT_GAPS off and on; false: the value in use
  int jobs = 0;                  // replays at a time; 0: the cores available
  bool help = false;
};

// The TRACK_MATCH_THRESH values tried when none are given: 0.50 to 0.85 in
// steps of 0.05, the range of the accuracy benchmark.
[[nodiscard]] std::vector<double> DefaultMatchGrid();

// Parses the arguments after "tune". Fails (kInvalid) with a one-line
// reason for an unknown option, a missing value, a value list that is not
// comma-separated numbers in (0, 1], or -j that is not 1..1024.
[[nodiscard]] common::Result<Options> ParseArgs(const std::vector<std::string>& args);

// Every combination of the given values (match outermost, then high, conf,
// confirm, and the predict-gaps switch innermost),
// each value list defaulting as Options says; the setting in use is added
// first when the grid does not hold it. No duplicates.
[[nodiscard]] std::vector<Setting> Grid(const Options& options, const Setting& current);

// One setting's sum over the replayed batches.
struct SettingTotals {
  Setting setting;
  int64_t counted = 0;
  int64_t missed = 0;  // over the batches counted too low: the chickens short
  int64_t extra = 0;   // over the batches counted too high: the chickens over
  int64_t endedNearLine = 0;
  int64_t begunBeyondLine = 0;
  [[nodiscard]] int64_t error() const { return missed + extra; }
  [[nodiscard]] int64_t brokenTracks() const { return endedNearLine + begunBeyondLine; }
};

// The index of the best totals: the smallest total error; among equals the
// fewest tracks broken at the line (the tracking check's two figures: a
// setting that counts right while tracks break is one step from counting
// wrong), then the setting in use, else the one nearest to it (the sum of
// the three differences), else the first.
[[nodiscard]] size_t BestSetting(const std::vector<SettingTotals>& totals, const Setting& current);

// The table: a header, one row per setting ("*" marks the one in use).
[[nodiscard]] std::string Table(const std::vector<SettingTotals>& totals, const Setting& current);

// The command; returns the exit status: 0 when the table was printed (or
// there was no verified batch to replay), 1 when the database or the
// footage could not be read at all, 2 for bad arguments.
int Main(const std::vector<std::string>& args);

}  // namespace tuning
