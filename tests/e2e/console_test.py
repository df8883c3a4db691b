#!/usr/bin/env python3
"""The full-screen console as a black box: the real `korven-core cli` in a tmux pane of a fixed
size, driven with send-keys and read back with capture-pane, first against a closed port, then
against a real daemon that comes up on that port, then in managed mode, and with a terminal
type that has no description."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from e2e_support import LIVENESS, check, end_process, free_port, failures as FAILURES

BIN = os.environ["KORVEN_BIN"]
WIDTH, HEIGHT = 120, 40


class Pane:
    def __init__(self, work):
        self.sock = os.path.join(work, "tmux.sock")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": work,
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "KORVEN_CONFIG": os.path.join(work, "korven.toml"),
            "K": BIN,
            "LANG": "C.UTF-8",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        rc = os.path.join(work, "bashrc")
        with open(rc, "w") as f:
            f.write("PS1='$ '\nunset HISTFILE\n")
        self.tmux("new-session", "-d", "-x", str(WIDTH), "-y", str(HEIGHT), "-s", "console",
                  f"bash --noprofile --rcfile {rc}")
        self.tmux("set-option", "-g", "status", "off")
        self.wait(lambda t: t.rstrip().endswith("$"), "shell prompt")

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-u", "-f", "/dev/null", "-S", self.sock, *args],
                           env=self.env, capture_output=True, timeout=LIVENESS)
        if r.returncode != 0:
            raise RuntimeError(f"tmux {args}: {r.stderr!r}")
        return r.stdout.decode("utf-8", "replace")

    def text(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "console")

    def info(self, fmt):
        return self.tmux("display-message", "-p", "-t", "console", fmt).strip()

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "console", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "console", "-l", text)

    def raw(self, data):
        """Bytes as a terminal would send them, not translated by tmux's key table."""
        self.tmux("send-keys", "-t", "console", "-H", *(f"{b:02x}" for b in data))

    def run(self, command):
        self.type(command)
        self.keys("Enter")

    def wait(self, pred, what, timeout=LIVENESS):
        deadline = time.monotonic() + timeout
        text = ""
        while time.monotonic() < deadline:
            text = self.text()
            if pred(text):
                return text
            time.sleep(0.1)
        check(False, f"{what}; pane was:\n{text}")
        return text

    def wait_for(self, needle, timeout=LIVENESS):
        return self.wait(lambda t: needle in t, f"waiting for {needle!r}", timeout)

    def row(self, text, needle):
        for line in text.splitlines():
            if needle in line:
                return line
        return ""

    def close(self):
        try:
            self.tmux("kill-server")
        except Exception:
            pass


def file_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def console_up(pane, screen_text):
    text = pane.wait_for(screen_text)
    check(pane.info("#{alternate_on}") == "1", "the console runs on the alternate screen")
    return text


def quit_and_check_restored(pane, marker, key):
    pane.keys(key)
    text = pane.wait(lambda t: re.search(f"^{marker}=\\d+$", t, re.M), f"{marker}: ended")
    check(re.search(f"^{marker}=0$", text, re.M), f"{marker}: status 0:\n{text}")
    check(pane.info("#{alternate_on}") == "0", f"{marker}: alternate screen left")
    check(pane.info("#{cursor_flag}") == "1", f"{marker}: cursor visible again")
    modes = pane.wait_for("icanon")
    check(re.search(r"(^|\s)icanon(\s|$)", modes) and re.search(r"(^|\s)echo(\s|$)", modes),
          f"{marker}: line editing and echo are back:\n{modes}")
    pane.run("clear")
    pane.wait(lambda t: t.strip() == "$", "cleared")
    return text


# Home as tmux sends it, which the xterm description names differently, and a modified Home that
# no description names.
UNNAMED_SEQUENCES = (b"\x1b[1~", b"\x1b[1;9H")


def unnamed_sequences_do_nothing(pane, where):
    """The F10 hint after the sequences shows that the console has read them all. A timed
    refresh in the same turn of the loop replaces the hint before it is drawn; then F10 again,
    once the refresh that replaced it has come."""
    hint = "Use number keys 1-7, F3=Exit, F5/F9=Refresh, F12=Menu"
    before = pane.text()
    cursor = pane.info("#{cursor_x},#{cursor_y}")
    for seq in UNNAMED_SEQUENCES:
        pane.raw(seq)
    after = ""
    for _ in range(3):
        pane.keys("F10")
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline and hint not in after:
            time.sleep(0.05)
            after = pane.text()
        if hint in after:
            break
    check(hint in after, f"{where}: the F10 hint after the sequences:\n{after}")
    check(after.splitlines()[:-3] == before.splitlines()[:-3],
          f"{where}: unnamed escape sequences change nothing:\n{after}")
    check(pane.info("#{cursor_x},#{cursor_y}") == cursor,
          f"{where}: the cursor stays at {cursor}")


def sync_to_timed_refresh(pane, unreachable):
    """F10 replaces the message; the timed refresh against the closed port puts the unreachable
    text back within about five seconds, and the next five seconds are ours. When the refresh
    came before the hint was seen (none seen in a refresh's period), try again. How often the
    refresh runs is the console loop's unit test's to tell: here it only has to come."""
    hint = "Use number keys 1-7, F3=Exit, F5/F9=Refresh, F12=Menu"
    for _ in range(3):
        pane.keys("F10")
        start = time.monotonic()
        seen_hint = False
        while time.monotonic() - start < LIVENESS:
            text = pane.text()
            if hint in text:
                seen_hint = True
            elif unreachable in text and seen_hint:
                return
            elif not seen_hint and time.monotonic() - start > 6:
                break
            time.sleep(0.05)
        if seen_hint:
            break
    check(False, "the timed refresh brought the unreachable message back")


def standalone_session(work, pane, port):
    cfg = os.path.join(work, "korven.toml")
    with open(cfg, "w") as f:
        f.write(f'listen_address = "127.0.0.1:{port}"\nenable_local_tsdb = false\n')
    unreachable = f"Unable to reach agent at http://127.0.0.1:{port}: connecting to agent"

    # The xterm description, in which tmux's Home sequence is no key.
    pane.run('TERM=xterm-256color "$K" cli; echo EXIT1=$?; stty -a')
    text = console_up(pane, "KORVEN – CORE CONSOLE")
    text = pane.wait_for(unreachable)
    lines = text.splitlines()
    check(len(lines) == HEIGHT and lines[0].startswith("┌") and lines[-1].startswith("└"),
          f"the frame covers the pane: {lines[:1]} {lines[-1:]}")
    check("┌Info" in lines[-4] and lines[-1] == "└" + "─" * (WIDTH - 2) + "┘",
          f"the Info box sits above the frame's whole bottom border: {lines[-4:]}")
    check(pane.info("#{cursor_x},#{cursor_y}") == "50,16", "menu cursor at column 50, row 16")
    colored = pane.text(escapes=True)
    check("\x1b[1m" in colored and "32m" in colored and "40m" in colored and "33m" in colored,
          "green and yellow on black, bold, without --no-color")
    unnamed_sequences_do_nothing(pane, "menu")

    # A data screen without a snapshot shows its placeholder; Esc goes back to the menu.
    pane.keys("1")
    text = pane.wait_for("Waiting for metrics from korven-core daemon...")
    check("Awaiting Data" in text and "then press F5." in text, "placeholder box")
    check(pane.info("#{cursor_flag}") == "0", "no cursor on the placeholder")
    pane.keys("Escape")
    pane.wait_for("KORVEN – CORE CONSOLE")

    # A metric-set toggle is written to the file at once.
    pane.keys("5")
    pane.wait_for("KORVEN – METRICS PROFILES")
    sync_to_timed_refresh(pane, unreachable)
    pane.keys("4")
    text = pane.wait_for("Enabled MCP metrics")
    check(pane.row(text, "MCP Efficiency & Routing").rstrip(" │").endswith("[Y]"),
          f"MCP flag shows Y: {pane.row(text, 'MCP Efficiency')!r}")
    check("enable_mcp = true" in file_text(cfg), f"toggle written: {file_text(cfg)!r}")
    check(f'listen_address = "127.0.0.1:{port}"' in file_text(cfg), "file keeps the address")

    # The connect screen: typing (Ctrl+C types "c" and does not quit), Tab, the cursor, saving.
    pane.keys("Escape")
    pane.wait_for("KORVEN – CORE CONSOLE")
    pane.keys("7")
    pane.wait_for("KORVEN – CONNECT TO KORVEN-SERVER")
    check(pane.info("#{cursor_x},#{cursor_y}") == "59,6", "cursor after the empty address")
    unnamed_sequences_do_nothing(pane, "connect screen")
    pane.type("  10.1.2.3:7443 qé")
    pane.keys("BSpace", "BSpace")
    pane.keys("Tab")
    pane.type("to")
    pane.keys("C-c")
    pane.type("k")
    text = pane.wait(lambda t: "****" in pane.row(t, "Join token"), "token typed")
    label = "   Server address (host:port)  . . . . . . . . . . . . .  "
    check(pane.row(text, "Server address").startswith("│" + label + "  10.1.2.3:7443  "),
          f"address field: {pane.row(text, 'Server address')!r}")
    check(pane.info("#{cursor_x},#{cursor_y}") == "64,7", "cursor after the four token characters")
    sync_to_timed_refresh(pane, unreachable)
    pane.keys("Enter")
    pane.wait_for("Saved KORVEN-Vigil server 10.1.2.3:7443, token (set)")
    saved = file_text(cfg)
    check('managed_server = "10.1.2.3:7443"' in saved and 'managed_join_token = "tock"' in saved
          and 'managed_node_id = "local-node"' in saved
          and 'managed_cluster_id = "unknown-cluster"' in saved
          and re.search(r"managed_last_contact_unix_ms = \d{13}\n", saved)
          and "enable_mcp = true" in saved, f"connect written: {saved!r}")

    # The agent comes up on the port: the next timed refresh clears the message.
    daemon = subprocess.Popen(
        [BIN, "--config", os.path.join(work, "none.toml"), "--listen-address",
         f"127.0.0.1:{port}", "--local-tsdb-path", os.path.join(work, "tsdb"), "daemon"],
        cwd=work, env={**{k: v for k, v in os.environ.items() if not k.startswith("KORVEN_")},
                       "NO_COLOR": "1"},
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + LIVENESS
        up = False
        while time.monotonic() < deadline and not up:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    up = True
            except OSError:
                time.sleep(0.1)
        check(up, "daemon listening")
        pane.wait(lambda t: "┌Info" not in t, "message cleared by a timed refresh")

        pane.keys("Escape")
        pane.wait_for("KORVEN – CORE CONSOLE")
        pane.keys("6")
        text = pane.wait_for("KORVEN – AGENT STATUS & LOGS")
        check(re.search(r"Last scrape \(unix ms\) [ .]*:  \d+", text), "agent status from the daemon")
        pane.keys("Escape")
        pane.wait_for("KORVEN – CORE CONSOLE")
        pane.keys("1")
        text = pane.wait_for("KORVEN – NODE OVERVIEW")
        check("Awaiting Data" not in text and re.search(r"Health Flags: Disk=\w+  Net=\w+", text),
              "screen 1 drawn from the daemon's snapshot")
        check(pane.info("#{cursor_flag}") == "0", "no cursor on a data screen")

        # A smaller pane is drawn at its new size.
        pane.tmux("resize-window", "-t", "console", "-x", "90", "-y", "25")
        text = pane.wait(lambda t: len(t.splitlines()) == 25 and t.splitlines()[-1].startswith("└")
                         and t.splitlines()[-1].rstrip().endswith("┘")
                         and len(t.splitlines()[-1].rstrip()) == 90, "redrawn after a resize")
        pane.tmux("resize-window", "-t", "console", "-x", str(WIDTH), "-y", str(HEIGHT))

        quit_and_check_restored(pane, "EXIT1", "F3")
    finally:
        end_process(daemon)


def managed_session(pane):
    # The file now names a management server: only the managed screen, and no colour codes,
    # whichever of the two switches asks for none.
    # Under the C locale the console still writes UTF-8 (the dash of the title).
    for switch, marker in (('"$K" --no-color', "EXIT2"), ('NO_COLOR=1 "$K"', "EXIT4")):
        pane.run(f'LC_ALL=C {switch} cli; echo {marker}=$?; stty -a')
        text = console_up(pane, "KORVEN-AGENT – MANAGED BY KORVEN-SERVER")
        check(re.search(r"Address [ .]*:  10\.1\.2\.3:7443", text), "managed address")
        check(re.search(r"Connection state [ .]*:  CONNECTED", text), "managed state")
        check(re.search(r"Node ID [ .]*:  local-node", text), "managed node id")
        plain = pane.text(escapes=True)
        check("\x1b" not in plain, f"{switch} leaves no escape codes: {plain[:200]!r}")
        pane.keys("5")  # digits move the number only; the managed screen stays
        time.sleep(0.5)
        check("MANAGED BY KORVEN-SERVER" in pane.text(), "managed screen stays on a digit")
        quit_and_check_restored(pane, marker, "q")


def error_session(pane):
    # A terminal type without a description ends the console with status 1, terminal restored.
    pane.run('TERM=no-such-terminal "$K" cli; echo EXIT3=$?; stty -a')
    text = pane.wait(lambda t: re.search(r"^EXIT3=\d+$", t, re.M), "the console ended")
    check("Error: preparing terminal\n\nCaused by:\n    no usable description for terminal type "
          "no-such-terminal\nEXIT3=1" in text, f"error report: {text!r}")
    check(pane.info("#{alternate_on}") == "0", "no alternate screen after the error")
    modes = pane.wait_for("icanon")
    check(re.search(r"(^|\s)icanon(\s|$)", modes) and re.search(r"(^|\s)echo(\s|$)", modes),
          f"modes restored after the error:\n{modes}")


def main():
    if shutil.which("tmux") is None:
        print("skipped: tmux is not installed")
        return 0
    # The pane's shell may still be exiting while the directory goes.
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as work:
        pane = Pane(work)
        try:
            standalone_session(work, pane, free_port())
            managed_session(pane)
            error_session(pane)
        finally:
            pane.close()
    if FAILURES:
        return 1
    print("ok")
    return 0


sys.exit(main())
