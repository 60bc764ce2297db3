// A preload library for the board-fault tests (LD_PRELOAD), standing in for
// a failing card and for a board whose kernel has no time yet:
// - while the file named by KORVEL_FAIL_WRITES_SWITCH exists, write, pwrite,
//   fsync and fdatasync on any file under the folder KORVEL_FAIL_WRITES_DIR
//   fail with EIO (standard output, pipes and other files are untouched);
// - with KORVEL_KERNEL_UNSYNCED=1, adjtimex reports the clock unsynchronised,
//   as a board that booted without a battery-backed clock and before NTP.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(int fd) {
  const char* dir = std::getenv("KORVEL_FAIL_WRITES_DIR");
  const char* toggle = std::getenv("KORVEL_FAIL_WRITES_SWITCH");
  if (dir == nullptr || toggle == nullptr) {
    return false;
  }
  struct stat st {};
  if (::stat(toggle, &st) != 0) {
    return false;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) {
    return false;
  }
  target[n] = '\0';
  return std::strncmp(target, dir, std::strlen(dir)) == 0;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, n, at);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int adjtimex(struct timex* tx) {
  static const auto real = next<int (*)(struct timex*)>("adjtimex");
  const int state = real(tx);
  const char* unsynced = std::getenv("KORVEL_KERNEL_UNSYNCED");
  if (unsynced != nullptr && std::strcmp(unsynced, "1") == 0 && state != -1) {
    tx->status |= STA_UNSYNC;
    return TIME_ERROR;
  }
  return state;
}

}  // extern "C"
