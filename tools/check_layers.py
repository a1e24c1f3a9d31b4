"""Checks that the sources' #include lines run one way through the layers.

    /usr/bin/python3 tools/check_layers.py [SRC]

A file may include files of its own folder and of the folders in lower layers, never of a
higher layer or of another folder of its own layer; kovftp and the reference server, which
know nothing of the wizard's run, use only the folders named in USES_ONLY. The system's and the libraries' headers
are held to the same rule: each group (Windows, POSIX, FLTK, X11, libcurl, libgcrypt,
cpp-httplib, SQLite, libpq) may be included only by the folders named for it, Windows headers (and
platform/win32.h, which brings them) only by Windows files (named -win32 or -wininet), and
POSIX headers never by those. Tests (*_test.cpp), the test support (testing/) and the
benchmark programs named in BENCHMARKS may include anything;
nothing else may include the test support. Prints every edge that runs the other way and
exits 1 when there is one.
"""

import os
import re
import sys

# Lowest first. Folders in one tuple are one layer and do not include each other.
LAYERS = [
    ("platform",),
    ("formats",),
    ("run",),
    ("checks", "update_client", "setup"),
    ("wizard", "toolkit"),
    ("app", "kovftp", "reference_server"),
]
LAYER_OF = {folder: i for i, folders in enumerate(LAYERS) for folder in folders}
# The programs beside the wizard know nothing of its run: they build on these folders only.
USES_ONLY = {
    "kovftp": {"platform", "formats", "toolkit"},
    "reference_server": {"platform", "formats"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)

# The system's and the libraries' headers, by group: a name, or a folder ending in "/".
HEADER_GROUPS = {
    "windows": ("windows.h", "wininet.h", "commctrl.h", "dpapi.h", "aclapi.h", "shellapi.h",
                "shlobj.h", "winsock2.h", "ws2tcpip.h", "io.h", "restartmanager.h"),
    "posix": ("unistd.h", "fcntl.h", "sys/", "spawn.h", "dirent.h", "signal.h", "poll.h",
              "netdb.h", "netinet/", "arpa/", "pthread.h", "termios.h", "linux/"),
    "fltk": ("FL/",),
    "x11": ("X11/",),
    "curl": ("curl/",),
    "gcrypt": ("gcrypt.h",),
    "httplib": ("httplib.h",),
    "sqlite": ("sqlite3.h",),
    "postgres": ("libpq-fe.h",),
}
# Which folders may include each group; a folder not named has the C++ library only.
HEADERS_ALLOWED = {
    "platform": {"windows", "posix", "curl"},
    "formats": {"windows", "gcrypt"},
    "toolkit": {"fltk", "x11"},
    "app": {"windows", "posix"},
    "kovftp": {"windows", "posix", "curl", "fltk", "x11"},
    "reference_server": {"posix", "httplib", "sqlite", "postgres"},
}
# The header of ours that brings the Windows headers with it.
WINDOWS_GATE = "platform/win32.h"
# The benchmark programs, built on the test support.
BENCHMARKS = {"app/bench_main.cpp", "kovftp/kovftp_bench.cpp"}


def is_test_support(rel):
    """Tests, the test support and the benchmark programs, which are built on it."""
    name = os.path.basename(rel)
    return rel.startswith("testing/") or name.endswith("_test.cpp") or rel in BENCHMARKS


def group_of(header):
    for group, names in HEADER_GROUPS.items():
        if any(header.startswith(n) if n.endswith("/") else header == n for n in names):
            return group
    return None


def is_windows_file(rel):
    return re.search(r"(^|[-_])(win32|wininet)\b", os.path.basename(rel)) is not None


def header_problems(rel, folder, text):
    found = []
    headers = SYSTEM_INCLUDE.findall(text)
    if re.search(r'^\s*#\s*include\s+"%s"' % re.escape(WINDOWS_GATE), text, re.M):
        headers.append("windows.h")
    for header in headers:
        group = group_of(header)
        if group is None:
            continue
        if group not in HEADERS_ALLOWED.get(folder, set()):
            found.append("%s (%s) includes <%s>, which only %s may" % (
                rel, folder, header,
                ", ".join(sorted(f for f, g in HEADERS_ALLOWED.items() if group in g)) or
                "no folder"))
        elif group == "windows" and not is_windows_file(rel) and rel != "platform/win32.h":
            found.append("%s includes <%s> but is not a Windows file (-win32)" % (rel, header))
        elif group == "posix" and is_windows_file(rel):
            found.append("%s is a Windows file but includes <%s>" % (rel, header))
    return found


def problems(src):
    found = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            folder = rel.split("/")[0]
            if folder not in LAYER_OF or is_test_support(rel):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if included == folder:
                    continue
                if included == "testing":
                    found.append("%s includes test support (testing/)" % rel)
                elif included not in LAYER_OF:
                    found.append("%s includes %s/, which is in no layer" % (rel, included))
                elif LAYER_OF[included] >= LAYER_OF[folder]:
                    found.append("%s (%s) includes %s/, which is not below it"
                                 % (rel, folder, included))
                elif folder in USES_ONLY and included not in USES_ONLY[folder]:
                    found.append("%s (%s) includes %s/, which it must not use (only %s)"
                                 % (rel, folder, included, ", ".join(sorted(USES_ONLY[folder]))))
            found += header_problems(rel, folder, text)
    return found


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src")
    found = problems(src)
    for line in found:
        print(line)
    if found:
        print("%d #include lines run against the layers" % len(found))
        return 1
    print("every #include runs down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
