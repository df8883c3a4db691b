"""What every black-box test shares: the failure list with its check and the script's end, a free
loopback port, a GET on the agent (parsed, or raw up to the end of its head), one raw reply read
only as far as its framing goes, a chunked body's data, a bounded wait, the bound on waits that
only check that something happens, a wait for the agent's next collections, the server's side of
its loopback connections as the kernel holds them, what a process has read, whether a process
catches a signal, the end of a started process, the export's line for a sample, a figure of a
process's status, and the store's open block by the clock with a run of a test that names it."""
import json
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

failures = []

# A wait that only checks that the daemon answers, listens, writes or ends is bounded by this: a
# sanitizer build on a busy machine can take many times what it takes on a quiet one.
LIVENESS = 60


def check(cond, what):
    """Records a failed expectation and goes on; returns the condition."""
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return cond


def finish():
    """Ends the script: exit status 1 with the count of failed checks, else "ok"."""
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("ok")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path, timeout=LIVENESS):
    """GET on the loopback agent: status, headers and body text; no status when unreachable."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status, dict(r.headers), r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode("utf-8")
    except OSError:
        return None, {}, ""


# Sets a socket's receive buffer beyond the system's cap on it, where the process may.
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)


def open_get(port, target, timeout=LIVENESS, receive_buffer=None, hold=None):
    """A GET on the loopback agent read up to the end of its reply's head: the open socket and
    the bytes read (the head, and any of the body that came with it). `receive_buffer` shrinks
    the socket's buffer, for a client that takes little at a time. `hold` makes it hold that
    many bytes unread: a reply cut by a reset keeps only what the client's kernel had taken in,
    which then does not depend on how fast the client reads."""
    s = socket.socket()
    if hold:
        try:
            s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, hold)
        except OSError:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, hold)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(4096)
        if not got:
            break
        data += got
    return s, data


def chunk_at(raw, pos):
    """The chunk of a chunked body that begins at `pos`: its data and where the next begins;
    no data for the last chunk, which ends after its trailers; None while it has not all come."""
    line_end = raw.find(b"\r\n", pos)
    if line_end < 0:
        return None
    size = int(raw[pos:line_end].split(b";")[0], 16)
    if size == 0:
        end = raw.find(b"\r\n\r\n", line_end)
        return None if end < 0 else (None, end + 4)
    if line_end + 2 + size + 2 > len(raw):
        return None
    return bytes(raw[line_end + 2:line_end + 2 + size]), line_end + 2 + size + 2


def dechunk(raw):
    """A chunked body's data and whether its last chunk came."""
    out, pos = [], 0
    while (chunk := chunk_at(raw, pos)) is not None:
        data, pos = chunk
        if data is None:
            return b"".join(out), True
        out.append(data)
    return b"".join(out), False


def read_reply(s, data=b""):
    """One reply to a GET read off the socket only as far as it goes, never waiting for more once
    it has all come: its head, then a body of its Content-Length, a chunked body to its last
    chunk, or else everything until the close. `data` is what was read of it already. Returns
    the status (None without a whole head), the headers by lower-cased name, the body (its data
    when chunked) and whether it ended as its framing says, not at a reset or the time-out."""
    buf = bytearray(data)
    closed = [False]

    def more():
        try:
            got = s.recv(1 << 20)
        except OSError:  # a reset or the time-out
            return False
        buf.extend(got)
        closed[0] = not got
        return bool(got)
    while b"\r\n\r\n" not in buf:
        if not more():
            return None, {}, b"", False
    end = buf.index(b"\r\n\r\n")
    lines = bytes(buf[:end]).decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, v in
               (line.split(":", 1) for line in lines[1:] if ":" in line)}
    pos = end + 4
    if status in (204, 304) or status < 200:
        return status, headers, b"", True
    if "chunked" in headers.get("transfer-encoding", "").lower():
        out = []
        while True:
            chunk = chunk_at(buf, pos)
            if chunk is None:
                if not more():
                    return status, headers, b"".join(out), False
                continue
            piece, pos = chunk
            if piece is None:
                return status, headers, b"".join(out), True
            out.append(piece)
    if "content-length" in headers:
        length = int(headers["content-length"])
        while len(buf) - pos < length:
            if not more():
                return status, headers, bytes(buf[pos:]), False
        return status, headers, bytes(buf[pos:pos + length]), True
    while more():
        pass
    return status, headers, bytes(buf[pos:]), closed[0]


def wait_for(pred, limit, pause=0.1):
    """The first true value of pred within limit seconds, else None."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        value = pred()
        if value:
            return value
        time.sleep(pause)
    return None


def wait_collections(port, count=1, limit=LIVENESS):
    """Waits until the agent has ended `count` more collections (its status's last scrape time
    moved on as often); whether it did."""
    def last_scrape():
        status, _, body = http_get(port, "/status")
        return json.loads(body)["last_scrape_unix_ms"] if status == 200 else None
    seen = last_scrape()
    until = time.monotonic() + limit
    while count > 0 and time.monotonic() < until:
        now = last_scrape()
        if now not in (None, seen):
            seen, count = now, count - 1
        else:
            time.sleep(0.1)
    return count == 0


class ServerSocket:
    """The server's side of one loopback connection as the kernel holds it."""

    def __init__(self, fields):
        self.state = fields[3]
        self.send_queue, self.receive_queue = (int(q, 16) for q in fields[4].split(":"))
        # A connection still in the listener's queue has no descriptor yet.
        self.accepted = int(fields[9]) != 0

    def established(self):
        return self.state == "01"

    def settled(self):
        """Nothing of it is left for the server to do until its client acts: it is closed or
        closing, waits in the listener's queue, or its reply waits for its client to read."""
        return not self.established() or not self.accepted or self.send_queue > 0


def server_sockets(port):
    """The server's side of each IPv4 loopback connection to `port`, by the client's port."""
    out = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            remote = int(fields[2].split(":")[1], 16)
            if int(fields[1].split(":")[1], 16) == port and remote != 0:
                out[remote] = ServerSocket(fields)
    return out


def server_side(port, clients):
    """The server's side of each of the client sockets, None for one the kernel no longer holds."""
    held = server_sockets(port)
    return [held.get(c.getsockname()[1]) for c in clients]


def bytes_read(pid):
    """What the process has read so far through read calls (the kernel's rchar), most of it files."""
    with open(f"/proc/{pid}/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


def catches_signal(pid, sig):
    """Whether the process has a handler for `sig`: until then a signal would end it at once."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return int(line.split()[1], 16) & (1 << (sig - 1)) != 0
    return False


def end_process(proc, sig=signal.SIGTERM, timeout=LIVENESS):
    """Sends `sig` to the process unless it has ended, and waits for its end, killing it after
    `timeout` seconds: its exit status and what it wrote to pipes (bytes, None where not piped)."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return proc.returncode, out, err


def export_line(sample):
    """A stored sample as the store's export writes it: labels by name, their values escaped as
    in the exposition format, the value to 6 places."""
    labels = sample["labels"]
    text = sample["metric"]
    if labels:
        escaped = {k: v.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')
                   for k, v in labels.items()}
        text += "{" + ",".join(f'{k}="{escaped[k]}"' for k in sorted(labels)) + "}"
    return f"{text} {sample['ts_ms']} {sample['value']:.6f}"


# The store's blocks: two hours each, counted from the epoch.
BLOCK_MS = 7_200_000


def current_block_start():
    """The start of the block that holds the present moment: the one the daemon writes into."""
    now = int(time.time() * 1000)
    return now - now % BLOCK_MS


def within_one_block(run, name=None):
    """Runs a test that names the open block by the clock; when a block's end passed while it ran,
    what it found is about two blocks, so it runs once more (the next end is two hours away)."""
    name = name or run.__name__
    for _ in range(2):
        seen = len(failures)
        start_ms = current_block_start()
        run()
        if current_block_start() == start_ms:
            return
        print(f"{name}: a block ended while it ran; once more", file=sys.stderr)
        del failures[seen:]
    check(False, f"{name}: two block ends while it ran")


def status_kib(pid, key):
    """A figure in KiB from /proc/PID/status, such as "VmRSS" or "VmHWM"; 0 when absent."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0
