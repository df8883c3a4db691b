#!/usr/bin/env python3
"""The export over damaged blocks: a block whose file can never be read is skipped, and so is one
whose file is mounted from elsewhere, while the open block is read from the file the daemon
writes; one whose file cannot be opened for a cause that may pass answers 500 when met first and
cuts the chunked transfer when met later; a block holding one huge line exports every other line
and the daemon's memory stays small through the reopen and the export."""
import contextlib
import fcntl
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from e2e_support import (BLOCK_MS, LIVENESS, check, current_block_start, failures, finish,
                          free_port, open_get, read_reply, status_kib, wait_for, within_one_block)

BIN = os.environ["KORVEN_BIN"]
HUGE_LINE = 200 * 1024 * 1024
# Over the same daemon without the huge line: far below holding that line once.
PEAK_RSS_GROWTH_LIMIT_KB = 64 * 1024
# A wait whose event takes the daemon reading the huge line's block (its index rebuilt at start,
# its lines counted at the first write, an export) is bounded by this: only a hang takes so long.
HUGE_READS = 5 * LIVENESS


def sample_line(metric, ts, value=1.0, labels=None):
    return json.dumps({"metric": metric, "labels": labels or {}, "ts_ms": ts, "value": value},
                      separators=(",", ":")) + "\n"


def request(port, target, timeout=LIVENESS, hold=None):
    """The reply, read only as far as it goes: status, lower-cased headers, the body's data,
    whether the body ended as its framing says. `hold` as open_get takes it."""
    s, data = open_get(port, target, timeout, hold=hold)
    with s:
        return read_reply(s, data)


def wait_healthy(port, proc, limit=LIVENESS):
    until = time.monotonic() + limit
    while time.monotonic() < until and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def daemon_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
    # Under AddressSanitizer freed memory stays resident in its quarantine (up to 256 MB by
    # default) and frames of returned calls in its fake stacks, so the peak would follow how
    # much was allocated and called, not how much was held. Later options win.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [
        env.get("ASAN_OPTIONS"), "quarantine_size_mb=8", "detect_stack_use_after_return=0"]))
    return env


class Daemon:
    def __init__(self, tmp, store, wrap=(), limit=LIVENESS):
        self.port = free_port()
        self.log_path = os.path.join(tmp, f"daemon-{self.port}.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [*wrap, BIN, "--listen-address", f"127.0.0.1:{self.port}", "--scrape-interval", "1s",
                 "--local-tsdb-path", store, "--enable-gpu", "false", "--log-level", "warn",
                 "daemon"], cwd=tmp, stdout=log, stderr=subprocess.STDOUT,
                env=daemon_env())
        check(wait_healthy(self.port, self.proc, limit), "the daemon listens")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=LIVENESS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")


def write_current_block(store, huge):
    """The current block, which the daemon's first tick reopens: two good lines, and between them
    one line of 200 MB when `huge`; its samples file."""
    start_ms = current_block_start()
    current = os.path.join(store, f"{start_ms}-{start_ms + BLOCK_MS}")
    os.makedirs(current)
    with open(os.path.join(current, "samples.jsonl"), "w") as f:
        f.write(sample_line("before_huge", start_ms + 1))
        if huge:
            f.write('{"metric":"huge","labels":{"pad":"')
            piece = "x" * (1 << 20)
            for _ in range(HUGE_LINE // len(piece)):
                f.write(piece)
            f.write('"},"ts_ms":%d,"value":1.0}\n' % (start_ms + 1))
        f.write(sample_line("after_huge", start_ms + 2))
    return start_ms, os.path.join(current, "samples.jsonl")


def export_current(daemon, start_ms):
    """The current block's export once the daemon has written into it; the lines' names."""
    until = time.monotonic() + LIVENESS
    body = b""
    while time.monotonic() < until:
        status, _, body, ended = request(daemon.port, f"/tsdb/export?from={start_ms}")
        if status == 200 and ended and b"\nkorven_" in body:
            break
        time.sleep(0.2)
    else:
        print(f"no line of the daemon's within {LIVENESS} s; last export: {status} ended={ended} "
              f"{len(body)} bytes {body[:200]!r}", file=sys.stderr)
    return [line.split(b" ")[0].split(b"{")[0] for line in body.split(b"\n") if line]


def never_readable_blocks(tmp):
    """Blocks whose samples file is a FIFO, a directory or a socket, among readable ones: each is
    skipped with a warning naming it, and the export holds every readable line."""
    store = os.path.join(tmp, "store-never-readable")
    first = current_block_start() - 6 * BLOCK_MS
    names = [f"{first + i * BLOCK_MS}-{first + (i + 1) * BLOCK_MS}" for i in range(5)]
    for n in names:
        os.makedirs(os.path.join(store, n))
    good = names[0::2]
    for n in good:
        with open(os.path.join(store, n, "samples.jsonl"), "w") as f:
            f.writelines(sample_line("old_metric", int(n.split("-")[0]) + i, i) for i in range(20_000))
    fifo, directory = (os.path.join(store, n, "samples.jsonl") for n in names[1::2])
    os.mkfifo(fifo)
    os.makedirs(directory)
    # The last good block becomes a socket's; bound by a short relative name (socket paths are
    # short).
    os.remove(os.path.join(store, names[4], "samples.jsonl"))
    good.remove(names[4])
    sock = socket.socket(socket.AF_UNIX)
    here = os.getcwd()
    os.chdir(os.path.join(store, names[4]))
    try:
        sock.bind("samples.jsonl")
    finally:
        os.chdir(here)

    daemon = Daemon(tmp, store)
    try:
        status, headers, data, ended = request(
            daemon.port, f"/tsdb/export?from={first}&to={first + 5 * BLOCK_MS - 1}")
        lines = len(data.split(b"\n")) if data else 0
        check(status == 200 and ended and lines == 20_000 * len(good),
              f"the export is whole: {status} ended={ended} {lines} lines")
    finally:
        log = daemon.stop()
        sock.close()
    for path in (fifo, directory, os.path.join(store, names[4], "samples.jsonl")):
        check(f"export skips {path}: not a regular file" in log, f"the warning names {path}")
    if failures:
        print(log[-3000:], file=sys.stderr)


@contextlib.contextmanager
def leased(path):
    """A write lease on the file, held by this process while the block runs: another process's
    open of it that may not wait fails (EAGAIN, a cause that passes once the lease is given back).
    Yields whether the lease was taken."""
    fd = os.open(path, os.O_RDWR)
    try:
        try:
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        except OSError:
            yield False
            return
        try:
            yield True
        finally:
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    finally:
        os.close(fd)


# The failing block's neighbour: several pieces of an export, within what a client may hold.
GOOD_LINES = 5_000


def failing_block(tmp):
    """A block whose file cannot be opened for a cause that may pass (another process holds a
    lease on it): 500 when met first, a cut chunked transfer when met later, and a whole export
    once the cause has passed."""
    store = os.path.join(tmp, "store-failing")
    first = current_block_start() - 2 * BLOCK_MS
    names = [f"{first}-{first + BLOCK_MS}", f"{first + BLOCK_MS}-{first + 2 * BLOCK_MS}"]
    for n in names:
        os.makedirs(os.path.join(store, n))
    # The daemon reads blocks in the directory's enumeration order, which os.listdir shows too.
    good_name, bad_name = [n for n in os.listdir(store) if n in names]
    with open(os.path.join(store, good_name, "samples.jsonl"), "w") as f:
        f.writelines(sample_line("old_metric", int(good_name.split("-")[0]) + i, i)
                     for i in range(GOOD_LINES))
    bad = os.path.join(store, bad_name, "samples.jsonl")
    bad_from, bad_to = (int(t) for t in bad_name.split("-"))
    with open(bad, "w") as f:
        f.write(sample_line("late_metric", bad_from + 1))
    with leased(bad) as taken:
        pass
    if not taken:
        print("skipped the failing block: no file leases here")
        return
    # The lease breaks when another process asks for the file, which the holder is told of by a
    # signal whose default action would end it.
    signal.signal(signal.SIGIO, signal.SIG_IGN)
    both = f"/tsdb/export?from={first}&to={first + 2 * BLOCK_MS - 1}"

    daemon = Daemon(tmp, store)
    try:
        # Only the failing block: the ranges of its neighbours end or start at its bounds.
        with leased(bad):
            status, _, body, _ = request(daemon.port, f"/tsdb/export?from={bad_from + 1}&to={bad_to - 1}")
        check(status == 500 and body == b"", f"failing first block: {status} {body[:100]!r}")

        # A cut transfer is a reset, which drops what the daemon wrote that the client's
        # kernel had not taken in yet: the client holds the whole reply unread.
        with leased(bad):
            status, headers, data, ended = request(daemon.port, both, hold=GOOD_LINES * 64)
        check(status == 200 and headers.get("transfer-encoding") == "chunked",
              f"block met later: the reply started ({status} {headers})")
        check(not ended, "block met later: the transfer is cut, without its last chunk")
        lines = data.split(b"\n") if data else []
        check(len(lines) == GOOD_LINES and all(n.startswith(b"old_metric ") for n in lines),
              f"block met later: every line before it came ({len(lines)} lines)")

        status, _, data, ended = request(daemon.port, both)
        check(status == 200 and ended and data.endswith(b"\nlate_metric %d 1.000000" % (bad_from + 1)),
              f"once the lease is given back the export is whole: {status} ended={ended}")
    finally:
        log = daemon.stop()
    check(f"tsdb export failed: reading samples file {bad}" in log, "the 500 is logged with its path")
    check(f"tsdb export cut short: reading samples file {bad}" in log,
          "the cut transfer is logged with its path")
    if failures:
        print(log[-3000:], file=sys.stderr)


def mounted_samples_files(tmp):
    """A file from outside bind-mounted over an older block's samples file, and, once the daemon
    writes, over its open block's: the first is skipped with the warning, and the export keeps to
    the file the daemon appends to, whose lines go on growing."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
        print("skipped the mounted files: no mount namespace here")
        return
    store = os.path.join(tmp, "store-mounted")
    start_ms = current_block_start()
    old = os.path.join(store, f"{start_ms - BLOCK_MS}-{start_ms}", "samples.jsonl")
    os.makedirs(os.path.dirname(old))
    with open(old, "w") as f:
        f.write(sample_line("covered_metric", start_ms - 1))
    foreign = os.path.join(tmp, "foreign.jsonl")
    with open(foreign, "w") as f:
        f.writelines(sample_line("foreign_metric", start_ms + i) for i in range(1000))

    daemon = Daemon(tmp, store, wrap=["unshare", "-m", "--propagation", "private", "sh", "-c",
                                      f'mount --bind "{foreign}" "{old}" && exec "$0" "$@"'])
    try:
        names = export_current(daemon, start_ms - BLOCK_MS)
        current = os.path.join(store, f"{start_ms}-{start_ms + BLOCK_MS}", "samples.jsonl")
        mounted = subprocess.run(["nsenter", "-t", str(daemon.proc.pid), "-m", "mount", "--bind",
                                  foreign, current]).returncode == 0
        check(mounted, "the foreign file is mounted over the open block's")

        def own_lines():
            status, _, body, ended = request(daemon.port, f"/tsdb/export?from={start_ms - BLOCK_MS}")
            lines = body.split(b"\n") if status == 200 and ended and body else []
            return [line.split(b" ")[0].split(b"{")[0] for line in lines]
        before = own_lines()
        check(wait_for(lambda: len(own_lines()) > len(before), LIVENESS),
              "the export goes on growing with the daemon's lines")
        after = own_lines()
        check(names and all(n.startswith(b"korven_") for n in names + after),
              f"only the daemon's own lines: {sorted(set(names + after))[:5]}")
    finally:
        log = daemon.stop()
    check(f"export skips {old}: on another mount" in log, "the older block is skipped, named")
    check(f"export skips {current}" not in log, "the open block is never skipped")
    if failures:
        print(log[-3000:], file=sys.stderr)


def huge_line(tmp):
    peaks = {}
    for huge in (False, True):
        store = os.path.join(tmp, f"store-huge-{huge}")
        start_ms, samples = write_current_block(store, huge)
        written = os.path.getsize(samples)
        seen = len(failures)
        began = time.monotonic()
        daemon = Daemon(tmp, store, limit=HUGE_READS)
        timings = [f"listening after {time.monotonic() - began:.1f} s"]
        try:
            # The first tick's write lands in the reopened block; an export asked for after that
            # waits for the write to end and holds all of it.
            grew = wait_for(lambda: daemon.proc.poll() is not None or
                            os.path.getsize(samples) > written, HUGE_READS)
            check(grew and daemon.proc.poll() is None, "the daemon writes into the reopened block")
            timings.append(f"its first write after {time.monotonic() - began:.1f} s")
            status, _, body, ended = request(daemon.port, f"/tsdb/export?from={start_ms}", HUGE_READS)
            timings.append(f"exported after {time.monotonic() - began:.1f} s")
            names = [line.split(b" ")[0].split(b"{")[0] for line in body.split(b"\n") if line]
            check(status == 200 and ended, f"the export is whole: {status} ended={ended}")
            check(names[:2] == [b"before_huge", b"after_huge"] and len(names) > 2 and
                  all(n.startswith(b"korven_") for n in names[2:]),
                  f"the lines around the huge one, then the daemon's own: {sorted(set(names))[:5]}")
            peaks[huge] = status_kib(daemon.proc.pid, "VmHWM")
            check(daemon.proc.poll() is None, "the daemon still runs")
        finally:
            log = daemon.stop()
            print(f"{'with' if huge else 'without'} the huge line: {', '.join(timings)}")
            if len(failures) > seen:
                print(log[-3000:], file=sys.stderr)
    growth = peaks.get(True, 0) - peaks.get(False, 0)
    print(f"peak resident: {peaks.get(False, 0) // 1024} MB without, "
          f"{peaks.get(True, 0) // 1024} MB with a 200 MB line reopened and exported")
    # Holding the line once would add 200 MB.
    check(len(peaks) == 2 and growth < PEAK_RSS_GROWTH_LIMIT_KB,
          f"peak resident memory stays small: +{growth} kB")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for test in (never_readable_blocks, failing_block, mounted_samples_files, huge_line):
            # Each run in a directory of its own.
            within_one_block(lambda test=test: test(tempfile.mkdtemp(prefix=test.__name__, dir=tmp)),
                             test.__name__)
    finish()


if __name__ == "__main__":
    main()
