// The pages' HTML templates and the assets both servers share.
//
// A template is an asset file (HTML) with named holes, "{{title}}", that
// FillTemplate fills in one pass. The assets are embedded into the binary
// at build time from the module's assets/ folder (cmake/EmbedAssets.cmake);
// nothing is read from disk at run time. Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace web {

// One hole's name and what goes in it, as it is (escape it first where the
// hole is HTML text).
using TemplateValue = std::pair<std::string_view, std::string_view>;

// templ with every "{{name}}" of `values` replaced by its value. What a
// value holds is never searched for holes again, so a "{{" that came from
// the database stays as it is; a hole of a name not in `values`, or a "{{"
// without its "}}", stays as it is too.
[[nodiscard]] std::string FillTemplate(std::string_view templ,
                                       std::initializer_list<TemplateValue> values);

namespace assets {
// base.css: the colours, the type, the header, the cards' titles, the
// tables, the charts and the form fields of the counter's and the plant's
// pages. Each server's own stylesheet follows it in the page.
extern const std::string_view kBaseCss;
}  // namespace assets

}  // namespace web
