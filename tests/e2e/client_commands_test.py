#!/usr/bin/env python3
"""Black-box checks of the read-only commands against a real daemon and against a closed port."""
import os
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from e2e_support import LIVENESS, check, finish, free_port, wait_collections

BIN = os.environ["KORVEN_BIN"]


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
    e["NO_COLOR"] = "1"
    return e


def run(cwd, *args):
    return subprocess.run([BIN, *args], cwd=cwd, env=env(), capture_output=True, timeout=60)


def against_closed_port(cwd):
    addr = f"127.0.0.1:{free_port()}"
    r = run(cwd, "--listen-address", addr, "status")
    check(r.returncode == 1 and r.stdout == b"", f"status closed: {r.returncode} {r.stdout!r}")
    check(r.stderr.startswith(b"Error: connecting to agent\n\nCaused by:\n    Connection refused"),
          f"status closed stderr: {r.stderr!r}")
    r = run(cwd, "--listen-address", addr, "metrics", "full")
    check(r.returncode == 1 and r.stdout == b"KORVEN metrics snapshot (profile: Full)\n", f"metrics: {r.stdout!r}")
    check(r.stderr == b"Error: unable to fetch /metrics: connecting to agent\n", f"metrics stderr: {r.stderr!r}")
    r = run(cwd, "--listen-address", addr, "diagnostics")
    check(r.returncode == 1 and r.stdout == b"Running KORVEN diagnostics...\n", f"diag: {r.stdout!r}")
    check(r.stderr == b"Error: agent not reachable: connecting to agent\n", f"diag stderr: {r.stderr!r}")
    r = run(cwd, "--listen-address", "localhost:9100", "status")
    check(r.returncode == 1 and r.stderr.startswith(b"Error: resolving address\n"), f"localhost: {r.stderr!r}")
    r = run(cwd, "profiles")
    check(r.returncode == 0 and r.stdout.startswith(b"Available profiles:\n  basic     -> host + gpu core + power\n")
          and r.stdout.endswith(b"  power-only-> host power + gpu power\n"), f"profiles: {r.stdout!r}")


def closed_pipe(cwd, args):
    """A reader gone before the output comes (`korven-core metrics | head -1`): the lost output is
    an error like any other, status 1, not death by SIGPIPE."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = subprocess.run([BIN, *args], cwd=cwd, env=env(), stdout=write_end,
                           stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(write_end)
    check(r.returncode == 1 and r.stderr == b"Error: writing output\n\nCaused by:\n    Broken pipe (os error 32)\n",
          f"{' '.join(args)} into a closed pipe: {r.returncode} {r.stderr!r}")
    r = subprocess.run(["bash", "-c", f"set -o pipefail; '{BIN}' {' '.join(args)} | head -c 1 >/dev/null"],
                       cwd=cwd, env=env(), stderr=subprocess.PIPE, timeout=60)
    check(r.returncode in (0, 1) and (r.returncode == 0 or r.stderr.startswith(b"Error: writing output")),
          f"{' '.join(args)} | head: {r.returncode} {r.stderr!r}")


def against_daemon(cwd):
    port = free_port()
    addr = f"127.0.0.1:{port}"
    with open(os.path.join(cwd, "korven.toml"), "w") as f:
        f.write(f'listen_address = "{addr}"\nscrape_interval = "1s"\nenable_local_tsdb = false\n'
                'enable_gpu = false\nenable_power = false\n')
    proc = subprocess.Popen([BIN, "daemon"], cwd=cwd, env=env(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        ok = False
        until = time.monotonic() + LIVENESS
        while time.monotonic() < until:
            try:
                urllib.request.urlopen(f"http://{addr}/healthz", timeout=1)
                ok = True
                break
            except urllib.error.HTTPError:
                ok = True
                break
            except OSError:
                time.sleep(0.05)
        check(ok, "daemon came up")
        check(wait_collections(port, 2), "the daemon collects")
        r = run(cwd, "status")
        lines = r.stdout.decode().splitlines()
        check(r.returncode == 0 and lines[:2] == ["Node status", "KORVEN status (basic profile)"],
              f"status: {r.returncode} {r.stdout!r} {r.stderr!r}")
        check(any(l.startswith("  Healthy: ") for l in lines) and "  GPUs: 0 detected" in lines
              and "    Avg util: 0.0%" in lines and "    Avg power: 0.0 W" in lines, f"status lines: {lines}")
        with open("/dev/full", "wb") as full:
            r = subprocess.run([BIN, "status"], cwd=cwd, env=env(), stdout=full, stderr=subprocess.PIPE, timeout=60)
        check(r.returncode == 1 and r.stderr.startswith(b"Error: writing output\n\nCaused by:\n    No space left"),
              f"status > /dev/full: {r.returncode} {r.stderr!r}")
        for args in (["metrics"], ["status"], ["profiles"]):
            closed_pipe(cwd, args)
        r = run(cwd, "metrics", "full")
        out = r.stdout.decode()
        check(r.returncode == 0 and out.startswith("KORVEN metrics snapshot (profile: Full)\n# HELP ")
              and "korven_agent_running 1" in out, f"metrics full: {out[:200]!r}")
        r = run(cwd, "diagnostics")
        out = r.stdout.decode().splitlines()
        check(r.returncode == 0 and out[:2] == ["Running KORVEN diagnostics...",
                                                f"  Agent reachable at http://{addr}"], f"diagnostics: {out}")
        check(len(out) == 4 and out[2].startswith("  GPU status entries: 0 (") and out[3].startswith("  Node power: "),
              f"diagnostics lines: {out}")
    finally:
        proc.terminate()
        proc.wait(timeout=LIVENESS)


with tempfile.TemporaryDirectory() as d:
    against_closed_port(d)
with tempfile.TemporaryDirectory() as d:
    against_daemon(d)
finish()
