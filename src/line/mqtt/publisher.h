// The MQTT publisher: announces every closed batch to the plant's broker,
// keeps the open batch and the service's status there as retained state,
// and leaves its last will ("offline") with the broker.
//
// Closed batches come from the database's outbox, which the batch store
// fills in the transaction that stores a batch (and on its own for a
// discarded one). The publisher sends the oldest row with QoS 1 (with the
// day's totals after a stored batch), deletes it only when the broker has
// acknowledged every message of it, then takes the next, so the events go
// out in the order the batches closed and none is lost: while the broker is
// away, or after the service was killed, the rows wait for the next
// connection. A consumer may see an event twice (a connection lost between
// the broker's receipt and its acknowledgement) and drops repeats by
// `event_id`.
//
// With MQTT_DELIVERY=plant (Settings::plantConfirms) a row stays in the
// outbox after the broker has it, until the plant's collector confirms on
// <prefix>/confirmed that it stored (or refused) the event
// (confirmations.h): the publisher goes on with the next row, sends the
// unconfirmed rows again after every reconnection and after
// Options::resendAfter without a confirmation, says so once when the oldest
// has waited Options::unconfirmedWarning, and drops rows older than
// Options::keepUnconfirmed with a line. The day's totals then go out read
// from the database once the rows are out, not with each event (an event
// sent again would carry older totals).
//
// Every retained state (day, open batch, status) carries the board's
// sequence number `seq` (reserved in blocks in the database, so it rises
// across restarts and never follows the wall clock) and the database's id,
// by which the plant orders them.
//
// Supervisors' verdicts (batch/verified) come the same way from their own
// outbox (batchstore/verdicts.h), one row at a time once no closed batch
// waits, and are deleted when the broker has acknowledged them.
//
// The retained topics hold what the store keeps, never an older copy: the
// open batch is the store's (the batch of its state file; a close is sent
// at once, a changing count at most 4 times a second), the day's totals
// are read from the database, and on every connection (the first and each
// reconnection) the status, the day's totals and the open batch are
// published again, so that a broker that restarted without its retained
// messages, or a service killed before it could send a change, leaves
// nothing stale. The other live numbers of the status (source, fps) come
// from the frame loop's status::Board, copied on the publisher's thread:
// the frame loop never waits for the network. Connection problems are
// printed once each through the log function (not once per retry); the
// client reconnects with back-off.
//
// Threads: Start() starts one thread of its own, which makes every
// libmosquitto and outbox call; Stop() (or the destructor) joins it.
// OutboxLength() and Connected() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "line/batchstore/batchstore.h"
#include "line/mqtt/settings.h"
#include "line/status/status.h"
#include "shared/common/error.h"

namespace mqtt {

// Receives one console message, without a line end, from the publisher's
// thread.
using LogFunc = std::function<void(const std::string&)>;

class Publisher {
 public:
  // Pacing; the defaults are the service's.
  struct Options {
    std::chrono::milliseconds firstRetry{1000};       // wait after the first failed attempt
    std::chrono::milliseconds maxRetry{30000};        // the back-off doubles up to this
    std::chrono::milliseconds connectTimeout{10000};  // for the broker's answer to CONNECT
    std::chrono::milliseconds statusPeriod{5000};     // online status while connected
    std::chrono::milliseconds openMinInterval{250};   // at most 4 open-batch messages a second
    std::chrono::milliseconds outboxPoll{200};        // look for new outbox rows this often
    // MQTT_DELIVERY=plant: events the plant has not confirmed go out again
    // after this long without a confirmation (and after every reconnection).
    std::chrono::milliseconds resendAfter{60000};
    // ... a line says so once the oldest has waited this long ...
    std::chrono::seconds unconfirmedWarning{3600};
    // ... and rows older than this are dropped from the outbox, with a line
    // (their batches stay in the board's database and its CSV).
    std::chrono::hours keepUnconfirmed{24 * 30};
    int keepAliveSec = 30;
  };

  // Opens the outbox of the database at dbPath (created by the batch store
  // beforehand), prepares the client (credentials, TLS, last will), prints
  // one line naming the broker, prefix and client id, and starts the thread,
  // which connects in the background. Fails, with a message for the console,
  // when the outbox cannot be opened or the client refuses a setting (a CA
  // file that cannot be read). `board` and `store` (whose open batch and
  // counting day the publisher reads) must outlive the publisher; the store
  // may be shut down before it stops.
  [[nodiscard]] static common::Result<std::unique_ptr<Publisher>> Start(Settings settings,
                                                                        const std::string& dbPath,
                                                                        const status::Board& board,
                                                                        batchstore::Store& store,
                                                                        LogFunc log, Options opts);
  [[nodiscard]] static common::Result<std::unique_ptr<Publisher>> Start(Settings settings,
                                                                        const std::string& dbPath,
                                                                        const status::Board& board,
                                                                        batchstore::Store& store,
                                                                        LogFunc log) {
    return Start(std::move(settings), dbPath, board, store, std::move(log), Options{});
  }

  ~Publisher();  // Stop(0)
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Stops the publisher. While connected it first keeps sending the outbox
  // (rows the store wrote while shutting down included) until it is empty
  // or `drain` has passed, then publishes the store's open batch once more
  // (empty after the store's shutdown closed it; the batch itself when the
  // store keeps it open for the next start), "offline" on the status topic,
  // and disconnects. Rows not acknowledged by then stay for the next start.
  // Joins the thread; a second call does nothing. Call from one thread.
  void Stop(std::chrono::milliseconds drain);

  // Rows waiting in the outbox and the verdicts' outbox, as last counted (at every outbox poll and
  // acknowledgement, and once a second while disconnected); for the status
  // message and the metrics.
  [[nodiscard]] int64_t OutboxLength() const;
  // The broker accepted the connection and it has not been lost since.
  [[nodiscard]] bool Connected() const;

 private:
  struct Impl;
  explicit Publisher(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;  // used by the thread until it is joined
  std::thread thread_;
};

}  // namespace mqtt
