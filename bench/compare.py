#!/usr/bin/env python3
"""Runs troupe and nginx side by side under the same loads and prints one comparison table.

Started by bench/compare.sh, which installs the tools, builds troupe and the idle-connection
client, and removes whatever this leaves behind. Both servers live for the whole run, pinned
to the same CPUs; each scenario warms both up and then alternates troupe, nginx, troupe, ...
"""


import argparse
import os
import signal
import sys
import time

from harness.allocs import allocation_table
from harness.loads import Bench
from harness.machine import cpu_busy, cpu_split, raise_nofile, widen_ports
from harness.procs import Started
from harness.scenarios import SCENARIOS, scaling_table
from harness.servers import (Context, build_tree, error_lines, make_certificate,
                             peer_connections, start_servers, stop_servers, use_tls_client)
from harness.syscalls import SYSCALL_LOADS, perf_counts_syscalls, syscall_tables
from harness.tables import Report

MiB = 1024 * 1024

SECTIONS = ("syscalls", "scaling", "allocations")


def options():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--calibrate", action="store_true",
                    help="measure nginx against a second nginx, to see the harness's noise")
    ap.add_argument("--threads", action="store_true",
                    help="also the scaling table: 1, 2 and 4 workers on as many CPUs")
    ap.add_argument("--troupe", required=True)
    ap.add_argument("--before", default="",
                    help="another troupe build (the landed one) as a second column, in the "
                    "same rounds")
    ap.add_argument("--floor", default="",
                    help="the built file floor (bench/file_floor.c), the limit column")
    ap.add_argument("--nginx", default="/usr/sbin/nginx")
    ap.add_argument("--h2o", default="/usr/bin/h2o")
    ap.add_argument("--peers", default="nginx,h2o", help="comma-separated peers to compare with")
    ap.add_argument("--idle-client", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cache", default="/tmp/troupe-bench-tree")
    ap.add_argument("--server-cpus", default="")
    ap.add_argument("--load-cpus", default="")
    ap.add_argument("--only", default="", help="comma-separated scenario and section names")
    ap.add_argument("--rounds", type=int, default=0, help="alternating rounds per load")
    ap.add_argument("--duration", type=int, default=0, help="seconds per round of a load")
    ap.add_argument("--troupe-stdout", choices=("file", "null"), default="file",
                    help="where troupe's one line per request goes")
    ap.add_argument("--tls", action="store_true",
                    help="every server over HTTPS with one certificate: small-ka, small-c1000, "
                    "close (a full handshake per request), m10, and over h2 h2-small, h2-small-web "
                    "and h2-m10")
    a = ap.parse_args()
    # Handshakes cost the client about what they cost the server; more load threads keep wrk
    # from being what is measured.
    a.wrk_threads = 8 if a.tls else 4
    if a.quick:
        a.duration, a.warmup, rounds, a.pipeline_n, a.probe_n = 3, 1, 1, 500_000, 20_000
        a.g1_rounds, a.syscall_seconds, a.syscall_n, a.alloc_n = 1, 2, 100_000, 4000
    else:
        # The pipelined load is a count of requests: 200,000 for each second of a round.
        a.duration = a.duration or 10
        a.warmup, rounds, a.pipeline_n, a.probe_n = 3, 2, 200_000 * a.duration, 50_000
        # One download takes well under a second, so a single one is at the mercy of any
        # hiccup; five alternating rounds cost little.
        a.g1_rounds, a.syscall_seconds, a.syscall_n, a.alloc_n = 5, 5, 300_000, 20000
    a.rounds = a.rounds or rounds
    # The servers run in the served tree: their programs are named from anywhere.
    a.troupe, a.before, a.floor = (os.path.abspath(p) if p else "" for p in
                                   (a.troupe, a.before, a.floor))
    for path in (a.before, a.floor) if a.calibrate else (a.troupe, a.before, a.floor):
        if path and not os.access(path, os.X_OK):
            sys.exit("not a program: %s" % path)
    return a


def main():
    a = options()
    if a.tls:
        a.cert, a.key = make_certificate(a.work)
        use_tls_client()
    only = set(filter(None, a.only.split(",")))
    if a.tls and not only:
        only = {"small-ka", "small-c1000", "close", "m10", "h2-small", "h2-small-web", "h2-m10"}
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
    # The malloc counter takes plain HTTP/1.1; a calibration has no troupe to count.
    do_allocations = (not only or "allocations" in only) and not a.tls and not a.calibrate
    peers = [p for p in a.peers.split(",") if p]
    for p in peers:
        if p not in ("nginx", "h2o"):
            sys.exit("unknown peer %s" % p)
    names = ["nginx-a"] if a.calibrate else ["troupe"] + (["before"] if a.before else [])
    names += peers
    # The file floor speaks plain HTTP/1.1 only.
    if a.floor and not a.tls and not a.calibrate:
        names.append("floor")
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
    report = Report(a, names, peer_connections(nofile))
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

        servers = []
        if main_scenarios or do_syscalls:
            servers = start_servers(ctx, names, server_cpus, 2, k1)
            report.servers.extend((s, "2 workers on CPUs %s" % server_cpus) for s in servers)
            bench.ports = {s.port: s.name for s in servers}
        for name, fn in main_scenarios:
            progress(name)
            fn(bench, servers, report.table)
        if do_syscalls:
            tool = "perf" if perf_counts_syscalls() else "strace"
            progress("system calls (%s)" % tool)
            report.syscall_lines = syscall_tables(bench, servers, tool, a.syscall_seconds,
                                                  a.syscall_n, syscall_pick)
        for s in servers:
            if s.proc.poll() is not None:
                bench.notes.append("%s exited during the run (code %s)" % (s.name, s.proc.returncode))
        for s in servers:
            bad = error_lines(s)
            if bad:
                bench.notes.append("%s error log: %s" % (s.name, bad))
        stop_servers(ctx, servers)

        if do_allocations:
            progress("allocations")
            builds = {"troupe": a.troupe, **({"before": a.before} if a.before else {})}
            report.allocations = allocation_table(builds, tree, os.path.join(a.work, "malloc"),
                                                  a.alloc_n, server_cpus, ("--threads", "2"))

        if do_scaling:
            progress("scaling")
            # The CPUs others keep busy change over a long run: the quietest are looked for anew.
            scale_bench_cpus = cpu_split(a.server_cpus, a.load_cpus,
                                         cpu_busy() if servers else busy, 4)
            bench.load_cpus = scale_bench_cpus[3]
            report.scaling = scaling_table(ctx, bench, names, scale_bench_cpus[1], k1,
                                           report.servers)
            bench.notes.append("scaling: load generators on %s, wrk with %d threads" % (
                bench.load_cpus, bench.wrk_threads))
        progress("done")
        report.print(bench)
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
