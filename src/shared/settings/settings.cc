/*
 * Reads settings by name through a lookup function and turns each into a typed value, as its
 * Declaration lays down. The lookup wraps either the process environment or a map, so the same
 * Loader runs on both. A read fetches the raw text, parses or checks it by kind and tests numbers
 * against their limits. Bad text does not end the load: it adds a line to warnings_, and the read
 * still returns something for the caller to go on with. Each reader asserts that the declaration
 * is of its own kind.
 */
#include "shared/settings/settings.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "shared/common/strfmt.h"
#include "shared/settings/parse.h"

namespace settings {
namespace {

using common::Sprintf;

// A number as the warnings and the reference write it: "60", "0.3", "1e+09".
std::string numberText(double value) { return Sprintf("%.10g", value); }

// "outside 0 to 51", "below 1", "above 100"; with `sensible`, "outside its
// sensible range 0 to 1", "below its sensible minimum 0".
std::string outsideText(const Declaration& d, bool sensible) {
  if (d.max == kNoLimit) {
    return (sensible ? "below its sensible minimum " : "below ") + numberText(d.min);
  }
  if (d.min == -kNoLimit) {
    return (sensible ? "above its sensible maximum " : "above ") + numberText(d.max);
  }
  return (sensible ? "outside its sensible range " : "outside ") + numberText(d.min) + " to " +
         numberText(d.max);
}

// "the default 60", or "00:00" where a malformed value gives something else.
std::string fallbackText(const Declaration& d) {
  if (!d.fallbackText.empty()) {
    return std::string(d.fallbackText);
  }
  return "the default " + std::string(d.defaultText);
}

std::string choicesText(std::string_view choices) {
  std::string text;
  for (char c : choices) {
    // "a|b|c" becomes "a, b, c".
    text += c == '|' ? std::string(", ") : std::string(1, c);
  }
  return text;
}

bool isChoice(std::string_view choices, std::string_view word) {
  size_t at = 0;
  while (at <= choices.size()) {
    // Without a further bar the word runs to the end, and the step past it ends the loop. For
    // "on|off" at takes the values 0, 3 and 7. Whole words are compared, so "o" does not match.
    const size_t bar = std::min(choices.find('|', at), choices.size());
    if (choices.substr(at, bar - at) == word) {
      return true;
    }
    at = bar + 1;
  }
  return false;
}

}  // namespace

Lookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating NUL, which a string_view does not promise, hence the copy of the
    // name. The value is copied too, as a later change of the environment may overwrite what
    // getenv points to.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

Lookup LookupIn(std::map<std::string, std::string> values) {
  // The map moves into the returned function, which then owns the values and does not depend on
  // the caller's map.
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

std::string Shown(std::string_view value) {
  std::string text;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so that a typed \x0a (shown as \x5cx0a) can be told from a
    // real line break (shown as \x0a). Unlike common::EscapeBytes, this leaves the double quote as
    // it is.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      text += c;
    } else {
      text += Sprintf("\\x%02x", byte);
    }
  }
  return text;
}

Loader::Loader(Lookup lookup) : lookup_(std::move(lookup)) {}

std::optional<std::string> Loader::raw(const Declaration& d) const {
  std::optional<std::string> value = lookup_(d.name);
  // A variable set to nothing counts as not set: IsSet is false and the readers fall back without
  // a warning.
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

bool Loader::IsSet(const Declaration& d) const { return raw(d).has_value(); }

void Loader::malformed(const Declaration& d, const std::string& value, std::string_view what) {
  // A setting without a default stays unset.
  const std::string outcome = d.defaultText == "unset" && d.fallbackText.empty()
                                  ? "it stays unset"
                                  : "using " + fallbackText(d);
  warnings_.push_back(Sprintf("Setting %s=\"%s\" is not %s; %s", std::string(d.name).c_str(),
                              Shown(value).c_str(), std::string(what).c_str(), outcome.c_str()));
}

// Tells the caller whether to use the value, and adds a warning whenever it lies outside the
// limits. Both limits are themselves allowed. NaN fails every comparison, so it counts as outside
// whatever the limits are.
bool Loader::keep(const Declaration& d, double value, const std::string& text) {
  if (value >= d.min && value <= d.max) {
    return true;
  }
  // This policy makes the limits binding: with 0 to 51, a value of 60 is refused and the caller
  // takes its fallback. Otherwise they are only a sensible range, and 60 is used after a warning.
  if (d.outside == Outside::kUseDefault) {
    warnings_.push_back(Sprintf("Setting %s=%s is %s; using the default %s",
                                std::string(d.name).c_str(), Shown(text).c_str(),
                                outsideText(d, false).c_str(), std::string(d.defaultText).c_str()));
    return false;
  }
  warnings_.push_back(Sprintf("Setting %s=%s is %s; using it as given", std::string(d.name).c_str(),
                              Shown(text).c_str(), outsideText(d, true).c_str()));
  return true;
}

std::string Loader::Text(const Declaration& d) {
  assert(d.kind == Kind::kText);
  // In a declaration these two words stand for no text. Given as a value, they are returned like
  // any other text.
  const bool none = d.defaultText == "unset" || d.defaultText == "empty";
  return raw(d).value_or(none ? "" : std::string(d.defaultText));
}

int64_t Loader::Whole(const Declaration& d) {
  assert(d.kind == Kind::kWhole);
  // A default that is not a number, such as "unset", gives 0 here; OptionalWhole keeps that case
  // apart.
  const int64_t fallback = ParseInt(std::string(d.defaultText)).value_or(0);
  const std::optional<std::string> text = raw(d);
  if (!text) {
    return fallback;
  }
  const std::optional<int64_t> value = ParseInt(*text);
  if (!value) {
    malformed(d, *text, "a whole number");
    return fallback;
  }
  // Only the comparison uses the double, which may round beyond 2^53; the integer returned is
  // exact.
  return keep(d, static_cast<double>(*value), *text) ? *value : fallback;
}

// The default plays no part in the result: nullopt stands for a setting that is not set, is
// malformed or was refused by keep. The last two leave a warning, the first does not.
std::optional<int64_t> Loader::OptionalWhole(const Declaration& d) {
  assert(d.kind == Kind::kWhole);
  const std::optional<std::string> text = raw(d);
  if (!text) {
    return std::nullopt;
  }
  const std::optional<int64_t> value = ParseInt(*text);
  if (!value) {
    malformed(d, *text, "a whole number");
    return std::nullopt;
  }
  return keep(d, static_cast<double>(*value), *text) ? value : std::nullopt;
}

double Loader::Decimal(const Declaration& d) {
  assert(d.kind == Kind::kDecimal);
  const double fallback = ParseFloat(std::string(d.defaultText)).value_or(0);
  const std::optional<std::string> text = raw(d);
  if (!text) {
    return fallback;
  }
  const std::optional<double> value = ParseFloat(*text);
  if (!value) {
    malformed(d, *text, "a decimal number");
    return fallback;
  }
  // ParseFloat accepts NaN and infinities, so they get this far and the limits decide on them.
  return keep(d, *value, *text) ? *value : fallback;
}

bool Loader::Bool(const Declaration& d) {
  assert(d.kind == Kind::kBool);
  const std::optional<std::string> text = raw(d);
  if (!text) {
    return ParseBool(std::string(d.defaultText));
  }
  const std::string word = LowerCase(*text);
  // ParseBool would read any other word as false, so the word is checked first: "yes" gives a
  // warning and the default, not a silent false.
  if (word != "true" && word != "false") {
    malformed(d, *text, "true or false");
    return ParseBool(std::string(d.defaultText));
  }
  return word == "true";
}

std::string Loader::TimeOfDay(const Declaration& d) {
  assert(d.kind == Kind::kTimeOfDay);
  const std::optional<std::string> text = raw(d);
  if (!text) {
    return std::string(d.defaultText);
  }
  // The minutes are dropped; the parse serves only to warn early, while the text itself is passed
  // on.
  if (!ParseTimeOfDay(*text)) {
    malformed(d, *text, "a time of day (HH:MM)");
  }
  // As given: the part that uses it reads a malformed time as its fallback.
  return *text;
}

std::string Loader::Choice(const Declaration& d) {
  assert(d.kind == Kind::kChoice);
  const std::optional<std::string> text = raw(d);
  if (!text) {
    return std::string(d.defaultText);
  }
  std::string word = LowerCase(*text);
  // The comparison is exact and the word is already in lower case, so choices must be declared in
  // lower case to match.
  if (!isChoice(d.choices, word)) {
    malformed(d, *text, "one of " + choicesText(d.choices));
  }
  return word;
}

void PrintWarnings(const std::vector<std::string>& warnings) {
  for (const std::string& line : warnings) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  // One flush after the last line, in case stderr has been given a buffer.
  std::fflush(stderr);
}

}  // namespace settings
