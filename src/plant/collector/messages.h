// The checks of what arrives from the boards: a topic under the collector's
// root, and each message's payload, turned into the plant store's records
// (plantstore/writer.h) or refused with a reason.
//
// What a board sends (docs/mqtt.md): JSON objects with the
// members below, strings without NUL characters, counts as non-negative
// integers, dates as YYYY-MM-DD days of the calendar, times as RFC 3339
// with a zone (Z or +HH:MM). Anything else is refused: a payload that is
// not JSON or not an object, over kMaxPayload bytes, nested deeper than a
// board nests, a member missing or of another type, a value out of range.
// Members a board does not send are ignored (a newer board may add some).
// A camera name is only text (a '/', quotes or SQL in it are kept as they
// are); which topic level may carry it is the store's rule
// (plantstore::Writer: a level belongs to one camera).
//
// Every function is pure: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plant/plantstore/writer.h"

namespace collector {

// The largest payload taken; larger ones are refused without being read
// into memory (a board's largest message is well under 1 KiB).
inline constexpr size_t kMaxPayload = 64 * 1024;

// Why a message was refused: a short reason of a few fixed kinds (the
// `reason` label of the refusal counters) and the detail for the console.
struct Refusal {
  std::string reason;  // not_json, too_large, missing_field, wrong_type, bad_value, conflict
  std::string detail;  // e.g. "\"count\" is -1, not a count"
};

template <typename T>
using Parsed = std::expected<T, Refusal>;

// What a topic under the root is about.
enum class Subject { kClosed, kDay, kOpen, kStatus, kVerified };

// What a board can produce. A batch holds at most kMaxBatchCount chickens
// and lasts at most kMaxBatchSeconds (a line runs a few thousand chickens
// an hour, and the cutoff closes every batch within a counting day); a day
// at most kMaxDayCount; a counting day has at most kMaxBatchNumber batches.
inline constexpr int64_t kMaxBatchCount = 1'000'000;
inline constexpr int64_t kMaxDayCount = 100'000'000;
inline constexpr int64_t kMaxBatchNumber = 1'000'000;
inline constexpr double kMaxBatchSeconds = 2 * 86400.0;
// A board's sequence number stays below 2^53 (JSON numbers are exact
// there).
inline constexpr int64_t kMaxSeq = (int64_t{1} << 53) - 1;
// Dates near the plant's clock: a counting day at most kMaxDaysAhead after
// the plant's calendar day (zones and cutoffs differ by less) and at most
// kMaxDaysBack before it (a board's outbox keeps unconfirmed events for
// weeks; its times stay within two days of the counting day).
inline constexpr int64_t kMaxDaysAhead = 1;
inline constexpr int64_t kMaxDaysBack = 400;

// The plant's clock for the date checks: its calendar day as days since
// 1970-01-01 (UTC is near enough with the margins above). Without one, dates
// are checked only for being days of the calendar.
struct Bounds {
  std::optional<int64_t> today;
};

struct Topic {
  std::string level;  // the board's topic level: <root>/<level>/...
  Subject subject;
};

// The level and subject of
// <root>/<level>/{batch/closed,batch/verified,day,batch/open,status};
// refused (reason "topic") for any other topic.
[[nodiscard]] Parsed<Topic> ParseTopic(std::string_view root, std::string_view topic);

[[nodiscard]] Parsed<plantstore::ClosedBatch> ParseClosed(const std::string& level,
                                                          std::string_view payload,
                                                          const Bounds& bounds = {});
[[nodiscard]] Parsed<plantstore::Verdict> ParseVerified(const std::string& level,
                                                        std::string_view payload,
                                                        const Bounds& bounds = {});
[[nodiscard]] Parsed<plantstore::DayTotals> ParseDay(const std::string& level,
                                                     std::string_view payload,
                                                     const Bounds& bounds = {});
// An empty payload is "no batch open".
[[nodiscard]] Parsed<plantstore::OpenBatch> ParseOpen(const std::string& level,
                                                      std::string_view payload,
                                                      const Bounds& bounds = {});
[[nodiscard]] Parsed<plantstore::LineStatus> ParseStatus(const std::string& level,
                                                         std::string_view payload,
                                                         const Bounds& bounds = {});

// The event_id of a closed batch or verdict payload, when it has a string
// one (also when the message is refused otherwise); empty when not.
[[nodiscard]] std::string EventIDOf(std::string_view payload);

// The plant's calendar day (UTC) of a moment, for Bounds::today.
[[nodiscard]] int64_t PlantDay(std::chrono::system_clock::time_point now);

// The refusal of a payload of `size` bytes over kMaxPayload.
[[nodiscard]] Refusal TooLarge(size_t size);

// Checks of single values, offered for the tests and the settings.
[[nodiscard]] bool IsDate(std::string_view text);     // YYYY-MM-DD, a real day
[[nodiscard]] bool IsRFC3339(std::string_view text);  // YYYY-MM-DDTHH:MM:SS[.f](Z|±HH:MM)
// Days since 1970-01-01 of a checked date (IsDate).
[[nodiscard]] int64_t DayNumber(std::string_view date);
// Seconds since 1970-01-01 UTC of a checked time (IsRFC3339).
[[nodiscard]] double EpochSeconds(std::string_view time);

}  // namespace collector
