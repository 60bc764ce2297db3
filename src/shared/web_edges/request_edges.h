// What the web servers check, read and answer of a request at their edge:
// the refusals that come before any route or token (a place kept for the
// health check, a method not served, headers too large), the body of the
// errors the HTTP library answers by itself, the counting days
// that a query names, and the sign-in's answers (a client address that must
// wait after wrong tokens, the session cookie for the right one).
//
// Each server keeps its own answers: it passes the function that writes an
// error as its pages or its JSON do. Functions without state of their own
// (the throttle is the caller's); RefusedBeforeRouting on the worker thread
// that serves the request (it asks the ConnectionGuard about that thread's
// connection), the others on any.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "shared/common/error.h"
#include "shared/web_edges/query.h"
#include "shared/web_edges/sign_in_throttle.h"

namespace web {

// How a server answers with an error: the status and a one-line reason
// (an error page, or {"error": "..."} on its JSON paths).
using ErrorReply = void (*)(const httplib::Request& req, httplib::Response& res, int status,
                            std::string_view reason);

// What a server serves at its edge.
struct RequestEdges {
  size_t maxHeaderBytes = 0;  // all headers' names and values, with ": " and CRLF each
  size_t maxHeaders = 0;
  // The paths besides /login that take a POST; null: /login alone.
  bool (*takesPost)(std::string_view path) = nullptr;
};

// True after answering, by `reply`, a request that goes no further, in
// this order:
//  - 503 "too many connections" for any path but /healthz on a place kept
//    for the health check (ConnectionGuard::HealthOnly);
//  - 405 "only GET and HEAD are served", with "Allow: GET, HEAD", for any
//    method but GET and HEAD, and POST to /login or a path `takesPost` names;
//  - 431 "request headers too large" for more headers, or more bytes of
//    them, than `edges` allows.
// False, with `res` untouched, for a request that may go on.
[[nodiscard]] bool RefusedBeforeRouting(const httplib::Request& req, httplib::Response& res,
                                        const RequestEdges& edges, ErrorReply reply);

// Writes the server's error into an answer that the HTTP library made with
// no body (no route for the path, a request it could not read): "not found"
// for 404, "bad request" for any other status; leaves one with a body as it
// is.
void AnswerBodilessError(const httplib::Request& req, httplib::Response& res, ErrorReply reply);

// The counting days of the query: date= alone, or from= and to= as
// ParseRange takes them (the `defaultDays` days that end `today` when both
// are absent). Fails with the date's or the range's error.
[[nodiscard]] common::Result<DateRange> DaysOfQuery(const httplib::Request& req,
                                                    const std::string& today, int defaultDays);

// True after answering 429 "too many wrong tokens; try again in <n> s", with
// "Retry-After: <n>" (whole seconds, rounded up), to a client address that
// `signIns` still holds back at `now`.
[[nodiscard]] bool RefusedForGuessing(const httplib::Request& req, httplib::Response& res,
                                      const SignInThrottle& signIns,
                                      SignInThrottle::Clock::time_point now, ErrorReply reply);

// Answers a sign-in with the right token: the client address's failures
// forgotten, the session cookie `cookieName`=`sessionID` (HttpOnly,
// SameSite=Strict, for every path) set, and 303 to "/".
void AnswerSignedIn(const httplib::Request& req, httplib::Response& res, SignInThrottle& signIns,
                    std::string_view cookieName, std::string_view sessionID);

}  // namespace web
