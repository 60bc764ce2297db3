#include <httplib.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "common/strfmt.h"
#include "web/connection_guard.h"
#include "web/history.h"
#include "web/query.h"
#include "web/render.h"
#include "web/web.h"

namespace web {
namespace {

using common::Sprintf;
using httplib::Request;
using httplib::Response;

// Clients of the live view at a time; the other workers stay free for pages.
constexpr int kMaxLiveViewers = 8;
constexpr ConnectionGuard::Limits kLimits{
    .workers = 16, .maxConnections = 64, .requestTimeout = std::chrono::seconds(10)};
constexpr time_t kReadTimeoutSec = 5;    // one read of a request
constexpr time_t kWriteTimeoutSec = 10;  // one write of a response: a stalled viewer is dropped
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxHeaders = 64;
constexpr size_t kMaxBodyBytes = 4096;  // the login form's
constexpr auto kLiveFrameWait = std::chrono::seconds(3);
constexpr const char* kSessionCookie = "korvel_session";

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever differs first.
  const size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (!urandom.read(raw.data(), static_cast<std::streamsize>(bytes))) {
    std::random_device rd;
    for (char& c : raw) {
      c = static_cast<char>(rd());
    }
  }
  std::string hex;
  for (unsigned char c : raw) {
    hex += Sprintf("%02x", c);
  }
  return hex;
}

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
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

bool wantsJSON(const std::string& path) {
  return path.starts_with("/api/") || path == "/metrics" || path == "/healthz" ||
         path.starts_with("/live.") || path.starts_with("/fragments/");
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

}  // namespace

struct Server::Impl {
  Impl(const Settings& s, const status::Board& b, const batchstore::Store& st,
       std::unique_ptr<History> h)
      : settings(s),
        board(b),
        store(st),
        history(std::move(h)),
        live(s.liveEveryN, kMaxLiveViewers),
        sessionID(randomHex(32)) {}

  void routes();
  bool authorized(const Request& req) const;
  httplib::Server::HandlerResponse preRouting(const Request& req, Response& res);

  // A range from the query (date=, or from= and to=); false after a 400.
  bool rangeFromQuery(const Request& req, Response& res, int defaultDays, DateRange& out);
  std::string today() const { return board.Latest()->countingDate; }

  void status(const Request& req, Response& res);
  void dashboard(const Request& req, Response& res);
  void liveJPEG(const Request& req, Response& res);
  void liveMJPEG(const Request& req, Response& res);
  void login(const Request& req, Response& res);

  const Settings settings;
  const status::Board& board;
  const batchstore::Store& store;
  std::unique_ptr<History> history;
  LiveView live;
  const std::string sessionID;  // the login cookie's value; new at every start
  ClientStats stats;
  httplib::Server http;
  int port = 0;
  std::thread listener;
  bool stopped = false;
};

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
  return !cookie.empty() && constantTimeEquals(cookie, sessionID);
}

httplib::Server::HandlerResponse Server::Impl::preRouting(const Request& req, Response& res) {
  using httplib::Server;
  ConnectionGuard::RequestRead();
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
  if (req.path == "/healthz" || req.path == "/login" || authorized(req)) {
    return Server::HandlerResponse::Unhandled;
  }
  res.set_header("WWW-Authenticate", "Bearer");
  if (wantsJSON(req.path)) {
    replyJSON(res, 401, ErrorJSON("a token is required"));
  } else {
    res.status = 401;
    res.set_content(LoginPage(false), "text/html; charset=utf-8");
  }
  return Server::HandlerResponse::Handled;
}

bool Server::Impl::rangeFromQuery(const Request& req, Response& res, int defaultDays,
                                  DateRange& out) {
  common::Result<DateRange> range = common::Fail("");
  if (req.has_param("date")) {
    auto date = ParseDate(req.get_param_value("date"));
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
  out = *range;
  return true;
}

void Server::Impl::status(const Request& req, Response& res) {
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
  const std::string& date = snapshot->countingDate;
  auto days = history->Days(date, date);
  auto batches = history->Batches(date, date);
  if (!days || !batches) {
    replyError(req, res, 500, "database: " + (days ? batches.error() : days.error()).message);
    return;
  }
  res.set_content(DashboardPage(*snapshot, TotalsOf(*days, date), *batches, live.Viewers(), now()),
                  "text/html; charset=utf-8");
}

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
    res.set_content(LoginPage(false), "text/html; charset=utf-8");
    return;
  }
  const std::string token = req.get_param_value("token");
  if (settings.token.empty() || !constantTimeEquals(token, settings.token)) {
    res.status = 401;
    res.set_content(LoginPage(true), "text/html; charset=utf-8");
    return;
  }
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + sessionID +
                                   "; HttpOnly; SameSite=Strict; Path=/");
  res.set_redirect("/", 303);
}

void Server::Impl::routes() {
  http.Get("/", [this](const Request& req, Response& res) { dashboard(req, res); });
  http.Get("/fragments/today", [this](const Request& req, Response& res) {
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
    in.snapshot = snapshot.get();
    in.store = store.Counts();
    in.httpConnections = stats.open.load();
    in.httpRefused = stats.refused.load();
    in.httpTimedOut = stats.timedOut.load();
    in.liveViewers = live.Viewers();
    if (settings.mqttOutboxLength) {
      in.mqttOutboxLength = settings.mqttOutboxLength();
    }
    in.now = now();
    res.set_content(MetricsText(in), "text/plain; version=0.0.4; charset=utf-8");
  });
  http.Get("/healthz", [this](const Request&, Response& res) {
    const std::string reason = Unhealthy(*board.Latest(), now());
    if (reason.empty()) {
      replyJSON(res, 200, "{\"status\":\"ok\"}\n");
    } else {
      replyJSON(res, 503, ErrorJSON(reason));
    }
  });
  http.Get("/live.jpg", [this](const Request& req, Response& res) { liveJPEG(req, res); });
  http.Get("/live.mjpg", [this](const Request& req, Response& res) { liveMJPEG(req, res); });
}

common::Result<std::unique_ptr<Server>> Server::Start(const Settings& settings,
                                                      const status::Board& board,
                                                      const batchstore::Store& store) {
  auto history = History::Open(settings.dbPath, settings.cameraName, settings.objectLabel);
  if (!history) {
    return common::WrapFail("open db", history.error());
  }
  auto impl = std::make_unique<Impl>(settings, board, store, std::move(*history));
  Impl* p = impl.get();
  httplib::Server& http = p->http;
  http.set_read_timeout(kReadTimeoutSec, 0);
  http.set_write_timeout(kWriteTimeoutSec, 0);
  http.set_keep_alive_timeout(5);
  http.set_keep_alive_max_count(100);
  http.set_payload_max_length(kMaxBodyBytes);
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
  http.set_logger([](const Request&, const Response&) { ConnectionGuard::ResponseDone(); });
  http.set_error_handler([](const Request& req, Response& res) {
    if (res.body.empty()) {
      replyError(req, res, res.status, res.status == 404 ? "not found" : "bad request");
    }
  });
  http.set_exception_handler([](const Request& req, Response& res, std::exception_ptr) {
    replyError(req, res, 500, "internal error");
  });
  p->routes();

  const ListenAddress& address = settings.address;
  errno = 0;
  if (address.port == 0) {
    p->port = http.bind_to_any_port(address.host);
  } else if (http.bind_to_port(address.host, address.port)) {
    p->port = address.port;
  }
  if (p->port <= 0) {
    const int err = errno;
    return common::Fail(Sprintf("cannot listen on %s%s%s", address.Text().c_str(),
                                err != 0 ? ": " : "", err != 0 ? std::strerror(err) : ""));
  }
  const int port = p->port;
  http.new_task_queue = [p, port] { return new ConnectionGuard(kLimits, port, p->stats); };
  p->listener = std::thread([p] {
    pthread_setname_np(pthread_self(), "web-listen");
    p->http.listen_after_bind();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!http.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

LiveView& Server::Live() { return impl_->live; }

std::string Server::URL() const {
  ListenAddress bound = impl_->settings.address;
  bound.port = impl_->port;
  return "http://" + bound.Text() + "/";
}

void Server::Stop() {
  if (impl_->stopped) {
    return;
  }
  impl_->stopped = true;
  impl_->live.Stop();
  impl_->http.stop();
  if (impl_->listener.joinable()) {
    impl_->listener.join();
  }
}

}  // namespace web
