// The sign-in pieces of the web servers: the token check, the session
// cookie and its random value, the login form.
//
// A server with a token takes it as "Authorization: Bearer <token>" or, after
// its login form, as a session cookie whose value the server draws at start.
// Pure functions but RandomHex (which reads /dev/urandom); any thread.
#pragma once

#include <string>
#include <string_view>

namespace web {

// True when a and b are the same text; every byte of the longer one is
// looked at, whatever differs first, so the time taken tells nothing.
[[nodiscard]] bool ConstantTimeEquals(std::string_view a, std::string_view b);

// `bytes` random bytes as lowercase hex (from /dev/urandom; from
// std::random_device when it cannot be read).
[[nodiscard]] std::string RandomHex(size_t bytes);

// The value of the cookie `name` in a Cookie header's text; empty when the
// header has none of that name.
[[nodiscard]] std::string CookieValue(std::string_view cookieHeader, std::string_view name);

// The login page's card (HTML): the form that posts the token, as the field
// "token", to /login; with "That token is not right." above it when
// `failed` (after a wrong token).
[[nodiscard]] std::string LoginCard(bool failed);

}  // namespace web
