/*
 * Builds shell commands and child processes for the end-to-end tests and reads their text output.
 * Generate runs the conveyor generator to completion and turns its standard output into JSON,
 * while StartHttpStream hands back a running server the caller owns. BaseEnv returns a fresh map,
 * so a test overrides entries by key before starting the counter.
 */
#include "e2e/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace e2e {

std::string CounterBin() { return KORVEL_BIN_DIR "/counter"; }
std::string ConveyorBin() { return KORVEL_BIN_DIR "/conveyor"; }
std::string ModelPath() { return KORVEL_SOURCE_DIR "/tests/data/colour_markers.json"; }
std::string ServersDir() { return KORVEL_SOURCE_DIR "/tests/servers"; }

nlohmann::json Generate(const std::string& out, const std::vector<std::string>& args) {
  std::string command;
  // Each word is wrapped in single quotes for the shell, so no word may itself contain one.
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
    // ADD_FAILURE does not stop the test: the caller carries on with a null JSON, on which
    // contains() is false.
    ADD_FAILURE() << "generator failed: " << command;
    return {};
  }
  // With exceptions off, malformed output gives a discarded value instead of throwing.
  return nlohmann::json::parse(truth, nullptr, false);
}

std::map<std::string, std::string> BaseEnv(const std::string& dir, const std::string& source) {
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
    // Adds 0 or 1, so a line holding needle twice counts once.
    n += line.find(needle) != std::string::npos;
  }
  return n;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(every);
  }
  // One last ask catches a condition met during the final sleep; a zero timeout still asks once.
  return done();
}

std::unique_ptr<Process> StartHttpStream(const std::string& video, int port,
                                         const std::string& cwd) {
  auto server = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/python3", ServersDir() + "/http_ts_server.py", "--port",
                               std::to_string(port), video},
      std::map<std::string, std::string>{}, cwd);
  if (!server->WaitForStdout("READY", std::chrono::seconds(60))) {
    ADD_FAILURE() << "the stream server did not start: " << server->Stderr();
    return nullptr;
  }
  return server;
}

}  // namespace e2e
