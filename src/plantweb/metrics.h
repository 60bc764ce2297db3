// The Prometheus text of the plant page's "/metrics": each line's state and
// its figures of the plant's counting day (a `camera` label per line), the
// plant's sums, and the page's own HTTP clients.
//
// Camera names can hold any bytes: a label value gets them as UTF-8 (bytes
// that are not become U+FFFD) with \, " and line ends escaped. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plantstore/reader.h"

namespace plantweb {

struct MetricsInput {
  std::string today;  // the counting day of the figures
  std::vector<plantstore::LineRow> lines;
  int64_t httpConnections = 0;
  int64_t httpRefused = 0;
  int64_t httpTimedOut = 0;
  int64_t databaseErrors = 0;  // reads of the page that failed since start
};

// The exposition (format 0.0.4).
[[nodiscard]] std::string MetricsText(const MetricsInput& in);

}  // namespace plantweb
