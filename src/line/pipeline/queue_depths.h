// How many frames may wait between the frame loop's threads, and how many
// frame buffers the loop keeps for reuse. Internal to the pipeline module.
//
// Every queue is bounded and none drops: when one is full the thread that
// feeds it waits. The depths bound memory and the delay of the outputs'
// console lines, and absorb the uneven pace of the stages. Each waiting
// frame is a BGR buffer (6 MiB at 1080p), and behind a slow encoder every
// queue is full: the depths are the smallest that keep the stages busy on
// 2 cores (bench/service_bench.sh), 4 frames fewer in flight than before.
#pragma once

#include <cstddef>

namespace pipeline {

// Frames that may wait for the recorder and the live frame publisher. A
// segment's "Recording segment" line comes at most this many frames after
// the frame that opened it was handed over.
inline constexpr size_t kRecorderQueueDepth = 2;
inline constexpr size_t kLiveFrameQueueDepth = 2;

// Frames that may wait, read or detected, for the next stage. When the loop
// keeps up with a camera they are empty; behind a faster source they let
// each stage go on while the next one is slow to wake.
inline constexpr size_t kReadAheadDepth = 1;
inline constexpr size_t kDetectAheadDepth = 1;

// Frame buffers kept for reuse: one per frame that can be in flight (the
// queues, the frame of the pass, one in work at each stage, the encoders' own).
// The web page's live view holds up to two more (one waiting, one encoding).
inline constexpr size_t kSpareFrames =
    kRecorderQueueDepth + kLiveFrameQueueDepth + kReadAheadDepth + kDetectAheadDepth + 7;

}  // namespace pipeline
