"""The loads of the comparison: each server measured in alternating rounds, the scenarios of the
main table, and the scaling table."""

import statistics
import subprocess
import signal
import sys
import time

from harness.loads import parse_h2load
from harness.machine import parse_cpus
from harness.procs import RssSampler, cpu_times, reset_peak
from harness.servers import (fetch, start_before, start_servers, start_troupe, stop_servers,
                             wait_answering)
from harness.tables import (Table, against, fmt_mib, fmt_rps, fmt_time, fmt_us, fmt_x, kib, own,
                            ratio, values)


def serving_all(servers):
    """The servers that can take any load of the table (the file floor serves small files only)."""
    return [s for s in servers if not s.small_files_only]


def alternate(bench, servers, rounds, one):
    """Runs one(server) for each round, alternating servers; returns {name: [results]}.

    Each result also gets the server's CPU use over the run, in percent of one CPU, which
    tells a server that is short of work from one that is short of CPU, and its CPU time per
    request, all of it and that in user space."""
    results = {s.name: [] for s in servers}
    for _ in range(rounds):
        for s in servers:
            pids = s.pids()
            (user0, sys0), t0 = cpu_times(pids), time.time()
            r = one(s)
            user1, sys1 = cpu_times(pids)
            r["cpu_s"] = user1 - user0 + sys1 - sys0
            r["cpu"] = 100 * r["cpu_s"] / max(time.time() - t0, 1e-9)
            if r.get("requests"):
                r["cpu_us"] = 1e6 * r["cpu_s"] / r["requests"]
                r["user_us"] = 1e6 * (user1 - user0) / r["requests"]
            results[s.name].append(r)
    return results


def keep_rounds(bench, label, figure, results, key, first=None):
    """Keeps each server's figure of every round for the report's per-round section, with the
    server the others are compared to (by default the first)."""
    bench.per_round.append((label, figure, first or next(iter(results)),
                            {name: [r.get(key) for r in runs] for name, runs in results.items()}))


def least(runs, key):
    """The least of the rounds' figures: interference from others on the machine only adds to
    a server's CPU time, so that is the steadiest one."""
    got = [r[key] for r in runs if r.get(key) is not None]
    return min(got) if got else None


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


def wrk_scenario(bench, servers, label, path, connections, extra=(), key="rps", first=None):
    a = bench.args
    for s in servers:
        bench.wrk(s, path, connections, a.warmup, extra)
    res = alternate(bench, servers, a.rounds, lambda s: bench.wrk(s, path, connections, a.duration, extra))
    note_errors(bench, label, res)
    keep_rounds(bench, label, "MiB/s" if key == "mibps" else "req/s", res, key, first)
    keep_rounds(bench, label, "CPU/request (us)", res, "cpu_us", first)
    picked = {name: dict(best(runs, key)) for name, runs in res.items()}
    for name, runs in res.items():
        picked[name]["cpu_us"] = least(runs, "cpu_us")
        picked[name]["user_us"] = least(runs, "user_us")
    return picked


def scenario_pipeline(bench, servers):
    a = bench.args
    for s in servers:
        bench.h2load(s, "/s100.txt", a.pipeline_n // 4)
    res = alternate(bench, servers, a.rounds, lambda s: bench.h2load(s, "/s100.txt", a.pipeline_n))
    note_errors(bench, "pipeline", res)
    keep_rounds(bench, "pipeline", "req/s", res, "rps")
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
    keep_rounds(bench, "g1", "MiB/s", res, "mibps")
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
        # The figure to come back to is the one after a first request (a fresh server has not
        # yet touched what every connection needs).
        bench.curl_time(s, "/k1.txt")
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
        # Memory after the burst: sampled until it is back within 2 MiB of the figure before
        # it (or 10 s have passed), and at least 2 s, which also lets the server tear the
        # connections down before the next round.
        left = time.monotonic()
        back = None
        while True:
            time.sleep(0.25)
            waited = time.monotonic() - left
            after = s.rss_kib()
            if back is None and after <= base + 2048:
                back = waited
            if (back is not None and waited >= 2.0) or waited >= 10.0:
                break
        return {"rss": rss, "pss": pss, "base": base, "ready": ready, "after": after,
                "over_base": after - base, "back": back,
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
        # The burst's memory is judged by the round that kept the most of it.
        kept = max(runs, key=lambda r: r["over_base"])
        picked[name]["over_base"] = kept["over_base"]
        bench.notes.append("idle-10k %s: RSS before -> with %d idle -> once they left, per round: "
                           "%s; client: %s" % (
            name, count, ", ".join(
                "%s -> %s (%+.1f KiB each, PSS %s) -> %s %s" % (
                    kib(r["base"]), kib(r["rss"]), (r["rss"] - r["base"]) / count, kib(r["pss"]),
                    kib(r["after"]), "within 2 MiB after %.2f s" % r["back"]
                    if r["back"] is not None else "not within 2 MiB in 10 s")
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
                    extra=(), p99_goal=None, user_goal=None):
    """The rows of one wrk load: req/s, p99 (for a new connection per request only with a goal
    on it), CPU time per request and the user-space part of it."""
    b = wrk_scenario(bench, servers, label, path, connections, extra)
    table.add(label, "req/s", values(b, "rps"), fmt_rps, goal)
    if not extra or p99_goal:
        table.add("", "p99", values(b, "p99"), fmt_time, p99_goal)
    if isinstance(cpu_goal, (int, float)):
        most = cpu_goal
        cpu_goal = own("%s <= %d us" % (table.names[0], most), lambda t: t <= most)
    table.add("", "CPU/request", values(b, "cpu_us"), fmt_us, cpu_goal)
    table.add("", "user CPU/req", values(b, "user_us"), fmt_us, user_goal)


@scenario("small-ka")
def run_small_ka(bench, servers, table):
    if bench.args.tls:
        keep_alive_rows(bench, servers, table, "small-ka", "/k1.txt", 64,
                        against(">=", nginx=1.2, h2o=0.9))
        return
    # h2o keeps files open across requests, which the default mode may not: the file floor,
    # which opens every file anew, is the limit to reach.
    keep_alive_rows(bench, servers, table, "small-ka", "/k1.txt", 64,
                    against(">=", nginx=1.3, h2o=0.8, floor=0.95), cpu_goal=16,
                    user_goal=against("<=", nginx=1.0))


def start_webs(bench, servers):
    """Each troupe build's web mode (which keeps files open), started beside it on the same
    CPUs and checked: {build name: server}."""
    webs = {}
    for s in servers:
        if s.name not in ("troupe", "before"):
            continue
        start = start_troupe if s.name == "troupe" else start_before
        web = start(bench.ctx, s.name + "-web", bench.server_cpus, 2, ("--web",))
        got = fetch(web.port, "/k1.txt") if wait_answering(web.port, web.proc) else None
        if not got or " 200" not in got[0] or got[1] != bench.k1:
            sys.exit("%s --web answered /k1.txt wrongly: %s" % (s.name, got and got[0]))
        bench.ports[web.port] = web.name
        webs[s.name] = web
    return webs


def web_order(servers, webs):
    """The servers with each build's web mode right behind it."""
    return [x for s in serving_all(servers) for x in ([s, webs[s.name]] if s.name in webs else [s])]


def web_columns(bench, label, b, webs):
    """Each build's column shows its web mode's figures; the default's go in the notes."""
    shown, costs = values(b, "rps"), values(b, "cpu_us")
    for name, web in webs.items():
        shown[name], costs[name] = b[web.name]["rps"], b[web.name]["cpu_us"]
        d, t = b[name]["rps"], b[web.name]["rps"]
        if t and d:
            bench.notes.append("%s: %s --web %s req/s, default %s %s req/s in the same rounds: "
                               "%.2fx" % (label, name, fmt_rps(t), name, fmt_rps(d), t / d))
        bench.notes.append("%s server: %s" % (label, web.command))
    return shown, costs


@scenario("small-ka-web")
def run_small_ka_web(bench, servers, table):
    # The small-ka load against troupe --web on the same CPUs, alternating with the default
    # troupe and the peers in the same rounds, so the goal (against the default troupe)
    # compares figures taken side by side.
    # Each troupe build's column shows its web mode; the default builds run beside them.
    if bench.args.calibrate:
        return
    webs = start_webs(bench, servers)
    b = wrk_scenario(bench, web_order(servers, webs), "small-ka-web", "/k1.txt", 64,
                     first=webs["troupe"].name if "troupe" in webs else None)
    shown, costs = web_columns(bench, "small-ka-web", b, webs)
    # With its files kept open, the web mode is held to the peers, which keep theirs.
    table.add("small-ka-web", "req/s", shown, fmt_rps, against(">=", nginx=1.5, h2o=1.0))
    table.add("", "CPU/request", costs, fmt_us)
    stop_servers(bench.ctx, list(webs.values()))


@scenario("small-c1000")
def run_small_c1000(bench, servers, table):
    keep_alive_rows(bench, servers, table, "small-c1000", "/k1.txt", 1000,
                    None if bench.args.tls else against(">=", nginx=1.3, h2o=0.8, floor=0.95))


@scenario("pipeline")
def run_pipeline(bench, servers, table):
    b = scenario_pipeline(bench, servers)
    table.add("pipeline", "req/s", values(b, "rps"), fmt_rps, against(">=", h2o=1.3))
    table.add("", "max latency", values(b, "worst_max"), fmt_time)
    table.add("", "max, 1 conn", values(b, "probe_max"), fmt_time,
              own("no 40 ms waits", lambda t: t < 0.040))


@scenario("close")
def run_close(bench, servers, table):
    if bench.args.tls:
        # wrk makes every connection with a full handshake: it offers no session to resume.
        keep_alive_rows(bench, servers, table, "close", "/k1.txt", 64, against(">=", nginx=1.0),
                        extra=("-H", "Connection: close"), cpu_goal=against("<=", nginx=1.0),
                        p99_goal=against("<=", nginx=1.5))
        return
    keep_alive_rows(bench, servers, table, "close", "/k1.txt", 64,
                    against(">=", nginx=1.2, h2o=0.9, floor=0.9), cpu_goal=35,
                    extra=("-H", "Connection: close"), user_goal=against("<=", nginx=1.0))


@scenario("listing")
def run_listing(bench, servers, table):
    b = wrk_scenario(bench, serving_all(servers), "listing", "/dir1000/", 64)
    table.add("listing", "req/s", values(b, "rps"), fmt_rps, against(">=", nginx=1.3))


@scenario("m10")
def run_m10(bench, servers, table):
    b = wrk_scenario(bench, serving_all(servers), "m10", "/m10.bin", 16, key="mibps")
    table.add("m10", "transfer", values(b, "mibps"), fmt_mib,
              against(">=", nginx=1.5 if bench.args.tls else 1.2))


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
    keep_rounds(bench, label, "req/s", res, "rps")
    keep_rounds(bench, label, "CPU/request (us)", res, "cpu_us")
    picked = {name: dict(best(runs, "rps")) for name, runs in res.items()}
    for name, runs in res.items():
        picked[name]["cpu_us"] = least(runs, "cpu_us")
    return picked


@scenario("h2-small")
def run_h2_small(bench, servers, table):
    if not bench.args.tls:
        return
    b = h2_scenario(bench, servers, "h2-small", "/k1.txt", 64, 10)
    table.add("h2-small", "req/s", values(b, "rps"), fmt_rps, against(">=", nginx=1.2, h2o=1.0))
    table.add("", "CPU/request", values(b, "cpu_us"), fmt_us, against("<=", h2o=1.0))


@scenario("h2-small-web")
def run_h2_small_web(bench, servers, table):
    # The h2-small load against troupe --web, as small-ka-web is to small-ka: h2o serves its
    # files from a cache of open ones, as the web mode does; the default mode opens every file
    # anew, as nginx here does.
    if not bench.args.tls or bench.args.calibrate:
        return
    webs = start_webs(bench, servers)
    b = h2_scenario(bench, web_order(servers, webs), "h2-small-web", "/k1.txt", 64, 10)
    shown, costs = web_columns(bench, "h2-small-web", b, webs)
    table.add("h2-small-web", "req/s", shown, fmt_rps, against(">=", nginx=1.2, h2o=1.0))
    table.add("", "CPU/request", costs, fmt_us, against("<=", h2o=1.0))
    stop_servers(bench.ctx, list(webs.values()))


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
    b = scenario_g1(bench, serving_all(servers), bench.g1_bytes)
    first = table.names[0]
    table.add("g1", "transfer", values(b, "mibps"), fmt_mib, against(">=", nginx=1.2))
    table.add("", "peak RSS", values(b, "rss_peak"), kib,
              own("%s < 16 MiB" % first, lambda t: t < 16 * 1024))
    for n in b:
        bench.notes.append("g1 %s: sampled peak RSS %s, VmHWM (summed) %s" % (
            n, kib(b[n]["rss_peak"]), kib(b[n]["hwm"])))


@scenario("idle-10k")
def run_idle(bench, servers, table):
    b = scenario_idle(bench, serving_all(servers), bench.idle_count)
    label = "idle-10k" if bench.idle_count == 10000 else "idle-%d" % bench.idle_count
    table.add(label, "RSS", values(b, "rss"), kib, against("<=", h2o=0.8))
    table.add("", "fresh request", values(b, "latency"), fmt_time)
    first = table.names[0]
    table.add("", "kept after", values(b, "over_base"), kib,
              own("%s within 2 MiB in 10 s" % first, lambda v: v <= 2048))


# ---------------------------------------------------------------------------------------------
# Scaling with worker threads


# The loads of the scaling table: keep-alive with few and with many connections, and a new
# connection per request, whose cost per connection (accept, start, close) is what has to scale.
SCALING_LOADS = (("small-ka", 64, ()), ("small-c1000", 1000, ()),
                 ("close", 64, ("-H", "Connection: close")))


def scaling_table(ctx, bench, names, cpu_order, k1, all_servers):
    """The scaling loads with 1, 2 and 4 workers on as many CPUs, every server with the same
    worker count; returns the table."""
    # Four workers answer far more than two wrk threads can ask: with spare load CPUs, wrk gets
    # twice as many threads as the most workers.
    load_cpus = len(parse_cpus(bench.load_cpus))
    if load_cpus >= 8:
        bench.wrk_threads = max(bench.wrk_threads, 8)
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
                    if (hi, lo) == (4, 2) and label in ("small-ka", "close") else None
                table.add("", "%d vs %d CPUs" % (hi, lo), gain, fmt_x, goal)
    return table


