// The frame loop's side of the view guard: offers each camera frame (before
// anything is drawn on it) to the guard, prints its console lines, records
// each interval of a changed view in the batch store (so that every batch
// counted meanwhile is marked) and gives the status readers its state.
//
// Threads: the frame loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>

#include "line/batchstore/batchstore.h"
#include "line/status/status.h"
#include "line/viewguard/view_guard.h"

namespace pipeline {

class ViewWatch {
 public:
  // guard may be null (no guard: the state stays "off"); `log` prints a
  // console line ("[time] message").
  ViewWatch(viewguard::ViewGuard* guard, batchstore::Store& store,
            std::function<void(const std::string&)> log);
  ViewWatch(const ViewWatch&) = delete;
  ViewWatch& operator=(const ViewWatch&) = delete;

  // The camera's frame of this pass, as read, at `at`: the steady clock for
  // a live source, the video's time for a file.
  void Offer(const cv::Mat& frame, std::chrono::steady_clock::time_point at);
  // The service stops: an open interval ends now ("shutdown").
  void Stop();
  // The guard's state for the snapshot.
  [[nodiscard]] status::Snapshot::View State() const;

 private:
  viewguard::ViewGuard* const guard_;
  batchstore::Store& store_;
  const std::function<void(const std::string&)> log_;
  int64_t rowID_ = 0;  // the open interval's row; 0 when none
  int64_t checksSeen_ = 0;
};

}  // namespace pipeline
