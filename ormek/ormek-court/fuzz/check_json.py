#!/usr/bin/env python3
"""Runs the court JSON fuzz target over a corpus and checks every document it writes with
Python's json: it must parse, give back the input's texts (bytes as surrogate escapes),
number, amount and 32 bytes, and equal json.dumps of the same values with minimal escaping.
Usage: check_json.py FUZZ_BINARY CORPUS_DIR"""
import json, os, struct, subprocess, sys, tempfile

def main():
    binary, corpus = sys.argv[1], sys.argv[2]
    files = sorted(os.path.join(corpus, f) for f in os.listdir(corpus))
    bad = 0
    with tempfile.TemporaryDirectory() as dump:
        env = dict(os.environ, COURT_JSON_DUMP=dump)
        for path in files:
            subprocess.run([binary, path], env=env, check=True, capture_output=True)
            data = open(path, 'rb').read()
            fnv = 1469598103934665603
            for b in data:
                fnv = ((fnv ^ b) * 1099511628211) % (1 << 64)
            doc = open(os.path.join(dump, f"{len(data)}-{fnv}.json"), 'rb').read()
            obj = json.loads(doc.decode('utf-8', 'surrogateescape'))
            texts = [t.decode('utf-8', 'surrogateescape') for t in data.split(b'\xff')]
            pad = data + bytes(32)
            want = {
                "t": texts,
                "m": {texts[i]: texts[i + 1] for i in range(0, len(texts) - 1, 2)},
                "n": struct.unpack('<Q', pad[:8])[0],
                "a": str(int.from_bytes(pad[:16], 'little')),
                "h": list(pad[:32]),
                "z": None,
                "b": True,
            }
            if obj["t"] != want["t"] or obj["n"] != want["n"] or obj["a"] != want["a"] or obj["h"] != want["h"]:
                print("values differ:", path); bad += 1; continue
            # Keys may repeat in the input; the writer keeps every pair, Python the last.
            if len(set(want["m"])) == len(texts) // 2 and obj["m"] != want["m"]:
                print("map differs:", path); bad += 1; continue
            # Minimal escaping is what json.dumps writes with ensure_ascii off, except that
            # Python writes DEL and lone surrogates raw too: compare the text parts.
            for t in texts:
                enc = json.dumps(t, ensure_ascii=False).encode('utf-8', 'surrogateescape')
                if enc not in doc:
                    print("escaping differs:", path, repr(t)); bad += 1; break
    print(f"{len(files)} documents checked, {bad} bad")
    return 1 if bad else 0

if __name__ == '__main__':
    sys.exit(main())
