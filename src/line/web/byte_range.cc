/*
 * Turns a Range header value and a file size into the bytes to send, and words the matching
 * Content-Range text. ResolveByteRange checks the unit and the single-range rule, then hands the
 * text after "=" to oneRange, whose nullopt becomes the whole file. Positions are zero-based and
 * inclusive, while ByteRange carries a length, hence the steps of one between them.
 */
#include "line/web/byte_range.h"

#include <cctype>
#include <limits>
#include <optional>

namespace web {
namespace {

constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Decimal digits (at least one), saturating at kHuge; nullopt for anything else.
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const int d = c - '0';
    // The limit is tested before multiplying, because signed overflow is undefined. Once at kHuge
    // the value stays there, yet later characters are still checked for being digits.
    value = value > (kHuge - d) / 10 ? kHuge : value * 10 + d;
  }
  return value;
}

// Only `a` is lowered, so `b` must already be lower case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) {
      return false;
    }
  }
  return true;
}

// One range ("F-L", "F-", "-N") over a file of `size` bytes; nullopt
// when the text is not one.
std::optional<ByteRange> oneRange(std::string_view range, int64_t size) {
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view firstText = range.substr(0, dash);
  const std::string_view lastText = range.substr(dash + 1);
  const ByteRange unsatisfiable{ByteRange::Kind::kUnsatisfiable};
  if (firstText.empty()) {
    const auto suffix = digits(lastText);
    if (!suffix) {
      return std::nullopt;
    }
    if (*suffix == 0 || size == 0) {
      return unsatisfiable;
    }
    // "-500" over 200 bytes gives length 200 from byte 0; over 2000 bytes, 500 from byte 1500.
    const int64_t length = std::min(*suffix, size);
    return ByteRange{ByteRange::Kind::kPart, size - length, length};
  }
  const auto first = digits(firstText);
  // An open end counts as kHuge, which the clamp below brings down to the last byte.
  const auto last = lastText.empty() ? std::optional<int64_t>(kHuge) : digits(lastText);
  if (!first || !last || *last < *first) {
    return std::nullopt;  // an invalid range: the header is ignored
  }
  if (*first >= size) {
    return unsatisfiable;
  }
  // "500-999" over 800 bytes ends at 799, a length of 300. The check above guarantees at least one
  // byte.
  const int64_t end = std::min(*last, size - 1);
  return ByteRange{ByteRange::Kind::kPart, *first, end - *first + 1};
}

}  // namespace

ByteRange ResolveByteRange(std::string_view range, bool ifRange, int64_t size) {
  const ByteRange whole;
  const size_t eq = range.find('=');
  if (ifRange || eq == std::string_view::npos ||
      !equalsIgnoringCase(trimmed(range.substr(0, eq)), "bytes")) {
    return whole;
  }
  const std::string_view set = trimmed(range.substr(eq + 1));
  if (set.find(',') != std::string_view::npos) {
    return whole;  // several ranges: served whole rather than as multipart
  }
  return oneRange(set, size).value_or(whole);
}

// A kWhole range would also get the "*" form, so callers need to tell it apart first.
std::string ContentRange(const ByteRange& range, int64_t size) {
  if (range.kind == ByteRange::Kind::kPart) {
    return "bytes " + std::to_string(range.first) + "-" +
           std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
  }
  return "bytes */" + std::to_string(size);
}

}  // namespace web
