// Escaping of outside text for the places the servers put it: HTML text and
// attributes, CSV fields. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace web {

// &, <, >, " and ' as character references.
[[nodiscard]] std::string HtmlEscape(std::string_view text);

// A CSV field (RFC 4180): as it is, or in double quotes with inner quotes
// doubled when it holds a comma, a quote or a line end.
[[nodiscard]] std::string CsvField(std::string_view text);

// A CSV field of text that came from outside (a camera name, a label): as
// CsvField, and a text that begins with '=', '+', '-', '@', a tab or a
// carriage return, which a spreadsheet would take for a formula, gets a
// leading apostrophe (OWASP's advice for CSV injection).
[[nodiscard]] std::string CsvTextField(std::string_view text);

}  // namespace web
