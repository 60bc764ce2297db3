/*
 * Runs the guard on rendered conveyor scenes with a simulated clock, so that minutes of video need
 * no waiting and each check falls on a known frame. feed does the work: it renders a frame,
 * applies the disturbance, offers the frame and then steps the clock, noting each event with its
 * frame number. The tests cover learning, raising and clearing, small disturbances that must stay
 * silent, the reference file and the disabled guard. The last one calls ChangesBeyond directly
 * with made-up figures.
 */
#include "line/viewguard/view_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "generator/camera_disturbance.h"
#include "generator/scene.h"
#include "support/testing.h"

namespace viewguard {
namespace {

// Must agree with the 100 ms step of FrameClock. With the default check interval of one second,
// every tenth frame is checked, starting with frame 0.
constexpr double kFPS = 10;

// A guard on a frame clock: one frame every 1/kFPS seconds, a check every
// second.
struct FrameClock {
  // The frame time decides when a check is due, the wall time stamps the events; both advance by
  // the same step.
  std::chrono::steady_clock::time_point now{};
  common::TimePoint wall = common::Clock::from_time_t(1'800'000'000);
  void step() {
    now += std::chrono::milliseconds(100);
    wall += std::chrono::milliseconds(100);
  }
};

conveyor::Scene makeScene(double jitter, int width = 1280, int height = 720) {
  conveyor::Options o;
  o.width = width;
  o.height = height;
  o.fps = kFPS;
  o.jitter = jitter;
  o.batches = 6;
  o.chickensPerBatch = 8;
  o.speed = 14;
  auto scene = conveyor::planScene(o);
  EXPECT_TRUE(scene.has_value());
  return *scene;
}

// Two parallel lists: eventFrames[i] is the frame at which events[i] was returned.
struct Fed {
  std::vector<Event> events;
  std::vector<int> eventFrames;
};

// Feeds frames [0, frames) of the scene, disturbed by `d`, to the guard.
Fed feed(ViewGuard& guard, FrameClock& clock, const conveyor::Scene& scene, int first, int frames,
         const conveyor::Disturbance& d) {
  Fed run;
  // Runs from `first` up to first + frames - 1, so a second call can carry on where an earlier one
  // ended, given the same clock.
  for (int f = first; f < first + frames; ++f) {
    // The scene repeats when the run is longer than it is. The disturbance gets the unwrapped
    // number, so its times refer to the whole run.
    cv::Mat frame = conveyor::renderFrame(scene, f % scene.frames);
    conveyor::ApplyDisturbance(d, f, kFPS, frame);
    if (auto e = guard.Offer(frame, clock.now)) {
      run.events.push_back(*e);
      run.eventFrames.push_back(f);
    }
    clock.step();
  }
  return run;
}

std::unique_ptr<ViewGuard> makeGuard(FrameClock& clock, Settings s = {}) {
  // The guard keeps a reference to the clock, so the clock must be declared first and outlive it.
  return std::make_unique<ViewGuard>(s, [&clock] { return clock.wall; });
}

TEST(ViewGuard, TakesTheReferenceFromTheFirstChecks) {
  FrameClock clock;
  auto guard = makeGuard(clock);
  EXPECT_EQ(guard->Current().state, State::kLearning);
  const Fed run = feed(*guard, clock, makeScene(0), 0, 60, {});
  ASSERT_EQ(run.events.size(), 1U);
  EXPECT_EQ(run.events[0].kind, Event::Kind::kReferenceTaken);
  EXPECT_EQ(run.events[0].line, "View reference taken");
  // Samples are taken at frames 0, 10, 20, 30 and 40, and the fifth completes the reference. The
  // check at frame 50 then has to stay silent.
  EXPECT_EQ(run.eventFrames[0], (kReferenceSamples - 1) * 10);
  EXPECT_EQ(guard->Current().state, State::kOk);
  EXPECT_EQ(guard->ReferencePicture().cols, kViewWidth);
}

// Each disturbance from 10 s to 25 s of the run raises the state within a
// few seconds, says what changed (and nothing else), and clears within a few
// seconds after the view came back. Jitter of 1.5 px runs under every one.
TEST(ViewGuard, EachDisturbanceRaisesTheStateAndClearsWhenTheViewReturns) {
  struct Case {
    const char* kind;
    double amount;
    const char* change;  // the start of the reported change
  };
  const Case cases[] = {
      {"shift", 12, "shift "},          {"rotate", 3, "rotation "},  {"blur", 4, "sharpness -"},
      {"darken", 0.45, "brightness -"}, {"cover", 0.45, "covered "},
  };
  const conveyor::Scene scene = makeScene(1.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FrameClock clock;
    auto guard = makeGuard(clock);
    const conveyor::Disturbance d{c.kind, c.amount, 10, 25};
    const Fed run = feed(*guard, clock, scene, 0, 350, d);
    // The first event is the reference, complete at 4 s and thus well before the disturbance
    // begins.
    ASSERT_EQ(run.events.size(), 3U);
    EXPECT_EQ(run.events[1].kind, Event::Kind::kChanged);
    EXPECT_EQ(run.events[2].kind, Event::Kind::kRestored);
    // Frame 120 would give 12 - 10 = 2 s. Three checks in a row are needed, one second apart, and
    // the limit of 4 s leaves some room.
    const double raisedAfter = run.eventFrames[1] / kFPS - 10;
    const double clearedAfter = run.eventFrames[2] / kFPS - 25;
    EXPECT_GE(raisedAfter, 0);
    EXPECT_LE(raisedAfter, 4.0);
    EXPECT_GE(clearedAfter, 0);
    EXPECT_LE(clearedAfter, 4.0);
    // The change is named alone: a rotation is no shift, a dark view no blur.
    ASSERT_EQ(run.events[1].changes.size(), 1U) << run.events[1].line;
    EXPECT_TRUE(run.events[1].changes[0].starts_with(c.change)) << run.events[1].line;
    EXPECT_EQ(run.events[1].line.rfind("View changed: ", 0), 0U);
    const Report r = guard->Current();
    EXPECT_EQ(r.state, State::kOk);
    EXPECT_EQ(r.changedCount, 1);
    // Raising and clearing are both delayed by the confirming checks, so the length stays near the
    // 15 s of the disturbance.
    EXPECT_NEAR(r.changedSeconds, 15, 4);
  }
}

TEST(ViewGuard, SmallDisturbancesAndJitterRaiseNothing) {
  struct Case {
    const char* kind;
    double amount;
  };
  const Case cases[] = {{"", 0},       {"shift", 2},     {"rotate", 0.3},
                        {"blur", 0.6}, {"darken", 0.85}, {"cover", 0.08}};
  const conveyor::Scene scene = makeScene(1.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FrameClock clock;
    auto guard = makeGuard(clock);
    // Starts after the reference is complete and lasts until the run ends at 30 s, so the view
    // never returns to normal.
    const Fed run = feed(*guard, clock, scene, 0, 300, {c.kind, c.amount, 6, 30});
    std::string lines;
    for (const Event& e : run.events) {
      lines += e.line + "\n";
    }
    ASSERT_EQ(run.events.size(), 1U) << lines;
    // 30 checks fall due and the first five only supply samples, which leaves 25 comparisons. This
    // proves that the silence does not come from an idle guard.
    EXPECT_EQ(guard->Current().checks, 30 - kReferenceSamples);
  }
}

TEST(ViewGuard, StoresTheReferenceAndALaterStartComparesWithIt) {
  support::TempDir dir;
  Settings s;
  s.referencePath = (dir.path() / "view_reference.png").string();
  const conveyor::Scene scene = makeScene(0);
  {
    FrameClock clock;
    auto guard = makeGuard(clock, s);
    const Fed run = feed(*guard, clock, scene, 0, 60, {});
    ASSERT_EQ(run.events.size(), 1U);
    EXPECT_EQ(run.events[0].line, "View reference taken: " + s.referencePath);
    EXPECT_FALSE(std::filesystem::exists(s.referencePath + ".tmp.png"));
  }
  // The next start has its reference at once: a camera moved while the
  // service was down is found without a new reference being taken.
  FrameClock clock;
  auto guard = makeGuard(clock, s);
  EXPECT_EQ(guard->Current().state, State::kOk);
  // Shifted from the very first frame, so only the stored picture can reveal it.
  const Fed run = feed(*guard, clock, scene, 0, 60, {"shift", 12, 0, 1e9});
  ASSERT_EQ(run.events.size(), 1U);
  EXPECT_EQ(run.events[0].kind, Event::Kind::kChanged);
  // Without learning, the checks at frames 0, 10 and 20 can already raise the state; the bound
  // allows one more.
  EXPECT_LE(run.eventFrames[0], 30);

  // A new reference on request ends the state and learns the view as it is.
  guard->RequestReference();
  // The check at frame 60 ends the changed state and takes no sample. Samples follow at frames 70
  // to 110, and the later checks find the shifted view equal to its new reference.
  const Fed after = feed(*guard, clock, scene, 60, 100, {"shift", 12, 0, 1e9});
  ASSERT_EQ(after.events.size(), 2U);
  EXPECT_EQ(after.events[0].kind, Event::Kind::kRestored);
  EXPECT_EQ(after.events[1].kind, Event::Kind::kReferenceTaken);
  EXPECT_EQ(guard->Current().state, State::kOk);
}

TEST(ViewGuard, ABrokenReferenceFileIsReplaced) {
  support::TempDir dir;
  Settings s;
  s.referencePath = (dir.path() / "view_reference.png").string();
  std::ofstream(s.referencePath) << "not a picture";
  FrameClock clock;
  auto guard = makeGuard(clock, s);
  EXPECT_EQ(guard->Current().state, State::kLearning);
  const Fed run = feed(*guard, clock, makeScene(0), 0, 60, {});
  ASSERT_EQ(run.events.size(), 1U);
  EXPECT_EQ(run.events[0].kind, Event::Kind::kReferenceTaken);
  // Reading the file back shows that a real picture has taken the place of the text.
  EXPECT_EQ(cv::imread(s.referencePath, cv::IMREAD_GRAYSCALE).cols, kViewWidth);
}

TEST(ViewGuard, AReferenceThatCannotBeWrittenIsKeptInMemoryAndSaidSo) {
  Settings s;
  s.referencePath = "/nonexistent-dir/view_reference.png";
  FrameClock clock;
  auto guard = makeGuard(clock, s);
  const Fed run = feed(*guard, clock, makeScene(0), 0, 60, {});
  ASSERT_EQ(run.events.size(), 1U);
  EXPECT_EQ(run.events[0].line,
            "View reference taken (not stored: cannot write /nonexistent-dir/view_reference.png)");
  // The failed write does not hold the guard in learning.
  EXPECT_EQ(guard->Current().state, State::kOk);
}

TEST(ViewGuard, OffChecksNothing) {
  Settings s;
  s.enabled = false;
  FrameClock clock;
  auto guard = makeGuard(clock, s);
  const Fed run = feed(*guard, clock, makeScene(0), 0, 60, {"cover", 0.9, 0, 1e9});
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(guard->Current().state, State::kOff);
  EXPECT_EQ(guard->Current().checks, 0);
}

TEST(ViewGuard, ChangesBeyondNamesEachFigureOverItsLimit) {
  const Settings s;
  ViewDifference d;
  // A default difference has no movement and ratios of 1, so it exceeds nothing.
  EXPECT_TRUE(ChangesBeyond(d, s).empty());
  d.shiftPx = 14.2;
  d.rotationDeg = 3.04;
  d.sharpnessRatio = 0.38;
  d.brightnessRatio = 0.52;
  d.coveredFraction = 0.4;
  // The texts come in a fixed order and rounded: 14.2 becomes 14, and 0.38 becomes -62 %.
  EXPECT_EQ(ChangesBeyond(d, s),
            (std::vector<std::string>{"shift 14 px", "rotation 3.0 deg", "sharpness -62 %",
                                      "brightness -48 %", "covered 40 %"}));
  d = {};
  // Brighter by 50 % exceeds the default limit of 35 % and is shown with a plus sign.
  d.brightnessRatio = 1.5;
  EXPECT_EQ(ChangesBeyond(d, s), (std::vector<std::string>{"brightness +50 %"}));
}

}  // namespace
}  // namespace viewguard
