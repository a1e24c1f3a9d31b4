"""Ending the helper programs the tools and tests start."""

import subprocess


def stop(proc, timeout=10):
    """Asks a started program to end (SIGTERM), kills it when it has not within timeout
    seconds, and waits for it."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
