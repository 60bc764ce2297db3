// The live view's hand-off between the frame loop, its encoder thread and
// the viewers (run under ThreadSanitizer; the encoder is a plain function,
// since OpenCV's codecs are not instrumented).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "line/web/live_view.h"

namespace web {
namespace {

TEST(LiveViewTest, OffersOnlyWhileViewedAndSkipsWhatASlowViewerMissed) {
  // A stand-in encoder: the frame's first byte, and a marker.
  LiveView view(2, 2, [](const cv::Mat& frame, std::vector<unsigned char>& out) {
    out = {0xFF, 0xD8, frame.data[0], 0xFF, 0xD9};
    return true;
  });
  EXPECT_FALSE(view.Wanted(0));  // nobody watches
  auto first = view.Join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(view.Wanted(0));
  EXPECT_FALSE(view.Wanted(1));  // every 2nd frame only
  auto second = view.Join();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(view.Join().has_value());  // at most two viewers
  auto frame = std::make_shared<cv::Mat>(48, 64, CV_8UC3, cv::Scalar(0, 128, 255));
  view.Offer(frame);
  LiveView::Jpeg a = view.WaitNewer(0, std::chrono::seconds(5));
  ASSERT_NE(a.bytes, nullptr);
  EXPECT_EQ(a.seq, 1u);
  ASSERT_GT(a.bytes->size(), 4u);
  EXPECT_EQ((*a.bytes)[0], 0xFF);
  EXPECT_EQ((*a.bytes)[1], 0xD8);
  // Many offers while a viewer does not ask: it then gets the newest, not a backlog.
  for (int i = 0; i < 50; ++i) {
    view.Offer(frame);
  }
  LiveView::Jpeg b = view.WaitNewer(a.seq, std::chrono::seconds(5));
  EXPECT_GT(b.seq, a.seq);
  EXPECT_LE(b.seq, 51u);
  // The encoder may still be on a frame offered after the one it sent; let it
  // finish, so that the JPEG published below is the newest.
  for (;;) {
    const LiveView::Jpeg more = view.WaitNewer(b.seq, std::chrono::seconds(1));
    if (more.seq == b.seq) {
      break;
    }
    b = more;
  }
  EXPECT_LE(b.seq, 51u);
  // A JPEG encoded elsewhere (the live frame file's) reaches the viewers as it is.
  auto shared = std::make_shared<const std::vector<unsigned char>>(
      std::vector<unsigned char>{0xFF, 0xD8, 42, 0xFF, 0xD9});
  view.PublishEncoded(shared);
  view.PublishEncoded(nullptr);  // ignored
  LiveView::Jpeg c = view.WaitNewer(b.seq, std::chrono::seconds(5));
  EXPECT_EQ(c.bytes, shared);
  EXPECT_EQ(c.seq, b.seq + 1);
  first.reset();
  second.reset();
  EXPECT_EQ(view.Viewers(), 0);
  EXPECT_FALSE(view.Wanted(0));
  // Stop wakes a waiting viewer at once.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    view.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  (void)view.WaitNewer(1000, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  stopper.join();
  EXPECT_FALSE(view.Join().has_value());
}

}  // namespace
}  // namespace web
