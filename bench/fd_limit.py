#!/usr/bin/env python3
"""vantrel's memory while accepting fails at the descriptor limit.

    bench/fd_limit.py [--vantrel build-bench/vantrel] [--cpu 1] [--limit 2000]
                      [--seconds 60] [--every 0.5] [--sample 5]

Starts vantrel pinned to --cpu with its descriptor limit lowered to --limit
(prlimit), fills the limit with keep-alive connections that each asked for
"/ping" once and stay idle, then opens a new connection every --every
seconds that vantrel cannot accept (they wait in the listen backlog, and
vantrel's accept fails with "too many open files" and retries); with
--give-up S each of them is closed after S seconds, as a client would that
gives up. Prints
vantrel's VmRSS every --sample seconds and the growth from the first sample to
the last; the target is a flat line (within 5 MiB over 60 s).
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def ping(conn):
    conn.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"ping ok" not in got:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        got += chunk
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--vantrel", default="build-bench/vantrel")
    parser.add_argument("--cpu", default="1")
    parser.add_argument("--limit", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--every", type=float, default=0.5)
    parser.add_argument("--sample", type=float, default=5)
    parser.add_argument("--give-up", type=float, default=0,
                        help="close each waiting connection after this many seconds (0: never)")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="vantrel-fdlimit-")
    port = free_port()
    config = os.path.join(work, "vantrel.yml")
    with open(config, "w") as f:
        f.write("server:\n  http:\n    port: %d\n    pprof_port: %d\n  grpc:\n    port: %d\n"
                "    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n"
                "      addresses: [\"127.0.0.1:1\"]\nlogger:\n  level: warn\n"
                "  encoding: json\n" % (port, free_port(), free_port()))
    log = open(os.path.join(work, "stderr"), "w")
    vantrel = subprocess.Popen(["taskset", "-c", args.cpu, args.vantrel, "-config", config],
                               stdout=subprocess.DEVNULL, stderr=log)
    held = []
    waiting = []  # (opened at, socket) of the connections in the backlog
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        subprocess.run(["prlimit", "--pid", str(vantrel.pid), "--nofile=%d" % args.limit],
                       check=True)
        # Fill the limit: connections that vantrel accepts and serves once.
        while True:
            c = socket.create_connection(("127.0.0.1", port), 5)
            c.settimeout(1.0)
            try:
                ok = ping(c)
            except OSError:
                ok = False
            if not ok:
                held.append(c)  # not accepted: the limit is reached
                break
            held.append(c)
        accepted = len(held) - 1
        print("%d idle connections accepted, the next ones wait in the backlog" % accepted)
        start = time.time()
        next_sample = start
        first = None
        samples = []
        while time.time() - start < args.seconds:
            now = time.time()
            if now >= next_sample:
                r = rss_kib(vantrel.pid)
                first = first if first is not None else r
                samples.append((now - start, r))
                print("t=%5.1f s  RSS %.1f MiB  (+%.2f MiB)" % (now - start, r / 1024,
                                                                (r - first) / 1024))
                sys.stdout.flush()
                next_sample += args.sample
            try:
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", port))
                waiting.append((now, c))
            except OSError:
                pass
            while args.give_up and waiting and now - waiting[0][0] >= args.give_up:
                waiting.pop(0)[1].close()
            time.sleep(args.every)
        r = rss_kib(vantrel.pid)
        samples.append((time.time() - start, r))
        growth = (r - first) / 1024
        print("RSS %.1f MiB at the start, %.1f MiB after %.0f s: %+.2f MiB; target: within 5 "
              "MiB: %s" % (first / 1024, r / 1024, samples[-1][0], growth,
                           "met" if abs(growth) <= 5 else "missed"))
        return 0
    finally:
        vantrel.kill()
        vantrel.wait()
        for c in held:
            c.close()
        for _, c in waiting:
            c.close()
        log.close()
        with open(os.path.join(work, "stderr")) as f:
            lines = f.readlines()
        print("vantrel wrote %d lines to stderr; the last: %s" % (
            len(lines), lines[-1].strip() if lines else "-"))


if __name__ == "__main__":
    sys.exit(main())
