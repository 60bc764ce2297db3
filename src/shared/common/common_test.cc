/*
 * Checks the shared error, text and time helpers against fixed expected results. The table-driven
 * tests put the case at hand into a SCOPED_TRACE, so a failure tells which row broke. The time
 * tests are built around one moment, kSample, and those that format local time set the zone
 * through a scoped object first.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shared/common/error.h"
#include "shared/common/strfmt.h"
#include "shared/common/timefmt.h"
#include "support/testing.h"

namespace common {
namespace {

using std::chrono::seconds;

// Wrapping twice shows that the newest prefix goes in front and that the kind of the first cause
// survives.
TEST(ErrorTest, WrapKeepsCauseTextAndKind) {
  const Error cause{"unable to open database file", ErrorKind::kNotFound};
  const Error wrapped = Wrap("open db", cause);
  EXPECT_EQ(wrapped.message, "open db: unable to open database file");
  EXPECT_EQ(wrapped.kind, ErrorKind::kNotFound);
  const Status status = WrapFail("store", wrapped);
  // An ASSERT, because reading error() from a status that holds no error is undefined.
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "store: open db: unable to open database file");
}

TEST(SprintfTest, FormatsLikePrintfWithoutLengthLimit) {
  // 2.25 is exact in binary, so one decimal is a tie and goes to the even digit: 2.2.
  EXPECT_EQ(Sprintf("batch #%d: %s %.1f", 7, "ok", 2.25), "batch #7: ok 2.2");
  const std::string longText(5000, 'x');
  // 5000 letters and the two brackets.
  EXPECT_EQ(Sprintf("[%s]", longText.c_str()).size(), 5002u);
  EXPECT_EQ(Sprintf("%s", ""), "");
}

// 2026-01-02 03:04:05 UTC
constexpr long long kSample = 1767323045;

TEST(EscapeBytesTest, OutsideTextStaysOneLineOfPlainText) {
  struct Case {
    // A string_view with an explicit length carries the NUL byte of one case; a plain C string
    // would end there.
    std::string_view in;
    const char* out;
  } cases[] = {
      {"mqtt://broker:1883", "mqtt://broker:1883"},       {"", ""},
      {std::string_view("a\0b", 3), "a\\x00b"},           {"line\nbreak\r", "line\\x0abreak\\x0d"},
      {"quote\"back\\slash", "quote\\x22back\\x5cslash"}, {"\x7f\xc3\xa9", "\\x7f\\xc3\\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(common::EscapeBytes(c.in), c.out);
  }
}

TEST(JsonNestingDepthTest, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    int limit;
    // The nested case reaches 4: the outer object, its array, the object inside and that object's
    // array. Past the limit the expected result is one more than the limit, 17 for 16, however
    // deep the text goes.
    int depth;
  } cases[] = {
      {"flat", R"({"a": 1, "b": "x"})", 16, 1},
      {"nested", R"({"a": [[1], {"b": [2]}]})", 16, 4},
      {"brackets inside strings", R"({"a": "[[[{{{"})", 16, 1},
      {"escaped quote inside a string", R"({"a": "\"[[[", "b": [1]})", 16, 2},
      {"no JSON at all", "plain text", 16, 0},
      {"stops past the limit", std::string(100000, '[') + std::string(100000, ']'), 16, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::JsonNestingDepth(c.text, c.limit), c.depth);
  }
}

TEST(TimeTextTest, FormatsInLocalZone) {
  struct Case {
    const char* zone;
    const char* console;
    const char* rfc3339;
    const char* millis;
  } cases[] = {
      {"UTC", "2026-01-02 03:04:05", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.999Z"},
      {"Asia/Jakarta", "2026-01-02 10:04:05", "2026-01-02T10:04:05+07:00",
       "2026-01-02T10:04:05.999+07:00"},
      {"America/St_Johns", "2026-01-01 23:34:05", "2026-01-01T23:34:05-03:30",
       "2026-01-01T23:34:05.999-03:30"},
      {"Asia/Kathmandu", "2026-01-02 08:49:05", "2026-01-02T08:49:05+05:45",
       "2026-01-02T08:49:05.999+05:45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // Must stay alive while the times below are formatted, as they use the local zone.
    support::ScopedTimeZone zone(c.zone);
    // With 999 ms added, the formats without a fraction must still show second 05: they cut off
    // and do not round up.
    const TimePoint t = TimePoint{seconds{kSample}} + std::chrono::milliseconds{999};
    EXPECT_EQ(FormatLocalDateTime(t), c.console);
    EXPECT_EQ(FormatRFC3339(t), c.rfc3339);
    EXPECT_EQ(FormatRFC3339Millis(t), c.millis);
    // The date and time take 19 characters, so the fraction starts at index 19. Zero milliseconds
    // are still written out.
    EXPECT_EQ(FormatRFC3339Millis(t - std::chrono::milliseconds{999}).substr(19, 4), ".000");
    const Result<TimePoint> back = ParseRFC3339(FormatRFC3339Millis(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
}

TEST(TimeTextTest, ParsesRFC3339) {
  struct Case {
    const char* text;
    bool ok;
    // Used only when ok is true. The offset is subtracted to get UTC: 23:34:05-03:30 on 1 January
    // is 03:04:05Z on 2 January, the same moment as kSample.
    long long epochMillis;
  } cases[] = {
      {"2026-01-02T03:04:05Z", true, kSample * 1000},
      {"2026-01-02T10:04:05+07:00", true, kSample * 1000},
      {"2026-01-01T23:34:05-03:30", true, kSample * 1000},
      {"2026-01-02t03:04:05z", true, kSample * 1000},
      {"2026-01-02T03:04:05.250Z", true, kSample * 1000 + 250},
      {"2024-02-29T00:00:00Z", true, 1709164800000},
      {"2025-02-29T00:00:00Z", false, 0},
      {"2026-01-02 03:04:05Z", false, 0},
      {"2026-01-02T03:04:05", false, 0},
      {"2026-01-02T03:04:05+0700", false, 0},
      {"2026-13-02T03:04:05Z", false, 0},
      {"2026-01-02T24:00:00Z", false, 0},
      {"2026-01-02T03:04:05Zjunk", false, 0},
      {"2026-01-02T03:04:05.Z", false, 0},
      {"", false, 0},
      {"not a time", false, 0},
      {"9999-12-31T23:59:59Z", false, 0},
      {"0001-01-01T00:00:00Z", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<TimePoint> parsed = ParseRFC3339(c.text);
    // Stops here on a mismatch, since the branches below read the value or the error that c.ok
    // promises.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count(),
          c.epochMillis);
    } else {
      EXPECT_EQ(parsed.error().kind, ErrorKind::kInvalid);
    }
  }
}

TEST(TimeTextTest, FormatThenParseRoundTripsWholeSeconds) {
  for (const char* zone : {"UTC", "Asia/Jakarta", "America/New_York"}) {
    SCOPED_TRACE(zone);
    support::ScopedTimeZone scoped(zone);
    // Whole seconds only, because FormatRFC3339 drops the fraction and the comparison is exact.
    // 12345 s after kSample is 06:29:50 UTC.
    const TimePoint t{seconds{kSample + 12345}};
    const Result<TimePoint> back = ParseRFC3339(FormatRFC3339(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace common
