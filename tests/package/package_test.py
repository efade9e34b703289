#!/usr/bin/env python3
"""Checks what `cmake --install` and `cpack -G DEB` make of a build.

Cases:
  install      installs into a fresh DESTDIR with prefix /usr and checks the tree: every file in
               its place, the FFmpeg links, the icons, the launcher entry and the metainfo (with
               desktop-file-validate and appstreamcli), --version, and the installed server.
  deb          builds the package into a fresh folder and checks its control fields and files.
  deb_install  installs that package with apt-get, runs the installed programs and removes it
               again; only with CI set and as root (status 77, a skip, otherwise).

Usage: package_test.py --build BUILD --source SOURCE --app-id ID --version X.Y.Z
                       --icon-sizes 48,256 --stage DIR --out DIR CASE
"""

import argparse
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import xml.etree.ElementTree as ElementTree
from pathlib import Path

SKIPPED = 77
PREFIX = "/usr"
# The tools linked from share/kalvoro/bin: how each tells its version, and how that begins.
TOOLS = {"ffmpeg": ("-version", "ffmpeg version"), "ffprobe": ("-version", "ffprobe version"),
         "gifsicle": ("--version", "LCDF Gifsicle")}
LISTENING_RE = re.compile(r"listening on (http://127\.0\.0\.1:\d+/)\?key=([0-9a-f]{64})$")
DEB_ENTRY_RE = re.compile(
    r"^(?P<mode>\S+) (?P<owner>\S+) +\d+ \S+ \S+ \./(?P<path>.*?)(?: -> (?P<target>.*))?$")


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def log(message):
    print(f"[package_test] {message}", flush=True)


def run(argv, **kwargs):
    """Runs argv; fails with its output when it does not end with status 0."""
    result = subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)
    check(result.returncode == 0,
          f"{' '.join(map(str, argv))} ended with {result.returncode}:\n"
          f"{result.stdout}{result.stderr}")
    return result


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def expected_entries(args):
    """Every entry an install holds under its prefix: {relative path: "exec" | "file" | "link"}."""
    entries = {"bin/kalvoro": "exec", "bin/kalvoro-server": "exec", "bin/kalvoro-convert": "exec",
               "share/man/man1/kalvoro-convert.1": "file",
               "share/bash-completion/completions/kalvoro-convert": "file"}
    for folder in ("templates", "static"):
        for path in sorted((args.source / "desktop_app" / folder).rglob("*")):
            if path.is_file():
                entries[f"share/kalvoro/{path.relative_to(args.source / 'desktop_app')}"] = "file"
    for tool in TOOLS:
        entries[f"share/kalvoro/bin/{tool}"] = "link"
    app_id = args.app_id
    entries[f"share/applications/{app_id}.desktop"] = "file"
    entries[f"share/metainfo/{app_id}.metainfo.xml"] = "file"
    entries[f"share/icons/hicolor/scalable/apps/{app_id}.svg"] = "file"
    for size in args.icon_sizes:
        entries[f"share/icons/hicolor/{size}x{size}/apps/{app_id}.png"] = "file"
    return entries


def installed_from_packaging(args):
    """The installed files that are copies of packaging/: {relative path: source file}."""
    app_id = args.app_id
    packaging = args.source / "packaging"
    return {
        f"share/applications/{app_id}.desktop": packaging / f"{app_id}.desktop",
        f"share/metainfo/{app_id}.metainfo.xml": packaging / f"{app_id}.metainfo.xml",
        f"share/icons/hicolor/scalable/apps/{app_id}.svg": packaging / f"{app_id}.svg",
        "share/bash-completion/completions/kalvoro-convert": packaging / "completion/kalvoro-convert",
    }


def entry_kind(path):
    if path.is_symlink():
        return "link"
    return "exec" if os.access(path, os.X_OK) else "file"


def png_size(path):
    header = path.read_bytes()[:24]
    check(header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", f"{path} is no PNG")
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


def read_desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys such as Name[ja] are case-sensitive
    parser.read(path, encoding="utf-8")
    return dict(parser["Desktop Entry"])


def version_line(program):
    """The first line that program --version prints, run without a display."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    return run([str(program), "--version"], env=env).stdout.splitlines()[0]


def check_served(server, pages):
    """Starts server on a free port in an empty working folder and HOME, with no FFmpeg on PATH,
    and checks that each of pages ({URL path: file}) is served with that file's bytes."""
    with tempfile.TemporaryDirectory(prefix="kalvoro-package-") as scratch:
        scratch = Path(scratch)
        (scratch / "home").mkdir()
        env = {"HOME": str(scratch / "home"), "PATH": str(scratch), "LANG": "C.UTF-8"}
        with open(scratch / "stderr.txt", "w+") as stderr:
            proc = subprocess.Popen([str(server), "--port", "0"], cwd=scratch, env=env,
                                    stdout=subprocess.PIPE, stderr=stderr, text=True)
        try:
            line = proc.stdout.readline()  # the listening line, or "" once it has ended
            match = LISTENING_RE.search(line)
            check(match, f"{server} did not start: {line!r} "
                  f"{(scratch / 'stderr.txt').read_text()!r}")
            for url_path, file in pages.items():
                request = urllib.request.Request(
                    match.group(1) + url_path, headers={"Authorization": f"Bearer {match.group(2)}"})
                with urllib.request.urlopen(request, timeout=15) as reply:
                    # The converter page gets the service's tables in place of their mark.
                    before, mark, after = file.read_bytes().partition(TABLES_MARK)
                    body = reply.read()
                    same = (body.startswith(before) and body.endswith(after)
                            and len(body) > len(before) + len(after)) if mark else body == before
                    check(reply.status == 200 and same,
                          f"{server} served GET /{url_path} otherwise than {file}")
        finally:
            proc.terminate()
            proc.wait(10)


# Where the converter page's template takes the service's tables.
TABLES_MARK = b"{{service_tables}}"


def served_pages(args):
    root = args.source / "desktop_app"
    return {"": root / "templates" / "index.html",
            "static/js/main.js": root / "static" / "js" / "main.js"}


# --- cases ------------------------------------------------------------------------------------

def case_install(args):
    stage = fresh_dir(args.stage)
    run(["cmake", "--install", str(args.build), "--prefix", PREFIX],
        env={**os.environ, "DESTDIR": str(stage)})
    prefix = stage / PREFIX.lstrip("/")
    outside = [p for p in stage.iterdir() if p != prefix]
    check(not outside, f"installed outside the prefix: {outside}")

    found = {str(p.relative_to(prefix)): entry_kind(p)
             for p in prefix.rglob("*") if p.is_symlink() or p.is_file()}
    expected = expected_entries(args)
    check(found.keys() == expected.keys(),
          f"missing: {sorted(expected.keys() - found.keys())}, "
          f"unexpected: {sorted(found.keys() - expected.keys())}")
    for path, kind in expected.items():
        check(found[path] == kind, f"{path} is installed as {found[path]}, not as {kind}")

    copies = installed_from_packaging(args)
    copies.update({path: args.source / "desktop_app" / path.removeprefix("share/kalvoro/")
                   for path, kind in expected.items()
                   if path.startswith(("share/kalvoro/templates/", "share/kalvoro/static/"))})
    for path, source in copies.items():
        check((prefix / path).read_bytes() == source.read_bytes(), f"{path} differs from {source}")

    for tool in TOOLS:
        link = prefix / "share/kalvoro/bin" / tool
        target = os.readlink(link)
        check(os.path.isabs(target), f"{link} points to the relative path {target}")
        option, version_start = TOOLS[tool]
        first_line = run([str(link), option]).stdout.splitlines()[0]
        check(first_line.startswith(version_start), f"{link} -> {target} gave {first_line!r}")
        log(f"share/kalvoro/bin/{tool} -> {target}")

    for size in args.icon_sizes:
        png = prefix / f"share/icons/hicolor/{size}x{size}/apps/{args.app_id}.png"
        check(png_size(png) == (size, size), f"{png} is {png_size(png)}, not {size} px")
    if not args.icon_sizes:
        log("no PNG icons: the build found no SVG renderer")

    desktop_file = prefix / f"share/applications/{args.app_id}.desktop"
    metainfo_file = prefix / f"share/metainfo/{args.app_id}.metainfo.xml"
    run(["desktop-file-validate", str(desktop_file)])
    log(run(["appstreamcli", "validate", "--no-net", str(metainfo_file)]).stdout.strip())
    check_names_agree(args, prefix, read_desktop_entry(desktop_file),
                      ElementTree.parse(metainfo_file).getroot())

    for program in ("kalvoro", "kalvoro-server", "kalvoro-convert"):
        line = version_line(prefix / "bin" / program)
        check(line == f"{program} {args.version}", f"installed {program} --version: {line!r}")
    check_served(prefix / "bin/kalvoro-server", served_pages(args))
    check_convert_shell_files(prefix)


def check_convert_shell_files(prefix):
    """kalvoro-convert's man page says what its --help says; its completion completes options."""
    help_text = run([str(prefix / "bin/kalvoro-convert"), "--help"]).stdout
    page = (prefix / "share/man/man1/kalvoro-convert.1").read_text()
    check(page.startswith(".TH KALVORO-CONVERT 1 "), f"man page head: {page[:60]!r}")
    rendered = run(["man", "-l", "-P", "cat", str(prefix / "share/man/man1/kalvoro-convert.1")],
                   env={**os.environ, "MANWIDTH": "200", "LANG": "C.UTF-8"}).stdout
    options = re.findall(r"^  +(-\S+, )?(--[a-z-]+)", help_text, re.M)
    check(len(options) >= 10, f"options of --help: {options}")
    for _, option in options:
        check(option in rendered.replace("\u2010", "-"), f"the man page lacks {option}")
    for section in ("SYNOPSIS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT"):
        check(re.search(rf"^{section}$", rendered, re.M), f"the man page lacks {section}")
    completion = prefix / "share/bash-completion/completions/kalvoro-convert"
    script = (f"source '{completion}'; COMP_WORDS=(kalvoro-convert --max); COMP_CWORD=1; "
              "_kalvoro_convert; echo \"${COMPREPLY[*]}\"; "
              "COMP_WORDS=(kalvoro-convert -q ''); COMP_CWORD=2; _kalvoro_convert; "
              "echo \"${COMPREPLY[*]}\"")
    said = run(["bash", "-c", script]).stdout.splitlines()
    check(said == ["--max-size", "standard high best"], f"completion gave {said}")


def check_names_agree(args, prefix, entry, component):
    """The launcher entry, the metainfo, the icon and the programs name one another rightly."""
    app_id = args.app_id
    program = entry["Exec"].split()[0]
    check((prefix / "bin" / program).is_file(), f"Exec names {program}, which is not installed")
    check(entry["Icon"] == app_id, f"Icon={entry['Icon']}, not the application id {app_id}")
    # The window's class is the application id; the window test checks the real window.
    check(entry["StartupWMClass"] == app_id, f"StartupWMClass={entry['StartupWMClass']}")
    check(component.findtext("id") == app_id, f"metainfo id {component.findtext('id')}")
    launchable = component.findtext("launchable[@type='desktop-id']")
    check(launchable == f"{app_id}.desktop", f"metainfo launchable {launchable}")
    for binary in component.iterfind("provides/binary"):
        check((prefix / "bin" / binary.text).is_file(), f"metainfo provides {binary.text}")
    newest = component.find("releases/release")
    check(newest is not None and newest.get("version") == args.version,
          f"the newest release in the metainfo is not the project's version {args.version}")


def deb_file(args):
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    return args.out / f"kalvoro_{args.version}_{arch}.deb", arch


def case_deb(args):
    out = fresh_dir(args.out)
    run(["cpack", "-G", "DEB", "--config", str(args.build / "CPackConfig.cmake"), "-B", str(out)])
    deb, arch = deb_file(args)
    made = sorted(p.name for p in out.glob("*.deb"))
    check(made == [deb.name], f"cpack made {made}, not {deb.name}")

    control = {}
    for line in run(["dpkg-deb", "-I", str(deb), "control"]).stdout.splitlines():
        if line and not line[0].isspace():
            key, _, value = line.partition(":")
            control[key] = value.strip()
    log("control: " + "; ".join(f"{k}: {v}" for k, v in control.items() if k != "Description"))
    for key, value in {"Package": "kalvoro", "Version": args.version, "Architecture": arch,
                       "Section": "video"}.items():
        check(control.get(key) == value, f"{key}: {control.get(key)!r}, not {value!r}")
    check(re.fullmatch(r".+ <[^<>@\s]+@[^<>@\s]+>", control.get("Maintainer", "")),
          f"Maintainer: {control.get('Maintainer')!r}")
    depends = {re.split(r"[\s(]", d.strip())[0] for d in control.get("Depends", "").split(",")}
    for package in ("ffmpeg", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libc6"):
        check(package in depends, f"Depends lacks {package}: {control.get('Depends')!r}")
    recommends = {re.split(r"[\s(]", d.strip())[0]
                  for d in control.get("Recommends", "").split(",")}
    check("gifsicle" in recommends, f"Recommends lacks gifsicle: {control.get('Recommends')!r}")

    entries = {}
    for line in run(["dpkg-deb", "-c", str(deb)]).stdout.splitlines():
        match = DEB_ENTRY_RE.match(line)
        check(match, f"unreadable dpkg-deb -c line {line!r}")
        check(match["owner"] == "root/root", f"{line!r} is not owned by root")
        entries[match["path"].rstrip("/")] = match
    expected = {f"{PREFIX.lstrip('/')}/{path}": kind
                for path, kind in expected_entries(args).items()}
    files = {path for path, m in entries.items() if m["mode"][0] != "d"}
    check(files == expected.keys(), f"missing: {sorted(expected.keys() - files)}, "
          f"unexpected: {sorted(files - expected.keys())}")
    for path, kind in expected.items():
        mode = entries[path]["mode"]
        shown = {"l": "link", "-": "exec" if mode[3] == "x" else "file"}.get(mode[0], mode)
        check(shown == kind, f"{path} is packed as {shown} ({mode}), not as {kind}")
    for tool in TOOLS:
        target = entries[f"usr/share/kalvoro/bin/{tool}"]["target"]
        check(target == f"/usr/bin/{tool}", f"the package's {tool} link points to {target}")
    log(f"{deb.name}: {len(files)} files and links, Depends: {control['Depends']}")


def case_deb_install(args):
    if not os.environ.get("CI") or os.geteuid() != 0:
        log("skipped: installing the package with apt-get is done only with CI set and as root")
        return SKIPPED
    deb, _ = deb_file(args)
    check(deb.is_file(), f"{deb} is missing (the deb case makes it)")
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    run(["apt-get", "install", "-y", f"./{deb.name}"], cwd=deb.parent, env=env)
    try:
        for program in ("kalvoro-server", "kalvoro", "kalvoro-convert"):
            line = version_line(f"/usr/bin/{program}")
            check(line == f"{program} {args.version}", f"/usr/bin/{program} --version: {line!r}")
        check_served("/usr/bin/kalvoro-server", served_pages(args))
    finally:
        run(["apt-get", "remove", "-y", "kalvoro"], env=env)
    status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "kalvoro"],
                            capture_output=True, text=True).stdout
    check("installed" not in status.split(), f"kalvoro is still installed: {status!r}")
    check(not Path("/usr/bin/kalvoro").exists(), "/usr/bin/kalvoro is left after the removal")


CASES = {"install": case_install, "deb": case_deb, "deb_install": case_deb_install}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--icon-sizes", default="",
                        type=lambda text: [int(size) for size in text.split(",") if size])
    parser.add_argument("--stage", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    started = time.monotonic()
    try:
        status = CASES[args.case](args) or 0
    except Failed as failure:
        log(f"FAILED: {failure}")
        return 1
    if status == 0:
        log(f"passed in {time.monotonic() - started:.1f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
