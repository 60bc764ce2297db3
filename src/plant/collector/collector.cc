#include "plant/collector/collector.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "plant/collector/messages.h"
#include "plant/collector/subscriber.h"
#include "plant/plantstore/schema.h"
#include "plant/plantstore/writer.h"
#include "plant/postgres/postgres.h"
#include "shared/common/strfmt.h"

namespace collector {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstRetry{250};
constexpr milliseconds kLastRetry{5000};
constexpr milliseconds kConnectTimeout{5000};
constexpr milliseconds kPoll{500};
constexpr milliseconds kIdleStep{250};
// The most messages stored in one transaction (the broker's in-flight
// window, 20 by default in mosquitto, is usually the smaller bound).
constexpr size_t kGroupSize = 100;
// Conflicts with other collectors (deadlocks) tried again at once before
// the database counts as away.
constexpr int kConflictRetries = 20;

// A doubling wait between retries, from kFirstRetry up to kLastRetry.
class Backoff {
 public:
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
      if (!openDatabase()) {
        wait(dbBackoff_.Next(), stop);
        continue;
      }
      if (!subscriber_ && !connectBroker()) {
        sleepFor(brokerBackoff_.Next(), stop);
        continue;
      }
      auto next = subscriber_->Next(kPoll);
      if (!next) {
        lostBroker(next.error().message);
        continue;
      }
      if (*next) {
        deliver(std::move(**next), stop);
      }
    }
    if (subscriber_) {
      subscriber_->Disconnect();
    }
  }

 private:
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
    writer_.reset();
    conn_.reset();
    auto conn = postgres::Connection::Open(settings_.dbURL);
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

  void databaseDown(const std::string& reason) {
    stats_.SetDatabaseUp(false);
    if (!dbReported_) {
      err_("Collector: PostgreSQL unavailable (" + reason + "); messages wait at the broker");
      dbReported_ = true;
    }
  }

  bool connectBroker() {
    auto subscriber = Subscriber::Connect(settings_.mqtt, kConnectTimeout);
    if (!subscriber) {
      brokerUnreachable(subscriber.error());
      return false;
    }
    subscriber_ = std::move(*subscriber);
    brokerBackoff_.Reset();
    brokerReported_.clear();
    stats_.SetBrokerConnected(true);
    std::string filters;
    for (const std::string& filter : settings_.mqtt.filters) {
      filters += (filters.empty() ? "" : " ") + filter;
    }
    out_("Collector: connected to " + settings_.mqttURL + " as " + settings_.mqtt.clientID +
         ", subscribed to " + filters);
    return true;
  }

  // Says why the broker cannot be reached, once while the reason stays the
  // same (a broker that stays away, or keeps refusing the credentials, gives
  // one line, not one per retry).
  void brokerUnreachable(const common::Error& error) {
    std::string reason = error.message;
    if (error.kind == common::ErrorKind::kDenied) {
      reason += " (check PLANT_MQTT_USERNAME and " + settings_.passwordSetting + ")";
    }
    if (reason == brokerReported_) {
      return;
    }
    err_("Collector: cannot connect to " + settings_.mqttURL + ": " + reason);
    brokerReported_ = reason;
  }

  void lostBroker(const std::string& reason) {
    err_("Collector: connection to " + settings_.mqttURL + " lost: " + reason);
    subscriber_.reset();
    stats_.SetBrokerConnected(false);
  }

  // Takes the first message and those that have arrived behind it (up to
  // kGroupSize), stores them in one transaction and acknowledges them in
  // order after the commit. Until then nothing of them is acknowledged: a
  // lost database holds them (the broker's session stays), a lost broker
  // sends them again.
  void deliver(Incoming first, const std::stop_token& stop) {
    std::vector<Incoming> group;
    group.push_back(std::move(first));
    while (group.size() < kGroupSize) {
      auto more = subscriber_->TakeReady();
      if (!more) {
        lostBroker(more.error().message);
        return;
      }
      if (!*more) break;
      group.push_back(std::move(**more));
    }
    int conflicts = 0;
    while (!stop.stop_requested()) {
      tick();
      if (auto effects = storeGroup(group, conflicts)) {
        report(*effects);
        for (const Incoming& message : group) {
          if (auto acked = subscriber_->Ack(message); !acked) {
            lostBroker(acked.error().message);
            return;
          }
        }
        confirm(*effects);
        return;
      }
      if (conn_ && conflicts > 0 && conflicts <= kConflictRetries) {
        continue;  // another collector held the rows: the same writes again
      }
      // The database went away: hold the messages, keep the session.
      while (!stop.stop_requested()) {
        wait(dbBackoff_.Next(), stop);
        if (!subscriber_) {
          return;  // the broker went too: it sends the messages again
        }
        if (openDatabase()) {
          break;
        }
      }
    }
  }

  // What storing one message came to, reported once its group is committed.
  struct Effect {
    enum class Kind { kStored, kUnchanged, kRefused } kind;
    std::string topic;
    Refusal refusal;
    std::string level;    // the board's topic level, for its confirmation
    std::string eventID;  // of a closed batch or a verdict, when known
  };

  // Writes a group in one transaction; nullopt when the database failed
  // (nothing of the group is stored). The messages are written in the
  // order of their topic levels (each level's own in arrival order), so
  // that collectors storing the same messages take the lines' rows in one
  // order; a conflict with another collector all the same (a deadlock)
  // counts in `conflicts` and keeps the connection.
  std::optional<std::vector<Effect>> storeGroup(const std::vector<Incoming>& group,
                                                int& conflicts) {
    if (auto begun = writer_->BeginGroup(); !begun) {
      lostDatabase(begun.error());
      return std::nullopt;
    }
    std::vector<size_t> order(group.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return levelOf(group[a].topic) < levelOf(group[b].topic);
    });
    const Bounds bounds{PlantDay(std::chrono::system_clock::now())};
    std::vector<Effect> effects(group.size());
    auto failed = [&](const common::Error& error) -> std::optional<std::vector<Effect>> {
      if (writer_->FailedOnConflict()) {
        ++conflicts;
        writer_->AbandonGroup();
        return std::nullopt;
      }
      writer_->AbandonGroup();
      lostDatabase(error);
      return std::nullopt;
    };
    for (size_t i : order) {
      auto effect = handle(group[i], bounds);
      if (!effect) return failed(effect.error());
      effects[i] = std::move(*effect);
    }
    if (auto committed = writer_->CommitGroup(); !committed) return failed(committed.error());
    return effects;
  }

  std::string levelOf(const std::string& topic) const {
    auto parsed = ParseTopic(settings_.root, topic);
    return parsed ? parsed->level : std::string();
  }

  // Tells each board which of its events the plant now holds (stored now
  // or before) and which it refused, on <root>/<level>/confirmed, after the
  // commit: a board that keeps its events until the plant confirms them
  // deletes those. A confirmation that does not arrive is made again when
  // the board sends the event again.
  void confirm(const std::vector<Effect>& effects) {
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<const Effect*>>> byLevel;
    for (const Effect& effect : effects) {
      if (effect.eventID.empty() || effect.level.empty()) continue;
      auto& [held, refused] = byLevel[effect.level];
      if (effect.kind == Effect::Kind::kRefused) {
        refused.push_back(&effect);
      } else {
        held.push_back(effect.eventID);
      }
    }
    for (const auto& [level, lists] : byLevel) {
      std::string payload = ConfirmationPayload(lists.first, lists.second);
      if (auto sent = subscriber_->Publish(settings_.root + "/" + level + "/confirmed", payload);
          !sent) {
        lostBroker(sent.error().message);
        return;
      }
    }
  }

  static std::string ConfirmationPayload(const std::vector<std::string>& held,
                                         const std::vector<const Effect*>& refused) {
    nlohmann::json j = {{"stored", held}, {"refused", nlohmann::json::array()}};
    for (const Effect* effect : refused) {
      j["refused"].push_back({{"event_id", effect->eventID}, {"reason", effect->refusal.detail}});
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  void report(const std::vector<Effect>& effects) {
    for (const Effect& effect : effects) {
      switch (effect.kind) {
        case Effect::Kind::kStored:
          stats_.CountStored();
          break;
        case Effect::Kind::kUnchanged:
          stats_.CountUnchanged();
          break;
        case Effect::Kind::kRefused:
          stats_.CountRefused(effect.refusal.reason);
          err_("Collector: refused " + common::EscapeBytes(effect.topic) + ": " +
               oneLine(effect.refusal.detail));
          break;
      }
    }
  }

  // Checks and writes one message; the error is the database's.
  common::Result<Effect> handle(const Incoming& message, const Bounds& bounds) {
    auto topic = ParseTopic(settings_.root, message.topic);
    std::string level = topic ? topic->level : std::string();
    std::string eventID;
    if (topic && (topic->subject == Subject::kClosed || topic->subject == Subject::kVerified) &&
        !message.oversize) {
      eventID = EventIDOf(message.payload);
    }
    auto refused = [&](const Refusal& refusal) -> common::Result<Effect> {
      return Effect{Effect::Kind::kRefused, message.topic, refusal, level, eventID};
    };
    auto outcome =
        [&](const common::Result<plantstore::Written>& written) -> common::Result<Effect> {
      if (written) {
        const bool stored = *written == plantstore::Written::kStored;
        return Effect{stored ? Effect::Kind::kStored : Effect::Kind::kUnchanged,
                      message.topic,
                      {},
                      level,
                      eventID};
      }
      if (written.error().kind == common::ErrorKind::kInvalid) {
        return refused(Refusal{"conflict", written.error().message});
      }
      return std::unexpected(written.error());
    };
    if (!topic) return refused(topic.error());
    if (message.oversize) return refused(TooLarge(message.payloadSize));
    switch (topic->subject) {
      case Subject::kClosed: {
        auto batch = ParseClosed(level, message.payload, bounds);
        if (!batch) return refused(batch.error());
        return outcome(writer_->StoreClosed(*batch));
      }
      case Subject::kVerified: {
        auto verdict = ParseVerified(level, message.payload, bounds);
        if (!verdict) return refused(verdict.error());
        return outcome(writer_->StoreVerdict(*verdict));
      }
      case Subject::kDay: {
        auto day = ParseDay(level, message.payload, bounds);
        if (!day) return refused(day.error());
        return outcome(writer_->StoreDay(*day));
      }
      case Subject::kOpen: {
        auto open = ParseOpen(level, message.payload, bounds);
        if (!open) return refused(open.error());
        return outcome(writer_->StoreOpen(*open));
      }
      case Subject::kStatus: {
        auto status = ParseStatus(level, message.payload, bounds);
        if (!status) return refused(status.error());
        return outcome(writer_->StoreStatus(*status));
      }
    }
    return refused(Refusal{"topic", "unknown subject"});
  }

  void lostDatabase(const common::Error& error) {
    databaseDown(error.message);
    writer_.reset();
    conn_.reset();
  }

  const Settings& settings_;
  Stats& stats_;
  const LogFunc& out_;
  const LogFunc& err_;
  std::atomic<Collector::Clock::duration>& progress_;
  std::unique_ptr<postgres::Connection> conn_;
  std::unique_ptr<plantstore::Writer> writer_;
  std::unique_ptr<Subscriber> subscriber_;
  Backoff dbBackoff_, brokerBackoff_;
  bool dbReported_ = false;
  std::string brokerReported_;  // the reason last reported; empty while connected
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
  collector->thread_ = std::jthread([c = collector.get()](std::stop_token stop) { c->run(stop); });
  return collector;
}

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
