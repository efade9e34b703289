#!/usr/bin/env python3
"""Progress and time left of real conversions through kalvoro-server, against the real time.

Each job (every mode, with and without a size cap at a third of the uncapped GIF, on stretches
that do not start at 0) is converted while GET /status is polled every 0.25 s; once it has
ended, each poll's eta_seconds is set against the time that was really left. Printed per job:
  first bar  seconds until the bar first rose above 0 (target: under a tenth of the job)
  no eta     the share of the job's time with no time left told (the page says "計算中…")
  eta/real   the median and the worst ratio of the told time left to the real one, over the
             polls between a tenth and nine tenths of the job with at least 1 s really left
             (target: within 0.5 to 2)
  jump       the largest rise of the bar from one poll to the next, the end included
  passes     the conversions a capped job took (a pass over the cap is not foreseen: the time
             told before it is short by the next one's)
With --reference SERVER (an older build), the same jobs run on it too, side by side.

Usage: progress_bench.py SERVER [--reference SERVER] [--clips pattern,natural] [--modes ...]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from kalvoro_server import Server, make_clip

POLL_SECONDS = 0.25
STRETCHES = [(1.0, 9.5)]


def follow(server, body):
    """Converts body; the polls as (seconds, progress, eta), the whole time and the record."""
    start = time.perf_counter()
    status, reply = server.request("POST", "/convert", body)
    if status != 202:
        raise RuntimeError("POST /convert answered %d %r" % (status, reply))
    polls = []
    while True:
        _, record = server.request("GET", reply["status_url"])
        now = time.perf_counter() - start
        if record.get("state") != "PENDING":
            # A capped conversion logs each pass that came out over its cap.
            with open(os.path.join(server.work, "home", ".kalvoro", "app.log")) as log:
                record["retries"] = log.read().count("Task %s gave " % reply["task_id"])
            return polls, now, record
        polls.append((now, record.get("progress") or 0.0, record.get("eta_seconds")))
        time.sleep(POLL_SECONDS)


def summary(polls, total):
    first_bar = next((t for t, p, _ in polls if p > 0), total)
    no_eta = 0.0
    for (t, _, eta), (t_next, _, _) in zip(polls, polls[1:] + [(total, 1.0, None)]):
        if eta is None:
            no_eta += t_next - t
    ratios = [eta / (total - t) for t, _, eta in polls
              if eta is not None and 0.1 * total <= t <= 0.9 * total and total - t >= 1.0]
    bars = [p for _, p, _ in polls] + [1.0]
    jump = max(b - a for a, b in zip([0.0] + bars, bars))
    return first_bar, no_eta / total, ratios, jump


def row(label, polls, total, retries):
    first_bar, no_eta, ratios, jump = summary(polls, total)
    median = statistics.median(ratios) if ratios else float("nan")
    worst = max(ratios, key=lambda r: max(r, 1 / max(r, 1e-9))) if ratios else float("nan")
    ok = (first_bar <= max(0.1 * total, 1.0) and all(0.5 <= r <= 2.0 for r in ratios))
    print("%-34s %7.1f %8.2f %7.2f %9.2f %7.2f %6.2f %7d  %s" % (
        label, total, first_bar, no_eta, median, worst, jump, retries + 1,
        "PASS" if ok else "FAIL"), flush=True)
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--reference")
    parser.add_argument("--clips", default="pattern,natural")
    parser.add_argument("--modes", default="standard,high,best")
    parser.add_argument("--trace", action="store_true", help="print every poll")
    parser.add_argument("--width", type=int, default=640)
    args = parser.parse_args()
    servers = [("", args.server)] + ([("ref ", args.reference)] if args.reference else [])

    scratch = tempfile.mkdtemp(prefix="kalvoro-progress-bench-")
    running = []
    try:
        for label, binary in servers:
            work = os.path.join(scratch, "work-" + label.strip() or "work")
            os.makedirs(work, exist_ok=True)
            running.append((label, Server(os.path.abspath(binary), work)))
        print("%-34s %7s %8s %7s %9s %7s %6s %7s" % ("job", "total s", "first s", "no eta",
                                                     "eta/real", "worst", "jump", "passes"))
        failed = False
        for clip in args.clips.split(","):
            video = os.path.join(scratch, clip + ".mp4")
            make_clip(clip, video)
            for mode in args.modes.split(","):
                for start, end in STRETCHES:
                    body = {"input_path": video, "fps": 15, "width": args.width, "quality": mode,
                            "start_time": start, "end_time": str(end),
                            "output_dir": os.path.join(scratch, "gifs"), "overwrite": True}
                    for capped in (False, True):
                        for label, server in running:
                            job = dict(body, output_filename="%s%s-%s%s.gif" % (
                                label.strip(), clip, mode, "-capped" if capped else ""))
                            if capped:
                                uncapped = os.path.join(scratch, "gifs", "%s%s-%s.gif" % (
                                    label.strip(), clip, mode))
                                job["max_bytes"] = os.path.getsize(uncapped) // 3
                            polls, total, record = follow(server, job)
                            name = "%s%s %s %g-%g%s" % (label, clip, mode, start, end,
                                                        " capped" if capped else "")
                            if record.get("state") != "SUCCESS":
                                print("%-34s %7.1f  %s" % (name, total, record.get("error")))
                                failed = failed or not label
                                continue
                            ok = row(name, polls, total, record["retries"])
                            failed = failed or (not ok and not label)
                            if args.trace:
                                for t, p, eta in polls:
                                    print("    %6.2f s  %5.1f%%  eta %-8s real %.1f" % (
                                        t, p * 100, "-" if eta is None else "%.1f" % eta,
                                        total - t))
        print("(first s: target at most a tenth of the job or 1 s; eta/real over the middle of the"
              " job: target 0.5 to 2)")
        return 1 if failed else 0
    finally:
        for _, server in running:
            server.stop()
        subprocess.run(["rm", "-rf", scratch])


if __name__ == "__main__":
    sys.exit(main())
