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

    def end(self, proc):
        """Ends one process this run started, by its pid, and waits for it."""
        if proc.poll() is None:
            try:
                proc.terminate()
            except ProcessLookupError:
                pass
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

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


# With --tls every server speaks HTTPS only; the harness's own requests then go through this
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
    def __init__(self, name, port, proc, command, log_note, config_path=None, config=None,
                 error_log=None):
        self.name = name
        self.port = port
        self.proc = proc
        self.command = command
        self.log_note = log_note
        self.config_path = config_path
        self.config = config
        self.error_log = error_log
        self.scheme = "https" if CLIENT_TLS else "http"

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def pids(self):
        # For a master/worker server the figure is the sum over the master and its workers.
        return [self.proc.pid] + children_of(self.proc.pid)

    def rss_kib(self):
        return sum(status_kib(p, "VmRSS") for p in self.pids())

    def hwm_kib(self):
        return sum(status_kib(p, "VmHWM") for p in self.pids())

    def pss_kib(self):
        return sum(pss_kib(p) for p in self.pids())


class Context:
    """What every server start needs: the options, the record of started processes, the run's
    work directory, the served tree and the open-file limit."""

    def __init__(self, args, started, work, tree, nofile):
        self.args = args
        self.started = started
        self.work = work
        self.tree = tree
        self.nofile = nofile


def server_dir(ctx, name, threads):
    path = os.path.join(ctx.work, "%s-t%d" % (name, threads))
    os.makedirs(path, exist_ok=True)
    return path


def start_troupe(ctx, name, cpus, threads, extra=()):
    port = free_port()
    prefix = server_dir(ctx, name, threads)
    # With --tls every server offers h2 by ALPN too, as nginx and h2o do with theirs on; the
    # HTTP/1.1 loads do not ask for it.
    tls = ["--tls", ctx.args.cert, ctx.args.key, "--http2"] if ctx.args.tls else []
    cmd = ["taskset", "-c", cpus, ctx.args.troupe, "--threads", str(threads), *tls, *extra,
           str(port), "0"]
    err = open(os.path.join(prefix, "stderr"), "wb")
    if ctx.args.troupe_stdout == "null":
        out, target, note = subprocess.DEVNULL, "/dev/null", "stdout to /dev/null"
    else:
        target = os.path.join(prefix, "requests.log")
        out, note = open(target, "wb"), "stdout (one line per request) to a file"
    proc = ctx.started.add(subprocess.Popen(cmd, cwd=ctx.tree, stdout=out, stderr=err))
    shown = "cd %s && %s > %s" % (ctx.tree, shlex.join(cmd), target)
    return Server(name, port, proc, shown, note, error_log=os.path.join(prefix, "stderr"))


NGINX_CONF = """\
# Generated by bench/compare.py for one run.
daemon off;
master_process on;
{user}worker_processes {workers};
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


# With --tls: the same certificate and protocols as troupe's --tls; every server keeps the
# library's default ciphers and session tickets.
NGINX_TLS = """
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_tickets on;"""
H2O_TLS = """  ssl:
    certificate-file: {cert}
    key-file: {key}
    minimum-version: TLSv1.2
"""


def make_certificate(work):
    """A throwaway self-signed EC certificate for the run; returns (cert, key) paths."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key,
                    "-out", cert], check=True, capture_output=True)
    return cert, key


def peer_connections(nofile):
    # Enough for the 10,000 idle connections on one worker, should all land on it.
    return min(12288, nofile - 100)


def cpu_mask(cpu):
    return "1" + "0" * cpu


def start_nginx(ctx, name, cpus, threads):
    port = free_port()
    prefix = server_dir(ctx, name, threads)
    server_cpus = [int(c) for c in cpus.split(",")]
    conf = NGINX_CONF.format(
        user="user root;\n" if os.geteuid() == 0 else "",
        workers=threads,
        affinity=" ".join(cpu_mask(c) for c in (server_cpus * threads)[:threads]),
        nofile=ctx.nofile,
        connections=peer_connections(ctx.nofile),
        prefix=prefix,
        port=port,
        root=ctx.tree,
        # nginx 1.22 (Debian 12) turns HTTP/2 on in the listen line; later ones say "http2 on".
        ssl=" ssl http2" if ctx.args.tls else "",
        tls=NGINX_TLS.format(cert=ctx.args.cert, key=ctx.args.key) if ctx.args.tls else "",
    )
    conf_path = os.path.join(prefix, "nginx.conf")
    with open(conf_path, "w") as f:
        f.write(conf)
    cmd = ["taskset", "-c", cpus, ctx.args.nginx, "-p", prefix, "-e", prefix + "/error.log",
           "-c", conf_path]
    out = open(os.path.join(prefix, "stdout"), "wb")
    proc = ctx.started.add(subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT))
    return Server(name, port, proc, shlex.join(cmd), "access_log to a file, buffer=64k",
                  conf_path, conf, os.path.join(prefix, "error.log"))


# h2o has no setting for buffering its access log: each request's line is one write(2) to
# the file, which is its own cost. Its open-file cache has no setting either (it keeps a
# small cache of open files across requests; troupe and nginx open each file anew), and its
# directory listing takes no status of the entries.
H2O_CONF = """\
# Generated by bench/compare.py for one run.
{user}num-threads: {threads}
max-connections: {connections}
pid-file: {prefix}/h2o.pid
error-log: {prefix}/error.log
access-log: {prefix}/access.log
http1-request-timeout: 75
listen:
  host: 127.0.0.1
  port: {port}
{ssl}hosts:
  default:
    paths:
      /:
        file.dir: {root}
        file.dirlisting: ON
"""


def start_h2o(ctx, name, cpus, threads):
    port = free_port()
    prefix = server_dir(ctx, name, threads)
    conf = H2O_CONF.format(
        # Started as root without a user, h2o would switch to nobody.
        user="user: root\n" if os.geteuid() == 0 else "",
        threads=threads,
        connections=peer_connections(ctx.nofile),
        prefix=prefix,
        port=port,
        root=ctx.tree,
        ssl=H2O_TLS.format(cert=ctx.args.cert, key=ctx.args.key) if ctx.args.tls else "",
    )
    conf_path = os.path.join(prefix, "h2o.conf")
    with open(conf_path, "w") as f:
        f.write(conf)
    cmd = ["taskset", "-c", cpus, ctx.args.h2o, "-m", "worker", "-c", conf_path]
    out = open(os.path.join(prefix, "stdout"), "wb")
    proc = ctx.started.add(subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT))
    return Server(name, port, proc, shlex.join(cmd), "access-log to a file, one write per "
                  "request (h2o has no log buffer)", conf_path, conf,
                  os.path.join(prefix, "error.log"))


# Which program a server name runs: "nginx-a" (the calibration's second nginx) is an nginx.
STARTERS = {"troupe": start_troupe, "nginx": start_nginx, "h2o": start_h2o}


def start_servers(ctx, names, cpus, threads, k1):
    """Starts each named server on the CPUs with that many workers and checks that it answers
    with the right bytes; a fast server that sends the wrong bytes measures nothing."""
    servers = [STARTERS[n.split("-")[0]](ctx, n, cpus, threads) for n in names]
    for s in servers:
        if not wait_answering(s.port, s.proc):
            sys.exit("%s did not answer on port %d (see %s)" % (s.name, s.port, ctx.work))
        for path, want in (("/k1.txt", k1), ("/dir1000/", None)):
            got = fetch(s.port, path)
            if not got or " 200" not in got[0] or (want is not None and got[1] != want):
                sys.exit("%s answered %s wrongly: %s" % (s.name, path, got and got[0]))
    return servers


def stop_servers(ctx, servers):
    for s in servers:
        ctx.started.end(s.proc)


def error_lines(server):
    """The first of the lines a server logged as errors, for the notes."""
    if not server.error_log or not os.path.exists(server.error_log):
        return None
    with open(server.error_log, errors="replace") as f:
        text = f.read()
    if server.name == "troupe":
        return text[:300].strip() or None
    bad = [l.strip() for l in text.splitlines()
           if re.search(r"\[(error|crit|alert|emerg)\]|\[ERROR\]|failed", l)]
    return "%d error lines, first: %s" % (len(bad), bad[0]) if bad else None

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
    r["requests"] = int(m.group(1)) if m else None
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
            r["cpu_s"] = cpu_seconds(pids) - cpu0
            r["cpu"] = 100 * r["cpu_s"] / max(time.time() - t0, 1e-9)
            if r.get("requests"):
                r["cpu_us"] = 1e6 * r["cpu_s"] / r["requests"]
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
    picked = {name: dict(best(runs, key)) for name, runs in res.items()}
    for name, runs in res.items():
        # Interference from others on the machine only adds to a server's CPU time, so the
        # least of the rounds is the steadiest figure.
        costs = [r["cpu_us"] for r in runs if r.get("cpu_us") is not None]
        picked[name]["cpu_us"] = min(costs) if costs else None
    return picked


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


def fmt_us(v):
    return "-" if v is None else "%.1f us" % v


def fmt_x(v):
    return "-" if v is None else "%.2fx" % v


def ratio(t, n):
    return None if t is None or n in (None, 0) else t / n


class Goal:
    """A goal's text and its test, given the row's figures (first server first) and the
    first server's ratio to each peer, by peer name. The test answers None when nothing in
    the row can judge it (a peer not run, a figure missing)."""

    def __init__(self, text, check):
        self.text = text
        self.check = check


def against(op, **peers):
    """The first server's figure at least (">=") or at most ("<=") these multiples of the
    named peers' figures; peers left out of the run are not judged."""
    text = ", ".join("%s %sx %s" % (op, m, p) for p, m in peers.items())

    def check(values, ratios):
        seen = [(ratios[p], m) for p, m in peers.items() if ratios.get(p) is not None]
        if not seen:
            return None
        return all(r >= m if op == ">=" else r <= m for r, m in seen)
    return Goal(text, check)


def own(text, test):
    """A goal on the first server's own figure."""
    return Goal(text, lambda values, ratios: None if values[0] is None else test(values[0]))


def both(*goals):
    def check(values, ratios):
        verdicts = [g.check(values, ratios) for g in goals]
        return None if None in verdicts else all(verdicts)
    return Goal("; ".join(g.text for g in goals), check)


class Table:
    """Rows of one figure per server, the first server's ratio to each of the others, and the
    goal with its verdict."""

    def __init__(self, names):
        self.names = names
        self.rows = []

    def add(self, scenario, figure, by_name, fmt, goal=None):
        values = [by_name.get(n) for n in self.names]
        ratios = {n: ratio(values[0], v) for n, v in zip(self.names[1:], values[1:])}
        verdict = None if goal is None else goal.check(values, ratios)
        self.rows.append([scenario, figure] + [fmt(v) for v in values] +
                         [fmt_x(ratios[n]) for n in self.names[1:]] +
                         [goal.text if goal else "-",
                          "-" if verdict is None else ("yes" if verdict else "NO")])

    def print(self):
        head = ["scenario", "figure"] + self.names + \
            ["%s/%s" % (self.names[0], n) for n in self.names[1:]] + ["goal", "met"]
        widths = [max(len(str(x[i])) for x in self.rows + [head]) for i in range(len(head))]
        line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, head)).rstrip()
        print(line)
        print("-" * len(line))
        for r in self.rows:
            print("  ".join("%-*s" % (w, c) for w, c in zip(widths, r)).rstrip())


def values(results, key):
    return {name: r.get(key) for name, r in results.items()}


# ---------------------------------------------------------------------------------------------
# The scenarios of the main table, in the order they run. Each one measures every server and
# adds its rows; a new scenario is one more function here.

SCENARIOS = []


def scenario(name):
    def register(fn):
        SCENARIOS.append((name, fn))
        return fn
    return register


def keep_alive_rows(bench, servers, table, label, path, connections, goal, cpu_goal=None,
                    extra=()):
    b = wrk_scenario(bench, servers, label, path, connections, extra)
    table.add(label, "req/s", values(b, "rps"), fmt_rps, goal)
    if not extra:
        table.add("", "p99", values(b, "p99"), fmt_time)
    table.add("", "CPU/request", values(b, "cpu_us"), fmt_us,
              own("%s <= %d us" % (table.names[0], cpu_goal), lambda t: t <= cpu_goal)
              if cpu_goal else None)


@scenario("small-ka")
def run_small_ka(bench, servers, table):
    if bench.args.tls:
        keep_alive_rows(bench, servers, table, "small-ka", "/k1.txt", 64, against(">=", nginx=1.1))
        return
    keep_alive_rows(bench, servers, table, "small-ka", "/k1.txt", 64,
                    against(">=", nginx=1.3, h2o=0.9), cpu_goal=16)


@scenario("small-ka-web")
def run_small_ka_web(bench, servers, table):
    # The small-ka load against troupe --web on the same CPUs, alternating with the default
    # troupe and the peers in the same rounds, so the goal (against the default troupe)
    # compares figures taken side by side.
    if bench.args.calibrate:
        return
    ctx = bench.ctx
    web = start_troupe(ctx, "troupe-web", bench.server_cpus, 2, ("--web",))
    got = fetch(web.port, "/k1.txt") if wait_answering(web.port, web.proc) else None
    if not got or " 200" not in got[0] or got[1] != bench.k1:
        sys.exit("troupe --web answered /k1.txt wrongly: %s" % (got and got[0]))
    bench.ports[web.port] = web.name
    default = servers[0].name
    b = wrk_scenario(bench, [servers[0], web] + servers[1:], "small-ka-web", "/k1.txt", 64)
    d, t = b[default]["rps"], b[web.name]["rps"]
    shown = values(b, "rps")
    shown[default] = t
    # With its files kept open, the web mode is held to the peers, which keep theirs.
    table.add("small-ka-web", "req/s", shown, fmt_rps, against(">=", nginx=1.5, h2o=1.0))
    table.add("", "CPU/request", dict(values(b, "cpu_us"), **{default: b[web.name]["cpu_us"]}),
              fmt_us)
    if t and d:
        bench.notes.append("small-ka-web: troupe --web %s req/s, default troupe %s req/s in the "
                           "same rounds: %.2fx" % (fmt_rps(t), fmt_rps(d), t / d))
    bench.notes.append("small-ka-web server: " + web.command)
    stop_servers(ctx, [web])


@scenario("small-c1000")
def run_small_c1000(bench, servers, table):
    keep_alive_rows(bench, servers, table, "small-c1000", "/k1.txt", 1000,
                    None if bench.args.tls else against(">=", nginx=1.3, h2o=0.9))


@scenario("pipeline")
def run_pipeline(bench, servers, table):
    b = scenario_pipeline(bench, servers)
    table.add("pipeline", "req/s", values(b, "rps"), fmt_rps, against(">=", h2o=0.9))
    table.add("", "max latency", values(b, "worst_max"), fmt_time)
    table.add("", "max, 1 conn", values(b, "probe_max"), fmt_time,
              own("no 40 ms waits", lambda t: t < 0.040))


@scenario("close")
def run_close(bench, servers, table):
    if bench.args.tls:
        # wrk makes every connection with a full handshake: it offers no session to resume.
        keep_alive_rows(bench, servers, table, "close", "/k1.txt", 64, against(">=", nginx=1.0),
                        extra=("-H", "Connection: close"))
        return
    keep_alive_rows(bench, servers, table, "close", "/k1.txt", 64,
                    against(">=", nginx=1.1, h2o=0.9), cpu_goal=35,
                    extra=("-H", "Connection: close"))


@scenario("listing")
def run_listing(bench, servers, table):
    b = wrk_scenario(bench, servers, "listing", "/dir1000/", 64)
    table.add("listing", "req/s", values(b, "rps"), fmt_rps, against(">=", nginx=1.3))


@scenario("m10")
def run_m10(bench, servers, table):
    b = wrk_scenario(bench, servers, "m10", "/m10.bin", 16, key="mibps")
    table.add("m10", "transfer", values(b, "mibps"), fmt_mib,
              against(">=", nginx=0.9 if bench.args.tls else 1.2))


def h2_scenario(bench, servers, label, path, clients, streams):
    """h2load over h2 (ALPN) for the run's duration: `clients` connections of `streams`
    concurrent streams each."""
    a = bench.args

    def one(s, seconds=a.duration):
        cmd = ["h2load", "-t4", "-c%d" % clients, "-m%d" % streams, "-D%d" % seconds,
               "--warm-up-time=1", s.url(path)]
        out = bench.run(cmd, seconds + 120)
        r = parse_h2load(out)
        if "Application protocol: h2" not in out:
            r["errors"].append("the connections did not speak h2")
        return r

    for s in servers:
        one(s, a.warmup)
    res = alternate(bench, servers, a.rounds, one)
    note_errors(bench, label, res)
    picked = {name: dict(best(runs, "rps")) for name, runs in res.items()}
    for name, runs in res.items():
        costs = [r["cpu_us"] for r in runs if r.get("cpu_us") is not None]
        picked[name]["cpu_us"] = min(costs) if costs else None
    return picked


@scenario("h2-small")
def run_h2_small(bench, servers, table):
    if not bench.args.tls:
        return
    b = h2_scenario(bench, servers, "h2-small", "/k1.txt", 64, 10)
    table.add("h2-small", "req/s", values(b, "rps"), fmt_rps, against(">=", nginx=1.2, h2o=1.0))
    table.add("", "CPU/request", values(b, "cpu_us"), fmt_us, against("<=", h2o=1.0))


@scenario("h2-m10")
def run_h2_m10(bench, servers, table):
    if not bench.args.tls:
        return
    b = h2_scenario(bench, servers, "h2-m10", "/m10.bin", 16, 1)
    for r in b.values():
        r["mibps"] = None if r.get("rps") is None else r["rps"] * 10
    table.add("h2-m10", "transfer", values(b, "mibps"), fmt_mib, against(">=", nginx=1.0))
    table.add("", "CPU/request", values(b, "cpu_us"), fmt_us)


@scenario("g1")
def run_g1(bench, servers, table):
    b = scenario_g1(bench, servers, bench.g1_bytes)
    first = table.names[0]
    table.add("g1", "transfer", values(b, "mibps"), fmt_mib, against(">=", nginx=1.2))
    table.add("", "peak RSS", values(b, "rss_peak"), kib,
              own("%s < 16 MiB" % first, lambda t: t < 16 * 1024))
    for n in table.names:
        bench.notes.append("g1 %s: sampled peak RSS %s, VmHWM (summed) %s" % (
            n, kib(b[n]["rss_peak"]), kib(b[n]["hwm"])))


@scenario("idle-10k")
def run_idle(bench, servers, table):
    b = scenario_idle(bench, servers, bench.idle_count)
    label = "idle-10k" if bench.idle_count == 10000 else "idle-%d" % bench.idle_count
    table.add(label, "RSS", values(b, "rss"), kib, against("<=", h2o=0.9))
    table.add("", "fresh request", values(b, "latency"), fmt_time)


# ---------------------------------------------------------------------------------------------
# System calls per request


def perf_counts_syscalls():
    try:
        p = subprocess.run(["perf", "stat", "-x,", "-e", "syscalls:sys_enter_getpid", "--",
                            "true"], capture_output=True, text=True, timeout=30)
        return p.returncode == 0 and "not supported" not in p.stderr
    except (OSError, subprocess.TimeoutExpired):
        return False


# The calls counted one by one. Every tracepoint perf enables costs it a pause at start and
# stop, so it counts these by name and all calls together (raw_syscalls), and the rest shows
# as "other".
WATCHED_CALLS = (
    "accept", "accept4", "brk", "clock_gettime", "clock_nanosleep", "close", "dup", "dup3",
    "epoll_ctl", "epoll_pwait", "epoll_wait", "eventfd2", "fcntl", "fstat", "futex",
    "getdents64", "getpeername", "getrandom", "getsockname", "getsockopt", "io_uring_enter",
    "ioctl", "lseek", "madvise", "mmap", "mprotect", "munmap", "nanosleep", "newfstatat",
    "openat", "pipe2", "poll", "ppoll", "pread64", "read", "readv", "recvfrom", "recvmsg",
    "rt_sigprocmask", "sched_yield", "sendfile64", "sendmsg", "sendto", "setsockopt",
    "shutdown", "socket", "splice", "statx", "timerfd_settime", "write", "writev",
)


def status_kib_field(pid, task, key):
    """A number from /proc/PID/task/TASK/status, or None."""
    try:
        with open("/proc/%d/task/%s/status" % (pid, task)) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def watched_events():
    for base in ("/sys/kernel/tracing", "/sys/kernel/debug/tracing"):
        path = os.path.join(base, "events", "syscalls")
        if os.path.isdir(path):
            have = set(os.listdir(path))
            return ["syscalls:sys_enter_" + c for c in WATCHED_CALLS if "sys_enter_" + c in have]
    return []


class SyscallCounter:
    """Counts the system calls of a server's processes, every thread, while attached: with
    perf's syscall tracepoints where the kernel has them (cheap enough to count at full
    speed), else with strace -c (which slows the server down, but counts the same calls)."""

    def __init__(self, bench, tool):
        self.bench = bench
        self.tool = tool
        self.proc = None

    def start(self, server, out):
        pids = server.pids()
        if self.tool == "perf":
            cmd = ["perf", "stat", "-x,", "-o", out, "-e",
                   ",".join(["raw_syscalls:sys_enter"] + watched_events()),
                   "-p", ",".join(map(str, pids))]
        else:
            cmd = ["strace", "-c", "-f", "-q", "-o", out] + \
                [x for p in pids for x in ("-p", str(p))]
        cmd = ["taskset", "-c", self.bench.load_cpus] + cmd
        shown = [c if c != ",".join(map(str, pids)) else "<%s pids>" % server.name for c in cmd]
        shown = [c if not c.isdigit() or int(c) not in pids else "<%s pid>" % server.name
                 for c in shown]
        self.bench.record([c if c != out else "FILE" for c in shown])
        self.out = out
        self.proc = self.bench.started.add(subprocess.Popen(
            cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # Attaching to every thread takes a while (seconds for perf on a busy machine); a
        # load started before the count would be short of calls.
        tasks = [t for p in pids for t in os.listdir("/proc/%d/task" % p)]
        events = 1 + len(watched_events())
        deadline = time.time() + 120
        while time.time() < deadline and self.proc.poll() is None:
            if self.tool == "perf":
                ready = self.perf_fds() >= events * len(tasks)
            else:
                ready = all(status_kib_field(p, t, "TracerPid") not in (None, 0)
                            for p in pids for t in os.listdir("/proc/%d/task" % p))
            if ready:
                break
            time.sleep(0.05)
        else:
            sys.exit("%s did not attach to %s" % (self.tool, server.name))
        time.sleep(0.3)

    def perf_fds(self):
        n = 0
        try:
            for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd)) == \
                            "anon_inode:[perf_event]":
                        n += 1
                except OSError:
                    pass
        except OSError:
            pass
        return n

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.bench.started.end(self.proc)
        counts = {}
        try:
            with open(self.out) as f:
                text = f.read()
        except OSError:
            return counts
        for line in text.splitlines():
            if self.tool == "perf":
                fields = line.split(",")
                if len(fields) > 2 and fields[0].isdigit():
                    if fields[2] == "raw_syscalls:sys_enter":
                        counts["(all)"] = int(fields[0])
                    elif "sys_enter_" in fields[2]:
                        counts[fields[2].split("sys_enter_", 1)[1]] = int(fields[0])
            else:
                fields = line.split()
                if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
                    counts[fields[-1]] = int(fields[3])
        total = counts.pop("(all)", None)
        if total is not None:
            counts["other"] = total - sum(counts.values())
        return {k: v for k, v in counts.items() if v}


SYSCALL_LOADS = (
    # (label, run(bench, server, seconds, requests) -> load generator's parsed result)
    ("small-ka", lambda b, s, sec, n: b.wrk(s, "/k1.txt", 64, sec)),
    ("close", lambda b, s, sec, n: b.wrk(s, "/k1.txt", 64, sec, ("-H", "Connection: close"))),
    ("pipeline", lambda b, s, sec, n: b.h2load(s, "/s100.txt", n)),
)


def syscall_tables(bench, servers, tool, seconds, requests, pick):
    """Per-request system calls of each server under each load; returns printable lines."""
    lines = []
    counter = SyscallCounter(bench, tool)
    for label, load in SYSCALL_LOADS:
        if pick and label not in pick:
            continue
        per = {}
        for s in servers:
            counter.start(s, os.path.join(bench.args.work, "syscalls-%s-%s.txt" % (label, s.name)))
            r = load(bench, s, seconds, requests)
            counts = counter.stop()
            done = r.get("requests") or r.get("succeeded")
            per[s.name] = ({k: v / done for k, v in counts.items()} if done else {}, done)
        names = [s.name for s in servers]
        calls = sorted({c for m, _ in per.values() for c, v in m.items() if v >= 0.005},
                       key=lambda c: (c == "other", -max(per[n][0].get(c, 0) for n in names)))
        rows = [["call"] + names]
        rows += [[c] + ["%.2f" % per[n][0].get(c, 0) for n in names] for c in calls]
        rows.append(["total"] + ["%.2f" % sum(per[n][0].values()) for n in names])
        rows.append(["requests"] + ["%s" % per[n][1] for n in names])
        widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
        lines.append("%s: system calls per request, every thread of each server (%s)" % (
            label, "perf stat, syscall tracepoints" if tool == "perf" else "strace -c -f"))
        for i, r in enumerate(rows):
            lines.append("  " + "  ".join(
                ("%-*s" if j == 0 else "%*s") % (w, c) for j, (w, c) in enumerate(zip(widths, r))))
            if i == 0:
                lines.append("  " + "-" * (sum(widths) + 2 * (len(widths) - 1)))
        lines.append("")
    return lines


# ---------------------------------------------------------------------------------------------
# Scaling with worker threads


# The loads of the scaling table: keep-alive with few and with many connections, and a new
# connection per request, whose cost per connection (accept, start, close) is what has to scale.
SCALING_LOADS = (("small-ka", 64, ()), ("small-c1000", 1000, ()),
                 ("close", 64, ("-H", "Connection: close")))


def scaling_table(ctx, bench, names, cpu_order, k1, all_servers):
    """The scaling loads with 1, 2 and 4 workers on as many CPUs, every server with the same
    worker count; returns the table."""
    counts = [n for n in (1, 2, 4) if n <= len(cpu_order)]
    results = {}
    for n in counts:
        cpus = ",".join(str(c) for c in sorted(cpu_order[:n]))
        print("[scaling] %d worker%s on CPUs %s ..." % (n, "" if n == 1 else "s", cpus), flush=True)
        servers = start_servers(ctx, names, cpus, n, k1)
        all_servers.extend((s, "%d worker%s on CPUs %s" % (n, "" if n == 1 else "s", cpus))
                           for s in servers)
        bench.ports.update({s.port: s.name for s in servers})
        for label, conns, extra in SCALING_LOADS:
            results[(label, n)] = wrk_scenario(bench, servers, "%s, %d CPU" % (label, n),
                                               "/k1.txt", conns, extra)
        stop_servers(ctx, servers)
    table = Table(names)
    for label, _, _ in SCALING_LOADS:
        for i, n in enumerate(counts):
            table.add(label if i == 0 else "", "%d CPU req/s" % n, values(results[(label, n)], "rps"),
                      fmt_rps)
        for hi, lo in ((4, 2), (4, 1)):
            if hi in counts and lo in counts:
                gain = {s: ratio(results[(label, hi)][s].get("rps"), results[(label, lo)][s].get("rps"))
                        for s in names}
                goal = own("%s >= 1.8x" % names[0], lambda t: t >= 1.8) \
                    if (label, hi, lo) == ("small-ka", 4, 2) else None
                table.add("", "%d vs %d CPUs" % (hi, lo), gain, fmt_x, goal)
    return table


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


def parse_cpus(text):
    cpus = []
    for part in filter(None, text.split(",")):
        lo, _, hi = part.partition("-")
        cpus.extend(range(int(lo), int(hi or lo) + 1))
    return cpus


def cpu_split(server_text, load_text, busy, server_count):
    """CPUs for the servers (the quietest, so that someone else's pinned work does not land in
    one server's column; on an idle machine the lowest-numbered) and for the load."""
    allowed = sorted(os.sched_getaffinity(0))
    quiet = sorted(allowed, key=lambda c: (round(busy.get(c, 0), 1), c))
    given = parse_cpus(server_text)
    order = given + [c for c in quiet if c not in given]
    server_list = sorted(order[:server_count])
    server = ",".join(str(c) for c in server_list)
    if load_text:
        load, shared = load_text, False
    elif len(allowed) > server_count:
        load, shared = ",".join(str(c) for c in allowed if c not in server_list), False
    else:
        load, shared = server, True
    return allowed, order, server, load, shared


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


SECTIONS = ("syscalls", "scaling")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--calibrate", action="store_true",
                    help="measure nginx against a second nginx, to see the harness's noise")
    ap.add_argument("--threads", action="store_true",
                    help="also the scaling table: 1, 2 and 4 workers on as many CPUs")
    ap.add_argument("--troupe", required=True)
    ap.add_argument("--nginx", default="/usr/sbin/nginx")
    ap.add_argument("--h2o", default="/usr/bin/h2o")
    ap.add_argument("--peers", default="nginx,h2o", help="comma-separated peers to compare with")
    ap.add_argument("--idle-client", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cache", default="/tmp/troupe-bench-tree")
    ap.add_argument("--server-cpus", default="")
    ap.add_argument("--load-cpus", default="")
    ap.add_argument("--only", default="", help="comma-separated scenario and section names")
    ap.add_argument("--troupe-stdout", choices=("file", "null"), default="file",
                    help="where troupe's one line per request goes")
    ap.add_argument("--tls", action="store_true",
                    help="every server over HTTPS with one certificate: small-ka, small-c1000, "
                    "close (a full handshake per request), m10, and over h2 h2-small and h2-m10")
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
        a.g1_rounds, a.syscall_seconds, a.syscall_n = 1, 2, 100_000
    else:
        a.duration, a.warmup, a.rounds, a.pipeline_n, a.probe_n = 10, 3, 2, 2_000_000, 50_000
        # One download takes well under a second, so a single one is at the mercy of any
        # hiccup; five alternating rounds cost little.
        a.g1_rounds, a.syscall_seconds, a.syscall_n = 5, 5, 300_000
    only = set(filter(None, a.only.split(",")))
    if a.tls and not only:
        only = {"small-ka", "small-c1000", "close", "m10", "h2-small", "h2-m10"}
    known = {n for n, _ in SCENARIOS} | set(SECTIONS) | {l for l, _ in SYSCALL_LOADS}
    if only - known:
        sys.exit("unknown in --only: %s (known: %s)" % (", ".join(sorted(only - known)),
                                                        ", ".join(sorted(known))))
    # --only names scenarios of the main table and the sections; with "syscalls", the names
    # of its loads among them (small-ka, close, pipeline) narrow the call counts to those.
    want = lambda n: not only or n in only
    main_scenarios = [(n, fn) for n, fn in SCENARIOS if want(n)]
    syscall_pick = {l for l, _ in SYSCALL_LOADS if l in only}
    do_syscalls = not only or "syscalls" in only
    do_scaling = a.threads or "scaling" in only
    peers = [p for p in a.peers.split(",") if p]
    for p in peers:
        if p not in STARTERS or p == "troupe":
            sys.exit("unknown peer %s" % p)
    names = (["nginx-a"] if a.calibrate else ["troupe"]) + peers
    g1_bytes = 1024 * MiB

    busy = cpu_busy()
    allowed, order, server_cpus, load_cpus, shared = cpu_split(a.server_cpus, a.load_cpus,
                                                                busy, 2)
    nofile = raise_nofile(65536)
    idle_count = 10000 if nofile >= 10300 else max(100, nofile - 300)
    ports_note, restore_ports = widen_ports(idle_count + 4000)

    tree = build_tree(a.cache, g1_bytes)
    started = Started(os.path.join(a.work, "pids"))
    ctx = Context(a, started, a.work, tree, nofile)
    bench = Bench(a, load_cpus)
    bench.started = started
    bench.g1_bytes = g1_bytes
    bench.idle_count = idle_count
    bench.ctx = ctx
    bench.server_cpus = server_cpus
    all_servers = []
    try:
        with open(os.path.join(tree, "k1.txt"), "rb") as f:
            k1 = f.read()
        bench.k1 = k1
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
            print("CALIBRATION RUN: the first column is nginx too; its ratios show the "
                  "harness's noise.")

        t0 = time.time()

        def progress(name):
            print("[%5.0fs] %s ..." % (time.time() - t0, name), flush=True)

        table = Table(names)
        syscall_lines = []
        servers = []
        if main_scenarios or do_syscalls:
            servers = start_servers(ctx, names, server_cpus, 2, k1)
            all_servers.extend((s, "2 workers on CPUs %s" % server_cpus) for s in servers)
            bench.ports = {s.port: s.name for s in servers}
        for name, fn in main_scenarios:
            progress(name)
            fn(bench, servers, table)
        if do_syscalls:
            tool = "perf" if perf_counts_syscalls() else "strace"
            progress("system calls (%s)" % tool)
            syscall_lines = syscall_tables(bench, servers, tool, a.syscall_seconds, a.syscall_n,
                                           syscall_pick)
        for s in servers:
            if s.proc.poll() is not None:
                bench.notes.append("%s exited during the run (code %s)" % (s.name, s.proc.returncode))
        for s in servers:
            bad = error_lines(s)
            if bad:
                bench.notes.append("%s error log: %s" % (s.name, bad))
        stop_servers(ctx, servers)

        scaling = None
        if do_scaling:
            progress("scaling")
            scale_bench_cpus = cpu_split(a.server_cpus, a.load_cpus, busy, 4)
            bench.load_cpus = scale_bench_cpus[3]
            scaling = scaling_table(ctx, bench, names, scale_bench_cpus[1], k1, all_servers)
            bench.notes.append("scaling: load generators on %s" % bench.load_cpus)
        progress("done")

        print()
        mode = "quick: %ds runs, %ds warm-up, 1 round" % (a.duration, a.warmup) if a.quick else \
            "full: %ds runs after %ds warm-up, best of %d alternating rounds" % (
                a.duration, a.warmup, a.rounds)
        if table.rows:
            print("%s vs %s (%s%s)" % (names[0], ", ".join(names[1:]), mode,
                                       "; HTTPS, one self-signed P-256 certificate"
                                       if a.tls else ""))
            table.print()
            print()
        for l in syscall_lines:
            print(l)
        if scaling:
            print("Scaling: the same worker count for every server, on as many CPUs (%s)" % mode)
            scaling.print()
            print()
        legend = (
            "Figures: req/s and MiB/s are the best round (higher is better; g1: best of %d "
            "downloads); latency and RSS belong to that round, except pipeline max latency and "
            "RSS, which are the worst round. CPU/request is the server's user plus system time "
            "over a round divided by the requests answered in it, the least of the rounds. RSS "
            "sums master and workers for nginx. troupe and nginx open every file anew (nginx: "
            "open_file_cache off); h2o keeps a small cache of open files across requests and "
            "lists directories without examining the entries, and has no setting for either. "
            "Logging: %s. nginx and h2o set up their connection slots (%d) at start, so they "
            "are part of their RSS from the first request on." % (
                a.g1_rounds, "; ".join("%s: %s" % (s.name, s.log_note) for s, _ in all_servers[:len(names)]),
                peer_connections(nofile)))
        print(textwrap.fill(legend, 92))
        print()
        print("Notes:")
        for n in bench.notes or ["none"]:
            print("  " + n)
        print()
        print("Servers:")
        for s, how in all_servers:
            print("  %s (%s, port %d): %s" % (s.name, how, s.port, s.command))
        print("Load (pinned with taskset to the load CPUs above):")
        for c in bench.commands:
            print("  " + c)
        shown = set()
        for s, _ in all_servers:
            kind = s.name.split("-")[0]
            if s.config and kind not in shown:
                shown.add(kind)
                print()
                print("%s configuration (%s; other worker counts differ only in the worker "
                      "count, CPUs and port):" % (s.name, s.config_path))
                for l in s.config.splitlines():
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
