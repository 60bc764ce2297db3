// The outage watch against a real batch store: one row per outage, closed by
// the first frame back or by the stop, never of negative length.
#include "line/source/outage_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/db_query.h"
#include "support/stream_fixtures.h"
#include "support/testing.h"

namespace source {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using support::Query;

common::TimePoint at(const char* text) { return *common::ParseRFC3339(text); }

TEST(OutageWatchTest, ReadsThatWaitedLongAreStallsTheRestDrops) {
  const common::TimePoint last = at("2026-03-10T08:00:00Z");
  struct Case {
    milliseconds waited;
    const char* reason;
  } cases[] = {{milliseconds(0), "dropped"},
               {milliseconds(1999), "dropped"},
               {milliseconds(2000), "stalled"},
               {seconds(30), "stalled"},
               {milliseconds(-5000), "dropped"}};  // clock set back
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waited.count());
    EXPECT_STREQ(OutageWatch::ReasonForFailedRead(last, last + c.waited), c.reason);
  }
}

// The frame clock's rule: a stall when both the last frame and the start
// of the reader's wait on the source are kStallSeconds old; a reader that
// is not waiting on the source (held up by a slow detector, idle) is none.
TEST(OutageWatchTest, AStallIsAReaderWaitingOnTheSourceForTwoSeconds) {
  const common::TimePoint last = at("2026-03-10T08:00:00Z");
  struct Case {
    const char* name;
    std::optional<milliseconds> waitingFrom;  // after the last frame
    milliseconds now;                         // after the last frame
    bool stall;
  } cases[] = {
      {"waiting, 1.999 s without a frame", milliseconds(0), milliseconds(1999), false},
      {"waiting, 2 s without a frame", milliseconds(0), milliseconds(2000), true},
      {"waiting, a minute", milliseconds(3), seconds(60), true},
      {"not waiting on the source", std::nullopt, seconds(60), false},
      {"waiting only since 1 s", milliseconds(59000), seconds(60), false},
      {"waiting since 2 s of 60", milliseconds(58000), seconds(60), true},
      {"clock set back", milliseconds(0), milliseconds(-5000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<common::TimePoint> waiting;
    if (c.waitingFrom) {
      waiting = last + *c.waitingFrom;
    }
    EXPECT_EQ(OutageWatch::IsStall(last, waiting, last + c.now), c.stall);
  }
}

// By the frame clock (a fake one here): the stall becomes an outage row
// from the last frame while it lasts, one row however long it lasts or
// however the read ends, closed at the first frame read again; polls
// while frames come change nothing.
// A real batch store on a temporary database, in UTC.
class OutageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = batchstore::Store::New(cfg_, [](const std::string&) {});
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
  }
  void TearDown() override {
    if (store_) {
      store_->Shutdown();
    }
  }

  support::ScopedTimeZone zone_{"UTC"};
  support::TempDir dir_;
  const batchstore::Config cfg_{.DBPath = dir_.File("c.db"),
                                .StateFile = dir_.File("s.json"),
                                .CameraName = "CC1",
                                .ObjectLabel = "ayam-potong"};
  std::unique_ptr<batchstore::Store> store_;
};

TEST_F(OutageStoreTest, AStallIsAnOutageFromTheLastFrameToTheNext) {
  const common::TimePoint last = at("2026-03-10T08:00:00Z");
  common::TimePoint now = last;
  OutageWatch watch(*store_, [&] { return now; });
  const auto outages = [&] {
    return Query(cfg_.DBPath, "SELECT reason, start_time, end_time, closed_by FROM outages");
  };

  for (const milliseconds after : {milliseconds(250), milliseconds(1000), milliseconds(1999)}) {
    now = last + after;
    EXPECT_FALSE(watch.NoFrameSince(last, last));
  }
  EXPECT_FALSE(watch.open());
  EXPECT_TRUE(outages().empty());

  now = last + milliseconds(2250);
  EXPECT_TRUE(watch.NoFrameSince(last, last));
  EXPECT_TRUE(watch.open());
  EXPECT_EQ(watch.state().reason, "stalled");
  EXPECT_EQ(watch.state().since, last);
  // Open while it lasts: a kill now leaves the row for the next start.
  EXPECT_EQ(outages(), (std::vector<std::vector<std::string>>{
                           {"stalled", "2026-03-10T08:00:00.000Z", "NULL", "NULL"}}));
  now = last + seconds(8);
  EXPECT_FALSE(watch.NoFrameSince(last, last));  // the same outage goes on
  watch.Begin("dropped", last);                  // the read gives up: still the same
  EXPECT_EQ(watch.state().outages, 1);
  EXPECT_EQ(watch.state().reason, "stalled");

  {
    support::ConsoleCapture console;
    watch.FrameArrived(at("2026-03-10T08:00:08.120Z"));
    EXPECT_EQ(console.out(), "Source back after 8.1s without frames (stalled)\n");
  }
  EXPECT_FALSE(watch.open());
  EXPECT_DOUBLE_EQ(watch.state().closedSeconds, 8.12);
  EXPECT_EQ(outages(),
            (std::vector<std::vector<std::string>>{
                {"stalled", "2026-03-10T08:00:00.000Z", "2026-03-10T08:00:08.120Z", "frames"}}));
  // Frames again: the reader is held up by the detector, not by the source.
  now = at("2026-03-10T08:00:20Z");
  EXPECT_FALSE(watch.NoFrameSince(at("2026-03-10T08:00:09Z"), std::nullopt));
  EXPECT_EQ(watch.state().outages, 1);
}

TEST_F(OutageStoreTest, OneRowPerOutageClosedByFramesOrByTheStop) {
  common::TimePoint now = at("2026-03-10T08:00:10Z");
  OutageWatch watch(*store_, [&] { return now; });

  watch.Begin("startup", at("2026-03-10T08:00:00Z"));
  watch.Begin("dropped", at("2026-03-10T08:00:05Z"));  // still the same outage
  EXPECT_TRUE(watch.open());
  EXPECT_EQ(watch.state().reason, "startup");
  {
    support::ConsoleCapture console;
    watch.FrameArrived(at("2026-03-10T08:00:12.500Z"));
    EXPECT_FALSE(watch.open());
    watch.FrameArrived(at("2026-03-10T08:00:13Z"));  // nothing open: nothing changes, no line
    EXPECT_EQ(console.out(), "Source back after 12.5s without frames (startup)\n");
  }

  watch.Begin("dropped", at("2026-03-10T08:01:00Z"));
  now = at("2026-03-10T08:00:59Z");  // the clock went back during it
  watch.Stop();
  EXPECT_EQ(watch.state().outages, 2);
  EXPECT_DOUBLE_EQ(watch.state().closedSeconds, 12.5);
  EXPECT_EQ(Query(cfg_.DBPath, "SELECT reason, start_time, end_time, closed_by FROM outages"),
            (std::vector<std::vector<std::string>>{
                {"startup", "2026-03-10T08:00:00.000Z", "2026-03-10T08:00:12.500Z", "frames"},
                {"dropped", "2026-03-10T08:01:00.000Z", "2026-03-10T08:01:00.000Z", "shutdown"}}));
}

TEST_F(OutageStoreTest, TheRetriesRecordTheOutageGoingOnAboutOnceASecond) {
  int64_t tick = 0;
  const common::TimePoint start = at("2026-03-10T08:00:00Z");
  OutageWatch watch(*store_, [&] { return start + seconds(++tick); });
  watch.StillOut();  // none open: no clock read, no write
  EXPECT_EQ(tick, 0);
  watch.Begin("dropped", start);
  const auto until = std::chrono::steady_clock::now() + milliseconds(2300);
  while (std::chrono::steady_clock::now() < until) {
    watch.StillOut();  // polled every few ms like the retries
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(tick, 2);  // two sightings written in 2.3 s
  EXPECT_EQ(
      Query(cfg_.DBPath, "SELECT last_seen FROM outages"),
      (std::vector<std::vector<std::string>>{{common::FormatRFC3339Millis(start + seconds(2))}}));
}

}  // namespace
}  // namespace source
