#!/usr/bin/env python3
"""Talks to the API with Python's own http.client: envelope answers, a refusal, and two
server-sent event streams read line by line (snapshot, keep-alive, filter).
Usage: python_client_check.py PORT WALLET_HEX. Prints "ready" once the streams are open
and idle, then "ok" when every check passed; exits non-zero on the first failure."""
import http.client
import json
import socket
import sys
import time

port, wallet = int(sys.argv[1]), sys.argv[2]


def get(path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


r, body = get("/v1/health")
doc = json.loads(body)
assert r.status == 200 and list(doc) == ["ok", "data", "ts"] and doc["data"] == "ormek-api", body

r, body = get("/v1/balance?wallet=0x" + wallet.upper())
doc = json.loads(body)
assert doc["ok"] and doc["data"]["wallet"] == wallet and doc["data"]["balance"] == "900", body

r, body = get("/v1/balance")
assert r.status == 400 and r.getheader("Content-Type").startswith("text/plain"), (r.status, body)


class Sse:
    def __init__(self, path):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.conn.request("GET", path)
        self.sock = self.conn.sock  # http.client lets go of it once the answer is streamed
        self.resp = self.conn.getresponse()
        assert self.resp.status == 200
        assert self.resp.getheader("Content-Type") == "text/event-stream"
        assert self.resp.getheader("Content-Encoding") is None

    def frame(self, timeout):
        """The next frame as a list of lines, or None when nothing came in time."""
        self.sock.settimeout(timeout)
        lines = []
        try:
            while True:
                line = self.resp.readline().decode()
                if line == "\n" and lines:
                    return lines
                if line == "":
                    return lines or None
                lines.append(line.rstrip("\n"))
        except (socket.timeout, TimeoutError):
            return None


wallet_stream = Sse("/v1/events?wallet=" + wallet)
snap = wallet_stream.frame(5)
assert snap[0] == "event: balance" and snap[1].startswith("data: "), snap
data = json.loads(snap[1][6:])
assert data["seq"] == 0 and data["token"] == "0" * 64 and data["balance"] == "900", data
assert wallet_stream.frame(5) == [": keep-alive"]

note_stream = Sse("/v1/events?kinds=NOTE")
assert note_stream.frame(5) == [": keep-alive"]
print("ready", flush=True)

tip = wallet_stream.frame(5)
while tip == [": keep-alive"]:
    tip = wallet_stream.frame(5)
assert tip[0] == "event: tip" and tip[1].startswith("id: "), tip
assert json.loads(tip[2][6:])["kind"] == "tip"
# The note stream sees only keep-alives while tips flow.
deadline = time.time() + 1
while time.time() < deadline:
    f = note_stream.frame(1)
    assert f is None or f == [": keep-alive"], f
print("ok", flush=True)
