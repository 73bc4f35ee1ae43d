#!/usr/bin/env python3
"""CPU time a server spends per request, for A/B runs of builds on a shared machine.

    bench/cost.py BINARY [BINARY ...] [--scenario small-ka|small-c1000|pipeline|close|listing|m10]
                  [--rounds N] [--seconds S] [--server-cpus 0,1] [--load-cpus 2-7]
                  [--tree /tmp/troupe-bench-tree] [--tls CERT KEY]

Each binary is started in the served tree (made by bench/compare.sh), pinned to the server
CPUs, and loaded in turn, alternating, round after round. The figure is the server's user
plus system time over the load window divided by the requests answered in it: unlike req/s,
it moves far less than req/s when other work shares the machine. Interference only adds to
it, so the least of the rounds is the steadiest figure to compare. Request rates are shown as
well. With --tls every binary serves HTTPS with the given certificate and key, and the load
goes over it (wrk scenarios only).
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")

SCENARIOS = {
    "small-ka": ["wrk", "-t4", "-c64", "-d{s}s", "http://127.0.0.1:{port}/k1.txt"],
    "small-c1000": ["wrk", "-t4", "-c1000", "-d{s}s", "http://127.0.0.1:{port}/k1.txt"],
    "m10": ["wrk", "-t4", "-c16", "-d{s}s", "http://127.0.0.1:{port}/m10.bin"],
    "close": ["wrk", "-t4", "-c64", "-d{s}s", "-H", "Connection: close",
              "http://127.0.0.1:{port}/k1.txt"],
    "listing": ["wrk", "-t4", "-c64", "-d{s}s", "http://127.0.0.1:{port}/dir1000"],
    "pipeline": ["h2load", "--h1", "-c64", "-m16", "-t4", "-D{s}",
                 "http://127.0.0.1:{port}/s100.txt"],
}


def cpu_seconds(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICK


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, deadline=5.0):
    end = time.time() + deadline
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit(f"server on port {port} did not start")


def answered(output):
    m = re.search(r"(\d+) requests in", output)  # wrk
    if m:
        return int(m.group(1))
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", output)
    if m:
        return int(m.group(1))
    sys.exit("could not read the load generator's count:\n" + output)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--scenario", default="small-ka", choices=sorted(SCENARIOS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--server-cpus", default="0,1")
    ap.add_argument("--load-cpus", default="2-7")
    ap.add_argument("--tree", default="/tmp/troupe-bench-tree")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = ap.parse_args()
    tls = ["--tls", *map(os.path.abspath, args.tls)] if args.tls else []

    servers = []
    for binary in args.binaries:
        port = free_port()
        # Request lines go to a file, as in the comparison.
        log = open(f"/tmp/cost-{port}.log", "w")
        proc = subprocess.Popen(["taskset", "-c", args.server_cpus, os.path.abspath(binary),
                                 *tls, str(port), "20000"], cwd=args.tree, stdout=log,
                                stderr=subprocess.STDOUT)
        servers.append((binary, port, proc, log))
    try:
        for _, port, _, _ in servers:
            wait_listening(port)
        results = {b: [] for b, *_ in servers}
        for r in range(args.rounds + 1):  # the first round warms up
            for binary, port, proc, _ in servers:
                cmd = [a.format(s=args.seconds if r else 1, port=port)
                       for a in SCENARIOS[args.scenario]]
                if tls:
                    cmd = [a.replace("http://", "https://") for a in cmd]
                before = cpu_seconds(proc.pid)
                start = time.time()
                out = subprocess.run(["taskset", "-c", args.load_cpus] + cmd,
                                     capture_output=True, text=True, check=True).stdout
                wall = time.time() - start
                cpu = cpu_seconds(proc.pid) - before
                n = answered(out)
                if r:
                    results[binary].append((cpu / n * 1e6, n / wall))
        print(f"{args.scenario}: server CPU per request (us) and req/s, {args.rounds} rounds")
        for binary, rows in results.items():
            costs = sorted(c for c, _ in rows)
            rates = [f"{q:.0f}" for _, q in rows]
            print(f"  {binary}: cost min {costs[0]:.2f} us, median {costs[len(costs) // 2]:.2f} us "
                  f"(all {', '.join(f'{c:.2f}' for c, _ in rows)}); req/s {', '.join(rates)}")
    finally:
        for _, _, proc, log in servers:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
            log.close()
            os.unlink(log.name)


if __name__ == "__main__":
    main()
