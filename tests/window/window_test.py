#!/usr/bin/env python3
"""Drives the real Kalvoro window under Xvfb with openbox.

Each case gets its own X display, HOME, cache and working folder, runs the program, drives it from
outside (wmctrl, xdotool, SIGTERM, HTTP) and checks what the program left behind. Screenshots of
each state go to --shots/<case>/ for a human to look at.

Usage: window_test.py --app BUILD/kalvoro --toolkit-tests BUILD/kalvoro_toolkit_tests
                      --shots DIR [--locale NAME [--locale-dir DIR]] CASE
(the case "installed" takes --app PREFIX/bin/kalvoro of an installed tree; --locale is the LANG
of every program the case runs, C.UTF-8 unless told, --locale-dir a folder of compiled locales
for it, as localedef makes them)
"""

import argparse
import configparser
import http.client
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ENTRY_HEAD_RE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ")
FIRST_ENTRY_RE = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - root - INFO - --- Application Starting ---$")
QUESTION_TITLE = "終了の確認"
# The class of the program's windows, menus included: its application id.
WINDOW_CLASS = r"^io\.github\.kalvoro\.Kalvoro$"
OPEN_FILE_TITLE = "動画ファイルを選択"
DRAG_SOURCE_TITLE = "kalvoro drag source"
# The drag source needs python3-gi, which Debian installs for /usr/bin/python3 alone: the
# python3 first on PATH may be another interpreter.
GTK_PYTHON = "/usr/bin/python3"
HERE = Path(__file__).resolve().parent
LAST_OUTPUT_LINE = "Kalvoro: last output folder: "
# A white or half-drawn window has a handful of colours; the rendered page has hundreds.
MIN_COLOURS = 32


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def wait_for(predicate, timeout, what, interval=0.1):
    """Polls predicate until it gives a true value, which is returned; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def log(message):
    print(f"[window_test] {message}", flush=True)


class Session:
    """One X display with openbox, a fresh HOME and working folder, and the program's run."""

    def __init__(self, app, toolkit_tests, shots_dir, locale="C.UTF-8", locale_dir=None):
        self.app = app
        self.toolkit_tests = toolkit_tests
        self.shots_dir = shots_dir
        self.locale = locale
        self.locale_dir = locale_dir
        self.root = Path(tempfile.mkdtemp(prefix="kalvoro-window-"))
        self.home = self.root / "home"
        self.work = self.root / "work"
        self.runtime = self.root / "runtime"
        for folder in (self.home, self.work, self.runtime):
            folder.mkdir()
        self.runtime.chmod(0o700)
        self.data_dir = self.home / ".kalvoro"
        self.config_file = self.data_dir / "window_config.json"
        # A fake xdg-open first on PATH notes what it was asked to open, one line each.
        self.bin = self.root / "bin"
        self.bin.mkdir()
        self.opened_file = self.root / "opened.txt"
        opener = self.bin / "xdg-open"
        opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{self.opened_file}'\n")
        opener.chmod(0o755)
        self.display = None
        self.helpers = []  # Xvfb, openbox
        self.proc = None
        self.port = None
        self.access_key = None  # the run's access key, from endpoint.json
        self.endpoint_record = None  # what endpoint.json holds
        self.stdout_path = self.root / "stdout.txt"
        self.stderr_path = self.root / "stderr.txt"
        self.shot_count = 0
        if shots_dir.exists():
            shutil.rmtree(shots_dir)
        shots_dir.mkdir(parents=True)

    # --- set-up and tear-down -----------------------------------------------------------------

    def __enter__(self):
        self._start_display()
        return self

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self._kill_group(self.proc)
        for helper in reversed(self.helpers):
            if helper.poll() is None:
                helper.terminate()
                try:
                    helper.wait(5)
                except subprocess.TimeoutExpired:
                    helper.kill()
                    helper.wait()
        if self.proc is not None:
            self._dump_output()
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def _start_display(self):
        read_end, write_end = os.pipe()
        # -displayfd lets Xvfb pick a free display, so parallel cases never collide.
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.helpers.append(xvfb)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            check(remaining > 0 and xvfb.poll() is None, "Xvfb did not start")
            ready, _, _ = select.select([read_end], [], [], remaining)
            if ready:
                chunk = os.read(read_end, 16)
                check(chunk, "Xvfb closed its display pipe")
                number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        openbox = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.helpers.append(openbox)
        wait_for(lambda: self.x(["wmctrl", "-m"], check_status=False).returncode == 0, 20,
                 "openbox to manage the display")
        log(f"display {self.display}, home {self.home}")

    def env(self, **extra):
        env = {
            "PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "HOME": str(self.home),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "LANG": self.locale,
        }
        # The private session bus that dbus-run-session gives each run of this script.
        if "DBUS_SESSION_BUS_ADDRESS" in os.environ:
            env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        if self.locale_dir:
            env["LOCPATH"] = str(self.locale_dir)
        if self.display:
            env["DISPLAY"] = self.display
        env.update({k: v for k, v in extra.items() if v is not None})
        for k in [k for k, v in extra.items() if v is None]:
            env.pop(k, None)
        return env

    def x(self, argv, check_status=True, timeout=20):
        """Runs an X client (xdotool, wmctrl, import) on this display."""
        result = subprocess.run(argv, env=self.env(), capture_output=True, text=True,
                                timeout=timeout)
        if check_status and result.returncode != 0:
            raise Failed(f"{argv} failed ({result.returncode}): {result.stderr.strip()}")
        return result

    @staticmethod
    def _kill_group(proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()

    def _dump_output(self):
        for name, path in (("stdout", self.stdout_path), ("stderr", self.stderr_path)):
            text = path.read_text(errors="replace") if path.exists() else ""
            if text.strip():
                tail = "\n".join(text.splitlines()[-40:])
                log(f"program {name} (last lines):\n{tail}")
        log_file = self.data_dir / "app.log"
        if log_file.is_file():
            log(f"app.log:\n{log_file.read_text(errors='replace')}")

    # --- the program --------------------------------------------------------------------------

    def start(self, *args, cwd=None, **env):
        """Runs the program with args in cwd (the work folder unless given) and env added."""
        self.stdout_file = open(self.stdout_path, "wb")
        self.stderr_file = open(self.stderr_path, "wb")
        # Its own process group: cleanup ends the web processes and any conversion child too.
        self.proc = subprocess.Popen([self.app, *args], cwd=cwd or self.work, env=self.env(**env),
                                     stdout=self.stdout_file, stderr=self.stderr_file,
                                     start_new_session=True)
        return self.proc

    def log_text(self):
        path = self.data_dir / "app.log"
        return path.read_text(encoding="utf-8") if path.is_file() else ""

    def stdout_text(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr_text(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_for_endpoint(self, timeout=30):
        """The port of this run's endpoint, from endpoint.json (written before the window shows),
        checked against the log's "Local endpoint" entry."""
        self.read_endpoint_file(timeout)
        self.port = int(re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", self.endpoint_record["url"])
                        .group(1))
        wait_for(lambda: f"Local endpoint: http://127.0.0.1:{self.port}/" in self.log_text(),
                 timeout, "the 'Local endpoint' log entry")
        return self.port

    def endpoint_file(self):
        """endpoint.json of the running program (in the data directory, or the working folder
        when the data directory fell back to it)."""
        for folder in (self.data_dir, self.work):
            if (folder / "endpoint.json").exists():
                return folder / "endpoint.json"
        return self.data_dir / "endpoint.json"

    def read_endpoint_file(self, timeout=30):
        """What endpoint.json of this run holds; its key goes with every request."""
        def endpoint():
            check(self.proc.poll() is None,
                  f"the program ended early with {self.proc.returncode}: {self.stderr_text()}")
            path = self.endpoint_file()
            try:
                record = json.loads(path.read_text(encoding="utf-8"))
            except (OSError, ValueError):
                return None
            return record if record.get("pid") == self.proc.pid else None
        self.endpoint_record = wait_for(endpoint, timeout, "this run's endpoint.json")
        self.access_key = self.endpoint_record["key"]

    def wait_for_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"the program was still running {timeout} s after it was asked to end")

    def request(self, method, path, host=None, body=None, key=True):
        """One HTTP request to the program's endpoint, with its key unless told; gives (status,
        content type, body)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        headers = {"Host": host if host is not None else f"127.0.0.1:{self.port}",
                   "Connection": "close"}
        if key:
            headers["Authorization"] = f"Bearer {self.access_key}"
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=data, headers=headers)
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type", ""), response.read()
        finally:
            conn.close()

    # --- windows and pictures -----------------------------------------------------------------

    def find_windows(self, title):
        result = self.x(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                        check_status=False)
        return [line for line in result.stdout.split() if line.strip()]

    def wait_for_window(self, title, timeout=30):
        def found():
            if self.proc is not None:
                check(self.proc.poll() is None,
                      f"the program ended with {self.proc.returncode} before '{title}' showed")
            windows = self.find_windows(title)
            return windows[0] if windows else None
        return wait_for(found, timeout, f"a visible window '{title}'")

    def screenshot(self, name, window="root"):
        self.shot_count += 1
        path = self.shots_dir / f"{self.shot_count:02d}-{name}.png"
        self.x(["import", "-window", window, str(path)])
        return path

    @staticmethod
    def colours(path):
        result = subprocess.run(["identify", "-format", "%k", str(path)], capture_output=True,
                                text=True, check=True)
        return int(result.stdout.strip())

    def wait_for_rendered(self, window, name, timeout=30):
        """Screenshots window until it shows a drawn page; keeps the root screenshot too."""
        probe = self.shots_dir / "probe.png"

        def drawn():
            self.x(["import", "-window", window, str(probe)])
            return self.colours(probe) >= MIN_COLOURS
        wait_for(drawn, timeout, f"window {window} to show a drawn page", interval=0.5)
        probe.unlink()
        shot = self.screenshot(name, window)
        self.screenshot(name + "-screen")
        return shot

    def focus(self, window):
        self.x(["xdotool", "windowactivate", "--sync", window], check_status=False)
        self.x(["xdotool", "windowfocus", "--sync", window])

    def key(self, *keys):
        self.x(["xdotool", "key", "--clearmodifiers", *keys])

    def centre(self, window):
        """The window's centre in screen co-ordinates."""
        shape = dict(line.split("=") for line in
                     self.x(["xdotool", "getwindowgeometry", "--shell", window]).stdout.split())
        return (int(shape["X"]) + int(shape["WIDTH"]) // 2,
                int(shape["Y"]) + int(shape["HEIGHT"]) // 2)

    def popups(self):
        """The program's menus and other windows shown beside the window manager's frames."""
        found = self.x(["xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--class",
                        WINDOW_CLASS], check_status=False).stdout.split()
        # GTK keeps a 1x1 window off screen for itself.
        return [w for w in found
                if "Geometry: 1x1" not in self.x(["xdotool", "getwindowgeometry", w],
                                                 check_status=False).stdout]

    def opened(self):
        """What the fake xdg-open was asked to open, in order."""
        return self.opened_file.read_text().splitlines() if self.opened_file.exists() else []

    def drag_onto(self, window, uris):
        """Drags uris from another program's window onto window with the mouse, as a user
        drags files from a file manager."""
        source = subprocess.Popen([GTK_PYTHON, str(HERE / "drag_source.py"), DRAG_SOURCE_TITLE,
                                   *uris], env=self.env(), stdout=subprocess.PIPE, text=True)
        try:
            source_window = self.wait_for_window(DRAG_SOURCE_TITLE, 15)
            self.x(["xdotool", "windowmove", "--sync", source_window, "1100", "100"])
            start_x, start_y = self.centre(source_window)
            end_x, end_y = self.centre(window)
            self.x(["xdotool", "mousemove", "--sync", str(start_x), str(start_y),
                    "mousedown", "1"])
            # Small steps: GTK starts the drag past its threshold, and the target needs moves
            # over it before the drop.
            for step in range(1, 11):
                self.x(["xdotool", "mousemove", "--sync",
                        str(start_x + (end_x - start_x) * step // 10),
                        str(start_y + (end_y - start_y) * step // 10)])
                time.sleep(0.03)
            time.sleep(0.2)
            self.x(["xdotool", "mouseup", "1"])
            ready, _, _ = select.select([source.stdout], [], [], 10)
            check(ready and source.stdout.readline().strip() == "drag-end",
                  "the drag did not end within 10 s")
        finally:
            source.terminate()
            source.wait(5)

    def settings(self):
        """window_config.json as a dictionary, or None before the first choice."""
        if not self.config_file.exists():
            return None
        return json.loads(self.config_file.read_text(encoding="ascii"))

    def type_text(self, text):
        self.x(["xdotool", "type", "--delay", "20", text])


def make_fixture_video(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=3:size=160x120:rate=10", "-pix_fmt", "yuv420p", str(path)],
                   check=True, timeout=60)


def process_gone(pid):
    """True when pid no longer runs (a zombie waiting for a reaper counts as gone)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True
    return state in ("Z", "X")


# --- cases ------------------------------------------------------------------------------------

def case_spine(s):
    """Start, serve, render, close from outside, exit 0; look-alikes of --debug change nothing."""
    s.start("--DEBUG", "--debug=1")
    port = s.wait_for_endpoint()
    log(f"endpoint on port {port}")

    status, ctype, body = s.request("GET", "/")
    check(status == 200, f"GET / with the local Host gave {status}")
    check("text/html" in ctype, f"GET / content type {ctype!r}")
    status, _, _ = s.request("GET", "/", host=f"localhost:{port}")
    check(status == 200, f"GET / with Host localhost:{port} gave {status}")
    for host in ("evil.example", f"evil.example:{port}", f"127.0.0.1:{port + 1}", ""):
        status, ctype, body = s.request("GET", "/", host=host)
        check(status == 403, f"GET / with Host {host!r} gave {status}")
        check(json.loads(body) == {"error": "Forbidden host"},
              f"GET / with Host {host!r} gave {body!r}")
    # Without the key only the icon answers.
    status, _, body = s.request("POST", "/convert", body={"input_path": "/etc/passwd"}, key=False)
    check(status == 403 and json.loads(body) == {"error": "Forbidden"},
          f"POST /convert without the key gave {status} {body!r}")
    check(s.request("GET", "/favicon.ico", key=False)[0] == 204, "the icon wants the key")

    # The endpoint file: the user's alone, naming this run; the key never in the log.
    mode = s.endpoint_file().stat().st_mode & 0o777
    check(mode == 0o600, f"endpoint.json has mode {oct(mode)}")
    check(list(s.endpoint_record) == ["url", "key", "pid"]
          and s.endpoint_record["pid"] == s.proc.pid, f"endpoint.json holds {s.endpoint_record}")
    check(re.fullmatch(r"[0-9a-f]{64}", s.access_key), f"the key is {s.access_key!r}")
    check(s.access_key not in s.log_text(), "the key is in the log")

    window = s.wait_for_window("Kalvoro")
    geometry = s.x(["xdotool", "getwindowgeometry", window]).stdout
    log(f"window geometry: {geometry.strip()}")
    check("640x960" in geometry, f"the window is not 640x960: {geometry}")
    hints = s.x(["xprop", "-id", window, "WM_NORMAL_HINTS"]).stdout
    log(f"size hints: {' '.join(hints.split())}")
    # GTK pins a fixed-size window by giving it a maximum size equal to its minimum.
    check("maximum size" not in hints, f"the window is not resizable: {hints}")
    shot = s.wait_for_rendered(window, "page")
    log(f"{shot.name}: {s.colours(shot)} colours")

    # No browser menu (Back, Forward, Reload) on a right click; the debug case sees one.
    right_click(s, window)
    s.screenshot("after-right-click")
    check(not s.popups(), f"a right click showed a menu: {s.popups()}")

    s.x(["wmctrl", "-c", "Kalvoro"])
    status = s.wait_for_exit(15)
    check(status == 0, f"exit status {status} after closing from outside")
    check(not s.find_windows("Kalvoro"), "the window is still shown after the program ended")
    check(not s.endpoint_file().exists(), "endpoint.json is left after the close")

    text = s.log_text()
    first_entry = text.splitlines()[0] if text else ""
    check(FIRST_ENTRY_RE.match(first_entry), f"first log entry is {first_entry!r}")
    for line in text.splitlines():
        check(ENTRY_HEAD_RE.match(line), f"log line without the entry layout: {line!r}")
    check(f" - root - INFO - Local endpoint: http://127.0.0.1:{port}/" in text,
          "the endpoint entry is not INFO under root")
    check(" - root - INFO - Application closed. Saving task history." in text,
          "the history save did not run on close")
    check((s.data_dir / "tasks_db.json").read_text() == "{}",
          "the history of a run without tasks is not {}")
    check(LAST_OUTPUT_LINE not in s.stdout_text(),
          "page console output reached stdout without --debug")


def case_debug(s):
    """--debug: DEBUG threshold shows page console lines; the bridge answers get_last_output_dir."""
    folder = str(s.root / "出力")
    s.data_dir.mkdir()
    # Written the way the program writes it: non-ASCII as \u escapes.
    (s.data_dir / "window_config.json").write_text(
        json.dumps({"last_output_dir": folder}, indent=2), encoding="ascii")
    s.start("--debug")
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    s.wait_for_rendered(window, "page-debug")

    expected = LAST_OUTPUT_LINE + folder
    wait_for(lambda: expected in s.stdout_text(), 20, f"{expected!r} on stdout")
    s.screenshot("folder-shown")

    # The web view's own menu stays for developers.
    right_click(s, window)
    wait_for(s.popups, 5, "the context menu of a --debug run")
    s.screenshot("context-menu")
    s.key("Escape")
    wait_for(lambda: not s.popups(), 5, "the context menu to close on Escape")

    s.x(["wmctrl", "-c", "Kalvoro"])
    status = s.wait_for_exit(15)
    check(status == 0, f"exit status {status} after closing")
    check(FIRST_ENTRY_RE.match(s.log_text().splitlines()[0]), "first entry of a --debug run")
    config = (s.data_dir / "window_config.json").read_text(encoding="ascii")
    check(json.loads(config) == {"last_output_dir": folder},
          f"the settings file changed in a run without a choice: {config!r}")


def right_click(s, window):
    x, y = s.centre(window)
    s.x(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "3"])
    time.sleep(0.7)  # a menu shows within a frame or two


def case_missing_tool(s):
    """A missing ffmpeg or ffprobe ends the program with status 1 before any window."""
    cases = [
        {"name": "ffmpeg", "env": {"FFMPEG_PATH": str(s.root / "no-such-ffmpeg")}},
        {"name": "ffprobe", "env": {"FFPROBE_PATH": str(s.root / "no-such-ffprobe")}},
    ]
    for c in cases:
        s.start(**c["env"])
        status = s.wait_for_exit(20)
        check(status == 1, f"missing {c['name']}: exit status {status}")
        stderr = s.stderr_text()
        check(any(line.startswith("CRITICAL") for line in stderr.splitlines()),
              f"missing {c['name']}: no CRITICAL line on stderr: {stderr!r}")
        check(not s.find_windows("Kalvoro"), f"missing {c['name']}: a window was shown")
        check(not (s.data_dir / "app.log").exists(),
              f"missing {c['name']}: the log was set up before the tool check")


def case_no_display(s):
    """No usable display: a description on stderr, not in the log, and a non-zero status."""
    s.start(DISPLAY=None)
    status = s.wait_for_exit(20)
    check(status not in (0, 1), f"exit status {status} without a display")
    stderr = s.stderr_text()
    # GTK's reason comes in the locale's language.
    reason = stderr.partition("CRITICAL: Could not start the window: ")[2].strip()
    check("display" in reason.lower() or "ディスプレイ" in reason,
          f"stderr does not describe the failure: {stderr!r}")
    text = s.log_text()
    check(FIRST_ENTRY_RE.match(text.splitlines()[0]), "the log was not set up first")
    check("display" not in text.lower() and "ディスプレイ" not in text,
          "the window failure went to the log")


def case_log_fallbacks(s):
    """No data directory, then no log file: the window still shows and the program ends with 0."""
    # A plain file where the data directory belongs: the current directory takes its place.
    blocker = s.home / ".kalvoro"
    blocker.write_text("in the way")
    s.data_dir = s.work
    s.start()
    s.wait_for_endpoint()
    s.wait_for_rendered(s.wait_for_window("Kalvoro"), "page-data-dir-fallback")
    s.x(["wmctrl", "-c", "Kalvoro"])
    status = s.wait_for_exit(15)
    check(status == 0, f"data directory fallback: exit status {status}")
    first_err = (s.stderr_text().splitlines() or [""])[0]
    prefix = "CRITICAL: Could not create app data directory in home, falling back to current dir: "
    check(first_err.startswith(prefix) and len(first_err) > len(prefix),
          f"data directory fallback: first stderr line {first_err!r}")
    check(FIRST_ENTRY_RE.match(s.log_text().splitlines()[0]),
          "data directory fallback: app.log in the current directory lacks the start entry")
    check((s.work / "tasks_db.json").read_text() == "{}",
          "data directory fallback: the history was not saved in the current directory")
    check(blocker.read_text() == "in the way", "the file in the way was changed")

    # A directory where app.log belongs: entries go to standard error instead.
    blocker.unlink()
    s.data_dir = s.home / ".kalvoro"
    (s.data_dir / "app.log").mkdir(parents=True)
    s.start()

    def endpoint_on_stderr():
        check(s.proc.poll() is None, f"the program ended early with {s.proc.returncode}")
        match = re.search(r"^INFO:root:Local endpoint: http://127\.0\.0\.1:(\d+)/$",
                          s.stderr_text(), re.M)
        return int(match.group(1)) if match else None
    s.port = wait_for(endpoint_on_stderr, 30, "the endpoint entry on stderr")
    s.read_endpoint_file()
    check(s.endpoint_record["url"] == f"http://127.0.0.1:{s.port}/",
          f"endpoint.json names {s.endpoint_record['url']}")
    status, _, _ = s.request("GET", "/")
    check(status == 200, f"log on stderr: GET / gave {status}")
    s.wait_for_rendered(s.wait_for_window("Kalvoro"), "page-log-on-stderr")
    s.x(["wmctrl", "-c", "Kalvoro"])
    status = s.wait_for_exit(15)
    check(status == 0, f"log on stderr: exit status {status}")
    lines = s.stderr_text().splitlines()
    check(len(lines) >= 2 and lines[0].startswith("CRITICAL: Could not create log file handler: "),
          f"log on stderr: first lines {lines[:2]}")
    check(lines[1] == "INFO:root:--- Application Starting ---",
          f"log on stderr: the start entry is {lines[1]!r}")
    check("INFO:root:Application closed. Saving task history." in lines,
          "log on stderr: the close entry is missing")
    check((s.data_dir / "app.log").is_dir() and not any((s.data_dir / "app.log").iterdir()),
          "log on stderr: something was written into the app.log directory")


def fake_ffmpeg(s, seconds=60):
    """An ffmpeg wrapper that sleeps in a child of its own, as wrappers run the real ffmpeg;
    it records its pid and then the child's, one a line."""
    pid_file = s.root / "ffmpeg.pid"
    script = s.root / "fake-ffmpeg"
    script.write_text(f"#!/bin/sh\necho $$ > '{pid_file}'\nsleep {seconds} &\n"
                      f"echo $! >> '{pid_file}'\nwait\n")
    script.chmod(0o755)
    return script, pid_file


def start_with_slow_conversion(s):
    """The app with a sleeping fake ffmpeg and one conversion running: (task id, status URL,
    the pids of the fake ffmpeg and of its child)."""
    script, pid_file = fake_ffmpeg(s)
    video = s.root / "videos" / "clip.mp4"
    make_fixture_video(video)
    s.start(FFMPEG_PATH=str(script))
    s.wait_for_endpoint()
    s.wait_for_rendered(s.wait_for_window("Kalvoro"), "page")

    status, _, body = s.request("POST", "/convert", body={
        "input_path": str(video), "start_time": 0, "end_time": "", "fps": 10, "width": 160,
        "high_quality": False, "output_filename": "", "output_dir": ""})
    check(status == 202, f"POST /convert gave {status}: {body!r}")
    reply = json.loads(body)
    ffmpeg_pids = [int(pid) for pid in wait_for(
        lambda: pid_file.exists() and len(pid_file.read_text().split()) == 2 and
        pid_file.read_text().split(), 20, "the fake ffmpeg and its child to start")]
    check(list((s.work / "uploads").iterdir()), "no input copy in uploads while converting")
    return reply["task_id"], reply["status_url"], ffmpeg_pids


def case_close_guard(s):
    """A running conversion: the question, No keeps everything, Yes ends at once with history."""
    task_id, status_url, ffmpeg_pids = start_with_slow_conversion(s)

    # Closes from the window manager: Return answers the focused キャンセル, and so does its
    # mnemonic; the buttons' texts are checked by the toolkit case.
    s.x(["wmctrl", "-c", "Kalvoro"])
    question = s.wait_for_window(QUESTION_TITLE, 15)
    s.screenshot("question-after-first-close")
    s.focus(question)
    s.key("Return")
    wait_for(lambda: not s.find_windows(QUESTION_TITLE), 10, "the question to go after Return")
    check(s.proc.poll() is None, "Return ended the program")

    s.x(["wmctrl", "-c", "Kalvoro"])
    question = s.wait_for_window(QUESTION_TITLE, 15)
    s.focus(question)
    s.key("alt+c")
    wait_for(lambda: not s.find_windows(QUESTION_TITLE), 10, "the question to go after alt+c")
    time.sleep(1)
    check(s.proc.poll() is None, "the program ended although the close was refused")
    check(s.find_windows("Kalvoro"), "the main window went although the close was refused")
    check(not (s.data_dir / "tasks_db.json").exists(), "a refused close wrote the history")
    check(not any(process_gone(pid) for pid in ffmpeg_pids),
          "a refused close stopped the conversion")
    status, _, body = s.request("GET", status_url)
    check(status == 200 and json.loads(body)["state"] == "PENDING",
          f"status after a refused close: {status} {body!r}")
    s.screenshot("after-no")

    # Closed again; this time 変換を中止して終了 (alt+q).
    s.x(["wmctrl", "-c", "Kalvoro"])
    question = s.wait_for_window(QUESTION_TITLE, 15)
    s.screenshot("question-after-close")
    s.focus(question)
    started = time.monotonic()
    s.key("alt+q")
    status = s.wait_for_exit(15)
    elapsed = time.monotonic() - started
    check(status == 0, f"exit status {status} after confirming")
    log(f"ended {elapsed:.1f} s after alt+q, the fake ffmpeg sleeps 60 s")

    history = json.loads((s.data_dir / "tasks_db.json").read_text(encoding="utf-8"))
    check(list(history) == [task_id], f"history holds {list(history)}, not [{task_id}]")
    check(history[task_id]["state"] == "PENDING", f"saved record {history[task_id]}")
    wait_for(lambda: all(process_gone(pid) for pid in ffmpeg_pids), 5,
             "the fake ffmpeg and its child to be gone")
    leftovers = list((s.work / "uploads").iterdir())
    check(not leftovers, f"uploads still holds {leftovers}")
    check(not s.endpoint_file().exists(), "endpoint.json is left after SIGTERM")


def case_close_by_signal(s):
    """SIGTERM ends the program without the question, history saved and conversion stopped."""
    task_id, _, ffmpeg_pids = start_with_slow_conversion(s)

    s.proc.send_signal(signal.SIGTERM)
    status = s.wait_for_exit(15)
    check(status == 0, f"exit status {status} after SIGTERM")
    check(not s.find_windows(QUESTION_TITLE), "SIGTERM asked the question")
    history = json.loads((s.data_dir / "tasks_db.json").read_text(encoding="utf-8"))
    check(list(history) == [task_id] and history[task_id]["state"] == "PENDING",
          f"history after SIGTERM: {history}")
    wait_for(lambda: all(process_gone(pid) for pid in ffmpeg_pids), 5,
             "the fake ffmpeg and its child to be gone")
    leftovers = list((s.work / "uploads").iterdir())
    check(not leftovers, f"uploads still holds {leftovers}")
    check(not s.endpoint_file().exists(), "endpoint.json is left after SIGTERM")


def count_pixels(path, like):
    raw = subprocess.run(["stream", "-map", "rgb", "-storage-type", "char", str(path), "-"],
                         capture_output=True, check=True).stdout
    return sum(1 for i in range(0, len(raw) - 2, 3) if like(raw[i], raw[i + 1], raw[i + 2]))


def pixels_like_yellow(path):
    """Pixels of the test card's yellow bar; the page itself has no yellow."""
    return count_pixels(path, lambda r, g, b: r > 200 and g > 200 and b < 80)


def pixels_like_error_text(path):
    """Pixels of the page's red error text (#b3261e); nothing else on the page is that red."""
    return count_pixels(path, lambda r, g, b: r > 140 and g < 90 and b < 90)


def case_open_file(s):
    """Ctrl+O opens the native dialog in the right folder; a choice is remembered, a cancel not."""
    in_home = s.home / "home.mp4"
    video = s.root / "videos" / "clip.mp4"
    only_beside_video = video.parent / "second.mp4"
    for path in (in_home, video, only_beside_video):
        make_fixture_video(path)
    s.start()
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    s.wait_for_rendered(window, "page")
    config_file = s.data_dir / "window_config.json"

    def settings():
        try:
            return config_file.read_bytes(), config_file.stat().st_mtime_ns
        except FileNotFoundError:
            return None

    def choose(typed, shot):
        """Ctrl+O, type into the location entry, Return; gives the settings file once rewritten."""
        before = settings()
        s.focus(window)
        s.key("ctrl+o")
        dialog = s.wait_for_window(OPEN_FILE_TITLE, 15)
        s.screenshot(shot + "-dialog")
        s.focus(dialog)
        s.key("ctrl+l")
        time.sleep(0.5)  # the location entry takes a moment to appear; keys typed before it are lost
        s.key("ctrl+a")
        s.type_text(typed)
        s.screenshot(shot + "-typed")
        s.key("Return")
        wait_for(lambda: not s.find_windows(OPEN_FILE_TITLE), 10,
                 f"the dialog to accept {typed!r} (a bare name only resolves in the folder the "
                 "dialog opened in)")
        after = wait_for(lambda: settings() != before and settings(), 10,
                         f"window_config.json to be rewritten after choosing {typed!r}")
        return json.loads(after[0].decode("ascii"))

    cases = [
        # (typed, the folder the dialog must have opened in / remember afterwards)
        {"typed": "home.mp4", "remembered": s.home, "why": "no folder yet: the home folder"},
        {"typed": str(video), "remembered": video.parent, "why": "an absolute path"},
        {"typed": "second.mp4", "remembered": video.parent, "why": "the remembered folder"},
    ]
    for number, c in enumerate(cases, 1):
        config = choose(c["typed"], f"choice{number}")
        check(config == {"last_input_dir": str(c["remembered"])},
              f"{c['why']}: after typing {c['typed']!r} window_config.json holds {config}")

    # The page previews the last choice through /load-video: the test card shows in the window.
    wait_for(lambda: pixels_like_yellow(s.screenshot("preview", window)) > 1000, 15,
             "the chosen video's first frame in the preview (WebKit needs an H.264 decoder, "
             "gstreamer1.0-libav)", interval=1)

    # Cancelling leaves the settings file as it was.
    before = settings()
    s.focus(window)
    s.key("ctrl+o")
    dialog = s.wait_for_window(OPEN_FILE_TITLE, 15)
    s.focus(dialog)
    s.key("Escape")
    wait_for(lambda: not s.find_windows(OPEN_FILE_TITLE), 10, "the dialog to close on Escape")
    time.sleep(0.5)
    check(settings() == before, "a cancelled dialog changed window_config.json")
    check(s.proc.poll() is None, "the program ended after a cancelled dialog")

    s.x(["wmctrl", "-c", "Kalvoro"])
    status = s.wait_for_exit(15)
    check(status == 0, f"exit status {status} after closing")


def close_and_expect_success(s):
    s.x(["wmctrl", "-c", "Kalvoro"])
    status = s.wait_for_exit(15)
    check(status == 0, f"exit status {status} after closing")


def wait_for_preview(s, window):
    wait_for(lambda: pixels_like_yellow(s.screenshot("preview", window)) > 1000, 15,
             "the video's first frame in the preview", interval=1)


def wait_for_drop_message(s, window):
    wait_for(lambda: pixels_like_error_text(s.screenshot("message", window)) > 100, 10,
             "the page's message that only a video file can be the input", interval=0.5)


def case_drop(s):
    """A video dragged from another program becomes the input as if chosen in the dialog;
    anything else gets the page's message and is not remembered."""
    video = s.root / "videos" / "CLIP.MP4"
    make_fixture_video(video)
    other = s.root / "notes" / "clip.txt"
    other.parent.mkdir()
    other.write_bytes(b"not a video")
    s.start()
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    s.wait_for_rendered(window, "page")
    check(pixels_like_error_text(s.screenshot("before", window)) < 20,
          "red text on the page before any drop")

    s.drag_onto(window, [other.as_uri()])
    wait_for_drop_message(s, window)
    check(s.settings() is None, f"a refused drop was remembered: {s.settings()}")

    s.drag_onto(window, [video.as_uri()])
    wait_for(s.settings, 10, "window_config.json after the drop")
    check(s.settings() == {"last_input_dir": str(video.parent)},
          f"after the drop window_config.json holds {s.settings()}")
    # The page took the path: it previews the video instead of being replaced by a player.
    wait_for_preview(s, window)
    check(s.proc.poll() is None, "the program ended after a drop")
    close_and_expect_success(s)


def case_named_input(s):
    """`kalvoro FILE.mp4` opens with the video chosen (its folder remembered, a relative name
    made absolute); a name that is no MP4 file gets the page's message."""
    video = s.work / "videos" / "clip.mp4"
    make_fixture_video(video)
    s.start("videos/clip.mp4")
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    wait_for(s.settings, 20, "window_config.json after the start")
    check(s.settings() == {"last_input_dir": str(video.parent)},
          f"window_config.json holds {s.settings()}")
    wait_for_preview(s, window)
    close_and_expect_success(s)

    remembered = s.config_file.read_bytes()
    s.start(str(video.parent / "gone.mp4"))
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    wait_for_drop_message(s, window)
    close_and_expect_success(s)
    check(s.config_file.read_bytes() == remembered, "a missing file changed window_config.json")


# The page of a packaged copy of the program, for the navigation case: it first goes to one of
# its own pages with a query, then its script tries to leave in three ways, then it shows two
# links elsewhere that fill the window (left: this window, right: a new window).
NAVIGATION_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>navigation</title></head>
<body style="margin:0">
<a id="here" href="https://example.org/link" style="position:fixed;left:0;top:0;width:50%;
   height:100%;background:#00c000"></a>
<a id="there" href="https://example.org/new-window" target="_blank"
   style="position:fixed;right:0;top:0;width:50%;height:100%;background:#0000c0"></a>
<script>
  if (location.search !== "?step=2") {
    location.replace("/?step=2");
  } else {
    const attempts = [
      () => { location.href = "http://127.0.0.1:" + (Number(location.port) + 1) + "/elsewhere"; },
      () => { location.href = "about:blank"; },
      () => { document.getElementById("here").click(); },
    ];
    attempts.forEach((attempt, i) => setTimeout(attempt, 200 * i));
  }
</script>
</body></html>
"""


def packaged_copy(s, page):
    """A copy of the program in a bundle folder of its own, whose page is page."""
    bundle = s.root / "bundle"
    (bundle / "templates").mkdir(parents=True)
    (bundle / "templates" / "index.html").write_text(page, encoding="utf-8")
    (bundle / "bin").mkdir()
    for tool in ("ffmpeg", "ffprobe"):
        (bundle / "bin" / tool).symlink_to(shutil.which(tool))
    shutil.copy2(s.app, bundle / "kalvoro")
    return bundle / "kalvoro"


LINK_COLOURS = {
    "green": lambda r, g, b: r < 40 and g > 160 and b < 40,
    "blue": lambda r, g, b: r < 40 and g < 40 and b > 160,
}


def case_navigation(s):
    """The window shows only the endpoint's pages: a script cannot send it elsewhere, and a link
    to another site, here or in a new window, opens in the system browser."""
    s.app = packaged_copy(s, NAVIGATION_PAGE)
    s.start()
    port = s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    refused = [f"http://127.0.0.1:{port + 1}/elsewhere", "about:blank",
               "https://example.org/link"]
    # The refusals come from the page's second load: its own page with a query was allowed.
    for target in refused:
        wait_for(lambda: f" - root - WARNING - Refused to leave the app's pages for {target}\n"
                 in s.log_text(), 15, f"the refusal of {target} in the log")
    check(not s.opened(), f"a script's navigation reached the browser: {s.opened()}")

    x, y = s.centre(window)
    for dx, expected in ((-150, "https://example.org/link"),
                         (150, "https://example.org/new-window")):
        before = len(s.opened())
        s.x(["xdotool", "mousemove", "--sync", str(x + dx), str(y), "click", "1"])
        wait_for(lambda: len(s.opened()) > before, 10, f"the browser to be asked for {expected}")
        check(s.opened()[before:] == [expected], f"the browser was asked for {s.opened()}")
    shot = s.screenshot("after-clicks", window)
    for colour, like in LINK_COLOURS.items():
        check(count_pixels(shot, like) > 10000,
              f"the page's {colour} half is gone after the clicks")
    check(len(s.find_windows("Kalvoro")) == 1, "a second window opened")
    close_and_expect_success(s)


# Where the start field and the "GIFに変換" button (in the bottom bar) are in the window once a
# video is previewed, and how many Tab presses reach the GIF's name from the start field (its
# position button, the end with its button, fps, width, quality, size cap).
START_FIELD = (180, 622)
CONVERT_BUTTON = (120, 928)
TABS_START_TO_FILE_NAME = 8


def still_page_settings(s):
    """GTK settings of the test's HOME with a caret that does not blink, so that a screenshot
    changes only when the page does."""
    folder = s.home / ".config" / "gtk-3.0"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "settings.ini").write_text("[Settings]\ngtk-cursor-blink = false\n")


def differing_pixels(a, b):
    """How many pixels two pictures of the same size differ in."""
    result = subprocess.run(["compare", "-metric", "AE", str(a), str(b), "null:"],
                            capture_output=True, text=True)
    return int(float(result.stderr.split()[0]))


def click(s, window, point):
    """A click at point, in the window's own co-ordinates."""
    s.x(["xdotool", "mousemove", "--window", window, *map(str, point), "click", "1"])


def wait_until_still(s, window, name):
    """Waits until two screenshots a second apart are the same (a scroll bar fades out after a
    move), so that a change after a key is the key's."""
    last = [s.screenshot(name, window)]

    def still():
        time.sleep(1)
        shot = s.screenshot(name, window)
        same = differing_pixels(last[0], shot) == 0
        last[0] = shot
        return same
    wait_for(still, 15, "the page to be still before typing", interval=0)


def keys_repaint(s, window, keys, what):
    """Presses each of keys (xdotool key names) and checks that the window shows something new
    after each: a window that stopped painting shows the same picture whatever is typed."""
    before = s.screenshot(f"{what}-before", window)
    for number, key in enumerate(keys, 1):
        s.key(key)
        def changed():
            shot = s.shots_dir / "probe.png"
            s.x(["import", "-window", window, str(shot)])
            return differing_pixels(before, shot) > 0
        wait_for(changed, 5, f"the window to paint after {what} key {number} ({key})",
                 interval=0.3)
        before = s.screenshot(f"{what}-{number}", window)


def start_with_video(s, **env):
    """The app started on a video named on its command line, its preview loaded and its page
    still; gives the window."""
    video = s.work / "clip.mp4"
    make_fixture_video(video)
    s.start(str(video), **env)
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    wait_for_preview(s, window)
    # The size estimate for the video comes a moment after its preview.
    time.sleep(2)
    return window


def type_and_convert(s, window, name_keys, gif_name):
    """Types into the start field and, as name_keys, into the GIF's name field, checking that
    every key repaints the window, then converts with Return: the GIF named gif_name shows that
    the page took what was typed."""
    s.focus(window)
    click(s, window, START_FIELD)
    wait_until_still(s, window, "start-focused")
    keys_repaint(s, window, ["1", "BackSpace"], "start")
    for _ in range(TABS_START_TO_FILE_NAME):
        s.key("Tab")
    keys_repaint(s, window, name_keys, "name")
    converted = s.log_text().count(f" completed successfully. Output: outputs/{gif_name}\n")
    s.key("Return")
    wait_for_converted(s, gif_name, converted)


def wait_for_converted(s, gif_name, before=0):
    """Waits for a conversion into outputs/gif_name of the working folder to succeed, after the
    before ones the log holds already."""
    line = f" completed successfully. Output: outputs/{gif_name}\n"
    wait_for(lambda: s.log_text().count(line) > before, 60, f"the conversion into {gif_name}")
    gif = s.work / "outputs" / gif_name
    check(gif.read_bytes()[:6] == b"GIF89a", f"{gif} is not a GIF")
    return gif


# The Japanese name typed key by key: xdotool gives each character as a key of its own.
JAPANESE_KEYS = ["U65E5", "U672C", "U8A9E"]  # 日本語
JAPANESE_GIF = "日本語.gif"


def type_japanese_in_each(s, cases):
    """Starts the app once for each case ({why, env}), types the Japanese name and converts."""
    for number, c in enumerate(cases, 1):
        log(f"case {number}: {c['why']}")
        window = start_with_video(s, **c["env"])
        type_and_convert(s, window, JAPANESE_KEYS, JAPANESE_GIF)
        (s.work / "outputs" / JAPANESE_GIF).unlink()
        close_and_expect_success(s)


def case_typing(s):
    """Typing repaints the window, whatever input method GTK would take without a daemon (XIM,
    the default of ja_JP.UTF-8, gives a window that no longer paints), and the page takes
    Japanese text."""
    still_page_settings(s)
    cases = [
        {"why": "no input method named", "env": {}},
        {"why": "XIM named without a server", "env": {"GTK_IM_MODULE": "xim"}},
    ]
    type_japanese_in_each(s, cases)


def start_ibus(s):
    """An ibus daemon on the session's display, with its XIM server; ended with the session."""
    env = s.env()
    daemon = subprocess.Popen(["ibus-daemon", "--xim", "--panel=disable"], env=env,
                              stdout=open(s.root / "ibus.txt", "wb"), stderr=subprocess.STDOUT)
    s.helpers.append(daemon)

    def answering():
        check(daemon.poll() is None, f"ibus-daemon ended with {daemon.returncode}")
        return subprocess.run(["ibus", "list-engine"], env=env, capture_output=True).returncode == 0
    wait_for(answering, 20, "ibus-daemon to answer", interval=0.5)


def case_typing_ibus(s):
    """With an ibus daemon running, the window uses it however it is named, repaints after each
    key, and the page takes the Japanese text it passes on."""
    still_page_settings(s)
    start_ibus(s)
    cases = [
        {"why": "the daemon in XMODIFIERS only", "env": {"XMODIFIERS": "@im=ibus"}},
        {"why": "its own module named", "env": {"GTK_IM_MODULE": "ibus"}},
        {"why": "XIM named, ibus its server",
         "env": {"GTK_IM_MODULE": "xim", "XMODIFIERS": "@im=ibus"}},
    ]
    type_japanese_in_each(s, cases)


def gif_screen_width(gif):
    return int.from_bytes(gif.read_bytes()[6:8], "little")


def gif_has_fixed_palette(gif):
    """True when the GIF's global colour table is FFmpeg's fixed 3-3-2 one (the standard
    quality); the high quality's palette is made from the clip."""
    data = gif.read_bytes()
    check(data[10] & 0x80, f"{gif} has no global colour table")
    table = data[13:13 + 3 * (2 << (data[10] & 7))]
    reds_greens = {round(i * 255 / 7) for i in range(8)}
    blues = {round(i * 255 / 3) for i in range(4)}
    return all(table[i] in reds_greens and table[i + 1] in reds_greens and table[i + 2] in blues
               for i in range(0, len(table), 3))


def case_kept_settings(s):
    """The frame rate, width, quality and size cap set in one run are what the next run converts
    with; the shell keeps them in its settings file."""
    s.start()
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    s.wait_for_rendered(window, "page")
    s.focus(window)
    # Without a video the position buttons take no stop: select, start, end, then the settings.
    for _ in range(3):
        s.key("Tab")
    s.key("Tab", "ctrl+a")
    s.type_text("12")
    s.key("Tab", "ctrl+a")
    s.type_text("320")
    # The quality's radios are one stop; Down takes the next one, 高画質. The size cap's list
    # takes "1" as the first letters of "10 MB 以下".
    s.key("Tab", "Down", "Tab")
    s.type_text("1")
    s.screenshot("set", window)
    kept = {"fps": "12", "width": "320", "quality": "high", "level": "100", "sizeCap": "10",
            "sizeCapMb": ""}
    wait_for(lambda: (s.settings() or {}).get("page_settings") == kept, 10,
             f"window_config.json to keep {kept}")
    close_and_expect_success(s)

    window = start_with_video(s)
    s.screenshot("next-run", window)
    click(s, window, CONVERT_BUTTON)
    gif = wait_for_converted(s, "clip.gif")
    wait_for(lambda: " fits within 10485760 bytes at width 320 and 12 fps " in s.log_text(), 20,
             "the conversion at the kept width, frame rate and size cap in the log")
    check(gif_screen_width(gif) == 320, f"{gif} is {gif_screen_width(gif)} pixels wide")
    check(not gif_has_fixed_palette(gif), f"{gif} has the standard quality's fixed palette")
    close_and_expect_success(s)


def case_toolkit(s):
    """The window toolkit's dialogs, inspected in GTK itself: the open-file filter lists
    CAMERA.MP4, the closing question's buttons and focus."""
    result = subprocess.run([s.toolkit_tests], env=s.env(), cwd=s.work, capture_output=True,
                            text=True, timeout=120)
    print(result.stdout[-6000:], flush=True)
    check(result.returncode == 0, f"the toolkit tests failed ({result.returncode}): "
          f"{result.stderr[-3000:]}")


def launcher_entry(prefix):
    """The one desktop entry installed under prefix, as {key: value} of [Desktop Entry]."""
    entries = list((prefix / "share" / "applications").glob("*.desktop"))
    check(len(entries) == 1, f"installed desktop entries: {entries}")
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys such as Name[ja] are case-sensitive
    parser.read(entries[0], encoding="utf-8")
    return dict(parser["Desktop Entry"])


def window_icons(s, window):
    """The images of the window's _NET_WM_ICON as (width, height, RGBA bytes)."""
    # -len: xprop cuts long properties short by default.
    text = s.x(["xprop", "-id", window, "-len", str(1 << 24), "-f", "_NET_WM_ICON", "32c",
                " $0+", "_NET_WM_ICON"]).stdout
    check("," in text, f"the window has no icon: {text.strip()!r}")
    values = [int(v) for v in text.split(None, 1)[1].split(",")]
    icons = []
    while len(values) >= 2:
        width, height, argb = values[0], values[1], values[2:2 + values[0] * values[1]]
        values = values[2 + width * height:]
        icons.append((width, height, bytes(
            channel for p in argb for channel in ((p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24))))
    return icons


def rgba_pixels(path):
    return subprocess.run(["stream", "-map", "rgba", "-storage-type", "char", str(path), "-"],
                          capture_output=True, check=True).stdout


def mean_difference(a, b):
    """The mean difference per channel of two pictures of the same size; 255 when the sizes differ."""
    if len(a) != len(b):
        return 255.0
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def wait_for_task(s, status_url, timeout=60):
    """Polls the task's status until it has ended; gives the last status reply."""
    def ended():
        status, _, body = s.request("GET", status_url)
        check(status == 200, f"GET {status_url} gave {status}: {body!r}")
        reply = json.loads(body)
        return reply if reply["state"] != "PENDING" else None
    return wait_for(ended, timeout, f"the task at {status_url} to end", interval=0.5)


def case_installed(s):
    """The installed program started as its launcher entry starts it: the home folder as working
    folder and a video as argument. It renders, serves, converts with the FFmpeg programs of its
    share/kalvoro/bin, and its window carries the entry's class and the installed icon."""
    prefix = Path(s.app).parent.parent
    entry = launcher_entry(prefix)
    video = s.root / "videos" / "clip.mp4"
    make_fixture_video(video)
    # File managers offer the program for the videos it opens (a name ending in .mp4 in either
    # case), by the type the desktop gives them.
    for name in ("clip.mp4", "CLIP.MP4"):
        kind = subprocess.run(
            [GTK_PYTHON, "-c", "import sys; from gi.repository import Gio; "
             "print(Gio.content_type_guess(sys.argv[1], None)[0])", name],
            capture_output=True, text=True, check=True, timeout=20).stdout.strip()
        check(kind in entry["MimeType"].split(";"),
              f"the launcher entry's types {entry['MimeType']!r} lack {kind!r} of {name}")
    # Tools on neither PATH nor the variables: an installed build must not look there.
    empty_dir = s.root / "empty"
    empty_dir.mkdir()
    s.start(str(video), cwd=s.home, PATH=str(empty_dir),
            FFMPEG_PATH=str(empty_dir / "ffmpeg"), FFPROBE_PATH=str(empty_dir / "ffprobe"),
            XDG_DATA_DIRS=f"{prefix / 'share'}:/usr/share")
    s.wait_for_endpoint()
    status, ctype, _ = s.request("GET", "/")
    check(status == 200 and "text/html" in ctype, f"GET / gave {status} {ctype!r}")
    window = s.wait_for_window("Kalvoro")
    s.wait_for_rendered(window, "page")

    wm_class = s.x(["xprop", "-id", window, "WM_CLASS"]).stdout
    names = re.findall(r'"([^"]*)"', wm_class)
    check(names == [entry["StartupWMClass"]] * 2,
          f"WM_CLASS {wm_class.strip()!r} does not match StartupWMClass "
          f"{entry['StartupWMClass']!r} of the launcher entry")
    # Without the installed icon GTK shows its "missing image" picture instead.
    compared = []
    for width, height, pixels in window_icons(s, window):
        png = prefix / f"share/icons/hicolor/{width}x{height}/apps/{entry['Icon']}.png"
        if png.is_file():
            difference = mean_difference(pixels, rgba_pixels(png))
            check(difference < 4, f"the window's {width} px icon differs from {png} by "
                  f"{difference:.1f} per channel")
            compared.append(width)
    log(f"window icon sizes matching the installed PNGs: {compared}")
    check(compared, f"the window shows none of the installed sizes of the icon {entry['Icon']}")

    status, _, body = s.request("POST", "/convert", body={
        "input_path": str(video), "start_time": 0, "end_time": "1", "fps": 10, "width": 160,
        "high_quality": True, "output_filename": "", "output_dir": ""})
    check(status == 202, f"POST /convert gave {status}: {body!r}")
    reply = wait_for_task(s, json.loads(body)["status_url"])
    check(reply["state"] == "SUCCESS", f"the conversion ended with {reply}")
    gif = s.home / reply["output_path"]  # a relative path is the working folder's
    check(gif.parent == s.home / "outputs", f"the GIF went to {gif}, not to ~/outputs")
    check(gif.read_bytes()[:6] == b"GIF89a", f"{gif} is not a GIF")
    s.screenshot("converted")

    s.x(["wmctrl", "-c", "Kalvoro"])
    status = s.wait_for_exit(15)
    check(status == 0, f"exit status {status} after closing")


# --- the desktop around the window ------------------------------------------------------------

OTHER_TITLE = "another program"
APP_ID = "io.github.kalvoro.Kalvoro"
AWAKE_REASON = "GIF を変換しています"
# GTK's flags for suspending and going idle.
SUSPEND_AND_IDLE = 4 | 8
NO_NOTIFICATION_SERVICE = " - root - WARNING - No notification service answered on the session bus ("
NOT_AWAKE = (" - root - WARNING - The desktop could not be asked to stay awake during conversions "
             "(no session manager answered)")
NO_BUS = (" - root - WARNING - No session bus: conversions end without a desktop notification, "
          "and the desktop is not asked to stay awake during them.")
# Where things are once the page is scrolled to its end after one conversion of the fixture at
# the default width (640x960 window, one entry in 最近の変換).
RESULT_PICTURE = (320, 397)
RESULT_COPY = (215, 693)
ENTRY_PICTURE = (100, 820)
ENTRY_OPEN = (184, 872)
ENTRY_COPY = (243, 872)
ENTRY_AGAIN = (451, 872)
# From the top of the page without a video, the presses of Tab that reach フォルダを選択: the
# video button, start, end, frame rate, width, quality, size cap and the GIF's name before it.
TABS_TO_SELECT_FOLDER = 9


class FakeDesktop:
    """fake_desktop.py on the session's bus, holding the names of the services given."""

    def __init__(self, s, *services):
        self.record = s.root / f"desktop-{len(s.helpers)}.jsonl"
        self.proc = subprocess.Popen([GTK_PYTHON, str(HERE / "fake_desktop.py"), str(self.record),
                                      *services], env=s.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        s.helpers.append(self.proc)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        check(ready and self.proc.stdout.readline().strip() == "ready",
              "the fake desktop services did not start")

    def records(self, method):
        if not self.record.exists():
            return []
        calls = [json.loads(line) for line in self.record.read_text(encoding="utf-8").splitlines()]
        return [c for c in calls if c["method"] == method]

    def calls(self, method):
        """The arguments of each call of method, in order."""
        return [c["args"] for c in self.records(method)]

    def invoke(self, notification_id, action):
        """The user picks action of the notification ("default": the notification itself)."""
        self.proc.stdin.write(f"invoke {notification_id} {action}\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        check(ready and self.proc.stdout.readline().strip() == "invoked",
              f"the fake notification service did not send {action}")


def other_program(s, title=OTHER_TITLE, target="text/uri-list"):
    """Another program's window (one that takes drops of target), shown and active."""
    proc = subprocess.Popen([GTK_PYTHON, str(HERE / "drop_target.py"), title, target],
                            env=s.env(), stdout=subprocess.PIPE, text=True)
    s.helpers.append(proc)
    window = s.wait_for_window(title, 15)
    s.x(["xdotool", "windowmove", "--sync", window, "900", "100"])
    s.focus(window)
    return proc, window


def active_window(s):
    return s.x(["xdotool", "getactivewindow"], check_status=False).stdout.strip()


def convert_by_request(s, video, **fields):
    """POSTs a conversion of video and gives its final status reply."""
    body = {"input_path": str(video), "start_time": 0, "end_time": "", "fps": 10, "width": 160,
            "high_quality": False, "output_filename": "", "output_dir": "", **fields}
    status, _, reply = s.request("POST", "/convert", body=body)
    check(status == 202, f"POST /convert gave {status}: {reply!r}")
    return wait_for_task(s, json.loads(reply)["status_url"])


def converted_on_page(s, window):
    """Converts the video the window shows with its button and scrolls to the page's end, where
    the result and its entry in 最近の変換 are; gives the GIF."""
    click(s, window, CONVERT_BUTTON)
    gif = wait_for_converted(s, "clip.gif")
    time.sleep(2)  # the card settles and the list refreshes
    s.focus(window)
    s.key("End")
    time.sleep(1)
    s.screenshot("converted", window)
    return gif


def warnings_in(s):
    return [line for line in s.log_text().splitlines() if " - WARNING - " in line]


def told_ffmpeg(s):
    """A wrapper around the real ffmpeg, as a user's script may be, that waits 3 s first while
    the file ffmpeg-waits is in the session's folder and fails while ffmpeg-fails is."""
    script = s.root / "told-ffmpeg"
    script.write_text(f"#!/bin/sh\n[ -e '{s.root}/ffmpeg-waits' ] && sleep 3\n"
                      f"[ -e '{s.root}/ffmpeg-fails' ] && {{ echo 'failing as told' >&2; exit 1; }}\n"
                      f"exec '{shutil.which('ffmpeg')}' \"$@\"\n")
    script.chmod(0o755)
    return script


def recent_files(s):
    path = s.home / ".local" / "share" / "recently-used.xbel"
    return path.read_text(encoding="utf-8") if path.exists() else ""


def case_notify(s):
    """While a conversion runs the desktop is asked to stay awake; each GIF goes into the recent
    files; a conversion that ends while another program is active is told in a notification,
    whose folder action and click do what they say; none while the window is active."""
    desktop = FakeDesktop(s, "notifications", "session-manager")
    video = s.work / "clip.mp4"
    make_fixture_video(video)
    s.start(FFMPEG_PATH=str(told_ffmpeg(s)))
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    s.wait_for_rendered(window, "page")
    s.focus(window)
    (s.root / "ffmpeg-waits").touch()

    status, _, reply = s.request("POST", "/convert", body={
        "input_path": str(video), "start_time": 0, "end_time": "", "fps": 10, "width": 160,
        "high_quality": False, "output_filename": "", "output_dir": ""})
    check(status == 202, f"POST /convert gave {status}: {reply!r}")
    inhibit = wait_for(lambda: desktop.calls("Inhibit"), 10, "the desktop to be asked to stay awake")
    check(len(inhibit) == 1 and inhibit[0][0] == APP_ID and inhibit[0][2] == AWAKE_REASON
          and inhibit[0][3] == SUSPEND_AND_IDLE, f"Inhibit was called with {inhibit}")
    check(inhibit[0][1] == int(window), f"the inhibit names window {inhibit[0][1]}, not {window}")
    check(not desktop.calls("Uninhibit"), "released before the conversion ended")
    done = wait_for_task(s, json.loads(reply)["status_url"])
    (s.root / "ffmpeg-waits").unlink()
    check(done["state"] == "SUCCESS", f"the conversion ended with {done}")
    cookie = desktop.records("Inhibit")[0]["reply"]
    wait_for(lambda: desktop.calls("Uninhibit") == [[cookie]], 10, "the stay-awake request's release")
    gif = s.work / done["output_path"]
    wait_for(lambda: gif.as_uri() in recent_files(s), 10, f"{gif} in recently-used.xbel")
    check('type="image/gif"' in recent_files(s) and 'name="Kalvoro"' in recent_files(s),
          f"the recent file lacks its type or program: {recent_files(s)}")
    time.sleep(1)
    check(not desktop.calls("Notify"), "a notification while the window was active")

    # Another program is active: the next ends are told.
    other_program(s)
    check(active_window(s) != window, "the other program's window did not become active")
    made = convert_by_request(s, video)
    check(made["state"] == "SUCCESS", f"the second conversion ended with {made}")
    notified = wait_for(lambda: desktop.calls("Notify"), 15, "a notification of the GIF")
    app_name, _, icon, summary, body, actions, hints, _ = notified[0]
    second = s.work / made["output_path"]
    size = second.stat().st_size
    size_text = f"{size / 1024:.1f} KB" if size < 1024 * 1024 else f"{size / 1048576:.1f} MB"
    check((app_name, summary, body) == ("Kalvoro", "GIF を作成しました", f"{second.name}（{size_text}）"),
          f"the notification says {notified[0]}")
    # The application's icon, by its name; the launcher entry says which program it is.
    check(icon in ("", APP_ID) and hints.get("desktop-entry") == APP_ID
          and APP_ID in (icon, hints.get("image-path")), f"the notification's icon and hints: {notified[0]}")
    folder_action = f"app.open-folder('{second}')"
    check(actions == ["default", "", folder_action, "フォルダを開く"],
          f"the notification's actions are {actions}")
    s.screenshot("notified")

    notification = desktop.records("Notify")[0]["reply"]
    desktop.invoke(notification, folder_action)
    wait_for(lambda: s.opened(), 10, "the folder to be opened from the notification")
    check(s.opened() == [str(second.parent)], f"the opener got {s.opened()}")

    # A failure, told by its message; a click on it raises the window. (A notification is gone
    # once one of its actions is taken.)
    other_program(s, OTHER_TITLE + " 2")
    (s.root / "ffmpeg-fails").touch()
    failed = convert_by_request(s, video)
    check(failed["state"] == "FAILURE", f"an ffmpeg that fails gave {failed}")
    notified = wait_for(lambda: len(desktop.calls("Notify")) >= 2 and desktop.calls("Notify"), 15,
                        "a notification of the failure")
    check(notified[1][3:6] == [failed["error"], Path(failed["output_path"]).name, ["default", ""]],
          f"the failure's notification says {notified[1]}")
    check(active_window(s) != window, "the window was active before the click")
    desktop.invoke(desktop.records("Notify")[1]["reply"], "default")
    wait_for(lambda: active_window(s) == window, 10, "a click on the notification to raise the window")
    check(len(desktop.calls("Inhibit")) == 3 and len(desktop.calls("Uninhibit")) == 3,
          f"one stay-awake request for each conversion: {desktop.calls('Inhibit')} "
          f"{desktop.calls('Uninhibit')}")
    check(not warnings_in(s), f"warnings in the log: {warnings_in(s)}")
    close_and_expect_success(s)


def case_no_desktop(s):
    """Without a notification service or a session manager on the bus, and then without a bus,
    conversions go on; each lack is one WARNING, never a dialog or a crash."""
    video = s.work / "clip.mp4"
    make_fixture_video(video)
    cases = [
        {"why": "a bus without the services", "env": {},
         "warnings": [NOT_AWAKE, NO_NOTIFICATION_SERVICE]},
        # An address that leads nowhere: GLib would start a bus of its own for an unset one.
        {"why": "no session bus", "env": {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={s.root}/no-bus"},
         "warnings": [NO_BUS]},
    ]
    for c in cases:
        log(c["why"])
        (s.data_dir / "app.log").unlink(missing_ok=True)
        s.start(**c["env"])
        s.wait_for_endpoint()
        window = s.wait_for_window("Kalvoro")
        s.wait_for_rendered(window, "page")
        other_program(s, f"{OTHER_TITLE} {c['why']}")
        for number in range(2):
            done = convert_by_request(s, video, output_filename=f"{number}.gif")
            check(done["state"] == "SUCCESS", f"{c['why']}: conversion {number} gave {done}")
        time.sleep(2)  # a notification service's answer would have come
        check(s.proc.poll() is None, f"{c['why']}: the program ended")
        check(not s.find_windows(QUESTION_TITLE) and len(s.find_windows("Kalvoro")) == 1,
              f"{c['why']}: a dialog showed")
        found = warnings_in(s)
        check(len(found) == len(c["warnings"]) and all(
            any(w in line for line in found) for w in c["warnings"]),
            f"{c['why']}: the warnings are {found}")
        close_and_expect_success(s)


def clipboard(s, target):
    result = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", target], env=s.env(),
                            capture_output=True, timeout=20)
    check(result.returncode == 0, f"xclip could not read {target}: {result.stderr!r}")
    return result.stdout


def case_file_actions(s):
    """コピー puts the GIF on the clipboard as a file and as its bytes, from its entry in 最近の変換
    and from the result; the entry opens the GIF itself; a GIF that has gone is said so."""
    window = start_with_video(s)
    gif = converted_on_page(s, window)
    as_uri_list = (gif.as_uri() + "\r\n").encode()
    # In this order: each message shows below the buttons clicked, so that the buttons still to
    # be clicked keep their places.
    click(s, window, ENTRY_OPEN)
    wait_for(lambda: s.opened(), 10, "the GIF to be opened")
    check(s.opened() == [str(gif)], f"the opener got {s.opened()}")

    click(s, window, ENTRY_COPY)
    wait_for(lambda: b"text/uri-list" in clipboard(s, "TARGETS"), 10, "the GIF on the clipboard")
    targets = clipboard(s, "TARGETS").decode().split()
    check({"text/uri-list", "x-special/gnome-copied-files", "image/gif"} <= set(targets),
          f"the clipboard offers {targets}")
    check(clipboard(s, "text/uri-list") == as_uri_list,
          f"the URI list is {clipboard(s, 'text/uri-list')!r}")
    check(clipboard(s, "x-special/gnome-copied-files") == f"copy\n{gif.as_uri()}".encode(),
          f"the copied files are {clipboard(s, 'x-special/gnome-copied-files')!r}")
    check(clipboard(s, "image/gif") == gif.read_bytes(), "the picture is not the GIF's bytes")
    s.screenshot("copied", window)

    # Another program takes the clipboard; the result's コピー takes it back.
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"other", env=s.env(),
                   check=True, timeout=10)
    wait_for(lambda: clipboard(s, "TARGETS").split() != targets, 10, "the other program's text")
    click(s, window, RESULT_COPY)
    wait_for(lambda: clipboard(s, "text/uri-list") == as_uri_list, 10, "the result's copy")

    gif.unlink()
    before = pixels_like_error_text(s.screenshot("before-missing", window))
    click(s, window, RESULT_COPY)
    wait_for(lambda: pixels_like_error_text(s.screenshot("missing", window)) > before + 100, 10,
             "the page's message that the GIF is not there")
    check(clipboard(s, "text/uri-list") == as_uri_list, "a GIF that has gone changed the clipboard")
    close_and_expect_success(s)


def drag_between(s, window, point, target_window, end=None):
    """Drags from point of window onto target_window (its centre, or end in its co-ordinates)
    with the mouse."""
    def on_screen(of, at):
        shape = dict(line.split("=") for line in
                     s.x(["xdotool", "getwindowgeometry", "--shell", of]).stdout.split())
        return int(shape["X"]) + at[0], int(shape["Y"]) + at[1]
    start_x, start_y = on_screen(window, point)
    end_x, end_y = on_screen(target_window, end) if end else s.centre(target_window)
    s.x(["xdotool", "mousemove", "--sync", str(start_x), str(start_y), "mousedown", "1"])
    for step in range(1, 21):
        s.x(["xdotool", "mousemove", "--sync", str(start_x + (end_x - start_x) * step // 20),
             str(start_y + (end_y - start_y) * step // 20)])
        time.sleep(0.05)
    time.sleep(0.3)
    s.x(["xdotool", "mouseup", "1"])


# Four presses of Up from the page's end: the GIF's name field and the folder part of the form
# above the convert bar, the result picture below it.
NAME_FIELD_SCROLLED_UP = (320, 222)
PICTURE_SCROLLED_UP = (320, 750)
FORM_SCROLLED_UP = "640x440+0+0"


def cropped(path, geometry):
    """A copy of the picture with only geometry ("WxH+X+Y") of it."""
    out = path.with_name(path.stem + "-cropped.png")
    subprocess.run(["convert", str(path), "-crop", geometry, "+repage", str(out)], check=True)
    return out


def case_drag_out(s):
    """The result picture, or an entry's, dragged to another program is the GIF file, in every
    form the program may ask for, and never a still picture; dropped on the page itself it
    changes nothing."""
    window = start_with_video(s)
    gif = converted_on_page(s, window)
    drags = [("the result", RESULT_PICTURE, "text/uri-list", {"uris": [gif.as_uri()]}),
             ("the result", RESULT_PICTURE, "UTF8_STRING", {"text": gif.as_uri()}),
             ("the entry", ENTRY_PICTURE, "text/uri-list", {"uris": [gif.as_uri()]})]
    for number, (what, point, target, want) in enumerate(drags, 1):
        proc, target_window = other_program(s, f"drop {number}", target)
        s.focus(window)
        drag_between(s, window, point, target_window)
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        check(ready, f"nothing of {what} was dropped as {target}")
        dropped = json.loads(proc.stdout.readline())
        check({k: dropped[k] for k in want} == want, f"{what} dropped as {target} gave {dropped}")
        pictures = [t for t in dropped["targets"] if t.startswith("image/")]
        check(not pictures, f"the drag of {what} offers pictures: {pictures}")
        proc.terminate()

    # On the page itself, on the GIF's name field: the field takes no address, the window goes
    # nowhere, and the form stays as it was.
    s.focus(window)
    for _ in range(4):
        s.key("Up")
    time.sleep(1)
    before = s.screenshot("before-self-drop", window)
    drag_between(s, window, PICTURE_SCROLLED_UP, window, NAME_FIELD_SCROLLED_UP)
    time.sleep(2)
    after = s.screenshot("after-self-drop", window)
    # A few pixels of the cards' rounded corners may be drawn anew; an address in the field, or
    # another page, changes thousands.
    changed = differing_pixels(cropped(before, FORM_SCROLLED_UP), cropped(after, FORM_SCROLLED_UP))
    check(changed < 200, f"the form changed after a drop of the GIF on it ({changed} pixels)")
    check(s.proc.poll() is None, "the program ended after the drags")
    close_and_expect_success(s)


def case_close_keys(s):
    """Ctrl+W and Ctrl+Q close the window as its close button does, the question included."""
    s.start()
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    s.wait_for_rendered(window, "page")
    s.focus(window)
    s.key("ctrl+w")
    check(s.wait_for_exit(15) == 0, "Ctrl+W with nothing running did not close with 0")

    start_with_slow_conversion(s)
    window = s.wait_for_window("Kalvoro")
    for keys, answer in (("ctrl+q", "alt+c"), ("ctrl+w", "alt+q")):
        s.focus(window)
        s.key(keys)
        question = s.wait_for_window(QUESTION_TITLE, 15)
        s.screenshot(f"question-after-{keys}")
        s.focus(question)
        s.key(answer)
        if answer == "alt+c":
            wait_for(lambda: not s.find_windows(QUESTION_TITLE), 10, "the question to go")
            time.sleep(1)
            check(s.proc.poll() is None, f"{keys} closed although the close was refused")
    check(s.wait_for_exit(15) == 0, "confirming after Ctrl+W did not end with 0")
    history = json.loads((s.data_dir / "tasks_db.json").read_text(encoding="utf-8"))
    check(len(history) == 1, f"the history after the close holds {history}")


def case_folder_dialog(s):
    """The folder dialog starts where the GIFs go (the outputs folder) until a folder is chosen,
    and in the chosen one afterwards."""
    # Typed: xdotool loses characters outside ASCII on a loaded machine.
    chosen = s.root / "GIF folder"
    chosen.mkdir()
    s.start()
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    s.wait_for_rendered(window, "page")

    def choose(typed):
        s.focus(window)
        # フォルダを選択 has the focus again once its dialog has closed.
        if s.settings() is None:
            for _ in range(TABS_TO_SELECT_FOLDER):
                s.key("Tab")
        s.key("Return")
        dialog = s.wait_for_window("保存先フォルダを選択", 15)
        s.screenshot("folder-dialog")
        s.focus(dialog)
        if typed:
            s.key("ctrl+l")
            time.sleep(0.5)
            s.key("ctrl+a")
            s.type_text(typed)
            time.sleep(0.5)
        def written():
            try:
                return s.config_file.stat().st_mtime_ns
            except FileNotFoundError:
                return None
        before = written()
        s.key("Return")
        wait_for(lambda: not s.find_windows("保存先フォルダを選択"), 10, "the dialog to accept")
        wait_for(lambda: written() != before, 10, "window_config.json to be written")
        return s.settings()

    # Accepted as it opens: the folder it started in.
    check(choose("").get("last_output_dir") == str(s.work / "outputs"),
          f"the dialog did not start in the outputs folder: {s.settings()}")
    check(choose(str(chosen)).get("last_output_dir") == str(chosen),
          f"the typed folder was not chosen: {s.settings()}")
    check(choose("").get("last_output_dir") == str(chosen),
          f"the dialog did not start in the chosen folder: {s.settings()}")
    close_and_expect_success(s)


def case_again(s):
    """A conversion's settings are kept beside the history by task; in the next run its entry
    puts them back into the form, and they convert the same GIF again."""
    window = start_with_video(s)
    converted_on_page(s, window)
    close_and_expect_success(s)
    settings_file = s.data_dir / "task_settings.json"
    check(settings_file.exists(), "no task_settings.json after a conversion of the page")
    check(settings_file.stat().st_mode & 0o777 == 0o600,
          f"task_settings.json has mode {oct(settings_file.stat().st_mode & 0o777)}")
    kept = json.loads(settings_file.read_text(encoding="utf-8"))
    history = json.loads((s.data_dir / "tasks_db.json").read_text(encoding="utf-8"))
    check(list(kept) == list(history), f"the settings kept are of {list(kept)}, the tasks {list(history)}")
    first = kept[next(iter(kept))]
    check(first["input_path"] == str(s.work / "clip.mp4") and first["width"] == 640,
          f"the settings kept are {first}")
    check(set(history[next(iter(history))]) == {"state", "output_path"},
          "the history's record took more than its fields")

    # Next run, without a video: the entry's button brings it back.
    s.start()
    s.wait_for_endpoint()
    window = s.wait_for_window("Kalvoro")
    s.wait_for_rendered(window, "page")
    time.sleep(2)
    s.focus(window)
    s.key("End")
    time.sleep(1)
    s.screenshot("entry", window)
    click(s, window, ENTRY_AGAIN)
    wait_for_preview(s, window)
    click(s, window, CONVERT_BUTTON)
    wait_for_converted(s, "clip (2).gif")
    kept = json.loads(settings_file.read_text(encoding="utf-8"))
    check(len(kept) == 2 and list(kept.values())[1] == first,
          f"the second conversion was sent with {list(kept.values())[1:]} instead of {first}")
    close_and_expect_success(s)



CASES = {
    "spine": case_spine,
    "debug": case_debug,
    "missing_tool": case_missing_tool,
    "no_display": case_no_display,
    "log_fallbacks": case_log_fallbacks,
    "close_guard": case_close_guard,
    "close_by_signal": case_close_by_signal,
    "open_file": case_open_file,
    "drop": case_drop,
    "named_input": case_named_input,
    "navigation": case_navigation,
    "toolkit": case_toolkit,
    "typing": case_typing,
    "typing_ibus": case_typing_ibus,
    "kept_settings": case_kept_settings,
    "notify": case_notify,
    "no_desktop": case_no_desktop,
    "file_actions": case_file_actions,
    "drag_out": case_drag_out,
    "close_keys": case_close_keys,
    "folder_dialog": case_folder_dialog,
    "again": case_again,
    "installed": case_installed,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--toolkit-tests", required=True)
    parser.add_argument("--shots", required=True, type=Path)
    parser.add_argument("--locale", default="C.UTF-8")
    parser.add_argument("--locale-dir", type=Path)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    try:
        with Session(os.path.abspath(args.app), os.path.abspath(args.toolkit_tests),
                     args.shots / args.locale / args.case, args.locale,
                     args.locale_dir) as session:
            CASES[args.case](session)
    except Failed as failure:
        log(f"FAILED: {failure}")
        return 1
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
