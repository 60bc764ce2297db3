#include "shared/service_notify/shutdown.h"

#include <atomic>
#include <csignal>

namespace service {
namespace {

std::atomic<bool> shutdownRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Main thread only.
bool shutdownTaken = false;

extern "C" void onShutdownSignal(int) { shutdownRequested.store(true); }

}  // namespace

void RouteShutdownSignals() {
  struct sigaction action {};
  action.sa_handler = onShutdownSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // There is nothing to reload: a hang-up (a closed terminal, or `kill -HUP`
  // meant as a reload) stops the service in order, like SIGTERM.
  sigaction(SIGHUP, &action, nullptr);
}

bool TakeShutdownRequest() {
  const bool requested = shutdownRequested.exchange(false);
  shutdownTaken = shutdownTaken || requested;
  return requested;
}

bool ShutdownPending() { return shutdownRequested.load(); }

bool ShutdownTaken() { return shutdownTaken; }

}  // namespace service
