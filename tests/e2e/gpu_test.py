#!/usr/bin/env python3
"""The real korven-core with the stand-in GPU library: two scripted GPUs show up in /metrics
and as two entries of /status, and scripted events raise the event counters. A call into the
library that does not return (the power reading, the start, the shutdown) holds nothing else: the
GPU collector fails by the call's name and the health turns bad while every other collector goes
on, the listener opens while the start is out, and SIGTERM ends the agent with 0."""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request
import e2e_support
from e2e_support import LIVENESS, check, end_process, free_port, http_get, wait_collections, wait_for

SCRIPT = """
device_count=2
gpu.0.uuid=GPU-e2e-0
gpu.0.temperature=61
gpu.0.power_mw=250000
gpu.0.util=75
gpu.1.uuid=GPU-e2e-1
gpu.1.temperature=48
gpu.1.power_mw=90000
gpu.1.util=5
# Each collection reads the temperature of GPU 0, then of GPU 1: call 7 falls in the fourth
# collection, call 9 in the fifth, when the event worker has long registered both devices.
event.a.type=xid
event.a.gpu=1
event.a.data=79
event.a.on=nvmlDeviceGetTemperature
event.a.call=7
event.b.type=pstate
event.b.gpu=0
event.b.on=nvmlDeviceGetTemperature
event.b.call=7
event.c.type=xid
event.c.gpu=1
event.c.data=48
event.c.on=nvmlDeviceGetTemperature
event.c.call=9
"""

# Every event is raised while a collection's own event set is registered, so both paths count
# it: that collection under its kind ("pstate"), the worker's record at the next one under the
# worker's ("other"); each XID adds 2.
EVENT_LINES = (
    'korven_gpu_events_total{event="xid",index="1",uuid="GPU-e2e-1"} 4',
    'korven_gpu_xid_errors_total{index="1",uuid="GPU-e2e-1"} 4',
    'korven_gpu_last_xid_code{index="1",uuid="GPU-e2e-1"} 48',
    'korven_gpu_events_total{event="pstate",index="0",uuid="GPU-e2e-0"} 1',
    'korven_gpu_events_total{event="other",index="0",uuid="GPU-e2e-0"} 1',
)


def get(url, timeout=LIVENESS):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def readings_and_events(binary, fake):
    with tempfile.TemporaryDirectory() as tmp:
        libdir = os.path.join(tmp, "lib")
        os.mkdir(libdir)
        for name in ("libnvidia-ml.so", "libnvidia-ml.so.1"):
            os.symlink(fake, os.path.join(libdir, name))
        script = os.path.join(tmp, "gpus.txt")
        with open(script, "w") as f:
            f.write(SCRIPT)
        port = free_port()
        env = dict(os.environ)
        env.update({
            "LD_LIBRARY_PATH": libdir + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else ""),
            "KORVEN_FAKE_NVML_SCRIPT": script,
            "KORVEN_CONFIG": os.path.join(tmp, "absent.toml"),
            "KORVEN_LISTEN_ADDRESS": "127.0.0.1:%d" % port,
            "KORVEN_SCRAPE_INTERVAL": "1s",
            "KORVEN_ENABLE_LOCAL_TSDB": "false",
            "KORVEN_ENABLE_POWER": "false",
            "KORVEN_ENABLE_GPU_EVENTS": "true",
        })
        log = open(os.path.join(tmp, "daemon.log"), "w+")
        proc = subprocess.Popen([binary, "daemon"], env=env, stdout=log, stderr=subprocess.STDOUT)
        base = "http://127.0.0.1:%d" % port
        try:
            metrics = ""
            deadline = time.monotonic() + LIVENESS
            while time.monotonic() < deadline:
                if proc.poll() is not None:
                    break
                try:
                    metrics = get(base + "/metrics")
                    if 'korven_gpu_temperature_celsius{index="1",uuid="GPU-e2e-1"}' in metrics:
                        break
                except OSError:
                    pass
                time.sleep(0.2)
            failures = []
            for line in ('korven_gpu_temperature_celsius{index="0",uuid="GPU-e2e-0"} 61',
                         'korven_gpu_temperature_celsius{index="1",uuid="GPU-e2e-1"} 48',
                         'korven_gpu_power_watts{index="0",uuid="GPU-e2e-0"} 250',
                         'korven_gpu_utilization_percent{index="1",uuid="GPU-e2e-1"} 5',
                         'korven_agent_collector_disabled{collector="gpu"} 0'):
                if line not in metrics.splitlines():
                    failures.append("missing metric line: " + line)
            if not failures:
                # The worker's records come in at the collection after the event.
                deadline = time.monotonic() + LIVENESS
                while time.monotonic() < deadline and proc.poll() is None:
                    lines = get(base + "/metrics").splitlines()
                    if all(line in lines for line in EVENT_LINES):
                        break
                    time.sleep(0.2)
                wait_collections(port)  # one more collection: nothing further may be counted
                lines = get(base + "/metrics").splitlines()
                for line in EVENT_LINES:
                    if line not in lines:
                        failures.append("missing event line: " + line)
                for line in lines:
                    if line.startswith("korven_gpu_xid_errors_total") and 'index="0"' in line:
                        failures.append("XID counted for the wrong GPU: " + line)
            if not failures:
                status = json.loads(get(base + "/status"))
                gpus = status.get("gpus", [])
                if [g.get("uuid") for g in gpus] != ["GPU-e2e-0", "GPU-e2e-1"]:
                    failures.append("unexpected /status gpus: %r" % gpus)
                elif gpus[0].get("temperature_celsius") != 61.0 or gpus[0].get("vendor") != "Nvidia":
                    failures.append("unexpected first GPU: %r" % gpus[0])
            if failures:
                log.seek(0)
                print("\n".join(failures))
                print("daemon output:\n" + log.read()[-4000:])
                return 1
            return 0
        finally:
            end_process(proc)
            log.close()


class StuckDaemon:
    """The daemon over one stand-in GPU whose script the test rewrites (whole, by a rename) to
    block a call or let it go; the stand-in reads it again at each collection, and a call held by
    a block looks at it now and then."""

    BASE = "device_count=1\ngpu.0.uuid=GPU-stuck\ngpu.0.power_mw=250000\n"

    def __init__(self, binary, fake, tmp, blocked=()):
        libdir = os.path.join(tmp, "lib")
        os.mkdir(libdir)
        for name in ("libnvidia-ml.so", "libnvidia-ml.so.1"):
            os.symlink(fake, os.path.join(libdir, name))
        self.script = os.path.join(tmp, "gpus.txt")
        self.write(blocked)
        self.port = free_port()
        env = dict(os.environ)
        env.update({
            "LD_LIBRARY_PATH": libdir + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else ""),
            "KORVEN_FAKE_NVML_SCRIPT": self.script,
            "KORVEN_CONFIG": os.path.join(tmp, "absent.toml"),
            "KORVEN_LISTEN_ADDRESS": "127.0.0.1:%d" % self.port,
            "KORVEN_SCRAPE_INTERVAL": "1s",
            "KORVEN_ENABLE_LOCAL_TSDB": "false",
            "KORVEN_ENABLE_POWER": "false",
        })
        self.log_path = os.path.join(tmp, "daemon.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([binary, "daemon"], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def write(self, blocked):
        text = self.BASE + "".join("block.%s=1\n" % name for name in blocked)
        with open(self.script + ".new", "w") as f:
            f.write(text)
        os.replace(self.script + ".new", self.script)

    def get(self, path):
        return http_get(self.port, path, timeout=LIVENESS)

    def metric(self, prefix):
        """The value of the first exposition line that starts with `prefix`, or None."""
        _, _, body = self.get("/metrics")
        for line in body.splitlines():
            if line.startswith(prefix):
                return float(line.rsplit(" ", 1)[1])
        return None

    def health(self):
        return self.get("/healthz")[0]

    def logged(self, text):
        with open(self.log_path) as f:
            return text in f.read()

    def stop(self):
        """SIGTERM and the exit status; the wait is bounded only to catch a hang."""
        code, _, _ = end_process(self.proc)
        self.log.close()
        return code


def stuck_power_call(binary, fake):
    with tempfile.TemporaryDirectory() as tmp:
        d = StuckDaemon(binary, fake, tmp)
        try:
            check(wait_for(lambda: d.metric('korven_gpu_power_watts{index="0",uuid="GPU-stuck"}') == 250,
                           LIVENESS), "power call: the GPU is read before the block")
            d.write(["nvmlDeviceGetPowerUsage"])
            check(wait_for(lambda: d.health() == 503, LIVENESS),
                  "power call: /healthz turns 503 while the call is out")
            errors = d.metric('korven_agent_errors_total{collector="gpu"}') or 0
            switches = d.metric("korven_cpu_context_switches_total")
            check(wait_collections(d.port, 3), "power call: collections go on")
            check((d.metric('korven_agent_errors_total{collector="gpu"}') or 0) > errors,
                  "power call: every collection counts a GPU error")
            check(d.metric("korven_cpu_context_switches_total") != switches,
                  "power call: the CPU collector's values still move")
            check(d.health() == 503, "power call: /healthz stays 503")
            check(d.logged("collector gpu failed: calling nvmlDeviceGetPowerUsage: no answer within 1000 ms"),
                  "power call: the failure names the call")
            check(d.logged("collector gpu failed: calling nvmlDeviceGetCount_v2: an earlier call into "
                           "the GPU library has not returned"),
                  "power call: later collections are refused")
        finally:
            # The call is still out: the stop must not wait for it.
            check(d.stop() == 0, "power call: SIGTERM ends the agent with 0")


def stuck_start_and_shutdown(binary, fake):
    with tempfile.TemporaryDirectory() as tmp:
        d = StuckDaemon(binary, fake, tmp, blocked=["nvmlInit_v2"])
        try:
            check(wait_for(lambda: d.health() == 503, LIVENESS),
                  "start: the listener opens, the health bad, while the start is out")
            check(wait_for(lambda: d.logged("collector gpu failed: calling nvmlInit_v2: it has not returned"),
                           LIVENESS), "start: the collections fail by the call's name")
            d.write([])
            check(wait_for(lambda: d.metric('korven_gpu_power_watts{index="0",uuid="GPU-stuck"}') == 250,
                           LIVENESS), "start: the GPU is read once the start returned")
            check(wait_for(lambda: d.health() == 200, LIVENESS), "start: /healthz turns 200 again")
            check(d.metric('korven_agent_collector_disabled{collector="gpu"}') == 0,
                  "start: the GPU collector is not counted as disabled")
            d.write(["nvmlShutdown"])
            check(wait_collections(d.port, 2), "shutdown: the block is read")
        finally:
            check(d.stop() == 0, "shutdown: SIGTERM ends the agent with 0 while the shutdown is out")


def main():
    binary = os.environ["KORVEN_BIN"]
    fake_dir = os.environ.get("KORVEN_FAKE_NVML_DIR")
    if not fake_dir:
        print("KORVEN_FAKE_NVML_DIR is not set")
        return 1
    fake = os.path.join(fake_dir, "libkorven_fake_nvml.so")
    check(readings_and_events(binary, fake) == 0, "readings and events")
    stuck_power_call(binary, fake)
    stuck_start_and_shutdown(binary, fake)
    e2e_support.finish()


if __name__ == "__main__":
    main()
