// Clips of the recorded video: a stretch of one or more segment files
// copied, without decoding or encoding, into one MP4 for download.
//
// The clip is written as a fragmented MP4 (the index at the front, a
// fragment per key frame), so that it can be streamed out while it is being
// made and plays in a browser, in ffprobe/ffplay and in any common player.
//
// Cuts: video can only begin at a key frame when it is not re-encoded, so a
// part starts at the last key frame at or before its wanted start (the clip
// begins up to one key-frame interval early and always holds the wanted
// moment); it ends with the last packet whose decoding time is at or before
// the wanted end (every frame shown up to the end is there, with what it
// refers to), and the B-frames after it that fill the last frames shown, so
// that no frame is missing from the clip's time line. Parts follow each other without a gap in the
// clip's time line. A part whose video differs from the first one's (size, codec or its parameter
// sets; a segment of another run with other settings) cannot join the same track: the clip ends
// before it and says so.
//
// Threads: any; each call is independent. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/common/error.h"

namespace evidence {

// A stretch of one segment file, in seconds from the file's start.
struct ClipPart {
  std::string path;
  double fromSec = 0;
  double toSec = 0;  // past the end of the file: to its end
};

// What a written clip holds.
struct ClipReport {
  int64_t packets = 0;     // video packets copied
  int partsWritten = 0;    // parts that gave at least one packet
  bool cutShort = false;   // a part could not join (other video parameters)
  double durationSec = 0;  // length of the clip's time line
};

// Receives the clip's bytes in order; returns false to stop (a client that
// went away), which ends WriteClip with an error.
using ClipSink = std::function<bool(const uint8_t* data, size_t size)>;

// Copies the parts' video into one MP4 given to `sink`. Fails with the
// reason when no part can be opened or read, when a part has no video, or
// when the sink stops; a part that yields no packet (its stretch lies past
// the end of its file) is skipped. Bytes already given to the sink stay
// given: on failure the caller ends the transfer.
[[nodiscard]] common::Result<ClipReport> WriteClip(const std::vector<ClipPart>& parts,
                                                   const ClipSink& sink);

}  // namespace evidence
