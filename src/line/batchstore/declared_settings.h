// The batch store's settings: the files, the names stored with every batch, the counting day and
// the batching rules. Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace batchstore::declared {

using settings::Declaration;
using settings::Kind;

// This default and that of kStateFile both start from $OUTPUT_DIR. Declarations that give no kind,
// like these two, take the one that Declaration itself defaults to.
inline constexpr Declaration kDBPath{.name = "DB_PATH",
                                     .defaultText = "$OUTPUT_DIR/korvel_counter.db",
                                     .meaning = "SQLite database"};
inline constexpr Declaration kStateFile{.name = "STATE_FILE",
                                        .defaultText = "$OUTPUT_DIR/current_batch.json",
                                        .meaning = "JSON mirror of the open batch"};
// Camera name and object label are part of the key of batches and daily summaries. Changing either
// one starts separate numbering and separate totals, even on the same day.
inline constexpr Declaration kCameraName{
    .name = "CAMERA_NAME",
    .defaultText = "CC1",
    .meaning = "camera name stored with every batch and shown on screen"};
inline constexpr Declaration kObjectLabel{.name = "OBJECT_LABEL",
                                          .defaultText = "ayam-potong",
                                          .meaning = "label stored with every batch"};
// A time that does not read counts as 00:00 (the counting day's rule).
inline constexpr Declaration kDailyCutoffTime{.name = "DAILY_CUTOFF_TIME",
                                              .kind = Kind::kTimeOfDay,
                                              .defaultText = "20:00",
                                              .meaning = "HH:MM at which the counting day ends",
                                              .fallbackText = "00:00"};
// The range is 1 second to 7 * 24 * 3600 = 604800 seconds, which is one week. Being decimal, it
// can hold fractions of a second.
inline constexpr Declaration kBatchTimeoutSeconds{
    .name = "BATCH_TIMEOUT_SECONDS",
    .kind = Kind::kDecimal,
    .defaultText = "300",
    .meaning = "seconds without a chicken that close a batch",
    .min = 1,
    .max = 7 * 24 * 3600};
// Unlike the batch timeout, this range includes 0, which means no cooldown; the upper end is 86400
// seconds, one day.
inline constexpr Declaration kIgnoreBatchLabelTimeoutSeconds{
    .name = "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS",
    .kind = Kind::kDecimal,
    .defaultText = "30",
    .meaning = "cooldown after an accepted cutting board",
    .min = 0,
    .max = 24 * 3600};
// By its meaning the limit is inclusive: with 60, a count of 60 is stored and 59 is discarded.
// With 0 no count is too small.
inline constexpr Declaration kMinObjectPerBatch{
    .name = "MIN_OBJECT_PER_BATCH",
    .kind = Kind::kWhole,
    .defaultText = "60",
    .meaning = "smallest count of a stored batch (smaller ones are discarded)",
    .min = 0,
    .max = 1000000};
// Whole seconds, up to 86400, while the two timeouts above accept decimals.
inline constexpr Declaration kMinDurationPerBatch{
    .name = "MIN_DURATION_PER_BATCH",
    .kind = Kind::kWhole,
    .defaultText = "60",
    .meaning = "shortest duration in seconds of a stored batch",
    .min = 0,
    .max = 24 * 3600};

// A new declaration has to be added here as well, since defining it does not put it in the list.
// The entries are pointers to inline constants, which have one address across the program.
inline constexpr const Declaration* kAll[] = {&kDBPath,
                                              &kStateFile,
                                              &kCameraName,
                                              &kObjectLabel,
                                              &kDailyCutoffTime,
                                              &kBatchTimeoutSeconds,
                                              &kIgnoreBatchLabelTimeoutSeconds,
                                              &kMinObjectPerBatch,
                                              &kMinDurationPerBatch};

}  // namespace batchstore::declared
