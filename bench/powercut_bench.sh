#!/usr/bin/env bash
# The power-cut replay on a longer scene than CI's: builds the tests, then
# runs the power-cut test (tests/powercut) with more batches and chickens
# per batch, and prints per model the distinct cut states and those that
# lost anything, and the time taken (4 batches of 12 chickens: 849 file
# operations, 115 + 221 distinct states, about 95 s on 8 cores).
#
#   bench/powercut_bench.sh              # 6 batches of 15 chickens
#   bench/powercut_bench.sh 10 30        # 10 batches of 30 chickens
#
# BUILD_DIR selects the build (default build/, as scripts/build makes it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
batches=${1:-6}
chickens=${2:-15}
"$root/scripts/build" >/dev/null
start=$(date +%s)
KORVEL_POWERCUT_BATCHES=$batches KORVEL_POWERCUT_CHICKENS=$chickens \
  "$build/bin/powercut_e2e_test" 2>&1 | grep -E '^power cut|FAILED|PASSED'
echo "$batches batches of $chickens chickens: $(($(date +%s) - start)) s"
