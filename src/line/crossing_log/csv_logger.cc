#include "line/crossing_log/csv_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line/console/io_util.h"

namespace outputs {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool needsQuotes(const std::string& field) {
  if (field.empty()) {
    return false;
  }
  if (field == "\\.") {
    return true;  // would read as an end-of-data marker in some tools
  }
  if (field.find_first_of(",\"\r\n") != std::string::npos) {
    return true;
  }
  return isSpace(field.front());
}

void appendField(std::string& out, const std::string& field) {
  if (!needsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
}

}  // namespace

std::string csvRecord(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      line += ',';
    }
    appendField(line, fields[i]);
  }
  line += '\n';
  return line;
}

localCSVLogger::~localCSVLogger() { close(); }

void localCSVLogger::write(const std::vector<std::string>& row) {
  if (fd_ < 0) {
    return;
  }
  // One write call per row: the row reaches the file at once and whole.
  (void)writeAll(fd_, csvRecord(row));
}

void localCSVLogger::close() {
  if (fd_ < 0) {
    return;
  }
  ::close(fd_);
  fd_ = -1;
}

common::Result<std::unique_ptr<localCSVLogger>> newLocalCSVLogger(
    const std::string& path, const std::vector<std::string>& header) {
  // Step 1: the directory that holds the log.
  if (auto made = makeDirs(parentDir(path)); !made) {
    return std::unexpected(made.error());
  }

  // Step 2: open for appending, creating a missing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(fileError("open", path, errno));
  }
  std::unique_ptr<localCSVLogger> logger(new localCSVLogger(fd));

  // Step 3: the header goes first into a file that is new or empty. The size
  // is read from the open file, so a missing file and an empty one are the
  // same case and no other process can slip in between.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(fileError("stat", path, errno));
  }
  if (st.st_size == 0) {
    if (auto written = writeAll(fd, csvRecord(header)); !written) {
      return common::WrapFail("write header " + path, written.error());
    }
  }
  return logger;
}

}  // namespace outputs
