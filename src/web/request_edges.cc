/*
 * Turns away requests at the edge of a web server and reads the counting days that a query names.
 * RefusedBeforeRouting runs its checks in a fixed order and stops at the first that answers, so
 * `reply` is called at most once and a caller that gets true has nothing left to send. DaysOfQuery
 * leaves the judging of dates to ParseDate and ParseRange.
 */
#include "web/request_edges.h"

#include "web/connection_guard.h"

namespace web {
namespace {

bool methodServed(const httplib::Request& req, const RequestEdges& edges) {
  if (req.method == "GET" || req.method == "HEAD") {
    return true;
  }
  return req.method == "POST" &&
         (req.path == "/login" || (edges.takesPost != nullptr && edges.takesPost(req.path)));
}

bool headersTooLarge(const httplib::Request& req, const RequestEdges& edges) {
  size_t headerBytes = 0;
  for (const auto& [name, value] : req.headers) {
    // "Host: a" counts as 4 + 1 + 4 = 9 bytes.
    headerBytes += name.size() + value.size() + 4;
  }
  return headerBytes > edges.maxHeaderBytes || req.headers.size() > edges.maxHeaders;
}

}  // namespace

bool RefusedBeforeRouting(const httplib::Request& req, httplib::Response& res,
                          const RequestEdges& edges, ErrorReply reply) {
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

common::Result<DateRange> DaysOfQuery(const httplib::Request& req, const std::string& today,
                                      int defaultDays) {
  // A date= wins: from= and to= are then not looked at.
  if (req.has_param("date")) {
    auto date = ParseDate(req.get_param_value("date"));
    if (!date) {
      return std::unexpected(date.error());
    }
    return DateRange{*date, *date};
  }
  return ParseRange(req.get_param_value("from"), req.get_param_value("to"), today, defaultDays);
}

}  // namespace web
