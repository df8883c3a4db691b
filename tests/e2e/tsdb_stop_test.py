#!/usr/bin/env python3
"""The store under stops and hostile exports: a stop around a store write keeps every sample
with its index, an export whose client has gone stops its work, Ctrl-C ends the daemon
promptly with exports in progress, and a listener that fails for good ends it as a stop does
but with status 1 and the error logged."""
import ctypes
import glob
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request
from e2e_support import (LIVENESS, bytes_read, catches_signal, check, finish, free_port, open_get,
                          server_side, wait_collections, wait_for)

BIN = os.environ["KORVEN_BIN"]
BLOCK_MS = 7_200_000
# The server's bound on a reply whose client takes nothing of it.
WRITE_TIMEOUT = 60


def start(tmp, store, port, *extra):
    args = [BIN, "--listen-address", f"127.0.0.1:{port}", "--local-tsdb-path", store,
            "--enable-gpu", "false", "--log-level", "warn", *extra, "daemon"]
    return subprocess.Popen(args, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env={k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")})


def wait_listening(proc, port, limit=LIVENESS):
    until = time.monotonic() + limit
    while time.monotonic() < until and proc.poll() is None:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def ended(proc, limit):
    try:
        proc.wait(timeout=limit)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


def indexed_lines(block):
    with open(os.path.join(block, "samples.jsonl"), encoding="utf-8") as f:
        lines = sum(1 for line in f if line.strip())
    with open(os.path.join(block, "index.json"), encoding="utf-8") as f:
        return lines, json.load(f)["samples"]


def stop_around_the_first_write(runs=30):
    """The first tick collects, then writes to the store at once. The signal goes out as soon as
    the daemon catches it, plus a delay that sweeps the first 3 ms, so that some runs land
    between the tick's start and its write: whatever was written must be in a block whose index
    counts every line."""
    for run in range(runs):
        with tempfile.TemporaryDirectory() as tmp:
            store = os.path.join(tmp, "store")
            proc = start(tmp, store, free_port())
            until = time.monotonic() + LIVENESS
            while (time.monotonic() < until and proc.poll() is None
                   and not catches_signal(proc.pid, signal.SIGINT)):
                time.sleep(0.0005)
            time.sleep(run * 0.0001)
            proc.send_signal(signal.SIGINT)
            check(ended(proc, LIVENESS) and proc.returncode == 0, f"run {run}: SIGINT exits 0 ({proc.returncode})")
            for block in glob.glob(os.path.join(store, "*-*")):
                if not check(os.path.exists(os.path.join(block, "index.json")), f"run {run}: index written"):
                    continue
                lines, counted = indexed_lines(block)
                check(lines > 0 and counted == lines, f"run {run}: {lines} lines, index counts {counted}")


def large_store(store, now_ms):
    """23 finished blocks of the last two days, sharing one file of 45,000 lines (hard links keep
    the disk use at 5 MB). One line in 100 is of the exported family. Each has the index the
    agent would write, so that the start has no index to rebuild: the rebuild of a million
    lines is not what is tested here, and takes a sanitizer build half a minute."""
    os.makedirs(store)
    shared = os.path.join(store, "shared.jsonl")
    counts = {"korven_bulk_bytes_total": 0, "korven_rare_total": 0}
    with open(shared, "w", encoding="utf-8") as f:
        for i in range(45_000):
            metric = "korven_rare_total" if i % 100 == 0 else "korven_bulk_bytes_total"
            counts[metric] += 1
            f.write(json.dumps({"metric": metric, "labels": {"core": str(i % 64), "node": "gpu-node-17"},
                                "ts_ms": now_ms - 3_600_000, "value": i * 1.5}, separators=(",", ":")) + "\n")
    # An index covers its file while the file was last changed before the index was written.
    os.utime(shared, (time.time() - 100, time.time() - 100))
    current = now_ms - now_ms % BLOCK_MS
    blocks = []
    for k in range(1, 24):
        start_ms = current - k * BLOCK_MS
        blocks.append((start_ms, os.path.join(store, f"{start_ms}-{start_ms + BLOCK_MS}")))
        os.makedirs(blocks[-1][1])
        os.link(shared, os.path.join(blocks[-1][1], "samples.jsonl"))
    os.remove(shared)
    for start_ms, block in blocks:
        index = json.dumps({"start_ms": start_ms, "end_ms": start_ms + BLOCK_MS, "samples": 45_000,
                            "metric_counts": counts, "label_hash_counts": {}}, indent=2)
        for name in ("index.json", "meta.json"):
            with open(os.path.join(block, name), "w", encoding="utf-8") as f:
                f.write(index)
    return current


def finished_blocks_open(pid, store, current):
    """The files and directories of the store's finished blocks that the process has open."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        for path in (target, os.path.dirname(target)):
            start = os.path.basename(path).split("-")[0]
            if os.path.dirname(path) == store and start.isdigit() and int(start) < current:
                held.append(target)
    return held


def export_request(port, patterns):
    return open_get(port, f"/tsdb/export?metrics={','.join(patterns)}", receive_buffer=4096)


def hostile_exports():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        current = large_store(store, int(time.time() * 1000))
        port = free_port()
        proc = start(tmp, store, port, "--scrape-interval", "1s")
        try:
            if not check(wait_listening(proc, port), "the daemon listens"):
                return
            # Many patterns, one of which matches one line in a hundred.
            patterns = [f"korven_unrelated_{i}" + ("*" if i % 2 else "") for i in range(2000)] + ["korven_rare*"]

            block_bytes = os.path.getsize(os.path.join(store, f"{current - BLOCK_MS}-{current}",
                                                       "samples.jsonl"))
            read_before = bytes_read(proc.pid)
            s, head = export_request(port, patterns)
            check(head.startswith(b"HTTP/1.1 200"), "the export answers: %r" % head[:40])
            s.recv(1024)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # reset: the client is gone
            # Its end: it holds no block of the store any more. It read until its reply filled
            # the buffers and a piece more, far less than the 23 blocks it would have read on.
            check(wait_for(lambda: not finished_blocks_open(proc.pid, store, current), LIVENESS),
                  "the disconnected export lets go of its block")
            read = bytes_read(proc.pid) - read_before
            check(read < 5 * block_bytes, f"the disconnected export stopped reading ({read >> 20} "
                                          f"MiB read, the blocks hold {23 * block_bytes >> 20} MiB)")
            # Nor does it go on between two blocks, holding none: over the next two collections
            # the daemon reads what its collectors read, far less than a block.
            read_before = bytes_read(proc.pid)
            check(wait_collections(port, 2), "the daemon collects")
            read = bytes_read(proc.pid) - read_before
            check(read < block_bytes, f"the disconnected export stopped ({read >> 10} KiB read "
                                      f"over two collections after)")

            # Exports whose clients read nothing more, then Ctrl-C once each waits for its client.
            held = [export_request(port, patterns)[0] for _ in range(4)]
            check(wait_for(lambda: all(c and c.send_queue > 0 for c in server_side(port, held)),
                           LIVENESS), "every held export waits for its client")
            began = time.monotonic()
            proc.send_signal(signal.SIGINT)
            stopped = ended(proc, LIVENESS)
            took = time.monotonic() - began
            check(stopped and proc.returncode == 0, f"SIGINT with exports in progress exits 0 ({proc.returncode})")
            # Nothing but the stop ends the held exports before their write time-out cuts them:
            # a stop that waited for them would take that long.
            check(took < WRITE_TIMEOUT / 2,
                  f"SIGINT with exports in progress ends without waiting for them ({took:.1f} s)")
            for s in held:
                s.close()
            block = os.path.join(store, f"{current}-{current + BLOCK_MS}")
            if check(os.path.exists(os.path.join(block, "index.json")), "the shutdown flush wrote the index"):
                lines, counted = indexed_lines(block)
                check(counted == lines, f"open block: {lines} lines, index counts {counted}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


# pidfd_getfd, the same number on every architecture.
PIDFD_GETFD = 438


def end_listening(pid, port):
    """Takes the process's listening socket on `port` out of listening, as `ss -K` does (accept
    then answers EINVAL), through a copy of its descriptor. Whether it could."""
    inode = None
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                inode = fields[9]
    fds = [int(fd) for fd in os.listdir(f"/proc/{pid}/fd")
           if inode and os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]"]
    if not fds:
        return False
    pidfd = os.pidfd_open(pid)
    try:
        copy = ctypes.CDLL(None, use_errno=True).syscall(PIDFD_GETFD, pidfd, fds[0], 0)
    finally:
        os.close(pidfd)
    if copy < 0:
        return False
    with socket.socket(fileno=copy) as s:
        s.shutdown(socket.SHUT_RD)
    return True


def listener_failing_for_good():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        port = free_port()
        args = [BIN, "--listen-address", f"127.0.0.1:{port}", "--local-tsdb-path", store,
                "--enable-gpu", "false", "daemon"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
        env["NO_COLOR"] = "1"
        proc = subprocess.Popen(args, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env)
        try:
            listening = wait_listening(proc, port)
            # The first tick's write has opened the block that the stop's flush finishes.
            opened = wait_for(lambda: glob.glob(os.path.join(store, "*-*", "samples.jsonl")),
                              LIVENESS)
            ended_listening = listening and opened and end_listening(proc.pid, port)
            check(ended_listening, "the daemon's listener is taken out of listening")
            out, err = proc.communicate(timeout=LIVENESS)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            check(False, "the daemon ends once its listener has failed")
        if not ended_listening:
            return
        check(proc.returncode == 1 and err.endswith(b"Error: HTTP server failed\n\nCaused by:\n"
                                                     b"    Invalid argument (os error 22)\n"),
              f"status 1 with the listener's error: {proc.returncode} {err[-300:]!r}")
        check(b" ERROR agent_core::http: HTTP server failed: Invalid argument (os error 22)\n" in out,
              f"the error is logged: {out[-500:]!r}")
        for block in glob.glob(os.path.join(store, "*-*")):
            if check(os.path.exists(os.path.join(block, "index.json")), "the flush wrote the index"):
                lines, counted = indexed_lines(block)
                check(counted == lines, f"{lines} lines, index counts {counted}")


def main():
    stop_around_the_first_write()
    hostile_exports()
    listener_failing_for_good()
    finish()


if __name__ == "__main__":
    main()
