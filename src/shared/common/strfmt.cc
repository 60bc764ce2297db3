/*
 * Text and number helpers that keep no state between calls. Formatting runs vsnprintf twice, first
 * to measure and then to write, so no result is cut at a fixed buffer size.
 */
#include "shared/common/strfmt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace common {

double RoundToDecimals(double value, int decimals) {
  decimals = std::clamp(decimals, 0, 9);
  // 10^decimals is exact, and so is the rounded multiple below 2^53; the one
  // division then gives the double nearest to the decimal number.
  const double scale = std::pow(10.0, decimals);
  const double scaled = value * scale;
  // From 2^52 on a double has no fraction bits, so nothing is left to round. NaN, infinities and a
  // product that overflowed leave here too.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 0x1p52) {
    return value;
  }
  const double rounded = std::round(scaled) / scale;
  return rounded == 0 ? 0.0 : rounded;  // no "-0.0"
}

std::string VSprintf(const char* format, va_list args) {
  va_list measure;
  // Measuring uses up its va_list, so it gets a copy and args stays fresh for the second call.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) {
    return {};
  }
  std::string text(static_cast<size_t>(length), '\0');
  // The extra byte is the terminating NUL, which lands on the string's own terminator.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  return text;
}

std::string EscapeBytes(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

int JsonNestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // With limit 2, "[[[[" stops at the third bracket and returns 3: a result above limit says
      // too deep, not how deep.
      if (deepest > limit) {
        break;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace common
