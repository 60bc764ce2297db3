/*
 * Numbers the outgoing payloads and tracks outbox rows between the broker's receipt and the
 * plant's confirmation. A sent row moves its outbox's cursor and is remembered by event id; a
 * confirmation looks the id up and deletes the row. If none comes for long enough, the cursors go
 * back to zero so the rows are read again, and a periodic age check warns about old rows and later
 * drops them. The methods share the cursors, `confirmations` and `lastConfirmed` without a lock,
 * so they belong on the publisher's thread.
 */
#include <algorithm>
#include <ctime>
#include <string>

#include "line/mqtt/messages.h"
#include "line/mqtt/publisher_impl.h"

namespace mqtt {
namespace {

// A moment as SQLite's CURRENT_TIMESTAMP writes it (UTC).
std::string sqliteUTC(std::chrono::system_clock::time_point t) {
  // Fixed-width fields, largest unit first, let callers compare these texts with < as if comparing
  // times.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Versions and the plant's confirmations

int64_t Publisher::Impl::nextSeq() {
  if (seqNext >= seqEnd) {
    auto first = outbox->ReserveSequence(kSequenceBlock);
    if (!first) {
      problem("cannot reserve sequence numbers: " + first.error().message);
    } else {
      // The max keeps numbers rising after a failed reservation, when counting goes on past
      // seqEnd: with seqNext at 6002 and a new block from 6000, the next number is 6002, not 6000.
      seqNext = std::max(seqNext, *first);
      seqEnd = *first + kSequenceBlock;
    }
  }
  return seqNext++;
}

std::string Publisher::Impl::versioned(const std::string& payload, const std::string& cutoff) {
  // An empty payload clears a retained topic, so it must stay empty; it also uses up no number.
  return payload.empty() ? payload : WithVersion(payload, nextSeq(), databaseID, cutoff);
}

void Publisher::Impl::rowSent(const InFlight& row) {
  (row.verdict ? verdictCursor : closedCursor) = row.rowID;
  confirmations.Sent(row.eventID, SentRow{row.rowID, row.verdict});
}

// The rows that went out and were not confirmed go out again when the
// plant has been quiet for resendAfter (its collector was away, or the
// broker lost them).
void Publisher::Impl::resendIfQuiet(SteadyClock::time_point now) {
  // Both cursors at 0 mean nothing was sent since the last reset.
  if (inFlight || !outboxEmpty || now - lastConfirmed < opts.resendAfter ||
      (closedCursor == 0 && verdictCursor == 0)) {
    return;
  }
  closedCursor = verdictCursor = 0;
  // Restarts the wait, or the next call could resend at once.
  lastConfirmed = now;
  nextOutboxPoll = now;
  outboxEmpty = false;
}

void Publisher::Impl::checkUnconfirmedAge(SteadyClock::time_point now) {
  if (now < nextAgeCheck) {
    return;
  }
  nextAgeCheck = now + kAgeCheckPeriod;
  auto oldest = outbox->OldestCreatedAt();
  // A failed read also ends here, but only a truly empty outbox ends the long wait.
  if (!oldest || !oldest->has_value()) {
    if (oldest && longWaitSaid) {
      log("MQTT: the plant has confirmed every waiting event");
      longWaitSaid = false;
    }
    return;
  }
  const auto wall = std::chrono::system_clock::now();
  const std::string dropBefore = sqliteUTC(wall - opts.keepUnconfirmed);
  if (**oldest < dropBefore) {
    if (auto dropped = outbox->RemoveWrittenBefore(dropBefore); dropped && *dropped > 0) {
      log("MQTT: dropped " + std::to_string(*dropped) +
          " event(s) the plant did not confirm within " +
          std::to_string(opts.keepUnconfirmed.count() / 24) +
          " days; their batches stay in this board's database and its CSV");
    }
    refreshLength();
  } else if (!longWaitSaid && **oldest < sqliteUTC(wall - opts.unconfirmedWarning)) {
    log("MQTT: the plant has not confirmed " + std::to_string(outboxLength.load()) +
        " event(s), the oldest written " + **oldest +
        " UTC; they stay in the outbox and go out again (is korvel-plant running?)");
    longWaitSaid = true;
  }
}

void Publisher::Impl::onMessage(const mosquitto_message* message) {
  if (message == nullptr || message->topic == nullptr || confirmedTopic != message->topic) {
    return;
  }
  const std::string_view payload(static_cast<const char*>(message->payload),
                                 static_cast<size_t>(std::max(0, message->payloadlen)));
  const Confirmations::Outcome outcome = confirmations.Take(payload);
  // Any message on the topic counts as a sign of life, even if it matches no row.
  lastConfirmed = SteadyClock::now();
  for (const std::string& line : outcome.refusedLines) {
    log("MQTT: the plant refused event " + line + "; it leaves the outbox");
  }
  // Refused rows are deleted too, otherwise they would be sent again.
  for (const auto* rows : {&outcome.confirmed, &outcome.refused}) {
    for (const SentRow& row : *rows) {
      const common::Status removed =
          row.verdict ? verdicts->Remove(row.rowID) : outbox->Remove(row.rowID);
      if (!removed) {
        problem("cannot delete a confirmed event from the outbox: " + removed.error().message);
      }
    }
  }
  refreshLength();
}

}  // namespace mqtt
