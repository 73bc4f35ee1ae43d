"""Heap allocations a server makes per request, counted by bench/malloc_count.c preloaded into it."""

import os
import signal
import socket
import subprocess
import threading
import time

from harness.procs import free_port, start_program, stop_program, wait_listening
from harness.tables import Table, own

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_response(sock, pending):
    """Reads one whole response (head and Content-Length body) from what is pending and the
    socket; returns (status code, body, what follows it)."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a whole head")
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside a body")
        rest += chunk
    return head.split(b" ", 2)[1].decode(), rest[:length], rest[length:]


def ask(port, path, count, close):
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" %
               (path, "Connection: close\r\n" if close else "")).encode()
    if close:
        for _ in range(count):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(request)
                read_response(s, b"")
        return
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = b""
        for _ in range(count):
            s.sendall(request)
            pending = read_response(s, pending)[2]


def load(port, path, requests, connections, close):
    """`requests` requests over `connections` clients at once, one request at a time on each;
    returns how many were answered. A client that fails ends the measurement."""
    each = requests // connections
    failed = []

    def client():
        try:
            ask(port, path, each, close)
        except OSError as e:
            failed.append(e)

    threads = [threading.Thread(target=client) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        raise RuntimeError("a client failed: %s" % failed[0])
    return each * connections


def counts(proc, path):
    if os.path.exists(path):
        os.unlink(path)
    proc.send_signal(signal.SIGUSR2)
    for _ in range(100):
        if os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path) as f:
                allocations, frees = f.read().split()
                return int(allocations), int(frees)
        time.sleep(0.02)
    raise RuntimeError("the counter did not answer")


def counter_library(work):
    """The malloc counter, built into work once."""
    counter = os.path.join(work, "malloc_count.so")
    if not os.path.exists(counter):
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", counter,
                        os.path.join(BENCH, "malloc_count.c")], check=True)
    return counter


def measure(binary, tree, work, path="/k1.txt", requests=20000, connections=4, close=False,
            options=(), cpus=None):
    """Starts binary (with options, a port and a connection limit of 20000) in the served tree
    with the counter preloaded, warms it up, then counts over `requests` requests for path.
    Returns (allocations per request, frees per request, requests answered): every allocation
    of the whole process, its threads and libraries included."""
    port = free_port()
    count_file = os.path.join(work, "counts")
    env = dict(os.environ, LD_PRELOAD=counter_library(work), MALLOC_COUNT_FILE=count_file)
    with open(os.path.join(work, "server.log"), "w") as log:
        proc = start_program(binary, [*options, str(port), "20000"], tree, log, cpus=cpus,
                             env=env)
    try:
        if not wait_listening(port):
            raise RuntimeError(binary + " did not listen")
        load(port, path, connections * 200, connections, close)
        time.sleep(0.2)
        before = counts(proc, count_file)
        answered = load(port, path, requests, connections, close)
        time.sleep(0.2)
        after = counts(proc, count_file)
    finally:
        stop_program(proc)
    return ((after[0] - before[0]) / answered, (after[1] - before[1]) / answered, answered)


# The loads counted for the report: (row, a new connection per request, requests).
COUNTED = (("keep-alive", False, 1.0), ("close", True, 0.25))


def allocation_table(builds, tree, work, requests, cpus, options=()):
    """Allocations and frees per request of each troupe build, {name: binary}, under keep-alive
    and under a new connection per request (a quarter as many requests); returns the table."""
    names = list(builds)
    table = Table(names)
    os.makedirs(work, exist_ok=True)
    for row, close, share in COUNTED:
        got = {name: measure(binary, tree, work, requests=int(requests * share), close=close,
                             options=options, cpus=cpus)
               for name, binary in builds.items()}
        goal = own("%s <= 2" % names[0], lambda t: t <= 2) if not close else None
        table.add(row, "allocations/req", {n: g[0] for n, g in got.items()},
                  lambda v: "-" if v is None else "%.2f" % v, goal)
        table.add("", "frees/req", {n: g[1] for n, g in got.items()},
                  lambda v: "-" if v is None else "%.2f" % v)
    return table
