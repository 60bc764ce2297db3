// The MQTT messages of the service: topics under the prefix and their JSON
// payloads. Pure functions, callable from any thread.
//
//   <prefix>/batch/closed   QoS 1, not retained: one closed batch (stored or discarded)
//   <prefix>/batch/verified QoS 1, not retained: a supervisor's verdict on a stored batch
//   <prefix>/day            QoS 1, retained: the counting day's totals after a stored batch
//   <prefix>/batch/open     QoS 1, retained: the open batch; empty when none is open
//   <prefix>/status         QoS 1, retained: online with the live numbers; offline as last will
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "batchstore/outbox.h"
#include "batchstore/verdicts.h"
#include "mqtt/settings.h"
#include "status/status.h"

namespace mqtt {

// A closed batch as the store's outbox holds it.
using batchstore::OutboxEvent;

inline constexpr const char* kClosedSubject = "/batch/closed";
inline constexpr const char* kVerifiedSubject = "/batch/verified";
inline constexpr const char* kDaySubject = "/day";
inline constexpr const char* kOpenSubject = "/batch/open";
inline constexpr const char* kStatusSubject = "/status";

// The key a consumer drops repeated deliveries by: camera, label, counting
// date and batch number joined by '/'. A discarded batch's number is given
// again to the next batch, so its id ends in "/discarded-<outbox row id>".
[[nodiscard]] std::string EventID(const OutboxEvent& e);

// <prefix>/batch/closed.
[[nodiscard]] std::string ClosedPayload(const OutboxEvent& e);

// A verdict as its outbox holds it.
using batchstore::VerifiedEvent;

// The key a consumer drops repeated deliveries of a verdict by: camera,
// label, counting date and batch number joined by '/', then
// "/verdict-<verdict id>" (a batch verified again gives a new id).
[[nodiscard]] std::string VerifiedEventID(const VerifiedEvent& e);

// <prefix>/batch/verified: the verdict, with the batch's count and the
// difference count - true_count (negative: chickens missed).
[[nodiscard]] std::string VerifiedPayload(const VerifiedEvent& e);

// <prefix>/day, for a stored batch's event (its totals must be set).
[[nodiscard]] std::string DayPayload(const OutboxEvent& e);

// <prefix>/batch/open: the open batch of the snapshot; empty when none is open.
[[nodiscard]] std::string OpenPayload(const status::Snapshot& s);

// <prefix>/status while connected, with the outbox's length and the time of
// the message.
// With `accuracy`, also "accuracy_alert" and "accuracy_error_pct_7d".
[[nodiscard]] std::string OnlinePayload(const status::Snapshot& s, int64_t outboxLength,
                                        common::TimePoint now,
                                        const std::optional<AccuracyStatus>& accuracy = {});

// <prefix>/status as the last will and at a clean stop.
[[nodiscard]] std::string OfflinePayload(const std::string& cameraName,
                                         const std::string& objectLabel);

}  // namespace mqtt
