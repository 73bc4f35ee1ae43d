#!/usr/bin/env python3
"""CPU time a server spends per request, for A/B runs of builds on a shared machine.

    bench/cost.py BINARY [BINARY ...] [--scenario small-ka|small-ka-web|small-c1000|pipeline|close|
                                                  listing|m10|h2-small|h2-m10]
                  [--rounds N] [--seconds S] [--server-cpus 0,1] [--load-cpus 2-7]
                  [--tree /tmp/troupe-bench-tree] [--tls CERT KEY] [--web]
    bench/cost.py BINARY [BINARY ...] --instructions [--scenario small-ka|pipeline|listing|h2-small|
                                                                 close]
                  [--web]
                  [--requests N] [--rounds N]

Each binary is started in the served tree (made by bench/compare.sh), pinned to the server
CPUs, and loaded in turn, alternating, round after round. The figure is the server's user
plus system time over the load window divided by the requests answered in it: unlike req/s,
it moves far less than req/s when other work shares the machine. Interference only adds to
it, so the least of the rounds is the steadiest figure to compare. Request rates are shown as
well.

With --instructions each binary runs under valgrind's callgrind instead, and the figure is the
instructions its threads execute per request in user space (the program and its libraries;
not the kernel), counted over a fixed number of requests after a warm-up. That count does not
move with other work on the machine, so it settles small changes that CPU time cannot; it says
nothing of system calls or of time spent waiting. Needs valgrind (Debian package valgrind).

With --web every binary runs in its web mode (which keeps files open across requests); the
small-ka-web scenario is the small-ka load with --web.

With --tls every binary serves HTTPS with the given certificate and key, and the load goes over
it (CPU time only). The h2 scenarios run every binary with --http2 and load it with h2load,
over h2 by ALPN with --tls, otherwise by prior knowledge.
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from harness.loads import parse_h2load, parse_wrk
from harness.procs import cpu_seconds, free_port, start_program, stop_program, wait_listening

SCENARIOS = {
    "small-ka": ["wrk", "-t4", "-c64", "-d{s}s", "http://127.0.0.1:{port}/k1.txt"],
    "small-ka-web": ["wrk", "-t4", "-c64", "-d{s}s", "http://127.0.0.1:{port}/k1.txt"],
    "small-c1000": ["wrk", "-t4", "-c1000", "-d{s}s", "http://127.0.0.1:{port}/k1.txt"],
    "m10": ["wrk", "-t4", "-c16", "-d{s}s", "http://127.0.0.1:{port}/m10.bin"],
    "close": ["wrk", "-t4", "-c64", "-d{s}s", "-H", "Connection: close",
              "http://127.0.0.1:{port}/k1.txt"],
    "listing": ["wrk", "-t4", "-c64", "-d{s}s", "http://127.0.0.1:{port}/dir1000"],
    "pipeline": ["h2load", "--h1", "-c64", "-m16", "-t4", "-D{s}",
                 "http://127.0.0.1:{port}/s100.txt"],
    # Over HTTP/2: h2 by ALPN with --tls, by prior knowledge without; the binaries get --http2.
    "h2-small": ["h2load", "-c64", "-m10", "-t4", "-D{s}", "http://127.0.0.1:{port}/k1.txt"],
    "h2-m10": ["h2load", "-c16", "-m1", "-t4", "-D{s}", "http://127.0.0.1:{port}/m10.bin"],
}


def answered(output):
    """The requests the load generator saw answered (wrk's count, or h2load's succeeded)."""
    n = parse_wrk(output)["requests"]
    if n is None:
        n = parse_h2load(output)["requests"]
    if n is None:
        sys.exit("could not read the load generator's count:\n" + output)
    return n


# Fixed-count loads for --instructions: (h2load arguments, requests by default).
COUNTED = {
    "small-ka": (["--h1", "-c8", "-t1"], "/k1.txt", 20000),
    "pipeline": (["--h1", "-c8", "-t1", "-m16"], "/s100.txt", 40000),
    "listing": (["--h1", "-c8", "-t1"], "/dir1000/", 400),
    "h2-small": (["-c8", "-t1", "-m10"], "/k1.txt", 20000),
    # A connection per request: ab speaks HTTP/1.0 without keep-alive, so the server closes
    # each connection after its answer, as wrk's close load has it do.
    "close": (None, "/k1.txt", 5000),
}


def http2(scenario):
    """The options that make a binary serve the scenario's protocol."""
    return ["--http2"] if scenario.startswith("h2-") else []


def instructions_per_request(binary, scenario, requests, tree, work, flags=()):
    """Runs `binary` under callgrind and returns the user-space instructions per request."""
    port = free_port()
    args, path, _ = COUNTED[scenario]
    out = os.path.join(work, "callgrind.out")
    log = open(os.path.join(work, "server.log"), "w")
    proc = start_program(binary, ["--threads", "2", *flags, str(port), "0"], tree, log,
                         wrapper=["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out])
    try:
        if not wait_listening(port, deadline=60):
            sys.exit(f"{binary} did not listen on port {port} under valgrind")
        url = f"http://127.0.0.1:{port}{path}"

        def load(n):
            if args is None:
                out = subprocess.run(["ab", "-q", "-n", str(n), "-c", "8", url],
                                     capture_output=True, text=True, check=True).stdout
                done = re.search(r"Complete requests:\s+(\d+)", out)
                failed = re.search(r"Failed requests:\s+(\d+)", out)
                ok = done and int(done.group(1)) == n and failed and failed.group(1) == "0"
            else:
                out = subprocess.run(["h2load", *args, f"-n{n}", url], capture_output=True,
                                     text=True, check=True).stdout
                ok = answered(out) == n
            if not ok:
                sys.exit(f"{binary}: not every request was answered:\n{out}")

        load(max(requests // 10, 100))  # warm-up: buffers grown, pages touched
        subprocess.run(["callgrind_control", "--zero", str(proc.pid)], check=True,
                       capture_output=True)
        load(requests)
        subprocess.run(["callgrind_control", "--dump", str(proc.pid)], check=True,
                       capture_output=True)
    finally:
        stop_program(proc, timeout=60)
        log.close()
    # The dump asked for is the first numbered one; the one written at exit has no number.
    dumps = sorted(f for f in os.listdir(work) if re.fullmatch(r"callgrind\.out\.\d+", f))
    if not dumps:
        sys.exit(f"{binary}: callgrind wrote no dump (see {work})")
    with open(os.path.join(work, dumps[0])) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
                break
        else:
            sys.exit(f"{binary}: no totals in {dumps[0]}")
    for f in os.listdir(work):
        os.unlink(os.path.join(work, f))
    return total / requests


def main_instructions(args):
    if shutil.which("valgrind") is None or shutil.which("callgrind_control") is None:
        sys.exit("--instructions needs valgrind: apt-get install valgrind")
    if args.scenario not in COUNTED:
        sys.exit(f"--instructions measures {', '.join(sorted(COUNTED))}")
    requests = args.requests or COUNTED[args.scenario][2]
    flags = [*http2(args.scenario), *(["--web"] if args.web else [])]
    work = tempfile.mkdtemp(prefix="troupe-cost-")
    results = {b: [] for b in args.binaries}
    try:
        for _ in range(args.rounds):
            for binary in args.binaries:
                results[binary].append(
                    instructions_per_request(binary, args.scenario, requests, args.tree, work,
                                             flags))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.scenario}: user-space instructions per request under callgrind, {requests} "
          f"requests, {args.rounds} rounds")
    for binary, counts in results.items():
        print(f"  {binary}: median {sorted(counts)[len(counts) // 2]:.0f} "
              f"(all {', '.join(f'{c:.0f}' for c in counts)})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--scenario", default="small-ka", choices=sorted(SCENARIOS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--server-cpus", default="0,1")
    ap.add_argument("--load-cpus", default="2-7")
    ap.add_argument("--tree", default="/tmp/troupe-bench-tree")
    ap.add_argument("--instructions", action="store_true",
                    help="count user-space instructions per request under callgrind")
    ap.add_argument("--requests", type=int, default=0,
                    help="requests counted per round with --instructions")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--web", action="store_true", help="run every binary with --web")
    args = ap.parse_args()
    tls = ["--tls", *map(os.path.abspath, args.tls)] if args.tls else []
    web = ["--web"] if args.web or args.scenario == "small-ka-web" else []
    h2 = http2(args.scenario)
    if args.instructions:
        main_instructions(args)
        return

    # Room for the connection limit given below and what a server keeps open besides, as
    # bench/compare.sh gives its servers.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # The web mode keeps files open only in the descriptors the connection limit leaves: with
    # no limit (as bench/compare.sh runs the servers) it takes a quarter of them.
    limit = "0" if web else "20000"
    servers = []
    for binary in args.binaries:
        port = free_port()
        # Request lines go to a file, as in the comparison.
        log = open(f"/tmp/cost-{port}.log", "w")
        proc = start_program(binary, [*tls, *web, *h2, str(port), limit], args.tree, log,
                             cpus=args.server_cpus)
        servers.append((binary, port, proc, log))
    try:
        for binary, port, _, _ in servers:
            if not wait_listening(port):
                sys.exit(f"{binary} did not listen on port {port}")
        results = {b: [] for b, *_ in servers}
        for r in range(args.rounds + 1):  # the first round warms up
            for binary, port, proc, _ in servers:
                cmd = [a.format(s=args.seconds if r else 1, port=port)
                       for a in SCENARIOS[args.scenario]]
                if tls:
                    cmd = [a.replace("http://", "https://") for a in cmd]
                before = cpu_seconds([proc.pid])
                start = time.time()
                out = subprocess.run(["taskset", "-c", args.load_cpus] + cmd,
                                     capture_output=True, text=True, check=True).stdout
                wall = time.time() - start
                cpu = cpu_seconds([proc.pid]) - before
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
            stop_program(proc, timeout=10)
            log.close()
            os.unlink(log.name)


if __name__ == "__main__":
    main()
