// The web page's settings.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace web::declared {

using settings::Declaration;
using settings::Kind;

inline constexpr Declaration kHTTPListen{
    .name = "HTTP_LISTEN",
    .defaultText = "unset",
    .meaning = "address of the web page, API and metrics, host:port; unset: no web page"};
inline constexpr Declaration kHTTPToken{
    .name = "HTTP_TOKEN",
    .defaultText = "unset",
    .meaning = "token that every page and API call but /healthz needs (never printed)"};
inline constexpr Declaration kHTTPStayAfterEnd{
    .name = "HTTP_STAY_AFTER_END",
    .kind = Kind::kBool,
    .defaultText = "false",
    .meaning = "keep the web page up after the source has ended, until SIGINT/SIGTERM"};

inline constexpr const Declaration* kAll[] = {&kHTTPListen, &kHTTPToken, &kHTTPStayAfterEnd};

}  // namespace web::declared
