#include "plant/plantweb/plantweb.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "plant/plantstore/reader.h"
#include "plant/plantweb/api.h"
#include "plant/plantweb/metrics.h"
#include "plant/plantweb/pages.h"
#include "plant/plantweb/today.h"
#include "shared/common/mutex.h"
#include "shared/common/strfmt.h"
#include "shared/web_edges/connection_guard.h"
#include "shared/web_edges/listener.h"
#include "shared/web_edges/query.h"
#include "shared/web_edges/request_edges.h"
#include "shared/web_edges/sign_in.h"
#include "shared/web_edges/sign_in_throttle.h"

namespace plantweb {
namespace {

using common::Sprintf;
using httplib::Request;
using httplib::Response;
using web::DateRange;

// As the counter's page: at most 8 connections from one address, and two
// places kept for /healthz while the others are taken.
constexpr web::ConnectionGuard::Limits kLimits{.workers = 12,
                                               .maxConnections = 48,
                                               .perAddress = 8,
                                               .healthSlots = 2,
                                               .requestTimeout = std::chrono::seconds(10),
                                               .healthRequestTimeout = std::chrono::seconds(2)};
constexpr time_t kReadTimeoutSec = 5;
constexpr time_t kWriteTimeoutSec = 20;  // a year's CSV to a slow client
// GET and HEAD, and the login form's POST; at most 16 KiB in 64 headers.
constexpr web::RequestEdges kEdges{.maxHeaderBytes = 16 * 1024, .maxHeaders = 64};
constexpr size_t kMaxBodyBytes = 4096;  // the login form's
constexpr size_t kMaxCameraBytes = 1024;
constexpr const char* kSessionCookie = "korvel_plant_session";
constexpr const char* kHtml = "text/html; charset=utf-8";
// The counting days shown when the query names none: the last 30 in the
// history, the plant's day in the batch list.
constexpr int kHistoryDays = 30;
constexpr int kBatchDays = 1;

// What a handler takes from the query besides the plant's counting day.
struct Takes {
  // date=, or from= and to=: these days that end on the plant's day when
  // both are absent. None: no days, the plant's day alone.
  std::optional<int> defaultDays;
  bool camera = false;  // camera=; false: every line
};
constexpr Takes kPlantDayOnly{};
constexpr Takes kOneDay{.defaultDays = 1};
constexpr Takes kHistory{.defaultDays = kHistoryDays, .camera = true};
constexpr Takes kBatchDay{.defaultDays = kBatchDays, .camera = true};

// What a handler reads, as the query names it.
struct Query {
  std::string today;   // the plant's counting day
  DateRange days;      // {today, today} for a handler that takes no days
  std::string camera;  // empty: every line
  int nowMinute = 0;   // minutes after midnight on the plant's clock
};

// The lines of a day and, read after them, the rows beside them, for the
// pages that name the lines.
template <typename Rows>
struct WithLines {
  std::vector<plantstore::LineRow> lines;
  Rows rows;
};

// The lines of `day`, then what `readRows` reads; the first failed read's
// error.
template <typename ReadRows>
auto withLines(plantstore::Reader& r, const std::string& day, ReadRows readRows)
    -> common::Result<WithLines<typename std::invoke_result_t<ReadRows>::value_type>> {
  auto lines = r.Lines(day);
  if (!lines) {
    return std::unexpected(lines.error());
  }
  auto rows = readRows();
  if (!rows) {
    return std::unexpected(rows.error());
  }
  return WithLines<typename decltype(rows)::value_type>{std::move(*lines), std::move(*rows)};
}

// The lines of the day with their manager's figures. The figures' time
// zone is the process' (PLANT_TIME_ZONE); one PostgreSQL does not know is
// tried again as the server's, and figures that cannot be read at all are
// left out rather than failing the page.
common::Result<std::vector<plantstore::LineRow>> linesOfDay(plantstore::Reader& r, const Query& q) {
  auto lines = r.Lines(q.days.from);
  if (!lines) return lines;
  const char* tz = std::getenv("TZ");
  auto figures = r.Figures(q.days.from, tz != nullptr && tz[0] != ':' ? tz : "");
  if (!figures) figures = r.Figures(q.days.from, "");
  if (!figures) return lines;
  std::optional<int> nowMinute;
  if (q.days.from == q.today) nowMinute = q.nowMinute;
  for (plantstore::LineRow& l : *lines) {
    if (auto it = figures->find(l.camera); it != figures->end()) l.figures = it->second;
    l.figures.now_minute = nowMinute;
  }
  return lines;
}

common::Result<std::vector<plantstore::BatchRow>> batchesOfDays(plantstore::Reader& r,
                                                                const Query& q) {
  return r.Batches(q.days.from, q.days.to, q.camera);
}

bool wantsJSON(const std::string& path) {
  return path.starts_with("/api/") || path == "/metrics" || path == "/healthz";
}

void replyError(const Request& req, Response& res, int status, std::string_view message) {
  res.status = status;
  if (wantsJSON(req.path)) {
    res.set_content(ErrorJSON(message), "application/json");
  } else {
    res.set_content(ErrorPage(status, message), kHtml);
  }
}

// A pool of readers, one per request in flight; a reader whose connection
// broke reconnects on its next read.
class ReaderPool {
 public:
  explicit ReaderPool(std::string url) : url_(std::move(url)) {}

  // A reader for the calling thread until the Lease ends.
  class Lease {
   public:
    Lease(ReaderPool& pool, std::unique_ptr<plantstore::Reader> reader)
        : pool_(pool), reader_(std::move(reader)) {}
    ~Lease() { pool_.giveBack(std::move(reader_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    plantstore::Reader& operator*() { return *reader_; }
    plantstore::Reader* operator->() { return reader_.get(); }

   private:
    ReaderPool& pool_;
    std::unique_ptr<plantstore::Reader> reader_;
  };

  // Fails with "database: <cause>" when no connection can be made.
  common::Result<std::unique_ptr<Lease>> Take() EXCLUDES(mu_) {
    {
      common::MutexLock lock(mu_);
      if (!idle_.empty()) {
        auto reader = std::move(idle_.back());
        idle_.pop_back();
        return std::make_unique<Lease>(*this, std::move(reader));
      }
    }
    auto reader = plantstore::Reader::Open(url_);
    if (!reader) {
      return common::WrapFail("database", reader.error());
    }
    return std::make_unique<Lease>(*this, std::move(*reader));
  }

 private:
  void giveBack(std::unique_ptr<plantstore::Reader> reader) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    idle_.push_back(std::move(reader));
  }

  const std::string url_;
  common::Mutex mu_;
  std::vector<std::unique_ptr<plantstore::Reader>> idle_ GUARDED_BY(mu_);
};

using Lease = std::unique_ptr<ReaderPool::Lease>;

}  // namespace

struct Server::Impl {
  explicit Impl(const Settings& s) : settings(s), pool(s.dbURL), sessionID(web::RandomHex(32)) {}

  // The start, in this order: the server's limits, headers, checks and
  // routes; then the listener (Server::Start).
  void configure();
  void routes();
  bool authorized(const Request& req) const;
  httplib::Server::HandlerResponse preRouting(const Request& req, Response& res);

  // ---- What the handlers read ----
  // A reader, or null after answering 503 with the reason.
  Lease reader(const Request& req, Response& res);
  // True after answering 503 "database: <cause>" for a read that failed.
  template <typename T>
  bool answeredFailedRead(const Request& req, Response& res, const common::Result<T>& read);
  // The plant's counting day (see plantweb.h); nullopt after answering.
  std::optional<std::string> today(const Request& req, Response& res, plantstore::Reader& r);
  // The days of the query: date=, or from= and to= (the `defaultDays` days
  // that end today when both are absent); nullopt after answering 400.
  std::optional<DateRange> range(const Request& req, Response& res, const std::string& today,
                                 int defaultDays);
  // camera= (empty: every line); nullopt after answering 400.
  std::optional<std::string> camera(const Request& req, Response& res);
  // The plant's day and what `takes` reads of the query, checked in that
  // order; nullopt after answering.
  std::optional<Query> query(const Request& req, Response& res, plantstore::Reader& r,
                             const Takes& takes);
  // Answers with a read of the database: takes a reader and the query (503
  // or 400 as above), calls `read(reader, query)` (503 "database: <cause>"
  // when it fails), and then `render(query, rows)`.
  template <typename Read, typename Render>
  void answerRead(const Request& req, Response& res, const Takes& takes, Read read, Render render);
  std::vector<std::string> cameras(const std::vector<plantstore::LineRow>& lines) const;

  // ---- The handlers ----
  void plantPage(const Request& req, Response& res);
  void historyPage(const Request& req, Response& res);
  void batchListPage(const Request& req, Response& res);
  void login(const Request& req, Response& res);
  void linesJSON(const Request& req, Response& res);
  void daysJSON(const Request& req, Response& res);
  void batchesJSON(const Request& req, Response& res);
  void batchesCSV(const Request& req, Response& res);
  void daysCSV(const Request& req, Response& res);
  void metrics(const Request& req, Response& res);
  void healthz(const Request& req, Response& res);

  const Settings settings;
  ReaderPool pool;
  const std::string sessionID;  // the login cookie's value; new at every start
  web::SignInThrottle signIns;  // wrong tokens per client address
  web::ClientStats stats;
  std::atomic<int64_t> databaseErrors{0};
  httplib::Server http;
  std::unique_ptr<web::Listener> listener;  // once started
};

bool Server::Impl::authorized(const Request& req) const {
  if (settings.token.empty()) {
    return true;
  }
  const std::string auth = req.get_header_value("Authorization");
  if (auth.starts_with("Bearer ") &&
      web::ConstantTimeEquals(std::string_view(auth).substr(7), settings.token)) {
    return true;
  }
  const std::string cookie = web::CookieValue(req.get_header_value("Cookie"), kSessionCookie);
  return !cookie.empty() && web::ConstantTimeEquals(cookie, sessionID);
}

httplib::Server::HandlerResponse Server::Impl::preRouting(const Request& req, Response& res) {
  using httplib::Server;
  web::ConnectionGuard::RequestRead();
  if (web::RefusedBeforeRouting(req, res, kEdges, replyError)) {
    return Server::HandlerResponse::Handled;
  }
  if (req.path == "/healthz" || req.path == "/login") {
    return Server::HandlerResponse::Unhandled;
  }
  // Wrong Bearer tokens count as wrong sign-ins: an address that keeps
  // guessing waits longer after each one, as at the sign-in form.
  const bool bearer =
      !settings.token.empty() && req.get_header_value("Authorization").starts_with("Bearer ");
  const auto now = std::chrono::steady_clock::now();
  if (bearer && web::RefusedForGuessing(req, res, signIns, now, replyError)) {
    return Server::HandlerResponse::Handled;
  }
  if (authorized(req)) {
    if (bearer) signIns.Succeeded(req.remote_addr);
    return Server::HandlerResponse::Unhandled;
  }
  if (bearer) {
    signIns.Failed(req.remote_addr, now);
  }
  res.set_header("WWW-Authenticate", "Bearer");
  res.status = 401;
  if (wantsJSON(req.path)) {
    res.set_content(ErrorJSON("a token is required"), "application/json");
  } else {
    res.set_content(LoginPage(false), kHtml);
  }
  return Server::HandlerResponse::Handled;
}

Lease Server::Impl::reader(const Request& req, Response& res) {
  auto lease = pool.Take();
  if (!lease) {
    ++databaseErrors;
    replyError(req, res, 503, lease.error().message);
    return nullptr;
  }
  return std::move(*lease);
}

template <typename T>
bool Server::Impl::answeredFailedRead(const Request& req, Response& res,
                                      const common::Result<T>& read) {
  if (read) {
    return false;
  }
  ++databaseErrors;
  replyError(req, res, 503, "database: " + read.error().message);
  return true;
}

std::optional<std::string> Server::Impl::today(const Request& req, Response& res,
                                               plantstore::Reader& r) {
  auto cutoffs = r.LineCutoffs();
  if (answeredFailedRead(req, res, cutoffs)) {
    return std::nullopt;
  }
  return PlantToday(settings.localNow ? settings.localNow() : LocalNow(), *cutoffs,
                    settings.dailyCutoff);
}

std::optional<DateRange> Server::Impl::range(const Request& req, Response& res,
                                             const std::string& today, int defaultDays) {
  common::Result<DateRange> days = web::DaysOfQuery(req, today, defaultDays);
  if (!days) {
    replyError(req, res, 400, days.error().message);
    return std::nullopt;
  }
  return *days;
}

std::optional<std::string> Server::Impl::camera(const Request& req, Response& res) {
  std::string camera = req.get_param_value("camera");
  if (camera.size() > kMaxCameraBytes) {
    replyError(req, res, 400, "camera: too long");
    return std::nullopt;
  }
  return camera;
}

std::vector<std::string> Server::Impl::cameras(
    const std::vector<plantstore::LineRow>& lines) const {
  std::vector<std::string> names;
  for (const plantstore::LineRow& l : lines) {
    names.push_back(l.camera);
  }
  return names;
}

std::optional<Query> Server::Impl::query(const Request& req, Response& res, plantstore::Reader& r,
                                         const Takes& takes) {
  const auto plantDay = today(req, res, r);
  if (!plantDay) {
    return std::nullopt;
  }
  const std::tm now = settings.localNow ? settings.localNow() : LocalNow();
  Query q{*plantDay, DateRange{*plantDay, *plantDay}, "", now.tm_hour * 60 + now.tm_min};
  if (takes.defaultDays) {
    auto days = range(req, res, *plantDay, *takes.defaultDays);
    if (!days) {
      return std::nullopt;
    }
    q.days = std::move(*days);
  }
  if (takes.camera) {
    auto line = camera(req, res);
    if (!line) {
      return std::nullopt;
    }
    q.camera = std::move(*line);
  }
  return q;
}

template <typename Read, typename Render>
void Server::Impl::answerRead(const Request& req, Response& res, const Takes& takes, Read read,
                              Render render) {
  auto r = reader(req, res);
  if (!r) {
    return;
  }
  const auto q = query(req, res, **r, takes);
  if (!q) {
    return;
  }
  auto rows = read(**r, *q);
  if (answeredFailedRead(req, res, rows)) {
    return;
  }
  render(*q, *rows);
}

void Server::Impl::plantPage(const Request& req, Response& res) {
  answerRead(req, res, kOneDay, linesOfDay, [&](const Query& q, auto& lines) {
    res.set_content(PlantPage(PlantView{q.days.from, q.days.from == q.today, std::move(lines)}),
                    kHtml);
  });
}

void Server::Impl::historyPage(const Request& req, Response& res) {
  answerRead(
      req, res, kHistory,
      [](plantstore::Reader& r, const Query& q) {
        return withLines(r, q.today, [&] { return r.Days(q.days.from, q.days.to, q.camera); });
      },
      [&](const Query& q, auto& read) {
        res.set_content(HistoryPage(HistoryView{q.days.from, q.days.to, q.camera,
                                                cameras(read.lines), std::move(read.rows)}),
                        kHtml);
      });
}

void Server::Impl::batchListPage(const Request& req, Response& res) {
  answerRead(
      req, res, kBatchDay,
      [](plantstore::Reader& r, const Query& q) {
        return withLines(r, q.days.from,
                         [&] { return r.Batches(q.days.from, q.days.from, q.camera); });
      },
      [&](const Query& q, auto& read) {
        BatchListView view{q.days.from, q.camera, cameras(read.lines), std::move(read.rows),
                           std::move(read.lines)};
        res.set_content(BatchListPage(view), kHtml);
      });
}

void Server::Impl::linesJSON(const Request& req, Response& res) {
  answerRead(req, res, kOneDay, linesOfDay, [&](const Query& q, const auto& lines) {
    res.set_content(LinesJSON(q.days.from, lines), "application/json");
  });
}

void Server::Impl::daysJSON(const Request& req, Response& res) {
  answerRead(
      req, res, kHistory,
      [](plantstore::Reader& r, const Query& q) {
        return r.Days(q.days.from, q.days.to, q.camera);
      },
      [&](const Query& q, const auto& rows) {
        res.set_content(DaysJSON(q.days.from, q.days.to, rows), "application/json");
      });
}

void Server::Impl::daysCSV(const Request& req, Response& res) {
  answerRead(
      req, res, kHistory,
      [](plantstore::Reader& r, const Query& q) {
        return r.Days(q.days.from, q.days.to, q.camera);
      },
      [&](const Query& q, const auto& rows) {
        res.set_header("Content-Disposition", "attachment; filename=\"plant_days_" + q.days.from +
                                                  "_" + q.days.to + ".csv\"");
        res.set_content(DaysCSV(rows), "text/csv; charset=utf-8");
      });
}

void Server::Impl::batchesJSON(const Request& req, Response& res) {
  answerRead(req, res, kBatchDay, batchesOfDays, [&](const Query&, const auto& rows) {
    res.set_content(BatchesJSON(rows), "application/json");
  });
}

void Server::Impl::batchesCSV(const Request& req, Response& res) {
  answerRead(req, res, kBatchDay, batchesOfDays, [&](const Query& q, const auto& rows) {
    res.set_header("Content-Disposition", "attachment; filename=\"plant_batches_" + q.days.from +
                                              "_" + q.days.to + ".csv\"");
    res.set_content(BatchesCSV(rows), "text/csv; charset=utf-8");
  });
}

void Server::Impl::metrics(const Request& req, Response& res) {
  answerRead(req, res, kPlantDayOnly, linesOfDay, [&](const Query& q, auto& lines) {
    MetricsInput in;
    in.today = q.today;
    in.lines = std::move(lines);
    in.httpConnections = stats.open.load();
    in.httpRefused = stats.refused.load();
    in.httpTimedOut = stats.timedOut.load();
    in.databaseErrors = databaseErrors.load();
    if (settings.collectorFigures) {
      in.collector = settings.collectorFigures();
    }
    res.set_content(MetricsText(in), "text/plain; version=0.0.4; charset=utf-8");
  });
}

void Server::Impl::healthz(const Request& req, Response& res) {
  auto r = reader(req, res);
  if (!r) {
    return;
  }
  if (auto ping = (*r)->Ping(); !ping) {
    replyError(req, res, 503, "database: " + ping.error().message);
    return;
  }
  res.set_content("{\"status\":\"ok\"}\n", "application/json");
}

void Server::Impl::login(const Request& req, Response& res) {
  if (req.method != "POST") {
    res.set_content(LoginPage(false), kHtml);
    return;
  }
  // As on the counter's page: the token only in the form's body (an address
  // ends up in a browser's history and a proxy's log), and an address that
  // keeps guessing waits longer after each wrong token.
  if (req.target.find('?') != std::string::npos) {
    replyError(req, res, 400, "the token goes in the form's body, not in the address");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (web::RefusedForGuessing(req, res, signIns, now, replyError)) {
    return;
  }
  const auto form = web::ParseParameters(req.body, {"token"});
  const bool right = form && !settings.token.empty() && form->contains("token") &&
                     web::ConstantTimeEquals(form->at("token"), settings.token);
  if (!right) {
    signIns.Failed(req.remote_addr, now);
    res.status = 401;
    res.set_content(LoginPage(true), kHtml);
    return;
  }
  web::AnswerSignedIn(req, res, signIns, kSessionCookie, sessionID);
}

void Server::Impl::routes() {
  using Handler = void (Impl::*)(const Request&, Response&);
  const auto to = [this](Handler handler) {
    return [this, handler](const Request& req, Response& res) { (this->*handler)(req, res); };
  };
  http.Get("/", to(&Impl::plantPage));
  http.Get("/days", to(&Impl::historyPage));
  http.Get("/batches", to(&Impl::batchListPage));
  http.Get("/login", to(&Impl::login));
  http.Post("/login", to(&Impl::login));
  http.Get("/api/v1/lines", to(&Impl::linesJSON));
  http.Get("/api/v1/days", to(&Impl::daysJSON));
  http.Get("/api/v1/batches", to(&Impl::batchesJSON));
  http.Get("/api/v1/batches.csv", to(&Impl::batchesCSV));
  http.Get("/api/v1/days.csv", to(&Impl::daysCSV));
  http.Get("/metrics", to(&Impl::metrics));
  http.Get("/healthz", to(&Impl::healthz));
}

void Server::Impl::configure() {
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
                             "default-src 'self'; style-src 'unsafe-inline'; script-src 'none'; "
                             "frame-ancestors 'none'"}});
  http.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return preRouting(req, res); });
  http.set_logger([](const Request&, const Response&) { web::ConnectionGuard::ResponseDone(); });
  http.set_error_handler(
      [](const Request& req, Response& res) { web::AnswerBodilessError(req, res, replyError); });
  http.set_exception_handler([](const Request& req, Response& res, std::exception_ptr) {
    replyError(req, res, 500, "internal error");
  });
  routes();
}

common::Result<std::unique_ptr<Server>> Server::Start(const Settings& settings) {
  auto impl = std::make_unique<Impl>(settings);
  impl->configure();
  auto listener =
      web::Listener::Start(impl->http, settings.address, kLimits, impl->stats, "plant-web");
  if (!listener) {
    return std::unexpected(listener.error());
  }
  impl->listener = std::move(*listener);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

std::string Server::URL() const { return impl_->listener->URL(); }

void Server::Stop() { impl_->listener->Stop(); }

}  // namespace plantweb
