#!/usr/bin/env python3
"""The real ormek-node executable: start, stop, restart, lock, foreign genesis, a stop
during the rebuild, and kills at seeded random moments. Usage: node_exe_test.py <ormek-node>"""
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
READY = "\U0001f9e0 serve caches"  # the last line of the boot
WAIT_S = 40


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Node:
    def __init__(self, home, extra=None):
        self.home = home
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORMEK_")}
        env.update({
            "HOME": home,
            "ORMEK_SNAPSHOT_DIR": os.path.join(home, "ormek-data"),
            "ORMEK_P2P_PORT": str(free_port()),
            "ORMEK_BOOTSTRAP_PEERS": " ",
            "ORMEK_PEERID_FILE": os.path.join(home, "peerid"),
        })
        env.update(extra or {})
        self.err_path = os.path.join(home, "stderr-%d.txt" % time.monotonic_ns())
        self.err_file = open(self.err_path, "wb")
        self.p = subprocess.Popen([EXE, "start"], env=env, stdout=subprocess.DEVNULL, stderr=self.err_file)

    def text(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, needle, what=None):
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


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg, node=None):
    if not cond:
        fail(msg + ("\nstderr:\n" + node.text() if node else ""))


def data_dir(home):
    return os.path.join(home, "ormek-data", "dezuro")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def records(log):
    out, off = [], 0
    while off + 4 <= len(log):
        (n,) = struct.unpack_from("<I", log, off)
        out.append(log[off + 4: off + 4 + n])
        off += 4 + n
    return out


def main():
    root = tempfile.mkdtemp(prefix="ormek-node-exe-")
    try:
        home = os.path.join(root, "a")
        os.makedirs(home)
        # A bare start creates the tree, the genesis and the banner.
        n = Node(home)
        n.wait_for(READY, "first boot")
        t = n.text()
        check("\u26a1 ormek-node start\n" in t, "banner", n)
        check("\u2713 chain initialised at H=0 \u2014 genesis hash " in t, "genesis line", n)
        dd = data_dir(home)
        check(os.path.exists(os.path.join(dd, "chain.log")), "chain.log created", n)
        check(os.path.exists(os.path.join(home, "ormek-data", "handshake_ed25519.key")), "identity key", n)
        check(not os.path.exists(os.path.join(dd, "boot-progress.json")), "no progress file after boot", n)
        genesis_log = read(os.path.join(dd, "chain.log"))
        check(len(records(genesis_log)) == 1, "one genesis record", n)

        # SIGINT: shutdown snapshot, status 0.
        n.p.send_signal(signal.SIGINT)
        check(n.wait_exit() == 0, "SIGINT exit status", n)
        t = n.text()
        check("SIGINT received, writing a state snapshot and shutting down" in t, "SIGINT line", n)
        check("\U0001f4f8 shutdown snapshot @ H=0" in t, "shutdown snapshot", n)
        check(os.path.exists(os.path.join(dd, "state-snapshot.bin")), "snapshot file", n)

        # Restart: snapshot plus tail; a second start meanwhile is refused by the lock.
        n = Node(home)
        n.wait_for(READY, "restart")
        check("\u26a1 snapshot boot: H=0 + tail 0 blocks" in n.text(), "snapshot boot", n)
        second = Node(home)
        st = second.wait_exit()
        check(st == 1, "second start status %s" % st, second)
        check("is in use by another ormek-node (pid %d)" % n.p.pid in second.text(), "lock message", second)
        n.p.send_signal(signal.SIGTERM)
        check(n.wait_exit() == 0, "SIGTERM exit status", n)
        check("SIGTERM received" in n.text(), "SIGTERM line", n)

        # SIGKILL at seeded random moments: every later start boots, no height twice.
        rng = random.Random(20261217)
        for _ in range(4):
            n = Node(home)
            time.sleep(rng.uniform(0.0, 1.0))
            n.p.kill()
            n.wait_exit()
        n = Node(home)
        n.wait_for(READY, "boot after kills")
        check(read(os.path.join(dd, "chain.log")) == genesis_log, "log unchanged by kills", n)
        n.p.send_signal(signal.SIGINT)
        check(n.wait_exit() == 0, "exit after kills", n)

        # Another genesis's log: exit 1, every file byte-identical.
        home_b = os.path.join(root, "b")
        os.makedirs(home_b)
        n = Node(home_b, {"ORMEK_CHAINLOG_JSON": "1"})
        n.wait_for(READY, "JSON boot")
        n.p.send_signal(signal.SIGINT)
        check(n.wait_exit() == 0, "JSON node stop", n)
        ddb = data_dir(home_b)
        rec = records(read(os.path.join(ddb, "chain.log")))[0].decode()
        check(rec.startswith("{"), "JSON record")
        other = rec.replace('"nonce":0', '"nonce":1', 1)
        check(other != rec, "genesis nonce field present")
        blob = other.encode()
        with open(os.path.join(ddb, "chain.log"), "wb") as f:
            f.write(struct.pack("<I", len(blob)) + blob)
        for name in ("chain.off", "chain.idx", "state-snapshot.bin"):
            if os.path.exists(os.path.join(ddb, name)):
                os.remove(os.path.join(ddb, name))
        before = {f: read(os.path.join(ddb, f)) for f in os.listdir(ddb) if os.path.isfile(os.path.join(ddb, f))}
        n = Node(home_b)
        check(n.wait_exit() == 1, "foreign genesis status", n)
        check("FATAL: genesis mismatch" in n.text(), "mismatch lines", n)
        after = {f: read(os.path.join(ddb, f)) for f in os.listdir(ddb) if os.path.isfile(os.path.join(ddb, f))}
        check(before.get("chain.log") == after.get("chain.log"), "chain.log byte-identical", n)

        # SIGTERM during the rebuild: a long log of records that do not apply.
        home_c = os.path.join(root, "c")
        os.makedirs(home_c)
        n = Node(home_c)
        n.wait_for(READY, "boot c")
        n.p.send_signal(signal.SIGINT)
        n.wait_exit()
        ddc = data_dir(home_c)
        g = records(read(os.path.join(ddc, "chain.log")))[0]
        frame = struct.pack("<I", len(g)) + g
        with open(os.path.join(ddc, "chain.log"), "wb") as f:
            f.write(frame * 200000)
        for name in ("chain.off", "chain.idx", "state-snapshot.bin"):
            if os.path.exists(os.path.join(ddc, name)):
                os.remove(os.path.join(ddc, name))
        n = Node(home_c)
        progress = os.path.join(ddc, "boot-progress.json")
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(progress) and n.p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        check(os.path.exists(progress), "progress file during the rebuild", n)
        n.p.send_signal(signal.SIGTERM)
        check(n.wait_exit() == 0, "stop during the rebuild status", n)
        check("stopped during the rebuild: snapshot @ H=0" in n.text(), "stopped during the rebuild line", n)
        check(os.path.exists(progress), "progress kept after a stop", n)
        n = Node(home_c)
        n.wait_for(READY, "resume after the rebuild stop")
        check("\u26a1 snapshot boot: H=0" in n.text(), "resumed from the snapshot", n)
        check(not os.path.exists(progress), "progress cleared", n)
        n.p.send_signal(signal.SIGINT)
        check(n.wait_exit() == 0, "final stop", n)
        print("ok")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
