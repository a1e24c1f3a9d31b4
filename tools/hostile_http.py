"""An HTTP server for tests that misbehaves on purpose, on a loopback port it picks free.

    /usr/bin/python3 tools/hostile_http.py [--reply TEXT] [--status CODE] [--endless]
        [--hold-until FILE --arrived FILE]

--reply TEXT      the body of every reply (default: an account of client AB-1)
--status CODE     the status code of every reply (default 200)
--endless         a body that never ends: sent until the client hangs up
--hold-until FILE each request waits until FILE exists before it is answered; the server
                  creates the file --arrived names as soon as a request has come, so that a
                  test knows the client is waiting now, without timing anything

The first line on stdout is "LISTENING 127.0.0.1:PORT". It ends when stdin closes.
"""

import argparse
import http.server
import os
import socketserver
import sys
import threading
import time

ACCOUNT = ("<NAME>Acme Dental</NAME><ADDRESS>1 Main St</ADDRESS><CITY>Portland</CITY>"
           "<STATE>OR</STATE><ZIP>97201</ZIP><PHONE>503-555-0100</PHONE><COUNTER>1</COUNTER>")


def make_handler(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, fmt, *values):
            sys.stderr.write("%s\n" % (fmt % values))

        def do_GET(self):
            if args.hold_until:
                with open(args.arrived, "w"):
                    pass
                while not os.path.exists(args.hold_until):
                    time.sleep(0.05)
            self.send_response(args.status)
            self.send_header("Content-Type", "text/plain")
            body = args.reply.encode("latin-1")
            if not args.endless:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
                while args.endless:
                    self.wfile.write(b"x" * 65536)
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reply", default=ACCOUNT)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--endless", action="store_true")
    parser.add_argument("--hold-until")
    parser.add_argument("--arrived")
    args = parser.parse_args()
    if bool(args.hold_until) != bool(args.arrived):
        parser.error("--hold-until and --arrived go together")
    server = Server(("127.0.0.1", 0), make_handler(args))
    print("LISTENING 127.0.0.1:%d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    while sys.stdin.buffer.read(65536):
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
