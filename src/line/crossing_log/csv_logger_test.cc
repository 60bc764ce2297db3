/*
 * Checks the crossing log against real files in temporary directories, and the record format on
 * strings alone. The file tests open a logger on a path, write rows through it and compare the
 * whole file with text spelled out by hand, so a stray header, a lost row or a wrong order all
 * show. Between them they cover first opening, reopening, use after closing and paths that cannot
 * be opened. The last test calls csvRecord directly and needs no file.
 */
#include "line/crossing_log/csv_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/stream_fixtures.h"
#include "support/testing.h"

namespace outputs {
namespace {

using support::TempDir;
using Row = std::vector<std::string>;

const Row kHeader{"batch", "frame", "timestamp", "chicken_id"};
// Spelled out rather than built with csvRecord, so a formatting mistake cannot hide in both the
// expected and the actual text; it must change together with kHeader.
constexpr const char* kHeaderLine = "batch,frame,timestamp,chicken_id\n";

void writeFile(const std::string& path, const std::string& content) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so the content is in the file before a logger opens it.
  std::ofstream(path, std::ios::binary) << content;
}

// The header is written only into a new or empty file; rows are appended
// after what is there and can be read back while the log is still open.
TEST(CsvLoggerTest, HeaderOnlyForNewOrEmptyFileAndRowsReachTheFile) {
  struct Case {
    const char* name;
    const char* relativePath;
    std::optional<std::string> existing;  // nullopt: the file does not exist
    std::string expectedBefore;           // content right after opening
  };
  const Case cases[] = {
      {"missing file in missing directories", "logs/2024/crossings.csv", std::nullopt, kHeaderLine},
      {"existing empty file", "crossings.csv", "", kHeaderLine},
      {"existing file with rows", "crossings.csv",
       std::string(kHeaderLine) + "1,10,2024-03-10T20:15:00+07:00,5\n",
       std::string(kHeaderLine) + "1,10,2024-03-10T20:15:00+07:00,5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case: two cases use the same file name and must not see each
    // other's rows.
    TempDir dir;
    const std::string path = dir.File(c.relativePath);
    // Tests whether a value is present, not whether it is empty: the "" case still creates a file,
    // of size 0, while nullopt leaves the path missing.
    if (c.existing) {
      writeFile(path, *c.existing);
    }

    auto logger = newLocalCSVLogger(path, kHeader);
    ASSERT_TRUE(logger.has_value()) << logger.error().message;
    EXPECT_EQ(support::ReadFile(path), c.expectedBefore);

    (*logger)->write({"2", "42", "2024-03-10T20:16:01+07:00", "17"});
    // Read back while the log is open: the row is already in the file.
    const std::string afterOne = c.expectedBefore + "2,42,2024-03-10T20:16:01+07:00,17\n";
    EXPECT_EQ(support::ReadFile(path), afterOne);
    (*logger)->write({"2", "43", "2024-03-10T20:16:01+07:00", "18"});
    EXPECT_EQ(support::ReadFile(path), afterOne + "2,43,2024-03-10T20:16:01+07:00,18\n");
    (*logger)->close();
  }
}

// Restarts reopen the same log: one header, all rows in order.
TEST(CsvLoggerTest, ReopeningAppendsWithoutSecondHeader) {
  TempDir dir;
  const std::string path = dir.File("crossings.csv");
  for (int run = 1; run <= 3; ++run) {
    // Declared inside the loop so that its destructor closes the file before the next run opens
    // it. Run 1 finds size 0 and writes the header; runs 2 and 3 find rows and only append.
    auto logger = newLocalCSVLogger(path, kHeader);
    ASSERT_TRUE(logger.has_value()) << logger.error().message;
    (*logger)->write({std::to_string(run), "0", "2024-03-10T20:15:00Z", std::to_string(run)});
  }  // each logger closes when it goes out of scope
  EXPECT_EQ(support::ReadFile(path), std::string(kHeaderLine) + "1,0,2024-03-10T20:15:00Z,1\n" +
                                         "2,0,2024-03-10T20:15:00Z,2\n" +
                                         "3,0,2024-03-10T20:15:00Z,3\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 0777 drops the file type bits from st_mode. With a umask of 022 the expected mode is
  // 0644, with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~support::CurrentUmask());
}

// After the first close the descriptor is -1, so the write returns early and the second close does
// not pass an old descriptor number to the system again. Only the header from opening remains.
TEST(CsvLoggerTest, ClosedLoggerWritesNothing) {
  TempDir dir;
  const std::string path = dir.File("crossings.csv");
  auto logger = newLocalCSVLogger(path, kHeader);
  ASSERT_TRUE(logger.has_value());
  (*logger)->close();
  (*logger)->write({"1", "2", "3", "4"});
  (*logger)->close();
  EXPECT_EQ(support::ReadFile(path), kHeaderLine);
}

TEST(CsvLoggerTest, UnusablePathIsAnError) {
  TempDir dir;
  const std::string blocker = dir.File("plain-file");
  writeFile(blocker, "x");
  std::filesystem::create_directory(dir.File("a-directory"));
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // The cases fail at different steps: the first while creating the parent directory, where the
  // message names the plain file in the way and not the full path; the second has a usable parent
  // and fails only when a directory is opened for writing.
  const Case cases[] = {
      {"directory under a file", blocker + "/logs/crossings.csv",
       "mkdir " + blocker + ": Not a directory"},
      {"path is a directory", dir.File("a-directory"),
       "open " + dir.File("a-directory") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = newLocalCSVLogger(c.path, kHeader);
    ASSERT_FALSE(logger.has_value());
    EXPECT_EQ(logger.error().message, c.message);
  }
  EXPECT_EQ(support::ReadFile(blocker), "x");
}

// Values that would shift the columns are quoted; plain ones never are.
TEST(CsvLoggerTest, RecordQuotesOnlyWhenNeeded) {
  struct Case {
    const char* name;
    Row fields;
    std::string line;
  };
  // The expected text includes the enclosing quotes: say "hi" becomes "say ""hi""", each inner
  // quote doubled. Only a leading space forces quoting, so " x" is quoted and "y " is not.
  const Case cases[] = {
      {"plain values",
       {"3", "120", "2024-03-10T20:15:00+07:00", "17"},
       "3,120,2024-03-10T20:15:00+07:00,17\n"},
      {"comma", {"a,b", "c"}, "\"a,b\",c\n"},
      {"quote doubled", {"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {"line break", {"two\nlines"}, "\"two\nlines\"\n"},
      {"leading space", {" x", "y "}, "\" x\",y \n"},
      {"empty fields", {"", ""}, ",\n"},
      {"end-of-data marker", {"\\."}, "\"\\.\"\n"},
      {"no fields", {}, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csvRecord(c.fields), c.line);
  }
}

}  // namespace
}  // namespace outputs
