"""The servers under comparison: the served tree, each server's start-up and configuration,
the run's certificate, and the harness's own requests to check what a server answers."""

import os
import re
import shlex
import socket
import ssl
import subprocess
import sys
import time

from harness.procs import children_of, free_port, pss_kib, status_kib

MiB = 1024 * 1024

def build_tree(cache, g1_bytes):
    """Creates the served tree once in the cache directory; later runs reuse it."""
    os.makedirs(cache, exist_ok=True)
    os.chmod(cache, 0o755)
    stamp = os.path.join(cache, ".complete-v1")

    def write(name, data):
        path = os.path.join(cache, name)
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)

    if not os.path.exists(stamp):
        # Printable, non-repeating text, so nothing compresses or dedups it away.
        write("k1.txt", os.urandom(768).hex().encode()[:1023] + b"\n")
        write("s100.txt", os.urandom(64).hex().encode()[:99] + b"\n")
        write("m10.bin", os.urandom(10 * MiB))
        listing = os.path.join(cache, "dir1000")
        os.makedirs(listing, exist_ok=True)
        for i in range(1000):
            with open(os.path.join(listing, "entry-%04d.txt" % i), "wb") as f:
                f.write(b"x" * (i % 97 + 1))
        with open(stamp, "w") as f:
            f.write("k1.txt s100.txt m10.bin dir1000/\n")
    big = os.path.join(cache, "g1.bin")
    if not os.path.exists(big) or os.path.getsize(big) != g1_bytes:
        print("creating %s (%d MiB of random data) ..." % (big, g1_bytes // MiB), flush=True)
        with open(big + ".part", "wb") as f:
            left = g1_bytes
            while left:
                chunk = min(left, 16 * MiB)
                f.write(os.urandom(chunk))
                left -= chunk
        os.replace(big + ".part", big)
    return cache


# With --tls every server speaks HTTPS only; the harness's own requests then go through this
# context (the certificate is the run's own, so it is not checked).
CLIENT_TLS = None


def use_tls_client():
    """From now on the harness's own requests go over TLS, checking no certificate."""
    global CLIENT_TLS
    CLIENT_TLS = ssl.create_default_context()
    CLIENT_TLS.check_hostname = False
    CLIENT_TLS.verify_mode = ssl.CERT_NONE


def connect(port, timeout):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return CLIENT_TLS.wrap_socket(s, server_hostname="localhost") if CLIENT_TLS else s


def fetch(port, path):
    """One GET on a fresh connection; returns (status line, body) or None."""
    try:
        with connect(port, 5) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      % path.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(errors="replace"), body


def wait_answering(port, proc, seconds=15):
    """Waits until the port answers an HTTP request with a status line."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with connect(port, 1) as s:
                s.sendall(b"GET /s100.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                if s.recv(16).startswith(b"HTTP/1."):
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


class Server:
    def __init__(self, name, port, proc, command, log_note, config_path=None, config=None,
                 error_log=None, small_files_only=False):
        self.name = name
        # The file floor answers small files over plain HTTP/1.1 and nothing else (no
        # listings, no large bodies): it runs only in the loads it can serve.
        self.small_files_only = small_files_only
        self.port = port
        self.proc = proc
        self.command = command
        self.log_note = log_note
        self.config_path = config_path
        self.config = config
        self.error_log = error_log
        self.scheme = "https" if CLIENT_TLS else "http"

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def pids(self):
        # For a master/worker server the figure is the sum over the master and its workers.
        return [self.proc.pid] + children_of(self.proc.pid)

    def rss_kib(self):
        return sum(status_kib(p, "VmRSS") for p in self.pids())

    def hwm_kib(self):
        return sum(status_kib(p, "VmHWM") for p in self.pids())

    def pss_kib(self):
        return sum(pss_kib(p) for p in self.pids())


class Context:
    """What every server start needs: the options, the record of started processes, the run's
    work directory, the served tree and the open-file limit."""

    def __init__(self, args, started, work, tree, nofile):
        self.args = args
        self.started = started
        self.work = work
        self.tree = tree
        self.nofile = nofile


def server_dir(ctx, name, threads):
    path = os.path.join(ctx.work, "%s-t%d" % (name, threads))
    os.makedirs(path, exist_ok=True)
    return path


def start_troupe(ctx, name, cpus, threads, extra=(), binary=None):
    """troupe, or with binary another build of it (the landed one, "before")."""
    port = free_port()
    prefix = server_dir(ctx, name, threads)
    # With --tls every server offers h2 by ALPN too, as nginx and h2o do with theirs on; the
    # HTTP/1.1 loads do not ask for it.
    tls = ["--tls", ctx.args.cert, ctx.args.key, "--http2"] if ctx.args.tls else []
    cmd = ["taskset", "-c", cpus, binary or ctx.args.troupe, "--threads", str(threads), *tls, *extra,
           str(port), "0"]
    err = open(os.path.join(prefix, "stderr"), "wb")
    if ctx.args.troupe_stdout == "null":
        out, target, note = subprocess.DEVNULL, "/dev/null", "stdout to /dev/null"
    else:
        target = os.path.join(prefix, "requests.log")
        out, note = open(target, "wb"), "stdout (one line per request) to a file"
    proc = ctx.started.add(subprocess.Popen(cmd, cwd=ctx.tree, stdout=out, stderr=err))
    shown = "cd %s && %s > %s" % (ctx.tree, shlex.join(cmd), target)
    return Server(name, port, proc, shown, note, error_log=os.path.join(prefix, "stderr"))


NGINX_CONF = """\
# Generated by bench/compare.py for one run.
daemon off;
master_process on;
{user}worker_processes {workers};
worker_cpu_affinity {affinity};
worker_rlimit_nofile {nofile};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;

events {{
    worker_connections {connections};
    use epoll;
}}

http {{
    types {{
        text/plain txt;
        text/html html;
        application/octet-stream bin;
    }}
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 75s;
    keepalive_requests 100000;
    open_file_cache off;
    access_log {prefix}/access.log combined buffer=64k;
    client_body_temp_path {prefix}/body;

    server {{
        listen {port}{ssl} backlog=4096;
        root {root};{tls}
        autoindex on;
    }}
}}
"""


# With --tls: the same certificate and protocols as troupe's --tls; every server keeps the
# library's default ciphers and session tickets.
NGINX_TLS = """
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_tickets on;"""
H2O_TLS = """  ssl:
    certificate-file: {cert}
    key-file: {key}
    minimum-version: TLSv1.2
"""


def make_certificate(work):
    """A throwaway self-signed EC certificate for the run; returns (cert, key) paths."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key,
                    "-out", cert], check=True, capture_output=True)
    return cert, key


def peer_connections(nofile):
    # Enough for the 10,000 idle connections on one worker, should all land on it.
    return min(12288, nofile - 100)


def cpu_mask(cpu):
    return "1" + "0" * cpu


def start_nginx(ctx, name, cpus, threads):
    port = free_port()
    prefix = server_dir(ctx, name, threads)
    server_cpus = [int(c) for c in cpus.split(",")]
    conf = NGINX_CONF.format(
        user="user root;\n" if os.geteuid() == 0 else "",
        workers=threads,
        affinity=" ".join(cpu_mask(c) for c in (server_cpus * threads)[:threads]),
        nofile=ctx.nofile,
        connections=peer_connections(ctx.nofile),
        prefix=prefix,
        port=port,
        root=ctx.tree,
        # nginx 1.22 (Debian 12) turns HTTP/2 on in the listen line; later ones say "http2 on".
        ssl=" ssl http2" if ctx.args.tls else "",
        tls=NGINX_TLS.format(cert=ctx.args.cert, key=ctx.args.key) if ctx.args.tls else "",
    )
    conf_path = os.path.join(prefix, "nginx.conf")
    with open(conf_path, "w") as f:
        f.write(conf)
    cmd = ["taskset", "-c", cpus, ctx.args.nginx, "-p", prefix, "-e", prefix + "/error.log",
           "-c", conf_path]
    out = open(os.path.join(prefix, "stdout"), "wb")
    proc = ctx.started.add(subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT))
    return Server(name, port, proc, shlex.join(cmd), "access_log to a file, buffer=64k",
                  conf_path, conf, os.path.join(prefix, "error.log"))


# h2o has no setting for buffering its access log: each request's line is one write(2) to
# the file, which is its own cost. Its open-file cache has no setting either (it keeps a
# small cache of open files across requests; troupe and nginx open each file anew), and its
# directory listing takes no status of the entries.
H2O_CONF = """\
# Generated by bench/compare.py for one run.
{user}num-threads: {threads}
max-connections: {connections}
pid-file: {prefix}/h2o.pid
error-log: {prefix}/error.log
access-log: {prefix}/access.log
http1-request-timeout: 75
listen:
  host: 127.0.0.1
  port: {port}
{ssl}hosts:
  default:
    paths:
      /:
        file.dir: {root}
        file.dirlisting: ON
"""


def start_h2o(ctx, name, cpus, threads):
    port = free_port()
    prefix = server_dir(ctx, name, threads)
    conf = H2O_CONF.format(
        # Started as root without a user, h2o would switch to nobody.
        user="user: root\n" if os.geteuid() == 0 else "",
        threads=threads,
        connections=peer_connections(ctx.nofile),
        prefix=prefix,
        port=port,
        root=ctx.tree,
        ssl=H2O_TLS.format(cert=ctx.args.cert, key=ctx.args.key) if ctx.args.tls else "",
    )
    conf_path = os.path.join(prefix, "h2o.conf")
    with open(conf_path, "w") as f:
        f.write(conf)
    cmd = ["taskset", "-c", cpus, ctx.args.h2o, "-m", "worker", "-c", conf_path]
    out = open(os.path.join(prefix, "stdout"), "wb")
    proc = ctx.started.add(subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT))
    return Server(name, port, proc, shlex.join(cmd), "access-log to a file, one write per "
                  "request (h2o has no log buffer)", conf_path, conf,
                  os.path.join(prefix, "error.log"))


def start_before(ctx, name, cpus, threads, extra=()):
    return start_troupe(ctx, name, cpus, threads, extra, binary=ctx.args.before)


def start_floor(ctx, name, cpus, threads):
    """The file floor: one thread per CPU it is pinned to, so `threads` is the CPU count."""
    port = free_port()
    prefix = server_dir(ctx, name, threads)
    cmd = ["taskset", "-c", cpus, ctx.args.floor, str(port)]
    out = open(os.path.join(prefix, "stdout"), "wb")
    proc = ctx.started.add(subprocess.Popen(cmd, cwd=ctx.tree, stdout=out,
                                            stderr=subprocess.STDOUT))
    return Server(name, port, proc, "cd %s && %s" % (ctx.tree, shlex.join(cmd)), "no log",
                  small_files_only=True)


# Which program a server name runs: "nginx-a" (the calibration's second nginx) is an nginx,
# "troupe-web" a troupe.
STARTERS = {"troupe": start_troupe, "before": start_before, "nginx": start_nginx,
            "h2o": start_h2o, "floor": start_floor}


def start_servers(ctx, names, cpus, threads, k1):
    """Starts each named server on the CPUs with that many workers and checks that it answers
    with the right bytes; a fast server that sends the wrong bytes measures nothing."""
    servers = [STARTERS[n.split("-")[0]](ctx, n, cpus, threads) for n in names]
    for s in servers:
        if not wait_answering(s.port, s.proc):
            sys.exit("%s did not answer on port %d (see %s)" % (s.name, s.port, ctx.work))
        for path, want in (("/k1.txt", k1), ("/dir1000/", None)):
            if s.small_files_only and path.endswith("/"):
                continue
            got = fetch(s.port, path)
            if not got or " 200" not in got[0] or (want is not None and got[1] != want):
                sys.exit("%s answered %s wrongly: %s" % (s.name, path, got and got[0]))
    return servers


def stop_servers(ctx, servers):
    for s in servers:
        ctx.started.end(s.proc)


def error_lines(server):
    """The first of the lines a server logged as errors, for the notes."""
    if not server.error_log or not os.path.exists(server.error_log):
        return None
    with open(server.error_log, errors="replace") as f:
        text = f.read()
    if server.name in ("troupe", "before"):
        return text[:300].strip() or None
    bad = [l.strip() for l in text.splitlines()
           if re.search(r"\[(error|crit|alert|emerg)\]|\[ERROR\]|failed", l)]
    return "%d error lines, first: %s" % (len(bad), bad[0]) if bad else None

