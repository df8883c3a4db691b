#!/usr/bin/env python3
"""Every export line is one sample, whatever the store holds: a mount point whose name holds a
line feed and quotes comes out escaped as the exposition escapes label values, and stored lines
whose metric or label names are not names are left out. The lines read back with an exposition
parser (promtool, when installed) to what was stored."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from e2e_support import LIVENESS, check, end_process, export_line, finish, free_port, http_get

BIN = os.environ["KORVEN_BIN"]
BLOCK_MS = 7_200_000
# A mount point named so that written as it is it would end its line and start a sample of its own.
FORGING_MOUNT = 'x"} 1 0\nforged_metric{mount="y'

# One sample per line: a name, its labels with escaped values, the time and the value.
SAMPLE_LINE = re.compile(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*)\})? (-?\d+) (\S+)')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def unescape(value):
    return re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), value)


def parse_line(line):
    """The sample an export line holds (metric, labels, ts, value), or None."""
    m = SAMPLE_LINE.fullmatch(line)
    if not m:
        return None
    labels = {k: unescape(v) for k, v in LABEL.findall(m.group(2) or "")}
    return m.group(1), labels, int(m.group(3)), float(m.group(4))


def stored(metric, labels, ts, value):
    return {"metric": metric, "labels": labels, "ts_ms": ts, "value": value}


def old_block(store):
    """A block of hand-written lines, two blocks back so that the daemon never writes into it."""
    now = int(time.time() * 1000)
    start = now - now % BLOCK_MS - 2 * BLOCK_MS
    kept = [stored("escaped", {"v": 'q"b\\s\nl', "w": "}, ü"}, start + 1, 1.0),
            stored("plain", {"a": "1"}, start + 2, 2.5)]
    refused = [stored("m\nforged_x 1", {"a": "1"}, start + 3, 3.0),
               stored("", {}, start + 4, 4.0),
               stored("m", {'a"} 9 9\nforged_y{b': "1"}, start + 5, 5.0),
               stored("m", {"": "1"}, start + 6, 6.0),
               stored("m", {"__name__": "forged_z"}, start + 7, 7.0)]
    path = os.path.join(store, f"{start}-{start + BLOCK_MS}")
    os.makedirs(path)
    with open(os.path.join(path, "samples.jsonl"), "w") as f:
        for s in kept[:1] + refused + kept[1:]:
            f.write(json.dumps(s, separators=(",", ":")) + "\n")
    return start, kept


def can_mount():
    return os.geteuid() == 0 and subprocess.run(["unshare", "-m", "true"]).returncode == 0


def export_body(port, start):
    """The export once the daemon's own disk samples are in it."""
    until = time.monotonic() + LIVENESS
    body = ""
    while time.monotonic() < until:
        status, _, body = http_get(port, f"/tsdb/export?from={start}")
        if status == 200 and "\nkorven_disk_" in body:
            break
        time.sleep(0.2)
    return body


def promtool_reads(lines):
    """Whether promtool reads the lines as exposition text (value before time stamp there)."""
    text = "".join(f"{l.rsplit(' ', 2)[0]} {l.rsplit(' ', 2)[2]} {l.rsplit(' ', 2)[1]}\n"
                   for l in lines)
    r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    # 0: clean; 3: lint remarks only (no help texts here). 1 is a parse error.
    return r.returncode in (0, 3), r.stderr[:500]


def main():
    tmp = tempfile.mkdtemp(prefix="korven-export-lines-")
    try:
        store = os.path.join(tmp, "store")
        start, kept = old_block(store)
        mounted = can_mount()
        wrap = []
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
        if mounted:
            # The disk collector sees a local disk mounted at that name (its device is the root's).
            env.update(MP=os.path.join(tmp, FORGING_MOUNT), SRC=tmp)
            wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    'mkdir -p "$MP" && mount --bind "$SRC" "$MP" && exec "$0" "$@"']
        else:
            print("no mount namespace here: the mount point is not checked")
        port = free_port()
        proc = subprocess.Popen(
            [*wrap, BIN, "--listen-address", f"127.0.0.1:{port}", "--scrape-interval", "1s",
             "--local-tsdb-path", store, "--enable-gpu", "false", "--log-level", "warn", "daemon"],
            cwd=tmp, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            body = export_body(port, start)
        finally:
            code, _, err = end_process(proc, signal.SIGINT)
        check(code == 0, f"the daemon ends cleanly: {code} {err[-500:]!r}")

        lines = body.split("\n")
        check(len(lines) > len(kept), f"the export holds the daemon's samples: {len(lines)} lines")
        parsed = [parse_line(l) for l in lines]
        odd = [l for l, p in zip(lines, parsed) if p is None]
        check(not odd, f"every line is one sample: {odd[:3]!r}")
        check(not any(l.startswith("forged") for l in lines), "no line is forged")
        # The hand-written block's lines, wherever the listing puts that block.
        old = [l for l, p in zip(lines, parsed) if p and p[2] < start + BLOCK_MS]
        check(old == [export_line(s) for s in kept], f"the stored samples, escaped: {old!r}")
        check([parse_line(l) for l in old] ==
              [(s["metric"], s["labels"], s["ts_ms"], s["value"]) for s in kept],
              "they read back to the stored samples")
        if mounted:
            mount = os.path.join(tmp, FORGING_MOUNT)
            on_mount = [p for p in parsed if p and p[1].get("mount") == mount]
            check(on_mount, "the mount point's samples read back with its whole name")
        if shutil.which("promtool"):
            ok, why = promtool_reads(l for l, p in zip(lines, parsed) if p)
            check(ok, f"promtool reads the export: {why}")
        else:
            print("promtool not installed; skipped")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
