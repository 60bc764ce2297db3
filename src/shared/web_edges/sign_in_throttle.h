// Slows down guessing of the token, per client address.
//
// The rule: an address may fail kFreeFailures sign-ins (a wrong token in the
// sign-in form or in an "Authorization: Bearer" header); after each further
// failure it must wait before its next attempt, 1 s after the first such
// failure, doubling with each one up to kMaxWait. An attempt during the wait
// is refused without looking at the token (the right one too); a success
// clears the address. At most kMaxAddresses addresses are remembered; past
// that the one whose last failure is oldest is forgotten.
//
// Thread-safe: the server's workers call it at once. Times come from the
// caller (a steady clock), so that a test need not wait for minutes.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "shared/common/mutex.h"

namespace web {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 10;
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr size_t kMaxAddresses = 4096;

  // The time the address must still wait before its next attempt; zero
  // when it may try now.
  [[nodiscard]] Clock::duration Wait(const std::string& address, Clock::time_point now) const
      EXCLUDES(mu_);
  // A wrong token from the address at `now`.
  void Failed(const std::string& address, Clock::time_point now) EXCLUDES(mu_);
  // The right token: the address's failures are forgotten.
  void Succeeded(const std::string& address) EXCLUDES(mu_);

 private:
  struct Failures {
    int count = 0;
    Clock::time_point allowedFrom;  // no attempt before this
    Clock::time_point last;
  };

  mutable common::Mutex mu_;
  std::map<std::string, Failures> byAddress_ GUARDED_BY(mu_);
};

}  // namespace web
