// The counting service as a whole: start-up, the wiring of its parts, and
// shutdown.
//
// Run() loads the configuration from the environment, creates the batch
// store and the detector, publishes the first state for the status readers,
// starts the MQTT publisher and the web page when they are configured,
// tells systemd that start-up is done, opens the video source (retrying
// while it is not there) and runs the frame loop (pipeline::FrameLoop) on
// it, handing it the web page's live view as its frame viewer. When the
// loop ends it keeps the web page up if asked to, then stops everything in
// reverse order of creation; every thread ends before Run returns. All
// console lines of the service come from here or from the parts it calls.
#pragma once

namespace service {

// Runs the service; returns the process exit status: 0 when a file source
// ended or a shutdown was requested; 1 when the batch store or the detector
// cannot be created; 2 when the source could not be opened at start-up or
// reopened after a drop within MAX_RECONNECT_ATTEMPTS. With a non-zero status
// the open batch is neither stored nor discarded: it stays in the state file
// for the next start, which resumes it. Tells systemd when start-up is
// done and feeds its watchdog from the frame loop and the reconnect retries
// (ServiceNotifier). Call once, from main().
int Run();

// The process-wide set-up that Run() does first, for the other commands of
// the binary (counter tune): OpenCV's worker pool off (the stages split the
// work already), a compact heap, and OpenCV's and FFmpeg's own log lines
// quiet unless the environment asks for them. Call once, from main(),
// before any other thread starts.
void PrepareProcess();

}  // namespace service
