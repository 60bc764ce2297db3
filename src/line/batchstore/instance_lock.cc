#include "line/batchstore/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace batchstore {
namespace {

std::string systemMessage(int err) {
  return std::error_code(err, std::generic_category()).message();
}

struct flock wholeFileLock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// The pid of the process holding a lock on fd, 0 when none does (or when
// the holder is in another pid namespace and the kernel does not say).
pid_t lockHolder(int fd) {
  struct flock probe = wholeFileLock(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) {
    return 0;
  }
  return probe.l_pid;
}

// The errors that say "this cannot be written"; others (a full disk, a
// directory where a file belongs) are left to the operations that meet them.
bool refusesWrites(int err) { return err == EROFS || err == EACCES || err == EPERM; }

}  // namespace

common::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& guarded) {
  const std::string path = guarded + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return common::Fail("lock " + path + ": " + systemMessage(errno));
  }
  struct flock lock = wholeFileLock(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    const int err = errno;
    const pid_t holder = (err == EACCES || err == EAGAIN) ? lockHolder(fd) : 0;
    ::close(fd);
    if (err == EACCES || err == EAGAIN) {
      const std::string who = holder > 0 ? "pid " + std::to_string(holder) : "pid unknown";
      return common::Fail("another counter (" + who + ") is running on " + guarded);
    }
    return common::Fail("lock " + path + ": " + systemMessage(err));
  }
  // The pid in the file is for people; the kernel's lock is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

common::Status checkWritable(const std::string& path, const char* what) {
  const std::filesystem::path file(path);
  const std::string dir = file.parent_path().empty() ? "." : file.parent_path().string();
  const std::string probe = dir + "/.korvel-write-check-" + std::to_string(::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && refusesWrites(errno)) {
    return common::Fail(std::string(what) + " folder " + dir +
                        " is read-only: " + systemMessage(errno));
  }
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
  const int existing = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (existing < 0 && refusesWrites(errno)) {
    return common::Fail(std::string(what) + " " + path + " is read-only: " + systemMessage(errno));
  }
  if (existing >= 0) {
    ::close(existing);
  }
  return {};
}

}  // namespace batchstore
