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
import sys
import tempfile

from harness.allocs import measure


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
            allocs, frees, answered = measure(binary, args.tree, work, args.path, args.requests,
                                              args.connections, args.close)
            print("%-40s %14.2f %10.2f %9d" % (binary, allocs, frees, answered))


if __name__ == "__main__":
    main()
