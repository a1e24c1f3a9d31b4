"""Benchmark of the whole setup run against the bare download.

    /usr/bin/python3 tools/bench_run_step1.py --build build [--mib 64] [--files 7] [--rounds 5]
        [--link-rate 1gbit]

Lays out a workstation whose product folder holds FILES files of MIB MiB, serves new
files of the same size from a loopback FTP server, and times, in the same run:
  - the checks before the run (the product folder, the FTP server's files through kovftp's
    CHECK, the manifest when there is a key, the room on the disk): goal under 2 s, and
  - the setup run (qlstep1_bench: start-up check, FTP settings, download through kovftp,
    backups, installation, client number, clean-up), which flushes what it relies on, and
  - the bare download, the limit no setup can beat: the curl command line fetching the
    files, then sync, so that both wait for the same bytes to reach the disk.
It prints each round's ratio and the median over the rounds (the disk's write-back makes
single runs noisy), and the peak memory of the wizard's process and of kovftp. Goal: a
median ratio of at most 1.10, each peak under 40 MB. With all seven files it also times the
setup run that checks every download against a signed manifest (kovftp hashing each file as
it arrives). Where the build has the test-only preload (build/libqlfault.so) it also times
the setup run with fsync and fdatasync turned into no-ops, which shows what the run's
flushes cost.

Loopback moves data as fast as the processors copy it, so every cost of a processor shows
in full. --link-rate RATE (as tc takes it: 100mbit, 1gbit) runs everything in a network
namespace of its own whose loopback is shaped to that rate (tc's token bucket filter): the
transfer then takes as long as it would over such a link, as on a real network. It needs
root (unshare) and iproute2; the machine's own network is not touched.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from statistics import median

IN_NAMESPACE = "QL_BENCH_LINK_RATE"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from services import DOWNLOAD_LIST, FTP_USER, FtpService, sign_folder  # noqa: E402

PASSWORD = "bench-Pw-5511"
CHUNK = 1 << 20


def make_file(path, mib):
    # One random MiB, rotated for every further MiB, keeps making 448 MiB quick.
    block = os.urandom(CHUNK)
    with open(path, "wb") as f:
        for i in range(mib):
            f.write(block[i * 4099 % CHUNK:] + block[:i * 4099 % CHUNK])


def layout(root, build, mib, files, port):
    product = os.path.join(root, "Quillon") + "/"
    program = os.path.join(root, "program")
    temp = os.path.join(root, "temp")
    windir = os.path.join(root, "windows")
    for d in (product, program, temp, windir):
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(windir, "quillon.ini"), "w") as f:
        f.write("[Quillon For Windows]\r\nProgram Directory=%s\r\n" % product)
    for name in DOWNLOAD_LIST[:files]:
        make_file(os.path.join(product, name), mib)
    shutil.copy2(os.path.join(build, "kovftp"), os.path.join(program, "kovftp"))
    with open(os.path.join(program, "kovftp.ini"), "w") as f:
        f.write("[QL_Update_Service_Step1]\r\nFTPServer=127.0.0.1\r\nFTPPortNo=%d\r\n" % port)
    write_settings(program)
    with open(os.path.join(program, "QLSTEP1.CFG"), "w") as f:
        f.write("")
    env = dict(os.environ, WINDIR=windir, TEMP=temp)
    env.pop("DISPLAY", None)  # kovftp shows its progress on stderr, as in a plain run
    return product, program, env


def write_settings(program, manifest_key=None):
    """QLSTEP1.INI; with a key the setup run checks the downloads against the manifest."""
    with open(os.path.join(program, "QLSTEP1.INI"), "w") as f:
        f.write("[Service]\r\nFtpPassword=%s\r\n" % PASSWORD)
        if manifest_key:
            f.write("ManifestKey=%s\r\n" % manifest_key)


def restore_product(product, originals):
    for name, src in originals.items():
        # The run leaves the product file a second name of its download: replace the name,
        # never write through it.
        target = os.path.join(product, name)
        if os.path.exists(target):
            os.remove(target)
        shutil.copy2(src, target)
    shutil.rmtree(os.path.join(product, "UPDATE"), ignore_errors=True)
    with open(os.path.join(product, "QLGLOBAL.INI"), "w") as f:
        f.write("[Config]\r\n")


def run_wizard(build, program, env, flush=True):
    if not flush:
        # The test-only preload turns fsync and fdatasync into no-ops: what flushing costs.
        env = dict(env, LD_PRELOAD=os.path.join(build, "libqlfault.so"),
                   QL_FAULT_PROGRAM="qlstep1_bench", QL_FAULT_DO="no-sync")
    p = subprocess.run([os.path.join(build, "qlstep1_bench"), program], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    out = p.stdout.decode()
    values = dict(re.findall(r"(\w+)=([\d.]+)", out))
    if p.returncode != 0 or values.get("ok") != "1":
        raise SystemExit("the setup run failed: %s" % out)
    return float(values["run_seconds"]), int(values["qlstep1_peak_kib"]), \
        int(values["kovftp_peak_kib"]), float(values["check_seconds"])


def run_bare_download(port, files, scratch):
    """The curl command line fetching the files, then sync: seconds."""
    download = os.path.join(scratch, "download")
    shutil.rmtree(download, ignore_errors=True)
    start = time.monotonic()
    os.makedirs(download)
    # One curl a file: the command line reusing one connection for several files waits
    # about a second before each further file here, which would flatter the setup run.
    for name in DOWNLOAD_LIST[:files]:
        subprocess.run(["curl", "-s", "-S", "--user", "%s:%s" % (FTP_USER, PASSWORD), "-o",
                        os.path.join(download, name),
                        "ftp://127.0.0.1:%d/VAZ22/STEP1/%s" % (port, name)], check=True)
    subprocess.run(["sync"], check=True)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--files", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--link-rate", metavar="RATE")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.link_rate and os.environ.get(IN_NAMESPACE) != args.link_rate:
        # Again, in a network namespace of its own.
        os.execvpe("unshare", ["unshare", "--net", sys.executable, os.path.abspath(__file__)]
                   + sys.argv[1:], dict(os.environ, **{IN_NAMESPACE: args.link_rate}))
    if args.link_rate:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", args.link_rate,
                        "burst", "256kb", "latency", "50ms"], check=True)

    root = tempfile.mkdtemp(prefix="qlbench.")
    try:
        ftp_root = os.path.join(root, "ftp")
        ftp = FtpService(ftp_root, PASSWORD, files={n: None for n in DOWNLOAD_LIST})
        try:
            served = os.path.join(ftp_root, "VAZ22", "STEP1")
            for name in DOWNLOAD_LIST[:args.files]:
                make_file(os.path.join(served, name), args.mib)
            product, program, env = layout(root, build, args.mib, args.files, ftp.port)
            keep = os.path.join(root, "originals")
            os.makedirs(keep)
            originals = {}
            for name in DOWNLOAD_LIST[:args.files]:
                originals[name] = os.path.join(keep, name)
                shutil.copy2(os.path.join(product, name), originals[name])

            measure_flush = os.path.exists(os.path.join(build, "libqlfault.so"))
            # The manifest must name all seven files.
            key = None
            if args.files == len(DOWNLOAD_LIST):
                key = sign_folder(os.path.join(build, "qlupdate-server"), served,
                                  os.path.join(root, "vendor.key"))
            wizard, unflushed, verified, bare, peaks, checks = [], [], [], [], [], []
            for _ in range(args.rounds):
                # Each timed run starts from the same state: the other's files gone and
                # everything written so far on disk, so that neither pays for the
                # write-back of the other's gigabytes.
                restore_product(product, originals)
                shutil.rmtree(os.path.join(root, "download"), ignore_errors=True)
                os.sync()
                seconds, own, kovftp, checked = run_wizard(build, program, env)
                wizard.append(seconds)
                checks.append(checked)
                peaks.append((own, kovftp))
                if measure_flush:
                    restore_product(product, originals)
                    os.sync()
                    unflushed.append(run_wizard(build, program, env, flush=False)[0])
                if key:
                    restore_product(product, originals)
                    os.sync()
                    write_settings(program, key)
                    seconds, _, _, checked = run_wizard(build, program, env)
                    verified.append(seconds)
                    checks.append(checked)
                    write_settings(program)
                restore_product(product, originals)
                shutil.rmtree(os.path.join(root, "download"), ignore_errors=True)
                os.sync()
                bare.append(run_bare_download(ftp.port, args.files, root))
        finally:
            ftp.stop()
        ratios = [w / b for w, b in zip(wizard, bare)]
        own = max(p[0] for p in peaks)
        kov = max(p[1] for p in peaks)
        print("files: %d x %d MiB%s" % (args.files, args.mib,
                                         ", over a %s link" % args.link_rate
                                         if args.link_rate else ", on loopback"))
        print("checks before:    %.3f s (median of %d, slowest %.3f; goal < 2 s)"
              % (median(checks), len(checks), max(checks)))
        print("setup run:        %.3f s (median of %d)" % (median(wizard), args.rounds))
        print("curl + sync:      %.3f s (median of %d)" % (median(bare), args.rounds))
        print("ratio per round:  %s" % " ".join("%.2f" % r for r in ratios))
        print("ratio:            %.3f (median; goal <= 1.10)" % median(ratios))
        if verified:
            print("verified run:     %.3f s (median of %d): %.3f of the bare download"
                  % (median(verified), args.rounds,
                     median([v / b for v, b in zip(verified, bare)])))
        if unflushed:
            print("without flushing: %.3f s (median of %d): flushing costs %.3f s"
                  % (median(unflushed), args.rounds, median(wizard) - median(unflushed)))
        print("qlstep1 peak:     %.1f MiB (goal < 40 MB)" % (own / 1024.0))
        print("kovftp peak:      %.1f MiB (goal < 40 MB)" % (kov / 1024.0))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
