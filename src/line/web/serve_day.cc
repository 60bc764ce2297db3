// The pages and API of the counting days, the status, the metrics, the
// health check, the accuracy figures and the live view.
#include "line/web/server_impl.h"

namespace web {
namespace {

using namespace server;  // NOLINT: the module's own internal names
using common::Sprintf;

// The counting days shown when the query names none: the last 30 on the
// days' page and API, today in the batches' API.
constexpr int kDaysShown = 30;
constexpr int kBatchDaysShown = 1;
// The accuracy page's and API's days when the query names none.
constexpr int kAccuracyDaysShown = 30;
constexpr auto kLiveFrameWait = std::chrono::seconds(3);

}  // namespace

// The parse outcome is passed on as a Result, so handlers hand it unopened to answerRead.
// `defaultDays` counts back from today() and matters only when the query names no days.
common::Result<DateRange> Server::Impl::rangeFromQuery(const Request& req, int defaultDays) const {
  return DaysOfQuery(req, today(), defaultDays);
}

// Reads both the day totals and the batches of the range, for the dashboard, which needs the two
// together; handlers that show just one of them use readDays() or readBatches().
common::Result<DayView> Server::Impl::readDay(const DateRange& day) {
  auto days = history->Days(day.from, day.to);
  auto batches = history->Batches(day.from, day.to);
  if (!days || !batches) {
    // Either failed read fails the whole view. When both fail, the error of the days is the one
    // reported.
    return std::unexpected(days ? batches.error() : days.error());
  }
  return DayView{std::move(*days), std::move(*batches)};
}
// Builds the status object shared by the dashboard and the status API, so both show the same
// figures. "shift" is present only with a plan and "accuracy" only with an accuracy watch; a
// failed read of the shift fails the whole status instead of leaving the key out.
common::Result<nlohmann::ordered_json> Server::Impl::statusJSON(const status::Snapshot& s,
                                                                const DayRow& today, Now at) {
  auto j = StatusJSON(s, today, live.Viewers(), at);
  if (settings.plan.Set()) {
    const auto current = currentShift.Read(s, at.wall);
    if (!current) {
      return std::unexpected(current.error());
    }
    j["shift"] = ShiftJSON(settings.plan, *current);
  }
  if (settings.accuracy != nullptr) {
    // One copy of the state feeds all three fields, so the alert flag, the percentage and the text
    // describe the same moment even if the watch refreshes meanwhile.
    const accuracy::State a = settings.accuracy->Latest();
    // "error_pct_7d" is rounded to two decimals (1.237 becomes 1.24) and is null, not 0, when
    // there is no figure. "text" stays an empty string without an alert.
    j["accuracy"] = {
        {"alert", a.alert},
        {"error_pct_7d",
         a.last7.error_pct ? nlohmann::ordered_json(common::RoundToDecimals(*a.last7.error_pct, 2))
                           : nlohmann::ordered_json(nullptr)},
        {"text", a.alert ? accuracy::AlertLine(a.last7, a.alertPct, true) : std::string()}};
  }
  return j;
}

void Server::Impl::dashboard(const Request& req, Response& res) {
  // The snapshot is held for the whole request: its counting date chooses the day to read, and the
  // same snapshot then fills the status, so live figures and stored totals belong to one counting
  // day.
  const auto snapshot = board.Latest();
  // A bare ?kiosk counts as on, as does any value except "0"; ?kiosk=0 and a missing parameter
  // give the full page.
  const bool kiosk = req.has_param("kiosk") && req.get_param_value("kiosk") != "0";
  answerRead(
      req, res, oneDay(snapshot->countingDate),
      [this](const DateRange& day) { return readDay(day); },
      [&](const DateRange& day, const DayView& view) {
        const auto st = statusJSON(*snapshot, TotalsOf(view.days, day.from), now());
        // On a failed status the error reply is already written into `res`, so the handler must
        // leave without setting content over it.
        if (answeredFailedRead(req, res, st)) {
          return;
        }
        res.set_content(DashboardPage(*st, view.batches, settings.dayStartHour, kiosk), kHtml);
      });
}

void Server::Impl::todayFragment(const Request& req, Response& res) {
  answerRead(req, res, oneDay(today()), readBatches(), [&](const DateRange&, const auto& batches) {
    res.set_content(TodayFragment(batches, settings.dayStartHour), kHtml);
  });
}

void Server::Impl::daysPage(const Request& req, Response& res) {
  answerRead(req, res, rangeFromQuery(req, kDaysShown), readDays(),
             [&](const DateRange& range, const auto& days) {
               res.set_content(DaysPage(settings.cameraName, range, days), kHtml);
             });
}

void Server::Impl::dayPage(const Request& req, Response& res) {
  answerRead(
      req, res, dayFromPath(req), readBatches(), [&](const DateRange& day, const auto& batches) {
        // Stays empty without a plan, which is how DayPage is told to show no shifts.
        std::string table;
        if (settings.plan.Set()) {
          const auto figures =
              ShiftsOfDay(*history, settings.plan, day.from, *board.Latest(), common::Clock::now());
          // The shifts are a second read after the batches, with its own failure. A failed one
          // answers the request, and no page without its shifts is sent in its place.
          if (answeredFailedRead(req, res, figures)) {
            return;
          }
          table = ShiftsTable(*figures);
        }
        res.set_content(
            DayPage(settings.cameraName, day.from, batches, settings.dayStartHour, table), kHtml);
      });
}

void Server::Impl::status(const Request& req, Response& res) {
  const auto snapshot = board.Latest();
  // Needs only the day's totals, so it skips the batches that the dashboard reads as well.
  answerRead(req, res, oneDay(snapshot->countingDate), readDays(),
             [&](const DateRange& day, const auto& days) {
               const auto st = statusJSON(*snapshot, TotalsOf(days, day.from), now());
               if (answeredFailedRead(req, res, st)) {
                 return;
               }
               replyJSON(res, 200, JSONText(*st));
             });
}

void Server::Impl::batchesJSON(const Request& req, Response& res) {
  answerRead(req, res, rangeFromQuery(req, kBatchDaysShown), readBatches(),
             [&](const DateRange&, const auto& batches) {
               replyJSON(res, 200, JSONText(BatchesJSON(batches)));
             });
}

void Server::Impl::batchesCSV(const Request& req, Response& res) {
  answerRead(req, res, rangeFromQuery(req, kBatchDaysShown), readBatches(),
             [&](const DateRange& range, const auto& batches) {
               // Both ends are in the file name even for a single day: 2024-03-10 alone gives
               // batches_2024-03-10_2024-03-10.csv.
               res.set_header("Content-Disposition", "attachment; filename=\"batches_" +
                                                         range.from + "_" + range.to + ".csv\"");
               res.set_content(BatchesCSV(batches), "text/csv; charset=utf-8");
             });
}

void Server::Impl::daysJSON(const Request& req, Response& res) {
  answerRead(
      req, res, rangeFromQuery(req, kDaysShown), readDays(),
      [&](const DateRange&, const auto& days) { replyJSON(res, 200, JSONText(DaysJSON(days))); });
}

void Server::Impl::metrics(const Request&, Response& res) {
  const auto snapshot = board.Latest();
  MetricsInput in;
  // A raw pointer into `snapshot`, which must stay alive until MetricsText has returned.
  in.snapshot = snapshot.get();
  in.store = store.Counts();
  in.httpConnections = stats.open.load();
  in.httpRefused = stats.refused.load();
  in.httpTimedOut = stats.timedOut.load();
  in.liveViewers = live.Viewers();
  // The outbox length is an optional callback; without it the field keeps its default, and so does
  // the accuracy below without a watch.
  if (settings.mqttOutboxLength) {
    in.mqttOutboxLength = settings.mqttOutboxLength();
  }
  if (settings.accuracy != nullptr) {
    in.accuracy = settings.accuracy->Latest();
  }
  in.now = now();
  res.set_content(MetricsText(in), "text/plain; version=0.0.4; charset=utf-8");
}

// The service counts with a changed view (a restart would not help, so the
// answer stays 200), but says so with what changed.
void Server::Impl::healthz(const Request&, Response& res) {
  const std::shared_ptr<const status::Snapshot> s = board.Latest();
  const std::string reason = Unhealthy(*s, now());
  // A health problem outranks a changed view: with both, the reply is the 503 below.
  if (reason.empty() && s->view.state == "changed") {
    const nlohmann::ordered_json body = {
        {"status", "view changed"}, {"view", {{"state", "changed"}, {"changes", s->view.changes}}}};
    replyJSON(res, 200, body.dump() + "\n");
  } else if (reason.empty()) {
    replyJSON(res, 200, "{\"status\":\"ok\"}\n");
  } else {
    replyJSON(res, 503, ErrorJSON(reason));
  }
}

// The common path of the accuracy page and its API: parses the range, reads the verified batches
// and hands `render` the finished report, so both present the same calculation.
template <typename Render>
void Server::Impl::answerAccuracy(const Request& req, Response& res, Render render) {
  answerRead(
      req, res,
      ParseRange(req.get_param_value("from"), req.get_param_value("to"), today(),
                 kAccuracyDaysShown),
      [this](const DateRange& r) { return history->VerifiedBatches(r.from, r.to); },
      [&](const DateRange& r, const auto& rows) {
        render(accuracy::ReportOf(r.from, r.to, rows));
      });
}

void Server::Impl::accuracyPage(const Request& req, Response& res) {
  answerAccuracy(req, res, [&](const accuracy::Report& report) {
    // Stays empty without an accuracy watch; the report itself does not depend on one.
    std::optional<accuracy::State> state;
    if (settings.accuracy != nullptr) {
      state = settings.accuracy->Latest();
    }
    res.set_content(AccuracyPage(settings.cameraName, report, state), kHtml);
  });
}

void Server::Impl::accuracyJSON(const Request& req, Response& res) {
  answerAccuracy(req, res, [&](const accuracy::Report& report) {
    replyJSON(res, 200, JSONText(AccuracyJSON(report)));
  });
}

void Server::Impl::liveJPEG(const Request& req, Response& res) {
  LiveView::Jpeg jpeg = live.Latest();
  const auto snapshot = board.Latest();
  const bool ended = snapshot->source == status::SourceState::kEnded;
  // The ticket lives only as long as this if, so the viewer is counted just while it waits. An
  // ended source gets no wait, and when Join gives no ticket the picture already at hand goes on
  // to the check below.
  if (auto ticket = ended ? std::nullopt : live.Join()) {
    // A fresh frame: the loop offers frames from now on.
    jpeg = live.WaitNewer(jpeg.seq,
                          std::chrono::duration_cast<std::chrono::milliseconds>(kLiveFrameWait));
  }
  // The board is read again because the wait may have taken up to kLiveFrameWait, and the picture
  // has to be judged by the present state.
  const std::string problem =
      LivePictureProblem(*board.Latest(), jpeg.bytes != nullptr, jpeg.at, now());
  // The dereference of jpeg.bytes further down relies on this text being non-empty whenever there
  // is no picture.
  if (!problem.empty()) {
    replyError(req, res, 503, problem);
    return;
  }
  if (ended) {
    // The source's last picture, marked with the time of its last frame.
    res.set_header("X-Korvel-Source-Ended", common::FormatRFC3339(snapshot->lastFrameAt));
  }
  res.set_content(reinterpret_cast<const char*>(jpeg.bytes->data()), jpeg.bytes->size(),
                  "image/jpeg");
}

void Server::Impl::liveMJPEG(const Request& req, Response& res) {
  auto ticket = live.Join();
  if (!ticket) {
    replyError(req, res, 503, "too many live viewers");
    return;
  }
  // The provider is stored as a std::function, which must be copyable, so the ticket is held
  // through a shared pointer. The viewer's place is given up when the last copy of the provider is
  // destroyed, not when this handler returns.
  auto held = std::make_shared<LiveView::Ticket>(std::move(*ticket));
  // The number of the last frame sent, kept across the provider's calls; each call sends at most
  // one frame.
  auto seen = std::make_shared<uint64_t>(0);
  res.set_content_provider(
      "multipart/x-mixed-replace; boundary=frame",
      [this, held, seen](size_t, httplib::DataSink& sink) {
        // The one-second limit bounds how long a stop of the server or a departed viewer goes
        // unnoticed when no frames come.
        const LiveView::Jpeg jpeg = live.WaitNewer(*seen, std::chrono::seconds(1));
        if (live.Stopped()) {
          return false;
        }
        if (!jpeg.bytes || jpeg.seq == *seen) {
          return sink.is_writable();  // no frame yet (source down): keep the viewer
        }
        *seen = jpeg.seq;
        const std::string head =
            Sprintf("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                    jpeg.bytes->size());
        // The parts go out in order and the first failed write skips the rest; the false result
        // ends the stream.
        return sink.write(head.data(), head.size()) &&
               sink.write(reinterpret_cast<const char*>(jpeg.bytes->data()), jpeg.bytes->size()) &&
               sink.write("\r\n", 2);
      });
}

}  // namespace web
