/*
 * Serves a camera's pages, API, live pictures and recorded video over HTTP. Start opens two
 * database readers, sets up the HTTP library, binds the port and starts the listening thread. The
 * library then takes a request through preRouting (method, header size, token) to a handler
 * registered by routes(). Handlers read the status board, `history` or `evidence` and pass plain
 * values to the render functions. Live and video bodies are written by callbacks after the handler
 * has returned, so these own what they need or reach it through Impl. Stop ends the live view
 * before it joins the listener.
 */
#include "web/web.h"

#include <httplib.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "common/strfmt.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batchstore/reader.h"
#include "evidence/clip.h"
#include "evidence/evidence.h"
#include "web/connection_guard.h"
#include "web/query.h"
#include "web/render.h"

namespace web {
namespace {

using common::Sprintf;
using httplib::Request;
using httplib::Response;

// Clients of the live view at a time; the other workers stay free for pages.
constexpr int kMaxLiveViewers = 8;
// Of the 16 workers at most 8 can be held by viewers of the endless live stream, which leaves 8
// for everything else. Raising kMaxLiveViewers without raising `workers` eats into that share.
constexpr ConnectionGuard::Limits kLimits{
    .workers = 16, .maxConnections = 64, .requestTimeout = std::chrono::seconds(10)};
constexpr time_t kReadTimeoutSec = 5;    // one read of a request
constexpr time_t kWriteTimeoutSec = 10;  // one write of a response: a stalled viewer is dropped
// Compared with the sum that preRouting builds: names and values plus 4 bytes for each header.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxHeaders = 64;
constexpr size_t kMaxBodyBytes = 4096;  // the login form's
// How long a request for a single live picture waits for a frame newer than the one at hand.
constexpr auto kLiveFrameWait = std::chrono::seconds(3);
constexpr const char* kSessionCookie = "korvel_session";

// Compares secrets without stopping at the first difference, so the time taken does not tell how
// many leading bytes were right.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever differs first.
  const size_t n = std::max(a.size(), b.size());
  // A missing byte reads as 0 below, so "ab" and "ab" followed by a zero byte would show no
  // difference there; the lengths have to count on their own.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Returns two hex digits for each random byte, so 32 bytes give 64 characters.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  // If the device cannot be opened or gives too few bytes, the whole text is filled again from
  // std::random_device.
  if (!urandom.read(raw.data(), static_cast<std::streamsize>(bytes))) {
    std::random_device rd;
    for (char& c : raw) {
      c = static_cast<char>(rd());
    }
  }
  std::string hex;
  // The unsigned type matters: a negative char would be widened with its sign and print as eight
  // digits, such as ffffff9f instead of 9f.
  for (unsigned char c : raw) {
    hex += Sprintf("%02x", c);
  }
  return hex;
}

// Returns the value of the first cookie called `name`, or an empty text if there is none. An empty
// value looks the same as an absent cookie. For "a=1; b=2" and the name "b", the second part loses
// its leading space and yields "2".
std::string cookieValue(const Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) {
      end = header.size();
    }
    std::string_view part(header.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') {
      part.remove_prefix(1);
    }
    // The '=' has to follow the name directly, or a cookie whose name merely begins with `name`
    // would match. The size check comes first so that part[name.size()] exists.
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

// Decides the form of errors only: /fragments/ answers with HTML and /segments/ with video when
// all goes well, yet their errors are JSON. A path not listed here gets an error page, so a new
// route for scripts has to be added.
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
    res.set_content(ErrorPage(status, message), "text/html; charset=utf-8");
  }
}

Now now() { return Now{common::Clock::now(), std::chrono::steady_clock::now()}; }

// A clip around one crossing: from a little before the moment to a little after.
constexpr auto kClipBeforeCrossing = std::chrono::seconds(4);
// Together with the time before it, a crossing 30 s into its segment is cut from 26 s to 34 s.
constexpr auto kClipAfterCrossing = std::chrono::seconds(4);
// A batch's clip starts a little before its first chicken and ends a little
// after its close (both are whole seconds).
constexpr auto kClipBatchMargin = std::chrono::seconds(2);
// The most that one call of the segment provider reads. A request for 1 MiB is sent in four calls,
// so memory use does not grow with the file.
constexpr size_t kSegmentChunkBytes = 256 * 1024;

// An open file, closed when the last holder lets go.
struct OpenFile {
  // Takes over `f`, which has to be an open descriptor: the destructor closes it without checking.
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() { close(fd); }
  // A copy would close the same number twice, and by then it might belong to another file. Holders
  // share the object through a shared_ptr instead.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  const int fd;
};

}  // namespace

// The state behind a Server, shared by the library's worker threads. `board` and `store` are only
// referred to, so their owners must keep them until the Server is gone. `http` is declared after
// the readers, `live` and `stats`, and is therefore destroyed before them; its handlers and
// callbacks use all of these. Keep that order when adding members.
struct Server::Impl {
  Impl(const Settings& s, const status::Board& b, const batchstore::Store& st,
       std::unique_ptr<batchstore::Reader> h, std::unique_ptr<batchstore::Reader> e)
      : settings(s),
        board(b),
        store(st),
        history(std::move(h)),
        evidence(std::move(e)),
        live(s.liveEveryN, kMaxLiveViewers),
        sessionID(randomHex(32)) {}

  void routes();
  bool authorized(const Request& req) const;
  httplib::Server::HandlerResponse preRouting(const Request& req, Response& res);

  // A range from the query (date=, or from= and to=); false after a 400.
  bool rangeFromQuery(const Request& req, Response& res, int defaultDays, DateRange& out);
  // The counting day comes from the latest snapshot, not from the clock. It is returned as a copy
  // because the snapshot may be replaced and freed right after this expression.
  std::string today() const { return board.Latest()->countingDate; }

  void status(const Request& req, Response& res);
  void dashboard(const Request& req, Response& res);
  void liveJPEG(const Request& req, Response& res);
  void liveMJPEG(const Request& req, Response& res);
  void login(const Request& req, Response& res);
  // The stored batch of the path's date and number; false after a 400/404/500.
  bool batchFromPath(const Request& req, Response& res, batchstore::BatchEvidence& out);
  // One entry for each crossing in the same order, as BatchPage and BatchEvidenceJSON expect.
  std::vector<CrossingVideo> crossingVideos(const batchstore::BatchEvidence& b) const;
  void batchPage(const Request& req, Response& res);
  void batchJSON(const Request& req, Response& res);
  void batchClip(const Request& req, Response& res);
  void segmentFile(const Request& req, Response& res);

  const Settings settings;
  const status::Board& board;
  const batchstore::Store& store;
  // The page's history reads and the evidence reads, each on a connection
  // of its own.
  std::unique_ptr<batchstore::Reader> history;
  std::unique_ptr<batchstore::Reader> evidence;
  LiveView live;
  const std::string sessionID;  // the login cookie's value; new at every start
  ClientStats stats;
  httplib::Server http;
  // Stays 0 until Start has bound a port, and then holds the real one even if the settings asked
  // for 0.
  int port = 0;
  // Has to be joined before Impl is destroyed, since destroying a running std::thread ends the
  // program.
  std::thread listener;
  bool stopped = false;
};

// Grants access to everyone if no token is set, otherwise for the token in a Bearer header or for
// the session cookie that login gave out. A wrong Bearer token is not final: the cookie is still
// tried.
bool Server::Impl::authorized(const Request& req) const {
  if (settings.token.empty()) {
    return true;
  }
  const std::string auth = req.get_header_value("Authorization");
  if (auth.starts_with("Bearer ") &&
      constantTimeEquals(std::string_view(auth).substr(7), settings.token)) {
    return true;
  }
  const std::string cookie = cookieValue(req, kSessionCookie);
  // cookieValue gives an empty text for a missing cookie, which must never count as a session.
  return !cookie.empty() && constantTimeEquals(cookie, sessionID);
}

// The library calls this before it looks for a route. Handled means that `res` is the final
// answer; Unhandled lets the request go on to its handler. Method and headers are checked before
// the token, so an oversized request gets 431 whether or not it is signed in.
httplib::Server::HandlerResponse Server::Impl::preRouting(const Request& req, Response& res) {
  using httplib::Server;
  // Tells the guard that this worker's connection has delivered its request. It comes before the
  // refusals so that it holds for them as well; the logger set in Start reports the other end.
  ConnectionGuard::RequestRead();
  // The one POST served. HEAD needs no route of its own because the library sends it through the
  // GET handlers.
  const bool loginPost = req.method == "POST" && req.path == "/login";
  if (req.method != "GET" && req.method != "HEAD" && !loginPost) {
    res.set_header("Allow", "GET, HEAD");
    replyError(req, res, 405, "only GET and HEAD are served");
    return Server::HandlerResponse::Handled;
  }
  size_t headerBytes = 0;
  for (const auto& [name, value] : req.headers) {
    headerBytes += name.size() + value.size() + 4;
  }
  if (headerBytes > kMaxHeaderBytes || req.headers.size() > kMaxHeaders) {
    replyError(req, res, 431, "request headers too large");
    return Server::HandlerResponse::Handled;
  }
  // /login must be open or nobody could sign in, and /healthz lets a probe work without the token.
  if (req.path == "/healthz" || req.path == "/login" || authorized(req)) {
    return Server::HandlerResponse::Unhandled;
  }
  res.set_header("WWW-Authenticate", "Bearer");
  if (wantsJSON(req.path)) {
    replyJSON(res, 401, ErrorJSON("a token is required"));
  } else {
    res.status = 401;
    // The form appears in place of the page that was asked for, under the same address and with
    // status 401, not by a redirect.
    res.set_content(LoginPage(false), "text/html; charset=utf-8");
  }
  return Server::HandlerResponse::Handled;
}

bool Server::Impl::rangeFromQuery(const Request& req, Response& res, int defaultDays,
                                  DateRange& out) {
  // Only a start value: both branches below replace it.
  common::Result<DateRange> range = common::Fail("");
  if (req.has_param("date")) {
    auto date = ParseDate(req.get_param_value("date"));
    // A single date becomes a range that begins and ends on it. It wins over from= and to=, which
    // are not even looked at.
    range = date ? common::Result<DateRange>(DateRange{*date, *date})
                 : common::Result<DateRange>(std::unexpected(date.error()));
  } else {
    range =
        ParseRange(req.get_param_value("from"), req.get_param_value("to"), today(), defaultDays);
  }
  if (!range) {
    replyError(req, res, 400, range.error().message);
    return false;
  }
  // Written on success only, so a caller must not use `out` after false.
  out = *range;
  return true;
}

void Server::Impl::status(const Request& req, Response& res) {
  // One snapshot serves the whole answer. Asking the board again for the date could mix two
  // counting days if the day changed in between.
  const auto snapshot = board.Latest();
  auto days = history->Days(snapshot->countingDate, snapshot->countingDate);
  if (!days) {
    replyError(req, res, 500, "database: " + days.error().message);
    return;
  }
  replyJSON(
      res, 200,
      StatusJSON(*snapshot, TotalsOf(*days, snapshot->countingDate), live.Viewers(), now()).dump() +
          "\n");
}

void Server::Impl::dashboard(const Request& req, Response& res) {
  const auto snapshot = board.Latest();
  // A reference into the snapshot, valid because `snapshot` is held until the end of the function.
  const std::string& date = snapshot->countingDate;
  auto days = history->Days(date, date);
  auto batches = history->Batches(date, date);
  if (!days || !batches) {
    // If both reads failed, the error of the days is the one shown.
    replyError(req, res, 500, "database: " + (days ? batches.error() : days.error()).message);
    return;
  }
  res.set_content(DashboardPage(*snapshot, TotalsOf(*days, date), *batches, live.Viewers(), now()),
                  "text/html; charset=utf-8");
}

// Sends one picture. Latest supplies the sequence number to beat, and the ticket makes this
// request count as a viewer during the wait. If no place is free, the picture that Latest returned
// is sent as it is, however old; with no picture at all the answer is 503.
void Server::Impl::liveJPEG(const Request& req, Response& res) {
  LiveView::Jpeg jpeg = live.Latest();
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

// Sends pictures as parts of one endless response. The handler only takes a viewer's place and
// installs the provider, which the library then calls again and again until it returns false.
void Server::Impl::liveMJPEG(const Request& req, Response& res) {
  auto ticket = live.Join();
  if (!ticket) {
    replyError(req, res, 503, "too many live viewers");
    return;
  }
  // The library keeps the provider in a std::function, which has to be copyable, so the ticket is
  // moved behind a shared_ptr. The place stays taken for as long as the provider lives.
  auto held = std::make_shared<LiveView::Ticket>(std::move(*ticket));
  // The sequence number last sent to this viewer; it has to survive from one call of the provider
  // to the next.
  auto seen = std::make_shared<uint64_t>(0);
  res.set_content_provider(
      "multipart/x-mixed-replace; boundary=frame",
      [this, held, seen](size_t, httplib::DataSink& sink) {
        // The wait is short so that the provider looks at least about once a second whether the
        // view was stopped or the client has gone, even while no frames arrive.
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
        // The part is sent as header, picture and line end. The first write that fails makes the
        // result false, which ends the stream and frees the worker.
        return sink.write(head.data(), head.size()) &&
               sink.write(reinterpret_cast<const char*>(jpeg.bytes->data()), jpeg.bytes->size()) &&
               sink.write("\r\n", 2);
      });
}

// Serves the form for GET and HEAD and checks the token for POST.
void Server::Impl::login(const Request& req, Response& res) {
  if (req.method != "POST") {
    res.set_content(LoginPage(false), "text/html; charset=utf-8");
    return;
  }
  const std::string token = req.get_param_value("token");
  // Without a configured token an empty input would equal it, so that case is refused by itself;
  // authorized lets everyone in then anyway.
  if (settings.token.empty() || !constantTimeEquals(token, settings.token)) {
    res.status = 401;
    res.set_content(LoginPage(true), "text/html; charset=utf-8");
    return;
  }
  // Scripts cannot read an HttpOnly cookie, and SameSite=Strict keeps the browser from sending it
  // with requests that other sites start. No lifetime is given, so it is a session cookie of the
  // browser.
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + sessionID +
                                   "; HttpOnly; SameSite=Strict; Path=/");
  res.set_redirect("/", 303);
}

bool Server::Impl::batchFromPath(const Request& req, Response& res,
                                 batchstore::BatchEvidence& out) {
  // The route's pattern only asks for ten digits or hyphens, so "2024-02-31" gets this far and is
  // refused here.
  auto date = ParseDate(req.matches[1].str());
  if (!date) {
    replyError(req, res, 400, date.error().message);
    return false;
  }
  // The pattern makes std::stoll unable to fail or overflow. A new route that uses this method
  // needs the same two captures in the same order.
  const int64_t number = std::stoll(req.matches[2].str());  // 1 to 9 digits
  auto batch = evidence->Batch(*date, number);
  if (!batch) {
    replyError(req, res, 500, "database: " + batch.error().message);
    return false;
  }
  // There are two layers: the result fails when the database does, while an empty optional inside
  // it means that no such batch is stored.
  if (!batch->has_value()) {
    replyError(req, res, 404, "no stored batch #" + std::to_string(number) + " on " + *date);
    return false;
  }
  out = std::move(**batch);
  return true;
}

std::vector<CrossingVideo> Server::Impl::crossingVideos(const batchstore::BatchEvidence& b) const {
  std::vector<CrossingVideo> videos;
  // Many crossings share a segment, so each file is looked up once. Crossings in A, none and A
  // again cost one lookup and give the same answer for the first and the third.
  std::map<std::string, CrossingVideo> byFile;
  for (const batchstore::CrossingRow& c : b.crossings) {
    if (c.segment_file.empty()) {
      videos.push_back(CrossingVideo::kNotRecorded);
      continue;
    }
    auto [it, fresh] = byFile.try_emplace(c.segment_file, CrossingVideo::kNotRecorded);
    if (fresh) {
      auto path = evidence::SegmentPath(settings.outputDir, c.segment_file);
      // Only "not found" counts as deleted. Any other failure of the lookup is shown as not
      // recorded.
      it->second = path ? CrossingVideo::kAvailable
                   : path.error().kind == common::ErrorKind::kNotFound ? CrossingVideo::kDeleted
                                                                       : CrossingVideo::kNotRecorded;
    }
    videos.push_back(it->second);
  }
  return videos;
}

void Server::Impl::batchPage(const Request& req, Response& res) {
  batchstore::BatchEvidence b;
  if (!batchFromPath(req, res, b)) {
    return;
  }
  res.set_content(BatchPage(settings.cameraName, b, crossingVideos(b)),
                  "text/html; charset=utf-8");
}

void Server::Impl::batchJSON(const Request& req, Response& res) {
  batchstore::BatchEvidence b;
  if (!batchFromPath(req, res, b)) {
    return;
  }
  replyJSON(res, 200, BatchEvidenceJSON(b, crossingVideos(b)).dump() + "\n");
}

// The clip of a batch or of one crossing. Positions come from the crossings'
// own segments and offsets (the recording's time), so the cut is right
// whatever the wall clock did; a batch without recorded crossings is cut by
// its wall-clock times.
void Server::Impl::batchClip(const Request& req, Response& res) {
  // The work has three steps: choose the crossings or times that bound the clip, plan the parts of
  // segment files that cover them, and stream the result. `parts` and `missing` carry the plan
  // from one step to the next.
  batchstore::BatchEvidence b;
  if (!batchFromPath(req, res, b)) {
    return;
  }
  using Seconds = std::chrono::duration<double>;
  std::string name = "batch_" + b.counting_date + "_" + std::to_string(b.batch_number);
  std::vector<evidence::ClipPart> parts;
  int missing = 0;
  // Lists the segments from the start of one file to the start of another. A file without a row,
  // or with a start time that cannot be read, gives an empty list and not an error; only a failed
  // query is an error.
  const auto segmentsBetween = [&](const std::string& firstFile, const std::string& lastFile)
      -> common::Result<std::vector<batchstore::SegmentRow>> {
    auto first = evidence->Segment(firstFile);
    auto last = evidence->Segment(lastFile);
    if (!first || !last) {
      return std::unexpected(first ? last.error() : first.error());
    }
    if (!first->has_value() || !last->has_value()) {
      return std::vector<batchstore::SegmentRow>{};
    }
    const auto from = common::ParseRFC3339((*first)->started_at);
    const auto to = common::ParseRFC3339((*last)->started_at);
    if (!from || !to) {
      return std::vector<batchstore::SegmentRow>{};
    }
    // The extra millisecond keeps the span from being empty when both names are the same file, as
    // they are for a single crossing.
    return evidence->SegmentsAround(*from, *to + std::chrono::milliseconds(1));
  };
  if (req.has_param("crossing")) {
    const std::string track = req.get_param_value("crossing");
    const batchstore::CrossingRow* crossing = nullptr;
    for (const batchstore::CrossingRow& c : b.crossings) {
      // Compared as text, so the input needs no parsing and "07" does not match track 7. A match
      // also means that `track`, which goes into the file name below, is just the digits of a
      // stored id. If a track crossed more than once, its last crossing is taken.
      if (std::to_string(c.track_id) == track) {
        crossing = &c;
      }
    }
    if (crossing == nullptr) {
      replyError(req, res, 404, "no crossing of track \"" + track + "\" in this batch");
      return;
    }
    if (crossing->segment_file.empty()) {
      replyError(req, res, 404, "this crossing was not recorded");
      return;
    }
    auto segments = segmentsBetween(crossing->segment_file, crossing->segment_file);
    if (!segments) {
      replyError(req, res, 500, "database: " + segments.error().message);
      return;
    }
    // The start is not held at 0 here: a crossing 2 s into its segment asks for a start at -2 s.
    parts = evidence::PlanBetween(
        settings.outputDir, *segments, crossing->segment_file,
        crossing->segment_offset - Seconds(kClipBeforeCrossing).count(), crossing->segment_file,
        crossing->segment_offset + Seconds(kClipAfterCrossing).count(), &missing);
    if (segments->empty()) {
      // No row describes the file that the crossing names, so it counts as missing and the 404
      // below speaks of deletion, not of nothing recorded.
      missing = 1;
    }
    name += "_track_" + track;
  } else {
    const batchstore::CrossingRow* first = nullptr;
    const batchstore::CrossingRow* last = nullptr;
    for (const batchstore::CrossingRow& c : b.crossings) {
      if (!c.segment_file.empty()) {
        // `first` stays at the first recorded crossing while `last` moves on. Crossings without a
        // segment are skipped since they have no position to cut by.
        first = first != nullptr ? first : &c;
        last = &c;
      }
    }
    const auto end = common::ParseRFC3339(b.end_time);
    const auto lastAt = last != nullptr ? common::ParseRFC3339(last->crossed_at)
                                        : common::Result<common::TimePoint>(common::Fail(""));
    // If the end or the last crossing's time cannot be read, the wall-clock branch below is tried
    // instead; it reports an unreadable start or end.
    if (first != nullptr && end && lastAt) {
      // From a little before the first chicken to a little after the close.
      auto segments = segmentsBetween(first->segment_file, last->segment_file);
      if (!segments) {
        replyError(req, res, 500, "database: " + segments.error().message);
        return;
      }
      // Seconds to keep after the last recorded crossing. If it was 5 s before the close, this is
      // 5 + 1 + 2 = 8. The added second covers a fraction that the whole-second end time may lack,
      // and the lower limit of 0 covers a close that lies before the crossing.
      const double tail = std::max(0.0, Seconds(*end - *lastAt).count()) + 1.0 +
                          Seconds(kClipBatchMargin).count();
      parts = evidence::PlanBetween(settings.outputDir, *segments, first->segment_file,
                                    first->segment_offset - Seconds(kClipBatchMargin).count(),
                                    last->segment_file, last->segment_offset + tail, &missing);
      // The close may lie in a later segment: its share is added by time.
      if (!parts.empty()) {
        const auto lastStarted = evidence->Segment(last->segment_file);
        if (lastStarted && lastStarted->has_value()) {
          const auto began = common::ParseRFC3339((*lastStarted)->started_at);
          // If the start time could not be read, the default result holds an empty list, so the
          // loop adds nothing and the clip ends with the parts already planned.
          auto later = began ? evidence->SegmentsAround(*began + std::chrono::milliseconds(1),
                                                        *end + kClipBatchMargin)
                             : common::Result<std::vector<batchstore::SegmentRow>>{};
          if (later) {
            for (const batchstore::SegmentRow& s : *later) {
              const auto started = common::ParseRFC3339(s.started_at);
              // The plan above has already dealt with the last crossing's segment and those before
              // it; adding them again would repeat video.
              if (s.file_name == last->segment_file || !started || *started <= *began) {
                continue;
              }
              auto path = evidence::SegmentPath(settings.outputDir, s.file_name);
              if (path) {
                // Runs from the start of the later segment to the end of the margin. If the
                // segment began 5 s before the close, that is 0 s to 5 + 2 = 7 s.
                parts.push_back(evidence::ClipPart{
                    *path, 0, Seconds(*end + kClipBatchMargin - *started).count()});
              }
            }
          }
        }
      }
    } else {
      // Reached when no crossing was recorded, or when a time above could not be read. Only the
      // wall clock is left to find the video by.
      const auto start = common::ParseRFC3339(b.start_time);
      if (!start || !end) {
        replyError(req, res, 500, "the batch's times cannot be read");
        return;
      }
      auto segments =
          evidence->SegmentsAround(*start - kClipBatchMargin, *end + kClipBatchMargin);
      if (!segments) {
        replyError(req, res, 500, "database: " + segments.error().message);
        return;
      }
      parts = evidence::PlanClip(settings.outputDir, *segments, *start - kClipBatchMargin,
                                 *end + kClipBatchMargin, &missing);
    }
  }
  // Has to be settled before streaming starts, because no error status can be sent after that.
  if (parts.empty()) {
    replyError(req, res, 404,
               missing > 0 ? "the video of that time was deleted by retention"
                           : "nothing was recorded in that time");
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + ".mp4\"");
  if (missing > 0) {
    // Some parts exist but others are gone. The clip is still sent, and this header is the only
    // sign of the gap.
    res.set_header("X-Korvel-Missing-Segments", std::to_string(missing));
  }
  // Chunked because the clip's size is unknown until it has been written. The callback runs after
  // this handler has returned, so the plan is moved into it. One call writes the whole clip, and
  // sink.done() then ends the body.
  res.set_chunked_content_provider(
      "video/mp4", [parts = std::move(parts)](size_t, httplib::DataSink& sink) {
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

// Serves a recorded file with range support. The name has to pass three checks in turn: its form,
// a row in the database, and a file on disk. Only then is anything opened.
void Server::Impl::segmentFile(const Request& req, Response& res) {
  const std::string name = req.matches[1].str();
  if (!evidence::IsSegmentName(name)) {
    replyError(req, res, 404, "not a segment of this service");
    return;
  }
  auto known = evidence->Segment(name);
  if (!known) {
    replyError(req, res, 500, "database: " + known.error().message);
    return;
  }
  if (!known->has_value()) {
    replyError(req, res, 404, "not a segment of this service");
    return;
  }
  auto path = evidence::SegmentPath(settings.outputDir, name);
  if (!path) {
    // The database knows the segment but the file is gone: 410 tells the client that asking again
    // is useless.
    if (path.error().kind == common::ErrorKind::kNotFound) {
      replyError(req, res, 410, "segment deleted by retention");
    } else {
      replyError(req, res, 404, "not a segment of this service");
    }
    return;
  }
  // O_NOFOLLOW refuses a symbolic link as the file itself. The size and type are then read from
  // the descriptor, so they belong to the very file that is sent even if the name changes
  // meanwhile.
  const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) {
      close(fd);
    }
    replyError(req, res, 404, "not a segment of this service");
    return;
  }
  // The provider keeps the file open after this handler returns. If retention deletes the name
  // during a transfer, the open descriptor still reads the data.
  auto file = std::make_shared<OpenFile>(fd);
  res.set_header("Accept-Ranges", "bytes");
  // A range that begins past the end cannot be served (the library would
  // answer it with an empty part).
  for (const httplib::Range& range : req.ranges) {
    // With 1000 bytes, a range from 999 is served and one from 1000 is refused. A negative start
    // is the library's mark for a suffix range such as the last 500 bytes, and is left to it.
    if (range.first >= 0 && range.first >= static_cast<ssize_t>(st.st_size)) {
      res.set_header("Content-Range", "bytes */" + std::to_string(st.st_size));
      replyError(req, res, 416, "range not satisfiable");
      return;
    }
  }
  // The size as it is now: the segment being recorded grows, and a later
  // request sees more of it.
  res.set_content_provider(
      static_cast<size_t>(st.st_size), "video/mp4",
      [file](size_t offset, size_t length, httplib::DataSink& sink) {
        // The library calls again with the remaining offset and length until the range is
        // complete, so sending less than `length` is fine.
        std::vector<char> buffer(std::min(length, kSegmentChunkBytes));
        // pread takes the position as an argument and keeps none in the descriptor, so a range can
        // begin anywhere without a seek.
        const ssize_t n = pread(file->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        // An error, or a file now shorter than the size announced. The promised length cannot be
        // met, so the transfer is broken off.
        if (n <= 0) {
          return false;
        }
        return sink.write(buffer.data(), static_cast<size_t>(n));
      });
}

// Ties paths to handlers. A pattern has to match the whole path, so the batch's JSON route does
// not catch the path that ends in /clip. Access is not checked here: preRouting has done that, and
// a new route is behind the token unless it is exempted there.
void Server::Impl::routes() {
  http.Get("/", [this](const Request& req, Response& res) { dashboard(req, res); });
  http.Get("/fragments/today", [this](const Request& req, Response& res) {
    // Taken once, so both ends of the query are the same day even if the counting day changes now.
    const std::string date = today();
    auto batches = history->Batches(date, date);
    if (!batches) {
      replyError(req, res, 500, "database: " + batches.error().message);
      return;
    }
    res.set_content(TodayFragment(*batches), "text/html; charset=utf-8");
  });
  http.Get("/days", [this](const Request& req, Response& res) {
    DateRange range;
    // Without parameters the page shows the 30 days that end today; the lists of batches below
    // default to today alone.
    if (!rangeFromQuery(req, res, 30, range)) {
      return;
    }
    auto days = history->Days(range.from, range.to);
    if (!days) {
      replyError(req, res, 500, "database: " + days.error().message);
      return;
    }
    res.set_content(DaysPage(settings.cameraName, range, *days), "text/html; charset=utf-8");
  });
  http.Get("/days/(.*)", [this](const Request& req, Response& res) {
    // The route accepts any text after the slash, so this is the only check of the date.
    auto date = ParseDate(req.matches[1].str());
    if (!date) {
      replyError(req, res, 400, date.error().message);
      return;
    }
    auto batches = history->Batches(*date, *date);
    if (!batches) {
      replyError(req, res, 500, "database: " + batches.error().message);
      return;
    }
    res.set_content(DayPage(settings.cameraName, *date, *batches), "text/html; charset=utf-8");
  });
  http.Get("/login", [this](const Request& req, Response& res) { login(req, res); });
  http.Post("/login", [this](const Request& req, Response& res) { login(req, res); });
  http.Get("/api/v1/status", [this](const Request& req, Response& res) { status(req, res); });
  http.Get("/api/v1/batches", [this](const Request& req, Response& res) {
    DateRange range;
    if (!rangeFromQuery(req, res, 1, range)) {
      return;
    }
    auto batches = history->Batches(range.from, range.to);
    if (!batches) {
      replyError(req, res, 500, "database: " + batches.error().message);
      return;
    }
    replyJSON(res, 200, BatchesJSON(*batches).dump() + "\n");
  });
  http.Get("/api/v1/batches.csv", [this](const Request& req, Response& res) {
    DateRange range;
    if (!rangeFromQuery(req, res, 1, range)) {
      return;
    }
    auto batches = history->Batches(range.from, range.to);
    if (!batches) {
      replyError(req, res, 500, "database: " + batches.error().message);
      return;
    }
    // Both dates have passed ParseDate, so nothing but digits and hyphens reaches the quoted file
    // name.
    res.set_header("Content-Disposition",
                   "attachment; filename=\"batches_" + range.from + "_" + range.to + ".csv\"");
    res.set_content(BatchesCSV(*batches), "text/csv; charset=utf-8");
  });
  http.Get("/api/v1/days", [this](const Request& req, Response& res) {
    DateRange range;
    if (!rangeFromQuery(req, res, 30, range)) {
      return;
    }
    auto days = history->Days(range.from, range.to);
    if (!days) {
      replyError(req, res, 500, "database: " + days.error().message);
      return;
    }
    replyJSON(res, 200, DaysJSON(*days).dump() + "\n");
  });
  http.Get("/metrics", [this](const Request&, Response& res) {
    const auto snapshot = board.Latest();
    MetricsInput in;
    // Borrowed from `snapshot`, which has to stay in scope until MetricsText has returned.
    in.snapshot = snapshot.get();
    in.store = store.Counts();
    in.httpConnections = stats.open.load();
    in.httpRefused = stats.refused.load();
    in.httpTimedOut = stats.timedOut.load();
    in.liveViewers = live.Viewers();
    // Left unset when MQTT is off, so that the metrics can tell "off" from an empty outbox.
    if (settings.mqttOutboxLength) {
      in.mqttOutboxLength = settings.mqttOutboxLength();
    }
    in.now = now();
    res.set_content(MetricsText(in), "text/plain; version=0.0.4; charset=utf-8");
  });
  http.Get("/healthz", [this](const Request&, Response& res) {
    // A probe needs only the status: 200 while frames arrive, 503 with the reason otherwise.
    const std::string reason = Unhealthy(*board.Latest(), now());
    if (reason.empty()) {
      replyJSON(res, 200, "{\"status\":\"ok\"}\n");
    } else {
      replyJSON(res, 503, ErrorJSON(reason));
    }
  });
  http.Get(R"(/batches/([0-9-]{10})/([0-9]{1,9}))",
           [this](const Request& req, Response& res) { batchPage(req, res); });
  http.Get(R"(/api/v1/batches/([0-9-]{10})/([0-9]{1,9}))",
           [this](const Request& req, Response& res) { batchJSON(req, res); });
  http.Get(R"(/api/v1/batches/([0-9-]{10})/([0-9]{1,9})/clip)",
           [this](const Request& req, Response& res) { batchClip(req, res); });
  // The pattern allows anything but a slash; segmentFile decides whether it is a segment's name.
  http.Get(R"(/segments/([^/]*))",
           [this](const Request& req, Response& res) { segmentFile(req, res); });
  http.Get("/live.jpg", [this](const Request& req, Response& res) { liveJPEG(req, res); });
  http.Get("/live.mjpg", [this](const Request& req, Response& res) { liveMJPEG(req, res); });
}

// Brings the server up in an order that matters: readers, library settings and routes, the bound
// port, the task queue, and last the thread. Binding happens on the caller's thread, so a port in
// use is returned as an error and the real port is known before anything is served.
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
  // Handlers and callbacks hold this plain pointer. Moving the unique_ptr into the Server does not
  // move the object, so the pointer stays good until the Server is destroyed.
  Impl* p = impl.get();
  httplib::Server& http = p->http;
  http.set_read_timeout(kReadTimeoutSec, 0);
  http.set_write_timeout(kWriteTimeoutSec, 0);
  http.set_keep_alive_timeout(5);
  http.set_keep_alive_max_count(100);
  http.set_payload_max_length(kMaxBodyBytes);
  // Sent with the responses. The policy lets pages use inline scripts and styles and load images
  // from this server. A script file would be blocked even from here, because script-src names no
  // host.
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                            {"X-Frame-Options", "DENY"},
                            {"Referrer-Policy", "no-referrer"},
                            {"Cache-Control", "no-store"},
                            {"Content-Security-Policy",
                             "default-src 'self'; style-src 'unsafe-inline'; "
                             "script-src 'unsafe-inline'; img-src 'self'; "
                             "frame-ancestors 'none'"}});
  http.set_pre_routing_handler(
      [p](const Request& req, Response& res) { return p->preRouting(req, res); });
  // The library calls its logger once a response has been written, which makes it the place to
  // tell the guard that the worker is done with it.
  http.set_logger([](const Request&, const Response&) { ConnectionGuard::ResponseDone(); });
  http.set_error_handler([](const Request& req, Response& res) {
    // The handler is called for errors that the routes wrote too; those have a body and must keep
    // their own message.
    if (res.body.empty()) {
      replyError(req, res, res.status, res.status == 404 ? "not found" : "bad request");
    }
  });
  // The exception's text stays out of the answer, so the client learns nothing but that the
  // request failed.
  http.set_exception_handler([](const Request& req, Response& res, std::exception_ptr) {
    replyError(req, res, 500, "internal error");
  });
  p->routes();

  const ListenAddress& address = settings.address;
  // A bind can fail without setting errno, for example when the host name does not resolve.
  // Clearing it keeps an older error out of the message below.
  errno = 0;
  if (address.port == 0) {
    // Port 0 lets the system choose a free one; the call returns it, or a negative number on
    // failure.
    p->port = http.bind_to_any_port(address.host);
  } else if (http.bind_to_port(address.host, address.port)) {
    p->port = address.port;
  }
  if (p->port <= 0) {
    // Saved before the message is built, as those calls may change errno.
    const int err = errno;
    return common::Fail(Sprintf("cannot listen on %s%s%s", address.Text().c_str(),
                                err != 0 ? ": " : "", err != 0 ? std::strerror(err) : ""));
  }
  const int port = p->port;
  // The library calls this when it starts to listen and deletes the queue itself, so it has to be
  // set before the thread below starts.
  http.new_task_queue = [p, port] { return new ConnectionGuard(kLimits, port, p->stats); };
  p->listener = std::thread([p] {
    pthread_setname_np(pthread_self(), "web-listen");
    p->http.listen_after_bind();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The library's stop() has an effect only on a running server. Without this wait, a Stop right
  // after Start could come too early, and its join would then wait for a listener that nobody
  // ends. After 5 s the Server is returned all the same.
  while (!http.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop joins the listener first, so no request can still be using Impl when its members are
// destroyed.
Server::~Server() { Stop(); }

LiveView& Server::Live() { return impl_->live; }

std::string Server::URL() const {
  ListenAddress bound = impl_->settings.address;
  // Settings with port 0 would give an address that nobody can open, so the port really bound is
  // put in.
  bound.port = impl_->port;
  return "http://" + bound.Text() + "/";
}

// Ends serving and returns once the listener is done. A second call does nothing, so the
// destructor may follow an explicit Stop. The flag is a plain bool: calls must not overlap from
// different threads.
void Server::Stop() {
  if (impl_->stopped) {
    return;
  }
  impl_->stopped = true;
  // Goes first so that the live streams see Stopped and return false. They would otherwise go on
  // holding their workers while the server shuts down.
  impl_->live.Stop();
  impl_->http.stop();
  if (impl_->listener.joinable()) {
    impl_->listener.join();
  }
}

}  // namespace web
