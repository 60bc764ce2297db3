// The counting service as a whole: start-up, the frame loop and shutdown.
//
// Run() loads the configuration from the environment, creates the batch
// store, the detector and the two trackers, opens the video source, and
// processes frames until the source ends, cannot be reopened, or
// SIGINT/SIGTERM asks for shutdown. Frames are read on one thread and
// detected on another, each a frame ahead of the calling thread, which
// tracks, counts, draws and hands the frame to the recorder's and the
// publisher's threads; every thread ends before the summary. It then prints
// the summary and releases everything in reverse order of creation. All console lines of
// the service come from here or from the parts it calls.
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

}  // namespace service
