#!/usr/bin/python3
"""Reference tokenizer of the pattern scanner, built on Python's re module.

usage: psdk_ref_tokenizer.py TABLE < jobs

TABLE is a pattern table file (ROW, KWB, KWS records). stdin holds jobs, each
a line "JOB <condition> <length>" followed by <length> raw bytes. For each
job the tool prints the tokens of the text scanned in that condition, one
line "TOK <token> <start> <length>" each, then "END <stop>": <stop> is the
offset of a bare line break that leaves a header-value condition (the tokens
after it belong to the header rules, which this tool does not model), else
the text length. In SUBJECT_PREFILTER a line break ends the pass (the
automaton returns its end token there), so <stop> is its offset.

Conditions: BODY, BODY_PREFILTER, SUBJECT, SUBJECT_PREFILTER, FROM and
HDR_<KIND> for the other header kinds.

Tokenizing: at each position every rule of the condition is tried; the
longest full match wins, the earlier rule on ties; scanning goes on after the
token. A rule anchored with "^" is tried only at the start of the text or
after a token that ended with LF. A row ending in "$" takes the LF (in DATE
and XINFO an optional CR and the LF) into the match, which decides the
longest match, and then gives the LF back.

The rows are translated from the pattern dialect into Python regular
expressions independently of the generator that builds the automaton.
"""

import re
import sys

KINDS = [
    ("BODY", 1101), ("SUBJECT", 422), ("FROM", 108), ("XMIMEOLE", 1),
    ("XMAILER", 14), ("MIMECNTYPE", 2), ("TO", 6), ("XMSHASATTACH", 1),
    ("MIMECNDISPFN", 36), ("MIMECNNAME", 3), ("DATE", 2), ("MIMECNDISP", 2),
    ("CC", 2), ("REPLYTO", 2), ("MIMECNTRENC", 2), ("XMSMAILPR", 1),
    ("USERAGENT", 2), ("XORIGIP", 1), ("PRECEDENCE", 1), ("LISTPOST", 1),
    ("LISTHELP", 2), ("LISTSUBSCR", 1), ("XMAILMANVER", 1), ("XINFO", 1),
    ("DELIVEREDTO", 1), ("XSENDER", 1), ("XHABEASSWE3", 1), ("CNCLASS", 1),
    ("SENDER", 2),
]

# Separator bytes of "\W": TAB LF CR blank and printable ASCII punctuation
# except "-", "[" and "]".
SEP_BYTES = bytes([9, 10, 13, 32]) + bytes(
    c for c in range(0x21, 0x7F) if not (chr(c).isalnum() or chr(c) in "-[]"))


def ranges(bs):
    """Class contents (no brackets) for the bytes bs."""
    bs = sorted(set(bs))
    out, i = [], 0
    while i < len(bs):
        j = i
        while j + 1 < len(bs) and bs[j + 1] == bs[j] + 1:
            j += 1
        out.append("\\x%02x" % bs[i] if i == j else "\\x%02x-\\x%02x" % (bs[i], bs[j]))
        i = j + 1
    return "".join(out)


SEP = ranges(SEP_BYTES)
WORD = ranges(set(range(256)) - set(SEP_BYTES))
SHORT_IN_CLASS = {
    "d": "0-9", "s": "\\t\\n\\r ", "S": ranges(set(range(256)) - {9, 10, 13, 32}),
    "w": WORD, "W": SEP, "b": SEP + "\\-",
}
SHORT = {k: "[" + v + "]" for k, v in SHORT_IN_CLASS.items()}
KNOWN_LETTERS = set("tnrxdsSwWbQE")


def translate(pat):
    """Dialect pattern (str of bytes as latin-1) -> (bol, python regex, eol)."""
    bol = pat.startswith("^")
    if bol:
        pat = pat[1:]
    eol = False
    if pat.endswith("$") and "\\Q" not in pat:
        n = len(pat) - 2
        bs = 0
        while n >= 0 and pat[n] == "\\":
            bs += 1
            n -= 1
        if bs % 2 == 0:
            eol = True
            pat = pat[:-1]
    out = []
    i = 0
    in_class = False
    class_start = False
    while i < len(pat):
        c = pat[i]
        if c == "\\" and i + 1 < len(pat):
            d = pat[i + 1]
            if d == "Q" and not in_class:
                j = pat.find("\\E", i + 2)
                j = len(pat) if j < 0 else j
                out.append("".join("\\x%02x" % ord(x) for x in pat[i + 2:j]))
                i = j + 2
                continue
            if d == "E":
                i += 2
                continue
            if d in SHORT:
                out.append(SHORT_IN_CLASS[d] if in_class else SHORT[d])
                i += 2
                class_start = False
                continue
            if d == "x":
                h = ""
                k = i + 2
                while len(h) < 2 and k < len(pat) and pat[k] in "0123456789abcdefABCDEF":
                    h += pat[k]
                    k += 1
                out.append("\\x%02x" % (int(h, 16) if h else 0))
                i = k
                class_start = False
                continue
            if d in "tnr":
                out.append("\\" + d)
            else:
                out.append("\\x%02x" % ord(d))
            i += 2
            class_start = False
            continue
        if in_class:
            if c == "]" and not class_start:
                in_class = False
                out.append("]")
            elif c == "^" and class_start and out[-1] == "[":
                out.append("^")
                i += 1
                continue
            elif c in "[&~|":
                out.append("\\x%02x" % ord(c))
            else:
                out.append(c if c not in "\\" else "\\\\")
            class_start = False
            i += 1
            continue
        if c == "[":
            in_class = True
            class_start = True
            out.append("[")
            if i + 1 < len(pat) and pat[i + 1] == "^":
                out.append("^")
                i += 2
                continue
            i += 1
            continue
        if c == ".":
            out.append("[^\\n]")
        elif c in "()|?*+{}":
            out.append(c)
        elif c in "^$":
            out.append("\\x%02x" % ord(c))
        else:
            out.append(re.escape(c))
        i += 1
    return bol, "".join(out), eol


class Rule:
    def __init__(self, regex, token, bol=False, give_back=0, stop=False):
        self.src = regex
        self.rx = re.compile(regex.encode("latin-1"))
        self.token = token
        self.bol = bol
        self.give_back = give_back
        self.stop = stop
        try:
            lo, hi = re._parser.parse(regex.encode("latin-1")).getwidth()
            self.maxw = hi
        except Exception:  # pragma: no cover
            self.maxw = 1 << 30
        self.starts = None

    def prepare(self, text):
        look = re.compile(b"(?=(?:" + self.src.encode("latin-1") + b"))")
        self.starts = {m.start() for m in look.finditer(text)}

    def longest(self, text, i):
        if i not in self.starts:
            return 0
        hi = min(len(text), i + self.maxw)
        for e in range(hi, i, -1):
            if self.rx.fullmatch(text, i, e):
                return e - i
        return 0


def hit_type(row):
    if row <= 1101:
        return 0x485A + row
    if row <= 1523:
        return 0x845A + row - 1101
    if row <= 1631:
        return 0x545A + row - 1523
    return 0x3000 + row - 1631


def load(path):
    rows, kwb, kws = [], [], []
    for line in open(path, "rb").read().split(b"\n"):
        s = line.decode("latin-1")
        if s.startswith("ROW "):
            rows.append(s[4:])
        elif s.startswith("KWB "):
            kwb.append(s[5:-1])
        elif s.startswith("KWS "):
            kws.append(s[5:-1])
    by_kind = {}
    n = 0
    for kind, count in KINDS:
        for _ in range(count):
            n += 1
            if n > 1720 or kind == "XSENDER":
                continue
            pat = rows[n - 1].split(":", 1)[1]
            bol, rx, eol = translate(pat)
            tail = ("\\r?\\n" if kind in ("DATE", "XINFO") else "\\n") if eol else ""
            by_kind.setdefault(kind, []).append(
                Rule("(?:" + rx + ")" + tail, hit_type(n) + 0x1000, bol, 1 if eol else 0))
    kw = [Rule("".join("\\x%02x" % ord(c) for c in k), 84059 + i) for i, k in enumerate(kwb + kws)]
    return by_kind, kw[:len(kwb)], kw[len(kwb):]


LB = "\\r?\\n"
FOLD = "\\r?\\n[ \\t]"


def rules_for(cond, by_kind, kwb, kws):
    body_skip = [Rule("[\\x00-\\xff]", None)]
    value = [Rule(LB + LB, 257), Rule(LB, None, stop=True), Rule("[^\\n]|" + FOLD, None)]
    if cond == "BODY":
        return by_kind["BODY"] + body_skip
    if cond == "BODY_PREFILTER":
        return kwb + body_skip
    if cond == "SUBJECT":
        return value + by_kind["SUBJECT"]
    if cond == "FROM":
        return value + by_kind["FROM"]
    if cond == "SUBJECT_PREFILTER":
        return [Rule(LB + LB + "|" + LB, None, stop=True), Rule("[^\\n]|" + FOLD, None)] + kws
    kind = cond[4:]
    return value[:2] + by_kind[kind] + [Rule("[^\\n]|" + FOLD, None)]


def tokenize(text, rules):
    for r in rules:
        r.prepare(text)
    out = []
    i, bol = 0, True
    while i < len(text):
        best, best_len = None, 0
        for r in rules:
            if r.bol and not bol:
                continue
            n = r.longest(text, i)
            if n > best_len:
                best, best_len = r, n
        if best is None:
            raise SystemExit("no rule covers offset %d" % i)
        if best.stop:
            return out, i
        n = best_len - best.give_back
        if best.token is not None:
            out.append((best.token, i, n))
        bol = best.give_back == 0 and text[i + n - 1] == 10
        i += n
    return out, len(text)


def main():
    by_kind, kwb, kws = load(sys.argv[1])
    data = sys.stdin.buffer.read()
    pos = 0
    w = sys.stdout.write
    while pos < len(data):
        nl = data.index(b"\n", pos)
        _, cond, length = data[pos:nl].decode().split()
        text = data[nl + 1:nl + 1 + int(length)]
        pos = nl + 1 + int(length)
        toks, stop = tokenize(text, rules_for(cond, by_kind, kwb, kws))
        for t, s, n in toks:
            w("TOK %d %d %d\n" % (t, s, n))
        w("END %d\n" % stop)


if __name__ == "__main__":
    main()
