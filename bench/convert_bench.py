#!/usr/bin/env python3
"""Conversion benchmarks of kalvoro-server against the same work done directly.

1. A 10-second 1280x720 testsrc MP4 through POST /convert and /status polled every 50 ms,
   against the same ffprobe and ffmpeg command lines run one after the other: median of N each,
   interleaved so both see the same machine. Target: ratio <= 1.05.
2. A 1 GiB file copied by copy_file_for_owner (the request's copy step) against `cp`, and
   the whole request path against `cp` followed by `rm`, the same file-system work: POST /convert
   with a fake probe that reports 1 s at once and a start of 5 s, so the reply (400) comes right
   after the copy, the probe and the removal of the copy. (A probe that fails would do as well,
   but its failure is logged with a symbolised stack trace, some 150-200 ms that have nothing to
   do with copying.) Target: speed >= 0.9 for both. The request against `cp` alone is
   printed as well.

Usage: convert_bench.py SERVER_BIN COPY_BENCH_BIN [--runs N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from kalvoro_server import Server

POLL_SECONDS = 0.05


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def median_ms(values):
    return statistics.median(values) * 1000


def convert_through_server(server, video, output_dir):
    start = time.perf_counter()
    status, reply = server.request("POST", "/convert",
                                   {"input_path": video, "output_dir": output_dir,
                                    "output_filename": "server.gif"})
    if status != 202:
        raise RuntimeError("POST /convert answered %d %r" % (status, reply))
    while True:
        status, record = server.request("GET", reply["status_url"])
        if record.get("state") == "SUCCESS":
            return time.perf_counter() - start
        if record.get("state") != "PENDING":
            raise RuntimeError("conversion ended %r" % record)
        time.sleep(POLL_SECONDS)


def convert_directly(video, output):
    start = time.perf_counter()
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "default=noprint_wrappers=1:nokey=1", video],
                           check=True, capture_output=True, text=True)
    float(probe.stdout.strip())
    subprocess.run(["ffmpeg", "-y", "-ss", "0.0", "-i", video, "-vf",
                    "fps=15,scale=640:-1:flags=lanczos", output],
                   check=True, capture_output=True)
    return time.perf_counter() - start


def bench_conversion(server_bin, scratch, runs):
    video = os.path.join(scratch, "testsrc-10s-720p.mp4")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=duration=10:size=1280x720:rate=30", "-pix_fmt", "yuv420p", video])
    work = os.path.join(scratch, "server-work")
    os.makedirs(work)
    server = Server(server_bin, work)
    try:
        through_server, direct = [], []
        convert_directly(video, os.path.join(scratch, "warm.gif"))  # warm the page cache
        for _ in range(runs):
            through_server.append(convert_through_server(server, video, scratch))
            direct.append(convert_directly(video, os.path.join(scratch, "direct.gif")))
    finally:
        server.stop()
    server_ms, direct_ms = median_ms(through_server), median_ms(direct)
    print("conversion of a 10 s 1280x720 MP4 (fps 15, width 640), median of %d:" % runs)
    print("  through kalvoro-server   %8.1f ms   runs %s" % (
        server_ms, " ".join("%.0f" % (t * 1000) for t in through_server)))
    print("  ffprobe + ffmpeg direct  %8.1f ms   runs %s" % (
        direct_ms, " ".join("%.0f" % (t * 1000) for t in direct)))
    print("  ratio server/direct      %8.3f   (target <= 1.05)" % (server_ms / direct_ms))
    return server_ms / direct_ms


def timed(command):
    os.sync()  # neither side pays for the other's dirty pages
    start = time.perf_counter()
    run(command)
    return time.perf_counter() - start


def bench_copy(server_bin, copy_bench_bin, scratch, runs):
    big = os.path.join(scratch, "big.bin")
    with open(big, "wb") as out:
        chunk = os.urandom(1 << 20)
        for _ in range(1024):
            out.write(chunk)
    os.chmod(big, 0o640)
    size_mb = os.path.getsize(big) / (1 << 20)
    target = os.path.join(scratch, "copy.bin")

    fake_probe = os.path.join(scratch, "one-second-ffprobe")
    with open(fake_probe, "w") as out:
        out.write("#!/bin/sh\necho 1\n")
    os.chmod(fake_probe, 0o755)
    work = os.path.join(scratch, "copy-work")
    os.makedirs(work)
    server = Server(server_bin, work, {"FFPROBE_PATH": fake_probe})

    cp_times, cp_rm_times, ours, requests = [], [], [], []
    try:
        timed(["cp", big, target])  # warm the page cache
        os.remove(target)
        for _ in range(runs):
            cp_times.append(timed(["cp", big, target]))
            os.remove(target)

            os.sync()
            start = time.perf_counter()
            run(["cp", big, target])
            run(["rm", target])
            cp_rm_times.append(time.perf_counter() - start)

            os.sync()
            out = subprocess.run([copy_bench_bin, big, target], check=True, capture_output=True,
                                 text=True).stdout
            ours.append(float(out))
            if os.stat(target).st_mode & 0o7777 != 0o640:
                raise RuntimeError("the copy lost its permission bits")
            os.remove(target)

            os.sync()
            start = time.perf_counter()
            status, reply = server.request("POST", "/convert",
                                           {"input_path": big, "start_time": 5})
            requests.append(time.perf_counter() - start)
            if status != 400 or reply != {"error": "Conversion duration must be positive."}:
                raise RuntimeError("POST /convert answered %d %r" % (status, reply))
            if os.listdir(os.path.join(work, "uploads")):
                raise RuntimeError("the request left its copy behind")
    finally:
        server.stop()

    cp_ms, ours_ms = median_ms(cp_times), median_ms(ours)
    cp_rm_ms, request_ms = median_ms(cp_rm_times), median_ms(requests)
    print("copy of a %.0f MiB file (page cache warm, sync before each run), median of %d:"
          % (size_mb, runs))
    for name, value, times in (("cp", cp_ms, cp_times),
                               ("copy_file_for_owner", ours_ms, ours),
                               ("cp + rm", cp_rm_ms, cp_rm_times),
                               ("POST /convert (refused)", request_ms, requests)):
        print("  %-28s %8.1f ms  %6.0f MiB/s   runs %s" % (
            name, value, size_mb / (value / 1000), " ".join("%.0f" % (t * 1000) for t in times)))
    print("  speed copy_file_for_owner/cp  %6.3f   (target >= 0.9)" % (cp_ms / ours_ms))
    print("  speed request path/(cp + rm)         %6.3f   (target >= 0.9)"
          % (cp_rm_ms / request_ms))
    print("  speed request path/cp                %6.3f   (for information)" % (cp_ms / request_ms))
    return cp_ms / ours_ms, cp_rm_ms / request_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server_bin")
    parser.add_argument("copy_bench_bin")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    for tool in ("ffmpeg", "ffprobe", "cp"):
        if shutil.which(tool) is None:
            sys.exit("convert_bench: %s is required" % tool)

    scratch = tempfile.mkdtemp(prefix="kalvoro-convert-bench-", dir="/tmp")
    try:
        ratio = bench_conversion(args.server_bin, scratch, args.runs)
        copy_speed, request_speed = bench_copy(args.server_bin, args.copy_bench_bin, scratch,
                                               args.runs)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    met = ratio <= 1.05 and copy_speed >= 0.9 and request_speed >= 0.9
    print("targets %s" % ("met" if met else "NOT met"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
