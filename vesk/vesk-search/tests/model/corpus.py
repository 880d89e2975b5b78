"""Fixture corpora: one record per line, fields separated by tabs, with \\n, \\t and \\\\
escaped. Records: doc<TAB>id<TAB>url<TAB>title<TAB>content, link<TAB>from<TAB>to<TAB>weight,
query<TAB>text. Lines starting with # are comments."""


def _unescape(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == "\\" and i + 1 < len(s):
            out.append({"n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(s[i + 1], s[i + 1]))
            i += 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


def load(path):
    docs, links, queries = [], [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = [_unescape(x) for x in line.split("\t")]
            if fields[0] == "doc":
                docs.append({"id": fields[1], "url": fields[2], "title": fields[3], "content": fields[4]})
            elif fields[0] == "link":
                links.append((fields[1], fields[2], float(fields[3])))
            elif fields[0] == "query":
                queries.append(fields[1])
            else:
                raise ValueError("unknown record " + fields[0])
    return docs, links, queries
