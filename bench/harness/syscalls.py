"""System calls per request of each server, counted with perf's tracepoints or strace."""

import os
import signal
import subprocess
import sys
import time

from harness.procs import proc_kib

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
                ready = all(proc_kib(p, "task/%s/status" % t, "TracerPid", None) not in (None, 0)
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

# The most calls per request the first server may make under a load.
SYSCALL_GOALS = {"small-ka": 6.5, "close": 10}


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
        goal = SYSCALL_GOALS.get(label)
        widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
        lines.append("%s: system calls per request, every thread of each server (%s)" % (
            label, "perf stat, syscall tracepoints" if tool == "perf" else "strace -c -f"))
        for i, r in enumerate(rows):
            lines.append("  " + "  ".join(
                ("%-*s" if j == 0 else "%*s") % (w, c) for j, (w, c) in enumerate(zip(widths, r))))
            if i == 0:
                lines.append("  " + "-" * (sum(widths) + 2 * (len(widths) - 1)))
        if goal is not None and per[names[0]][1]:
            total = sum(per[names[0]][0].values())
            lines.append("  goal: %s total <= %s per request: %s" % (
                names[0], goal, "met" if total <= goal else "MISSED"))
        lines.append("")
    return lines


