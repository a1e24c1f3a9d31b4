"""The Windows Installer package, for real: its tables (msiinfo), its signatures and those of
its programs (osslsigncode, against a certificate authority made for the run), and under Wine
a silent installation with settings from properties, the FTP password placed through the
installed wizard's standard input, an unattended run of the installed wizard against the real
servers, an upgrade to a newer package and the removal. scripts/test-windows.sh runs it in
its Wine prefix (WINEPREFIX), after the Windows build:

    python3 tests/deploy/test_msi.py --build-dir build-win --server build/qlupdate-server

The packages are made here by tools/windows_installer.py from the build's programs: the
project's version and the next one, both signed.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from services import FtpService, UpdateService, sign_folder  # noqa: E402
from test_args import parse_paths  # noqa: E402
from workstation import CRLF, Workstation  # noqa: E402

ARGS = None
DEVNULL = subprocess.DEVNULL
PASSWORD = "msi-ftp-Pw 2231"
PRODUCT = "Quillon Update Service - Step 1"
PROPERTIES = ("UPDATESERVERURL", "MANIFESTKEY", "MANIFESTKEY2", "FTPSERVER", "FTPPORT")
PACKAGE_FILES = ["kovftp.exe", "qlstep1.exe", "examples/QLSTEP1.CFG", "examples/QLSTEP1.INI",
                 "examples/README.md", "examples/kovftp.ini"]
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"

# Made once for every test (setUpModule): the folder, the CA and the two packages.
WORK = None
CA = None
OLDER = None
NEWER = None
VERSION = None


def run(*args, check=True, stdin_bytes=None, env=None, timeout=600):
    """(exit code, output): stdout and stderr together, through a file, since Wine's
    background services would hold a pipe of ours open."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.run(args, input=stdin_bytes, stdin=None if stdin_bytes is not None
                           else DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                           timeout=timeout, check=False)
        out.seek(0)
        text = out.read().decode(errors="replace")
    if check and p.returncode != 0:
        raise AssertionError("%s: exit code %d\n%s" % (" ".join(args), p.returncode, text))
    return p.returncode, text


def winpath(path):
    """A POSIX path as a program under Wine sees it, on Wine's drive Z:."""
    return "Z:" + path.replace("/", "\\")


def make_ca(folder, name):
    """A certificate authority of the run's own and a code-signing certificate it issued:
    (CA certificate, signing certificate, signing key)."""
    os.makedirs(folder)
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("sign.key", "sign.csr", "sign.pem"))
    ext = os.path.join(folder, "sign.ext")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
        "-out", ca_cert, "-days", "2", "-subj", "/CN=%s" % name,
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=kov Systems (test)")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
        "-set_serial", "2", "-days", "2", "-extfile", ext, "-out", cert)
    return ca_cert, cert, key


def make_packages(out, version, signing, *extra):
    """tools/windows_installer.py into out: (msi, zip, what it said on stderr)."""
    args = [sys.executable, os.path.join(ROOT, "tools", "windows_installer.py"),
            "--build-dir", ARGS.build_dir, "--out", out, "--version", version, *extra]
    if signing:
        args += ["--sign-cert", signing[1], "--sign-key", signing[2]]
    p = subprocess.run(args, stdin=DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=600, check=False)
    if p.returncode != 0:
        raise AssertionError("windows_installer.py: %s" % p.stderr.decode(errors="replace"))
    return (os.path.join(out, "qlstep1-%s-x64.msi" % version),
            os.path.join(out, "qlstep1-%s-windows-x86_64.zip" % version),
            p.stderr.decode(errors="replace"))


def table(msi, name):
    """The rows of an MSI table as dicts, from msiinfo's export (a header of names, a line of
    types, a line naming the table and its keys, then the rows)."""
    _, text = run("msiinfo", "export", msi, name)
    lines = [line for line in text.split("\r\n") if line]
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def setUpModule():
    global WORK, CA, OLDER, NEWER, VERSION
    WORK = tempfile.mkdtemp(prefix="qlmsi-test.")
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        VERSION = re.search(r"project\(qlstep1 VERSION (\d+)\.(\d+)\.(\d+)", f.read()).groups()
    CA = make_ca(os.path.join(WORK, "ca"), "qlstep1 test CA")
    OLDER = make_packages(os.path.join(WORK, "older"), ".".join(VERSION), CA)
    newer = "%s.%s.%d" % (VERSION[0], VERSION[1], int(VERSION[2]) + 1)
    NEWER = make_packages(os.path.join(WORK, "newer"), newer, CA)


def tearDownModule():
    shutil.rmtree(WORK, True)


class TablesTest(unittest.TestCase):
    def test_a_per_machine_package_with_a_fixed_upgrade_code_and_a_code_of_its_own(self):
        older = {r["Property"]: r["Value"] for r in table(OLDER[0], "Property")}
        newer = {r["Property"]: r["Value"] for r in table(NEWER[0], "Property")}
        self.assertEqual(older["ALLUSERS"], "1")
        self.assertEqual(older["Manufacturer"], "kov Systems")
        self.assertEqual(older["ProductName"], PRODUCT)
        self.assertEqual(older["ProductVersion"], ".".join(VERSION))
        self.assertEqual(older["UpgradeCode"], newer["UpgradeCode"])
        self.assertNotEqual(older["ProductCode"], newer["ProductCode"])
        # The settings are no package's: the package sets none of its properties itself.
        for name in PROPERTIES:
            self.assertNotIn(name, older)

    def test_the_files_and_the_folder_they_go_to(self):
        msi = OLDER[0]
        directories = {r["Directory"]: r for r in table(msi, "Directory")}
        # C:\Quillon\QLSTEP1, the rollout's program folder, unless INSTALLDIR says otherwise.
        self.assertEqual(directories["INSTALLDIR"]["DefaultDir"], "QLSTEP1")
        parent = directories[directories["INSTALLDIR"]["Directory_Parent"]]
        self.assertEqual(parent["DefaultDir"], "Quillon")
        self.assertEqual(parent["Directory_Parent"], "WindowsVolume")
        components = {r["Component"]: r["Directory_"] for r in table(msi, "Component")}
        names = {"INSTALLDIR": "", "EXAMPLESFOLDER": "examples/"}
        files = sorted(names[components[r["Component_"]]] + r["FileName"]
                       for r in table(msi, "File"))
        self.assertEqual(files, sorted(PACKAGE_FILES))
        # The folder is noted at installation and found again by an upgrade or a removal.
        self.assertEqual([(r["Property"], r["Signature_"]) for r in table(msi, "AppSearch")],
                         [("INSTALLDIR", "NotedInstallDir")])
        search = table(msi, "RegLocator")[0]
        noted = table(msi, "Registry")[0]
        self.assertEqual((search["Root"], search["Key"], search["Name"]),
                         (noted["Root"], noted["Key"], noted["Name"]))
        self.assertEqual(noted["Value"], "[INSTALLDIR]")

    def test_the_settings_step_and_the_upgrade(self):
        msi = OLDER[0]
        actions = {r["Action"]: r for r in table(msi, "CustomAction")}
        configure = actions["ConfigureSettings"]
        # 18: a program installed by the package; 1024: deferred, 2048: as the system, and
        # its exit code checked (no 64).
        self.assertEqual(int(configure["Type"]), 18 | 1024 | 2048)
        self.assertEqual(configure["Source"], "qlstep1.exe")
        self.assertTrue(configure["Target"].startswith("--configure "))
        for name in PROPERTIES:
            self.assertIn("[%s]" % name, configure["Target"])
        self.assertNotIn("PASSWORD", configure["Target"].upper())
        sequence = {r["Action"]: r for r in table(msi, "InstallExecuteSequence")}
        step = int(sequence["ConfigureSettings"]["Sequence"])
        self.assertLess(int(sequence["InstallFiles"]["Sequence"]), step)
        self.assertLess(step, int(sequence["InstallFinalize"]["Sequence"]))
        self.assertEqual(sequence["ConfigureSettings"]["Condition"], 'NOT REMOVE~="ALL"')
        self.assertLess(int(sequence["InstallInitialize"]["Sequence"]),
                        int(sequence["RemoveExistingProducts"]["Sequence"]))
        upgrade = sorted((r["VersionMin"], r["VersionMax"], int(r["Attributes"]))
                         for r in table(msi, "Upgrade"))
        version = ".".join(VERSION)
        following = "%s.%s.%d" % (VERSION[0], VERSION[1], int(VERSION[2]) + 1)
        # Every older version and another build of this one are replaced (256: the lowest
        # included); a newer one is only detected (2), and the launch condition refuses it.
        self.assertEqual(upgrade, [("0.0.0", following, 256), (version, "", 2)])
        conditions = [r["Condition"] for r in table(msi, "LaunchCondition")]
        self.assertEqual(len(conditions), 1)


class SignaturesTest(unittest.TestCase):
    def verify(self, path, ca):
        return run("osslsigncode", "verify", "-CAfile", ca, "-in", path, check=False)

    def changed_copy(self, path):
        copy = os.path.join(tempfile.mkdtemp(dir=WORK), os.path.basename(path))
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x01
        with open(copy, "wb") as f:
            f.write(data)
        return copy

    def signed_files(self):
        """The package, the two programs as it installs them, and the zip's programs."""
        folder = tempfile.mkdtemp(dir=WORK)
        run("msiextract", "-C", folder, OLDER[0])
        found = {}
        for top, _, names in os.walk(folder):
            for name in names:
                if name.endswith(".exe"):
                    found["msi:" + name] = os.path.join(top, name)
        with zipfile.ZipFile(OLDER[1]) as z:
            z.extractall(os.path.join(folder, "zip"))
            for name in z.namelist():
                if name.endswith(".exe"):
                    found["zip:" + os.path.basename(name)] = os.path.join(folder, "zip", name)
        self.assertEqual(sorted(found), ["msi:kovftp.exe", "msi:qlstep1.exe", "zip:kovftp.exe",
                                         "zip:qlstep1.exe"])
        found["msi"] = OLDER[0]
        return found

    def test_the_package_and_its_programs_verify_against_the_ca_alone(self):
        other_ca = make_ca(os.path.join(tempfile.mkdtemp(dir=WORK), "ca"), "another CA")[0]
        for what, path in sorted(self.signed_files().items()):
            with self.subTest(what):
                code, text = self.verify(path, CA[0])
                self.assertEqual(code, 0, text)
                self.assertIn("sha256", text.lower())
                code, text = self.verify(path, other_ca)
                self.assertNotEqual(code, 0, text)
                code, text = self.verify(self.changed_copy(path), CA[0])
                self.assertNotEqual(code, 0, text)
                self.assertIn("MISMATCH", text)

    def test_without_a_certificate_nothing_is_signed_and_that_is_said(self):
        msi, zip_path, said = make_packages(os.path.join(WORK, "unsigned"), ".".join(VERSION),
                                            None)
        self.assertIn("not signed", said)
        code, text = run("osslsigncode", "verify", "-CAfile", CA[0], "-in", msi, check=False)
        self.assertNotEqual(code, 0, text)
        # Another build of the same version is another product of the same upgrade code.
        codes = [{r["Property"]: r["Value"] for r in table(m, "Property")} for m in (msi, OLDER[0])]
        self.assertEqual(codes[0]["UpgradeCode"], codes[1]["UpgradeCode"])
        self.assertNotEqual(codes[0]["ProductCode"], codes[1]["ProductCode"])
        with zipfile.ZipFile(zip_path) as z:
            self.assertEqual(sorted(n for n in z.namelist() if not n.endswith("/")), sorted(
                "qlstep1-%s-windows-x86_64/%s" % (".".join(VERSION), n) for n in PACKAGE_FILES))


class InstallTest(unittest.TestCase):
    """The packages under Wine, on a sandboxed workstation against the real servers."""

    def setUp(self):
        self.prefix = os.environ.get("WINEPREFIX")
        if not self.prefix:
            self.skipTest("no WINEPREFIX: scripts/test-windows.sh runs this in its Wine prefix")
        self.dir = tempfile.mkdtemp(prefix="qlmsi-install.", dir=WORK)
        self.env = dict(os.environ, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.env.pop("DISPLAY", None)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "no_proxy", "NO_PROXY"):
            self.env.pop(name, None)

    def wine(self, *args, check=True, stdin_bytes=None):
        return run("wine", *args, check=check, stdin_bytes=stdin_bytes, env=self.env)

    def msiexec(self, *args, check=True):
        """msiexec silently, its log beside the test's files."""
        self.logs = getattr(self, "logs", 0) + 1
        log = os.path.join(self.dir, "msiexec-%d-%s.log" % (self.logs, args[0].strip("/")))
        return self.wine("msiexec", *args, "/qn", "/l*v", winpath(log), check=check)[0]

    def last_log(self):
        """What the last msiexec log says of related products and failed actions, for a
        failure's message."""
        if not getattr(self, "logs", 0):
            return ""
        name = sorted(glob.glob(os.path.join(self.dir, "msiexec-%d-*.log" % self.logs)))
        if not name:
            return ""
        with open(name[0], "rb") as f:
            data = f.read()
        text = data.decode("utf-16" if data[:2] in (b"\xff\xfe", b"\xfe\xff") else "latin-1",
                            errors="replace")
        lines = [line for line in text.splitlines()
                 if re.search(r"RelatedProduct|RemoveExisting|Return value [^1]|[Ee]rror", line)]
        return "\n%s:\n%s" % (os.path.basename(name[0]), "\n".join(lines[-40:]))

    def remove_if_installed(self, msi):
        """Removes the package's product, by its code, when a failed test left it installed."""
        code = {r["Property"]: r["Value"] for r in table(msi, "Property")}["ProductCode"]
        _, text = self.wine("reg", "query", UNINSTALL_KEY + "\\" + code, check=False)
        if PRODUCT in text:
            self.msiexec("/x", code, check=False)

    def installed_entries(self):
        """The installed programs' entries of this product: [(DisplayVersion, Publisher,
        InstallLocation)]."""
        _, text = self.wine("reg", "query", UNINSTALL_KEY, "/s", check=False)
        entries, current = [], {}
        for line in text.splitlines() + [""]:
            if line.startswith("HKEY_") or not line.strip():
                if current.get("DisplayName") == PRODUCT:
                    entries.append((current.get("DisplayVersion"), current.get("Publisher"),
                                    current.get("InstallLocation")))
                current = {}
                continue
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                current[parts[0]] = parts[2].strip()
        return entries

    def files_below(self, folder):
        found = {}
        for top, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, folder)] = f.read()
        return found

    def test_install_configure_run_upgrade_and_remove(self):
        updates = UpdateService(ARGS.server, os.path.join(self.dir, "server"))
        self.addCleanup(updates.stop)
        updates.add_account("AB-1", "Acme Dental", "1 Main St", "Portland", "OR", "97201",
                            "503-555-0100")
        updates.start()
        ftp = FtpService(os.path.join(self.dir, "ftp"), PASSWORD)
        self.addCleanup(ftp.stop)
        key = sign_folder(ARGS.server, ftp.folder, os.path.join(self.dir, "vendor.key"))

        # The product on the workstation, found through quillon.ini in Wine's Windows folder.
        ws = Workstation(os.path.join(self.dir, "ws"), os.path.join(ARGS.build_dir, "qlstep1.exe"))
        ws.write_old_downloads()
        location = os.path.join(self.prefix, "drive_c", "windows", "quillon.ini")
        with open(location, "wb") as f:
            f.write(("[Quillon For Windows]" + CRLF + "Program Directory=" + winpath(ws.product)
                     + CRLF).encode("latin-1"))
        self.addCleanup(os.remove, location)
        self.wine("reg", "add", "HKCU\\Environment", "/v", "TEMP", "/t", "REG_EXPAND_SZ",
                  "/d", winpath(ws.temp), "/f")
        folder = os.path.join(self.dir, "Program Files", "QLSTEP1")
        self.addCleanup(self.remove_if_installed, NEWER[0])
        self.addCleanup(self.remove_if_installed, OLDER[0])
        settings = ["INSTALLDIR=" + winpath(folder), "UPDATESERVERURL=" + updates.url,
                    "MANIFESTKEY=" + key, "FTPSERVER=127.0.0.1", "FTPPORT=%d" % ftp.port]

        # A value the settings step refuses undoes the whole installation.
        self.assertNotEqual(self.msiexec("/i", winpath(OLDER[0]), *settings[:-1],
                                         "FTPPORT=70000", check=False), 0)
        self.assertEqual(self.files_below(folder), {})
        self.assertEqual(self.installed_entries(), [])

        self.msiexec("/i", winpath(OLDER[0]), *settings)
        installed = self.files_below(folder)
        self.assertEqual(sorted(installed), sorted(PACKAGE_FILES + [
            "QLSTEP1.CFG", "QLSTEP1.INI", "kovftp.ini"]))
        self.assertEqual(self.installed_entries(),
                         [(".".join(VERSION), "kov Systems", winpath(folder) + "\\")])
        # Made from the samples, with the properties' lines changed and no other.
        sample = installed["examples/QLSTEP1.INI"].decode("latin-1")
        self.assertEqual(installed["QLSTEP1.INI"].decode("latin-1"),
                         re.sub(r"(?m)^ManifestKey=\r$", "ManifestKey=%s\r" % key,
                                re.sub(r"(?m)^UpdateServerUrl=.*\r$",
                                       "UpdateServerUrl=%s\r" % updates.url, sample)))
        self.assertIn(("FTPServer=127.0.0.1\r\nFTPPortNo=%d\r\n" % ftp.port).encode(),
                      installed["kovftp.ini"])
        self.assertEqual(installed["QLSTEP1.CFG"], installed["examples/QLSTEP1.CFG"])

        # The FTP password: on standard input, never a property.
        qlstep1 = os.path.join(folder, "qlstep1.exe")
        code, text = self.wine(qlstep1, "--configure", "FtpPassword=" + PASSWORD, check=False)
        self.assertEqual(code, 2, text)
        _, text = self.wine(qlstep1, "--configure", "--ftp-password-stdin",
                            stdin_bytes=(PASSWORD + "\r\n").encode())
        self.assertNotIn(PASSWORD, text)
        with open(os.path.join(folder, "QLSTEP1.INI"), "rb") as f:
            self.assertIn(("\r\nFtpPassword=%s\r\n" % PASSWORD).encode(), f.read())

        # The installed wizard sets the workstation up, and the server records it.
        code, text = self.wine(qlstep1, "--unattended", "--client-id", "AB-1",
                               "--expect-name", "Acme Dental", check=False)
        self.assertEqual(code, 0, text)
        self.assertEqual([r[1:5] for r in updates.installations()],
                         [("AB-1", "VAZ22", "1", winpath(ws.product))])
        self.assertTrue(os.path.exists(ws.log_path), text)
        workstation_files = {name: data for name, data in self.files_below(folder).items()
                             if name not in PACKAGE_FILES}

        # A newer package replaces the older one in the folder the first installation chose,
        # without being told it, and keeps the settings.
        self.msiexec("/i", winpath(NEWER[0]))
        newer = "%s.%s.%d" % (VERSION[0], VERSION[1], int(VERSION[2]) + 1)
        entry = (newer, "kov Systems", winpath(folder) + "\\")
        self.assertEqual(self.installed_entries(), [entry], self.last_log())
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "drive_c", "Quillon")))
        after = self.files_below(folder)
        self.assertEqual(sorted(after), sorted(PACKAGE_FILES + list(workstation_files)))
        for name, data in workstation_files.items():
            self.assertEqual(after[name], data, name)
        # The older one does not go over it.
        self.assertNotEqual(self.msiexec("/i", winpath(OLDER[0]), check=False), 0)
        self.assertEqual(self.installed_entries(), [entry])

        # Removed: the programs and the samples go, the workstation's files stay as they were.
        self.msiexec("/x", winpath(NEWER[0]))
        self.assertEqual(self.installed_entries(), [])
        left = self.files_below(folder)
        self.assertEqual(sorted(left), sorted(workstation_files))
        self.assertEqual(left, workstation_files)
        self.assertTrue(os.path.exists(ws.log_path))


def main():
    global ARGS
    ARGS, rest = parse_paths(["build-dir", "server"])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
