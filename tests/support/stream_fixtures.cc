/*
 * Gives video tests their console capture, file helpers, generated clips and server children.
 * WriteTestVideo makes a clip through OpenCV, and ProbeVideo has ffprobe decode a file and turns
 * its JSON into a Probe. ServerProcess starts a program, blocks until it announces its URL, and
 * keeps the pipe and the process group until destruction. Console buffers, the umask and the
 * logging settings belong to the whole process, so a change to them reaches every thread.
 */
#include "support/stream_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

namespace support {
namespace {

// OpenCV logs failed opens to std::cerr itself, and FFmpeg to the standard
// error stream; the tests compare the service's own console lines exactly
// and make hundreds of failed attempts, so both libraries are silenced.
const bool kQuietLibraries = [] {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // The last argument, 0, keeps a level already set in the environment, so FFmpeg's log can be
  // turned on for a run without a rebuild.
  setenv("OPENCV_FFMPEG_LOGLEVEL", "0", 0);  // panics only
  return true;
}();

}  // namespace

ConsoleCapture::ConsoleCapture()
    : oldOut_(std::cout.rdbuf(out_.rdbuf())), oldErr_(std::cerr.rdbuf(err_.rdbuf())) {}

// The old buffers go back before out_ and err_ are destroyed; otherwise the next print would use a
// dead buffer. Nested captures must end in reverse order.
ConsoleCapture::~ConsoleCapture() {
  std::cout.rdbuf(oldOut_);
  std::cerr.rdbuf(oldErr_);
}

// The last line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  // With an error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t CurrentUmask() {
  // umask() tells the old mask only by installing a new one, so 0 is set for a moment and the next
  // call puts the old mask back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool WriteTestVideo(const std::string& path, int width, int height, double fps, int frames) {
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), fps,
                         cv::Size(width, height), true);
  if (!writer.isOpened()) {
    return false;
  }
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar(70, 70, 70));
    // The bar moves 7 pixels a frame and wraps: at width 320, frame 45 starts at 315 and frame 46
    // at 322 % 320 = 2. What passes the right edge is clipped.
    const int x = (i * 7) % width;
    cv::rectangle(frame, cv::Rect(x, height / 4, width / 8, height / 2), cv::Scalar(60, 185, 235),
                  cv::FILLED);
    writer.write(frame);
  }
  // Finishes the file before returning, so the caller can open it at once.
  writer.release();
  return true;
}

std::optional<Probe> ProbeVideo(const std::string& path) {
  const std::string cmd =
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=codec_name,codec_tag_string,width,height,r_frame_rate,nb_read_frames,start_time:"
      "format=format_"
      "name "
      "-of json '" +
      path + "' 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  // Covers a missing ffprobe too, for which the shell exits with 127.
  if (pclose(pipe) != 0) {
    return std::nullopt;
  }
  const auto json = nlohmann::json::parse(output, nullptr, false);
  if (json.is_discarded() || !json.contains("streams") || json["streams"].empty()) {
    return std::nullopt;
  }
  const auto& stream = json["streams"][0];
  Probe probe;
  probe.codec = stream.value("codec_name", "");
  probe.tag = stream.value("codec_tag_string", "");
  probe.rate = stream.value("r_frame_rate", "");
  if (json.contains("format")) {
    probe.container = json["format"].value("format_name", "");
  }
  probe.width = stream.value("width", 0);
  probe.height = stream.value("height", 0);
  // ffprobe writes these two numbers as JSON strings, unlike width and height, hence the
  // conversions.
  probe.frames = std::stoll(stream.value("nb_read_frames", "0"));
  probe.startSec = std::stod(stream.value("start_time", "0"));
  return probe;
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls may follow it in a process with threads.
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  int pipeFds[2];
  // An empty argv leaves just the null pointer, so the size is 1. After this return pid_ and
  // stdoutFd_ are still -1: ready() is false and the destructor has nothing to do.
  if (args.size() < 2 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return;
  }
  // Parent and child both call setpgid, so the group exists whichever runs first. dup2 clears
  // close-on-exec on the copy, so only standard output survives the exec.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  stdoutFd_ = pipeFds[0];
  if (pid_ < 0) {
    return;
  }
  ::setpgid(pid_, pid_);

  // Read the child's output until its READY line, the deadline or its end.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Holds an unfinished line between reads: "REA" and then "DY abc\n" still give the URL "abc".
  std::string pending;
  while (url_.empty()) {
    // Recomputed on each pass, so a server that prints many other lines cannot stretch the total
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{stdoutFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(stdoutFd_, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t eol; url_.empty() && (eol = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line.starts_with("READY ")) {
        url_ = line.substr(6);
      }
    }
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    // 100 checks 20 ms apart give the child about 2 seconds to end after SIGTERM. Once it is
    // reaped, pid_ becomes -1 and the SIGKILL below is skipped.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (stdoutFd_ >= 0) {
    ::close(stdoutFd_);
  }
}

std::string SourcePath(const std::string& relative) {
  return std::string(KORVEL_SOURCE_DIR) + "/" + relative;
}

}  // namespace support
