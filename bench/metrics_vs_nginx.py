#!/usr/bin/env python3
"""GET /metrics of two builds of the daemon against nginx serving the same bytes, for BENCHMARKS.md.

    metrics_vs_nginx.py BEFORE AFTER [--rounds N] [--seconds S] [--interfaces K] [--sendfile]

A round runs both builds, in an order that alternates round by round. For each build: the
daemon starts (`--scrape-interval 1s --enable-gpu false --log-level warn`, a store of its own),
its /metrics body is copied into a file that nginx serves as a static file (one worker per
processor, access log off, otherwise nginx's defaults; `--sendfile` turns sendfile on), then
`wrk -t4 -c64` runs on nginx and then on the daemon. Printed per run: requests/s of both, their
ratio, the CPU time per request of each process (user and system time from /proc over the run,
nginx's workers summed), the daemon's peak resident memory (VmHWM) and the body's size.

`--interfaces K` runs everything in a network namespace of its own holding K bridges beside its
loopback, so the daemon exports K + 1 interfaces. nginx and wrk are installed with apt-get when
absent. Only this script's own processes are started and stopped."""
import argparse, os, shutil, signal, socket, subprocess, sys, tempfile, time, urllib.request

TICKS = os.sysconf("SC_CLK_TCK")


def ensure_tools():
    missing = [p for p, b in (("nginx", "nginx"), ("wrk", "wrk")) if not shutil.which(b)]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], check=True,
                       stdout=subprocess.DEVNULL)


def in_namespace(interfaces):
    """Re-runs this script in a new network namespace with that many bridges beside lo."""
    if os.environ.get("KORVEN_BENCH_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        batch = "".join("link add br%d type bridge\n" % i for i in range(interfaces))
        subprocess.run(["ip", "-batch", "-"], input=batch.encode(), check=True)
        return False
    env = dict(os.environ, KORVEN_BENCH_NETNS="1")
    sys.exit(subprocess.run(["unshare", "-n", sys.executable, *sys.argv], env=env).returncode)


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICKS


def peak_rss_mib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def wrk(port, seconds):
    out = subprocess.run(["wrk", "-t4", "-c64", "-d%ds" % seconds, "http://127.0.0.1:%d/metrics" % port],
                         capture_output=True, text=True, check=True).stdout
    requests = int(next(l for l in out.splitlines() if "requests in" in l).split()[0])
    errors = [l.strip() for l in out.splitlines() if "errors" in l or "Non-2xx" in l]
    if errors:
        raise RuntimeError("wrk on port %d: %s" % (port, "; ".join(errors)))
    return requests


def measure(port, pids, seconds):
    before = cpu_seconds(pids)
    t0 = time.monotonic()
    requests = wrk(port, seconds)
    elapsed = time.monotonic() - t0
    return requests / elapsed, (cpu_seconds(pids) - before) / requests * 1e6


def start_daemon(binary, port, work):
    env = dict(os.environ, NO_COLOR="1")
    env.pop("KORVEN_CONFIG", None)
    p = subprocess.Popen([binary, "--config", work + "/none.toml", "--listen-address", "127.0.0.1:%d" % port,
                          "--local-tsdb-path", work + "/tsdb", "--scrape-interval", "1s", "--enable-gpu", "false",
                          "--log-level", "warn", "daemon"], cwd=work, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    wait_port(port)
    time.sleep(2.5)  # two collections, so every series is there
    return p


def start_nginx(port, work, body, sendfile):
    root = work + "/www"
    os.makedirs(root, exist_ok=True)
    os.chmod(work, 0o755)  # nginx's workers do not run as root
    with open(root + "/metrics", "wb") as f:
        f.write(body)
    conf = work + "/nginx.conf"
    with open(conf, "w") as f:
        f.write("""worker_processes %d;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile %s;
  server {
    listen 127.0.0.1:%d;
    root %s;
    location = /metrics { default_type "text/plain; version=0.0.4"; }
  }
}
""" % (os.cpu_count(), work, work, "on" if sendfile else "off", port, root))
    p = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    wait_port(port)
    for _ in range(200):  # the workers are counted, so all of them must have started
        if len(children(p.pid)) == os.cpu_count():
            break
        time.sleep(0.05)
    return p


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def one_run(name, binary, args, port):
    work = tempfile.mkdtemp(prefix="korven-bench-")
    daemon = start_daemon(binary, port, work)
    nginx = None
    try:
        body = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10).read()
        nginx = start_nginx(port + 1, work, body, args.sendfile)
        workers = children(nginx.pid)
        n_rate, n_cpu = measure(port + 1, [nginx.pid, *workers], args.seconds)
        d_rate, d_cpu = measure(port, [daemon.pid], args.seconds)
        load = os.getloadavg()[0]
        print("%-7s body %7d B  nginx %8.0f req/s %6.1f us/req  daemon %8.0f req/s %6.1f us/req  ratio %.2f  "
              "daemon peak RSS %.1f MiB  load %.1f"
              % (name, len(body), n_rate, n_cpu, d_rate, d_cpu, d_rate / n_rate, peak_rss_mib(daemon.pid), load),
              flush=True)
        return d_rate / n_rate, d_cpu, n_cpu
    finally:
        if nginx:
            stop(nginx)
        stop(daemon)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--interfaces", type=int, default=0)
    parser.add_argument("--sendfile", action="store_true")
    parser.add_argument("--port", type=int, default=19500)
    args = parser.parse_args()
    ensure_tools()
    if args.interfaces:
        in_namespace(args.interfaces)
    print("nproc %d, %s, load %.1f at the start" % (os.cpu_count(), cpu_model(), os.getloadavg()[0]))
    results = {"before": [], "after": []}
    builds = [("before", args.before), ("after", args.after)]
    for r in range(args.rounds):
        for name, binary in (builds if r % 2 == 0 else builds[::-1]):
            results[name].append(one_run(name, binary, args, args.port))
    for name, runs in results.items():
        ratios = sorted(x[0] for x in runs)
        print("%-7s ratio %s, median %.2f; daemon us/req median %.1f; nginx us/req median %.1f"
              % (name, ", ".join("%.2f" % x for x in ratios), ratios[len(ratios) // 2],
                 sorted(x[1] for x in runs)[len(runs) // 2], sorted(x[2] for x in runs)[len(runs) // 2]))


def cpu_model():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown CPU"


if __name__ == "__main__":
    main()
