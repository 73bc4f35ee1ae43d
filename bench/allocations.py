#!/usr/bin/env python3
"""Heap allocations a server makes per request, counted by a preloaded malloc counter.

    bench/allocations.py BINARY [BINARY ...] [--requests N] [--connections C] [--path /k1.txt]
                         [--tree /tmp/troupe-bench-tree] [--close]

Each binary is started in the served tree (made by bench/compare.sh) with bench/malloc_count.c
preloaded, warmed up, and then asked for the path N times over C keep-alive connections (or
with a new connection per request with --close), one request at a time on each. The figure is
the allocations the server made between the two counts divided by the requests answered: every
allocation of the whole process, its threads and libraries included. Needs gcc.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, deadline=5.0):
    end = time.time() + deadline
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def read_response(sock, pending):
    """Reads one whole response (head and Content-Length body); returns what follows it."""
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
    return rest[length:]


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
            pending = read_response(s, pending)


def load(port, path, requests, connections, close):
    each = requests // connections
    threads = [threading.Thread(target=ask, args=(port, path, each, close))
               for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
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


def measure(binary, args, work):
    counter = os.path.join(work, "malloc_count.so")
    if not os.path.exists(counter):
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", counter,
                        os.path.join(HERE, "malloc_count.c")], check=True)
    port = free_port()
    count_file = os.path.join(work, "counts")
    env = dict(os.environ, LD_PRELOAD=counter, MALLOC_COUNT_FILE=count_file)
    with open(os.path.join(work, "server.log"), "w") as log:
        proc = subprocess.Popen([os.path.abspath(binary), str(port), "20000"], cwd=args.tree,
                                stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        if not wait_listening(port):
            raise RuntimeError(binary + " did not listen")
        load(port, args.path, args.connections * 200, args.connections, args.close)
        time.sleep(0.2)
        before = counts(proc, count_file)
        answered = load(port, args.path, args.requests, args.connections, args.close)
        time.sleep(0.2)
        after = counts(proc, count_file)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return ((after[0] - before[0]) / answered, (after[1] - before[1]) / answered, answered)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--connections", type=int, default=4)
    ap.add_argument("--path", default="/k1.txt")
    ap.add_argument("--tree", default="/tmp/troupe-bench-tree")
    ap.add_argument("--close", action="store_true")
    args = ap.parse_args()
    if not os.path.isdir(args.tree):
        sys.exit("no served tree at %s: run bench/compare.sh once to make it" % args.tree)
    mode = "close" if args.close else "keep-alive"
    print("%s requests for %s, %d connections at a time" % (mode, args.path, args.connections))
    print("%-40s %14s %10s %9s" % ("binary", "allocations/req", "frees/req", "requests"))
    with tempfile.TemporaryDirectory() as work:
        for binary in args.binaries:
            allocs, frees, answered = measure(binary, args, work)
            print("%-40s %14.2f %10.2f %9d" % (binary, allocs, frees, answered))


if __name__ == "__main__":
    main()
