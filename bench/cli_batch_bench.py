#!/usr/bin/env python3
"""kalvoro-convert on a batch: 20 inputs of 2 s each (stretches of the five bench clips,
1280x720 at 30 fps) converted at 640 px, 15 fps in the standard mode, three ways side by side:

  A. kalvoro-convert --jobs N -d OUT INPUT...       (the program)
  B. the same 20 conversions through POST /convert of one kalvoro-server, all posted at once and
     polled every 50 ms until the last is done      (the service: the same queue, same bound N)
  C. a shell loop running the same ffprobe and ffmpeg command lines one after another

N is the service's own bound (the cores this process may run on, at least 2). The runs take
turns (A, B, C, A, B, C, ...), so the machine's load falls on all three alike; the medians are
compared: A/B should be <= 1.05, and C/A is the speed-up of running the inputs side by side.

Usage: cli_batch_bench.py BUILD_DIR [--runs N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from kalvoro_server import Server, make_clip

INPUTS = 20
SECONDS_EACH = 2
POLL_SECONDS = 0.05
KINDS = ("pattern", "noisy", "natural", "flat", "screen")


def make_inputs(folder):
    """Four 2 s stretches of each clip, cut at different places (re-encoded, so each starts at a key frame)."""
    inputs = []
    for kind in KINDS:
        clip = os.path.join(folder, kind + ".mp4")
        make_clip(kind, clip)
        for piece in range(INPUTS // len(KINDS)):
            path = os.path.join(folder, "%s-%d.mp4" % (kind, piece))
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", str(piece * 2), "-t",
                            str(SECONDS_EACH), "-i", clip, "-c:v", "libx264", "-crf", "18",
                            "-pix_fmt", "yuv420p", path], check=True)
            inputs.append(path)
    return inputs


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def through_program(binary, inputs, jobs, out, home):
    env = dict(os.environ, HOME=home, LANG="C.UTF-8")
    start = time.perf_counter()
    subprocess.run([binary, "--jobs", str(jobs), "-d", out] + inputs, check=True, env=env,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def through_service(server, inputs, out):
    start = time.perf_counter()
    pending = []
    for path in inputs:
        status, reply = server.request("POST", "/convert", {"input_path": path, "output_dir": out})
        if status != 202:
            raise RuntimeError("POST /convert answered %d %r" % (status, reply))
        pending.append(reply["status_url"])
    while pending:
        still = []
        for url in pending:
            _, record = server.request("GET", url)
            if record.get("state") == "PENDING":
                still.append(url)
            elif record.get("state") != "SUCCESS":
                raise RuntimeError("conversion ended %r" % record)
        pending = still
        if pending:
            time.sleep(POLL_SECONDS)
    return time.perf_counter() - start


def shell_loop(inputs, out):
    lines = []
    for path in inputs:
        gif = os.path.join(out, os.path.splitext(os.path.basename(path))[0] + ".gif")
        lines.append("ffprobe -v error -show_entries format=duration -of "
                     "default=noprint_wrappers=1:nokey=1 '%s' > /dev/null" % path)
        lines.append("ffmpeg -nostdin -v error -y -ss 0.0 -i '%s' -vf "
                     "fps=15,scale=640:-1:flags=lanczos '%s'" % (path, gif))
    start = time.perf_counter()
    subprocess.run(["bash", "-e", "-c", "\n".join(lines)], check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    program = os.path.join(args.build, "kalvoro-convert")
    server_bin = os.path.join(args.build, "kalvoro-server")
    for binary in (program, server_bin):
        if not os.access(binary, os.X_OK):
            sys.exit("cli_batch_bench: no %s" % binary)
    jobs = max(2, len(os.sched_getaffinity(0)))
    scratch = tempfile.mkdtemp(prefix="kalvoro-cli-bench-")
    try:
        inputs = make_inputs(fresh(os.path.join(scratch, "inputs")))
        home = fresh(os.path.join(scratch, "home"))
        server = Server(server_bin, fresh(os.path.join(scratch, "server")))
        times = {"program": [], "service": [], "loop": []}
        try:
            for _ in range(args.runs):
                times["program"].append(
                    through_program(program, inputs, jobs, fresh(os.path.join(scratch, "a")), home))
                times["service"].append(
                    through_service(server, inputs, fresh(os.path.join(scratch, "b"))))
                times["loop"].append(shell_loop(inputs, fresh(os.path.join(scratch, "c"))))
        finally:
            server.stop()
        median = {name: statistics.median(values) for name, values in times.items()}
        print("cli_batch_bench: %d inputs of %d s, %d at once, %d runs each" % (
            len(inputs), SECONDS_EACH, jobs, args.runs))
        for name, label in (("program", "kalvoro-convert"), ("service", "POST /convert"),
                            ("loop", "shell loop, one after another")):
            print("  %-30s %7.2f s   runs %s" % (
                label, median[name], " ".join("%.2f" % t for t in times[name])))
        print("  kalvoro-convert / POST /convert  %.3f   (target <= 1.05)" % (
            median["program"] / median["service"]))
        print("  shell loop / kalvoro-convert     %.2fx  (the speed-up of running side by side)" % (
            median["loop"] / median["program"]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
