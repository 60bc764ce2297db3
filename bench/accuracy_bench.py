#!/usr/bin/env python3
"""The counting accuracy benchmark behind bench/accuracy_bench.sh (run that; it builds first).

Renders conveyor scenes with the demo generator over a grid of detector box
noise and belt motion:
  centre wander   every frame each box centre is offset by a fresh amount
                  within +/- W px (x and y): --wander
  size breathing  every frame each box width and height is scaled by a fresh
                  factor within 1 +/- B: --breathe
  belt speed      pixels per frame
  object size     chicken width in pixels
and runs the real build/bin/counter with the colour-marker model on each scene
at every TRACK_MATCH_THRESH of the list. Each count of the crossing log is
matched to the chicken of the ground truth that crosses the line within a few
frames of it; chickens left without a count are missed, counts left without a
chicken are extra. The tracking check's line (if any) is noted too.

Prints one row per scene and a summary (sums over the scenes of each row of
the summary) as Markdown; --json keeps every run.
"""

import argparse
import concurrent.futures
import csv
import datetime
import itertools
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile

WANDERS = [0, 2, 4, 6]            # px
BREATHES = [0, 0.04, 0.08]        # fraction of the size
SPEEDS = [3, 6, 9, 12]            # px per frame
WIDTHS = [48, 96]                 # chicken width in px (frame 640 x 360)
THRESHOLDS = [0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85]
FRAME_W, FRAME_H = 640, 360
CHICKENS = 20
MATCH_FRAMES = 3                  # a count belongs to a chicken crossing this close


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True, help="source tree")
    p.add_argument("--build", required=True, help="build tree with bin/counter and bin/conveyor")
    p.add_argument("--work", help="scratch directory (default: a temporary one, removed)")
    p.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 3),
                   help="runs at the same time (default: a third of the cores)")
    p.add_argument("--quick", action="store_true",
                   help="a small grid (wander 0 and 4, no breathing, speed 6, both sizes)")
    p.add_argument("--json", help="write every run to this file")
    p.add_argument("--seed", type=int, default=1, help="generator seed")
    return p.parse_args()


def scenes(quick):
    if quick:
        grid = itertools.product([0, 4], [0], [6], WIDTHS)
    else:
        grid = itertools.product(WANDERS, BREATHES, SPEEDS, WIDTHS)
    return [dict(wander=w, breathe=b, speed=s, width=px) for w, b, s, px in grid]


def scene_name(s):
    return f"w{s['wander']}_b{int(s['breathe'] * 100)}_s{s['speed']}_px{s['width']}"


def render(bin_dir, work, scene, seed):
    name = scene_name(scene)
    video = os.path.join(work, name + ".mp4")
    cmd = [os.path.join(bin_dir, "conveyor"), "--out", video, "--objects",
           "--size", f"{FRAME_W}x{FRAME_H}", "--chicken-size", str(scene["width"] / FRAME_W),
           "--chickens", str(CHICKENS), "--batches", "1", "--speed", str(scene["speed"]),
           "--wander", str(scene["wander"]), "--breathe", str(scene["breathe"]),
           "--seed", str(seed)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return video, json.loads(out.stdout)


def crossing_frames(truth, direction):
    """Per chicken that crosses in the counted direction: its crossing frames."""
    chickens = []
    for obj in truth["objects"]:
        if obj["kind"] != "chicken":
            continue
        frames = [c["frame"] for c in obj["crossings"] if c["dir"] == direction]
        if frames:
            chickens.append(frames)
    return chickens


def score(counted_frames, chickens):
    """Missed chickens and extra counts, matching each count to the nearest
    chicken not yet matched that crosses within MATCH_FRAMES of it."""
    free = list(range(len(chickens)))
    extra = 0
    for f in sorted(counted_frames):
        best, best_d = None, None
        for i in free:
            d = min(abs(f - c) for c in chickens[i])
            if d <= MATCH_FRAMES and (best_d is None or d < best_d):
                best, best_d = i, d
        if best is None:
            extra += 1
        else:
            free.remove(best)
    return len(free), extra


def run_counter(bin_dir, model, work, video, scene, thresh):
    out = os.path.join(work, f"{scene_name(scene)}_m{int(round(thresh * 100))}")
    os.makedirs(out, exist_ok=True)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "TZ": "UTC",
        "SOURCE": video,
        "MODEL_PATH": model,
        "IMGSZ": str(FRAME_W),  # the detector sees the frame pixel for pixel
        "OUTPUT_DIR": out,
        "EXPORT_CSV": "true",
        "MIN_OBJECT_PER_BATCH": "1",
        "MIN_DURATION_PER_BATCH": "0",
        "TRACK_MATCH_THRESH": str(thresh),
    }
    proc = subprocess.run([os.path.join(bin_dir, "counter")], env=env, capture_output=True,
                          text=True, timeout=600)
    if proc.returncode != 0:
        raise RuntimeError(f"counter failed on {video} at {thresh}: {proc.stderr}")
    frames = []
    with open(os.path.join(out, "batch_crossings.csv"), newline="") as f:
        for row in csv.DictReader(f):
            frames.append(int(row["frame"]))
    warning = next((line for line in proc.stdout.splitlines() if "Tracking check:" in line), "")
    shutil.rmtree(out, ignore_errors=True)
    return frames, warning


def summary_rows(results):
    """Rows of the summary: box wobble and movement per frame, each as a share
    of the object's width, over every scene that falls into the row."""
    def wobble_band(r):
        # Largest frame-to-frame change of the box: the centre's and the
        # edges' (twice the wander plus the size change on each side).
        wobble = (2 * r["wander"] + r["breathe"] * r["width"]) / r["width"]
        if wobble == 0:
            return "none"
        if wobble <= 0.10:
            return "up to 10 %"
        if wobble <= 0.20:
            return "10-20 %"
        return "over 20 %"

    def speed_band(r):
        step = r["speed"] / r["width"]
        if step <= 0.07:
            return "up to 7 %"
        if step <= 0.13:
            return "7-13 %"
        return "13-25 %"

    order_w = ["none", "up to 10 %", "10-20 %", "over 20 %"]
    order_s = ["up to 7 %", "7-13 %", "13-25 %"]
    rows = {}
    for r in results:
        key = (wobble_band(r), speed_band(r))
        row = rows.setdefault(key, {"scenes": set(), "chickens": 0,
                                    "by_thresh": {t: [0, 0] for t in THRESHOLDS}})
        if r["scene"] not in row["scenes"]:
            row["scenes"].add(r["scene"])
            row["chickens"] += r["chickens"]
        row["by_thresh"][r["thresh"]][0] += r["missed"]
        row["by_thresh"][r["thresh"]][1] += r["extra"]
    return [(k, rows[k]) for k in sorted(rows, key=lambda k: (order_w.index(k[0]),
                                                               order_s.index(k[1])))]


def main():
    args = parse_args()
    bin_dir = os.path.join(args.build, "bin")
    model = os.path.join(args.root, "tests", "data", "colour_markers.json")
    work = args.work or tempfile.mkdtemp(prefix="accuracy-bench-")
    os.makedirs(work, exist_ok=True)
    started = datetime.datetime.now()
    grid = scenes(args.quick)
    print(f"== {len(grid)} scenes x {len(THRESHOLDS)} settings, {args.jobs} at a time", flush=True)

    results = []
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            print(f"   rendering", file=sys.stderr, flush=True)
            rendered = dict(zip(map(scene_name, grid),
                                pool.map(lambda s: render(bin_dir, work, s, args.seed), grid)))
            jobs = {}
            for s in grid:
                video, truth = rendered[scene_name(s)]
                for t in THRESHOLDS:
                    jobs[pool.submit(run_counter, bin_dir, model, work, video, s, t)] = (s, t)
            for done, fut in enumerate(concurrent.futures.as_completed(jobs), 1):
                if done % max(1, len(jobs) // 10) == 0:
                    print(f"   {done} of {len(jobs)} runs", file=sys.stderr, flush=True)
                s, t = jobs[fut]
                frames, warning = fut.result()
                chickens = crossing_frames(rendered[scene_name(s)][1], "rtl")
                missed, extra = score(frames, chickens)
                results.append(dict(s, scene=scene_name(s), thresh=t, chickens=len(chickens),
                                    counted=len(frames), missed=missed, extra=extra,
                                    warning=warning))
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    results.sort(key=lambda r: (r["wander"], r["breathe"], r["speed"], r["width"], r["thresh"]))
    heads = " | ".join(f"{t:.2f}" for t in THRESHOLDS)
    print("\nPer scene: missed/extra chickens of", CHICKENS, "at each TRACK_MATCH_THRESH",
          "(* : the tracking check's line was printed)\n")
    print(f"| wander px | breathe | speed px/frame | width px | {heads} |")
    print("|---|---|---|---|" + "---|" * len(THRESHOLDS))
    for name, group in itertools.groupby(results, key=lambda r: r["scene"]):
        group = list(group)
        r0 = group[0]
        cells = " | ".join(f"{r['missed']}/{r['extra']}{'*' if r['warning'] else ''}"
                           for r in group)
        print(f"| {r0['wander']} | {int(r0['breathe'] * 100)} % | {r0['speed']} | "
              f"{r0['width']} | {cells} |")

    print("\nSummary: missed/extra chickens summed over the scenes of each row\n")
    print(f"| box wobble / width | movement / width | scenes | chickens | {heads} |")
    print("|---|---|---|---|" + "---|" * len(THRESHOLDS))
    for (wobble, speed), row in summary_rows(results):
        cells = " | ".join(f"{m}/{e}" for m, e in (row["by_thresh"][t] for t in THRESHOLDS))
        print(f"| {wobble} | {speed} | {len(row['scenes'])} | {row['chickens']} | {cells} |")

    warned = [r for r in results if r["warning"]]
    wrong = [r for r in results if r["missed"] or r["extra"]]
    print(f"\nRuns: {len(results)}; with a count error: {len(wrong)}; with the tracking "
          f"check's line: {len(warned)} (of those with an error: "
          f"{sum(1 for r in wrong if r['warning'])}; of those without: "
          f"{sum(1 for r in warned if not (r['missed'] or r['extra']))})")
    elapsed = (datetime.datetime.now() - started).total_seconds()
    print(f"{started:%Y-%m-%d}, {platform.machine()}, {os.cpu_count()} cores, "
          f"{elapsed / 60:.1f} min")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
