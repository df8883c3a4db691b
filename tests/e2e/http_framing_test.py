#!/usr/bin/env python3
"""Headers the daemon refuses or answers before the body: a header of too many fields gets 431,
and ones just under the cap held by connections waiting for their body keep resident memory near
what they sent; a Transfer-Encoding other than chunked, or a missing or doubled Host, gets one 400
and a close, and the bytes after the head never run as a request; Expect: 100-continue gets 100
before the body when the request passes its checks, else its final status at once."""
import os
import socket
import sys
import tempfile
from e2e_support import LIVENESS, check, failures, server_side, status_kib, wait_for
from http_limits_test import Daemon, connect, read_to_end

TOKEN = "s3cret"
HOOKS = ("zombie_reaper", "turbo_mode", "bin_packing", "flash_preemption", "dataset_prefetch",
         "bandwidth_reserve", "fs_cleanup")


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def exchange(port, data, wait=20):
    """Everything the daemon sends back until it closes. The wait is below the header's 30 s, so
    an answer that came only at a time-out is told from one at once."""
    s = connect(port, data)
    s.settimeout(wait)
    try:
        return read_to_end(s)
    finally:
        s.close()


def many_fields(d):
    small = "".join(f"a{i:03d}:b\r\n" for i in range(7000))
    reply = exchange(d.port, f"GET /nope HTTP/1.1\r\nHost: x\r\n{small}Content-Length: 8000\r\n\r\n"
                     .encode())
    check(reply.startswith(b"HTTP/1.1 431"), f"7,000 fields: 431, not {reply[:40]!r}")

    # 98 long fields after Host and Content-Length, 100 in all: at the cap, 62 KB, each with a
    # body that never comes.
    long_fields = "".join(f"x{i:03d}: {'v' * 620}\r\n" for i in range(98))
    head = f"GET /nope HTTP/1.1\r\nHost: x\r\n{long_fields}Content-Length: 8000\r\n\r\n".encode()
    count = 300
    before = status_kib(d.proc.pid, "VmRSS")
    held = [connect(d.port, head) for _ in range(count)]
    # Looked at once the daemon has taken every connection and read every head.
    check(wait_for(lambda: all(c and c.accepted and c.receive_queue == 0
                               for c in server_side(d.port, held)), LIVENESS),
          "the daemon reads every held head")
    for s in held:
        s.setblocking(False)
        try:
            early = s.recv(64)
        except BlockingIOError:
            early = None
        check(early is None, f"a connection waiting for its body is answered early: {early!r}")
    grown = status_kib(d.proc.pid, "VmRSS") - before
    sent_kib = count * len(head) // 1024
    # About 1.4 times what was sent under a Release build. A sanitizer's allocator keeps what the
    # parsing of many headers at once took, so there the heap's own count in the unit tests
    # stands for this figure.
    if not sanitized(d.proc.pid):
        check(grown < 2 * sent_kib + 8 * 1024,
              f"{count} held headers of {len(head)} bytes grew resident memory by {grown} KiB")
    for s in held:
        s.close()


def framing(d):
    smuggled = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
    for coding in (b"identity", b"gzip", b"xchunked", b"chunked, gzip", b"Chunked , identity"):
        reply = exchange(d.port, b"GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                         b"\r\n\r\n" + smuggled)
        check(reply.startswith(b"HTTP/1.1 400") and reply.count(b"HTTP/1.1 ") == 1,
              f"Transfer-Encoding {coding!r}: one 400 then the close, got {reply!r}")
    for what, head in (("no Host", b"GET /healthz HTTP/1.1\r\n\r\n"),
                       ("two Hosts", b"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n")):
        reply = exchange(d.port, head + smuggled)
        check(reply.startswith(b"HTTP/1.1 400") and reply.count(b"HTTP/1.1 ") == 1,
              f"{what}: one 400 then the close, got {reply!r}")
    reply = exchange(d.port, b"GET /healthz HTTP/1.0\r\n\r\n")
    check(reply.startswith(b"HTTP/1.0 200"), f"HTTP/1.0 without Host is answered: {reply[:40]!r}")
    # Chunked last frames the body, which is read and dropped; the next request then runs.
    reply = exchange(d.port, b"GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked"
                     b"\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled.replace(b"\r\n\r\n",
                                                                 b"\r\nConnection: close\r\n\r\n"))
    check(reply.startswith(b"HTTP/1.1 200") and b"HTTP/1.1 404" in reply,
          f"a chunked body is framed and the next request answered: {reply!r}")


def chunk_framing(d):
    # A chunk's line or a trailer that never ends is refused once it passes the header's bound,
    # instead of being kept whole while it grows.
    head = (f"POST /orchestrator/submit HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
    for what, framing in (("chunk extension", b"1;" + b"e" * (66 * 1024)),
                          ("trailer", b"0\r\n" + b"t: v\r\n" * (66 * 1024 // 6))):
        reply = exchange(d.port, head + framing)
        check(reply.startswith(b"HTTP/1.1 400"), f"an endless {what}: 400, got {reply[:60]!r}")


def submit_head(length, token=TOKEN, expect="100-continue"):
    auth = f"Authorization: Bearer {token}\r\n" if token else ""
    return (f"POST /orchestrator/submit HTTP/1.1\r\nHost: x\r\n{auth}Expect: {expect}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n").encode()


def expect_continue(d):
    body = b'{"id":"t","est_flops":1,"est_bytes":0,"latency_class":"low"}'
    s = connect(d.port, submit_head(len(body)))
    s.settimeout(20)
    interim = s.recv(1024)
    check(interim == b"HTTP/1.1 100 Continue\r\n\r\n", f"100 before the body: {interim!r}")
    s.sendall(body)
    reply = s.recv(4096)
    check(reply.startswith(b"HTTP/1.1 200"), f"the submission is answered after 100: {reply!r}")
    s.close()
    # A check fails: the final status is the first thing sent, and the body is never waited for.
    for what, head, status in (("no token", submit_head(len(body), token=None), b"401"),
                               ("too large", submit_head(3 * 1024 * 1024), b"413"),
                               ("other expectation", submit_head(len(body), expect="x"), b"417")):
        reply = exchange(d.port, head)
        check(reply.startswith(b"HTTP/1.1 " + status), f"{what}: {status!r} at once, got {reply!r}")
    # Bodies that were told to come hold the whole budget: a chunked one, with no length to
    # take ahead, is refused at once rather than at its first piece.
    held = [connect(d.port, submit_head(2 * 1024 * 1024)) for _ in range(16)]
    for s in held:
        s.settimeout(20)
        s.recv(64)
    chunked = submit_head(0).replace(b"Content-Length: 0", b"Transfer-Encoding: chunked")
    reply = exchange(d.port, chunked)
    check(reply.startswith(b"HTTP/1.1 503"), f"chunked with the budget used up: 503, got {reply!r}")
    for s in held:
        s.close()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "korven.toml"), "w") as f:
            f.write(f'[orchestrator]\nenabled = true\ntoken = "{TOKEN}"\n' +
                    "".join(f"enable_{hook} = false\n" for hook in HOOKS))
        d = Daemon(tmp, os.path.join(tmp, "store"))
        try:
            if check(d.proc.poll() is None, "the daemon runs"):
                many_fields(d)
                framing(d)
                chunk_framing(d)
                expect_continue(d)
        finally:
            d.stop()
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
