"""Reference tokenizer and text helpers. Python's str.lower is the full Unicode mapping
with the final sigma rule; alphabetic is approximated by the letter categories and Nl,
which agrees with the Unicode Alphabetic property on the ASCII and Latin fixtures."""
import unicodedata

_ALPHA = {"Lu", "Ll", "Lt", "Lm", "Lo", "Nl"}
_NUMERIC = {"Nd", "Nl", "No"}


def is_alphabetic(ch):
    return unicodedata.category(ch) in _ALPHA


def is_numeric(ch):
    return unicodedata.category(ch) in _NUMERIC


def fold_case(text):
    return text.lower()


def is_hex_like(term_bytes):
    if len(term_bytes) < 12:
        return False
    hexd = sum(1 for b in term_bytes if chr(b) in "0123456789abcdefABCDEF")
    return hexd * 100 // len(term_bytes) >= 81


def tokenize(text):
    out = []
    piece = []

    def flush():
        if not piece:
            return
        s = "".join(piece)
        b = s.encode("utf-8")
        if 2 <= len(b) <= 64 and any(is_alphabetic(c) for c in s) and not is_hex_like(b):
            out.append(s)
        piece.clear()

    for ch in fold_case(text):
        if is_alphabetic(ch) or is_numeric(ch):
            piece.append(ch)
        else:
            flush()
    flush()
    return out


def scalar_prefix(text, n):
    return text[:n]
