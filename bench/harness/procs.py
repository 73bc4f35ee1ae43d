"""The processes a bench run starts, their CPU time and their memory, as /proc tells them."""

import os
import socket
import subprocess
import threading
import time


def start_program(binary, args, cwd, log, cpus=None, env=None, wrapper=()):
    """Starts `binary args` in cwd, pinned to the CPUs when given, with stdout and stderr to
    log (a file or subprocess.DEVNULL); `wrapper` goes before it (valgrind, say)."""
    pin = ["taskset", "-c", cpus] if cpus else []
    return subprocess.Popen([*pin, *wrapper, os.path.abspath(binary), *args], cwd=cwd,
                            stdout=log, stderr=subprocess.STDOUT, env=env)


def ask_to_stop(proc):
    if proc.poll() is None:
        try:
            proc.terminate()
        except ProcessLookupError:
            pass


def await_end(proc, timeout=5):
    """Waits for a process asked to stop; one that does not in time is killed."""
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def stop_program(proc, timeout=5):
    """Asks a started process to stop (SIGTERM) and waits for it."""
    ask_to_stop(proc)
    await_end(proc, timeout)


def wait_listening(port, deadline=5.0):
    """True once something accepts connections on 127.0.0.1:port, False after the deadline."""
    end = time.time() + deadline
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


class Started:
    """Every process this run starts, so that exactly those are ended, by pid."""

    def __init__(self, pid_file):
        self.procs = []
        self.pid_file = pid_file

    def add(self, proc):
        self.procs.append(proc)
        with open(self.pid_file, "a") as f:
            f.write("%d\n" % proc.pid)
        return proc

    def end(self, proc):
        """Ends one process this run started, by its pid, and waits for it."""
        stop_program(proc)

    def end_all(self):
        for p in reversed(self.procs):
            ask_to_stop(p)
        for p in reversed(self.procs):
            await_end(p)


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name sits in parentheses and may hold spaces; the parent pid follows it.
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_times(pids):
    """(user, system) CPU time of the processes, every thread, in seconds."""
    user = system = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user, system = user + int(fields[11]), system + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return user / CLOCK_TICKS, system / CLOCK_TICKS


def cpu_seconds(pids):
    """User plus system CPU time of the processes, in seconds."""
    return sum(cpu_times(pids))


def proc_kib(pid, name, key, missing=0):
    """The number on the `key:` line of /proc/PID/NAME (a kB figure in status and smaps), or
    `missing` when it cannot be read."""
    try:
        with open("/proc/%d/%s" % (pid, name)) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return missing


def status_kib(pid, key):
    return proc_kib(pid, "status", key)


def pss_kib(pid):
    return proc_kib(pid, "smaps_rollup", "Pss")


def reset_peak(pid):
    # Writing 5 resets VmHWM to the current RSS, so a peak belongs to one scenario only.
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


class RssSampler(threading.Thread):
    """Samples the summed VmRSS of a set of processes until stopped; keeps the peak."""

    def __init__(self, pids, interval=0.01):
        super().__init__(daemon=True)
        self.pids = pids
        self.interval = interval
        self.peak = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.peak = max(self.peak, sum(status_kib(p, "VmRSS") for p in self.pids))
            self.halt.wait(self.interval)

    def stop(self):
        self.halt.set()
        self.join()
        self.peak = max(self.peak, sum(status_kib(p, "VmRSS") for p in self.pids))
        return self.peak


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


