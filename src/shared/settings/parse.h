// The reading rules of every setting of both programs, as text to value:
//
// values are taken as they stand (no trimming); integers are an optional
// sign and decimal digits within the 64-bit range; decimals are decimal or
// hexadecimal floating-point text, or NaN / Inf / Infinity in any letter
// case, within the range of a double; booleans are true exactly for "true"
// in any letter case; a time of day is H:MM or HH:MM, 00:00 to 23:59.
// Each parser returns nullopt for text that does not parse; an empty text
// never parses. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

[[nodiscard]] std::optional<int64_t> ParseInt(const std::string& text);
[[nodiscard]] std::optional<double> ParseFloat(const std::string& text);
[[nodiscard]] bool ParseBool(const std::string& text);
// Minutes after midnight.
[[nodiscard]] std::optional<int> ParseTimeOfDay(std::string_view text);
// The same for "HH:MM" only (two digits each): the form that a program writes
// (a shift's ends, a board's announced cutoff).
[[nodiscard]] std::optional<int> ParseTwoDigitTimeOfDay(std::string_view text);
// ASCII letters in lower case, every other byte as it is.
[[nodiscard]] std::string LowerCase(std::string text);

}  // namespace settings
