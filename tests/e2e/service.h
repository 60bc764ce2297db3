// Shared pieces of the end-to-end tests: where the built programs are, a
// generated conveyor video with its ground truth, a run of the real counter
// with an environment, and SQL reads of the database it wrote.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/db_query.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/testing.h"

namespace e2e {

// The child processes and file reads of every end-to-end test.
using support::Process;
using support::ReadFile;
using support::Shell;

// Paths of the built service, the generator, the colour-marker model and
// the test servers (fixed at build time).
std::string CounterBin();
std::string ConveyorBin();
std::string ModelPath();
std::string ServersDir();

// Renders a conveyor video with the generator; returns its ground truth.
// Aborts the test (ADD_FAILURE) when the generator fails.
nlohmann::json Generate(const std::string& out, const std::vector<std::string>& args);

// The settings every test run starts from: outputs in dir, the demo model,
// batches stored whatever their size and length, no cutting-board cooldown,
// no free-space floor for recordings.
std::map<std::string, std::string> BaseEnv(const std::string& dir, const std::string& source);

// Plain SQL on the service's database file (tests/support/db_query.h).
using support::Query;
using support::TryQuery;

// Lines of text that contain needle.
int CountLines(const std::string& text, const std::string& needle);

// Asks `done` every `every` until it holds or `timeout` has passed; its
// last answer.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(20));

// The video served as a live, looping HTTP MPEG-TS stream on port
// (tests/servers/http_ts_server.py, run in cwd); null, with the test failed,
// when the server did not start listening.
std::unique_ptr<Process> StartHttpStream(const std::string& video, int port,
                                         const std::string& cwd);

using support::FreePort;

}  // namespace e2e
