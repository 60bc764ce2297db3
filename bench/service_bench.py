#!/usr/bin/env python3
"""The service benchmark behind bench/service_bench.sh (run that; it builds first).

For each video size it renders a conveyor video with the demo generator and
then, for a number of rounds, runs one after the other on the same file:
  decode only      build/bin/decode_only: cv::VideoCapture reads, nothing else
  counters         the real build/bin/counter with the colour-marker model:
                   outputs off, crossing log, live frame every 2nd frame, and
                   everything on (crossing log, live frame, recording) once
                   per recorder preset (--presets, default medium,veryfast)
  ffmpeg           per preset, the same outputs from one ffmpeg graph: the
                   file as H.264 with libx264 at the recorder's settings
                   (preset, crf 23, the source's whole frames per second) and,
                   through split + select, a JPEG of every 2nd frame kept up
                   to date in one file (image2 -update 1)
Each run is one process; its wall time, CPU time (user + system) and peak
resident memory come from wait4() on it; for the everything-on runs the CPU
time of each thread is sampled from /proc and summed by thread name (reader,
detector, main loop, recorder, the encoder's "rec-encoder" threads, live
frame, and the decoder's workers). The table shows medians over the rounds
(memory: the largest). Runs alternate so that a busy moment of a shared
machine hits all of them alike. --cpus pins every measured process to the
given cores (taskset -c).

Then counter_stages (the same frame loop with stage timers) runs once per
size with outputs off and with everything on at each preset, and its
per-stage times are printed side by side. --long adds one run of the given length with
everything on at 1080p on a looped source, sampling the resident memory.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

BASE_CONFIGS = [
    ("off", "outputs off", {}),
    ("csv", "crossing log", {"EXPORT_CSV": "true"}),
    ("live", "live frame every 2nd", {"LIVE_STREAM_ENABLED": "true", "LIVE_STREAM_EVERY_N": "2"}),
]
EVERYTHING = {"EXPORT_CSV": "true", "LIVE_STREAM_ENABLED": "true", "LIVE_STREAM_EVERY_N": "2",
              "RECORD_VIDEO": "true"}


def configs(presets, raw_preset=None):
    """The runs of a round: the three without recording, then everything on
    at each recorder preset (keys "all:<preset>"), then everything on with
    the raw footage (RECORD_RAW, copied from the source) at raw_preset (key
    "raw:<preset>")."""
    runs = list(BASE_CONFIGS)
    for preset in presets:
        runs.append((f"all:{preset}", f"everything on, {preset}",
                     dict(EVERYTHING, RECORD_PRESET=preset)))
    if raw_preset:
        runs.append((f"raw:{raw_preset}", f"everything + RECORD_RAW, {raw_preset}",
                     dict(EVERYTHING, RECORD_PRESET=raw_preset, RECORD_RAW="true")))
    return runs


FPS = 25
TARGET_VIEWERS = 0.95  # everything on with N live viewers / the same without the web page
TARGET_OFF = 0.90   # outputs off / decode only, every size
# everything on / the same outputs from ffmpeg, 1080p, per preset (others: 1.00)
TARGET_ALL = {"medium": 1.05, "veryfast": 1.30}
TARGET_RAW = 1.00   # with RECORD_RAW / ffmpeg encoding once and copying the source's stream
TARGET_RSS = 1.00   # peak resident memory / ffmpeg's for the same outputs, at most


@dataclass
class Measure:
    wall: float
    cpu: float
    rss_mib: float
    status: int
    threads: dict = field(default_factory=dict)  # thread group -> CPU seconds


@dataclass
class Series:
    runs: list = field(default_factory=list)

    def add(self, m):
        self.runs.append(m)

    def fps(self, frames):
        return statistics.median(frames / m.wall for m in self.runs)

    def cpu_ms(self, frames):
        return statistics.median(m.cpu / frames * 1000 for m in self.runs)

    def thread_ms(self, frames):
        """Median CPU ms per frame of each thread group over the runs."""
        groups = sorted({g for m in self.runs for g in m.threads})
        return {g: statistics.median(m.threads.get(g, 0.0) / frames * 1000 for m in self.runs)
                for g in groups}

    def rss(self):
        return max(m.rss_mib for m in self.runs)


# Thread names of the service, grouped for the CPU table. Threads that the
# video decoder starts inherit the name of the thread that opened the
# capture (the main thread's); the recorder's encoder threads are named
# "rec-encoder".
THREAD_GROUPS = {"reader": "reader (capture + decoding)", "detector": "detector",
                 "recorder": "recorder (BGR->YUV, muxing)", "rec-encoder": "x264 threads",
                 "live-frame": "live frame (JPEG + file)"}
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def sample_threads(pid, seen):
    """CPU seconds of each live thread of pid, kept per thread id in seen."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICK
        if tid == str(pid):
            group = "main loop"
        else:
            group = THREAD_GROUPS.get(name, "decoder workers")
        seen[tid] = (group, max(cpu, seen.get(tid, (group, 0.0))[1]))


def run_measured(cmd, env=None, stdout=None, stderr=None, threads=False):
    """Runs cmd to its end; wall, CPU and peak memory of that process. With
    threads, /proc is sampled every 0.2 s for the CPU time of each thread
    (a thread's last 0.2 s before it ends can be missed)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=stderr)
    seen = {}
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG if threads else 0)
        if pid != 0:
            break
        sample_threads(proc.pid, seen)
        time.sleep(0.2)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    groups = {}
    for group, cpu in seen.values():
        groups[group] = groups.get(group, 0.0) + cpu
    return Measure(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0,
                   proc.returncode, groups)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def fail(message):
    print(f"service_bench: {message}", file=sys.stderr)
    sys.exit(1)


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(args.build, "bin")
        self.model = os.path.join(args.root, "tests", "data", "colour_markers.json")
        self.work = args.dir or os.path.join(args.build, "service-bench")
        self.pin = ["taskset", "-c", args.cpus] if args.cpus else []
        os.makedirs(self.work, exist_ok=True)
        for tool in ("counter", "counter_stages", "decode_only", "conveyor"):
            if not os.access(os.path.join(self.bin, tool), os.X_OK):
                fail(f"{self.bin}/{tool} is missing: run bench/service_bench.sh, which builds it")
        if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
            fail("ffmpeg and ffprobe are needed (scripts/setup installs them)")

    # ---- inputs ------------------------------------------------------------

    def video(self, size):
        """The conveyor video of this size (rendered once, then reused)."""
        base = os.path.join(self.work, f"conveyor_{size}_{FPS}fps")
        path, truth = base + ".mp4", base + ".json"
        if not (os.path.exists(path) and os.path.exists(truth)):
            print(f"== Rendering the {size} conveyor video", flush=True)
            subprocess.run([os.path.join(self.bin, "conveyor"), "--out", path, "--truth", truth,
                            "--scenario", "mixed", "--batches", "3", "--chickens", "6",
                            "--size", size, "--fps", str(FPS)],
                           check=True, stdout=subprocess.DEVNULL)
        with open(truth) as f:
            return path, json.load(f)

    def service_env(self, source, out, extra):
        env = {k: os.environ[k] for k in ("PATH", "HOME", "LANG", "TZ") if k in os.environ}
        env.update({
            "SOURCE": source,
            "MODEL_PATH": self.model,
            "OUTPUT_DIR": out,
            "DB_PATH": os.path.join(out, "korvel_counter.db"),
            "STATE_FILE": os.path.join(out, "batch_state.json"),
            "CROSS_CSV": os.path.join(out, "batch_crossings.csv"),
            "LIVE_STREAM_FRAME_PATH": os.path.join(out, "live_frame.jpg"),
            "MIN_OBJECT_PER_BATCH": "3",
            "MIN_DURATION_PER_BATCH": "0",
            "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS": "1",
        })
        env.update(extra)
        return env

    def fresh_dir(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    # ---- single runs ---------------------------------------------------------

    def decode_only(self, video):
        out = os.path.join(self.work, "decode_only.txt")
        with open(out, "w") as f:
            m = run_measured(self.pin + [os.path.join(self.bin, "decode_only"), video], stdout=f)
        if m.status != 0:
            fail(f"decode_only {video} failed")
        with open(out) as f:
            frames = int(re.search(r"frames=(\d+)", f.read()).group(1))
        return m, frames

    def service(self, binary, video, size, key, extra, stderr_path=None):
        out = self.fresh_dir(f"run_{size}_{key.replace(':', '_')}")
        env = self.service_env(video, out, extra)
        program = binary if os.path.isabs(binary) else os.path.join(self.bin, binary)
        with open(os.path.join(out, "console.txt"), "w") as console, \
                open(stderr_path or os.path.join(out, "errors.txt"), "w") as errors:
            m = run_measured(self.pin + [program], env=env,
                             stdout=console, stderr=errors,
                             threads=key.startswith(("all", "raw")))
        if m.status != 0:
            fail(f"{binary} ({size}, {key}) exited with {m.status}; see {out}")
        return m, out

    def ffmpeg(self, video, size, preset, raw=False):
        """The same outputs from ffmpeg: the H.264 file at the recorder's
        settings (libx264, preset, crf 23, the source's rate) and a JPEG of
        every 2nd frame kept up to date in one file; with `raw` also the
        source's stream copied into a file of its own (-c copy)."""
        tag = f"{size}_{preset}" + ("_raw" if raw else "")
        out = os.path.join(self.work, f"ffmpeg_{tag}.mp4")
        jpeg = os.path.join(self.work, f"ffmpeg_{tag}.jpg")
        graph = "[0:v]split=2[rec][live];[live]select='not(mod(n\\,2))'[jpeg]"
        copy = (["-map", "0:v", "-c:v", "copy", os.path.join(self.work, f"ffmpeg_{tag}_copy.mp4")]
                if raw else [])
        m = run_measured(self.pin + ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", video,
                                     "-filter_complex", graph,
                                     "-map", "[rec]", "-an", "-c:v", "libx264", "-preset", preset,
                                     "-crf", "23", "-r", str(FPS), out,
                                     "-map", "[jpeg]", "-fps_mode", "passthrough", "-q:v", "2",
                                     "-f", "image2", "-update", "1", jpeg] + copy)
        if m.status != 0:
            fail(f"ffmpeg graph on {video} failed")
        return m, out

    # ---- checks --------------------------------------------------------------

    @staticmethod
    def x264_settings(path):
        with open(path, "rb") as f:
            data = f.read()
        start = data.find(b"x264 - core")
        if start < 0:
            return None
        text = data[start:data.find(b"\0", start)].decode("ascii", "replace")
        return text.split("options: ", 1)[-1].split()

    @staticmethod
    def frame_count(path):
        out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                              "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                             capture_output=True, text=True)
        try:
            return int(out.stdout.strip().split(",")[0])
        except ValueError:
            return 0

    def check_all_run(self, out, frames, ffmpeg_out, truth):
        segments = sorted(f for f in os.listdir(out) if f.startswith("live_") and f.endswith(".mp4"))
        recorded = sum(self.frame_count(os.path.join(out, f)) for f in segments)
        with open(os.path.join(out, "console.txt")) as f:
            opened = sum(1 for line in f if line.startswith("Recording segment: "))
        notes = [f"{recorded} of {frames} frames recorded in {len(segments)} segment(s), "
                 f"{opened} \"Recording segment\" line(s)"]
        live = os.path.join(out, "live_frame.jpg")
        try:
            with open(live, "rb") as f:
                jpeg = f.read()
            notes.append("live frame complete JPEG" if jpeg[:2] == b"\xff\xd8" and
                         jpeg[-2:] == b"\xff\xd9" else "live frame NOT a complete JPEG")
        except OSError:
            notes.append("live frame MISSING")
        with open(os.path.join(out, "batch_crossings.csv")) as f:
            rows = sum(1 for _ in f) - 1
        crossing = truth["total"]["crossed"]["rtl"]
        notes.append(f"{rows} crossing-log rows; {crossing} chickens cross right to left in the "
                     f"video" + ("" if rows == crossing else " (the counts differ)"))
        ours = self.x264_settings(os.path.join(out, segments[0])) if segments else None
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,codec_tag_string,width,height,r_frame_rate",
                                "-of", "csv=p=0"] + ([os.path.join(out, segments[0])]
                                                     if segments else ["/dev/null"]),
                               capture_output=True, text=True).stdout.strip()
        notes.append(f"first segment: {probe}")
        theirs = self.x264_settings(ffmpeg_out)
        if ours is None or theirs is None:
            notes.append("x264 settings not found")
        elif ours == theirs:
            keep = [o for o in ours if o.split("=")[0] in ("rc", "crf", "threads", "bframes",
                                                          "ref", "subme", "keyint")]
            notes.append("x264 settings equal to ffmpeg's (" + " ".join(keep) + ")")
        else:
            diff = sorted(set(ours) ^ set(theirs))
            notes.append("x264 settings DIFFER from ffmpeg's: " + " ".join(diff))
        return recorded == frames, notes

    @staticmethod
    def packet_hashes(paths):
        hashes = []
        for path in paths:
            out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy",
                                  "-f", "framemd5", "-"], capture_output=True, text=True).stdout
            hashes += [line.rsplit(",", 1)[-1].strip() for line in out.splitlines()
                       if line and not line.startswith("#")]
        return hashes

    def check_raw_run(self, out, frames, video):
        raw = os.path.join(out, "raw")
        segments = sorted(f for f in os.listdir(raw) if f.startswith("live_") and f.endswith(".mp4"))
        paths = [os.path.join(raw, f) for f in segments]
        recorded = sum(self.frame_count(p) for p in paths)
        with open(os.path.join(out, "console.txt")) as f:
            console = f.read()
        same = self.packet_hashes(paths) == self.packet_hashes([video])
        notes = [f"raw footage: {recorded} of {frames} frames in {len(segments)} segment(s), "
                 + ("packets identical to the source's" if same else "packets DIFFER from the source's"),
                 "raw footage copied" if "Raw footage is encoded again" not in console
                 else "raw footage ENCODED AGAIN"]
        return recorded == frames and same, notes

    # ---- the benchmark ---------------------------------------------------------

    def run(self):
        args = self.args
        if args.long_only:
            return self.long_run(args.long)
        if args.viewers_only:
            return self.viewers_run(args.sizes, args.viewers)
        started = datetime.datetime.now().astimezone()
        load_start = os.getloadavg()[0]
        results = {}
        checks = []
        stage_tables = {}
        all_recorded = True
        for size in args.sizes:
            video, truth = self.video(size)
            runs = configs(args.presets, args.raw_preset)
            names = ["decode"] + [c[0] for c in runs] + [f"ffmpeg:{p}" for p in args.presets]
            if args.raw_preset:
                names.append("ffmpeg-raw")
            if args.baseline:
                names.append("baseline")
            series = {name: Series() for name in names}
            frames = None
            for r in range(args.rounds):
                print(f"== {size}: round {r + 1} of {args.rounds}", flush=True)
                m, n = self.decode_only(video)
                frames = frames or n
                series["decode"].add(m)
                all_outs = {}
                for key, _, extra in runs:
                    if key.startswith(("all:", "raw:")):
                        preset = key.split(":", 1)[1]
                        raw = key.startswith("raw:")
                        m, ffmpeg_out = self.ffmpeg(video, size, preset, raw=raw)
                        series["ffmpeg-raw" if raw else f"ffmpeg:{preset}"].add(m)
                    m, out = self.service("counter", video, size, key, extra)
                    series[key].add(m)
                    if key.startswith("all:"):
                        all_outs[preset] = (out, ffmpeg_out)
                    if key.startswith("raw:") and r == 0:
                        ok, notes = self.check_raw_run(out, frames, video)
                        all_recorded &= ok
                        checks.append((f"{size} raw", notes))
                if args.baseline:
                    m, _ = self.service(args.baseline, video, size, "baseline", EVERYTHING)
                    series["baseline"].add(m)
                if r == 0:
                    for preset, (out, ffmpeg_out) in all_outs.items():
                        ok, notes = self.check_all_run(out, frames, ffmpeg_out, truth)
                        all_recorded &= ok
                        checks.append((f"{size} {preset}", notes))
            if frames != truth.get("frames"):
                checks.append((size, [f"decoded {frames} frames, the generator wrote "
                                      f"{truth.get('frames')}"]))
            results[size] = (frames, series)
            print(f"== {size}: stage timers", flush=True)
            for key in ["off"] + [f"all:{p}" for p in args.presets]:
                extra = next(c[2] for c in runs if c[0] == key)
                errors = os.path.join(self.work, f"stages_{size}_{key.replace(':', '_')}.txt")
                self.service("counter_stages", video, size, f"stages_{key}", extra, errors)
                stage_tables[(size, key)] = parse_stage_table(errors)
        load_end = os.getloadavg()[0]
        self.report(started, load_start, load_end, results, checks, stage_tables)
        if args.long and self.long_run(args.long) != 0:
            return 1
        if args.viewers and self.viewers_run(args.sizes, args.viewers) != 0:
            return 1
        return 0 if all_recorded else 1

    def report(self, started, load_start, load_end, results, checks, stage_tables):
        cpu = machine_kind()
        mode = f"pinned (taskset -c {self.args.cpus})" if self.args.cpus else "all cores"
        print()
        print(f"Service benchmark, {started:%Y-%m-%d %H:%M %Z}: {cpu}, {os.cpu_count()} cores, "
              f"{mode}; load average {load_start:.1f} at start, {load_end:.1f} at end")
        print(f"Conveyor videos (mixed scenario, 3 batches of 6 chickens, {FPS} fps), "
              f"colour-marker model; medians of {self.args.rounds} round(s), memory: largest")
        print()
        print(f"{'size':<6} {'run':<40} {'fps':>8} {'CPU ms/frame':>13} {'peak RSS MiB':>13}")
        rows = [("decode", "decode only (cv::VideoCapture)")]
        rows += [(key, f"counter: {label}")
                 for key, label, _ in configs(self.args.presets, self.args.raw_preset)]
        rows += [(f"ffmpeg:{p}", f"ffmpeg: x264 {p} + JPEG every 2nd") for p in self.args.presets]
        if self.args.raw_preset:
            rows += [("ffmpeg-raw", f"ffmpeg: x264 {self.args.raw_preset} + JPEG + copy")]
        if self.args.baseline:
            rows += [("baseline", "baseline build: everything on")]
        for size, (frames, series) in results.items():
            for key, label in rows:
                s = series[key]
                print(f"{size:<6} {label:<40} {s.fps(frames):8.1f} {s.cpu_ms(frames):13.2f} "
                      f"{s.rss():13.0f}")
        print()
        print("Ratios")
        for size, (frames, series) in results.items():
            off = series["off"].fps(frames) / series["decode"].fps(frames)
            print(f"  {size:<6} outputs off / decode only          {off:5.2f}   "
                  f"(target >= {TARGET_OFF:.2f}: {'met' if off >= TARGET_OFF else 'MISSED'})")
        for size, (frames, series) in results.items():
            pairs = [(f"all:{p}", f"ffmpeg:{p}", f"everything on / ffmpeg, {p:<9}",
                      TARGET_ALL.get(p, 1.00)) for p in self.args.presets]
            if self.args.raw_preset:
                pairs.append((f"raw:{self.args.raw_preset}", "ffmpeg-raw",
                              f"RECORD_RAW / ffmpeg + copy, {self.args.raw_preset:<4}", TARGET_RAW))
            for ours, theirs, label, goal in pairs:
                ratio = series[ours].fps(frames) / series[theirs].fps(frames)
                target = (f"(target >= {goal:.2f}: {'met' if ratio >= goal else 'MISSED'})"
                          if size == "1080p" else "(no target)")
                print(f"  {size:<6} {label} {ratio:5.2f}   {target}")
            for ours, theirs, label, _ in pairs:
                ratio = series[ours].rss() / series[theirs].rss()
                label = label.replace("/", "memory /", 1)
                target = (f"(target <= {TARGET_RSS:.2f}: {'met' if ratio <= TARGET_RSS else 'MISSED'})"
                          if size == "1080p" else "(no target)")
                print(f"  {size:<6} {label} {ratio:5.2f}   {target}")
            if self.args.baseline:
                for p in self.args.presets:
                    ratio = series[f"all:{p}"].fps(frames) / series["baseline"].fps(frames)
                    print(f"  {size:<6} everything on, {p} / baseline build   {ratio:5.2f}")
        print()
        print("CPU ms per frame by thread, everything on (medians; sampled from /proc)")
        for size, (frames, series) in results.items():
            keys = [f"all:{p}" for p in self.args.presets]
            keys += [f"raw:{self.args.raw_preset}"] if self.args.raw_preset else []
            for key in keys:
                s = series[key]
                print(f"  {size} {key}: total {s.cpu_ms(frames):.2f}")
                for group, ms in s.thread_ms(frames).items():
                    print(f"    {group:<32}{ms:8.2f}")
        print()
        print("Checks (first round, everything on)")
        for size, notes in checks:
            for note in notes:
                print(f"  {size:<6} {note}")
        print()
        print("Frame loop per stage, ms per frame (counter_stages, one run each)")
        columns = [k for k in stage_tables]
        header = "".join(f"{size + ' ' + key:>12}" for size, key in columns)
        print(f"  {'stage':<24}{header}")
        names = next(iter(stage_tables.values()))[0] if stage_tables else []
        for name in names:
            cells = "".join(f"{stage_tables[c][1].get(name, 0.0):12.3f}" for c in columns)
            print(f"  {name:<24}{cells}")

    # ---- live viewers of the web page --------------------------------------------

    def viewers_run(self, sizes, viewers):
        """Everything on, without the web page and with it and `viewers` clients of
        /live.mjpg (curl processes that read the stream to its end), in
        alternating rounds; the frame rate of both and their ratio."""
        if shutil.which("curl") is None:
            fail("curl is needed for --viewers")
        all_extra = next(c[2] for c in CONFIGS if c[0] == "all")
        ok = True
        lines = []
        for size in sizes:
            video, truth = self.video(size)
            frames = truth["frames"]
            plain, watched = Series(), Series()
            received = []
            for r in range(self.args.rounds):
                print(f"== {size}: viewers round {r + 1} of {self.args.rounds}", flush=True)
                m, _ = self.service("counter", video, size, "all", all_extra)
                plain.add(m)
                m, got = self.watched_service(video, size, all_extra, viewers)
                watched.add(m)
                received.append(got)
            ratio = watched.fps(frames) / plain.fps(frames)
            ok &= ratio >= TARGET_VIEWERS
            lines.append(f"  {size:<6} everything on: {plain.fps(frames):6.1f} fps; with the web page "
                         f"and {viewers} live viewers: {watched.fps(frames):6.1f} fps; ratio "
                         f"{ratio:4.2f} (target >= {TARGET_VIEWERS:.2f}: "
                         f"{'met' if ratio >= TARGET_VIEWERS else 'MISSED'})")
            lines.append(f"  {size:<6} CPU per frame: {plain.cpu_ms(frames):6.1f} ms without, "
                         f"{watched.cpu_ms(frames):6.1f} ms with the viewers; peak RSS "
                         f"{plain.rss():.0f} / {watched.rss():.0f} MiB")
            lines.append(f"  {size:<6} JPEGs received per viewer, about (bytes / size of the "
                         f"last live frame, median of rounds): "
                         f"{statistics.median(statistics.median(g) for g in received):.0f}; "
                         f"{frames // 2} frames are published")
        print()
        print(f"Live viewers, load average {os.getloadavg()[0]:.1f}; medians of "
              f"{self.args.rounds} round(s)")
        for line in lines:
            print(line)
        return 0 if ok else 1

    def watched_service(self, video, size, extra, viewers):
        port = free_port()
        extra = dict(extra, HTTP_LISTEN=f"127.0.0.1:{port}")
        out = self.fresh_dir(f"run_{size}_viewers")
        env = self.service_env(video, out, extra)
        curls = []
        with open(os.path.join(out, "console.txt"), "w") as console, \
                open(os.path.join(out, "errors.txt"), "w") as errors:
            start = time.monotonic()
            proc = subprocess.Popen(self.pin + [os.path.join(self.bin, "counter")], env=env,
                                    stdin=subprocess.DEVNULL, stdout=console, stderr=errors)
            # The viewers connect as soon as the page listens (before the first frames).
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not port_open(port):
                time.sleep(0.005)
            for i in range(viewers):
                curls.append(subprocess.Popen(
                    ["curl", "-s", "-N", "-o", "/dev/null", "-w", "%{size_download}",
                     f"http://127.0.0.1:{port}/live.mjpg"], stdout=subprocess.PIPE, text=True))
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.monotonic() - start
        parts = []
        for c in curls:
            c.wait(30)
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            fail(f"counter ({size}, viewers) exited with {code}; see {out}")
        m = Measure(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, code)
        with open(os.path.join(out, "console.txt")) as f:
            if "Web page: " not in f.read():
                fail(f"the web page did not start; see {out}")
        # Bytes received, turned into parts by the size of the last frame.
        live = os.path.join(out, "live_frame.jpg")
        part = max(os.path.getsize(live), 1) if os.path.exists(live) else 1
        parts = [int(c.stdout.read() or 0) // part for c in curls]
        return m, parts

    # ---- the long run ----------------------------------------------------------

    def long_run(self, minutes):
        """Everything on at 1080p for `minutes`, on the 1080p video looped
        without end through a FIFO, resident memory sampled every 5 s."""
        video, _ = self.video("1080p")
        out = self.fresh_dir("long_run")
        fifo = os.path.join(out, "looped.ts")
        os.mkfifo(fifo)
        print(f"\n== Long run: {minutes} min, everything on, 1080p looped, "
              f"60 s segments (finished ones are deleted as it goes)", flush=True)
        feeder = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "-1",
                                   "-i", video, "-c", "copy", "-f", "mpegts", "-y", fifo],
                                  stdin=subprocess.DEVNULL,
                                  stderr=open(os.path.join(out, "feeder.txt"), "w"))
        env = self.service_env(fifo, out, dict(EVERYTHING, RECORD_PRESET=self.args.presets[0]))
        env["VIDEO_SEGMENT_SEC"] = "60"
        console = open(os.path.join(out, "console.txt"), "w")
        service = subprocess.Popen(self.pin + [os.path.join(self.bin, "counter")], env=env,
                                   stdin=subprocess.DEVNULL, stdout=console,
                                   stderr=open(os.path.join(out, "errors.txt"), "w"))
        samples = []  # (seconds, rss MiB)
        start = time.monotonic()
        deadline = start + minutes * 60
        while time.monotonic() < deadline and service.poll() is None:
            time.sleep(5)
            rss = read_rss(service.pid)
            if rss is not None:
                samples.append((time.monotonic() - start, rss))
            prune_segments(out)
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(timeout=120)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
        feeder.terminate()
        feeder.wait()
        console.close()
        with open(os.path.join(out, "rss.csv"), "w") as f:
            f.write("seconds,rss_mib\n")
            f.writelines(f"{t:.0f},{r:.1f}\n" for t, r in samples)
        with open(os.path.join(out, "console.txt")) as f:
            progress = re.findall(r"Frame (\d+) \|", f.read())
        frames = int(progress[-1]) if progress else 0
        elapsed = samples[-1][0] if samples else 0
        first = [r for t, r in samples if t <= 60]
        later = [r for t, r in samples if t > 60]
        print(f"Long run: {elapsed / 60:.1f} min, {frames} frames ({frames / max(elapsed, 1):.1f} "
              f"fps), exit status {service.returncode}")
        if first and later:
            growth = max(later) - max(first)
            print(f"  resident memory: first minute up to {max(first):.0f} MiB; after it "
                  f"{min(later):.0f} to {max(later):.0f} MiB, {later[-1]:.0f} MiB at the end; "
                  f"growth beyond the first minute {growth:+.1f} MiB")
        print(f"  samples: {out}/rss.csv")
        return 0 if service.returncode == 0 else 1


def parse_stage_table(path):
    names, values = [], {}
    with open(path) as f:
        for line in f:
            m = re.match(r"^  (\S.*?)\s+(-?\d+\.\d+)(?:\s+\d+)?$", line.rstrip())
            if m:
                names.append(m.group(1))
                values[m.group(1)] = float(m.group(2))
    return names, values


def read_rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        return None
    return None


def prune_segments(out):
    segments = sorted(f for f in os.listdir(out) if f.startswith("live_") and f.endswith(".mp4"))
    for name in segments[:-2]:
        try:
            os.remove(os.path.join(out, name))
        except OSError:
            pass


def machine_kind():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def main():
    parser = argparse.ArgumentParser(
        prog="bench/service_bench.sh",
        description="Frame-loop throughput of the counter against its decode and encode limits.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--build", default=None, help="build tree (default: ROOT/build)")
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR"),
                        help="work folder for videos and outputs (default: BUILD/service-bench)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per size (default 3)")
    parser.add_argument("--sizes", default="720p,1080p", help="comma-separated (default 720p,1080p)")
    parser.add_argument("--one-core", action="store_true",
                        help="run every measured process under taskset -c 0 (--cpus 0)")
    parser.add_argument("--cpus", default="", metavar="LIST",
                        help="run every measured process under taskset -c LIST (e.g. 2,3)")
    parser.add_argument("--baseline", default="", metavar="BINARY",
                        help="also run this counter binary (an earlier build) with everything "
                             "on in each round, for the speed-up against it")
    parser.add_argument("--presets", default="medium,veryfast",
                        help="recorder presets of the everything-on runs (default medium,veryfast)")
    parser.add_argument("--raw-preset", default="veryfast", metavar="PRESET",
                        help="recorder preset of the everything-on run with RECORD_RAW, against "
                             "ffmpeg encoding once and copying the source's stream "
                             "(default veryfast; \"\" leaves the run out)")
    parser.add_argument("--long", type=float, default=0, metavar="MINUTES",
                        help="afterwards, one run of MINUTES with everything on at 1080p on a "
                             "looped source, memory sampled every 5 s (20 for the memory target)")
    parser.add_argument("--long-only", action="store_true", help="only the --long run")
    parser.add_argument("--viewers", type=int, default=0, metavar="N",
                        help="afterwards, everything on with and without N clients of the web "
                             "page's /live.mjpg, in alternating rounds (5 for the target)")
    parser.add_argument("--viewers-only", action="store_true", help="only the --viewers runs")
    args = parser.parse_args()
    args.build = args.build or os.path.join(args.root, "build")
    args.sizes = [s for s in args.sizes.split(",") if s]
    args.presets = [p for p in args.presets.split(",") if p]
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    if args.one_core and not args.cpus:
        args.cpus = "0"
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.long_only and not args.long:
        parser.error("--long-only needs --long MINUTES")
    if args.viewers_only and args.viewers < 1:
        parser.error("--viewers-only needs --viewers N")
    return Bench(args).run()


if __name__ == "__main__":
    sys.exit(main())
