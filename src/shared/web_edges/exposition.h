// The Prometheus text exposition format (0.0.4), as the servers' /metrics
// write it: families with their HELP and TYPE lines, samples with labels,
// numbers and label values spelled as the format wants them.
//
// Pure functions and a plain builder; any thread.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Prometheus' float text: integers without a fraction, +Inf/-Inf/NaN spelled out.
[[nodiscard]] std::string ExpositionNumber(double v);

// A label value with \, " and line ends escaped. The bytes are kept as they
// are: a caller with text from outside makes it valid UTF-8 first.
[[nodiscard]] std::string LabelValue(std::string_view text);

// One label of a sample, `name="value"`, the value through LabelValue.
[[nodiscard]] std::string Label(std::string_view name, std::string_view value);

// The exposition text, built family by family. A sample's number is a
// double, as in the format; a count is passed as it is (exact up to 2^53).
class Exposition {
 public:
  // The "# HELP" and "# TYPE" lines of a family; its samples follow.
  void family(const char* name, const char* type, const char* help);
  // One sample line; labels is `name="value",...` without the braces
  // (values through LabelValue), empty for none.
  void sample(const std::string& name, double value, const std::string& labels = "");
  // A family of one sample without labels.
  void single(const char* name, const char* type, const char* help, double value);
  // A family whose samples differ in one label: for each item, in the
  // items' order, a sample labelled `label` with the value labelOf(item)
  // (through LabelValue; text from outside made valid UTF-8 by labelOf) and
  // the number valueOf(item). Without items, the HELP and TYPE lines alone.
  template <typename Items, typename LabelOf, typename ValueOf>
  void byLabel(const char* name, const char* type, const char* help, const char* label,
               const Items& items, LabelOf labelOf, ValueOf valueOf) {
    family(name, type, help);
    for (const auto& item : items) {
      sample(name, static_cast<double>(valueOf(item)), Label(label, labelOf(item)));
    }
  }
  // The text so far; the builder is empty afterwards.
  [[nodiscard]] std::string take();

 private:
  std::string text_;
};

}  // namespace web
