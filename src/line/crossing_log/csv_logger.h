// The crossing log: one CSV row for every chicken crossing reported to the
// batch store, for auditing the counts outside the database.
//
// The file is only ever appended to, across restarts; the header row is
// written only when the file is new or empty. Fields are separated by commas
// and rows end with a line feed; a field holding a comma, a quote, a line
// break, or starting with white space is quoted ("" for a quote inside), so
// no value can shift the columns. Every row is handed to the operating
// system before write() returns (no flush to the storage device), so a
// process killed right after a crossing keeps that row.
//
// Threads: one thread (the frame loop); no locking. Nothing throws.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/common/error.h"

namespace outputs {

class localCSVLogger {
 public:
  localCSVLogger(const localCSVLogger&) = delete;
  localCSVLogger& operator=(const localCSVLogger&) = delete;
  // Closes the file, like close().
  ~localCSVLogger();

  // Appends one row. A failure is not reported; the next row tries again.
  void write(const std::vector<std::string>& row);

  // Closes the file; later writes do nothing. Safe to repeat.
  void close();

 private:
  friend common::Result<std::unique_ptr<localCSVLogger>> newLocalCSVLogger(
      const std::string&, const std::vector<std::string>&);
  explicit localCSVLogger(int fd) : fd_(fd) {}

  int fd_;  // open for appending, or -1 once closed
};

// Opens (creating, with 0644 subject to the umask) the log at `path` for
// appending, after creating its directory with missing parents (0755), and
// writes `header` as the first row when the file is missing or empty.
// Fails with "mkdir <dir>: <reason>", "open <path>: <reason>" or "write
// header <path>: <reason>"; nothing is left open then.
[[nodiscard]] common::Result<std::unique_ptr<localCSVLogger>> newLocalCSVLogger(
    const std::string& path, const std::vector<std::string>& header);

// One CSV record with its line feed (exposed for tests).
[[nodiscard]] std::string csvRecord(const std::vector<std::string>& fields);

}  // namespace outputs
