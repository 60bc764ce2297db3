/*
 * Turns the guard's events into rows of the store: a change opens a row, a restored view or Stop
 * closes it, and checks in between refresh it. The id of the open row links these calls, so at
 * most one row is tracked at a time.
 */
#include "line/pipeline/view_watch.h"

#include <utility>

namespace pipeline {
namespace {

std::string joined(const std::vector<std::string>& changes) {
  std::string text;
  for (const std::string& c : changes) {
    text += (text.empty() ? "" : ", ") + c;
  }
  return text;
}

}  // namespace

ViewWatch::ViewWatch(viewguard::ViewGuard* guard, batchstore::Store& store,
                     std::function<void(const std::string&)> log)
    : guard_(guard), store_(store), log_(std::move(log)) {}

void ViewWatch::Offer(const cv::Mat& frame, std::chrono::steady_clock::time_point at) {
  if (guard_ == nullptr) {
    return;
  }
  const std::optional<viewguard::Event> event = guard_->Offer(frame, at);
  if (event) {
    // An empty std::function throws when called, so a missing log is skipped.
    if (log_) {
      log_(event->line);
    }
    switch (event->kind) {
      case viewguard::Event::Kind::kChanged:
        rowID_ = store_.BeginViewChange(joined(event->changes), event->at);
        break;
      case viewguard::Event::Kind::kRestored:
        store_.EndViewChange(rowID_, event->at, event->closedBy);
        rowID_ = 0;
        break;
      case viewguard::Event::Kind::kReferenceTaken:
        break;
    }
  }
  // Every later check of a changed view says it still lasts.
  const viewguard::Report report = guard_->Current();
  // Frames arrive more often than the check count moves; comparing it limits the store to one
  // refresh per new check. The check that brought an event is left out, as its row was just
  // written.
  if (report.checks != checksSeen_) {
    checksSeen_ = report.checks;
    if (rowID_ != 0 && !event && report.state == viewguard::State::kChanged) {
      store_.ViewChangeSeen(rowID_, common::Clock::now());
    }
  }
}

void ViewWatch::Stop() {
  if (rowID_ != 0) {
    store_.EndViewChange(rowID_, common::Clock::now(), "shutdown");
    // Makes a second Stop write nothing.
    rowID_ = 0;
  }
}

status::Snapshot::View ViewWatch::State() const {
  status::Snapshot::View v;
  if (guard_ == nullptr) {
    return v;
  }
  const viewguard::Report r = guard_->Current();
  v.state = viewguard::StateName(r.state);
  v.changes = r.changes;
  v.since = r.since;
  v.count = r.changedCount;
  v.closedSeconds = r.changedSeconds;
  v.shiftPx = r.last.shiftPx;
  v.rotationDeg = r.last.rotationDeg;
  // Ratios become signed changes: 0.8 gives -20, 1.25 gives 25.
  v.sharpnessChangePct = (r.last.sharpnessRatio - 1) * 100;
  v.brightnessChangePct = (r.last.brightnessRatio - 1) * 100;
  v.coveredPct = r.last.coveredFraction * 100;
  return v;
}

}  // namespace pipeline
