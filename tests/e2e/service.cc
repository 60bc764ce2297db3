/*
 * Prepares end-to-end runs: it renders a conveyor video through a shell command, supplies the
 * baseline environment for the counter process and counts matching lines in captured output.
 */
#include "e2e/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace e2e {

// KORVEL_BIN_DIR must expand to a string literal, since the path is joined by literal
// concatenation.
std::string CounterBin() { return KORVEL_BIN_DIR "/counter"; }
std::string ConveyorBin() { return KORVEL_BIN_DIR "/conveyor"; }
std::string ModelPath() { return KORVEL_SOURCE_DIR "/tests/data/colour_markers.json"; }
std::string ServersDir() { return KORVEL_SOURCE_DIR "/tests/servers"; }

nlohmann::json Generate(const std::string& out, const std::vector<std::string>& args) {
  std::string command;
  for (const std::string& word : support::EmulatorCommand()) {
    command += "'" + word + "' ";
  }
  command += ConveyorBin() + " --out '" + out + "'";
  for (const std::string& a : args) {
    command += " '" + a + "'";
  }
  int status = 0;
  const std::string truth = Shell(command + " 2>/dev/null", &status);
  if (status != 0) {
    ADD_FAILURE() << "generator failed: " << command;
    // ADD_FAILURE doesn't stop the test, so the caller continues with a null value.
    return {};
  }
  // Malformed output yields a discarded value instead of an exception.
  return nlohmann::json::parse(truth, nullptr, false);
}

std::map<std::string, std::string> BaseEnv(const std::string& dir, const std::string& source) {
  // The crossing-log test expects +07:00 timestamps, which TZ provides.
  return {
      {"SOURCE", source},
      {"MODEL_PATH", ModelPath()},
      {"OUTPUT_DIR", dir},
      {"MIN_OBJECT_PER_BATCH", "1"},
      {"MIN_DURATION_PER_BATCH", "0"},
      {"IGNORE_BATCH_LABEL_TIMEOUT_SECONDS", "0"},
      {"LIVE_STREAM_FRAME_PATH", dir + "/live/live_frame.jpg"},
      {"RECONNECT_DELAY_SEC", "1"},
      // Recording must not depend on the free space of the machine's /tmp;
      // the retention tests set their own floor.
      {"RECORD_MIN_FREE_MB", "0"},
      {"TZ", "Asia/Jakarta"},
  };
}

int CountLines(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // The comparison adds 0 or 1, so a line holding needle twice counts once.
    n += line.find(needle) != std::string::npos;
  }
  return n;
}

}  // namespace e2e
