/*
 * Keeps the collector's counters and two state flags behind one mutex, so that a reader gets a
 * consistent set while another thread updates them.
 */
#include "plant/collector/stats.h"

namespace collector {

void Stats::CountStored() {
  common::MutexLock lock(mu_);
  ++counts_.stored;
}

void Stats::CountUnchanged() {
  common::MutexLock lock(mu_);
  ++counts_.unchanged;
}

void Stats::CountRefused(const std::string& reason) {
  common::MutexLock lock(mu_);
  // A reason seen for the first time is added to the map at 0 and then raised to 1.
  ++counts_.refused[reason];
}

void Stats::SetDatabaseUp(bool up) {
  common::MutexLock lock(mu_);
  counts_.databaseUp = up;
}

void Stats::SetBrokerConnected(bool connected) {
  common::MutexLock lock(mu_);
  counts_.brokerConnected = connected;
}

Stats::Counts Stats::Read() const {
  common::MutexLock lock(mu_);
  // The copy is made before the lock is released, so the caller can use it without locking.
  return counts_;
}

}  // namespace collector
