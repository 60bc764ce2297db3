#!/usr/bin/python3
"""Serves a video file as a live HTTP MPEG-TS stream on 127.0.0.1, for tests.

A camera that takes one client: the server listens at
http://127.0.0.1:PORT/live.ts and, for each client, starts an ffmpeg that
re-encodes the file in real time (libx264 ultrafast, zerolatency, a key
frame every 15 frames) and copies its output to the client until the client
goes away; then ffmpeg is stopped and the next client is served (unless
--once). A client that connects while another is served is answered
"503 Service Unavailable", as such a camera refuses a second connection.

Each client has its own ffmpeg, started when the client asks: a client that
leaves cannot leave an ffmpeg behind that still holds the stream.

Prints "READY http://127.0.0.1:PORT/live.ts" on standard output (flushed)
when the port is listening and again after each client, so a test can wait
for the next client to be served. SIGTERM or SIGINT stop the server and its
ffmpeg. Exit status 0 after a stop or after the --once client, 1 when the
file is missing, the port is taken or ffmpeg cannot start.
"""

import argparse
import os
import select
import signal
import socket
import subprocess
import sys

REQUEST_TIMEOUT_SEC = 10.0  # a client that sends no request in this time is dropped
CHUNK_BYTES = 65536


def ffmpeg_command(args):
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "fatal",
           "-readrate", str(args.rate)]
    if not args.no_loop:
        cmd += ["-stream_loop", "-1"]
    cmd += ["-i", args.file, "-an", "-c:v", "libx264", "-preset", "ultrafast",
            "-tune", "zerolatency", "-g", "15", "-f", "mpegts", "-flush_packets", "1",
            "pipe:1"]
    return cmd


def read_request(conn):
    """Reads the client's request head; False when it sends none in time."""
    conn.settimeout(REQUEST_TIMEOUT_SEC)
    head = b""
    try:
        while b"\r\n\r\n" not in head and len(head) < 16384:
            data = conn.recv(4096)
            if not data:
                return False
            head += data
    except OSError:
        return False
    conn.settimeout(None)
    return head.startswith(b"GET ")


def refuse(listener):
    """Answers a client that comes while another is served."""
    try:
        extra, _ = listener.accept()
    except OSError:
        return
    try:
        extra.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                      b"Connection: close\r\n\r\n")
    except OSError:
        pass
    extra.close()


def stop_child(child):
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def serve_client(conn, listener, args, state):
    """Streams to one client until it leaves, the file ends or a stop."""
    if not read_request(conn):
        return True
    try:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/MP2T\r\n"
                     b"Cache-Control: no-cache\r\nConnection: close\r\n\r\n")
    except OSError:
        return True
    try:
        child = subprocess.Popen(ffmpeg_command(args), stdout=subprocess.PIPE)
    except OSError as e:
        print(f"http_ts_server: cannot start ffmpeg: {e}", file=sys.stderr)
        return False
    state["child"] = child
    out = child.stdout.fileno()
    try:
        while not state["stopping"]:
            ready, _, _ = select.select([out, listener], [], [], 0.5)
            if listener in ready:
                refuse(listener)
            if out not in ready:
                continue
            data = os.read(out, CHUNK_BYTES)
            if not data:
                break  # the file ended (--no-loop) or ffmpeg failed
            conn.sendall(data)
    except OSError:
        pass  # the client went away
    finally:
        stop_child(child)
        state["child"] = None
    return True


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
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", args.port))
    except OSError as e:
        print(f"http_ts_server: port {args.port} is already in use ({e})", file=sys.stderr)
        return 1
    listener.listen(4)

    state = {"stopping": False, "child": None}

    def stop(signum, frame):
        state["stopping"] = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    url = f"http://127.0.0.1:{args.port}/live.ts"
    status = 0
    while not state["stopping"]:
        print(f"READY {url}", flush=True)
        ready = []
        while not state["stopping"] and not ready:
            ready, _, _ = select.select([listener], [], [], 0.5)
        if state["stopping"]:
            break
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        try:
            ok = serve_client(conn, listener, args, state)
        finally:
            conn.close()
        if not ok:
            status = 1
            break
        if args.once:
            break
    if state["child"] is not None:
        stop_child(state["child"])
    listener.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
