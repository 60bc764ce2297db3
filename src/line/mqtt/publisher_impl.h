// The publisher's state, shared by its two source files (publisher.cc: the
// connection, the outbox and the retained messages; publisher_plant.cc: the
// versions and the plant's confirmations). Private to the mqtt module.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "line/batchstore/outbox.h"
#include "line/batchstore/verdicts.h"
#include "line/mqtt/confirmations.h"
#include "line/mqtt/publisher.h"
#include "shared/common/mutex.h"

namespace mqtt {

using SteadyClock = std::chrono::steady_clock;

// Slice of one network wait: the thread looks at its timers this often.
constexpr int kLoopSliceMs = 50;
// How long a clean stop waits for the broker to take the "offline" status.
constexpr auto kOfflineWait = std::chrono::milliseconds(1000);
// How often the outbox is counted while no broker takes its rows.
constexpr auto kLengthCountPeriod = std::chrono::seconds(1);
// Longest wait for a row's outage seconds to settle (the outage watch sees
// an outage going on once a second; this bounds the wait when it cannot).
constexpr auto kOutageSettleWait = std::chrono::seconds(10);
// How often the age of unconfirmed rows is looked at.
constexpr auto kAgeCheckPeriod = std::chrono::seconds(30);
// Sequence numbers reserved in the database at a time.
constexpr int64_t kSequenceBlock = 1000;

struct MosquittoDeleter {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};

// The messages of one outbox row that the broker has not acknowledged yet.
struct InFlight {
  int64_t rowID = 0;
  std::set<int> mids;
  bool verdict = false;  // a row of the verdicts' outbox (batch/verified)
  std::string eventID;
};

struct Publisher::Impl {
  enum class Link { kIdle, kConnecting, kConnected };

  // Fixed after Start.
  Settings settings;
  std::string address;  // host:port for messages
  std::string closedTopic, dayTopic, openTopic, statusTopic, verifiedTopic, confirmedTopic;
  const status::Board* board = nullptr;
  batchstore::Store* store = nullptr;
  LogFunc log;
  Options opts;
  std::unique_ptr<batchstore::Outbox> outbox;
  std::unique_ptr<batchstore::VerdictOutbox> verdicts;
  std::unique_ptr<mosquitto, MosquittoDeleter> client;

  // Shared with other threads.
  std::atomic<int64_t> outboxLength{0};
  std::atomic<bool> connected{false};
  common::Mutex stopMu;
  common::CondVar stopCv;
  bool stopRequested GUARDED_BY(stopMu) = false;
  std::chrono::milliseconds drain GUARDED_BY(stopMu){0};

  // The publisher thread's own.
  Link link = Link::kIdle;
  SteadyClock::time_point nextAttempt{};
  SteadyClock::time_point connectStarted{};
  std::chrono::milliseconds retryDelay{0};
  std::string lastProblem;   // the problem printed last (without details); cleared by a connection
  std::string lastLibError;  // libmosquitto's latest error log line
  bool everConnected = false;
  std::optional<InFlight> inFlight;
  // The row whose outage seconds are not settled yet, and since when it waits.
  std::optional<std::pair<int64_t, SteadyClock::time_point>> unsettled;
  SteadyClock::time_point nextOutboxPoll{};
  SteadyClock::time_point nextLengthCount{};
  bool outboxEmpty = false;
  SteadyClock::time_point nextStatus{};
  SteadyClock::time_point lastOpenSent{};
  std::optional<std::string> lastOpenPayload;  // nullopt: send on the next chance
  int64_t lastOpenNumber = 0;                  // the batch number lastOpenPayload shows
  bool dayDue = false;                         // the day's totals wait for the outbox to drain
  std::string lastDayDate;                     // the counting day the retained totals are of
  std::optional<int> offlineMid;
  bool offlineAcked = false;
  // The board's sequence: the next number and the end of the reserved block.
  int64_t seqNext = 0, seqEnd = 0;
  std::string databaseID;
  // MQTT_DELIVERY=plant: the last row of each outbox handed to the broker
  // since the last resend, the rows waiting for the plant, when the plant
  // last confirmed (or the rows last went out again), and whether the
  // long wait was said.
  int64_t closedCursor = 0, verdictCursor = 0;
  Confirmations confirmations;
  SteadyClock::time_point lastConfirmed{};
  SteadyClock::time_point nextAgeCheck{};
  bool longWaitSaid = false;

  // Start's steps: the two outboxes of dbPath; the client with its
  // credentials, TLS, last will and callbacks.
  common::Status openOutboxes(const std::string& dbPath);
  common::Status createClient();
  void setCallbacks();

  void run();
  bool stopping(std::chrono::milliseconds& drainOut) EXCLUDES(stopMu);
  void sleepSlice() EXCLUDES(stopMu);

  void connect(SteadyClock::time_point now);
  void dropped(const std::string& reason);
  void scheduleRetry(SteadyClock::time_point now);
  void problem(const std::string& text, const std::string& detail = "");
  std::string detailOf(const std::string& reason) const;

  void sendOutbox(SteadyClock::time_point now);
  bool sourceSeenPastEnd(const batchstore::OutboxEvent& event);
  bool sendVerified();
  void sendOpen(SteadyClock::time_point now);
  void sendStatus(SteadyClock::time_point now);
  void sendDay();
  status::Snapshot currentStatus();
  bool publish(const std::string& topic, const std::string& payload, bool retain, int* mid);
  void refreshLength();
  void finish();
  int64_t nextSeq();
  std::string versioned(const std::string& payload, const std::string& cutoff = "");
  void rowSent(const InFlight& row);
  void resendIfQuiet(SteadyClock::time_point now);
  void checkUnconfirmedAge(SteadyClock::time_point now);
  void onMessage(const mosquitto_message* message);

  // libmosquitto's callbacks, on the publisher thread (inside mosquitto_loop).
  void onConnect(int rc);
  void onDisconnect(int rc);
  void onPublish(int mid);
};

}  // namespace mqtt
