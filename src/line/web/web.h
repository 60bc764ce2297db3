// The operator's web page, JSON API, metrics and live view of the service.
//
// Server::Start binds the HTTP_LISTEN address and serves, on threads of its
// own, the dashboard "/", the history pages "/days" and "/days/YYYY-MM-DD",
// a stored batch's page "/batches/YYYY-MM-DD/N" (its counted chickens, each
// with the recorded moment it crossed, and the camera's outages), the
// service's own recorded segments "/segments/<name>" (with byte ranges, for
// a browser's player), the API under "/api/v1/" (status, batches,
// batches.csv, days, batches/YYYY-MM-DD/N and its clip), "/metrics"
// (Prometheus text), "/healthz", and the live view "/live.jpg" and
// "/live.mjpg". It only reads: the loop's state from the status Board, the
// store's event counts, and the database through a read-only connection of
// its own. The frame loop never waits for it; the loop hands frames to
// Live() only while a viewer is connected, and its last frame when the
// source ends (served by /live.jpg from then on).
//
// A stored batch's page also takes supervisors' verdicts (POST
// "/batches/YYYY-MM-DD/N/verdicts" from its form, answered 303 to the
// batch's page, and "/api/v1/batches/YYYY-MM-DD/N/verdicts", answered 201
// with JSON): only with a token set and given, from the page's own origin
// (Origin, else Referer, must name the Host; the session cookie is
// SameSite=Strict as well), every value checked (batchstore/verdicts.h).
// "/accuracy" and "/api/v1/accuracy" show how right the counts are.
//
// Safety: GET and HEAD only (and the login form's and verdicts' POST); with a token set,
// every path but /healthz and /login needs it, as "Authorization: Bearer
// <token>" or the session cookie the login form sets; query parameters are
// checked; no file is served from disk but the recorder's own segment files
// (a name of the segment form that the recorder recorded for this camera, a
// regular file in OUTPUT_DIR); the number of connections (in all and from
// one client address, with places kept for /healthz), the header size and
// the time to send a request are limited; one request per connection;
// wrong tokens are slowed down per address; the sign-in form's token is
// read from its body only.
//
// Threads: the listener, the ConnectionGuard's workers and watchdog, and the
// live view's encoder. Stop() (or the destructor) ends and joins them all.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "line/accuracy/watch.h"
#include "line/batchstore/batchstore.h"
#include "line/shifts/shifts.h"
#include "line/status/status.h"
#include "line/web/live_view.h"
#include "line/web/setup_page.h"
#include "shared/common/error.h"
#include "shared/web_edges/address.h"

namespace web {

struct Settings {
  ListenAddress address;
  std::string token;        // empty: no token asked for
  std::string dbPath;       // the store's database
  std::string cameraName;   // the rows shown are this camera's ...
  std::string objectLabel;  // ... and this label's
  int dayStartHour = 20;    // the hour of DAILY_CUTOFF_TIME: where the per-hour chart begins
  int64_t liveEveryN = 2;   // the loop's frames per live view frame
  // OUTPUT_DIR: the recorded segments are served from here (only the
  // service's own, by name).
  std::string outputDir;
  // RECORD_RAW: the batch page links the raw footage's clip too.
  bool rawFootage = false;
  // Closed batches still waiting for the MQTT broker; empty when MQTT is off.
  // Called on the server's threads, so it must be thread-safe.
  std::function<int64_t()> mqttOutboxLength;
  // The accuracy watch, refreshed after each verdict and read for the
  // metrics and the accuracy page; null: none. Must outlive the Server.
  accuracy::Watch* accuracy = nullptr;
  // The counting line as the settings place it, for the setup page.
  SetupLine setupLine;
  // Asks the view guard for a new reference view (thread-safe); empty when
  // the guard is off.
  std::function<void()> requestViewReference;
  // PLAN_PER_HOUR and SHIFTS: the status API, the line screen and the day
  // page show the shift against the plan; nothing without either.
  shifts::Plan plan;
};

class Server {
 public:
  // Opens the database read-only, binds the address and starts serving.
  // Fails with a short reason ("cannot listen on 127.0.0.1:80: ...",
  // "open db: ..."); nothing is left running then. board and store must
  // outlive the Server.
  [[nodiscard]] static common::Result<std::unique_ptr<Server>> Start(
      const Settings& settings, const status::Board& board, const batchstore::Store& store);

  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The live view, for the frame loop's Wanted/Offer calls.
  [[nodiscard]] LiveView& Live();

  // "http://host:port/" as bound (with the port the system chose for port 0).
  [[nodiscard]] std::string URL() const;

  // Ends every connection and joins every thread. A second call does nothing.
  void Stop();

 private:
  struct Impl;  // the HTTP server, its handlers and their state (server_impl.h)
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
