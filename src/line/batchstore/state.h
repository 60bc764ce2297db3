// The open batch record and its JSON file form. Internal to the batchstore
// module.
//
// The state file holds one JSON object with the members counting_date,
// batch_number, count, start_time, last_detection_time and
// counted_event_ids, in that order, written with two-space indentation and
// no line end after the closing brace. An empty id list is written as null.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "line/batchstore/batchstore.h"
#include "shared/common/error.h"
#include "shared/common/timefmt.h"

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
  // A batch that was closed but could not be stored yet (a failing disk, a
  // clock not set) keeps how it was closed, written only then (after
  // counted_event_ids): closed_by, end_time and duration_ms (whole
  // milliseconds of the monotonic clock). Empty / 0 for an open batch.
  std::string ClosedBy{};
  std::string EndTime{};
  int64_t DurationMs = 0;

  // Not written to the file: a batch of an earlier counting day found at
  // start-up that could not be stored then. It is stored whatever its count
  // and duration, like the start-up finalisation would have.
  bool finalizeWhole = false;
  // Not written to the file: the monotonic moments of the start and of the
  // last detection, from which the wall clock names them (moment_clock.h).
  std::chrono::steady_clock::time_point startSteady{};
  std::chrono::steady_clock::time_point lastSteady{};
  // Not written to the file: the monotonic moment of a closed batch's end,
  // and whether it was closed while the wall clock was not set (its names
  // are given again once it is).
  std::chrono::steady_clock::time_point endSteady{};
  bool closedUnset = false;
  // Not written to the file: resumed while the clock was not set, so its
  // start is known only by the name an earlier run gave it; a step keeps it.
  bool keepStartName = false;
  // Not written to the file: a kept-aside batch whose failed store was said.
  bool failureSaid = false;

  friend bool operator==(const batchState&, const batchState&) = default;
};

// The file form of s. Never fails (text that is not UTF-8 is replaced).
[[nodiscard]] std::string marshalState(const batchState& s);

// Bounds of what a state file may hold. A file is written by this service
// alone, so anything beyond them is damage or tampering.
//
// Largest file that is read. A batch's id list is its chickens plus the 50
// ids carried over, and a written id takes at most 24 bytes (16 digits, the
// quotes and ",\n    "): 16 MiB hold 699 000 ids. The fastest lines run about
// 175 birds a minute, 252 000 in a whole counting day without one pause
// long enough to close the batch (6.1 MB), so the limit leaves more than
// 2.5 times the largest real batch.
constexpr size_t kMaxStateFileBytes = size_t{16} << 20;
// Deepest nesting of arrays and objects (the file itself needs 2).
constexpr int kMaxStateNesting = 16;
// Highest batch number of one counting day (more than one a second).
constexpr int64_t kMaxBatchNumber = 1'000'000;
// Highest track id: kMaxEventID (batchstore.h).
// Ids a resumed batch must leave the track id sequence below kMaxEventID:
// the sequence starts above the largest resumed id and never issues one
// beyond kMaxEventID, so a file whose largest id is within this many of it
// would leave the new run (almost) no ids. 2^32 is more than a run of 130
// years at a new track per second issues; a file of this service gets
// nearer only after damage or tampering.
constexpr int64_t kTrackIDRoom = int64_t{1} << 32;
// How far StartTime may lie after LastDetection: the wall clock may be set
// back a little (an NTP correction) while a batch is open.
constexpr std::chrono::seconds kClockStepTolerance{600};

// Reads a state file's text. Missing members stay empty or zero, unknown
// members are ignored, null stands for a missing member, and both null and
// [] give an empty id list. Text longer than kMaxStateFileBytes, nested
// deeper than kMaxStateNesting (checked without recursion, before parsing),
// that is not one JSON object, a member of the wrong JSON type (numbers
// must be integers within 64 bits) or an id that is not a string fails with
// kInvalid and a message naming the fault.
[[nodiscard]] common::Result<batchState> parseState(std::string_view text);

// Whether a parsed record is one this service could have written, so that
// it may be resumed or stored: counting_date a real calendar date
// (YYYY-MM-DD, years 1900 to 2200); batch_number from 1 to kMaxBatchNumber;
// start_time and last_detection_time RFC 3339 times of those years, the
// start at most kClockStepTolerance after the last detection; every event id
// a decimal integer from 1 to kMaxEventID without sign or leading zero,
// none listed twice; count from 0 to the number of ids. Fails with kInvalid
// and a message that names the member and shows (the start of) its value.
[[nodiscard]] common::Status checkState(const batchState& s);

// Whether a record that passed checkState may be taken up at `now`, whose
// counting day is `today` (YYYY-MM-DD): start_time and last_detection_time
// not later than now + kClockStepTolerance, counting_date not after today
// (this service wrote the file before now, so a later time is damage or a
// clock far off), and no event id above kMaxEventID - kTrackIDRoom. Fails
// with kInvalid and a message that names the member and shows (the start
// of) its value.
[[nodiscard]] common::Status checkResumable(const batchState& s, common::TimePoint now,
                                            std::string_view today);

// A state time (StartTime, LastDetection) as a time point; kInvalid when it
// is not RFC 3339 or its year lies outside 1900 to 2200 (the nanosecond
// clock cannot hold the far ones).
[[nodiscard]] common::Result<common::TimePoint> parseStateTime(std::string_view text);

}  // namespace batchstore
