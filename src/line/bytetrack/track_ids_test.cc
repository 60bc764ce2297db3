// The track id sequence that a line's trackers share.
#include "line/bytetrack/track_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace bytetrack {
namespace {

using kalman::kMaxTrackID;

TEST(TrackIDsTest, AFreshSequenceStartsAtOne) {
  TrackIDs ids;
  EXPECT_EQ(ids.PeekNext(), 1);
  EXPECT_EQ(ids.Take(), 1);
  EXPECT_EQ(ids.Take(), 2);
  EXPECT_EQ(ids.PeekNext(), 3);
}

TEST(TrackIDsTest, PeekDoesNotTakeAndReserveOnlyRaises) {
  TrackIDs ids;
  const int64_t next = ids.PeekNext();
  EXPECT_EQ(ids.PeekNext(), next);

  ids.ReserveThrough(next + 99);  // ids up to next + 99 are held by a resumed batch
  EXPECT_EQ(ids.PeekNext(), next + 100);
  EXPECT_EQ(ids.Take(), next + 100);

  ids.ReserveThrough(1);  // lower: no effect
  ids.ReserveThrough(-5);
  ids.ReserveThrough(next + 100);  // already issued: no effect
  EXPECT_EQ(ids.PeekNext(), next + 101);
  EXPECT_EQ(ids.Take(), next + 101);
}

// No id beyond kMaxTrackID is ever issued, whatever is reserved: the state
// file's reader refuses larger ids, and the service must never write a file
// it would refuse.
TEST(TrackIDsTest, IdsNeverPassTheTopOfTheRange) {
  struct Case {
    const char* name;
    int64_t reserved;
    int64_t first, second;  // the next two ids
  } cases[] = {
      {"two below the top", kMaxTrackID - 2, kMaxTrackID - 1, kMaxTrackID},
      {"one below the top", kMaxTrackID - 1, kMaxTrackID, kMaxTrackID},
      {"the top", kMaxTrackID, kMaxTrackID, kMaxTrackID},
      {"the 64-bit limit", std::numeric_limits<int64_t>::max(), kMaxTrackID, kMaxTrackID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackIDs ids;
    ids.ReserveThrough(c.reserved);
    EXPECT_EQ(ids.PeekNext(), c.first);
    EXPECT_EQ(ids.Take(), c.first);
    EXPECT_EQ(ids.PeekNext(), c.second);
    EXPECT_EQ(ids.Take(), c.second);
  }
}

TEST(TrackIDsTest, ConcurrentUseNeverIssuesAnIdTwice) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  TrackIDs sequence;
  std::vector<std::vector<int64_t>> ids(kThreads);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kThreads; ++w) {
      workers.emplace_back([&ids, &sequence, w] {
        for (int i = 0; i < kPerThread; ++i) {
          ids[w].push_back(sequence.Take());
          if (i % 50 == 0) sequence.ReserveThrough(sequence.PeekNext() + 3);
        }
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& list : ids) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace bytetrack
