/*
 * Wraps console output and POSIX file calls, turning failed system calls into returned errors.
 * makeDirs words its failures through fileError, while writeAll gives the bare reason, since it
 * knows only a descriptor.
 */
#include "line/console/io_util.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace outputs {

void printLine(std::ostream& out, const std::string& line) {
  out << line;
  out.flush();
}

common::Error fileError(const char* what, const std::string& path, int err) {
  return common::Error{std::string(what) + " " + path + ": " + strerror(err)};
}

std::string parentDir(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

common::Status makeDirs(const std::string& dir) {
  if (dir.empty()) {
    return {};
  }
  std::filesystem::path partial;
  // Grows the path one component at a time, so parents come first: "a/b" tries "a", then "a/b".
  for (const auto& component : std::filesystem::path(dir).lexically_normal()) {
    partial /= component;
    const std::string current = partial.string();
    if (component.empty() || current == "/") {
      continue;  // the root, or the empty name after a trailing separator
    }
    if (::mkdir(current.c_str(), 0755) == 0) {
      continue;
    }
    // Saved before stat can overwrite it. An existing directory is accepted; another existing file
    // is reported as ENOTDIR.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    return std::unexpected(fileError("mkdir", current, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

common::Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return common::Fail(strerror(errno));
    }
    // After 4 of 10 bytes, the next call offers the remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace outputs
