#!/usr/bin/env python3
"""Checks of the comparison bench's own parts: what it reads from the load generators, how it
judges goals and pairs rounds, and that the file floor answers what it is asked.

    python3 bench/test_harness.py        (needs gcc for the file floor)
"""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.allocs import read_response  # noqa: E402
from harness.loads import parse_h2load, parse_wrk  # noqa: E402
from harness.procs import free_port, start_program, stop_program, wait_listening  # noqa: E402
from harness.tables import Table, against, fmt_rps, own, per_round_lines  # noqa: E402

WRK = """Running 1s test @ http://127.0.0.1:48363/k1.txt
  4 threads and 64 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     1.96ms    2.28ms  16.68ms   84.50%
    Req/Sec    12.22k     3.48k   20.27k    72.50%
  Latency Distribution
     50%  717.00us
     75%    3.00ms
     90%    5.08ms
     99%    9.83ms
  48984 requests in 1.01s, 50.97MB read
  Non-2xx or 3xx responses: 12
Requests/sec:  48372.24
Transfer/sec:     50.33MB
"""

H2LOAD = """finished in 1.12s, 111364.43 req/s, 20.18MB/s
requests: 125000 total, 125000 started, 125000 done, {ok} succeeded, {bad} failed, 0 errored, 0 timeout
status codes: 125000 2xx, 0 3xx, 0 4xx, 0 5xx
                     min         max         mean         sd        +/- sd
time for request:     1.37ms     28.80ms      8.05ms      2.73ms    76.08%
"""


class LoadOutput(unittest.TestCase):
    def test_wrk(self):
        r = parse_wrk(WRK)
        self.assertAlmostEqual(r["rps"], 48372.24)
        self.assertEqual(r["requests"], 48984)
        self.assertAlmostEqual(r["p99"], 9.83e-3)
        self.assertAlmostEqual(r["max"], 16.68e-3)
        self.assertAlmostEqual(r["mibps"], 50.33)
        self.assertEqual(r["errors"], ["Non-2xx or 3xx responses: 12"])

    def test_h2load(self):
        for ok, bad, errors in ((125000, 0, False), (124990, 10, True)):
            r = parse_h2load(H2LOAD.format(ok=ok, bad=bad))
            self.assertAlmostEqual(r["rps"], 111364.43)
            self.assertEqual(r["requests"], ok)
            self.assertAlmostEqual(r["max"], 28.80e-3)
            self.assertEqual(bool(r["errors"]), errors)

    def test_no_result_is_an_error(self):
        for parse in (parse_wrk, parse_h2load):
            r = parse("unable to connect to 127.0.0.1:1 Connection refused\n")
            self.assertIsNone(r["rps"])
            self.assertTrue(any(e.startswith("no result") for e in r["errors"]))


class Goals(unittest.TestCase):
    def test_against_peers(self):
        goal = against(">=", nginx=1.3, floor=0.95)
        cases = (  # ratios of the first server to each peer, verdict
            ({"nginx": 1.4, "floor": 0.96}, True),
            ({"nginx": 1.4, "floor": 0.90}, False),
            ({"nginx": 1.2, "floor": None}, False),   # the floor not in this row: nginx judges
            ({"nginx": None, "floor": None}, None),   # nothing to judge by
            ({"h2o": 5.0}, None),
        )
        for ratios, verdict in cases:
            self.assertIs(goal.check([1.0], ratios), verdict, ratios)
        self.assertIs(against("<=", nginx=1.0).check([1.0], {"nginx": 1.01}), False)

    def test_table_row(self):
        table = Table(["troupe", "before", "nginx", "floor"])
        table.add("small-ka", "req/s", {"troupe": 90.0, "before": 60.0, "nginx": 60.0},
                  fmt_rps, against(">=", nginx=1.3, floor=0.95))
        table.add("", "req/s", {"before": 60.0, "nginx": 60.0}, fmt_rps,
                  own("troupe <= 2", lambda t: t <= 2))
        self.assertEqual(table.rows[0], ["small-ka", "req/s", "90", "60", "60", "-",
                                         "1.50x", "1.50x", "-",
                                         ">= 1.3x nginx, >= 0.95x floor", "yes"])
        self.assertEqual(table.rows[1][2], "-")
        self.assertEqual(table.rows[1][-1], "-")

    def test_rounds_pair_by_position(self):
        lines = per_round_lines([("small-ka", "req/s", "troupe",
                                  {"troupe": [100.0, 200.0, 300.0], "nginx": [50.0, 400.0, 150.0],
                                   "h2o": [None, 100.0, 600.0]})])
        self.assertEqual(lines[0], "small-ka req/s: troupe 100, 200, 300 (median 200, spread "
                                   "3.00x); nginx 50.00, 400, 150 (median 150, spread 8.00x); "
                                   "h2o -, 100, 600 (median 350, spread 6.00x)")
        self.assertEqual(lines[1].strip(), "troupe/nginx 2.00x, 0.50x, 2.00x (median 2.00x, "
                                           "spread 4.00x); troupe/h2o -, 2.00x, 0.50x (median "
                                           "1.25x, spread 4.00x)")


def request(path, close=False):
    return ("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" %
            (path, "Connection: close\r\n" if close else "")).encode()


class FileFloor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        here = os.path.dirname(os.path.abspath(__file__))
        cls.binary = os.path.join(cls.dir.name, "file_floor")
        subprocess.run(["gcc", "-O2", "-pthread", "-Wall", "-Wextra", "-Werror", "-o", cls.binary,
                        os.path.join(here, "file_floor.c")], check=True)
        cls.tree = os.path.join(cls.dir.name, "tree")
        os.mkdir(cls.tree)
        cls.files = {"/small.txt": b"floor\n", "/big.bin": os.urandom(900 * 1024)}
        for name, data in cls.files.items():
            with open(cls.tree + name, "wb") as f:
                f.write(data)
        cls.port = free_port()
        cls.log = open(os.path.join(cls.dir.name, "log"), "w")
        cls.proc = start_program(cls.binary, [str(cls.port)], cls.tree, cls.log, cpus="0")
        if not wait_listening(cls.port):
            raise RuntimeError("the file floor did not listen")

    @classmethod
    def tearDownClass(cls):
        stop_program(cls.proc)
        cls.log.close()
        cls.dir.cleanup()

    def test_pipelined_answers_in_order(self):
        # Every head of one read is answered, each with its own file's bytes, in order.
        cases = (["/small.txt", "/missing", "/small.txt"],
                 ["/big.bin", "/small.txt", "/big.bin", "/small.txt"])
        for paths in cases:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(b"".join(request(p) for p in paths))
                pending = b""
                for p in paths:
                    status, body, pending = read_response(s, pending)
                    want = self.files.get(p)
                    self.assertEqual(status, "200" if want is not None else "404", p)
                    self.assertEqual(body, want or b"", p)

    def test_close_ends_the_connection(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(request("/small.txt", close=True) + request("/small.txt"))
            status, body, rest = read_response(s, b"")
            self.assertEqual((status, body), ("200", self.files["/small.txt"]))
            self.assertEqual(rest + s.recv(65536), b"")


if __name__ == "__main__":
    unittest.main()
