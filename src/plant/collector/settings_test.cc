// The collector's settings: defaults completed, bad values refused with the
// console's reason.
#include "plant/collector/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/testing.h"

namespace collector {
namespace {

// The root is given with a trailing slash and is expected without it, both in the setting and
// inside the filters. The filters are compared as a whole list, so their order counts too.
TEST(CollectorSettings, FiltersUnderTheRootAndTheShareGroup) {
  auto s = MakeSettings("", "mqtt://broker.plant:1884", "korvel/", "plant-a", "plant", {});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->mqtt.host, "broker.plant");
  EXPECT_EQ(s->mqtt.port, 1884);
  EXPECT_EQ(s->root, "korvel");
  EXPECT_EQ(s->mqtt.clientID, "plant-a");
  EXPECT_EQ(s->mqtt.filters,
            (std::vector<std::string>{
                "$share/plant/korvel/+/batch/closed", "$share/plant/korvel/+/batch/verified",
                "$share/plant/korvel/+/day", "$share/plant/korvel/+/batch/open",
                "$share/plant/korvel/+/status"}));
  // Without a group the filter starts directly with the root, with no leading slash or $share.
  EXPECT_EQ(TopicFilters("korvel", "")[0], "korvel/+/batch/closed");
  EXPECT_EQ(s->mqtt.username, "");
  EXPECT_EQ(s->mqtt.password, "");
}

// Each row has one bad setting among good ones, and the credentials stay empty, so the message can
// only come from that setting. The root of slashes is quoted as given and not in its trimmed,
// empty form.
TEST(CollectorSettings, RefusesWhatCannotWork) {
  struct Case {
    const char* name;
    std::string url, root, group;
    const char* message;
  };
  const Case cases[] = {
      {"another scheme", "http://broker", "korvel", "",
       "PLANT_MQTT_URL \"http://broker\" is not mqtt://host[:port]"},
      {"TLS", "mqtts://broker", "korvel", "",
       "PLANT_MQTT_URL \"mqtts://broker\" is not mqtt://host[:port]"},
      {"a bad port", "mqtt://broker:0", "korvel", "",
       "PLANT_MQTT_URL \"mqtt://broker:0\" is not mqtt://host[:port]"},
      {"a wildcard root", "mqtt://broker", "korvel/#", "",
       "PLANT_MQTT_ROOT \"korvel/#\" is not a topic root"},
      {"a root of slashes", "mqtt://broker", "//", "",
       "PLANT_MQTT_ROOT \"//\" is not a topic root"},
      {"a group with a level", "mqtt://broker", "korvel", "a/b",
       "PLANT_MQTT_SHARE_GROUP \"a/b\" is not a share name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeSettings("", c.url, c.root, "korvel-plant", c.group, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
  }
}

// The credentials as the three settings give them ("": unset).
CredentialSettings given(const std::string& username, const std::string& password,
                         const std::string& passwordFile) {
  return CredentialSettings{
      .username = username, .password = password, .passwordFile = passwordFile};
}

// The rows follow a password from its source to what is sent: the file before the value, and
// exactly one line end removed, either LF or CR LF. The setting named for a refusal by the broker
// has to follow the same choice.
TEST(CollectorSettings, CredentialsByTheCountersRules) {
  support::TempDir dir;
  // Writes a file and returns its path, so a row can create its file in place. The stream is a
  // temporary that is closed at the end of its statement, so the content is on disk before the
  // path is used. Binary mode keeps CR LF exactly as written.
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir.File(name), std::ios::binary) << content;
    return dir.File(name);
  };
  struct Case {
    const char* name;
    CredentialSettings credentials;
    std::string username, password;  // sent in CONNECT
    const char* passwordSetting;     // named when the broker refuses
  };
  // The file with two line ends keeps one: "s3cret\n\n" is sent as "s3cret\n". The empty file
  // gives no password even though "from-env" is set, and passwordSetting still names the file.
  const Case cases[] = {
      {"none", {}, "", "", "PLANT_MQTT_PASSWORD"},
      {"a user name alone", given("plant", "", ""), "plant", "", "PLANT_MQTT_PASSWORD"},
      {"user name and password", given("plant", "pa ss#1", ""), "plant", "pa ss#1",
       "PLANT_MQTT_PASSWORD"},
      {"the file wins over the value", given("plant", "from-env", write("wins", "from-file")),
       "plant", "from-file", "PLANT_MQTT_PASSWORD_FILE"},
      {"one line end dropped", given("plant", "", write("lf", "s3cret\n")), "plant", "s3cret",
       "PLANT_MQTT_PASSWORD_FILE"},
      {"a CR LF line end dropped", given("plant", "", write("crlf", "s3cret\r\n")), "plant",
       "s3cret", "PLANT_MQTT_PASSWORD_FILE"},
      {"only the last line end dropped", given("plant", "", write("two", "s3cret\n\n")), "plant",
       "s3cret\n", "PLANT_MQTT_PASSWORD_FILE"},
      {"an empty file: no password", given("plant", "from-env", write("empty", "")), "plant", "",
       "PLANT_MQTT_PASSWORD_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files are read here and not when the table is built, so the temporary directory has to
    // live until the loop ends.
    auto s = MakeSettings("", "mqtt://broker", "korvel", "korvel-plant", "", c.credentials);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->mqtt.username, c.username);
    EXPECT_EQ(s->mqtt.password, c.password);
    EXPECT_EQ(s->passwordSetting, c.passwordSetting);
  }
}

// Covers credentials that fail before any connection is tried: a password without a user name, a
// file that cannot be read, and texts one byte over the 65535 that a two-byte length can state.
TEST(CollectorSettings, RefusesCredentialsThatCannotWork) {
  support::TempDir dir;
  // The content contains the word "secret", as the given passwords of the other rows do, so that
  // the search in the loop would find a leaked one.
  std::ofstream(dir.File("password")) << "file-secret\n";
  struct Case {
    const char* name;
    CredentialSettings credentials;
    std::string message;
  };
  // The file without a user name is readable, yet the row expects the missing user name as the
  // reason, because that check comes before the file is opened. The unreadable path also has a
  // password beside it, which must not be used in its place.
  const Case cases[] = {
      {"a password without a user name", given("", "env-secret", ""),
       "PLANT_MQTT_PASSWORD is set without PLANT_MQTT_USERNAME (MQTT 3.1.1 sends a password "
       "only with a user name)"},
      {"a password file without a user name", given("", "", dir.File("password")),
       "PLANT_MQTT_PASSWORD_FILE is set without PLANT_MQTT_USERNAME (MQTT 3.1.1 sends a "
       "password only with a user name)"},
      {"a missing password file", given("plant", "env-secret", dir.File("missing")),
       "cannot read PLANT_MQTT_PASSWORD_FILE " + dir.File("missing") +
           ": No such file or directory"},
      {"a directory for a password file", given("plant", "", dir.path().string()),
       "cannot read PLANT_MQTT_PASSWORD_FILE " + dir.path().string() + ": Is a directory"},
      {"a user name too long for MQTT", given(std::string(65536, 'u'), "", ""),
       "PLANT_MQTT_USERNAME is longer than 65535 bytes"},
      {"a password too long for MQTT", given("plant", std::string(65536, 'p'), ""),
       "the password of PLANT_MQTT_PASSWORD is longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeSettings("", "mqtt://broker", "korvel", "korvel-plant", "", c.credentials);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
    // The search works because "env-secret" and "file-secret" share this word; the message may
    // name the setting and the path but not the content.
    EXPECT_EQ(s.error().message.find("secret"), std::string::npos) << "no password in the line";
  }
}

}  // namespace
}  // namespace collector
