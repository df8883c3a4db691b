#!/usr/bin/env python3
"""A stop before the agent runs (a SIGTERM while the store is still being opened at start-up)
ends the process at once by the signal's default action; a second Ctrl-C while the daemon is
ending with exports in progress does not cut that end short: status 0."""
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
from e2e_support import LIVENESS, check, finish, free_port, open_get
from http_limits_test import large_block

BIN = os.environ["KORVEN_BIN"]


def start(tmp, store, port):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
    args = [BIN, "--listen-address", f"127.0.0.1:{port}", "--local-tsdb-path", store,
            "--enable-gpu", "false", "--log-level", "warn", "daemon"]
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
        large_block(store, 20)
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
        while time.monotonic() < ready and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # Exports read as fast as they can: the pool for blocking work is busy when the stop comes.
        readers = []
        for _ in range(4):
            s, _ = open_get(port, "/tsdb/export")

            def drain(s=s):
                try:
                    while s.recv(1 << 20):
                        pass
                except OSError:
                    pass
            readers.append((s, threading.Thread(target=drain, daemon=True)))
            readers[-1][1].start()
        time.sleep(0.5)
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
        for s, _ in readers:
            s.close()


def main():
    stop_while_the_store_opens()
    second_interrupt_while_ending()
    finish()


if __name__ == "__main__":
    main()
