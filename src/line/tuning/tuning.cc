/*
 * Measures how well a grid of tracking and confidence settings counts the verified batches, by
 * replaying each batch's footage at every setting and comparing with its true count. Main turns
 * the arguments into options and a date range, then tune cuts the footage, fans the replays out
 * over worker threads, sums the results per setting and prints them. Grid fixes the order of the
 * settings, and the results and totals are indexed by that order, so the same grid has to go to
 * each step. Grid also guarantees that the setting in use is among them, which the closing summary
 * relies on. Footage and replay files live in one temporary folder that disappears when tune
 * returns.
 */
#include "line/tuning/tuning.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "line/batchstore/counting_day.h"
#include "line/batchstore/reader.h"
#include "line/batchstore/verified.h"
#include "line/config/config.h"
#include "line/console/console.h"
#include "line/recorder_names/segment_name.h"
#include "shared/common/mutex.h"
#include "shared/common/strfmt.h"
#include "shared/common/timefmt.h"
#include "shared/web_edges/query.h"

namespace tuning {
namespace {

using common::ErrorKind;
using common::Fail;
using common::Sprintf;

// Success also covers --help and a date range that holds no verified batch; kExitUsage is for bad
// arguments and bad dates, found before any work starts.
constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The verified batches looked at when no --from is given: this many
// counting days ending with --to.
constexpr int kDefaultDays = 30;
// The bound also keeps the accepted value well inside int, which parseJobs casts to.
constexpr int kMaxJobs = 1024;
// Settings closer than this are the same setting.
constexpr double kSameSetting = 1e-9;

// The defaults and limits written out here are plain text: they have to be changed together with
// kDefaultDays, DefaultMatchGrid and the 0 to 100 check in parseConfirmList.
constexpr const char* kUsage =
    "usage: counter tune [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--match LIST] [--high LIST]\n"
    "                    [--conf LIST] [--confirm LIST] [--predict-gaps] [-j N]\n"
    "  Replays the raw footage of the verified batches between the two counting dates\n"
    "  (default: the last 30 days) at every combination of the listed TRACK_MATCH_THRESH,\n"
    "  TRACK_HIGH_THRESH and CONF values (comma-separated; default: 0.50 to 0.85 in steps\n"
    "  of 0.05, and the values in use) and prints the error of each; -j N replays at a\n"
    "  time (default: the cores available). For a real camera's picture, --confirm adds\n"
    "  TRACK_CONFIRM_FRAMES values (whole numbers from 0 to 100, e.g. 0,3) and\n"
    "  --predict-gaps tries TRACK_PREDICT_GAPS off and on.\n";

// ---- Arguments -----------------------------------------------------------

common::Result<std::vector<double>> parseList(const std::string& name, const std::string& text) {
  std::vector<double> values;
  size_t start = 0;
  // The test is <= so that the piece after a trailing comma is parsed too instead of being
  // dropped: for "0.5," the second round starts at 4, the text's size, with an empty piece.
  // Without a further comma, min() makes the piece run to the end, and start then passes the size
  // and ends the loop.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::optional<double> v = config::ParseFloat(text.substr(start, comma - start));
    // The finite test is needed for NaN, which compares false with both bounds and would otherwise
    // pass. One bad value rejects the whole list, and the message quotes the full text.
    if (!v || !std::isfinite(*v) || *v <= 0 || *v > 1) {
      return Fail(Sprintf("%s takes numbers in (0, 1] separated by commas, not \"%s\"",
                          name.c_str(), text.c_str()),
                  ErrorKind::kInvalid);
    }
    values.push_back(*v);
    start = comma + 1;
  }
  return values;
}

common::Result<std::vector<int64_t>> parseConfirmList(const std::string& text) {
  std::vector<int64_t> values;
  size_t start = 0;
  // Splits as parseList does, empty pieces included, but takes whole numbers and allows 0.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::optional<int64_t> v = config::ParseInt(text.substr(start, comma - start));
    if (!v || *v < 0 || *v > 100) {
      return Fail(Sprintf("--confirm takes whole numbers from 0 to 100 separated by commas, "
                          "not \"%s\"",
                          text.c_str()),
                  ErrorKind::kInvalid);
    }
    values.push_back(*v);
    start = comma + 1;
  }
  return values;
}

common::Result<int> parseJobs(const std::string& text) {
  const std::optional<int64_t> n = config::ParseInt(text);
  if (!n || *n < 1 || *n > kMaxJobs) {
    return Fail(
        Sprintf("-j takes a number of jobs from 1 to %d, not \"%s\"", kMaxJobs, text.c_str()),
        ErrorKind::kInvalid);
  }
  // The range check above makes this narrowing lossless.
  return static_cast<int>(*n);
}

// Tolerant comparison, so that values equal but for floating-point rounding count as one setting.
// The overload for Setting uses it for the thresholds and compares the frame count and the flag
// exactly.
bool same(double a, double b) { return std::fabs(a - b) < kSameSetting; }
bool same(const Setting& a, const Setting& b) {
  return same(a.matchThresh, b.matchThresh) && same(a.highThresh, b.highThresh) &&
         same(a.conf, b.conf) && a.confirmFrames == b.confirmFrames &&
         a.predictGaps == b.predictGaps;
}

std::string settingText(const Setting& s) {
  std::string text = Sprintf("TRACK_MATCH_THRESH=%.2f TRACK_HIGH_THRESH=%.2f CONF=%.2f",
                             s.matchThresh, s.highThresh, s.conf);
  // The two picture-rule values are named only when at least one of them is active, which keeps
  // the text short for settings that leave both off.
  if (s.usesPictureRules()) {
    text += Sprintf(" TRACK_CONFIRM_FRAMES=%lld TRACK_PREDICT_GAPS=%s",
                    static_cast<long long>(s.confirmFrames), s.predictGaps ? "true" : "false");
  }
  return text;
}

// The cores this process may run on.
int coresAvailable() {
  cpu_set_t set;
  // The affinity mask respects limits such as taskset, so the default does not start more replays
  // than the process has cores to run on. The call can fail, for example when the machine has more
  // processors than cpu_set_t can hold; the hardware count then stands in, and since that may be 0
  // when unknown, it is raised to 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// ---- Progress --------------------------------------------------------------

// The replays done so far, on standard error: a bar redrawn in place on a
// terminal, one line per replay otherwise. Called from the workers.
class Progress {
 public:
  Progress(size_t total, bool terminal) : total_(total), terminal_(terminal) {}

  void Done(const std::string& what) EXCLUDES(mu_) {
    // Held across the printing as well as the counting, so that lines from different workers
    // neither mix nor appear with their numbers out of order.
    common::MutexLock lock(mu_);
    ++done_;
    if (!terminal_) {
      outputs::PrintErr(Sprintf("Replayed %zu/%zu: %s\n", done_, total_, what.c_str()));
      return;
    }
    constexpr size_t kWidth = 40;
    // Integer division rounds down, so the bar is full only at the last replay: 3 of 8 fills 3 *
    // 40 / 8 = 15 places. Done must not be called more than total_ times, or kWidth - filled would
    // wrap around below.
    const size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
    // The carriage return moves back to the start of the line, so each bar overwrites the one
    // before; the line is ended only once all replays are done.
    outputs::PrintErr(Sprintf("\r[%s%s] %zu/%zu replays", std::string(filled, '#').c_str(),
                              std::string(kWidth - filled, ' ').c_str(), done_, total_));
    if (done_ == total_) {
      outputs::PrintErr("\n");
    }
  }

 private:
  const size_t total_;
  // Chosen by the caller from standard error, since that is where the progress goes.
  const bool terminal_;
  common::Mutex mu_;
  // Counts failed replays too, because the workers report each finished job whatever its result.
  size_t done_ GUARDED_BY(mu_) = 0;
};

// ---- The work --------------------------------------------------------------

// A verified batch whose raw footage was cut.
struct Replayable {
  batchstore::VerifiedBatch batch;
  Footage footage;
};

std::string batchName(const batchstore::VerifiedBatch& b) {
  return Sprintf("%s #%lld", b.counting_date.c_str(), static_cast<long long>(b.batch_number));
}

// A temporary folder of the replays, removed with everything in it.
class WorkDir {
 public:
  // Makes the folder under TMPDIR, or under /tmp when that is unset or empty. The object owns the
  // folder from then on and is handed out by unique_ptr, so exactly one destructor removes it.
  static common::Result<std::unique_ptr<WorkDir>> Create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                           "korvel-tune-XXXXXX")
                              .string();
    // mkdtemp replaces the X's in place, so the string must be writable, and afterwards it holds
    // the real folder's path. The unique name keeps runs at the same time apart.
    if (mkdtemp(pattern.data()) == nullptr) {
      return Fail("cannot create a temporary folder in " +
                  std::filesystem::path(pattern).parent_path().string());
    }
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<WorkDir>(new WorkDir(std::move(pattern)));
  }
  ~WorkDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor; the result is ignored, so files may stay behind.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  // Only builds the path; nothing is created.
  [[nodiscard]] std::string File(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
  }

 private:
  explicit WorkDir(std::string path) : path_(std::move(path)) {}
  const std::string path_;
};

// Cuts every batch's footage; the ones without are named in `notReplayed`.
std::vector<Replayable> cutAll(const config::Config& cfg, batchstore::Reader& reader,
                               const std::vector<batchstore::VerifiedBatch>& batches,
                               const WorkDir& work, std::vector<std::string>& notReplayed) {
  const std::string rawDir = recorder::RawSegmentDir(cfg.OutputDir);
  std::vector<Replayable> replayable;
  for (size_t i = 0; i < batches.size(); ++i) {
    // The file is numbered by the batch's place in the full list, so names stay unique when some
    // batches are skipped. After a skip, that number differs from the index in the returned list.
    common::Result<Footage> footage =
        CutFootage(reader, batches[i], rawDir, work.File(Sprintf("footage_%zu.mp4", i)));
    if (!footage) {
      // A batch without footage does not stop the run: it is left out of the replays and its
      // reason is kept for the closing report.
      notReplayed.push_back(batchName(batches[i]) + ": " + footage.error().message);
      continue;
    }
    replayable.push_back(Replayable{batches[i], std::move(*footage)});
  }
  return replayable;
}

// Replays every batch at every setting, `jobs` at a time; result [b * settings + s].
std::vector<common::Result<ReplayResult>> replayAll(const config::Config& cfg,
                                                    const std::vector<Replayable>& batches,
                                                    const std::vector<Setting>& grid, int jobs,
                                                    const WorkDir& work) {
  const size_t total = batches.size() * grid.size();
  // Every slot exists before the workers start, so the vector never reallocates under them. Each
  // job writes only its own slot, which is why the results need no lock.
  std::vector<common::Result<ReplayResult>> results(total, Fail("not replayed"));
  Progress progress(total, isatty(STDERR_FILENO) == 1);
  // Hands out job numbers: the atomic increment gives each number to one worker, and a worker that
  // finishes early simply takes the next, so long footage does not hold up the others.
  std::atomic<size_t> next{0};
  {
    // The block around the workers matters: leaving it destroys the jthreads, which joins them, so
    // all results are written before they are returned and nothing captured by reference is gone
    // too early.
    std::vector<std::jthread> workers;
    // No more threads than jobs; with no footage the total is 0 and no thread starts.
    const size_t threads = std::min(total, static_cast<size_t>(jobs));
    for (size_t w = 0; w < threads; ++w) {
      workers.emplace_back([&] {
        for (size_t job = next++; job < total; job = next++) {
          // Inverts the layout b * settings + s. With 3 settings, job 7 is batch 7 / 3 = 2 at
          // setting 7 % 3 = 1. The settings of one batch are therefore neighbours, which sumUp
          // relies on.
          const Replayable& b = batches[job / grid.size()];
          const Setting& s = grid[job % grid.size()];
          // Each job gets a folder of its own, so replays running together share no database or
          // state file; the footage file is shared between the settings.
          results[job] = Replay(cfg, s, b.footage.path, work.File(Sprintf("replay_%zu", job)));
          progress.Done(
              batchName(b.batch) + " at " + settingText(s) +
              (results[job] ? Sprintf(": %lld counted", static_cast<long long>(results[job]->count))
                            : ": " + results[job].error().message));
        }
      });
    }
  }
  return results;
}

// Needs results in replayAll's layout, with one entry per batch and setting. It adds to verified
// and footageSec without resetting them, so the caller starts both at 0, and it appends to the
// same list of left-out batches that cutAll began.
std::vector<SettingTotals> sumUp(const std::vector<Replayable>& batches,
                                 const std::vector<Setting>& grid,
                                 const std::vector<common::Result<ReplayResult>>& results,
                                 std::vector<std::string>& notReplayed, int64_t& verified,
                                 double& footageSec) {
  std::vector<SettingTotals> totals(grid.size());
  for (size_t s = 0; s < grid.size(); ++s) {
    totals[s].setting = grid[s];
  }
  for (size_t b = 0; b < batches.size(); ++b) {
    // A batch counts only where it replayed at every setting, so that all
    // rows sum the same batches.
    const common::Result<ReplayResult>* failed = nullptr;
    // Stops at the first failure, whose message then stands for the batch.
    for (size_t s = 0; s < grid.size() && failed == nullptr; ++s) {
      if (!results[b * grid.size() + s]) {
        failed = &results[b * grid.size() + s];
      }
    }
    if (failed != nullptr) {
      notReplayed.push_back(batchName(batches[b].batch) +
                            ": unreadable footage: " + failed->error().message);
      continue;
    }
    // Reached only when every setting has a result for this batch, so the dereferences below are
    // valid.
    const int64_t truth = batches[b].batch.true_count;
    verified += truth;
    footageSec += batches[b].footage.seconds;
    for (size_t s = 0; s < grid.size(); ++s) {
      const ReplayResult& r = *results[b * grid.size() + s];
      SettingTotals& t = totals[s];
      t.counted += r.count;
      // Missed and extra are summed apart so that batches do not cancel each other out. With true
      // counts of 100 and 50 and replays of 97 and 52, the total counted is only 1 off, yet missed
      // is 3 and extra is 2.
      t.missed += std::max<int64_t>(truth - r.count, 0);
      t.extra += std::max<int64_t>(r.count - truth, 0);
      t.endedNearLine += r.endedNearLine;
      t.begunBeyondLine += r.begunBeyondLine;
    }
  }
  return totals;
}

// Fills in whichever end was not given, then has the complete range checked. With neither, it is
// the last 30 counting days up to today; with only --from, it ends today; with only --to, it is
// the 30 days ending there.
common::Result<std::pair<std::string, std::string>> dateRange(const Options& options,
                                                              const config::Config& cfg) {
  // The counting day turns at the configured cutoff time, so today can differ from the calendar
  // date.
  const std::string today = batchstore::countingDate(cfg.DailyCutoffTime, common::Clock::now());
  std::string from = options.from, to = options.to;
  if (from.empty() && to.empty()) {
    to = today;
  }
  if (from.empty()) {
    // A --to that came from the user has not been checked yet, so it is parsed before any date
    // arithmetic and an error names the option.
    auto end = web::ParseDate(to, "--to");
    if (!end) {
      return std::unexpected(end.error());
    }
    // One less than the number of days because both ends count: a --to of 2024-03-30 gives
    // 2024-03-01.
    from = web::AddDays(to, -(kDefaultDays - 1));
  } else if (to.empty()) {
    to = today;
  }
  auto range = web::ParseRange(from, to, today, kDefaultDays);
  if (!range) {
    return std::unexpected(range.error());
  }
  return std::pair{range->from, range->to};
}

}  // namespace

// ---- The pure parts --------------------------------------------------------

std::vector<double> DefaultMatchGrid() { return {0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85}; }

// Reads the options from left to right; the first error ends the parsing. A repeated option
// replaces its earlier value instead of adding to it. Dates are taken as they are and checked
// later by dateRange.
common::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      // Parsing goes on after the help flag, so a bad option further along is still an error.
      o.help = true;
      continue;
    }
    if (a == "--predict-gaps") {
      o.predictGaps = true;
      continue;
    }
    // Names must match exactly and the value must be a separate argument: "-j 4" is accepted,
    // "-j4" is an unknown option.
    const bool takesValue = a == "--from" || a == "--to" || a == "--match" || a == "--high" ||
                            a == "--conf" || a == "--confirm" || a == "-j";
    if (!takesValue) {
      return Fail("unknown option \"" + a + "\"", ErrorKind::kInvalid);
    }
    if (i + 1 == args.size()) {
      return Fail(a + " needs a value", ErrorKind::kInvalid);
    }
    // Steps past the value so that the loop does not read it as an option. Whatever follows is
    // taken as the value, even if it begins with a dash.
    const std::string& v = args[++i];
    if (a == "--from") {
      o.from = v;
    } else if (a == "--to") {
      o.to = v;
    } else if (a == "-j") {
      auto jobs = parseJobs(v);
      if (!jobs) {
        return std::unexpected(jobs.error());
      }
      o.jobs = *jobs;
    } else if (a == "--confirm") {
      auto confirm = parseConfirmList(v);
      if (!confirm) {
        return std::unexpected(confirm.error());
      }
      o.confirm = std::move(*confirm);
    } else {
      // Only --match, --high and --conf are left here, and they share one range, so the option's
      // name just picks the list to fill.
      auto list = parseList(a, v);
      if (!list) {
        return std::unexpected(list.error());
      }
      (a == "--match" ? o.match : a == "--high" ? o.high : o.conf) = std::move(*list);
    }
  }
  return o;
}

std::vector<Setting> Grid(const Options& options, const Setting& current) {
  const std::vector<double> match = options.match.empty() ? DefaultMatchGrid() : options.match;
  const std::vector<double> high =
      options.high.empty() ? std::vector<double>{current.highThresh} : options.high;
  const std::vector<double> conf =
      options.conf.empty() ? std::vector<double>{current.conf} : options.conf;
  const std::vector<int64_t> confirm =
      options.confirm.empty() ? std::vector<int64_t>{current.confirmFrames} : options.confirm;
  const std::vector<bool> gaps =
      options.predictGaps ? std::vector<bool>{false, true} : std::vector<bool>{current.predictGaps};
  std::vector<Setting> grid;
  // Drops repeats such as those from "--match 0.7,0.70", which would cost a replay of every batch
  // and print the same row twice.
  const auto add = [&grid](const Setting& s) {
    if (std::none_of(grid.begin(), grid.end(), [&](const Setting& g) { return same(g, s); })) {
      grid.push_back(s);
    }
  };
  for (const double m : match) {
    for (const double h : high) {
      for (const double c : conf) {
        for (const int64_t n : confirm) {
          for (const bool g : gaps) {
            add(Setting{m, h, c, n, g});
          }
        }
      }
    }
  }
  // The setting in use has to be replayed for comparison even when the lists leave it out:
  // bestLine looks it up without checking that it was found.
  if (std::none_of(grid.begin(), grid.end(), [&](const Setting& g) { return same(g, current); })) {
    grid.insert(grid.begin(), current);
  }
  return grid;
}

// Picks the lowest error, then the fewest broken tracks, then the setting nearest to the one in
// use, so that a change is proposed only when it gains something. Returns an index into totals,
// and 0 for an empty list, so callers must pass at least one entry.
size_t BestSetting(const std::vector<SettingTotals>& totals, const Setting& current) {
  // Sums the threshold differences; a different frame count or gap flag adds 1 each, however far
  // apart the frame counts are. Changing either thus weighs far more than a threshold step of
  // 0.05.
  const auto distance = [&current](const Setting& s) {
    return std::fabs(s.matchThresh - current.matchThresh) +
           std::fabs(s.highThresh - current.highThresh) + std::fabs(s.conf - current.conf) +
           (s.confirmFrames != current.confirmFrames ? 1.0 : 0.0) +
           (s.predictGaps != current.predictGaps ? 1.0 : 0.0);
  };
  const auto better = [&](const SettingTotals& a, const SettingTotals& b) {
    if (a.error() != b.error()) {
      return a.error() < b.error();
    }
    if (a.brokenTracks() != b.brokenTracks()) {
      return a.brokenTracks() < b.brokenTracks();
    }
    // The margin keeps rounding from deciding between equal distances. With 0.70 in use, 0.65 and
    // 0.75 are both 0.05 away but differ in the last bits; neither is better, so the earlier one
    // stays.
    return distance(a.setting) + kSameSetting < distance(b.setting);
  };
  size_t best = 0;
  for (size_t i = 1; i < totals.size(); ++i) {
    if (better(totals[i], totals[best])) {
      best = i;
    }
  }
  return best;
}

std::string Table(const std::vector<SettingTotals>& totals, const Setting& current) {
  // The columns of the picture rules only when a setting uses them.
  const bool pictureRules = std::any_of(totals.begin(), totals.end(), [](const SettingTotals& t) {
    return t.setting.usesPictureRules();
  });
  std::string text =
      "  TRACK_MATCH_THRESH TRACK_HIGH_THRESH  CONF  counted  missed  extra  error"
      "  ended near line  began past line";
  text += pictureRules ? "  confirm frames  predict gaps\n" : "\n";
  for (const SettingTotals& t : totals) {
    // The field widths line up with the header text above, so a column changed in one has to be
    // changed in the other. The star goes to the row that matches the setting in use within the
    // tolerance.
    text +=
        Sprintf("%s %18.2f %17.2f %5.2f %8lld %7lld %6lld %6lld %16lld %16lld",
                same(t.setting, current) ? "*" : " ", t.setting.matchThresh, t.setting.highThresh,
                t.setting.conf, static_cast<long long>(t.counted), static_cast<long long>(t.missed),
                static_cast<long long>(t.extra), static_cast<long long>(t.error()),
                static_cast<long long>(t.endedNearLine), static_cast<long long>(t.begunBeyondLine));
    // Decided for the whole table, not per row, so that each row ends with the same columns as the
    // header.
    text += pictureRules
                ? Sprintf(" %15lld %13s\n", static_cast<long long>(t.setting.confirmFrames),
                          t.setting.predictGaps ? "on" : "off")
                : "\n";
  }
  return text;
}

// ---- The command -----------------------------------------------------------

namespace {

// The line of the best setting, or that there is none when nothing was replayed.
std::string bestLine(const std::vector<SettingTotals>& totals, const Setting& current,
                     int64_t verified, double footageSec) {
  std::string out;
  // Either sum shows that a batch was replayed at every setting. The footage length covers batches
  // whose true count is 0, which add nothing to verified.
  if (verified > 0 || footageSec > 0) {
    const SettingTotals& best = totals[BestSetting(totals, current)];
    // Found because Grid puts the setting in use into every grid, so the iterator is dereferenced
    // below without a check.
    const auto now = std::find_if(totals.begin(), totals.end(),
                                  [&](const SettingTotals& t) { return same(t.setting, current); });
    out += Sprintf("Best: %s: total error %lld over %lld verified chickens (in use: %lld)\n",
                   settingText(best.setting).c_str(), static_cast<long long>(best.error()),
                   static_cast<long long>(verified), static_cast<long long>(now->error()));
  } else {
    out += "No batch could be replayed: no best setting.\n";
  }
  return out;
}

// The closing line: how much footage was replayed, and how fast.
std::string timingLine(double footageSec, size_t settings, double seconds, int jobs) {
  // The rate is elapsed time, not time per worker, so it falls as more replays run at once: 600 s
  // of footage at 8 settings in 240 s gives 240 / 10 / 8 = 3.0 s. With no footage replayed it is
  // shown as 0 to avoid dividing by zero.
  const double footageMin = footageSec / 60;
  return Sprintf(
      "Replayed %.1f min of footage at %zu settings in %.1f s (%.1f s per batch-minute "
      "and setting, %d at a time)\n",
      footageMin, settings, seconds,
      footageMin > 0 ? seconds / footageMin / static_cast<double>(settings) : 0.0, jobs);
}

// Replays the verified batches of from to to at every setting of the grid
// and prints the table; the command's exit code.
int tune(const config::Config& cfg, const Options& options, const std::string& from,
         const std::string& to) {
  // Filled by position, so the order has to follow the fields of Setting; swapping two thresholds
  // would still compile.
  const Setting current{cfg.TrackMatchThresh, cfg.TrackHighThresh, cfg.Conf, cfg.TrackConfirmFrames,
                        cfg.TrackPredictGaps};
  const std::vector<Setting> grid = Grid(options, current);
  // A job count of 0 or less means that -j was not given.
  const int jobs = options.jobs > 0 ? options.jobs : coresAvailable();

  // Step 1: the verified batches and their footage.
  auto batches =
      batchstore::ReadVerifiedBatches(cfg.DBPath, cfg.CameraName, cfg.ObjectLabel, from, to);
  if (!batches) {
    outputs::PrintErr(Sprintf("Cannot read the verified batches from %s: %s\n", cfg.DBPath.c_str(),
                              batches.error().message.c_str()));
    return kExitFailed;
  }
  if (batches->empty()) {
    outputs::PrintOut(Sprintf("No verified batch between %s and %s: nothing to tune.\n",
                              from.c_str(), to.c_str()));
    return kExitOK;
  }
  auto reader = batchstore::Reader::Open(cfg.DBPath, cfg.CameraName, cfg.ObjectLabel);
  auto work = WorkDir::Create();
  // Both are tried before the check; if both failed, the reader's error is the one shown.
  if (!reader || !work) {
    outputs::PrintErr("Cannot prepare the replays: " +
                      (!reader ? reader.error().message : work.error().message) + "\n");
    return kExitFailed;
  }
  std::vector<std::string> notReplayed;
  // Started before the footage is cut, so the time reported at the end includes the cutting as
  // well as the replays.
  const auto started = std::chrono::steady_clock::now();
  const std::vector<Replayable> replayable = cutAll(cfg, **reader, *batches, **work, notReplayed);
  outputs::PrintOut(Sprintf(
      "Tuning from %zu verified batches of %s to %s (%zu with raw footage): %zu settings, %d "
      "replays at a time\n",
      batches->size(), from.c_str(), to.c_str(), replayable.size(), grid.size(), jobs));

  // Step 2: every batch at every setting.
  const std::vector<common::Result<ReplayResult>> results =
      replayAll(cfg, replayable, grid, jobs, **work);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  int64_t verified = 0;
  double footageSec = 0;
  // Batches whose replay failed join those without footage in notReplayed, so the report below
  // names both kinds.
  const std::vector<SettingTotals> totals =
      sumUp(replayable, grid, results, notReplayed, verified, footageSec);

  // Step 3: the table, the best setting, and what could not be replayed.
  std::string out = "\n";
  out += Table(totals, current);
  out += "(* the setting in use)\n";
  out += bestLine(totals, current, verified, footageSec);
  for (const std::string& n : notReplayed) {
    out += "Not replayed: " + n + "\n";
  }
  out += timingLine(footageSec, grid.size(), seconds, jobs);
  outputs::PrintOut(out);
  // The exit code depends on whether footage could be cut for at least one batch; replays that
  // failed are reported in the text above.
  return replayable.empty() ? kExitFailed : kExitOK;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  common::Result<Options> options = ParseArgs(args);
  if (!options) {
    outputs::PrintErr("counter tune: " + options.error().message + "\n" + kUsage);
    return kExitUsage;
  }
  // Answered before the configuration is loaded, so the help does not depend on it.
  if (options->help) {
    outputs::PrintOut(kUsage);
    return kExitOK;
  }
  const config::Config cfg = config::Load();
  const auto range = dateRange(*options, cfg);
  if (!range) {
    outputs::PrintErr("counter tune: " + range.error().message + "\n");
    return kExitUsage;
  }
  const auto& [from, to] = *range;
  return tune(cfg, *options, from, to);
}

}  // namespace tuning
