#!/usr/bin/env python3
"""The daemon as a black box on 127.0.0.1: routes, HEAD, 404/405, /events framing, health,
the two status paths, Ctrl-C and SIGTERM, a port already in use, and promtool on /metrics."""
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from e2e_support import LIVENESS, check, free_port, failures as FAILURES

BIN = os.environ["KORVEN_BIN"]


class Daemon:
    def __init__(self, work, port, extra=(), fd_limit=None):
        self.port = port
        env = dict(os.environ)
        env.pop("KORVEN_CONFIG", None)
        env["NO_COLOR"] = "1"
        args = [BIN, "--config", os.path.join(work, "none.toml"),
                "--listen-address", "127.0.0.1:%d" % port,
                "--local-tsdb-path", os.path.join(work, "tsdb"), *extra, "daemon"]
        def lower_fd_limit():
            if fd_limit is not None:
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, hard))
        self.proc = subprocess.Popen(args, cwd=work, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=lower_fd_limit)

    def wait_listening(self, timeout=LIVENESS):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def stop(self, sig):
        self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=LIVENESS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            return None, out, err
        return self.proc.returncode, out, err


def raw(port, request, timeout=LIVENESS):
    """Sends raw bytes, reads until the peer closes; returns (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request.encode())
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


def get(port, path, method="GET", extra=""):
    return raw(port, "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n%s\r\n"
               % (method, path, extra))


def check_routes(port):
    status, h, body = get(port, "/metrics")
    check(status == 200, "/metrics 200")
    check(h.get("content-type") == "text/plain; version=0.0.4", "/metrics content type " + str(h))
    check(int(h.get("content-length", "-1")) == len(body), "/metrics content-length")
    check(b"korven_agent_running 1\n" in body, "/metrics has korven_agent_running 1")
    check(b'korven_agent_build_info{commit="unknown",version="0.1.0"} 1' in body, "build info")
    text = body.decode()
    check(all(l.startswith("#") or " " in l for l in text.splitlines()), "/metrics line shape")

    status, h, hbody = get(port, "/metrics", "HEAD")
    check(status == 200 and hbody == b"", "HEAD /metrics has no body")
    check(h.get("content-type") == "text/plain; version=0.0.4", "HEAD keeps headers")

    status, h, body = get(port, "/healthz")
    check(status in (200, 503) and body == b"", "/healthz status and empty body")
    status, h, body = get(port, "http://127.0.0.1:%d/healthz" % port)
    check(status in (200, 503) and body == b"", "/healthz in absolute form: %d" % status)

    s1, h1, b1 = get(port, "/status")
    s2, h2, b2 = get(port, "/v1/status")
    check(s1 == 200 and s2 == 200, "status routes 200")
    check(h1.get("content-type") == "application/json", "status content type")
    d1, d2 = json.loads(b1), json.loads(b2)
    check(list(d1.keys()) == list(d2.keys()), "/status and /v1/status keys equal")
    check(list(d1.keys())[0] == "healthy" and "last_scrape_unix_ms" in d1, "status document shape")
    check(b" " not in b1 and b"\n" not in b1, "status is compact")

    for path in ("/nothing", "/metrics/", "/orchestrator/metrics"):
        status, h, body = get(port, path)
        check(status == 404 and body == b"", "404 empty for " + path)
    status, h, body = get(port, "/metrics", "POST", "Content-Length: 0\r\n")
    check(status == 405 and h.get("allow") == "GET,HEAD" and body == b"", "405 with Allow")

    status, h, body = get(port, "/events", "HEAD")
    check(status == 200 and h.get("content-type") == "text/event-stream" and body == b"",
          "HEAD /events sends headers and ends")

    status, h, body = get(port, "/tsdb/export")
    check(status in (200, 404, 500), "/tsdb/export answers")


def check_events(port):
    with socket.create_connection(("127.0.0.1", port), timeout=LIVENESS) as s:
        # Taken first: the stream's period starts once the request has come.
        start = time.monotonic()
        s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        buf = b""
        events = []
        head_at = None
        while len(events) < 2 and time.monotonic() - start < LIVENESS:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
            head, sep, rest = buf.partition(b"\r\n\r\n")
            if not sep:
                continue
            if head_at is None:
                head_at = time.monotonic() - start
            # Chunked framing: size line, data, CRLF.
            body = b""
            while True:
                line, sep2, after = rest.partition(b"\r\n")
                if not sep2:
                    break
                size = int(line, 16)
                if len(after) < size + 2:
                    break
                body += after[:size]
                rest = after[size + 2:]
            found = [e for e in body.decode().split("\n\n") if e]
            while len(events) < len(found):
                events.append((found[len(events)], time.monotonic() - start))
        check(b"content-type: text/event-stream" in buf.lower(), "events content type")
        check(b"cache-control: no-cache" in buf.lower(), "events cache-control")
        check(len(events) >= 2, "two events arrive")
        if len(events) >= 2:
            for text, _ in events[:2]:
                check(text.startswith("data: {") and "\n" not in text, "event is one data line")
                json.loads(text[len("data: "):])
            # The first comes without waiting for the 5 s period, the second only once it has
            # passed, however late either is sent; a keep-alive comment in its place (a period
            # of 15 s or more) is no data line. The first is timed from the reply's head, which
            # the daemon writes just before it: a busy machine delays both alike.
            check(events[0][1] - head_at < 5,
                  "first event at once (%.2fs after the head)" % (events[0][1] - head_at))
            check(events[1][1] >= 5, "second event a period later (%.2fs)" % events[1][1])


def check_promtool(port):
    if shutil.which("promtool") is None:
        print("promtool not installed; skipped", file=sys.stderr)
        return
    status, h, body = get(port, "/metrics")
    r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                       timeout=60)
    check(r.returncode in (0, 3), "promtool check metrics: %d %s" % (r.returncode, r.stderr[:500]))


def check_connection_bound(work):
    """Under a soft limit of 256 descriptors, more idle sockets than that leave /metrics
    answering with a single warning, and the descriptors come back once they close."""
    port = free_port()
    d = Daemon(work, port, ["--enable-local-tsdb", "false"], fd_limit=256)
    if not check(d.wait_listening(), "daemon under a descriptor limit listens"):
        d.stop(signal.SIGKILL)
        return
    fd_dir = "/proc/%d/fd" % d.proc.pid

    def open_fds():
        return len(os.listdir(fd_dir))

    # Collectors open files for a moment each tick: the resting count is the lowest seen.
    before = min(open_fds() for _ in range(5) if time.sleep(0.1) is None)
    idle = []
    try:
        for _ in range(300):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=LIVENESS))
        status, _, body = raw(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n")
        check(status == 200 and b"korven_agent_running 1" in body,
              "/metrics answers with 300 idle sockets open")
    except OSError as e:
        check(False, "/metrics with 300 idle sockets open: %s" % e)
    finally:
        for s in idle:
            s.close()
    deadline = time.monotonic() + LIVENESS
    while open_fds() > before and time.monotonic() < deadline:
        time.sleep(0.1)
    check(open_fds() <= before, "descriptors back to %d (now %d)" % (before, open_fds()))
    code, out, _ = d.stop(signal.SIGTERM)
    check(code == 0, "daemon under a descriptor limit exits 0 (%s)" % code)
    warnings = out.count(b"connection limit reached")
    check(warnings == 1, "one connection limit warning, not %d: %r" % (warnings, out[-400:]))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def check_held_bodies(port, pid):
    """Hundreds of clients each declaring a 2 MiB body on GET /metrics and sending it slowly:
    each is answered and closed without its body being stored, resident memory stays put and a
    new client's /metrics answers meanwhile."""
    count, piece = 300, 128 * 1024
    head = ("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
            % (2 * 1024 * 1024)).encode()
    before = rss_kib(pid)
    peak = before
    conns, replies = [], {}
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=LIVENESS)
            s.sendall(head)
            s.setblocking(False)
            conns.append([s, 0, b""])
        deadline = time.monotonic() + LIVENESS
        while time.monotonic() < deadline and any(c[0] for c in conns):
            for c in conns:
                s = c[0]
                if s is None:
                    continue
                try:
                    if c[1] < 2 * 1024 * 1024:
                        c[1] += s.send(b"x" * piece)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    pass  # closed by the daemon after its reply
                try:
                    data = s.recv(65536)
                    c[2] += data
                    if not data:
                        s.close()
                        c[0] = None
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    s.close()
                    c[0] = None
            peak = max(peak, rss_kib(pid))
            time.sleep(0.02)
        status, _, body = raw(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n")
        check(status == 200 and b"korven_agent_running 1" in body,
              "/metrics answers while bodies are held")
    finally:
        for c in conns:
            if c[0] is not None:
                c[0].close()
    answered = sum(1 for c in conns if c[2].startswith(b"HTTP/1.1 200"))
    check(answered == count, "every held-body GET answered 200 (%d of %d)" % (answered, count))
    grown = (peak - before) // 1024
    # Storing the bodies would take 600 MiB; connections and buffers alone take far less.
    check(grown < 150, "resident memory grew by %d MiB under held bodies" % grown)


def main():
    work = tempfile.mkdtemp(prefix="korven-e2e-")
    try:
        port = free_port()
        d = Daemon(work, port)
        check(d.wait_listening(), "daemon listens")
        if d.proc.poll() is None:
            check_routes(port)
            check_events(port)
            check_promtool(port)
            check_held_bodies(port, d.proc.pid)
            check_connection_bound(work)

            # A second daemon on the same port ends at once with status 1 and the cause.
            d2 = Daemon(work, port, ["--enable-local-tsdb", "false"])
            try:
                out, err = d2.proc.communicate(timeout=60)
                check(d2.proc.returncode == 1, "port in use exits 1 (%s)" % d2.proc.returncode)
                check(b"Error: starting HTTP server" in err, "port in use message: %r" % err[-400:])
                check(b"Address already in use" in err, "port in use cause")
            except subprocess.TimeoutExpired:
                d2.proc.kill()
                check(False, "port in use daemon did not end")

        code, out, err = d.stop(signal.SIGINT)
        check(code == 0, "Ctrl-C exits 0 (%s): %r" % (code, err[-400:]))

        port = free_port()
        d = Daemon(work, port)
        check(d.wait_listening(), "second daemon listens")
        code, out, err = d.stop(signal.SIGTERM)
        check(code == 0, "SIGTERM exits 0 (%s): %r" % (code, err[-400:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
