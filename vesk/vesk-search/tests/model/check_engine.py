#!/usr/bin/env python3
"""Runs dump_engine on each fixture corpus and checks every ranked and literal response,
snippet and best line against the model of engine.py: texts exactly, numbers within
1e-12; hits of equal score are compared in url order. Usage: check_engine.py DUMP CORPUS..."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
from engine import Engine, best_match_line, generate_snippet  # noqa: E402

TOLERANCE = 1e-12
NOW = 1_700_000_000_000
DAY = 86_400_000


def build(path):
    docs, links, queries = corpus.load(path)
    e = Engine()
    e.sap_domain_scores = {"block": 0.8, "latin": 0.3}
    full = []
    for i, d in enumerate(docs):
        full.append({**d,
                     "meta_description": "About " + d["title"] if i % 2 == 0 else None,
                     "category": ["block", None, "other"][i % 3],
                     "last_crawled": NOW - i * 3 * DAY if i % 4 != 3 else None,
                     "readability_score": 1.0, "content_hash": "h-" + d["id"],
                     "word_count": 0, "page_rank": 0.0})
    for d in full:
        e.index_document(d)
    for f, t, w in links:
        e.add_link(f, t, w)
    e.recalculate_pagerank()
    return e, full, queries


def model_records(path):
    e, docs, queries = build(path)
    out = {}
    for q in queries:
        out[("ranked", q)] = e.search(q, 1, 1000, None, NOW)
        out[("ranked_block", q)] = e.search(q, 1, 1000, "block", NOW)
        for d in docs:
            line, text = best_match_line(d["content"], q)
            out[("snippet", q, d["url"])] = {"s": generate_snippet(d["content"], q, 30), "line": line, "text": text}
    for q in queries + [d["content"][:6] for d in docs]:
        out[("literal", q)] = e.literal_search(q, 1, 1000, False)
        out[("literal_cs", q)] = e.literal_search(q, 1, 1000, True)
    return out


def normal(resp):
    """The model's response in the dump's shape, hits of equal score by url."""
    hits = sorted(resp["results"], key=lambda h: (-h["score"], h["url"].encode()))
    return {"total": resp["total_results"], "page": resp["page"], "pages": resp["total_pages"],
            "cq": resp["corrected_query"], "hits": hits}


def dump_records(dump, path):
    text = subprocess.run([dump, path], check=True, capture_output=True, text=True).stdout
    out = {}
    for line in text.splitlines():
        r = json.loads(line)
        if r["k"] == "snippet":
            out[("snippet", r["q"], r["url"])] = {"s": r["s"], "line": r["line"], "text": r["text"]}
        else:
            resp = r["r"]
            resp["hits"].sort(key=lambda h: (-h["score"], h["url"].encode()))
            out[(r["k"], r["q"])] = resp
    return out


def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a == b
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) <= TOLERANCE
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def main():
    dump, paths = sys.argv[1], sys.argv[2:]
    failures = 0
    for path in paths:
        want, got = model_records(path), dump_records(dump, path)
        hits = 0
        for key in sorted(set(want) | set(got), key=repr):
            a, b = want.get(key), got.get(key)
            if a is not None and key[0] != "snippet":
                a = normal(a)
                hits += len(a["hits"])
            if not same(a, b):
                failures += 1
                if failures <= 10:
                    print(f"{os.path.basename(path)} {key}:\n  model  {a!r}\n  engine {b!r}")
        print(f"{os.path.basename(path)}: {len(want)} answers, {hits} hits compared")
    if failures:
        print(f"{failures} answers differ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
