#!/usr/bin/env python3
"""The test world's captive portal: answers every plain-HTTP request that the world's firewall
turns to it while the portal is armed, until its sign-in page is submitted.

usage: portal.py ADDRESS PORT STATE_FILE

STATE_FILE holds the portal's mode, read at every request:
  redirect  every request is answered with a 302 to http://ADDRESS/login
  page      every request is answered with the sign-in page itself (200), at its own address
  open      signed in (or never armed): /login says so
Submitting the form (GET or POST /login/submit) removes the world's portal firewall table
(inet world_portal) and writes "open": from then on the link behaves like the others. Every
request is logged on standard output as "METHOD HOST PATH -> STATUS".
"""
import http.server
import socketserver
import subprocess
import sys

address, port, state_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
PAGE = ("<html><head><title>Wi-Fi sign-in</title></head><body>"
        "<form method='post' action='http://%s/login/submit'>"
        "<input name='phone'><input name='code'><button>Sign in</button></form></body></html>" % address)


def mode():
    try:
        with open(state_file) as f:
            return f.read().strip() or "open"
    except OSError:
        return "open"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        print("%s %s %s -> %d" % (self.command, self.headers.get("Host", ""), self.path, status), flush=True)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        path = self.path.split("?", 1)[0]
        own = self.headers.get("Host", "").split(":")[0] == address
        if own and path == "/login/submit":
            subprocess.run(["nft", "delete", "table", "inet", "world_portal"], check=False,
                           stderr=subprocess.DEVNULL)
            with open(state_file + ".tmp", "w") as f:
                f.write("open\n")
            import os
            os.replace(state_file + ".tmp", state_file)
            self.answer(200, b"signed in\n")
            return
        m = mode()
        if own and path == "/login":
            self.answer(200, (PAGE if m != "open" else "already signed in\n").encode())
        elif m == "redirect":
            self.answer(302, b"", [("Location", "http://%s/login?from=%s" % (address, self.headers.get("Host", "")))])
        elif m == "page":
            self.answer(200, PAGE.encode(), [("Content-Type", "text/html")])
        else:
            self.answer(404, b"not the portal's\n")

    do_GET = do_POST = do_HEAD = handle_any

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server((address, port), Handler).serve_forever()
