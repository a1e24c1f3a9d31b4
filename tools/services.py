"""The servers a whole wizard run needs, on loopback ports they pick free: the FTP server
with the update service's files and the reference update server with its accounts."""

import os
import subprocess
import sys
import time

import processes

HERE = os.path.dirname(os.path.abspath(__file__))
DOWNLOAD_LIST = ["QLADMIN32.EXE", "QLUPDATE32.EXE", "QLUPDATE32.CFG", "QLCOPY32.EXE",
                 "KOVMAIL32.EXE", "KOVFTP.EXE", "QLW20.EXE"]
FTP_USER = "updateservice"


class _Child:
    """A server process whose first stdout line says where it listens."""

    def __init__(self, args, prefix, log_path):
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith(prefix):
            self.stop()
            raise RuntimeError("%s did not start: %r (see %s)" % (args[0], line, log_path))
        self.where = line[len(prefix):].strip()

    def stop(self):
        processes.stop(self.proc)
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream:
                stream.close()
        self.log.close()


class FtpService:
    """tools/ftpserver.py serving root/VAZ22/STEP1 with the seven new files."""

    def __init__(self, root, password, files=None, extra=()):
        self.root = root
        self.password = password
        folder = os.path.join(root, "VAZ22", "STEP1")
        os.makedirs(folder, exist_ok=True)
        for name in DOWNLOAD_LIST:
            data = (files or {}).get(name, ("new %s\n" % name).encode() * 64)
            if data is None:
                continue
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        self.child = _Child(["/usr/bin/python3", os.path.join(HERE, "ftpserver.py"), "--root",
                             root, "--user", FTP_USER, "--password", password, "--quiet"]
                            + list(extra), "PORT", os.path.join(root, "..", "ftpserver.log"))
        self.port = int(self.child.where)

    @property
    def folder(self):
        """Where the seven files lie: the remote folder the wizard fetches from."""
        return os.path.join(self.root, "VAZ22", "STEP1")

    def stop(self):
        self.child.stop()


def sign_folder(server_bin, folder, key_file):
    """A new vendor key in key_file (owner-only) and QLSTEP1.MANIFEST for the files in
    folder, signed with it, through the reference server's own commands; returns the public
    key as QLSTEP1.INI's ManifestKey takes it."""
    public = subprocess.run([server_bin, "keygen", "--out", key_file], check=True,
                            stdout=subprocess.PIPE).stdout.decode().strip()
    subprocess.run([server_bin, "sign-manifest", "--key", key_file, "--dir", folder],
                   check=True, stdout=subprocess.DEVNULL)
    return public


class UpdateService:
    """The reference update server with its database in folder."""

    def __init__(self, server_bin, folder):
        self.server_bin = server_bin
        os.makedirs(folder, exist_ok=True)
        self.db = os.path.join(folder, "updates.db")
        self.child = None
        # Only serve and init make a store; the operator's commands need one that exists.
        self._run("init")

    def start(self):
        self.child = _Child([self.server_bin, "serve", "--db", self.db, "--address", "127.0.0.1",
                             "--port", "0"], "LISTENING",
                            os.path.join(os.path.dirname(self.db), "server.log"))
        self.url = "http://" + self.child.where
        return self

    def stop(self):
        if self.child:
            self.child.stop()
            self.child = None

    def _run(self, *args):
        p = subprocess.run([self.server_bin, *args, "--db", self.db], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, check=False)
        if p.returncode != 0:
            raise RuntimeError(p.stderr.decode(errors="replace"))
        return p.stdout.decode(errors="replace")

    def add_account(self, client_id, name, address="", city="", state="", zip_code="",
                    phone=""):
        self._run("add-account", "--id", client_id, "--name", name, "--address", address,
                  "--city", city, "--state", state, "--zip", zip_code, "--phone", phone)

    def installations(self):
        """[(received, id, folder, counter, path, remote)] as the server recorded them."""
        out = self._run("list-installations")
        return [tuple(line.split("\t")) for line in out.splitlines() if line]

    def set_available(self, available):
        p = subprocess.run([self.server_bin, "set-available", "--db", self.db,
                            "true" if available else "false"], check=False,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise RuntimeError(p.stderr.decode(errors="replace"))


class HostileHttp:
    """tools/hostile_http.py: an update server that misbehaves on purpose. With hold=True
    each request waits until release(); wait_arrived() returns once a request has come."""

    def __init__(self, folder, hold=False, extra=()):
        os.makedirs(folder, exist_ok=True)
        self.release_file = os.path.join(folder, "release")
        self.arrived_file = os.path.join(folder, "arrived")
        args = ["/usr/bin/python3", os.path.join(HERE, "hostile_http.py")] + list(extra)
        if hold:
            args += ["--hold-until", self.release_file, "--arrived", self.arrived_file]
        self.child = _Child(args, "LISTENING", os.path.join(folder, "hostile_http.log"))
        self.url = "http://" + self.child.where

    def wait_arrived(self, timeout=60):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.arrived_file):
            if time.monotonic() > deadline:
                raise AssertionError("no request reached the server")
            time.sleep(0.05)

    def release(self):
        with open(self.release_file, "w"):
            pass

    def stop(self):
        self.release()
        self.child.stop()


if __name__ == "__main__":
    sys.exit("a module for the demo and the tests")
