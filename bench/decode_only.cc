// The decode-only limit of the service's input: opens a video file the way
// the stream source does (OpenCV's FFmpeg back end, a one-frame buffer) and
// reads every frame into one reused BGR buffer, doing nothing else. Its
// decoder runs as many threads as the service's (one per core of the
// process's CPU affinity, line/service/usable_cores.h), so the limit is that
// of the same decoder on the same cores.
//
//   decode_only FILE
//
// Prints "frames=<n> seconds=<loop wall time> fps=<n / seconds>" on standard
// output; exit status 1 when the file cannot be opened. Run it under
// /usr/bin/time (or taskset) to get its CPU time and memory.
#include <chrono>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include "line/service/usable_cores.h"

int main(int argc, char** argv) {
  (void)service::UsableCores();  // links the service's sysconf
  if (argc != 2) {
    std::fprintf(stderr, "usage: decode_only FILE\n");
    return 2;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  try {
    cv::VideoCapture capture;
    if (!capture.open(argv[1], cv::CAP_FFMPEG) || !capture.isOpened()) {
      std::fprintf(stderr, "cannot open %s\n", argv[1]);
      return 1;
    }
    capture.set(cv::CAP_PROP_BUFFERSIZE, 1);
    cv::Mat frame;
    long long frames = 0;
    const auto start = std::chrono::steady_clock::now();
    while (capture.read(frame) && !frame.empty()) {
      ++frames;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("frames=%lld seconds=%.3f fps=%.1f\n", frames, seconds,
                seconds > 0 ? static_cast<double>(frames) / seconds : 0.0);
  } catch (const cv::Exception& e) {
    std::fprintf(stderr, "decode_only: %s\n", e.what());
    return 1;
  }
  return 0;
}
