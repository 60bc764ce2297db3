// Shutdown requests of the service: SIGINT, SIGTERM and SIGHUP (the service
// has nothing to reload, so a hang-up is a request to stop in order), taken
// by the frame loop at the top of a pass.
//
// A one-slot queue: a signal puts a request into it, and a signal that
// finds the slot full is dropped. After RouteShutdownSignals these signals
// no longer end the process. The reconnect retries poll the slot without
// taking the request (ShutdownPending), so the loop still sees it.
//
// Threads: any thread of the process may run the signal handler (the slot
// is a lock-free atomic); the other calls belong to the main thread.
#pragma once

namespace service {

// Routes SIGINT, SIGTERM and SIGHUP to the request slot.
void RouteShutdownSignals();

// Takes a pending request; true when there was one.
[[nodiscard]] bool TakeShutdownRequest();

// Whether a request is pending, without taking it.
[[nodiscard]] bool ShutdownPending();

// Whether a request has been taken since start-up (so that the web page
// does not stay up after a signal ended the run).
[[nodiscard]] bool ShutdownTaken();

}  // namespace service
