// One counter per database: the lock that the store holds on its database
// and its state file, and the check that both can be written at start.
// Internal to the batchstore module.
//
// The lock is a POSIX record lock (fcntl F_SETLK) on "<file>.lock" beside
// the guarded file. The kernel drops it when the process ends, however it
// ends, so a killed counter never leaves a stale lock; and it names the
// holder's pid to a second process that asks (F_GETLK). The read-only
// readers (the web page's Reader, `counter tune`) take no lock.
#pragma once

#include <memory>
#include <string>

#include "shared/common/error.h"

namespace batchstore {

class InstanceLock {
 public:
  // Locks "<guarded>.lock" (created 0644 when missing, the holder's pid
  // written into it for people who look). Fails with "another counter (pid
  // N) is running on <guarded>" when another process holds it, or with the
  // system error of creating or locking the file.
  [[nodiscard]] static common::Result<std::unique_ptr<InstanceLock>> Acquire(
      const std::string& guarded);

  // Releases the lock (closes the file; the file stays).
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Fails with "<what> <dir> is read-only: <system message>" when no file can
// be made in the folder of `path`, or "<what> <path> is read-only: ..." when
// `path` exists and cannot be opened for writing.
[[nodiscard]] common::Status checkWritable(const std::string& path, const char* what);

}  // namespace batchstore
