#include "line/mqtt/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "line/mqtt/messages.h"
#include "shared/common/strfmt.h"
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

// The status announces the cutoff the board counts by, in the two-digit form
// the plant's collector takes (it refuses a status with "7:30").
TEST_F(SettingsTest, TheAnnouncedCutoffIsTheOneCountedByAsHHMM) {
  const struct {
    const char* setting;
    const char* announced;
  } cases[] = {
      {"20:00", "20:00"}, {"05:30", "05:30"},
      {"7:30", "07:30"},  {"24:00", "00:00"},  // does not read: the day changes at midnight
      {"6:5", "00:00"},   {"", "00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    cfg_.DailyCutoffTime = c.setting;
    const auto s = SettingsFromConfig(cfg_, "host");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->dailyCutoff, c.announced);
  }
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
  // A directory opens but cannot be read: an error, not an empty password.
  cfg_.MqttPasswordFile = dir_.path().string();
  const auto directory = SettingsFromConfig(cfg_, "host");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message,
            "cannot read MQTT_PASSWORD_FILE " + dir_.path().string() + ": Is a directory");
  cfg_.MqttPasswordFile = "";
  EXPECT_EQ(SettingsFromConfig(cfg_, "host")->password, "from-env");
}

TEST(PublicURLTest, AcceptsPageAddressesAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string want;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"http://line3.local:8080", "http://line3.local:8080"},
      {"https://line3.plant.example", "https://line3.plant.example"},
      {"http://192.168.1.20:8080/", "http://192.168.1.20:8080"},  // no trailing '/'
      {"http://[fd00::3]:8080/korvel//", "http://[fd00::3]:8080/korvel"},
      {"http://line3.local:8080/a%20b?x=1#top", "http://line3.local:8080/a%20b?x=1#top"},
      {"ftp://line3.local", ""},
      {"line3.local:8080", ""},
      {"HTTP://line3.local", ""},
      {"http://", ""},
      {"http:///batches", ""},
      {"http://:8080", ""},
      {"http://user@line3.local", ""},
      {"http://line 3.local", ""},
      {"http://line3.local/\tx", ""},
      {"http://line3.local/\"><script>", ""},
      {std::string("http://line3.local/\0x", 20), ""},
      {"http://line3.local/\xc3\xa9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const common::Result<std::string> url = ParsePublicURL(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().kind, common::ErrorKind::kInvalid);
      EXPECT_EQ(url.error().message.rfind("HTTP_PUBLIC_URL \"", 0), 0u) << url.error().message;
      EXPECT_NE(url.error().message.find("is not an http:// or https:// address of the web page"),
                std::string::npos);
      // The value is shown as one line of plain text.
      for (const char ch : url.error().message) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
    } else {
      ASSERT_TRUE(url.has_value()) << url.error().message;
      EXPECT_EQ(*url, c.want);
    }
  }
}

TEST_F(SettingsTest, PublicURLIsCheckedAndCarried) {
  EXPECT_EQ(SettingsFromConfig(cfg_, "host")->httpPublicURL, "");
  cfg_.HTTPPublicURL = "http://line3.local:8080/";
  EXPECT_EQ(SettingsFromConfig(cfg_, "host")->httpPublicURL, "http://line3.local:8080");
  cfg_.HTTPPublicURL = "line3.local:8080";
  const auto bad = SettingsFromConfig(cfg_, "host");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "HTTP_PUBLIC_URL \"line3.local:8080\" is not an http:// or https:// address of the "
            "web page");
}

TEST(MessagesTest, EventIDsAreUniqueAcrossDatabasesAndKeepTheOldFormWithoutAnID) {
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
  const std::string a = "0123456789abcdef0123456789abcdef";
  const std::string b = "fedcba9876543210fedcba9876543210";
  struct Case {
    const OutboxEvent* event;
    std::string databaseID;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&stored, "", "CC1/ayam-potong/2024-03-10/3"},
      {&discarded, "", "CC1/ayam-potong/2024-03-10/3/discarded-7"},
      {&stored, a, a + "/CC1/ayam-potong/2024-03-10/3"},
      {&stored, b, b + "/CC1/ayam-potong/2024-03-10/3"},
      {&discarded, a, a + "/CC1/ayam-potong/2024-03-10/3/discarded-7"},
      {&discardedAgain, a, a + "/CC1/ayam-potong/2024-03-10/3/discarded-8"},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    OutboxEvent e = *c.event;
    e.databaseID = c.databaseID;
    EXPECT_EQ(EventID(e), c.want);
    EXPECT_TRUE(ids.insert(EventID(e)).second) << "twice: " << EventID(e);
  }
}

// Values whose shortest double text is longer than their decimals: each
// must come out with the decimals docs/mqtt.md gives.
TEST(MessagesTest, NumbersCarryTheirDecimalsWithoutFloatNoise) {
  struct Case {
    double value;
    int decimals;
    std::string want;
  };
  const std::vector<Case> cases = {
      {29.900000000000002, 1, "29.9"},
      {14.94, 1, "14.9"},
      {0.1 + 0.2, 1, "0.3"},
      {29.95 - 1e-9, 1, "29.9"},
      {0.8210000000000001, 3, "0.821"},
      {3.0149999999999997, 3, "3.015"},
      {4.1499999999999995, 3, "4.15"},
      {1800.0004, 3, "1800.0"},
      {0.1 * 3, 3, "0.3"},
      {86399.99999, 3, "86400.0"},
      {-0.0001, 3, "0.0"},
      {123456.7891, 3, "123456.789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(nlohmann::json(common::RoundToDecimals(c.value, c.decimals)).dump(), c.want);
    OutboxEvent e;
    e.durationSec = c.value;
    e.outageSec = c.value;
    if (c.decimals == kSecondsDecimals) {
      const std::string closed = ClosedPayload(e);
      EXPECT_NE(closed.find("\"duration_seconds\":" + c.want + ","), std::string::npos) << closed;
      EXPECT_NE(closed.find("\"outage_seconds\":" + c.want + ","), std::string::npos) << closed;
    } else {
      status::Snapshot s;
      s.fps = c.value;
      s.framesProcessed = 1;
      s.lastFrameSteady = std::chrono::steady_clock::now();
      const std::string online = OnlinePayload(s, 0, common::TimePoint{}, "");
      EXPECT_NE(online.find("\"fps\":" + c.want + ","), std::string::npos) << online;
      // The same rate from a camera that has sent nothing for a minute is 0.
      s.lastFrameSteady -= std::chrono::minutes(1);
      const std::string stale = OnlinePayload(s, 0, common::TimePoint{}, "");
      EXPECT_NE(stale.find("\"fps\":0.0,"), std::string::npos) << stale;
    }
  }
}

TEST(MessagesTest, PayloadsCarryTheRowTheStoreAndTheSnapshot) {
  OutboxEvent e{7,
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
                12.3456,
                true,
                "0123456789abcdef0123456789abcdef"};
  EXPECT_EQ(ClosedPayload(e),
            R"({"event_id":"0123456789abcdef0123456789abcdef/CC1/ayam-potong/2024-03-10/3",)"
            R"("database_id":"0123456789abcdef0123456789abcdef","camera_name":"CC1",)"
            R"("object_label":"ayam-potong","counting_date":"2024-03-10","batch_number":3,)"
            R"("count":120,"start_time":"2024-03-10T08:00:00+07:00",)"
            R"("end_time":"2024-03-10T08:30:00+07:00","duration_seconds":1800.0,)"
            R"("outage_seconds":12.346,)"
            R"("closed_by":"talenan","stored":true})");
  // Times estimated (the clock was never set): one more member at the end,
  // which a consumer that does not know it passes over.
  e.timesEstimated = true;
  const std::string estimated = ClosedPayload(e);
  EXPECT_TRUE(estimated.ends_with(R"("closed_by":"talenan","stored":true,"times_estimated":true})"))
      << estimated;
  e.timesEstimated = false;
  e.databaseID = "";  // no id to read: the member is left out, the id has the old form
  EXPECT_EQ(ClosedPayload(e).substr(0, 56),
            R"({"event_id":"CC1/ayam-potong/2024-03-10/3","camera_name")");
  const std::string day =
      R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":"2024-03-10",)"
      R"("total_count":300,"total_batches":4,"last_batch_number":3})";
  EXPECT_EQ(DayPayload(e), day);
  EXPECT_EQ(DayPayload("CC1", "ayam-potong", batchstore::DayTotals{"2024-03-10", 300, 4, 3}), day);
  EXPECT_EQ(DayPayload("CC1", "ayam-potong", batchstore::DayTotals{"2024-03-11", 0, 0, 0}),
            R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":"2024-03-11",)"
            R"("total_count":0,"total_batches":0,"last_batch_number":0})");

  batchstore::Store::OpenBatch open;
  EXPECT_EQ(OpenPayload("CC1", "ayam-potong", open), "");  // none open: an empty retained message
  open = {4, 17, "2024-03-10T09:00:00+07:00", "2024-03-10"};
  EXPECT_EQ(OpenPayload("CC1", "ayam-potong", open),
            R"({"camera_name":"CC1","object_label":"ayam-potong","counting_date":"2024-03-10",)"
            R"("batch_number":4,"count":17,"start_time":"2024-03-10T09:00:00+07:00"})");

  // A verdict: its difference, and typed bytes that are not UTF-8 replaced
  // rather than breaking the message.
  VerifiedEvent v{4,
                  7,
                  "CC1",
                  "ayam-potong",
                  "2024-03-10",
                  3,
                  120,
                  123,
                  "Sari",
                  "two \"side by side\" \xff",
                  "2024-03-10T02:05:00Z",
                  ""};
  EXPECT_EQ(VerifiedPayload(v),
            R"({"event_id":"CC1/ayam-potong/2024-03-10/3/verdict-7","camera_name":"CC1",)"
            R"("object_label":"ayam-potong","counting_date":"2024-03-10","batch_number":3,)"
            R"("count":120,"true_count":123,"difference":-3,"verified_by":"Sari",)"
            R"("note":"two \"side by side\" )"
            "\xEF\xBF\xBD"
            R"(","verified_at":"2024-03-10T02:05:00Z"})");
  // From a database with its id, the id leads the key, as a closed batch's.
  v.database_id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(VerifiedEventID(v),
            "0123456789abcdef0123456789abcdef/CC1/ayam-potong/2024-03-10/3/verdict-7");

  status::Snapshot s;
  s.cameraName = "CC1";
  s.objectLabel = "ayam-potong";
  s.version = "0.1.0";
  s.countingDate = "2024-03-10";
  const std::string online = OnlinePayload(s, 2, common::TimePoint{}, "");
  EXPECT_EQ(online.find("http_public_url"), std::string::npos) << online;
  EXPECT_TRUE(online.ends_with(R"("outbox_length":2,"clock_set":true})")) << online;
  EXPECT_TRUE(
      OnlinePayload(s, 2, common::TimePoint{}, "http://line3.local:8080")
          .ends_with(
              R"("outbox_length":2,"clock_set":true,"http_public_url":"http://line3.local:8080"})"));
  // A plan is announced for the plant; without one, nothing is added.
  shifts::Plan plan;
  plan.shifts = *shifts::ParseShifts("22:00-06:00,06:00-14:00");
  EXPECT_TRUE(OnlinePayload(s, 2, common::TimePoint{}, "", std::nullopt, plan)
                  .ends_with(R"("plan_per_hour":null,"shifts":["22:00-06:00","06:00-14:00"]})"));
  plan.perHour = 1800;
  EXPECT_TRUE(
      OnlinePayload(s, 2, common::TimePoint{}, "", std::nullopt, plan)
          .ends_with(R"("outbox_length":2,"clock_set":true,"plan_per_hour":1800.0,"shifts":[)"
                     R"("22:00-06:00","06:00-14:00"]})"));
  EXPECT_EQ(OnlinePayload(s, 2, common::TimePoint{}, "", std::nullopt, shifts::Plan{}), online);
  s.clockSet = false;  // waiting for the clock
  EXPECT_NE(OnlinePayload(s, 2, common::TimePoint{}, "").find(R"("clock_set":false)"),
            std::string::npos);
  EXPECT_EQ(OfflinePayload("CC1", "ayam-potong"),
            R"({"state":"offline","camera_name":"CC1","object_label":"ayam-potong"})");
}

// One status message carries every optional field at once: the view, the
// plan and the shifts, and the version the plant orders the messages by.
TEST(MessagesTest, TheStatusCarriesTheViewThePlanAndItsVersionTogether) {
  status::Snapshot s;
  s.cameraName = "CC1";
  s.view.state = "changed";
  s.view.changes = {"covered 40 %"};
  shifts::Plan plan;
  plan.perHour = 1800;
  plan.shifts = *shifts::ParseShifts("06:00-14:00");
  const auto j = nlohmann::json::parse(
      WithVersion(OnlinePayload(s, 0, common::TimePoint{}, "", std::nullopt, plan), 42,
                  "0123456789abcdef0123456789abcdef", "05:00"));
  EXPECT_EQ(j["view"]["state"], "changed");
  EXPECT_EQ(j["view"]["changes"][0], "covered 40 %");
  EXPECT_EQ(j["plan_per_hour"], 1800.0);
  EXPECT_EQ(j["shifts"], nlohmann::json::array({"06:00-14:00"}));
  EXPECT_EQ(j["seq"], 42);
  EXPECT_EQ(j["daily_cutoff"], "05:00");
  EXPECT_EQ(j["database_id"], "0123456789abcdef0123456789abcdef");
}

// The view guard's field: absent while the guard is off, "ok" while it
// checks (or takes its reference), "changed" with what and how much.
TEST(MessagesTest, TheStatusCarriesTheViewWhileTheGuardRuns) {
  struct Case {
    const char* state;
    const char* field;  // "" when absent
  } cases[] = {
      {"off", ""},
      {"learning", R"("view":{"state":"ok","changes":[]})"},
      {"ok", R"("view":{"state":"ok","changes":[]})"},
      {"changed", R"("view":{"state":"changed","changes":["shift 14 px","covered 40 %"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    status::Snapshot s;
    s.view.state = c.state;
    s.view.changes = {"shift 14 px", "covered 40 %"};
    const std::string online = OnlinePayload(s, 0, common::TimePoint{}, "");
    if (*c.field == 0) {
      EXPECT_EQ(online.find("\"view\""), std::string::npos) << online;
    } else {
      EXPECT_NE(online.find(c.field), std::string::npos) << online;
    }
  }
}

}  // namespace
}  // namespace mqtt
