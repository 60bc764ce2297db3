#include "line/status/pace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace status {
namespace {

// A stretch of the line: its length, the chickens counted in it (evenly),
// and whether frames came (false: an outage, or the process not running).
struct Stretch {
  int seconds;
  int chickens;
  bool frames = true;
};

// Plays the stretches at 10 frames a second through a fresh window (a new
// process) and returns the pace after the last frame.
Pace play(const std::vector<Stretch>& scene, int64_t countedBefore = 0) {
  PaceWindow window;
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(100)) -
           std::chrono::milliseconds(100);
  int64_t counted = countedBefore;
  Pace pace;
  for (const Stretch& s : scene) {
    const int frames = s.seconds * 10;
    for (int f = 0; f < frames; ++f) {
      t += std::chrono::milliseconds(100);
      if (!s.frames) {
        continue;
      }
      // The chickens of the stretch, spread evenly over its frames.
      counted += (static_cast<int64_t>(f + 1) * s.chickens) / frames -
                 (static_cast<int64_t>(f) * s.chickens) / frames;
      pace = window.Frame(t, counted);
    }
  }
  return pace;
}

TEST(PaceWindow, ScenesWithKnownPace) {
  const struct Case {
    std::string name;
    std::vector<Stretch> scene;
    int64_t countedBefore;  // the store's count when the window starts
    double want;            // NaN: no pace yet
    int64_t wantSeen;
  } cases[] = {
      {"steady line, 30 a minute", {{900, 450}}, 0, 30, 600},
      // A restart with the day's total already 5000: ten seconds of frames
      // are no pace (the old figure read 2924.9 here).
      {"ten seconds after a restart", {{10, 3}}, 5000, NAN, 10},
      {"two minutes after a restart, 20 a minute", {{120, 40}}, 5000, 20, 120},
      // Four minutes without frames are left out, not read as a slow line.
      {"outage inside the window", {{300, 150}, {240, 0, false}, {60, 30}}, 0, 30, 360},
      {"a burst slides out of the window", {{600, 600}, {600, 0}}, 0, 0, 600},
      {"half the window slow, half fast", {{300, 50}, {300, 250}}, 0, 30, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pace p = play(c.scene, c.countedBefore);
    EXPECT_EQ(p.seenSeconds, c.wantSeen);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(p.perMinute)) << p.perMinute;
    } else {
      EXPECT_NEAR(p.perMinute, c.want, 0.2);
    }
  }
}

}  // namespace
}  // namespace status
