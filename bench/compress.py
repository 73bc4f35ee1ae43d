#!/usr/bin/env python3
"""Compression of troupe --web --compress against nginx's `gzip on`, in one run.

For a 100 KiB stylesheet: the ratio of each coding and the server CPU time per compressed
request (user + system of the server's processes over N sequential keep-alive requests, rounds
alternating between the servers, the spread over the rounds shown). Then a 1 GiB text file
sent coded on the fly by troupe, its peak resident size (VmHWM) read before and after.

    bench/compress.py TROUPE_BINARY CSS_FILE [--requests N] [--rounds R] [--big-mib M]

The servers listen on 127.0.0.1 only; every loop is bounded.
"""
import argparse, http.client, os, shutil, socket, subprocess, sys, tempfile, time

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICK


def children(pid):
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            out += [int(p) for p in f.read().split()]
    return out


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def wait_port(port):
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    sys.exit("server on port %d never accepted" % port)


def fetch(conn, path, coding):
    conn.request("GET", path, headers={"Accept-Encoding": coding})
    r = conn.getresponse()
    body = r.read()
    return r.getheader("Content-Encoding"), len(body)


def measure(server, coding, n):
    conn = http.client.HTTPConnection("127.0.0.1", server["port"], timeout=30)
    got, size = fetch(conn, "/style.css", coding)
    if got != coding:
        sys.exit("%s sent %r for %s" % (server["name"], got, coding))
    before = cpu_seconds(server["pids"]())
    for _ in range(n):
        fetch(conn, "/style.css", coding)
    used = cpu_seconds(server["pids"]()) - before
    conn.close()
    return size, used / n * 1e6


NGINX = """daemon off;
master_process on;
{user}worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
    types {{ text/css css; text/plain txt; }}
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    gzip on;
    gzip_types text/css;
    server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("troupe")
    ap.add_argument("css")
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--big-mib", type=int, default=1024)
    args = ap.parse_args()
    args.troupe = os.path.abspath(args.troupe)
    work = tempfile.mkdtemp(prefix="troupe-compress-")
    procs = []
    try:
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        shutil.copy(args.css, os.path.join(tree, "style.css"))
        css_size = os.path.getsize(args.css)

        tport = free_port()
        troupe = subprocess.Popen([args.troupe, "--web", "--compress", "--threads", "2", str(tport)],
                                  cwd=tree, stdout=subprocess.DEVNULL)
        procs.append(troupe)
        nport = free_port()
        ndir = os.path.join(work, "nginx")
        os.mkdir(ndir)
        with open(os.path.join(ndir, "nginx.conf"), "w") as f:
            f.write(NGINX.format(user="user root;\n" if os.geteuid() == 0 else "", dir=ndir,
                                 port=nport, root=tree))
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", ndir, "-e", ndir + "/error.log",
                                  "-c", ndir + "/nginx.conf"], stdout=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(tport)
        wait_port(nport)
        servers = [
            {"name": "troupe br", "port": tport, "coding": "br", "pids": lambda: [troupe.pid]},
            {"name": "troupe gzip", "port": tport, "coding": "gzip", "pids": lambda: [troupe.pid]},
            {"name": "nginx gzip on", "port": nport, "coding": "gzip",
             "pids": lambda: [nginx.pid] + children(nginx.pid)},
        ]
        results = {s["name"]: [] for s in servers}
        sizes = {}
        for _ in range(args.rounds):
            for s in servers:
                size, us = measure(s, s["coding"], args.requests)
                sizes[s["name"]] = size
                results[s["name"]].append(us)
        print("%d-byte stylesheet, %d requests x %d rounds per server, alternating:" %
              (css_size, args.requests, args.rounds))
        print("%-14s %8s %7s %22s" % ("server", "bytes", "ratio", "CPU us/request (spread)"))
        for s in servers:
            r = sorted(results[s["name"]])
            print("%-14s %8d %7.3f %9.0f (%.0f-%.0f)" % (s["name"], sizes[s["name"]],
                  sizes[s["name"]] / css_size, r[len(r) // 2], r[0], r[-1]))

        big = os.path.join(tree, "big.txt")
        with open(args.css, "rb") as f:
            text = f.read()
        with open(big, "wb") as f:
            written, i = 0, 0
            while written < args.big_mib << 20:
                # Numbered copies, so the coder never sees one long repeat.
                piece = b"/* copy %d */\n" % i + text
                f.write(piece)
                written += len(piece)
                i += 1
        size = os.path.getsize(big)
        for coding in ("br", "gzip"):
            before = peak_rss_kib(troupe.pid)
            start = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", tport, timeout=600)
            conn.request("GET", "/big.txt", headers={"Accept-Encoding": coding})
            r = conn.getresponse()
            got = 0
            while True:
                piece = r.read(1 << 20)
                if not piece:
                    break
                got += len(piece)
            conn.close()
            took = time.monotonic() - start
            print("%d MiB text in %s on the fly: %d bytes coded (ratio %.3f) in %.1f s; troupe "
                  "peak RSS %d KiB before, %d KiB after" % (size >> 20, coding, got, got / size,
                                                           took, before, peak_rss_kib(troupe.pid)))
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
