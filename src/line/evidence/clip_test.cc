// Clips cut from real fragmented MP4 segments (made with the ffmpeg program,
// H.264 with B-frames, a key frame every second): they play, begin at the
// key frame before the wanted start, join parts in order and refuse what
// cannot join.
#include "line/evidence/clip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/testing.h"

namespace evidence {
namespace {

constexpr int kFps = 10;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, n);
  }
  pclose(pipe);
  return out;
}

class ClipTest : public ::testing::Test {
 protected:
  // A segment of `seconds` of one colour, like the recorder's files.
  std::string segment(const std::string& name, const std::string& colour, int seconds,
                      const std::string& size = "160x90") {
    const std::string path = dir_.File(name);
    run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=" + colour + ":s=" + size +
        ":r=" + std::to_string(kFps) + ":d=" + std::to_string(seconds) +
        " -c:v libx264 -preset veryfast -g " + std::to_string(kFps) +
        " -pix_fmt yuv420p -movflags frag_keyframe+empty_moov+default_base_moof " + path);
    return path;
  }

  // Writes the clip to a file; the report, or the error's text.
  std::string clip(const std::vector<ClipPart>& parts, ClipReport* report = nullptr) {
    const std::string path = dir_.File("clip.mp4");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto r = WriteClip(parts, [&](const uint8_t* data, size_t size) {
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
      return true;
    });
    if (!r) {
      return r.error().message;
    }
    if (report != nullptr) {
      *report = *r;
    }
    return path;
  }

  // The clip's frames as 'r', 'b' (by their dominant colour), decoded by ffmpeg.
  std::string colours(const std::string& path) {
    const std::string rgb =
        run("ffmpeg -hide_banner -loglevel error -i " + path +
            " -fps_mode passthrough -vf scale=1:1 -f rawvideo -pix_fmt rgb24 -");
    std::string seq;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
      const auto r = static_cast<unsigned char>(rgb[i]);
      const auto b = static_cast<unsigned char>(rgb[i + 2]);
      seq += r > b ? 'r' : 'b';
    }
    return seq;
  }

  support::TempDir dir_;
};

TEST_F(ClipTest, AStretchOfOneSegmentBeginsAtTheKeyFrameBeforeItAndPlays) {
  const std::string red = segment("live_20260310_080000.mp4", "red", 4);
  struct Case {
    const char* name;
    double from, to;
    int minFrames, maxFrames;
  } cases[] = {
      // From 1.5 s: the key frame at 1.0 s; to 2.5 s and the frames it needs.
      {"middle", 1.5, 2.5, 16, 19},
      {"on a key frame", 2.0, 3.0, 11, 14},
      {"from the start", 0, 0.5, 6, 9},
      {"past the end of the file", 3.5, 1e9, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipReport report;
    const std::string path = clip({{red, c.from, c.to}}, &report);
    ASSERT_EQ(path, dir_.File("clip.mp4"));
    const std::string seq = colours(path);
    EXPECT_GE(static_cast<int>(seq.size()), c.minFrames) << seq;
    EXPECT_LE(static_cast<int>(seq.size()), c.maxFrames) << seq;
    EXPECT_EQ(report.partsWritten, 1);
    EXPECT_FALSE(report.cutShort);
    EXPECT_NEAR(report.durationSec, static_cast<double>(seq.size()) / kFps, 0.35);
    // ffprobe reads it as one H.264 stream whose frames all decode.
    const std::string probe =
        run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
            "stream=codec_name,nb_read_frames -of csv=p=0 " +
            path);
    EXPECT_EQ(probe, "h264," + std::to_string(seq.size()) + "\n");
  }
}

TEST_F(ClipTest, PartsOfConsecutiveSegmentsFollowEachOtherInOrder) {
  const std::string red = segment("live_20260310_080000.mp4", "red", 3);
  const std::string blue = segment("live_20260310_080003.mp4", "blue", 3);
  ClipReport report;
  const std::string path = clip({{red, 2.0, 1e9}, {blue, 0, 1.0}}, &report);
  ASSERT_EQ(path, dir_.File("clip.mp4"));
  const std::string seq = colours(path);
  EXPECT_EQ(seq.substr(0, 10), std::string(10, 'r')) << seq;
  EXPECT_EQ(seq.substr(10), std::string(seq.size() - 10, 'b')) << seq;
  EXPECT_GE(seq.size(), 20u);
  EXPECT_EQ(report.partsWritten, 2);
}

TEST_F(ClipTest, WhatCannotJoinEndsTheClipAndFailuresAreReported) {
  const std::string red = segment("live_20260310_080000.mp4", "red", 2);
  const std::string big = segment("live_20260310_080002.mp4", "blue", 2, "320x180");
  ClipReport report;
  ASSERT_EQ(clip({{red, 0, 1e9}, {big, 0, 1e9}}, &report), dir_.File("clip.mp4"));
  EXPECT_TRUE(report.cutShort);
  EXPECT_EQ(colours(dir_.File("clip.mp4")), std::string(20, 'r'));

  ASSERT_EQ(clip({{red, 0, 1e9}, {dir_.File("gone.mp4"), 0, 1}}, &report), dir_.File("clip.mp4"));
  EXPECT_TRUE(report.cutShort);

  EXPECT_NE(clip({{dir_.File("gone.mp4"), 0, 1}}).find("open "), std::string::npos);
  EXPECT_EQ(clip({}), "clip: nothing recorded in that time");
  std::ofstream(dir_.File("text.mp4")) << "not a video";
  EXPECT_NE(clip({{dir_.File("text.mp4"), 0, 1}}).find("text.mp4"), std::string::npos);
  // A receiver that goes away stops the copy.
  size_t given = 0;
  auto stopped = WriteClip({{red, 0, 1e9}}, [&](const uint8_t*, size_t size) {
    given += size;
    return false;
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "clip: the receiver went away");
}

}  // namespace
}  // namespace evidence
