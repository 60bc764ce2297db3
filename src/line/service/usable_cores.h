// The cores this process may run on, for every library that sizes its
// threads by the number of online cores.
//
// OpenCV 4.6's FFmpeg capture starts one video decoder thread per online core
// of the machine (sysconf(_SC_NPROCESSORS_ONLN)), whatever the process's CPU
// affinity: a service pinned to 2 cores of a 15-core machine (taskset,
// systemd's CPUAffinity=, a container's cpuset) ran 15 frame threads, each
// holding 1080p frames in flight (about 95 MiB more than 2 threads at 1080p),
// and fought its own encoder for the 2 cores. FFmpeg's own count
// (av_cpu_count) and x264's already follow the affinity. This module makes
// sysconf(_SC_NPROCESSORS_ONLN) answer the affinity's count for the whole
// process (the binary defines sysconf and passes every other name on to
// glibc), so the decoder runs as many threads as ffmpeg's would.
//
// Threads: any.
#pragma once

namespace service {

// The number of cores in the calling thread's CPU affinity (at least 1),
// which is what sysconf(_SC_NPROCESSORS_ONLN) answers in this process.
[[nodiscard]] int UsableCores();

}  // namespace service
