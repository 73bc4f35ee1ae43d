"""The loads of the comparison: each server measured in alternating rounds, the scenarios of the
main table, and the scaling table."""

import statistics
import subprocess
import signal
import sys
import time

from harness.loads import parse_h2load
from harness.procs import RssSampler, cpu_seconds, reset_peak
from harness.servers import fetch, start_servers, start_troupe, stop_servers, wait_answering
from harness.tables import (Table, against, fmt_mib, fmt_rps, fmt_time, fmt_us, fmt_x, kib, own,
                            ratio, values)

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


