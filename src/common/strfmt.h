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

// The va_list form of Sprintf.
[[nodiscard]] std::string VSprintf(const char* format, va_list args);

}  // namespace common
