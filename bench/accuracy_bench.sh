#!/usr/bin/env bash
# The counting accuracy benchmark: builds the service and the conveyor
# generator, renders conveyor scenes over a grid of detector box noise
# (centre wander 0-6 px, size breathing 0-8 %), belt speed (3-12 px per
# frame) and two chicken sizes (48 and 96 px), runs the real counter on each
# at TRACK_MATCH_THRESH 0.5 to 0.85, and prints the missed and extra chickens
# against the ground truth, per scene and summarised by box wobble and
# movement per frame as shares of the chicken's width. Takes a few minutes.
#
#   bench/accuracy_bench.sh                # the full grid (96 scenes x 8 settings)
#   bench/accuracy_bench.sh --quick        # 4 scenes, under a minute
#   bench/accuracy_bench.sh --help         # every option
#   bench/accuracy_bench.sh --real-camera  # clean and degraded scenes (noise, dropped
#                                          # frames, missed and false detections, flicker,
#                                          # slow frame rate) x sets of settings
#
# BUILD_DIR (default build/) is the build tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
for arg in "$@"; do
  if [[ "$arg" == "-h" || "$arg" == "--help" ]]; then
    exec python3 "$root/bench/accuracy_bench.py" --help
  fi
done
"$root/scripts/setup"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "${BENCH_BUILD_JOBS:-4}" --target counter conveyor >/dev/null
for arg in "$@"; do
  if [[ "$arg" == "--real-camera" ]]; then
    exec python3 "$root/bench/real_camera_bench.py" --root "$root" --build "$build_dir" "$@"
  fi
done
exec python3 "$root/bench/accuracy_bench.py" --root "$root" --build "$build_dir" "$@"
