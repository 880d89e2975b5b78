#!/usr/bin/env python3
"""Fetches answers from a vesk-http server in every coding and decodes them with decoders
of their own (Python's zlib and gzip; brotli and zstandard modules or the brotli and zstd
tools); exits 0 and prints "ok" when each equals the plain answer."""
import gzip
import http.client
import random
import subprocess
import sys
import zlib


def command_line(*argv):
    def run(data):
        return subprocess.run(argv, input=data, stdout=subprocess.PIPE, check=True).stdout
    return run


# Python's modules when this interpreter has them, else Debian's command-line tools.
try:
    import brotli

    brotli_decode = brotli.decompress
except ImportError:
    brotli_decode = command_line("brotli", "-d", "-c")
try:
    import zstandard

    def zstd_decode(data):
        # Frames written without a content size are read as a stream.
        return zstandard.ZstdDecompressor().decompressobj().decompress(data)
except ImportError:
    zstd_decode = command_line("zstd", "-d", "-c", "-q")

port = int(sys.argv[1])


def request(method, path, headers=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data


decoders = {
    "gzip": gzip.decompress,
    "deflate": zlib.decompress,  # the zlib format, as HTTP's "deflate" is
    "br": brotli_decode,
    "zstd": zstd_decode,
}

# A body of several megabytes, part text and part noise, so every codec writes many blocks.
rng = random.Random(7)
noise = rng.randbytes(100_000)
text = b"".join(b'{"wallet":"%064x","balance":%d},' % (i * 7919, i) for i in range(8_000))
large = text + noise + text

for path, body in (("/json", None), ("/svg", None), ("/b32", None), ("/echo", large)):
    method = "POST" if body is not None else "GET"
    _, plain = request(method, path, body=body)
    for name, decode in decoders.items():
        r, data = request(method, path, headers={"Accept-Encoding": name}, body=body)
        assert r.status == 200, (path, name, r.status)
        assert r.getheader("Content-Encoding") == name, (path, name, r.getheader("Content-Encoding"))
        assert int(r.getheader("Content-Length")) == len(data), (path, name)
        got = decode(data)
        assert got == plain, (path, name, len(got), len(plain))
    if body is not None:
        assert plain == body

# "x-gzip" is answered in gzip; a 31-byte body is not compressed.
_, plain_json = request("GET", "/json")
r, data = request("GET", "/json", headers={"Accept-Encoding": "x-gzip"})
assert r.getheader("Content-Encoding") == "gzip" and gzip.decompress(data) == plain_json
r, data = request("GET", "/b31", headers={"Accept-Encoding": "gzip"})
assert r.getheader("Content-Encoding") is None and data == b"a" * 31, data
print("ok")
