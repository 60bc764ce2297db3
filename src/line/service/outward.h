// The service's outward interfaces, started beside the frame loop: the MQTT
// publisher (MQTT_URL) and the web page (HTTP_LISTEN). Internal to the
// service module.
//
// Either one is optional and never holds up counting: a setting that cannot
// be used prints one line saying why, and the service runs without it.
//
// Threads: the main thread; the publisher and the server start their own.
#pragma once

#include <memory>

#include "line/accuracy/watch.h"
#include "line/batchstore/batchstore.h"
#include "line/config/config.h"
#include "line/mqtt/publisher.h"
#include "line/status/status.h"
#include "line/viewguard/view_guard.h"
#include "line/web/web.h"
#include "shared/service_notify/service_notify.h"

namespace service {

// The MQTT publisher when MQTT_URL is set and its settings hold; null
// otherwise. A bad setting or a publisher that cannot start is logged
// ("MQTT: ...; not publishing (closed batches wait in the outbox)") through
// `log`, which the publisher keeps for its own lines. The board and the
// store must outlive it. `accuracy` (may be null) gives the status message
// its accuracy fields and must outlive the publisher.
[[nodiscard]] std::unique_ptr<mqtt::Publisher> StartPublisher(const config::Config& cfg,
                                                              const status::Board& board,
                                                              batchstore::Store& store,
                                                              mqtt::LogFunc log,
                                                              const accuracy::Watch* accuracy);

// The accuracy watch over the store's database (ACCURACY_ALERT_PCT, the
// board's counting day), its lines through `log`; null, after a line
// saying why, when it cannot read the database.
[[nodiscard]] std::unique_ptr<accuracy::Watch> StartAccuracyWatch(const config::Config& cfg,
                                                                  const status::Board& board,
                                                                  accuracy::LogFunc log);

// A SHIFTS that does not read: "SHIFTS ignored: <why>" on standard error
// (the plan, if any, is then held against the counting day). Nothing else.
void WarnOfUnreadableShifts(const config::Config& cfg);

// The web page when HTTP_LISTEN is set and the address can be served
// ("Web page: <url>" on standard output); null otherwise ("Web page off:
// ..." on standard error when it was set). The setup page asks viewGuard
// (null: none) for new reference views. The board, the store, the
// publisher and the guard must outlive it.
[[nodiscard]] std::unique_ptr<web::Server> StartWebPage(
    const config::Config& cfg, const status::Board& board, const batchstore::Store& store,
    const mqtt::Publisher* publisher, accuracy::Watch* accuracy, viewguard::ViewGuard* viewGuard);

// With HTTP_STAY_AFTER_END the page stays up after the source ended, until
// SIGINT or SIGTERM, with the watchdog fed; the open batch stays open until
// then. Returns at once without a page or when a signal ended the run.
void KeepWebPageUp(const config::Config& cfg, const web::Server* server, ServiceNotifier& notifier);

}  // namespace service
