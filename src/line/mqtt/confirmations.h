// The plant's confirmations as the publisher reads them (MQTT_DELIVERY=plant).
//
// The plant's collector publishes on <prefix>/confirmed, after each commit,
// which events of this board it holds and which it refused:
//   {"stored":["<event_id>",...],"refused":[{"event_id":"...","reason":"..."}]}
// ("stored" also lists events it held before: a repeat is confirmed again).
// The publisher notes every event it has handed to the broker (Sent) and,
// for each confirmation, learns which outbox rows may go.
//
// Threads: the publisher's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mqtt {

// An outbox row that went to the broker and waits for the plant.
struct SentRow {
  int64_t rowID = 0;
  bool verdict = false;  // a row of the verdicts' outbox
};

class Confirmations {
 public:
  struct Outcome {
    std::vector<SentRow> confirmed;         // held by the plant: delete them
    std::vector<SentRow> refused;           // refused by the plant: delete them too
    std::vector<std::string> refusedLines;  // "<event_id>: <reason>", for the console
    bool malformed = false;                 // not a confirmation; nothing taken
  };

  void Sent(const std::string& eventID, SentRow row) { sent_[eventID] = row; }
  // The rows a confirmation frees; ids this board did not send (or sent
  // before a restart and not since) are passed over.
  [[nodiscard]] Outcome Take(std::string_view payload);
  [[nodiscard]] size_t Waiting() const { return sent_.size(); }

 private:
  std::unordered_map<std::string, SentRow> sent_;
};

}  // namespace mqtt
