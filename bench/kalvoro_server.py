"""What the benches that convert through kalvoro-server have in common: the server started on a
free port, the bench clips that bench_service.sh makes, and the resident memory of a process
tree."""

import http.client
import json
import os
import re
import signal
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


class Server:
    """kalvoro-server on a system-chosen port in a work folder of its own."""

    def __init__(self, binary, work, env_extra=None):
        env = dict(os.environ, HOME=os.path.join(work, "home"))
        env.pop("FFMPEG_PATH", None)
        env.pop("FFPROBE_PATH", None)
        env.update(env_extra or {})
        os.makedirs(env["HOME"], exist_ok=True)
        self.work = work
        self.process = subprocess.Popen([binary, "--port", "0"], cwd=work, env=env,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.fullmatch(
            r"Kalvoro service listening on http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]{64})\n", line)
        if not match:
            self.stop()
            raise RuntimeError("kalvoro-server said: %r" % line)
        self.port = int(match.group(1))
        self.key = match.group(2)

    def request(self, method, path, body=None):
        # A connection per request: an idle keep-alive connection may be closed by the server
        # between the slow steps of the copy benchmark.
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        try:
            headers = {"Authorization": "Bearer " + self.key}
            if body is not None:
                headers["Content-Type"] = "application/json"
            connection.request(method, path, headers=headers,
                               body=json.dumps(body) if body is not None else None)
            response = connection.getresponse()
            return response.status, json.loads(response.read() or b"null")
        finally:
            connection.close()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)


def make_clip(kind, path):
    """One of bench_service.sh's 10 s 1280x720 clips: pattern, noisy or natural."""
    subprocess.run(["bash", "-c", 'source "$0/bench_service.sh" && make_bench_clip "$1" "$2"',
                    HERE, kind, path], check=True)


def tree_rss_bytes(pid):
    """The resident memory of pid and all its descendants now, in bytes."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    total, todo = 0, [pid]
    while todo:
        current = todo.pop()
        todo.extend(children.get(current, []))
        try:
            with open("/proc/%d/status" % current) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            continue
    return total
