// Text from the settings or the database made fit for the API and the
// metrics, whatever its bytes.
//
// A camera name or label is stored and compared as the bytes it was given;
// JSON and the Prometheus text format need UTF-8, so what they show replaces
// every byte that is not part of a valid UTF-8 sequence with U+FFFD (the
// stored value stays as it is). Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace web {

// text with every byte that is not part of a valid UTF-8 sequence (a stray
// continuation byte, a Latin-1 letter, a truncated or overlong sequence, a
// surrogate, a code point past U+10FFFF) replaced by U+FFFD, one for each
// such byte; valid text comes back unchanged.
[[nodiscard]] std::string ValidUTF8(std::string_view text);

// json as compact text and a line end, with the strings' invalid UTF-8
// replaced by U+FFFD (never throws for it).
[[nodiscard]] std::string JSONText(const nlohmann::ordered_json& json);

}  // namespace web
