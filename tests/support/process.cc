/*
 * Runs a child in its own process group, follows it through its output files and exit status, and
 * ends it with the object. The constructor builds the argument and environment arrays, forks and
 * execs; Stdout and Stderr reread the files while the child may still be writing. Wait alone fills
 * status_; from then on Signal, SignalGroup and the destructor leave the pid alone, since the
 * number of a reaped child can be given to another process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/testing.h"

namespace support {

namespace {
// A program of this build runs through the emulator when the tests of a
// cross build run on another architecture; other programs run as they are.
std::vector<std::string> commandLine(const std::vector<std::string>& argv) {
  // The slash after the directory keeps a sibling directory whose name merely begins the same from
  // matching.
  if (argv.empty() || !argv[0].starts_with(KORVEL_BIN_DIR "/")) {
    return argv;
  }
  std::vector<std::string> words = support::EmulatorCommand();
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

// Follows the shell's convention, so one number covers both endings: exit(3) gives 3, SIGKILL (9)
// gives 128 + 9 = 137.
int exitCode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}
}  // namespace

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& workDir) {
  // Shared by all objects, so children with the same workDir get different files, even when
  // started from several threads.
  static std::atomic<int> serial = 0;
  const int n = ++serial;
  outPath_ = workDir + "/stdout." + std::to_string(n) + ".txt";
  errPath_ = workDir + "/stderr." + std::to_string(n) + ".txt";

  std::map<std::string, std::string> fullEnv = env;
  for (const char* inherited :
       {"PATH", "TZ", "HOME", "LD_LIBRARY_PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // A value given by the caller wins over the inherited one.
    if (const char* value = std::getenv(inherited); value != nullptr && !fullEnv.count(inherited)) {
      fullEnv[inherited] = value;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : fullEnv) {
    envStrings.push_back(name + "=" + value);
  }

  // Everything the child needs is made before fork: another thread of the
  // test may hold the allocator's lock at that moment.
  const std::vector<std::string> command = commandLine(argv);
  // These arrays only point into the strings of command and envStrings, so neither vector may
  // change before execve has run.
  std::vector<char*> args, envp;
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers copied
    // from the test process; Wait then reports 127.
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGCONT);
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) {
    kill(pid_, sig);
  }
}

void Process::SignalGroup(int sig) {
  if (pid_ > 0 && !status_) {
    kill(-pid_, sig);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is tested after waitpid, so a timeout of 0 still makes one check. A status
  // already stored is returned at once.
  while (!status_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = exitCode(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string Process::Stdout() const { return ReadFile(outPath_); }
std::string Process::Stderr() const { return ReadFile(errPath_); }

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos) {
      return true;
    }
    if (Wait(std::chrono::milliseconds(0))) {
      // The child may have written the text between the read above and its exit, so the finished
      // file is searched once more.
      return Stdout().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string Shell(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  const int rc = pclose(pipe);
  // Unlike exitCode, this gives -1 for a shell ended by a signal, the same value as for a failed
  // popen.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

}  // namespace support
