#!/usr/bin/env python3
"""Runs dump_algorithms on each fixture corpus and checks every figure against the model:
texts exactly, numbers within 1e-12. Usage: check_algorithms.py DUMP CORPUS..."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
from pagerank import PageRankCalculator  # noqa: E402
from query_intel import QueryIntelligence  # noqa: E402
from semantic import SemanticIndex  # noqa: E402
from tokenizer import fold_case, tokenize  # noqa: E402

TOLERANCE = 1e-12


def model_records(path):
    docs, links, queries = corpus.load(path)
    index, qi, pr = SemanticIndex(), QueryIntelligence(), PageRankCalculator()
    out, words = {}, set()
    for d in docs:
        terms = tokenize(d["title"] + " " + d["content"])
        words.update(terms)
        out[("tokens", d["url"])] = terms
        out[("fold", d["url"])] = fold_case(d["content"])
        index.index_document(d["id"], d["url"], d["title"], d["content"])
        qi.observe_document(d["title"], d["content"])
        pr.add_page(d["url"])
        out[("vector", d["url"])] = index.embeddings[d["url"]][1]
    for f, t, w in links:
        pr.add_link(f, t, w)
    for url, r in pr.calculate_pagerank().items():
        out[("rank", url)] = r
    for q in queries:
        p = qi.plan(q)
        out[("plan", q)] = ([list(t) for t in p["terms"]], p["corrected_query"])
        for t in tokenize(q):
            words.add(t)
            out[("correct", t)] = qi.correct_word(t)
        for d in docs:
            out[("sim", q, d["url"])] = index.similarity(q, d["url"])
        out[("topk", q)] = [list(x) for x in index.top_k(q, len(docs))]
    for w in words:
        out[("count", w)] = qi.vocabulary.get(w, 0)
    return out


def dump_records(dump, path):
    text = subprocess.run([dump, path], check=True, capture_output=True, text=True).stdout
    out = {}
    for line in text.splitlines():
        r = json.loads(line)
        k = r["k"]
        if k in ("tokens",):
            out[(k, r["url"])] = r["terms"]
        elif k == "fold":
            out[(k, r["url"])] = r["text"]
        elif k == "vector":
            out[(k, r["url"])] = r["v"]
        elif k == "rank":
            out[(k, r["url"])] = r["r"]
        elif k == "plan":
            out[(k, r["q"])] = (r["terms"], r["cq"])
        elif k == "correct":
            out[(k, r["word"])] = r["c"]
        elif k == "sim":
            out[(k, r["q"], r["url"])] = r["s"]
        elif k == "topk":
            out[(k, r["q"])] = r["pairs"]
        elif k == "count":
            out[(k, r["word"])] = r["n"]
    return out


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) <= TOLERANCE
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def order_free(pairs):
    # Equal closeness may come in either order: compare sorted by (closeness, url).
    return sorted(pairs, key=lambda p: (-p[1], p[0]))


def main():
    dump, paths = sys.argv[1], sys.argv[2:]
    failures = 0
    for path in paths:
        want, got = model_records(path), dump_records(dump, path)
        for key in sorted(set(want) | set(got), key=repr):
            a, b = want.get(key), got.get(key)
            if key[0] == "topk" and a is not None and b is not None:
                a, b = order_free(a), order_free(b)
            if not same(a, b):
                failures += 1
                if failures <= 20:
                    print(f"{os.path.basename(path)} {key}: model {a!r} != engine {b!r}")
        print(f"{os.path.basename(path)}: {len(want)} figures compared")
    if failures:
        print(f"{failures} figures differ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
