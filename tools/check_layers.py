"""Checks that the sources' #include lines run one way through the layers.

    /usr/bin/python3 tools/check_layers.py [SRC]

A file may include files of its own folder and of the folders in lower layers, never of a
higher layer or of another folder of its own layer. Tests (*_test*.cpp), the test support
(testing/, kovftp/test_support*) and the benchmark programs (*bench*) may include
anything; nothing else may include the test support. Prints every edge that runs the other way and exits 1 when there is one.
"""

import os
import re
import sys

# Lowest first. Folders in one tuple are one layer and do not include each other.
LAYERS = [
    ("platform",),
    ("common",),
    ("checks", "update_client", "setup"),
    ("wizard", "toolkit"),
    ("app", "kovftp", "reference_server"),
]
LAYER_OF = {folder: i for i, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def is_test_support(rel):
    """Tests, the test support and the benchmark programs, which are built on it."""
    name = os.path.basename(rel)
    return (rel.startswith("testing/") or re.search(r"_test[-.a-z0-9]*\.cpp$", name) is not None
            or name.startswith("test_support") or "bench" in name)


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
            for line in re.findall(r'^\s*#\s*include\s+"kovftp/test_support[^"]*"', text, re.M):
                found.append("%s includes test support (%s)" % (rel, line.strip()))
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
