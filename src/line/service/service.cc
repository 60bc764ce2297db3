#include "line/service/service.h"

#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <utility>

#include "line/batchstore/batchstore.h"
#include "line/bytetrack/bytetrack.h"
#include "line/config/config.h"
#include "line/console/console.h"
#include "line/drawing/drawing.h"
#include "line/kalman/kalman.h"
#include "line/mqtt/publisher.h"
#include "line/pipeline/assembly.h"
#include "line/pipeline/frame_loop.h"
#include "line/service/outward.h"
#include "line/service/usable_cores.h"
#include "line/source/outage_watch.h"
#include "line/source/stream_source.h"
#include "line/status/status.h"
#include "line/viewguard/settings.h"
#include "line/viewguard/view_guard.h"
#include "line/web/web.h"
#include "line/yolo/yolo.h"
#include "shared/common/strfmt.h"
#include "shared/common/timefmt.h"
#include "shared/service_notify/service_notify.h"
#include "shared/service_notify/shutdown.h"

namespace service {
namespace {

using common::Sprintf;

// ---- Exit status -------------------------------------------------------
// Non-zero whenever the service ended without being asked to, so that
// systemd's Restart=on-failure starts it again.
constexpr int kExitOK = 0;             // a file source ended, or a shutdown request
constexpr int kExitStartupFailed = 1;  // the batch store or the detector cannot be created
constexpr int kExitSourceLost = 2;     // the source could not be opened or reopened
constexpr int kExitUnstored = 3;  // the stop could not store a closed batch: it waits in its file

// How long a stop keeps sending the outbox to a connected broker.
constexpr auto kMqttDrain = std::chrono::seconds(3);

// ---- The process -------------------------------------------------------

// OpenCV's own log lines and FFmpeg's messages ("[tcp @ 0x...] Connection
// refused" on every attempt, decoder warnings on a live stream) would mix
// into the service's console lines; only errors that end the process remain.
// OPENCV_LOG_LEVEL and OPENCV_FFMPEG_LOGLEVEL in the environment still
// decide, for looking into a camera's trouble.
void quietLibraryLogs() {
  if (std::getenv("OPENCV_LOG_LEVEL") == nullptr) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  }
  setenv("OPENCV_FFMPEG_LOGLEVEL", "0", 0);  // AV_LOG_PANIC: only what ends the process
}

// Frames cross threads: the decoder's threads, the reader, the detector and
// the loop allocate and free each other's buffers, and every new segment
// builds a new encoder of over 100 MiB. With glibc's defaults (one heap per
// thread, a threshold for mapping large blocks that rises as they are freed)
// the freed space scatters over a dozen heaps and resident memory creeps up
// for hours: about 4 MiB a minute at 1080p, and more with each segment. Two
// heaps, and blocks of 1 MiB or more always mapped and unmapped (the frame
// buffers are pooled, so only encoders and rare large buffers are), keep it
// flat. MALLOC_ARENA_MAX and MALLOC_MMAP_THRESHOLD_ in the environment still
// decide.
void keepTheHeapCompact() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    mallopt(M_ARENA_MAX, 2);
  }
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
  }
}

}  // namespace

void PrepareProcess() {
  // A closed pipe on standard output (a console piped into a reader that
  // went away) or a peer that hung up makes a write fail with EPIPE; it
  // never ends the process and its open batch.
  std::signal(SIGPIPE, SIG_IGN);
  // The loop's own image work (letterbox, drawing) is on small images or
  // regions, split over the reader and detector threads already; OpenCV's
  // worker pool would only wake a dozen threads per call that then spin,
  // taking the cores the video decoder and encoder need.
  cv::setNumThreads(0);
  // The video decoder's threads follow the cores the process may use.
  (void)UsableCores();
  keepTheHeapCompact();
  quietLibraryLogs();
}

namespace {

// The log line of the store, the publisher and the frame loop: "[time] message".
void logLine(const std::string& message) {
  outputs::PrintOut(Sprintf("[%s] %s\n", drawing::NowStr().c_str(), message.c_str()));
}

// ---- Start-up pieces ---------------------------------------------------

// The store with its cutoff watcher running; null (with the line printed)
// when it cannot be created.
std::unique_ptr<batchstore::Store> startStore(const config::Config& cfg) {
  auto store = batchstore::Store::New(pipeline::StoreConfigOf(cfg), logLine);
  if (!store) {
    outputs::PrintErr(Sprintf("Failed to init batch store: %s\n", store.error().message.c_str()));
    return nullptr;
  }
  (*store)->StartCutoffWatcher();
  return std::move(*store);
}

// The detector; null (with the line printed) when it cannot be created.
std::unique_ptr<yolo::Detector> startDetector(const config::Config& cfg) {
  auto detector = pipeline::DetectorOf(cfg);
  if (!detector) {
    outputs::PrintErr(
        Sprintf("Failed to init YOLO detector: %s\n", detector.error().message.c_str()));
    return nullptr;
  }
  for (const std::string& note : (*detector)->startupNotes()) outputs::PrintOut(note + "\n");
  return std::move(*detector);
}

// The id sequence of the line's two trackers. Ids counted before a restart
// stay in the resumed batch; new tracks start above them. The sequence's top
// is the state file's: the service never writes an id it would refuse.
std::shared_ptr<bytetrack::TrackIDs> trackIDsAbove(const batchstore::Store& store) {
  static_assert(kalman::kMaxTrackID == batchstore::kMaxEventID);
  auto ids = std::make_shared<bytetrack::TrackIDs>();
  ids->ReserveThrough(store.LargestTrackID());
  return ids;
}

// The state before the first frame: the fixed fields and the store's numbers.
status::Snapshot initialSnapshot(const config::Config& cfg, batchstore::Store& store) {
  status::Snapshot s;
  s.cameraName = cfg.CameraName;
  s.objectLabel = cfg.ObjectLabel;
  s.version = KORVEL_VERSION;
  s.startedAt = common::Clock::now();
  const batchstore::Store::OpenBatch batch = store.CurrentBatch();
  s.countingDate = batch.number != 0 ? batch.countingDate : store.CurrentCountingDate();
  s.batchNumber = batch.number;
  s.batchCount = batch.count;
  s.batchStartTime = batch.startTime;
  s.closedTotal = store.ClosedTotalForDay();
  s.displayTotal = s.closedTotal + s.batchCount;
  const batchstore::Books books = store.CurrentBooks();
  s.clockSet = books.clockSet;
  s.stateUnsaved = books.stateUnsaved;
  s.unstoredBatches = books.unstoredBatches;
  return s;
}

// ---- Running -----------------------------------------------------------

// What counting runs with; all of it outlives the frame loop.
struct Running {
  const config::Config& cfg;
  batchstore::Store& store;
  yolo::Detector& detector;
  status::Board& board;
  ServiceNotifier& notifier;
  source::OutageWatch& outage;
  outputs::FrameViewer* viewer;  // the web page's live view, or null
  viewguard::ViewGuard& viewGuard;
};

// Opens the source, retrying with the watchdog fed (a camera that is not
// there yet is an outage from the moment the service began to open it, not
// a start that hangs), and runs the frame loop on it. Returns the exit status.
int openSourceAndCount(const Running& run, status::Snapshot snapshot) {
  const source::StopRequested stopRequested = [&notifier = run.notifier, &outage = run.outage] {
    notifier.Alive();
    outage.StillOut();
    return ShutdownPending();
  };
  const common::TimePoint openingSince = common::Clock::now();
  source::StreamConnection connection = source::connectStream(
      run.cfg, run.cfg.WarmupFrames, stopRequested,
      [&outage = run.outage, openingSince](int64_t) { outage.Begin("startup", openingSince); });
  if (!connection.connected()) {
    snapshot.source = status::SourceState::kEnded;
    run.board.Publish(std::move(snapshot));
    return connection.outcome == source::ConnectOutcome::kGaveUp ? kExitSourceLost : kExitOK;
  }
  const std::shared_ptr<bytetrack::TrackIDs> ids = trackIDsAbove(run.store);
  pipeline::FrameLoop loop(pipeline::LoopParts{
      .cfg = run.cfg,
      .store = run.store,
      .detector = run.detector,
      .ayamTracker = pipeline::TrackerOf(run.cfg, ids),
      .talenanTracker = pipeline::TrackerOf(run.cfg, ids),
      .connection = std::move(connection),
      .outage = run.outage,
      .board = run.board,
      .snapshot = std::move(snapshot),
      .viewer = run.viewer,
      .controls = {.alive = [&notifier = run.notifier] { notifier.Alive(); },
                   .takeShutdownRequest = TakeShutdownRequest,
                   .stopRequested = stopRequested,
                   .log = logLine,
                   .print = {}},
      .viewGuard = &run.viewGuard,
  });
  return loop.Run() == pipeline::FrameLoop::End::kSourceLost ? kExitSourceLost : kExitOK;
}

// The store's end: a run that ended by itself (a lost source, to be
// started again) keeps the open batch in the state file for the next start
// to resume, like any failed start, instead of storing or discarding it
// half-way; the store then closes without Shutdown when it goes. Any other
// end stores the open batch ("shutdown"); when that (or a batch kept aside
// before) cannot be stored, the batch waits in its file for the next start
// and the exit status says so. Returns the exit status.
int closeStore(batchstore::Store& store, int exitStatus) {
  if (exitStatus != kExitSourceLost) {
    if (!store.Shutdown()) {
      outputs::PrintErr(
          "Stopped with batches not stored; they wait in their files for the next start\n");
      return exitStatus == kExitOK ? kExitUnstored : exitStatus;
    }
    return exitStatus;
  }
  if (const int64_t open = store.CurrentBatchNumber(); open > 0) {
    logLine(Sprintf("Keeping batch #%lld open for the next start", static_cast<long long>(open)));
  }
  return exitStatus;
}

}  // namespace

int Run() {
  PrepareProcess();
  const config::Config cfg = config::Load();

  // Step 1: the store and the detector. A start-up failure from here on
  // leaves the store's books as they are: the store is destroyed without
  // Shutdown, which keeps the open batch in its state file for the next
  // start and stores nothing.
  std::unique_ptr<batchstore::Store> store = startStore(cfg);
  if (!store) {
    return kExitStartupFailed;
  }
  std::unique_ptr<yolo::Detector> detector = startDetector(cfg);
  if (!detector) {
    return kExitStartupFailed;
  }

  // Step 2: the first state for the status readers, the outward
  // interfaces, the shutdown signals, and the word to systemd.
  status::Board board;
  viewguard::ViewGuard viewGuard(viewguard::SettingsFrom(cfg));
  status::Snapshot snapshot = initialSnapshot(cfg, *store);
  board.Publish(snapshot);
  WarnOfUnreadableShifts(cfg);
  std::unique_ptr<accuracy::Watch> accuracyWatch = StartAccuracyWatch(cfg, board, logLine);
  std::unique_ptr<mqtt::Publisher> publisher =
      StartPublisher(cfg, board, *store, logLine, accuracyWatch.get());
  RouteShutdownSignals();
  std::unique_ptr<web::Server> webPage =
      StartWebPage(cfg, board, *store, publisher.get(), accuracyWatch.get(), &viewGuard);
  ServiceNotifier notifier;
  notifier.Ready();

  // Step 3: counting, from the opening of the source to the summary.
  source::OutageWatch outage(*store);
  const int exitStatus =
      openSourceAndCount(Running{cfg, *store, *detector, board, notifier, outage,
                                 webPage ? &webPage->Live() : nullptr, viewGuard},
                         std::move(snapshot));

  // Step 4: the stop, in reverse order. An outage that lasts until the
  // source is given up ends with it; the MQTT publisher stops last, so that
  // the batch the store's shutdown closed goes out with the others.
  outage.Stop();
  KeepWebPageUp(cfg, webPage.get(), notifier);
  if (webPage) {
    webPage->Stop();
  }
  notifier.Stopping();
  detector->Release();
  const int finalStatus = closeStore(*store, exitStatus);
  if (publisher) {
    publisher->Stop(kMqttDrain);
  }
  return finalStatus;
}

}  // namespace service
