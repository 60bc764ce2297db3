// The crossing log's settings.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace crossing_log::declared {

using settings::Declaration;
using settings::Kind;

inline constexpr Declaration kExportCSV{
    .name = "EXPORT_CSV",
    .kind = Kind::kBool,
    .defaultText = "false",
    .meaning = "append every counted chicken to the crossing log"};
inline constexpr Declaration kCrossCSV{.name = "CROSS_CSV",
                                       .defaultText = "$OUTPUT_DIR/batch_crossings.csv",
                                       .meaning = "path of the crossing log"};

inline constexpr const Declaration* kAll[] = {&kExportCSV, &kCrossCSV};

}  // namespace crossing_log::declared
