#include "line/checksource/camera_answer.h"

#include <gtest/gtest.h>

namespace checksource {
namespace {

TEST(NetworkURLTest, HostPortAndCredentials) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* user;
    const char* password;
    const char* bare;
  } cases[] = {
      {"rtsp://10.0.0.5/Streaming/Channels/101", true, "10.0.0.5", 554, "", "",
       "rtsp://10.0.0.5/Streaming/Channels/101"},
      {"rtsp://admin:pa%40ss@10.0.0.5:8554/cam", true, "10.0.0.5", 8554, "admin", "pa@ss",
       "rtsp://10.0.0.5:8554/cam"},
      {"http://cam.local/video.mjpg", true, "cam.local", 80, "", "", "http://cam.local/video.mjpg"},
      {"http://u@[fe80::1]:8080", true, "fe80::1", 8080, "u", "", "http://[fe80::1]:8080"},
      {"rtsp://10.0.0.5:99999/cam", false, "", 0, "", "", ""},
      {"rtsp://:554/cam", false, "", 0, "", "", ""},
      {"https://cam/x", false, "", 0, "", "", ""},
      {"/dev/video0", false, "", 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<NetworkURL> u = ParseNetworkURL(c.url);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!u) {
      continue;
    }
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->withoutCredentials, c.bare);
  }
}

}  // namespace
}  // namespace checksource
