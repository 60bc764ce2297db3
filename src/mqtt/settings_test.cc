#include "mqtt/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "mqtt/messages.h"
#include "support/testing.h"

namespace mqtt {
namespace {

TEST(ParseBrokerURLTest, AcceptsMqttAndMqttsHostsAndPortsOnly) {
  struct Case {
    const char* name;
    std::string url;
    bool ok;
    std::string host = "";
    int port = 0;
    bool tls = false;
  } cases[] = {
      {"plain", "mqtt://broker.plant", true, "broker.plant", 1883, false},
      {"port", "mqtt://10.0.0.5:1884", true, "10.0.0.5", 1884, false},
      {"tls default port", "mqtts://broker.plant", true, "broker.plant", 8883, true},
      {"trailing slash", "mqtt://broker/", true, "broker", 1883, false},
      {"ipv6", "mqtt://[fd00::1]:1885", true, "fd00::1", 1885, false},
      {"ipv6 default port", "mqtts://[::1]", true, "::1", 8883, true},
      {"other scheme", "tcp://broker:1883", false},
      {"no scheme", "broker:1883", false},
      {"upper-case scheme", "MQTT://broker", false},
      {"empty host", "mqtt://:1883", false},
      {"empty port", "mqtt://broker:", false},
      {"port zero", "mqtt://broker:0", false},
      {"port too large", "mqtt://broker:65536", false},
      {"port not a number", "mqtt://broker:18x3", false},
      {"user info", "mqtt://user:pass@broker", false},
      {"path", "mqtt://broker/topic", false},
      {"unclosed bracket", "mqtt://[::1:1883", false},
      {"scheme only", "mqtt://", false},
      // Hosts: a bracketed one is an IPv6 address, any other a host name
      // (RFC 1123) or an IPv4 address.
      {"ipv4-mapped ipv6", "mqtt://[::ffff:10.0.0.5]:1883", true, "::ffff:10.0.0.5", 1883},
      {"ipv4", "mqtt://192.168.1.20", true, "192.168.1.20", 1883},
      {"one-letter labels and hyphens", "mqtt://a.b-c.d9", true, "a.b-c.d9", 1883},
      {"name ending in a dot", "mqtt://broker.plant.", true, "broker.plant.", 1883},
      {"label of 63", "mqtt://x" + std::string(62, 'y'), true, "x" + std::string(62, 'y'), 1883},
      {"bracket in brackets", "mqtt://[[]", false},
      {"brackets around a name", "mqtt://[broker]:1883", false},
      {"brackets around ipv4", "mqtt://[10.0.0.5]", false},
      {"ipv6 without brackets", "mqtt://fd00::1", false},
      {"ipv6 with a bad group", "mqtt://[fd00::12345]", false},
      {"label of 64", "mqtt://x" + std::string(63, 'y'), false},
      {"name over 253 bytes", "mqtt://" + std::string(126, 'a') + "." + std::string(127, 'b'),
       false},
      {"empty label", "mqtt://broker..plant", false},
      {"leading hyphen", "mqtt://-broker", false},
      {"trailing hyphen", "mqtt://broker-.plant", false},
      {"underscore", "mqtt://my_broker", false},
      {"ipv4 out of range", "mqtt://10.0.0.256", false},
      {"three-part number", "mqtt://10.0.5", false},
      {"raw bytes", "mqtt://bro\xff\xfeker", false},
      {"control character", "mqtt://broker\tplant", false},
      {"NUL-free but not ASCII", "mqtt://br\xc3\xb6ker", false},
      // An address followed by a NUL and more bytes is not an address
      // (inet_pton would read only up to the NUL).
      {"NUL inside ipv6", std::string("mqtts://[fe80::\0\0eth0]:883", 26), false},
      {"NUL after ipv6", std::string("mqtt://[::1\0]", 13), false},
      {"NUL after ipv4", std::string("mqtt://10.0.0.5\0x", 17), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto address = ParseBrokerURL(c.url);
    ASSERT_EQ(address.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(address.error().kind, common::ErrorKind::kInvalid);
      const std::string& message = address.error().message;
      const bool printable =
          std::all_of(c.url.begin(), c.url.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7e; });
      if (printable) {
        EXPECT_NE(message.find("\"" + c.url + "\""), std::string::npos) << message;
      }
      for (const char ch : message) {
        EXPECT_TRUE(ch >= 0x20 && ch <= 0x7e) << message;  // one printable line
      }
      continue;
    }
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->tls, c.tls);
  }
}

TEST(TopicLevelTest, CameraNamesBecomeOneSafeLowerCaseLevel) {
  struct Case {
    const char* name;
    const char* camera;
    const char* level;
  } cases[] = {
      {"default", "CC1", "cc1"},
      {"kept characters", "line-2_b", "line-2_b"},
      {"space", "Line 1", "line_1"},
      {"level separator", "hall/line1", "hall_line1"},
      {"wildcards", "a+b#c", "a_b_c"},
      {"system topic", "$SYS", "_sys"},
      {"non-ASCII", "Lini\xc3\xa9", "lini__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TopicLevel(c.camera), c.level);
  }
}

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    cfg_.MqttURL = "mqtt://127.0.0.1:1883";
    cfg_.CameraName = "Line 1";
    cfg_.ObjectLabel = "ayam-potong";
  }
  config::Config cfg_;
  support::TempDir dir_;
};

TEST_F(SettingsTest, DefaultsDeriveFromTheCameraAndHostNames) {
  const auto s = SettingsFromConfig(cfg_, "Board.7");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->topicPrefix, "korvel/line_1");
  EXPECT_EQ(s->clientID, "korvel-board_7-line_1");
  EXPECT_EQ(s->password, "");
}

TEST_F(SettingsTest, PrefixIsCheckedForPublishing) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"given", "plant/hall-a/line1", "plant/hall-a/line1"},
      {"trailing slash dropped", "plant/line1/", "plant/line1"},
      {"plus", "plant/+/line1", nullptr},
      {"hash", "plant/#", nullptr},
      {"only slashes", "///", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.MqttTopicPrefix = c.prefix;
    const auto s = SettingsFromConfig(cfg_, "host");
    ASSERT_EQ(s.has_value(), c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_EQ(s->topicPrefix, c.want);
    } else {
      EXPECT_NE(s.error().message.find("MQTT_TOPIC_PREFIX"), std::string::npos);
    }
  }
}

TEST_F(SettingsTest, PasswordFileWinsAndLosesOneLineEnd) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no such file
    const char* want;
  } cases[] = {
      {"newline", "s3cret\n", "s3cret"},
      {"crlf", "s3cret\r\n", "s3cret"},
      {"no line end", "s3 cret", "s3 cret"},
      {"only the last line end", "s3cret\n\n", "s3cret\n"},
  };
  cfg_.MqttPassword = "from-env";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.MqttPasswordFile = dir_.File("password");
    std::ofstream(cfg_.MqttPasswordFile, std::ios::binary) << c.content;
    const auto s = SettingsFromConfig(cfg_, "host");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->password, c.want);
  }
  cfg_.MqttPasswordFile = dir_.File("missing");
  const auto missing = SettingsFromConfig(cfg_, "host");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("MQTT_PASSWORD_FILE " + dir_.File("missing")),
            std::string::npos);
  EXPECT_EQ(missing.error().message.find("from-env"), std::string::npos);
  cfg_.MqttPasswordFile = "";
  EXPECT_EQ(SettingsFromConfig(cfg_, "host")->password, "from-env");
}

TEST(MessagesTest, EventIDsOfStoredAndDiscardedBatchesNeverClash) {
  OutboxEvent stored;
  stored.id = 7;
  stored.countingDate = "2024-03-10";
  stored.batchNumber = 3;
  stored.cameraName = "CC1";
  stored.objectLabel = "ayam-potong";
  stored.stored = true;
  OutboxEvent discarded = stored;
  discarded.stored = false;
  OutboxEvent discardedAgain = discarded;
  discardedAgain.id = 8;
  EXPECT_EQ(EventID(stored), "CC1/ayam-potong/2024-03-10/3");
  EXPECT_EQ(EventID(discarded), "CC1/ayam-potong/2024-03-10/3/discarded-7");
  EXPECT_NE(EventID(discarded), EventID(discardedAgain));
}

TEST(MessagesTest, PayloadsCarryTheRowAndTheSnapshot) {
  const OutboxEvent e{7,
                      "2024-03-10",
                      3,
                      "CC1",
                      "ayam-potong",
                      120,
                      "2024-03-10T08:00:00+07:00",
                      "2024-03-10T08:30:00+07:00",
                      1800.0004,
                      "talenan",
                      true,
                      300,
                      4,
                      12.3456};
  EXPECT_EQ(ClosedPayload(e),
            R"({"event_id":"CC1/ayam-potong/2024-03-10/3","camera_name":"CC1",)"
            R"("object_label":"ayam-potong","counting_date":"2024-03-10","batch_number":3,)"
            R"("count":120,"start_time":"2024-03-10T08:00:00+07:00",)"
            R"("end_time":"2024-03-10T08:30:00+07:00","duration_seconds":1800.0,)"
            R"("outage_seconds":12.346,)"
            R"("closed_by":"talenan","stored":true})");
  EXPECT_EQ(DayPayload(e),
            R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":"2024-03-10",)"
            R"("total_count":300,"total_batches":4,"last_batch_number":3})");

  // A verdict: its difference, and typed bytes that are not UTF-8 replaced
  // rather than breaking the message.
  const VerifiedEvent v{4,
                        7,
                        "CC1",
                        "ayam-potong",
                        "2024-03-10",
                        3,
                        120,
                        123,
                        "Sari",
                        "two \"side by side\" \xff",
                        "2024-03-10T02:05:00Z"};
  EXPECT_EQ(VerifiedPayload(v),
            R"({"event_id":"CC1/ayam-potong/2024-03-10/3/verdict-7","camera_name":"CC1",)"
            R"("object_label":"ayam-potong","counting_date":"2024-03-10","batch_number":3,)"
            R"("count":120,"true_count":123,"difference":-3,"verified_by":"Sari",)"
            R"("note":"two \"side by side\" )"
            "\xEF\xBF\xBD"
            R"(","verified_at":"2024-03-10T02:05:00Z"})");

  status::Snapshot s;
  s.cameraName = "CC1";
  s.objectLabel = "ayam-potong";
  s.countingDate = "2024-03-10";
  EXPECT_EQ(OpenPayload(s), "");  // no batch open: an empty retained message
  s.batchNumber = 4;
  s.batchCount = 17;
  s.batchStartTime = "2024-03-10T09:00:00+07:00";
  EXPECT_EQ(OpenPayload(s),
            R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":"2024-03-10",)"
            R"("batch_number":4,"count":17,"start_time":"2024-03-10T09:00:00+07:00"})");
  EXPECT_EQ(OfflinePayload("CC1", "ayam-potong"),
            R"({"state":"offline","camera_name":"CC1","object_label":"ayam-potong"})");
}

}  // namespace
}  // namespace mqtt
