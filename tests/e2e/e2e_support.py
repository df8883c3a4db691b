"""What every black-box test shares: the failure list with its check, and a free loopback port."""
import socket
import sys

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
