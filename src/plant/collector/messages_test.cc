// The checks of the boards' messages: what a board sends is taken, and
// every hostile or broken message is refused with its reason.
#include "plant/collector/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace collector {
namespace {

// A closed batch as a board sends it (new form), with one member replaced
// or removed.
std::string closedWith(const std::string& member, const std::string& value) {
  // Values are raw JSON text, so a string brings its own quotes and a number has none:
  // closedWith("count", "1.5") writes "count":1.5. This lets a case put a value of the wrong type
  // under any of these names.
  struct Member {
    const char* name;
    const char* value;
  };
  const Member members[] = {
      {"event_id", R"("0123456789abcdef0123456789abcdef/CC1/ayam/2024-03-10/3")"},
      {"database_id", R"("0123456789abcdef0123456789abcdef")"},
      {"camera_name", R"("CC1")"},
      {"object_label", R"("ayam")"},
      {"counting_date", R"("2024-03-10")"},
      {"batch_number", "3"},
      {"count", "120"},
      {"start_time", R"("2024-03-10T08:00:00+07:00")"},
      {"end_time", R"("2024-03-10T08:30:00+07:00")"},
      {"duration_seconds", "1800.0"},
      {"outage_seconds", "3.015"},
      {"closed_by", R"("talenan")"},
      {"stored", "true"},
  };
  std::string json = "{";
  // A name that is not in the table leaves the message whole, which is how closedWith("", "")
  // yields the unchanged batch.
  for (const Member& m : members) {
    // The member argument is a std::string, so this compares the characters and not the pointers.
    std::string v = m.name == member ? value : m.value;
    // Only an empty value text drops the member. An empty JSON string is the two quote characters,
    // so it stays in and reaches the parser as "".
    if (v.empty()) continue;  // removed
    // The size is 1 while only the opening brace is written, so the first member that is kept gets
    // no comma, even when event_id at the top of the table was removed.
    if (json.size() > 1) json += ",";
    json.append("\"").append(m.name).append("\":").append(v);
  }
  return json + "}";
}

TEST(ParseClosed, TakesWhatABoardSends) {
  auto b = ParseClosed("cc1", closedWith("", ""));
  // The assertion ends the test on a refusal, because the lines below read through b and need a
  // value there.
  ASSERT_TRUE(b) << b.error().detail;
  EXPECT_EQ(b->eventID, "0123456789abcdef0123456789abcdef/CC1/ayam/2024-03-10/3");
  EXPECT_EQ(b->databaseID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(b->line.camera, "CC1");
  // The topic level is the first argument of ParseClosed and the camera comes from the payload.
  // They differ in case here, "cc1" and "CC1", so a mix-up of the two would show.
  EXPECT_EQ(b->line.topic, "cc1");
  EXPECT_EQ(b->batchNumber, 3);
  EXPECT_EQ(b->count, 120);
  EXPECT_DOUBLE_EQ(b->outageSeconds, 3.015);
  EXPECT_TRUE(b->stored);

  // The old form: no database_id, the event_id without it.
  auto oldForm = ParseClosed(
      "cc1", R"({"event_id":"CC1/ayam/2024-03-10/3","camera_name":"CC1","object_label":"ayam",)"
             R"("counting_date":"2024-03-10","batch_number":3,"count":0,)"
             R"("start_time":"2024-03-10T08:00:00Z","end_time":"2024-03-10T08:00:01.5Z",)"
             R"("duration_seconds":1,"outage_seconds":0,"closed_by":"timeout","stored":false,)"
             R"("some_new_member":[1,2]})");
  // This payload also shows what is tolerated: a member the parser does not know, a count of 0,
  // seconds written as whole numbers and a fraction in end_time. The duration of 1 is taken
  // although the two times lie 1.5 seconds apart.
  ASSERT_TRUE(oldForm) << oldForm.error().detail;
  // A missing database_id leaves the field unset and is no refusal; one that is present but
  // malformed is refused in the next test.
  EXPECT_FALSE(oldForm->databaseID);
  EXPECT_FALSE(oldForm->stored);
}

// A row either spoils one member of a batch that is otherwise accepted or replaces the payload as
// a whole, so the refusal can be traced to that one change. The reason is the short key that Stats
// counts refusals by, and the detail is the text for people. Both are compared in full, so a
// reworded message in the parser needs the same change here.
TEST(ParseClosed, RefusesWhatNoBoardSends) {
  struct Case {
    const char* name;
    std::string payload;
    const char* reason;
    std::string detail;
  };
  const Case cases[] = {
      {"not JSON", "not json", "not_json", "not JSON"},
      {"empty", "", "not_json", "not JSON"},
      {"truncated", closedWith("", "").substr(0, 40), "not_json", "not JSON"},
      {"an array", "[1,2,3]", "not_json", "not a JSON object"},
      {"a string", R"("CC1")", "not_json", "not a JSON object"},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), "not_json",
       "nested deeper than a board's message"},
      {"no event_id", closedWith("event_id", ""), "missing_field", "no \"event_id\""},
      {"no count", closedWith("count", ""), "missing_field", "no \"count\""},
      {"count as text", closedWith("count", R"("120")"), "wrong_type",
       "\"count\" is not an integer"},
      {"count as a fraction", closedWith("count", "1.5"), "wrong_type",
       "\"count\" is not an integer"},
      {"count null", closedWith("count", "null"), "wrong_type", "\"count\" is not an integer"},
      {"negative count", closedWith("count", "-1"), "bad_value", "\"count\" is -1, below 0"},
      {"count over 64 bits", closedWith("count", "18446744073709551615"), "bad_value",
       "\"count\" is out of range"},
      {"batch number 0", closedWith("batch_number", "0"), "bad_value",
       "\"batch_number\" is 0, below 1"},
      {"camera as a number", closedWith("camera_name", "7"), "wrong_type",
       "\"camera_name\" is not a string"},
      {"empty camera", closedWith("camera_name", R"("")"), "bad_value", "\"camera_name\" is empty"},
      {"NUL in the camera", closedWith("camera_name", R"("CC\u00001")"), "bad_value",
       "\"camera_name\" holds a NUL character"},
      {"a date that is not a date", closedWith("counting_date", R"("2024-02-30")"), "bad_value",
       "\"counting_date\" \"2024-02-30\" is not a date"},
      {"a date in another form", closedWith("counting_date", R"("10/03/2024")"), "bad_value",
       "\"counting_date\" \"10/03/2024\" is not a date"},
      {"SQL as a date", closedWith("counting_date", R"("2024-03-10'; DROP TABLE batches; --")"),
       "bad_value", "\"counting_date\" \"2024-03-10'; DROP TABLE batches; --\" is not a date"},
      {"a time without zone", closedWith("start_time", R"("2024-03-10T08:00:00")"), "bad_value",
       "\"start_time\" \"2024-03-10T08:00:00\" is not an RFC 3339 time"},
      {"hour 25", closedWith("end_time", R"("2024-03-10T25:00:00Z")"), "bad_value",
       "\"end_time\" \"2024-03-10T25:00:00Z\" is not an RFC 3339 time"},
      {"negative duration", closedWith("duration_seconds", "-1"), "bad_value",
       "\"duration_seconds\" is not a number of seconds"},
      {"outage as text", closedWith("outage_seconds", R"("3")"), "wrong_type",
       "\"outage_seconds\" is not a number"},
      {"stored as 1", closedWith("stored", "1"), "wrong_type", "\"stored\" is not true or false"},
      {"unknown close reason", closedWith("closed_by", R"("magic")"), "bad_value",
       "\"closed_by\" \"magic\" is not a close reason"},
      {"database_id not hex", closedWith("database_id", R"("not-a-database-id")"), "bad_value",
       "\"database_id\" is not 32 lower-case hex digits"},
      {"event_id of another database",
       closedWith("event_id", R"("ffffffffffffffffffffffffffffffff/CC1/ayam/2024-03-10/3")"),
       "bad_value", "\"event_id\" does not begin with the database_id"},
      {"a text too long",
       closedWith("object_label", std::string(2000, 'a').insert(0, 1, '"') + '"'), "bad_value",
       "\"object_label\" is longer than 1024"},
      {"over the limit", std::string(kMaxPayload + 1, ' '), "too_large",
       "payload of 65537 bytes is over the 65536-byte limit"},
  };
  for (const Case& c : cases) {
    // The trace adds the row's name to a failure, since the assertions below are the same for all
    // rows.
    SCOPED_TRACE(c.name);
    auto b = ParseClosed("cc1", c.payload);
    // Reading the error of a parsed batch would be undefined, so a row that is wrongly accepted
    // ends the test here.
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().reason, c.reason);
    EXPECT_EQ(b.error().detail, c.detail);
  }
}

// Slashes, quotes and SQL in a camera name are ordinary characters to the parser, in contrast to
// the date, where the same kind of text is refused. The event_id still names CC1 in these
// messages, so the camera name is not required to match the one inside it.
TEST(ParseClosed, ACameraNameIsOnlyText) {
  // The third name holds backslashes before its quotes because it is pasted into JSON text as it
  // stands; the parser sees say "hi" with plain quotes.
  for (const char* camera : {"Line 1/A", "CC1'); DROP TABLE batches; --", "say \\\"hi\\\""}) {
    SCOPED_TRACE(camera);
    auto b =
        ParseClosed("line", closedWith("camera_name", std::string(camera).insert(0, 1, '"') + '"'));
    ASSERT_TRUE(b) << b.error().detail;
  }
  auto b = ParseClosed("line", closedWith("camera_name", R"("Line 1/A")"));
  ASSERT_TRUE(b);
  // The slash comes through unchanged: the name is not cut or escaped, although a slash separates
  // levels in a topic.
  EXPECT_EQ(b->line.camera, "Line 1/A");
}

// The accepted forms come first, one parser after another, and then one table of refusals for all
// three. ParseStatus is tried with different sets of optional members to show which ones may be
// absent.
TEST(ParseOtherMessages, StatusDayAndOpenBatch) {
  auto online = ParseStatus(
      "cc1", R"({"state":"online","camera_name":"CC1","object_label":"ayam","source":"connected",)"
             R"("fps":14.9,"http_public_url":"http://line3.plant.local:8080"})");
  ASSERT_TRUE(online) << online.error().detail;
  // The state text becomes a flag: "online" gives true and "offline" gives false, and another word
  // is refused in the table below.
  EXPECT_TRUE(online->online);
  EXPECT_EQ(online->source, "connected");
  EXPECT_EQ(online->webURL, "http://line3.plant.local:8080");
  auto withCutoff = ParseStatus(
      "cc1",
      R"({"state":"online","camera_name":"CC1","object_label":"ayam","daily_cutoff":"05:30"})");
  ASSERT_TRUE(withCutoff) << withCutoff.error().detail;
  EXPECT_EQ(withCutoff->dailyCutoff, "05:30");
  // An offline status with nothing but the state, the camera and the label is complete; source,
  // page address and cutoff are not required.
  auto offline =
      ParseStatus("cc1", R"({"state":"offline","camera_name":"CC1","object_label":"ayam"})");
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->online);

  auto day =
      ParseDay("cc1", R"({"camera_name":"CC1","object_label":"ayam",)"
                      R"("counting_date":"2024-03-10","total_count":300,"total_batches":4})");
  ASSERT_TRUE(day) << day.error().detail;
  EXPECT_EQ(day->totalCount, 300);

  // An empty payload is a valid answer for the open batch and gives a result without payload or
  // error. ParseClosed refuses the same input as "not JSON".
  auto none = ParseOpen("cc1", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->payload);
  auto open = ParseOpen("cc1", R"({"camera_name":"CC1","object_label":"ayam","counting_date":)"
                               R"("2024-03-10","batch_number":4,"count":17,)"
                               R"("start_time":"2024-03-10T09:00:00+07:00"})");
  ASSERT_TRUE(open) << open.error().detail;
  // The line is reached through a second arrow because it is optional in the result; here the
  // payload names the camera, so it is set.
  EXPECT_EQ(open->line->camera, "CC1");

  struct Case {
    const char* name;
    Parsed<bool> result;
    const char* detail;
  };
  // The three parsers return different types. This reduces each result to a Parsed<bool> with the
  // same error, so that one table can hold them all. A message that was wrongly accepted becomes a
  // value, which the assertion in the loop then reports.
  auto refused = [](auto parsed) -> Parsed<bool> {
    if (parsed) return true;
    return std::unexpected(parsed.error());
  };
  // The parsers run while the table is being built, and the loop only compares. The script address
  // uses the raw string delimiter x because its text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early. The two cutoffs fail for different reasons:
  // 7:30 lacks a digit, and 24:00 has the right shape but lies past 23:59.
  const Case cases[] = {
      {"a state of another kind",
       refused(ParseStatus("cc1", R"({"state":"asleep","camera_name":"CC1","object_label":"a"})")),
       "\"state\" \"asleep\" is not online or offline"},
      {"a page address that is a script",
       refused(ParseStatus("cc1", R"({"state":"online","camera_name":"CC1","object_label":"a",)"
                                  R"x("http_public_url":"javascript:alert(1)"})x")),
       "\"http_public_url\" \"javascript:alert(1)\" is not an http:// or https:// address"},
      {"a negative day total",
       refused(ParseDay("cc1",
                        R"({"camera_name":"CC1","object_label":"a",)"
                        R"("counting_date":"2024-03-10","total_count":-5,"total_batches":1})")),
       "\"total_count\" is -5, below 0"},
      {"an open batch without a count",
       refused(ParseOpen("cc1",
                         R"({"camera_name":"CC1","object_label":"a","counting_date":)"
                         R"("2024-03-10","batch_number":4,"start_time":"2024-03-10T09:00:00Z"})")),
       "no \"count\""},
      {"an open batch that is not JSON", refused(ParseOpen("cc1", "{")), "not JSON"},
      {"a cutoff with one hour digit",
       refused(ParseStatus("cc1", R"({"state":"online","camera_name":"CC1","object_label":"a",)"
                                  R"("daily_cutoff":"7:30"})")),
       "\"daily_cutoff\" \"7:30\" is not HH:MM"},
      {"a cutoff past the day",
       refused(ParseStatus("cc1", R"({"state":"online","camera_name":"CC1","object_label":"a",)"
                                  R"("daily_cutoff":"24:00"})")),
       "\"daily_cutoff\" \"24:00\" is not HH:MM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This asks whether the result holds a value, not whether the bool inside is true.
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().detail, c.detail);
  }
}

// A topic is accepted when it is the root, exactly one non-empty level and a known subject. The
// level is returned as the board's name on the broker.
TEST(ParseTopic, OnlyTheBoardsTopicsUnderTheRoot) {
  struct Case {
    const char* root;
    const char* topic;
    bool ok;
    const char* level;
    Subject subject;
  };
  // The root may itself have several levels, as in plant/korvel. It has to match up to a slash, so
  // korvelx does not pass for korvel. Two levels (a/b) or an empty one (//) in the board's place
  // are refused. In the refused rows the level and subject only fill the columns and are not
  // compared.
  const Case cases[] = {
      {"korvel", "korvel/cc1/batch/closed", true, "cc1", Subject::kClosed},
      {"korvel", "korvel/cc1/day", true, "cc1", Subject::kDay},
      {"korvel", "korvel/cc1/batch/open", true, "cc1", Subject::kOpen},
      {"korvel", "korvel/cc1/status", true, "cc1", Subject::kStatus},
      {"plant/korvel", "plant/korvel/line_3/status", true, "line_3", Subject::kStatus},
      {"korvel", "korvel/cc1/batch/other", false, "", Subject::kClosed},
      {"korvel", "korvel/a/b/status", false, "", Subject::kClosed},
      {"korvel", "korvelx/cc1/status", false, "", Subject::kClosed},
      {"korvel", "korvel//status", false, "", Subject::kClosed},
      {"korvel", "other/cc1/status", false, "", Subject::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    auto t = ParseTopic(c.root, c.topic);
    // The assertion compares both ways, so the branches below can rely on a value when ok is set
    // and on an error when it is not.
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(t->level, c.level);
      EXPECT_EQ(t->subject, c.subject);
    } else {
      EXPECT_EQ(t.error().reason, "topic");
    }
  }
}

// Each text goes through both checks, so the table also shows that a date is not taken for a time,
// nor a time for a date.
TEST(ValueChecks, DatesAndTimes) {
  struct Case {
    const char* text;
    bool date, time;
  };
  // The leap years cover the whole Gregorian rule: 2024 divides by 4 and has a 29 February, 2100
  // divides by 100 but not by 400 and has none, 2000 divides by 400 and has one. Year 0 is
  // refused. A time needs the T, minutes below 60 and a two-digit zone hour, so +07:00 passes and
  // +7:00 does not.
  const Case cases[] = {
      {"2024-02-29", true, false},
      {"2023-02-29", false, false},
      {"2100-02-29", false, false},
      {"2000-02-29", true, false},
      {"2024-13-01", false, false},
      {"2024-1-01", false, false},
      {"0000-01-01", false, false},
      {"2024-03-10T08:00:00Z", false, true},
      {"2024-03-10T08:00:00.250+07:00", false, true},
      {"2024-03-10T08:00:00+7:00", false, false},
      {"2024-03-10 08:00:00Z", false, false},
      {"2024-03-10T08:60:00Z", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsDate(c.text), c.date);
    EXPECT_EQ(IsRFC3339(c.text), c.time);
  }
}

}  // namespace
}  // namespace collector
