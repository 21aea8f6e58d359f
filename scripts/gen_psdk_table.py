#!/usr/bin/env python3
"""Writes a synthetic pattern table for the pattern scanner.

usage: gen_psdk_table.py OUT [--seed S] [--kind spam|dialect]

The pattern scanner's table is data supplied with the library. This script
writes a stand-in with the real layout: 1,721 rows in the fixed kind order and
per-kind counts, patterns of 3 to 896 bytes (about 29 on average) in the
scanner's pattern dialect, the body keyword list (476) and the subject keyword
list (240) with 126 keywords in both, and the keyword-to-bit table of the
pre-filter bit mask.

--kind spam (default) draws the rows from a grammar of spam phrases that uses
every feature of the dialect: literal bytes, escapes, "\\x" bytes, ".", byte
classes with ranges, complements and shorthands, "\\d \\s \\S \\w \\W \\b",
groups, alternation, greedy and lazy repetition, counted repetition, "\\Q..\\E",
"^" and "$".

--kind dialect writes a table for the dialect tests: hand-written edge rows
first (their row numbers are fixed, see EDGE_BODY_ROWS), then rows drawn from
a random grammar over a small alphabet, so that matches overlap and tie often.

File format (bytes; one record per line, LF-terminated):
    # comment
    ROW <row text>          one table row "KIND:pattern", in table order
    KWB "<keyword>"         a body keyword, in keyword order
    KWS "<keyword>"         a subject keyword, in keyword order
    BITS <n> <byte>:<mask> ...
                            the (byte index, mask) pairs that keyword number n
                            sets in the 73-byte pre-filter bit mask (hex mask)

The output is a pure function of the arguments.
"""

import argparse
import random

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
BODY_KEYWORDS = 476
SUBJECT_KEYWORDS = 240
SHARED_KEYWORDS = 126
BITMASK_BYTES = 73

SPAM = """free money cash prize winner lottery claim reward bonus jackpot offer deal
discount cheap lowest price viagra cialis pills pharmacy casino loan credit
mortgage refinance debt income earn investment profit guaranteed urgent limited
exclusive unsubscribe click here now million dollars transfer inheritance
beneficiary bank account password verify suspended replica watches weight loss
diet dating gift card voucher coupon sale order today act fast risk approval
opportunity secret miracle cure herbal bargain clearance promo instant access
wealth rich millionaire stock alert hot tip crypto bitcoin wallet refund tax
rebate invoice overdue payment confirm identity security update login expire
congratulations selected special promotion trial subscription cancel anytime
satisfaction amazing incredible unbelievable lifetime membership""".split()
NAMES = "Alice Bob Carol Dave Erin Frank Grace Helen Ivan Judy Karl Lena".split()
TLDS = "ru cn top xyz click loan biz info".split()


def quote_lit(s):
    """Escapes the dialect's special bytes in a literal."""
    out = []
    for ch in s:
        if ch in ".^$|()[]{}*+?\\":
            out.append("\\" + ch)
        else:
            out.append(ch)
    return "".join(out)


class SpamGrammar:
    """Spam-phrase rows that between them use every dialect feature."""

    def __init__(self, rng):
        self.r = rng

    def w(self):
        return self.r.choice(SPAM)

    def word_variant(self):
        w = self.w()
        r = self.r.random()
        if r < 0.3:
            # obfuscated letters: a class per letter
            subs = {"i": "[i1!|]", "o": "[o0]", "e": "[e3]", "a": "[a@4]", "s": "[s$5]"}
            return "".join(subs.get(c, c) if self.r.random() < 0.5 else c for c in w)
        if r < 0.4:
            i = self.r.randrange(len(w))
            return w[:i + 1] + "+" + w[i + 1:]
        if r < 0.45:
            i = self.r.randrange(len(w))
            return w[:i + 1] + "{1,3}" + w[i + 1:]
        return w

    def sep(self):
        return self.r.choice([" ", " ", " ", "\\s+", "\\s?", "\\W?", "[ .-]?", "\\W", " ?", "[-_ ]",
                              "\\s{1,2}", "[^a-z0-9]?", "  ?"])

    def phrase(self, n=None):
        n = n or self.r.randint(1, 3)
        parts = [self.word_variant() for _ in range(n)]
        out = parts[0]
        for p in parts[1:]:
            out += self.sep() + p
        return out

    def body_row(self):
        r = self.r.random()
        if r < 0.22:
            return self.phrase()
        if r < 0.34:
            return "\\b" + self.phrase() + "\\b"
        if r < 0.42:
            alts = sorted({self.w() for _ in range(self.r.randint(2, 5))})
            grp = "(?:" if self.r.random() < 0.6 else "("
            return self.phrase(1) + self.sep() + grp + "|".join(alts) + ")"
        if r < 0.48:
            cur = self.r.choice(["\\$", "USD ?", "EUR ?", "\\xE2\\x82\\xAC", "\u00a3".encode("utf-8").decode("latin-1")])
            return cur + "\\d+(?:[.,]\\d\\d)?" + self.r.choice(["", "\\s*" + self.w(), " ?(?:off|only)"])
        if r < 0.54:
            return ("(?:https?\\://)?(?:www\\.)?[a-z0-9-]+\\." + self.r.choice(
                ["(?:" + "|".join(self.r.sample(TLDS, 3)) + ")", self.r.choice(TLDS)])
                + self.r.choice(["", "/[\\w/]*", "\\b"]))
        if r < 0.58:
            return "^" + self.r.choice(["Dear ", "Hello ", "Attn: ", "ATTENTION\\:"]) + self.r.choice(
                ["(?:friend|customer|winner|beneficiary)", "[A-Z][a-z]+", self.w()])
        if r < 0.62:
            return self.phrase() + self.r.choice(["$", "[.!]$", "\\s*$"])
        if r < 0.65:
            return "\\Q" + self.r.choice(["$$$", "!!!", "(100%)", "[free]", "***", "+++", "*free*"]) + "\\E" + self.r.choice(["", " ?" + self.w()])
        if r < 0.66:
            return self.w() + self.r.choice([".{1,3}?", ".*?", ".{0,2}", ".+?"]) + self.w()
        if r < 0.68:
            return self.phrase(2)
        if r < 0.72:
            return self.r.choice(["\\d{3}[-. ]\\d{3}[-. ]\\d{4}", "\\(\\d{3}\\) ?\\d{3}-\\d{4}",
                                  "\\d{1,3}%\\s*(?:off|discount)", "\\d{2,}\\s*(?:pills|tablets|mg)",
                                  "[0-9]{4}[ -]?[0-9]{4}[ -]?[0-9]{4}"])
        if r < 0.76:
            return "[\\w.+-]+\\@[a-z0-9-]+\\." + self.r.choice(TLDS) + "\\b"
        if r < 0.79:
            return self.w().upper() + self.r.choice(["!{2,}", "\\!+", " NOW\\b", "\\t+\\S"])
        if r < 0.82:
            return self.phrase(1) + self.r.choice(["\\r?\\n" + self.w(), "\\n\\n", "\\r\\n\\s"])
        if r < 0.85:
            return "\\x" + "%02X" % ord(self.w()[0].upper()) + quote_lit(self.w()[1:]) + "\\W"
        if r < 0.88:
            return "[^a-z \\n]{2}" + self.phrase(1) + "[\\d.]"
        if r < 0.91:
            return self.phrase(1) + "(?:\\s|[ .])" + "\\S{2}" + self.r.choice(["", "\\w"])
        if r < 0.94:
            return "<a href=\"?https?://[^\"> ]+\"?>" + self.r.choice(["\\s*" + self.w(), "[^<]{0,3}" + self.w()])
        if r < 0.97:
            return "(?:" + self.phrase(1) + "|" + self.phrase(1) + ")" + self.r.choice(["*", "?", "+"]) + self.w()
        return quote_lit(self.r.choice(["(c)", "[x]", "a+b", "1.5", "what?", "{free}"])) + self.w()

    def subject_row(self):
        r = self.r.random()
        if r < 0.35:
            return self.phrase()
        if r < 0.5:
            return "^(?:re|fw|fwd|RE|FW|Fwd)\\:\\s*" + self.phrase(1)
        if r < 0.6:
            return "\\b" + self.phrase() + "\\b"
        if r < 0.65:
            return self.phrase(1) + "$"
        if r < 0.75:
            return self.w().upper() + self.r.choice(["!+", "\\W{2}", "[!?]{2,}"])
        if r < 0.85:
            return self.r.choice(["\\$\\d+", "\\d+%", "#\\d{4,}", "\\[[A-Z]+\\]"]) + "\\s*" + self.w()
        return "=\\?[\\w-]+\\?[BQbq]\\?" + self.r.choice(["[A-Za-z0-9+/=]{8,}", "[^?]+" + self.w()])

    def from_row(self):
        r = self.r.random()
        if r < 0.3:
            return "\"?" + self.r.choice(NAMES) + " " + self.r.choice(["Lottery", "Bank", "Support", "Pharmacy", "Admin"]) + "\"?"
        if r < 0.6:
            return "\\@[a-z0-9.-]+\\." + self.r.choice(TLDS) + ">?"
        if r < 0.8:
            return "^\\s*\"?" + self.w() + "\\s*" + self.w()
        return "[a-z]+\\d{3,}\\@" + self.r.choice(["gmail", "yahoo", "mail"]) + "\\." + self.r.choice(["com", "ru"])


HEADER_ROWS = {
    "XMIMEOLE": ["Produced By Microsoft MimeOLE V\\d+\\.\\d+\\.\\d+\\.\\d+"],
    "XMAILER": ["The Bat!", "Microsoft Outlook Express 6\\.00\\.\\d+", "\\bmass\\s*mailer\\b",
                "Dark Mailer", "(?:Send|Bulk)(?:Safe|Mail) ?\\d", "^X\\d+", "[A-Z]{8,}\\s*\\d",
                "PHP/\\d\\.\\d", "AOL \\d", "Foxmail \\d", "\\QMailer (c)\\E", "eGroups Message Poster",
                "Advanced Mass Sender", "MIME-tools \\d\\.\\d+"],
    "MIMECNTYPE": ["text/html", "application/(?:x-)?zip"],
    "TO": ["undisclosed[- ]recipients", "\\bfriend\\@", "\\<\\>", "^\\s", "recipient list not shown", "(?:[\\w.-]+\\@[\\w.-]+,\\s*){5,}"],
    "XMSHASATTACH": ["yes"],
    "MIMECNDISPFN": ["\\." + e + "\\b" for e in
                     ["exe", "scr", "pif", "bat", "com", "cmd", "vbs", "js", "jar", "zip", "rar",
                      "7z", "lnk", "hta", "cpl", "msi", "reg", "wsf", "docm", "xlsm", "iso", "img",
                      "ace", "arj", "cab", "gz", "tgz", "uue", "xxe", "z", "lzh", "chm", "ps1", "vbe",
                      "jse"]] + ["invoice\\d*\\.(?:pdf|doc)\\.exe"],
    "MIMECNNAME": ["\\.exe\\b", "\\.scr\\b", "photo\\d+\\.(?:jpg|gif)\\.\\w+"],
    "DATE": ["[+-]\\d{4}$", "\\d{4} \\(GMT\\)$"],
    "MIMECNDISP": ["attachment;\\s*filename=\"?\\w+\\.exe", "inline;\\s*filename=\\S+\\.scr"],
    "CC": ["undisclosed", "(?:[\\w.-]+\\@[\\w.-]+,\\s*){8,}"],
    "REPLYTO": ["\\@(?:yahoo|hotmail)\\.", "lottery"],
    "MIMECNTRENC": ["base64\\s+base64", "7bit\\W"],
    "XMSMAILPR": ["High"],
    "USERAGENT": ["Mozilla/4\\.0 \\(compatible", "\\bbulk\\b"],
    "XORIGIP": ["\\[?\\d+\\.\\d+\\.\\d+\\.\\d+\\]?"],
    "PRECEDENCE": ["bulk"],
    "LISTPOST": ["\\bNO"],
    "LISTHELP": ["mailto:\\S+\\?subject=help", "<https?://"],
    "LISTSUBSCR": ["mailto:\\S+\\?subject=subscribe"],
    "XMAILMANVER": ["2\\.\\d\\.\\d+"],
    "XINFO": ["\\S+ \\d+$"],
    "DELIVEREDTO": ["mailing list \\S+"],
    "XSENDER": ["\\S+\\@\\S+"],
    "XHABEASSWE3": ["like Habeas SWE"],
    "CNCLASS": ["urn:content-classes:message"],
    "SENDER": ["\\bowner-\\S+", "bounce-\\d+"],
}


def keyword_lists(rng):
    """Prefix-free body and subject keyword lists with SHARED_KEYWORDS in both."""
    cands = set()
    for w in SPAM:
        cands.add(w)
        cands.add(w.capitalize())
        cands.add(w.upper())
    while len(cands) < 3000:
        a, b = rng.choice(SPAM), rng.choice(SPAM)
        j = rng.choice([" ", " ", "-", "'s ", " a "])
        s = (a + j + b)[:23]
        if rng.random() < 0.3:
            s = s.capitalize()
        if len(s) >= 3 and s[-1] != " ":
            cands.add(s)
    cands = sorted(cands)
    rng.shuffle(cands)

    def prefix_free_add(lst, s):
        for t in lst:
            if t.startswith(s) or s.startswith(t):
                return False
        lst.append(s)
        return True

    shared, body, subj = [], [], []
    it = iter(cands)
    while len(shared) < SHARED_KEYWORDS:
        prefix_free_add(shared, next(it))
    body = list(shared)
    while len(body) < BODY_KEYWORDS:
        prefix_free_add(body, next(it))
    subj = list(shared)
    # subject-only keywords must not clash with any body keyword either, so
    # the shared count stays exact
    while len(subj) < SUBJECT_KEYWORDS:
        s = next(it)
        if s in body:
            continue
        if any(t.startswith(s) or s.startswith(t) for t in subj):
            continue
        subj.append(s)
    rng.shuffle(body)
    rng.shuffle(subj)
    return body, subj


# The (byte, mask) pairs of some keyword numbers are fixed by the bit mask's
# layout; the rest are drawn.
FIXED_BITS = {
    0: [(57, 0x10)],
    4: [(56, 0x80), (57, 0x01)],
    164: [(26, 0x08), (26, 0x02), (28, 0x10), (40, 0x08), (45, 0x80), (51, 0x03)],
    348: [(6, 0x10), (26, 0x04)],
    475: [(0, 0x02)],
    476: [(72, 0x04)],
    715: [(57, 0x20)],
}
UNTOUCHED_BYTES = {3, 4, 5, 14, 15, 16, 30, 31}   # 73 - 65 bytes are never set
SINGLE_PAIR_CODES = 497
LARGEST_CODE = 200                                # the one keyword with 32 pairs


def keyword_bits(rng):
    n_total = BODY_KEYWORDS + SUBJECT_KEYWORDS
    body_bytes = [b for b in range(0, 58) if b not in UNTOUCHED_BYTES]
    subj_bytes = [b for b in range(57, 73) if b not in UNTOUCHED_BYTES]
    bits = {}
    singles = sum(1 for v in FIXED_BITS.values() if len(v) == 1)
    free = [n for n in range(n_total) if n not in FIXED_BITS and n != LARGEST_CODE]
    rng.shuffle(free)
    single_set = set(free[:SINGLE_PAIR_CODES - singles])
    for n in range(n_total):
        pool = body_bytes if n < BODY_KEYWORDS else subj_bytes
        if n in FIXED_BITS:
            bits[n] = FIXED_BITS[n]
        elif n == LARGEST_CODE:
            bits[n] = [(pool[i % len(pool)], 1 << (i % 8)) for i in range(32)]
        elif n in single_set:
            bits[n] = [(rng.choice(pool), 1 << rng.randrange(8))]
        else:
            bits[n] = [(rng.choice(pool), 1 << rng.randrange(8)) for _ in range(rng.randint(2, 5))]
    # every byte of the pools is touched by some code
    touched = {b for v in bits.values() for b, _ in v}
    missing = [b for b in body_bytes + subj_bytes if b not in touched]
    multi = [n for n in range(n_total) if len(bits[n]) > 1 and n not in FIXED_BITS and n != LARGEST_CODE]
    for b in missing:
        n = next(m for m in multi if (b <= 57) == (m < BODY_KEYWORDS) or b == 57)
        bits[n] = bits[n] + [(b, 0x40)]
        multi.remove(n)
    return bits


def spam_rows(rng):
    g = SpamGrammar(rng)
    rows = []
    for kind, count in KINDS:
        seen = set()
        if kind in ("BODY", "SUBJECT", "FROM"):
            make = {"BODY": g.body_row, "SUBJECT": g.subject_row, "FROM": g.from_row}[kind]
            pats = []
            if kind == "BODY":
                # the shortest and the longest pattern the table allows
                pats.append("won")
                alts = []
                while len("(?:" + "|".join(alts) + ")") < 880:
                    alts.append(g.w() + " " + g.w())
                long = "(?:" + "|".join(alts) + ")"
                long = long[:long.rfind("|")] + ")"
                long += "x" * (896 - len(long))
                pats.append(long)
            while len(pats) < count:
                p = make()
                if p not in seen and 3 <= len(p) <= 896:
                    seen.add(p)
                    pats.append(p)
        else:
            pats = HEADER_ROWS[kind]
        assert len(pats) == count, (kind, len(pats))
        rows.extend(kind + ":" + p for p in pats)
    return rows


# Dialect-test rows at fixed places of the BODY kind (row numbers 1..).
EDGE_BODY_ROWS = [
    "cash\\b",               # 1  word then one boundary byte
    "\\bprize",              # 2  boundary byte then word
    "\\bwin\\b",             # 3  boundary on both sides
    "\\Wsep\\W",             # 4  separator set
    "[q\\d]z",               # 5  class of a letter and a digit
    "[ .]dot",               # 6  class of a blank and a dot
    "^start",                # 7  start of line
    "eol$",                  # 8  next byte LF, not part of the match
    "abcd",                  # 9  shorter rule, earlier
    "abcdef",                # 10 longer rule, later: wins
    "tie[0-9]",              # 11 same length as 12: earlier wins
    "tie\\d",                # 12
    "a.c",                   # 13 dot, not LF
    "\\Q[x]+\\E!",           # 14 quoted bytes
    "lazy.*?end",            # 15 lazy means greedy
    "\\x41\\x42\\t",         # 16 hex and TAB escapes
    "col:on",                # 17 a colon inside the pattern
    "n\\w{2}k",              # 18 \w takes hyphen, bracket, high bytes
    "z\\Sz",                 # 19 \S
    "v(?:ab|cd){2,3}v",      # 20 counted group
    "nul.x",                 # 21 NUL is matched by "."
    "\\.\\@\\$\\(",          # 22 escaped specials
    "[^a]yy",                # 23 complement includes LF
    "a{2}b{1,}c{1,2}d",      # 24 counted repetition forms
    "(ho|hum)+!",            # 25 capturing group, plus
    "x\\r\\ny",              # 26 CR LF escapes
    "lf\\n\\^",              # 27 escaped caret
    "\\xe9t\\xe9",           # 28 high bytes by escape
]
EDGE_SUBJECT_ROWS = ["subj$", "\\bhot\\b", "fold\\s+x", "^lead"]
EDGE_SENDER_ROWS = ["snd1", "snd2"]
EDGE_DATE_ROWS = ["zone$", "[+-]\\d{4}"]


class DialectGrammar:
    """Random rows over a small alphabet, so that matches meet and overlap."""
    ATOMS = ["a", "b", "c", "-", "_", " ", "\\.", "\\n", "\\[", "1", "2", "\\d", "\\w", "\\W",
             "\\s", "\\S", "\\b", ".", "[ab]", "[^a\\n]", "[a-c]", "[\\d_]", "[ .]", "\\x61",
             "\\Qa.\\E"]

    def __init__(self, rng):
        self.r = rng

    def atom(self, depth=0):
        r = self.r.random()
        if depth < 2 and r < 0.12:
            n = self.r.randint(1, 3)
            alts = [self.seq(depth + 1, self.r.randint(1, 2)) for _ in range(n)]
            return self.r.choice(["(", "(?:"]) + "|".join(alts) + ")"
        a = self.r.choice(self.ATOMS)
        if a.startswith("\\Q"):
            return a
        q = self.r.random()
        if q < 0.1:
            return a + "?"
        if q < 0.15 and a not in (".", "\\S", "\\w", "[^a\\n]"):
            return a + self.r.choice(["+", "+?"])
        if q < 0.18 and a not in (".", "\\S", "\\w", "[^a\\n]"):
            return a + self.r.choice(["*", "*?"])
        if q < 0.25:
            lo = self.r.randint(0, 2)
            return a + self.r.choice(["{%d}" % (lo + 1), "{%d,}" % lo, "{%d,%d}" % (lo, lo + 2)])
        return a

    def seq(self, depth, n):
        return "".join(self.atom(depth) for _ in range(n))

    def row(self):
        p = ""
        while len(p) < 3:
            # The first atom is a byte the edge-case texts never hold (so the
            # random rows leave the edge rows alone) and is not optional (so no
            # row matches the empty text).
            first = self.r.choice(["~", "%", "#", "\\#", "\\x25", "[~%]", "[#~]{1,2}"])
            p = first + self.seq(0, self.r.randint(1, 3))
            if self.r.random() < 0.08:
                p = "^" + p
            elif self.r.random() < 0.08:
                p = p + "$"
        return p


def dialect_rows(rng):
    g = DialectGrammar(rng)
    rows = []
    filler = 0
    for kind, count in KINDS:
        fixed = {"BODY": EDGE_BODY_ROWS, "SUBJECT": EDGE_SUBJECT_ROWS, "DATE": EDGE_DATE_ROWS,
                 "SENDER": EDGE_SENDER_ROWS}.get(kind, [])
        pats = list(fixed)
        random_count = {"BODY": 220, "SUBJECT": 60, "FROM": 30}.get(kind, count - len(pats))
        while len(pats) < len(fixed) + random_count and len(pats) < count:
            pats.append(g.row())
        while len(pats) < count:
            # rows that never match the test texts keep the counts exact
            filler += 1
            pats.append("QZ%05dQ" % filler)
        rows.extend(kind + ":" + p for p in pats)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=20261217)
    ap.add_argument("--kind", choices=["spam", "dialect"], default="spam")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    rows = spam_rows(rng) if a.kind == "spam" else dialect_rows(rng)
    body, subj = keyword_lists(rng)
    bits = keyword_bits(rng)
    lines = ["# Pattern table of the pattern scanner (synthetic, written by "
             "scripts/gen_psdk_table.py --kind %s --seed %d)." % (a.kind, a.seed)]
    lines += ["ROW " + r for r in rows]
    lines += ['KWB "%s"' % k for k in body]
    lines += ['KWS "%s"' % k for k in subj]
    for n in sorted(bits):
        lines.append("BITS %d %s" % (n, " ".join("%d:%02x" % bm for bm in bits[n])))
    with open(a.out, "wb") as f:
        f.write(("\n".join(lines) + "\n").encode("latin-1"))


if __name__ == "__main__":
    main()
