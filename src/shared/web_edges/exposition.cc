/*
 * Builds metrics text by appending to one string. A family writes its two comment lines, and the
 * samples that follow add lines under the same name, so callers finish one family before they
 * begin the next. Numbers pass through ExpositionNumber on the way in, while labels must arrive
 * already escaped, as Label makes them.
 */
#include "shared/web_edges/exposition.h"

#include <cmath>

#include "shared/common/strfmt.h"

namespace web {

std::string ExpositionNumber(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  // 17 significant digits bring a double back exactly: 3 prints as "3", 0.1 as
  // "0.10000000000000001".
  return common::Sprintf("%.17g", v);
}

std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Label(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  out += LabelValue(value);
  out += '"';
  return out;
}

void Exposition::family(const char* name, const char* type, const char* help) {
  text_ += common::Sprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void Exposition::sample(const std::string& name, double value, const std::string& labels) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    text_ += labels;
    text_ += '}';
  }
  text_ += ' ';
  text_ += ExpositionNumber(value);
  text_ += '\n';
}

void Exposition::single(const char* name, const char* type, const char* help, double value) {
  family(name, type, help);
  sample(name, value);
}

std::string Exposition::take() { return std::move(text_); }

}  // namespace web
