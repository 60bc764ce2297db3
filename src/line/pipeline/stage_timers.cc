/*
 * Adds up the nanoseconds each stage ran and how often it was entered, then prints the sums
 * divided by the counted frames. A Scope charges its time in stretches: opening one ends the
 * running stretch of the scope around it, and closing it starts that scope's next stretch. The
 * totals are shared between threads, while the chain of open scopes belongs to one thread. A scope
 * still open when the table is printed lacks its last stretch.
 */
#include "line/pipeline/stage_timers.h"

#ifdef KORVEL_STAGE_TIMERS

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "line/console/console.h"
#include "shared/common/strfmt.h"

namespace pipeline::stages {
namespace {

constexpr int kStages = static_cast<int>(Stage::kCount);

// Each stage is written by one thread only; relaxed atomics keep the
// totals whole when the report runs.
std::array<std::atomic<int64_t>, kStages> totalNs{};
std::array<std::atomic<int64_t>, kStages> calls{};
std::atomic<int64_t> frames{0};

// The innermost open scope of this thread, null outside any; it stays right only while scopes
// close in the reverse order of opening, on the thread that opened them.
thread_local Scope* current = nullptr;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void add(Stage stage, int64_t ns) {
  totalNs[static_cast<int>(stage)].fetch_add(ns, std::memory_order_relaxed);
}

struct StageInfo {
  const char* name;
  const char* thread;  // the total line after the thread's last stage
};

// The thread text also marks the groups of the report: stages of one thread must stay adjacent in
// the enum and share the exact text, or the group gets split totals.
StageInfo infoOf(Stage stage) {
  switch (stage) {
    case Stage::kRead:
      return {"waiting for a frame", "main thread"};
    case Stage::kTracking:
      return {"tracking", "main thread"};
    case Stage::kCrossing:
      return {"crossing rule + boxes", "main thread"};
    case Stage::kStoreCalls:
      return {"store calls", "main thread"};
    case Stage::kCrossingLog:
      return {"crossing log", "main thread"};
    case Stage::kDrawing:
      return {"drawing", "main thread"};
    case Stage::kRecorder:
      return {"recorder hand-off", "main thread"};
    case Stage::kLiveFrame:
      return {"live frame hand-off", "main thread"};
    case Stage::kDisplayTotal:
      return {"display-total query", "main thread"};
    case Stage::kViewGuard:
      return {"view guard", "main thread"};
    case Stage::kOther:
      return {"other", "main thread"};
    case Stage::kDetectorWait:
      return {"waiting for reader", "detector thread"};
    case Stage::kLetterbox:
      return {"letterbox", "detector thread"};
    case Stage::kModelRun:
      return {"model run", "detector thread"};
    case Stage::kDecode:
      return {"decode + suppression", "detector thread"};
    case Stage::kReaderThread:
      return {"reading", "reader thread"};
    case Stage::kRecorderThread:
      return {"encoding", "recorder thread"};
    case Stage::kLiveThread:
      return {"JPEG + file", "live frame thread"};
    case Stage::kCount:
      break;
  }
  return {"?", "?"};
}

}  // namespace

Scope::Scope(Stage stage) : stage_(stage), parent_(current), resumedAt_(nowNs()) {
  // Charges the outer scope up to this moment. With the outer opened at 0, an inner from 10 to 30
  // and the outer closed at 50, the outer gets 10 + 20 = 30 and the inner 20.
  if (parent_ != nullptr) {
    add(parent_->stage_, resumedAt_ - parent_->resumedAt_);
  }
  calls[static_cast<int>(stage_)].fetch_add(1, std::memory_order_relaxed);
  current = this;
}

Scope::~Scope() {
  const int64_t now = nowNs();
  add(stage_, now - resumedAt_);
  if (parent_ != nullptr) {
    // Without this the outer scope's next stretch would include the time just charged to the inner
    // one.
    parent_->resumedAt_ = now;
  }
  current = parent_;
}

void CountFrame() { frames.fetch_add(1, std::memory_order_relaxed); }

void ReportStageTimes() {
  const int64_t n = frames.load();
  std::string table = common::Sprintf("stage times over %lld frames (ms per frame, calls)\n",
                                      static_cast<long long>(n));
  double threadTotal = 0;
  int threadStages = 0;
  for (int i = 0; i < kStages; ++i) {
    const StageInfo info = infoOf(static_cast<Stage>(i));
    // Stages of every thread are divided by the same frame count: 3e9 ns over 1000 frames gives
    // 3.000 ms. With no frame counted the column shows 0 instead of dividing by zero.
    const double msPerFrame = n > 0 ? static_cast<double>(totalNs[i].load()) / 1e6 / n : 0;
    threadTotal += msPerFrame;
    ++threadStages;
    table += common::Sprintf("  %-22s %8.3f %8lld\n", info.name, msPerFrame,
                             static_cast<long long>(calls[i].load()));
    const bool lastOfThread =
        i + 1 == kStages ||
        std::string_view(infoOf(static_cast<Stage>(i + 1)).thread) != info.thread;
    // A thread with a single stage gets no total line, which would only repeat its row.
    if (lastOfThread && threadStages > 1) {
      table += common::Sprintf("  %-22s %8.3f\n", (std::string(info.thread) + " total").c_str(),
                               threadTotal);
    }
    if (lastOfThread) {
      threadTotal = 0;
      threadStages = 0;
    }
  }
  outputs::PrintErr(table);
}

}  // namespace pipeline::stages

#endif  // KORVEL_STAGE_TIMERS
