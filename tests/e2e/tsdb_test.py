#!/usr/bin/env python3
"""The real daemon's local store: blocks appear while it runs, the export serves what the files
hold, and a stop by Ctrl-C or SIGTERM leaves index files whose count equals the stored lines."""
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import e2e_support
from e2e_support import LIVENESS, export_line, free_port, http_get

BIN = os.environ["KORVEN_BIN"]


def wait_for(pred, limit, what):
    value = e2e_support.wait_for(pred, limit, pause=0.2)
    if not value:
        raise AssertionError("timed out waiting for " + what)
    return value


get = http_get


def start(tmp, store, port):
    args = [BIN, "--listen-address", f"127.0.0.1:{port}", "--scrape-interval", "1s",
            "--local-tsdb-path", store, "--enable-gpu", "false", "--log-level", "warn", "daemon"]
    proc = subprocess.Popen(args, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env={k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")})
    wait_for(lambda: get(port, "/healthz")[0] is not None or proc.poll() is not None, LIVENESS, "the listener")
    if proc.poll() is not None:
        raise AssertionError("daemon ended early: " + proc.stdout.read().decode(errors="replace"))
    return proc


def blocks(store):
    return sorted(glob.glob(os.path.join(store, "*-*")))


def run(sig):
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        port = free_port()
        proc = start(tmp, store, port)
        try:
            # The first tick writes at once; its lines reach the file at the latest when the
            # buffer fills or an export flushes, but the directory and file exist immediately.
            block = wait_for(lambda: blocks(store), LIVENESS, "a block directory")[0]
            samples = os.path.join(block, "samples.jsonl")
            wait_for(lambda: os.path.exists(samples), LIVENESS, "samples.jsonl")
            assert not os.path.exists(os.path.join(block, "meta.json")), "index before any flush"
            assert not os.path.exists(os.path.join(block, "index.json")), "index before any flush"

            status, headers, body = get(port, "/tsdb/export")
            assert status == 200, status
            lower = {k.lower(): v for k, v in headers.items()}
            assert lower.get("content-type") == "text/plain; charset=utf-8", headers
            assert lower.get("cache-control") == "no-store, max-age=0, must-revalidate", headers
            with open(samples, encoding="utf-8") as f:
                stored = [json.loads(line) for line in f if line.strip()]
            assert stored, "the export flushed nothing to the file"
            # The file's lines as they were at the export: a write of the daemon's own may have
            # added more since.
            exported = body.split("\n")
            expected = [export_line(s) for s in stored[:len(exported)]]
            assert exported == expected, (body[:300], expected[:3])
            assert os.path.exists(os.path.join(block, "index.json")), "the export writes the index"

            status, _, body = get(port, "/tsdb/export?from=abc")
            assert status == 400 and body == "Failed to deserialize query string: invalid digit found in string", body
            status, _, body = get(port, "/tsdb/export?metrics=")
            assert status == 200 and body == "", body
        finally:
            proc.send_signal(sig)
            try:
                proc.wait(timeout=LIVENESS)
            except subprocess.TimeoutExpired:
                proc.kill()
                raise
        assert proc.returncode == 0, proc.returncode

        for block in blocks(store):
            with open(os.path.join(block, "samples.jsonl"), encoding="utf-8") as f:
                lines = [line for line in f if line.strip()]
            with open(os.path.join(block, "meta.json"), encoding="utf-8") as f:
                meta = json.load(f)
            with open(os.path.join(block, "meta.json"), "rb") as a, open(os.path.join(block, "index.json"), "rb") as b:
                assert a.read() == b.read(), "meta.json and index.json differ"
            assert meta["samples"] == len(lines), (sig, meta["samples"], len(lines))
            assert sum(meta["metric_counts"].values()) == len(lines)


def disabled_store():
    with tempfile.TemporaryDirectory() as tmp:
        port = free_port()
        args = [BIN, "--listen-address", f"127.0.0.1:{port}", "--enable-local-tsdb", "false",
                "--enable-gpu", "false", "daemon"]
        proc = subprocess.Popen(args, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env={k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")})
        try:
            wait_for(lambda: get(port, "/healthz")[0] is not None, LIVENESS, "the listener")
            status, _, body = get(port, "/tsdb/export")
            assert status == 404 and body == "local TSDB disabled", (status, body)
            status, _, body = get(port, "/tsdb/export?to=1&to=2")
            assert status == 400 and body == "Failed to deserialize query string: duplicate field `to`", body
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=LIVENESS)


def main():
    run(signal.SIGINT)
    run(signal.SIGTERM)
    disabled_store()
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError:
        traceback.print_exc()
        sys.exit(1)
