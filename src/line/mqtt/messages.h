// The MQTT messages of the service: topics under the prefix and their JSON
// payloads. Pure functions, callable from any thread.
//
//   <prefix>/batch/closed   QoS 1, not retained: one closed batch (stored or discarded)
//   <prefix>/batch/verified QoS 1, not retained: a supervisor's verdict on a stored batch
//   <prefix>/day            QoS 1, retained: the counting day's totals
//   <prefix>/batch/open     QoS 1, retained: the open batch; empty when none is open
//   <prefix>/status         QoS 1, retained: online with the live numbers; offline as last will
//
// Numbers with a fraction carry the decimals people and dashboards read:
// milliseconds for seconds (durations, outages), a tenth for frame rates
// (common::RoundToDecimals, so 29.9 and never 29.900000000000002).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "line/batchstore/batchstore.h"
#include "line/batchstore/outbox.h"
#include "line/batchstore/verdicts.h"
#include "line/mqtt/settings.h"
#include "line/shifts/shifts.h"
#include "line/status/status.h"

namespace mqtt {

// A closed batch as the store's outbox holds it.
using batchstore::OutboxEvent;

inline constexpr const char* kClosedSubject = "/batch/closed";
inline constexpr const char* kVerifiedSubject = "/batch/verified";
inline constexpr const char* kDaySubject = "/day";
inline constexpr const char* kOpenSubject = "/batch/open";
inline constexpr const char* kStatusSubject = "/status";

// Decimals of the payloads' numbers.
inline constexpr int kSecondsDecimals = 3;
inline constexpr int kRateDecimals = 1;

// The key a consumer drops repeated deliveries by, unique across databases
// and boards: the database's id, then camera, label, counting date and
// batch number, joined by '/'. A discarded batch's number is given again to
// the next batch, so its id ends in "/discarded-<outbox row id>". An event
// without a database id (none can be read) has the id without it, the form
// of earlier versions.
[[nodiscard]] std::string EventID(const OutboxEvent& e);

// <prefix>/batch/closed.
[[nodiscard]] std::string ClosedPayload(const OutboxEvent& e);

// A verdict as its outbox holds it.
using batchstore::VerifiedEvent;

// The key a consumer drops repeated deliveries of a verdict by: the
// database's id, camera, label, counting date and batch number joined by
// '/', then "/verdict-<verdict id>" (a batch verified again gives a new id);
// without a database id, the same key without it (as EventID).
[[nodiscard]] std::string VerifiedEventID(const VerifiedEvent& e);

// <prefix>/batch/verified: the verdict, with the batch's count and the
// difference count - true_count (negative: chickens missed).
[[nodiscard]] std::string VerifiedPayload(const VerifiedEvent& e);

// <prefix>/day: the totals of a counting day.
[[nodiscard]] std::string DayPayload(const std::string& cameraName, const std::string& objectLabel,
                                     const batchstore::DayTotals& day);
// <prefix>/day after a stored batch's event (its totals must be set).
[[nodiscard]] std::string DayPayload(const OutboxEvent& e);

// <prefix>/batch/open: the store's open batch; empty when none is open.
[[nodiscard]] std::string OpenPayload(const std::string& cameraName, const std::string& objectLabel,
                                      const batchstore::Store::OpenBatch& open);

// <prefix>/status while connected, with the outbox's length, the time of
// the message and the web page's address for the plant (left out when
// empty). With `accuracy`, also "accuracy_alert" and "accuracy_error_pct_7d".
// With a plan set (PLAN_PER_HOUR or SHIFTS), also "plan_per_hour" (a number,
// null without PLAN_PER_HOUR) and "shifts" (["06:00-14:00", ...]).
[[nodiscard]] std::string OnlinePayload(const status::Snapshot& s, int64_t outboxLength,
                                        common::TimePoint now, const std::string& httpPublicURL,
                                        const std::optional<AccuracyStatus>& accuracy = {},
                                        const shifts::Plan& plan = {});

// <prefix>/status as the last will and at a clean stop.
// A retained state's payload (day, open batch, online status) with what
// orders it for the plant: the board's sequence number `seq` and its
// database's `database_id` (when known), appended as members; and, when
// given, `daily_cutoff`. An empty payload (no open batch) stays empty.
[[nodiscard]] std::string WithVersion(const std::string& payload, int64_t seq,
                                      const std::string& databaseID,
                                      const std::string& dailyCutoff = "");

[[nodiscard]] std::string OfflinePayload(const std::string& cameraName,
                                         const std::string& objectLabel);

}  // namespace mqtt
