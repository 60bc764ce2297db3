/*
 * Supports a token login: compares two secrets, draws random hex text, picks one cookie out of a
 * request header and builds the form's HTML. The functions share no state and none calls another.
 */
#include "shared/web_edges/sign_in.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "shared/common/strfmt.h"

namespace web {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  // A length mismatch counts from the start, because the zero padding below would make "a" equal
  // to "a" followed by a zero byte.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  // A short read fails too, and then the whole buffer is drawn from the fallback.
  if (!urandom.read(raw.data(), static_cast<std::streamsize>(bytes))) {
    std::random_device rd;
    for (char& c : raw) {
      c = static_cast<char>(rd());
    }
  }
  std::string hex;
  for (unsigned char c : raw) {
    hex += common::Sprintf("%02x", c);
  }
  return hex;
}

std::string CookieValue(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) {
      end = header.size();
    }
    std::string_view part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') {
      part.remove_prefix(1);
    }
    // For the name "sid", "sid=ab" gives "ab", while "sidx=1" is passed over because position 3
    // holds "x".
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

std::string LoginCard(bool failed) {
  std::string card = "<div class=\"card\"><h2>Sign in</h2>";
  if (failed) {
    card += "<p class=\"bad\">That token is not right.</p>";
  }
  card +=
      "<form method=\"post\" action=\"/login\"><input type=\"password\" name=\"token\" "
      "autocomplete=\"current-password\" placeholder=\"access token\" autofocus> "
      "<button>Sign in</button></form></div>";
  return card;
}

}  // namespace web
