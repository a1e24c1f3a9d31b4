"""A workstation in a folder: the Windows folder with the product's location file, the
product's program folder, the wizard's own folder with its files, and a temporary folder.

Used by the demo and by the end-to-end tests; nothing here knows about the window.
"""

import datetime
import os
import shutil
import stat

CRLF = "\r\n"


def _write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text.encode("latin-1") if isinstance(text, str) else text)
    if mode is not None:
        os.chmod(path, mode)
    return path


class Workstation:
    """Lays out a workstation below root. Paths are plain attributes."""

    def __init__(self, root, qlstep1, product_name="Quillon"):
        self.root = os.path.abspath(root)
        self.windir = os.path.join(self.root, "windows")
        self.sysdir = os.path.join(self.windir, "system32")
        self.product = os.path.join(self.root, product_name) + "/"
        self.program = os.path.join(self.root, "program")
        self.temp = os.path.join(self.root, "temp")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.sysdir, self.product, self.program, self.temp, self.bin):
            os.makedirs(d, exist_ok=True)
        _write(os.path.join(self.windir, "quillon.ini"),
               "[Quillon For Windows]" + CRLF + "Program Directory=" + self.product + CRLF)
        _write(os.path.join(self.product, "QLW20.EXE"), b"QLW20 product program\n")
        _write(os.path.join(self.product, "QLGLOBAL.INI"),
               "; Quillon global settings" + CRLF + "[Config]" + CRLF + "Station=22" + CRLF)
        # The program folder holds a copy: the program finds its files beside itself.
        self.qlstep1 = os.path.join(self.program, "qlstep1")
        shutil.copy2(qlstep1, self.qlstep1)
        self.write_default_required_list()
        self.write_settings()

    def write_default_required_list(self):
        """The Windows folder's location file, the product's QLW20.EXE at its present size
        and the wizard itself."""
        self.write_required_list([
            "%WINDIR%;quillon.ini;0",
            "%%QUILLONAPPPATH%%;QLW20.EXE;%d" % os.path.getsize(
                os.path.join(self.product, "QLW20.EXE")),
            "%APPPATH%;qlstep1",
        ])

    def prepare_update(self, kovftp, ftp_port, server_url, password, manifest_key=None):
        """Older copies of the seven files in the product folder, the FTP helper beside the
        wizard with its settings pointing at the local FTP server, and the wizard's settings
        pointing at the local update server (and, given a key, checking the downloads
        against the manifest it signs)."""
        self.write_old_downloads()
        self.write_default_required_list()
        shutil.copy2(kovftp, os.path.join(self.program, "kovftp"))
        # An administrator's own values: the run keeps them.
        _write(self.kovftp_ini, "[QL_Update_Service_Step1]" + CRLF + "FTPServer=127.0.0.1" + CRLF
               + "FTPPortNo=%d" % ftp_port + CRLF, 0o600)
        service = {"UpdateServerUrl": server_url, "FtpPassword": password}
        if manifest_key:
            service["ManifestKey"] = manifest_key
        self.write_settings(service=service)

    def block_a_download(self):
        """A folder where the run's download of QLW20.EXE goes, in the download folder of
        today and of tomorrow (a run may start after midnight): the checks before the run
        find nothing wrong, and the run fails."""
        now = datetime.datetime.now()
        for day in (now, now + datetime.timedelta(days=1)):
            os.makedirs(os.path.join(self.product, "UPDATE", "SERVICE", day.strftime("%Y%m%d"),
                                     "QLW20.EXE", "in-the-way"))

    def write_old_downloads(self):
        """Older copies of the update service's seven files in the product folder."""
        from services import DOWNLOAD_LIST
        for name in DOWNLOAD_LIST:
            _write(os.path.join(self.product, name), ("old %s\n" % name).encode())

    @property
    def log_path(self):
        return os.path.join(self.temp, "QLSTEP1.LOG")

    @property
    def kovftp_ini(self):
        return os.path.join(self.program, "kovftp.ini")

    def write_required_list(self, entries):
        _write(os.path.join(self.program, "QLSTEP1.CFG"),
               "Files the wizard needs: folder, name, size" + CRLF + "".join(e + CRLF for e in entries))

    def write_settings(self, inet=None, service=None):
        """QLSTEP1.INI: inet and service are dicts of the [INet] and [Service] keys."""
        text = ""
        if inet is not None:
            text += "[INet]" + CRLF + "".join("%s=%s%s" % (k, v, CRLF) for k, v in inet.items())
        # A server of the test's own unless told otherwise: never the built-in public one.
        svc = {"UpdateServerUrl": "http://127.0.0.1:9", "FtpPassword": "demo-password"}
        svc.update(service or {})
        text += "[Service]" + CRLF + "".join("%s=%s%s" % (k, v, CRLF) for k, v in svc.items())
        # Owner-only, as the samples and the rollout make it: it holds the FTP password.
        _write(os.path.join(self.program, "QLSTEP1.INI"), text, stat.S_IRUSR | stat.S_IWUSR)

    def install_viewer_stub(self, record_to):
        """An xdg-open first on PATH that records its arguments instead of showing a file."""
        _write(os.path.join(self.bin, "xdg-open"),
               "#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n" % record_to,
               stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)

    def env(self, display=None):
        env = dict(os.environ)
        env.update({
            "WINDIR": self.windir,
            "SYSDIR": self.sysdir,
            "TEMP": self.temp,
            "PATH": self.bin + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "LC_ALL": "C.UTF-8",
        })
        if display is not None:
            env["DISPLAY"] = display
        return env

    def read_log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def log_lines(self):
        text = self.read_log()
        lines = text.split(CRLF)
        return lines[:-1] if lines and lines[-1] == "" else lines
