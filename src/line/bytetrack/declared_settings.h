// The trackers' settings (ByteTrack).
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace bytetrack::declared {

using settings::Declaration;
using settings::Kind;

// The comparison is strict: at 0.5, a score of exactly 0.5 is still low and cannot start a track.
inline constexpr Declaration kTrackHighThresh{
    .name = "TRACK_HIGH_THRESH",
    .kind = Kind::kDecimal,
    .defaultText = "0.5",
    .meaning = "tracker: score above which a detection is high-score",
    .min = 0,
    .max = 1};
// With the defaults, scores above 0.1 and up to 0.5 can only continue an existing track.
inline constexpr Declaration kTrackLowThresh{
    .name = "TRACK_LOW_THRESH",
    .kind = Kind::kDecimal,
    .defaultText = "0.1",
    .meaning = "tracker: score at or below which a detection is ignored",
    .min = 0,
    .max = 1};
// Also strict: at 0.8, a 10 x 8 box inside a 10 x 10 one has IoU 0.8 and does not match. At 1 no
// first-stage match is possible.
inline constexpr Declaration kTrackMatchThresh{
    .name = "TRACK_MATCH_THRESH",
    .kind = Kind::kDecimal,
    .defaultText = "0.8",
    .meaning = "tracker: IoU a first-stage match must exceed",
    .min = 0,
    .max = 1};
// Counts misses in a row: with 30, the 31st drops the track; with 0, the first does.
inline constexpr Declaration kTrackBuffer{
    .name = "TRACK_BUFFER",
    .kind = Kind::kWhole,
    .defaultText = "30",
    .meaning = "tracker: missed updates a lost track survives",
    .min = 0,
    .max = 100000};
// The detection that starts a track counts as a hit, so 1 reports every lost track.
inline constexpr Declaration kTrackMinHits{
    .name = "TRACK_MIN_HITS",
    .kind = Kind::kWhole,
    .defaultText = "3",
    .meaning = "tracker: hits from which a lost track is reported",
    .min = 1,
    .max = 1000};

inline constexpr const Declaration* kAll[] = {&kTrackHighThresh, &kTrackLowThresh,
                                              &kTrackMatchThresh, &kTrackBuffer, &kTrackMinHits};

}  // namespace bytetrack::declared
