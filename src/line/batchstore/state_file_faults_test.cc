// State files that the store must not take at their word: damaged,
// tampered with, or not a file at all. Each is refused with a line that
// names the member, moved aside for the operator, and leaves the database
// as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "line/batchstore/store_fixture.h"

namespace batchstore::testing {
namespace {

// A state file of the fixture's counting day (2024-03-10) with the given
// members replaced; the others as the service writes them.
std::string stateText(const std::string& date = "\"2024-03-10\"", const std::string& number = "2",
                      const std::string& count = "2",
                      const std::string& start = "\"2024-03-10T09:00:00+07:00\"",
                      const std::string& last = "\"2024-03-10T09:30:00+07:00\"",
                      const std::string& ids = "[\"17\", \"18\"]") {
  // The arguments are pasted in as raw JSON, so a string must bring its own quotes. That lets a
  // case also pass null, a number of any size or a value of the wrong type. With the defaults the
  // file holds batch 2 of the day with two counted ids, 17 and 18.
  return "{\n  \"counting_date\": " + date + ",\n  \"batch_number\": " + number +
         ",\n  \"count\": " + count + ",\n  \"start_time\": " + start +
         ",\n  \"last_detection_time\": " + last + ",\n  \"counted_event_ids\": " + ids + "\n}";
}

// Adds the quotes that stateText leaves to its callers. Nothing is escaped, so s must hold no
// quote, backslash or control character.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The fixture's state file with `n` distinct members it does not know
// before its own (1.5 MB for 100 000): each is skipped.
std::string unknownMembers(int n) {
  // The unknown members each end in a comma, so the fixture's text without its opening brace can
  // follow in the same object. For n = 1 the result starts with {"unknown_member_0": 0, and goes
  // on with counting_date; for n = 0 it is the text of stateText() itself.
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    text += "\"unknown_member_" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  }
  return text + stateText().substr(1);
}

// Depth 3 with square brackets gives [[[]]]. With braces the result is not valid JSON, since an
// object needs a member name before an inner brace; the case that uses it still expects the depth
// as the reason, so depth has to be judged before grammar.
std::string nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// Adds to the store fixture a database with one finished batch and a search for the files moved
// aside. The tests plant a state file, open a store on it and compare the log lines, the directory
// and the rows.
class StateFileFaultTest : public StoreTest {
 protected:
  // Stores batch #1 of the day, so that there is something to leave alone.
  void storeOneBatch() {
    // The ASSERT macros return from the function they stand in, so this helper must return void,
    // and a failure here ends the helper but not the calling test.
    storeEverything();
    auto store = open();
    ASSERT_TRUE(store);
    // The two crossings make up batch 1, which takes that number for the day; the next batch must
    // therefore get number 2.
    store->RecordAyamCrossing(1);
    ASSERT_TRUE(store->RecordTalenanCrossing(2));
    store->Shutdown();
    // Called to use up the lines logged so far, so that the caller's next newLines() holds just
    // what the following open logs.
    newLines();
  }

  // Finds files by the fixed name current_batch.json, so it depends on cfg_.StateFile ending in
  // that name. The directory must exist, as the iterator throws otherwise. The order of the
  // entries is unspecified; callers therefore use the first one only after checking that there is
  // exactly one.
  std::vector<std::filesystem::path> asideFiles() {
    std::vector<std::filesystem::path> found;
    const auto dir = std::filesystem::path(cfg_.StateFile).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("current_batch.json.bad-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
};

// Each case stores a good batch, notes the rows, plants the bad text and opens a store on it. The
// open itself must succeed: a bad state file costs the open batch it described, not the service.
TEST_F(StateFileFaultTest, HostileFilesAreRefusedMovedAsideAndStoreNothing) {
  constexpr const char* kMax = "9223372036854775807";
  constexpr const char* kMin = "-9223372036854775808";
  // Each text spoils one thing and keeps the rest consistent, so that the expected reason is the
  // one that applies. The cases with a single id pass a count of 1, because the default count of 2
  // would exceed the list. The cases in the year 2200 move both times, because a late start alone
  // is refused for being later than the last detection. In the carried id case the count is 1 of
  // two ids; a batch's own ids are the last ones of the list, so the first is a carried one.
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // the start of the text after "Failed to load state file: "
  } cases[] = {
      {"count at the 64-bit limit", stateText("\"2024-03-10\"", "2", kMax),
       "count 9223372036854775807 is more than the 2 ids of counted_event_ids"},
      {"count -1", stateText("\"2024-03-10\"", "2", "-1"), "count -1 is negative"},
      {"count at the negative limit", stateText("\"2024-03-10\"", "2", kMin),
       "count -9223372036854775808 is negative"},
      {"batch number 0", stateText("\"2024-03-10\"", "0"), "batch_number 0 is outside 1 to "},
      {"batch number -7", stateText("\"2024-03-10\"", "-7"), "batch_number -7 is outside 1 to "},
      {"batch number at the 64-bit limit", stateText("\"2024-03-10\"", kMax),
       "batch_number 9223372036854775807 is outside 1 to "},
      {"date not a date", stateText("\"not-a-date\""),
       "counting_date \"not-a-date\" is not a calendar date"},
      {"date 30 February", stateText("\"2026-02-30\""),
       "counting_date \"2026-02-30\" is not a calendar date"},
      {"date of 10 MB", stateText(quoted(std::string(10 << 20, '7'))),
       "counting_date \"7777777777777777777777777777777777777777\"... (10485760 bytes) is not a "
       "calendar date"},
      {"date with a NUL", stateText("\"2024-03-10\\u0000\""),
       "counting_date \"2024-03-10\\x00\" is not a calendar date"},
      {"date as SQL", stateText("\"2024-03-10'); DROP TABLE batches; --\""),
       "counting_date \"2024-03-10'); DROP TABLE batches; --\" is not a calendar date"},
      {"start after last detection",
       stateText("\"2024-03-10\"", "2", "2", "\"2096-01-01T00:00:00+07:00\""),
       "start_time \"2096-01-01T00:00:00+07:00\" is later than last_detection_time"},
      {"start time not a time", stateText("\"2024-03-10\"", "2", "2", "\"yesterday\""),
       "start_time \"yesterday\" is not an RFC 3339 time"},
      {"start time before the clock's range",
       stateText("\"2024-03-10\"", "2", "2", "\"0001-01-01T00:00:00Z\""),
       "start_time \"0001-01-01T00:00:00Z\" is not an RFC 3339 time"},
      {"last detection after the clock's range",
       stateText("\"2024-03-10\"", "2", "2", "\"2024-03-10T09:00:00+07:00\"",
                 "\"9999-12-31T23:59:59Z\""),
       "last_detection_time \"9999-12-31T23:59:59Z\" is not an RFC 3339 time"},
      {"last detection missing",
       stateText("\"2024-03-10\"", "2", "2", "\"2024-03-10T09:00:00+07:00\"", "null"),
       "last_detection_time \"\" is not an RFC 3339 time"},
      {"empty object", "{}", "counting_date \"\" is not a calendar date"},
      {"id at the 64-bit limit",
       stateText("\"2024-03-10\"", "2", "1", "\"2024-03-10T09:00:00+07:00\"",
                 "\"2024-03-10T09:30:00+07:00\"", std::string("[\"") + kMax + "\"]"),
       "counted_event_ids: \"9223372036854775807\" is not a track id"},
      {"id 0",
       stateText("\"2024-03-10\"", "2", "1", "\"2024-03-10T09:00:00+07:00\"",
                 "\"2024-03-10T09:30:00+07:00\"", "[\"0\"]"),
       "counted_event_ids: \"0\" is not a track id"},
      {"id negative",
       stateText("\"2024-03-10\"", "2", "1", "\"2024-03-10T09:00:00+07:00\"",
                 "\"2024-03-10T09:30:00+07:00\"", "[\"-3\"]"),
       "counted_event_ids: \"-3\" is not a track id"},
      {"id not decimal",
       stateText("\"2024-03-10\"", "2", "1", "\"2024-03-10T09:00:00+07:00\"",
                 "\"2024-03-10T09:30:00+07:00\"", "[\"017\"]"),
       "counted_event_ids: \"017\" is not a track id"},
      {"id twice",
       stateText("\"2024-03-10\"", "2", "2", "\"2024-03-10T09:00:00+07:00\"",
                 "\"2024-03-10T09:30:00+07:00\"", "[\"17\", \"17\"]"),
       "counted_event_ids: \"17\" is listed twice"},
      {"nested 100 000 deep", nested(100000, '[', ']'), "parse state: nested deeper than 16"},
      {"nested deep inside a member",
       "{\"counting_date\": \"2024-03-10\", \"x\": " + nested(100000, '{', '}') + "}",
       "parse state: nested deeper than 16"},
      {"not JSON", "batch 3, count 2", "parse state: [json.exception.parse_error"},
      {"member of the wrong type", stateText("\"2024-03-10\"", "\"two\""),
       "state member \"batch_number\": expected an integer"},
      // What the service cannot have written before now: the fixture's clock
      // is 2024-03-10 10:00 (+07:00), and may have been set back 10 minutes.
      {"times in the year 2200",
       stateText("\"2024-03-10\"", "2", "2", "\"2200-01-01T08:00:00+07:00\"",
                 "\"2200-01-01T09:00:00+07:00\""),
       "start_time \"2200-01-01T08:00:00+07:00\" is later than the clock "
       "(2024-03-10T10:00:00+07:00)"},
      // (A file up to a year ahead says the clock is not set yet: kept and
      // resumed, StoreClockTest.StateFileAheadMeansTheClockIsNotSet.)
      {"a counting day in 2200", stateText("\"2200-01-01\""),
       "counting_date \"2200-01-01\" is after the current counting day 2024-03-10"},
      {"tomorrow's counting day", stateText("\"2024-03-11\""),
       "counting_date \"2024-03-11\" is after the current counting day 2024-03-10"},
      // Ids that would leave the track id sequence no room to count on.
      {"id at the top of the range",
       stateText("\"2024-03-10\"", "2", "1", "\"2024-03-10T09:00:00+07:00\"",
                 "\"2024-03-10T09:30:00+07:00\"", "[\"" + std::to_string(kMaxEventID) + "\"]"),
       "counted_event_ids: \"9007199254740991\" leaves new track ids no room (at most " +
           std::to_string(kMaxEventID - kTrackIDRoom) + ")"},
      {"carried id one above the room",
       stateText("\"2024-03-10\"", "2", "1", "\"2024-03-10T09:00:00+07:00\"",
                 "\"2024-03-10T09:30:00+07:00\"",
                 "[\"" + std::to_string(kMaxEventID - kTrackIDRoom + 1) + "\", \"5\"]"),
       "counted_event_ids: \"" + std::to_string(kMaxEventID - kTrackIDRoom + 1) +
           "\" leaves new track ids no room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case keeps the checks below exact: in a shared one the files moved
    // aside and the batch numbers would pile up from case to case.
    useDir(c.name);
    storeOneBatch();
    // Taken after the good batch and before the bad file, so the comparison below covers just what
    // the open did.
    const Rows batches = batchRows();
    const Rows summaries = summaryRows();
    WriteText(cfg_.StateFile, c.text);

    auto store = open();
    ASSERT_TRUE(store);
    const Lines lines = newLines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // reasons may then stop early, as "batch_number 0 is outside 1 to " does before the upper
    // limit.
    EXPECT_EQ(lines[0].rfind("Failed to load state file: " + c.reason, 0), 0u) << lines[0];
    // Zero in both says that no batch was resumed and that no id of the refused file, such as 17
    // or 18, was taken into account.
    EXPECT_EQ(store->CurrentBatchNumber(), 0);
    EXPECT_EQ(store->LargestTrackID(), 0);
    // Moved aside whole; the database as it was.
    EXPECT_FALSE(Exists(cfg_.StateFile));
    const auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(lines[1], "Moved the state file aside to " + aside[0].string());
    // The suffix is the fixture clock's local time, 2024-03-10 10:00:00.
    EXPECT_EQ(aside[0].filename().string(), "current_batch.json.bad-20240310-100000");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, and one
    // case is 10 MB long.
    EXPECT_TRUE(ReadText(aside[0].string()) == c.text);
    EXPECT_EQ(batchRows(), batches);
    EXPECT_EQ(summaryRows(), summaries);

    // The next batch starts afresh and leaves the moved file alone.
    EXPECT_EQ(store->RecordAyamCrossing(5).count, 1);
    // Batch 1 is in the database, so the number is 2 whatever the refused file claimed, be it 0,
    // -7 or the 64-bit limit.
    EXPECT_EQ(store->CurrentBatchNumber(), 2);
    EXPECT_TRUE(ReadText(aside[0].string()) == c.text);
  }
}

TEST_F(StateFileFaultTest, WhatIsNoFileIsRefusedUnread) {
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas below convert to only while they capture
    // nothing; they get the path as their argument.
    void (*make)(const std::string& path);
    std::string reason;
  } cases[] = {
      {"a directory", [](const std::string& p) { std::filesystem::create_directories(p); },
       " is a directory"},
      {"larger than the limit",
       [](const std::string& p) {
         // resize_file needs an existing file, so an empty one is created first and then stretched
         // to one byte above the limit.
         std::ofstream(p).close();
         std::filesystem::resize_file(p, kMaxStateFileBytes + 1);  // sparse: nothing written
       },
       " holds " + std::to_string(kMaxStateFileBytes + 1) + " bytes, more than the limit of " +
           std::to_string(kMaxStateFileBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDir(c.name);
    // Creating a file does not create its directory, so this has to come before make.
    std::filesystem::create_directories(std::filesystem::path(cfg_.StateFile).parent_path());
    c.make(cfg_.StateFile);
    newLines();
    auto store = open();
    ASSERT_TRUE(store);
    const Lines lines = newLines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // Compared whole, unlike the prefixes above: the reason here begins with the path and its text
    // is known to the end.
    EXPECT_EQ(lines[0], "Failed to load state file: " + cfg_.StateFile + c.reason);
    ASSERT_EQ(asideFiles().size(), 1u);
    EXPECT_FALSE(Exists(cfg_.StateFile));
    // With the way cleared the next batch has its state file again.
    store->RecordAyamCrossing(1);
    // Reading the state back shows that a regular file could be written at the path, which a
    // directory left there would prevent.
    EXPECT_EQ(readState().Count, 1);
  }
}

TEST_F(StateFileFaultTest, SecondRefusalInTheSameSecondGetsItsOwnName) {
  // Both rounds use the same directory and the same clock reading, so the second move finds its
  // plain name taken and must add -2 instead of replacing the first file. Each store is destroyed
  // at the end of its round, before the next file is written.
  for (int i = 0; i < 2; ++i) {
    std::filesystem::create_directories(std::filesystem::path(cfg_.StateFile).parent_path());
    WriteText(cfg_.StateFile, "{}");
    auto store = open();
    ASSERT_TRUE(store);
  }
  const Lines lines = newLines();
  // Two lines for each open, the refusal and the move, so index 3 is the second move.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "Moved the state file aside to " + cfg_.StateFile + ".bad-20240310-100000-2");
  EXPECT_EQ(asideFiles().size(), 2u);
}

// What a running service can write is taken up as before, also at the edges.
TEST_F(StateFileFaultTest, FilesAtTheEdgesOfTheRangesAreResumed) {
  // Counterparts of the refused cases, placed just inside the limits. A start of 09:35 with a last
  // detection of 09:30 passes as a small step back, and a last detection of 10:10 is exactly 10
  // minutes ahead of the fixture's 10:00. The largest id here is one below the refused one. The
  // field count is what the resumed batch must report; ids beyond it are carried and do not add to
  // it.
  struct Case {
    const char* name;
    std::string text;
    int64_t count;
  } cases[] = {
      {"clock set back 5 minutes while open",
       stateText("\"2024-03-10\"", "2", "2", "\"2024-03-10T09:35:00+07:00\""), 2},
      {"only carried ids", stateText("\"2024-03-10\"", "2", "0"), 0},
      {"no ids yet",
       stateText("\"2024-03-10\"", "1", "0", "\"2024-03-10T09:00:00+07:00\"",
                 "\"2024-03-10T09:00:00+07:00\"", "null"),
       0},
      {"largest id that leaves room, and largest batch number",
       stateText("\"2024-03-10\"", std::to_string(kMaxBatchNumber), "1",
                 "\"2024-03-10T09:00:00+07:00\"", "\"2024-03-10T09:30:00+07:00\"",
                 "[\"" + std::to_string(kMaxEventID - kTrackIDRoom) + "\"]"),
       1},
      {"clock set back 10 minutes since the last detection",
       stateText("\"2024-03-10\"", "2", "2", "\"2024-03-10T10:05:00+07:00\"",
                 "\"2024-03-10T10:10:00+07:00\""),
       2},
      {"100 000 unknown members", unknownMembers(100'000), 2},
      {"leap day", stateText("\"2024-02-29\""), 2},  // an earlier day: stored, not resumed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDir(c.name);
    std::filesystem::create_directories(std::filesystem::path(cfg_.StateFile).parent_path());
    WriteText(cfg_.StateFile, c.text);
    storeEverything();
    auto store = open();
    ASSERT_TRUE(store);
    const Lines lines = newLines();
    ASSERT_FALSE(lines.empty());
    // Other lines may be logged on a good open, so only a refusal in the first line is excluded.
    EXPECT_EQ(lines[0].find("Failed"), std::string::npos) << lines[0];
    EXPECT_TRUE(asideFiles().empty());
    // Wrapped in std::string because comparing two char pointers would compare addresses. This
    // batch belongs to an earlier day, so its count shows up as a database row and not as the open
    // batch.
    if (std::string(c.name) == "leap day") {
      EXPECT_EQ(batchRows().size(), 1u);
    } else {
      EXPECT_EQ(store->CurrentBatchCount(), c.count);
    }
  }
}

}  // namespace
}  // namespace batchstore::testing
