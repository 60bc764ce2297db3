/*
 * Keeps a failure count and an earliest next attempt per address in one map under mu_. Wait only
 * reads it, Failed lengthens the delay and Succeeded drops the entry, so a caller asks Wait before
 * it checks a token.
 */
#include "shared/web_edges/sign_in_throttle.h"

#include <algorithm>

namespace web {

SignInThrottle::Clock::duration SignInThrottle::Wait(const std::string& address,
                                                     Clock::time_point now) const {
  common::MutexLock lock(mu_);
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end() || now >= it->second.allowedFrom) {
    return Clock::duration::zero();
  }
  return it->second.allowedFrom - now;
}

void SignInThrottle::Failed(const std::string& address, Clock::time_point now) {
  common::MutexLock lock(mu_);
  // An address already in the map adds no entry, so nothing is evicted for it.
  if (byAddress_.size() >= kMaxAddresses && !byAddress_.contains(address)) {
    const auto oldest = std::min_element(
        byAddress_.begin(), byAddress_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    byAddress_.erase(oldest);
  }
  Failures& f = byAddress_[address];
  ++f.count;
  f.last = now;
  const int beyond = f.count - kFreeFailures;
  if (beyond > 0) {
    // The 11th failure gives 1 s, the 16th 32 s; the 17th gives 64 s, cut to 60.
    const auto wait = std::chrono::seconds(int64_t{1} << std::min(beyond - 1, 6));
    f.allowedFrom = now + std::min<Clock::duration>(wait, kMaxWait);
  }
}

void SignInThrottle::Succeeded(const std::string& address) {
  common::MutexLock lock(mu_);
  byAddress_.erase(address);
}

}  // namespace web
