/*
 * Answers what can be settled about a request without its route, and the sign-in's outcomes.
 * Functions that refuse write the whole answer through the caller's reply and return true, after
 * which the caller must stop; false means nothing was written. For a sign-in, RefusedForGuessing
 * comes before the token is looked at and AnswerSignedIn after it proved right, both keyed by the
 * same remote address.
 */
#include "shared/web_edges/request_edges.h"

#include <chrono>
#include <string>

#include "shared/web_edges/connection_guard.h"

namespace web {
namespace {

bool methodServed(const httplib::Request& req, const RequestEdges& edges) {
  if (req.method == "GET" || req.method == "HEAD") {
    return true;
  }
  return req.method == "POST" &&
         (req.path == "/login" || (edges.takesPost != nullptr && edges.takesPost(req.path)));
}

// A header sent several times counts each time. Sizes equal to the limits pass.
bool headersTooLarge(const httplib::Request& req, const RequestEdges& edges) {
  size_t headerBytes = 0;
  for (const auto& [name, value] : req.headers) {
    headerBytes += name.size() + value.size() + 4;
  }
  return headerBytes > edges.maxHeaderBytes || req.headers.size() > edges.maxHeaders;
}

}  // namespace

bool RefusedBeforeRouting(const httplib::Request& req, httplib::Response& res,
                          const RequestEdges& edges, ErrorReply reply) {
  // Comes first, so that a place kept for the health check is not spent on other answers.
  if (ConnectionGuard::HealthOnly() && req.path != "/healthz") {
    reply(req, res, 503, "too many connections");
    return true;
  }
  if (!methodServed(req, edges)) {
    res.set_header("Allow", "GET, HEAD");
    reply(req, res, 405, "only GET and HEAD are served");
    return true;
  }
  if (headersTooLarge(req, edges)) {
    reply(req, res, 431, "request headers too large");
    return true;
  }
  return false;
}

void AnswerBodilessError(const httplib::Request& req, httplib::Response& res, ErrorReply reply) {
  if (res.body.empty()) {
    reply(req, res, res.status, res.status == 404 ? "not found" : "bad request");
  }
}

common::Result<DateRange> DaysOfQuery(const httplib::Request& req, const std::string& today,
                                      int defaultDays) {
  // A date= that is present decides alone, even when empty: it then fails in ParseDate, and from=
  // and to= are not read.
  if (req.has_param("date")) {
    auto date = ParseDate(req.get_param_value("date"));
    if (!date) {
      return std::unexpected(date.error());
    }
    return DateRange{*date, *date};
  }
  // An absent parameter reads as an empty string, which ParseRange takes as not given.
  return ParseRange(req.get_param_value("from"), req.get_param_value("to"), today, defaultDays);
}

bool RefusedForGuessing(const httplib::Request& req, httplib::Response& res,
                        const SignInThrottle& signIns, SignInThrottle::Clock::time_point now,
                        ErrorReply reply) {
  const auto wait = signIns.Wait(req.remote_addr, now);
  if (wait <= SignInThrottle::Clock::duration::zero()) {
    return false;
  }
  // Rounded up, so that a client who waits as told is not early: 900 ms left becomes 1, where
  // truncation would say 0.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  res.set_header("Retry-After", std::to_string(seconds));
  reply(req, res, 429, "too many wrong tokens; try again in " + std::to_string(seconds) + " s");
  return true;
}

void AnswerSignedIn(const httplib::Request& req, httplib::Response& res, SignInThrottle& signIns,
                    std::string_view cookieName, std::string_view sessionID) {
  signIns.Succeeded(req.remote_addr);
  res.set_header("Set-Cookie", std::string(cookieName) + "=" + std::string(sessionID) +
                                   "; HttpOnly; SameSite=Strict; Path=/");
  // 303 makes the browser fetch "/" with GET, so reloading the page does not send the token again.
  res.set_redirect("/", 303);
}

}  // namespace web
