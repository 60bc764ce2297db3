/*
 * Starts the optional parts that show the counter to the outside: the accuracy watch, the MQTT
 * publisher and the web page. Each start returns null when its part is switched off or fails, and
 * a failure is reported, so the caller can go on without it. The watch comes first and the web
 * page last, because the later parts take pointers to the earlier ones. Those pointers and the
 * board are borrowed by callbacks, so they must outlive the parts that use them.
 */
#include "line/service/outward.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "line/batchstore/counting_day.h"
#include "line/console/console.h"
#include "shared/common/strfmt.h"
#include "shared/service_notify/shutdown.h"

namespace service {
namespace {

using common::Sprintf;

std::string hostName() {
  char name[256] = {};
  // One byte less than the array is offered, so the last byte stays zero and the name is
  // terminated even if it was cut off.
  if (gethostname(name, sizeof name - 1) != 0) {
    return "localhost";
  }
  return name;
}

}  // namespace

std::unique_ptr<accuracy::Watch> StartAccuracyWatch(const config::Config& cfg,
                                                    const status::Board& board,
                                                    accuracy::LogFunc log) {
  // The callback asks the board for the counting date whenever it is called, so the watch follows
  // a change of day.
  auto watch = accuracy::Watch::Start(
      cfg.DBPath, cfg.CameraName, cfg.ObjectLabel, cfg.AccuracyAlertPct,
      [&board] { return board.Latest()->countingDate; }, log);
  if (!watch) {
    log("Accuracy: cannot read the verdicts (" + watch.error().message +
        "); no accuracy figures or alert");
    return nullptr;
  }
  return std::move(*watch);
}

std::unique_ptr<mqtt::Publisher> StartPublisher(const config::Config& cfg,
                                                const status::Board& board,
                                                batchstore::Store& store, mqtt::LogFunc log,
                                                const accuracy::Watch* accuracy) {
  if (cfg.MqttURL.empty()) {
    return nullptr;
  }
  auto settings = mqtt::SettingsFromConfig(cfg, hostName());
  if (!settings) {
    log("MQTT: " + settings.error().message +
        "; not publishing (closed batches wait in the outbox)");
    return nullptr;
  }
  // Without a watch the callback stays unset.
  if (accuracy != nullptr) {
    settings->accuracy = [accuracy] {
      // The state is fetched once, so the alert and the percentage come from the same reading.
      const accuracy::State state = accuracy->Latest();
      return mqtt::AccuracyStatus{state.alert, state.last7.error_pct};
    };
  }
  auto publisher = mqtt::Publisher::Start(std::move(*settings), cfg.DBPath, board, store, log);
  if (!publisher) {
    log("MQTT: " + publisher.error().message +
        "; not publishing (closed batches wait in the outbox)");
    return nullptr;
  }
  return std::move(*publisher);
}

std::unique_ptr<web::Server> StartWebPage(const config::Config& cfg, const status::Board& board,
                                          const batchstore::Store& store,
                                          const mqtt::Publisher* publisher,
                                          accuracy::Watch* accuracy,
                                          viewguard::ViewGuard* viewGuard) {
  if (cfg.HTTPListen.empty()) {
    return nullptr;
  }
  // An unusable address switches the page off with a message and does not stop the counter.
  auto address = web::ParseListenAddress(cfg.HTTPListen);
  if (!address) {
    outputs::PrintErr(Sprintf("Web page off: HTTP_LISTEN \"%s\" is not usable (%s)\n",
                              cfg.HTTPListen.c_str(), address.error().message.c_str()));
    return nullptr;
  }
  web::Settings settings;
  settings.address = *address;
  settings.token = cfg.HTTPToken;
  settings.dbPath = cfg.DBPath;
  settings.cameraName = cfg.CameraName;
  settings.objectLabel = cfg.ObjectLabel;
  // The store's own reading of the cutoff, so the chart's day is the store's.
  settings.dayStartHour = batchstore::parseCutoffMinutes(cfg.DailyCutoffTime) / 60;
  settings.liveEveryN = cfg.LiveStreamEveryN;
  settings.outputDir = cfg.OutputDir;
  settings.rawFootage = cfg.RecordRaw;
  // As with the view guard below, the callback is set only when there is something behind it.
  if (publisher != nullptr) {
    settings.mqttOutboxLength = [publisher] { return publisher->OutboxLength(); };
  }
  settings.accuracy = accuracy;
  settings.setupLine = {cfg.LineX, cfg.LineXFrac, cfg.CrossDirection};
  if (viewGuard != nullptr && viewGuard->settings().enabled) {
    settings.requestViewReference = [viewGuard] { viewGuard->RequestReference(); };
  }
  settings.plan = shifts::PlanOf(cfg, nullptr);  // WarnOfUnreadableShifts said why
  auto server = web::Server::Start(settings, board, store);
  if (!server) {
    outputs::PrintErr(Sprintf("Web page off: %s\n", server.error().message.c_str()));
    return nullptr;
  }
  outputs::PrintOut(Sprintf("Web page: %s%s\n", (*server)->URL().c_str(),
                            cfg.HTTPToken.empty() ? "" : " (token required)"));
  return std::move(*server);
}

void WarnOfUnreadableShifts(const config::Config& cfg) {
  // PlanOf is called just for its complaint and the plan is dropped. StartWebPage passes nullptr
  // instead, so the problem is reported once.
  std::string problem;
  (void)shifts::PlanOf(cfg, &problem);
  if (!problem.empty()) {
    outputs::PrintErr(Sprintf("SHIFTS ignored: %s\n", problem.c_str()));
  }
}

void KeepWebPageUp(const config::Config& cfg, const web::Server* server,
                   ServiceNotifier& notifier) {
  // Returns at once when there is no page, when staying is not configured, or when a shutdown was
  // already taken.
  if (server == nullptr || !cfg.HTTPStayAfterEnd || ShutdownTaken()) {
    return;
  }
  outputs::PrintOut(Sprintf("Source ended; the web page stays up at %s until SIGINT or SIGTERM\n",
                            server->URL().c_str()));
  // Looks for a request about ten times a second, so a signal ends the wait within roughly 100 ms.
  while (!TakeShutdownRequest()) {
    notifier.Alive();  // still serving: the watchdog is fed while the page stays up
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace service
