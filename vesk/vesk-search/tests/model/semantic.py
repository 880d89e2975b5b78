"""Reference feature-hashing embeddings and closeness, in 32-bit floats."""
import f32
from tokenizer import tokenize, scalar_prefix

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
TITLE_SHARE = f32.f32(0.7)
CONTENT_SHARE = f32.f32(0.3)


def fnv1a(data):
    h = FNV_OFFSET
    for b in data:
        h ^= b
        h = (h * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


def _sum_sq(v):
    s = 0.0
    for x in v:
        s = f32.add(s, f32.mul(x, x))
    return s


def _unit(v):
    s = _sum_sq(v)
    if s > 0:
        n = f32.sqrt(s)
        v = [f32.div(x, n) for x in v]
    return v


def embed_text(text, dimension):
    d = dimension or 1
    v = [0.0] * d
    for tok in tokenize(text):
        b = tok.encode("utf-8")
        h = fnv1a(b)
        w = f32.add(1.0, f32.div(float(min(len(b), 12)), 12.0))
        if h & 1:
            w = -w
        v[h % d] = f32.add(v[h % d], w)
    return _unit(v)


def closeness(a, b):
    if len(a) != len(b) or not a:
        return 0.0
    dot = na = nb = 0.0
    for x, y in zip(a, b):
        dot = f32.add(dot, f32.mul(x, y))
        na = f32.add(na, f32.mul(x, x))
        nb = f32.add(nb, f32.mul(y, y))
    if na == 0 or nb == 0:
        return 0.0
    cos = f32.div(dot, f32.mul(f32.sqrt(nb), f32.sqrt(na)))
    return f32.mul(f32.add(cos, 1.0), 0.5)


class SemanticIndex:
    def __init__(self, dimension=128):
        self.dimension = dimension
        self.embeddings = {}  # url -> (doc_id, vector), insertion order

    def index_document(self, doc_id, url, title, content):
        t = embed_text(title, self.dimension)
        c = embed_text(scalar_prefix(content, 1200), self.dimension)
        v = [f32.add(f32.mul(TITLE_SHARE, x), f32.mul(CONTENT_SHARE, y)) for x, y in zip(t, c)]
        self.embeddings[url] = (doc_id, _unit(v))

    def similarity(self, query, url):
        if url not in self.embeddings:
            return 0.0
        return closeness(embed_text(query, self.dimension), self.embeddings[url][1])

    def top_k(self, query, k):
        if not self.embeddings:
            return []
        q = embed_text(query, self.dimension)
        pairs = [(url, closeness(q, e[1])) for url, e in self.embeddings.items()]
        pairs.sort(key=lambda p: -p[1])  # stable: insertion order among equals
        return pairs[:k]
