/*
 * Serves the counting results over HTTP: pages, JSON, CSV, metrics, recorded segments, clips and
 * the live view. Server::Start opens two database readers, then configures, binds and starts the
 * listener thread; Stop ends it. A request passes preRouting (method, header size, token) before
 * its handler. Handlers that read days or batches go through answerRead, which turns bad days into
 * 400 and a failed read into 500 and leaves the success to a render lambda. Segments, clips and
 * the MJPEG stream are sent by content providers that run after the handler has returned, so what
 * they use has to outlive it.
 */
#include "web/web.h"

#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batchstore/reader.h"
#include "common/strfmt.h"
#include "evidence/clip.h"
#include "evidence/clip_plan.h"
#include "evidence/evidence.h"
#include "web/api.h"
#include "web/batch_page.h"
#include "web/connection_guard.h"
#include "web/metrics.h"
#include "web/pages.h"
#include "web/query.h"
#include "web/sign_in.h"

namespace web {
namespace {

using common::Sprintf;
using httplib::Request;
using httplib::Response;

// Clients of the live view at a time; the other workers stay free for pages.
constexpr int kMaxLiveViewers = 8;
// A live stream keeps its worker for as long as it lasts: 8 viewers leave 8 of these 16 workers,
// so change the two numbers together.
constexpr ConnectionGuard::Limits kLimits{
    .workers = 16, .maxConnections = 64, .requestTimeout = std::chrono::seconds(10)};
constexpr time_t kReadTimeoutSec = 5;    // one read of a request
constexpr time_t kWriteTimeoutSec = 10;  // one write of a response: a stalled viewer is dropped
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxHeaders = 64;
constexpr size_t kMaxBodyBytes = 4096;  // the login form's
// Longest wait of /live.jpg for a new frame; its worker is held meanwhile.
constexpr auto kLiveFrameWait = std::chrono::seconds(3);
constexpr const char* kSessionCookie = "korvel_session";
constexpr const char* kHtml = "text/html; charset=utf-8";

std::string cookieValue(const Request& req, std::string_view name) {
  return CookieValue(req.get_header_value("Cookie"), name);
}

// Chooses the form of an error, not of the answer: /live.jpg sends an image and /metrics plain
// text, yet their errors are JSON. A path not named here gets the HTML error page, so a new route
// that programs read has to be added.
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

Now now() { return Now{common::Clock::now(), std::chrono::steady_clock::now()}; }

// Upper bound of one read: a download costs a buffer of 256 KiB, whatever the size of the segment.
constexpr size_t kSegmentChunkBytes = 256 * 1024;
constexpr const char* kNotOurSegment = "not a segment of this service";
// The counting days shown when the query names none: the last 30 on the
// days' page and API, today in the batches' API.
constexpr int kDaysShown = 30;
constexpr int kBatchDaysShown = 1;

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
  // Bad days end here, before `read` is called.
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
  // The routes check the form at most: "/batches/2024-13-40/3" fits its pattern and "/days/" takes
  // any text, so it is ParseDate that rejects a day that does not exist.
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
  // A copy would close the same descriptor twice, and by then its number may belong to another
  // file.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  const int fd;
};

// A file opened for serving, and its size as it is now: the segment being
// recorded grows, and a later request sees more of it.
struct ServedFile {
  // Shared, because the library keeps the content provider in a std::function, which has to be
  // copyable.
  std::shared_ptr<OpenFile> file;
  off_t size = 0;
};

// The regular file at `path`, not through a symbolic link; nullopt when it
// cannot be opened as one.
std::optional<ServedFile> openRegularFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the file itself is a link. fstat then asks the open
  // descriptor and not the path, so type and size are those of the very file that is served, even
  // if the name is replaced in between.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) {
      // No OpenFile owns the descriptor yet, so it has to be closed by hand.
      close(fd);
    }
    return std::nullopt;
  }
  return ServedFile{std::make_shared<OpenFile>(fd), st.st_size};
}

// The file, or the byte ranges of it that the request asks for.
void sendFile(const Request& req, Response& res, const ServedFile& served) {
  res.set_header("Accept-Ranges", "bytes");
  // A range that begins past the end cannot be served (the library would
  // answer it with an empty part).
  for (const httplib::Range& range : req.ranges) {
    // With a size of 1000, "bytes=1000-" is refused and "bytes=999-" gets one byte. A suffix such
    // as "bytes=-500" has a negative `first` and is left to the library.
    if (range.first >= 0 && range.first >= static_cast<ssize_t>(served.size)) {
      res.set_header("Content-Range", "bytes */" + std::to_string(served.size));
      replyError(req, res, 416, "range not satisfiable");
      return;
    }
  }
  // The length is the size taken at the open; what is appended during the transfer is left out.
  // The lambda holds the file, so it stays readable even if its name is deleted meanwhile.
  res.set_content_provider(
      static_cast<size_t>(served.size), "video/mp4",
      [file = served.file](size_t offset, size_t length, httplib::DataSink& sink) {
        // The library calls again with a later offset until the length is sent: 600 KiB take three
        // calls of 256, 256 and 88 KiB when each read is full.
        std::vector<char> buffer(std::min(length, kSegmentChunkBytes));
        const ssize_t n = pread(file->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        // Zero means that the file has become shorter than the length already announced. That
        // length can no longer be kept, so the transfer breaks off, as it does on a read error.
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
  // Chunked, because the length is not known before the clip is written. One call writes the whole
  // clip. The status and headers are out by then, so a failure can only end the body without the
  // closing chunk that done() sends.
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

// Holds the state of the running server, which handlers on several worker threads share. `board`
// and `store` are references to the caller's objects, which must outlive the server. The address
// of an Impl must not change, because the lambdas given to `http` capture `this`; Server therefore
// keeps it behind a unique_ptr.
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
  // routes; the listening socket (fails with the reason); the listener
  // thread, once it serves.
  void configure();
  common::Status bindAddress();
  void startListener();

  void routes();
  bool authorized(const Request& req) const;
  httplib::Server::HandlerResponse preRouting(const Request& req, Response& res);

  // ---- What the handlers read ----
  // The counting days of the query: date=, or from= and to= (the
  // `defaultDays` days that end today when both are absent).
  common::Result<DateRange> rangeFromQuery(const Request& req, int defaultDays) const;
  // Asks the board anew at each call, so two calls in one request can name different days when the
  // counting day changes. A handler that also shows the snapshot takes countingDate from that
  // snapshot instead.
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
  std::optional<std::string> servedSegmentPath(const Request& req, Response& res,
                                               const std::string& name);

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
  void segmentFile(const Request& req, Response& res);
  void liveJPEG(const Request& req, Response& res);
  void liveMJPEG(const Request& req, Response& res);

  const Settings settings;
  const status::Board& board;
  const batchstore::Store& store;
  // Both readers open the same database: this one lists days and batches over a range, `evidence`
  // looks up a single batch or recorded segments.
  std::unique_ptr<batchstore::Reader> history;
  // Inside Impl this name hides the namespace, except before "::", where only namespaces and types
  // are looked up: evidence->Batch is the reader, evidence::SegmentPath the module.
  std::unique_ptr<batchstore::Reader> evidence;
  LiveView live;
  const std::string sessionID;  // the login cookie's value; new at every start
  ClientStats stats;
  httplib::Server http;
  // Set by bindAddress; differs from settings.address.port when that is 0.
  int port = 0;
  // Must be joined before Impl is destroyed, since destroying a joinable std::thread ends the
  // process; ~Server sees to it through Stop().
  std::thread listener;
  bool stopped = false;
};

// Without a configured token every request is let in. Otherwise one proof is enough: the token in
// the Authorization header or the cookie that login() hands out. A wrong Bearer token does not
// refuse at once, as the cookie is still tried.
bool Server::Impl::authorized(const Request& req) const {
  if (settings.token.empty()) {
    return true;
  }
  const std::string auth = req.get_header_value("Authorization");
  // 7 is the length of "Bearer " with its space.
  if (auth.starts_with("Bearer ") &&
      ConstantTimeEquals(std::string_view(auth).substr(7), settings.token)) {
    return true;
  }
  const std::string cookie = cookieValue(req, kSessionCookie);
  return !cookie.empty() && ConstantTimeEquals(cookie, sessionID);
}

// Runs before a route is chosen. Handled means that `res` is already the answer, Unhandled lets
// the library go on to the routes. Method and header size come before the token, so they are
// refused alike with and without one.
httplib::Server::HandlerResponse Server::Impl::preRouting(const Request& req, Response& res) {
  using httplib::Server;
  // Comes first, so that the guard hears of refused requests too.
  ConnectionGuard::RequestRead();
  const bool loginPost = req.method == "POST" && req.path == "/login";
  if (req.method != "GET" && req.method != "HEAD" && !loginPost) {
    res.set_header("Allow", "GET, HEAD");
    replyError(req, res, 405, "only GET and HEAD are served");
    return Server::HandlerResponse::Handled;
  }
  size_t headerBytes = 0;
  for (const auto& [name, value] : req.headers) {
    // The 4 stands for ": " and CRLF. The limits themselves still pass: 16384 bytes in 64 headers
    // go on, one byte or one header more gets the 431.
    headerBytes += name.size() + value.size() + 4;
  }
  if (headerBytes > kMaxHeaderBytes || req.headers.size() > kMaxHeaders) {
    replyError(req, res, 431, "request headers too large");
    return Server::HandlerResponse::Handled;
  }
  // Signing in has to work without a token, or no browser could ever get the cookie.
  if (req.path == "/healthz" || req.path == "/login" || authorized(req)) {
    return Server::HandlerResponse::Unhandled;
  }
  // A 401 names the scheme it accepts. In place of a page the browser gets the login form, still
  // with status 401, so the user can sign in right there.
  res.set_header("WWW-Authenticate", "Bearer");
  if (wantsJSON(req.path)) {
    replyJSON(res, 401, ErrorJSON("a token is required"));
  } else {
    res.status = 401;
    res.set_content(LoginPage(false), kHtml);
  }
  return Server::HandlerResponse::Handled;
}

// A date= wins over from= and to=. A missing parameter reads as empty text, which ParseRange takes
// as absent: with nothing given on 2024-03-10, 30 default days run from 2024-02-10 to 2024-03-10.
common::Result<DateRange> Server::Impl::rangeFromQuery(const Request& req, int defaultDays) const {
  if (req.has_param("date")) {
    auto date = ParseDate(req.get_param_value("date"));
    if (!date) {
      return std::unexpected(date.error());
    }
    return oneDay(*date);
  }
  return ParseRange(req.get_param_value("from"), req.get_param_value("to"), today(), defaultDays);
}

common::Result<DayView> Server::Impl::readDay(const DateRange& day) {
  auto days = history->Days(day.from, day.to);
  auto batches = history->Batches(day.from, day.to);
  if (!days || !batches) {
    // When both reads fail, the error of the days is the one reported.
    return std::unexpected(days ? batches.error() : days.error());
  }
  return DayView{std::move(*days), std::move(*batches)};
}

template <typename Render>
void Server::Impl::answerBatch(const Request& req, Response& res, Render render) {
  // The routes' pattern admits digits alone, at most 999999999, so stoll neither throws nor
  // overflows. A new route that ends here needs the date and the number as its first two groups.
  const int64_t number = std::stoll(req.matches[2].str());  // 1 to 9 digits
  answerRead(
      req, res, dayFromPath(req),
      [&](const DateRange& day) { return evidence->Batch(day.from, number); },
      [&](const DateRange& day, const std::optional<batchstore::BatchEvidence>& batch) {
        // The read itself worked and found no row, so answerRead saw a success; the 404 is decided
        // here.
        if (!batch) {
          replyError(req, res, 404,
                     "no stored batch #" + std::to_string(number) + " on " + day.from);
          return;
        }
        render(*batch);
      });
}

// Each crossing adds exactly one entry, so the result lines up with b.crossings. `byFile` keeps
// the outcome for a file, so six crossings in two segments take two lookups on disk and not six.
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
      // Only kNotFound counts as deleted; another error says nothing about retention.
      it->second = path ? CrossingVideo::kAvailable
                   : path.error().kind == common::ErrorKind::kNotFound
                       ? CrossingVideo::kDeleted
                       : CrossingVideo::kNotRecorded;
    }
    videos.push_back(it->second);
  }
  return videos;
}

// Lends the evidence module two queries of the reader, by file name and by time span. The lambdas
// capture `this`, so the lookup must not outlive Impl.
evidence::SegmentLookup Server::Impl::segmentLookup() {
  return evidence::SegmentLookup{
      [this](const std::string& fileName) { return evidence->Segment(fileName); },
      [this](common::TimePoint from, common::TimePoint to) {
        return evidence->SegmentsAround(from, to);
      }};
}

// Three checks in a fixed order: the form of the name, its row in the database, the file on disk.
// The name is the client's text, so its form is settled before it goes into a query or a path. An
// answer has been written whenever this returns nullopt, so the caller just returns.
std::optional<std::string> Server::Impl::servedSegmentPath(const Request& req, Response& res,
                                                           const std::string& name) {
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
  auto path = evidence::SegmentPath(settings.outputDir, name);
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
  // One snapshot gives both the day to read and the state to show, so the totals fit the page even
  // if the counting day changes meanwhile.
  const auto snapshot = board.Latest();
  answerRead(
      req, res, oneDay(snapshot->countingDate),
      [this](const DateRange& day) { return readDay(day); },
      [&](const DateRange& day, const DayView& view) {
        res.set_content(DashboardPage(*snapshot, TotalsOf(view.days, day.from), view.batches,
                                      live.Viewers(), now()),
                        kHtml);
      });
}

void Server::Impl::todayFragment(const Request& req, Response& res) {
  answerRead(req, res, oneDay(today()), readBatches(), [&](const DateRange&, const auto& batches) {
    res.set_content(TodayFragment(batches), kHtml);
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
               res.set_content(DayPage(settings.cameraName, day.from, batches), kHtml);
             });
}

void Server::Impl::status(const Request& req, Response& res) {
  const auto snapshot = board.Latest();
  answerRead(
      req, res, oneDay(snapshot->countingDate), readDays(),
      [&](const DateRange& day, const auto& days) {
        replyJSON(
            res, 200,
            StatusJSON(*snapshot, TotalsOf(days, day.from), live.Viewers(), now()).dump() + "\n");
      });
}

void Server::Impl::batchesJSON(const Request& req, Response& res) {
  answerRead(req, res, rangeFromQuery(req, kBatchDaysShown), readBatches(),
             [&](const DateRange&, const auto& batches) {
               replyJSON(res, 200, BatchesJSON(batches).dump() + "\n");
             });
}

void Server::Impl::batchesCSV(const Request& req, Response& res) {
  answerRead(req, res, rangeFromQuery(req, kBatchDaysShown), readBatches(),
             [&](const DateRange& range, const auto& batches) {
               // Both dates have passed ParseDate or ParseRange and hold only digits and hyphens,
               // so the name needs no escaping: batches_2024-03-01_2024-03-07.csv.
               res.set_header("Content-Disposition", "attachment; filename=\"batches_" +
                                                         range.from + "_" + range.to + ".csv\"");
               res.set_content(BatchesCSV(batches), "text/csv; charset=utf-8");
             });
}

void Server::Impl::daysJSON(const Request& req, Response& res) {
  answerRead(req, res, rangeFromQuery(req, kDaysShown), readDays(),
             [&](const DateRange&, const auto& days) {
               replyJSON(res, 200, DaysJSON(days).dump() + "\n");
             });
}

// The counters are loaded one after the other while connections come and go, so together they need
// not describe a single instant.
void Server::Impl::metrics(const Request&, Response& res) {
  const auto snapshot = board.Latest();
  MetricsInput in;
  // A bare pointer: the local `snapshot` keeps the object alive until MetricsText has returned.
  in.snapshot = snapshot.get();
  in.store = store.Counts();
  in.httpConnections = stats.open.load();
  in.httpRefused = stats.refused.load();
  in.httpTimedOut = stats.timedOut.load();
  in.liveViewers = live.Viewers();
  // The setting is a function that may be unset; the field then stays nullopt.
  if (settings.mqttOutboxLength) {
    in.mqttOutboxLength = settings.mqttOutboxLength();
  }
  in.now = now();
  res.set_content(MetricsText(in), "text/plain; version=0.0.4; charset=utf-8");
}

// Judges the latest snapshot against the current time and reads no database, so a failing read
// does not turn the answer into 503.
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
    res.set_content(BatchPage(settings.cameraName, b, crossingVideos(b)), kHtml);
  });
}

void Server::Impl::batchJSON(const Request& req, Response& res) {
  answerBatch(req, res, [&](const batchstore::BatchEvidence& b) {
    replyJSON(res, 200, BatchEvidenceJSON(b, crossingVideos(b)).dump() + "\n");
  });
}

// The clip of a batch or of one crossing, as the evidence module plans it
// (by the crossings' own segments and offsets, whatever the wall clock did).
void Server::Impl::batchClip(const Request& req, Response& res) {
  answerBatch(req, res, [&](const batchstore::BatchEvidence& b) {
    auto plan = evidence::PlanBatchClip(b, clipChoice(req), segmentLookup(), settings.outputDir);
    if (!plan) {
      // The status can still be chosen here, as no byte of the clip has gone out; after sendClip
      // it cannot.
      const bool nothingToCut = plan.error().kind == common::ErrorKind::kNotFound;
      replyError(req, res, nothingToCut ? 404 : 500, plan.error().message);
      return;
    }
    sendClip(res, std::move(*plan));
  });
}

void Server::Impl::segmentFile(const Request& req, Response& res) {
  const std::optional<std::string> path = servedSegmentPath(req, res, req.matches[1].str());
  if (!path) {
    return;
  }
  // The file can disappear between the lookup and this open; the answer is then 404.
  const std::optional<ServedFile> served = openRegularFile(*path);
  if (!served) {
    replyError(req, res, 404, kNotOurSegment);
    return;
  }
  sendFile(req, res, *served);
}

void Server::Impl::liveJPEG(const Request& req, Response& res) {
  // Its `seq` is the mark that the wait below has to pass, and the frame itself is the answer when
  // no place is free: a full live view costs freshness here, not a refusal.
  LiveView::Jpeg jpeg = live.Latest();
  // The ticket lives as long as this if statement, so a still picture takes up a viewer's place
  // only during the wait.
  if (auto ticket = live.Join()) {
    // A fresh frame: the loop offers frames from now on.
    jpeg = live.WaitNewer(jpeg.seq,
                          std::chrono::duration_cast<std::chrono::milliseconds>(kLiveFrameWait));
  }
  if (!jpeg.bytes) {
    replyError(req, res, 503, "no live frame yet");
    return;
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
  // The provider outlives this handler and has to be copyable, so it shares the ticket. The ticket
  // is destroyed with the last copy of the provider, once the response is over.
  auto held = std::make_shared<LiveView::Ticket>(std::move(*ticket));
  // The `seq` of the last frame sent to this viewer; 0 until the first.
  auto seen = std::make_shared<uint64_t>(0);
  res.set_content_provider(
      "multipart/x-mixed-replace; boundary=frame",
      [this, held, seen](size_t, httplib::DataSink& sink) {
        // The wait ends after a second even without a frame, so a stop or a viewer who has left is
        // noticed while the source is down. Returning true with nothing written makes the library
        // call again.
        const LiveView::Jpeg jpeg = live.WaitNewer(*seen, std::chrono::seconds(1));
        if (live.Stopped()) {
          return false;
        }
        if (!jpeg.bytes || jpeg.seq == *seen) {
          return sink.is_writable();  // no frame yet (source down): keep the viewer
        }
        *seen = jpeg.seq;
        // "frame" has to match the boundary in the content type above. The length tells the client
        // where the JPEG ends.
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
  const std::string token = req.get_param_value("token");
  // Without a configured token an empty form field would match it, so that case is refused before
  // the comparison. Nobody needs to sign in then, as authorized() lets every request in.
  if (settings.token.empty() || !ConstantTimeEquals(token, settings.token)) {
    res.status = 401;
    res.set_content(LoginPage(true), kHtml);
    return;
  }
  // The cookie carries sessionID and not the token. It has no expiry, so the browser keeps it for
  // its own session only.
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + sessionID +
                                   "; HttpOnly; SameSite=Strict; Path=/");
  // 303 makes the browser go on with a GET, so reloading the page does not post the token again.
  res.set_redirect("/", 303);
}

// The library answers HEAD from the GET routes too. A pattern has to match the whole path, so
// "/days" does not reach the route of "/days/(.*)".
void Server::Impl::routes() {
  using Handler = void (Impl::*)(const Request&, Response&);
  const auto to = [this](Handler handler) {
    return [this, handler](const Request& req, Response& res) { (this->*handler)(req, res); };
  };
  http.Get("/", to(&Impl::dashboard));
  http.Get("/fragments/today", to(&Impl::todayFragment));
  http.Get("/days", to(&Impl::daysPage));
  http.Get("/days/(.*)", to(&Impl::dayPage));
  http.Get("/login", to(&Impl::login));
  http.Post("/login", to(&Impl::login));
  http.Get("/api/v1/status", to(&Impl::status));
  http.Get("/api/v1/batches", to(&Impl::batchesJSON));
  http.Get("/api/v1/batches.csv", to(&Impl::batchesCSV));
  http.Get("/api/v1/days", to(&Impl::daysJSON));
  http.Get("/metrics", to(&Impl::metrics));
  http.Get("/healthz", to(&Impl::healthz));
  // The groups are read by position, the date as matches[1] and the number as matches[2], so a
  // further group has to come after them.
  http.Get(R"(/batches/([0-9-]{10})/([0-9]{1,9}))", to(&Impl::batchPage));
  http.Get(R"(/api/v1/batches/([0-9-]{10})/([0-9]{1,9}))", to(&Impl::batchJSON));
  http.Get(R"(/api/v1/batches/([0-9-]{10})/([0-9]{1,9})/clip)", to(&Impl::batchClip));
  http.Get(R"(/segments/([^/]*))", to(&Impl::segmentFile));
  http.Get("/live.jpg", to(&Impl::liveJPEG));
  http.Get("/live.mjpg", to(&Impl::liveMJPEG));
}

// Has to be finished before the listener thread starts, because requests can arrive from then on.
void Server::Impl::configure() {
  http.set_read_timeout(kReadTimeoutSec, 0);
  http.set_write_timeout(kWriteTimeoutSec, 0);
  http.set_keep_alive_timeout(5);
  http.set_keep_alive_max_count(100);
  http.set_payload_max_length(kMaxBodyBytes);
  // Sent with every response. The inline allowances are for the style and script that the pages
  // carry in themselves; other content may come from this server alone.
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                            {"X-Frame-Options", "DENY"},
                            {"Referrer-Policy", "no-referrer"},
                            {"Cache-Control", "no-store"},
                            {"Content-Security-Policy",
                             "default-src 'self'; style-src 'unsafe-inline'; "
                             "script-src 'unsafe-inline'; img-src 'self'; "
                             "frame-ancestors 'none'"}});
  http.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return preRouting(req, res); });
  // Nothing is logged: the library calls its logger once a response has been written, which is the
  // moment the guard has to hear of.
  http.set_logger([](const Request&, const Response&) { ConnectionGuard::ResponseDone(); });
  http.set_error_handler([](const Request& req, Response& res) {
    // A handler that has written its own error keeps it. An empty body means that the library
    // refused the request itself, for example a path without a route.
    if (res.body.empty()) {
      replyError(req, res, res.status, res.status == 404 ? "not found" : "bad request");
    }
  });
  // The exception is not passed on to the client; its text stays out of the reply.
  http.set_exception_handler([](const Request& req, Response& res, std::exception_ptr) {
    replyError(req, res, 500, "internal error");
  });
  routes();
}

common::Status Server::Impl::bindAddress() {
  const ListenAddress& address = settings.address;
  // Cleared first, so that the message cannot name an older error. If a failure leaves it at 0,
  // the message ends after the address.
  errno = 0;
  if (address.port == 0) {
    port = http.bind_to_any_port(address.host);
  } else if (http.bind_to_port(address.host, address.port)) {
    port = address.port;
  }
  // Covers both ways to fail: bind_to_any_port returns a negative number, and after a failed
  // bind_to_port the port is still 0.
  if (port <= 0) {
    // Saved at once, because the calls that build the message may change errno.
    const int err = errno;
    return common::Fail(Sprintf("cannot listen on %s%s%s", address.Text().c_str(),
                                err != 0 ? ": " : "", err != 0 ? std::strerror(err) : ""));
  }
  return {};
}

void Server::Impl::startListener() {
  const int boundPort = port;
  // Has to be set before listen_after_bind, which calls it; the library owns the guard it returns
  // and deletes it.
  http.new_task_queue = [this, boundPort] {
    return new ConnectionGuard(kLimits, boundPort, stats);
  };
  listener = std::thread([this] {
    pthread_setname_np(pthread_self(), "web-listen");
    http.listen_after_bind();
  });
  // The library's stop() acts on a running server only. Without this wait, a Stop() right after
  // Start could come too early, and its join() would wait for a listener that goes on serving. The
  // wait itself ends after five seconds at the latest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!http.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The thread starts in the last step, after everything that can fail with an error, so an early
// return only has to destroy what was opened. A port that is already taken is reported here, to
// the caller, and not later by the listener.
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
  auto impl =
      std::make_unique<Impl>(settings, board, store, std::move(*history), std::move(*reader));
  impl->configure();
  if (auto bound = impl->bindAddress(); !bound) {
    return std::unexpected(bound.error());
  }
  impl->startListener();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

LiveView& Server::Live() { return impl_->live; }

// Uses the port that was bound, so the address can be opened even when the settings ask for port
// 0.
std::string Server::URL() const {
  ListenAddress bound = impl_->settings.address;
  bound.port = impl_->port;
  return "http://" + bound.Text() + "/";
}

// A second call returns at once, so the destructor may follow an explicit Stop(). `stopped` is a
// plain bool: calls from two threads must not overlap.
void Server::Stop() {
  if (impl_->stopped) {
    return;
  }
  impl_->stopped = true;
  // Comes before the HTTP server's stop, so that the MJPEG providers see Stopped() and end their
  // streams instead of holding their workers while the listener is joined.
  impl_->live.Stop();
  impl_->http.stop();
  if (impl_->listener.joinable()) {
    impl_->listener.join();
  }
}

}  // namespace web
