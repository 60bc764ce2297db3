// The source's settings: the camera or file, and how it is opened and reopened.
// Declared here, read by config::Load into config::Config (the reading rules
// and the warnings: shared/settings/settings.h; the reference:
// docs/configuration.md).
#pragma once

#include "shared/settings/settings.h"

namespace source::declared {

using settings::Declaration;
using settings::Kind;

inline constexpr Declaration kSource{
    .name = "SOURCE",
    .defaultText = "rtsp://192.168.1.64:554/Streaming/Channels/101",
    .meaning = "RTSP/HTTP URL, video file path, or capture device index (all digits)"};
inline constexpr Declaration kWarmupFrames{
    .name = "WARMUP_FRAMES",
    .kind = Kind::kWhole,
    .defaultText = "30",
    .meaning = "frames dropped after the first opening of a network source",
    .min = 0,
    .max = 100000};
inline constexpr Declaration kReconnectDelaySec{
    .name = "RECONNECT_DELAY_SEC",
    .kind = Kind::kWhole,
    .defaultText = "3",
    .meaning = "seconds between open attempts and before a reconnect",
    .min = 0,
    .max = 3600};
// 0 or less: no limit, so every whole number means something.
inline constexpr Declaration kMaxReconnectAttempts{
    .name = "MAX_RECONNECT_ATTEMPTS",
    .kind = Kind::kWhole,
    .defaultText = "0",
    .meaning = "open attempts per connection before giving up; 0 or less: no limit"};
inline constexpr Declaration kOutputFPS{
    .name = "OUTPUT_FPS",
    .kind = Kind::kWhole,
    .defaultText = "15",
    .meaning = "frame rate assumed when the source reports 1 or less",
    .min = 1,
    .max = 1000};
inline constexpr Declaration kCaptureOptions{
    .name = "OPENCV_FFMPEG_CAPTURE_OPTIONS",
    .defaultText = "rtsp_transport;tcp|fflags;nobuffer|flags;low_delay",
    .meaning = "FFmpeg capture options for network sources"};

inline constexpr const Declaration* kAll[] = {
    &kSource,    &kWarmupFrames,  &kReconnectDelaySec, &kMaxReconnectAttempts,
    &kOutputFPS, &kCaptureOptions};

}  // namespace source::declared
