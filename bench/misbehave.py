#!/usr/bin/env python3
"""Clients that misbehave against a server on 127.0.0.1, for bench/soak.sh.

    bench/misbehave.py MODE --port P --seconds S [--clients N] [--big /big.bin] [--small /small.txt]

Modes, each run by N threads until S seconds have passed:
  stall      ask for the large file through a 4 KiB receive window and read nothing; hold the
             connection until the server ends it (or 60 s), then start another
  reset      ask for the large file, read a little, and close with a reset
  malformed  send a malformed request and wait (at most 2 s) for the server to close
  pipeline   send a burst of 50 pipelined requests and read the 50 answers; every tenth burst is
             sent and the connection closed without reading

Prints one summary line: the mode and its counts.
"""

import argparse
import select
import socket
import struct
import threading
import time

MALFORMED = [
    b"GARBAGE\r\n\r\n",
    b"GET /small.txt HTTP/1.1\r\nNo colon here\r\n\r\n",
    b"GET /a%zz HTTP/1.1\r\n\r\n",
    b"GET /small.txt HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
    b"GET " + b"/" * 70000 + b" HTTP/1.1\r\n\r\n",
    b"GET /small.txt HTTP/1.1\r\n" + b"X: y\r\n" * 200 + b"\r\n",
    b"\x00\x01\x02\x03\r\n\r\n",
]


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, name, n=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + n

    def line(self):
        with self.lock:
            return " ".join(f"{k}={v}" for k, v in sorted(self.values.items()))


def connect(port, receive_buffer=0, timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def reset_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def stall(args, counts, end):
    while time.monotonic() < end:
        try:
            s = connect(args.port, receive_buffer=4096)
            s.sendall(f"GET {args.big} HTTP/1.1\r\n\r\n".encode())
        except OSError:
            counts.add("connect_failed")
            time.sleep(0.1)
            continue
        counts.add("stalled")
        held_until = min(end, time.monotonic() + 60)
        ended = False
        # Reads nothing: only a reset or hang-up from the server wakes the poll.
        poller = select.poll()
        poller.register(s, select.POLLERR | select.POLLHUP)
        while not ended and time.monotonic() < held_until:
            ended = bool(poller.poll(200))
        counts.add("ended_by_server" if ended else "held_to_limit")
        s.close()


def reset(args, counts, end):
    request = f"GET {args.big} HTTP/1.1\r\n\r\n".encode()
    while time.monotonic() < end:
        try:
            s = connect(args.port)
            s.sendall(request)
            got = 0
            while got < 65536:
                data = s.recv(65536)
                if not data:
                    break
                got += len(data)
            reset_close(s)
            counts.add("reset")
        except OSError:
            counts.add("failed")
            time.sleep(0.05)
        time.sleep(0.01)


def malformed(args, counts, end):
    i = 0
    while time.monotonic() < end:
        request = MALFORMED[i % len(MALFORMED)]
        i += 1
        try:
            s = connect(args.port, timeout=2.0)
            s.sendall(request)
            answer = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
            s.close()
            counts.add("closed_silently" if not answer else "answered")
        except socket.timeout:
            counts.add("not_closed_in_2s")
        except OSError:
            counts.add("reset_by_server")
        time.sleep(0.01)


def pipeline(args, counts, end):
    one = f"GET {args.small} HTTP/1.1\r\n\r\n".encode()
    burst = one * 50
    n = 0
    while time.monotonic() < end:
        n += 1
        try:
            s = connect(args.port)
            s.sendall(burst)
            if n % 10 == 0:
                reset_close(s)
                counts.add("burst_abandoned")
                continue
            answers = 0
            data = b""
            while answers < 50:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                answers = data.count(b"HTTP/1.1 200 OK")
            s.close()
            counts.add("bursts_answered" if answers == 50 else "bursts_short")
        except OSError:
            counts.add("failed")
            time.sleep(0.05)


MODES = {"stall": stall, "reset": reset, "malformed": malformed, "pipeline": pipeline}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=sorted(MODES))
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--big", default="/big.bin")
    parser.add_argument("--small", default="/small.txt")
    args = parser.parse_args()
    counts = Counts()
    end = time.monotonic() + args.seconds
    threads = [
        threading.Thread(target=MODES[args.mode], args=(args, counts, end), daemon=True)
        for _ in range(args.clients)
    ]
    for t in threads:
        t.start()
    for t in threads:
        # Every loop ends by `end`; the stall holds and reads are bounded on top of that.
        t.join(timeout=args.seconds + 90)
    print(f"{args.mode}: {counts.line()}", flush=True)


if __name__ == "__main__":
    main()
