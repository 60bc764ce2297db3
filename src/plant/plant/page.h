// The start of korvel-plant's page part: the plant page (plantweb) on
// PLANT_HTTP_LISTEN over PLANT_DB_URL, with PLANT_HTTP_TOKEN.
#pragma once

#include <memory>

#include "plant/collector/stats.h"
#include "plant/plant/settings.h"
#include "plant/plantweb/plantweb.h"

namespace plant {

// Starts the page and prints "Plant page: <url>" (with " (token
// required)" when a token is set). On failure prints one line to standard
// error, "Plant page cannot start: <reason>" (a PLANT_HTTP_LISTEN that does
// not parse, an address in use), and returns null. The database need not
// answer yet: the page says so until it does. The page's /metrics shows
// the collector's counters, so `stats` must outlive the page. Main thread,
// at start-up.
[[nodiscard]] std::unique_ptr<plantweb::Server> StartPage(const Settings& settings,
                                                          const collector::Stats& stats);

}  // namespace plant
