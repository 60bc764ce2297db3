#!/usr/bin/env bash
# Counts on the board and on a PC agree: the ARM64 build of the counter
# (under qemu-user) and this machine's build run on the same frames must
# store the same batches, log the same crossings (frame and track id of each
# counted chicken) and print the same count lines.
#
#   tests/cross/test_counts_agree.sh
#
# Builds what is missing (scripts/build into build/, scripts/cross-build into
# build-arm64/; BUILD_DIR is ignored). The conveyor videos come from the
# generator and are stored losslessly as BGR (FFV1), so that both builds
# decode the very same pixels: an H.264 file's colour conversion in FFmpeg
# differs by a few levels between x86-64 and ARM64, which this test leaves
# out on purpose; from the frame on, everything must be the same.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
native_dir=$root/build
arm64_dir=$root/build-arm64
unset BUILD_DIR

# shellcheck source=../check.sh
source "$root/tests/check.sh"

build_or_fail() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "counts-agree: build failed: $* (log: $log)" >&2
    exit 1
  fi
}

mkdir -p "$native_dir" "$arm64_dir"
build_or_fail "$native_dir/counts-agree-build.log" "$root/scripts/build"
build_or_fail "$arm64_dir/counts-agree-build.log" "$root/scripts/cross-build"
sysroot=$("$root/scripts/cross-build" sysroot | tail -n 1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_counter NAME VIDEO ENV... -- COMMAND...: one run of the counter with its
# outputs in $work/NAME.
run_counter() {
  local name=$1 video=$2
  shift 2
  local settings=()
  while [[ $1 != -- ]]; do
    settings+=("$1")
    shift
  done
  shift
  local out=$work/$name
  mkdir -p "$out"
  (cd "$out" && env -i PATH=/usr/bin:/bin TZ=Asia/Jakarta SOURCE="$video" \
    MODEL_PATH="$root/tests/data/colour_markers.json" OUTPUT_DIR="$out" \
    LIVE_STREAM_FRAME_PATH="$out/live/live_frame.jpg" MIN_OBJECT_PER_BATCH=1 \
    MIN_DURATION_PER_BATCH=0 IGNORE_BATCH_LABEL_TIMEOUT_SECONDS=0 EXPORT_CSV=true \
    "${settings[@]}" timeout 600 "$@" >"$out/stdout.txt" 2>"$out/stderr.txt")
  echo $? >"$out/status"
}

# What a run leaves that must be the same on both machines.
stored_batches() { sqlite3 "$1/korvel_counter.db" 'SELECT batch_number, count FROM batches ORDER BY id'; }
daily_totals() { sqlite3 "$1/korvel_counter.db" 'SELECT total_count, total_batches FROM daily_summaries'; }
crossings() { cut -d, -f1,2,4 "$1/batch_crossings.csv"; } # batch, frame, chicken_id (not the wall clock)
count_lines() { grep -E 'Counted ayam|Batch closed by' "$1/stdout.txt" | sed 's/^\[[^]]*\] //'; }
same() { diff <("$1" "$2") <("$1" "$3"); }

# name | generator arguments | counter settings
cases=(
  "mixed, jitter|--scenario mixed --size 640x360 --batches 3|CROSS_DIRECTION=rtl TRACK_MATCH_THRESH=0.75"
  "back and forth, both ways|--scenario backforth --size 640x360 --direction ltr|CROSS_DIRECTION=both"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name generator settings <<<"$entry"
  slug=${name//[^a-z]/_}
  read -r -a generator_args <<<"$generator"
  read -r -a setting_args <<<"$settings"
  "$native_dir/bin/conveyor" --out "$work/$slug.mp4" "${generator_args[@]}" >"$work/$slug.json"
  ffmpeg -v error -y -i "$work/$slug.mp4" -c:v ffv1 -pix_fmt bgr0 "$work/$slug.mkv"
  direction=$(sed -n 's/.*CROSS_DIRECTION=\([a-z]*\).*/\1/p' <<<"$settings")
  truth=$(python3 -c 'import json, sys; t = json.load(open(sys.argv[1])); print(t["total"]["crossed"][sys.argv[2]])' \
    "$work/$slug.json" "$direction")

  start=$SECONDS
  run_counter "$slug-native" "$work/$slug.mkv" "${setting_args[@]}" -- "$native_dir/bin/counter" &
  run_counter "$slug-arm64" "$work/$slug.mkv" "${setting_args[@]}" -- \
    qemu-aarch64-static -L "$sysroot" "$arm64_dir/bin/counter" &
  wait
  echo "counts-agree: $name: both runs took $((SECONDS - start)) s"
  a=$work/$slug-native
  b=$work/$slug-arm64
  check "$name: both runs end with status 0" test "$(cat "$a/status") $(cat "$b/status")" = "0 0"
  check "$name: x86-64 counts the ground truth ($truth)" test "$(daily_totals "$a" | cut -d'|' -f1)" = "$truth"
  check "$name: same stored batches" same stored_batches "$a" "$b"
  check "$name: same daily totals" same daily_totals "$a" "$b"
  check "$name: same crossings (batch, frame, track id)" same crossings "$a" "$b"
  check "$name: same count lines" same count_lines "$a" "$b"
done

check_summary counts-agree
