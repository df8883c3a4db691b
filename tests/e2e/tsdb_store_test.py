#!/usr/bin/env python3
"""The store on disk as an operator meets it: indexes left behind by a crash never hide lines
from a filtered export, a second agent on the same store leaves it alone, links inside the
store are never followed, and a file mounted in it is neither counted nor removed."""
import glob
import json
import os
import resource
import signal
import stat
import subprocess
import tempfile
import time
import urllib.parse
from e2e_support import (BLOCK_MS, LIVENESS, check, current_block_start, end_process, export_line,
                          failures, finish, free_port, http_get, wait_collections, wait_for,
                          within_one_block)

BIN = os.environ["KORVEN_BIN"]
# A daemon under a tracer stops at each of its system calls: a sanitizer build on a busy machine
# then takes several minutes to start and to write, so the waits on it are bounded by this.
TRACED = 5 * LIVENESS


def get(port, path):
    status, _, body = http_get(port, path)
    return status, body


def start(tmp, store, port, *extra, preexec_fn=None):
    args = [BIN, "--listen-address", f"127.0.0.1:{port}", "--scrape-interval", "1s",
            "--local-tsdb-path", store, "--enable-gpu", "false", "--log-level", "warn", *extra,
            "daemon"]
    proc = subprocess.Popen(args, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            preexec_fn=preexec_fn,
                            env={k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")})
    wait_for(lambda: get(port, "/healthz")[0] is not None or proc.poll() is not None, LIVENESS)
    return proc


def stop(proc):
    """SIGTERM, then the output."""
    _, out, _ = end_process(proc)
    return out.decode("utf-8", errors="replace")


def stop_traced(proc):
    """Stops the agent that runs under strace as `proc`, and waits for both."""
    # The agent, not its tracer, is stopped: a tracer that is signalled lets it go.
    with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
        for child in f.read().split():
            os.kill(int(child), signal.SIGTERM)
    try:
        proc.wait(timeout=TRACED)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def block_dir(store, start):
    return os.path.join(store, f"{start}-{start + BLOCK_MS}")


def line(metric, ts, value):
    return json.dumps({"metric": metric, "labels": {}, "ts_ms": ts, "value": value},
                      separators=(",", ":")) + "\n"


def index_of(start, counts):
    return json.dumps({"start_ms": start, "end_ms": start + BLOCK_MS, "samples": sum(counts.values()),
                       "metric_counts": counts, "label_hash_counts": {}}, indent=2)


def stored(path):
    """The samples of a file, its lines that read as samples."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for text in f:
            try:
                out.append(json.loads(text))
            except ValueError:
                pass
    return out


def stale_index_after_a_crash():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        port = free_port()
        proc = start(tmp, store, port)
        try:
            block = wait_for(lambda: glob.glob(os.path.join(store, "*-*")), LIVENESS)
            check(block, "a block directory")
            if not block:
                return
            block = block[0]
            samples = os.path.join(block, "samples.jsonl")
            # The first batch is written at once; the export's snapshot indexes it.
            check(get(port, "/tsdb/export?metrics=nothing")[0] == 200, "the snapshot export")
            check(os.path.exists(os.path.join(block, "index.json")), "the snapshot's index")
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
        check(stored(samples), "the first batch is on disk")

        # The killed agent's block becomes an old, closed one, with lines after its index as the
        # next batch (30 s later) would have left them: one of a family the index does not name.
        old_start = current_block_start() - 4 * BLOCK_MS
        killed = block_dir(store, old_start)
        os.rename(block, killed)
        with open(os.path.join(killed, "samples.jsonl"), "a", encoding="utf-8") as f:
            f.write(line("korven_late_family", old_start + 5, 1.0))
            f.write(line("korven_agent_running", old_start + 5, 1.0))
        # A hand-made block whose index is older than its file and lists only one family.
        hand = block_dir(store, current_block_start() - 2 * BLOCK_MS)
        os.makedirs(hand)
        with open(os.path.join(hand, "samples.jsonl"), "w", encoding="utf-8") as f:
            for i in range(5):
                f.write(line("korven_fixture_a", old_start + i, float(i)))
            for i in range(3):
                f.write(line("korven_fixture_b", old_start + 10 + i, float(i)))
        for name in ("index.json", "meta.json"):
            with open(os.path.join(hand, name), "w", encoding="utf-8") as f:
                f.write(index_of(old_start, {"korven_fixture_a": 5}))
        os.utime(os.path.join(hand, "index.json"), (time.time() - 100, time.time() - 100))
        os.utime(os.path.join(hand, "samples.jsonl"), (time.time() - 50, time.time() - 50))

        proc = start(tmp, store, port)
        try:
            for old in (killed, hand):
                lines = stored(os.path.join(old, "samples.jsonl"))
                families = sorted({s["metric"] for s in lines})
                for family in families:
                    want = [export_line(s) for s in lines if s["metric"] == family]
                    for query in (family, family[:-3] + "*"):
                        status, body = get(port, "/tsdb/export?metrics=" + urllib.parse.quote(query))
                        got = set(body.split("\n"))
                        missing = [w for w in want if w not in got]
                        check(status == 200 and not missing,
                              f"{os.path.basename(old)} ?metrics={query}: {len(missing)} of {len(want)} missing")
                with open(os.path.join(old, "index.json"), encoding="utf-8") as f:
                    meta = json.load(f)
                check(meta["samples"] == len(lines), f"rebuilt index counts {meta['samples']} of {len(lines)}")
                with open(os.path.join(old, "meta.json"), "rb") as a, open(os.path.join(old, "index.json"), "rb") as b:
                    check(a.read() == b.read(), "meta.json and index.json are the same bytes")
        finally:
            stop(proc)


def second_agent():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        first_port = free_port()
        first = start(tmp, store, first_port)
        try:
            check(wait_for(lambda: glob.glob(os.path.join(store, "*-*")), LIVENESS), "the first agent writes")
            # A second agent, then others once the lock file was removed, or replaced by a new one.
            for lock_file in ("kept", "removed", "replaced"):
                if lock_file == "removed":
                    os.remove(os.path.join(store, "store.lock"))
                if lock_file == "replaced":
                    open(os.path.join(store, "store.lock"), "w").close()
                port = free_port()
                second = start(tmp, store, port)
                try:
                    status, body = get(port, "/metrics")
                    check(status == 200 and "korven_agent_running 1" in body,
                          f"the second agent serves /metrics ({lock_file}): {status}")
                    status, body = get(port, "/tsdb/export")
                    check((status, body) == (404, "local TSDB disabled"),
                          f"the second agent has no store ({lock_file}): {status} {body[:100]!r}")
                    check(get(first_port, "/tsdb/export?metrics=nothing")[0] == 200,
                          f"the first keeps its store ({lock_file})")
                finally:
                    out = stop(second)
                warning = (f"Local TSDB disabled: failed to init at {store} (locking TSDB path "
                           f"{store}: in use by another process); on-agent buffer is OFF.")
                check(warning in out, f"the second agent's warning ({lock_file}): " + out[-500:])
        finally:
            stop(first)

        # Once the first has gone, the store is free again.
        port = free_port()
        third = start(tmp, store, port)
        try:
            check(get(port, "/tsdb/export?metrics=nothing")[0] == 200, "the store is free after a stop")
        finally:
            stop(third)


def oversized_index():
    """A foreign index far over the cap, dated after its file, naming only one family: it is
    no index, so it hides nothing, and it is never read whole."""
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        start_ms = current_block_start() - 3 * BLOCK_MS
        old = block_dir(store, start_ms)
        os.makedirs(old)
        with open(os.path.join(old, "samples.jsonl"), "w", encoding="utf-8") as f:
            f.write(line("korven_named", start_ms + 1, 1.0))
            f.write(line("korven_hidden", start_ms + 2, 2.0))
        port = free_port()
        proc = start(tmp, store, port)
        try:
            # Written while the agent runs, so that no start rebuilds it: 256 MiB, white space
            # after a valid index (still one JSON document), after its file was last changed.
            os.utime(os.path.join(old, "samples.jsonl"), (time.time() - 100, time.time() - 100))
            with open(os.path.join(old, "index.json"), "w", encoding="utf-8") as f:
                f.write(index_of(start_ms, {"korven_named": 1}))
                pad = " " * (1 << 20)
                for _ in range(256):
                    f.write(pad)
            status, body = get(port, "/tsdb/export?metrics=korven_hidden")
            check(status == 200 and body == f"korven_hidden {start_ms + 2} 2.000000",
                  f"the oversized index hides nothing: {status} {body[:200]!r}")
            with open(f"/proc/{proc.pid}/status") as f:
                hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
            print(f"peak resident with a 256 MiB index.json: {hwm // 1024} MB")
            # Read whole, the index alone would add 256 MB to a peak of about 150 MB.
            check(hwm < 300 * 1024, f"the index is never read whole: peak resident {hwm} kB")
        finally:
            out = stop(proc)
        check(f"block index {old}/index.json is over the 1 MiB cap and is not read" in out,
              "the warning names it: " + out[-500:])


def copy_synced_before_rename():
    """A samples file with another name (a backup's hard link) is copied; the copy reaches the
    disk before it is renamed over the file, and the rename after it."""
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        current = block_dir(store, current_block_start())
        os.makedirs(current)
        samples = os.path.join(current, "samples.jsonl")
        with open(samples, "w", encoding="utf-8") as f:
            f.write(line("korven_before_backup", current_block_start() + 1, 1.0))
        os.link(samples, os.path.join(tmp, "backup.jsonl"))
        trace = os.path.join(tmp, "trace")
        port = free_port()
        args = ["strace", "-f", "-y", "-qq", "-o", trace,
                "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", BIN,
                "--listen-address", f"127.0.0.1:{port}", "--scrape-interval", "1s",
                "--local-tsdb-path", store, "--enable-gpu", "false", "--log-level", "warn", "daemon"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
        # The leak check cannot run under a tracer.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        proc = subprocess.Popen(args, cwd=tmp, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.STDOUT)
        try:
            check(wait_for(lambda: os.stat(samples).st_nlink == 1 or proc.poll() is not None, TRACED)
                  and proc.poll() is None, "the agent copies the linked file")
        finally:
            stop_traced(proc)
        with open(trace, encoding="utf-8", errors="replace") as f:
            calls = f.readlines()
        temp = os.path.join(current, ".samples.jsonl.tmp")
        # Renamed within the block's directory, reached through its descriptor.
        renamed = [i for i, l in enumerate(calls)
                   if "rename" in l and f'<{current}>, ".samples.jsonl.tmp"' in l]
        synced = [i for i, l in enumerate(calls) if "fsync(" in l and f"<{temp}>" in l]
        dir_synced = [i for i, l in enumerate(calls) if "fsync(" in l and f"<{current}>" in l]
        check(renamed, "the copy is renamed over the file: " + "".join(calls[:20]))
        if renamed:
            check(any(i < renamed[0] for i in synced), "the copy is synced before its rename")
            check(any(i > renamed[0] for i in dir_synced), "the directory is synced after it")
        with open(os.path.join(tmp, "backup.jsonl"), encoding="utf-8") as f:
            check(f.read() == line("korven_before_backup", current_block_start() + 1, 1.0),
                  "the backup keeps its content")


def links():
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        outside = os.path.join(tmp, "outside")
        os.makedirs(outside)
        big = os.path.join(outside, "big")
        with open(big, "wb") as f:
            f.write(b"x" * (3 << 20))
        target = os.path.join(outside, "target.jsonl")
        with open(target, "w", encoding="utf-8") as f:
            f.write("keep\n")
        # An old block, well inside the retention, holding a link to a large directory.
        old = block_dir(store, current_block_start() - 3 * BLOCK_MS)
        os.makedirs(old)
        with open(os.path.join(old, "samples.jsonl"), "w", encoding="utf-8") as f:
            f.write(line("korven_old", 1, 1.0))
        os.symlink(outside, os.path.join(old, "backup"))
        # The block the agent writes to (and the next, should the test cross a boundary) has a
        # link where its samples file belongs.
        paths = []
        for start_ms in (current_block_start(), current_block_start() + BLOCK_MS):
            os.makedirs(block_dir(store, start_ms))
            paths.append(os.path.join(block_dir(store, start_ms), "samples.jsonl"))
            os.symlink(target, paths[-1])

        port = free_port()
        proc = start(tmp, store, port, "--local-tsdb-max-disk-mb", "1")
        try:
            check(get(port, "/healthz")[0] == 200, "the agent runs")
            # The first tick's write is over once the second tick has collected; the first
            # pruning cycle starts before the first tick.
            check(wait_collections(port, 2), "the agent collects")
        finally:
            out = stop(proc)
        check(os.path.isdir(old), "the old block stays under a 1 MB budget")
        check(os.path.getsize(big) == 3 << 20, "the linked directory is untouched")
        with open(target, encoding="utf-8") as f:
            check(f.read() == "keep\n", "the linked samples file is untouched")
        check(any(f"local TSDB write failed: opening samples file {p}" in out for p in paths),
              "the failed write names the path: " + out[-500:])


def file_size_limit():
    """A file-size limit below the first batch: the write fails as on a full disk, the file is
    cut back to whole lines, and the agent runs on."""
    limit = 10_000  # the first batch is about twice as large
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        port = free_port()
        proc = start(tmp, store, port, preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY)))
        try:
            samples = wait_for(lambda: glob.glob(os.path.join(store, "*-*", "samples.jsonl")), LIVENESS)
            check(samples, "a samples file")
            check(wait_collections(port, 2), "the agent collects")  # the first batch's write is over
            check(proc.poll() is None, f"the agent runs on: {proc.returncode}")
            status, body = get(port, "/metrics")
            check(status == 200 and "korven_agent_running 1" in body, f"/metrics: {status}")
        finally:
            out = stop(proc)
        if not samples:
            return
        with open(samples[0], "rb") as f:
            data = f.read()
        check(0 < len(data) <= limit and data.endswith(b"\n"), f"whole lines within the limit: {len(data)}")
        check(len(stored(samples[0])) == data.count(b"\n"), "every line a sample")
        check("local TSDB write failed" in out and f"writing samples file {samples[0]}" in out and
              "File too large (os error 27)" in out, "the failed write is logged: " + out[-500:])


def device_in_a_block():
    """A device node (a pipe where none can be made) in place of the samples file of the open
    block and of an older one: the agent never opens it, at start, writing or exporting, and
    repeated exports warn about each once."""
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        nodes = []
        for start in (current_block_start() - BLOCK_MS, current_block_start()):
            os.makedirs(block_dir(store, start))
            node = os.path.join(block_dir(store, start), "samples.jsonl")
            try:
                os.mknod(node, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # /dev/null's numbers
            except PermissionError:
                os.mkfifo(node)
            nodes.append(node)
        trace = os.path.join(tmp, "trace")
        log_path = os.path.join(tmp, "log")
        port = free_port()
        args = ["strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=open,openat,openat2", BIN,
                "--listen-address", f"127.0.0.1:{port}", "--scrape-interval", "1s",
                "--local-tsdb-path", store, "--enable-gpu", "false", "--log-level", "warn", "daemon"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
        # The leak check cannot run under a tracer.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(args, cwd=tmp, env=env, stdout=log, stderr=subprocess.STDOUT)

        def logged():
            with open(log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        try:
            check(wait_for(lambda: get(port, "/healthz")[0] == 200 or proc.poll() is not None, TRACED)
                  and proc.poll() is None, "the agent answers")
            statuses = [get(port, "/tsdb/export")[0] for _ in range(5)]
            check(statuses == [200] * 5, f"every export answers: {statuses}")
            check(wait_for(lambda: "local TSDB write failed" in logged() or proc.poll() is not None,
                           TRACED), "a batch write met the open block's node")
        finally:
            stop_traced(proc)
        with open(trace, encoding="utf-8", errors="replace") as f:
            calls = f.read().splitlines()
        out = logged()
        for node in nodes:
            block = os.path.dirname(node)
            opened = [c for c in calls if f'"{node}"' in c or f'<{block}>, "samples.jsonl"' in c]
            check(not opened, f"{node} is never opened: {opened[:3]}")
            warning = f"export skips {node}: not a regular file"
            check(out.count(warning) == 1, f"five exports warn once: {out.count(warning)}")


def mounted_file_in_a_block():
    """A 4 MB file from outside bind-mounted at a name inside one of four recent blocks of 300 KB
    each, under a 1 MB budget: the file counts nothing, so the budget pass removes the oldest block
    alone, and the block holding the file and the agent's own block stay with their lines."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
        print("skipped the mounted file: no mount namespace here")
        return
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        big = os.path.join(tmp, "big")
        with open(big, "wb") as f:
            f.write(b"o" * (4 << 20))
        blocks = [block_dir(store, current_block_start() - i * BLOCK_MS) for i in (4, 3, 2, 1)]
        for i, block in enumerate(blocks):
            os.makedirs(block)
            start_ms = current_block_start() - (4 - i) * BLOCK_MS
            with open(os.path.join(block, "samples.jsonl"), "w", encoding="utf-8") as f:
                text = line("korven_old", start_ms + 1, 1.0)
                f.write(text * (300_000 // len(text)))
        extra = os.path.join(blocks[1], "extra")
        open(extra, "w").close()
        port = free_port()
        args = [BIN, "--listen-address", f"127.0.0.1:{port}", "--scrape-interval", "1s",
                "--local-tsdb-path", store, "--local-tsdb-max-disk-mb", "1", "--enable-gpu",
                "false", "--log-level", "warn", "daemon"]
        proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             f'mount --bind "{big}" "{extra}" && exec "$0" "$@"', *args],
            cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env={k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")})
        try:
            check(wait_for(lambda: get(port, "/healthz")[0] == 200 or proc.poll() is not None,
                           LIVENESS) and proc.poll() is None, "the agent runs")
            check(wait_for(lambda: not os.path.exists(blocks[0]), LIVENESS),
                  "the oldest block goes for the budget")
            # The pass that removed it ended long before three more ticks.
            check(wait_collections(port, 3), "the agent collects")
            kept = sorted(os.listdir(store))
            check(all(os.path.isdir(b) for b in blocks[1:]) and
                  os.path.isdir(block_dir(store, current_block_start())),
                  f"no other block goes for the mounted file: {kept}")
        finally:
            out = stop(proc)
        check(os.path.getsize(big) == 4 << 20, "the mounted file is untouched")
        if failures:
            print(out[-2000:])


def main():
    stale_index_after_a_crash()
    second_agent()
    oversized_index()
    within_one_block(copy_synced_before_rename)
    links()
    file_size_limit()
    within_one_block(device_in_a_block)
    within_one_block(mounted_file_in_a_block)
    finish()


if __name__ == "__main__":
    main()
