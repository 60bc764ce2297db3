// The checks and answers that both web servers make at their edge, on
// requests made by hand (the servers' own tests send them over sockets).
#include "shared/web_edges/request_edges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace web {
namespace {

// Records the refusal in the response, as a server's error reply would.
void recordReply(const httplib::Request&, httplib::Response& res, int status,
                 std::string_view reason) {
  // Writes only status and body, so a header seen in a test was set by the function under test.
  res.status = status;
  res.body = std::string(reason);
}

// The address is fixed, so all requests of a test count as one client for the throttle.
httplib::Request requestOf(const char* method, const char* path) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.remote_addr = "127.0.0.9";
  return req;
}

// The table pairs each limit with the value just past it. It also relies on this thread not being
// on a place kept for the health check, which would turn the expected answers into 503.
TEST(RequestEdgesTest, MethodsAndHeadersRefusedBeforeRouting) {
  constexpr RequestEdges kLoginOnly{.maxHeaderBytes = 100, .maxHeaders = 3};
  // The lambda captures nothing, so it converts to the plain function pointer that takesPost is.
  constexpr RequestEdges kWithVerdicts{
      .maxHeaderBytes = 100, .maxHeaders = 3, .takesPost = [](std::string_view path) {
        return path.ends_with("/verdicts");
      }};
  // A header of `valueBytes` bytes counts 1 + valueBytes + 4 ("X: ...\r\n").
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    // A reference into the two constants above, which outlive the table.
    const RequestEdges& edges;
    int headers;
    size_t valueBytes;
    int wantStatus;  // 0: the request goes on
    const char* wantReason;
  } cases[] = {
      {"GET", "GET", "/", kLoginOnly, 1, 10, 0, ""},
      {"HEAD", "HEAD", "/days", kLoginOnly, 1, 10, 0, ""},
      {"the login's POST", "POST", "/login", kLoginOnly, 1, 10, 0, ""},
      {"a POST the server takes", "POST", "/batches/2026-12-20/1/verdicts", kWithVerdicts, 1, 10, 0,
       ""},
      {"a POST to a path the server does not name", "POST", "/batches/2026-12-20/1/verdicts",
       kLoginOnly, 1, 10, 405, "only GET and HEAD are served"},
      {"a POST elsewhere", "POST", "/", kWithVerdicts, 1, 10, 405, "only GET and HEAD are served"},
      {"PUT to the login", "PUT", "/login", kLoginOnly, 1, 10, 405, "only GET and HEAD are served"},
      {"DELETE", "DELETE", "/", kLoginOnly, 1, 10, 405, "only GET and HEAD are served"},
      {"headers of exactly the bytes allowed", "GET", "/", kLoginOnly, 1, 95, 0, ""},
      {"a byte more", "GET", "/", kLoginOnly, 1, 96, 431, "request headers too large"},
      {"as many headers as allowed", "GET", "/", kLoginOnly, 3, 1, 0, ""},
      {"one header more", "GET", "/", kLoginOnly, 4, 1, 431, "request headers too large"},
      {"the method before the headers", "POST", "/", kLoginOnly, 4, 1, 405,
       "only GET and HEAD are served"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req = requestOf(c.method, c.path);
    for (int i = 0; i < c.headers; ++i) {
      // Names run "A", "B", "C" and so on, one byte each. A value of 95 bytes makes 1 + 95 + 4 =
      // 100, just allowed, and 96 makes 101. Four headers of one byte come to 24 bytes, so there
      // only the count refuses.
      req.headers.emplace(std::string(1, static_cast<char>('A' + i)),
                          std::string(c.valueBytes, 'v'));
    }
    httplib::Response res;
    const bool refused = RefusedBeforeRouting(req, res, c.edges, recordReply);
    EXPECT_EQ(refused, c.wantStatus != 0);
    // A new Response has status -1, so this also shows that a request that may go on leaves the
    // status untouched.
    EXPECT_EQ(res.status, c.wantStatus != 0 ? c.wantStatus : -1);
    EXPECT_EQ(res.body, c.wantReason);
    // A header that is not set reads as an empty string; the 431 cases must not carry Allow.
    EXPECT_EQ(res.get_header_value("Allow"), c.wantStatus == 405 ? "GET, HEAD" : "");
  }
}

// Covers which parameters win and that errors of ParseDate and ParseRange come through; the finer
// date rules are left to those functions.
TEST(RequestEdgesTest, DaysOfTheQuery) {
  struct Case {
    const char* name;
    std::multimap<std::string, std::string> params;
    bool ok;
    const char* wantFrom;
    const char* wantTo;
  } cases[] = {
      {"none: the days that end today", {}, true, "2026-12-14", "2026-12-20"},
      {"date=", {{"date", "2026-12-01"}}, true, "2026-12-01", "2026-12-01"},
      {"date= before from= and to=",
       {{"date", "2026-12-01"}, {"from", "2026-11-01"}, {"to", "2026-11-02"}},
       true,
       "2026-12-01",
       "2026-12-01"},
      {"from= and to=",
       {{"from", "2026-11-01"}, {"to", "2026-11-02"}},
       true,
       "2026-11-01",
       "2026-11-02"},
      {"a bad date=", {{"date", "2026-02-30"}}, false, "", ""},
      {"an empty date=", {{"date", ""}}, false, "", ""},
      {"a reversed range", {{"from", "2026-11-02"}, {"to", "2026-11-01"}}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req = requestOf("GET", "/days");
    req.params = c.params;
    // With a fixed today and 7 days, the case without parameters must start at 2026-12-14, as
    // today itself is one of the 7.
    const auto days = DaysOfQuery(req, "2026-12-20", 7);
    // Stops here on a mismatch, since reading a range from a failed result, or an error from a
    // good one, is not allowed.
    ASSERT_EQ(days.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(days->from, c.wantFrom);
      EXPECT_EQ(days->to, c.wantTo);
    } else {
      EXPECT_FALSE(days.error().message.empty());
    }
  }
}

// Walks one client through the whole course: free failures, a hold, the right token, and no hold
// left. Every time is derived from start, so the test never sleeps and does not depend on its own
// speed.
TEST(RequestEdgesTest, GuessingWaitsAndTheRightTokenSignsIn) {
  SignInThrottle signIns;
  const httplib::Request req = requestOf("POST", "/login");
  const auto start = SignInThrottle::Clock::now();
  for (int i = 0; i < SignInThrottle::kFreeFailures; ++i) {
    httplib::Response free;
    // Asked before each failure is recorded, as a server would, so the last free failure is still
    // let through.
    ASSERT_FALSE(RefusedForGuessing(req, free, signIns, start, recordReply)) << i;
    signIns.Failed(req.remote_addr, start);
  }
  signIns.Failed(req.remote_addr, start);  // the first failure past the free ones: 1 s
  httplib::Response held;
  // 100 ms into a hold of 1 s leaves 900 ms, which must be told as 1 s in both the body and the
  // header.
  const auto soon = start + std::chrono::milliseconds(100);
  ASSERT_TRUE(RefusedForGuessing(req, held, signIns, soon, recordReply));
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.body, "too many wrong tokens; try again in 1 s");
  EXPECT_EQ(held.get_header_value("Retry-After"), "1");

  httplib::Response signedIn;
  AnswerSignedIn(req, signedIn, signIns, "korvel_session", "abc123");
  EXPECT_EQ(signedIn.status, 303);
  EXPECT_EQ(signedIn.get_header_value("Location"), "/");
  EXPECT_EQ(signedIn.get_header_value("Set-Cookie"),
            "korvel_session=abc123; HttpOnly; SameSite=Strict; Path=/");
  httplib::Response afterwards;
  // Asked at the same instant that was refused above, so only the forgotten failures, not time
  // gone by, can explain the answer.
  EXPECT_FALSE(RefusedForGuessing(req, afterwards, signIns, soon, recordReply));
}

// The 413 case shows that the status stays as the library set it although the text falls back to
// "bad request".
TEST(RequestEdgesTest, BodilessLibraryErrorsGetTheServersReply) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* wantBody;
  } cases[] = {
      {"no route", 404, "", "not found"},
      {"a request the library could not read", 400, "", "bad request"},
      {"a body too large", 413, "", "bad request"},
      {"an answer with a body stays", 404, "no stored batch #3", "no stored batch #3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const httplib::Request req = requestOf("GET", "/nowhere");
    httplib::Response res;
    // Set by hand to stand for the state in which the library hands over its own error.
    res.status = c.status;
    res.body = c.body;
    AnswerBodilessError(req, res, recordReply);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.wantBody);
  }
}

}  // namespace
}  // namespace web
