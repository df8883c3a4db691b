#!/usr/bin/env python3
"""Black-box checks of the commands that show and rewrite the configuration file."""
import os
import stat
import subprocess
import tempfile
from e2e_support import check, finish

BIN = os.environ["KORVEN_BIN"]

DEFAULT_DOCUMENT = """listen_address = "0.0.0.0:9100"
scrape_interval = "5s"
enable_cpu = true
enable_memory = true
enable_disk = true
enable_network = true
enable_gpu = true
enable_gpu_amd = false
enable_power = true
enable_gpu_mig = false
enable_gpu_events = false
k8s_mode = false
enable_mcp = false
enable_app = false
enable_rack_thermals = false
enable_local_tsdb = true
local_tsdb_path = "/var/lib/korven/tsdb"
local_tsdb_retention_hours = 48
local_tsdb_max_disk_mb = 2048
log_level = "info"
app_metrics_url = "http://127.0.0.1:8000/metrics"
"""

SWITCHES = ("enable_zombie_reaper", "enable_turbo_mode", "enable_bin_packing", "enable_flash_preemption",
            "enable_dataset_prefetch", "enable_bandwidth_reserve", "enable_fs_cleanup")


def base_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")}
    for k in ("HOME", "XDG_DATA_HOME", "HOSTNAME"):
        env.pop(k, None)
    env.update(extra)
    return env


def run(args, cwd, env=None):
    r = subprocess.run([BIN] + args, cwd=cwd, env=env if env is not None else base_env(), capture_output=True,
                       timeout=60)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def read(cwd, name="korven.toml"):
    with open(os.path.join(cwd, name), "rb") as f:
        return f.read().decode()


def write(cwd, text, name="korven.toml"):
    with open(os.path.join(cwd, name), "w") as f:
        f.write(text)


def keys(text):
    return dict(line.split(" = ", 1) for line in text.splitlines() if " = " in line)


def show_and_set(cwd):
    code, out, err = run(["config", "show"], cwd)
    check(code == 0 and out == "Config path: korven.toml\n" + DEFAULT_DOCUMENT + "\n", f"default config show: {out!r}")
    check(not os.path.exists(os.path.join(cwd, "korven.toml")), "config show writes nothing")

    code, out, err = run(["config", "set", "enable_gpu=false"], cwd)
    check(code == 0 and out == "Updated enable_gpu in korven.toml\n", f"config set: {code} {out!r} {err!r}")
    check(read(cwd) == DEFAULT_DOCUMENT.replace("enable_gpu = true", "enable_gpu = false"), "file after config set")
    check(stat.S_IMODE(os.stat(os.path.join(cwd, "korven.toml")).st_mode) == 0o600, "new file is private")

    accepted = [("log_level=WARNING", "log_level", '"warn"'),
                ("managed_last_contact_unix_ms=+5", "managed_last_contact_unix_ms", "5"),
                ("listen_address=[::1]:9200", "listen_address", '"[::1]:9200"'),
                ("listen_address=localhost:9200", "listen_address", '"localhost:9200"'),
                ("node_power_envelope_watts=1200", "node_power_envelope_watts", "1200.0"),
                ("node_power_envelope_watts=inf", "node_power_envelope_watts", "inf"),
                ("scrape_interval=1m30s", "scrape_interval", '"1m 30s"'),
                ("enable_rack_thermals=true", "enable_rack_thermals", "true")]
    for kv, key, value in accepted:
        code, out, err = run(["config", "set", kv], cwd)
        check(code == 0 and keys(read(cwd)).get(key) == value, f"config set {kv}: {err!r} {keys(read(cwd)).get(key)}")

    os.chmod(os.path.join(cwd, "korven.toml"), 0o640)
    before = read(cwd)

    def bad(key, value, cause):
        return f"Error: {key}: invalid value '{value}'\n\nCaused by:\n    {cause}\n"

    refused = [("enable_gpu=False", bad("enable_gpu", "False", "provided string was not `true` or `false`")),
               ("enable_gpu=maybe", bad("enable_gpu", "maybe", "provided string was not `true` or `false`")),
               ("enable_gpu", "Error: use key=value syntax\n"),
               ("app_metrics_url=http://x", "Error: unknown config key app_metrics_url\n"),
               ("enable_gpu_mig=true", "Error: unknown config key enable_gpu_mig\n"),
               ("managed_last_contact_unix_ms=-5",
                bad("managed_last_contact_unix_ms", "-5", "invalid digit found in string")),
               ("managed_last_contact_unix_ms=",
                bad("managed_last_contact_unix_ms", "", "cannot parse integer from empty string")),
               ("managed_last_contact_unix_ms=99999999999999999999",
                bad("managed_last_contact_unix_ms", "99999999999999999999", "number too large to fit in target type")),
               ("node_power_envelope_watts=", bad("node_power_envelope_watts", "", "cannot parse float from empty string")),
               ("node_power_envelope_watts=abc", bad("node_power_envelope_watts", "abc", "invalid float literal")),
               ("log_level=information", bad("log_level", "information", "unknown log level information")),
               ("scrape_interval=10", bad("scrape_interval", "10", "time unit needed, for example 10sec or 10ms")),
               ("scrape_interval=0s", bad("scrape_interval", "0s", "scrape_interval must be greater than zero")),
               # What the daemon would refuse at start is refused before it is written.
               ("listen_address=", bad("listen_address", "", "invalid socket address")),
               ("listen_address=:9100", bad("listen_address", ":9100", "invalid socket address")),
               ("listen_address=localhost", bad("listen_address", "localhost", "invalid socket address")),
               ("listen_address=0.0.0.0:9200=x", bad("listen_address", "0.0.0.0:9200=x", "invalid port value")),
               ("managed_server=", bad("managed_server", "", "the server address is empty")),
               ("managed_server= ", bad("managed_server", " ", "the server address is empty")),
               # Fits the command but not the file: refused by the writer, nothing written.
               ("managed_last_contact_unix_ms=18446744073709551615", "Error: out-of-range")]
    for kv, message in refused:
        code, out, err = run(["config", "set", kv], cwd)
        check(code == 1 and err.startswith(message) and not out, f"config set {kv}: {code} {err!r} {message!r}")
        check(read(cwd) == before, f"file untouched after config set {kv}")
    check(stat.S_IMODE(os.stat(os.path.join(cwd, "korven.toml")).st_mode) == 0o640, "mode kept")
    code, _, _ = run(["config", "set", "enable_cpu=false"], cwd)
    check(code == 0 and stat.S_IMODE(os.stat(os.path.join(cwd, "korven.toml")).st_mode) == 0o640,
          "existing file keeps its mode across a rewrite")

    # A command-line override reaches `config show` but not the file that `config set` writes.
    code, out, _ = run(["--enable-power", "false", "config", "set", "enable_app=true"], cwd)
    check(keys(read(cwd)).get("enable_power") == "true", "config set writes defaults plus file only")
    code, out, _ = run(["--enable-power", "false", "config", "show"], cwd)
    check("enable_power = false" in out, "config show prints the effective configuration")
    os.remove(os.path.join(cwd, "korven.toml"))

    # A hand-edited file holding two values the daemon refuses: each is mended in turn, and a
    # metric set is switched meanwhile, the value still to mend written back as it stands.
    write(cwd, 'scrape_interval = "0s"\nlisten_address = "x"\n')
    for args in (["config", "set", "listen_address=127.0.0.1:9200"], ["enable-metric-set", "gpu"],
                 ["config", "set", "scrape_interval=5s"]):
        code, _, err = run(args, cwd)
        check(code == 0, f"{args} on a file holding refused values: {code} {err!r}")
    k = keys(read(cwd))
    check(k.get("listen_address") == '"127.0.0.1:9200"' and k.get("scrape_interval") == '"5s"'
          and k.get("enable_gpu") == "true", f"both values mended: {k}")
    os.remove(os.path.join(cwd, "korven.toml"))


def example_rewrite(cwd):
    write(cwd, 'scrape_interval_seconds = "10s"\nenable_gpu = false\nlog_level = "debug"\nretention = 7\n\n'
               "[orchestrator]\nenabled = true\nenable_zombie_reaper = true\n"
          + "".join(f"{s} = false\n" for s in SWITCHES[1:]))
    code, _, err = run(["config", "set", "log_level=info"], cwd)
    expected = (DEFAULT_DOCUMENT.replace('"5s"', '"10s"').replace("enable_gpu = true", "enable_gpu = false")
                + "\n[orchestrator]\nenabled = true\nallow_public = false\nenable_zombie_reaper = true\n"
                + "".join(f"{s} = false\n" for s in SWITCHES[1:]))
    check(code == 0 and read(cwd) == expected, f"example rewrite: {err!r}\n{read(cwd)}")
    os.remove(os.path.join(cwd, "korven.toml"))


def masking(cwd):
    write(cwd, 'managed_server = "vigil:7000"\nmanaged_join_token = "JOIN-secret"\n\n[orchestrator]\n'
               'enabled = true\ntoken = "ORCH-secret"\n' + "".join(f"{s} = false\n" for s in SWITCHES))
    code, out, _ = run(["config", "show"], cwd)
    check(code == 0 and "secret" not in out, "config show never prints a token")
    check('managed_join_token = "(set)"' in out and 'token = "(set)"' in out, f"tokens shown as (set): {out}")
    check("JOIN-secret" in read(cwd), "the file still holds the token")
    os.remove(os.path.join(cwd, "korven.toml"))


def managed_mode(cwd):
    write(cwd, 'managed_server = "vigil:7000"\nenable_gpu = true\n')
    before = read(cwd)
    guard = "Error: This node is managed by KORVEN-Vigil (vigil:7000); local control is disabled\n"
    for args in (["disable-metric-set", "gpu"], ["enable-metric-set", "all"], ["config", "set", "enable_gpu=false"],
                 ["config", "set", "nosuchkey=1"]):
        code, out, err = run(args, cwd)
        check(code == 1 and err == guard and not out, f"managed refusal {args}: {err!r}")
        check(read(cwd) == before, f"file untouched by {args}")
    code, out, _ = run(["config", "set", "no-equals-sign"], cwd)
    check(code == 1, "key=value checked first")
    code, out, _ = run(["server", "status"], cwd, base_env(HOSTNAME="h1"))
    check(out == "Managed by KORVEN-Vigil\n  Server: vigil:7000\n  Cluster ID: -\n  Node ID: h1\n"
                 "  Last contact: unknown (degraded)\n  State: DEGRADED\n", f"server status: {out!r}")
    code, out, _ = run(["server", "disconnect"], cwd)
    check(code == 0 and out == "Disconnected from KORVEN-Vigil; standalone mode restored\n", "disconnect")
    check("managed_" not in read(cwd), "disconnect removes the managed keys")
    code, out, _ = run(["disable-metric-set", "gpu"], cwd)
    check(code == 0 and out == "Disabled metric set Gpu in korven.toml\n", f"metric set after disconnect: {out!r}")
    code, out, _ = run(["server", "status"], cwd)
    check(out == "Not connected to any KORVEN-Vigil (standalone)\n", "standalone status")
    os.remove(os.path.join(cwd, "korven.toml"))


def metric_sets(cwd):
    write(cwd, "enable_gpu_mig = true\nenable_gpu_events = false\n")
    code, out, _ = run(["enable-metric-set", "all"], cwd)
    k = keys(read(cwd))
    check(code == 0 and out == "Enabled metric set All in korven.toml\n", f"enable all: {out!r}")
    check(k["enable_rack_thermals"] == "true" and k["enable_mcp"] == "true" and k["enable_app"] == "true",
          "all sets the nine switches")
    check(k["enable_gpu_mig"] == "true" and k["enable_gpu_events"] == "false" and k["k8s_mode"] == "false",
          "all leaves the GPU extras alone")
    code, out, _ = run(["disable-metric-set", "host"], cwd)
    k = keys(read(cwd))
    check([k[s] for s in ("enable_cpu", "enable_memory", "enable_disk", "enable_network")] == ["false"] * 4
          and k["enable_gpu"] == "true", "host set")
    os.remove(os.path.join(cwd, "korven.toml"))


def server_connect(cwd):
    write(cwd, 'managed_join_token = "old-token"\n')
    code, out, _ = run(["--enable-gpu", "false", "server", "connect", "10.0.0.5:7000"], cwd)
    k = keys(read(cwd))
    check(code == 0 and out == "Connected to KORVEN-Vigil at 10.0.0.5:7000\n", f"connect: {out!r}")
    check("managed_join_token" not in k, "connect without --token drops the stored token")
    check(k["managed_server"] == '"10.0.0.5:7000"' and k["managed_node_id"] == '"node-unknown"'
          and k["managed_cluster_id"] == '"unknown-cluster"' and int(k["managed_last_contact_unix_ms"]) > 0,
          f"connect defaults: {k}")
    check(k["enable_gpu"] == "false", "connect writes the command-line overrides in force")

    # The file keeps its mode; a token stored where group or others can read it is warned about.
    os.chmod(os.path.join(cwd, "korven.toml"), 0o644)
    code, out, err = run(["--managed-cluster-id", "c9", "server", "connect", "vigil:1", "--token", "T0K"], cwd,
                         base_env(HOSTNAME="node-a"))
    k = keys(read(cwd))
    check(out == "Connected to KORVEN-Vigil at vigil:1\nJoin token persisted\n", f"connect with token: {out!r}")
    check(err == "warning: join token stored in korven.toml, which group or others can read (mode 0644)\n"
          and os.stat(os.path.join(cwd, "korven.toml")).st_mode & 0o777 == 0o644, f"readable file: {err!r}")
    os.chmod(os.path.join(cwd, "korven.toml"), 0o600)
    _, _, err = run(["server", "connect", "vigil:1", "--token", "T0K"], cwd)
    check(err == "", f"private file, no warning: {err!r}")
    check(k["managed_join_token"] == '"T0K"' and k["managed_cluster_id"] == '"c9"'
          and k["managed_node_id"] == '"node-unknown"', f"token stored, node id kept: {k}")
    code, out, _ = run(["server", "status"], cwd)
    check("  Last contact (unix ms): " in out and out.endswith("  State: CONNECTED\n") and "T0K" not in out,
          f"connected status: {out!r}")
    os.remove(os.path.join(cwd, "korven.toml"))

    # No empty server, and no override the daemon would refuse, goes into the file.
    write(cwd, "enable_app = true\n")
    before = read(cwd)
    for args, message in ((["server", "connect", ""], "Error: ADDRESS: invalid value ''\n\nCaused by:\n"
                                                      "    the server address is empty\n"),
                          (["--listen-address", "", "server", "disconnect"],
                           "Error: listen_address: invalid value ''\n\nCaused by:\n    invalid socket address\n"),
                          (["--scrape-interval", "0s", "server", "connect", "vigil:1"],
                           "Error: scrape_interval: invalid value '0s'\n\nCaused by:\n"
                           "    scrape_interval must be greater than zero\n")):
        code, out, err = run(args, cwd)
        check(code == 1 and err == message and not out, f"{args} refused: {code} {err!r}")
        check(read(cwd) == before, f"file untouched by {args}")
    os.remove(os.path.join(cwd, "korven.toml"))

    # A section given by --enable-orchestrator never replaces the stored one with its token.
    section = ('[orchestrator]\nenabled = true\nallow_public = true\ntoken = "ORCH"\n'
               + "".join(f"{s} = true\n" for s in SWITCHES))
    write(cwd, section)
    for args in (["server", "connect", "vigil:2"], ["server", "disconnect"]):
        code, _, err = run(["--enable-orchestrator", "true"] + args, cwd)
        text = read(cwd)
        check(code == 0 and 'token = "ORCH"' in text and "allow_public = true" in text,
              f"stored section kept by {args}: {err!r}\n{text}")
    os.remove(os.path.join(cwd, "korven.toml"))

    # A target reached through a link is rewritten in place; the link stays.
    write(cwd, "enable_app = true\n", "real.toml")
    os.symlink("real.toml", os.path.join(cwd, "korven.toml"))
    code, _, _ = run(["server", "connect", "vigil:3"], cwd)
    check(code == 0 and os.path.islink(os.path.join(cwd, "korven.toml"))
          and 'managed_server = "vigil:3"' in read(cwd, "real.toml"), "link kept, target rewritten")
    os.remove(os.path.join(cwd, "korven.toml"))
    os.remove(os.path.join(cwd, "real.toml"))
    leftovers = [n for n in os.listdir(cwd) if ".tmp-" in n]
    check(not leftovers, f"no temporary files left: {leftovers}")


def main():
    with tempfile.TemporaryDirectory() as cwd:
        show_and_set(cwd)
        example_rewrite(cwd)
        masking(cwd)
        managed_mode(cwd)
        metric_sets(cwd)
        server_connect(cwd)
    finish()


if __name__ == "__main__":
    main()
