/*
 * Moves messages from an MQTT broker into PostgreSQL on one background thread. Each turn of the
 * loop makes sure of the database, then of the broker, then takes one message, parses it by its
 * topic, writes it and acknowledges it. The acknowledgement comes after the write or the refusal,
 * so a message held through a database outage stays the broker's until it is dealt with. Both
 * connections are reopened with growing waits, and an atomic time stamp shows that the loop still
 * turns.
 */
#include "collector/collector.h"

#include <algorithm>
#include <optional>

#include "collector/messages.h"
#include "collector/subscriber.h"
#include "common/strfmt.h"
#include "plantstore/schema.h"
#include "plantstore/writer.h"
#include "postgres/postgres.h"

namespace collector {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstRetry{250};
constexpr milliseconds kLastRetry{5000};
constexpr milliseconds kConnectTimeout{5000};
constexpr milliseconds kPoll{500};
constexpr milliseconds kIdleStep{250};

// A doubling wait between retries, from kFirstRetry up to kLastRetry.
class Backoff {
 public:
  // Gives 250, 500, 1000, 2000 and 4000 ms, then 5000 ms on every further call until Reset.
  milliseconds Next() {
    milliseconds wait = wait_;
    wait_ = std::min(wait_ * 2, kLastRetry);
    return wait;
  }
  void Reset() { wait_ = kFirstRetry; }

 private:
  milliseconds wait_ = kFirstRetry;
};

// Sleeps in short steps so that a stop request ends the wait.
void sleepFor(milliseconds wait, const std::stop_token& stop) {
  auto end = Collector::Clock::now() + wait;
  while (!stop.stop_requested() && Collector::Clock::now() < end) {
    std::this_thread::sleep_for(std::min(milliseconds(50), wait));
  }
}

// A reason as one line: control bytes as \xNN (the outside values in it
// are escaped where the reason is made; the server's messages quote them).
std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      line += common::Sprintf("\\x%02x", u);
    } else {
      line += c;
    }
  }
  return line;
}

// What handling one message came to.
enum class Outcome {
  kDone,         // stored, unchanged or refused: acknowledge it
  kDatabaseLost  // not written: keep it, wait for the database
};

}  // namespace

// The loop's state, on the collector's thread only.
class Session {
 public:
  Session(const Settings& settings, Stats& stats, const LogFunc& out, const LogFunc& err,
          std::atomic<Collector::Clock::duration>& progress)
      : settings_(settings), stats_(stats), out_(out), err_(err), progress_(progress) {}

  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      tick();
      // The database comes first: without it a new broker session would bring messages that cannot
      // be written. An existing session is kept alive by wait in the meantime.
      if (!openDatabase()) {
        wait(dbBackoff_.Next(), stop);
        continue;
      }
      if (!subscriber_ && !connectBroker()) {
        sleepFor(brokerBackoff_.Next(), stop);
        continue;
      }
      // An error means the connection is gone; an empty value means no message came, and the loop
      // just goes round to stamp its progress and check for a stop.
      auto next = subscriber_->Next(kPoll);
      if (!next) {
        lostBroker(next.error().message);
        continue;
      }
      if (*next) {
        deliver(**next, stop);
      }
    }
    if (subscriber_) {
      subscriber_->Disconnect();
    }
  }

 private:
  // sleepFor does not stamp, so with no broker session the stamp can age by a full retry wait of
  // up to 5 s, plus the time a connection attempt takes.
  void tick() { progress_.store(Collector::Clock::now().time_since_epoch()); }

  // Waits, keeping the broker's session alive when there is one.
  void wait(milliseconds wait, const std::stop_token& stop) {
    if (!subscriber_) {
      sleepFor(wait, stop);
      return;
    }
    auto end = Collector::Clock::now() + wait;
    while (!stop.stop_requested() && Collector::Clock::now() < end) {
      tick();
      // Steps of at most 250 ms keep the stamp fresh and a stop request noticed. Losing the broker
      // ends the wait early with subscriber_ null, so callers must test it before using it again.
      if (auto idle = subscriber_->Idle(std::min(wait, kIdleStep)); !idle) {
        lostBroker(idle.error().message);
        return;
      }
    }
  }

  // Opens the database when no connection stands; true when one does.
  bool openDatabase() {
    if (conn_ && conn_->Healthy()) {
      return true;
    }
    // The writer is bound to one connection, so both are dropped and made anew together.
    writer_.reset();
    conn_.reset();
    auto conn = postgres::Connection::Open(settings_.dbURL);
    // The schema is brought up to date on every new connection before a writer exists. A failed
    // migration counts as an unavailable database and is retried the same way.
    common::Status ready =
        conn ? plantstore::Migrate(**conn) : common::Status(std::unexpected(conn.error()));
    if (!ready) {
      databaseDown(ready.error().message);
      return false;
    }
    conn_ = std::move(*conn);
    writer_ = std::make_unique<plantstore::Writer>(*conn_);
    dbBackoff_.Reset();
    stats_.SetDatabaseUp(true);
    out_(dbReported_ ? "Collector: PostgreSQL is back" : "Collector: connected to PostgreSQL");
    dbReported_ = false;
    return true;
  }

  // Reports once per outage: dbReported_ silences the repeated attempts and is cleared when
  // openDatabase succeeds, where it also selects the "is back" wording.
  void databaseDown(const std::string& reason) {
    stats_.SetDatabaseUp(false);
    if (!dbReported_) {
      err_("Collector: PostgreSQL unavailable (" + reason + "); messages wait at the broker");
      dbReported_ = true;
    }
  }

  // On failure subscriber_ stays null, so Run waits and tries again; only the first failure since
  // the last good connection is printed.
  bool connectBroker() {
    auto subscriber = Subscriber::Connect(settings_.mqtt, kConnectTimeout);
    if (!subscriber) {
      if (!brokerReported_) {
        err_("Collector: cannot connect to " + settings_.mqttURL + ": " +
             subscriber.error().message);
        brokerReported_ = true;
      }
      return false;
    }
    subscriber_ = std::move(*subscriber);
    brokerBackoff_.Reset();
    brokerReported_ = false;
    stats_.SetBrokerConnected(true);
    std::string filters;
    for (const std::string& filter : settings_.mqtt.filters) {
      filters += (filters.empty() ? "" : " ") + filter;
    }
    out_("Collector: connected to " + settings_.mqttURL + " as " + settings_.mqtt.clientID +
         ", subscribed to " + filters);
    return true;
  }

  void lostBroker(const std::string& reason) {
    err_("Collector: connection to " + settings_.mqttURL + " lost: " + reason);
    // This destroys the session that callers may be in the middle of using; they must return or
    // test subscriber_ before touching it.
    subscriber_.reset();
    stats_.SetBrokerConnected(false);
  }

  // Handles one message until it is acknowledged, or until the broker's
  // connection is lost (then the broker sends it again).
  void deliver(const Incoming& message, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      tick();
      if (handle(message) == Outcome::kDone) {
        // If the acknowledgement fails, the message is already written and can arrive a second
        // time, so the writes have to tolerate repeats.
        if (auto acked = subscriber_->Ack(message); !acked) {
          lostBroker(acked.error().message);
        }
        return;
      }
      // The database went away: hold the message, keep the session.
      while (!stop.stop_requested()) {
        wait(dbBackoff_.Next(), stop);
        if (!subscriber_) {
          return;  // the broker went too: it sends the message again
        }
        if (openDatabase()) {
          break;
        }
      }
    }
  }

  // Needs a live writer_: Run and deliver both call openDatabase successfully before coming here.
  // The topic is checked first because its level and subject decide how the payload is read, and
  // an oversize message is refused before its payload is parsed.
  Outcome handle(const Incoming& message) {
    auto topic = ParseTopic(settings_.root, message.topic);
    if (!topic) {
      return refuse(message, topic.error());
    }
    if (message.oversize) {
      return refuse(message, TooLarge(message.payloadSize));
    }
    switch (topic->subject) {
      case Subject::kClosed: {
        auto batch = ParseClosed(topic->level, message.payload);
        if (!batch) return refuse(message, batch.error());
        auto written = writer_->StoreClosed(*batch);
        if (written && *written == plantstore::Written::kUnchanged) {
          stats_.CountUnchanged();
          return Outcome::kDone;
        }
        return written ? stored() : failed(message, written.error());
      }
      case Subject::kDay: {
        auto day = ParseDay(topic->level, message.payload);
        if (!day) return refuse(message, day.error());
        auto written = writer_->StoreDay(*day);
        return written ? stored() : failed(message, written.error());
      }
      case Subject::kOpen: {
        auto open = ParseOpen(topic->level, message.payload);
        if (!open) return refuse(message, open.error());
        auto written = writer_->StoreOpen(*open);
        return written ? stored() : failed(message, written.error());
      }
      case Subject::kStatus: {
        auto status = ParseStatus(topic->level, message.payload);
        if (!status) return refuse(message, status.error());
        auto written = writer_->StoreStatus(*status);
        return written ? stored() : failed(message, written.error());
      }
    }
    return Outcome::kDone;
  }

  Outcome stored() {
    stats_.CountStored();
    return Outcome::kDone;
  }

  // A failed write: refused when the message was at fault, else the
  // database is lost.
  Outcome failed(const Incoming& message, const common::Error& error) {
    // kInvalid blames the message, and repeating it would fail again, so it is refused. Any other
    // error drops the connection, which makes the next openDatabase start afresh.
    if (error.kind == common::ErrorKind::kInvalid) {
      return refuse(message, Refusal{"conflict", error.message});
    }
    databaseDown(error.message);
    conn_.reset();
    writer_.reset();
    return Outcome::kDatabaseLost;
  }

  // Returns kDone so that the message is acknowledged; kept back, a message that can never be
  // stored would hold up those behind it.
  Outcome refuse(const Incoming& message, const Refusal& refusal) {
    stats_.CountRefused(refusal.reason);
    err_("Collector: refused " + common::EscapeBytes(message.topic) + ": " +
         oneLine(refusal.detail));
    return Outcome::kDone;
  }

  // These references point into the Collector or to what it was given, so the session must end
  // before the Collector does.
  const Settings& settings_;
  Stats& stats_;
  const LogFunc& out_;
  const LogFunc& err_;
  std::atomic<Collector::Clock::duration>& progress_;
  // Members are destroyed in reverse order, so writer_ goes before the connection it was built on.
  std::unique_ptr<postgres::Connection> conn_;
  std::unique_ptr<plantstore::Writer> writer_;
  std::unique_ptr<Subscriber> subscriber_;
  Backoff dbBackoff_, brokerBackoff_;
  bool dbReported_ = false;
  bool brokerReported_ = false;
};

Collector::Collector(Settings settings, Stats& stats, LogFunc out, LogFunc err)
    : settings_(std::move(settings)),
      stats_(stats),
      out_(std::move(out)),
      err_(std::move(err)),
      progress_(Clock::now().time_since_epoch()) {}

std::unique_ptr<Collector> Collector::Start(Settings settings, Stats& stats, LogFunc out,
                                            LogFunc err) {
  std::unique_ptr<Collector> collector(
      new Collector(std::move(settings), stats, std::move(out), std::move(err)));
  // The thread starts once the object is complete. It keeps a raw pointer, which stays valid when
  // the unique_ptr is moved, since the object itself does not move.
  collector->thread_ = std::jthread([c = collector.get()](std::stop_token stop) { c->run(stop); });
  return collector;
}

// Joins here, before any member is destroyed, because the running session still uses them. This
// blocks until the current step of the loop returns.
Collector::~Collector() {
  thread_.request_stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Collector::run(std::stop_token stop) {
  Session session(settings_, stats_, out_, err_, progress_);
  session.Run(stop);
}

}  // namespace collector
