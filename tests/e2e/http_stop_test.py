#!/usr/bin/env python3
"""A stop before the agent runs (a SIGTERM while the store is still being opened at start-up)
ends the process at once by the signal's default action; a second Ctrl-C while the daemon is
ending with exports in progress does not cut that end short: status 0. No thread but the main
one may take the stop signals, so a stream of them during any part of the stop, with the disk
collector's probe threads alive throughout, ends with status 0 in every run."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from e2e_support import LIVENESS, check, finish, free_port, open_get, wait_collections
from http_limits_test import large_block

BIN = os.environ["KORVEN_BIN"]


def start(tmp, store, port, *extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
    args = [BIN, "--listen-address", f"127.0.0.1:{port}", "--local-tsdb-path", store,
            "--enable-gpu", "false", "--log-level", "warn", *extra, "daemon"]
    return subprocess.Popen(args, cwd=tmp, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def reading(pid, name):
    """Whether the process has a file of that name open."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if os.readlink(f"/proc/{pid}/fd/{fd}").endswith(name):
                return True
    except OSError:
        pass
    return False


def status_after(proc):
    try:
        return proc.wait(timeout=LIVENESS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return "no end within a minute"


def stop_while_the_store_opens():
    # A block without its index is read whole at start to rebuild it: the stop comes meanwhile.
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        large_block(store, 20, indexed=False)
        proc = start(tmp, store, free_port())
        until = time.monotonic() + LIVENESS
        while time.monotonic() < until and proc.poll() is None and not reading(proc.pid, "samples.jsonl"):
            time.sleep(0.005)
        check(proc.poll() is None, "the daemon runs while it opens its store")
        proc.send_signal(signal.SIGTERM)
        status = status_after(proc)
        check(status == -signal.SIGTERM,
              f"SIGTERM while the store opens ends the process by the signal, not {status}")


def second_interrupt_while_ending():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        large_block(store, 100)
        port = free_port()
        proc = start(tmp, store, port)
        ready = time.monotonic() + LIVENESS
        listening = False
        while not listening and time.monotonic() < ready and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                listening = True
            except OSError:
                time.sleep(0.05)
        if not check(listening, f"the daemon listens after reading its store ({proc.poll()})"):
            proc.kill()
            proc.wait()
            return
        # Exports read as fast as they can: the pool for blocking work is busy when the stop comes.
        readers = []
        for _ in range(4):
            s, _ = open_get(port, "/tsdb/export")
            got_body = threading.Event()

            def drain(s=s, got_body=got_body):
                try:
                    while s.recv(1 << 20):
                        got_body.set()
                except OSError:
                    pass
            readers.append((s, threading.Thread(target=drain, daemon=True), got_body))
            readers[-1][1].start()
        check(all(got.wait(LIVENESS) for _, _, got in readers), "every export is under way")
        proc.send_signal(signal.SIGINT)
        # Ctrl-C again and again until the daemon has ended.
        until = time.monotonic() + LIVENESS
        while proc.poll() is None and time.monotonic() < until:
            try:
                proc.send_signal(signal.SIGINT)
            except ProcessLookupError:
                break
            time.sleep(0.002)
        status = status_after(proc)
        check(status == 0, f"Ctrl-C twice: exit status 0, not {status}")
        for s, _, _ in readers:
            s.close()


STOPS = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))


def blocked_by_thread(pid):
    """Each thread's id and whether it blocks both stop signals, read off its SigBlk."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("SigBlk:"):
                        out[int(tid)] = int(line.split()[1], 16) & STOPS == STOPS
        except OSError:
            pass  # the thread has ended
    return out


# Sends one signal to the process again and again, as fast as it can, until it is killed. The
# parent kills it before it reaps the daemon, so no other process can come to have that id.
SENDER = """
import os, sys
pid, sig = int(sys.argv[1]), int(sys.argv[2])
sys.stdin.read(1)
try:
    while True:
        os.kill(pid, sig)
except ProcessLookupError:
    pass
"""


def stream_until_end(proc, first, stream, senders=3):
    """`first`, then a tight stream of `stream` from this process and several others until the
    daemon has ended: its exit status, or a text when it did not end within the bound."""
    # Started first and then let go at once, so that the stream follows the first signal closely.
    procs = [subprocess.Popen([sys.executable, "-c", SENDER, str(proc.pid), str(int(stream))],
                              stdin=subprocess.PIPE) for _ in range(senders)]
    proc.send_signal(first)
    for sender in procs:
        sender.stdin.write(b"x")
        sender.stdin.flush()
    ended = False
    until = time.monotonic() + LIVENESS
    while time.monotonic() < until:
        # Waits for its end without reaping it.
        if os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            ended = True
            break
        # This one streams too, from the first moment, while the others start.
        os.kill(proc.pid, stream)
    for sender in procs:
        sender.kill()
        sender.wait()
        sender.stdin.close()
    if not ended:
        proc.kill()
    status = proc.wait()
    return status if ended else f"no end within a minute ({status})"


def streams_of_stops():
    # The disk collector's probe threads stay alive, idle, from the first collection until the
    # process ends; so do the pool's threads and the loops' until their joins. Any of them that
    # let a stop signal in would meet its default action once the handler is gone.
    # Each way twice: a signal that meets a thread without the block needs a gap of a few
    # microseconds, so more runs make the red of such a fault likelier still.
    for first, stream in ((signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM)) * 2:
        with tempfile.TemporaryDirectory() as tmp:
            port = free_port()
            proc = start(tmp, os.path.join(tmp, "store"), port, "--scrape-interval", "1s")
            what = f"{first.name} then a stream of {stream.name}"
            if not check(wait_collections(port, 2), f"{what}: the daemon collects"):
                proc.kill()
                proc.wait()
                continue
            threads = blocked_by_thread(proc.pid)
            others = {tid: blocked for tid, blocked in threads.items() if tid != proc.pid}
            check(len(others) > 1 and all(others.values()),
                  f"{what}: every thread but the main one blocks SIGINT and SIGTERM: {others}")
            check(threads.get(proc.pid) is False, f"{what}: the main thread takes them")
            status = stream_until_end(proc, first, stream)
            check(status == 0, f"{what}: exit status 0, not {status}")


def main():
    stop_while_the_store_opens()
    second_interrupt_while_ending()
    streams_of_stops()
    finish()


if __name__ == "__main__":
    main()
