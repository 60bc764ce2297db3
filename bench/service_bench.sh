#!/usr/bin/env bash
# The service benchmark: builds the service with the benchmark helpers,
# renders 720p and 1080p conveyor videos with the demo generator, runs the
# real counter on them with the colour-marker model (outputs off; crossing
# log; live frame; everything including recording, once per recorder
# preset) and, on the same files, the limits: a cv::VideoCapture loop that
# only decodes, and one ffmpeg graph per preset that produces the same
# outputs (the H.264 file at the recorder's settings and a JPEG of every 2nd
# frame). Prints frames per second, CPU time per frame and per thread, peak
# resident memory, the ratios to the limits and the frame loop's time per
# stage. Takes a few minutes.
#
#   bench/service_bench.sh                 # default: 3 rounds, all cores
#   bench/service_bench.sh --sizes 1080p --cpus 2,3   # the board-like run
#   bench/service_bench.sh --one-core      # everything under taskset -c 0
#   bench/service_bench.sh --long 20       # + a 20-minute run, memory sampled
#   bench/service_bench.sh --viewers 5 --viewers-only --sizes 1080p
#                                          # everything on, with and without 5 web live viewers
#   bench/service_bench.sh --help          # every option
#
# BUILD_DIR (default build/) is the build tree; BENCH_DIR (default
# BUILD_DIR/service-bench) keeps the videos between runs and the outputs of
# the last one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
for arg in "$@"; do
  if [[ "$arg" == "-h" || "$arg" == "--help" ]]; then
    exec python3 "$root/bench/service_bench.py" --help
  fi
done
"$root/scripts/setup"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j "${BENCH_BUILD_JOBS:-4}" \
  --target counter counter_stages decode_only conveyor >/dev/null
exec python3 "$root/bench/service_bench.py" --root "$root" --build "$build_dir" "$@"
