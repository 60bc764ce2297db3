// The line screen: the dashboard's first screen, made to be read from 5 m
// on a wall display and to stay right on a phone.
//
// One screen (at 1920×1080 and 1280×720 nothing of it lies below the fold):
// the health band, the open batch's count sized to its panel, the day's
// total, the pace, the shift against the plan (with PLAN_PER_HOUR or
// SHIFTS), the live view and the last batches. Between batches and before
// the day's first batch the count panel says so instead of showing a 0.
// With `kiosk` (/?kiosk=1) the page is that screen alone: no header, no
// details, no day's charts below it.
//
// Its fields carry the ids the dashboard's script fills from the status
// API (assets/dashboard.js); every text is escaped. Pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "line/batchstore/reader.h"

namespace web {

// The screen, from the status API's JSON (with its optional "shift" and
// "accuracy") and the day's stored batches (by time).
[[nodiscard]] std::string LineScreen(const nlohmann::ordered_json& status,
                                     const std::vector<batchstore::BatchRow>& batches, bool kiosk);

// The last stored batches, newest first ("#3  14:05  120"); the newest
// carries data-last="#3: 120 at 14:05" for the count panel between
// batches.
[[nodiscard]] std::string LastBatchesList(const std::vector<batchstore::BatchRow>& batches);

}  // namespace web
