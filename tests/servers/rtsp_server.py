#!/usr/bin/python3
"""Serves a video file as an RTSP stream on 127.0.0.1, for tests.

The file is first re-encoded by ffmpeg into a temporary H.264 MP4 with a key
frame every 15 frames and no B-frames (--loop N plays it N times in a row),
because a reader with the low-delay capture options (fflags;nobuffer) shows
nothing until the first key frame it receives, and encoders such as
OpenCV's write one key frame per 250 frames. --as-is serves an H.264 MP4
unchanged instead.

GStreamer's RTSP server (python3-gi, GstRtspServer) then streams it at
rtsp://127.0.0.1:PORT/cam in real time; every client gets its own playback
from the start, which ends at the end of the file. Read it with the capture
option rtsp_transport;tcp.

Prints "READY rtsp://127.0.0.1:PORT/cam" on standard output (flushed) once
the port is bound. SIGTERM or SIGINT stop the server. Exit status 0 after a
stop, 1 when the file is missing, cannot be re-encoded or the port cannot be
bound. Runs with Debian's /usr/bin/python3, which has the GObject bindings.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def reencode(source, target, loops):
    """Writes `source` played `loops` times to `target` as low-latency H.264."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"]
    if loops > 1:
        cmd += ["-stream_loop", str(loops - 1)]
    cmd += ["-i", source, "-an", "-c:v", "libx264", "-preset", "ultrafast",
            "-g", "15", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "mp4", target]
    return subprocess.run(cmd).returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mount", default="/cam")
    parser.add_argument("--loop", type=int, default=1,
                        help="play the file this many times in a row (default 1)")
    parser.add_argument("--as-is", action="store_true",
                        help="serve the file unchanged (it must be an H.264 MP4)")
    parser.add_argument("--max-clients", type=int, default=0,
                        help="serve at most this many clients at a time, refusing the others "
                             "as a camera that serves one does (default: no limit)")
    parser.add_argument("--user", metavar="NAME:PASSWORD",
                        help="ask every client for this user name and password (Basic)")
    parser.add_argument("file")
    args = parser.parse_args()

    if not os.path.isfile(args.file):
        print(f"rtsp_server: no such file: {args.file}", file=sys.stderr)
        return 1
    # A stop during the re-encoding still removes the temporary directory.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    workdir = tempfile.mkdtemp(prefix="rtsp-server-")
    try:
        served = os.path.abspath(args.file)
        if not args.as_is:
            served = os.path.join(workdir, "served.mp4")
            if not reencode(args.file, served, max(1, args.loop)):
                print(f"rtsp_server: cannot re-encode {args.file}", file=sys.stderr)
                return 1
        return serve(args, served)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def serve(args, served):
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))

    location = served.replace("\\", "\\\\").replace('"', '\\"')
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        f'( filesrc location="{location}" ! qtdemux ! h264parse ! '
        "rtph264pay name=pay0 pt=96 config-interval=1 )")
    factory.set_shared(False)
    if args.user:
        name, _, password = args.user.partition(":")
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(name, password), token)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.from_string(
            "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
    server.get_mount_points().add_factory(args.mount, factory)
    if args.max_clients > 0:
        server.get_session_pool().set_max_sessions(args.max_clients)

    if server.attach(None) == 0:
        print(f"rtsp_server: cannot listen on 127.0.0.1:{args.port}", file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    print(f"READY rtsp://127.0.0.1:{args.port}{args.mount}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
