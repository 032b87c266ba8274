#!/usr/bin/env python3
"""Counts the instructions vantrel spends per forwarded GET and per tunnel.

Runs vantrel under valgrind's callgrind and drives it from one client over
loopback: a warm-up, then the counters are zeroed, N operations run one after
another, and the counters are dumped. Instruction counts do not depend on what
else the machine is doing, so two builds can be compared on a busy machine.

Usage: bench/instructions.py [--vantrel BIN] [--count N] [--size BYTES]
                             [--top K] [--keep DIR]

Prints one line per scenario (instructions per operation) and, with --top,
the K functions that spent most of them themselves, per operation.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Origin(threading.Thread):
    """An HTTP/1.1 origin answering "GET /<size>" with <size> bytes, keep-alive."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]

    def run(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    @staticmethod
    def serve(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in pending:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    pending += chunk
                head, pending = pending.split(b"\r\n\r\n", 1)
                target = head.split(b" ", 2)[1]
                size = int(target.rsplit(b"/", 1)[1])
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\n\r\n" % size + b"x" * size)


def read_response(sock, pending=b""):
    """Reads one response with a Content-Length (or a head alone); returns the rest."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the head")
        pending += chunk
    head, pending = pending.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("unexpected answer: " + head.split(b"\r\n", 1)[0].decode())
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(pending) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("body cut short")
        pending += chunk
    return pending[length:]


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def gets(proxy_port, origin_port, size, count):
    request = (b"GET http://127.0.0.1:%d/%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
               % (origin_port, size, origin_port))
    with connect(proxy_port) as s:
        rest = b""
        for _ in range(count):
            s.sendall(request)
            rest = read_response(s, rest)


def tunnels(proxy_port, origin_port, count):
    authority = b"127.0.0.1:%d" % origin_port
    for _ in range(count):
        with connect(proxy_port) as s:
            s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority))
            rest = read_response(s)
            s.sendall(b"GET /64 HTTP/1.1\r\nHost: %s\r\n\r\n" % authority)
            read_response(s, rest)


def callgrind_control(*args):
    subprocess.run(["callgrind_control", *args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def top_functions(path, count):
    """The functions that spent most instructions themselves, from a dump."""
    spent = {}
    function, after_call = None, False
    with open(path) as f:
        for line in f:
            if line.startswith("fn="):
                function, after_call = line[3:].strip(), False
            elif line.startswith("calls="):
                after_call = True  # the next cost line is the call's, not the function's
            elif line[:1].isdigit() or line[:1] in "+-*":
                fields = line.split()
                if len(fields) >= 2 and function:
                    if after_call:
                        after_call = False
                    else:
                        spent[function] = spent.get(function, 0) + int(fields[1])
    return sorted(((c, n) for n, c in spent.items()), reverse=True)[:count]


def total_instructions(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vantrel", default="build/vantrel")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--top", type=int, default=0, help="functions to list per scenario")
    parser.add_argument("--keep", help="directory to keep the callgrind files in")
    args = parser.parse_args()

    origin = Origin()
    origin.start()
    work = args.keep or tempfile.mkdtemp(prefix="vantrel-instr-")
    os.makedirs(work, exist_ok=True)
    http_port = free_port()
    config = os.path.join(work, "vantrel.yml")
    with open(config, "w") as f:
        f.write("server:\n  http:\n    port: %d\n    pprof_port: %d\n"
                "  grpc:\n    port: %d\n    start_timeout: 0s\n"
                "client:\n  grpc:\n    grpc_gateway:\n      addresses: [\"127.0.0.1:1\"]\n"
                "logger:\n  level: warn\n  encoding: json\n"
                % (http_port, free_port(), free_port()))
    out = os.path.join(work, "callgrind.out")
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    proc = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out + ".%p",
         "--compress-strings=no", "--compress-pos=no", args.vantrel, "-config", config],
        env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "stderr"), "w"))
    status = 0
    try:
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", http_port)).close()
                break
            except OSError:
                time.sleep(0.1)
        pid = str(proc.pid)
        scenarios = [
            ("get%d" % args.size, "forwarded GET of %d bytes, one keep-alive connection" % args.size,
             lambda n: gets(http_port, origin.port, args.size, n)),
            ("setup", "tunnel: CONNECT, one 64-byte GET inside, close",
             lambda n: tunnels(http_port, origin.port, n)),
        ]
        for key, what, run in scenarios:
            run(max(args.count // 5, 50))  # warm-up: pools, caches, lazily made state
            callgrind_control("-z", pid)
            run(args.count)
            time.sleep(0.3)  # let the last closes finish
            before = set(os.listdir(work))
            callgrind_control("-d", key, pid)
            dumped = sorted(set(os.listdir(work)) - before)
            dumps = [os.path.join(work, d) for d in dumped if d.startswith("callgrind.out")]
            if not dumps:
                raise RuntimeError("callgrind wrote no dump for " + key)
            per_op = total_instructions(dumps[-1]) / args.count
            print("%-8s %10.0f instructions per operation  (%s, %d operations)"
                  % (key, per_op, what, args.count))
            for cost, name in top_functions(dumps[-1], args.top):
                print("    %10.0f  %s" % (cost / args.count, name[:160]))
    except Exception as e:  # noqa: BLE001 (a benchmark reports and exits)
        print("instructions: " + str(e), file=sys.stderr)
        status = 1
    finally:
        proc.terminate()
        proc.wait(30)
    sys.exit(status)


if __name__ == "__main__":
    main()
