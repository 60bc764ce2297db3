// Settings declared by the modules that use them, and the one loader that
// reads them from the environment for both programs.
//
// A module declares each of its settings once, as a constexpr Declaration
// (name, kind, default, sensible range, meaning) in its own header; the
// program's loader (config::Load for the counter, plant::Load for
// korvel-plant) reads each one into its field with a Loader, which applies
// the reading rules (parse.h) and the one validation:
//   - unset and empty are the same and give the default;
//   - a value that does not parse gives the default, and is named once on
//     standard error at start ("Setting MIN_OBJECT_PER_BATCH="6O" is not a
//     whole number; using the default 60");
//   - a number outside its sensible range is named too, and used as given;
//     outside its valid range (a setting whose other values cannot mean
//     anything) it gives the default, named likewise.
// The configuration reference (docs/configuration.md, docs/plant.md) is
// checked against the declarations by a test.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

enum class Kind {
  kText,       // taken as it stands
  kWhole,      // an integer
  kDecimal,    // a floating-point number
  kBool,       // true or false
  kTimeOfDay,  // HH:MM
  kChoice,     // one of a few words, in any letter case
};

// What a value outside the range does.
enum class Outside {
  kUseAsGiven,  // named, and used: a sensible range
  kUseDefault,  // named, and the default used: a valid range
};

inline constexpr double kNoLimit = std::numeric_limits<double>::infinity();

struct Declaration {
  std::string_view name;
  Kind kind = Kind::kText;
  // The default as the configuration reference writes it: a value of the
  // kind, "unset" or "empty" (none), or how it is derived
  // ("$OUTPUT_DIR/korvel_counter.db").
  std::string_view defaultText;
  std::string_view meaning;
  // kWhole and kDecimal: the range, inclusive.
  double min = -kNoLimit;
  double max = kNoLimit;
  Outside outside = Outside::kUseAsGiven;
  // kChoice: the words, lower case, separated by "|" ("ltr|rtl|both").
  std::string_view choices;
  // What a malformed value gives when it is not the default (the cutoff's
  // "00:00"); empty: the default.
  std::string_view fallbackText;
};

// The environment as the loader sees it: the value of a name, or nullopt.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment (getenv).
[[nodiscard]] Lookup ProcessEnvironment();
// The names and values of `values` as the environment (for tests and tools).
[[nodiscard]] Lookup LookupIn(std::map<std::string, std::string> values);

// Reads declared settings and gathers the warnings about them. Every read
// names its declaration; the kind of the read must be the declaration's.
class Loader {
 public:
  explicit Loader(Lookup lookup = ProcessEnvironment());

  // The value as it stands, or the default text when unset or empty.
  [[nodiscard]] std::string Text(const Declaration& d);
  [[nodiscard]] int64_t Whole(const Declaration& d);
  // Absent when unset, empty or malformed (a setting whose default is "unset").
  [[nodiscard]] std::optional<int64_t> OptionalWhole(const Declaration& d);
  [[nodiscard]] double Decimal(const Declaration& d);
  [[nodiscard]] bool Bool(const Declaration& d);
  // The text as given when it is a time of day; else the fallback (or default).
  [[nodiscard]] std::string TimeOfDay(const Declaration& d);
  // The value lower-cased; a word that is not a choice is named, and kept
  // (the part that uses it treats it as the default).
  [[nodiscard]] std::string Choice(const Declaration& d);
  // Whether the variable is set to a non-empty value.
  [[nodiscard]] bool IsSet(const Declaration& d) const;

  // One line per malformed or out-of-range value, in the order read.
  [[nodiscard]] const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  std::optional<std::string> raw(const Declaration& d) const;
  void malformed(const Declaration& d, const std::string& value, std::string_view what);
  // Whether a number is used: inside the range, or outside a sensible one
  // (named); outside a valid range it is named and the default used.
  bool keep(const Declaration& d, double value, const std::string& text);

  Lookup lookup_;
  std::vector<std::string> warnings_;
};

// Writes each warning as a line to standard error (the console's stream for
// them); called once at start, before other threads run.
void PrintWarnings(const std::vector<std::string>& warnings);

// A value for a warning line: printable ASCII as it is, every other byte as
// \xNN, so that a control character in the environment shows as text.
[[nodiscard]] std::string Shown(std::string_view value);

}  // namespace settings
