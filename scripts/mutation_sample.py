#!/usr/bin/env python3
"""How many one-line faults the unit and service tests catch.

Draws a seeded sample of one-line mutations (a comparison turned, a condition negated, a
boolean flipped, an off-by-one, a statement dropped) from the product's C++ sources, builds each
mutant in a scratch copy of the tree and runs the GoogleTest binary on it. A mutant that does
not compile is drawn again. Prints each mutant with caught/survived and the share caught.

  scripts/mutation_sample.py [--count 40] [--seed 1] [--floors http conversion service platform]

The window, browser and page tests are not run, so the share is a lower bound.
"""
import argparse
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

# (pattern, replacement) pairs; each is tried on a single occurrence in one line.
OPERATORS = [
    (r"<=", "<"), (r"(?<![<>=!])<(?![<=])", "<="), (r">=", ">"), (r"(?<![-<>=])>(?![>=])", ">="),
    (r"==", "!="), (r"!=", "=="), (r"&&", "||"), (r"\|\|", "&&"),
    (r"\btrue\b", "false"), (r"\bfalse\b", "true"), (r"\+ 1\b", "- 1"), (r"- 1\b", "+ 1"),
    (r"if \(!", "if ("), (r"if \((?!!)", "if (!"),
]
DROPPABLE = re.compile(r"^\s+[a-z_][\w:.>\-\[\]]*(\(.*\)|\s*[+\-]?=\s*.+|\+\+|--);\s*$")
SKIPPED = re.compile(r"^\s*(//|#|\*)|LOG_|log_|static_assert|assert\(")


def candidates(files):
    out = []
    for path in files:
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if SKIPPED.search(line) or '"' in line:
                continue
            for pattern, replacement in OPERATORS:
                for match in re.finditer(pattern, line):
                    mutated = line[:match.start()] + replacement + line[match.end():]
                    out.append((path, number, line, mutated))
            if DROPPABLE.match(line) and "return" not in line:
                out.append((path, number, line, ""))
    return out


def run(cmd, cwd, timeout):
    try:
        return subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return -1


def tests_pass(binary, cwd, shards=8, timeout=900):
    """Runs the test binary in shards side by side; a hang past the timeout counts as a fail."""
    children = [subprocess.Popen([binary, "--gtest_brief=1"], cwd=cwd, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL,
                                 env={**os.environ, "GTEST_TOTAL_SHARDS": str(shards),
                                      "GTEST_SHARD_INDEX": str(index)})
                for index in range(shards)]
    passed = True
    for child in children:
        try:
            passed &= child.wait(timeout=timeout) == 0
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            passed = False
    return passed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--floors", nargs="+", default=["http", "conversion", "service", "platform"])
    args = parser.parse_args()

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="kalvoro-mutants-"))
    try:
        sample(args, scratch / "tree")
    finally:
        shutil.rmtree(scratch)


def sample(args, tree):
    shutil.copytree(ROOT, tree, ignore=shutil.ignore_patterns(
        "build*", "node_modules", ".git"))
    build = tree / "build"
    subprocess.run(["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    make = ["cmake", "--build", build, "-j8", "--target", "kalvoro_tests"]
    subprocess.run(make, check=True, stdout=subprocess.DEVNULL)
    tests = build / "tests" / "kalvoro_tests"
    if not tests_pass(tests, tree):
        sys.exit("the tests fail on the unmutated tree")

    files = sorted(p for floor in args.floors
                   for p in (tree / "desktop_app" / floor).glob("*.cc")
                   if not p.name.endswith("_win32.cc"))
    pool = candidates(files)
    rng = random.Random(args.seed)
    rng.shuffle(pool)
    caught = tried = 0
    for path, number, line, mutated in pool:
        if tried == args.count:
            break
        lines = path.read_text().splitlines(keepends=True)
        original = lines[number - 1]
        lines[number - 1] = mutated + "\n"
        path.write_text("".join(lines))
        try:
            if run(make, tree, 900) != 0:
                continue
            tried += 1
            killed = not tests_pass(tests, tree)
            caught += killed
            where = f"{path.relative_to(tree / 'desktop_app')}:{number}"
            print(f"{'caught  ' if killed else 'SURVIVED'} {where}: {line.strip()!r} -> "
                  f"{mutated.strip()!r}", flush=True)
        finally:
            lines[number - 1] = original
            path.write_text("".join(lines))
    print(f"{caught} of {tried} mutants caught ({100 * caught / max(tried, 1):.0f}%)")


if __name__ == "__main__":
    main()
