"""The load generators (wrk, h2load, curl) as the scenarios run them, and what their output says."""

import os
import re
import shlex
import subprocess

MiB = 1024 * 1024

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
        # (label, figure, {server: [its figure in each round]}), in the order measured
        self.per_round = []
        self.wrk_threads = args.wrk_threads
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
        cmd = ["wrk", "-t%d" % self.wrk_threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", *extra,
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


