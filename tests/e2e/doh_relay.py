#!/usr/bin/env python3
"""DNS over HTTPS for the test world: each query is relayed unchanged to a plain DNS server.

usage: doh_relay.py LISTEN_IP PORT CERT KEY UPSTREAM_IP UPSTREAM_PORT

Serves POST and GET on /dns-query over HTTP/1.1 with TLS; clients that offer HTTP/2 fall back to
HTTP/1.1 through ALPN. The relay never parses DNS: the world's plain server holds the answers.
"""

import base64
import socket
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MIME = "application/dns-message"
UPSTREAM_TIMEOUT_S = 3
CONNECTION_TIMEOUT_S = 30


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        if self.path.split("?", 1)[0] != "/dns-query":
            return self.reply(404, b"")
        length = int(self.headers.get("Content-Length") or 0)
        self.relay(self.rfile.read(length))

    def do_GET(self):
        path, _, query = self.path.partition("?")
        params = dict(p.partition("=")[::2] for p in query.split("&") if p)
        if path != "/dns-query" or "dns" not in params:
            return self.reply(404, b"")
        packed = params["dns"]
        try:
            message = base64.urlsafe_b64decode(packed + "=" * (-len(packed) % 4))
        except ValueError:
            return self.reply(400, b"")
        self.relay(message)

    def relay(self, message):
        upstream = self.server.upstream
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(UPSTREAM_TIMEOUT_S)
            try:
                s.sendto(message, upstream)
                answer = s.recv(65535)
            except OSError as e:
                self.log_message("upstream %s:%d: %s", upstream[0], upstream[1], e)
                return self.reply(502, b"")
        self.reply(200, answer, MIME)

    def reply(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context, upstream):
        super().__init__(address, Handler)
        self.context = context
        self.upstream = upstream

    # The TLS handshake runs in the connection's own thread, so one slow client stalls no other.
    def finish_request(self, request, client_address):
        request.settimeout(CONNECTION_TIMEOUT_S)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("handshake with %s failed: %s\n" % (client_address[0], e))
            return
        self.RequestHandlerClass(tls, client_address, self)


def main(argv):
    if len(argv) != 7:
        sys.stderr.write(__doc__)
        return 2
    listen, port, cert, key, upstream_ip, upstream_port = argv[1:]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    server = Server((listen, int(port)), context, (upstream_ip, int(upstream_port)))
    sys.stderr.write("serving DNS over HTTPS on %s:%s\n" % (listen, port))
    sys.stderr.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
