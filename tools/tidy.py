"""Runs clang-tidy (.clang-tidy) over the programs' and libraries' own sources of a build, and
remembers each source that came out clean, so that the next run checks only what changed.

What clang-tidy sees of a source is its text after the preprocessor (every header it
includes, ours and the system's), its compile command, the checks and clang-tidy itself. A
clean result is kept under a digest of all of these, with the clone's and the build's folders
written as placeholders, so that a fresh clone of the same sources reuses what an earlier
one checked. A source whose digest has a clean result is not checked again: any change to it,
to a header it includes, to its flags, to the checks or to clang-tidy gives a new digest. Only
clean results are kept; a finding is reported every time.

    tools/tidy.py --build build [--fresh] [-j N]

The results are kept in $QL_TIDY_CACHE (default: ~/.cache/qlstep1/clang-tidy). --fresh checks
every source whatever is kept. Findings go to stderr and the whole output to
BUILD/clang-tidy.log; the exit code is 1 when anything was found.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANSI = re.compile(r"\x1b\[[0-9;]*m")
FINDING = re.compile(r"(error|warning):")
# clang reads the compile commands of GCC: options it does not know are not findings.
EXTRA_ARG = "-Wno-unknown-warning-option"


def own_source(path):
    """The programs' and libraries' sources: not the test support, not the tests."""
    rel = os.path.relpath(path, ROOT)
    return (rel.startswith("src" + os.sep) and not rel.startswith(os.path.join("src", "testing"))
            and rel.endswith(".cpp") and not rel.endswith("_test.cpp"))


def compile_args(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    return args


def preprocess_args(args):
    """The compile command turned into one that writes the preprocessed text to stdout, run
    by clang (what clang-tidy's own front end would see)."""
    out = ["clang++", EXTRA_ARG]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg.startswith("-o"):
            continue
        out.append(arg)
    # Comments kept: a NOLINT in one changes what clang-tidy reports.
    return out + ["-E", "-C"]


class Tidy:
    def __init__(self, build, cache, fresh):
        self.build = os.path.abspath(build)
        self.cache = cache
        self.fresh = fresh
        version = subprocess.run(["clang-tidy", "--version"], stdout=subprocess.PIPE,
                                 check=True).stdout
        with open(os.path.join(ROOT, ".clang-tidy"), "rb") as f:
            checks = f.read()
        self.common = hashlib.sha256(version + b"\0" + checks + b"\0" +
                                     EXTRA_ARG.encode()).digest()

    def neutral(self, data):
        """The text with this clone's and this build's folders as placeholders."""
        data = data.replace(self.build.encode(), b"@BUILD@")
        return data.replace(ROOT.encode(), b"@ROOT@")

    def digest(self, entry):
        args = compile_args(entry)
        pre = subprocess.run(preprocess_args(args), cwd=entry["directory"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
        if pre.returncode != 0:
            return None  # clang-tidy will say what is wrong
        h = hashlib.sha256(self.common)
        h.update(self.neutral(os.path.abspath(entry["file"]).encode()) + b"\0")
        h.update(self.neutral("\0".join(args).encode()) + b"\0")
        h.update(self.neutral(pre.stdout))
        return h.hexdigest()

    def check(self, entry):
        """(file, output, findings, clean, reused)."""
        path = entry["file"]
        key = self.digest(entry)
        mark = os.path.join(self.cache, key[:2], key) if key else None
        if mark and not self.fresh and os.path.exists(mark):
            return path, "", [], True, True
        run = subprocess.run(
            ["clang-tidy", "-p", self.build, "-quiet",
             "-header-filter=" + os.path.join(ROOT, "src") + "/",
             "-extra-arg=" + EXTRA_ARG, path],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        output = ANSI.sub("", run.stdout.decode(errors="replace"))
        findings = [line for line in output.splitlines()
                    if FINDING.search(line) and "unknown warning option" not in line]
        clean = run.returncode == 0 and not findings
        if clean and mark:
            os.makedirs(os.path.dirname(mark), exist_ok=True)
            with open(mark, "w"):
                pass
        return path, output, findings, clean, False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--fresh", action="store_true")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()
    cache = os.environ.get("QL_TIDY_CACHE") or os.path.join(
        os.path.expanduser("~"), ".cache", "qlstep1", "clang-tidy")

    with open(os.path.join(args.build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if own_source(e["file"])]
    tidy = Tidy(args.build, cache, args.fresh)
    failed, reused = [], 0
    with open(os.path.join(args.build, "clang-tidy.log"), "w") as log, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
        for path, output, findings, clean, was_kept in pool.map(tidy.check, entries):
            reused += was_kept
            log.write("== %s: %s\n%s" % (os.path.relpath(path, ROOT),
                                         "clean, kept" if was_kept else
                                         "clean" if clean else "findings", output))
            if not clean:
                failed.append(path)
                for line in findings or output.splitlines()[-5:]:
                    print(line, file=sys.stderr)
    print("clang-tidy: %d sources, %d checked, %d clean as when last checked, %d with findings"
          % (len(entries), len(entries) - reused, reused, len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
