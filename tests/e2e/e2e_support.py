"""What every black-box test shares: the failure list with its check, a free loopback port, a GET
on the agent, a bounded wait, the export's line for a sample and a figure of a process's status."""
import socket
import sys
import time
import urllib.error
import urllib.request

failures = []


def check(cond, what):
    """Records a failed expectation and goes on; returns the condition."""
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return cond


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path, timeout=10):
    """GET on the loopback agent: status, headers and body text; no status when unreachable."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status, dict(r.headers), r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode("utf-8")
    except OSError:
        return None, {}, ""


def wait_for(pred, limit, pause=0.1):
    """The first true value of pred within limit seconds, else None."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        value = pred()
        if value:
            return value
        time.sleep(pause)
    return None


def export_line(sample):
    """A stored sample as the store's export writes it: labels by name, the value to 6 places."""
    labels = sample["labels"]
    text = sample["metric"]
    if labels:
        text += "{" + ",".join(f'{k}="{labels[k]}"' for k in sorted(labels)) + "}"
    return f"{text} {sample['ts_ms']} {sample['value']:.6f}"


def status_kib(pid, key):
    """A figure in KiB from /proc/PID/status, such as "VmRSS" or "VmHWM"; 0 when absent."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0
