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

#include <cstddef>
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
enum class Subject { kClosed, kDay, kOpen, kStatus };

struct Topic {
  std::string level;  // the board's topic level: <root>/<level>/...
  Subject subject;
};

// The level and subject of <root>/<level>/{batch/closed,day,batch/open,status};
// refused (reason "topic") for any other topic.
[[nodiscard]] Parsed<Topic> ParseTopic(std::string_view root, std::string_view topic);

[[nodiscard]] Parsed<plantstore::ClosedBatch> ParseClosed(const std::string& level,
                                                          std::string_view payload);
[[nodiscard]] Parsed<plantstore::DayTotals> ParseDay(const std::string& level,
                                                     std::string_view payload);
// An empty payload is "no batch open".
[[nodiscard]] Parsed<plantstore::OpenBatch> ParseOpen(const std::string& level,
                                                      std::string_view payload);
[[nodiscard]] Parsed<plantstore::LineStatus> ParseStatus(const std::string& level,
                                                         std::string_view payload);

// The refusal of a payload of `size` bytes over kMaxPayload.
[[nodiscard]] Refusal TooLarge(size_t size);

// Checks of single values, offered for the tests and the settings.
[[nodiscard]] bool IsDate(std::string_view text);     // YYYY-MM-DD, a real day
[[nodiscard]] bool IsRFC3339(std::string_view text);  // YYYY-MM-DDTHH:MM:SS[.f](Z|±HH:MM)

}  // namespace collector
