/*
 * Turns store rows, live status and totals into the JSON texts the publisher sends. The event
 * payloads embed the key built by their id function, so key and content come from the same row.
 * Retained states are built without ordering data, and WithVersion adds it afterwards by parsing
 * the finished text again. Objects use ordered_json, so members appear in the order they are
 * inserted. Nothing here keeps state between calls.
 */
#include "line/mqtt/messages.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "shared/common/strfmt.h"

namespace mqtt {
namespace {

using Json = nlohmann::ordered_json;

// Three decimals: 12.34567 becomes 12.346.
double seconds(double value) { return common::RoundToDecimals(value, kSecondsDecimals); }
// JSON has no NaN or infinity, and the library would write null for them; 0.0 keeps the member a
// number.
double rate(double value) {
  return std::isfinite(value) ? common::RoundToDecimals(value, kRateDecimals) : 0.0;
}

}  // namespace

// Batch 5 discarded as outbox row 42 of database "db" gives
// "db/CC1/ayam/2024-03-10/5/discarded-42"; stored, it ends at "/5". Changing this form would make
// a consumer take a redelivered event for a new one.
std::string EventID(const OutboxEvent& e) {
  std::string id = e.cameraName + "/" + e.objectLabel + "/" + e.countingDate + "/" +
                   std::to_string(e.batchNumber);
  if (!e.stored) {
    id += "/discarded-" + std::to_string(e.id);
  }
  return e.databaseID.empty() ? id : e.databaseID + "/" + id;
}

std::string ClosedPayload(const OutboxEvent& e) {
  Json j = {{"event_id", EventID(e)}};
  if (!e.databaseID.empty()) {
    j["database_id"] = e.databaseID;
  }
  // Built apart and copied over member by member, so that the optional database_id can stand
  // directly after event_id.
  const Json rest = {
      {"camera_name", e.cameraName},
      {"object_label", e.objectLabel},
      {"counting_date", e.countingDate},
      {"batch_number", e.batchNumber},
      {"count", e.count},
      {"start_time", e.startTime},
      {"end_time", e.endTime},
      {"duration_seconds", seconds(e.durationSec)},
      {"outage_seconds", seconds(e.outageSec)},
      {"closed_by", e.closedBy},
      {"stored", e.stored},
  };
  for (const auto& [key, value] : rest.items()) {
    j[key] = value;
  }
  if (e.timesEstimated) {  // only then: consumers that do not know the field see no change
    j["times_estimated"] = true;
  }
  return j.dump();
}

std::string DayPayload(const std::string& cameraName, const std::string& objectLabel,
                       const batchstore::DayTotals& day) {
  const Json j = {
      {"camera_name", cameraName},         {"object_label", objectLabel},
      {"counting_date", day.countingDate}, {"total_count", day.totalCount},
      {"total_batches", day.totalBatches}, {"last_batch_number", day.lastBatchNumber},
  };
  return j.dump();
}

std::string VerifiedEventID(const VerifiedEvent& e) {
  const std::string id = e.camera_name + "/" + e.object_label + "/" + e.counting_date + "/" +
                         std::to_string(e.batch_number) + "/verdict-" +
                         std::to_string(e.verdict_id);
  return e.database_id.empty() ? id : e.database_id + "/" + id;
}

// A count of 98 against a true count of 100 gives the difference -2.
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

// The event's own batch number serves as the day's last. Missing totals would read as 0, so
// sendOutbox calls this only when dayTotalCount is set.
std::string DayPayload(const OutboxEvent& e) {
  return DayPayload(e.cameraName, e.objectLabel,
                    batchstore::DayTotals{e.countingDate, e.dayTotalCount.value_or(0),
                                          e.dayTotalBatches.value_or(0), e.batchNumber});
}

// Published as a retained message, an empty payload makes the broker remove the batch it held for
// the topic.
std::string OpenPayload(const std::string& cameraName, const std::string& objectLabel,
                        const batchstore::Store::OpenBatch& open) {
  if (open.number == 0) {
    return "";
  }
  const Json j = {
      {"camera_name", cameraName},
      {"object_label", objectLabel},
      {"counting_date", open.countingDate},
      {"batch_number", open.number},
      {"count", open.count},
      {"start_time", open.startTime},
  };
  return j.dump();
}

std::string OnlinePayload(const status::Snapshot& s, int64_t outboxLength, common::TimePoint now,
                          const std::string& httpPublicURL,
                          const std::optional<AccuracyStatus>& accuracy, const shifts::Plan& plan) {
  // Two clocks are used: `now` is the wall time consumers read, while the frame rate is judged
  // against the steady clock, which clock adjustments do not move.
  Json j = {
      {"state", "online"},
      {"camera_name", s.cameraName},
      {"object_label", s.objectLabel},
      {"version", s.version},
      {"time", common::FormatRFC3339(now)},
      {"source", status::SourceStateName(s.source)},
      // No frame for a few seconds: 0, as on the page and in the metrics.
      {"fps", rate(status::FramesPerSecondNow(s, std::chrono::steady_clock::now()))},
      {"reconnects", s.reconnects},
      {"counting_date", s.countingDate},
      {"today_total", s.displayTotal},
      {"closed_total", s.closedTotal},
      {"open_batch_number", s.batchNumber},
      {"open_batch_count", s.batchCount},
      {"outbox_length", outboxLength},
      {"clock_set", s.clockSet},
  };
  if (!httpPublicURL.empty()) {
    j["http_public_url"] = httpPublicURL;
  }
  // The view guard's state while it runs: "changed" with what and how much,
  // else "ok" (also while the reference is being taken).
  if (s.view.state != "off") {
    const bool changed = s.view.state == "changed";
    // "changes" is an array in both states, so consumers need not handle a missing member or null.
    j["view"] = {{"state", changed ? "changed" : "ok"},
                 {"changes", changed ? Json(s.view.changes) : Json::array()}};
  }
  if (accuracy) {
    j["accuracy_alert"] = accuracy->alert;
    // A default-constructed Json is null: the alert is known but there is no error figure to give.
    j["accuracy_error_pct_7d"] =
        accuracy->errorPct7d ? Json(common::RoundToDecimals(*accuracy->errorPct7d, 2)) : Json();
  }
  if (plan.Set()) {
    j["plan_per_hour"] = plan.perHour ? Json(*plan.perHour) : Json();
    Json names = Json::array();
    for (const shifts::Shift& shift : plan.shifts) {
      names.push_back(shift.Name());
    }
    j["shifts"] = names;
  }
  return j.dump();
}

// sendOpen compares payloads before this step to notice a change; with `seq` already inside, the
// comparison would cover the number too.
std::string WithVersion(const std::string& payload, int64_t seq, const std::string& databaseID,
                        const std::string& dailyCutoff) {
  if (payload.empty()) {
    return payload;
  }
  // Text that does not parse to an object is returned unchanged, without a sequence number, rather
  // than throwing.
  Json j = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    return payload;
  }
  if (!dailyCutoff.empty()) {
    j["daily_cutoff"] = dailyCutoff;
  }
  // Assigning adds the member at the end, or replaces the value in place if the payload already
  // has that key.
  j["seq"] = seq;
  if (!databaseID.empty()) {
    j["database_id"] = databaseID;
  }
  return j.dump();
}

// The last will is handed to the client library before it connects, so this holds only names fixed
// by the settings and no live numbers or time.
std::string OfflinePayload(const std::string& cameraName, const std::string& objectLabel) {
  const Json j = {
      {"state", "offline"},
      {"camera_name", cameraName},
      {"object_label", objectLabel},
  };
  return j.dump();
}

}  // namespace mqtt
