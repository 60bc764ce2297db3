#!/usr/bin/env python3
"""Counting on a real camera's picture: the benchmark behind
bench/accuracy_bench.sh --real-camera (run that; it builds first).

Renders clean conveyor scenes and the same scenes degraded as a real camera's
picture is (the conveyor generator's disturbances; the ground truth stays the
clean scene's), runs the real build/bin/counter with the colour-marker model
on every scene under each set of settings, and prints per set the scenes
counted exactly and the total absolute count error, and per scene the count
against the ground truth, as Markdown. A set is measured on all scenes
together: a set that mends the degraded scenes but loses a clean one shows
it in the same table.

  bench/accuracy_bench.sh --real-camera             # every scene and set
  bench/accuracy_bench.sh --real-camera --json F    # also every run as JSON
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

FRAME_W, FRAME_H = 640, 360
CHICKENS = 20

# Clean scenes: (name, generator options).
CLEAN = [
    ("clean 96 px", ["--chicken-size", "0.15", "--speed", "6"]),
    ("clean 48 px", ["--chicken-size", "0.075", "--speed", "3"]),
    ("clean wander 2", ["--chicken-size", "0.15", "--speed", "6", "--wander", "2"]),
    ("clean 2 batches", ["--chicken-size", "0.15", "--speed", "6", "--batches", "2",
                         "--chickens", "10"]),
    ("clean wander 4, breathe 4 %", ["--chicken-size", "0.15", "--speed", "6", "--wander", "4",
                                     "--breathe", "0.04"]),
    ("clean mixed (occlusion, back and forth, side by side, stops)",
     ["--scenario", "mixed", "--chicken-size", "0.1"]),
]
BASE = ["--chicken-size", "0.15", "--speed", "6"]
# Degraded scenes: the clean 96 px scene with one disturbance each.
DEGRADED = [
    ("noise + blur (fragments)", BASE + ["--noise", "72", "--noise-cell", "4", "--blur", "0.8"]),
    ("20 % frames dropped, bursts", BASE + ["--drop", "0.2", "--drop-burst", "4"]),
    ("20 % missed + false blobs", BASE + ["--miss", "0.2", "--false-blobs", "0.1"]),
    ("flicker 25 %", BASE + ["--flicker", "0.25"]),
    ("7.5 fps, belt 12 px/frame", ["--chicken-size", "0.15", "--speed", "12", "--fps", "7.5"]),
    ("20 % dropped at 7.5 fps", ["--chicken-size", "0.15", "--speed", "12", "--fps", "7.5",
                                 "--drop", "0.2", "--drop-burst", "3"]),
    ("noise + blur, seed 2", BASE + ["--noise", "72", "--noise-cell", "4", "--blur", "0.8",
                                     "--seed", "2"]),
    ("20 % dropped at 7.5 fps, seed 2", ["--chicken-size", "0.15", "--speed", "12", "--fps",
                                         "7.5", "--drop", "0.2", "--drop-burst", "3",
                                         "--seed", "2"]),
]


# The tracking check's lines, as marks in the table.
CHECK_MARKS = [("tracks break at the line", "T"), ("into fragments", "F"),
               ("false blobs", "B"), ("dropped frames", "G")]


def recommended(root):
    """The settings of packaging/robust-tracking.env."""
    settings = {}
    with open(os.path.join(root, "packaging", "robust-tracking.env")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                settings[key] = value
    return settings


def setting_sets(root):
    sets = [
        ("defaults", {}),
        ("TRACK_MATCH_THRESH=0.7", {"TRACK_MATCH_THRESH": "0.7"}),
        ("TRACK_CONFIRM_FRAMES=3", {"TRACK_CONFIRM_FRAMES": "3"}),
        ("TRACK_PREDICT_GAPS=true", {"TRACK_PREDICT_GAPS": "true"}),
    ]
    if os.path.exists(os.path.join(root, "packaging", "robust-tracking.env")):
        sets.append(("robust-tracking.env", recommended(root)))
    return sets


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--root", required=True, help="source tree")
    p.add_argument("--build", required=True, help="build tree with bin/counter and bin/conveyor")
    p.add_argument("--work", help="scratch directory (default: a temporary one, removed)")
    p.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 3))
    p.add_argument("--json", help="write every run to this file")
    p.add_argument("--seed", type=int, default=1, help="generator seed")
    p.add_argument("--set", action="append", default=[],
                   help="an extra set of settings, KEY=VALUE[,KEY=VALUE...]")
    p.add_argument("--imgsz", type=int, default=FRAME_W,
                   help="the detector's input size (default 640: the frame pixel for pixel)")
    p.add_argument("--only", help="only the scenes whose name contains this text")
    p.add_argument("--scene", action="append", default=[],
                   help="an extra degraded scene: NAME=generator options")
    p.add_argument("--real-camera", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args()


def render(bin_dir, work, index, options, seed):
    video = os.path.join(work, f"scene{index}.mp4")
    cmd = [os.path.join(bin_dir, "conveyor"), "--out", video, "--objects",
           "--size", f"{FRAME_W}x{FRAME_H}", "--chickens", str(CHICKENS), "--batches", "1",
           "--seed", str(seed)] + options
    out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return video, json.loads(out.stdout)


def truth_count(truth):
    return truth["total"]["crossed"]["rtl"]


def run_counter(bin_dir, model, work, video, tag, settings, imgsz):
    out = os.path.join(work, tag)
    os.makedirs(out, exist_ok=True)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "TZ": "UTC",
        "SOURCE": video,
        "MODEL_PATH": model,
        "IMGSZ": str(imgsz),
        "OUTPUT_DIR": out,
        "EXPORT_CSV": "true",
        "MIN_OBJECT_PER_BATCH": "1",
        "MIN_DURATION_PER_BATCH": "0",
    }
    env.update(settings)
    proc = subprocess.run([os.path.join(bin_dir, "counter")], env=env, capture_output=True,
                          text=True, timeout=900)
    if proc.returncode != 0:
        raise RuntimeError(f"counter failed on {video} with {settings}: {proc.stderr}")
    with open(os.path.join(out, "batch_crossings.csv")) as f:
        counted = max(0, len(f.read().splitlines()) - 1)
    warning = "".join(sorted({mark for line in proc.stdout.splitlines()
                              if "Tracking check:" in line or "Picture check:" in line
                              for text, mark in CHECK_MARKS if text in line}))
    shutil.rmtree(out, ignore_errors=True)
    return counted, warning


def main():
    args = parse_args()
    bin_dir = os.path.join(args.build, "bin")
    model = os.path.join(args.root, "tests", "data", "colour_markers.json")
    work = args.work or tempfile.mkdtemp(prefix="real-camera-bench-")
    os.makedirs(work, exist_ok=True)
    scenes = [(n, o, "clean") for n, o in CLEAN] + [(n, o, "degraded") for n, o in DEGRADED]
    scenes += [(e.split("=", 1)[0], e.split("=", 1)[1].split(), "degraded") for e in args.scene]
    if args.only:
        scenes = [sc for sc in scenes if args.only in sc[0]]
    sets = setting_sets(args.root)
    for extra in args.set:
        sets.append((extra, dict(kv.split("=", 1) for kv in extra.split(","))))
    print(f"== {len(scenes)} scenes x {len(sets)} settings, {args.jobs} at a time", flush=True)
    results = []
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            rendered = list(pool.map(lambda i: render(bin_dir, work, i, scenes[i][1], args.seed),
                                     range(len(scenes))))
            jobs = {}
            for i, (name, _, kind) in enumerate(scenes):
                for j, (set_name, settings) in enumerate(sets):
                    fut = pool.submit(run_counter, bin_dir, model, work, rendered[i][0],
                                      f"s{i}_{j}", settings, args.imgsz)
                    jobs[fut] = (i, j)
            for fut in concurrent.futures.as_completed(jobs):
                i, j = jobs[fut]
                counted, warning = fut.result()
                truth = truth_count(rendered[i][1])
                results.append(dict(scene=scenes[i][0], kind=scenes[i][2], set=sets[j][0],
                                    truth=truth, counted=counted, warning=warning))
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    by = {(r["scene"], r["set"]): r for r in results}
    print("\nPer scene: counted / ground truth, and the tracking check's lines (T: tracks break "
          "at the line, F: fragments, B: false blobs, G: dropped frames)\n")
    print("Settings: " + "; ".join(f"[{k + 1}] {s}" for k, (s, _) in enumerate(sets)) + "\n")
    print("| scene | " + " | ".join(f"[{k + 1}]" for k in range(len(sets))) + " |")
    print("|---|" + "---|" * len(sets))
    for name, _, _ in scenes:
        cells = []
        for s, _ in sets:
            r = by[(name, s)]
            cells.append(f"{r['counted']}/{r['truth']}" +
                         (f" {r['warning']}" if r["warning"] else ""))
        print(f"| {name} | " + " | ".join(cells) + " |")
    print("\nPer set: scenes counted exactly (clean, degraded) and total absolute error\n")
    print("| settings | exact scenes (of %d) | clean exact (of %d) | degraded exact (of %d) "
          "| total absolute error |" % (len(scenes), sum(k == "clean" for _, _, k in scenes),
                                       sum(k == "degraded" for _, _, k in scenes)))
    print("|---|---|---|---|---|")
    for s, _ in sets:
        rs = [by[(n, s)] for n, _, _ in scenes]
        exact = [r for r in rs if r["counted"] == r["truth"]]
        print(f"| {s} | {len(exact)} | {sum(r['kind'] == 'clean' for r in exact)} | "
              f"{sum(r['kind'] == 'degraded' for r in exact)} | "
              f"{sum(abs(r['counted'] - r['truth']) for r in rs)} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
