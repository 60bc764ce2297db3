// What the web servers check and read of a request before its handler: the
// refusals that come before any route or token (a place kept for the health
// check, a method not served, headers too large) and the counting days that
// a query names.
//
// Each server keeps its own answers: it passes the function that writes an
// error as its pages or its JSON do. Functions without state of their own;
// RefusedBeforeRouting on the worker thread that serves the request (it asks
// the ConnectionGuard about that thread's connection), DaysOfQuery on any.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "web/query.h"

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

// The counting days of the query: date= alone, or from= and to= as
// ParseRange takes them (the `defaultDays` days that end `today` when both
// are absent). Fails with the date's or the range's error.
[[nodiscard]] common::Result<DateRange> DaysOfQuery(const httplib::Request& req,
                                                    const std::string& today, int defaultDays);

}  // namespace web
