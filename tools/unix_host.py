#!/usr/bin/python3
"""Runs a Linux program for a Windows test program under Wine.

Wine starts a Linux program named by its Windows path and hands it the standard streams of
the call when a Unix descriptor stands behind them (a socket, never one of Wine's pipes),
but it gives the Windows side no handle to wait on or to end the program with. This host
stands between: its stdin and stdout are one end of a loopback connection from the test,
and the connection's end is how either side learns that the other has gone.

    /usr/bin/python3 tools/unix_host.py run OUT ERR PROGRAM [ARG...]
        runs PROGRAM with stdin from /dev/null, stdout to the file OUT and stderr to the
        file ERR; when it ends, writes "EXIT <code>" (or "SIGNAL <n>") on stdout and exits.
        When its own stdin ends first, it ends the program as below.

    /usr/bin/python3 tools/unix_host.py serve OUT ERR PROGRAM [ARG...]
        starts PROGRAM with stdin from a pipe, stdout to the file OUT (or to this host's own
        stdout, the connection, when OUT is "-") and stderr appended to the file ERR, then
        reads its own stdin to the end. At the end it closes the program's stdin, sends it
        SIGTERM, waits (SIGKILL after 10 s) and exits: the test closes its end of the
        connection to stop the program, and sees the connection end once it has gone.

OUT and ERR are Linux paths.
"""

import os
import signal
import subprocess
import sys
import threading


def wait_for_end_of_input():
    # Wine makes the connection non-blocking, and a read with nothing to read yet would look
    # like its end.
    try:
        os.set_blocking(0, True)
        while os.read(0, 65536):
            pass
    except OSError:
        pass


def end(program):
    if program.stdin is not None:
        program.stdin.close()
    if program.poll() is None:
        program.send_signal(signal.SIGTERM)
    try:
        program.wait(timeout=10)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()


def run(out, err, argv):
    with open(os.devnull, "rb") as stdin, open(out, "wb") as stdout, open(err, "wb") as stderr:
        program = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr)

    def end_early():
        wait_for_end_of_input()
        end(program)

    threading.Thread(target=end_early, daemon=True).start()
    code = program.wait()
    try:
        print("SIGNAL %d" % -code if code < 0 else "EXIT %d" % code, flush=True)
    except OSError:
        pass


def serve(out, err, argv):
    stdout = open(out, "ab") if out != "-" else None
    with open(err, "ab") as stderr:
        program = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=stdout, stderr=stderr)
    if stdout is not None:
        stdout.close()
    wait_for_end_of_input()
    end(program)


def main(argv):
    if len(argv) < 4 or argv[0] not in ("run", "serve"):
        sys.stderr.write(__doc__)
        return 2
    mode, out, err, program = argv[0], argv[1], argv[2], argv[3:]
    try:
        (run if mode == "run" else serve)(out, err, program)
    except OSError as e:
        sys.stderr.write("unix_host: cannot run %s: %s\n" % (program[0], e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
