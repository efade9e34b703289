#!/usr/bin/env python3
"""Peak memory of the high mode on long jobs: kalvoro-server's process tree against the one
pass the mode ran before (split, palettegen and paletteuse in one filtergraph, which holds every
frame until the palette is made), run side by side on the same stretch.

Each clip is one of bench_service.sh's 10 s 1280x720 clips played four times over (40 s); each
job converts a stretch of it at 15 fps and the given width. The resident memory of the whole
tree (the server and its children, or the one ffmpeg) is sampled every 20 ms. Printed: the peak
of each side, ours / before (target: the GIF's frames no longer held: at most 0.5 on jobs far
above the bound), the times and their ratio, and whether the GIFs are the same bytes.
With --reference SERVER (an older build), its tree is measured on the same job too.

Usage: high_memory_bench.py SERVER [--reference SERVER] [--clips pattern] [--jobs 640:40,1280:20]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

from kalvoro_server import Server, make_clip, tree_rss_bytes

SAMPLE_SECONDS = 0.02


class PeakSampler:
    """Samples the resident memory of a process tree until stopped; keeps the peak."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, tree_rss_bytes(self.pid))
            time.sleep(SAMPLE_SECONDS)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def one_pass(video, seconds, width, output):
    """The argument list of the high mode before, run directly: (peak bytes, seconds)."""
    began = time.perf_counter()
    child = subprocess.Popen(["ffmpeg", "-v", "error", "-y", "-ss", "0.0", "-to", str(seconds),
                              "-i", video, "-vf",
                              "fps=15,scale=%d:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];"
                              "[s1][p]paletteuse" % width, output])
    sampler = PeakSampler(child.pid)
    if child.wait() != 0:
        sampler.stop()
        raise RuntimeError("ffmpeg failed on " + video)
    return sampler.stop(), time.perf_counter() - began


def through_server(server, video, seconds, width, folder, name):
    """The same stretch converted by the server: (peak bytes of its tree, seconds)."""
    sampler = PeakSampler(server.process.pid)
    began = time.perf_counter()
    status, reply = server.request("POST", "/convert", {
        "input_path": video, "quality": "high", "fps": 15, "width": width, "start_time": 0,
        "end_time": str(seconds), "output_dir": folder, "output_filename": name,
        "overwrite": True})
    if status != 202:
        sampler.stop()
        raise RuntimeError("POST /convert answered %d %r" % (status, reply))
    while True:
        _, record = server.request("GET", reply["status_url"] + "?wait=30000")
        if record.get("state") != "PENDING":
            break
    took = time.perf_counter() - began
    peak = sampler.stop()
    if record.get("state") != "SUCCESS":
        raise RuntimeError("conversion ended %r" % record)
    return peak, took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--reference")
    parser.add_argument("--clips", default="pattern")
    parser.add_argument("--jobs", default="640:40,1280:20", help="WIDTH:SECONDS,...")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="kalvoro-memory-bench-")
    servers = []
    try:
        servers.append(Server(os.path.abspath(args.server), os.path.join(scratch, "ours")))
        if args.reference:
            servers.append(Server(os.path.abspath(args.reference), os.path.join(scratch, "ref")))
        print("%-18s | %10s %10s %7s | %8s %8s %7s | %s%s" % (
            "job", "before MB", "ours MB", "ratio", "before s", "ours s", "ratio", "same GIF",
            " | ref server MB, s" if args.reference else ""))
        failed = False
        for clip in args.clips.split(","):
            ten = os.path.join(scratch, clip + "-10.mp4")
            video = os.path.join(scratch, clip + ".mp4")
            make_clip(clip, ten)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-stream_loop", "3", "-i", ten, "-c",
                            "copy", video], check=True)
            for job in args.jobs.split(","):
                width, seconds = (int(part) for part in job.split(":"))
                before = os.path.join(scratch, "before.gif")
                before_peak, before_time = one_pass(video, seconds, width, before)
                ours_peak, ours_time = through_server(servers[0], video, seconds, width, scratch,
                                                      "ours.gif")
                same = open(before, "rb").read() == open(os.path.join(scratch, "ours.gif"),
                                                         "rb").read()
                extra = ""
                if args.reference:
                    ref_peak, ref_time = through_server(servers[1], video, seconds, width,
                                                        scratch, "ref.gif")
                    extra = " | %8.0f %6.1f" % (ref_peak / 2**20, ref_time)
                ratio = ours_peak / before_peak
                print("%-18s | %10.0f %10.0f %7.2f | %8.1f %8.1f %7.2f | %s%s" % (
                    "%s %d px %d s" % (clip, width, seconds), before_peak / 2**20,
                    ours_peak / 2**20, ratio, before_time, ours_time, ours_time / before_time,
                    "yes" if same else "NO", extra), flush=True)
                failed = failed or not same or ratio > 0.5
        return 1 if failed else 0
    finally:
        for server in servers:
            server.stop()
        subprocess.run(["rm", "-rf", scratch])


if __name__ == "__main__":
    sys.exit(main())
