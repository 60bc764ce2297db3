// The open batch record and its JSON file form. Internal to the batchstore
// module.
//
// The state file holds one JSON object with the members counting_date,
// batch_number, count, start_time, last_detection_time and
// counted_event_ids, in that order, written with two-space indentation and
// no line end after the closing brace. An empty id list is written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace batchstore {

// The open batch. Event ids are track ids in decimal ("17"), distinct within
// one list: first the ids carried over from the previous batch, then those
// counted by this batch in order of arrival. Count is the number of ids this
// batch appended.
struct batchState {
  std::string CountingDate;  // YYYY-MM-DD
  int64_t BatchNumber = 0;   // from 1 within date, camera name and object label
  int64_t Count = 0;
  std::string StartTime;      // RFC 3339, whole seconds
  std::string LastDetection;  // RFC 3339, whole seconds
  std::vector<std::string> CountedEventIDs;

  // Not written to the file: a batch of an earlier counting day found at
  // start-up that could not be stored then. It is stored whatever its count
  // and duration, like the start-up finalisation would have.
  bool finalizeWhole = false;

  friend bool operator==(const batchState&, const batchState&) = default;
};

// The file form of s. Never fails (text that is not UTF-8 is replaced).
[[nodiscard]] std::string marshalState(const batchState& s);

// Reads a state file's text. Missing members stay empty or zero, unknown
// members are ignored, null stands for a missing member, and both null and
// [] give an empty id list. Text that is not one JSON object, a member of
// the wrong JSON type (numbers must be integers within 64 bits) or an id
// that is not a string fails with kInvalid and a message naming the fault.
[[nodiscard]] common::Result<batchState> parseState(std::string_view text);

}  // namespace batchstore
