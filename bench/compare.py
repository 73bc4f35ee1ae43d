#!/usr/bin/env python3
"""Runs troupe and nginx side by side under the same loads and prints one comparison table.

Started by bench/compare.sh, which installs the tools, builds troupe and the idle-connection
client, and removes whatever this leaves behind. Both servers live for the whole run, pinned
to the same CPUs; each scenario warms both up and then alternates troupe, nginx, troupe, ...
"""

import argparse
import os
import re
import resource
import shlex
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import textwrap
import threading
import time

MiB = 1024 * 1024

# ---------------------------------------------------------------------------------------------
# Served tree


def build_tree(cache, g1_bytes):
    """Creates the served tree once in the cache directory; later runs reuse it."""
    os.makedirs(cache, exist_ok=True)
    os.chmod(cache, 0o755)
    stamp = os.path.join(cache, ".complete-v1")

    def write(name, data):
        path = os.path.join(cache, name)
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)

    if not os.path.exists(stamp):
        # Printable, non-repeating text, so nothing compresses or dedups it away.
        write("k1.txt", os.urandom(768).hex().encode()[:1023] + b"\n")
        write("s100.txt", os.urandom(64).hex().encode()[:99] + b"\n")
        write("m10.bin", os.urandom(10 * MiB))
        listing = os.path.join(cache, "dir1000")
        os.makedirs(listing, exist_ok=True)
        for i in range(1000):
            with open(os.path.join(listing, "entry-%04d.txt" % i), "wb") as f:
                f.write(b"x" * (i % 97 + 1))
        with open(stamp, "w") as f:
            f.write("k1.txt s100.txt m10.bin dir1000/\n")
    big = os.path.join(cache, "g1.bin")
    if not os.path.exists(big) or os.path.getsize(big) != g1_bytes:
        print("creating %s (%d MiB of random data) ..." % (big, g1_bytes // MiB), flush=True)
        with open(big + ".part", "wb") as f:
            left = g1_bytes
            while left:
                chunk = min(left, 16 * MiB)
                f.write(os.urandom(chunk))
                left -= chunk
        os.replace(big + ".part", big)
    return cache


# ---------------------------------------------------------------------------------------------
# Processes and their memory


class Started:
    """Every process this run starts, so that exactly those are ended, by pid."""

    def __init__(self, pid_file):
        self.procs = []
        self.pid_file = pid_file

    def add(self, proc):
        self.procs.append(proc)
        with open(self.pid_file, "a") as f:
            f.write("%d\n" % proc.pid)
        return proc

    def end_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    p.terminate()
                except ProcessLookupError:
                    pass
        for p in reversed(self.procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name sits in parentheses and may hold spaces; the parent pid follows it.
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """User plus system CPU time of the processes, in seconds."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / CLOCK_TICKS


def proc_kib(pid, name, key):
    """The kB figure on the `key:` line of /proc/PID/NAME, or 0 when it cannot be read."""
    try:
        with open("/proc/%d/%s" % (pid, name)) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def status_kib(pid, key):
    return proc_kib(pid, "status", key)


def pss_kib(pid):
    return proc_kib(pid, "smaps_rollup", "Pss")


def reset_peak(pid):
    # Writing 5 resets VmHWM to the current RSS, so a peak belongs to one scenario only.
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


class RssSampler(threading.Thread):
    """Samples the summed VmRSS of a set of processes until stopped; keeps the peak."""

    def __init__(self, pids, interval=0.01):
        super().__init__(daemon=True)
        self.pids = pids
        self.interval = interval
        self.peak = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.peak = max(self.peak, sum(status_kib(p, "VmRSS") for p in self.pids))
            self.halt.wait(self.interval)

    def stop(self):
        self.halt.set()
        self.join()
        self.peak = max(self.peak, sum(status_kib(p, "VmRSS") for p in self.pids))
        return self.peak


# ---------------------------------------------------------------------------------------------
# Servers


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# With --tls both servers speak HTTPS only; the harness's own requests then go through this
# context (the certificate is the run's own, so it is not checked).
CLIENT_TLS = None


def connect(port, timeout):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return CLIENT_TLS.wrap_socket(s, server_hostname="localhost") if CLIENT_TLS else s


def fetch(port, path):
    """One GET on a fresh connection; returns (status line, body) or None."""
    try:
        with connect(port, 5) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      % path.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(errors="replace"), body


def wait_answering(port, proc, seconds=15):
    """Waits until the port answers an HTTP request with a status line."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with connect(port, 1) as s:
                s.sendall(b"GET /s100.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                if s.recv(16).startswith(b"HTTP/1."):
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


class Server:
    def __init__(self, name, port, proc, command, log_note):
        self.name = name
        self.port = port
        self.proc = proc
        self.command = command
        self.log_note = log_note

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % ("https" if CLIENT_TLS else "http", self.port, path)

    def pids(self):
        # For a master/worker server the figure is the sum over the master and its workers.
        return [self.proc.pid] + children_of(self.proc.pid)

    def rss_kib(self):
        return sum(status_kib(p, "VmRSS") for p in self.pids())

    def hwm_kib(self):
        return sum(status_kib(p, "VmHWM") for p in self.pids())

    def pss_kib(self):
        return sum(pss_kib(p) for p in self.pids())


NGINX_CONF = """\
# Generated by bench/compare.py for one run.
daemon off;
master_process on;
{user}worker_processes 2;
worker_cpu_affinity {affinity};
worker_rlimit_nofile {nofile};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;

events {{
    worker_connections {connections};
    use epoll;
}}

http {{
    types {{
        text/plain txt;
        text/html html;
        application/octet-stream bin;
    }}
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 75s;
    keepalive_requests 100000;
    open_file_cache off;
    access_log {prefix}/access.log combined buffer=64k;
    client_body_temp_path {prefix}/body;

    server {{
        listen {port}{ssl} backlog=4096;
        root {root};{tls}
        autoindex on;
    }}
}}
"""


# The same certificate and protocols as troupe's --tls; both keep the library's default ciphers
# for TLS 1.3, and tickets on.
NGINX_TLS = """
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_tickets on;"""


def make_certificate(work):
    """A throwaway self-signed EC certificate for the run; returns (cert, key) paths."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key,
                    "-out", cert], check=True, capture_output=True)
    return cert, key


def nginx_connections(nofile):
    # Enough for the 10,000 idle connections on one worker, should both land on it.
    return min(12288, nofile - 100)


def cpu_mask(cpu):
    return "1" + "0" * cpu


def start_troupe(args, started, work, tree, cpus, extra=(), name="troupe"):
    port = free_port()
    tls = ["--tls", args.cert, args.key] if args.tls else []
    cmd = ["taskset", "-c", cpus, args.troupe, "--threads", "2", *tls, *extra, str(port), "0"]
    err = open(os.path.join(work, name + ".err"), "wb")
    if args.troupe_stdout == "null":
        out, target, note = subprocess.DEVNULL, "/dev/null", "stdout to /dev/null"
    else:
        target = os.path.join(work, name + ".log")
        out, note = open(target, "wb"), "stdout (one line per request) to a file"
    proc = started.add(subprocess.Popen(cmd, cwd=tree, stdout=out, stderr=err))
    shown = "cd %s && %s > %s" % (tree, shlex.join(cmd), target)
    return Server(name, port, proc, shown, note)


def start_nginx(args, started, work, tree, cpus, nofile, name="nginx"):
    port = free_port()
    prefix = os.path.join(work, name)
    os.makedirs(prefix, exist_ok=True)
    server_cpus = [int(c) for c in cpus.split(",")]
    conf = NGINX_CONF.format(
        user="user root;\n" if os.geteuid() == 0 else "",
        affinity=" ".join(cpu_mask(c) for c in (server_cpus * 2)[:2]),
        nofile=nofile,
        connections=nginx_connections(nofile),
        prefix=prefix,
        port=port,
        root=tree,
        ssl=" ssl" if args.tls else "",
        tls=NGINX_TLS.format(cert=args.cert, key=args.key) if args.tls else "",
    )
    conf_path = os.path.join(prefix, "nginx.conf")
    with open(conf_path, "w") as f:
        f.write(conf)
    cmd = ["taskset", "-c", cpus, args.nginx, "-p", prefix, "-e", prefix + "/error.log",
           "-c", conf_path]
    out = open(os.path.join(prefix, "stdout"), "wb")
    proc = started.add(subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT))
    return Server(name, port, proc, shlex.join(cmd), "access_log to a file, buffer=64k"), conf


# ---------------------------------------------------------------------------------------------
# Load generators and their output


UNITS_S = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}
UNITS_B = {"B": 1, "KB": 1024, "MB": MiB, "GB": 1024 * MiB, "TB": 1024 * 1024 * MiB}


def seconds_of(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    return float(m.group(1)) * UNITS_S[m.group(2)] if m else None


def parse_wrk(out):
    r = {"raw": out}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    r["rps"] = float(m.group(1)) if m else None
    m = re.search(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB|TB)", out)
    r["mibps"] = float(m.group(1)) * UNITS_B[m.group(2)] / MiB if m else None
    m = re.search(r"^\s+Latency\s+(\S+)\s+(\S+)\s+(\S+)", out, re.M)
    r["max"] = seconds_of(m.group(3)) if m else None
    m = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    r["p99"] = seconds_of(m.group(1)) if m else None
    m = re.search(r"(\d+) requests in", out)
    r["requests"] = int(m.group(1)) if m else None
    r["errors"] = [l.strip() for l in out.splitlines()
                   if l.strip().startswith(("Socket errors", "Non-2xx"))]
    if r["rps"] is None:
        r["errors"].append("no result: " + " | ".join(out.strip().splitlines()[-3:]))
    return r


def parse_h2load(out):
    r = {"raw": out}
    m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    r["rps"] = float(m.group(1)) if m else None
    m = re.search(r"time for request:\s+(\S+)\s+(\S+)", out)
    r["max"] = seconds_of(m.group(2)) if m else None
    m = re.search(r"requests: .*", out)
    r["requests_line"] = m.group(0) if m else ""
    m = re.search(r"status codes: .*", out)
    r["status_line"] = m.group(0) if m else ""
    m = re.search(r"(\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout", out)
    bad = sum(int(x) for x in m.groups()[1:]) if m else None
    r["errors"] = [] if bad == 0 else [r["requests_line"], r["status_line"]]
    if r["rps"] is None:
        r["errors"].append("no result: " + " | ".join(out.strip().splitlines()[-3:]))
    return r


class Bench:
    def __init__(self, args, load_cpus):
        self.args = args
        self.load_cpus = load_cpus
        self.commands = []  # every command line, in order of first use
        self.ports = {}
        self.notes = []
        self.run_count = 0
        os.makedirs(os.path.join(args.work, "runs"), exist_ok=True)

    def record(self, cmd):
        # Ports differ per run; the listing shows which server a command was aimed at.
        for port, name in self.ports.items():
            cmd = [re.sub(r"^%d$" % port, "<%s port>" % name, c) for c in cmd]
            cmd = [c.replace(":%d/" % port, ":<%s>/" % name) for c in cmd]
        line = shlex.join(cmd)
        if line not in self.commands:
            self.commands.append(line)

    def run(self, cmd, timeout):
        cmd = ["taskset", "-c", self.load_cpus] + cmd
        self.record(cmd)
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
            out = p.stdout + p.stderr
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            out += "\n(timed out after %ds)\n" % timeout
        # Every load generator's own output stays in the work directory (see --keep).
        self.run_count += 1
        with open(os.path.join(self.args.work, "runs", "%03d-%s.txt" % (
                self.run_count, cmd[3])), "w") as f:
            f.write("%s\n\n%s" % (shlex.join(cmd), out))
        return out

    def wrk(self, server, path, connections, seconds, extra=()):
        cmd = ["wrk", "-t%d" % self.args.wrk_threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", *extra,
               server.url(path)]
        return parse_wrk(self.run(cmd, seconds + 60))

    def h2load(self, server, path, requests, clients=64, threads=4):
        cmd = ["h2load", "--h1", "-t%d" % threads, "-c%d" % clients, "-m16", "-n%d" % requests,
               server.url(path)]
        return parse_h2load(self.run(cmd, 180))

    def curl_download(self, server, path, expect_bytes):
        cmd = ["curl", "-sS", "-o", "/dev/null", "-w",
               "%{http_code} %{size_download} %{speed_download}", server.url(path)]
        out = self.run(cmd, 300).split()
        ok = len(out) >= 3 and out[0] == "200" and int(out[1]) == expect_bytes
        return {"mibps": float(out[2]) / MiB if ok else None,
                "errors": [] if ok else ["curl: " + " ".join(out)]}

    def curl_time(self, server, path):
        cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
               server.url(path)]
        out = self.run(cmd, 30).split()
        return float(out[1]) if len(out) == 2 and out[0] == "200" else None


# ---------------------------------------------------------------------------------------------
# Scenarios


def alternate(bench, servers, rounds, one):
    """Runs one(server) for each round, alternating servers; returns {name: [results]}.

    Each result also gets the server's CPU use over the run, in percent of one CPU, which
    tells a server that is short of work from one that is short of CPU."""
    results = {s.name: [] for s in servers}
    for _ in range(rounds):
        for s in servers:
            pids = s.pids()
            cpu0, t0 = cpu_seconds(pids), time.time()
            r = one(s)
            r["cpu"] = 100 * (cpu_seconds(pids) - cpu0) / max(time.time() - t0, 1e-9)
            results[s.name].append(r)
    return results


def best(runs, key):
    good = [r for r in runs if r.get(key) is not None]
    return max(good, key=lambda r: r[key]) if good else {key: None}


def note_errors(bench, scenario, results):
    bench.notes.append("%s CPU use (%% of one CPU, per round): %s" % (scenario, ", ".join(
        "%s %s" % (name, "/".join("%.0f%%" % r["cpu"] for r in runs))
        for name, runs in results.items())))
    for name, runs in results.items():
        lines = sorted({l for r in runs for l in r.get("errors", [])})
        if lines:
            bench.notes.append("%s %s: %s" % (scenario, name, "; ".join(lines)))


def wrk_scenario(bench, servers, label, path, connections, extra=(), key="rps"):
    a = bench.args
    for s in servers:
        bench.wrk(s, path, connections, a.warmup, extra)
    res = alternate(bench, servers, a.rounds, lambda s: bench.wrk(s, path, connections, a.duration, extra))
    note_errors(bench, label, res)
    return {name: best(runs, key) for name, runs in res.items()}


def scenario_pipeline(bench, servers):
    a = bench.args
    for s in servers:
        bench.h2load(s, "/s100.txt", a.pipeline_n // 4)
    res = alternate(bench, servers, a.rounds, lambda s: bench.h2load(s, "/s100.txt", a.pipeline_n))
    note_errors(bench, "pipeline", res)
    picked = {name: best(runs, "rps") for name, runs in res.items()}
    for name, runs in res.items():
        worst = max((r["max"] for r in runs if r.get("max") is not None), default=None)
        picked[name]["worst_max"] = worst
    # Under full load a slow request may just be queueing; one pipelining connection on an
    # otherwise idle server answers in well under a millisecond, so a stall there is a wait
    # on the network stack (an unflushed tail, a delayed acknowledgement).
    probe = alternate(bench, servers, a.rounds,
                      lambda s: bench.h2load(s, "/s100.txt", a.probe_n, clients=1, threads=1))
    note_errors(bench, "pipeline probe", probe)
    for name, runs in probe.items():
        picked[name]["probe_max"] = max((r["max"] for r in runs if r.get("max") is not None),
                                        default=None)
    return picked


def scenario_g1(bench, servers, size):
    a = bench.args
    for s in servers:
        bench.curl_download(s, "/g1.bin", size)  # warms the page cache and the server

    def one(s):
        for p in s.pids():
            reset_peak(p)
        sampler = RssSampler(s.pids())
        sampler.start()
        r = bench.curl_download(s, "/g1.bin", size)
        r["rss_peak"] = sampler.stop()
        r["hwm"] = s.hwm_kib()
        return r

    res = alternate(bench, servers, a.g1_rounds, one)
    note_errors(bench, "g1", res)
    picked = {}
    for name, runs in res.items():
        picked[name] = dict(best(runs, "mibps"))
        # Memory is reported conservatively: the highest peak of any round.
        picked[name]["rss_peak"] = max(r["rss_peak"] for r in runs)
        picked[name]["hwm"] = max(r["hwm"] for r in runs)
    return picked


def scenario_idle(bench, servers, count):
    a = bench.args

    def one(s):
        base = s.rss_kib()
        cmd = ["taskset", "-c", bench.load_cpus, a.idle_client, str(s.port), str(count),
               "/k1.txt", "200", "90", "300"]
        bench.record(cmd)
        client = bench.started.add(subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True))
        ready = client.stdout.readline().strip()
        extra = []
        line = client.stdout.readline().strip() if "failed=0" not in ready else ""
        if line:
            extra.append(line)
        # Let the server finish its own bookkeeping for the last connections.
        time.sleep(1.0)
        rss, pss = s.rss_kib(), s.pss_kib()
        times = [bench.curl_time(s, "/k1.txt") for _ in range(5)]
        client.send_signal(signal.SIGTERM)
        end, _ = client.communicate(timeout=30)
        good = [t for t in times if t is not None]
        errors = []
        if "failed=0" not in ready or "dropped=0" not in end:
            errors.append("idle client: %s %s %s" % (ready, " ".join(extra), end.strip()))
        if len(good) != len(times):
            errors.append("%d of %d fresh requests failed" % (len(times) - len(good), len(times)))
        # Give the server a moment to tear the connections down before the next round.
        time.sleep(2.0)
        return {"rss": rss, "pss": pss, "base": base, "ready": ready,
                "latency": statistics.median(good) if good else None,
                "latency_max": max(good) if good else None, "errors": errors}

    res = alternate(bench, servers, a.rounds, one)
    note_errors(bench, "idle-10k", res)
    picked = {}
    for name, runs in res.items():
        worst = max(runs, key=lambda r: r["rss"])
        picked[name] = dict(worst)
        lat = [r["latency"] for r in runs if r["latency"] is not None]
        picked[name]["latency"] = min(lat) if lat else None
        bench.notes.append("idle-10k %s: RSS before -> with %d idle, per round: %s; client: %s" % (
            name, count, ", ".join(
                "%s -> %s (%+.1f KiB each, PSS %s)" % (kib(r["base"]), kib(r["rss"]),
                                                       (r["rss"] - r["base"]) / count, kib(r["pss"]))
                for r in runs), "; ".join(r["ready"] for r in runs)))
    return picked


# ---------------------------------------------------------------------------------------------
# Table


def kib(v):
    return "-" if v is None else "%.1f MiB" % (v / 1024)


def fmt_rps(v):
    return "-" if v is None else "%.0f" % v


def fmt_time(v):
    if v is None:
        return "-"
    return "%.0f us" % (v * 1e6) if v < 1e-3 else "%.2f ms" % (v * 1e3)


def fmt_mib(v):
    return "-" if v is None else "%.0f MiB/s" % v


def ratio(t, n):
    return None if t is None or n in (None, 0) else t / n


def verdict(ok):
    return "-" if ok is None else ("yes" if ok else "NO")


def row(rows, scenario, figure, t, n, fmt, goal="", check=None):
    r = ratio(t, n)
    rows.append((scenario, figure, fmt(t), fmt(n), "-" if r is None else "%.2fx" % r, goal or "-",
                 verdict(None if check is None or r is None else check(r, t, n))))


def print_table(rows, names):
    head = ("scenario", "figure", names[0], names[1], "%s/%s" % tuple(names), "goal", "met")
    widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
    line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, head))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join("%-*s" % (w, c) for w, c in zip(widths, r)))


# ---------------------------------------------------------------------------------------------


def cpu_busy(seconds=1.0):
    """Per-CPU busy fraction over a short look at /proc/stat: {cpu: fraction}."""
    def sample():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                m = re.match(r"cpu(\d+) (.*)", line)
                if m:
                    v = [int(x) for x in m.group(2).split()]
                    idle = v[3] + v[4]
                    out[int(m.group(1))] = (sum(v[:8]), idle)
        return out
    a = sample()
    time.sleep(seconds)
    b = sample()
    return {c: 1 - (b[c][1] - a[c][1]) / max(b[c][0] - a[c][0], 1) for c in a if c in b}


def cpu_split(spec_server, spec_load, busy):
    allowed = sorted(os.sched_getaffinity(0))
    # The servers get the two quietest CPUs (on an idle machine the two lowest-numbered), so
    # that someone else's pinned work does not land in one server's column.
    quiet = sorted(allowed, key=lambda c: (round(busy.get(c, 0), 1), c))
    server_list = sorted(quiet[:2])
    server = spec_server or ",".join(str(c) for c in server_list)
    if spec_load:
        load, shared = spec_load, False
    elif len(allowed) > 2:
        load, shared = ",".join(str(c) for c in allowed if c not in server_list), False
    else:
        load, shared = server, True
    return allowed, server, load, shared


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, max(target, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(target, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def widen_ports(need):
    path = "/proc/sys/net/ipv4/ip_local_port_range"
    with open(path) as f:
        low, high = (int(x) for x in f.read().split())
    if high - low + 1 >= need:
        return "%d-%d (left as is)" % (low, high), None
    try:
        with open(path, "w") as f:
            f.write("1024 65535")
        return "1024-65535 (widened from %d-%d, restored at exit)" % (low, high), "%d %d" % (low, high)
    except OSError:
        return "%d-%d (could not widen)" % (low, high), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--calibrate", action="store_true",
                    help="measure nginx against a second nginx, to see the harness's noise")
    ap.add_argument("--troupe", required=True)
    ap.add_argument("--nginx", default="/usr/sbin/nginx")
    ap.add_argument("--idle-client", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cache", default="/tmp/troupe-bench-tree")
    ap.add_argument("--server-cpus", default="")
    ap.add_argument("--load-cpus", default="")
    ap.add_argument("--only", default="", help="comma-separated scenario names")
    ap.add_argument("--troupe-stdout", choices=("file", "null"), default="file",
                    help="where troupe's one line per request goes")
    ap.add_argument("--tls", action="store_true",
                    help="both servers over HTTPS with one certificate: small-ka, small-c1000, "
                    "close (a full handshake per request) and m10")
    a = ap.parse_args()
    # Handshakes cost the client about what they cost the server; more load threads keep wrk
    # from being what is measured.
    a.wrk_threads = 8 if a.tls else 4
    if a.tls:
        global CLIENT_TLS
        a.cert, a.key = make_certificate(a.work)
        CLIENT_TLS = ssl.create_default_context()
        CLIENT_TLS.check_hostname = False
        CLIENT_TLS.verify_mode = ssl.CERT_NONE
    if a.quick:
        a.duration, a.warmup, a.rounds, a.pipeline_n, a.probe_n = 3, 1, 1, 500_000, 20_000
        a.g1_rounds = 1
    else:
        a.duration, a.warmup, a.rounds, a.pipeline_n, a.probe_n = 10, 3, 2, 2_000_000, 50_000
        # One download takes well under a second, so a single one is at the mercy of any
        # hiccup; five alternating rounds cost little.
        a.g1_rounds = 5
    g1_bytes = 1024 * MiB
    only = set(filter(None, a.only.split(",")))
    if a.tls and not only:
        only = {"small-ka", "small-c1000", "close", "m10"}
    # Goals over TLS, where the handshake and the ciphers cost both servers alike.
    goals = {"small-ka": 1.1, "small-c1000": None, "close": 1.0, "m10": 0.9} if a.tls else {
        "small-ka": 1.3, "small-c1000": 1.3, "close": 1.1, "m10": 0.95}

    def goal(name):
        g = goals[name]
        return (">= %gx" % g, lambda r, t, n: r >= g) if g else ("", None)

    busy = cpu_busy()
    allowed, server_cpus, load_cpus, shared = cpu_split(a.server_cpus, a.load_cpus, busy)
    nofile = raise_nofile(65536)
    idle_count = 10000 if nofile >= 10300 else max(100, nofile - 300)
    ports_note, restore_ports = widen_ports(idle_count + 4000)

    tree = build_tree(a.cache, g1_bytes)
    started = Started(os.path.join(a.work, "pids"))
    bench = Bench(a, load_cpus)
    bench.started = started
    try:
        if a.calibrate:
            first, _ = start_nginx(a, started, a.work, tree, server_cpus, nofile, "nginx-a")
        else:
            first = start_troupe(a, started, a.work, tree, server_cpus)
        second, conf = start_nginx(a, started, a.work, tree, server_cpus, nofile)
        with open(os.path.join(tree, "k1.txt"), "rb") as f:
            k1 = f.read()
        for s in (first, second):
            if not wait_answering(s.port, s.proc):
                sys.exit("%s did not answer on port %d (see %s)" % (s.name, s.port, a.work))
            # A fast server that sends the wrong bytes measures nothing.
            for path, want in (("/k1.txt", k1), ("/dir1000/", None)):
                got = fetch(s.port, path)
                if not got or " 200" not in got[0] or (want is not None and got[1] != want):
                    sys.exit("%s answered %s wrongly: %s" % (s.name, path, got and got[0]))
        servers = [first, second]
        names = [s.name for s in servers]
        bench.ports = {s.port: s.name for s in servers}
        print("CPUs allowed: %s; servers on %s; load generators on %s%s" % (
            ",".join(map(str, allowed)), server_cpus, load_cpus,
            " (shared with the servers: no spare CPUs)" if shared else ""), flush=True)
        print("open-file limit %d; local ports %s" % (nofile, ports_note), flush=True)
        loaded = {c: f for c, f in busy.items() if c in allowed and f > 0.1}
        if loaded:
            print("WARNING: the machine is not quiet before the run (busy: %s); figures will be "
                  "noisy" % ", ".join("CPU %d %.0f%%" % (c, 100 * f) for c, f in sorted(loaded.items())),
                  flush=True)
        if a.calibrate:
            print("CALIBRATION RUN: both columns are nginx; ratios show the harness's noise.")

        rows = []
        want = lambda n: not only or n in only
        t0 = time.time()

        def progress(name):
            print("[%5.0fs] %s ..." % (time.time() - t0, name), flush=True)

        if want("small-ka"):
            progress("small-ka")
            b = wrk_scenario(bench, servers, "small-ka", "/k1.txt", 64)
            row(rows, "small-ka", "req/s", b[names[0]]["rps"], b[names[1]]["rps"], fmt_rps,
                *goal("small-ka"))
            row(rows, "", "p99", b[names[0]]["p99"], b[names[1]]["p99"], fmt_time)
        if want("small-ka-web") and not a.calibrate:
            progress("small-ka-web")
            # The small-ka load against troupe --web on the same CPUs, alternating with the
            # default troupe and nginx in the same rounds, so the goal (against the default
            # troupe) compares figures taken side by side.
            web = start_troupe(a, started, a.work, tree, server_cpus, ("--web",), "troupe-web")
            got = fetch(web.port, "/k1.txt") if wait_answering(web.port, web.proc) else None
            if not got or " 200" not in got[0] or got[1] != k1:
                sys.exit("troupe --web answered /k1.txt wrongly: %s" % (got and got[0]))
            bench.ports[web.port] = web.name
            b = wrk_scenario(bench, [first, web, second], "small-ka-web", "/k1.txt", 64)
            t, d = b[web.name]["rps"], b[names[0]]["rps"]
            row(rows, "small-ka-web", "req/s", t, b[names[1]]["rps"], fmt_rps,
                "%s >= 0.9x %s" % (web.name, names[0]),
                (lambda r, t, n: t >= 0.9 * d) if d else None)
            row(rows, "", "p99", b[web.name]["p99"], b[names[1]]["p99"], fmt_time)
            if t and d:
                bench.notes.append("small-ka-web: troupe --web %s req/s, default troupe %s req/s "
                                   "in the same rounds: %.2fx" % (fmt_rps(t), fmt_rps(d), t / d))
            bench.notes.append("small-ka-web server: " + web.command)
            web.proc.terminate()
            web.proc.wait()
        if want("small-c1000"):
            progress("small-c1000")
            b = wrk_scenario(bench, servers, "small-c1000", "/k1.txt", 1000)
            row(rows, "small-c1000", "req/s", b[names[0]]["rps"], b[names[1]]["rps"], fmt_rps,
                *goal("small-c1000"))
            row(rows, "", "p99", b[names[0]]["p99"], b[names[1]]["p99"], fmt_time)
        if want("pipeline"):
            progress("pipeline")
            b = scenario_pipeline(bench, servers)
            row(rows, "pipeline", "req/s", b[names[0]]["rps"], b[names[1]]["rps"], fmt_rps,
                ">= 1.5x", lambda r, t, n: r >= 1.5)
            row(rows, "", "max latency", b[names[0]]["worst_max"], b[names[1]]["worst_max"],
                fmt_time)
            row(rows, "", "max, 1 conn", b[names[0]]["probe_max"], b[names[1]]["probe_max"],
                fmt_time, "no 40 ms waits", lambda r, t, n: t < 0.040)
        if want("close"):
            progress("close")
            b = wrk_scenario(bench, servers, "close", "/k1.txt", 64,
                                ("-H", "Connection: close"))
            row(rows, "close", "req/s", b[names[0]]["rps"], b[names[1]]["rps"], fmt_rps,
                *goal("close"))
        if want("listing"):
            progress("listing")
            b = wrk_scenario(bench, servers, "listing", "/dir1000/", 64)
            row(rows, "listing", "req/s", b[names[0]]["rps"], b[names[1]]["rps"], fmt_rps,
                ">= 2x", lambda r, t, n: r >= 2)
        if want("m10"):
            progress("m10")
            b = wrk_scenario(bench, servers, "m10", "/m10.bin", 16, key="mibps")
            row(rows, "m10", "transfer", b[names[0]]["mibps"], b[names[1]]["mibps"], fmt_mib,
                *goal("m10"))
        if want("g1"):
            progress("g1")
            b = scenario_g1(bench, servers, g1_bytes)
            row(rows, "g1", "transfer", b[names[0]]["mibps"], b[names[1]]["mibps"], fmt_mib,
                ">= 0.95x", lambda r, t, n: r >= 0.95)
            row(rows, "", "peak RSS", b[names[0]]["rss_peak"], b[names[1]]["rss_peak"], kib,
                "%s < 16 MiB" % names[0], lambda r, t, n: t < 16 * 1024)
            for n in names:
                bench.notes.append("g1 %s: sampled peak RSS %s, VmHWM (summed) %s" % (
                    n, kib(b[n]["rss_peak"]), kib(b[n]["hwm"])))
        if want("idle-10k"):
            progress("idle-10k")
            b = scenario_idle(bench, servers, idle_count)
            label = "idle-10k" if idle_count == 10000 else "idle-%d" % idle_count
            row(rows, label, "RSS", b[names[0]]["rss"], b[names[1]]["rss"], kib,
                "<= 0.7x", lambda r, t, n: r <= 0.7)
            row(rows, "", "fresh request", b[names[0]]["latency"], b[names[1]]["latency"],
                fmt_time)
        progress("done")

        for s in servers:
            if s.proc.poll() is not None:
                bench.notes.append("%s exited during the run (code %s)" % (s.name, s.proc.returncode))
        err_log = os.path.join(a.work, "nginx", "error.log")
        if os.path.exists(err_log):
            with open(err_log) as f:
                bad = [l.strip() for l in f if re.search(r"\[(error|crit|alert|emerg)\]", l)]
            if bad:
                bench.notes.append("nginx error.log: %d error lines, first: %s" % (len(bad), bad[0]))
        troupe_err = os.path.join(a.work, "troupe.err")
        if os.path.exists(troupe_err) and os.path.getsize(troupe_err):
            with open(troupe_err, errors="replace") as f:
                bench.notes.append("troupe stderr: " + f.read(300).strip())

        print()
        mode = "quick: %ds runs, %ds warm-up, 1 round" % (a.duration, a.warmup) if a.quick else \
            "full: %ds runs after %ds warm-up, best of %d alternating rounds" % (
                a.duration, a.warmup, a.rounds)
        print("%s vs %s (%s%s)" % (names[0], names[1], mode,
                                   "; HTTPS, one self-signed P-256 certificate" if a.tls else ""))
        print_table(rows, names)
        print()
        legend = (
            "Figures: req/s and MiB/s are the best round (higher is better; g1: best of %d "
            "downloads); latency and RSS belong to that round, except pipeline max latency and "
            "RSS, which are the worst round. RSS sums master and workers for nginx. Neither "
            "server caches files (nginx: open_file_cache off). Logging: %s: %s; %s: %s. nginx "
            "sets up its worker_connections slots (%d per worker) at start, so they are part of "
            "its RSS from the first request on." % (
                a.g1_rounds, servers[0].name, servers[0].log_note, servers[1].name,
                servers[1].log_note, nginx_connections(nofile)))
        print(textwrap.fill(legend, 92))
        print()
        print("Notes:")
        for n in bench.notes or ["none"]:
            print("  " + n)
        print()
        print("Servers:")
        for s in servers:
            print("  %s (port %d): %s" % (s.name, s.port, s.command))
        print("Load (pinned with taskset to %s):" % load_cpus)
        for c in bench.commands:
            print("  " + c)
        print()
        print("nginx configuration (%s):" % os.path.join(a.work, "nginx", "nginx.conf"))
        for l in conf.splitlines():
            print("  " + l)
    finally:
        started.end_all()
        if restore_ports:
            with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
                f.write(restore_ports)


def on_signal(sig, frame):
    # Turns a stop request into an exception, so the finally block ends every started process.
    raise SystemExit(128 + sig)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
