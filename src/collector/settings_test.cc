// The collector's settings: defaults completed, bad values refused with the
// console's reason.
#include "collector/settings.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

// One trailing slash on the root and a port other than the default show that both reach the result
// correctly: "korvel/" must give filters with a single slash after "korvel". The filter order is
// part of what is compared.
TEST(CollectorSettings, FiltersUnderTheRootAndTheShareGroup) {
  auto s = MakeSettings("", "mqtt://broker.plant:1884", "korvel/", "plant-a", "plant");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->mqtt.host, "broker.plant");
  EXPECT_EQ(s->mqtt.port, 1884);
  EXPECT_EQ(s->root, "korvel");
  EXPECT_EQ(s->mqtt.clientID, "plant-a");
  EXPECT_EQ(s->mqtt.filters,
            (std::vector<std::string>{
                "$share/plant/korvel/+/batch/closed", "$share/plant/korvel/+/day",
                "$share/plant/korvel/+/batch/open", "$share/plant/korvel/+/status"}));
  // An empty group must drop the whole "$share/" prefix, not leave an empty share name.
  EXPECT_EQ(TopicFilters("korvel", "")[0], "korvel/+/batch/closed");
}

TEST(CollectorSettings, RefusesWhatCannotWork) {
  struct Case {
    const char* name;
    std::string url, root, group;
    const char* message;
  };
  // Each case spoils one value and leaves the others valid, so the message can only come from the
  // check under test. The root "//" is expected back untrimmed, since messages quote the input and
  // not the shortened form.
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
    auto s = MakeSettings("", c.url, c.root, "korvel-plant", c.group);
    // A case that is wrongly accepted ends the test here, because there is no error to read; the
    // trace names the case.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
  }
}

}  // namespace
}  // namespace collector
