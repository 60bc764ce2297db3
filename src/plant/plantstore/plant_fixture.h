// Rows of the plant database for the tests of its readers, written by the
// collector's own Writer from the messages a board would send: a line's
// status, day and open batch, its closed batches, and its board going
// offline (the last will). Test code only: the product never includes this
// header.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "plant/plantstore/writer.h"
#include "plant/postgres/postgres.h"
#include "shared/common/error.h"
#include "shared/common/strfmt.h"

namespace plantstore::fixture {

struct LineSeed {
  std::string camera;
  std::string label = "ayam";
  bool online = true;
  std::string source = "connected";
  std::optional<std::string> webURL{};
  std::optional<std::string> openBatch{};  // the batch/open payload (JSON)
  std::optional<std::string> dayDate{};    // the last day message's date ...
  int64_t dayCount = 0;                    // ... and its totals
  int64_t dayBatches = 0;
};

struct BatchSeed {
  std::string camera;
  std::string date;  // counting_date
  int64_t number = 1;
  int64_t count = 0;
  bool stored = true;
  double outage = 0;
  std::string label = "ayam";
};

// The topic level a fixture line publishes under.
inline std::string TopicOf(const std::string& camera) {
  return common::Sprintf("line-%zx", std::hash<std::string>{}(camera));
}

inline LineKey KeyOf(const std::string& camera, const std::string& label) {
  return LineKey{camera, label, TopicOf(camera)};
}

inline common::Status StoreStatus(postgres::Connection& conn, const LineSeed& l) {
  nlohmann::json payload = {{"state", l.online ? "online" : "offline"},
                            {"camera_name", l.camera},
                            {"object_label", l.label}};
  LineStatus status;
  status.line = KeyOf(l.camera, l.label);
  status.online = l.online;
  if (l.online) {
    payload["source"] = l.source;
    status.source = l.source;
    if (l.webURL) {
      payload["http_public_url"] = *l.webURL;
      status.webURL = l.webURL;
    }
  }
  status.payload = payload.dump();
  if (auto stored = Writer(conn).StoreStatus(status); !stored)
    return std::unexpected(stored.error());
  return {};
}

// An offline line was online before: its online status (source state,
// address) comes first, then the offline one.
inline common::Status SeedLine(postgres::Connection& conn, const LineSeed& l) {
  LineSeed online = l;
  online.online = true;
  if (auto stored = StoreStatus(conn, online); !stored) {
    return stored;
  }
  if (!l.online) {
    if (auto stored = StoreStatus(conn, l); !stored) {
      return stored;
    }
  }
  Writer writer(conn);
  if (l.dayDate) {
    if (auto day = writer.StoreDay(
            DayTotals{KeyOf(l.camera, l.label), *l.dayDate, l.dayCount, l.dayBatches});
        !day) {
      return std::unexpected(day.error());
    }
  }
  if (l.openBatch) {
    if (auto open =
            writer.StoreOpen(OpenBatch{TopicOf(l.camera), KeyOf(l.camera, l.label), *l.openBatch});
        !open) {
      return std::unexpected(open.error());
    }
  }
  return {};
}

// Batch n of a day starts at 06:00 UTC plus 30 minutes per number (n up to
// 36) and lasts 20 minutes. A discarded batch's event id ends in
// "/discarded-<n>".
inline common::Status SeedBatch(postgres::Connection& conn, const BatchSeed& b) {
  const auto at = [&](int64_t minutes) {
    return common::Sprintf("%sT%02lld:%02lld:00Z", b.date.c_str(),
                           static_cast<long long>(minutes / 60),
                           static_cast<long long>(minutes % 60));
  };
  const int64_t start = 360 + 30 * (b.number - 1);
  ClosedBatch closed{.line = KeyOf(b.camera, b.label),
                     .eventID = b.camera + "/" + b.label + "/" + b.date + "/" +
                                std::to_string(b.number) +
                                (b.stored ? "" : "/discarded-" + std::to_string(b.number)),
                     .databaseID = std::nullopt,
                     .countingDate = b.date,
                     .batchNumber = b.number,
                     .count = b.count,
                     .startTime = at(start),
                     .endTime = at(start + 20),
                     .durationSeconds = 1200,
                     .outageSeconds = b.outage,
                     .closedBy = "timeout",
                     .stored = b.stored,
                     .payload = ""};
  closed.payload = nlohmann::json{{"event_id", closed.eventID},     {"camera_name", b.camera},
                                  {"object_label", b.label},        {"counting_date", b.date},
                                  {"batch_number", b.number},       {"count", b.count},
                                  {"start_time", closed.startTime}, {"end_time", closed.endTime},
                                  {"duration_seconds", 1200},       {"outage_seconds", b.outage},
                                  {"closed_by", "timeout"},         {"stored", b.stored}}
                       .dump();
  auto stored = Writer(conn).StoreClosed(closed);
  if (!stored) {
    return std::unexpected(stored.error());
  }
  return {};
}

// The board's last will arrived: the offline status, as the collector
// stores it.
inline common::Status SetOffline(postgres::Connection& conn, const std::string& camera,
                                 const std::string& label = "ayam") {
  return StoreStatus(conn, LineSeed{.camera = camera, .label = label, .online = false});
}

}  // namespace plantstore::fixture
