#!/usr/bin/env python3
"""Talks to a vesk-http server on 127.0.0.1 with Python's http.client; exits 0 when all holds."""
import http.client
import sys

port = int(sys.argv[1])


def request(method, path, headers=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data


r, data = request("GET", "/v1/health")
assert r.status == 200 and data == b'{"ok":true}', (r.status, data)
assert r.getheader("Content-Type") == "application/json"
r, data = request("HEAD", "/v1/health")
assert r.status == 200 and data == b"" and r.getheader("Content-Length") == "11"
r, data = request("GET", "/v1/health/")
assert r.status == 404 and data == b"" and r.getheader("Access-Control-Allow-Origin") == "*"
r, data = request("POST", "/v1/health", body=b"x")
assert r.status == 405 and r.getheader("Allow") == "GET,HEAD", r.getheader("Allow")
r, data = request("POST", "/v1/echo", headers={"Origin": "https://evil.example"}, body=b"abc")
assert r.status == 403 and data == b"cross-origin request refused", (r.status, data)
r, data = request("POST", "/v1/echo", body=b"abc")
assert r.status == 200 and data == b"3", (r.status, data)
r, data = request("GET", "/v1/q?kinds=a&kinds=b")
assert r.status == 400 and data == b"Failed to deserialize query string: duplicate field `kinds`", data

# The event stream: one frame, then keep-alive comments (the interval is short here).
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
c.request("GET", "/v1/events")
r = c.getresponse()
assert r.status == 200 and r.getheader("Content-Type") == "text/event-stream"
seen = b""
while seen.count(b": keep-alive\n\n") < 2:
    seen += r.read1(64)
assert seen.startswith(b"event: tip\nid: 1\ndata: {}\n\n: keep-alive\n\n"), seen
c.close()
print("ok")
