// The Prometheus text of "/metrics": the frame loop's state, the store's
// event counts, the web server's clients and the MQTT outbox, built from
// plain values.
//
// Label values (the version, the camera's name) are escaped. Pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "line/accuracy/watch.h"
#include "line/batchstore/batchstore.h"
#include "line/status/status.h"
#include "line/web/api.h"

namespace web {

struct MetricsInput {
  const status::Snapshot* snapshot = nullptr;
  batchstore::EventCounts store;
  int64_t httpConnections = 0;
  int64_t httpRefused = 0;
  int64_t httpTimedOut = 0;
  int64_t liveViewers = 0;
  std::optional<int64_t> mqttOutboxLength;  // nullopt when MQTT is off
  std::optional<accuracy::State> accuracy;  // nullopt without the accuracy watch
  Now now;
};
// The Prometheus text exposition (format 0.0.4).
[[nodiscard]] std::string MetricsText(const MetricsInput& in);

}  // namespace web
