// The frame loop: the service's main thread from the open source to the
// summary.
//
// Each pass takes the next frame with its detections from the two stages
// ahead of the loop (FrameStages: a reader thread and a detector thread),
// splits the detections by class, updates the two trackers, applies the
// line-crossing rule (counter::LineCounter, reporting to the batch store and
// the crossing log), draws the status display on the frame, hands the frame
// to the recorder (Recording) and to the live frame file and its viewers
// (LiveHandOff), prints the progress line every FLUSH_EVERY_N_FRAMES frames
// and publishes its state for the status readers (status::Board). A failed
// read of a live source reopens it; one of any other source ends the loop.
// While a live source sends nothing the loop watches the frame clock: a
// stall is an outage (source::OutageWatch) whether or not the read fails.
//
//   FrameLoop loop(LoopParts{...});
//   const FrameLoop::End end = loop.Run();
//
// Run prints the start-up lines, opens the outputs, runs the passes until
// the source ends, cannot be reopened or a shutdown is requested, waits for
// the output threads, prints the summary header and releases the outputs
// and the capture. The loop never holds up for the web page: its viewers
// are an outputs::FrameViewer that never waits.
//
// Threads: Run on one thread (the main thread); it starts and joins the
// reader, the detector, the recorder and the live frame threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "line/batchstore/batchstore.h"
#include "line/bytetrack/bytetrack.h"
#include "line/config/config.h"
#include "line/counter/line_counter.h"
#include "line/counting_line/counting_line.h"
#include "line/drawing/crossing_overlay.h"
#include "line/live_frame/frame_viewer.h"
#include "line/pipeline/classes.h"
#include "line/pipeline/crossing_reports.h"
#include "line/pipeline/frame_stages.h"
#include "line/pipeline/live_hand_off.h"
#include "line/pipeline/recording.h"
#include "line/pipeline/view_watch.h"
#include "line/source/outage_watch.h"
#include "line/source/stream_source.h"
#include "line/status/status.h"
#include "line/yolo/yolo.h"

namespace pipeline {

// How the loop reaches the service around it; every function is called on
// the loop's thread.
struct LoopControls {
  // Called at the start of every pass: systemd's watchdog ping.
  std::function<void()> alive;
  // Takes a pending shutdown request (SIGINT, SIGTERM); true when there was one.
  std::function<bool()> takeShutdownRequest;
  // Polled by the reconnect retries (source::StopRequested).
  source::StopRequested stopRequested;
  // The service's log line ("[time] message"), for the tracking check.
  std::function<void(const std::string&)> log;
  // Where the loop's own lines go (the start-up lines, the progress lines,
  // the summary header); empty: standard output. An off-line replay of
  // recorded footage (counter tune) passes one that drops them.
  std::function<void(const std::string&)> print;
};

// What the loop is built from. The referenced parts belong to the service
// and outlive the loop.
struct LoopParts {
  const config::Config& cfg;
  batchstore::Store& store;
  yolo::Detector& detector;
  bytetrack::ByteTracker ayamTracker;
  bytetrack::ByteTracker talenanTracker;
  source::StreamConnection connection;  // open
  source::OutageWatch& outage;
  status::Board& board;
  status::Snapshot snapshot;     // as published before the first frame
  outputs::FrameViewer* viewer;  // the web page's live view; null without the page
  LoopControls controls;
  // The guard on the camera's view; null: none (the state stays "off").
  viewguard::ViewGuard* viewGuard = nullptr;
};

class FrameLoop {
 public:
  // How the loop ended.
  enum class End {
    kSourceEnded,  // a file (or other source that is not live) ended
    kShutdown,     // SIGINT or SIGTERM
    kSourceLost,   // a live source could not be reopened
  };

  explicit FrameLoop(LoopParts parts);
  FrameLoop(const FrameLoop&) = delete;
  FrameLoop& operator=(const FrameLoop&) = delete;

  // The start-up lines, the loop, then the summary header; releases the
  // outputs and the capture before returning. Call once.
  End Run();

 private:
  enum class ReadOutcome {
    kFrame,        // the next frame is there
    kReconnected,  // a live source was reopened; read again on the next pass
    kEnd,          // the loop is to be left
  };

  // The times of a pass.
  struct PassTimes {
    std::chrono::steady_clock::time_point passStart;
    double elapsed = 0;    // seconds since the start of the run (reconnects included)
    double frameTime = 0;  // the frame's wall-clock time, seconds since the Unix epoch
  };

  // What the status display and the progress line show of the store.
  struct Counts {
    batchstore::Store::OpenBatch batch;
    int64_t displayTotal = 0;
  };

  // The start-up steps once the source is open: the start-up lines, the
  // outputs, the first state, the stages.
  void start();
  // One pass; false when the loop is to be left.
  bool pass();
  // True (with the line printed) when a shutdown was requested.
  bool takeShutdownRequest();
  ReadOutcome readFrame(DetectedFrame& next);
  // Waits until the stages have the next frame or the failure; a stall of
  // a live stream meanwhile begins an outage (OutageWatch::NoFrameSince).
  void waitForFrame();
  // After a failed read of a live source: the outage begins and the source
  // is reopened (source::reconnectStream); on success the stages read on.
  ReadOutcome reconnect();
  // Takes the pass's frame (an open outage ends with it) and its times.
  PassTimes beginFrame(DetectedFrame& next);
  // The time of the pass's frame for the view guard.
  std::chrono::steady_clock::time_point viewTime() const;
  void countDetections(const common::Result<std::vector<yolo::Detection>>& detections,
                       double frameTime);
  // Both trackers' updates; fills the detections' track ids.
  [[nodiscard]] int64_t stepsSince(double fromMs) const;
  [[nodiscard]] int64_t frameSteps();
  bytetrack::UpdateResult track(ByClass& split, counter::ClassDetections& ayam,
                                counter::ClassDetections& talenan);
  Counts readCounts();
  void openRawFootage(const recorder::SegmentTime& opening);
  void drawStatus(double elapsed, const Counts& counts);
  // Hands the annotated frame to the recorder and the live outputs; the
  // frame must not change afterwards.
  void handOver();
  // The raw footage encoded while the copy is lost, from the frame handed over at `at`.
  void followRawCopy(const recorder::SegmentTime& at);
  // The loop's own console lines (LoopControls::print).
  void print(const std::string& text) const;
  void printProgress(const Counts& counts, double elapsed);
  // Publishes the loop's state for the status readers.
  void publishStatus(const Counts& counts, const PassTimes& times);
  void publishSourceState(status::SourceState state);
  void publish();
  // Waits until the output threads have written every frame handed to them.
  void finish();
  // Releases the outputs and the capture, in reverse order of the start.
  void release();

  // Fixed at construction.
  const config::Config& cfg_;
  batchstore::Store& store_;
  status::Board& board_;
  source::OutageWatch& outage_;
  const LoopControls controls_;
  const ClassIndices classes_;
  outputs::FrameViewer* const viewer_;  // null without the web page

  status::Snapshot snapshot_;  // what the loop publishes; its counters run for the process
  status::RateMeter rate_;
  status::PaceWindow pace_;  // the web page's and the API's pace
  bytetrack::ByteTracker ayamTracker_;
  bytetrack::ByteTracker talenanTracker_;
  counter::LineCounter counter_;
  drawing::CrossingOverlay overlay_;
  CrossingReports reports_;
  ViewWatch view_;
  FrameStages stages_;
  std::optional<LiveHandOff> live_;       // from the start of Run
  std::unique_ptr<Recording> recording_;  // null unless RECORD_VIDEO and a known encoder
  // null unless RECORD_RAW; the copy of the source's packets joins
  // recording_ when both are on
  std::unique_ptr<Recording> rawRecording_;
  // The frames as read, encoded while the copy's second connection is lost
  // (null otherwise); beside recording_ or rawRecording_, whichever has the copy.
  std::unique_ptr<Recording> fallbackRaw_;
  bool rawByCopy_ = false;  // RECORD_RAW by copy of the source's packets
  End end_ = End::kSourceEnded;
  counting_line::CountingLine line_;
  // TRACK_PREDICT_GAPS: the source timestamp of the frame being counted and
  // of the trackers' previous update (NaN: none since the source opened).
  double sourceMs_ = 0;
  double trackedSourceMs_ = std::numeric_limits<double>::quiet_NaN();
  bool haveSourceMs_ = false;  // a frame of this stream was read before
  std::chrono::steady_clock::time_point start_;
  // The frame of the pass, annotated in place; handed to the output threads
  // at the end of the pass.
  std::shared_ptr<cv::Mat> frame_;
  std::shared_ptr<const cv::Mat> rawFrame_;  // the pass's frame as read, with RECORD_RAW
  double sourceSec_ = 0;                     // the pass's frame's time in the stream
  int64_t frameIdx_ = 0;
  int64_t reconnectCount_ = 0;
};

}  // namespace pipeline
