#!/usr/bin/env python3
"""Black-box checks of the command line, the configuration layers and the daemon's start-up."""
import os
import resource
import select
import signal
import subprocess
import tempfile
import time
from e2e_support import LIVENESS, catches_signal, check, end_process, finish, wait_for

BIN = os.environ["KORVEN_BIN"]


def base_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
    for k in ("HOME", "XDG_DATA_HOME", "KORVEN_LOG", "NO_COLOR", "HOSTNAME"):
        env.pop(k, None)
    env.update(extra)
    return env


def run(args, cwd, env=None, timeout=60):
    return subprocess.run([BIN] + args, cwd=cwd, env=env if env is not None else base_env(),
                          capture_output=True, timeout=timeout)


def shown(cwd, args, env=None):
    """The effective value lines of `config show`, as a dict."""
    r = run(args + ["config", "show"], cwd, env)
    check(r.returncode == 0, f"config show with {args}: {r.stderr!r}")
    out = {}
    for line in r.stdout.decode().splitlines()[1:]:
        if " = " in line:
            k, v = line.split(" = ", 1)
            out[k] = v
    return out


def help_and_usage(cwd):
    with open(os.path.join(cwd, "korven.toml"), "w") as f:
        f.write("this is not toml [[[\n")
    # Help never opens the file; usage errors end before it is read.
    for args in (["--help"], ["-h"], ["help"], ["config", "--help"], ["config", "help"], ["server", "-h"],
                 ["server", "help"], ["metrics", "--help"]):
        r = run(args, cwd)
        check(r.returncode == 0 and r.stdout and not r.stderr, f"help {args}: {r.returncode} {r.stderr!r}")
    check(b"GPU-aware host metrics exporter" in run(["--help"], cwd).stdout, "about text in help")
    for args in (["config"], ["server"]):
        r = run(args, cwd)
        check(r.returncode == 2 and not r.stdout and b"Usage:" in r.stderr, f"{args} alone: {r.returncode}")
    usage = [
        ["nosuch"],
        ["status", "--enable-cpu", "false"],
        ["--enable-cpu", "yes", "status"],
        ["--local-tsdb-retention-hours", "-1", "profiles"],
        ["--listen-address", "a", "--listen-address", "b", "profiles"],
        ["metrics", "GPU-ONLY"],
        ["enable-metric-set", "disk"],
        ["server", "connect"],
        [b"--listen-address=\xff".decode("utf-8", "surrogateescape"), "profiles"],
        ["--config=", "profiles", "config", "show"],
        ["--enable-cpu=", "profiles"],
        ["--local-tsdb-max-disk-mb=", "profiles"],
        ["--no-color=", "profiles"],
        ["--no-color=true", "profiles"],
    ]
    for args in usage:
        r = run(args, cwd)
        check(r.returncode == 2 and b"--help" in r.stderr and not r.stdout, f"usage error {args}: {r.returncode}")
    r = run(["status", "--enable-cpu", "false"], cwd)
    check(b"not expected: --enable-cpu false\n" in r.stderr, f"extras in the order given: {r.stderr!r}")
    # The whole report: the argument named in a sentence, the usage of the level that refused it, the hint.
    hint = b"\n\nFor more information, try '--help'.\n"
    top = b"\n\nUsage: korven-core [OPTIONS] [SUBCOMMAND]" + hint
    for args, report in (
            (["--enable-cpu"], b"error: --enable-cpu <ENABLE_CPU> needs a value" + top),
            (["--listen-address", "a", "--listen-address", "b", "profiles"],
             b"error: --listen-address <LISTEN_ADDRESS> is given more than once" + top),
            (["--bogus", "status"], b"error: The following argument was not expected: --bogus" + top),
            (["status", "--bogus"],
             b"error: The following argument was not expected: --bogus\n\nUsage: korven-core status [OPTIONS]" + hint)):
        r = run(args, cwd)
        check(r.returncode == 2 and r.stderr == report, f"usage error {args}: {r.stderr!r}")
    r = run(["profiles"], cwd, base_env(KORVEN_CONFIG=""))
    check(r.returncode == 2, f"empty KORVEN_CONFIG: {r.returncode}")
    r = run(["profiles"], cwd, base_env(KORVEN_ENABLE_CPU=""))
    check(r.returncode == 2 and b"KORVEN_ENABLE_CPU" in r.stderr, "empty switch variable")
    os.remove(os.path.join(cwd, "korven.toml"))


def precedence(cwd):
    path = os.path.join(cwd, "korven.toml")
    with open(path, "w") as f:
        f.write('listen_address = "127.0.0.1:1"\nenable_gpu = false\n')
    env = base_env(KORVEN_LISTEN_ADDRESS="127.0.0.1:2")
    check(shown(cwd, ["--listen-address", "127.0.0.1:3"], env)["listen_address"] == '"127.0.0.1:3"', "option wins")
    check(shown(cwd, [], env)["listen_address"] == '"127.0.0.1:2"', "variable over file")
    check(shown(cwd, [])["listen_address"] == '"127.0.0.1:1"', "file over defaults")
    check(shown(cwd, [], base_env(KORVEN_LISTEN_ADDRESS=""))["listen_address"] == '""', "empty variable counts")
    check(shown(cwd, [])["enable_gpu"] == "false", "file switch")
    check(shown(cwd, [], base_env(KORVEN_ENABLE_GPU="true"))["enable_gpu"] == "true", "variable switch")
    os.remove(path)
    check(shown(cwd, [])["listen_address"] == '"0.0.0.0:9100"', "defaults")
    # --config and KORVEN_CONFIG name the file; a missing file or a dangling link is no error.
    other = os.path.join(cwd, "other.toml")
    with open(other, "w") as f:
        f.write('listen_address = "10.1.1.1:5"\n')
    check(shown(cwd, [], base_env(KORVEN_CONFIG=other))["listen_address"] == '"10.1.1.1:5"', "KORVEN_CONFIG")
    check(shown(cwd, ["--config", "missing.toml"], base_env(KORVEN_CONFIG=other))["listen_address"]
          == '"0.0.0.0:9100"', "--config wins over KORVEN_CONFIG")
    os.symlink("nowhere.toml", os.path.join(cwd, "dangling.toml"))
    check(shown(cwd, ["--config", "dangling.toml"])["enable_cpu"] == "true", "dangling link")
    os.remove(other)


def equals_form(cwd):
    """`--opt=value` and `--opt=` give the option that value; the next argument stays a subcommand."""
    table = [(["--listen-address=127.0.0.1:7"], "listen_address", '"127.0.0.1:7"'),
             (["--listen-address="], "listen_address", '""'),
             (["--local-tsdb-path="], "local_tsdb_path", '""'),
             (["--managed-server="], "managed_server", '""'),
             (["--enable-gpu=false"], "enable_gpu", "false")]
    for args, key, value in table:
        got = shown(cwd, args).get(key)
        check(got == value, f"{args}: {key} = {got}")
    for args in (["server", "connect", "10.0.0.9:1", "--token="], ["server", "connect", "--token=", "10.0.0.9:1"]):
        r = run(args, cwd)
        with open(os.path.join(cwd, "korven.toml")) as f:
            text = f.read()
        check(r.returncode == 0 and 'managed_server = "10.0.0.9:1"' in text and 'managed_join_token = ""' in text,
              f"{args}: {r.returncode} {r.stderr!r}")
        os.remove(os.path.join(cwd, "korven.toml"))


FULL_DEVICE = b"Error: writing output\n\nCaused by:\n    No space left on device (os error 28)\n"


def lost_output(cwd):
    """Output that cannot be written is a failure, whatever the command printed."""
    for args in (["--help"], ["profiles"], ["config", "show"], ["server", "status"]):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([BIN] + args, cwd=cwd, env=base_env(), stdout=full, stderr=subprocess.PIPE,
                               timeout=60)
        check(r.returncode == 1 and r.stderr == FULL_DEVICE, f"{args} > /dev/full: {r.returncode} {r.stderr!r}")


def durations(cwd):
    table = [("5s", '"5s"'), ("90s", '"1m 30s"'), ("1h30m", '"1h 30m"'), ("90min", '"1h 30m"'),
             ("1.5s", '"1s 500ms"'), ("86400s", '"1day"'), ("2days", '"2days"'), ("0", '"0s"'),
             ("0.5h", '"30m"'), ("250ms", '"250ms"')]
    for text, written in table:
        got = shown(cwd, ["--scrape-interval", text]).get("scrape_interval")
        check(got == written, f"--scrape-interval {text}: {got}")
    refused = [("10", "time unit needed, for example 10sec or 10ms"), ("", "value was empty"),
               ("5 parsecs", 'unknown time unit "parsecs"'), ("s5", "expected number at 0"),
               ("0.0001h", "number is too large")]
    for text, message in refused:
        for args, env, option in ((["--scrape-interval", text], None, "--scrape-interval"),
                                  ([], base_env(KORVEN_SCRAPE_INTERVAL=text),
                                   "--scrape-interval (from KORVEN_SCRAPE_INTERVAL)")):
            r = run(args + ["config", "show"], cwd, env)
            err = r.stderr.decode()
            check(r.returncode == 1 and
                  err.startswith(f"Error: {option}: invalid value '{text}'\n\nCaused by:\n    {message}"),
                  f"{option} {text!r}: {r.returncode} {err!r}")
    r = run(["--scrape-interval", "5x", "--log-level", "nope", "profiles"], cwd)
    check(r.stderr.decode().startswith("Error: --scrape-interval: invalid value '5x'"),
          "interval checked before level")
    for args, env, option in ((["--log-level", "LOUD"], None, "--log-level"),
                              ([], base_env(KORVEN_LOG_LEVEL="LOUD"),
                               "--log-level (from KORVEN_LOG_LEVEL)")):
        r = run(args + ["profiles"], cwd, env)
        check(r.returncode == 1 and r.stderr == f"Error: {option}: invalid value 'LOUD'\n\nCaused by:\n"
              "    unknown log level loud\n".encode(), f"log level: {r.stderr!r}")


def broken_files(cwd):
    orch = ("[orchestrator]\nenabled = true\nenable_zombie_reaper = true\nenable_turbo_mode = false\n"
            "enable_bin_packing = false\nenable_flash_preemption = false\nenable_dataset_prefetch = false\n"
            "enable_bandwidth_reserve = false\n")
    table = [
        (b"enable_gpu = [1, 2", "TOML parse error"),
        (b"a = 1\na = 2\n", "in the document root"),
        (b"enable_gpu = true\n\"enable_gpu\" = false\n", "boolean 'enable_gpu' in the document root"),
        (b"enable_gpu = \"false\"\n", "expected a boolean for key `enable_gpu`"),
        (b"scrape_interval = 5\n", "expected a duration"),
        (b"scrape_interval = \"5\"\n", "expected a duration"),
        (b"scrape_interval = \"1s\"\nscrape_interval_seconds = \"1s\"\n", "duplicate field `scrape_interval`"),
        (b"local_tsdb_retention_hours = -3\n", "expected u64"),
        (b"log_level = \"Info\"\n", "`error`, `warn`, `info`, `debug`, `trace`"),
        (orch.encode(), "missing field `enable_fs_cleanup`"),
        (b"listen_address = \"\xff\"\n", "stream did not contain valid UTF-8"),
    ]
    path = os.path.join(cwd, "broken.toml")
    for content, cause in table:
        with open(path, "wb") as f:
            f.write(content)
        for sub in (["profiles"], ["config", "show"], ["config", "set", "enable_gpu=true"], ["server", "disconnect"], []):
            r = run(["--config", path] + sub, cwd)
            err = r.stderr.decode()
            check(r.returncode == 1 and err.startswith(f"Error: failed to read config file {path}\n\nCaused by:\n    ")
                  and cause in err, f"broken file {content[:30]!r} with {sub}: {r.returncode} {err!r}")
        with open(path, "rb") as f:
            check(f.read() == content, "a broken file is never rewritten")
    r = run(["--config", cwd, "profiles"], cwd)
    check(r.returncode == 1 and r.stderr.decode().startswith(f"Error: failed to read config file {cwd}\n"),
          "directory as configuration")
    fifo = os.path.join(cwd, "fifo.toml")
    os.mkfifo(fifo)
    r = run(["--config", fifo, "profiles"], cwd)
    check(r.returncode == 1 and r.stderr.decode() == f"Error: failed to read config file {fifo}\n\nCaused by:\n"
          "    not a regular file (a named pipe)\n", f"FIFO as configuration: {r.stderr!r}")
    os.remove(fifo)
    os.remove(path)


def start_daemon(cwd, args, env):
    return subprocess.Popen([BIN, "--listen-address", "127.0.0.1:0", "--enable-gpu", "false",
                             "--enable-local-tsdb", "false"] + args + ["daemon"],
                            cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def stop(proc):
    # Until the agent takes Ctrl-C the default action applies: it is sent once the agent does.
    wait_for(lambda: proc.poll() is not None or catches_signal(proc.pid, signal.SIGINT), LIVENESS)
    code, out, err = end_process(proc, signal.SIGINT)
    return code, out.decode(errors="replace"), err.decode(errors="replace")


def wait_for_start_line(proc, timeout=LIVENESS):
    """Reads standard output until the start-up line arrives (bounded)."""
    deadline = time.monotonic() + timeout
    seen = b""
    os.set_blocking(proc.stdout.fileno(), False)
    while time.monotonic() < deadline:
        chunk = proc.stdout.read()
        if chunk:
            seen += chunk
            if b"Starting KORVEN-Core with config: " in seen:
                return seen.decode(errors="replace")
        time.sleep(0.05)
    return seen.decode(errors="replace")


def daemon(cwd):
    path = os.path.join(cwd, "korven.toml")
    with open(path, "w") as f:
        f.write('managed_join_token = "join-S3CRET"\n\n[orchestrator]\nenabled = false\ntoken = "orch-S3CRET"\n'
                "enable_zombie_reaper = false\nenable_turbo_mode = false\nenable_bin_packing = false\n"
                "enable_flash_preemption = false\nenable_dataset_prefetch = false\nenable_bandwidth_reserve = false\n"
                "enable_fs_cleanup = false\n")
    proc = start_daemon(cwd, [], base_env(NO_COLOR="1"))
    seen = wait_for_start_line(proc)
    code, out, err = stop(proc)
    seen += out
    line = next((l for l in seen.splitlines() if "Starting KORVEN-Core" in l), "")
    check(" INFO korven_core: Starting KORVEN-Core with config: AgentConfig { " in line, f"start-up line: {seen!r}")
    check("S3CRET" not in seen and "managed_join_token: Some(" in line and "token: Some(" in line, "tokens masked")
    check("\x1b[" not in seen, "NO_COLOR set: no escapes")
    check(code == 0, f"daemon stopped by Ctrl-C: {code} {err!r}")
    os.remove(path)

    proc = start_daemon(cwd, [], base_env(NO_COLOR=""))
    seen = wait_for_start_line(proc)
    stop(proc)
    check("\x1b[" in seen, "empty NO_COLOR: escapes")
    # The command-line switch turns the log lines' colours off as well.
    proc = start_daemon(cwd, ["--no-color"], base_env(NO_COLOR=""))
    seen = wait_for_start_line(proc)
    stop(proc)
    check("Starting KORVEN-Core" in seen and "\x1b[" not in seen, f"--no-color: no escapes: {seen[:200]!r}")

    # At warn the start-up line is filtered, unless the filter variable names its target.
    proc = start_daemon(cwd, ["--log-level", "warn"], base_env(NO_COLOR="1"))
    _, out, _ = stop(proc)
    check("Starting KORVEN-Core" not in out, "start-up line filtered at warn")
    proc = start_daemon(cwd, ["--log-level", "warn"], base_env(NO_COLOR="1", KORVEN_LOG="korven_core=info,??"))
    seen = wait_for_start_line(proc)
    _, _, err = stop(proc)
    check("Starting KORVEN-Core" in seen, "target directive brings the line back")
    check("??" in err, f"bad directive warned about: {err!r}")

    r = run(["--scrape-interval", "0s"], cwd)
    check(r.returncode == 1 and b"scrape_interval" in r.stderr, f"zero interval refused: {r.stderr!r}")
    # A listen address that is not host:port is the bind's error, whatever part of it is missing.
    for address, cause in (("", "invalid socket address"), ("127.0.0.1", "invalid socket address"),
                           (":9100", "invalid socket address"), ("[::1]", "invalid port value")):
        r = run(["--listen-address", address, "--enable-local-tsdb", "false", "--log-level", "error"], cwd)
        check(r.returncode == 1 and r.stderr.endswith(
            f"Error: starting HTTP server\n\nCaused by:\n    {cause}\n".encode()),
            f"listen address {address!r} refused by the bind: {r.stderr!r}")


def sanitized_binary():
    out = subprocess.run(["ldd", BIN], capture_output=True).stdout
    return b"libasan" in out or b"libtsan" in out


def daemon_or_exit(proc, limit=60):
    """The text "started" once the daemon's start-up line shows, else its exit status; None when
    neither came within `limit` seconds."""
    deadline = time.monotonic() + limit
    seen = b""
    while b"Starting KORVEN-Core" not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            return None
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:  # its end closed the pipe
            try:
                return proc.wait(timeout=max(deadline - time.monotonic(), 0))
            except subprocess.TimeoutExpired:
                return None
        seen += chunk
    return "started"


def limited_address_space(cwd):
    # Under these limits a thread of the run time fails to start at some point: a worker, the
    # pool's or (for the daemon, last) a connection loop's. Each build that fails ends at once.
    # A sanitizer's own reservations need more address space than most of these leave.
    if sanitized_binary():
        return
    daemon_args = ["--listen-address", "127.0.0.1:0", "--enable-gpu", "false", "--enable-local-tsdb", "false",
                   "daemon"]
    for kib in range(12000, 300001, 24000):
        def limit(kib=kib):
            resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
        for args in (["profiles"], daemon_args):
            proc = subprocess.Popen([BIN] + args, cwd=cwd, env=base_env(NO_COLOR="1"), preexec_fn=limit,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            got = daemon_or_exit(proc)
            code, _, err = end_process(proc, signal.SIGINT, 30)
            err = err.decode(errors="replace")
            what = f"{args[-1]} under {kib} KiB: {got} {code} {err!r}"
            if got == 101:
                check(err.startswith("Failed building the Runtime: ") and err.count("\n") == 1, what)
            else:
                # Built: the command runs, or fails as a command does.
                check(got in ("started", 0) or (got == 1 and err.startswith("Error: ")), what)


def main():
    with tempfile.TemporaryDirectory() as cwd:
        help_and_usage(cwd)
        precedence(cwd)
        equals_form(cwd)
        lost_output(cwd)
        durations(cwd)
        broken_files(cwd)
        daemon(cwd)
        limited_address_space(cwd)
    finish()


if __name__ == "__main__":
    main()
