#include "line/bytetrack/bytetrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "line/kalman/kalman.h"

namespace bytetrack {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Tracker settings; the defaults are the service's.
struct Settings {
  double high = 0.5;
  double low = 0.1;
  double match = 0.8;
  int64_t buffer = 30;
  int64_t minHits = 3;
};

struct Det {
  common::Box box;
  double score;
};

// One update of a scenario and what it must report. Tracks are named by
// number: track 1 is the first track the scenario creates, and so on, since
// the ids themselves depend on what the process issued before.
struct Frame {
  std::vector<Det> dets;
  std::map<int, int> detToTrack;  // detection index -> track number
  std::set<int> lost;             // track numbers in Lost
};

struct Scenario {
  const char* name;
  Settings settings;
  std::vector<Frame> frames;
};

// 10 x 10 box with its top-left corner at (x, y).
common::Box sq(double x, double y = 0) { return {x, y, x + 10, y + 10}; }

// The same frame n times.
std::vector<Frame> repeat(const Frame& f, int n) { return std::vector<Frame>(n, f); }

std::vector<Frame> concat(std::initializer_list<std::vector<Frame>> parts) {
  std::vector<Frame> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a result must satisfy whatever the scenario: Tracked holds exactly the
// tracks of DetToTrack and Lost, and a lost track's centre is the same in both.
void checkResultShape(const UpdateResult& r) {
  std::set<int64_t> want;
  for (const auto& [det, id] : r.DetToTrack) {
    want.insert(id);
    EXPECT_FALSE(r.Lost.contains(id)) << "id " << id << " both matched and lost";
  }
  for (const auto& [id, cx] : r.Lost) {
    want.insert(id);
    ASSERT_TRUE(r.Tracked.contains(id));
    EXPECT_EQ(r.Tracked.at(id), cx);
  }
  std::set<int64_t> got;
  for (const auto& [id, cx] : r.Tracked) got.insert(id);
  EXPECT_EQ(got, want);
}

void runScenario(const Scenario& s) {
  SCOPED_TRACE(s.name);
  ByteTracker tracker =
      New(s.settings.high, s.settings.low, s.settings.match, s.settings.buffer, s.settings.minHits);
  const int64_t base = tracker.PeekNextID();
  auto number = [base](int64_t id) { return static_cast<int>(id - base + 1); };
  for (size_t f = 0; f < s.frames.size(); ++f) {
    SCOPED_TRACE("update " + std::to_string(f + 1));
    const Frame& frame = s.frames[f];
    std::vector<common::Box> boxes;
    std::vector<double> scores;
    for (const Det& d : frame.dets) {
      boxes.push_back(d.box);
      scores.push_back(d.score);
    }
    const UpdateResult r = tracker.Update(boxes, scores);
    checkResultShape(r);
    std::map<int, int> detToTrack;
    for (const auto& [det, id] : r.DetToTrack) detToTrack[det] = number(id);
    std::set<int> lost;
    for (const auto& [id, cx] : r.Lost) lost.insert(number(id));
    EXPECT_EQ(detToTrack, frame.detToTrack);
    EXPECT_EQ(lost, frame.lost);
  }
}

TEST(ByteTrackerTest, Scenarios) {
  const Det a{sq(0), 0.9};
  const Frame seeA{{a}, {{0, 1}}, {}};
  const Frame empty{{}, {}, {}};
  Settings buffer2MinHits1;
  buffer2MinHits1.buffer = 2;
  buffer2MinHits1.minHits = 1;
  Settings buffer0;
  buffer0.buffer = 0;
  Settings minHits0;
  minHits0.minHits = 0;
  Settings buffer1;
  buffer1.buffer = 1;

  const Scenario scenarios[] = {
      {"first update: high starts a track, low and ignored do not",
       {},
       {{{a, {sq(100), 0.3}, {sq(200), 0.05}}, {{0, 1}}, {}}}},
      {"score equal to LowThresh is ignored, equal to HighThresh is low",
       {},
       {seeA,
        {{{sq(0), 0.1}}, {}, {}},                        // ignored: track 1 misses
        {{{sq(0), 0.5}, {sq(100), 0.5}}, {{0, 1}}, {}},  // low: revives 1, starts nothing
        {{{sq(100), 0.5000001}}, {{0, 2}}, {}}}},        // just above: high
      {"IoU exactly 0.8 does not match: new track, old one lost",
       {},
       {seeA, {{{{0, 0, 10, 8}, 0.9}}, {{0, 2}}, {}}}},
      {"IoU just above 0.8 matches", {}, {seeA, {{{{0, 0, 10, 8.01}, 0.9}}, {{0, 1}}, {}}}},
      {"low detection at IoU exactly 0.5 does not revive",
       {},
       {seeA, {{{{0, 0, 10, 5}, 0.3}}, {}, {}}}},
      {"low detection above IoU 0.5 revives a confirmed lost track",
       {},
       concat({repeat(seeA, 3), {{{}, {}, {1}}, {{{sq(0), 0.3}}, {{0, 1}}, {}}, seeA}})},
      {"empty update reports confirmed lost tracks only",
       {},
       concat({repeat(seeA, 3), {{{{sq(100), 0.9}}, {{0, 2}}, {1}}, {{}, {}, {1}}}})},
      {"MinHits: two hits are not confirmed, three are",
       {},
       concat({repeat(seeA, 2), {empty, {{a}, {{0, 1}}, {}}, {{}, {}, {1}}}})},
      {"MinHits 1 reports every lost track", buffer2MinHits1, {seeA, {{}, {}, {1}}}},
      {"MinHits 0 reports every lost track", minHits0, {seeA, {{}, {}, {1}}}},
      {"lost for exactly Buffer updates, then dropped for good",
       buffer2MinHits1,
       {seeA, {{}, {}, {1}}, {{}, {}, {1}}, empty, {{a}, {{0, 2}}, {}}}},
      {"revived in the last update it could be",
       buffer2MinHits1,
       {seeA, {{}, {}, {1}}, {{}, {}, {1}}, seeA}},
      {"Buffer 0 drops at the first miss and never reports", buffer0,
       concat({repeat(seeA, 3), {empty, {{a}, {{0, 2}}, {}}}})},
      {"confirmed track is lost for 30 updates with the defaults, then dropped",
       {},
       concat({repeat(seeA, 3), repeat({{}, {}, {1}}, 30), {empty, {{a}, {{0, 2}}, {}}}})},
      {"unconfirmed track is never reported and dropped after 30 misses",
       {},
       concat({{seeA},
               repeat(empty, 30),
               {{{a}, {{0, 1}}, {}}},
               repeat(empty, 31),
               {{{a}, {{0, 2}}, {}}}})},
      {"the larger IoU takes the track, the other starts one",
       {},
       {seeA, {{{{0, 0, 10, 9}, 0.9}, {{0, 0, 10, 9.5}, 0.9}}, {{1, 1}, {0, 2}}, {}}}},
      {"new tracks get ids in ascending input order",
       {},
       {{{{sq(0), 0.9}, {sq(100), 0.9}, {sq(200), 0.9}}, {{0, 1}, {1, 2}, {2, 3}}, {}},
        {{{sq(300), 0.9}, {sq(100), 0.9}, {sq(400), 0.9}, {sq(500), 0.3}},
         {{0, 4}, {1, 2}, {2, 5}},
         {}}}},
      {"a high detection matches a lost track in the first stage",
       buffer1,
       {seeA, {{{sq(100), 0.9}}, {{0, 2}}, {}}, {{{sq(100), 0.9}, a}, {{0, 2}, {1, 1}}, {}}}},
      {"a box with NaN coordinates never takes a detection",
       {},
       {{{{{kNaN, 0, 10, 10}, 0.9}}, {{0, 1}}, {}},
        {{a}, {{0, 2}}, {}},
        {{a, {{kNaN, 0, 10, 10}, 0.9}}, {{0, 2}, {1, 3}}, {}}}},
      {"inverted boxes never match",
       {},
       {{{{{10, 10, 0, 0}, 0.9}}, {{0, 1}}, {}}, {{{{10, 10, 0, 0}, 0.9}}, {{0, 2}}, {}}}},
  };
  for (const Scenario& s : scenarios) runScenario(s);
}

TEST(ByteTrackerTest, ScoresShorterThanBoxes) {
  ByteTracker tracker = New(0.5, 0.1, 0.8, 30, 3);
  const int64_t base = tracker.PeekNextID();
  // The second box has no score: it is left out; the extra score is unused.
  const UpdateResult r = tracker.Update({sq(0), sq(100)}, {0.9});
  EXPECT_EQ(r.DetToTrack, (std::unordered_map<int, int64_t>{{0, base}}));
  const UpdateResult r2 = tracker.Update({sq(0)}, {0.9, 0.9, 0.9});
  EXPECT_EQ(r2.DetToTrack, (std::unordered_map<int, int64_t>{{0, base}}));
  EXPECT_EQ(tracker.PeekNextID(), base + 1);
}

TEST(ByteTrackerTest, CentreXValues) {
  ByteTracker tracker = New(0.5, 0.1, 0.8, 30, 3);
  // A new track reports its detection's centre.
  UpdateResult r = tracker.Update({{10, 0, 50, 40}}, {0.9});
  ASSERT_EQ(r.DetToTrack.size(), 1u);
  const int64_t id = r.DetToTrack.at(0);
  EXPECT_EQ(r.Tracked.at(id), 30);

  // Moving 2 px per update: the matched track reports its corrected centre.
  for (int step = 1; step <= 8; ++step) {
    r = tracker.Update({{10.0 + 2 * step, 0, 50.0 + 2 * step, 40}}, {0.9});
    ASSERT_EQ(r.DetToTrack.at(0), id) << "step " << step;
    ASSERT_EQ(tracker.TrackedTracks().size(), 1u);
    EXPECT_EQ(r.Tracked.at(id), tracker.TrackedTracks()[0].GetCX());
    EXPECT_NEAR(r.Tracked.at(id), 30.0 + 2 * step, 2.0);
  }

  // Once lost, the reported centre moves on at the last velocity.
  const double velocity = tracker.TrackedTracks()[0].Filter.X[4];
  EXPECT_GT(velocity, 1.0);
  double previous = tracker.TrackedTracks()[0].GetCX();
  for (int miss = 1; miss <= 5; ++miss) {
    r = tracker.Update({}, {});
    ASSERT_TRUE(r.Lost.contains(id)) << "miss " << miss;
    EXPECT_NEAR(r.Lost.at(id) - previous, velocity, 1e-9);
    EXPECT_EQ(r.Tracked.at(id), r.Lost.at(id));
    previous = r.Lost.at(id);
  }
}

TEST(ByteTrackerTest, IdsAreSharedAcrossInstances) {
  const auto ids = std::make_shared<TrackIDs>();  // the line's two trackers share one
  ByteTracker ayam = New(0.5, 0.1, 0.8, 30, 3, ids);
  ByteTracker talenan = New(0.5, 0.1, 0.8, 30, 3, ids);
  const int64_t base = ids->PeekNext();
  const UpdateResult a1 = ayam.Update({sq(0), sq(100)}, {0.9, 0.9});
  const UpdateResult t1 = talenan.Update({sq(0)}, {0.9});
  const UpdateResult a2 = ayam.Update({sq(0), sq(100), sq(200)}, {0.9, 0.9, 0.9});
  EXPECT_EQ(a1.DetToTrack, (std::unordered_map<int, int64_t>{{0, base}, {1, base + 1}}));
  EXPECT_EQ(t1.DetToTrack, (std::unordered_map<int, int64_t>{{0, base + 2}}));
  EXPECT_EQ(a2.DetToTrack,
            (std::unordered_map<int, int64_t>{{0, base}, {1, base + 1}, {2, base + 3}}));
}

// Ids belong to the trackers: one without a shared sequence starts at 1,
// whatever other trackers issued before.
TEST(ByteTrackerTest, ATrackerOfItsOwnStartsAtOne) {
  ByteTracker first = New(0.5, 0.1, 0.8, 30, 3);
  (void)first.Update({sq(0), sq(100), sq(200)}, {0.9, 0.9, 0.9});
  ByteTracker second = New(0.5, 0.1, 0.8, 30, 3);
  EXPECT_EQ(second.Update({sq(0)}, {0.9}).DetToTrack.at(0), 1);
}

TEST(ByteTrackerTest, NewTracksSkipReservedIds) {
  const auto ids = std::make_shared<TrackIDs>();
  ByteTracker tracker = New(0.5, 0.1, 0.8, 30, 3, ids);
  const int64_t resumed = ids->PeekNext() + 500;  // ids a resumed batch holds
  ids->ReserveThrough(resumed);
  const UpdateResult r = tracker.Update({sq(0)}, {0.9});
  EXPECT_EQ(r.DetToTrack.at(0), resumed + 1);
}

TEST(ByteTrackerTest, SmallestLiveID) {
  ByteTracker tracker = New(0.5, 0.1, 0.8, 1, 3);
  EXPECT_EQ(tracker.SmallestLiveID(), tracker.PeekNextID());

  const int64_t first = tracker.Update({sq(0)}, {0.9}).DetToTrack.at(0);
  EXPECT_EQ(tracker.SmallestLiveID(), first);

  // The first track misses and sits in the lost list behind a newer track.
  const int64_t second = tracker.Update({sq(100)}, {0.9}).DetToTrack.at(0);
  ASSERT_EQ(second, first + 1);
  EXPECT_EQ(tracker.SmallestLiveID(), first);

  // Revived, it is tracked after the newer track.
  const UpdateResult both = tracker.Update({sq(0), sq(100)}, {0.9, 0.9});
  ASSERT_EQ(both.DetToTrack.at(0), first);
  ASSERT_EQ(tracker.TrackedTracks().front().ID, second);
  EXPECT_EQ(tracker.SmallestLiveID(), first);

  // Missing twice with Buffer 1 drops it; the newer track is then smallest.
  (void)tracker.Update({sq(100)}, {0.9});
  EXPECT_EQ(tracker.SmallestLiveID(), first);
  EXPECT_TRUE(tracker.DroppedIDs().empty());
  (void)tracker.Update({sq(100)}, {0.9});
  EXPECT_EQ(tracker.SmallestLiveID(), second);
  EXPECT_EQ(tracker.DroppedIDs(), std::vector<int64_t>{first});

  // No tracks left: the id the next track would get.
  (void)tracker.Update({}, {});
  (void)tracker.Update({}, {});
  EXPECT_TRUE(tracker.TrackedTracks().empty());
  EXPECT_TRUE(tracker.LostTracks().empty());
  EXPECT_EQ(tracker.SmallestLiveID(), tracker.PeekNextID());
}

// Random objects that drift, jitter, vanish and reappear, with clutter and
// random scores, under random settings: whatever happens, an update matches
// each detection and each track at most once, only high detections start
// tracks, a new id is above every id seen before, and a dropped id never
// comes back.
TEST(ByteTrackerTest, RandomSequencesKeepTheInvariants) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Settings s;
    s.high = 0.3 + 0.4 * unit(rng);
    s.low = 0.05 + 0.2 * unit(rng);
    s.match = 0.2 + 0.7 * unit(rng);
    s.buffer = static_cast<int64_t>(unit(rng) * 6);
    s.minHits = static_cast<int64_t>(unit(rng) * 5);
    ByteTracker tracker = New(s.high, s.low, s.match, s.buffer, s.minHits);

    struct Object {
      double x, y, vx, vy, w, h;
    };
    std::vector<Object> objects(1 + static_cast<int>(unit(rng) * 12));
    for (Object& o : objects) {
      o = {unit(rng) * 600,   unit(rng) * 400,     unit(rng) * 8 - 4,
           unit(rng) * 4 - 2, 20 + unit(rng) * 60, 20 + unit(rng) * 60};
    }

    int64_t largestSeen = tracker.SmallestLiveID() - 1;
    int64_t lastSmallest = tracker.SmallestLiveID();
    std::set<int64_t> everSeen;
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::vector<common::Box> boxes;
      std::vector<double> scores;
      for (Object& o : objects) {
        o.x += o.vx;
        o.y += o.vy;
        if (unit(rng) < 0.2) continue;  // missed by the detector
        const double jx = unit(rng) * 4 - 2;
        const double jy = unit(rng) * 4 - 2;
        boxes.push_back({o.x + jx, o.y + jy, o.x + jx + o.w, o.y + jy + o.h});
        scores.push_back(unit(rng));
      }
      for (int c = static_cast<int>(unit(rng) * 3); c > 0; --c) {  // clutter
        const double x = unit(rng) * 600;
        const double y = unit(rng) * 400;
        boxes.push_back({x, y, x + unit(rng) * 50, y + unit(rng) * 50});
        scores.push_back(unit(rng));
      }
      std::shuffle(boxes.begin(), boxes.end(), rng);  // scores stay random

      std::set<int64_t> liveBefore;
      for (const auto& t : tracker.TrackedTracks()) liveBefore.insert(t.ID);
      for (const auto& t : tracker.LostTracks()) liveBefore.insert(t.ID);

      const UpdateResult r = tracker.Update(boxes, scores);
      checkResultShape(r);

      std::set<int64_t> ids;
      std::vector<int64_t> newIDs;
      for (const auto& [det, id] : r.DetToTrack) {
        ASSERT_GE(det, 0);
        ASSERT_LT(det, static_cast<int>(boxes.size()));
        EXPECT_GT(scores[det], s.low) << "ignored detection " << det << " was used";
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " matched twice";
        if (liveBefore.contains(id)) continue;
        EXPECT_FALSE(everSeen.contains(id)) << "dropped id " << id << " came back";
        EXPECT_GT(scores[det], s.high) << "low detection " << det << " started a track";
        newIDs.push_back(id);
      }
      for (const auto& [id, cx] : r.Lost) EXPECT_TRUE(liveBefore.contains(id));
      std::sort(newIDs.begin(), newIDs.end());
      for (int64_t id : newIDs) {
        EXPECT_GT(id, largestSeen);
        largestSeen = id;
      }
      for (const auto& [id, cx] : r.Tracked) everSeen.insert(id);

      // The dropped ids are exactly the live ones that are live no more.
      std::set<int64_t> liveAfter;
      for (const auto& t : tracker.TrackedTracks()) liveAfter.insert(t.ID);
      for (const auto& t : tracker.LostTracks()) liveAfter.insert(t.ID);
      std::set<int64_t> gone;
      for (int64_t id : liveBefore) {
        if (!liveAfter.contains(id)) gone.insert(id);
      }
      const std::vector<int64_t>& dropped = tracker.DroppedIDs();
      EXPECT_EQ(std::set<int64_t>(dropped.begin(), dropped.end()), gone);
      EXPECT_EQ(dropped.size(), gone.size()) << "an id dropped twice";

      EXPECT_GE(tracker.SmallestLiveID(), lastSmallest);
      lastSmallest = tracker.SmallestLiveID();
    }
  }
}

}  // namespace
}  // namespace bytetrack

namespace bytetrack {
namespace {

// Dropped frames: a box 40 wide moving 2 pixels per frame is tracked for
// twenty frames, then the next frames are lost and it is seen again further
// on. Predicted one step, the track's box lies too far behind for the
// first-stage match and a new track starts; predicted across the whole gap
// (steps = frames since the previous update), the same track goes on.
TEST(ByteTrackerTest, PredictsAcrossDroppedFrames) {
  struct Case {
    const char* name;
    int dropped;    // frames lost before the object is seen again
    int64_t steps;  // what the caller passes for the gap
    bool sameTrack;
  } cases[] = {
      {"no gap", 0, 1, true},
      {"three dropped, one step", 3, 1, false},
      {"three dropped, predicted across", 3, 4, true},
      {"six dropped, predicted across", 6, 7, true},
      {"steps beyond the buffer drop the track", 3, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteTracker tracker = New(0.5, 0.1, 0.8, 30, 3);
    const auto box = [](int frame) {
      const double x = 2.0 * frame;
      return common::Box{x, 0, x + 40, 40};
    };
    int64_t id = 0;
    for (int f = 0; f < 20; ++f) {
      id = tracker.Update({box(f)}, {0.9}).DetToTrack.at(0);
    }
    const UpdateResult after = tracker.Update({box(20 + c.dropped)}, {0.9}, c.steps);
    ASSERT_EQ(after.DetToTrack.size(), 1u);
    EXPECT_EQ(after.DetToTrack.at(0) == id, c.sameTrack);
  }
}

}  // namespace
}  // namespace bytetrack
