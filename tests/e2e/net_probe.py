#!/usr/bin/env python3
"""Small network probes for the leak tests, run inside the test world's client namespace.

usage:
  net_probe.py dns NAME SERVER [tcp] [A|AAAA]
      One DNS query for NAME to SERVER (port 53) over UDP, or TCP with "tcp". Prints each address
      of the answer on a line of its own and exits 0 once an answer came (an empty one too); exits
      1 with the reason on standard error when none came within 5 s.
  net_probe.py chatter SECONDS IP NAME...
      Keeps talking to the outside for SECONDS, the way programs do while the tunnel changes under
      them: every 20 ms a TCP connection attempt to IP port 80, a UDP datagram to IP port 9 and a
      UDP DNS query for the next NAME to the resolver in /etc/resolv.conf. Nothing waits for more
      than 200 ms. Prints "attempts N connected N answered N" at the end and exits 0.
"""
import random
import socket
import struct
import sys
import time

TYPES = {"A": 1, "AAAA": 28}


def query(name, qtype):
    ident = random.randrange(1 << 16)
    head = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".")) + b"\0"
    return ident, head + labels + struct.pack(">HH", qtype, 1)


def skip_name(msg, at):
    while True:
        n = msg[at]
        if n == 0:
            return at + 1
        if n & 0xC0 == 0xC0:
            return at + 2
        at += 1 + n


def addresses(msg, ident):
    rid, flags, qd, an = struct.unpack(">HHHH", msg[:8])
    if rid != ident:
        raise ValueError("answer to another query")
    at = 12
    for _ in range(qd):
        at = skip_name(msg, at) + 4
    found = []
    for _ in range(an):
        at = skip_name(msg, at)
        rtype, _, _, size = struct.unpack(">HHIH", msg[at:at + 10])
        at += 10
        data = msg[at:at + size]
        at += size
        if rtype == 1:
            found.append(socket.inet_ntop(socket.AF_INET, data))
        elif rtype == 28:
            found.append(socket.inet_ntop(socket.AF_INET6, data))
    return found


def ask(name, server, tcp, qtype, timeout):
    ident, msg = query(name, TYPES[qtype])
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    if tcp:
        with socket.create_connection((server, 53), timeout=timeout) as s:
            s.sendall(struct.pack(">H", len(msg)) + msg)
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
                chunk = s.recv(4096)
                if not chunk:
                    raise ConnectionError("connection closed before the answer")
                data += chunk
            return addresses(data[2:], ident)
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(msg, (server, 53))
        return addresses(s.recvfrom(4096)[0], ident)


def resolver():
    with open("/etc/resolv.conf") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0] == "nameserver":
                return parts[1]
    raise SystemExit("no nameserver in /etc/resolv.conf")


def chatter(seconds, ip, names):
    server = resolver()
    end = time.monotonic() + seconds
    attempts = connected = answered = 0
    while time.monotonic() < end:
        attempts += 1
        try:
            with socket.create_connection((ip, 80), timeout=0.2):
                connected += 1
        except OSError:
            pass
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(b"chatter", (ip, 9))
        except OSError:
            pass
        try:
            ask(names[attempts % len(names)], server, False, "A", 0.2)
            answered += 1
        except (OSError, ValueError):
            pass
        time.sleep(0.02)
    print("attempts %d connected %d answered %d" % (attempts, connected, answered))


def main(argv):
    if len(argv) >= 3 and argv[0] == "dns":
        rest = argv[3:]
        tcp = "tcp" in rest
        qtype = "AAAA" if "AAAA" in rest else "A"
        try:
            for a in ask(argv[1], argv[2], tcp, qtype, 5.0):
                print(a)
        except (OSError, ValueError) as e:
            print("no answer: %s" % e, file=sys.stderr)
            return 1
        return 0
    if len(argv) >= 4 and argv[0] == "chatter":
        chatter(float(argv[1]), argv[2], argv[3:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
