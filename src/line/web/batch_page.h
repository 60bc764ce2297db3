// A stored batch's evidence as the web server sends it: the batch's page
// and JSON (its count, its outages, and each counted chicken with its time
// and the recorded moment it crossed), and the paths of a batch and of a
// segment file.
//
// Every text that comes from the database is escaped for the place it goes.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "line/batchstore/reader.h"

namespace web {

// "/batches/2024-03-10/3": a stored batch's page.
[[nodiscard]] std::string BatchPath(const std::string& date, int64_t number);
// "/segments/live_20240310_080000.mp4": a segment file as the server serves it.
[[nodiscard]] std::string SegmentURL(const std::string& fileName);
// What a crossing's recorded frame has become.
enum class CrossingVideo {
  kAvailable,    // its segment file is there: it can be watched
  kDeleted,      // retention has deleted its segment file
  kNotRecorded,  // no segment holds it (recording off, or not written)
};
// The batch, its outages and its crossings; videos[i] for crossings[i].
[[nodiscard]] nlohmann::ordered_json BatchEvidenceJSON(const batchstore::BatchEvidence& b,
                                                       const std::vector<CrossingVideo>& videos);
// With `verifying` (a token is set) the page holds the verdict form, which
// posts to VerdictsPath. With `rawFootage` (RECORD_RAW): a link to the clip
// of the raw footage too.
[[nodiscard]] std::string BatchPage(const std::string& cameraName,
                                    const batchstore::BatchEvidence& b,
                                    const std::vector<CrossingVideo>& videos,
                                    bool verifying = false, bool rawFootage = false);
// "/batches/2024-03-10/3/verdicts": where the verdict form posts.
[[nodiscard]] std::string VerdictsPath(const std::string& date, int64_t number);

}  // namespace web
