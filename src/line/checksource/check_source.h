// `counter check-source [SOURCE]`: a check of the camera for the installer,
// before the service runs and while it does.
//
// Opens the source (the configured SOURCE, or the one given) with the
// service's own settings (OPENCV_FFMPEG_CAPTURE_OPTIONS, the counting line,
// the direction), reads it for a few seconds and prints its codec, size and
// frame rate, the time to the first frame, the frames that came late or not
// at all, a sharpness and a brightness figure, saves one snapshot with the
// counting line as configured, and ends with a verdict line:
//
//   Verdict: good                                  exit status 0
//   Verdict: usable, with warnings: ...            exit status 1
//   Verdict: cannot read the source: ...           exit status 2
//   (a wrong option: the usage on standard error, exit status 64)
//
// A password in the URL is shown as "***". The check takes no lock and
// writes nothing of the service's (database, state file, live frame, the
// view guard's reference): beside a running service it is one more client
// of the camera, and only the snapshot file is written.
//
// Threads: Main on the main thread.
#pragma once

#include <string>
#include <vector>

namespace checksource {

// The exit statuses.
inline constexpr int kGood = 0;
inline constexpr int kWarnings = 1;
inline constexpr int kUnreadable = 2;
inline constexpr int kUsage = 64;

// Runs the check with the arguments after "check-source"; returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace checksource
