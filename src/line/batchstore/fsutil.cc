/*
 * Wraps POSIX file calls so that a failure comes back as an error value naming the operation, the
 * path and the system's message. Missing parent directories are created from the top down.
 * Replacing a file runs in a fixed order: write a temporary file, fsync it, close it, rename it
 * over the target, then fsync the directory. No state is kept between calls.
 */
#include "line/batchstore/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace batchstore {
namespace {

// Takes the error number as an argument because a later call, such as close, may overwrite errno.
// ENOENT alone becomes kNotFound, so a caller can tell a missing file from other failures.
std::unexpected<common::Error> sysFail(const char* op, const std::string& path, int err) {
  return common::Fail(
      std::string(op) + " " + path + ": " + std::error_code(err, std::generic_category()).message(),
      err == ENOENT ? common::ErrorKind::kNotFound : common::ErrorKind::kOther);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p of dir, parents first.
common::Status makeDirs(const std::string& dir) {
  if (dir.empty()) {
    return {};
  }
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (struct stat st{}; ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return sysFail("mkdir", dir, ENOTDIR);
  }
  // For "/a/b/c" this recurses with "/a/b" and then "/a", whose slash at index 0 ends the
  // recursion, as the root needs no making.
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(dir.substr(0, slash)); !parent) {
      return parent;
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Saved first because isDirectory calls stat, which may change errno.
    const int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && isDirectory(dir)) {
      return {};
    }
    return sysFail("mkdir", dir, err);
  }
  return {};
}

common::Status writeAll(int fd, const std::string& path, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than offered: if 60 of 100 are taken, the next round offers the
    // 40 from offset 60.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sysFail("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Flushes the directory entry of path (after a rename into it) to the device.
common::Status syncDirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "x" gives ".", "/x" gives "/" and "/a/x" gives "/a".
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return sysFail("open", dir, errno);
  }
  common::Status status;
  if (::fsync(fd) != 0) {
    status = sysFail("fsync", dir, errno);
  }
  ::close(fd);
  return status;
}

}  // namespace

common::Status makeParentDirs(const std::string& path) {
  std::string dir = path;
  // Trailing slashes go first, so that "a/b//" is treated as "a/b" and yields "a", not "a/b".
  while (!dir.empty() && dir.back() == '/') {
    dir.pop_back();
  }
  const size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) {
    return {};
  }
  // For "/x" this leaves an empty string, which makeDirs accepts as nothing to do.
  dir.resize(slash);
  while (!dir.empty() && dir.back() == '/') {
    dir.pop_back();
  }
  return makeDirs(dir);
}

common::Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
  // below could reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return sysFail("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return sysFail("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::Fail(path + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file"),
                        common::ErrorKind::kInvalid);
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return common::Fail(path + " holds " + std::to_string(st.st_size) +
                            " bytes, more than the limit of " + std::to_string(maxBytes),
                        common::ErrorKind::kInvalid);
  }
  std::string content;
  // Reads until end of file rather than trusting st_size, since the file may change size after the
  // fstat.
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return sysFail("read", path, err);
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > maxBytes) {  // grew while being read
      ::close(fd);
      return common::Fail(path + " holds more than " + std::to_string(maxBytes) + " bytes",
                          common::ErrorKind::kInvalid);
    }
  }
  ::close(fd);
  return content;
}

common::Status replaceFile(const std::string& path, const std::string& content) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return sysFail("open", temp, errno);
  }
  common::Status status = writeAll(fd, temp, content);
  // The data must reach the device before the rename; otherwise a power cut could leave the final
  // name on incomplete content.
  if (status && ::fsync(fd) != 0) {
    status = sysFail("fsync", temp, errno);
  }
  // The descriptor is closed even after a failure, but an earlier error is kept over one from
  // close.
  if (::close(fd) != 0 && status) {
    status = sysFail("close", temp, errno);
  }
  if (status && ::rename(temp.c_str(), path.c_str()) != 0) {
    status = sysFail("rename", temp + " " + path, errno);
  }
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }
  // An error from here on is reported although path already holds the new content.
  return syncDirectoryOf(path);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

common::Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return sysFail("rename", from + " " + to, errno);
  }
  return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace batchstore
