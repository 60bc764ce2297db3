// Where the frame loop's time goes: per-stage timers for a benchmark build.
//
// The service itself is built without them: PIPELINE_STAGE(...) then expands
// to nothing and ReportStageTimes() does nothing. A build that defines
// KORVEL_STAGE_TIMERS (the counter_stages binary of the benchmarks) times
// every marked scope and prints, at exit, one table to standard error with
// each stage's mean time per processed frame.
//
// Times are exclusive: while a marked scope runs inside another one (the
// model run inside the detector, a store call inside the crossing rule), the
// time counts for the inner stage only. Every stage is timed on one thread
// (the stack of open scopes is per thread); ReportStageTimes must be called
// after every thread that times a stage has been joined.
#pragma once

#include <cstdint>

namespace pipeline::stages {

// Grouped by the thread they run on (the report keeps the groups).
enum class Stage : int {
  // The frame loop's thread.
  kRead,          // waiting for the next detected frame, reconnects included
  kTracking,      // splitting by class, both tracker updates
  kCrossing,      // crossing rule with box drawing, minus the calls below
  kStoreCalls,    // store calls on the frame loop, DisplayTotal apart
  kCrossingLog,   // rows of the crossing log
  kDrawing,       // the status display
  kRecorder,      // handing the frame to the recorder (waits included)
  kLiveFrame,     // handing the frame to the live publisher (waits included)
  kDisplayTotal,  // the display total's query
  kViewGuard,     // the view guard's check of the camera's picture
  kOther,         // rest of the pass: progress line, pruning, bookkeeping
  // The detector's thread.
  kDetectorWait,  // waiting for the reader's next frame
  kLetterbox,     // frame into the model input
  kModelRun,      // the model runner (the NPU on the board)
  kDecode,        // rest of Detect: decoding and class-wise suppression
  // The reader's thread.
  kReaderThread,  // decoding the video and converting it to BGR
  // The output threads.
  kRecorderThread,  // the recorder's own thread: encoding and rotation
  kLiveThread,      // the publisher's own thread: JPEG encoding and file
  kCount,
};

#ifdef KORVEL_STAGE_TIMERS

// Times the enclosing scope as `stage`, pausing the scope it is nested in.
class Scope {
 public:
  explicit Scope(Stage stage);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Stage stage_;
  Scope* parent_;
  int64_t resumedAt_;  // steady-clock nanoseconds when this scope last ran
};

// One processed frame (the divisor of the table).
void CountFrame();

// Prints the table to standard error.
void ReportStageTimes();

#define PIPELINE_STAGE_CAT2(a, b) a##b
#define PIPELINE_STAGE_CAT(a, b) PIPELINE_STAGE_CAT2(a, b)
#define PIPELINE_STAGE(name)                                  \
  ::pipeline::stages::Scope PIPELINE_STAGE_CAT(pipelineStage, \
                                               __LINE__)(::pipeline::stages::Stage::name)

#else

inline void CountFrame() {}
inline void ReportStageTimes() {}
#define PIPELINE_STAGE(name) static_cast<void>(0)

#endif

}  // namespace pipeline::stages
