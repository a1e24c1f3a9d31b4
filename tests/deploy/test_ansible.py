"""The Ansible role in deploy/ansible/ for real: six sandboxed workstations on this machine,
reached through Ansible's local connection, set up by deploy/ansible/site.yml against the
reference update server and an FTP server on loopback.

    python3 test_ansible.py --qlstep1 build/qlstep1 --kovftp build/kovftp \\
        --server build/qlupdate-server

Skipped when ansible-playbook is not installed (scripts/deps.sh ansible installs it).
"""

import glob
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
PLAYBOOK_DIR = os.path.join(ROOT, "deploy", "ansible")
sys.path.insert(0, os.path.join(ROOT, "tools"))

from services import FtpService, UpdateService, sign_folder  # noqa: E402
from test_args import parse_paths  # noqa: E402
from workstation import Workstation  # noqa: E402

ARGS = None
PASSWORD = "ansible-ftp-Pw-7731"
VAULT_PASSWORD = "vault-pass-for-the-test"

# (inventory name, client id, expected name, account on the server, what the run does)
HOSTS = [
    ("frontdesk-1", "DP-101", "Dental Practice One", True, "set up"),
    ("frontdesk-2", "dp-102", "  DENTAL practice two ", True, "set up"),
    ("backoffice-3", "DP-103", None, True, "set up"),
    ("reception-4", "NOPE-404", "Nobody", False, "invalid"),
    ("surgery-5", "DP-105", "Dental Practice Five", True, "already"),
    ("lab-6", "DP-106", "Somebody Else", True, "wrong name"),
    ("theatre-7", "DP-107", None, True, "blocked"),
]
ACCOUNT_NAMES = {"DP-101": "Dental Practice One", "DP-102": "Dental Practice Two",
                 "DP-103": "Dental Practice Three", "DP-105": "Dental Practice Five",
                 "DP-106": "Dental Practice Six", "DP-107": "Dental Practice Seven"}
EARLIER_CLIENT_NUMBER = "Q70815"
# Where each run's log goes. By default a folder of the run's own in the system's temporary
# folder (the play's TMPDIR here); these hosts name the parent of that folder instead, and
# surgery-5 sets qlstep1_temp, which the play then uses as it is.
TEMP_PARENT_HOSTS = {"frontdesk-2", "lab-6", "theatre-7"}
TEMP_SET_HOSTS = {"surgery-5"}


def exit_code_meanings(qlstep1):
    """{code: meaning} as "qlstep1 --help" lists the exit codes of an unattended run."""
    out = subprocess.run([qlstep1, "--help"], stdout=subprocess.PIPE, check=True,
                         stdin=subprocess.DEVNULL, timeout=30).stdout.decode()
    table = out.split("Exit codes of an unattended run:", 1)[1]
    return {int(m.group(1)): m.group(2).strip()
            for m in re.finditer(r"^\s+(\d+)\s+(.+)$", table, re.M)}


@unittest.skipUnless(shutil.which("ansible-playbook") and shutil.which("ansible-vault"),
                     "ansible-playbook is not installed (scripts/deps.sh ansible)")
class AnsibleRoleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qlansible.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # The system's temporary folder, as the play's modules on the workstations see it.
        self.system_temp = os.path.join(self.dir, "system-temp")
        os.makedirs(self.system_temp)
        self.meanings = exit_code_meanings(ARGS.qlstep1)

        self.updates = UpdateService(ARGS.server, os.path.join(self.dir, "server"))
        self.addCleanup(self.updates.stop)
        for host, client_id, _, has_account, _ in HOSTS:
            if has_account:
                self.updates.add_account(client_id.upper(), ACCOUNT_NAMES[client_id.upper()],
                                         "1 Main St", "Portland", "OR", "97201")
        self.updates.start()
        self.ftp = FtpService(os.path.join(self.dir, "ftp"), PASSWORD)
        self.addCleanup(self.ftp.stop)
        self.key = sign_folder(ARGS.server, self.ftp.folder, os.path.join(self.dir, "vendor.key"))
        self.next_key = subprocess.run(
            [ARGS.server, "keygen", "--out", os.path.join(self.dir, "next.key")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True,
            timeout=60).stdout.decode().split()[-1]

        # The controller's side: the programs and the vendor's required-file list to hand
        # out, the vault with the FTP password, the inventory.
        self.files = os.path.join(self.dir, "controller", "files")
        self.logs = os.path.join(self.dir, "controller", "logs")
        os.makedirs(self.files)
        shutil.copy2(ARGS.qlstep1, os.path.join(self.files, "qlstep1"))
        shutil.copy2(ARGS.kovftp, os.path.join(self.files, "kovftp"))

        self.stations = {}
        for host, client_id, _, _, what in HOSTS:
            ws = Workstation(os.path.join(self.dir, "ws", host), ARGS.qlstep1)
            ws.prepare_update(ARGS.kovftp, self.ftp.port, self.updates.url, PASSWORD,
                              manifest_key=self.key)
            if not os.path.exists(os.path.join(self.files, "QLSTEP1.CFG")):
                # The vendor's list for a fleet: the product's program at any size, since
                # a workstation set up before has the new one.
                with open(os.path.join(ws.program, "QLSTEP1.CFG"), "rb") as f:
                    listed = re.sub(rb"(QLW20\.EXE;)\d+", rb"\g<1>0", f.read())
                with open(os.path.join(self.files, "QLSTEP1.CFG"), "wb") as f:
                    f.write(listed)
            # The play puts everything in the program folder: it starts out missing.
            shutil.rmtree(ws.program)
            if what == "already":
                with open(os.path.join(ws.product, "QLGLOBAL.INI"), "ab") as f:
                    f.write(b"CN=" + EARLIER_CLIENT_NUMBER.encode() + b"\r\n")
            self.stations[host] = ws

        inventory_dir = os.path.join(self.dir, "controller", "inventory")
        vault = os.path.join(inventory_dir, "group_vars", "qlstep1_workstations", "vault.yml")
        os.makedirs(os.path.dirname(vault))
        self.vault_password_file = os.path.join(self.dir, "controller", "vault-pass")
        with open(self.vault_password_file, "w") as f:
            f.write(VAULT_PASSWORD + "\n")
        os.chmod(self.vault_password_file, 0o600)
        with open(vault, "w") as f:
            json.dump({"vault_qlstep1_ftp_password": PASSWORD}, f)
        subprocess.run(["ansible-vault", "encrypt", "--vault-password-file",
                        self.vault_password_file, vault], check=True, env=self.ansible_env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
        with open(vault, "rb") as f:
            self.assertTrue(f.read().startswith(b"$ANSIBLE_VAULT;"), "the vault is not encrypted")

        hosts = {}
        for host, client_id, expected, _, _ in HOSTS:
            ws = self.stations[host]
            hosts[host] = {
                "ansible_connection": "local",
                "ansible_python_interpreter": sys.executable,
                "client_id": client_id,
                "qlstep1_program_dir": ws.program,
                "qlstep1_windir": ws.windir,
                "qlstep1_sysdir": ws.sysdir,
            }
            if host in TEMP_SET_HOSTS:
                hosts[host]["qlstep1_temp"] = ws.temp
            elif host in TEMP_PARENT_HOSTS:
                hosts[host]["qlstep1_temp_parent"] = ws.temp
            if expected is not None:
                hosts[host]["expected_name"] = expected
        # One workstation whose FTP server cannot be reached: the checks before the run stop
        # it, and the summary says why.
        blocked = socket.socket()
        self.addCleanup(blocked.close)
        blocked.bind(("127.0.0.1", 0))
        self.blocked_port = blocked.getsockname()[1]
        hosts["theatre-7"]["qlstep1_ftp_port"] = self.blocked_port
        inventory = {"qlstep1_workstations": {
            "vars": {
                "qlstep1_update_server_url": self.updates.url,
                "qlstep1_manifest_key": self.key,
                # The vendor's next key, which the manifest is not signed with yet.
                "qlstep1_manifest_key2": self.next_key,
                "qlstep1_ftp_server": "127.0.0.1",
                "qlstep1_ftp_port": self.ftp.port,
                "qlstep1_files_dir": self.files,
                "qlstep1_log_dir": self.logs,
                "qlstep1_run_timeout": 300,
            },
            "hosts": hosts,
        }}
        self.inventory = os.path.join(inventory_dir, "inventory.yml")
        with open(self.inventory, "w") as f:
            json.dump(inventory, f, indent=2)  # JSON is YAML
        self.summary_file = os.path.join(self.logs, "qlstep1-summary.json")

    def ansible_env(self):
        env = {k: v for k, v in os.environ.items()
               if k != "DISPLAY" and not k.startswith("ANSIBLE_")}
        state = os.path.join(self.dir, "ansible-state")
        env.update({
            "ANSIBLE_HOME": state,
            "ANSIBLE_LOCAL_TEMP": os.path.join(state, "tmp"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(state, "remote-tmp"),
            "ANSIBLE_ASYNC_DIR": os.path.join(state, "async"),
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_FORKS": "6",
            "TMPDIR": self.system_temp,
            "LC_ALL": "C.UTF-8",
        })
        return env

    def run_playbook(self, *extra, returncode=0):
        """(the summary file's contents or None, the play's output, {host: recap counts})."""
        p = subprocess.run(["ansible-playbook", "-i", self.inventory,
                            "--vault-password-file", self.vault_password_file,
                            os.path.join(PLAYBOOK_DIR, "site.yml"), *extra],
                           cwd=self.dir, env=self.ansible_env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900,
                           check=False)
        out = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, returncode, out)
        self.assertNotIn(PASSWORD, out, "the FTP password is in the play's output")
        recap = {m.group(1): {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
                 for m in re.finditer(r"^(\S+)\s+: (ok=.*)$", out, re.M)}
        summary = None
        if os.path.exists(self.summary_file):
            with open(self.summary_file) as f:
                summary = json.load(f)
        return summary, out, recap

    def logs_of(self, host):
        folder = os.path.join(self.logs, host)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def run_folders(self):
        """Every folder a run made for its log, in the system's temporary folder and in the
        parents that hosts name."""
        parents = [self.system_temp] + [self.stations[h].temp for h in sorted(TEMP_PARENT_HOSTS)]
        return sorted(d for p in parents for d in glob.glob(os.path.join(p, "qlstep1-*")))

    def check_fetched_logs(self):
        """Each fetched log is the one its run wrote on the host: in a folder made for that run
        alone (owner-only, the play's user's), or in the TEMP a host sets itself."""
        made = []
        for host, ws in self.stations.items():
            for name in self.logs_of(host):
                with self.subTest(host, log=name):
                    with open(os.path.join(self.logs, host, name), "rb") as f:
                        fetched = f.read()
                    self.assertTrue(fetched, "empty run log")
                    if host in TEMP_SET_HOSTS:
                        with open(os.path.join(ws.temp, name), "rb") as f:
                            self.assertEqual(f.read(), fetched)
                        continue
                    # The folder's name has the run's stamp; hosts that share the system's
                    # temporary folder may share the stamp too, so the log tells them apart.
                    stamp = re.fullmatch(r"QLSTEP1-(\d{8}-\d{6})\.LOG", name).group(1)
                    parent = ws.temp if host in TEMP_PARENT_HOSTS else self.system_temp
                    folders = []
                    for folder in glob.glob(os.path.join(parent, "qlstep1-%s-*" % stamp)):
                        try:
                            with open(os.path.join(folder, name), "rb") as f:
                                if f.read() == fetched:
                                    folders.append(folder)
                        except FileNotFoundError:
                            pass
                    self.assertEqual(len(folders), 1, (parent, os.listdir(parent)))
                    st = os.lstat(folders[0])
                    self.assertTrue(stat.S_ISDIR(st.st_mode), folders[0])
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o700, folders[0])
                    self.assertEqual(st.st_uid, os.getuid(), folders[0])
                    made.append(folders[0])
        # One folder a run, and none made without a log fetched from it.
        self.assertEqual(sorted(made), self.run_folders())

    def hosts_where(self, *what):
        return sorted(h for h, _, _, _, w in HOSTS if w in what)

    def test_the_play_sets_up_reports_and_fetches_every_log(self):
        # A check first: it says what the play would do, and does none of it.
        summary, out, recap = self.run_playbook("--check")
        self.assertIsNone(summary, "a check wrote the summary")
        for host, ws in self.stations.items():
            self.assertFalse(os.path.exists(ws.program), host)
            self.assertEqual(self.logs_of(host), [], host)
        self.assertEqual(self.run_folders(), [])
        self.assertIn("Checked frontdesk-1: check mode: the wizard would run now after these "
                      "changes: program folder, qlstep1, kovftp, QLSTEP1.CFG, QLSTEP1.INI, "
                      "kovftp.ini", out)
        self.assertEqual(self.updates.installations(), [])

        summary, out, recap = self.run_playbook()

        # Which hosts were set up, which were already, which failed and why.
        self.assertEqual(summary["set_up"], self.hosts_where("set up"), out)
        self.assertEqual(summary["already_set_up"], self.hosts_where("already"), out)
        blocked = summary["failed"].pop("theatre-7", {})
        self.assertEqual(summary["failed"], {
            "reception-4": {"exit_code": 5, "reason": self.meanings[5]},
            "lab-6": {"exit_code": 6, "reason": self.meanings[6]},
        }, out)
        self.assertEqual(blocked.get("exit_code"), 14, out)
        self.assertEqual(blocked.get("reason"), self.meanings[14])
        problem = "The update service's FTP server 127.0.0.1:%d cannot be used" % self.blocked_port
        self.assertEqual(len(blocked.get("problems", [])), 1, out)
        self.assertTrue(blocked["problems"][0].startswith(problem), blocked)
        self.assertIn("    - " + problem, out)
        self.assertEqual(sorted(summary["hosts"]), sorted(h[0] for h in HOSTS))
        self.assertIn("Invalid client id entered.",
                      summary["hosts"]["reception-4"]["last_message"])
        self.assertEqual(summary["hosts"]["surgery-5"]["reason"], self.meanings[3])
        self.assertIn("Failed: lab-6, reception-4, theatre-7", out)
        if os.environ.get("QL_SHOW_PLAY"):
            print(out)

        # Every run log is on the controller, as the workstation wrote it.
        for host in self.stations:
            self.assertEqual(len(self.logs_of(host)), 1, host)
            self.assertEqual(summary["hosts"][host]["log"],
                             os.path.join(self.logs, host, self.logs_of(host)[0]))
        self.check_fetched_logs()

        # The settings the play wrote: the password only where it belongs, owner-only.
        for host, client_id, _, _, what in HOSTS:
            ws = self.stations[host]
            with self.subTest(host, what="settings"):
                ini = os.path.join(ws.program, "QLSTEP1.INI")
                self.assertEqual(stat.S_IMODE(os.stat(ini).st_mode), 0o600)
                with open(ini, "rb") as f:
                    settings = f.read().decode("latin-1")
                self.assertIn("\r\nFtpPassword=%s\r\n" % PASSWORD, settings)
                self.assertIn("UpdateServerUrl=%s\r\n" % self.updates.url, settings)
                self.assertIn("ManifestKey=%s\r\nManifestKey2=%s\r\n" % (self.key, self.next_key),
                              settings)
                self.assertIn("RequireManifest=TRUE\r\n", settings)
                self.assertEqual(stat.S_IMODE(os.stat(ws.kovftp_ini).st_mode), 0o600)
                with open(ws.kovftp_ini, "rb") as f:
                    kovftp = f.read().decode("latin-1")
                port = self.blocked_port if what == "blocked" else self.ftp.port
                self.assertIn("FTPPortNo=%d\r\n" % port, kovftp)
                self.assertNotIn(PASSWORD, kovftp)
                with open(os.path.join(ws.product, "QLGLOBAL.INI"), "rb") as f:
                    recorded = f.read().decode("latin-1")
                expected_number = {"set up": client_id.upper(),
                                   "already": EARLIER_CLIENT_NUMBER}.get(what)
                if expected_number:
                    self.assertIn("CN=%s\r\n" % expected_number, recorded)
                else:
                    self.assertNotIn("CN=", recorded)

        # The update server recorded exactly the installations the summary reports.
        ids = {h: c.upper() for h, c, _, _, _ in HOSTS}
        installed = sorted((ids[h], self.stations[h].product) for h in summary["set_up"])
        self.assertEqual(sorted((r[1], r[4]) for r in self.updates.installations()), installed)

        # Played again over the same workstations: nothing changes, the hosts set up now are
        # set up before, and each run's log is kept beside the earlier one.
        again, out, recap = self.run_playbook()
        self.assertEqual(sorted(recap), sorted(h[0] for h in HOSTS), out)
        for host, counts in recap.items():
            self.assertEqual((counts["changed"], counts["failed"]), (0, 0), (host, out))
            self.assertEqual(len(self.logs_of(host)), 2, host)
        self.assertEqual(again["set_up"], [])
        self.assertEqual(again["already_set_up"],
                         sorted(self.hosts_where("set up", "already")), out)
        self.assertEqual(sorted((r[1], r[4]) for r in self.updates.installations()), installed)

        # A play for some hosts keeps the others' entries of the fleet's summary.
        limited, out, recap = self.run_playbook("--limit", "reception-4")
        self.assertEqual(list(recap), ["reception-4"], out)
        self.assertEqual(sorted(limited["hosts"]), sorted(h[0] for h in HOSTS))
        for host in limited["hosts"]:
            if host != "reception-4":
                self.assertEqual(limited["hosts"][host], again["hosts"][host], host)
        self.assertNotEqual(limited["hosts"]["reception-4"]["log"],
                            again["hosts"]["reception-4"]["log"])
        self.assertEqual(limited["already_set_up"], again["already_set_up"])
        self.assertEqual(sorted(limited["failed"]), sorted(again["failed"]))

        # Only the settings, by their tag: no run, no new log, the summary as it was.
        self.stations["lab-6"].write_settings()
        tagged, out, recap = self.run_playbook("--tags", "settings", "--limit", "lab-6")
        self.assertEqual(recap["lab-6"]["changed"], 1, out)
        self.assertEqual(tagged, limited)
        self.assertEqual(len(self.logs_of("lab-6")), 2)

        # Asked for, the hosts that were not set up fail the play; the others do not.
        _, out, recap = self.run_playbook("--limit", "reception-4,surgery-5", "-e",
                                          "qlstep1_fail_failed_hosts=true", returncode=2)
        self.assertEqual(recap["reception-4"]["failed"], 1, out)
        self.assertEqual(recap["surgery-5"]["failed"], 0, out)
        self.assertIn(self.meanings[5], out)

        # Every play's runs, each log in a folder of its own.
        self.check_fetched_logs()


def main():
    global ARGS
    ARGS, rest = parse_paths(["qlstep1", "kovftp", "server"])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
