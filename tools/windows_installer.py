"""Makes the Windows deliverables from the Windows build (scripts/windows-build.sh): the zip
and the Windows Installer package, each with qlstep1.exe, kovftp.exe and the samples, the
programs stripped and, given a certificate and its key, signed (Authenticode, SHA-256) before
they go in; the package is then signed too.

    python3 tools/windows_installer.py --build-dir build-win --out out/packages \\
        [--version 1.0.0] [--sign-cert CERT --sign-key KEY [--timestamp URL]]

It writes qlstep1-VERSION-windows-x86_64.zip (one folder of that name: the two programs and
examples\\) and qlstep1-VERSION-x64.msi (deploy/windows/qlstep1.wxs, built with wixl).
--version gives the package another version than the project's (the programs keep theirs);
the tests use it to make a newer package. Needs wixl, msitools, osslsigncode and the
mingw-w64 binutils.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PROGRAMS = ("qlstep1.exe", "kovftp.exe")
SAMPLES = ("QLSTEP1.INI", "QLSTEP1.CFG", "kovftp.ini")
# What the signature names: the programs' own description.
SIGNED_NAME = "Quillon Update Service - Step 1"
STRIP = "x86_64-w64-mingw32-strip"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        match = re.search(r"^project\(qlstep1 VERSION (\d+\.\d+\.\d+)", f.read(), re.M)
    if not match:
        sys.exit("no project version in CMakeLists.txt")
    return match.group(1)


def next_revision(version):
    """The version just above this one, as Windows Installer compares them (three fields)."""
    major, minor, revision = (int(n) for n in version.split("."))
    return "%d.%d.%d" % (major, minor, revision + 1)


def run(*args, cwd=None):
    p = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, check=False)
    if p.returncode != 0:
        sys.exit("%s failed (exit code %d):\n%s" % (" ".join(args), p.returncode,
                                                    p.stdout.decode(errors="replace")))
    return p.stdout.decode(errors="replace")


def sign(path, cert, key, timestamp):
    """Signs path in place: Authenticode with SHA-256, a time stamp when a server is given."""
    signed = path + ".signed"
    args = ["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256",
            "-n", SIGNED_NAME]
    if timestamp:
        args += ["-t", timestamp]
    run(*args, "-in", path, "-out", signed)
    os.replace(signed, path)


def stage(build_dir, folder, signing):
    """Lays out what goes into the zip and the package: the programs, stripped (and signed),
    and examples\\ with the samples as the build configured them (CR LF) and the guide."""
    for program in PROGRAMS:
        source = os.path.join(build_dir, program)
        if not os.path.exists(source):
            sys.exit("%s is missing: build it first (scripts/windows-build.sh)" % source)
        target = os.path.join(folder, program)
        run(STRIP, "-o", target, source)
        if signing:
            sign(target, *signing)
    examples = os.path.join(folder, "examples")
    os.makedirs(examples)
    for sample in SAMPLES:
        shutil.copy(os.path.join(build_dir, "samples", sample), examples)
    shutil.copy(os.path.join(ROOT, "deploy", "samples", "README.md"), examples)


def make_zip(folder, path, top):
    """The zip opens onto one folder, top, holding the staged files."""
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED) as z:
        z.write(folder, top + "/")
        for name in PROGRAMS:
            z.write(os.path.join(folder, name), top + "/" + name)
        z.write(os.path.join(folder, "examples"), top + "/examples/")
        for name in SAMPLES + ("README.md",):
            z.write(os.path.join(folder, "examples", name), top + "/examples/" + name)
    os.replace(path + ".part", path)


def make_msi(folder, path, version):
    """wixl runs in the staged folder, where the package's source names its files."""
    shutil.copy(os.path.join(ROOT, "deploy", "windows", "qlstep1.wxs"), folder)
    shutil.copy(os.path.join(ROOT, "src", "app", "qlstep1.ico"), folder)
    run("wixl", "--arch", "x64", "-D", "Version=" + version,
        "-D", "UpgradeBelow=" + next_revision(version), "-o", path + ".part", "qlstep1.wxs",
        cwd=folder)
    os.replace(path + ".part", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", default=None)
    parser.add_argument("--sign-cert")
    parser.add_argument("--sign-key")
    parser.add_argument("--timestamp")
    args = parser.parse_args()
    version = args.version or project_version()
    if not re.fullmatch(r"\d{1,3}\.\d{1,3}\.\d{1,5}", version):
        sys.exit("--version takes MAJOR.MINOR.REVISION (at most 255.255.65534), not " + version)
    if bool(args.sign_cert) != bool(args.sign_key):
        sys.exit("--sign-cert and --sign-key go together")
    if args.timestamp and not args.sign_cert:
        sys.exit("--timestamp goes with --sign-cert and --sign-key")
    signing = None
    if args.sign_cert:
        signing = (os.path.abspath(args.sign_cert), os.path.abspath(args.sign_key),
                   args.timestamp)
    else:
        print("windows_installer: no --sign-cert and --sign-key: the programs and the package "
              "are not signed", file=sys.stderr)

    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    top = "qlstep1-%s-windows-x86_64" % version
    zip_path = os.path.join(out, top + ".zip")
    msi_path = os.path.join(out, "qlstep1-%s-x64.msi" % version)
    folder = tempfile.mkdtemp(prefix="qlmsi.", dir=out)
    try:
        stage(os.path.abspath(args.build_dir), folder, signing)
        make_zip(folder, zip_path, top)
        make_msi(folder, msi_path, version)
    finally:
        shutil.rmtree(folder, True)
    if signing:
        sign(msi_path, *signing)
    print(zip_path)
    print(msi_path)


if __name__ == "__main__":
    main()
