// The segment names and paths that may be served.
#include "line/evidence/evidence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/testing.h"

namespace evidence {
namespace {

TEST(SegmentNameTest, OnlyTheRecordersNamesAreSegments) {
  // The false rows mostly differ from a good name in one respect: a suffix, a directory part, a
  // letter among the digits, a separator or the case. live_2026031_0080000.mp4 keeps the right
  // length and only moves the underscore one place, so a length check alone would accept it.
  struct Case {
    const char* name;
    bool segment;
  } cases[] = {
      {"live_20260310_080000.mp4", true},     {"live_20260310_080000.mp4.part", false},
      {"../live_20260310_080000.mp4", false}, {"live_2026031_0080000.mp4", false},
      {"live_20260310_08000a.mp4", false},    {"live_20260310-080000.mp4", false},
      {"LIVE_20260310_080000.mp4", false},    {"live_20260310_080000.MP4", false},
      {"korvel_counter.db", false},           {"", false},
      {"live_20260310_080000/mp4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSegmentName(c.name), c.segment);
  }
}

TEST(SegmentPathTest, OnlyRegularFilesOfSegmentNamesInTheDirectory) {
  support::TempDir dir;
  const std::string out = dir.File("videos");
  // This call also creates the videos directory itself, so it must come before the files are
  // written into it.
  std::filesystem::create_directories(out + "/live_20260310_090000.mp4");  // a directory
  std::ofstream(out + "/live_20260310_080000.mp4") << "video";
  std::ofstream(dir.File("secret.txt")) << "secret";
  // The link's target exists and is a regular file, so only a check of the link itself can refuse
  // it.
  std::filesystem::create_symlink(dir.File("secret.txt"), out + "/live_20260310_100000.mp4");
  struct Case {
    const char* name;
    bool ok;
    // Compared only when ok is false.
    common::ErrorKind kind;
  } cases[] = {
      {"live_20260310_080000.mp4", true, {}},
      {"live_20260310_070000.mp4", false, common::ErrorKind::kNotFound},  // deleted
      {"live_20260310_090000.mp4", false, common::ErrorKind::kInvalid},   // a directory
      {"live_20260310_100000.mp4", false, common::ErrorKind::kInvalid},   // a link out
      {"../secret.txt", false, common::ErrorKind::kInvalid},
      {"secret.txt", false, common::ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is passed with its slash, and the expected path holds just one, so the join
    // must not add another.
    const auto path = SegmentPath(out + "/", c.name);
    ASSERT_EQ(path.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*path, out + "/" + c.name);
    } else {
      EXPECT_EQ(path.error().kind, c.kind);
    }
  }
}

}  // namespace
}  // namespace evidence
