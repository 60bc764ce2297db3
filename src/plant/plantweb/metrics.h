// The Prometheus text of the plant page's "/metrics": each line's state and
// its figures of the plant's counting day (a `camera` label per line), the
// plant's sums, the collector's messages (stored, repeated, refused by
// reason) when it runs beside the page, and the page's own HTTP clients.
//
// Camera names can hold any bytes: a label value gets them as UTF-8 (bytes
// that are not become U+FFFD) with \, " and line ends escaped. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plant/plantstore/reader.h"

namespace plantweb {

// The counters of a collector that runs in the same process as the page.
struct CollectorFigures {
  int64_t stored = 0;                      // messages whose rows were committed
  int64_t unchanged = 0;                   // closed batches stored before (repeats)
  std::map<std::string, int64_t> refused;  // by reason (not_json, too_large, ...)
  bool databaseUp = false;
  bool brokerConnected = false;
};

struct MetricsInput {
  std::string today;  // the counting day of the figures
  std::vector<plantstore::LineRow> lines;
  int64_t httpConnections = 0;
  int64_t httpRefused = 0;
  int64_t httpTimedOut = 0;
  int64_t databaseErrors = 0;                 // reads of the page that failed since start
  std::optional<CollectorFigures> collector;  // nullopt: no collector in this process
};

// The exposition (format 0.0.4).
[[nodiscard]] std::string MetricsText(const MetricsInput& in);

}  // namespace plantweb
