#!/usr/bin/env python3
"""vantrel on four event loops against one, in one run, with fixtures that are
not the limit.

    bench/scaling.py [--build build-bench] [--repeat 3] [--seconds 3]
                     [--one-cpu 1] [--four-cpus 1-4] [--load-cpus 5-8]
                     [--fixture-cpus 9-12] [--phases gh] [--csv FILE]

gRPC (phase g): bench/grpc_load's nghttp2 gateway (one epoll loop per fixture
CPU) answers unary echo calls of 64 bytes; its caller keeps --streams calls in
flight on each of --connections connections over one thread per load CPU.
HTTP (phase h): wrk (Debian's wrk) sends GETs of 1 KiB in absolute form over
64 keep-alive connections to an nginx origin with one worker per fixture CPU.
Each repetition measures the direct path (the load straight to the fixture),
vantrel pinned to one CPU (one loop) and vantrel pinned to four (four loops),
each vantrel started fresh. vantrel's CPU is the run time of all its threads
(/proc/<pid>/task/*/schedstat) in the measurement window.

The table gives medians with the spread (min-max), the busy share of
vantrel's CPUs, and the ratios four loops / one loop; direct well above the
proxied rates shows the load and the fixtures are not the limit.
"""
import argparse
import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_count(cpus):
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def cpu_seconds(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return -1


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Vantrel:
    def __init__(self, binary, cpus, gateway_port, workdir):
        self.grpc_port, self.http_port = free_port(), free_port()
        config = os.path.join(workdir, "vantrel-%s.yml" % cpus)
        with open(config, "w") as f:
            f.write(
                "server:\n  http:\n    port: %d\n    pprof_port: %d\n  grpc:\n    port: %d\n"
                "    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n"
                "      addresses: [\"127.0.0.1:%d\"]\nlogger:\n  level: warn\n"
                "  encoding: json\n" % (self.http_port, free_port(), self.grpc_port,
                                         gateway_port))
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self.process = subprocess.Popen(["taskset", "-c", cpus, binary, "-config", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=env)
        if not (wait_port(self.grpc_port) and wait_port(self.http_port)):
            self.stop()
            raise RuntimeError("vantrel did not start: %s" % self.process.stderr.read())

    def stop(self):
        self.process.kill()
        self.process.wait()


def measure(command, pid, warmup, seconds):
    """Runs the load; returns its output and the proxy's CPU seconds and peak
    RSS in the window."""
    load = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(warmup)
    cpu0 = cpu_seconds(pid) if pid else 0
    if pid:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    t0 = time.time()
    time.sleep(seconds)
    cpu1 = cpu_seconds(pid) if pid else 0
    window = time.time() - t0
    peak = peak_rss_mib(pid) if pid else -1
    out, _ = load.communicate(timeout=60)
    return out, load.returncode, (cpu1 - cpu0), window, peak


def grpc_run(args, target, pid):
    command = ["taskset", "-c", args.load_cpus, args.grpc_load, "call", "--target", target,
               "--threads", str(cpu_count(args.load_cpus)), "--connections",
               str(args.connections), "--streams", str(args.streams), "--size", "64",
               "--warmup", str(args.warmup), "--seconds", str(args.seconds)]
    out, code, cpu, window, peak = measure(command, pid, args.warmup, args.seconds)
    m = re.search(r"rate (\d+) p50_us (\d+) p99_us (\d+) errors (\d+)", out)
    if not m:
        raise RuntimeError("grpc_load: %s" % out)
    rate, p50, p99, errors = (float(x) for x in m.groups())
    errors += code != 0
    return {"rate": rate, "p50_us": p50, "cpu_us": cpu * 1e6 / (rate * window) if rate else -1,
            "busy": cpu / window, "errors": errors, "peak_rss_mib": peak}


WRK_SCRIPT = """
request = function()
  return wrk.format("GET", "%s")
end
"""


def http_run(args, port, origin_port, pid, workdir):
    absolute = pid is not None
    url = "http://127.0.0.1:%d/1024" % origin_port
    script = os.path.join(workdir, "wrk-%s.lua" % ("proxy" if absolute else "direct"))
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % (url if absolute else "/1024"))
    duration = int(math.ceil(args.warmup + args.seconds + 0.5))
    command = ["taskset", "-c", args.load_cpus, "wrk", "-t", str(cpu_count(args.load_cpus)),
               "-c", "64", "-d", "%ds" % duration, "--latency", "-s", script,
               "http://127.0.0.1:%d/" % port]
    out, code, cpu, window, peak = measure(command, pid, args.warmup, args.seconds)
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m:
        raise RuntimeError("wrk: %s" % out)
    rate = float(m.group(1))
    errors = 0
    for pattern in (r"Non-2xx or 3xx responses: (\d+)", r"Socket errors: connect (\d+), read (\d+),"
                    r" write (\d+), timeout (\d+)"):
        e = re.search(pattern, out)
        if e:
            errors += sum(int(x) for x in e.groups())
    errors += code != 0
    if errors:
        print(out, file=sys.stderr)  # wrk's own account of what went wrong
    p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)", out)
    p50_us = -1
    if p50:
        p50_us = float(p50.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[p50.group(2)]
    return {"rate": rate, "p50_us": p50_us, "cpu_us": cpu * 1e6 / (rate * window) if rate and pid
            else -1, "busy": cpu / window, "errors": errors, "peak_rss_mib": peak}


NGINX_ORIGIN = """
worker_processes %d;
daemon off;
master_process on;
pid %s/nginx.pid;
error_log %s/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:%d;
    root %s;
    location / { default_type application/octet-stream; }
  }
}
"""


def spread(values):
    values = [v for v in values if v is not None and v >= 0]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def show(s, digits=0):
    if not s:
        return "-"
    m, lo, hi = s
    text = "%.*f" % (digits, m)
    if lo != hi:
        text += " (%.*f–%.*f)" % (digits, lo, digits, hi)
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--vantrel")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--warmup", type=float, default=0.5)
    parser.add_argument("--one-cpu", default="1")
    parser.add_argument("--four-cpus", default="1-4")
    parser.add_argument("--load-cpus", default="5-8")
    parser.add_argument("--fixture-cpus", default="9-12")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--streams", type=int, default=16)
    parser.add_argument("--phases", default="gh")
    parser.add_argument("--csv")
    args = parser.parse_args()
    args.vantrel = args.vantrel or os.path.join(args.build, "vantrel")
    args.grpc_load = os.path.join(args.build, "bench", "grpc_load", "grpc_load")
    workdir = tempfile.mkdtemp(prefix="vantrel-scaling-")
    children = []
    try:
        gateway = subprocess.Popen(["taskset", "-c", args.fixture_cpus, args.grpc_load, "gateway",
                                    "--threads", str(cpu_count(args.fixture_cpus))],
                                   stdout=subprocess.PIPE, text=True)
        children.append(gateway)
        gateway_port = int(gateway.stdout.readline().split()[1])
        origin_port = None
        if "h" in args.phases:
            if not shutil.which("wrk") or not os.path.exists("/usr/sbin/nginx"):
                print("wrk or nginx is missing (bench/run.sh --install-peers): no HTTP phase")
                args.phases = args.phases.replace("h", "")
            else:
                origin_port = free_port()
                with open(os.path.join(workdir, "1024"), "wb") as f:
                    f.write(bytes((i * 7) % 251 for i in range(1024)))
                # nginx's workers run as another user.
                os.chmod(workdir, 0o755)
                os.chmod(os.path.join(workdir, "1024"), 0o644)
                conf = os.path.join(workdir, "nginx.conf")
                with open(conf, "w") as f:
                    f.write(NGINX_ORIGIN % (cpu_count(args.fixture_cpus), workdir, workdir,
                                            origin_port, workdir))
                origin = subprocess.Popen(["taskset", "-c", args.fixture_cpus, "/usr/sbin/nginx",
                                           "-p", workdir, "-e", workdir + "/error.log", "-c",
                                           conf], stderr=subprocess.DEVNULL)
                children.append(origin)
                if not wait_port(origin_port):
                    raise RuntimeError("the nginx origin did not start")
        results = {}  # (phase, path) -> list of samples
        for rep in range(args.repeat):
            for path, cpus in (("direct", None), ("1 loop", args.one_cpu),
                               ("4 loops", args.four_cpus)):
                # A fresh vantrel for each phase, so that memory one phase
                # leaves behind does not count as the next one's peak.
                for phase in args.phases:
                    v = Vantrel(args.vantrel, cpus, gateway_port, workdir) if cpus else None
                    try:
                        pid = v.process.pid if v else None
                        if phase == "g":
                            target = "127.0.0.1:%d" % (v.grpc_port if v else gateway_port)
                            s = grpc_run(args, target, pid)
                            key = "unary 64 B"
                        else:
                            port = v.http_port if v else origin_port
                            s = http_run(args, port, origin_port, pid, workdir)
                            key = "GET 1 KiB"
                        results.setdefault((key, path), []).append(s)
                        print("repetition %d, %s, %s: %s" % (rep + 1, key, path, s),
                              file=sys.stderr)
                    finally:
                        if v:
                            v.stop()
        report(args, results)
        if args.csv:
            write_csv(args.csv, results)
        errors = sum(s["errors"] for v in results.values() for s in v)
        print("\nerrors %d" % errors)
        return 0 if errors == 0 else 1
    finally:
        # nginx's master ends its workers on SIGTERM; after a SIGKILL they
        # would stay behind.
        for c in children:
            c.send_signal(signal.SIGTERM)
        for c in children:
            try:
                c.wait(timeout=5)
            except subprocess.TimeoutExpired:
                c.kill()
                c.wait()
        shutil.rmtree(workdir, ignore_errors=True)


def report(args, results):
    print("vantrel on CPU %s (1 loop) or %s (4 loops); load on %s, fixtures on %s; %.1f s per "
          "measurement after %.1f s, %d repetitions; gRPC: %d connections × %d calls in flight; "
          "HTTP: wrk, 64 connections.\n" % (args.one_cpu, args.four_cpus, args.load_cpus,
                                            args.fixture_cpus, args.seconds, args.warmup,
                                            args.repeat, args.connections, args.streams))
    print("| scenario | path | rate /s | × direct | p50 µs | vantrel CPU µs/op | busy CPUs | "
          "peak RSS MiB | errors |\n|---|---|---|---|---|---|---|---|---|")
    scenarios = []
    for (scenario, _path) in results:
        if scenario not in scenarios:
            scenarios.append(scenario)
    for scenario in scenarios:
        direct = spread([s["rate"] for s in results.get((scenario, "direct"), [])])
        for path in ("direct", "1 loop", "4 loops"):
            samples = results.get((scenario, path))
            if not samples:
                continue
            rate = spread([s["rate"] for s in samples])
            print("| %s | %s | %s | %s | %s | %s | %s | %s | %d |" % (
                scenario, path, show(rate), "%.2f" % (rate[0] / direct[0]) if direct else "-",
                show(spread([s["p50_us"] for s in samples])),
                show(spread([s["cpu_us"] for s in samples]), 2) if path != "direct" else "-",
                show(spread([s["busy"] for s in samples]), 2) if path != "direct" else "-",
                show(spread([s["peak_rss_mib"] for s in samples]), 1) if path != "direct" else "-",
                sum(s["errors"] for s in samples)))
    print("\n| target | figure | met |\n|---|---|---|")
    for scenario in scenarios:
        one, four = results.get((scenario, "1 loop")), results.get((scenario, "4 loops"))
        if not one or not four:
            continue
        rate = spread([s["rate"] for s in four])[0] / spread([s["rate"] for s in one])[0]
        cpu = spread([s["cpu_us"] for s in four])[0] / spread([s["cpu_us"] for s in one])[0]
        print("| %s: rate with 4 loops ≥ 3.4 × 1 loop | %.2f | %s |" % (
            scenario, rate, "yes" if rate >= 3.4 else "no"))
        print("| %s: CPU per op with 4 loops ≤ 1.15 × 1 loop | %.2f | %s |" % (
            scenario, cpu, "yes" if cpu <= 1.15 else "no"))


def write_csv(name, results):
    with open(name, "w") as f:
        f.write("bench,scenario,path,metric,unit,median,min,max\n")
        for (scenario, path), samples in results.items():
            direct = spread([s["rate"] for s in results.get((scenario, "direct"), [])])
            label = "vantrel, " + path if path != "direct" else "direct"
            rows = [("rate_x_direct", "throughput / direct",
                     [s["rate"] / direct[0] for s in samples] if direct else []),
                    ("p50_us", "p50 µs", [s["p50_us"] for s in samples])]
            if path != "direct":
                rows += [("cpu", "CPU µs/op", [s["cpu_us"] for s in samples]),
                         ("peak_rss_mib", "peak RSS MiB", [s["peak_rss_mib"] for s in samples])]
            for metric, unit, values in rows:
                s = spread(values)
                if s:
                    f.write('scaling,"%s",%s,%s,%s,%.6g,%.6g,%.6g\n' % (
                        scenario, label.replace(",", ""), metric, unit, s[0], s[1], s[2]))


if __name__ == "__main__":
    sys.exit(main())
