/*
 * Turns the loaded settings into a running page server and hands its ownership to the caller. The
 * settings are checked before the server starts, and each failure ends in a line on standard error
 * and a null pointer, which Run() takes as a failed start.
 */
#include "plant/plant/page.h"

#include <cstdio>

#include "plant/plantweb/today.h"
#include "shared/web_edges/address.h"

namespace plant {

namespace {

plantweb::CollectorFigures figuresOf(const collector::Stats& stats) {
  // Reads the counters once and fills the fields from that copy, so one answer does not mix
  // several reads.
  const collector::Stats::Counts c = stats.Read();
  return plantweb::CollectorFigures{.stored = c.stored,
                                    .unchanged = c.unchanged,
                                    .refused = c.refused,
                                    .databaseUp = c.databaseUp,
                                    .brokerConnected = c.brokerConnected};
}

}  // namespace

std::unique_ptr<plantweb::Server> StartPage(const Settings& settings,
                                            const collector::Stats& stats) {
  auto address = web::ParseListenAddress(settings.httpListen);
  if (!address) {
    std::fprintf(stderr, "Plant page cannot start: PLANT_HTTP_LISTEN \"%s\" is not usable (%s)\n",
                 settings.httpListen.c_str(), address.error().message.c_str());
    return nullptr;
  }
  if (!settings.dailyCutoff.empty() && !plantweb::CutoffMinutes(settings.dailyCutoff)) {
    std::fprintf(stderr, "Plant page cannot start: PLANT_DAILY_CUTOFF \"%s\" is not HH:MM\n",
                 settings.dailyCutoff.c_str());
    return nullptr;
  }
  // The lambda holds a reference, not a copy, so each call reads the counters as they are then,
  // not as they stood at start-up.
  auto server = plantweb::Server::Start(
      plantweb::Settings{.address = *address,
                         .token = settings.httpToken,
                         .dbURL = settings.dbURL,
                         .collectorFigures = [&stats] { return figuresOf(stats); },
                         .dailyCutoff = settings.dailyCutoff});
  if (!server) {
    std::fprintf(stderr, "Plant page cannot start: %s\n", server.error().message.c_str());
    return nullptr;
  }
  // Tells that a token is set without printing it. This comes before the move below, which leaves
  // the pointer in `server` null.
  std::printf("Plant page: %s%s\n", (*server)->URL().c_str(),
              settings.httpToken.empty() ? "" : " (token required)");
  return std::move(*server);
}

}  // namespace plant
