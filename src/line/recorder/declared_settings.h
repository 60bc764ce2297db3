// The recorder's settings: what is recorded, how it is encoded, how long it is kept.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace recorder::declared {

using settings::Declaration;
using settings::Kind;
using settings::Outside;

inline constexpr Declaration kRecordVideo{
    .name = "RECORD_VIDEO",
    .kind = Kind::kBool,
    .defaultText = "false",
    .meaning = "record the annotated view as MP4 segments in OUTPUT_DIR"};
inline constexpr Declaration kRecordRaw{
    .name = "RECORD_RAW",
    .kind = Kind::kBool,
    .defaultText = "false",
    .meaning = "record the camera's own frames as MP4 segments in OUTPUT_DIR/raw"};
// Free text with no range: findH264Encoder looks the name up in the linked FFmpeg, and
// H264File::Create fails if it is not an H.264 encoder taking yuv420p.
inline constexpr Declaration kRecordEncoder{.name = "RECORD_ENCODER",
                                            .defaultText = "libx264",
                                            .meaning = "FFmpeg H.264 encoder of the segments"};
// For libx264, takesPreset accepts a name in any case or one digit, so "medium" and "5" both pass.
// An encoder without a preset option is opened without it.
inline constexpr Declaration kRecordPreset{
    .name = "RECORD_PRESET", .defaultText = "medium", .meaning = "the encoder's preset"};
// openEncoder passes this on only if the encoder has a "crf" option; otherwise the bit rate below
// applies, never both.
inline constexpr Declaration kRecordCRF{.name = "RECORD_CRF",
                                        .kind = Kind::kWhole,
                                        .defaultText = "23",
                                        .meaning = "constant quality 0-51 for encoders with CRF",
                                        .min = 0,
                                        .max = 51,
                                        .outside = Outside::kUseDefault};
// Multiplied by 1000 for FFmpeg: 4000 becomes 4,000,000 bit/s, and the maximum becomes 1e9, which
// still fits 32 bits.
inline constexpr Declaration kRecordBitrate{
    .name = "RECORD_BITRATE",
    .kind = Kind::kWhole,
    .defaultText = "4000",
    .meaning = "bit rate in kbit/s for encoders without CRF",
    .min = 1,
    .max = 1000000,
    .outside = Outside::kUseDefault};
inline constexpr Declaration kRecordMaxGB{
    .name = "RECORD_MAX_GB",
    .kind = Kind::kDecimal,
    .defaultText = "0",
    .meaning = "total size in GB of the segments; 0: no limit",
    .min = 0,
    .max = 1e9,
    .outside = Outside::kUseDefault};
// The maximum is 8.64e9 seconds, so arithmetic in seconds needs 64 bits.
inline constexpr Declaration kRecordKeepDays{
    .name = "RECORD_KEEP_DAYS",
    .kind = Kind::kWhole,
    .defaultText = "0",
    .meaning = "days after which a segment is deleted; 0: no limit",
    .min = 0,
    .max = 100000,
    .outside = Outside::kUseDefault};
// The maximum is 2^40 MiB, or 2^60 bytes, which fits a signed 64-bit count.
inline constexpr Declaration kRecordMinFreeMB{
    .name = "RECORD_MIN_FREE_MB",
    .kind = Kind::kWhole,
    .defaultText = "1024",
    .meaning = "free space in MiB to keep on the file system of OUTPUT_DIR; 0: no floor",
    .min = 0,
    .max = 1099511627776.0,
    .outside = Outside::kUseDefault};
// Copied segments can run longer, since they change only at a key frame: at 15 fps with key frames
// every 20 frames, a 2-second segment is due at frame 30 but ends at 40.
inline constexpr Declaration kVideoSegmentSec{.name = "VIDEO_SEGMENT_SEC",
                                              .kind = Kind::kWhole,
                                              .defaultText = "3600",
                                              .meaning = "length of one video segment in seconds",
                                              .min = 1,
                                              .max = 24 * 3600};

// Filled by hand: a new declaration above is not in the list until its address is added here.
inline constexpr const Declaration* kAll[] = {
    &kRecordVideo,   &kRecordRaw,   &kRecordEncoder,  &kRecordPreset,    &kRecordCRF,
    &kRecordBitrate, &kRecordMaxGB, &kRecordKeepDays, &kRecordMinFreeMB, &kVideoSegmentSec};

}  // namespace recorder::declared
