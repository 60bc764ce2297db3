#!/usr/bin/env bash
# The time counter tune takes per minute of verified footage: renders a
# conveyor scene (SIZE, default 1080p; three batches of 10 chickens whose
# boxes wander by 2 px), counts it with RECORD_VIDEO and RECORD_RAW, records
# a verdict for each stored batch (its true count) and runs `counter tune`
# with the default grid (8 settings) at each -j of JOBS (default "1 4 8"),
# printing the table's last line (minutes of footage, seconds, seconds per
# batch-minute and setting) and the CPU time.
#
#   bench/tune_bench.sh                  # 1080p, -j 1, 4 and 8
#   SIZE=720p JOBS="2" bench/tune_bench.sh
#
# BUILD_DIR (default build/) is the build tree; the scene and its outputs go
# into a temporary folder, removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
size=${SIZE:-1080p}
jobs=${JOBS:-1 4 8}
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "${BENCH_BUILD_JOBS:-4}" --target counter conveyor >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$build_dir/bin
export MODEL_PATH=$root/tests/data/colour_markers.json OUTPUT_DIR=$work/line TMPDIR=$work
"$bin/conveyor" --out "$work/scene.mp4" --size "$size" --chickens 10 --batches 3 --wander 2 \
  >"$work/truth.json" 2>/dev/null
SOURCE=$work/scene.mp4 MIN_OBJECT_PER_BATCH=1 MIN_DURATION_PER_BATCH=0 \
  IGNORE_BATCH_LABEL_TIMEOUT_SECONDS=0 RECORD_MIN_FREE_MB=0 RECORD_VIDEO=true RECORD_RAW=true \
  RECORD_PRESET=veryfast "$bin/counter" >"$work/counter.log" 2>&1
python3 - "$OUTPUT_DIR/korvel_counter.db" "$work/truth.json" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
truth = json.load(open(sys.argv[2]))
db.executescript("""CREATE TABLE IF NOT EXISTS verdicts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, counting_date TEXT NOT NULL, batch_number INTEGER NOT NULL,
  true_count INTEGER NOT NULL CHECK (true_count BETWEEN 0 AND 100000),
  verified_by TEXT NOT NULL DEFAULT '', note TEXT NOT NULL DEFAULT '', verified_at TEXT NOT NULL);""")
batches = db.execute("SELECT counting_date, batch_number FROM batches ORDER BY id").fetchall()
if not batches:
    sys.exit("the counter stored no batch of the scene")
for (date, number), b in zip(batches, truth["batches"]):
    db.execute("INSERT INTO verdicts (counting_date, batch_number, true_count, verified_at) "
               "VALUES (?, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
               (date, number, b["crossed"]["rtl"]))
db.commit()
print(f"{len(batches)} batches verified")
PY
TIMEFORMAT="%R s wall, %U s user + %S s system CPU"
for j in $jobs; do
  { time "$bin/counter" tune -j "$j" >"$work/tune.txt" 2>/dev/null; } 2>"$work/time.txt"
  echo "$size -j $j: $(tail -1 "$work/tune.txt"); $(cat "$work/time.txt")"
done
