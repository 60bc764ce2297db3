/*
 * Copies a template to the output piece by piece, putting values in place of the holes it knows.
 * One position moves forward only, and inserted values go straight to the output, never back into
 * the search.
 */
#include "shared/web_edges/page_template.h"

#include <algorithm>

namespace web {

std::string FillTemplate(std::string_view templ, std::initializer_list<TemplateValue> values) {
  std::string out;
  out.reserve(templ.size());
  size_t at = 0;
  while (at < templ.size()) {
    const size_t open = templ.find("{{", at);
    const size_t close = open == std::string_view::npos ? open : templ.find("}}", open + 2);
    if (close == std::string_view::npos) {
      break;
    }
    out.append(templ.substr(at, open - at));
    const std::string_view name = templ.substr(open + 2, close - open - 2);
    const auto* value = std::find_if(values.begin(), values.end(),
                                     [&](const TemplateValue& v) { return v.first == name; });
    // In "{{nope{{title}}" the name read first is "nope{{title"; stepping over just the "{{" lets
    // the inner hole be found.
    if (value == values.end()) {
      // Not one of ours: the "{{" as it is, and the search goes on after it.
      out.append("{{");
      at = open + 2;
      continue;
    }
    out.append(value->second);
    at = close + 2;
  }
  out.append(templ.substr(std::min(at, templ.size())));
  return out;
}

}  // namespace web
