// korvel-plant's settings: read by the shared loader, and listed with their
// defaults in docs/plant.md.
#include "plant/plant/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace plant {
namespace {

using Env = std::map<std::string, std::string>;

// Covers an empty value falling back to its default, a value kept exactly as given, and the order
// of the two time zone variables.
TEST(PlantSettingsTest, DefaultsAndValuesAsTheyStand) {
  const Settings empty = LoadFrom(settings::LookupIn({{"PLANT_MQTT_ROOT", ""}}));
  EXPECT_EQ(empty.dbURL, "");
  EXPECT_EQ(empty.mqttURL, kDefaultMqttURL);
  EXPECT_EQ(empty.mqttRoot, kDefaultMqttRoot);
  EXPECT_EQ(empty.mqttClientID, kDefaultClientID);
  EXPECT_EQ(empty.httpListen, kDefaultHTTPListen);
  EXPECT_EQ(empty.timeZone, "");
  // The blanks around the URL must survive, which shows that nothing is trimmed. TZ alone is
  // enough to set the time zone here.
  const Settings set = LoadFrom(settings::LookupIn(
      {{"PLANT_DB_URL", " postgresql://x "}, {"PLANT_HTTP_TOKEN", "t"}, {"TZ", "Europe/Berlin"}}));
  EXPECT_EQ(set.dbURL, " postgresql://x ");
  EXPECT_EQ(set.httpToken, "t");
  EXPECT_EQ(set.timeZone, "Europe/Berlin");
  EXPECT_EQ(
      LoadFrom(settings::LookupIn({{"TZ", "Europe/Berlin"}, {"PLANT_TIME_ZONE", "Asia/Jakarta"}}))
          .timeZone,
      "Asia/Jakarta");
}

// The rows "| `PLANT_…` | default | meaning |" of docs/plant.md.
std::map<std::string, std::string> referenceTable() {
  // A file that cannot be opened yields no lines, so the map stays empty and the caller's first
  // assertion reports it.
  std::ifstream file(KORVEL_SOURCE_DIR "/docs/plant.md");
  std::map<std::string, std::string> rows;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with("| `PLANT_")) {
      continue;
    }
    // Offset 3 skips the opening "| `", so this finds the closing backtick. In "| `PLANT_X` | `a`
    // | m |" nameEnd is 10, cellStart 13 and cellEnd 17; the cell " `a`" then becomes "a".
    const size_t nameEnd = line.find('`', 3);
    const size_t cellStart = line.find('|', nameEnd) + 1;
    const size_t cellEnd = line.find(" |", cellStart + 1);
    std::string cell = line.substr(cellStart, cellEnd - cellStart);
    std::erase(cell, '`');
    // For a blank cell the search gives npos, and the erase empties the string.
    cell.erase(0, cell.find_first_not_of(' '));
    rows[line.substr(3, nameEnd - 3)] = cell;
  }
  return rows;
}

TEST(PlantSettingsTest, TheReferenceTableListsEverySettingWithItsDefault) {
  const std::map<std::string, std::string> table = referenceTable();
  ASSERT_FALSE(table.empty());
  std::set<std::string> declared;
  for (const settings::Declaration* d : Declarations()) {
    declared.insert(std::string(d->name));
    const auto row = table.find(std::string(d->name));
    // Must stop the test here, because the next line dereferences the row.
    ASSERT_NE(row, table.end()) << d->name << " is declared but not in docs/plant.md";
    EXPECT_EQ(row->second, d->defaultText) << d->name;
  }
  // The other direction: catches a row whose setting is no longer declared.
  for (const auto& [name, value] : table) {
    EXPECT_TRUE(declared.count(name)) << name << " is in docs/plant.md but not declared";
  }
}

}  // namespace
}  // namespace plant
