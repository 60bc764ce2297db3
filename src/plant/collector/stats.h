// The collector's counters, for the plant page's /metrics and health check:
// messages stored, repeats that changed nothing, refusals by reason, and
// whether the database and the broker are reachable now.
//
// Threads: the collector's thread writes; any thread reads (a mutex held
// only for the copy).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "shared/common/mutex.h"

namespace collector {

class Stats {
 public:
  struct Counts {
    int64_t stored = 0;                      // messages whose rows were committed
    int64_t unchanged = 0;                   // closed batches stored before (repeats)
    std::map<std::string, int64_t> refused;  // by Refusal::reason
    bool databaseUp = false;
    bool brokerConnected = false;
  };

  void CountStored() EXCLUDES(mu_);
  void CountUnchanged() EXCLUDES(mu_);
  void CountRefused(const std::string& reason) EXCLUDES(mu_);
  void SetDatabaseUp(bool up) EXCLUDES(mu_);
  void SetBrokerConnected(bool connected) EXCLUDES(mu_);

  // A copy of the counters as they are now.
  [[nodiscard]] Counts Read() const EXCLUDES(mu_);

 private:
  mutable common::Mutex mu_;
  Counts counts_ GUARDED_BY(mu_);
};

}  // namespace collector
