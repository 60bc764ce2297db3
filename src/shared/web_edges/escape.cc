/*
 * Escapes text for the two formats it is written into, HTML and CSV. Each function returns a new
 * string and leaves its input alone.
 */
#include "shared/web_edges/escape.h"

namespace web {

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands of the entities written here are not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out = "\"";
  // Inner quotes are doubled: a"b becomes "a""b".
  for (char c : text) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
}

std::string CsvTextField(std::string_view text) {
  // Spreadsheets may take a field with such a first character as a formula; the apostrophe makes
  // it text. =1,2 becomes "'=1,2", quoted for its comma.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    return CsvField("'" + std::string(text));
  }
  return CsvField(text);
}

}  // namespace web
