"""Figures and goals: formatting, troupe's ratio to each peer, the printed tables and the report."""

import statistics
import textwrap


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




def fmt_figure(v):
    if v is None:
        return "-"
    return "%.0f" % v if abs(v) >= 100 else "%.2f" % v


def summary(got, fmt):
    """The median and spread (highest over lowest) of more than one figure, in parentheses."""
    got = sorted(v for v in got if v is not None)
    if len(got) < 2:
        return ""
    spread = ", spread %.2fx" % (got[-1] / got[0]) if got[0] > 0 else ""
    return " (median %s%s)" % (fmt(statistics.median(got)), spread)


def per_round_lines(per_round):
    """Each server's figure in every round, and the first server's ratio to each of the others
    round by round: in one round the servers ran one after the other, so those ratios are the
    pairs least apart in time."""
    lines = []
    for label, figure, first, by_name in per_round:
        parts = ["%s %s%s" % (name, ", ".join(fmt_figure(v) for v in runs),
                              summary(runs, fmt_figure))
                 for name, runs in by_name.items()]
        lines.append("%s %s: %s" % (label, figure, "; ".join(parts)))
        if first in by_name:
            ratios = []
            for name, runs in by_name.items():
                if name != first:
                    each = [ratio(a, b) for a, b in zip(by_name[first], runs)]
                    ratios.append("%s/%s %s%s" % (first, name, ", ".join(map(fmt_x, each)),
                                                  summary(each, fmt_x)))
            if ratios:
                lines.append("    " + "; ".join(ratios))
    return lines


class Report:
    """What a run prints at its end: the main table, the system calls, the allocations, the
    scaling table, each round's figures, and how every figure was taken."""

    def __init__(self, args, names, peer_slots):
        self.args = args
        self.names = names
        self.peer_slots = peer_slots
        self.table = Table(names)
        self.syscall_lines = []
        self.allocations = None
        self.scaling = None
        self.servers = []  # (server, how it ran), in order of start

    def print(self, bench):
        a, names = self.args, self.names
        print()
        mode = "quick: %ds runs, %ds warm-up, 1 round" % (a.duration, a.warmup) if a.quick else \
            "full: %ds runs after %ds warm-up, best of %d alternating rounds" % (
                a.duration, a.warmup, a.rounds)
        if self.table.rows:
            print("%s vs %s (%s%s)" % (names[0], ", ".join(names[1:]), mode,
                                       "; HTTPS, one self-signed P-256 certificate"
                                       if a.tls else ""))
            self.table.print()
            print()
        for l in self.syscall_lines:
            print(l)
        if self.allocations:
            print("Heap allocations per request, every thread, counted by a preloaded malloc "
                  "counter (4 connections, one request at a time on each)")
            self.allocations.print()
            print()
        if self.scaling:
            print("Scaling: the same worker count for every server, on as many CPUs (%s)" % mode)
            self.scaling.print()
            print()
        legend = (
            "Figures: req/s and MiB/s are the best round (higher is better; g1: best of %d "
            "downloads); latency and RSS belong to that round, except pipeline max latency and "
            "RSS, which are the worst round. CPU/request is the server's user plus system time "
            "over a round divided by the requests answered in it, the least of the rounds; user "
            "CPU/req the user-space part of it. RSS "
            "sums master and workers for nginx. troupe and nginx open every file anew (nginx: "
            "open_file_cache off); h2o keeps a small cache of open files across requests and "
            "lists directories without examining the entries, and has no setting for either. "
            "Logging: %s. nginx and h2o set up their connection slots (%d) at start, so they "
            "are part of their RSS from the first request on." % (
                a.g1_rounds, "; ".join("%s: %s" % (s.name, s.log_note)
                                       for s, _ in self.servers[:len(names)]),
                self.peer_slots))
        if "before" in names:
            legend += " before is another troupe build (%s), in the same rounds." % a.before
        if "floor" in names:
            legend += (" floor is the file floor (bench/file_floor.c), the limit to reach: one "
                       "thread per CPU, each socket added to epoll once, every file opened, "
                       "stated, read and closed anew, one writev per answer; it serves small "
                       "files only, so it runs in small-ka, small-c1000, pipeline and close, "
                       "the system-call counts and the scaling table.")
        print(textwrap.fill(legend, 92))
        print()
        if bench.per_round:
            print("Per round (alternating; spread is the highest round over the lowest):")
            for l in per_round_lines(bench.per_round):
                print("  " + l)
            print()
        print("Notes:")
        for n in bench.notes or ["none"]:
            print("  " + n)
        print()
        print("Servers:")
        for s, how in self.servers:
            print("  %s (%s, port %d): %s" % (s.name, how, s.port, s.command))
        print("Load (pinned with taskset to the load CPUs above):")
        for c in bench.commands:
            print("  " + c)
        shown = set()
        for s, _ in self.servers:
            kind = s.name.split("-")[0]
            if s.config and kind not in shown:
                shown.add(kind)
                print()
                print("%s configuration (%s; other worker counts differ only in the worker "
                      "count, CPUs and port):" % (s.name, s.config_path))
                for l in s.config.splitlines():
                    print("  " + l)
