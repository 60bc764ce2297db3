/*
 * Turns one status snapshot, plus figures from the store, the web server, the outbox and the
 * accuracy watch, into a single Prometheus text. MetricsText creates one Exposition and passes it
 * to helpers grouped by subject, which append their families to it and return nothing; the
 * finished text is taken out at the end. The helpers keep nothing between calls, and the frame
 * rate and frame age are worked out against the time given in the input. Where a figure has no
 * meaning yet, its family is left out or carries NaN, so that a reader doesn't take a 0 for a
 * measurement.
 */
#include "line/web/metrics.h"

#include <ranges>

#include "shared/common/strfmt.h"
#include "shared/web_edges/exposition.h"
#include "shared/web_edges/text.h"

namespace web {

using common::Sprintf;

namespace {

// The verdicts' figures over the last 7 and 30 counting days.
void accuracyMetrics(Exposition& e, const accuracy::State& a) {
  // Pairs a label value with the figures it stands for. The pointers reach into the caller's
  // state, so a Window must not outlive this call.
  struct Window {
    const char* name;
    const accuracy::Figures* f;
  };
  const Window windows[] = {{"7d", &a.last7}, {"30d", &a.last30}};
  // Writes one family with a sample per window: window="7d" from last7 and window="30d" from
  // last30. The caller's `value` picks the figure, so both windows are read the same way under one
  // name.
  const auto gauge = [&](const char* name, const char* help, auto value) {
    e.byLabel(
        name, "gauge", help, "window", windows, [](const Window& w) { return w.name; },
        [&](const Window& w) { return value(*w.f); });
  };
  gauge("korvel_accuracy_verified_batches", "Verified batches of the last 7 or 30 counting days.",
        [](const accuracy::Figures& f) { return f.verified_batches; });
  gauge("korvel_accuracy_counted_chickens", "Chickens counted in those verified batches.",
        [](const accuracy::Figures& f) { return f.counted; });
  gauge("korvel_accuracy_verified_chickens", "True counts of those batches, by their verdicts.",
        [](const accuracy::Figures& f) { return f.verified; });
  gauge("korvel_accuracy_missed_chickens", "Chickens those batches' counts missed.",
        [](const accuracy::Figures& f) { return f.missed; });
  gauge("korvel_accuracy_extra_chickens", "Counts of chickens that were not there.",
        [](const accuracy::Figures& f) { return f.extra; });
  // The state holds a percentage and the metric is a ratio, so 2.5 becomes 0.025. An absent
  // percentage becomes NaN, because a 0 would read as a perfect count.
  gauge("korvel_accuracy_error_ratio",
        "(missed + extra) / verified chickens (NaN without verified chickens).",
        [](const accuracy::Figures& f) { return f.error_pct ? *f.error_pct / 100 : NAN; });
  // The decision arrives ready-made in the state and isn't compared with the limit here. It has no
  // window label, as it concerns the 7 days alone.
  e.single("korvel_accuracy_alert", "gauge",
           "1 while the last 7 days' error is above ACCURACY_ALERT_PCT, else 0.", a.alert ? 1 : 0);
}

// The view guard: the state, and the latest check's figures while it checks.
void viewFamilies(Exposition& e, const status::Snapshot::View& v) {
  e.single("korvel_view_changed", "gauge",
           "1 while the camera's view differs from its reference (moved, blurred, dark, covered).",
           v.state == "changed" ? 1 : 0);
  // The gauge above and these two counters come before the early return, so they are written in
  // every state of the guard. Moved below it, their series would break off whenever the guard has
  // nothing to compare.
  e.single("korvel_view_changes_total", "counter", "View-changed states since start-up.", v.count);
  e.single("korvel_view_changed_seconds_total", "counter",
           "Seconds of the ended view-changed states since start-up.", v.closedSeconds);
  // The comparison figures are left out in other states: a shift of 0 would look like a view that
  // matches its reference.
  if (v.state != "ok" && v.state != "changed") {
    return;  // no reference yet, or the guard is off
  }
  e.single("korvel_view_shift_pixels", "gauge",
           "Movement of the fixed structures against the reference, frame pixels.", v.shiftPx);
  e.single("korvel_view_rotation_degrees", "gauge", "Rotation of the view against the reference.",
           v.rotationDeg);
  // The snapshot holds a change in per cent, and adding 1 turns it into a ratio to the reference:
  // no change gives 1, and -20 gives 1 - 0.2 = 0.8. Brightness below works the same way.
  e.single("korvel_view_sharpness_ratio", "gauge", "Sharpness of the view over the reference's.",
           1 + v.sharpnessChangePct / 100);
  e.single("korvel_view_brightness_ratio", "gauge", "Brightness of the view over the reference's.",
           1 + v.brightnessChangePct / 100);
  // Already a share and not a change, so nothing is added: 25 gives 0.25.
  e.single("korvel_view_covered_ratio", "gauge",
           "Share of the view that lost its texture or light.", v.coveredPct / 100);
}

// The service itself: its build, start and the frame loop's figures.
void serviceFamilies(Exposition& e, const MetricsInput& in) {
  const status::Snapshot& s = *in.snapshot;
  // The value is a constant 1 and the information sits in the labels, the usual Prometheus form
  // for text that has no number.
  e.family("korvel_build_info", "gauge", "Version of the running service (always 1).");
  // The bytes are made valid UTF-8 first and then escaped for the quoted label; the exposition
  // format requires both.
  e.sample("korvel_build_info", 1,
           "version=\"" + LabelValue(ValidUTF8(s.version)) + "\",camera_name=\"" +
               LabelValue(ValidUTF8(s.cameraName)) + "\"");
  e.single("korvel_start_time_seconds", "gauge", "Start of the service, Unix time.",
           std::chrono::duration<double>(s.startedAt.time_since_epoch()).count());
  e.single("korvel_frames_processed_total", "counter", "Frames the frame loop processed.",
           s.framesProcessed);
  // Computed for the moment of this request, since a rate stored by the loop would stay at its
  // last value once the loop stalls.
  e.single("korvel_frames_per_second", "gauge",
           "Frames processed per second, recent (0 when no frame came for a few seconds).",
           status::FramesPerSecondNow(s, in.now.steady));

  // With several labelled samples, the family's header is written once and the samples follow it
  // under the same name.
  e.family("korvel_detections_total", "counter", "Detections of the model, by class.");
  e.sample("korvel_detections_total", s.ayamDetections, "class=\"ayam\"");
  e.sample("korvel_detections_total", s.talenanDetections, "class=\"talenan\"");
  e.single("korvel_detection_errors_total", "counter", "Frames whose detection failed.",
           s.detectionErrors);
  e.single("korvel_chickens_counted_total", "counter",
           "Chickens counted (each raised its batch's count).", s.chickensCounted);
}

// The batch store: batches stored and discarded, failures, the clock, the state file.
void storeFamilies(Exposition& e, const MetricsInput& in) {
  const status::Snapshot& s = *in.snapshot;
  // The index i picks both the closed_by name and its count, so each counts array must follow the
  // order of kClosedByNames and be at least as long.
  const auto byClosedBy = [&](const char* name, const char* help, const auto& counts) {
    e.byLabel(
        name, "counter", help, "closed_by",
        std::views::iota(size_t{0}, batchstore::kClosedByNames.size()),
        [](size_t i) { return batchstore::kClosedByNames[i]; },
        [&](size_t i) { return counts[i]; });
  };
  byClosedBy("korvel_batches_stored_total", "Batches stored, by what closed them.",
             in.store.stored);
  byClosedBy("korvel_batches_discarded_total",
             "Batches discarded as too small or too short, by what closed them.",
             in.store.discarded);
  // The event counters here come from in.store, while the gauges further down describe the present
  // state and come from the snapshot.
  e.single("korvel_persist_failures_total", "counter",
           "Attempts to store a batch in the database that failed.", in.store.persistFailures);
  e.single("korvel_state_save_failures_total", "counter", "Failed writes of the state file.",
           in.store.stateSaveFailures);
  e.single("korvel_clock_steps_total", "counter",
           "Steps of the wall clock beyond the tolerance, each re-dating the open batch.",
           in.store.clockSteps);
  e.single("korvel_clock_set", "gauge",
           "1 when the wall clock can be trusted to name moments, 0 while waiting for the clock.",
           s.clockSet ? 1 : 0);
  e.single("korvel_state_unsaved", "gauge",
           "1 while the state file cannot be written (counts held in memory).",
           s.stateUnsaved ? 1 : 0);
  e.single("korvel_unstored_batches", "gauge", "Closed batches waiting to be stored.",
           s.unstoredBatches);
}

// The live source: connected or not, its drops and outages.
void sourceFamilies(Exposition& e, const status::Snapshot& s) {
  e.single("korvel_source_reconnects_total", "counter", "Times the live source dropped.",
           s.reconnects);
  // Only kConnected gives 1; every other source state reads as 0.
  e.single("korvel_source_up", "gauge", "1 while the source is connected, else 0.",
           s.source == status::SourceState::kConnected ? 1 : 0);
  e.single("korvel_source_outage", "gauge",
           "1 while an outage of the source is open (no frames: stalled, dropped, not opened).",
           s.outage.open ? 1 : 0);
  e.single("korvel_source_outages_total", "counter", "Outages of the source since start-up.",
           s.outage.count);
  // Holds closed outages only, so a running one shows in korvel_source_outage and not yet in these
  // seconds.
  e.single("korvel_source_outage_seconds_total", "counter",
           "Seconds of the closed outages of the source since start-up.", s.outage.closedSeconds);
}

// The moment's figures: the last frame's age, the open batch, the day's total.
void progressFamilies(Exposition& e, const MetricsInput& in) {
  const status::Snapshot& s = *in.snapshot;
  // Kept as a double because the age before the first frame is +Inf, which an integer couldn't
  // carry.
  const double age = status::LastFrameAgeSeconds(s, in.now.steady);
  e.single("korvel_last_frame_age_seconds", "gauge",
           "Seconds since the last processed frame (+Inf before the first).", age);
  e.single("korvel_open_batch_chickens", "gauge", "Count of the open batch (0 when none is open).",
           s.batchCount);
  e.single("korvel_open_batch_number", "gauge", "Number of the open batch (0 when none is open).",
           s.batchNumber);
  e.single("korvel_counting_day_chickens", "gauge",
           "The counting day's total: stored batches and the open one.", s.displayTotal);
}

// The time of one pass of the frame loop, as a histogram.
void frameSecondsHistogram(Exposition& e, const status::Snapshot& s) {
  e.family("korvel_frame_processing_seconds", "histogram",
           "Time of one pass of the frame loop (tracking, counting, drawing, hand-off).");
  // Prometheus buckets are cumulative, each counting all passes up to its bound. The counts are
  // written as they stand, with no summing here, so the snapshot must hold them cumulatively, one
  // for each bound.
  for (size_t i = 0; i < status::kFrameSecondsBounds.size(); ++i) {
    // %g drops trailing zeros, so a bound of 0.050 is labelled le="0.05" and one of 1.0 le="1".
    // The label is part of the series' identity: another format would start new series.
    e.sample("korvel_frame_processing_seconds_bucket", s.frameSeconds.counts[i],
             Sprintf("le=\"%g\"", status::kFrameSecondsBounds[i]));
  }
  // The +Inf bucket and _count must be equal in a Prometheus histogram, so both are written from
  // the same total.
  e.sample("korvel_frame_processing_seconds_bucket", s.frameSeconds.total, "le=\"+Inf\"");
  e.sample("korvel_frame_processing_seconds_sum", s.frameSeconds.sumSeconds);
  e.sample("korvel_frame_processing_seconds_count", s.frameSeconds.total);
}

// The tracking check: tracks breaking at the counting line.
void trackingFamilies(Exposition& e, const status::Snapshot& s) {
  e.single("korvel_tracks_ended_near_line_total", "counter",
           "Chicken tracks that ended near the counting line without being counted.",
           s.tracking.endedNearLineTotal);
  e.single("korvel_tracks_begun_beyond_line_total", "counter",
           "Chicken tracks that began just past the counting line.",
           s.tracking.begunBeyondLineTotal);
  e.single("korvel_tracking_check_warnings_total", "counter",
           "Tracking-check lines printed (tracks breaking at the line).", s.tracking.warnings);
}

// The web server's connections.
void httpFamilies(Exposition& e, const MetricsInput& in) {
  // The connection figures come straight from the input, not from the snapshot, which describes
  // the counter itself.
  e.single("korvel_http_clients", "gauge", "Open connections to the web server.",
           in.httpConnections);
  e.single("korvel_http_live_viewers", "gauge", "Clients of the live view.", in.liveViewers);
  e.single("korvel_http_connections_refused_total", "counter",
           "Connections shut at once because too many were open (in all or from one address).",
           in.httpRefused);
  e.single("korvel_http_request_timeouts_total", "counter",
           "Connections dropped because the request was not sent in time.", in.httpTimedOut);
}

}  // namespace

// The caller must set in.snapshot: it defaults to null and is dereferenced without a check.
std::string MetricsText(const MetricsInput& in) {
  const status::Snapshot& s = *in.snapshot;
  Exposition e;
  serviceFamilies(e, in);
  storeFamilies(e, in);
  sourceFamilies(e, s);
  viewFamilies(e, s.view);
  progressFamilies(e, in);
  frameSecondsHistogram(e, s);
  trackingFamilies(e, s);
  // Tests whether a length is present, not its value: an empty outbox is written as 0, while
  // without MQTT the family is absent.
  if (in.mqttOutboxLength) {
    e.single("korvel_mqtt_outbox_events", "gauge",
             "Closed batches and verdicts waiting in the outbox for the MQTT broker.",
             *in.mqttOutboxLength);
  }

  // Needs both the accuracy watch and its `read` flag; until then none of the accuracy families
  // appear, the alert included.
  if (in.accuracy && in.accuracy->read) {
    accuracyMetrics(e, *in.accuracy);
  }

  httpFamilies(e, in);
  return e.take();
}

}  // namespace web
