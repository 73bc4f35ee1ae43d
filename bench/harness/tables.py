"""Figures and goals: formatting, troupe's ratio to each peer, and the printed table."""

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


