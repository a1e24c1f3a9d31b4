#!/usr/bin/python3
"""A real FTP server on this machine for kovftp's tests, the demo and the benchmark.

    /usr/bin/python3 tools/ftpserver.py --root DIR --user U --password P
        [--host 127.0.0.1] [--port 0] [--flaky-after BYTES] [--rate BYTES_PER_SEC]
        [--stall-after BYTES] [--trickle BYTES_PER_SEC] [--truncate-after BYTES]
        [--lie-size BYTES] [--no-size] [--endless] [--tls CERTFILE [--require-tls]]
        [--quiet]

Prints exactly one line "PORT <n>" on stdout once it listens, then serves until it is
killed or its standard input reaches end of file, so a test that dies takes its server
along. Everything else it says goes to stderr.

--flaky-after BYTES   the first download of each file is cut off after BYTES bytes by
                      resetting the data connection; later downloads of it complete.
--rate BYTES_PER_SEC  throttles every data connection, both ways.
--stall-after BYTES   every download sends BYTES bytes, then nothing more: the data
                      connection stays open and silent until the client gives up.
--trickle BYTES_PER_SEC  every download sends a byte or a few at a time, BYTES_PER_SEC a
                      second on average, so that it never stalls and never gets far.
--truncate-after BYTES  every download ends after BYTES bytes as if the file were complete
                      (the data connection is closed normally and the reply is 226).
--lie-size BYTES      SIZE answers the true size plus BYTES (a negative number: less).
--no-size             SIZE is not understood (502), in both transfer modes.
--endless             every download sends its file, then the same bytes again, without
                      end, in both transfer modes: only the client can stop it.
--tls CERTFILE        offers AUTH TLS with this PEM file (certificate and key).
--require-tls         refuses logins and transfers that are not protected by TLS, so a
                      test can tell that the client really used it.

Lines a test may look for on stderr (always written, even with --quiet):
    USER received / PASS received   a login was attempted (the values are never shown)
    CUT <path> AT <n>          a flaky download was reset after n bytes
    STALL <path> AT <n>        a download fell silent after n bytes (--stall-after)
    TRUNCATE <path> AT <n>     a download was ended early as if complete (--truncate-after)
    RETR <path> FROM <offset>  a download started (offset > 0 means it resumed)
    SENT <path> <n>            a download ended after n bytes went out
    STOR <path>                an upload started
    SIZE <name>                the client asked for a file's size
    EPSV passive, EPRT active  the client asked for a data connection (also PASV, PORT)
    AUTH TLS, PROT P           the client asked for TLS
"""

import argparse
import logging
import os
import socket
import struct
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def note(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def parse_args(argv):
    p = argparse.ArgumentParser(description="FTP server for kovftp's tests")
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--flaky-after", type=int, default=None, metavar="BYTES")
    p.add_argument("--rate", type=int, default=0, metavar="BYTES_PER_SEC")
    p.add_argument("--stall-after", type=int, default=None, metavar="BYTES")
    p.add_argument("--trickle", type=int, default=0, metavar="BYTES_PER_SEC")
    p.add_argument("--truncate-after", type=int, default=None, metavar="BYTES")
    p.add_argument("--lie-size", type=int, default=None, metavar="BYTES")
    p.add_argument("--no-size", action="store_true")
    p.add_argument("--endless", action="store_true")
    # With --truncate-after: SIZE answers what a cut download brings, so the cut cannot be
    # told from the answer.
    p.add_argument("--size-after-cut", action="store_true")
    p.add_argument("--tls", default=None, metavar="CERTFILE")
    p.add_argument("--require-tls", action="store_true")
    p.add_argument("--quiet", action="store_true")
    return p.parse_args(argv)


def make_dtp_class(base, flaky_after):
    class DTP(base):
        def _cut_pending(self):
            return getattr(self.cmd_channel, "cut_at", None) is not None

        def use_sendfile(self):
            # sendfile() would bypass send(), where the cut is made.
            return False if self._cut_pending() else super().use_sendfile()

        def send(self, data):
            cut_at = getattr(self.cmd_channel, "cut_at", None)
            if cut_at is None:
                return super().send(data)
            room = cut_at - self.tot_bytes_sent
            if room > 0:
                return super().send(data[:room])
            self.cmd_channel.cut_at = None
            name = getattr(self.file_obj, "name", "?")
            note("CUT %s AT %d" % (self.cmd_channel.fs.fs2ftp(name), self.tot_bytes_sent))
            # A zero linger makes close() send a reset: the connection breaks as it does
            # when a network fails, rather than ending as if the file were complete.
            try:
                self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            except OSError:
                pass
            self._resp = ("426 Connection reset; transfer aborted.", logging.getLogger().debug)
            self.close()
            return 0

    if flaky_after is None:
        return base
    return DTP


def make_shaped_dtp_class(base, stall_after, trickle, truncate_after):
    """Downloads that go wrong the same way every time, each data connection on its own."""
    if stall_after is None and not trickle and truncate_after is None:
        return base

    class Shaped(base):
        _trickle_timer = None

        def use_sendfile(self):
            # sendfile() would bypass send(), where the shaping is done.
            return False

        def _path(self):
            return self.cmd_channel.fs.fs2ftp(getattr(self.file_obj, "name", "?"))

        def send(self, data):
            if self.receive:
                return super().send(data)
            sent = self.tot_bytes_sent
            if stall_after is not None:
                if sent >= stall_after:
                    note("STALL %s AT %d" % (self._path(), sent))
                    # No longer watched: the connection stays open and says nothing more.
                    self.del_channel()
                    return 0
                data = data[:stall_after - sent]
            if truncate_after is not None:
                if sent >= truncate_after:
                    note("TRUNCATE %s AT %d" % (self._path(), sent))
                    # An orderly close and a 226, as if this were the whole file.
                    self.transfer_finished = True
                    self._resp = ("226 Transfer complete.", logging.getLogger().debug)
                    self.close()
                    return 0
                data = data[:truncate_after - sent]
            if not trickle:
                return super().send(data)
            piece = data[:max(1, trickle // 10)]
            num_sent = super().send(piece)
            # Asleep until the rate allows the next piece.
            self.del_channel()
            self._trickle_timer = self.ioloop.call_later(
                len(piece) / trickle, lambda: self.add_channel(events=self.ioloop.WRITE),
                _errback=self.handle_error)
            return num_sent

        def close(self):
            if self._trickle_timer is not None and not self._trickle_timer.cancelled:
                self._trickle_timer.cancel()
            super().close()

    return Shaped


class EndlessFile:
    """A file opened for download whose bytes start over at its end, for ever."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self._bytes = f.read() or b"x"
        self.name = path
        self.closed = False
        self._at = 0

    def read(self, size=-1):
        size = 65536 if size is None or size < 0 else size
        out = bytearray()
        while len(out) < size:
            piece = self._bytes[self._at:self._at + size - len(out)]
            out += piece
            self._at = (self._at + len(piece)) % len(self._bytes)
        return bytes(out)

    def seek(self, offset, whence=0):
        self._at = offset % len(self._bytes)

    def close(self):
        self.closed = True


def make_handler_class(args):
    if args.tls:
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

        class EarlyHandshakeDTP(TLS_DTPHandler):
            # Clients start TLS on a data connection as soon as it is open, before the
            # transfer command; pyftpdlib would take that early traffic for a hang-up.
            def readable(self):
                if self._ssl_requested and self._ssl_accepting:
                    return True
                return super().readable()

        handler_base, dtp_base = TLS_FTPHandler, EarlyHandshakeDTP
    else:
        handler_base, dtp_base = FTPHandler, DTPHandler
    if args.rate:
        if args.tls:
            class ThrottledTLS(dtp_base, ThrottledDTPHandler):
                pass
            dtp_base = ThrottledTLS
        else:
            dtp_base = ThrottledDTPHandler
        dtp_base.read_limit = args.rate
        dtp_base.write_limit = args.rate

    flaky_after = args.flaky_after
    lie_size = args.lie_size
    size_cap = args.truncate_after if args.size_after_cut else None
    already_cut = set()

    class Handler(handler_base):
        cut_at = None
        if args.endless:
            # sendfile() would need a real file behind the download.
            use_sendfile = False

        def ftp_RETR(self, file):
            offset = self._restart_position
            note("RETR %s FROM %d" % (self.fs.fs2ftp(file), offset))
            if flaky_after is not None and file not in already_cut:
                already_cut.add(file)
                self.cut_at = flaky_after
            else:
                self.cut_at = None
            return super().ftp_RETR(file)

        def pre_process_command(self, line, cmd, arg):
            if cmd == "SIZE":
                note("SIZE %s" % arg)
            if cmd in ("USER", "PASS"):
                # That a login was attempted, never what was sent.
                note("%s received" % cmd)
            if cmd in ("PASV", "EPSV", "PORT", "EPRT", "AUTH", "PROT"):
                note("%s %s" % (cmd, "passive" if cmd in ("PASV", "EPSV") else
                                "active" if cmd in ("PORT", "EPRT") else arg))
            return super().pre_process_command(line, cmd, arg)

        def ftp_SIZE(self, path):
            if args.no_size:
                self.respond("502 Command not implemented.")
                return None
            self.lying = lie_size is not None or size_cap is not None
            try:
                return super().ftp_SIZE(path)
            finally:
                self.lying = False

        def respond(self, resp, *args, **kwargs):
            if getattr(self, "lying", False) and resp.startswith("213 "):
                size = int(resp[4:])
                if size_cap is not None:
                    size = min(size, size_cap)
                resp = "213 %d" % (size + (lie_size or 0))
            return super().respond(resp, *args, **kwargs)

        def ftp_STOR(self, file, mode="w"):
            note("STOR %s" % self.fs.fs2ftp(file))
            return super().ftp_STOR(file, mode)

        def log_transfer(self, cmd, filename, receive, completed, elapsed, bytes):
            # How much of a file went out before the client took it or broke it off.
            if cmd == "RETR":
                note("SENT %s %d" % (self.fs.fs2ftp(filename), bytes))
            return super().log_transfer(cmd, filename, receive, completed, elapsed, bytes)

    if args.endless:
        class EndlessFS(Handler.abstracted_fs):
            def open(self, filename, mode):
                if "r" in mode:
                    return EndlessFile(filename)
                return super().open(filename, mode)

        Handler.abstracted_fs = EndlessFS
    Handler.dtp_handler = make_shaped_dtp_class(make_dtp_class(dtp_base, flaky_after),
                                                args.stall_after, args.trickle,
                                                args.truncate_after)
    if args.tls:
        from OpenSSL import SSL
        context = SSL.Context(SSL.TLS_SERVER_METHOD)
        context.use_certificate_chain_file(args.tls)
        context.use_privatekey_file(args.tls)
        # Clients resume the control connection's TLS session on the data connection (many
        # servers insist on it); OpenSSL refuses that without a session id context.
        context.set_session_id(b"ftpserver")
        Handler.ssl_context = context
        Handler.certfile = args.tls
        Handler.tls_control_required = args.require_tls
        Handler.tls_data_required = args.require_tls
    return Handler


def exit_when_stdin_closes():
    # Started from Windows under Wine, stdin is a socket that Wine made non-blocking, and a
    # read with nothing to read yet would look like the end.
    try:
        os.set_blocking(sys.stdin.fileno(), True)
    except (OSError, ValueError):
        pass
    try:
        while sys.stdin.buffer.read(65536):
            pass
    except (OSError, ValueError):
        pass
    os._exit(0)


def main(argv):
    args = parse_args(argv)
    logging.basicConfig(stream=sys.stderr,
                        level=logging.WARNING if args.quiet else logging.INFO,
                        format="ftpserver: %(message)s")

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, os.path.abspath(args.root),
                        perm="elradfmwMT")
    handler = make_handler_class(args)
    handler.authorizer = authorizer
    handler.banner = "test server ready"
    handler.auth_failed_timeout = 0  # tests of a wrong password need not wait
    handler.permit_foreign_addresses = False

    server = FTPServer((args.host, args.port), handler)
    port = server.socket.getsockname()[1]
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()

    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main(sys.argv[1:])
