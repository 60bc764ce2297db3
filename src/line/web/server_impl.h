// The web server's inside, shared by its sources (internal to the web
// module): Server::Impl with its routes' handlers, and the helpers they
// answer with. web.cc holds the start, the checks before routing, the
// sign-in and the routes; serve_day.cc the pages and API of the counting
// days, the status, the metrics and the live view; serve_evidence.cc a
// stored batch's evidence, its recorded segments and clips, and verdicts.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "line/batchstore/reader.h"
#include "line/batchstore/verdicts.h"
#include "line/evidence/clip.h"
#include "line/evidence/clip_plan.h"
#include "line/evidence/evidence.h"
#include "line/recorder_names/segment_name.h"
#include "line/web/accuracy_page.h"
#include "line/web/api.h"
#include "line/web/batch_page.h"
#include "line/web/byte_range.h"
#include "line/web/metrics.h"
#include "line/web/pages.h"
#include "line/web/shift_view.h"
#include "line/web/web.h"
#include "shared/common/strfmt.h"
#include "shared/web_edges/connection_guard.h"
#include "shared/web_edges/listener.h"
#include "shared/web_edges/query.h"
#include "shared/web_edges/request_edges.h"
#include "shared/web_edges/sign_in.h"
#include "shared/web_edges/sign_in_throttle.h"
#include "shared/web_edges/text.h"

namespace web::server {

using httplib::Request;
using httplib::Response;

// Clients of the live view at a time; the other workers stay free for pages.
inline constexpr int kMaxLiveViewers = 8;
inline constexpr const char* kHtml = "text/html; charset=utf-8";

void replyJSON(Response& res, int status, const std::string& body);
// An error as JSON for the API's paths, as a page for the others.
void replyError(const Request& req, Response& res, int status, std::string_view message);
// The two clocks now, as the status figures take them.
Now now();

// True after answering 500 "database: <cause>" for a read that failed.
template <typename T>
bool answeredFailedRead(const Request& req, Response& res, const common::Result<T>& read) {
  if (read) {
    return false;
  }
  replyError(req, res, 500, "database: " + read.error().message);
  return true;
}

// Answers with a read of the database over counting days: 400 with the
// days' error (a bad date or range), 500 "database: <cause>" when the read
// fails, or what `render` makes of the days and the rows read.
template <typename Read, typename Render>
void answerRead(const Request& req, Response& res, const common::Result<DateRange>& days, Read read,
                Render render) {
  if (!days) {
    replyError(req, res, 400, days.error().message);
    return;
  }
  const auto rows = read(*days);
  if (answeredFailedRead(req, res, rows)) {
    return;
  }
  render(*days, *rows);
}
inline DateRange oneDay(const std::string& date) { return DateRange{date, date}; }

// The counting day of the path ("/days/<date>", "/batches/<date>/<n>").
common::Result<DateRange> dayFromPath(const Request& req);

// A counting day's totals and its batches, as the dashboard shows them.
struct DayView {
  std::vector<DayRow> days;
  std::vector<BatchRow> batches;
};

}  // namespace web::server

namespace web {

using server::DayView;
using server::Request;
using server::Response;

struct Server::Impl {
  Impl(const Settings& s, const status::Board& b, const batchstore::Store& st,
       std::unique_ptr<batchstore::Reader> h, std::unique_ptr<batchstore::Reader> e)
      : settings(s),
        board(b),
        store(st),
        history(std::move(h)),
        evidence(std::move(e)),
        live(s.liveEveryN, server::kMaxLiveViewers),
        sessionID(RandomHex(32)),
        currentShift(*history, s.plan) {}

  // The start, in this order: the server's limits, headers, checks and
  // routes; then the listener (Server::Start).
  void configure();

  using Handler = void (Impl::*)(const Request&, Response&);
  struct GetRoute {
    std::regex pattern;
    Handler handler;
    std::vector<std::string_view> parameters;  // the query's names it takes
  };
  // Runs the route's handler once its query's parameters passed
  // ParseParameters (400 otherwise).
  void serve(const GetRoute& route, const Request& req, Response& res);
  // The routes, registered with the library; the GET routes are also kept
  // here for serveIgnoringRange.
  void routes();
  // Answers a GET or HEAD request whose Range header the library could not
  // read (it answers 416 before any route runs) as any other: the segment
  // route reads the header by HTTP's rules, the others ignore it. 400 for
  // other methods, whose body has not been read.
  void serveIgnoringRange(const Request& req, Response& res);
  // How the request stands with the token: it carries the token or the
  // session (or none is asked for), carries none, or a wrong Bearer token.
  enum class Access { kGranted, kMissing, kWrong };
  Access access(const Request& req) const;
  // Whether the request may go on; otherwise it has been answered: 401, or
  // 429 while its address must wait after failed sign-ins.
  bool authorized(const Request& req, Response& res);
  httplib::Server::HandlerResponse preRouting(const Request& req, Response& res);

  // ---- What the handlers read ----
  // The counting days of the query: date=, or from= and to= (the
  // `defaultDays` days that end today when both are absent).
  common::Result<DateRange> rangeFromQuery(const Request& req, int defaultDays) const;
  std::string today() const { return board.Latest()->countingDate; }
  auto readDays() {
    return [this](const DateRange& r) { return history->Days(r.from, r.to); };
  }
  auto readBatches() {
    return [this](const DateRange& r) { return history->Batches(r.from, r.to); };
  }
  // The status API's JSON of `s` with the day's totals, the shift against
  // the plan (when one is set) and the accuracy alert (with a watch); the
  // read's error when the shift's crossings cannot be read.
  common::Result<nlohmann::ordered_json> statusJSON(const status::Snapshot& s, const DayRow& today,
                                                    Now at);
  // The day's totals and batches, as the dashboard shows them.
  common::Result<DayView> readDay(const DateRange& day);
  // Answers with the stored batch of the path's date and number: 400 for a
  // bad date, 500 for a failed read, 404 when there is no such batch, or
  // what `render` makes of it.
  template <typename Render>
  void answerBatch(const Request& req, Response& res, Render render);
  std::vector<CrossingVideo> crossingVideos(const batchstore::BatchEvidence& b) const;
  evidence::SegmentLookup segmentLookup();
  // The path of a segment file that this service recorded and may serve;
  // nullopt after a 404, 410 (deleted by retention) or 500.
  // `dir`: OUTPUT_DIR, or its raw footage folder (the same names).
  std::optional<std::string> servedSegmentPath(const Request& req, Response& res,
                                               const std::string& name, const std::string& dir);

  // ---- The handlers, one for each route ----
  void dashboard(const Request& req, Response& res);
  void todayFragment(const Request& req, Response& res);
  void daysPage(const Request& req, Response& res);
  void dayPage(const Request& req, Response& res);
  void login(const Request& req, Response& res);
  void status(const Request& req, Response& res);
  void batchesJSON(const Request& req, Response& res);
  void batchesCSV(const Request& req, Response& res);
  void daysJSON(const Request& req, Response& res);
  void metrics(const Request& req, Response& res);
  void healthz(const Request& req, Response& res);
  void setupPage(const Request& req, Response& res);
  void takeReference(const Request& req, Response& res);
  void batchPage(const Request& req, Response& res);
  void batchJSON(const Request& req, Response& res);
  void batchClip(const Request& req, Response& res);
  void recordVerdict(const Request& req, Response& res);
  void accuracyPage(const Request& req, Response& res);
  void accuracyJSON(const Request& req, Response& res);
  // The accuracy report of the query's days (from= and to=, the last 30
  // by default).
  template <typename Render>
  void answerAccuracy(const Request& req, Response& res, Render render);
  void segmentFile(const Request& req, Response& res);
  void liveJPEG(const Request& req, Response& res);
  void liveMJPEG(const Request& req, Response& res);

  const Settings settings;
  const status::Board& board;
  const batchstore::Store& store;
  std::unique_ptr<batchstore::Reader> history;
  std::unique_ptr<batchstore::Reader> evidence;
  std::unique_ptr<batchstore::VerdictWriter> verdicts;
  LiveView live;
  const std::string sessionID;  // the login cookie's value; new at every start
  ClientStats stats;
  SignInThrottle signIns;
  httplib::Server http;
  std::vector<std::shared_ptr<const GetRoute>> getRoutes;
  CurrentShiftReader currentShift;     // the status API's shift, over `history`
  std::unique_ptr<Listener> listener;  // once started
  bool stopped = false;
};

}  // namespace web
