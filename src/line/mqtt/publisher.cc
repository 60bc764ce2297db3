#include "line/mqtt/publisher.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "line/batchstore/outbox.h"
#include "line/batchstore/verdicts.h"
#include "line/mqtt/confirmations.h"
#include "line/mqtt/messages.h"
#include "line/mqtt/publisher_impl.h"
#include "shared/common/mutex.h"
#include "shared/common/timefmt.h"

namespace mqtt {
namespace {

void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop

common::Result<std::unique_ptr<Publisher>> Publisher::Start(Settings settings,
                                                            const std::string& dbPath,
                                                            const status::Board& board,
                                                            batchstore::Store& store, LogFunc log,
                                                            Options opts) {
  initLibraryOnce();
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  const Settings& s = impl->settings;
  impl->address = (s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) + ":" +
                  std::to_string(s.port);
  impl->closedTopic = s.topicPrefix + kClosedSubject;
  impl->dayTopic = s.topicPrefix + kDaySubject;
  impl->openTopic = s.topicPrefix + kOpenSubject;
  impl->statusTopic = s.topicPrefix + kStatusSubject;
  impl->verifiedTopic = s.topicPrefix + kVerifiedSubject;
  impl->confirmedTopic = s.topicPrefix + "/confirmed";
  impl->board = &board;
  impl->store = &store;
  impl->log = std::move(log);
  impl->opts = opts;
  impl->retryDelay = opts.firstRetry;

  // 1. The outbox.
  if (auto opened = impl->openOutboxes(dbPath); !opened) {
    return std::unexpected(opened.error());
  }

  // 2. The client: a clean session (the outbox, not the broker, keeps what
  // is still to be sent), credentials, TLS and the last will.
  if (auto created = impl->createClient(); !created) {
    return std::unexpected(created.error());
  }

  impl->refreshLength();
  impl->log("MQTT: publishing to " + s.url + " under " + s.topicPrefix + "/ as client " +
            s.clientID + (s.username.empty() ? "" : ", user " + s.username) + "; " +
            std::to_string(impl->outboxLength.load()) + " event(s) waiting in the outbox");

  // 3. The thread.
  std::unique_ptr<Publisher> publisher(new Publisher(std::move(impl)));
  Impl* running = publisher->impl_.get();
  publisher->thread_ = std::thread([running] { running->run(); });
  return publisher;
}

common::Status Publisher::Impl::openOutboxes(const std::string& dbPath) {
  auto opened = batchstore::Outbox::Open(dbPath);
  if (!opened) {
    return common::WrapFail("open outbox", opened.error());
  }
  outbox = std::move(*opened);
  auto openedVerdicts = batchstore::VerdictOutbox::Open(dbPath);
  if (!openedVerdicts) {
    return common::WrapFail("open outbox", openedVerdicts.error());
  }
  verdicts = std::move(*openedVerdicts);
  if (auto id = outbox->DatabaseID(); id) {
    databaseID = std::move(*id);
  }
  return {};
}

common::Status Publisher::Impl::createClient() {
  const Settings& s = settings;
  client.reset(mosquitto_new(s.clientID.c_str(), true, this));
  if (!client) {
    return common::Fail(std::string("create MQTT client: ") + std::strerror(errno));
  }
  mosquitto* m = client.get();
  if (!s.username.empty()) {
    if (mosquitto_username_pw_set(m, s.username.c_str(),
                                  s.password.empty() ? nullptr : s.password.c_str()) !=
        MOSQ_ERR_SUCCESS) {
      return common::Fail("MQTT_USERNAME or MQTT_PASSWORD refused by the client library");
    }
  }
  if (s.tls) {
    const char* caFile = s.caFile.empty() ? nullptr : s.caFile.c_str();
    const char* caPath = s.caFile.empty() ? "/etc/ssl/certs" : nullptr;
    if (const int rc = mosquitto_tls_set(m, caFile, caPath, nullptr, nullptr, nullptr);
        rc != MOSQ_ERR_SUCCESS) {
      return common::Fail(
          "MQTT_CA_FILE \"" + s.caFile + "\" cannot be used: " +
          (rc == MOSQ_ERR_INVAL ? "no such readable file" : mosquitto_strerror(rc)));
    }
  }
  const std::string will = OfflinePayload(s.cameraName, s.objectLabel);
  if (mosquitto_will_set(m, statusTopic.c_str(), static_cast<int>(will.size()), will.data(), 1,
                         true) != MOSQ_ERR_SUCCESS) {
    return common::Fail("MQTT last will refused for topic " + statusTopic);
  }
  setCallbacks();
  return {};
}

void Publisher::Impl::setCallbacks() {
  mosquitto* m = client.get();
  mosquitto_connect_callback_set(
      m, [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->onConnect(rc); });
  mosquitto_disconnect_callback_set(
      m, [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->onDisconnect(rc); });
  mosquitto_publish_callback_set(
      m, [](mosquitto*, void* self, int mid) { static_cast<Impl*>(self)->onPublish(mid); });
  mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* message) {
    static_cast<Impl*>(self)->onMessage(message);
  });
  mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* text) {
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && text != nullptr) {
      static_cast<Impl*>(self)->lastLibError = text;
    }
  });
}

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Publisher::~Publisher() { Stop(std::chrono::milliseconds(0)); }

void Publisher::Stop(std::chrono::milliseconds drain) {
  if (!thread_.joinable()) {
    return;
  }
  {
    common::MutexLock lock(impl_->stopMu);
    impl_->stopRequested = true;
    impl_->drain = drain;
  }
  impl_->stopCv.NotifyAll();
  thread_.join();
}

int64_t Publisher::OutboxLength() const { return impl_->outboxLength.load(); }
bool Publisher::Connected() const { return impl_->connected.load(); }

// ---------------------------------------------------------------------------
// The thread

void Publisher::Impl::run() {
  std::optional<SteadyClock::time_point> drainUntil;
  while (true) {
    const auto now = SteadyClock::now();
    std::chrono::milliseconds drainFor{0};
    if (stopping(drainFor)) {
      if (!drainUntil) {
        drainUntil = now + drainFor;
        nextOutboxPoll = now;  // rows the store wrote while shutting down
        outboxEmpty = false;
      }
      const bool drained = outboxEmpty && !inFlight;
      if (link != Link::kConnected || drained || now >= *drainUntil) {
        finish();
        return;
      }
    }
    if (link == Link::kIdle && now >= nextAttempt) {
      connect(now);
    }
    if (link == Link::kConnecting && now - connectStarted > opts.connectTimeout) {
      problem("no answer from the broker at " + address);
      mosquitto_disconnect(client.get());
      link = Link::kIdle;
      scheduleRetry(now);
    }
    if (link != Link::kConnected && now >= nextLengthCount) {
      nextLengthCount = now + kLengthCountPeriod;
      refreshLength();  // rows pile up while the broker is away
    }
    if (link == Link::kIdle) {
      sleepSlice();
      continue;
    }
    const int rc = mosquitto_loop(client.get(), kLoopSliceMs, 1);
    if (rc != MOSQ_ERR_SUCCESS && link != Link::kIdle) {
      // The library closed the socket without a disconnect callback.
      dropped(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    }
    if (link == Link::kConnected) {
      const auto t = SteadyClock::now();
      if (settings.plantConfirms) {
        resendIfQuiet(t);
        checkUnconfirmedAge(t);
      }
      sendOutbox(t);
      sendOpen(t);
      sendStatus(t);
      sendDay();
    }
  }
}

bool Publisher::Impl::stopping(std::chrono::milliseconds& drainOut) {
  common::MutexLock lock(stopMu);
  drainOut = drain;
  return stopRequested;
}

void Publisher::Impl::sleepSlice() {
  common::MutexLock lock(stopMu);
  stopCv.WaitFor(stopMu, std::chrono::milliseconds(kLoopSliceMs),
                 [this]() REQUIRES(stopMu) { return stopRequested; });
}

// ---------------------------------------------------------------------------
// Connection

void Publisher::Impl::connect(SteadyClock::time_point now) {
  lastLibError.clear();
  errno = 0;
  const int rc = mosquitto_connect_async(client.get(), settings.host.c_str(), settings.port,
                                         opts.keepAliveSec);
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::string reason = rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
                               : rc == MOSQ_ERR_EAI ? "host name not found"
                                                    : mosquitto_strerror(rc);
    problem("cannot connect to " + address + ": " + reason, detailOf(reason));
    scheduleRetry(now);
    return;
  }
  link = Link::kConnecting;
  connectStarted = now;
}

void Publisher::Impl::scheduleRetry(SteadyClock::time_point now) {
  nextAttempt = now + retryDelay;
  retryDelay = std::min(retryDelay * 2, opts.maxRetry);
}

// Prints a problem unless it is the one printed last, so that a broker that
// stays away (or keeps refusing) gives one line, not one per retry. The
// detail (the TLS library's words, which vary between attempts) is printed
// but does not make a problem new.
void Publisher::Impl::problem(const std::string& text, const std::string& detail) {
  if (text == lastProblem) {
    return;
  }
  lastProblem = text;
  log("MQTT: " + text + detail + "; retrying in the background");
}

// A hint for a TLS failure, with the TLS library's words when it gave any.
std::string Publisher::Impl::detailOf(const std::string& reason) const {
  if (reason != mosquitto_strerror(MOSQ_ERR_TLS)) {
    return "";
  }
  return " (check MQTT_CA_FILE and the broker's certificate" +
         (lastLibError.empty() ? std::string(")") : "; " + lastLibError + ")");
}

void Publisher::Impl::dropped(const std::string& reason) {
  const bool wasConnected = link == Link::kConnected;
  link = Link::kIdle;
  connected.store(false);
  inFlight.reset();
  offlineMid.reset();
  const auto now = SteadyClock::now();
  const std::string detail = detailOf(reason);
  if (wasConnected) {
    problem("connection to " + address + " lost: " + reason, detail);
  } else if (lastProblem.rfind("broker at " + address + " refused", 0) != 0) {
    problem("cannot connect to " + address + ": " + reason, detail);
  }
  // The connection that just ended need not have been mosquitto_disconnect'ed;
  // make sure the socket is closed before the next attempt.
  mosquitto_disconnect(client.get());
  scheduleRetry(now);
}

void Publisher::Impl::onConnect(int rc) {
  if (rc != 0) {
    problem("broker at " + address + " refused the connection: " + mosquitto_connack_string(rc) +
            (rc == 4 || rc == 5 ? " (check MQTT_USERNAME and MQTT_PASSWORD)" : ""));
    return;  // the library ends the connection; onDisconnect follows
  }
  link = Link::kConnected;
  connected.store(true);
  retryDelay = opts.firstRetry;
  if (!everConnected || !lastProblem.empty()) {
    log("MQTT: connected to " + address);
  }
  everConnected = true;
  lastProblem.clear();
  // Retained state first: the board is online, its open batch, and its
  // day's totals (once the waiting events, which carry their own, are out).
  const auto now = SteadyClock::now();
  nextStatus = now;
  lastOpenPayload.reset();
  lastOpenSent = {};
  dayDue = true;
  nextOutboxPoll = now;
  outboxEmpty = false;
  if (settings.plantConfirms) {
    // Every row the plant has not confirmed goes out again.
    closedCursor = verdictCursor = 0;
    lastConfirmed = now;
    if (mosquitto_subscribe(client.get(), nullptr, confirmedTopic.c_str(), 1) != MOSQ_ERR_SUCCESS) {
      problem("cannot subscribe to " + confirmedTopic);
    }
  }
}

void Publisher::Impl::onDisconnect(int rc) {
  if (link == Link::kIdle) {
    return;
  }
  if (rc == 0) {  // our own disconnect
    link = Link::kIdle;
    connected.store(false);
    return;
  }
  dropped(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
}

void Publisher::Impl::onPublish(int mid) {
  if (offlineMid && *offlineMid == mid) {
    offlineAcked = true;
    return;
  }
  if (!inFlight || inFlight->mids.erase(mid) == 0 || !inFlight->mids.empty()) {
    return;
  }
  if (settings.plantConfirms) {
    rowSent(*inFlight);  // it goes when the plant confirms it
    inFlight.reset();
    nextOutboxPoll = SteadyClock::now();
    return;
  }
  // Every message of the row is with the broker: the row may go.
  const common::Status removed =
      inFlight->verdict ? verdicts->Remove(inFlight->rowID) : outbox->Remove(inFlight->rowID);
  if (auto r = removed; !r) {
    problem("cannot delete a sent event from the outbox: " + r.error().message);
    nextOutboxPoll = SteadyClock::now() + opts.outboxPoll;
  } else {
    nextOutboxPoll = SteadyClock::now();
  }
  inFlight.reset();
  refreshLength();
}

// ---------------------------------------------------------------------------
// Messages

bool Publisher::Impl::publish(const std::string& topic, const std::string& payload, bool retain,
                              int* mid) {
  const int rc =
      mosquitto_publish(client.get(), mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.empty() ? nullptr : payload.data(), 1, retain);
  return rc == MOSQ_ERR_SUCCESS;
}

// Whether the camera is known to have sent frames after the batch's end
// second, or to be out (then the outage's row speaks for it). An outage
// begins at the stream's last frame but is stored only once the loop sees
// the stream gone; a batch that closed in between would otherwise be
// announced without the outage seconds the database gives it later.
bool Publisher::Impl::sourceSeenPastEnd(const OutboxEvent& event) {
  if (board == nullptr) {
    return true;
  }
  {
    common::MutexLock lock(stopMu);
    if (stopRequested) {
      return true;  // the loop has ended: nothing more will be seen
    }
  }
  const std::shared_ptr<const status::Snapshot> latest = board->Latest();
  if (!latest || latest->outage.open || latest->source != status::SourceState::kConnected) {
    return true;
  }
  const common::Result<common::TimePoint> end = common::ParseRFC3339(event.endTime);
  return !end || latest->lastFrameReadAt >= *end + std::chrono::seconds(1);
}

// One row at a time, so that the events reach the broker in the order the
// batches closed, also across reconnections.
void Publisher::Impl::sendOutbox(SteadyClock::time_point now) {
  if (inFlight || now < nextOutboxPoll) {
    return;
  }
  nextOutboxPoll = now + opts.outboxPoll;
  auto row = outbox->OldestAfter(closedCursor);
  if (!row) {
    problem("cannot read the outbox: " + row.error().message);
    return;
  }
  refreshLength();
  if (!row->has_value()) {
    outboxEmpty = !sendVerified();  // the verdicts once no closed batch waits
    return;
  }
  outboxEmpty = false;
  const OutboxEvent& event = **row;
  if (!event.outageSettled || !sourceSeenPastEnd(event)) {
    // A batch closed while the camera is out: its event waits (a second,
    // usually) until the outage has been seen past the batch's end, so that
    // it carries the seconds the database's batch_outages gives.
    if (!unsettled || unsettled->first != event.id) {
      unsettled.emplace(event.id, now);
    }
    if (now - unsettled->second < kOutageSettleWait) {
      return;
    }
  }
  unsettled.reset();
  InFlight sending{event.id, {}, false, EventID(event)};
  int mid = 0;
  if (!publish(closedTopic, ClosedPayload(event), false, &mid)) {
    return;  // the connection is going; the row is sent after the next connect
  }
  sending.mids.insert(mid);
  if (settings.plantConfirms) {
    dayDue =
        dayDue || event.stored;  // the totals as the database holds them, once the rows are out
  } else if (event.stored && event.dayTotalCount) {
    if (!publish(dayTopic, versioned(DayPayload(event)), true, &mid)) {
      return;
    }
    sending.mids.insert(mid);
    lastDayDate = event.countingDate;
  }
  inFlight = std::move(sending);
}

// The oldest verdict, when one waits; true when it went out.
bool Publisher::Impl::sendVerified() {
  auto row = verdicts->OldestAfter(verdictCursor);
  if (!row) {
    problem("cannot read the outbox: " + row.error().message);
    return false;
  }
  if (!row->has_value()) {
    return false;
  }
  int mid = 0;
  if (!publish(verifiedTopic, VerifiedPayload(**row), false, &mid)) {
    return false;  // the connection is going; the row is sent after the next connect
  }
  inFlight = InFlight{(*row)->id, {mid}, true, VerifiedEventID(**row)};
  return true;
}

// The store's open batch: a batch that opened or closed goes out at once,
// a count that rose at most every openMinInterval.
void Publisher::Impl::sendOpen(SteadyClock::time_point now) {
  const batchstore::Store::OpenBatch open = store->CurrentBatch();
  const bool sameBatch = lastOpenPayload && open.number == lastOpenNumber;
  if (sameBatch && now - lastOpenSent < opts.openMinInterval) {
    return;
  }
  const std::string payload = OpenPayload(settings.cameraName, settings.objectLabel, open);
  if (lastOpenPayload && *lastOpenPayload == payload) {
    return;
  }
  if (publish(openTopic, versioned(payload), true, nullptr)) {
    lastOpenPayload = payload;
    lastOpenNumber = open.number;
    lastOpenSent = now;
  }
}

// The frame loop's live numbers with the counts as the store keeps them:
// its open batch and the day's stored total (the frame loop's copy waits
// for the next frame, which an outage holds back).
status::Snapshot Publisher::Impl::currentStatus() {
  status::Snapshot s = *board->Latest();
  const batchstore::Store::OpenBatch open = store->CurrentBatch();
  s.countingDate = open.number != 0 ? open.countingDate : store->CurrentCountingDate();
  s.batchNumber = open.number;
  s.batchCount = open.count;
  s.batchStartTime = open.startTime;
  if (auto day =
          outbox->Day(store->CurrentCountingDate(), settings.cameraName, settings.objectLabel);
      day) {
    s.closedTotal = day->totalCount;
  }
  s.displayTotal = s.closedTotal + s.batchCount;
  return s;
}

void Publisher::Impl::sendStatus(SteadyClock::time_point now) {
  if (now < nextStatus) {
    return;
  }
  nextStatus = now + opts.statusPeriod;
  if (store->CurrentCountingDate() != lastDayDate) {
    dayDue = true;  // a new counting day: its totals replace the last day's
  }
  std::optional<AccuracyStatus> accuracy;
  if (settings.accuracy) {
    accuracy = settings.accuracy();
  }
  publish(statusTopic,
          versioned(OnlinePayload(currentStatus(), outboxLength.load(), common::Clock::now(),
                                  settings.httpPublicURL, accuracy, settings.plan),
                    settings.dailyCutoff),
          true, nullptr);
}

// The current counting day's totals, after the outbox has drained: each
// waiting event carries the totals after its own batch, and the latest
// must stay retained.
void Publisher::Impl::sendDay() {
  if (!dayDue || !outboxEmpty || inFlight) {
    return;
  }
  const std::string date = store->CurrentCountingDate();
  auto day = outbox->Day(date, settings.cameraName, settings.objectLabel);
  if (!day) {
    problem("cannot read the day's totals: " + day.error().message);
    dayDue = false;  // tried again at the next connection or counting day
    return;
  }
  if (publish(dayTopic, versioned(DayPayload(settings.cameraName, settings.objectLabel, *day)),
              true, nullptr)) {
    dayDue = false;
    lastDayDate = date;
  }
}

void Publisher::Impl::refreshLength() {
  auto closed = outbox->Length();
  auto verified = verdicts->Length();
  if (closed && verified) {
    outboxLength.store(*closed + *verified);
  }
}

// A stop: the retained open batch is the store's once more (empty when
// its shutdown closed the batch, the batch when it stays open for the next
// start); "offline" replaces the retained status (the broker sends the last
// will only for a connection that ends uncleanly); then the connection is
// closed.
void Publisher::Impl::finish() {
  if (link != Link::kConnected) {
    mosquitto_disconnect(client.get());
    connected.store(false);
    return;
  }
  publish(openTopic,
          versioned(OpenPayload(settings.cameraName, settings.objectLabel, store->CurrentBatch())),
          true, nullptr);
  int mid = 0;
  if (publish(statusTopic, OfflinePayload(settings.cameraName, settings.objectLabel), true, &mid)) {
    offlineMid = mid;
    const auto until = SteadyClock::now() + kOfflineWait;
    while (!offlineAcked && link == Link::kConnected && SteadyClock::now() < until) {
      mosquitto_loop(client.get(), kLoopSliceMs, 1);
    }
  }
  link = Link::kIdle;
  mosquitto_disconnect(client.get());
  mosquitto_loop(client.get(), kLoopSliceMs, 1);
  connected.store(false);
}

}  // namespace mqtt
