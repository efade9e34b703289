#!/usr/bin/env python3
"""GET /tasks latency of a busy service against the same service at rest (see
busy_service_bench.sh). Usage: busy_service_bench.py BASE_URL KEY CLIP [--seconds N]

1. Busy: 8 conversions and then 50 estimates of CLIP are sent at once (each on a connection of its
   own); GET /tasks is timed one request after another, 10 ms apart, on one kept-alive
   connection for N seconds or until the estimates have all been answered.
2. Reference: once the conversions have ended, the same GETs for the same time with nothing else
   running (the task list then holds the same 8 tasks).
Prints p50, p99 and the largest of each, the ratio of the p99s, and how much work was still
running when the busy window closed. Exits 1 when the busy p99 is 20 ms or more.
"""

import argparse
import http.client
import json
import statistics
import sys
import threading
import time
from urllib.parse import urlsplit

CONVERSIONS = 8
ESTIMATES = 50
PAUSE_SECONDS = 0.01
GET_TIMEOUT_SECONDS = 30
TARGET_MS = 20.0


class Service:
    def __init__(self, base, key):
        parts = urlsplit(base)
        self.host, self.port = parts.hostname, parts.port
        self.headers = {"Authorization": "Bearer " + key}

    def connection(self, timeout=600):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def post(self, path, body):
        connection = self.connection()
        try:
            headers = dict(self.headers, **{"Content-Type": "application/json"})
            connection.request("POST", path, json.dumps(body), headers)
            response = connection.getresponse()
            return response.status, json.loads(response.read() or b"null")
        finally:
            connection.close()

    def get(self, path):
        connection = self.connection()
        try:
            connection.request("GET", path, headers=self.headers)
            response = connection.getresponse()
            return response.status, json.loads(response.read() or b"null")
        finally:
            connection.close()


def time_tasks(service, seconds, keep_going=lambda: True):
    """Milliseconds of each GET /tasks over one kept-alive connection; a GET that gets no answer
    within GET_TIMEOUT_SECONDS counts as that long and ends the window."""
    connection = service.connection(timeout=GET_TIMEOUT_SECONDS)
    times = []
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end and keep_going():
            start = time.perf_counter()
            try:
                connection.request("GET", "/tasks", headers=service.headers)
                response = connection.getresponse()
                response.read()
            except TimeoutError:
                times.append(GET_TIMEOUT_SECONDS * 1000)
                print("a GET /tasks got no answer within %d s" % GET_TIMEOUT_SECONDS)
                break
            times.append((time.perf_counter() - start) * 1000)
            if response.status != 200:
                raise RuntimeError("GET /tasks answered %d" % response.status)
            time.sleep(PAUSE_SECONDS)
    finally:
        connection.close()
    return times


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def summary(name, times):
    return "%-10s %5d GETs  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms" % (
        name, len(times), statistics.median(times), percentile(times, 0.99), max(times))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("key")
    parser.add_argument("clip")
    parser.add_argument("--seconds", type=float, default=15.0)
    args = parser.parse_args()
    service = Service(args.base, args.key)
    settings = {"input_path": args.clip, "fps": 15, "width": 640}

    task_ids = []
    for i in range(CONVERSIONS):
        status, reply = service.post("/convert", dict(settings, output_filename="busy-%d.gif" % i))
        if status != 202:
            sys.exit("POST /convert answered %d: %s" % (status, reply))
        task_ids.append(reply["task_id"])

    answered = []
    failed = []
    lock = threading.Lock()

    def estimate():
        status, reply = service.post("/estimate", settings)
        with lock:
            (answered if status == 200 else failed).append(reply)

    estimates = [threading.Thread(target=estimate) for _ in range(ESTIMATES)]
    for thread in estimates:
        thread.start()
    time.sleep(0.5)  # the estimates' requests are in
    busy_start = time.monotonic()
    busy = time_tasks(service, args.seconds, lambda: len(answered) + len(failed) < ESTIMATES)
    busy_seconds = time.monotonic() - busy_start
    with lock:
        estimates_left = ESTIMATES - len(answered) - len(failed)
    running = sum(1 for task in task_ids
                  if service.get("/status/" + task)[1].get("state") == "PENDING")

    for thread in estimates:
        thread.join()
    while any(service.get("/status/" + task)[1].get("state") == "PENDING" for task in task_ids):
        time.sleep(0.5)
    reference = time_tasks(service, busy_seconds)

    print("busy window %.1f s: %d of %d estimates and %d of %d conversions still running at its end"
          % (busy_seconds, estimates_left, ESTIMATES, running, CONVERSIONS))
    if failed:
        print("%d estimates failed: %s" % (len(failed), failed[0]))
    print(summary("busy", busy))
    print(summary("reference", reference))
    busy_p99 = percentile(busy, 0.99)
    print("p99 busy / reference: %.2f   target: busy p99 < %.0f ms -> %s"
          % (busy_p99 / percentile(reference, 0.99), TARGET_MS,
             "met" if busy_p99 < TARGET_MS else "MISSED"))
    return 0 if busy_p99 < TARGET_MS else 1


if __name__ == "__main__":
    sys.exit(main())
