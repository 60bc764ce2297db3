#include "line/web/web.h"

#include "line/web/server_impl.h"

namespace web {
namespace server {

void replyJSON(Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

Now now() { return Now{common::Clock::now(), std::chrono::steady_clock::now()}; }

common::Result<DateRange> dayFromPath(const Request& req) {
  auto date = ParseDate(req.matches[1].str());
  if (!date) {
    return std::unexpected(date.error());
  }
  return oneDay(*date);
}

}  // namespace server

namespace {

using namespace server;  // NOLINT: the module's own internal names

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
constexpr const char* kSessionCookie = "korvel_session";

std::string cookieValue(const Request& req, std::string_view name) {
  return CookieValue(req.get_header_value("Cookie"), name);
}

bool wantsJSON(const std::string& path) {
  return path.starts_with("/api/") || path == "/metrics" || path == "/healthz" ||
         path.starts_with("/live.") || path.starts_with("/fragments/") ||
         path.starts_with("/segments/");
}

// A supervisor's verdict on a batch, and the setup page's request for a new
// reference view: the POSTs besides the login form's. Both change what the
// service keeps, so both need the token and this server's own page.
bool isVerdictPath(std::string_view path) { return path.ends_with("/verdicts"); }
constexpr const char* kReferencePath = "/setup/reference";
bool isFormPost(std::string_view path) { return isVerdictPath(path) || path == kReferencePath; }

// GET and HEAD, the login's and the verdicts' POST; at most 16 KiB in 64
// headers.
constexpr RequestEdges kEdges{
    .maxHeaderBytes = 16 * 1024, .maxHeaders = 64, .takesPost = isFormPost};

// The query string of the request's target, without the "?"; empty when none.
std::string_view queryOf(const Request& req) {
  const size_t mark = req.target.find('?');
  return mark == std::string::npos ? std::string_view()
                                   : std::string_view(req.target).substr(mark + 1);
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

}  // namespace

namespace server {

void replyError(const Request& req, Response& res, int status, std::string_view message) {
  res.status = status;
  if (wantsJSON(req.path)) {
    res.set_content(ErrorJSON(message), "application/json");
  } else {
    res.set_content(ErrorPage(status, message), kHtml);
  }
}

}  // namespace server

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
  const bool verdictPost = req.method == "POST" && isFormPost(req.path);
  if (verdictPost && settings.token.empty()) {
    replyError(req, res, 403,
               isVerdictPath(req.path) ? "verdicts need HTTP_TOKEN to be set"
                                       : "a new reference view needs HTTP_TOKEN to be set");
    return Server::HandlerResponse::Handled;
  }
  // A browser sends the session cookie by itself, so a verdict signed in by
  // the cookie must come from this server's page. A client that gives the
  // token in its Authorization header (no browser adds one for another
  // site) may send neither Origin nor Referer, but not a foreign one.
  const bool headerOnly = !req.has_header("Origin") && !req.has_header("Referer") &&
                          req.get_header_value("Authorization").starts_with("Bearer ");
  if (verdictPost && access(req) == Access::kGranted && !sameOrigin(req) && !headerOnly) {
    replyError(req, res, 403,
               isVerdictPath(req.path) ? "a verdict must come from this server's own page"
                                       : "a new reference must be asked for on this server's page");
    return Server::HandlerResponse::Handled;
  }
  if (req.path == "/healthz" || req.path == "/login" || authorized(req, res)) {
    return Server::HandlerResponse::Unhandled;
  }
  return Server::HandlerResponse::Handled;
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
  const std::vector<std::string_view> reference{"reference"};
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
      {"/setup", &Impl::setupPage, reference},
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
  auto referenceRoute =
      std::make_shared<GetRoute>(GetRoute{std::regex(kReferencePath), &Impl::takeReference, {}});
  http.Post(kReferencePath, [this, referenceRoute](const Request& req, Response& res) {
    serve(*referenceRoute, req, res);
  });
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
                             "script-src 'unsafe-inline'; img-src 'self' blob:; "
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
