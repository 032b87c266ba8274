#!/usr/bin/env python3
"""The write pattern of each path of a gRPC scenario, as system calls.

Runs bench/grpc_bench for one repetition and, two seconds into each path's
run of the first scenario (unary 64 B by default), records the system calls
of the proxy and of grpc_bench itself (the gRPC C++ client and gateway) for a
while with perf's syscall tracepoints. Sockets are told apart by their ports:
the proxy's towards the caller and towards the gateway, grpc_bench's client
and gateway ends. Prints, per call of the scenario, the writes and reads on
each side (reads that found nothing apart), the bytes per write and read,
and the epoll and futex calls: how many frames and calls each proxy gathers
into one write, and what that costs the gRPC peers.

Needs root (or perf_event_paranoid <= 1) and perf. Example:
  bench/grpc_syscalls.py --proxy-cpu 13 --client-cpu 10-12 --peers haproxy,nghttpx
"""
import argparse
import collections
import os
import re
import subprocess
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("--bench", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "..", "build", "bench", "grpc_bench"))
ap.add_argument("--vantrel", default=None)
ap.add_argument("--peers", default="haproxy,nghttpx")
ap.add_argument("--phases", default="u", help="grpc_bench phases; the first scenario is traced")
ap.add_argument("--seconds", default="8")
ap.add_argument("--trace", type=float, default=2.0, help="seconds recorded per path")
ap.add_argument("--proxy-cpu", default="13")
ap.add_argument("--client-cpu", default="10-12")
ap.add_argument("--scenario", default="unary 64 B")
args = ap.parse_args()
work = tempfile.mkdtemp(prefix="grpc-syscalls-")

SYS = ["sendto", "sendmsg", "writev", "write", "recvfrom", "recvmsg", "read", "readv"]
EV = []
for s in SYS:
    EV += ["syscalls:sys_enter_" + s, "syscalls:sys_exit_" + s]
EV += ["syscalls:sys_enter_epoll_wait", "syscalls:sys_enter_epoll_pwait", "syscalls:sys_enter_futex",
       "syscalls:sys_enter_epoll_ctl"]


def ppid_children(pid):
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            st = open(f"/proc/{d}/stat").read()
        except OSError:
            continue
        rest = st[st.rindex(")") + 2:].split()
        if int(rest[1]) == pid:
            out.append(int(d))
    return out


def cpu_ticks(pid):
    st = open(f"/proc/{pid}/stat").read()
    rest = st[st.rindex(")") + 2:].split()
    return int(rest[11]) + int(rest[12])


def comm(pid):
    return open(f"/proc/{pid}/comm").read().strip()


def sockets(pid):
    """fd -> (local port, remote port)"""
    inode_ports = {}
    for f in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(f).read().splitlines()[1:]:
            p = line.split()
            lp = int(p[1].rsplit(":", 1)[1], 16)
            rp = int(p[2].rsplit(":", 1)[1], 16)
            inode_ports[p[9]] = (lp, rp, p[3])
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            t = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", t)
        if m and m.group(1) in inode_ports:
            out[int(fd)] = inode_ports[m.group(1)]
    return out


def record(pid, secs, outfile):
    return subprocess.Popen(["perf", "record", "-q", "-m", "4096", "-o", outfile, "-e", ",".join(EV),
                             "-p", str(pid), "--", "sleep", str(secs)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def parse(outfile):
    txt = subprocess.run(["perf", "script", "-i", outfile, "-F", "tid,event,trace"],
                         capture_output=True, text=True).stdout
    pending = {}
    calls = collections.Counter()  # (fd, kind) -> n
    nbytes = collections.Counter()
    eagain = collections.Counter()
    other = collections.Counter()
    for line in txt.splitlines():
        m = re.match(r"\s*(\d+)\s+syscalls:sys_(enter|exit)_(\w+):\s*(.*)", line)
        if not m:
            continue
        tid, ph, name, rest = m.groups()
        if name in ("epoll_wait", "epoll_pwait", "futex", "epoll_ctl"):
            other[name] += 1
            continue
        if ph == "enter":
            fm = re.search(r"fd: (0x[0-9a-f]+)", rest)
            pending[tid] = (name, int(fm.group(1), 16) if fm else -1)
        else:
            if tid not in pending:
                continue
            name0, fd = pending.pop(tid)
            rm = re.search(r"(0x[0-9a-f]+|-?\d+)", rest)
            ret = int(rm.group(1), 0) if rm else 0
            if ret >= 1 << 63:
                ret -= 1 << 64
            kind = "w" if name0 in ("sendto", "sendmsg", "writev", "write") else "r"
            if ret < 0:
                eagain[(fd, kind)] += 1
            else:
                calls[(fd, kind)] += 1
                nbytes[(fd, kind)] += ret
    return calls, nbytes, eagain, other


def report(label, pid, socks, calls, nbytes, eagain, other, ncalls, classify):
    sides = collections.defaultdict(lambda: collections.Counter())
    for (fd, kind), n in calls.items():
        side = classify(socks.get(fd))
        sides[side][kind + "n"] += n
        sides[side][kind + "b"] += nbytes[(fd, kind)]
    for (fd, kind), n in eagain.items():
        side = classify(socks.get(fd))
        sides[side][kind + "e"] += n
    print(f"  {label} (pid {pid}):")
    for side in sorted(sides):
        c = sides[side]
        wn, rn = c["wn"], c["rn"]
        print(f"    {side:10s} writes/call {wn/ncalls:5.2f} B/write {c['wb']/max(wn,1):7.0f}  "
              f"reads/call {rn/ncalls:5.2f} (+{c['re']/ncalls:4.2f} EAGAIN) B/read {c['rb']/max(rn,1):7.0f}")
    print("    " + "  ".join(f"{k}/call {v/ncalls:.2f}" for k, v in sorted(other.items())))


bench_args = [args.bench, "--seconds", args.seconds, "--inflight", "64", "--repeat", "1",
              "--proxy-cpu", args.proxy_cpu, "--client-cpu", args.client_cpu, "--phases", args.phases,
              "--peers", args.peers]
if args.vantrel:
    bench_args += ["--vantrel", args.vantrel]
err = open(work + "/bench.err", "w+")
bench = subprocess.Popen(bench_args, stdout=open(work + "/bench.out", "w"), stderr=err)
order = ["direct", "vantrel"] + [p for p in ["haproxy", "nghttpx"] if p in args.peers]
# Wait for the proxies.
while True:
    kids = ppid_children(bench.pid)
    if len(kids) >= len(order) - 1:
        break
    time.sleep(0.1)
time.sleep(0.3)
kids = ppid_children(bench.pid)
proxies = {}
for k in kids:
    n = comm(k)
    for o in order:
        if o in n:
            proxies[o] = k
gw_port = None
for fd, (lp, rp, st) in sockets(bench.pid).items():
    if st == "0A":
        gw_port = lp  # the gateway's listening port (the only one)
print("proxies", proxies, "gateway port", gw_port, flush=True)
# Detect direct's start: grpc_bench CPU.
t = cpu_ticks(bench.pid)
while True:
    time.sleep(0.2)
    t2 = cpu_ticks(bench.pid)
    if t2 - t > 15:
        break
    t = t2
# The paths run one after the other, each once its predecessor has printed
# its line: record each a second into its run.
rates = {}
for name in order:
    time.sleep(1.0)
    f1, f2 = f"{work}/proxy-{name}.data", f"{work}/bench-{name}.data"
    ps = []
    if name in proxies:
        ps.append(record(proxies[name], args.trace, f1))
    ps.append(record(bench.pid, args.trace, f2))
    time.sleep(0.3)
    socks_b = sockets(bench.pid)
    socks_p = sockets(proxies[name]) if name in proxies else {}
    for p in ps:
        p.wait()
    # Wait for the sample line.
    while True:
        err.seek(0)
        txt = err.read()
        m = re.search(rf"{args.scenario}, {name}: rate (\d+), p50 (\d+)", txt)
        if m:
            rates[name] = (float(m.group(1)), m.group(2))
            break
        time.sleep(0.1)
    ncalls = rates[name][0] * args.trace
    print(f"{name}: rate {rates[name][0]:.0f} calls/s p50 {rates[name][1]} µs", flush=True)
    if name in proxies:
        c = parse(f1)
        report("proxy", proxies[name], socks_p, *c, ncalls,
               lambda s: "?" if s is None else ("gateway" if s[1] == gw_port else "caller"))
    c = parse(f2)
    report("grpc_bench", bench.pid, socks_b, *c, ncalls,
           lambda s: "?" if s is None else ("gateway" if s[0] == gw_port else "client"))
bench.wait()
