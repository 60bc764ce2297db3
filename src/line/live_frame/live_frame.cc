#include "line/live_frame/live_frame.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <string_view>
#include <vector>

#include "line/console/io_util.h"
#include "line/live_frame/jpeg_encode.h"

namespace outputs {
namespace {

// Writes the bytes to a new file at `path`; false on any failure.
bool writeFile(const std::string& path, const std::vector<uchar>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  const bool written =
      writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
          .has_value();
  const bool closed = ::close(fd) == 0;
  return written && closed;
}

}  // namespace

void writeLiveFrame(const cv::Mat& frame, const std::string& path) {
  // The encoding goes into a buffer kept per thread: the publisher writes
  // frame after frame.
  thread_local std::vector<uchar> encoded;
  writeLiveFrame(frame, path, encoded);
}

void writeLiveFrame(const cv::Mat& frame, const std::string& path, std::vector<uchar>& encoded) {
  // Step 1: the directory; a failure shows as a failed write below.
  (void)makeDirs(parentDir(path));

  // Step 2: encode the whole frame with OpenCV's default JPEG settings.
  // BGR frames, the only kind the loop draws, go to libjpeg-turbo directly;
  // the bytes are the same as cv::imencode's, for less work.
  if (frame.type() == CV_8UC3) {
    if (!EncodeJpegBGR(frame, encoded)) {
      encoded.clear();
      return;
    }
  } else {
    try {
      if (!cv::imencode(".jpg", frame, encoded)) {
        encoded.clear();
        return;
      }
    } catch (const cv::Exception&) {
      encoded.clear();
      return;
    }
  }

  // Step 3: write beside the target, then replace it in one rename.
  const std::string temporary = path + ".tmp";
  if (!writeFile(temporary, encoded) || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

}  // namespace outputs
