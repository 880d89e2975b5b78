"""Reference query intelligence: vocabulary, corrections by a full scan, plans."""
from tokenizer import tokenize, fold_case, is_alphabetic, is_hex_like

SEED_VOCABULARY = [
    ("java", 900), ("vesk", 900), ("search", 900), ("mcp", 850), ("query", 700), ("index", 700),
    ("pagerank", 650), ("ranking", 650), ("crawler", 600), ("crawl", 600), ("distributed", 600),
    ("p2p", 600), ("gossipsub", 550), ("libp2p", 550), ("semantic", 500), ("vector", 500),
    ("embedding", 500), ("spell", 350), ("synonym", 350), ("bm25", 500), ("tantivy", 450),
    ("postgres", 350), ("redis", 350), ("simd", 500), ("quality", 500), ("freshness", 450),
    ("snippet", 450), ("agent", 450), ("swarm", 450), ("wallet", 300), ("ormek", 350),
    ("corvane", 350),
]
SYNONYM_GROUPS = [
    ["p2p", "peer", "peers", "libp2p", "gossipsub"],
    ["search", "query", "find", "lookup", "retrieve"],
    ["index", "catalog", "corpus", "documents"],
    ["crawl", "crawler", "spider", "fetch"],
    ["semantic", "vector", "embedding", "similarity"],
    ["ranking", "rank", "score", "relevance"],
    ["mcp", "tool", "combo", "agent"],
    ["fresh", "freshness", "recent", "recency"],
]
MISSPELLINGS = {
    "qury": "query", "querry": "query", "seach": "search", "searc": "search",
    "serach": "search", "crawlr": "crawler", "cralwer": "crawler", "libpp": "libp2p",
    "lip2p": "libp2p", "gossipsup": "gossipsub", "distribued": "distributed",
    "distirbuted": "distributed",
}
EXACT, CORRECTED, SYNONYM = 0, 1, 2


def levenshtein(a, b):
    prev = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        cur = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1]))
        prev = cur
    return prev[len(b)]


def tier(c):
    return 2 if c >= 300 else 1 if c >= 25 else 0


def push_term(terms, seen, term, weight, kind):
    t = fold_case(term)
    if t in seen:
        return
    seen.add(t)
    terms.append((t, weight, kind))


class QueryIntelligence:
    def __init__(self):
        self.vocabulary = {}
        for w, c in SEED_VOCABULARY:
            self.add_word(w, c)
        self.synonyms = {}
        for group in SYNONYM_GROUPS:
            members = [fold_case(m) for m in group if len(fold_case(m).encode()) >= 2]
            for m in members:
                entry = self.synonyms.setdefault(m, [])
                entry.extend(x for x in members if x != m)
                self.synonyms[m] = sorted(set(entry), key=lambda s: s.encode())
        self.max_edit_distance = 2

    def add_word(self, word, count):
        if len(word.encode()) < 2:
            return
        key = fold_case(word)
        if key not in self.vocabulary and len(self.vocabulary) >= 50000 and count < 100:
            return
        self.vocabulary[key] = (self.vocabulary.get(key, 0) + (count or 1)) & 0xFFFFFFFF

    def observe_document(self, title, content):
        for tok in tokenize(title + " " + content[:40000]):
            b = tok.encode()
            if 2 <= len(b) <= 32 and any(is_alphabetic(c) for c in tok) and not is_hex_like(b):
                self.add_word(tok, 1)

    def correct_word(self, word):
        w = fold_case(word)
        if w in self.vocabulary:
            return w
        if w in MISSPELLINGS:
            return MISSPELLINGS[w]
        wb = w.encode()
        best = None
        for v, c in self.vocabulary.items():
            vb = v.encode()
            if not w or v[0] != w[0] or abs(len(vb) - len(wb)) > self.max_edit_distance:
                continue
            d = levenshtein(wb, vb)
            if d > self.max_edit_distance:
                continue
            key = (-tier(c), d, -c, vb)  # the last key is the fixed order among equals
            if best is None or key < best[0]:
                best = (key, v)
        return None if best is None else best[1]

    def plan(self, query):
        tokens = tokenize(query)
        corrected = [self.correct_word(t) or t for t in tokens]
        cq = " ".join(corrected) if any(c != t for c, t in zip(corrected, tokens)) else None
        terms, seen = [], set()
        for t in tokens:
            push_term(terms, seen, t, 1.0, EXACT)
        for c in corrected:
            if c not in tokens:
                push_term(terms, seen, c, 0.88, CORRECTED)
        for w in tokens + corrected:
            for s in self.synonyms.get(w, [])[:4]:
                push_term(terms, seen, s, 0.62, SYNONYM)
        return {"raw_query": query, "terms": terms, "corrected_query": cq}
