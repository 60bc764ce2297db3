/*
 * Measures where frame time goes, and is compiled only when KORVEL_STAGE_TIMERS is defined. Scope
 * objects nest through a thread-local pointer to the innermost one, and each adds its own time,
 * without that of scopes inside it, to totals shared by all threads. ReportStageTimes divides
 * those totals by the count from CountFrame and prints one table.
 */
#include "counter/stage_timers.h"

#ifdef KORVEL_STAGE_TIMERS

#include <array>
#include <atomic>
#include <chrono>
#include <string>

#include "common/strfmt.h"
#include "counter/console.h"

namespace counter::stages {
namespace {

constexpr int kStages = static_cast<int>(Stage::kCount);

// Each stage is written by one thread only; relaxed atomics keep the
// totals whole when the report runs.
std::array<std::atomic<int64_t>, kStages> totalNs{};
std::array<std::atomic<int64_t>, kStages> calls{};
std::atomic<int64_t> frames{0};

thread_local Scope* current = nullptr;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void add(Stage stage, int64_t ns) {
  totalNs[static_cast<int>(stage)].fetch_add(ns, std::memory_order_relaxed);
}

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::kRead:
      return "waiting for a frame";
    case Stage::kLetterbox:
      return "letterbox";
    case Stage::kModelRun:
      return "model run";
    case Stage::kDecode:
      return "decode + suppression";
    case Stage::kTracking:
      return "tracking";
    case Stage::kCrossing:
      return "crossing rule + boxes";
    case Stage::kStoreCalls:
      return "store calls";
    case Stage::kCrossingLog:
      return "crossing log";
    case Stage::kDrawing:
      return "drawing";
    case Stage::kRecorder:
      return "recorder hand-off";
    case Stage::kLiveFrame:
      return "live frame hand-off";
    case Stage::kDisplayTotal:
      return "display-total query";
    case Stage::kOther:
      return "other";
    case Stage::kRecorderThread:
      return "recorder thread";
    case Stage::kLiveThread:
      return "live frame thread";
    case Stage::kReaderThread:
      return "reader thread";
    case Stage::kCount:
      break;
  }
  return "?";
}

}  // namespace

// Opening a scope pauses its parent: the parent's time so far is booked, using the same clock
// reading that starts this scope, so no time is lost or booked twice.
Scope::Scope(Stage stage) : stage_(stage), parent_(current), resumedAt_(nowNs()) {
  if (parent_ != nullptr) {
    add(parent_->stage_, resumedAt_ - parent_->resumedAt_);
  }
  calls[static_cast<int>(stage_)].fetch_add(1, std::memory_order_relaxed);
  current = this;
}

// Scopes must end in reverse order of creation, on the thread that created them, or current points
// at the wrong one. Example: an outer scope runs from 0 to 9 ms and an inner one from 3 to 5 ms;
// the outer books 3 + 4 = 7 ms, the inner 2 ms.
Scope::~Scope() {
  const int64_t now = nowNs();
  add(stage_, now - resumedAt_);
  if (parent_ != nullptr) {
    parent_->resumedAt_ = now;
  }
  current = parent_;
}

void CountFrame() { frames.fetch_add(1, std::memory_order_relaxed); }

void ReportStageTimes() {
  const int64_t n = frames.load();
  std::string table = common::Sprintf("stage times over %lld frames (ms per frame, calls)\n",
                                      static_cast<long long>(n));
  double mainThread = 0;
  for (int i = 0; i < kStages; ++i) {
    const auto stage = static_cast<Stage>(i);
    const double msPerFrame = n > 0 ? static_cast<double>(totalNs[i].load()) / 1e6 / n : 0;
    // The subtotal relies on the enum order: stages before kRecorderThread add up to the main
    // thread, and those from it onwards are left out.
    if (stage == Stage::kRecorderThread) {
      table += common::Sprintf("  %-22s %8.3f\n", "main thread total", mainThread);
    }
    if (stage < Stage::kRecorderThread) {
      mainThread += msPerFrame;
    }
    table += common::Sprintf("  %-22s %8.3f %8lld\n", stageName(stage), msPerFrame,
                             static_cast<long long>(calls[i].load()));
  }
  PrintErr(table);
}

}  // namespace counter::stages

#endif  // KORVEL_STAGE_TIMERS
