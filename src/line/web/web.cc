#include "line/web/web.h"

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
#include "shared/common/strfmt.h"
#include "shared/web_edges/connection_guard.h"
#include "shared/web_edges/listener.h"
#include "shared/web_edges/query.h"
#include "shared/web_edges/request_edges.h"
#include "shared/web_edges/sign_in.h"
#include "shared/web_edges/sign_in_throttle.h"
#include "shared/web_edges/text.h"

namespace web {
namespace {

using common::Sprintf;
using httplib::Request;
using httplib::Response;

// Clients of the live view at a time; the other workers stay free for pages.
constexpr int kMaxLiveViewers = 8;
// 64 open connections, 8 of them from one address; 2 more places for a
// health check while the 64 are taken.
constexpr ConnectionGuard::Limits kLimits{.workers = 16,
                                          .maxConnections = 64,
                                          .perAddress = 8,
                                          .healthSlots = 2,
                                          .requestTimeout = std::chrono::seconds(10),
                                          .healthRequestTimeout = std::chrono::seconds(2)};
constexpr time_t kReadTimeoutSec = 5;    // one read of a request
constexpr time_t kWriteTimeoutSec = 10;  // one write of a response: a stalled viewer is dropped
// The login form's and a verdict's (a 2000-byte note percent-encoded
// takes up to 6000); larger bodies are refused with 413.
constexpr size_t kMaxBodyBytes = 16 * 1024;
constexpr auto kLiveFrameWait = std::chrono::seconds(3);
constexpr const char* kSessionCookie = "korvel_session";
constexpr const char* kHtml = "text/html; charset=utf-8";

std::string cookieValue(const Request& req, std::string_view name) {
  return CookieValue(req.get_header_value("Cookie"), name);
}

bool wantsJSON(const std::string& path) {
  return path.starts_with("/api/") || path == "/metrics" || path == "/healthz" ||
         path.starts_with("/live.") || path.starts_with("/fragments/") ||
         path.starts_with("/segments/");
}

void replyJSON(Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

void replyError(const Request& req, Response& res, int status, std::string_view message) {
  res.status = status;
  if (wantsJSON(req.path)) {
    res.set_content(ErrorJSON(message), "application/json");
  } else {
    res.set_content(ErrorPage(status, message), kHtml);
  }
}

// A supervisor's verdict on a batch, the one POST besides the login form's.
bool isVerdictPath(std::string_view path) { return path.ends_with("/verdicts"); }

// GET and HEAD, the login's and the verdicts' POST; at most 16 KiB in 64
// headers.
constexpr RequestEdges kEdges{
    .maxHeaderBytes = 16 * 1024, .maxHeaders = 64, .takesPost = isVerdictPath};

// The query string of the request's target, without the "?"; empty when none.
std::string_view queryOf(const Request& req) {
  const size_t mark = req.target.find('?');
  return mark == std::string::npos ? std::string_view()
                                   : std::string_view(req.target).substr(mark + 1);
}

Now now() { return Now{common::Clock::now(), std::chrono::steady_clock::now()}; }

constexpr size_t kSegmentChunkBytes = 256 * 1024;
constexpr const char* kNotOurSegment = "not a segment of this service";
// The counting days shown when the query names none: the last 30 on the
// days' page and API, today in the batches' API.
constexpr int kDaysShown = 30;
constexpr int kBatchDaysShown = 1;
// The accuracy page's and API's days when the query names none.
constexpr int kAccuracyDaysShown = 30;

// A whole number of at most 12 digits with an optional sign; nullopt for
// any other text.
std::optional<int64_t> wholeNumber(const std::string& text) {
  size_t i = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
  if (i == text.size() || text.size() - i > 12) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return text.starts_with('-') ? -value : value;
}

// True when the request comes from a page of this server: its Origin (or,
// without one, its Referer) names the scheme-less Host it was sent to. A
// request that names neither is not taken as same-origin.
bool sameOrigin(const Request& req) {
  const std::string host = req.get_header_value("Host");
  if (host.empty()) {
    return false;
  }
  const std::string self = "http://" + host;
  if (req.has_header("Origin")) {
    return req.get_header_value("Origin") == self;
  }
  const std::string referer = req.get_header_value("Referer");
  return referer == self || referer.starts_with(self + "/");
}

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

DateRange oneDay(const std::string& date) { return DateRange{date, date}; }

// The counting day of the path ("/days/<date>", "/batches/<date>/<n>").
common::Result<DateRange> dayFromPath(const Request& req) {
  auto date = ParseDate(req.matches[1].str());
  if (!date) {
    return std::unexpected(date.error());
  }
  return oneDay(*date);
}

// A counting day's totals and its batches, as the dashboard shows them.
struct DayView {
  std::vector<DayRow> days;
  std::vector<BatchRow> batches;
};

// An open file, closed when the last holder lets go.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() { close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  const int fd;
};

// A file opened for serving, and its size as it is now: the segment being
// recorded grows, and a later request sees more of it.
struct ServedFile {
  std::shared_ptr<OpenFile> file;
  off_t size = 0;
};

// The regular file at `path`, not through a symbolic link; nullopt when it
// cannot be opened as one.
std::optional<ServedFile> openRegularFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) {
      close(fd);
    }
    return std::nullopt;
  }
  return ServedFile{std::make_shared<OpenFile>(fd), st.st_size};
}

// The file, or the one byte range of it that the request asks for (see
// byte_range.h: several ranges, another unit or a range that does not parse
// get the whole file).
void sendFile(const Request& req, Response& res, const ServedFile& served) {
  res.set_header("Accept-Ranges", "bytes");
  const int64_t size = served.size;
  const ByteRange range =
      ResolveByteRange(req.get_header_value("Range"), req.has_header("If-Range"), size);
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    res.set_header("Content-Range", ContentRange(range, size));
    replyError(req, res, 416, "range not satisfiable");
    return;
  }
  int64_t first = 0;
  int64_t length = size;
  if (range.kind == ByteRange::Kind::kPart) {
    first = range.first;
    length = range.length;
    res.status = 206;
    res.set_header("Content-Range", ContentRange(range, size));
  }
  res.set_content_provider(
      static_cast<size_t>(length), "video/mp4",
      [file = served.file, first](size_t offset, size_t wanted, httplib::DataSink& sink) {
        std::vector<char> buffer(std::min(wanted, kSegmentChunkBytes));
        const ssize_t n = pread(file->fd, buffer.data(), buffer.size(),
                                static_cast<off_t>(first + static_cast<int64_t>(offset)));
        if (n <= 0) {
          return false;
        }
        return sink.write(buffer.data(), static_cast<size_t>(n));
      });
}

// ?crossing=<track id> asks for one crossing's clip; without it, the batch's.
evidence::ClipChoice clipChoice(const Request& req) {
  evidence::ClipChoice choice;
  if (req.has_param("crossing")) {
    choice.track = req.get_param_value("crossing");
  }
  return choice;
}

// The clip as an MP4 download, written while it is sent.
void sendClip(Response& res, evidence::ClipPlan plan) {
  res.set_header("Content-Disposition", "attachment; filename=\"" + plan.name + ".mp4\"");
  if (plan.missing > 0) {
    res.set_header("X-Korvel-Missing-Segments", std::to_string(plan.missing));
  }
  res.set_chunked_content_provider(
      "video/mp4", [parts = std::move(plan.parts)](size_t, httplib::DataSink& sink) {
        auto clip = evidence::WriteClip(parts, [&sink](const uint8_t* data, size_t size) {
          return sink.write(reinterpret_cast<const char*>(data), size);
        });
        if (!clip) {
          return false;  // the transfer breaks off: the client sees an incomplete file
        }
        sink.done();
        return true;
      });
}

}  // namespace

struct Server::Impl {
  Impl(const Settings& s, const status::Board& b, const batchstore::Store& st,
       std::unique_ptr<batchstore::Reader> h, std::unique_ptr<batchstore::Reader> e)
      : settings(s),
        board(b),
        store(st),
        history(std::move(h)),
        evidence(std::move(e)),
        live(s.liveEveryN, kMaxLiveViewers),
        sessionID(RandomHex(32)) {}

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
  std::unique_ptr<Listener> listener;  // once started
  bool stopped = false;
};

Server::Impl::Access Server::Impl::access(const Request& req) const {
  if (settings.token.empty()) {
    return Access::kGranted;
  }
  const std::string auth = req.get_header_value("Authorization");
  if (auth.starts_with("Bearer ")) {
    return ConstantTimeEquals(std::string_view(auth).substr(7), settings.token) ? Access::kGranted
                                                                                : Access::kWrong;
  }
  const std::string cookie = cookieValue(req, kSessionCookie);
  return !cookie.empty() && ConstantTimeEquals(cookie, sessionID) ? Access::kGranted
                                                                  : Access::kMissing;
}

bool Server::Impl::authorized(const Request& req, Response& res) {
  const bool bearer = req.get_header_value("Authorization").starts_with("Bearer ");
  if (bearer &&
      RefusedForGuessing(req, res, signIns, std::chrono::steady_clock::now(), replyError)) {
    return false;
  }
  switch (access(req)) {
    case Access::kGranted:
      if (bearer && !settings.token.empty()) {
        signIns.Succeeded(req.remote_addr);
      }
      return true;
    case Access::kWrong:
      signIns.Failed(req.remote_addr, std::chrono::steady_clock::now());
      break;
    case Access::kMissing:
      break;
  }
  res.set_header("WWW-Authenticate", "Bearer");
  if (wantsJSON(req.path)) {
    replyJSON(res, 401, ErrorJSON("a token is required"));
  } else {
    res.status = 401;
    res.set_content(LoginPage(false), kHtml);
  }
  return false;
}

httplib::Server::HandlerResponse Server::Impl::preRouting(const Request& req, Response& res) {
  using httplib::Server;
  ConnectionGuard::RequestRead();
  // Byte ranges are the segment route's own (sendFile); the library would
  // cut any other answer, and its own reading of ranges is not HTTP's.
  const_cast<Request&>(req).ranges.clear();
  if (RefusedBeforeRouting(req, res, kEdges, replyError)) {
    return Server::HandlerResponse::Handled;
  }
  const bool verdictPost = req.method == "POST" && isVerdictPath(req.path);
  if (verdictPost && settings.token.empty()) {
    replyError(req, res, 403, "verdicts need HTTP_TOKEN to be set");
    return Server::HandlerResponse::Handled;
  }
  // A browser sends the session cookie by itself, so a verdict signed in by
  // the cookie must come from this server's page. A client that gives the
  // token in its Authorization header (no browser adds one for another
  // site) may send neither Origin nor Referer, but not a foreign one.
  const bool headerOnly = !req.has_header("Origin") && !req.has_header("Referer") &&
                          req.get_header_value("Authorization").starts_with("Bearer ");
  if (verdictPost && access(req) == Access::kGranted && !sameOrigin(req) && !headerOnly) {
    replyError(req, res, 403, "a verdict must come from this server's own page");
    return Server::HandlerResponse::Handled;
  }
  if (req.path == "/healthz" || req.path == "/login" || authorized(req, res)) {
    return Server::HandlerResponse::Unhandled;
  }
  return Server::HandlerResponse::Handled;
}

common::Result<DateRange> Server::Impl::rangeFromQuery(const Request& req, int defaultDays) const {
  return DaysOfQuery(req, today(), defaultDays);
}

common::Result<DayView> Server::Impl::readDay(const DateRange& day) {
  auto days = history->Days(day.from, day.to);
  auto batches = history->Batches(day.from, day.to);
  if (!days || !batches) {
    return std::unexpected(days ? batches.error() : days.error());
  }
  return DayView{std::move(*days), std::move(*batches)};
}

template <typename Render>
void Server::Impl::answerBatch(const Request& req, Response& res, Render render) {
  const int64_t number = std::stoll(req.matches[2].str());  // 1 to 9 digits
  answerRead(
      req, res, dayFromPath(req),
      [&](const DateRange& day) { return evidence->Batch(day.from, number); },
      [&](const DateRange& day, const std::optional<batchstore::BatchEvidence>& batch) {
        if (!batch) {
          replyError(req, res, 404,
                     "no stored batch #" + std::to_string(number) + " on " + day.from);
          return;
        }
        render(*batch);
      });
}

std::vector<CrossingVideo> Server::Impl::crossingVideos(const batchstore::BatchEvidence& b) const {
  std::vector<CrossingVideo> videos;
  std::map<std::string, CrossingVideo> byFile;
  for (const batchstore::CrossingRow& c : b.crossings) {
    if (c.segment_file.empty()) {
      videos.push_back(CrossingVideo::kNotRecorded);
      continue;
    }
    auto [it, fresh] = byFile.try_emplace(c.segment_file, CrossingVideo::kNotRecorded);
    if (fresh) {
      auto path = evidence::SegmentPath(settings.outputDir, c.segment_file);
      it->second = path ? CrossingVideo::kAvailable
                   : path.error().kind == common::ErrorKind::kNotFound
                       ? CrossingVideo::kDeleted
                       : CrossingVideo::kNotRecorded;
    }
    videos.push_back(it->second);
  }
  return videos;
}

evidence::SegmentLookup Server::Impl::segmentLookup() {
  return evidence::SegmentLookup{
      [this](const std::string& fileName) { return evidence->Segment(fileName); },
      [this](common::TimePoint from, common::TimePoint to) {
        return evidence->SegmentsAround(from, to);
      }};
}

std::optional<std::string> Server::Impl::servedSegmentPath(const Request& req, Response& res,
                                                           const std::string& name,
                                                           const std::string& dir) {
  if (!evidence::IsSegmentName(name)) {
    replyError(req, res, 404, kNotOurSegment);
    return std::nullopt;
  }
  const auto known = evidence->Segment(name);
  if (answeredFailedRead(req, res, known)) {
    return std::nullopt;
  }
  if (!known->has_value()) {
    replyError(req, res, 404, kNotOurSegment);
    return std::nullopt;
  }
  auto path = evidence::SegmentPath(dir, name);
  if (!path) {
    if (path.error().kind == common::ErrorKind::kNotFound) {
      replyError(req, res, 410, "segment deleted by retention");
    } else {
      replyError(req, res, 404, kNotOurSegment);
    }
    return std::nullopt;
  }
  return std::move(*path);
}

void Server::Impl::dashboard(const Request& req, Response& res) {
  const auto snapshot = board.Latest();
  answerRead(
      req, res, oneDay(snapshot->countingDate),
      [this](const DateRange& day) { return readDay(day); },
      [&](const DateRange& day, const DayView& view) {
        res.set_content(DashboardPage(*snapshot, TotalsOf(view.days, day.from), view.batches,
                                      live.Viewers(), now(), settings.dayStartHour),
                        kHtml);
      });
}

void Server::Impl::todayFragment(const Request& req, Response& res) {
  answerRead(req, res, oneDay(today()), readBatches(), [&](const DateRange&, const auto& batches) {
    res.set_content(TodayFragment(batches, settings.dayStartHour), kHtml);
  });
}

void Server::Impl::daysPage(const Request& req, Response& res) {
  answerRead(req, res, rangeFromQuery(req, kDaysShown), readDays(),
             [&](const DateRange& range, const auto& days) {
               res.set_content(DaysPage(settings.cameraName, range, days), kHtml);
             });
}

void Server::Impl::dayPage(const Request& req, Response& res) {
  answerRead(req, res, dayFromPath(req), readBatches(),
             [&](const DateRange& day, const auto& batches) {
               std::string table;
               if (settings.plan.Set()) {
                 const auto figures = ShiftsOfDay(*history, settings.plan, day.from,
                                                  *board.Latest(), common::Clock::now());
                 if (answeredFailedRead(req, res, figures)) {
                   return;
                 }
                 table = ShiftsTable(*figures);
               }
               res.set_content(DayPage(settings.cameraName, day.from, batches,
                                       settings.dayStartHour, table),
                               kHtml);
             });
}

void Server::Impl::status(const Request& req, Response& res) {
  const auto snapshot = board.Latest();
  answerRead(
      req, res, oneDay(snapshot->countingDate), readDays(),
      [&](const DateRange& day, const auto& days) {
        const Now at = now();
        auto j = StatusJSON(*snapshot, TotalsOf(days, day.from), live.Viewers(), at);
        if (settings.plan.Set()) {
          const auto current = CurrentShift(*history, settings.plan, *snapshot, at.wall);
          if (answeredFailedRead(req, res, current)) {
            return;
          }
          j["shift"] = ShiftJSON(settings.plan, *current);
        }
        replyJSON(res, 200, JSONText(j));
      });
}

void Server::Impl::batchesJSON(const Request& req, Response& res) {
  answerRead(req, res, rangeFromQuery(req, kBatchDaysShown), readBatches(),
             [&](const DateRange&, const auto& batches) {
               replyJSON(res, 200, JSONText(BatchesJSON(batches)));
             });
}

void Server::Impl::batchesCSV(const Request& req, Response& res) {
  answerRead(req, res, rangeFromQuery(req, kBatchDaysShown), readBatches(),
             [&](const DateRange& range, const auto& batches) {
               res.set_header("Content-Disposition", "attachment; filename=\"batches_" +
                                                         range.from + "_" + range.to + ".csv\"");
               res.set_content(BatchesCSV(batches), "text/csv; charset=utf-8");
             });
}

void Server::Impl::daysJSON(const Request& req, Response& res) {
  answerRead(
      req, res, rangeFromQuery(req, kDaysShown), readDays(),
      [&](const DateRange&, const auto& days) { replyJSON(res, 200, JSONText(DaysJSON(days))); });
}

void Server::Impl::metrics(const Request&, Response& res) {
  const auto snapshot = board.Latest();
  MetricsInput in;
  in.snapshot = snapshot.get();
  in.store = store.Counts();
  in.httpConnections = stats.open.load();
  in.httpRefused = stats.refused.load();
  in.httpTimedOut = stats.timedOut.load();
  in.liveViewers = live.Viewers();
  if (settings.mqttOutboxLength) {
    in.mqttOutboxLength = settings.mqttOutboxLength();
  }
  if (settings.accuracy != nullptr) {
    in.accuracy = settings.accuracy->Latest();
  }
  in.now = now();
  res.set_content(MetricsText(in), "text/plain; version=0.0.4; charset=utf-8");
}

void Server::Impl::healthz(const Request&, Response& res) {
  const std::string reason = Unhealthy(*board.Latest(), now());
  if (reason.empty()) {
    replyJSON(res, 200, "{\"status\":\"ok\"}\n");
  } else {
    replyJSON(res, 503, ErrorJSON(reason));
  }
}

void Server::Impl::batchPage(const Request& req, Response& res) {
  answerBatch(req, res, [&](const batchstore::BatchEvidence& b) {
    res.set_content(BatchPage(settings.cameraName, b, crossingVideos(b), !settings.token.empty(),
                              settings.rawFootage),
                    kHtml);
  });
}

void Server::Impl::batchJSON(const Request& req, Response& res) {
  answerBatch(req, res, [&](const batchstore::BatchEvidence& b) {
    replyJSON(res, 200, JSONText(BatchEvidenceJSON(b, crossingVideos(b))));
  });
}

// The clip of a batch or of one crossing, as the evidence module plans it
// (by the crossings' own segments and offsets, whatever the wall clock did).
void Server::Impl::batchClip(const Request& req, Response& res) {
  const std::string crossing = req.get_param_value("crossing");
  if (req.has_param("crossing") &&
      (crossing.empty() || crossing.size() > 18 ||
       crossing.find_first_not_of("0123456789") != std::string::npos)) {
    replyError(req, res, 400, "crossing must be a track id");
    return;
  }
  answerBatch(req, res, [&](const batchstore::BatchEvidence& b) {
    // ?footage=raw: the same clip of the raw footage (RECORD_RAW).
    const bool raw = req.has_param("footage") && req.get_param_value("footage") == "raw";
    auto plan = evidence::PlanBatchClip(
        b, clipChoice(req), segmentLookup(),
        raw ? recorder::RawSegmentDir(settings.outputDir) : settings.outputDir);
    if (plan && raw) {
      plan->name += "_raw";
    }
    if (!plan) {
      const bool nothingToCut = plan.error().kind == common::ErrorKind::kNotFound;
      replyError(req, res, nothingToCut ? 404 : 500, plan.error().message);
      return;
    }
    sendClip(res, std::move(*plan));
  });
}

// A supervisor's verdict on the stored batch of the path (preRouting has
// checked the token and the origin).
void Server::Impl::recordVerdict(const Request& req, Response& res) {
  const bool api = req.path.starts_with("/api/");
  auto day = dayFromPath(req);
  if (!day) {
    replyError(req, res, 400, day.error().message);
    return;
  }
  batchstore::VerdictInput v;
  v.counting_date = day->from;
  v.batch_number = std::stoll(req.matches[2].str());  // 1 to 9 digits
  const std::optional<int64_t> trueCount = wholeNumber(req.get_param_value("true_count"));
  if (!trueCount) {
    replyError(req, res, 400, "true_count must be a whole number from 0 to 100000");
    return;
  }
  v.true_count = *trueCount;
  v.verified_by = req.get_param_value("verified_by");
  v.note = req.get_param_value("note");
  auto id = verdicts->Record(v, common::Clock::now());
  if (!id) {
    const common::ErrorKind kind = id.error().kind;
    const int status = kind == common::ErrorKind::kNotFound  ? 404
                       : kind == common::ErrorKind::kInvalid ? 400
                                                             : 500;
    replyError(req, res, status,
               status == 500 ? "database: " + id.error().message : id.error().message);
    return;
  }
  if (settings.accuracy != nullptr) {
    settings.accuracy->Refresh();
  }
  if (api) {
    replyJSON(res, 201,
              nlohmann::ordered_json{{"id", *id},
                                     {"counting_date", v.counting_date},
                                     {"batch_number", v.batch_number},
                                     {"true_count", v.true_count}}
                      .dump() +
                  "\n");
    return;
  }
  res.set_redirect(BatchPath(v.counting_date, v.batch_number), 303);
}

template <typename Render>
void Server::Impl::answerAccuracy(const Request& req, Response& res, Render render) {
  answerRead(
      req, res,
      ParseRange(req.get_param_value("from"), req.get_param_value("to"), today(),
                 kAccuracyDaysShown),
      [this](const DateRange& r) { return history->VerifiedBatches(r.from, r.to); },
      [&](const DateRange& r, const auto& rows) {
        render(accuracy::ReportOf(r.from, r.to, rows));
      });
}

void Server::Impl::accuracyPage(const Request& req, Response& res) {
  answerAccuracy(req, res, [&](const accuracy::Report& report) {
    std::optional<accuracy::State> state;
    if (settings.accuracy != nullptr) {
      state = settings.accuracy->Latest();
    }
    res.set_content(AccuracyPage(settings.cameraName, report, state), kHtml);
  });
}

void Server::Impl::accuracyJSON(const Request& req, Response& res) {
  answerAccuracy(req, res, [&](const accuracy::Report& report) {
    replyJSON(res, 200, JSONText(AccuracyJSON(report)));
  });
}

// /segments/NAME, and /segments/raw/NAME for the raw footage of the same segment.
void Server::Impl::segmentFile(const Request& req, Response& res) {
  const bool raw = req.matches[1].matched;
  const std::optional<std::string> path =
      servedSegmentPath(req, res, req.matches[2].str(),
                        raw ? recorder::RawSegmentDir(settings.outputDir) : settings.outputDir);
  if (!path) {
    return;
  }
  const std::optional<ServedFile> served = openRegularFile(*path);
  if (!served) {
    replyError(req, res, 404, kNotOurSegment);
    return;
  }
  sendFile(req, res, *served);
}

void Server::Impl::liveJPEG(const Request& req, Response& res) {
  LiveView::Jpeg jpeg = live.Latest();
  const auto snapshot = board.Latest();
  const bool ended = snapshot->source == status::SourceState::kEnded;
  if (auto ticket = ended ? std::nullopt : live.Join()) {
    // A fresh frame: the loop offers frames from now on.
    jpeg = live.WaitNewer(jpeg.seq,
                          std::chrono::duration_cast<std::chrono::milliseconds>(kLiveFrameWait));
  }
  const std::string problem =
      LivePictureProblem(*board.Latest(), jpeg.bytes != nullptr, jpeg.at, now());
  if (!problem.empty()) {
    replyError(req, res, 503, problem);
    return;
  }
  if (ended) {
    // The source's last picture, marked with the time of its last frame.
    res.set_header("X-Korvel-Source-Ended", common::FormatRFC3339(snapshot->lastFrameAt));
  }
  res.set_content(reinterpret_cast<const char*>(jpeg.bytes->data()), jpeg.bytes->size(),
                  "image/jpeg");
}

void Server::Impl::liveMJPEG(const Request& req, Response& res) {
  auto ticket = live.Join();
  if (!ticket) {
    replyError(req, res, 503, "too many live viewers");
    return;
  }
  auto held = std::make_shared<LiveView::Ticket>(std::move(*ticket));
  auto seen = std::make_shared<uint64_t>(0);
  res.set_content_provider(
      "multipart/x-mixed-replace; boundary=frame",
      [this, held, seen](size_t, httplib::DataSink& sink) {
        const LiveView::Jpeg jpeg = live.WaitNewer(*seen, std::chrono::seconds(1));
        if (live.Stopped()) {
          return false;
        }
        if (!jpeg.bytes || jpeg.seq == *seen) {
          return sink.is_writable();  // no frame yet (source down): keep the viewer
        }
        *seen = jpeg.seq;
        const std::string head =
            Sprintf("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                    jpeg.bytes->size());
        return sink.write(head.data(), head.size()) &&
               sink.write(reinterpret_cast<const char*>(jpeg.bytes->data()), jpeg.bytes->size()) &&
               sink.write("\r\n", 2);
      });
}

void Server::Impl::login(const Request& req, Response& res) {
  if (req.method != "POST") {
    res.set_content(LoginPage(false), kHtml);
    return;
  }
  // A token in the address would end up in a browser's history and a
  // proxy's log: only the form's body is read.
  if (!queryOf(req).empty()) {
    replyError(req, res, 400, "the token goes in the form's body, not in the address");
    return;
  }
  if (RefusedForGuessing(req, res, signIns, std::chrono::steady_clock::now(), replyError)) {
    return;
  }
  const auto form = ParseParameters(req.body, {"token"});
  if (!form) {
    replyError(req, res, 400, form.error().message);
    return;
  }
  const auto token = form->find("token");
  if (settings.token.empty() || token == form->end() ||
      !ConstantTimeEquals(token->second, settings.token)) {
    signIns.Failed(req.remote_addr, std::chrono::steady_clock::now());
    res.status = 401;
    res.set_content(LoginPage(true), kHtml);
    return;
  }
  AnswerSignedIn(req, res, signIns, kSessionCookie, sessionID);
}

void Server::Impl::routes() {
  // The query parameters each route takes.
  const std::vector<std::string_view> range{"date", "from", "to"};
  const std::vector<std::string_view> clip{"crossing", "footage"};
  const std::vector<std::string_view> fromTo{"from", "to"};
  const std::vector<std::string_view> none;
  // The line screen's kiosk mode; the page's cache-breaking time stamp of
  // the live picture (any value: it only makes each address new).
  const std::vector<std::string_view> screen{"kiosk"};
  const std::vector<std::string_view> stamp{"t"};
  const struct {
    const char* pattern;
    Handler handler;
    const std::vector<std::string_view>& parameters;
  } gets[] = {
      {"/", &Impl::dashboard, screen},
      {"/fragments/today", &Impl::todayFragment, none},
      {"/days", &Impl::daysPage, range},
      {"/days/(.*)", &Impl::dayPage, none},
      {"/login", &Impl::login, none},
      {"/api/v1/status", &Impl::status, none},
      {"/api/v1/batches", &Impl::batchesJSON, range},
      {"/api/v1/batches.csv", &Impl::batchesCSV, range},
      {"/api/v1/days", &Impl::daysJSON, range},
      {"/metrics", &Impl::metrics, none},
      {"/healthz", &Impl::healthz, none},
      {R"(/batches/([0-9-]{10})/([0-9]{1,9}))", &Impl::batchPage, none},
      {R"(/api/v1/batches/([0-9-]{10})/([0-9]{1,9}))", &Impl::batchJSON, none},
      {R"(/api/v1/batches/([0-9-]{10})/([0-9]{1,9})/clip)", &Impl::batchClip, clip},
      {R"(/segments/(raw/)?([^/]*))", &Impl::segmentFile, none},
      {"/live.jpg", &Impl::liveJPEG, stamp},
      {"/live.mjpg", &Impl::liveMJPEG, none},
      {"/accuracy", &Impl::accuracyPage, fromTo},
      {"/api/v1/accuracy", &Impl::accuracyJSON, fromTo},
  };
  for (const auto& g : gets) {
    auto route = std::make_shared<GetRoute>(
        GetRoute{std::regex(g.pattern), g.handler, {g.parameters.begin(), g.parameters.end()}});
    getRoutes.push_back(route);
    http.Get(g.pattern,
             [this, route](const Request& req, Response& res) { serve(*route, req, res); });
  }
  http.Post("/login", [this](const Request& req, Response& res) { login(req, res); });
  // A verdict's fields come in the form's body; the address takes none.
  for (const char* pattern : {R"(/batches/([0-9-]{10})/([0-9]{1,9})/verdicts)",
                              R"(/api/v1/batches/([0-9-]{10})/([0-9]{1,9})/verdicts)"}) {
    auto route =
        std::make_shared<GetRoute>(GetRoute{std::regex(pattern), &Impl::recordVerdict, {}});
    http.Post(pattern,
              [this, route](const Request& req, Response& res) { serve(*route, req, res); });
  }
}

void Server::Impl::serve(const GetRoute& route, const Request& req, Response& res) {
  if (auto parameters = ParseParameters(queryOf(req), route.parameters); !parameters) {
    replyError(req, res, 400, parameters.error().message);
    return;
  }
  (this->*route.handler)(req, res);
}

void Server::Impl::serveIgnoringRange(const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    replyError(req, res, 400, "bad request");
    return;
  }
  // The library's own Request, which it passes on as const: it is no const
  // object. The segment route reads the Range header by HTTP's rules itself.
  auto& request = const_cast<Request&>(req);
  request.ranges.clear();
  res.status = -1;
  if (preRouting(req, res) == httplib::Server::HandlerResponse::Unhandled) {
    const auto route = std::find_if(getRoutes.begin(), getRoutes.end(), [&](const auto& r) {
      return std::regex_match(request.path, request.matches, r->pattern);
    });
    if (route == getRoutes.end()) {
      replyError(req, res, 404, "not found");
    } else {
      serve(**route, req, res);
    }
  }
  if (res.status == -1) {
    res.status = 200;
  }
}

void Server::Impl::configure() {
  http.set_read_timeout(kReadTimeoutSec, 0);
  http.set_write_timeout(kWriteTimeoutSec, 0);
  // One request per connection ("Connection: close" on every answer): the
  // library reads a request in blocks and drops what it read past it, so a
  // request pipelined behind another would wait unanswered until a timeout.
  // Closed after the first answer, the client sends it again.
  http.set_keep_alive_max_count(1);
  http.set_payload_max_length(kMaxBodyBytes);
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                            {"X-Frame-Options", "DENY"},
                            // Nothing leaves for other sites; the service's
                            // own forms keep their Origin (a verdict is taken
                            // only from this server's page).
                            {"Referrer-Policy", "same-origin"},
                            {"Cache-Control", "no-store"},
                            {"Content-Security-Policy",
                             "default-src 'self'; style-src 'unsafe-inline'; "
                             "script-src 'unsafe-inline'; img-src 'self'; "
                             "frame-ancestors 'none'"}});
  http.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return preRouting(req, res); });
  http.set_logger([](const Request&, const Response&) { ConnectionGuard::ResponseDone(); });
  http.set_error_handler([this](const Request& req, Response& res) {
    if (res.status == 416 && !res.has_header("Content-Range")) {
      serveIgnoringRange(req, res);  // a Range header the library could not read
      return;
    }
    AnswerBodilessError(req, res, replyError);
  });
  http.set_exception_handler([](const Request& req, Response& res, std::exception_ptr) {
    replyError(req, res, 500, "internal error");
  });
  routes();
}

common::Result<std::unique_ptr<Server>> Server::Start(const Settings& settings,
                                                      const status::Board& board,
                                                      const batchstore::Store& store) {
  auto history =
      batchstore::Reader::Open(settings.dbPath, settings.cameraName, settings.objectLabel);
  if (!history) {
    return common::WrapFail("open db", history.error());
  }
  auto reader =
      batchstore::Reader::Open(settings.dbPath, settings.cameraName, settings.objectLabel);
  if (!reader) {
    return common::WrapFail("open db", reader.error());
  }
  auto verdicts =
      batchstore::VerdictWriter::Open(settings.dbPath, settings.cameraName, settings.objectLabel);
  if (!verdicts) {
    return common::WrapFail("open db", verdicts.error());
  }
  auto impl =
      std::make_unique<Impl>(settings, board, store, std::move(*history), std::move(*reader));
  impl->verdicts = std::move(*verdicts);
  impl->configure();
  auto listener = Listener::Start(impl->http, settings.address, kLimits, impl->stats, "web-listen");
  if (!listener) {
    return std::unexpected(listener.error());
  }
  impl->listener = std::move(*listener);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

LiveView& Server::Live() { return impl_->live; }

std::string Server::URL() const { return impl_->listener->URL(); }

void Server::Stop() {
  if (impl_->stopped) {
    return;
  }
  impl_->stopped = true;
  impl_->live.Stop();
  impl_->listener->Stop();
}

}  // namespace web
