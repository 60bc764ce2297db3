/*
 * Turns a segment name into a path under the output directory. The name is checked before any path
 * is built, so a refused name never reaches the file system.
 */
#include "line/evidence/evidence.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "line/recorder_names/segment_name.h"

namespace evidence {

bool IsSegmentName(std::string_view name) { return recorder::IsSegmentName(name); }

common::Result<std::string> SegmentPath(const std::string& outputDir, std::string_view name) {
  if (!IsSegmentName(name)) {
    return common::Fail("not a segment name", common::ErrorKind::kInvalid);
  }
  std::string path = outputDir;
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  path += name;
  // lstat examines a link itself; stat would follow it, and a link to a regular file would then
  // pass the S_ISREG check.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return common::Fail("segment deleted", common::ErrorKind::kNotFound);
    }
    return common::Fail(std::string("segment: ") + std::strerror(errno),
                        common::ErrorKind::kInvalid);
  }
  if (!S_ISREG(st.st_mode)) {
    return common::Fail("not a regular file", common::ErrorKind::kInvalid);
  }
  return path;
}

}  // namespace evidence
