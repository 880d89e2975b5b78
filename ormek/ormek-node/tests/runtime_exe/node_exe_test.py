#!/usr/bin/env python3
"""The real ormek-node executable across starts and stops: a bare start, the lock, stops by
SIGINT and SIGTERM with their snapshots, a snapshot boot with a tail, a stop during the
rebuild and its resumption, kills at seeded random moments, a log of another genesis, and a
stop after the reader of the node's output has gone.
Every node runs on its own temporary HOME (the default data tree $HOME/ormek-data) and free
ports, so parallel runs never meet.
Usage: node_exe_test.py <ormek-node> <chain_writer> [case]   (one case by name; default: all)"""
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

EXE = os.path.abspath(sys.argv[1])
WRITER = os.path.abspath(sys.argv[2])
# The node pins the chain writer's producer: replayed blocks pass the producer gate.
PRODUCER = subprocess.run([WRITER, "--producer"], capture_output=True, text=True, check=True).stdout.strip()
READY = "\U0001f9e0 serve caches"  # the last line of the boot before the services are wired
WAIT_S = 60
LONG_LOG = 100000  # blocks: a full replay long enough to be stopped in the middle
SEED = 20261217


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg, node=None):
    if not cond:
        fail(msg + ("\nstderr:\n" + node.text() if node else ""))


class Node:
    def __init__(self, home, extra=None):
        self.home = home
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORMEK_")}
        env.update({
            "HOME": home,
            "ORMEK_LISTEN_HOST": "127.0.0.1",
            "ORMEK_P2P_PORT": str(free_port()),
            "ORMEK_API_PORT": str(free_port()),
            "ORMEK_BOOTSTRAP_PEERS": " ",
            "ORMEK_PEERID_FILE": os.path.join(home, "peerid"),
            "ORMEK_TRUSTED_PRODUCER_ID_HEX": PRODUCER,
        })
        env.update(extra or {})
        self.err_path = os.path.join(home, "stderr-%d.txt" % time.monotonic_ns())
        with open(self.err_path, "wb") as err:
            self.p = subprocess.Popen([EXE, "start"], env=env, stdout=subprocess.DEVNULL, stderr=err)

    def text(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, needle, what):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            if needle in self.text():
                return
            if self.p.poll() is not None:
                break
            time.sleep(0.02)
        fail("waiting for %r (%s); exit %s; stderr:\n%s" % (needle, what, self.p.poll(), self.text()))

    def wait_exit(self):
        try:
            return self.p.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.p.kill()
            fail("did not exit; stderr:\n" + self.text())

    def stop(self, sig, what):
        self.p.send_signal(sig)
        check(self.wait_exit() == 0, what + ": exit status 0", self)


def data_dir(home):
    return os.path.join(home, "ormek-data", "snap", "dezuro")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def files(d):
    return {f: read(os.path.join(d, f)) for f in sorted(os.listdir(d)) if os.path.isfile(os.path.join(d, f))}


def heights(log):
    """Heights of the framed records (B5 records: the height follows the form byte)."""
    out, off = [], 0
    while off + 4 <= len(log):
        (n,) = struct.unpack_from("<I", log, off)
        rec = log[off + 4: off + 4 + n]
        check(len(rec) == n and n >= 10 and rec[0] == 0xB5, "whole B5 record at offset %d" % off)
        out.append(struct.unpack_from("<Q", rec, 2)[0])
        off += 4 + n
    check(off == len(log), "no torn tail")
    return out


def write_chain(home, count, *flags):
    d = data_dir(home)
    r = subprocess.run([WRITER, d, str(count)] + list(flags), capture_output=True, text=True)
    check(r.returncode == 0, "chain_writer %s %d: %s" % (d, count, r.stderr))


def fresh_home(root, name):
    home = os.path.join(root, name)
    os.makedirs(home)
    return home


def bare_start_lock_and_stops(root):
    home = fresh_home(root, "bare")
    dd = data_dir(home)
    n = Node(home)
    n.wait_for(READY, "first boot")
    t = n.text()
    check(t.startswith("\u26a1 ormek-node start\n"), "banner first", n)
    check("   db_path:         %s\n" % os.path.join(home, "ormek-data") in t, "db_path in the one tree", n)
    check("\u2713 chain initialised at H=0 \u2014 genesis hash " in t, "genesis line", n)
    check(os.path.exists(os.path.join(home, "ormek-data", "handshake_ed25519.key")), "identity key", n)
    check(heights(read(os.path.join(dd, "chain.log"))) == [0], "the genesis record", n)
    check(not os.path.exists(os.path.join(dd, "boot-progress.json")), "no progress file after a boot", n)
    # The store opens after the cache line, once the services are wired: wait for it.
    wal = os.path.join(dd, "mining-history", "vesk.wal")
    deadline = time.monotonic() + WAIT_S
    while not os.path.isfile(wal) and time.monotonic() < deadline and n.p.poll() is None:
        time.sleep(0.02)
    check(os.path.isfile(wal), "the durable mining-history store", n)
    before = files(dd)

    # A second start is refused by the lock, with exactly one line, and touches nothing.
    second = Node(home)
    check(second.wait_exit() == 1, "second start: exit status 1", second)
    want = ("ormek-node: data directory %s is in use by another ormek-node (pid %d); stop it or set another "
            "ORMEK_DB_PATH and ORMEK_SNAPSHOT_DIR\n" % (os.path.join(home, "ormek-data"), n.p.pid))
    check(second.text() == want, "lock refusal text, byte-exact:\n%r\n%r" % (second.text(), want))
    check(files(dd) == before, "the refused start touched nothing", n)

    n.stop(signal.SIGINT, "SIGINT")
    t = n.text()
    check("\u23f9 ormek-node \u2014 SIGINT received, writing a state snapshot and shutting down\n" in t, "SIGINT line", n)
    check("\U0001f4f8 shutdown snapshot @ H=0 " in t, "shutdown snapshot", n)
    check(os.path.exists(os.path.join(dd, "state-snapshot.bin")), "snapshot file", n)
    check(read(os.path.join(dd, "chain.log")) == before["chain.log"], "log kept", n)

    # The log grows while the node is down: the restart loads the snapshot and applies the tail.
    write_chain(home, 3000)
    n = Node(home)
    n.wait_for(READY, "snapshot boot")
    check("\u26a1 snapshot boot: H=0 + tail 2999 blocks (" in n.text(), "snapshot boot with the tail", n)
    check("\u2192 resuming at H=3000 (window base " in n.text(), "resumed at the log's end", n)
    n.stop(signal.SIGTERM, "SIGTERM")
    check("SIGTERM received, writing a state snapshot and shutting down" in n.text(), "SIGTERM line", n)
    check("\U0001f4f8 shutdown snapshot @ H=2999 " in n.text(), "shutdown snapshot at the tip", n)
    n = Node(home)
    n.wait_for(READY, "boot from the shutdown snapshot")
    check("\u26a1 snapshot boot: H=2999 + tail 0 blocks (" in n.text(), "no tail left", n)
    n.stop(signal.SIGINT, "SIGINT after the snapshot boot")
    check(heights(read(os.path.join(dd, "chain.log"))) == list(range(3000)), "heights 0..2999 once each")


def stop_during_rebuild_and_kills(root):
    home = fresh_home(root, "long")
    dd = data_dir(home)
    write_chain(home, LONG_LOG)
    log = read(os.path.join(dd, "chain.log"))
    progress = os.path.join(dd, "boot-progress.json")

    # SIGTERM once the replay has written its first progress: the replay stops at the next
    # block with a snapshot of what it applied, and the progress file stays.
    n = Node(home)
    deadline = time.monotonic() + WAIT_S
    while not os.path.exists(progress) and n.p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    check(os.path.exists(progress), "progress file during the rebuild", n)
    n.stop(signal.SIGTERM, "stop during the rebuild")
    t = n.text()
    mark = "\u23f9 ormek-node \u2014 stopped during the rebuild: snapshot @ H="
    check(mark in t and "the next start resumes there" in t, "stopped during the rebuild line", n)
    h = int(t.split(mark, 1)[1].split(" ", 1)[0])
    check(0 < h < LONG_LOG - 1, "stopped inside the replay (H=%d)" % h, n)
    check(READY not in t, "the boot did not go on", n)
    check(os.path.exists(progress), "progress kept after a stop", n)

    n = Node(home)
    n.wait_for(READY, "resume after the rebuild stop")
    check("\u26a1 snapshot boot: H=%d + tail %d blocks (" % (h, LONG_LOG - 1 - h) in n.text(), "resumed there", n)
    check(not os.path.exists(progress), "progress cleared by the boot", n)
    n.stop(signal.SIGINT, "stop after the resumed boot")

    # SIGKILL at seeded random moments of boots (half of them full replays rebuilding
    # snapshots back to back): every later start boots, the log keeps each height once.
    rng = random.Random(SEED)
    for i in range(6):
        if rng.random() < 0.5 and os.path.exists(os.path.join(dd, "state-snapshot.bin")):
            os.remove(os.path.join(dd, "state-snapshot.bin"))
        n = Node(home, {"ORMEK_SNAPSHOT_MIN_GAP_SECS": "0"})
        time.sleep(rng.uniform(0.0, 4.0))
        check(n.p.poll() is None, "alive until the kill (round %d)" % i, n)
        n.p.kill()
        n.wait_exit()
        check("\U0001f6d1" not in n.text(), "no refusal (round %d)" % i, n)
        lines = [l for l in n.text().splitlines() if "vesk_p2p" not in l]
        print("kill round %d: %s" % (i, lines[-1] if lines else "(nothing printed)"))
    n = Node(home)
    n.wait_for(READY, "boot after the kills")
    check("\U0001f6d1" not in n.text(), "no refusal after the kills", n)
    n.stop(signal.SIGINT, "stop after the kills")
    after = read(os.path.join(dd, "chain.log"))
    check(after == log, "log byte-identical after the kills")
    check(heights(after) == list(range(LONG_LOG)), "each height once")


def history_fallback(root):
    """A file where the mining-history store belongs: the node starts on a temporary store,
    says so, and removes its directory when it stops."""
    home = fresh_home(root, "history")
    dd = data_dir(home)
    # A log to replay: the boot then holds a stop that comes before the loop's own handler
    # (a genesis-only boot has no handler in that window and dies of the signal).
    write_chain(home, 50)
    with open(os.path.join(dd, "mining-history"), "w") as f:
        f.write("in the way")
    tmp = os.path.join(home, "tmp")
    os.makedirs(tmp)
    n = Node(home, {"TMPDIR": tmp})
    n.wait_for("consensus is unaffected.\n", "the fallback line")
    check("\u26a0 mining-history store failed to open (create dir: Not a directory (os error 20)) \u2014 falling "
          "back to an in-memory store. Network Power history won't persist across restarts; consensus is "
          "unaffected.\n" in n.text(), "fallback line", n)
    # The line comes first, then the temporary store's open.
    deadline = time.monotonic() + WAIT_S
    while True:
        made = [d for d in os.listdir(tmp) if d.startswith("ormek-mining-history-ephemeral-")]
        if made and os.path.isfile(os.path.join(tmp, made[0], "vesk.wal")) or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    check(len(made) == 1 and os.path.isfile(os.path.join(tmp, made[0], "vesk.wal")), "one temporary store", n)
    n.stop(signal.SIGINT, "SIGINT on the temporary store")
    check(not os.path.exists(os.path.join(tmp, made[0])), "the temporary store removed at stop", n)
    check(os.path.isfile(os.path.join(dd, "mining-history")), "the file in the way left alone", n)


def closed_log(root):
    """The node's log is a pipe whose reader goes away (`| head` exiting, a closed terminal):
    the lines it can no longer write are dropped, and a stop still ends with its snapshot
    and status 0 instead of the node dying on the first line it prints."""
    home = fresh_home(root, "closed-log")
    dd = data_dir(home)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORMEK_")}
    env.update({"HOME": home, "ORMEK_LISTEN_HOST": "127.0.0.1", "ORMEK_P2P_PORT": str(free_port()),
                "ORMEK_API_PORT": str(free_port()), "ORMEK_BOOTSTRAP_PEERS": " ",
                "ORMEK_PEERID_FILE": os.path.join(home, "peerid"), "ORMEK_TRUSTED_PRODUCER_ID_HEX": PRODUCER})
    p = subprocess.Popen([EXE, "start"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen, deadline = b"", time.monotonic() + WAIT_S
    while READY.encode() not in seen and time.monotonic() < deadline:
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        seen += chunk
    check(READY.encode() in seen, "booted with its log on a pipe:\n" + seen.decode("utf-8", "replace"))
    p.stdout.close()  # the reader is gone: every later line of the node fails to write
    p.send_signal(signal.SIGINT)
    try:
        status = p.wait(timeout=WAIT_S)
    except subprocess.TimeoutExpired:
        p.kill()
        fail("did not exit after SIGINT with its log closed")
    check(status == 0, "SIGINT with the log closed: exit status 0, not %d" % status)
    check(os.path.exists(os.path.join(dd, "state-snapshot.bin")), "the shutdown snapshot written")
    n = Node(home)
    n.wait_for(READY, "the start after the closed log")
    check("\u26a1 snapshot boot: H=0 + tail 0 blocks (" in n.text(), "booted from that snapshot", n)
    n.stop(signal.SIGINT, "SIGINT after the closed log")


def foreign_genesis(root):
    home = fresh_home(root, "foreign")
    dd = data_dir(home)
    write_chain(home, 50, "--foreign")
    before = files(dd)
    n = Node(home)
    check(n.wait_exit() == 1, "foreign genesis: exit status 1", n)
    t = n.text()
    check("\n\U0001f6d1 FATAL: genesis mismatch \u2014 refusing to start. chain.log left UNTOUCHED.\n"
          "   expected (this binary): " in t, "mismatch lines", n)
    check("   This binary is INCOMPATIBLE with the existing chain.\n" in t, "incompatible line", n)
    after = files(dd)
    check({f: after.get(f) for f in before} == before, "every file of the data directory byte-identical", n)


def devnet_genesis(root):
    """ORMEK_DEVNET_MASTER_WALLET: the genesis names that master with the warning line; a
    malformed value stops the start before anything is made; a log begun under one master
    is refused under another or none, and boots again under its own."""
    master = "5a" * 32
    other = "0x" + "A7" * 32
    warn = "\u26a0 devnet genesis: master %s \u2014 not the main network\n"
    home = fresh_home(root, "devnet")
    dd = data_dir(home)
    for bad in ["xyz", master[:63], master + "0", "0x" + master[:62] + "g"]:
        n = Node(home, {"ORMEK_DEVNET_MASTER_WALLET": bad})
        check(n.wait_exit() == 1, "malformed master %r: exit status 1" % bad, n)
        check("ormek-node: setting ORMEK_DEVNET_MASTER_WALLET=\"%s\": expected " % bad in n.text(),
              "the refused setting named (%r)" % bad, n)
        check("devnet genesis" not in n.text() and not os.path.exists(os.path.join(dd, "chain.log")),
              "nothing started (%r)" % bad, n)

    n = Node(home, {"ORMEK_DEVNET_MASTER_WALLET": master})
    n.wait_for(READY, "devnet boot")
    t = n.text()
    check(warn % master in t, "the devnet genesis line", n)
    check(t.index(warn % master) < t.index("\u2713 chain initialised at H=0"), "the line before the genesis", n)
    # Killed: a genesis-only boot may not hold a stop signal yet, and the genesis record is
    # in the log before the boot goes on.
    n.p.kill()
    n.wait_exit()
    log = read(os.path.join(dd, "chain.log"))

    for name, extra in [("unset", {}), ("another master", {"ORMEK_DEVNET_MASTER_WALLET": other})]:
        n = Node(home, extra)
        check(n.wait_exit() == 1, "devnet log under %s: exit status 1" % name, n)
        t = n.text()
        want = other[2:].lower() if extra else "6f726d656b2d67656e657369732d6d61737465722d77616c6c65742d76310001"
        check("\U0001f6d1 FATAL: genesis master mismatch \u2014 refusing to start. chain.log left UNTOUCHED.\n"
              "   expected (this node's settings): %s\n"
              "   on disk (chain.log):             %s\n" % (want, master) in t, "master mismatch lines (%s)" % name, n)
        check(("devnet genesis" in t) == bool(extra), "the warning only with the setting (%s)" % name, n)
        check(read(os.path.join(dd, "chain.log")) == log, "log untouched (%s)" % name, n)

    n = Node(home, {"ORMEK_DEVNET_MASTER_WALLET": "0x" + master.upper()})
    n.wait_for(READY, "devnet reboot under its own master")
    check(warn % master in n.text() and "FATAL" not in n.text(), "reboot under its master", n)
    n.p.kill()
    n.wait_exit()


def main():
    only = sys.argv[3] if len(sys.argv) > 3 else None
    root = tempfile.mkdtemp(prefix="ormek-node-exe-")
    try:
        cases = [("bare", bare_start_lock_and_stops), ("history", history_fallback), ("foreign", foreign_genesis),
                 ("devnet-genesis", devnet_genesis), ("closed-log", closed_log),
                 ("rebuild", stop_during_rebuild_and_kills)]
        if only is not None and only not in dict(cases):
            fail("no case %r (cases: %s)" % (only, ", ".join(c for c, _ in cases)))
        for name, case in cases:
            if only is None or name == only:
                case(root)
        print("ok")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
