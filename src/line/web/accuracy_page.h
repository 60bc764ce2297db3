// How right the counts are at this line, as the web server sends it: the
// accuracy page "/accuracy" and its JSON "/api/v1/accuracy" (the verified
// batches of a range of counting days, their figures per day and per ISO
// week, missed and extra apart, and the trend; accuracy/accuracy.h defines
// them), and the verdict figures of the batch, day and days pages.
//
// Every text from the database is escaped for the place it goes. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "line/accuracy/accuracy.h"
#include "line/accuracy/watch.h"

namespace web {

[[nodiscard]] nlohmann::ordered_json AccuracyJSON(const accuracy::Report& r);
// `state`: the watch's last 7 and 30 days and the alert; none without a watch.
[[nodiscard]] std::string AccuracyPage(const std::string& cameraName, const accuracy::Report& r,
                                       const std::optional<accuracy::State>& state);

// A table cell of a verified count beside the counted one: the true count
// and the difference counted - true marked ("ok" when 0, "bad" otherwise:
// "+2" counted too many, "-3" missed); a dim "-" when not verified.
[[nodiscard]] std::string VerifiedCell(int64_t counted, std::optional<int64_t> trueCount);

// The cell's content for a verified count: "93 <span ...>(-3)</span>".
[[nodiscard]] std::string VerifiedText(int64_t counted, int64_t trueCount);

// "+2", "-3", "0".
[[nodiscard]] std::string SignedText(int64_t difference);

}  // namespace web
