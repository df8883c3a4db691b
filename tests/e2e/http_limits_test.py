#!/usr/bin/env python3
"""Exports, event streams and bursts cannot silence the daemon: exports whose clients left stop
their work and give their descriptors back; under a low descriptor limit, exports held by clients
that do not read leave /metrics answering and each export either answers in full or fails
visibly; event streams beyond their share are refused while /metrics and /healthz answer, also
when every other place is taken by clients that do not read their replies; bursts of connections
under a low limit never run the daemon out of descriptors; an export waiting for a place gets one
from holders whose clients read slowly."""
import json
import os
import resource
import socket
import struct
import subprocess
import tempfile
import threading
import time
from e2e_support import (LIVENESS, bytes_read, check, dechunk, finish, free_port, server_side,
                          wait_collections, wait_for)

BIN = os.environ["KORVEN_BIN"]
BLOCK_MS = 7_200_000


def large_block(store, megabytes, indexed=True):
    """One finished block of the last two hours: the same sample line over and over. When
    `indexed`, with index files that cover it, so that the daemon's start does not read it whole
    to rebuild them (slow work that only a test of that start examines)."""
    now = int(time.time() * 1000)
    start_ms = now - now % BLOCK_MS - BLOCK_MS
    block = os.path.join(store, f"{start_ms}-{start_ms + BLOCK_MS}")
    os.makedirs(block)
    line = json.dumps({"metric": "korven_bulk_bytes_total", "labels": {"core": "7"},
                       "ts_ms": start_ms + 1000, "value": 12.5}, separators=(",", ":")) + "\n"
    count = megabytes * 1024 * 1024 // len(line)
    with open(os.path.join(block, "samples.jsonl"), "w", encoding="utf-8") as f:
        f.write(line * count)
    if indexed:
        # An index covers its file while the file was last changed before the index was written.
        os.utime(os.path.join(block, "samples.jsonl"), (time.time() - 100, time.time() - 100))
        index = json.dumps({"start_ms": start_ms, "end_ms": start_ms + BLOCK_MS, "samples": count,
                            "metric_counts": {"korven_bulk_bytes_total": count},
                            "label_hash_counts": {}}, indent=2)
        for name in ("index.json", "meta.json"):
            with open(os.path.join(block, name), "w", encoding="utf-8") as f:
                f.write(index)
    return start_ms, count


class Daemon:
    def __init__(self, tmp, store, fd_limit=None, extra=()):
        self.port = free_port()
        self.log = os.path.join(tmp, "daemon.log")

        def lower_fd_limit():
            if fd_limit is not None:
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, hard))
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
        env["NO_COLOR"] = "1"
        args = [BIN, "--listen-address", f"127.0.0.1:{self.port}", "--local-tsdb-path", store,
                "--enable-gpu", "false", "--log-level", "warn", *extra, "daemon"]
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen(args, cwd=tmp, env=env, stdout=out, stderr=subprocess.STDOUT,
                                         preexec_fn=lower_fd_limit)
        until = time.monotonic() + LIVENESS
        while time.monotonic() < until and self.proc.poll() is None:
            if self.get("/healthz").startswith(b"HTTP/1.1 200"):
                break
            time.sleep(0.1)

    def get(self, path):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=LIVENESS) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                return s.recv(64)
        except OSError:
            return b""

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def resting_fds(self):
        # Collectors open files for a moment each tick: the resting count is the lowest seen.
        return min(self.fds() for _ in range(5) if time.sleep(0.1) is None)

    def bytes_read(self):
        return bytes_read(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=LIVENESS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()


def connect(port, request, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(LIVENESS)
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    return s


def read_to_end(s):
    data = b""
    while True:
        try:
            piece = s.recv(1 << 20)
        except OSError:
            return data
        if not piece:
            return data
        data += piece


def block_count(store):
    """Block directories in the store (its lock file is not one)."""
    return sum(1 for e in os.scandir(store) if e.is_dir(follow_symlinks=False))


def abandoned_exports():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        start_ms, _ = large_block(store, 30)
        d = Daemon(tmp, store, extra=("--scrape-interval", "1s"))
        try:
            if not check(d.proc.poll() is None, "the daemon runs"):
                return
            # The first collection tick opens the current block's file, which stays open: the
            # resting count is taken once it is there.
            until = time.monotonic() + LIVENESS
            while block_count(store) < 2 and time.monotonic() < until:
                time.sleep(0.1)
            check(block_count(store) == 2, "the first tick opened the current block")
            before = d.resting_fds()
            read_before = d.bytes_read()
            # The block's metric in a window of one millisecond in which no line lies: the
            # export reads the whole block and never writes. Its client closes, resets or
            # half-closes at once.
            request = (f"GET /tsdb/export?metrics=korven_bulk*&from={start_ms + 5000}"
                       f"&to={start_ms + 5001} HTTP/1.1\r\nHost: x\r\n\r\n").encode()
            half_closed = []
            for i in range(300):
                s = connect(d.port, request)
                if i % 3 == 0:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                elif i % 3 == 1:
                    s.close()
                else:
                    s.shutdown(socket.SHUT_WR)
                    half_closed.append(s)
            # Each gives its connection and its block's descriptor back once it has seen its
            # client gone (those that found no place, once answered 503): from then on nothing
            # of them may go on working.
            until = time.monotonic() + LIVENESS
            while d.fds() > before and time.monotonic() < until:
                time.sleep(0.1)
            check(d.fds() <= before, f"descriptors back to {before} (now {d.fds()})")
            # Each read a piece or two before it saw its client gone; one that read on would
            # have read the whole block, and the first to find a place hold it until they end.
            read = d.bytes_read() - read_before
            block = os.path.getsize(os.path.join(store, f"{start_ms}-{start_ms + BLOCK_MS}",
                                                 "samples.jsonl"))
            check(read < 2 * block, f"abandoned exports stopped reading ({read >> 20} MiB read, "
                                    f"the block holds {block >> 20} MiB)")
            # Nor does one go on once the descriptors are back (between two blocks an export holds
            # none): over the next two collections the daemon reads what its collectors read, far
            # less than the block's pieces that one export goes on to read.
            read_before = d.bytes_read()
            check(wait_collections(d.port, 2), "the daemon collects")
            later = d.bytes_read() - read_before
            check(later < block // 10, f"abandoned exports stopped ({later >> 10} KiB read over "
                                       f"the two collections after)")
            check(d.get("/metrics").startswith(b"HTTP/1.1 200"), "/metrics answers after them")
            for s in half_closed:
                s.close()
        finally:
            d.stop()


def held_exports_under_a_descriptor_limit():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        _, lines = large_block(store, 8)
        d = Daemon(tmp, store, fd_limit=256)
        try:
            if not check(d.proc.poll() is None, "the daemon runs under a limit of 256"):
                return
            request = b"GET /tsdb/export?metrics=korven_bulk* HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
            held = [connect(d.port, request, rcvbuf=4096) for _ in range(150)]
            # Counted once the daemon has taken every connection and read its request.
            check(wait_for(lambda: all(c is None or not c.established() or
                                       c.accepted and c.receive_queue == 0
                                       for c in server_side(d.port, held)), LIVENESS),
                  "the daemon takes every held export's request")
            check(d.fds() < 250, f"held exports leave descriptors free ({d.fds()} open)")
            for _ in range(3):
                check(d.get("/metrics").startswith(b"HTTP/1.1 200"), "/metrics answers while exports are held")
            outcomes = {}
            for s in held:
                head, _, body = read_to_end(s).partition(b"\r\n\r\n")
                status = head.split(b" ")[1].decode() if head else "nothing"
                if status == "200":
                    data, complete = dechunk(body)
                    status = "200 whole" if complete and data.count(b"\n") + 1 == lines else "200 cut"
                outcomes[status] = outcomes.get(status, 0) + 1
                s.close()
            # A holder that reads nothing while others wait is cut for them (a cut transfer).
            check(set(outcomes) <= {"200 whole", "200 cut", "503"}
                  and outcomes.get("200 whole", 0) >= 1,
                  f"each held export answers whole, visibly cut or 503: {outcomes}")
        finally:
            d.stop()


def streams_beyond_their_share():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        os.makedirs(store)
        d = Daemon(tmp, store, fd_limit=256)  # about 180 connections, half of them for streams
        streams = []
        try:
            if not check(d.proc.poll() is None, "the daemon runs under a limit of 256"):
                return
            refused = cut = 0
            for _ in range(200):
                try:
                    s = connect(d.port, b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
                    head = s.recv(12)
                except OSError:
                    cut += 1
                    continue
                if head.startswith(b"HTTP/1.1 503"):
                    refused += 1
                    s.close()
                else:
                    streams.append(s)
            check(64 <= len(streams) <= 100 and refused == 200 - len(streams),
                  f"{len(streams)} streams, {refused} answered 503, {cut} cut")
            # More clients than the other half of the places, each with requests pipelined
            # whose replies it never reads.
            pipelined = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 300
            for _ in range(120):
                streams.append(connect(d.port, pipelined, rcvbuf=1024))
            # Their replies are written until each client's buffers are full, which takes a
            # sanitizer build seconds of work on a quiet machine and minutes on a busy one. They
            # are held once each waits for its client, or was closed or never taken.
            pipelined_clients = streams[-120:]
            check(wait_for(lambda: all(c is None or c.settled()
                                       for c in server_side(d.port, pipelined_clients)),
                           5 * LIVENESS),
                  "the daemon comes to rest with the unread replies held")
            for path in ("/metrics", "/healthz", "/status"):
                check(d.get(path).startswith(b"HTTP/1.1 200"),
                      f"{path} answers with the streams and the unread replies held")
        finally:
            for s in streams:
                s.close()
            log = d.stop()
        warnings = log.count("stream limit reached")
        check(warnings == 1, f"one stream limit warning, not {warnings}")


def bursts_under_a_low_descriptor_limit():
    """Bursts far beyond the connection bound, with the collectors reading every second and an
    export running in a loop: no accept and no file open fails, /metrics answers throughout."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the clients' own sockets
    limit = 128
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        large_block(store, 2)
        d = Daemon(tmp, store, fd_limit=limit, extra=("--scrape-interval", "1s"))
        stop = threading.Event()
        probes, most = [], [0]

        def probe():
            while not stop.is_set():
                probes.append(d.get("/metrics")[:12])
                time.sleep(0.2)

        def export():
            while not stop.is_set():
                try:
                    s = connect(d.port, b"GET /tsdb/export HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    read_to_end(s)
                    s.close()
                except OSError:
                    time.sleep(0.1)

        def sample():
            while not stop.is_set():
                try:
                    most[0] = max(most[0], d.fds())
                except OSError:
                    pass
        threads = []
        try:
            if not check(d.proc.poll() is None, f"the daemon runs under a limit of {limit}"):
                return
            for f in (probe, export, sample):
                threads.append(threading.Thread(target=f))
                threads[-1].start()
            for size in (3000, 300, 1500):
                burst = []
                for _ in range(size):
                    try:
                        burst.append(connect(d.port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"))
                    except OSError:
                        pass
                time.sleep(1)
                for s in burst:
                    s.close()
        finally:
            stop.set()
            for t in threads:
                t.join()
            log = d.stop()
        answered = sum(1 for p in probes if p == b"HTTP/1.1 200")
        check(probes and answered == len(probes), f"/metrics answered {answered} of {len(probes)} probes")
        # The reserve stays free for the store, the collectors and the exports.
        check(most[0] <= limit - 16, f"at most {limit - 16} descriptors open, not {most[0]}")
        for bad in ("Too many open files", "accept failed", "failed"):
            check(bad not in log, f"no log line with {bad!r}")


def a_waiting_export_gets_a_place_from_slow_holders():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        large_block(store, 30)
        d = Daemon(tmp, store)
        stop = threading.Event()
        request = b"GET /tsdb/export?metrics=korven_bulk* HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        holders = []

        def read_slowly(s, per_second):
            # Steady but slow: far below the minimum rate.
            while not stop.is_set():
                try:
                    if not s.recv(per_second):
                        return
                except OSError:
                    return
                time.sleep(1)
        try:
            if not check(d.proc.poll() is None, "the daemon runs"):
                return
            # Every place held: four clients read 4 KB a second, four read nothing.
            for i in range(8):
                s = connect(d.port, request, rcvbuf=4096)
                check(s.recv(12) == b"HTTP/1.1 200", f"holder {i} has its place")
                holders.append(s)
                if i < 4:
                    threading.Thread(target=read_slowly, args=(s, 4096), daemon=True).start()
            # Holders are judged from when their clients have bytes waiting: the waiter comes
            # once every holder's reply waits for its client.
            check(wait_for(lambda: all(c and c.send_queue > 0 for c in server_side(d.port, holders)),
                           LIVENESS), "every holder's reply waits for its client")
            waiting = connect(d.port, request)
            waiting.settimeout(LIVENESS)
            head = waiting.recv(12)
            check(head == b"HTTP/1.1 200", f"the waiting export got a place, not {head!r}")
            data, complete = dechunk(read_to_end(waiting).partition(b"\r\n\r\n")[2])
            check(complete, "and its whole reply")
        finally:
            stop.set()
            for s in holders:
                s.close()
            d.stop()


def main():
    abandoned_exports()
    held_exports_under_a_descriptor_limit()
    streams_beyond_their_share()
    bursts_under_a_low_descriptor_limit()
    a_waiting_export_gets_a_place_from_slow_holders()
    finish()


if __name__ == "__main__":
    main()
