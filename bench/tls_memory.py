#!/usr/bin/env python3
"""What TLS connections cost troupe in memory, and whether it gives the memory back.

    bench/tls_memory.py BINARY [--idle 10000] [--flood 1000] [--settle 10] [--threads 2]

Starts BINARY --tls with a throwaway certificate on 127.0.0.1 in a scratch tree, then:
  flood: opens FLOOD half-open handshakes at once (each sends its ClientHello, takes the
         server's answer and never finishes), closes them all, and reads the server's RSS
         SETTLE seconds later;
  idle:  opens IDLE TLS keep-alive connections, each answered one request and then left idle,
         and reads the RSS: (RSS with them - RSS before) / IDLE is the size of one; then closes
         them all and reads the RSS SETTLE seconds later.
Each phase is judged against the RSS at start (after a warm-up): back within 4 MiB.
"""
import argparse
import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def half_open(ctx, port):
    """A connection whose handshake the server has answered and the client never finishes."""
    s = connect(port)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    s.sendall(outgoing.read())
    s.settimeout(5)
    got = s.recv(65536)  # the server's first flight (or the start of it)
    if not got:
        raise SystemExit("the server closed a handshake at once")
    return s


def idle_connection(ctx, port):
    s = ctx.wrap_socket(connect(port), server_hostname="localhost")
    s.sendall(b"GET /k1.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 1000:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("the server closed an idle connection")
        got += chunk
    return s


def settle(pid, seconds):
    time.sleep(seconds)
    return rss_kib(pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--flood", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    need = a.idle + a.flood + 200
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, need), hard))
    work = tempfile.mkdtemp(prefix="troupe-tls-memory-")
    proc = None
    try:
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        with open(os.path.join(tree, "k1.txt"), "wb") as f:
            f.write(b"k" * 1000)
        out = open(os.path.join(work, "out"), "w+")
        proc = subprocess.Popen([os.path.abspath(a.binary), "--threads", str(a.threads),
                                 "--bind", "127.0.0.1", "--tls", cert, key, "0", "0"],
                                cwd=tree, stdout=out, stderr=subprocess.STDOUT)
        port = None
        for _ in range(100):
            out.seek(0)
            for line in out.read().splitlines():
                if line.startswith("Listening on port "):
                    port = int(line.split()[-1])
            if port:
                break
            time.sleep(0.1)
        if not port:
            raise SystemExit("troupe did not start")
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for _ in range(50):  # warm-up: every worker has made sessions
            idle_connection(ctx, port).close()
        time.sleep(1)
        start = rss_kib(proc.pid)
        print(f"start: RSS {start} KiB")
        verdicts = []
        if a.flood:
            conns = [half_open(ctx, port) for _ in range(a.flood)]
            peak = rss_kib(proc.pid)
            for s in conns:
                s.close()
            after = settle(proc.pid, a.settle)
            print(f"flood: {a.flood} half-open handshakes: RSS {peak} KiB with them, "
                  f"{after} KiB {a.settle:g} s after they closed ({after - start:+d} KiB)")
            verdicts.append(("flood", after - start <= 4096))
        if a.idle:
            before = rss_kib(proc.pid)
            conns = [idle_connection(ctx, port) for _ in range(a.idle)]
            time.sleep(1)
            held = rss_kib(proc.pid)
            each = (held - before) * 1024 / a.idle
            print(f"idle: {a.idle} idle TLS connections: RSS {held} KiB, {each:.0f} bytes each")
            for s in conns:
                s.close()
            after = settle(proc.pid, a.settle)
            print(f"idle: {after} KiB {a.settle:g} s after they closed ({after - start:+d} KiB)")
            verdicts.append(("idle size <= 8 KB", each <= 8000))
            verdicts.append(("idle", after - start <= 4096))
        for name, ok in verdicts:
            print(f"  {name}: {'met' if ok else 'MISSED'}")
        sys.exit(0 if all(ok for _, ok in verdicts) else 1)
    finally:
        if proc is not None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
