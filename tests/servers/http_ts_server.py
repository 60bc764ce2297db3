#!/usr/bin/python3
"""Serves a video file as a live HTTP MPEG-TS stream on 127.0.0.1, for tests.

ffmpeg re-encodes the file in real time (libx264 ultrafast, zerolatency,
a key frame every 15 frames) and listens for one client at
http://127.0.0.1:PORT/live.ts. When the client goes away, ffmpeg ends and
the server listens again (unless --once), so a reconnecting reader finds it.

Prints "READY http://127.0.0.1:PORT/live.ts" on standard output (flushed)
each time the port is listening. SIGTERM or SIGINT stop the server and its
ffmpeg. Exit status 0 after a stop or after the --once client, 1 when the
file is missing, the port is taken or ffmpeg cannot start.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

LISTEN_TIMEOUT_SEC = 30.0  # ffmpeg can be slow to start on a small, busy machine
START_ATTEMPTS = 3  # an ffmpeg that exits before it listens is started again


def port_listening(port):
    """True when some socket listens on TCP port `port` (IPv4 or IPv6)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state = fields[1], fields[3]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            continue
    return False


def ffmpeg_command(args):
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "fatal",
           "-readrate", str(args.rate)]
    if not args.no_loop:
        cmd += ["-stream_loop", "-1"]
    cmd += ["-i", args.file, "-an", "-c:v", "libx264", "-preset", "ultrafast",
            "-tune", "zerolatency", "-g", "15", "-f", "mpegts",
            "-listen", "1", f"http://127.0.0.1:{args.port}/live.ts"]
    return cmd


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--once", action="store_true",
                        help="serve a single client, then exit")
    parser.add_argument("--no-loop", action="store_true",
                        help="play the file once per client instead of looping it")
    parser.add_argument("--rate", type=float, default=1.0,
                        help="play at this share of the file's frame rate (default 1; "
                             "0.5 is a slow camera that sends half the frames it announces)")
    parser.add_argument("file")
    args = parser.parse_args()

    if not os.path.isfile(args.file):
        print(f"http_ts_server: no such file: {args.file}", file=sys.stderr)
        return 1
    if port_listening(args.port):
        print(f"http_ts_server: port {args.port} is already in use", file=sys.stderr)
        return 1

    child = None
    stopping = False

    def stop(signum, frame):
        nonlocal stopping
        stopping = True
        if child is not None and child.poll() is None:
            child.terminate()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    url = f"http://127.0.0.1:{args.port}/live.ts"
    while not stopping:
        for attempt in range(START_ATTEMPTS):
            child = subprocess.Popen(ffmpeg_command(args))
            deadline = time.monotonic() + LISTEN_TIMEOUT_SEC
            while not port_listening(args.port):
                if stopping or child.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            if stopping or child.poll() is None or attempt + 1 == START_ATTEMPTS:
                break
            time.sleep(0.5)  # it exited (the port not free yet?): once more
        if stopping:
            break
        if child.poll() is not None or not port_listening(args.port):
            print("http_ts_server: ffmpeg did not start listening", file=sys.stderr)
            child.kill()
            child.wait()
            return 1
        print(f"READY {url}", flush=True)
        child.wait()
        if args.once:
            break
    if child is not None and child.poll() is None:
        child.terminate()
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
