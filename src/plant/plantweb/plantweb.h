// The plant page: every line of the plant on one page, over the plant's
// PostgreSQL database that the collector fills.
//
// Server::Start binds the PLANT_HTTP_LISTEN address and serves, on threads
// of its own:
//   "/"                  every line's card (online or offline by its last
//                        status, source state, open batch, the day's total,
//                        last batch, outage mark, links to the board's page)
//                        with the plant's total and a chart by line; ?date=
//                        shows another counting day
//   "/days"              history by day and by line, ?from=&to=&camera=
//   "/batches"           the stored batches of a day, ?date=&camera=
//   "/api/v1/lines"      the lines as JSON (?date=)
//   "/api/v1/days"       day totals (?from=&to=&camera=)
//   "/api/v1/batches"    stored batches (?date= or ?from=&to=, &camera=)
//   "/api/v1/batches.csv" the same as CSV
//   "/metrics"           Prometheus text, a `camera` label per line
//   "/healthz"           200 while the database answers, else 503 with the reason
//   "/login"             the sign-in form when a token is set
//
// "Today" is the plant's counting day: the newest counting date that the
// boards report (their day messages and their stored batches), so a board
// whose counting day ends at a cut-off hour is followed as it counts; the
// server's own calendar (in its time zone) only before any board reported.
//
// Safety: the counter's rules (src/web's edges): GET and HEAD only (and the
// login form's POST); with a token, every path but /healthz and /login
// needs it as "Authorization: Bearer <token>" or the login's session
// cookie; dates and ranges checked; every text escaped; the number of
// connections, the header size and the time to send a request limited.
//
// Threads: the listener and the ConnectionGuard's workers and watchdog;
// each request borrows one database connection of a small pool. Stop() (or
// the destructor) ends and joins them all.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "plant/plantweb/metrics.h"
#include "shared/common/error.h"
#include "shared/web_edges/address.h"

namespace plantweb {

struct Settings {
  web::ListenAddress address;
  std::string token;  // empty: no token asked for
  std::string dbURL;  // libpq connection string or URL
  // The counters of the collector in the same process, for /metrics; empty
  // when none runs here. Called on the server's threads: must be thread-safe.
  std::function<CollectorFigures()> collectorFigures{};
  // PLANT_DAILY_CUTOFF ("HH:MM"; empty: the calendar day) for lines that
  // announce no cutoff of their own (plantweb/today.h).
  std::string dailyCutoff{};
  // The plant's local time now; the process' clock and zone when empty.
  std::function<std::tm()> localNow{};
};

class Server {
 public:
  // Binds the address and starts serving. The database need not answer
  // yet: pages answer 503 until it does. Fails only when it cannot listen
  // ("cannot listen on 0.0.0.0:8090: Address already in use").
  [[nodiscard]] static common::Result<std::unique_ptr<Server>> Start(const Settings& settings);

  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://host:port/" as bound (with the port the system chose for port 0).
  [[nodiscard]] std::string URL() const;

  // Ends every connection and joins every thread. A second call does nothing.
  void Stop();

 private:
  struct Impl;  // the HTTP server, its handlers and the database pool (plantweb.cc)
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plantweb
