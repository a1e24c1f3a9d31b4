"""Benchmark of the reference update server: keep-alive throughput, slow clients and
endless request heads.

    /usr/bin/python3 tools/bench_server.py --build build [--duration 10] [--slow 32]
        [--flood-lines 1000000] [--parts abc]

Starts BUILD/qlupdate-server with its default settings and an account on a free loopback
port, and measures:
  (a) request 1 for the account with keep-alive: wrk -t2 -c8 -d10s --latency; prints
      req/s and p99. Goal: at least 3,000 req/s with p99 under 20 ms.
  (b) SLOW clients from 127.0.0.2 that each send a request but the blank line that ends
      it and hold their connection:
      how long a real request from 127.0.0.1 takes while they are held, how many of them
      the server closed at once (over its limit per address) and when it closed the
      others. Goal: the real request within 1 s.
  (c) 8 connections from 127.0.0.3 that each send a request with FLOOD_LINES header lines,
      as fast as the server reads them, and stop at its reply or at the end of the
      connection: whether each got 431, how much each sent before it, and the server's peak
      resident memory (VmHWM) before and after. Goal: every one 431, the peak under 100 MB.
--parts picks the parts to run (default all three).
It installs nothing: wrk (part a only) comes from scripts/deps.sh wrk.
"""

import argparse
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from services import UpdateService  # noqa: E402

CLIENT_ID = "BENCH-1"
TARGET = "/scripts/qlwebupdater.EXE?1;" + CLIENT_ID
EXPECTED = "<NAME>Bench Ltd</NAME>"
SLOW_ADDRESS = "127.0.0.2"
FLOOD_ADDRESS = "127.0.0.3"
FLOOD_CONNECTIONS = 8
# Only there so that a server that never answers ends the run instead of hanging it.
GUARD_SECONDS = 120


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(host, port, duration):
    url = "http://%s:%d%s" % (host, port, TARGET)
    p = subprocess.run(["wrk", "-t2", "-c8", "-d%ds" % duration, "--latency", url],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    out = p.stdout.decode(errors="replace")
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.MULTILINE)
    if p.returncode != 0 or not rate or not p99:
        raise SystemExit("wrk failed:\n" + out)
    problems = [line.strip() for line in out.splitlines()
                if "Non-2xx" in line or "Socket errors" in line]
    return float(rate.group(1)), to_ms(*p99.groups()), problems


def request(host, port):
    """One request 1 on a fresh connection from 127.0.0.1: (seconds, reply body)."""
    start = time.monotonic()
    with socket.create_connection((host, port), timeout=GUARD_SECONDS) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                   % (TARGET, host)).encode())
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    seconds = time.monotonic() - start
    head, _, body = reply.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        return seconds, "no reply: %r" % reply[:80]
    return seconds, body.decode(errors="replace")


def open_slow(host, port, count):
    """count connections from SLOW_ADDRESS, each with a request sent but its last line."""
    unfinished = ("GET %s HTTP/1.1\r\nHost: %s\r\n" % (TARGET, host)).encode()
    slow = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((SLOW_ADDRESS, 0))
        s.connect((host, port))
        try:
            s.sendall(unfinished)
        except OSError:
            pass  # closed at once by the server; counted below
        slow.append(s)
    return slow


def closed_by_server(s):
    try:
        return s.recv(1, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True  # reset


def watch_closes(slow, start, closed_after):
    """Notes, for each connection in slow, how long after start the server closed it."""
    open_ones = list(slow)
    deadline = start + GUARD_SECONDS
    while open_ones and time.monotonic() < deadline:
        select.select(open_ones, [], [], deadline - time.monotonic())
        now = time.monotonic()
        for s in [s for s in open_ones if closed_by_server(s)]:
            closed_after.append(now - start)
            open_ones.remove(s)


def slow_clients(host, port, count):
    """(seconds the real request took, its reply, seconds after which the server closed
    each slow connection)."""
    start = time.monotonic()
    slow = open_slow(host, port, count)
    closed_after = []
    watcher = threading.Thread(target=watch_closes, args=(slow, start, closed_after))
    watcher.start()
    try:
        seconds, body = request(host, port)
        watcher.join()
        return seconds, body, closed_after
    finally:
        for s in slow:
            s.close()


def peak_memory_kib(pid):
    """The process's peak resident memory so far (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise SystemExit("no VmHWM for process %d" % pid)


def flood(host, port, lines, results, index):
    """One connection from FLOOD_ADDRESS sending a request with lines header lines, as fast as
    the server reads; stops at the first byte of a reply or at the end of the connection.
    results[index] becomes (status or a reason, bytes sent)."""
    line = b"X-Flood: yyyyyyyyyy\r\n"
    per_block = 65536 // len(line)
    block = line * per_block
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sent = 0
    reply = b""
    try:
        s.bind((FLOOD_ADDRESS, 0))
        s.connect((host, port))
        s.setblocking(False)
        pending = memoryview(("GET %s HTTP/1.1\r\nHost: %s\r\n" % (TARGET, host)).encode())
        left = lines
        deadline = time.monotonic() + GUARD_SECONDS
        while time.monotonic() < deadline:
            if not pending and left > 0:
                count = min(left, per_block)
                left -= count
                pending = memoryview(block if count == per_block else line * count)
            elif not pending and left == 0:
                pending = memoryview(b"\r\n")
                left = -1
            readable, writable, _ = select.select([s], [s] if pending else [], [],
                                                  deadline - time.monotonic())
            if readable:
                break
            if writable:
                try:
                    n = s.send(pending)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:  # broken pipe or reset: the server ended the connection
                    break
                sent += n
                pending = pending[n:]
        # The reply, up to the end of the connection.
        s.setblocking(True)
        s.settimeout(max(deadline - time.monotonic(), 1))
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    except OSError as e:
        if not reply:
            results[index] = ("%s before a reply" % type(e).__name__, sent)
            return
    finally:
        s.close()
    status = re.match(rb"HTTP/1\.1 (\d{3}) ", reply)
    results[index] = (int(status.group(1)) if status else "no reply: %r" % reply[:40], sent)


def flood_clients(host, port, pid, lines):
    """(peak resident KiB before, after, [(status, bytes sent)] of each connection)."""
    before = peak_memory_kib(pid)
    results = [None] * FLOOD_CONNECTIONS
    threads = [threading.Thread(target=flood, args=(host, port, lines, results, i))
               for i in range(FLOOD_CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return before, peak_memory_kib(pid), results


def part_a(host, port, duration):
    rate, p99, problems = run_wrk(host, port, duration)
    print("keep-alive, request 1, wrk -t2 -c8 -d%ds:" % duration)
    print("  %.0f req/s (goal >= 3000), p99 %.2f ms (goal < 20 ms)" % (rate, p99))
    for line in problems:
        print("  wrk: " + line)


def part_b(host, port, count):
    seconds, body, closed_after = slow_clients(host, port, count)
    print("%d slow clients from %s, a real request from 127.0.0.1:"
          % (count, SLOW_ADDRESS))
    ok = "correct" if body.startswith(EXPECTED) else "WRONG: " + body[:80]
    print("  real request: %.3f s (goal < 1 s), reply %s" % (seconds, ok))
    at_once = sum(1 for t in closed_after if t < 1.0)
    later = [t for t in closed_after if t >= 1.0]
    print("  slow connections closed by the server within 1 s: %d, later: %d%s"
          % (at_once, len(later), " (after %.1f to %.1f s)" % (min(later), max(later))
             if later else ""))
    if len(closed_after) < count:
        print("  still open after %d s: %d" % (GUARD_SECONDS, count - len(closed_after)))


def part_c(host, port, pid, lines):
    before, after, results = flood_clients(host, port, pid, lines)
    print("%d connections from %s, each a request with %d header lines:"
          % (FLOOD_CONNECTIONS, FLOOD_ADDRESS, lines))
    refused = sum(1 for status, _ in results if status == 431)
    print("  answered 431: %d of %d (goal: all)%s"
          % (refused, len(results), "".join("; %s" % (status,) for status, _ in results
                                           if status != 431)))
    print("  sent before the reply or the end: %.0f to %.0f KiB"
          % (min(sent for _, sent in results) / 1024, max(sent for _, sent in results) / 1024))
    print("  server's peak resident memory (VmHWM): %.1f MiB before, %.1f MiB after"
          " (goal < 100 MB)" % (before / 1024, after / 1024))
    _, body = request(host, port)
    print("  a real request afterwards: %s"
          % ("correct" if body.startswith(EXPECTED) else "WRONG: " + body[:80]))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--slow", type=int, default=32)
    parser.add_argument("--flood-lines", type=int, default=1000000)
    parser.add_argument("--parts", default="abc")
    args = parser.parse_args()
    server_bin = os.path.join(os.path.abspath(args.build), "qlupdate-server")
    if not os.path.exists(server_bin):
        raise SystemExit("%s is missing: build it first" % server_bin)
    if "a" in args.parts and shutil.which("wrk") is None:
        raise SystemExit("wrk is missing: run scripts/deps.sh wrk")

    root = tempfile.mkdtemp(prefix="qlbench-server.")
    service = UpdateService(server_bin, root)
    try:
        service.add_account(CLIENT_ID, "Bench Ltd", "1 Main St", "Springfield", "IL",
                            "62701", "555-0100")
        service.start()
        host, port = service.child.where.rsplit(":", 1)
        port = int(port)
        _, body = request(host, port)
        if not body.startswith(EXPECTED):
            raise SystemExit("request 1 got a wrong reply: " + body)

        if "a" in args.parts:
            part_a(host, port, args.duration)
        if "b" in args.parts:
            part_b(host, port, args.slow)
        if "c" in args.parts:
            part_c(host, port, service.child.proc.pid, args.flood_lines)
    finally:
        service.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
