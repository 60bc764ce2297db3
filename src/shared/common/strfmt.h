// printf-style formatting into a std::string.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace common {

// Formats like snprintf and returns the whole text, however long.
[[nodiscard]] std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// text with every byte outside printable ASCII, the double quote and the
// backslash written as \xNN, so that an outside value shown in a console
// line or an error stays one line of plain text.
[[nodiscard]] std::string EscapeBytes(std::string_view text);

// The deepest nesting of JSON arrays and objects in text, counted in one
// pass outside strings; counting stops once it passes `limit`. For a check
// before parsing: the parser and the destruction of its values recurse.
[[nodiscard]] int JsonNestingDepth(std::string_view text, int limit);

// value rounded to `decimals` decimal places (0 to 9), as the double
// nearest to that decimal number, so that a JSON writer that prints the
// shortest text of a double gives at most that many decimals: 29.9, not
// 29.900000000000002. A value that is not finite, or too large to round,
// is returned as it is.
[[nodiscard]] double RoundToDecimals(double value, int decimals);

// The va_list form of Sprintf.
[[nodiscard]] std::string VSprintf(const char* format, va_list args);

}  // namespace common
