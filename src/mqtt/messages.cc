/*
 * Turns outbox rows, verdicts and status snapshots into one-line JSON strings, plus the ids by
 * which consumers recognise a repeated delivery. The payload functions fill an ordered_json, which
 * keeps keys in the order written, so reordering an initializer changes the published text. No
 * state is kept between calls.
 */
#include "mqtt/messages.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace mqtt {
namespace {

using Json = nlohmann::ordered_json;

// Decimals for people and dashboards: milliseconds for durations, a tenth
// for rates.
double rounded(double value, double unit) { return std::round(value / unit) * unit; }

}  // namespace

std::string EventID(const OutboxEvent& e) {
  std::string id = e.cameraName + "/" + e.objectLabel + "/" + e.countingDate + "/" +
                   std::to_string(e.batchNumber);
  // Batch 7 ends in "/7" when stored; discarded with row id 42 it ends in "/7/discarded-42", so it
  // cannot clash with the next batch numbered 7.
  if (!e.stored) {
    id += "/discarded-" + std::to_string(e.id);
  }
  return id;
}

std::string ClosedPayload(const OutboxEvent& e) {
  const Json j = {
      {"event_id", EventID(e)},
      {"camera_name", e.cameraName},
      {"object_label", e.objectLabel},
      {"counting_date", e.countingDate},
      {"batch_number", e.batchNumber},
      {"count", e.count},
      {"start_time", e.startTime},
      {"end_time", e.endTime},
      {"duration_seconds", rounded(e.durationSec, 0.001)},
      {"outage_seconds", rounded(e.outageSec, 0.001)},
      {"closed_by", e.closedBy},
      {"stored", e.stored},
  };
  return j.dump();
}

std::string VerifiedEventID(const VerifiedEvent& e) {
  // The suffix also keeps a verdict's id apart from the closed event's id for the same batch,
  // which ends at the batch number.
  return e.camera_name + "/" + e.object_label + "/" + e.counting_date + "/" +
         std::to_string(e.batch_number) + "/verdict-" + std::to_string(e.verdict_id);
}

std::string VerifiedPayload(const VerifiedEvent& e) {
  const Json j = {
      {"event_id", VerifiedEventID(e)}, {"camera_name", e.camera_name},
      {"object_label", e.object_label}, {"counting_date", e.counting_date},
      {"batch_number", e.batch_number}, {"count", e.count},
      {"true_count", e.true_count},     {"difference", e.count - e.true_count},
      {"verified_by", e.verified_by},   {"note", e.note},
      {"verified_at", e.verified_at},
  };
  // Texts are any bytes a supervisor typed: invalid UTF-8 is replaced, not
  // thrown about.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DayPayload(const OutboxEvent& e) {
  const Json j = {
      {"camera_name", e.cameraName},
      {"object_label", e.objectLabel},
      {"counting_date", e.countingDate},
      {"total_count", e.dayTotalCount.value_or(0)},
      {"total_batches", e.dayTotalBatches.value_or(0)},
      {"last_batch_number", e.batchNumber},
  };
  return j.dump();
}

std::string OpenPayload(const status::Snapshot& s) {
  // Number 0 marks no open batch. An empty payload published as retained makes the broker delete
  // the topic's retained message, so new subscribers get no stale batch.
  if (s.batchNumber == 0) {
    return "";
  }
  const Json j = {
      {"camera_name", s.cameraName},     {"object_label", s.objectLabel},
      {"counting_date", s.countingDate}, {"batch_number", s.batchNumber},
      {"count", s.batchCount},           {"start_time", s.batchStartTime},
  };
  return j.dump();
}

std::string OnlinePayload(const status::Snapshot& s, int64_t outboxLength, common::TimePoint now,
                          const std::optional<AccuracyStatus>& accuracy) {
  // JSON has no NaN or infinity and the library would write null, so a non-finite fps becomes 0.0
  // and stays a number. 14.96 goes out as 15.0.
  Json j = {
      {"state", "online"},
      {"camera_name", s.cameraName},
      {"object_label", s.objectLabel},
      {"version", s.version},
      {"time", common::FormatRFC3339(now)},
      {"source", status::SourceStateName(s.source)},
      {"fps", std::isfinite(s.fps) ? rounded(s.fps, 0.1) : 0.0},
      {"reconnects", s.reconnects},
      {"counting_date", s.countingDate},
      {"today_total", s.displayTotal},
      {"closed_total", s.closedTotal},
      {"open_batch_number", s.batchNumber},
      {"open_batch_count", s.batchCount},
      {"outbox_length", outboxLength},
  };
  // Without accuracy both keys are absent; with it but without a 7-day error, the second key is
  // null.
  if (accuracy) {
    j["accuracy_alert"] = accuracy->alert;
    j["accuracy_error_pct_7d"] =
        accuracy->errorPct7d ? Json(rounded(*accuracy->errorPct7d, 0.01)) : Json();
  }
  return j.dump();
}

std::string OfflinePayload(const std::string& cameraName, const std::string& objectLabel) {
  // The broker receives a last will at connect time, so only values fixed for the whole connection
  // belong here, no time or counts.
  const Json j = {
      {"state", "offline"},
      {"camera_name", cameraName},
      {"object_label", objectLabel},
  };
  return j.dump();
}

}  // namespace mqtt
