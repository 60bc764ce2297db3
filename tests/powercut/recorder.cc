// A preload library that records what the service does to the files of one
// directory, in the order it happens: creations, writes, truncations,
// syncs of files and of the directory, renames, deletions, and the service's
// standard output between them. The replayer (journal.h) rebuilds from this
// record the disk that a power cut at any point would leave.
//
//   LD_PRELOAD=powercut_recorder.so POWERCUT_DIR=/abs/dir POWERCUT_LOG=/abs/log counter
//
// Only files directly in POWERCUT_DIR are watched; the record format is in
// journal.h. Every watched call runs under one lock, so the record's order
// is the order in which the calls took effect. The shared-memory index of a
// database (`-shm`) is left out: SQLite rebuilds it when the first
// connection opens the database after a cut.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "powercut/record.h"

namespace {

using powercut::Kind;

// Held across the real call and its emit(). It is not recursive, so code that runs under it must
// not come back through a wrapper that takes it; that is why the log is opened and written with
// raw syscalls.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
// Stays -1 until start() has opened the log, and again if that open fails; emit() then records
// nothing.
int gLog = -1;
// Allocated once and never freed, so file calls made while the process shuts down can still read
// it. Null means that nothing is watched.
std::string* gDir = nullptr;  // the watched directory, without a trailing '/'

// Per descriptor: 0 not watched, kDirFd the watched directory, else the inode.
constexpr int kMaxFds = 65536;
constexpr uint64_t kDirFd = UINT64_MAX;
uint64_t gFds[kMaxFds];

// RTLD_NEXT searches the libraries after this one, so a wrapper reaches the libc function it hides
// and not itself.
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Goes straight to the kernel, because write() here is the wrapper below and would wait for the
// lock its caller already holds. The loop carries on after a short write.
void rawWrite(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const long n = syscall(SYS_write, gLog, p, size);
    if (n <= 0) {
      return;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// One record: its header, then the two names and the data.
void emit(Kind kind, uint64_t inode, uint64_t offset, const std::string& name,
          const std::string& name2, const void* data, uint64_t size) {
  // Callers hold gLock, since one record goes out in several writes and another thread's record
  // must not fall between them. The sizes in the header tell ReadRecord() where each part ends:
  // creating "a.db" gives the 40-byte header, 4 bytes of name and nothing more.
  if (gLog < 0) {
    return;
  }
  powercut::Header h{};
  h.kind = static_cast<uint32_t>(kind);
  h.inode = inode;
  h.offset = offset;
  h.nameSize = static_cast<uint32_t>(name.size());
  h.name2Size = static_cast<uint32_t>(name2.size());
  h.dataSize = size;
  rawWrite(&h, sizeof h);
  rawWrite(name.data(), name.size());
  rawWrite(name2.data(), name2.size());
  rawWrite(data, size);
}

// Runs when the library is loaded. Without both variables the two globals keep their initial
// values and the wrappers only pass calls on.
__attribute__((constructor)) void start() {
  const char* dir = getenv("POWERCUT_DIR");
  const char* log = getenv("POWERCUT_LOG");
  if (dir == nullptr || log == nullptr) {
    return;
  }
  gDir = new std::string(dir);
  // watchedName() expects the '/' right after the directory's text, so "/tmp/d//" becomes
  // "/tmp/d"; a lone "/" is kept.
  while (gDir->size() > 1 && gDir->back() == '/') {
    gDir->pop_back();
  }
  gLog = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// The absolute form of path as seen from dirfd.
std::string absolute(int dirfd, const char* path) {
  // The result is joined as text: neither ".." nor a symbolic link in path is resolved. When the
  // base cannot be found, the relative path comes back and does not match an absolute watched
  // directory.
  if (path[0] == '/') {
    return path;
  }
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == nullptr) {
      return path;
    }
  } else {
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    const ssize_t n = readlink(link.c_str(), base, sizeof base - 1);
    if (n < 0) {
      return path;
    }
    // readlink() does not terminate its result, hence the byte kept free above.
    base[n] = '\0';
  }
  return std::string(base) + "/" + path;
}

// The name of a watched file (directly in the directory), or "".
std::string watchedName(int dirfd, const char* path) {
  if (gDir == nullptr || path == nullptr) {
    return {};
  }
  const std::string full = absolute(dirfd, path);
  // The size test leaves room for the '/' and at least one character, which also makes the index
  // below valid. The '/' test keeps out neighbours with the same beginning: with "/tmp/d" watched,
  // "/tmp/d/a.db" passes, while "/tmp/d2/a.db" has '2' at index 6 and is refused.
  if (full.size() <= gDir->size() + 1 || full.compare(0, gDir->size(), *gDir) != 0 ||
      full[gDir->size()] != '/') {
    return {};
  }
  std::string name = full.substr(gDir->size() + 1);
  if (name.find('/') != std::string::npos || name == "." || name == ".." ||
      (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0)) {
    return {};
  }
  return name;
}

bool isWatchedDir(int dirfd, const char* path) {
  if (gDir == nullptr) {
    return false;
  }
  std::string full = absolute(dirfd, path);
  // "/tmp/d/." loses its '.', then its '/', and so compares equal to "/tmp/d".
  while (full.size() > 1 && (full.back() == '/' || (full.size() > 2 && full.ends_with("/.")))) {
    full.pop_back();
  }
  return full == *gDir;
}

// Descriptors outside the table count as not watched, so a non-zero result also proves that fd is
// a valid index into gFds.
uint64_t watchedFd(int fd) { return fd >= 0 && fd < kMaxFds ? gFds[fd] : 0; }

using OpenAt = int (*)(int, const char*, int, ...);

int openWatched(int dirfd, const char* path, int flags, mode_t mode) {
  static const OpenAt realOpenAt = real<OpenAt>("openat");
  const std::string name = watchedName(dirfd, path);
  // The directory itself has no watched name, but its descriptor must be known: a later fsync on
  // it is what becomes a kDirSync.
  if (name.empty() && !isWatchedDir(dirfd, path)) {
    return realOpenAt(dirfd, path, flags, mode);
  }
  pthread_mutex_lock(&gLock);
  struct stat before {};
  // Asked before the open and under the lock, because a successful open with O_CREAT does not tell
  // whether it made the file.
  const bool existed = fstatat(dirfd, path, &before, 0) == 0;
  const int fd = realOpenAt(dirfd, path, flags, mode);
  struct stat st {};
  if (fd >= 0 && fd < kMaxFds && fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // A named directory here is a subdirectory, which is not watched.
      gFds[fd] = name.empty() ? kDirFd : 0;
    } else if (!name.empty() && S_ISREG(st.st_mode)) {
      // The inode identifies the file from here on, so writes and syncs through this descriptor
      // still find it after a rename.
      gFds[fd] = st.st_ino;
      if (!existed) {
        // A new file is empty in the replay already, so only an existing one needs the truncation
        // below.
        emit(Kind::kCreate, st.st_ino, 0, name, "", nullptr, 0);
      } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
        emit(Kind::kTruncate, st.st_ino, 0, "", "", nullptr, 0);
      }
    }
  }
  pthread_mutex_unlock(&gLock);
  return fd;
}

mode_t modeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Records the n bytes the kernel took, not the size asked for; a failed or empty write leaves no
// event. fd must be a watched one, as it indexes gFds unchecked.
void recordWrite(int fd, const void* data, ssize_t n, int64_t offset) {
  if (n > 0) {
    emit(Kind::kWrite, gFds[fd], static_cast<uint64_t>(offset), "", "", data,
         static_cast<uint64_t>(n));
  }
}

int syncWatched(int fd, int (*realSync)(int)) {
  const uint64_t watched = watchedFd(fd);
  if (watched == 0) {
    return realSync(fd);
  }
  // The lock is held during the sync as well, so a watched write from another thread lands wholly
  // before or after it. A failed sync is not recorded, and the replay then does not count the data
  // as durable.
  pthread_mutex_lock(&gLock);
  const int rc = realSync(fd);
  if (rc == 0) {
    emit(watched == kDirFd ? Kind::kDirSync : Kind::kSync, watched == kDirFd ? 0 : watched, 0, "",
         "", nullptr, 0);
  }
  pthread_mutex_unlock(&gLock);
  return rc;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openWatched(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openWatched(AT_FDCWD, path, flags, mode);
}
// The fortified glibc headers call this form when an open has no mode argument, hence the 0.
int __open_2(const char* path, int flags) { return openWatched(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return openWatched(AT_FDCWD, path, flags, 0); }
int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openWatched(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openWatched(dirfd, path, flags, mode);
}
int __openat_2(int dirfd, const char* path, int flags) {
  return openWatched(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return openWatched(dirfd, path, flags, 0);
}
int creat(const char* path, mode_t mode) {
  return openWatched(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  return openWatched(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int close(int fd) {
  static const auto realClose = real<int (*)(int)>("close");
  if (watchedFd(fd) == 0) {
    return realClose(fd);
  }
  pthread_mutex_lock(&gLock);
  // Cleared before the real close: the number can be reused at once by an open of an unwatched
  // file, which does not touch gFds and would be taken for the old inode.
  gFds[fd] = 0;
  const int rc = realClose(fd);
  pthread_mutex_unlock(&gLock);
  return rc;
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto realWrite = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd == STDOUT_FILENO && gLog >= 0) {
    pthread_mutex_lock(&gLock);
    const ssize_t n = realWrite(fd, data, size);
    if (n > 0) {
      emit(Kind::kStdout, 0, 0, "", "", data, static_cast<uint64_t>(n));
    }
    pthread_mutex_unlock(&gLock);
    return n;
  }
  if (watchedFd(fd) == 0) {
    return realWrite(fd, data, size);
  }
  pthread_mutex_lock(&gLock);
  const ssize_t n = realWrite(fd, data, size);
  if (n > 0) {
    // The position after the write, less n, is where the data went. This holds for O_APPEND too:
    // 100 bytes appended to a file of 4096 leave the position at 4196, and 4096 is recorded.
    recordWrite(fd, data, n, lseek(fd, 0, SEEK_CUR) - n);
  }
  pthread_mutex_unlock(&gLock);
  return n;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static const auto realWritev = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (watchedFd(fd) == 0 && !(fd == STDOUT_FILENO && gLog >= 0)) {
    return realWritev(fd, iov, count);
  }
  // The pieces become one buffer and one write(), which takes the lock itself and records a single
  // event.
  std::string joined;
  for (int i = 0; i < count; ++i) {
    joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  }
  return write(fd, joined.data(), joined.size());
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static const auto realPwrite = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (watchedFd(fd) == 0) {
    return realPwrite(fd, data, size, offset);
  }
  pthread_mutex_lock(&gLock);
  const ssize_t n = realPwrite(fd, data, size, offset);
  recordWrite(fd, data, n, offset);
  pthread_mutex_unlock(&gLock);
  return n;
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return pwrite64(fd, data, size, offset);
}

int ftruncate64(int fd, off64_t length) {
  static const auto realTruncate = real<int (*)(int, off64_t)>("ftruncate64");
  if (watchedFd(fd) == 0) {
    return realTruncate(fd, length);
  }
  pthread_mutex_lock(&gLock);
  const int rc = realTruncate(fd, length);
  if (rc == 0) {
    // The replay resizes the file to this length; growth fills with zero bytes, as on a real file.
    emit(Kind::kTruncate, gFds[fd], static_cast<uint64_t>(length), "", "", nullptr, 0);
  }
  pthread_mutex_unlock(&gLock);
  return rc;
}
int ftruncate(int fd, off_t length) { return ftruncate64(fd, length); }

int fsync(int fd) { return syncWatched(fd, real<int (*)(int)>("fsync")); }
int fdatasync(int fd) { return syncWatched(fd, real<int (*)(int)>("fdatasync")); }

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static const auto realRename =
      real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  const std::string fromName = watchedName(fromDir, from);
  const std::string toName = watchedName(toDir, to);
  if (fromName.empty() && toName.empty()) {
    return realRename(fromDir, from, toDir, to, flags);
  }
  pthread_mutex_lock(&gLock);
  const int rc = realRename(fromDir, from, toDir, to, flags);
  if (rc == 0) {
    // One name may be empty. Without a target name the file has left the directory and the replay
    // drops its old name; without a source name a file from elsewhere has replaced the target, and
    // the target's name is dropped.
    emit(Kind::kRename, 0, 0, fromName, toName, nullptr, 0);
  }
  pthread_mutex_unlock(&gLock);
  return rc;
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return renameat2(fromDir, from, toDir, to, 0);
}
int rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlinkat(int dirfd, const char* path, int flags) {
  static const auto realUnlink = real<int (*)(int, const char*, int)>("unlinkat");
  const std::string name = watchedName(dirfd, path);
  if (name.empty()) {
    return realUnlink(dirfd, path, flags);
  }
  pthread_mutex_lock(&gLock);
  const int rc = realUnlink(dirfd, path, flags);
  if (rc == 0) {
    // Only the name goes: the replay keeps the contents by inode, so writes through a descriptor
    // still open do no harm to the names left.
    emit(Kind::kUnlink, 0, 0, name, "", nullptr, 0);
  }
  pthread_mutex_unlock(&gLock);
  return rc;
}
int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

// The console lines: the service writes them with fwrite and fflush.
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  static const auto realFwrite = real<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  if (stream != stdout || gLog < 0) {
    return realFwrite(data, size, count, stream);
  }
  pthread_mutex_lock(&gLock);
  const size_t n = realFwrite(data, size, count, stream);
  // The text is recorded when stdio accepts it. The later flush happens inside libc and does not
  // pass through write() above, so it is neither recorded twice nor blocked by the lock. n counts
  // whole items: 3 items of 4 bytes give 12.
  emit(Kind::kStdout, 0, 0, "", "", data, n * size);
  pthread_mutex_unlock(&gLock);
  return n;
}

int fputs(const char* text, FILE* stream) {
  static const auto realFputs = real<int (*)(const char*, FILE*)>("fputs");
  if (stream != stdout || gLog < 0) {
    return realFputs(text, stream);
  }
  pthread_mutex_lock(&gLock);
  const int rc = realFputs(text, stream);
  if (rc >= 0) {
    // fputs() reports success but no length, so the whole text is taken as written.
    emit(Kind::kStdout, 0, 0, "", "", text, strlen(text));
  }
  pthread_mutex_unlock(&gLock);
  return rc;
}

}  // extern "C"
