// printf-style formatting into a std::string.
#pragma once

#include <cstdarg>
#include <string>

namespace common {

// Formats like snprintf and returns the whole text, however long.
[[nodiscard]] std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The va_list form of Sprintf.
[[nodiscard]] std::string VSprintf(const char* format, va_list args);

}  // namespace common
