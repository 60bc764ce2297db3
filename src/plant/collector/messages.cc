/*
 * Turns MQTT topics and JSON payloads into plant store records, or into a Refusal that says why
 * not. Each Parse function for a payload goes the same way: parseObject yields a JSON object, a
 * Reader pulls the members out of it, cross-checks compare members with each other, and finish
 * returns either the record or the refusal. The Reader keeps the first refusal and makes later
 * reads return placeholders, so the functions read straight through without testing after each
 * member. Helpers that index into dates and times by position rely on IsDate or IsRFC3339 having
 * accepted the text first.
 */
#include "plant/collector/messages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "shared/common/strfmt.h"
#include "shared/settings/parse.h"

namespace collector {

namespace {

using Json = nlohmann::json;

// A board's messages are flat objects; deeper nesting is refused before
// parsing (the parser recurses).
constexpr int kMaxNesting = 8;
// Texts longer than this are not what a board sends.
constexpr size_t kMaxText = 1024;

Refusal refuse(std::string reason, std::string detail) {
  return Refusal{std::move(reason), std::move(detail)};
}

// The object a payload holds, or why not.
Parsed<Json> parseObject(std::string_view payload) {
  // Size comes first, so neither the depth scan nor the parser runs over an oversized payload.
  if (payload.size() > kMaxPayload) {
    return std::unexpected(TooLarge(payload.size()));
  }
  if (common::JsonNestingDepth(payload, kMaxNesting) > kMaxNesting) {
    return std::unexpected(refuse("not_json", "nested deeper than a board's message"));
  }
  // With exceptions off, a syntax error comes back as a discarded value, so bad input becomes a
  // refusal instead of a throw.
  Json j = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return std::unexpected(refuse("not_json", "not JSON"));
  }
  if (!j.is_object()) {
    return std::unexpected(refuse("not_json", "not a JSON object"));
  }
  return j;
}

// Reads the members of one message, keeping the first refusal.
class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {}

  // The empty string stands for a refusal here: a required text that is empty is itself refused,
  // so an accepted result is never empty.
  std::string text(const char* name) { return textOr(name, true).value_or(""); }
  std::optional<std::string> optionalText(const char* name) { return textOr(name, false); }

  // Returns 0 after a refusal, which a caller can't tell from a real 0; only ok() or finish()
  // settles whether the value counts.
  int64_t count(const char* name, int64_t smallest, int64_t largest = INT64_MAX) {
    return countOr(name, smallest, largest, true).value_or(0);
  }
  std::optional<int64_t> optionalCount(const char* name, int64_t smallest, int64_t largest) {
    return countOr(name, smallest, largest, false);
  }

  // Gives nullopt when the member is absent, is null and optional, or an earlier refusal stands;
  // gives 0 when this very check refuses. The limits are inclusive at both ends.
  std::optional<int64_t> countOr(const char* name, int64_t smallest, int64_t largest,
                                 bool required) {
    const Json* v = member(name, required);
    if (v == nullptr) return std::nullopt;
    // A number written with a fraction or exponent, such as 5.0, is held as floating point and
    // refused, even when its value is whole.
    if (!v->is_number_integer()) {
      wrongType(name, "an integer");
      return 0;
    }
    // The parser keeps large positive integers as unsigned. Converting one above INT64_MAX would
    // turn it negative and report it misleadingly as below the smallest.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      badValue(std::string("\"") + name + "\" is out of range");
      return 0;
    }
    int64_t value = v->get<int64_t>();
    if (value < smallest) {
      badValue(common::Sprintf("\"%s\" is %lld, below %lld", name, static_cast<long long>(value),
                               static_cast<long long>(smallest)));
      return 0;
    }
    if (value > largest) {
      badValue(common::Sprintf("\"%s\" is %lld, above a board's %lld", name,
                               static_cast<long long>(value), static_cast<long long>(largest)));
      return 0;
    }
    return value;
  }

  // Accepts whole numbers as well as fractions, from 0 up to and including kMaxBatchSeconds,
  // 172800.
  double seconds(const char* name) {
    const Json* v = member(name, true);
    if (v == nullptr) return 0;
    if (!v->is_number()) {
      wrongType(name, "a number");
      return 0;
    }
    double value = v->get<double>();
    // Finiteness needs its own test because a NaN compares false both with 0 and with the upper
    // limit, and would slip through.
    if (!std::isfinite(value) || value < 0) {
      badValue(std::string("\"") + name + "\" is not a number of seconds");
      return 0;
    }
    if (value > kMaxBatchSeconds) {
      badValue(common::Sprintf("\"%s\" is %.0f s, longer than a batch can last", name, value));
      return 0;
    }
    return value;
  }

  bool flag(const char* name) {
    const Json* v = member(name, true);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      wrongType(name, "true or false");
      return false;
    }
    return v->get<bool>();
  }

  // Returns the text even when it was refused, so the result may be empty or malformed until ok()
  // has been checked.
  std::string date(const char* name, const Bounds& bounds = {}) {
    std::string value = text(name);
    if (ok() && !IsDate(value)) {
      // The text comes from outside and failed its check, so it is escaped before it goes into a
      // console line.
      badValue(
          common::Sprintf("\"%s\" \"%s\" is not a date", name, common::EscapeBytes(value).c_str()));
    } else if (ok() && bounds.today) {
      // DayNumber reads fixed positions, so this branch needs ok(): after an earlier refusal the
      // value is empty. With today at 20000, days 19600 to 20001 pass, while 19599 and 20002 are
      // refused.
      const int64_t day = DayNumber(value);
      if (day > *bounds.today + kMaxDaysAhead || day < *bounds.today - kMaxDaysBack) {
        badValue(common::Sprintf("\"%s\" %s is not near the plant's date", name, value.c_str()));
      }
    }
    return value;
  }

  std::string time(const char* name) {
    std::string value = text(name);
    if (ok() && !IsRFC3339(value)) {
      badValue(common::Sprintf("\"%s\" \"%s\" is not an RFC 3339 time", name,
                               common::EscapeBytes(value).c_str()));
    }
    return value;
  }

  // A later problem never replaces the first one, so the order in which a Parse function reads
  // members decides which reason is reported.
  void badValue(std::string detail) {
    if (!refusal_) refusal_ = refuse("bad_value", std::move(detail));
  }
  bool ok() const { return !refusal_; }
  const std::optional<Refusal>& refusal() const { return refusal_; }

 private:
  // The single gate for every read. Once a refusal stands it returns null, which makes all later
  // reads do nothing. The pointer it returns points into j_.
  const Json* member(const char* name, bool required) {
    if (refusal_) return nullptr;
    auto it = j_.find(name);
    // Null counts as absent only for an optional member. A required member that is null is passed
    // on and fails its type check, so it is reported as wrong_type and not as missing_field.
    if (it == j_.end() || (!required && it->is_null())) {
      if (required) refusal_ = refuse("missing_field", std::string("no \"") + name + "\"");
      return nullptr;
    }
    return &*it;
  }

  std::optional<std::string> textOr(const char* name, bool required) {
    const Json* v = member(name, required);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
      wrongType(name, "a string");
      return std::nullopt;
    }
    const std::string& value = v->get_ref<const std::string&>();
    // Only required texts must be non-empty; an optional one may arrive as an empty string and is
    // then returned as such, not as nullopt.
    if (required && value.empty()) {
      badValue(std::string("\"") + name + "\" is empty");
    } else if (value.size() > kMaxText) {
      badValue(std::string("\"") + name + "\" is longer than " + std::to_string(kMaxText));
    } else if (value.find('\0') != std::string::npos) {
      badValue(std::string("\"") + name + "\" holds a NUL character");
    }
    return value;
  }

  void wrongType(const char* name, const char* expected) {
    if (!refusal_) {
      refusal_ = refuse("wrong_type", std::string("\"") + name + "\" is not " + expected);
    }
  }

  // A reference, not a copy: the parsed object must outlive the Reader.
  const Json& j_;
  std::optional<Refusal> refusal_;
};

// The topic part comes from the level the message arrived on, not from the payload.
plantstore::LineKey lineKey(Reader& r, const std::string& level) {
  plantstore::LineKey key;
  key.camera = r.text("camera_name");
  key.label = r.text("object_label");
  key.topic = level;
  return key;
}

// Both members may be absent. The form of database_id is not checked here, so callers follow up
// with checkDatabaseID.
plantstore::Version version(Reader& r) {
  plantstore::Version v;
  v.seq = r.optionalCount("seq", 0, kMaxSeq);
  v.databaseID = r.optionalText("database_id");
  return v;
}

// True for an empty text as well, so callers test the length separately.
bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A text too short for the range gives false and is not read past its end, which lets callers
// probe any position.
bool digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Does no checking of its own: the range must already have passed digits().
int number(std::string_view text, size_t at, size_t n) {
  int value = 0;
  for (size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Years divisible by 100 are leap years only when also divisible by 400: 29 February exists in
// 2000 but not in 1900. The month is checked before it indexes kDays.
bool isDayOf(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

// An absent id passes; an empty one is refused for its length.
void checkDatabaseID(Reader& r, const std::optional<std::string>& id) {
  if (r.ok() && id && (id->size() != 32 || !isLowerHex(*id))) {
    r.badValue("\"database_id\" is not 32 lower-case hex digits");
  }
}

// A batch's times: end not before start, both within two days of the
// counting day, the outage not longer than the batch.
void checkBatchTimes(Reader& r, const plantstore::ClosedBatch& b) {
  // The conversions below index into the texts, which may be empty or malformed after a refusal.
  if (!r.ok()) return;
  const double start = EpochSeconds(b.startTime), end = EpochSeconds(b.endTime);
  const double day = static_cast<double>(DayNumber(b.countingDate)) * 86400.0;
  if (end < start) {
    // The window runs from two days before the counting day begins to three days after, which is
    // two days past its end.
    r.badValue("\"end_time\" " + b.endTime + " is before \"start_time\" " + b.startTime);
  } else if (start < day - 2 * 86400.0 || end > day + 3 * 86400.0) {
    // The longer of the stated duration and the time span counts, plus one second of slack. With a
    // duration of 10 and times 12 s apart, an outage of 13.0 passes and 13.5 is refused.
    r.badValue("the batch's times are not on or near its counting day " + b.countingDate);
  } else if (b.outageSeconds > std::max(b.durationSeconds, end - start) + 1.0) {
    r.badValue(
        common::Sprintf("\"outage_seconds\" %.3f is longer than the batch", b.outageSeconds));
  }
}

// Every Reader-based parse must end here: this is where a kept refusal replaces the record, which
// may hold placeholder values by then.
template <typename T>
Parsed<T> finish(Reader& r, T value) {
  if (r.refusal()) {
    return std::unexpected(*r.refusal());
  }
  return value;
}

}  // namespace

// Parses the payload afresh and applies none of the per-message rules, so it also works on a
// message that ParseClosed or ParseVerified refused.
std::string EventIDOf(std::string_view payload) {
  auto j = parseObject(payload);
  if (!j) return "";
  auto it = j->find("event_id");
  if (it == j->end() || !it->is_string()) return "";
  const std::string& id = it->get_ref<const std::string&>();
  return id.size() <= kMaxText ? id : "";
}

// Rounds down, not towards zero, so a moment before 1970 still falls on its own day.
int64_t PlantDay(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
}

Refusal TooLarge(size_t size) {
  return refuse("too_large", common::Sprintf("payload of %zu bytes is over the %zu-byte limit",
                                             size, kMaxPayload));
}

// Example: 2024-03-01 gives era 5, year of era 24, day of year 0 and day of era 8766, so 5 *
// 146097 + 8766 - 719468 = 19783.
int64_t DayNumber(std::string_view date) {
  // Days from the civil date (H. Hinnant's algorithm).
  int64_t y = number(date, 0, 4), m = number(date, 5, 2), d = number(date, 8, 2);
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A second of 60 simply runs over: 23:59:60 equals 00:00:00 of the next day.
double EpochSeconds(std::string_view time) {
  double seconds = static_cast<double>(DayNumber(time.substr(0, 10))) * 86400.0 +
                   number(time, 11, 2) * 3600.0 + number(time, 14, 2) * 60.0 + number(time, 17, 2);
  size_t at = 19;
  if (at < time.size() && time[at] == '.') {
    double scale = 0.1;
    // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 + 5 * 0.01.
    for (++at; at < time.size() && time[at] >= '0' && time[at] <= '9'; ++at, scale /= 10) {
      seconds += (time[at] - '0') * scale;
    }
  }
  std::string_view zone = time.substr(at);
  // A Z is one character long and needs no shift; a numeric zone is always six, as in "+01:00".
  if (zone.size() == 6) {
    const double offset = number(zone, 1, 2) * 3600.0 + number(zone, 4, 2) * 60.0;
    // Local time east of UTC is ahead of it, so a plus offset is subtracted:
    // 1970-01-01T01:00:00+01:00 gives 0.
    seconds += zone[0] == '+' ? -offset : offset;
  }
  return seconds;
}

// The length and digit tests must come first, since number() trusts its input.
bool IsDate(std::string_view text) {
  return text.size() == 10 && digits(text, 0, 4) && text[4] == '-' && digits(text, 5, 2) &&
         text[7] == '-' && digits(text, 8, 2) &&
         isDayOf(number(text, 0, 4), number(text, 5, 2), number(text, 8, 2));
}

bool IsRFC3339(std::string_view text) {
  // Twenty characters is the shortest form, 19 for date and time plus a Z, so the fixed positions
  // tested below all exist.
  if (text.size() < 20 || !IsDate(text.substr(0, 10)) || (text[10] != 'T' && text[10] != 't')) {
    return false;
  }
  if (!digits(text, 11, 2) || text[13] != ':' || !digits(text, 14, 2) || text[16] != ':' ||
      !digits(text, 17, 2)) {
    return false;
  }
  // Second 60 is let through for leap seconds, at any minute of the day.
  if (number(text, 11, 2) > 23 || number(text, 14, 2) > 59 || number(text, 17, 2) > 60) {
    return false;
  }
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A point must be followed by one to nine digits.
    if (at == start || at - start > 9) return false;
  }
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return true;
  // The exact length also refuses anything trailing after the offset.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) &&
         zone[3] == ':' && digits(zone, 4, 2) && number(zone, 1, 2) <= 23 &&
         number(zone, 4, 2) <= 59;
}

// With root "plant", the topic "plant/line1/batch/closed" gives level "line1" and subject kClosed.
// The root is compared as a plain prefix, so it may itself contain slashes.
Parsed<Topic> ParseTopic(std::string_view root, std::string_view topic) {
  auto other = [&] {
    return std::unexpected(refuse("topic", "not a topic of a board under " + std::string(root)));
  };
  // The length test guarantees that the character after the root exists, and requiring a slash
  // there keeps "plant2/..." from matching the root "plant".
  if (topic.size() <= root.size() + 1 || topic.substr(0, root.size()) != root ||
      topic[root.size()] != '/') {
    return other();
  }
  std::string_view rest = topic.substr(root.size() + 1);
  size_t slash = rest.find('/');
  // Refuses an empty level and a topic that ends at its level.
  if (slash == 0 || slash == std::string_view::npos) {
    return other();
  }
  Topic parsed;
  parsed.level = std::string(rest.substr(0, slash));
  // Everything after the level is compared as a whole, so an additional trailing level is refused.
  std::string_view subject = rest.substr(slash + 1);
  if (subject == "batch/closed") {
    parsed.subject = Subject::kClosed;
  } else if (subject == "batch/verified") {
    parsed.subject = Subject::kVerified;
  } else if (subject == "day") {
    parsed.subject = Subject::kDay;
  } else if (subject == "batch/open") {
    parsed.subject = Subject::kOpen;
  } else if (subject == "status") {
    parsed.subject = Subject::kStatus;
  } else {
    return other();
  }
  return parsed;
}

Parsed<plantstore::ClosedBatch> ParseClosed(const std::string& level, std::string_view payload,
                                            const Bounds& bounds) {
  auto j = parseObject(payload);
  if (!j) return std::unexpected(j.error());
  Reader r(*j);
  plantstore::ClosedBatch b;
  b.eventID = r.text("event_id");
  b.line = lineKey(r, level);
  b.databaseID = r.optionalText("database_id");
  b.countingDate = r.date("counting_date", bounds);
  b.batchNumber = r.count("batch_number", 1, kMaxBatchNumber);
  b.count = r.count("count", 0, kMaxBatchCount);
  b.startTime = r.time("start_time");
  b.endTime = r.time("end_time");
  b.durationSeconds = r.seconds("duration_seconds");
  b.outageSeconds = r.seconds("outage_seconds");
  b.closedBy = r.text("closed_by");
  b.stored = r.flag("stored");
  checkBatchTimes(r, b);
  // The event_id rule applies only when the board sent a database_id: the event_id must then start
  // with those 32 digits and a slash.
  if (r.ok() && b.databaseID) {
    if (b.databaseID->size() != 32 || !isLowerHex(*b.databaseID)) {
      r.badValue("\"database_id\" is not 32 lower-case hex digits");
    } else if (!b.eventID.starts_with(*b.databaseID + "/")) {
      r.badValue("\"event_id\" does not begin with the database_id");
    }
  }
  if (r.ok() && b.closedBy != "talenan" && b.closedBy != "timeout" && b.closedBy != "cutoff" &&
      b.closedBy != "shutdown") {
    r.badValue("\"closed_by\" \"" + common::EscapeBytes(b.closedBy) + "\" is not a close reason");
  }
  // The payload is kept exactly as received, including members not read here.
  b.payload = std::string(payload);
  return finish(r, std::move(b));
}

Parsed<plantstore::DayTotals> ParseDay(const std::string& level, std::string_view payload,
                                       const Bounds& bounds) {
  auto j = parseObject(payload);
  if (!j) return std::unexpected(j.error());
  Reader r(*j);
  plantstore::DayTotals d;
  d.line = lineKey(r, level);
  d.countingDate = r.date("counting_date", bounds);
  d.totalCount = r.count("total_count", 0, kMaxDayCount);
  d.totalBatches = r.count("total_batches", 0, kMaxBatchNumber);
  d.version = version(r);
  checkDatabaseID(r, d.version.databaseID);
  return finish(r, std::move(d));
}

Parsed<plantstore::OpenBatch> ParseOpen(const std::string& level, std::string_view payload,
                                        const Bounds& bounds) {
  plantstore::OpenBatch open;
  open.topic = level;
  // Emptiness must be caught before parseObject, which would refuse it as not JSON. The record
  // returned carries only the topic level, with no line or payload set.
  if (payload.empty()) {
    return open;
  }
  auto j = parseObject(payload);
  if (!j) return std::unexpected(j.error());
  Reader r(*j);
  open.line = lineKey(r, level);
  (void)r.date("counting_date", bounds);
  (void)r.count("batch_number", 1, kMaxBatchNumber);
  (void)r.count("count", 0, kMaxBatchCount);
  (void)r.time("start_time");
  // The four members read just above are only checked; their values reach the store solely inside
  // the payload text.
  open.version = version(r);
  checkDatabaseID(r, open.version.databaseID);
  open.payload = std::string(payload);
  return finish(r, std::move(open));
}

Parsed<plantstore::LineStatus> ParseStatus(const std::string& level, std::string_view payload,
                                           const Bounds& bounds) {
  auto j = parseObject(payload);
  if (!j) return std::unexpected(j.error());
  Reader r(*j);
  plantstore::LineStatus s;
  std::string state = r.text("state");
  s.line = lineKey(r, level);
  if (r.ok() && state != "online" && state != "offline") {
    r.badValue("\"state\" \"" + common::EscapeBytes(state) + "\" is not online or offline");
  }
  s.online = state == "online";
  s.version = version(r);
  checkDatabaseID(r, s.version.databaseID);
  // An offline message is held to its state, line and version alone; the members below are neither
  // checked nor copied for it.
  if (s.online) {
    s.dailyCutoff = r.optionalText("daily_cutoff");
    if (r.ok() && s.dailyCutoff && !settings::ParseTwoDigitTimeOfDay(*s.dailyCutoff)) {
      r.badValue("\"daily_cutoff\" \"" + common::EscapeBytes(*s.dailyCutoff) + "\" is not HH:MM");
    }
    // date() treats its member as required, so absence and null are ruled out beforehand to make
    // it optional.
    if (r.ok() && j->contains("counting_date") && !(*j)["counting_date"].is_null()) {
      (void)r.date("counting_date", bounds);
    }
    (void)r.optionalCount("today_total", 0, kMaxDayCount);
    (void)r.optionalCount("open_batch_count", 0, kMaxBatchCount);
    s.source = r.optionalText("source");
    s.webURL = r.optionalText("http_public_url");
    // The prefix is compared in lower case only, and whitespace, quotes or angle brackets anywhere
    // refuse the address.
    if (r.ok() && s.webURL &&
        (!(s.webURL->starts_with("http://") || s.webURL->starts_with("https://")) ||
         s.webURL->find_first_of(" \t\r\n\"'<>") != std::string::npos)) {
      r.badValue("\"http_public_url\" \"" + common::EscapeBytes(*s.webURL) +
                 "\" is not an http:// or https:// address");
    }
  }
  s.payload = std::string(payload);
  return finish(r, std::move(s));
}

Parsed<plantstore::Verdict> ParseVerified(const std::string& level, std::string_view payload,
                                          const Bounds& bounds) {
  auto j = parseObject(payload);
  if (!j) return std::unexpected(j.error());
  Reader r(*j);
  plantstore::Verdict v;
  v.eventID = r.text("event_id");
  v.line = lineKey(r, level);
  v.countingDate = r.date("counting_date", bounds);
  v.batchNumber = r.count("batch_number", 1, kMaxBatchNumber);
  v.count = r.count("count", 0, kMaxBatchCount);
  v.trueCount = r.count("true_count", 0, kMaxBatchCount);
  // Signed, unlike the other counts, because the true count may be the higher one.
  const int64_t difference = r.count("difference", -kMaxBatchCount, kMaxBatchCount);
  v.verifiedBy = r.optionalText("verified_by").value_or("");
  v.note = r.optionalText("note").value_or("");
  v.verifiedAt = r.time("verified_at");
  // For example, a count of 120 with a true_count of 118 must come with a difference of 2, not -2.
  if (r.ok() && difference != v.count - v.trueCount) {
    r.badValue("\"difference\" is not count - true_count");
  }
  v.payload = std::string(payload);
  return finish(r, std::move(v));
}

}  // namespace collector
