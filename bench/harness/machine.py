"""The machine a run has: which CPUs are quiet, how they split between servers and load, and the
limits (descriptors, local ports) a run raises."""

import os
import re
import resource
import time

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


