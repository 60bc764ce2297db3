// The counting service as a whole: start-up, the frame loop and shutdown.
//
// Run() loads the configuration from the environment, creates the batch
// store, the detector and the two trackers, opens the video source, and
// processes frames on the calling thread until the source ends, cannot be
// reopened, or SIGINT/SIGTERM asks for shutdown; it then prints the summary
// and releases everything in reverse order of creation. All console lines of
// the service come from here or from the parts it calls.
#pragma once

namespace counter {

// Runs the service; returns the process exit status: 1 when the batch store
// or the detector cannot be created, 0 otherwise. Call once, from main().
int Run();

}  // namespace counter
