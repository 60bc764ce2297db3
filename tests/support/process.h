// Child processes for the tests (the built service, the test servers, a
// broker, the browser checks): started with a given environment, their
// standard output and error captured to files, signals on demand and a
// bounded wait; and a shell command's output, and a whole file, as text.
//
// A Process object belongs to the thread that uses it; several objects may
// live on several threads. Starting one is safe while the test has other
// threads: the child runs only async-signal-safe calls before exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

class Process {
 public:
  // Starts argv[0] with exactly the given environment (plus PATH and TZ of
  // the test process when not given). Output goes to files in workDir. A
  // program of this build starts through the cross build's emulator, if any
  // (support::EmulatorCommand); signals then go to the emulator,
  // which passes them on to the program.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& workDir);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The child's process id (for reading /proc; signals go through Signal).
  pid_t Pid() const { return pid_; }

  void Signal(int sig);
  // Signals the child's whole process group (the child leads its own group).
  void SignalGroup(int sig);
  // Waits up to timeout; the exit status, or nullopt when it still runs.
  // A child ended by a signal gives 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains text; false on timeout or exit.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// Runs a command line through /bin/sh and returns its standard output; the
// exit status in *status when given.
std::string Shell(const std::string& command, int* status = nullptr);

// Reads a whole file; empty when it does not exist.
std::string ReadFile(const std::string& path);

}  // namespace support
