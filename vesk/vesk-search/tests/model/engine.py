"""Reference engine: document indexing, ranking signals, literal search, snippets and the
ranked query, written straight from their descriptions (no faster paths)."""
import math

from pagerank import PageRankCalculator
from query_intel import QueryIntelligence
from semantic import SemanticIndex
from tokenizer import fold_case, tokenize

WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {
    chr(c) for c in range(0x2000, 0x200B)}
BASE_WEIGHTS = (0.25, 0.25, 0.2, 0.2, 0.1)
RANKER_WEIGHTS = (0.23, 0.16, 0.12, 0.09, 0.08, 0.1, 0.08, 0.07, 0.07)


def clamp01(x):
    return min(max(x, 0.0), 1.0)


def trim(s):
    b, e = 0, len(s)
    while b < e and s[b] in WHITE_SPACE:
        b += 1
    while e > b and s[e - 1] in WHITE_SPACE:
        e -= 1
    return s[b:e]


def words(s):
    n, inside = 0, False
    for ch in s:
        w = ch in WHITE_SPACE
        if not w and not inside:
            n += 1
        inside = not w
    return n


def lines(text):
    parts = text.split("\n")
    if parts and parts[-1] == "":
        parts.pop()
    out = []
    for i, p in enumerate(parts):
        if i < len(parts) - 1 or text.endswith("\n"):
            if p.endswith("\r"):
                p = p[:-1]
        out.append(p)
    return out


def count(hay, needle):
    return hay.count(needle)


def nbytes(s):
    return len(s.encode("utf-8"))


# --------------------------------------------------------------------------- signals

def freshness(doc, now):
    if doc["last_crawled"] is None:
        return 0.5
    if now is None:
        return 1.0
    age = max(now - doc["last_crawled"], 0)
    return min(1.0, math.exp(-(age / 86400000.0) / 30.0))


def quality(doc):
    q = 0.0
    t, c, url = doc["title"], doc["content"], doc["url"]
    if t:
        q += 0.2 if 20 <= nbytes(t) <= 80 else 0.1
        if words(t) >= 3:
            q += 0.1
    if c:
        q += 0.1
        if nbytes(c) >= 100:
            q += 0.1
        if doc["word_count"] >= 50:
            q += 0.1
    if doc["meta_description"] is not None:
        q += 0.1
        if 50 <= nbytes(doc["meta_description"]) <= 160:
            q += 0.1
    if url.startswith("https://"):
        q += 0.05
    if "?" not in url or url.count("&") < 3:
        q += 0.05
    if nbytes(url) <= 100:
        q += 0.05
    if 2 <= url.count("/") <= 5:
        q += 0.05
    return min(q, 1.0)


def _after_scheme(url):
    if "://" not in url:
        return url
    rest = url.split("://", 1)[1]
    return rest.split("://", 1)[0]


def boost(doc, scores):
    host = _after_scheme(doc["url"]).split("/", 1)[0].split(":", 1)[0]
    return scores.get(host, 0.5)


def term_coverage(tokens, title, content):
    if not tokens:
        return 0.0
    text = fold_case(title + " " + content)
    return sum(1 for t in tokens if t in text) / len(tokens)


def domain_authority(url):
    host = fold_case(_after_scheme(url).split("/", 1)[0])
    if "wikipedia.org" in host or (len(host.encode()) >= 4 and host.endswith(".gov")):
        return 0.95
    if "github.com" in host or "docs.rs" in host or (len(host.encode()) >= 4 and host.endswith(".edu")):
        return 0.82
    if "arxiv" in host or "research" in host:
        return 0.78
    if "corvane" in host or "vesk" in host or "marnot" in host:
        return 0.72
    return 0.5


def title_match(query, title):
    q, t = fold_case(query), fold_case(title)
    if not q or not t:
        return 0.0
    if q == t:
        return 1.0
    if q in t:
        return 0.82
    toks = tokenize(q)
    if not toks:
        return 0.0
    return sum(1 for x in toks if x in t) / len(toks)


def exact_phrase(query, text):
    q = fold_case(trim(query))
    if nbytes(q) < 3:
        return 0.0
    return 1.0 if q in fold_case(text) else 0.0


# --------------------------------------------------------------------------- snippets

def line_text(line):
    return trim(line)[:240]


def best_match_line(content, query):
    terms = tokenize(query)
    if not terms:
        return None, None
    best, out = 0, (None, None)
    for i, line in enumerate(lines(content), 1):
        f = fold_case(line)
        s = sum(count(f, t) for t in terms)
        if s > best:
            best, out = s, (i, line_text(line))
    return out


def generate_snippet(content, query, max_chars):
    if not content:
        return ""
    n = len(content)
    if max_chars >= n:
        return content
    terms = tokenize(query)
    folded = fold_case(content)
    best_start, best = 0, 0
    if terms:
        start = 0
        while start <= n - max_chars:
            window = folded[start:min(len(folded), start + max_chars)]
            c = sum(count(window, t) for t in terms)
            if c > best:
                best, best_start = c, start
            start += 50
    core = content[best_start:min(n, best_start + max_chars)]
    return ("..." if best_start > 0 else "") + core + ("..." if best_start + max_chars < n else "")


# --------------------------------------------------------------------------- engine

class Engine:
    def __init__(self):
        self.documents = {}
        self.index = {}
        self.links = {}
        self.sap_domain_scores = {}
        self.pagerank = PageRankCalculator()
        self.query_intel = QueryIntelligence()
        self.semantic = SemanticIndex(128)
        self.indexed_docs = 0

    def index_document(self, doc):
        doc = dict(doc)
        if doc["word_count"] == 0:
            doc["word_count"] = len(tokenize(doc["content"]))
        # Fixture documents carry their content_hash: no BLAKE3 here.
        known = doc["url"] in self.documents
        self.documents[doc["url"]] = doc
        if known:
            self.rebuild()
        else:
            self.add_doc_to_runtime(doc)
            self.indexed_docs = len(self.documents)

    def add_doc_to_runtime(self, doc):
        for t in tokenize(doc["title"] + " " + doc["content"]):
            per = self.index.setdefault(t, {})
            per[doc["url"]] = per.get(doc["url"], 0) + 1
        self.query_intel.observe_document(doc["title"], doc["content"])
        self.semantic.index_document(doc["id"], doc["url"], doc["title"], doc["content"])
        self.pagerank.add_page(doc["url"])

    def rebuild(self):
        self.index = {}
        self.indexed_docs = len(self.documents)
        self.pagerank = PageRankCalculator()
        self.query_intel = QueryIntelligence()
        self.semantic = SemanticIndex(128)
        for d in list(self.documents.values()):
            self.add_doc_to_runtime(d)
        for f, lst in self.links.items():
            for t, w in lst:
                self.pagerank.add_link(f, t, w)

    def add_link(self, f, t, w):
        self.pagerank.add_link(f, t, w)
        self.links.setdefault(f, []).append((t, w))

    def recalculate_pagerank(self):
        for url, r in self.pagerank.calculate_pagerank().items():
            if url in self.documents:
                self.documents[url]["page_rank"] = r
        self.semantic = SemanticIndex(128)
        for d in self.documents.values():
            self.semantic.index_document(d["id"], d["url"], d["title"], d["content"])

    def literal_search(self, query, page, per_page, case_sensitive):
        page = max(page, 1)
        per_page = min(max(per_page, 1), 1000)
        needle = query if case_sensitive else fold_case(query)
        hits = []
        if query and self.documents:
            for d in self.documents.values():
                c = d["content"] if case_sensitive else fold_case(d["content"])
                t = d["title"] if case_sensitive else fold_case(d["title"])
                n = count(c, needle) + count(t, needle)
                if n == 0:
                    continue
                line = text = None
                for i, ln in enumerate(lines(d["content"]), 1):
                    if needle in (ln if case_sensitive else fold_case(ln)):
                        line, text = i, line_text(ln)
                        break
                snippet = text if text is not None else generate_snippet(d["content"], query, 200)
                hits.append((n, {"url": d["url"], "doc_id": d["id"], "title": d["title"], "snippet": snippet,
                                 "score": float(n), "factors": None, "line": line, "line_text": text}))
        hits.sort(key=lambda h: (-h[0], h[1]["url"].encode("utf-8")))
        total = len(hits)
        start = (page - 1) * per_page
        results = [h[1] for h in hits[start:min(total, page * per_page)]] if start < total else []
        return {"results": results, "total_results": total, "page": page,
                "total_pages": -(-total // per_page), "corrected_query": None}

    def search(self, query, page, per_page, category, now):
        page = max(page, 1)
        per_page = min(max(per_page, 1), 1000)
        plan = self.query_intel.plan(query)
        tokens = tokenize(query)
        n = float(self.indexed_docs)
        sums = {}

        def add(term, weight):
            if term not in self.index:
                return
            post = self.index[term]
            idf = math.log((n + 1.0) / (len(post) + 1.0)) + 1.0
            for url, c in post.items():
                sums[url] = sums.get(url, 0.0) + c * idf * weight

        for term, weight, _ in plan["terms"]:
            add(term, weight)
        if plan["corrected_query"] is not None:
            for t in tokenize(plan["corrected_query"]):
                add(t, 1.0)
        for url, sim in self.semantic.top_k(query, 4 * max(per_page, 25)):
            if sim >= 0.55 and url not in sums:
                sums[url] = 0.0
        cands = []
        bw, rw = BASE_WEIGHTS, RANKER_WEIGHTS
        for url, t in sums.items():
            d = self.documents.get(url)
            if d is None:
                continue
            if category is not None and d["category"] is not None and d["category"] != category:
                continue
            sim = self.semantic.similarity(query, url)
            if not (t > 0 or sim >= 0.55):
                continue
            f, q, s = freshness(d, now), quality(d), boost(d, self.sap_domain_scores)
            title = title_match(query, d["title"])
            phrase = exact_phrase(query, d["title"] + " " + d["content"])
            cov = term_coverage(tokens, d["title"], d["content"])
            auth = domain_authority(url)
            pr5, tc = clamp01(5.0 * d["page_rank"]), clamp01(t)
            base = clamp01(bw[0] * tc + bw[1] * pr5 + bw[2] * f + bw[3] * q + bw[4] * s)
            ranker = clamp01(rw[0] * tc + rw[1] * clamp01(sim) + rw[2] * clamp01(title) + rw[3] * clamp01(phrase)
                             + rw[4] * clamp01(cov) + rw[5] * (0.65 * pr5 + 0.35 * clamp01(auth))
                             + rw[6] * clamp01(q) + rw[7] * min(f, 1.0) + rw[8] * clamp01(s))
            score = clamp01(0.45 * base + 0.55 * ranker)
            cands.append((score, d, [tc, pr5, f, q, s, base]))
        cands.sort(key=lambda c: -c[0])
        total = len(cands)
        start = (page - 1) * per_page
        results = []
        for score, d, factors in (cands[start:min(start + per_page, total)] if start < total else []):
            line, text = best_match_line(d["content"], query)
            results.append({"url": d["url"], "doc_id": d["id"], "title": d["title"],
                            "snippet": generate_snippet(d["content"], query, 200), "score": score,
                            "factors": factors, "line": line, "line_text": text})
        return {"results": results, "total_results": total, "page": page,
                "total_pages": -(-total // per_page), "corrected_query": plan["corrected_query"]}
