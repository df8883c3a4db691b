#!/usr/bin/env python3
"""Black-box checks of the orchestrator routes on a real daemon: bearer token, audit lines,
placement, the queue drained by the loop, body rejections before authorisation, mounting (a
listener on localhost counts as the loopback address it binds)."""
import json
import os
import select
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from e2e_support import LIVENESS, check, finish, free_port

BIN = os.environ["KORVEN_BIN"]


def start(cwd, listen, section):
    with open(os.path.join(cwd, "korven.toml"), "w") as f:
        f.write(f'listen_address = "{listen}"\nscrape_interval = "1s"\nenable_local_tsdb = false\n'
                'enable_gpu = false\nenable_power = false\nlog_level = "debug"\n' + section)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
    env["NO_COLOR"] = "1"
    log = open(os.path.join(cwd, "daemon.log"), "wb")
    proc = subprocess.Popen([BIN, "daemon"], cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT)
    return proc, log


def wait_ready(port, proc):
    until = time.monotonic() + LIVENESS
    while time.monotonic() < until:
        if proc.poll() is not None:
            return False
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1)
            return True
        except urllib.error.HTTPError:
            return True
        except OSError:
            time.sleep(0.05)
    return False


def call(port, method, path, body=None, token=None, content_type="application/json"):
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(f"http://127.0.0.1:{port}/orchestrator{path}", data=data, method=method)
    if content_type and data is not None:
        req.add_header("Content-Type", content_type)
    if token is not None:
        req.add_header("Authorization", token)
    try:
        with urllib.request.urlopen(req, timeout=LIVENESS) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def too_large_status(port):
    """POSTs a body over the 2 MiB limit on a raw socket: the server may answer and close
    before the whole body is sent, which a high-level client reports as a broken pipe."""
    body = b" " * (2 * 1024 * 1024 + 1)
    head = (f"POST /orchestrator/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=LIVENESS) as s:
        try:
            s.sendall(head + body)
        except OSError:
            pass
        reply = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        except OSError:
            pass
    parts = reply.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def raw_reply(s, timeout=30):
    """Reads until the peer closes or the time runs out; (status, headers text, closed). The
    time is half of what a body may take to come, so an answer held for the body is told from
    one at once."""
    s.settimeout(timeout)
    data, closed = b"", False
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            data += chunk
    except socket.timeout:
        pass
    except ConnectionResetError:
        closed = True
    head = data.split(b"\r\n\r\n", 1)[0].decode(errors="replace")
    parts = head.split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    return status, head.lower(), closed


def unauthenticated_large_body(port):
    """A POST without the token that declares a 2 MiB body gets its 401 and a closed connection
    although not one byte of the body was sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"POST /orchestrator/submit HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n")
        status, head, closed = raw_reply(s)
    check(status == 401, "401 before the body is sent (%d)" % status)
    check("connection: close" in head and closed, "connection closed after the early 401")


def held_bodies_share_a_budget(port, good):
    """Authorised POSTs that each declare a 2 MiB body and hold it: those beyond the 32 MiB
    budget get 503 at once, and a short submission still goes through."""
    head = ("POST /orchestrator/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n"
            "Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n" % good).encode()
    held = []
    try:
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head + b" " * 1000)
            held.append(s)
        # Those within the budget wait for their body (60 s); the refusals come at once. The
        # replies are read until 24 have come, then a moment longer for any beyond them.
        replies = {}
        refused, until = 0, time.monotonic() + 30
        while time.monotonic() < until:
            ready, _, _ = select.select([s for s in held if s not in replies], [], [], 0.1)
            for s in ready:
                try:
                    replies[s] = s.recv(4096)
                except OSError:
                    replies[s] = b""
            refused = sum(1 for data in replies.values() if data.startswith(b"HTTP/1.1 503"))
            if refused >= 24:
                until = min(until, time.monotonic() + 1)
        # 16 bodies of 2 MiB fill the budget; the other 24 are refused.
        check(refused == 24, "held bodies beyond the budget refused with 503 (%d of 40)" % refused)
    finally:
        for s in held:
            s.close()
    # Closing the held connections gives their share back.
    deadline = time.monotonic() + LIVENESS
    status = 0
    while time.monotonic() < deadline and status != 200:
        status, _ = call(port, "POST", "/submit", task("after-held", 1e9), token=good)
        time.sleep(0.05)
    check(status == 200, "a submission goes through after held bodies (%d)" % status)


def log_text(cwd):
    with open(os.path.join(cwd, "daemon.log"), "rb") as f:
        return f.read().decode(errors="replace")


SECTION = """
[orchestrator]
enabled = true
token = "s3cret"
enable_zombie_reaper = true
enable_turbo_mode = true
enable_bin_packing = true
enable_flash_preemption = true
enable_dataset_prefetch = true
enable_bandwidth_reserve = true
enable_fs_cleanup = true
"""

# The section on with every feature of it off: only how its routes are mounted is looked at.
QUIET_SECTION = "[orchestrator]\nenabled = true\n" + "".join(
    f"{k} = false\n" for k in ("enable_zombie_reaper", "enable_turbo_mode", "enable_bin_packing",
                               "enable_flash_preemption", "enable_dataset_prefetch",
                               "enable_bandwidth_reserve", "enable_fs_cleanup"))

DEVICE = json.dumps({"id": "gpu-0", "kind": "gpu", "peak_flops_tflops": 1, "mem_gb": 80,
                     "power_watts_idle": 50, "power_watts_max": 300, "current_load": 0})


def task(name, flops=2e12, kinds=None):
    t = {"id": name, "est_flops": flops, "est_bytes": 0, "latency_class": "low"}
    if kinds is not None:
        t["preferred_kinds"] = kinds
    return json.dumps(t)


def loopback_with_token():
    with tempfile.TemporaryDirectory() as cwd:
        port = free_port()
        proc, log = start(cwd, f"127.0.0.1:{port}", SECTION)
        try:
            check(wait_ready(port, proc), "daemon came up")
            good = "Bearer s3cret"
            check(call(port, "GET", "/metrics")[0] == 401, "no token: 401")
            check(call(port, "GET", "/metrics", token="Bearer nope")[0] == 401, "wrong token: 401")
            status, body = call(port, "GET", "/metrics", token=good)
            check(status == 200 and json.loads(body)["device_count"] == 0, f"summary: {status} {body}")
            # With the token, refused bodies get the framework's answers without an audit line.
            before = log_text(cwd).count("audit:")
            check(call(port, "POST", "/submit", task("x"), token=good, content_type="text/plain")[0]
                  == 415, "415")
            check(call(port, "POST", "/submit", "{oops", token=good)[0] == 400, "400")
            check(call(port, "POST", "/submit", '{"id":"x"}', token=good)[0] == 422, "422")
            check(too_large_status(port) == 413, "413")
            check(log_text(cwd).count("audit:") == before, "no audit line for refused bodies")
            check(call(port, "POST", "/submit", "{oops")[0] == 401, "no token: 401 before the body")
            unauthenticated_large_body(port)
            check(call(port, "GET", "/submit", token=good)[0] == 405, "405 on a wrong method")
            check(call(port, "GET", "/nothing", token=good)[0] == 404, "404 on an unknown path")

            status, body = call(port, "POST", "/submit", task("early"), token=good)
            check(json.loads(body) == {"status": "Queued", "assigned_device": None}, f"queued: {body}")
            status, body = call(port, "POST", "/register", DEVICE, token=good)
            check(status == 200 and json.loads(body) == "Device 'gpu-0' registered/updated.", body)
            status, body = call(port, "POST", "/submit", task("now", 1e11), token=good)
            check(json.loads(body) == {"status": "Assigned", "assigned_device": "gpu-0"}, f"assigned: {body}")
            # The loop places the queued task within two ticks (5 s apart).
            drained = False
            until = time.monotonic() + LIVENESS
            while time.monotonic() < until:
                _, body = call(port, "GET", "/metrics", token=good)
                if json.loads(body)["pending_tasks"] == 0:
                    drained = True
                    break
                time.sleep(0.1)
            check(drained, "queue drained by the loop")
            held_bodies_share_a_budget(port, good)
            text = log_text(cwd)
            check(text.count("Initializing KORVEN-Orchestrator...") == 1, "start-up line logged once")
            for needle in ('audit: action="orchestrator_auth_fail" token_present=false',
                           'audit: action="orchestrator_auth_fail" token_present=true',
                           'audit: action="orchestrator_auth_ok" token_present=true',
                           'action="orchestrator_task_queued" task=early queue_len=1',
                           'action="orchestrator_heartbeat" device=gpu-0 devices_total=1',
                           'action="orchestrator_task_assigned" task=now device=gpu-0',
                           "Assigned early to gpu-0",
                           "Running Zombie Reaper...", "Running NVMe Cleanup..."):
                check(needle in text, f"log has {needle!r}")
            check("s3cret" not in text.split("Starting KORVEN-Core", 1)[-1].split("\n", 1)[-1],
                  "token never logged after the start-up line")
        finally:
            proc.terminate()
            proc.wait(timeout=LIVENESS)
            log.close()


def public_listener_withheld():
    with tempfile.TemporaryDirectory() as cwd:
        port = free_port()
        proc, log = start(cwd, f"0.0.0.0:{port}", QUIET_SECTION)
        try:
            check(wait_ready(port, proc), "public daemon came up")
            check(call(port, "GET", "/metrics")[0] == 404, "routes withheld on a public listener")
            check("Orchestrator routes are disabled on non-loopback listener" in log_text(cwd),
                  "warning for the withheld routes")
        finally:
            proc.terminate()
            proc.wait(timeout=LIVENESS)
            log.close()


def localhost_listener_is_loopback():
    """A listener on localhost binds a loopback address and counts as one for both rules: the
    routes open without allow_public, as on 127.0.0.1, and no warning is logged."""
    with tempfile.TemporaryDirectory() as cwd:
        port = free_port()
        proc, log = start(cwd, f"localhost:{port}", QUIET_SECTION)
        try:
            check(wait_ready(port, proc), "localhost daemon came up")
            status, body = call(port, "GET", "/metrics")
            check(status == 200 and json.loads(body)["device_count"] == 0,
                  f"routes open on localhost: {status} {body}")
            check("Orchestrator routes are disabled" not in log_text(cwd),
                  "no warning for a loopback listener named by its host name")
        finally:
            proc.terminate()
            proc.wait(timeout=LIVENESS)
            log.close()


loopback_with_token()
public_listener_withheld()
localhost_listener_is_loopback()
finish()
