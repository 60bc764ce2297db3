/*
 * Checks the text form of a batchState in both directions: marshalState must produce a fixed
 * layout, and parseState must give the record back or an error of kind kInvalid. A literal text
 * pins the layout for one record, and referenceDump builds it with the JSON library for records
 * with extreme numbers, escapes and broken UTF-8. The reading cases are about form: types, the
 * 64-bit range, missing and unknown members. Whether the values make sense as a batch is not
 * judged here, so a count of -1 reads back without an error.
 */
#include "line/batchstore/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace batchstore {
namespace {

// Field order is counting date, batch number, count, start, last detection, ids. It must stay in
// step with kExampleText, which spells out the same record.
const batchState kExample{
    "2024-03-10", 3, 2, "2024-03-10T10:00:00+07:00", "2024-03-10T10:05:00+07:00", {"17", "18"}};

constexpr const char* kExampleText =
    "{\n"
    "  \"counting_date\": \"2024-03-10\",\n"
    "  \"batch_number\": 3,\n"
    "  \"count\": 2,\n"
    "  \"start_time\": \"2024-03-10T10:00:00+07:00\",\n"
    "  \"last_detection_time\": \"2024-03-10T10:05:00+07:00\",\n"
    "  \"counted_event_ids\": [\n"
    "    \"17\",\n"
    "    \"18\"\n"
    "  ]\n"
    "}";

TEST(StateFileTest, WritesTheElevenLineLayout) {
  const std::string text = marshalState(kExample);
  EXPECT_EQ(text, kExampleText);
  // Counts separators, not lines: ten line ends between eleven lines mean that nothing follows the
  // closing brace.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);  // eleven lines, no final line end
}

TEST(StateFileTest, WritesAnEmptyListAsNull) {
  batchState s = kExample;
  s.Count = 0;
  s.CountedEventIDs.clear();
  EXPECT_EQ(marshalState(s),
            "{\n"
            "  \"counting_date\": \"2024-03-10\",\n"
            "  \"batch_number\": 3,\n"
            "  \"count\": 0,\n"
            "  \"start_time\": \"2024-03-10T10:00:00+07:00\",\n"
            "  \"last_detection_time\": \"2024-03-10T10:05:00+07:00\",\n"
            "  \"counted_event_ids\": null\n"
            "}");
}

// The reference layout: the same record through nlohmann's ordered_json
// and dump(2).
std::string referenceDump(const batchState& s) {
  // ordered_json keeps the members in the order they are assigned, while the plain json type would
  // sort them by name; the assignments below therefore fix the order of the layout.
  nlohmann::ordered_json doc;
  doc["counting_date"] = s.CountingDate;
  doc["batch_number"] = s.BatchNumber;
  doc["count"] = s.Count;
  doc["start_time"] = s.StartTime;
  doc["last_detection_time"] = s.LastDetection;
  // Null is the starting value because an empty vector would be dumped as [], and the layout wants
  // null for an empty list.
  doc["counted_event_ids"] = nullptr;
  if (!s.CountedEventIDs.empty()) {
    doc["counted_event_ids"] = s.CountedEventIDs;
  }
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(StateFileTest, LayoutMatchesTheJSONLibraryByteForByte) {
  std::vector<std::string> many;
  for (int i = 1; i <= 300; ++i) {
    // Gives 300 distinct ids of four to seven digits, from 7919 to 2375700.
    many.push_back(std::to_string(i * 7919));
  }
  // The texts need not be dates or times, as "a" and "b" show: writing checks nothing and must
  // only agree with the library.
  struct Case {
    const char* name;
    batchState state;
  } cases[] = {
      {"example", kExample},
      {"empty", batchState{}},
      {"one id", {"2024-03-10", 1, 1, "2024-03-10T20:00:00Z", "2024-03-10T20:00:00Z", {"1"}}},
      {"many ids", {"2024-03-10", 12, 300, "a", "b", many}},
      {"extreme numbers",
       {"d",
        std::numeric_limits<int64_t>::min(),
        std::numeric_limits<int64_t>::max(),
        "",
        "",
        {"-5", ""}}},
      {"texts that need escaping",
       {"quote \" and backslash \\",
        2,
        2,
        "tab\tnew\nline\x01",
        "slash / del \x7f",
        {"\"17\"", "caf\xc3\xa9", "bad \xff byte", "\x1f"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marshalState(c.state), referenceDump(c.state));
  }
}

TEST(StateFileTest, LargeNumbersStayIntegers) {
  batchState s = kExample;
  // This is 2^53 + 1; a detour through double would turn it into 9007199254740992.
  s.BatchNumber = 9007199254740993;  // not representable as a double
  s.Count = -1;
  const std::string text = marshalState(s);
  // The comma after the number makes sure that it ends there, without a fraction or exponent.
  EXPECT_NE(text.find("\"batch_number\": 9007199254740993,"), std::string::npos) << text;
  const auto back = parseState(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(StateFileTest, ReadsByTheRules) {
  // Its count stays 2 although the list is empty, so the cases using it also show that parseState
  // does not compare the two.
  batchState noIDs = kExample;
  noIDs.CountedEventIDs.clear();
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    batchState want;
    // A part of the message, enough to tell the member and the kind of refusal. The case "cut
    // short" keeps 60 characters, which end inside the name of the third member: the first two
    // lines take 35, the third 21, and four are left.
    const char* errorPart;
  } cases[] = {
      {"as written", kExampleText, true, kExample, ""},
      {"ids null", R"({"counting_date":"2024-03-10","batch_number":3,"count":2,
        "start_time":"2024-03-10T10:00:00+07:00","last_detection_time":"2024-03-10T10:05:00+07:00",
        "counted_event_ids":null})",
       true, noIDs, ""},
      {"ids empty array", R"({"counting_date":"2024-03-10","batch_number":3,"count":2,
        "start_time":"2024-03-10T10:00:00+07:00","last_detection_time":"2024-03-10T10:05:00+07:00",
        "counted_event_ids":[]})",
       true, noIDs, ""},
      {"ids missing", R"({"counting_date":"2024-03-10","batch_number":3,"count":2,
        "start_time":"2024-03-10T10:00:00+07:00","last_detection_time":"2024-03-10T10:05:00+07:00"})",
       true, noIDs, ""},
      {"extra member ignored", R"({"counting_date":"2024-03-10","batch_number":3,"count":2,
        "camera":{"x":[1,2]},"start_time":"2024-03-10T10:00:00+07:00",
        "last_detection_time":"2024-03-10T10:05:00+07:00","counted_event_ids":["17","18"]})",
       true, kExample, ""},
      {"member order free", R"({"counted_event_ids":["17","18"],"count":2,"batch_number":3,
        "last_detection_time":"2024-03-10T10:05:00+07:00","start_time":"2024-03-10T10:00:00+07:00",
        "counting_date":"2024-03-10"})",
       true, kExample, ""},
      {"empty object", "{}", true, batchState{}, ""},
      {"null members are missing", R"({"counting_date":null,"count":null})", true, batchState{},
       ""},
      {"count as text", R"({"count":"2"})", false, {}, "\"count\": expected an integer"},
      {"count with fraction", R"({"count":2.5})", false, {}, "\"count\": expected an integer"},
      {"count with exponent", R"({"count":2e0})", false, {}, "\"count\": expected an integer"},
      {"number beyond 64 bits",
       R"({"batch_number":9223372036854775808})",
       false,
       {},
       "\"batch_number\": expected an integer within 64 bits"},
      {"date as number",
       R"({"counting_date":20240310})",
       false,
       {},
       "\"counting_date\": expected a string"},
      {"ids as text",
       R"({"counted_event_ids":"17"})",
       false,
       {},
       "\"counted_event_ids\": expected an array of strings or null"},
      {"id as number",
       R"({"counted_event_ids":["17",18]})",
       false,
       {},
       "\"counted_event_ids\": expected an array of strings or null"},
      {"not JSON", "batch 3, count 2", false, {}, "parse state: [json.exception.parse_error"},
      {"empty file", "", false, {}, "parse state: [json.exception.parse_error"},
      {"array at top", "[1,2]", false, {}, "parse state: not a JSON object"},
      {"null at top", "null", false, {}, "parse state: not a JSON object"},
      {"two objects", "{}{}", false, {}, "parse state: [json.exception.parse_error"},
      {"cut short",
       std::string(kExampleText).substr(0, 60),
       false,
       {},
       "parse state: [json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Result<batchState> got = parseState(c.text);
    // error() may be asked for only when there is no value, hence the choice in the message. The
    // ASSERT also guards the branches below, which rely on got matching c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_NE(got.error().message.find(c.errorPart), std::string::npos) << got.error().message;
      EXPECT_EQ(got.error().kind, common::ErrorKind::kInvalid);
    }
  }
}

}  // namespace
}  // namespace batchstore
