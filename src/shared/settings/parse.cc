/*
 * Turns setting text into values by checking the syntax here and leaving the conversion of numbers
 * to from_chars and strtod. The check comes first because those functions may stop at the first
 * character they can't use, while a setting must be valid to its last character. Failure is an
 * empty optional, except for booleans, where any text but "true" is false.
 */
#include "shared/settings/parse.h"

#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace settings {
namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) {
    // The inner cast keeps a byte above 0x7F from reaching tolower as a negative number, for which
    // it is not defined.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Consumes a run of digits accepted by `accept` starting at pos; returns how many.
template <typename Pred>
size_t skipDigits(std::string_view text, size_t& pos, Pred accept) {
  const size_t start = pos;
  while (pos < text.size() && accept(text[pos])) {
    ++pos;
  }
  return pos - start;
}

// Decimal: digits [. digits] [e|E [sign] digits], at least one mantissa digit.
// Hexadecimal: 0x|0X hexdigits [. hexdigits] p|P [sign] digits (exponent required).
bool isFloatSyntax(std::string_view body) {
  size_t pos = 0;
  // A bare "0x" is not taken as hexadecimal: it is read as the decimal 0 with an x left over, and
  // so fails the last test.
  const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) {
    pos = 2;
  }
  const auto mantissaDigit = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  size_t mantissa = skipDigits(body, pos, mantissaDigit);
  if (pos < body.size() && body[pos] == '.') {
    ++pos;
    // Digits on both sides of the point count together, so "5." and ".5" pass and "." does not.
    mantissa += skipDigits(body, pos, mantissaDigit);
  }
  if (mantissa == 0) {
    return false;
  }
  // In hexadecimal an e is a digit, so the exponent is marked by p: "0x1.8p1" is 1.5 * 2 = 3.
  const bool hasExponent = pos < body.size() && (hex ? (body[pos] == 'p' || body[pos] == 'P')
                                                     : (body[pos] == 'e' || body[pos] == 'E'));
  if (hex && !hasExponent) {
    return false;
  }
  if (hasExponent) {
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) {
      ++pos;
    }
    if (skipDigits(body, pos, isDigit) == 0) {
      return false;
    }
  }
  return pos == body.size();
}

// strtod in the "C" locale, whatever the process locale says.
double parseCLocale(const std::string& text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // In a locale with a decimal comma, plain strtod would stop at the point and read "0.5" as 0.
  // The locale object is made on the first call and kept.
  return strtod_l(text.c_str(), nullptr, cLocale);
}

}  // namespace

std::string LowerCase(std::string text) { return lowerCase(std::move(text)); }

std::optional<int64_t> ParseInt(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  // After the one sign only digits may follow. Without this test "+-5" would lose its plus and
  // from_chars would read -5.
  for (char c : digits) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
  }
  // Parse with the sign attached so that INT64_MIN is in range.
  std::string signedText;
  signedText.reserve(digits.size() + 1);
  // from_chars takes no leading plus, so only a minus is put back.
  if (negative) {
    signedText.push_back('-');
  }
  signedText.append(digits);
  int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // A value past the 64-bit range, such as 9223372036854775808, sets ec.
  if (ec != std::errc() || end != signedText.data() + signedText.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> ParseFloat(const std::string& text) {
  std::string_view body = text;
  bool negative = false;
  bool signed_ = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    signed_ = true;
    body.remove_prefix(1);
  }
  const std::string word = lowerCase(std::string(body));
  if (word == "inf" || word == "infinity") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (word == "nan") {
    if (signed_) {
      return std::nullopt;
    }
    return std::nan("");
  }
  if (!isFloatSyntax(body)) {
    return std::nullopt;
  }
  const double value = parseCLocale(text);
  // The words for infinity have returned above, so an infinite value here comes from a number such
  // as "1e999". One too small for a double is not refused.
  if (std::isinf(value)) {
    return std::nullopt;  // beyond the range of a double
  }
  return value;
}

bool ParseBool(const std::string& text) { return lowerCase(text) == "true"; }

std::optional<int> ParseTimeOfDay(std::string_view text) {
  const size_t colon = text.find(':');
  // These tests put every index used below inside the text; a missing colon (npos) fails the
  // first. "7:05" has its colon at 1 and size 4.
  if ((colon != 1 && colon != 2) || text.size() != colon + 3) {
    return std::nullopt;
  }
  int hour = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!isDigit(text[i])) {
      return std::nullopt;
    }
    hour = hour * 10 + (text[i] - '0');
  }
  if (!isDigit(text[colon + 1]) || !isDigit(text[colon + 2])) {
    return std::nullopt;
  }
  const int minute = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (hour > 23 || minute > 59) {
    return std::nullopt;
  }
  // "7:05" gives 7 * 60 + 5 = 425.
  return hour * 60 + minute;
}

std::optional<int> ParseTwoDigitTimeOfDay(std::string_view text) {
  // At size 5 ParseTimeOfDay accepts the colon only at index 2, which forces a two-digit hour.
  if (text.size() != 5) {
    return std::nullopt;
  }
  return ParseTimeOfDay(text);
}

}  // namespace settings
