"""The packages, for real. The Debian packages on this machine: installed with apt-get,
run, removed and purged; this needs root (CI runs it through scripts/package.sh --test).
The Windows zip: what it holds, and its programs run under Wine (scripts/test-windows.sh,
in its Wine prefix).

    python3 test_packages.py --workstation out/packages/qlstep1_1.0.0_amd64.deb \\
        --server out/packages/qlupdate-server_1.0.0_amd64.deb
    python3 test_packages.py --zip out/packages/qlstep1-1.0.0-windows-x86_64.zip

The wizard runs unattended from a program folder set up as the package's README says, on a
sandboxed workstation, against the packaged server started with its systemd unit's own
command line as its own user, and an FTP server on loopback. The server runs under strace
there, and every system call it makes must be one its unit's SystemCallFilter= lets
through. The service's enabled state is systemd's links, which deb-systemd-helper keeps
without systemd running. Each program's manual page names what its --help names.
"""

import glob
import gzip
import os
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

import processes  # noqa: E402
from services import FtpService, sign_folder  # noqa: E402
from test_args import parse_paths  # noqa: E402
from workstation import Workstation  # noqa: E402

ARGS = None
PACKAGES = ("qlstep1", "qlupdate-server")
USER = "qlupdate-server"
STATE = "/var/lib/qlupdate-server"
SERVICE = "qlupdate-server.service"
UNIT = "/lib/systemd/system/" + SERVICE
WANTS = "/etc/systemd/system/multi-user.target.wants/" + SERVICE
DEFAULTS = "/etc/default/qlupdate-server"
EXAMPLES = "/usr/share/doc/qlstep1/examples"
PASSWORD = "pkg-ftp-Pw-2231"


def run(*args, check=True, user=None, **kwargs):
    if user:
        args = ("runuser", "-u", user, "--") + args
    p = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, check=False, timeout=600, **kwargs)
    if check and p.returncode != 0:
        raise AssertionError("%s: exit code %d\n%s%s" % (
            " ".join(args), p.returncode, p.stdout.decode(errors="replace"),
            p.stderr.decode(errors="replace")))
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def status(package):
    """dpkg's status of a package: "install ok installed", "deinstall ok config-files", or
    None when dpkg knows nothing of it."""
    code, out, _ = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return out if code == 0 and out and "not-installed" not in out else None


def apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return run("apt-get", "-y", "-q", "--no-install-recommends", *args, env=env)


def files_of(deb):
    """The files and links a package holds, as absolute paths."""
    _, listing, _ = run("dpkg-deb", "--contents", deb)
    # "-rw-r--r-- root/root 170 2026-12-13 10:48 ./usr/share/...", links with " -> target"
    return sorted(os.path.normpath("/" + line.split()[5]) for line in listing.splitlines()
                  if not line.startswith("d"))


def replace_keys(path, values):
    """Sets the KEY=value lines of a sample settings file, keeping every other line."""
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").split("\r\n")
    for key, value in values.items():
        places = [i for i, line in enumerate(lines) if line.split("=", 1)[0] == key]
        if len(places) != 1:
            raise AssertionError("%s has no single %s line" % (path, key))
        lines[places[0]] = "%s=%s" % (key, value)
    with open(path, "wb") as f:
        f.write("\r\n".join(lines).encode("latin-1"))


def system_call_groups():
    """systemd's groups of system calls (@system-service, ...), each as the names and groups
    it lists."""
    _, listing, _ = run("systemd-analyze", "syscall-filter")
    groups, group = {}, None
    for line in listing.splitlines():
        name = line.strip()
        if not name or name.startswith("#"):
            continue
        if line[0].isspace():
            group.add(name)
        else:
            group = groups.setdefault(name, set())
    return groups


def allowed_system_calls(unit):
    """The system calls the unit's SystemCallFilter= lines let through: the first line's
    list, less every list given as ~LIST after it."""
    groups = system_call_groups()

    def expand(names):
        calls = set()
        for name in names:
            calls |= expand(groups[name]) if name.startswith("@") else {name}
        return calls

    filters = re.findall(r"(?m)^SystemCallFilter=(.*)$", unit)
    assert filters and not filters[0].startswith("~"), "the unit has no list of allowed calls"
    allowed = set()
    for line in filters:
        if line.startswith("~"):
            allowed -= expand(line[1:].split())
        else:
            allowed |= expand(line.split())
    return allowed


def traced_system_calls(trace):
    """The system calls of a trace of strace -f -o, "PID name(args) = ...", as (name,
    arguments and result) pairs; the "<... name resumed>" halves and signal lines are left
    out."""
    with open(trace) as f:
        return re.findall(r"(?m)^\d+\s+([a-z_][a-z0-9_]*)\((.*)$", f.read())


def manual_page_words(program):
    """Whatever the usage (--help) names: each --option, and the commands or modes of its
    usage lines, which the manual page must name too."""
    _, usage, _ = run(program if program != "kovftp" else "/usr/lib/qlstep1/kovftp", "--help")
    words = set(re.findall(r"--[a-z][a-z-]*", usage))
    for command in re.findall(r"(?m)^  %s (\S+)" % re.escape(program), usage):
        words |= set(re.findall(r"[A-Za-z][A-Za-z-]+", command.lstrip("[-")))
    return words


class DebianPackagesTest(unittest.TestCase):
    def setUp(self):
        if not ARGS.workstation:
            self.skipTest("no Debian packages given")
        if os.geteuid() != 0:
            self.skipTest("installing packages needs root")
        self.dir = tempfile.mkdtemp(prefix="qlpkg.")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        # What an earlier run left goes first: the test starts from a machine without them.
        for package in PACKAGES:
            if status(package):
                apt_get("purge", package)

    def start_server(self, trace):
        """The packaged server, started with its unit's command line and options, as the
        unit's user, on a free port instead of the configured one, under strace, which
        writes every system call it makes to trace."""
        with open(UNIT) as f:
            unit = f.read()
        user = re.search(r"(?m)^User=(.*)$", unit).group(1)
        command = re.search(r"(?m)^ExecStart=(.*)$", unit).group(1)
        with open(DEFAULTS) as f:
            defaults = f.read()
        options = re.search(r'(?m)^QLUPDATE_SERVER_OPTS="(.*)"$', defaults).group(1)
        store = re.search(r'(?m)^QLUPDATE_SERVER_STORE="(.*)"$', defaults).group(1)
        self.assertEqual(user, USER)
        args = shlex.split(command.replace("$QLUPDATE_SERVER_STORE", store)
                           .replace("$QLUPDATE_SERVER_OPTS", options))
        args[args.index("--port") + 1] = "0"
        strace = ["strace", "-f", "-qq", "-e", "trace=all", "-o", trace, "--"]
        proc = subprocess.Popen(["runuser", "-u", user, "--"] + strace + args,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(processes.stop, proc)
        self.server = proc
        line = proc.stdout.readline().decode().strip()
        self.assertTrue(line.startswith("LISTENING "), line)
        return "http://" + line.split()[1]

    def set_up_workstation(self, server_url, ftp_port, manifest_key):
        """A workstation whose program folder is made as the package's README says, by the
        installed wizard itself."""
        ws = Workstation(os.path.join(self.dir, "ws"), "/usr/lib/qlstep1/qlstep1")
        ws.write_old_downloads()
        shutil.rmtree(ws.program)
        _, out, _ = run("qlstep1", "--make-program-folder", ws.program)
        self.assertIn("made the program folder", out)
        for name in ("qlstep1", "kovftp", "QLSTEP1.INI", "QLSTEP1.CFG", "kovftp.ini"):
            mode = stat.S_IMODE(os.stat(os.path.join(ws.program, name)).st_mode)
            self.assertEqual(mode, 0o700 if name in ("qlstep1", "kovftp") else 0o600, name)
        replace_keys(os.path.join(ws.program, "QLSTEP1.INI"),
                     {"UpdateServerUrl": server_url, "FtpPassword": PASSWORD,
                      "ManifestKey": manifest_key})
        replace_keys(ws.kovftp_ini, {"FTPServer": "127.0.0.1", "FTPPortNo": str(ftp_port)})
        return ws

    def test_install_run_remove_and_purge(self):
        apt_get("install", ARGS.workstation, ARGS.server)
        for package in PACKAGES:
            self.assertEqual(status(package), "install ok installed")

        # The three programs, as installed.
        for command, name in (("qlstep1", "qlstep1"), ("/usr/lib/qlstep1/kovftp", "kovftp"),
                              ("qlupdate-server", "qlupdate-server")):
            _, out, _ = run(command, "--version")
            self.assertRegex(out, r"^%s \d+\.\d+\.\d+\n$" % re.escape(name))
        for name in ("QLSTEP1.INI", "QLSTEP1.CFG", "kovftp.ini", "README.md"):
            self.assertTrue(os.path.isfile(os.path.join(EXAMPLES, name)), name)
        # The operator's guide to the server.
        self.assertTrue(os.path.isfile("/usr/share/doc/qlupdate-server/README.md"))

        # A manual page for each program, which man shows and which names every command and
        # option of the program's usage.
        for program in ("qlstep1", "kovftp", "qlupdate-server"):
            with self.subTest(program):
                page = "/usr/share/man/man1/%s.1.gz" % program
                _, shown, err = run("man", "-l", page, env=dict(os.environ, LC_ALL="C.UTF-8"))
                self.assertRegex(shown, r"(?m)^NAME\n\s+%s - " % re.escape(program), err)
                with gzip.open(page, "rt") as f:
                    source = f.read().replace("\\-", "-")
                self.assertEqual(sorted(w for w in manual_page_words(program) if w not in source),
                                 [], "named by --help but not by the manual page")

        # The server's own user, and its folder that only it may write.
        account = pwd.getpwnam(USER)
        self.assertLess(account.pw_uid, 1000)
        st = os.stat(STATE)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (account.pw_uid, 0o750))
        code, _, err = run("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual(code, 0, err)

        # Installed, the service is enabled. One the administrator disabled stays disabled
        # across a reinstall (or an upgrade) of the package, and enabled again stays enabled.
        self.assertTrue(os.path.lexists(WANTS))
        for change, enabled in (("disable", False), ("enable", True)):
            run("systemctl", change, SERVICE)
            apt_get("install", "--reinstall", ARGS.server)
            self.assertEqual(os.path.lexists(WANTS), enabled, change)

        # Run as installed, the wizard would keep its settings and records among the
        # package's files: it refuses, says how to make a program folder, and writes nothing.
        before = sorted(os.listdir("/usr/lib/qlstep1"))
        code, _, err = run("qlstep1", "--unattended", "--client-id", "PK-7", check=False)
        self.assertEqual(code, 15, err)
        self.assertIn("qlstep1 --make-program-folder", err)
        self.assertEqual(sorted(os.listdir("/usr/lib/qlstep1")), before)

        # A whole unattended run from the package's files against the packaged server.
        # The service makes its database when it starts; the operator adds accounts to it.
        traces = os.path.join(self.dir, "traces")
        os.mkdir(traces)
        os.chown(traces, account.pw_uid, account.pw_gid)
        trace = os.path.join(traces, "server.strace")
        url = self.start_server(trace)
        db = os.path.join(STATE, "updates.db")
        run("qlupdate-server", "add-account", "--db", db, "--id", "PK-7", "--name",
            "Packaged Dental", user=USER)
        ftp = FtpService(os.path.join(self.dir, "ftp"), PASSWORD)
        self.addCleanup(ftp.stop)
        # The sample requires a signed manifest: the vendor signs the served files.
        key = sign_folder("qlupdate-server", os.path.join(self.dir, "ftp", "VAZ22", "STEP1"),
                          os.path.join(self.dir, "vendor.key"))
        ws = self.set_up_workstation(url, ftp.port, key)
        code, out, err = run(ws.qlstep1, "--unattended", "--client-id", "PK-7", "--expect-name",
                             "Packaged Dental", cwd=ws.program, check=False,
                             env={k: v for k, v in ws.env().items() if k != "DISPLAY"})
        self.assertEqual(code, 0, err)
        with open(os.path.join(ws.temp, "QLSTEP1.LOG"), "rb") as f:
            log = f.read().decode("latin-1")
        self.assertIn("Downloads verified", log)
        self.assertNotIn("can be read by other users", log)
        with open(os.path.join(ws.product, "QLW20.EXE"), "rb") as f:
            self.assertEqual(f.read(), b"new QLW20.EXE\n" * 64)
        _, out, _ = run("qlupdate-server", "list-installations", "--db", db, user=USER)
        self.assertEqual([line.split("\t")[1] for line in out.splitlines()], ["PK-7"])

        # Through the lookup, the posting and its end on SIGTERM, the server made no system
        # call that the unit's filter would refuse.
        with open(UNIT) as f:
            unit = f.read()
        allowed = allowed_system_calls(unit)
        with open(trace) as f:
            server_pid = int(f.readline().split()[0])
        os.kill(server_pid, signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=60), 0)
        calls = traced_system_calls(trace)
        called = {name for name, _ in calls}
        self.assertTrue(called & {"accept", "accept4"}, "the trace holds no served connection")
        self.assertEqual(sorted(called - allowed), [])
        # Nor one that the unit's other limits refuse: sockets of other families
        # (RestrictAddressFamilies=), memory both writable and executable
        # (MemoryDenyWriteExecute=), a file opened for writing outside its state folder
        # (ProtectSystem=strict).
        families = {args.split(",")[0] for name, args in calls if name == "socket"}
        self.assertLessEqual(families, set(re.findall(r"(?m)^RestrictAddressFamilies=(.*)$",
                                                       unit)[0].split()))
        self.assertEqual([args for name, args in calls if name in ("mmap", "mprotect")
                          and "PROT_WRITE" in args and "PROT_EXEC" in args], [])
        self.assertEqual([args for name, args in calls
                          if (name == "creat" or name in ("open", "openat")
                              and re.search(r"O_WRONLY|O_RDWR|O_CREAT", args))
                          and STATE + "/" not in args and '"/dev/null"' not in args], [])

        # Removed: the programs go, the settings and the database stay for a reinstall.
        installed = files_of(ARGS.workstation) + files_of(ARGS.server)
        apt_get("remove", *PACKAGES)
        self.assertIsNone(status("qlstep1"))
        self.assertEqual(status("qlupdate-server"), "deinstall ok config-files")
        self.assertEqual([p for p in installed if os.path.lexists(p)], [DEFAULTS])
        self.assertTrue(os.path.exists(db))

        # Purged: nothing of them is left but the system user. (qlstep1 has no settings of
        # its own in /etc, so removing it left nothing to purge.)
        apt_get("purge", "qlupdate-server")
        for package in PACKAGES:
            self.assertIsNone(status(package))
        self.assertEqual([p for p in installed if os.path.lexists(p)], [])
        for folder in (STATE, "/usr/lib/qlstep1", "/usr/share/doc/qlstep1"):
            self.assertFalse(os.path.exists(folder), folder)
        # Nor the service's links, nor deb-systemd-helper's record of them.
        self.assertEqual(glob.glob("/etc/systemd/system/**/" + SERVICE, recursive=True) +
                         glob.glob("/var/lib/systemd/deb-systemd-helper-*/**/" + SERVICE + "*",
                                   recursive=True), [])


class WindowsZipTest(unittest.TestCase):
    def setUp(self):
        if not ARGS.zip:
            self.skipTest("no Windows zip given")

    def test_holds_the_programs_and_the_samples_and_runs_under_wine(self):
        top = os.path.basename(ARGS.zip)[:-len(".zip")]
        with zipfile.ZipFile(ARGS.zip) as z:
            names = sorted(n for n in z.namelist() if not n.endswith("/"))
            self.assertEqual(names, sorted(top + "/" + n for n in (
                "qlstep1.exe", "kovftp.exe", "examples/QLSTEP1.INI", "examples/QLSTEP1.CFG",
                "examples/kovftp.ini", "examples/README.md")))
            for sample in ("QLSTEP1.INI", "QLSTEP1.CFG", "kovftp.ini"):
                text = z.read(top + "/examples/" + sample)
                # The product's own line ends.
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), sample)
            self.assertIn(b"%APPPATH%;qlstep1.exe;0\r\n", z.read(top + "/examples/QLSTEP1.CFG"))
            folder = tempfile.mkdtemp(prefix="qlzip.")
            self.addCleanup(shutil.rmtree, folder, True)
            z.extractall(folder)
        for program in ("qlstep1", "kovftp"):
            with self.subTest(program), tempfile.TemporaryFile() as out:
                # Output to a file: Wine's background services could hold a pipe open.
                code = subprocess.run(["wine", os.path.join(folder, top, program + ".exe"),
                                       "--version"], stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.DEVNULL, timeout=300,
                                      check=False).returncode
                out.seek(0)
                self.assertEqual(code, 0)
                self.assertRegex(out.read().decode(), r"^%s \d+\.\d+\.\d+\r?\n$" % program)


def main():
    global ARGS
    # --workstation and --server: the two .deb files; --zip: the zip of the Windows build.
    ARGS, rest = parse_paths([], ["workstation", "server", "zip"])
    if bool(ARGS.workstation) != bool(ARGS.server):
        sys.exit("--workstation and --server go together")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
