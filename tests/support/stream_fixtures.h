// Fixtures for the unit tests of the frame path (the stream source, the
// recorder, the outputs, the frame loop's parts): console capture, files
// and directories, small test videos, ffprobe and the local stream servers
// of tests/servers. Target stream_fixtures; included as
// "support/stream_fixtures.h".
//
// Linking it silences OpenCV's and FFmpeg's own log lines for the whole test
// binary, so that captured console text holds only the service's lines.
//
// Threads: a test's own thread; ConsoleCapture swaps the process's
// std::cout and std::cerr buffers while it lives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/free_port.h"

namespace support {

// Redirects std::cout and std::cerr into strings for its lifetime.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* oldOut_;
  std::streambuf* oldErr_;
};

// The lines of `text` without their line feeds. The test binary silences
// OpenCV's own logging, so captured console text holds only the service's.
std::vector<std::string> Lines(const std::string& text);

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// The names of the entries of a directory, sorted.
std::vector<std::string> FilesIn(const std::string& dir);

// The process's file-creation mask (read without changing it for good).
mode_t CurrentUmask();

// Writes a short H.264 test video (moving bar on grey) with OpenCV; the
// frames differ so that each one is really encoded. Returns false on failure.
bool WriteTestVideo(const std::string& path, int width, int height, double fps, int frames);

// What ffprobe reports for the first video stream of a file.
struct Probe {
  std::string codec;
  std::string tag;        // codec_tag_string, such as "avc1"
  std::string rate;       // r_frame_rate, such as "15/1"
  std::string container;  // format_name, such as "mov,mp4,m4a,3gp,3g2,mj2"
  int width = 0;
  int height = 0;
  int64_t frames = 0;   // decoded frames (-count_frames)
  double startSec = 0;  // start_time: when the first frame is shown
};
std::optional<Probe> ProbeVideo(const std::string& path);

// A child process in its own process group, stopped (SIGTERM to the group,
// then SIGKILL) and reaped on destruction.
class ServerProcess {
 public:
  // Starts argv[0] with argv and waits up to `timeout` for a stdout line
  // beginning with "READY "; url() is the rest of that line. ready() is
  // false when the child ended or stayed silent.
  ServerProcess(const std::vector<std::string>& argv, std::chrono::seconds timeout);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return !url_.empty(); }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string url_;
};

// Path of a file in the source tree, such as "tests/servers/rtsp_server.py".
std::string SourcePath(const std::string& relative);

}  // namespace support
