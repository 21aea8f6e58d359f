#!/usr/bin/env python3
"""Compiles a pattern-scanner table into the pattern automaton's flex source.

usage: gen_psdk_lexer.py TABLE TEMPLATE OUT_L OUT_CPP [--name N] [--prefix P]
       gen_psdk_lexer.py --patch-scanner FLEX_CPP OUT_CPP

TABLE is a pattern table in the format written by gen_psdk_table.py (ROW,
KWB, KWS and BITS records). TEMPLATE is the flex source with the fixed
message-structure rules (qelsdk/psdk/psdk_lexer.l.in); the generator puts one
flex rule per compiled row and keyword where the template says
"@PATTERN_RULES@" and fills in the names. OUT_CPP receives the table as C++
data: the row texts, the keywords and the keyword-to-bit table.

The table is checked before anything is written: the kinds, their order and
counts, pattern lengths, keyword counts, bytes and prefixes. A table that
breaks the layout stops the build with a message naming the record.

Translation of the pattern dialect into flex. Every byte set is written out
as an explicit class of hexadecimal bytes, so no flex shorthand and no flex
quoting rule decides what a row means:
    plain byte, "\\<punct>", "\\t", "\\n", "\\r", "\\xHH"    that byte
    "."                         any byte but LF
    "\\d" "\\s" "\\S" "\\w" "\\W"    the byte sets of the dialect
    "\\b"                        one byte of the separator set or "-"
    [..], [^..]                 byte class (complement over all 256 bytes)
    ( ), (?: ), |               groups and alternation
    ? * + {n} {n,} {n,m}        repetition; a lazy "?" after it is dropped
    \\Q..\\E                      quoted bytes
    "^" first                   flex beginning-of-line anchor
    "$" last                    an LF (or, in DATE and XINFO, an optional CR
                                and an LF) taken into the match; the action
                                gives the LF back

--patch-scanner adds the failed-state memo hooks of the template to the
scanner flex wrote (the matching loop and the back-up case), the
trivial-byte skip at the start of each scan and the restart after a match of
a rule whose action is empty, renumbers the DFA states (accepting states
last, tested by number) and writes the trivial-byte and empty-action tables
(see tune_tables); a flex whose output does not have the expected form stops
the build.
"""

import argparse
import collections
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
ROW_COUNT = 1721
TYPED_ROWS = 1720          # the hit-type space ends at this row
BODY_KEYWORDS = 476
SUBJECT_KEYWORDS = 240
KEYWORD_TOKEN_BASE = 84059
HIT_TOKEN_OFFSET = 0x1000
BITMASK_BYTES = 73
# Kinds whose header opens no condition: their rows are compiled nowhere.
UNSCANNED_KINDS = {"XSENDER"}
# Kinds whose final "$" takes an optional CR before the LF into the match.
CR_DOLLAR_KINDS = {"DATE", "XINFO"}


class TableError(Exception):
    pass


# ---------------------------------------------------------------- byte sets

ALL = frozenset(range(256))
SEP = frozenset([9, 10, 13, 32] + [c for c in range(0x21, 0x7F)
                                   if not chr(c).isalnum() and chr(c) not in "-[]"])
BOUND = SEP | {ord("-")}
WORD = ALL - SEP
SPACE = frozenset([9, 10, 13, 32])
DIGIT = frozenset(range(0x30, 0x3A))
DOT = ALL - {10}
SHORTHAND = {"d": DIGIT, "s": SPACE, "S": ALL - SPACE, "w": WORD, "W": SEP, "b": BOUND}
SIMPLE_ESC = {"t": 9, "n": 10, "r": 13}
HEX = "0123456789abcdefABCDEF"


def flex_set(s):
    """An explicit flex class for the byte set s."""
    assert s
    out, bs, i = [], sorted(s), 0
    while i < len(bs):
        j = i
        while j + 1 < len(bs) and bs[j + 1] == bs[j] + 1:
            j += 1
        out.append("\\x%02x" % bs[i] if i == j else "\\x%02x-\\x%02x" % (bs[i], bs[j]))
        i = j + 1
    return "[" + "".join(out) + "]"


# ---------------------------------------------------------------- parser

class Parser:
    """Parses one pattern of the dialect into flex syntax."""

    def __init__(self, pat, where):
        self.p = pat
        self.i = 0
        self.where = where

    def fail(self, msg):
        raise TableError("%s: %s at byte %d" % (self.where, msg, self.i))

    def peek(self):
        return self.p[self.i] if self.i < len(self.p) else None

    def escape_byte(self):
        """After a backslash: returns a byte set (shorthand or one byte)."""
        if self.i >= len(self.p):
            self.fail("pattern ends in a backslash")
        c = chr(self.p[self.i])
        self.i += 1
        if c in SHORTHAND:
            return SHORTHAND[c]
        if c in SIMPLE_ESC:
            return frozenset([SIMPLE_ESC[c]])
        if c == "x":
            h = ""
            while len(h) < 2 and self.i < len(self.p) and chr(self.p[self.i]) in HEX:
                h += chr(self.p[self.i])
                self.i += 1
            return frozenset([int(h, 16) if h else 0])
        return frozenset([ord(c)])

    def klass(self):
        neg = False
        if self.peek() == ord("^"):
            neg = True
            self.i += 1
        s = set()
        first = True
        while True:
            c = self.peek()
            if c is None:
                self.fail("unterminated class")
            if c == ord("]") and not first:
                self.i += 1
                break
            first = False
            lo = self.class_item()
            if (self.peek() == ord("-") and self.i + 1 < len(self.p)
                    and self.p[self.i + 1] != ord("]") and len(lo) == 1):
                save = self.i
                self.i += 1
                hi = self.class_item()
                if len(hi) == 1 and min(hi) >= min(lo):
                    s |= set(range(min(lo), min(hi) + 1))
                    continue
                if len(hi) == 1:
                    self.fail("reversed class range")
                self.i = save
            s |= lo
        if neg:
            s = ALL - s
        if not s:
            self.fail("empty class")
        return frozenset(s)

    def class_item(self):
        c = self.p[self.i]
        self.i += 1
        if c == ord("\\"):
            return self.escape_byte()
        return frozenset([c])

    def atom(self):
        """One atom: (flex text, syntax tree), or None for an empty quote."""
        c = self.peek()
        if c == ord("("):
            self.i += 1
            if self.p[self.i:self.i + 2] == b"?:":
                self.i += 2
            elif self.peek() == ord("?"):
                self.fail("unsupported group form")
            inner, tree = self.alt()
            if self.peek() != ord(")"):
                self.fail("unbalanced parenthesis")
            self.i += 1
            return "(" + inner + ")", tree
        if c == ord("["):
            self.i += 1
            s = self.klass()
            return flex_set(s), ("set", s)
        if c == ord("."):
            self.i += 1
            return flex_set(DOT), ("set", DOT)
        if c == ord("\\"):
            self.i += 1
            if self.peek() == ord("Q"):
                self.i += 1
                end = self.p.find(b"\\E", self.i)
                end = len(self.p) if end < 0 else end
                lit = self.p[self.i:end]
                self.i = min(len(self.p), end + 2)
                if not lit:
                    return None
                return ("(" + "".join(flex_set({b}) for b in lit) + ")",
                        ("cat", [("set", frozenset([b])) for b in lit]))
            if self.peek() == ord("E"):
                self.i += 1
                return None
            s = self.escape_byte()
            return flex_set(s), ("set", s)
        if c in (ord("*"), ord("+"), ord("?")):
            self.fail("repetition of nothing")
        self.i += 1
        return flex_set({c}), ("set", frozenset([c]))

    def counted(self):
        """A {n}, {n,} or {n,m} at self.i, or None (then "{" is a plain byte)."""
        j = self.p.find(b"}", self.i)
        if j < 0:
            return None
        body = self.p[self.i + 1:j].decode("latin-1")
        parts = body.split(",")
        if len(parts) > 2 or not parts[0].isdigit() or (len(parts) == 2 and parts[1] and not parts[1].isdigit()):
            return None
        lo = int(parts[0])
        hi = None if len(parts) == 2 and not parts[1] else int(parts[-1])
        if hi is not None and hi < lo:
            self.fail("counted repetition out of order")
        if lo > 1000 or (hi or 0) > 1000:
            self.fail("counted repetition above 1000")
        self.i = j + 1
        return lo, hi

    def quantified(self):
        a = self.atom()
        while True:
            c = self.peek()
            if c in (ord("?"), ord("*"), ord("+")):
                self.i += 1
                q = chr(c)
                lo, hi = {"?": (0, 1), "*": (0, None), "+": (1, None)}[q]
            elif c == ord("{"):
                r = self.counted()
                if r is None:
                    return a
                lo, hi = r
                if hi == 0:
                    a, q = None, ""
                else:
                    q = "{%d}" % lo if hi == lo else ("{%d,}" % lo if hi is None else "{%d,%d}" % (lo, hi))
                    if lo == 0 and hi is None:
                        q = "*"   # flex refuses "{0,}"
            else:
                return a
            # lazy and possessive marks mean nothing under longest match
            if self.peek() in (ord("?"), ord("+")):
                self.i += 1
            if a is not None and q:
                a = "(" + a[0] + ")" + q, ("rep", a[1], lo, hi)
            if a is None and c != ord("{"):
                self.fail("repetition of nothing")

    def seq(self):
        out, trees = [], []
        while self.peek() is not None and self.peek() not in (ord("|"), ord(")")):
            if self.peek() == ord("$") and self.i == self.end_anchor:
                break
            a = self.quantified()
            if a is not None:
                out.append(a[0])
                trees.append(a[1])
        return "".join(out), ("cat", trees)

    def alt(self):
        alts = [self.seq()]
        while self.peek() == ord("|"):
            self.i += 1
            alts.append(self.seq())
        if any(a == "" for a, _ in alts):
            # an empty alternative: make the others optional
            rest = [a for a in alts if a[0]]
            if not rest:
                return "", ("cat", [])
            return ("(" + "|".join(a for a, _ in rest) + ")?",
                    ("rep", ("alt", [t for _, t in rest]), 0, 1))
        return "|".join(a for a, _ in alts), ("alt", [t for _, t in alts])

    def parse(self):
        bol = self.peek() == ord("^")
        if bol:
            self.i = 1
        self.end_anchor = -1
        if len(self.p) >= 2 and self.p.endswith(b"$"):
            # a final "$" is an anchor unless it is escaped
            k, n = len(self.p) - 2, 0
            while k >= 0 and self.p[k] == ord("\\"):
                n += 1
                k -= 1
            if n % 2 == 0 and b"\\Q" not in self.p:
                self.end_anchor = len(self.p) - 1
        body, tree = self.alt()
        if self.i == self.end_anchor:
            self.i += 1
        if self.i != len(self.p):
            self.fail("unbalanced parenthesis")
        if not body:
            self.fail("pattern matches only the empty text")
        self.tree = tree
        return bol, body, self.end_anchor >= 0


# ---------------------------------------------------------------- screen

# Rough share of each byte in mail text, for choosing the rarest anchor of a
# row: blanks and lower-case letters are common, controls and high bytes
# rare. Only the choice of anchors depends on it, never a result.
LETTER_SHARE = dict(zip("etaoinshrdlcumwfgypbvkjxqz",
                        [12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8,
                         2.4, 2.4, 2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.15, 0.15, 0.1, 0.07]))


def byte_share(b):
    c = chr(b)
    if c == " ":
        return 0.15
    if c.islower() and b < 128:
        return 0.6 * LETTER_SHARE[c] / 100
    if c.isupper() and b < 128:
        return 0.06 * LETTER_SHARE[c.lower()] / 100
    if c.isdigit():
        return 0.003
    if c in "\n\r":
        return 0.02
    if c in ".,-":
        return 0.01
    if 0x21 <= b < 0x7F:
        return 0.002
    return 0.0002


SHARE = [byte_share(b) for b in range(256)]

# The commonest pairs of lower-case letters in English text, in percent of
# letter pairs: where a pair is this common, the product of its letters'
# shares says too little.
LETTER_PAIRS = dict(zip(
    "th he in er an re on at en nd ti es or te of ed is it al ar st to nt ng se ha as ou io le ve"
    " co me de hi ri ro ic ne ea ra ce li ch ll be ma si om ur".split(),
    [3.56, 3.07, 2.43, 2.05, 1.99, 1.85, 1.76, 1.49, 1.45, 1.35, 1.34, 1.34, 1.28, 1.20, 1.17,
     1.17, 1.13, 1.12, 1.09, 1.07, 1.05, 1.04, 1.04, 0.95, 0.93, 0.93, 0.87, 0.87, 0.83, 0.83,
     0.83, 0.79, 0.79, 0.76, 0.76, 0.73, 0.73, 0.70, 0.69, 0.69, 0.69, 0.65, 0.62, 0.60, 0.58,
     0.58, 0.57, 0.55, 0.55, 0.54]))
# Pair share of text positions: a pair of letters stands at about half of
# them.
PAIR_SHARE = {(ord(k[0]), ord(k[1])): 0.5 * v / 100 for k, v in LETTER_PAIRS.items()}
_set_share = {}
_pair_share = {}


def set_share(s):
    if s not in _set_share:
        _set_share[s] = min(1.0, sum(SHARE[b] for b in s))
    return _set_share[s]


def pair_share(s0, s1):
    """Share of text positions where a byte of s0 stands before one of s1."""
    key = (s0, s1)
    if key not in _pair_share:
        r = set_share(s0) * set_share(s1)
        for (a, b), v in PAIR_SHARE.items():
            if a in s0 and b in s1:
                r += v - SHARE[a] * SHARE[b]
        _pair_share[key] = min(1.0, max(r, 1e-12))
    return _pair_share[key]


def run_score(sets):
    """Expected cost of an anchor made of the byte sets `sets`: the share
    of positions where its first two bytes stand (each costs a look-up of
    the anchors that begin with them) and, weighted, where all of it
    stands (each marks positions to scan), by a chain of pair shares."""
    if len(sets) == 1:
        first = set_share(sets[0])
        return first + 20 * first
    first = pair_share(sets[0], sets[1])
    whole = first
    for k in range(2, len(sets)):
        whole *= pair_share(sets[k - 1], sets[k]) / max(set_share(sets[k - 1]), 1e-12)
    return first + 20 * min(whole, first)
SCREEN_BUCKET_BITS = 13
SCREEN_BUCKETS = 1 << SCREEN_BUCKET_BITS
SCREEN_TRIPLE_BITS = 18
SCREEN_MAX_ANCHOR = 8
# Conditions that get a screen: the rules of each are the compiled rows or
# keywords of one kind and the condition's one-byte skip rule.
SCREEN_CONDITIONS = ("IN_BODY", "IN_BODY_PREFILTER")
SCREEN_SKIP_RULE = "<IN_BODY,IN_BODY_PREFILTER>[\\x00-\\xff]"


def tree_bytes(t):
    k = t[0]
    if k == "set":
        return t[1]
    if k in ("cat", "alt"):
        return frozenset().union(*[tree_bytes(c) for c in t[1]])
    return tree_bytes(t[1])


def tree_len(t):
    """(shortest, longest) match length of a tree; longest None: no bound."""
    k = t[0]
    if k == "set":
        return 1, 1
    if k == "cat":
        lo, hi = 0, 0
        for c in t[1]:
            a, b = tree_len(c)
            lo += a
            hi = None if hi is None or b is None else hi + b
        return lo, hi
    if k == "alt":
        ls = [tree_len(c) for c in t[1]]
        return min(a for a, _ in ls), (None if any(b is None for _, b in ls) else max(b for _, b in ls))
    a, b = tree_len(t[1])
    return a * t[2], (None if t[3] is None or b is None else b * t[3])


def item_len(it):
    return (1, 1) if it[0] == "set" else (it[1], it[2])


def opaque(t, lo_rep=1, hi_rep=1):
    a, b = tree_len(t)
    return ("op", a * lo_rep, None if b is None or hi_rep is None else b * hi_rep, tree_bytes(t),
            None)


def tree_items(t):
    """A tree as a sequence that every match follows in order: ("set", S)
    for one byte of S, ("op", shortest, longest, bytes, alternatives) for a
    stretch of bytes that all lie in `bytes`; where the stretch ends a group
    of alternatives, `alternatives` is the count of items before it that
    stand for the group's first bytes and the alternatives' own sequences
    (else None)."""
    k = t[0]
    if k == "set":
        return [t]
    if k == "cat":
        return [it for c in t[1] for it in tree_items(c)]
    if k == "alt":
        its = [tree_items(c) for c in t[1]]
        if len(its) == 1:
            return its[0]
        lead = []
        while all(len(lead) < len(x) and x[len(lead)][0] == "set" for x in its):
            j = len(lead)
            lead.append(("set", frozenset().union(*[x[j][1] for x in its])))
        rest = [x[len(lead):] for x in its]
        if all(not r for r in rest):
            return lead
        lens = [(sum(item_len(i)[0] for i in r),
                 None if any(item_len(i)[1] is None for i in r) else sum(item_len(i)[1] for i in r))
                for r in rest]
        rb = frozenset().union(*[(i[1] if i[0] == "set" else i[3]) for r in rest for i in r])
        return lead + [("op", min(a for a, _ in lens),
                        None if any(b is None for _, b in lens) else max(b for _, b in lens), rb,
                        (len(lead), its))]
    c, lo, hi = t[1], t[2], t[3]
    if lo == 0:
        return [opaque(c, 0, hi)]
    ci = tree_items(c)
    k = min(lo, SCREEN_MAX_ANCHOR)
    out = ci * k
    rest_hi = None if hi is None else hi - k
    if lo - k > 0 or rest_hi is None or rest_hi > 0:
        out.append(opaque(c, lo - k, rest_hi))
    return out


class AnchorStats:
    """Measured counts of byte strings in a sample of mail text (the file
    scripts/gen_psdk_anchor_stats.py writes): every string of 1 to
    SCREEN_MAX_ANCHOR bytes that occurs at least `min` times in a sample of
    `bytes` bytes, with its count. The share of text positions where a run
    of byte sets occurs is summed over the listed strings that fit it; the
    part of a listed string's count that no listed longer string accounts
    for (strings below `min`, and the sample's ends) is carried on as the
    string without its first byte goes on, and after no byte by the byte
    shares of the rough model (byte_share), so that where the sample says
    nothing the model decides."""

    def __init__(self, path):
        self.total = 0
        self.minimum = 0
        counts = {}
        with open(path, "rb") as f:
            for n, line in enumerate(f.read().split(b"\n"), 1):
                where = "%s:%d" % (path, n)
                if not line or line.startswith(b"#"):
                    continue
                f2 = line.split(b" ")
                if len(f2) != 2 or not f2[1].isdigit():
                    raise TableError(where + ": not a record of two fields")
                if f2[0] in (b"bytes", b"min"):
                    setattr(self, "total" if f2[0] == b"bytes" else "minimum", int(f2[1]))
                    continue
                try:
                    g = bytes.fromhex(f2[0].decode("ascii"))
                except ValueError:
                    raise TableError(where + ": not a hexadecimal byte string")
                if not 1 <= len(g) <= SCREEN_MAX_ANCHOR or g in counts:
                    raise TableError(where + ": byte string of %d bytes or repeated" % len(g))
                counts[g] = int(f2[1])
        if self.total <= 0:
            raise TableError(path + ": no sample size")
        self.counts = counts
        for g in counts:
            if len(g) > 1 and (g[1:] not in counts or g[:-1] not in counts):
                raise TableError(path + ": %s is listed without its parts" % g.hex())
        self.kids = {}
        for g, c in counts.items():
            self.kids.setdefault(g[:-1], []).append((g[-1], c))
        for k in self.kids.values():
            k.sort()
        self.listed = {g: sum(c for _, c in k) for g, k in self.kids.items()}
        self.memo = {}

    def count(self, g, cg, sets):
        """Expected occurrences of the run `sets` right after the listed
        string g (cg occurrences)."""
        if not sets:
            return cg
        key = (g, sets)
        r = self.memo.get(key)
        if r is not None:
            return r
        r = 0.0
        for b, c in self.kids.get(g, ()):
            if b in sets[0]:
                r += self.count(g + bytes([b]), c, sets[1:])
        rest = cg - self.listed.get(g, 0)
        if rest > 0:
            if g:
                # Strings below the least count after g: as often as after
                # g without its first byte (a listed string, as every part
                # of one is), which holds what the bytes before tell about
                # the next ones (a digit after digits).
                h = g[1:]
                ch = self.counts[h] if h else self.total
                r += rest * self.count(h, ch, sets) / ch
            else:
                tail = 1.0
                for x in sets:
                    tail *= set_share(x)
                r += rest * tail
        self.memo[key] = r
        return r

    def share(self, sets):
        """Share of text positions where the run of byte sets `sets`
        begins."""
        return self.count(b"", self.total, tuple(sets)) / self.total


# The measured counts choose_anchor scores anchors by (--anchor-stats), or
# None: the rough model alone.
ANCHOR_STATS = None
# Weights of the measured score, in about the instructions the screen and
# the automaton spend per event (measured with callgrind on the body
# condition): a position whose first three bytes an anchor can begin with
# (a bucket look-up), the share of the triple map's bits an anchor sets (a
# position of any text passes a set bit), a position where its first two
# bytes stand (its bucket entry's compare: per pair of the anchor's
# occurrences this measured better than per triple), an
# occurrence of the whole anchor (its places, and the automaton run from the
# marked position, which mostly gives no token), each further position
# its place marks (an automaton run that mostly fails) and, at each
# occurrence of an anchor that another rule has already, the place the
# rule adds to it (its loop step, prefix test and run walk: about 50 to 80
# instructions; 20 here chose fewer shared anchors and measured about 4 %
# more instructions a body byte). An entry's compare at 5, a whole
# occurrence at 300 and a position that passes the triple map at 90 (10,
# 200 and 45 before) measured about 3.5 % fewer instructions a body byte
# in the pattern condition and 2.5 % in the keyword condition over the
# bench corpus; near these values the count moves by about 1 % either way
# from one choice of anchors to the next.
MEASURED_TRIPLE = 90.0
MEASURED_BITS = 45.0
MEASURED_ENTRY = 5.0
MEASURED_WHOLE = 300.0
MEASURED_MARK = 150.0
MEASURED_PLACE = 80.0
# Longest run of prefix bytes counted for a place without a bound.
MEASURED_MAX_RUN = 4096
# The anchors (and their first three sets) of the other rules of a
# condition: those chosen so far, and in a second round those of every
# other rule. choose_anchor scores them as already paid for, so rules that
# can share an anchor do.
SHARED_RUNS = set()
SHARED_HEADS = set()
# Byte-set runs followed through optional bytes and alternatives, at most,
# for one anchor choice.
SCREEN_MAX_PATHS = 4


def measured_score(paths, dmin, dmax, pre, first):
    """Expected cost of the anchors `paths` (all at one place: dmin, dmax,
    prefix set pre) of a rule whose matches begin with a byte of `first`, by
    the measured counts: see the weights above. Beyond the occurrence
    itself, a place marks the positions of its window (dmax - dmin bytes,
    and no further back than the run of prefix bytes before the anchor)
    where a match can begin."""
    extra = 0.0
    if dmax != dmin and pre:
        out = 1.0 - ANCHOR_STATS.share((pre,))
        run = MEASURED_MAX_RUN if out <= 1.0 / MEASURED_MAX_RUN else 1.0 / out
        if dmax is not None:
            run = min(run, dmax - dmin)
        extra = run * ANCHOR_STATS.share((first,))
    r = 0.0
    # runs that begin with the same three sets pass the triple map at the
    # same positions and set the same bits; so do the runs of the rules
    # chosen before (SHARED_HEADS)
    for head in {sets[:3] for sets in paths} - SHARED_HEADS:
        bits = 1
        for k in range(3):
            bits *= len(head[k]) if k < len(head) else 256
        r += (MEASURED_TRIPLE * ANCHOR_STATS.share(head)
              + MEASURED_BITS * min(1.0, bits / float(1 << SCREEN_TRIPLE_BITS)))
    for sets in paths:
        if sets in SHARED_RUNS:
            # an anchor of a rule chosen before: its bucket entry and its
            # check are there already, only a place is added
            r += ANCHOR_STATS.share(sets) * (MEASURED_PLACE + MEASURED_MARK * extra)
            continue
        r += (MEASURED_ENTRY * ANCHOR_STATS.share(sets[:2])
              + ANCHOR_STATS.share(sets) * (MEASURED_WHOLE + MEASURED_MARK * extra))
    return r


def shared_prefixes(paths):
    """The runs `paths` with each run cut to its longest beginning (of two
    bytes or more) that another rule's anchor is (SHARED_RUNS), where there
    is one. Every occurrence of a run holds its beginning, so the cut runs
    are anchors of the rule too; where another rule's anchor occurs at
    about the same positions as the longer run, sharing it spares that
    anchor's check and its bucket entries at each occurrence."""
    if not SHARED_RUNS:
        return paths
    cut = []
    for p in paths:
        q = p
        for n in range(len(p) - 1, 1, -1):
            if p[:n] in SHARED_RUNS:
                q = p[:n]
                break
        cut.append(q)
    out = []
    for p in sorted(set(cut), key=lambda p: (len(p), [sorted(x) for x in p])):
        if not any(len(q) <= len(p) and all(p[t] <= q[t] for t in range(len(q))) for q in out):
            out.append(p)
    return out


def first_bytes(items, j=0):
    """The bytes a match of items[j:] can begin with, at most."""
    out = frozenset()
    for it in items[j:]:
        if it[0] == "set":
            return out | it[1]
        out |= it[3]
        if it[1] > 0:
            return out
    return ALL


def group_at(items, j):
    """The index of the group of alternatives whose first bytes begin at
    item j (tree_items: the items before the group's own item stand for
    them), or None."""
    for g in range(j, len(items)):
        it = items[g]
        if it[0] == "set":
            continue
        if it[4] is not None and g - it[4][0] == j:
            return g
        return None
    return None


def anchor_paths(items, i, cap):
    """Runs of byte sets one of which every match of `items` holds from
    the start of item i on (a list of tuples of up to SCREEN_MAX_ANCHOR
    sets), or None where some match holds no byte set there. A run goes on
    through the items that follow: through a stretch of lo to hi bytes as
    lo bytes of its set and further, or as lo + 1 bytes of it where it ends;
    through a group of alternatives as each alternative and further (or
    through the group's first bytes together). It ends where going on would
    make more than `cap` runs. Every run is a
    prefix of the bytes a match has from item i: a match that takes the
    alternative or length the run took holds the run there."""
    active = [(items, i, ())]
    done = []
    while active:
        nxt = []
        for k, (its, j, path) in enumerate(active):
            if len(path) >= SCREEN_MAX_ANCHOR or j >= len(its):
                done.append(path)
                continue
            it = its[j]
            g = group_at(its, j)
            if g is not None:
                opts = [(alt + its[g + 1:], 0, path) for alt in its[g][4][1]]
            elif it[0] == "set":
                opts = [(its, j + 1, path + (it[1],))]
            elif it[4] is not None:
                # a group entered after its first bytes: the rest of each
                # alternative
                lead = it[4][0]
                opts = [(alt[lead:] + its[j + 1:], 0, path) for alt in it[4][1]]
            else:
                lo, hi, b = it[1], it[2], it[3]
                room = SCREEN_MAX_ANCHOR - len(path)
                opts = [(its, j + 1, path + (b,) * min(lo, room))]
                if hi is None or hi > lo:
                    # one byte more: the stretch ends there when it can be
                    # no longer, else the run ends
                    opts.append((its if hi == lo + 1 else (), j + 1 if hi == lo + 1 else 0,
                                 path + (b,) * min(lo + 1, room)))
            if len(opts) > 1 and len(done) + len(nxt) + len(opts) + len(active) - k - 1 > cap:
                if g is None or it[0] != "set":
                    done.append(path)
                    continue
                # too many alternatives: their first bytes together
                opts = [(its, j + 1, path + (it[1],))]
            nxt += opts
        active = nxt
    if any(not p for p in done):
        return None
    # A run that another run's occurrences hold adds nothing.
    out = []
    for p in sorted(set(done), key=lambda p: (len(p), [sorted(x) for x in p])):
        if not any(len(q) <= len(p) and all(p[t] <= q[t] for t in range(len(q))) for q in out):
            out.append(p)
    return out


def choose_anchor(items):
    """The rarest anchors of a sequence of items: (score, anchors), each
    anchor (sets, shortest and longest distance from the match start
    (longest None: no bound), bytes before it), or None when no match needs
    any byte set. Every match holds one of the anchors: either one run of
    up to SCREEN_MAX_ANCHOR byte sets, or, inside a stretch of
    alternatives, an anchor of each alternative; with measured counts
    (ANCHOR_STATS) also one of a few runs that go on through optional bytes
    and alternatives (anchor_paths). The score is the expected cost of the
    anchors' occurrences: by the measured counts where there are any
    (measured_score), else the share of text positions where an anchor's
    first two bytes and where the whole anchor occur (the latter weighted),
    by the byte shares of mail text."""
    best = None

    def before(i):
        b = items[:i]
        dmin = sum(item_len(x)[0] for x in b)
        dmax = None if any(item_len(x)[1] is None for x in b) else sum(item_len(x)[1] for x in b)
        pre = frozenset().union(*[(x[1] if x[0] == "set" else x[3]) for x in b])
        return dmin, dmax, pre

    for i, it in enumerate(items):
        if ANCHOR_STATS is not None and (it[0] == "set" or group_at(items, i) is not None):
            dmin, dmax, pre = before(i)
            seen = []
            for cap in (1, 2, SCREEN_MAX_PATHS):
                paths = anchor_paths(items, i, cap)
                if paths is None:
                    continue
                for cand in (paths, shared_prefixes(paths)):
                    if cand in seen:
                        continue
                    seen.append(cand)
                    score = measured_score(cand, dmin, dmax, pre, first_bytes(items))
                    if best is None or score < best[0]:
                        best = (score, [(p, dmin, dmax, pre) for p in cand])
        if it[0] != "set":
            if it[4] is None:
                continue
            # One anchor in each alternative, shifted by what stands before
            # the group; with measured counts an alternative's anchor may
            # go on into the single bytes that follow the group.
            lead, alts = it[4]
            tail = []
            if ANCHOR_STATS is not None:
                for x in items[i + 1:i + 1 + SCREEN_MAX_ANCHOR]:
                    if x[0] != "set":
                        break
                    tail.append(x)
            subs = [choose_anchor(r + tail) for r in alts]
            if any(x is None for x in subs):
                continue
            score = sum(x[0] for x in subs)
            if best is None or score < best[0]:
                dmin, dmax, pre = before(i - lead)
                best = (score, [(ss, dmin + a, None if dmax is None or b is None else dmax + b,
                                 pre | p) for x in subs for ss, a, b, p in x[1]])
            continue
        if ANCHOR_STATS is not None:
            continue
        sets = []
        for j in range(i, min(len(items), i + SCREEN_MAX_ANCHOR)):
            if items[j][0] != "set":
                break
            sets.append(items[j][1])
        score = run_score(sets)
        if best is None or score < best[0]:
            dmin, dmax, pre = before(i)
            best = (score, [(tuple(sets), dmin, dmax, pre)])
    return best


def choose_anchors(item_lists):
    """choose_anchor for each rule of a condition (its items), the anchors
    of the other rules scored as shared (SHARED_RUNS, SHARED_HEADS): first
    those of the rules before it, then, in a second round, those of all the
    others, as a rule could not share an anchor of a rule after it. Every
    choice is one of the rule's own anchors, so the round changes only
    which anchors the screen looks for."""
    SHARED_RUNS.clear()
    SHARED_HEADS.clear()
    chosen = []
    for items in item_lists:
        c = choose_anchor(items)
        chosen.append(c)
        if c is not None and ANCHOR_STATS is not None:
            SHARED_RUNS.update(ss for ss, _, _, _ in c[1])
            SHARED_HEADS.update(ss[:3] for ss, _, _, _ in c[1])
    if ANCHOR_STATS is not None and all(c is not None for c in chosen):
        runs, heads = collections.Counter(), collections.Counter()
        for c in chosen:
            runs.update(ss for ss, _, _, _ in c[1])
            heads.update(ss[:3] for ss, _, _, _ in c[1])
        for n, items in enumerate(item_lists):
            runs.subtract(ss for ss, _, _, _ in chosen[n][1])
            heads.subtract(ss[:3] for ss, _, _, _ in chosen[n][1])
            SHARED_RUNS.clear()
            SHARED_RUNS.update(k for k, v in runs.items() if v > 0)
            SHARED_HEADS.clear()
            SHARED_HEADS.update(k for k, v in heads.items() if v > 0)
            chosen[n] = choose_anchor(items)
            runs.update(ss for ss, _, _, _ in chosen[n][1])
            heads.update(ss[:3] for ss, _, _, _ in chosen[n][1])
    SHARED_RUNS.clear()
    SHARED_HEADS.clear()
    return chosen


def start_sets(t):
    """(first, second): the bytes a match of tree t can begin with, and the
    bytes its second byte can be where every match is two bytes or longer
    (else ALL)."""

    def walk(t):
        # (first bytes, matches empty, matches exactly one byte, second bytes)
        k = t[0]
        if k == "set":
            return t[1], False, True, frozenset()
        if k == "alt":
            parts = [walk(c) for c in t[1]]
            return (frozenset().union(*[p[0] for p in parts]), any(p[1] for p in parts),
                    any(p[2] for p in parts), frozenset().union(*[p[3] for p in parts]))
        if k == "cat":
            f, n, one, sec = frozenset(), True, False, frozenset()
            for c in t[1]:
                cf, cn, cone, csec = walk(c)
                sec = sec | (cf if one else frozenset()) | (csec if n else frozenset())
                f = f | (cf if n else frozenset())
                one = (one and cn) or (n and cone)
                n = n and cn
            return f, n, one, sec
        c, lo, hi = t[1], t[2], t[3]
        cf, cn, cone, csec = walk(c)
        many = hi is None or hi > 1
        # two copies or more: a one-byte copy can be followed by another
        sec = csec | (cf if cone and many else frozenset())
        return cf, lo == 0 or cn, cone and (lo <= 1 or cn), sec

    f, n, one, sec = walk(t)
    return f, (ALL if n or one else sec)


SCREEN_NIBBLE_DEPTH = 3
SCREEN_NIBBLE_GROUPS = 2


def nibble_box(sets):
    """The nibbles of the bytes of each set: (low nibbles, high nibbles) as
    16-bit masks, per set."""
    out = []
    for s in sets:
        lo = hi = 0
        for b in s:
            lo |= 1 << (b & 15)
            hi |= 1 << (b >> 4)
        out += [lo, hi]
    return tuple(out)


def screen_nibbles(anchors):
    """Nibble tables of the vector first pass over anchors (each a tuple of
    byte sets): SCREEN_NIBBLE_GROUPS groups of 8 buckets; per group and per
    anchor byte t < SCREEN_NIBBLE_DEPTH a table of 16 bucket masks by low
    nibble and one by high nibble. Every anchor lies in one bucket, whose
    masks hold every nibble of the anchor's bytes, so a position where an
    anchor occurs always finds its bucket's bit in all six tables. The
    buckets are formed by merging, from one per first byte, the two whose
    merged box of accepted byte triples has the least added weight in the
    byte shares of mail text, so that common text finds few bits."""
    weight = [max(x, 1e-5) for x in SHARE]
    by_nibbles = {}

    def mass(lo, hi):
        key = (lo, hi)
        if key not in by_nibbles:
            by_nibbles[key] = sum(weight[(h << 4) | l] for h in range(16) if hi >> h & 1
                                  for l in range(16) if lo >> l & 1)
        return by_nibbles[key]

    def cost(box):
        r = 1.0
        for t in range(SCREEN_NIBBLE_DEPTH):
            r *= mass(box[2 * t], box[2 * t + 1])
        return r

    def merge(a, b):
        return tuple(x | y for x, y in zip(a, b))

    boxes = {}
    for ss in anchors:
        full = list(ss[:SCREEN_NIBBLE_DEPTH]) + [ALL] * (SCREEN_NIBBLE_DEPTH - len(ss))
        for b0 in sorted(ss[0]):
            box = nibble_box([frozenset([b0])] + full[1:])
            boxes[b0] = merge(boxes[b0], box) if b0 in boxes else box
    clusters = [boxes[b] for b in sorted(boxes)]
    limit = 8 * SCREEN_NIBBLE_GROUPS
    # Added weight of merging clusters i < j, kept up to date as they merge.
    delta = {}
    for i in range(len(clusters)):
        for j in range(i + 1, len(clusters)):
            delta[(i, j)] = cost(merge(clusters[i], clusters[j])) - cost(clusters[i]) - cost(clusters[j])
    alive = set(range(len(clusters)))
    while len(alive) > limit:
        i, j = min(delta, key=lambda k: (delta[k], k))
        clusters[i] = merge(clusters[i], clusters[j])
        alive.discard(j)
        delta = {k: v for k, v in delta.items() if j not in k and i not in k}
        for o in alive:
            if o != i:
                a, b = min(i, o), max(i, o)
                delta[(a, b)] = (cost(merge(clusters[a], clusters[b])) - cost(clusters[a])
                                 - cost(clusters[b]))
    tables = bytearray(SCREEN_NIBBLE_GROUPS * SCREEN_NIBBLE_DEPTH * 2 * 16)
    for n, c in enumerate(sorted(alive)):
        box = clusters[c]
        group, bit = n // 8, 1 << (n % 8)
        for t in range(SCREEN_NIBBLE_DEPTH):
            for half in range(2):
                base = ((group * SCREEN_NIBBLE_DEPTH + t) * 2 + half) * 16
                for v in range(16):
                    if box[2 * t + half] >> v & 1:
                        tables[base + v] |= bit
    return tables


def held_at(j, ss, dmin, dmax, pre):
    """The bytes that byte j of a match can be where the anchor ss occurs
    dmin to dmax bytes after the match start, after bytes of pre."""
    # a distance beyond j puts byte j before the anchor
    out = pre if dmax is None or dmax > j else frozenset()
    for d in range(dmin, (j if dmax is None else min(dmax, j)) + 1):
        out |= ss[j - d] if j - d < len(ss) else ALL
    return out


def screen_places(trees, chosen):
    """The places of each anchor of rules `trees` with their chosen anchors:
    anchor (a tuple of byte sets) -> set of places. Anchors with the same
    byte sets share one check; each of them has one or more places
    (distances from the match start, prefix set and the sets of the match's
    first two bytes, ALL where the anchor or the prefix set already holds
    them to those)."""
    places_of = {}
    for t, (_, anchors) in zip(trees, chosen):
        s0, s1 = start_sets(t)
        for ss, dmin, dmax, pre in anchors:
            a0 = ALL if held_at(0, ss, dmin, dmax, pre) <= s0 else s0
            a1 = ALL if held_at(1, ss, dmin, dmax, pre) <= s1 else s1
            places_of.setdefault(ss, set()).add((dmin, dmax, pre, a0, a1))
    return places_of


def place_covers(q, p, off, lead):
    """Whether place q of an anchor A marks every position that place p of
    an anchor B marks, where B's occurrence at i always holds A at i + off
    and `lead` is the union of B's first off byte sets: q's distances
    reach p's shifted by off, q's prefix set holds p's and the bytes of B
    before A, and q's start sets hold p's."""
    qmin, qmax, qpre, q0, q1 = q
    pmin, pmax, ppre, p0, p1 = p
    if qmin > pmin + off:
        return False
    if qmax is not None and (pmax is None or qmax < pmax + off):
        return False
    return ppre <= qpre and lead <= qpre and p0 <= q0 and p1 <= q1


def drop_covered_places(places_of):
    """places_of without the places whose marks another anchor's place
    always makes too, and without the anchors left with no place.

    Where anchor B occurs at position i, an anchor A whose byte sets hold
    B's sets off .. off + len(A) - 1 occurs at i + off, so a place of A that
    covers a place of B (place_covers) marks everything that place marks:
    the screen gives the same marks without it and checks fewer anchors and
    places at each occurrence. A covering anchor is never B itself and is
    either shorter than B or, at the same length, has a wider set
    somewhere, so coverage never runs in a circle and dropping a place
    never drops the place that covers it for good (the coverer's own
    coverer covers it as well)."""
    anchors = list(places_of)
    by_byte = {}
    for a in anchors:
        for b in a[0]:
            by_byte.setdefault(b, []).append(a)
    out = {}
    for b in anchors:
        kept = set()
        for p in places_of[b]:
            covered = False
            for off in range(len(b)):
                lead = frozenset().union(*b[:off])
                for a in by_byte.get(min(b[off]), ()):
                    if (a == b or off + len(a) > len(b)
                            or not all(b[off + j] <= a[j] for j in range(len(a)))):
                        continue
                    if any(place_covers(q, p, off, lead) for q in places_of[a]):
                        covered = True
                        break
                if covered:
                    break
            if not covered:
                kept.add(p)
        if kept:
            out[b] = kept
    return out


def anchor_word(ss):
    """(value, mask) of the bytes 2 .. 7 of anchor ss as a little-endian
    64-bit word (bytes 0 and 1 left 0): the bits of each byte that every
    byte of its set has alike (all of them for a one-byte set, the case bit
    aside for a letter in both cases). Wherever the anchor occurs, the word
    of its eight bytes masked with `mask` has these bits of `value`, so most
    positions where it does not occur fail one compare."""
    value = mask = 0
    for t in range(2, min(8, len(ss))):
        b0 = min(ss[t])
        agree = 0xFF
        for b in ss[t]:
            agree &= ~(b ^ b0) & 0xFF
        value |= (b0 & agree) << (8 * t)
        mask |= agree << (8 * t)
    return value, mask


def screen_source(name, conds, template):
    """C++ data of the screens of `conds` (condition name -> trees of its
    rules), or an empty screen table where a condition has other rules than
    the compiled ones and its skip rule, or a rule without an anchor."""
    rule_lines = [ln for ln in template.split("\n")
                  if any(re.search(r"<[^>]*\b%s\b[^>]*>" % c, ln) for c in SCREEN_CONDITIONS)]
    plain = rule_lines == [ln for ln in rule_lines if ln.startswith(SCREEN_SKIP_RULE)] and len(rule_lines) == 1
    sets, set_index = [], {}

    def set_id(s):
        if s not in set_index:
            set_index[s] = len(sets)
            sets.append(s)
        return set_index[s]

    out, cond_names, notes = [], [], []
    for cond, trees in conds:
        chosen = choose_anchors([tree_items(t) for t in trees] if plain else [])
        if not plain:
            chosen = [None]
        if not trees or any(a is None for a in chosen):
            notes.append("%s: no screen" % cond)
            continue
        places_of = drop_covered_places(screen_places(trees, chosen))
        places_of = {ss: sorted(pl, key=lambda p: (p[0], -1 if p[1] is None else p[1], sorted(p[2]),
                                                   sorted(p[3]), sorted(p[4])))
                     for ss, pl in places_of.items()}
        order = sorted(places_of, key=lambda ss: (len(ss), [sorted(x) for x in ss]))
        # Run slots: one per prefix set of the places without a bound, which
        # find where a run of their prefix bytes begins; and one tracking
        # cell per such place.
        all_places = [pl for ss in order for pl in places_of[ss]]
        prefixes = sorted({pl[2] for pl in all_places if pl[1] is None}, key=sorted)
        pslot = {p: n for n, p in enumerate(prefixes)}
        unbounded = sum(1 for pl in all_places if pl[1] is None)
        if len(order) > 0xFFFF or len(all_places) > 0xFFFF or len(prefixes) > 0xFFFF:
            raise TableError("too many anchors for the screen")
        pairs = bytearray(8192)
        buckets = [set() for _ in range(SCREEN_BUCKETS)]
        for n, ss in enumerate(order):
            second = ss[1] if len(ss) > 1 else ALL
            for b0 in ss[0]:
                for b1 in second:
                    key = b0 | (b1 << 8)
                    pairs[key >> 3] |= 1 << (key & 7)
                    buckets[screen_bucket(b0, b1)].add((key, n))
        cid = len(cond_names)
        cond_names.append((cond, len(order), len(all_places), unbounded, len(prefixes)))
        out.append("static const psdk_screen_anchor anchors_%d[%d] = {" % (cid, len(order)))
        first = 0
        for ss in order:
            ids = [set_id(x) for x in ss] + [0] * (SCREEN_MAX_ANCHOR - len(ss))
            # Bytes 3 and later whose set holds more than one byte: the
            # bucket entry's word does not check them.
            tested = sum(1 << k for k in range(2, len(ss)) if len(ss[k]) > 1)
            out.append("    {{%s}, %d, %d, %d, %d}," % (",".join(map(str, ids)), len(ss), tested,
                                                      first, len(places_of[ss])))
            first += len(places_of[ss])
        out.append("};")
        out.append("static const psdk_screen_place places_%d[%d] = {" % (cid, len(all_places)))
        track = 0
        for dmin, dmax, pre, s0, s1 in all_places:
            out.append("    {%d, %d, %d, %d, %d, %d, %d, %d}," % (
                set_id(pre), pslot.get(pre, 0) if dmax is None else 0, track if dmax is None else 0,
                set_id(s0), set_id(s1), 0 if s0 == ALL and s1 == ALL else 1, dmin,
                -1 if dmax is None else dmax))
            track += dmax is None
        out.append("};")
        out.append("static const uint8_t pairs_%d[8192] = {%s};" % (cid, ",".join(map(str, pairs))))
        out.append("alignas(16) static const uint8_t nibbles_%d[%d] = {%s};"
                   % (cid, 16 * 2 * SCREEN_NIBBLE_DEPTH * SCREEN_NIBBLE_GROUPS,
                      ",".join(map(str, screen_nibbles(order)))))
        triples, triple_count = screen_triples(order)
        out.append("static const uint32_t triples_%d[%d] = {%s};"
                   % (cid, len(triples), ",".join("%du" % w for w in triples)))
        # Each bucket's entries end in an end entry (mask 0: every word
        # matches it; no places), so the first pass's compare loop needs no
        # bound; an empty bucket starts at entry 0, an end entry of its own.
        # A start is the byte offset of the bucket's first entry
        # (SCREEN_ENTRY_BYTES each).
        starts, members = [], [None]
        for b in buckets:
            if not b:
                starts.append(0)
                continue
            starts.append(len(members) * SCREEN_ENTRY_BYTES)
            members += sorted(b) + [None]
        out.append("static const uint32_t bucket_start_%d[%d] = {%s};"
                   % (cid, len(starts), ",".join(map(str, starts))))

        firsts = [0]
        for ss in order:
            firsts.append(firsts[-1] + len(places_of[ss]))
        if any(len(places_of[ss]) > 0xFF for ss in order):
            raise TableError("an anchor with too many places for the screen")
        if any(not places_of[ss] for ss in order):
            raise TableError("an anchor without places for the screen")

        if firsts[-1] * SCREEN_PLACE_BYTES > 0xFFFF:
            raise TableError("too many places for the screen's bucket entries")

        def compare(key, n):
            # The word compare of anchor n in the bucket of pair `key`: the
            # anchor's bytes and the pair's 16 bits.
            value, mask = anchor_word(order[n])
            return value | key, mask | 0xFFFF

        def tested_bits(n):
            # The bytes of anchor n after its pair that are sets, not single
            # bytes: tested apart after a compare matched.
            ss = order[n]
            return sum(1 << k for k in range(2, len(ss)) if len(ss[k]) > 1)

        def entry(key, n=None):
            if key is None:
                return "{0uLL,0uLL,0,0,0,0,0}"
            value, mask = compare(key, n)
            return "{%duLL,%duLL,%d,%d,%d,%d,%d}" % (
                value, mask, firsts[n] * SCREEN_PLACE_BYTES, firsts[n + 1] * SCREEN_PLACE_BYTES, n,
                len(places_of[order[n]]), tested_bits(n))

        out.append("static const psdk_screen_entry bucket_entries_%d[%d] = {%s};"
                   % (cid, len(members), ",".join(entry(*m) if m else entry(None) for m in members)))
        # The same buckets in groups for the 32-byte pass, which compares a
        # group's entries at once: a bucket's groups follow each other, all
        # but the last holding SCREEN_GROUP_WIDTH - 1 entries and a last
        # compare that says so (mask SCREEN_GROUP_MORE, value 2), the last
        # filled up with compares that match no word (mask 0, value 1). A
        # start is the byte offset of the bucket's first group
        # (SCREEN_GROUP_BYTES each); an empty bucket starts at group 0, which
        # matches nothing.
        groups, gstarts = [[None] * SCREEN_GROUP_WIDTH], []
        for b in buckets:
            if not b:
                gstarts.append(0)
                continue
            ents = sorted(b)
            gstarts.append(len(groups) * SCREEN_GROUP_BYTES)
            while len(ents) > SCREEN_GROUP_WIDTH:
                groups.append(ents[:SCREEN_GROUP_WIDTH - 1] + ["more"])
                ents = ents[SCREEN_GROUP_WIDTH - 1:]
            groups.append(ents + [None] * (SCREEN_GROUP_WIDTH - len(ents)))

        def group(g):
            masks, values = [], []
            for m in g:
                if m is None or m == "more":
                    masks.append("%duLL" % (0 if m is None else SCREEN_GROUP_MORE))
                    values.append("%duLL" % (1 if m is None else 2))
                    continue
                value, mask = compare(*m)
                masks.append("%duLL" % mask)
                values.append("%duLL" % value)
            return "{{%s},{%s},{%s},{0}}" % (",".join(masks), ",".join(values),
                                             ",".join(group_entry(m) for m in g))

        def group_entry(m):
            if m is None or m == "more":
                return "{0,0,0,0,0}"
            n = m[1]
            return "{%d,%d,%d,%d,0}" % (firsts[n] * SCREEN_PLACE_BYTES,
                                        firsts[n + 1] * SCREEN_PLACE_BYTES, n, tested_bits(n))

        out.append("static const uint32_t group_start_%d[%d] = {%s};"
                   % (cid, len(gstarts), ",".join(map(str, gstarts))))
        out.append("alignas(64) static const psdk_screen_group bucket_groups_%d[%d] = {%s};"
                   % (cid, len(groups), ",".join(group(g) for g in groups)))
        notes.append("%s: %d rules, %d anchors, %d places (%d without a bound, %d run slots),"
                     " %d bucket entries, %.1f%% of byte pairs, %.1f%% of the triple map"
                     % (cond, len(trees), len(order), len(all_places), unbounded, len(prefixes),
                        sum(1 for m in members if m), 100.0 * sum(bin(x).count("1") for x in pairs) / 65536,
                        100.0 * triple_count / (1 << SCREEN_TRIPLE_BITS)))
    if len(sets) > 0xFFFF:
        raise TableError("too many byte sets for the screen")
    head = ["static const uint8_t screen_sets[%d][32] = {" % max(1, len(sets))]
    for s in sets or [frozenset()]:
        m = bytearray(32)
        for b in s:
            m[b >> 3] |= 1 << (b & 7)
        head.append("    {%s}," % ",".join(map(str, m)))
    head.append("};")
    # The same sets a byte to a cell: the first pass tests single bytes
    # against them in its inner loops.
    head.append("static const uint8_t screen_members[%d][256] = {" % max(1, len(sets)))
    for s in sets or [frozenset()]:
        head.append("    {%s}," % ",".join("1" if b in s else "0" for b in range(256)))
    head.append("};")
    tail = ["static const psdk_screen_cond screen_conds[%d] = {" % max(1, len(cond_names))]
    for cid, counts in enumerate(cond_names):
        tail.append("    {PSDK_%s, %d, %d, %d, %d, anchors_%d, places_%d, pairs_%d, bucket_start_%d,"
                    " bucket_entries_%d, nibbles_%d, triples_%d, group_start_%d, bucket_groups_%d},"
                    % (counts + (cid,) * 9))
    if not cond_names:
        tail.append("    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,"
                    " nullptr, nullptr},")
    tail.append("};")
    tail.append("extern \"C\" const psdk_screen_table psdk_screen_%s;" % name)
    tail.append("const psdk_screen_table psdk_screen_%s = {screen_sets, screen_members, %d, screen_conds};"
                % (name, len(cond_names)))
    return "\n".join(head + out + tail) + "\n", notes


def screen_triples(order):
    """The triple map of anchors `order` (psdk_screen_internal.h) as 32-bit
    words."""
    bits = bytearray(1 << (SCREEN_TRIPLE_BITS - 3))
    for ss in order:
        full = list(ss[:3]) + [ALL] * (3 - min(3, len(ss)))
        for b0 in full[0]:
            for b1 in full[1]:
                k01 = b0 | (b1 << 8)
                for b2 in full[2]:
                    h = ((k01 | (b2 << 16)) * 0x9E3779B1 & 0xFFFFFFFF) >> (32 - SCREEN_TRIPLE_BITS)
                    bits[h >> 3] |= 1 << (h & 7)
    words = [int.from_bytes(bits[k:k + 4], "little") for k in range(0, len(bits), 4)]
    return words, sum(bin(x).count("1") for x in words)


# Bytes of a psdk_screen_entry and of a psdk_screen_place
# (psdk_screen_internal.h; the same on every target: two 64-bit words and
# eight bytes of 16- and 8-bit fields; five 16-bit fields, a byte, a byte of
# padding and two 32-bit fields).
SCREEN_ENTRY_BYTES = 24
SCREEN_PLACE_BYTES = 20
# A psdk_screen_group: SCREEN_GROUP_WIDTH masks and as many values (64 bits
# each), as many 8-byte entries and 32 bytes to the end of the second cache
# line; the mask of a last compare that says the bucket's next group
# follows (PSDK_SCREEN_GROUP_MORE; no entry's mask, which holds its pair).
SCREEN_GROUP_WIDTH = 4
SCREEN_GROUP_BYTES = 128
SCREEN_GROUP_MORE = 1


def screen_bucket(b0, b1):
    """Bucket of a byte pair (the same hash as psdk_screen_bucket)."""
    return (((b0 | (b1 << 8)) * 0x9E3779B1) & 0xFFFFFFFF) >> (32 - SCREEN_BUCKET_BITS)


# ---------------------------------------------------------------- table

def read_table(path):
    rows, kwb, kws, bits = [], [], [], {}
    with open(path, "rb") as f:
        for n, line in enumerate(f.read().split(b"\n"), 1):
            where = "%s:%d" % (path, n)
            if not line or line.startswith(b"#"):
                continue
            tag, _, rest = line.partition(b" ")
            if tag == b"ROW":
                rows.append((rest, where))
            elif tag in (b"KWB", b"KWS"):
                if len(rest) < 2 or rest[:1] != b'"' or rest[-1:] != b'"':
                    raise TableError(where + ": keyword not in double quotes")
                (kwb if tag == b"KWB" else kws).append((rest[1:-1], where))
            elif tag == b"BITS":
                f2 = rest.split()
                pairs = []
                for p in f2[1:]:
                    b, m = p.split(b":")
                    b, m = int(b), int(m, 16)
                    if not 0 <= b < BITMASK_BYTES or not 0 < m < 256:
                        raise TableError(where + ": bit pair out of range")
                    pairs.append((b, m))
                bits[int(f2[0])] = pairs
            else:
                raise TableError(where + ": unknown record")
    return rows, kwb, kws, bits


def check_table(rows, kwb, kws, bits):
    if len(rows) != ROW_COUNT:
        raise TableError("table has %d rows, the layout has %d" % (len(rows), ROW_COUNT))
    i = 0
    kinds = []
    for kind, count in KINDS:
        for _ in range(count):
            text, where = rows[i]
            name, colon, pat = text.partition(b":")
            if not colon or name.decode("latin-1") != kind:
                raise TableError("%s: row %d is not of kind %s" % (where, i + 1, kind))
            if not 3 <= len(pat) <= 896:
                raise TableError("%s: pattern of %d bytes (3 to 896)" % (where, len(pat)))
            if b"\0" in text:
                raise TableError(where + ": NUL in a row")
            kinds.append(kind)
            i += 1
    for lst, count, what in ((kwb, BODY_KEYWORDS, "body"), (kws, SUBJECT_KEYWORDS, "subject")):
        if len(lst) != count:
            raise TableError("%d %s keywords, the layout has %d" % (len(lst), what, count))
        seen = set()
        for k, where in lst:
            if not 3 <= len(k) <= 23:
                raise TableError(where + ": keyword of %d bytes (3 to 23)" % len(k))
            if any(not (chr(c).isalpha() and c < 128) and c not in b" '-" for c in k):
                raise TableError(where + ": keyword byte outside letters, blank, apostrophe, hyphen")
            if k in seen:
                raise TableError(where + ": repeated keyword")
            seen.add(k)
        srt = sorted(k for k, _ in lst)
        for a, b in zip(srt, srt[1:]):
            if b.startswith(a):
                raise TableError("%s keyword %r is a prefix of %r" % (what, a, b))
    if sorted(bits) != list(range(BODY_KEYWORDS + SUBJECT_KEYWORDS)):
        raise TableError("BITS records must cover keyword numbers 0 to %d once each"
                         % (BODY_KEYWORDS + SUBJECT_KEYWORDS - 1))
    return kinds


def hit_type(row):
    """The 16-bit hit type of a row (1-based), rows 1..1720."""
    if row <= 1101:
        return 0x485A + row
    if row <= 1523:
        return 0x845A + (row - 1101)
    if row <= 1631:
        return 0x545A + (row - 1523)
    return 0x3000 + (row - 1631)


def condition_of(kind):
    return {"BODY": "IN_BODY", "SUBJECT": "IN_SUBJECT", "FROM": "IN_FROM"}.get(kind, "IN_HDR_" + kind)


def c_string(b):
    out = []
    for c in b:
        if c in (0x22, 0x5C) or c < 0x20 or c >= 0x7F or c == 0x3F:
            out.append("\\%03o" % c)
        else:
            out.append(chr(c))
    return '"' + "".join(out) + '"'


# Bytes of 256 that lead a looked-up state back to itself, at least, for
# the matching loop to step over runs of them in that state (half the bytes
# measured fewer instructions over header blocks than seven eighths).
LOOP_MIN_BYTES = 128


# The matching loop and the back-up case of flex 2.6 full-table scanners, and
# the same with the failed-state memo hooks of psdk_lexer.l.in.
LOOP = """			++yy_cp;
			}

		yy_current_state = -yy_current_state;
"""
LOOP_MEMO = """			++yy_cp;
			if ( yy_current_state < PSDK_FIRST_UNCHECKED )
				PSDK_MEMO_CHECK()
			}

psdk_jammed:
		yy_current_state = -yy_current_state;
		PSDK_AFTER_JAM()
"""
BACKUP = """			case 0: /* must back up */
			/* undo the effects of YY_DO_BEFORE_ACTION */
"""
BACKUP_MEMO = """			case 0: /* must back up */
			PSDK_MEMO_MARK()
			/* undo the effects of YY_DO_BEFORE_ACTION */
"""
BACKED_UP = """			yy_current_state = yyg->yy_last_accepting_state;
			goto yy_find_action;
"""
BACKED_UP_RESTART = """			yy_current_state = yyg->yy_last_accepting_state;
			PSDK_RESTART_AFTER_EMPTY()
			goto yy_find_action;
"""


# The start of each scan and the accepting-state test of the matching loop,
# and the same with the skip ahead (which adds the beginning-of-line flag to
# the start state itself) and the state-number test.
START = """		yy_current_state += YY_AT_BOL();
yy_match:
"""
START_SKIP = """		PSDK_SKIP_AHEAD()
yy_match:
"""
ACCEPT_TEST = """ ]) > 0 )
			{
			if ( yy_accept[yy_current_state] )
"""
ACCEPT_TEST_NUM = """ ]) > 0 )
			{
			if ( yy_current_state >= PSDK_FIRST_ACCEPTING )
"""


# The action switch of each scan, and the same after the return of a rule
# whose whole action returns a number.
ACTION = """		YY_DO_BEFORE_ACTION;



do_action:"""
ACTION_PLAIN = """		YY_DO_BEFORE_ACTION;
		PSDK_PLAIN_RETURN()



do_action:"""


# The automaton state as a machine word (flex declares it int): the matching
# loop indexes the transition table with it at every step, and a 32-bit
# state on x86-64 costs a sign extension there each time. On i386 long is
# int's width.
STATE_TYPE = "typedef int yy_state_type;\n"
STATE_TYPE_WORD = "typedef long yy_state_type;\n"


# yy_nxt[s][c] over the 16-bit table: the next state, or -s at a jam. The
# accessor types have internal linkage: a program links several automatons,
# and an inline member function with external linkage would be one function
# for all of them, reading the 16-bit table of whichever one the linker kept
# wherever the compiler did not inline it.
NXT16_ACCESSOR = """namespace {
struct PsdkNextRow {
  const flex_uint16_t *row;
  yy_state_type state;
  yy_state_type operator[](int c) const {
    yy_state_type t = row[c];
    return t != 0 ? t : -state;
  }
};
struct PsdkNextTable {
  PsdkNextRow operator[](yy_state_type s) const { return PsdkNextRow{psdk_nxt16[s], s}; }
};
}  // namespace
static const PsdkNextTable yy_nxt = {};
"""


class ScannerError(Exception):
    pass


def int_array(text, decl):
    """The span of the initializer of the array declared by `decl` and its
    numbers, in order."""
    i = text.find(decl)
    if i < 0 or text.count(decl) != 1:
        raise ScannerError("no single %r" % decl)
    lo = text.index("{", i)
    hi = text.index("} ;", lo) + 3
    return i, hi, [int(x) for x in text[lo:hi].replace("{", " ").replace("}", " ")
                   .replace(",", " ").replace(";", " ").split()]


def plain_cycles(rows, acc, fixed):
    """For each state: whether it is non-accepting and lies on a cycle of
    transitions between non-accepting states (column 0, the end-of-buffer
    path, left out). The start states always count as cyclic (they keep
    their numbers below the others)."""
    states = len(rows)
    succ = [[] if acc[s] else sorted({t for t in rows[s][1:] if t > 0 and not acc[t]})
            for s in range(states)]
    # Tarjan's strongly connected components, iterative
    index = [-1] * states
    low = [0] * states
    on = [False] * states
    stack = []
    cyclic = [False] * states
    counter = 0
    for root in range(1, states):
        if index[root] >= 0 or acc[root]:
            continue
        work = [(root, 0)]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on[root] = True
        while work:
            v, i = work[-1]
            if i < len(succ[v]):
                work[-1] = (v, i + 1)
                w = succ[v][i]
                if index[w] < 0:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on[w] = True
                    work.append((w, 0))
                elif on[w]:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                u = work[-1][0]
                low[u] = min(low[u], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on[w] = False
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1 or v in succ[v]:
                    for w in comp:
                        cyclic[w] = True
    for s in range(1, fixed):
        cyclic[s] = True
    return cyclic


def tune_tables(text):
    """Renumbers the DFA states and adds the trivial-byte tables.

    The states keep their meaning; only their numbers change. The start
    states (two per condition) keep theirs, the other states follow in
    breadth-first order from the start states (the states a scan meets most
    lie together), and every accepting state comes after every other one, so
    the matching loop tests "accepting" by comparing the state number with
    PSDK_FIRST_ACCEPTING instead of reading a second table; among them, those
    of the rules whose action is empty come last (from PSDK_FIRST_EMPTY on),
    so that after a match the scanner tests "its action is empty" the same
    way: after such a match it starts the next scan at once. With fewer than
    65,536 states the table is written with 16-bit cells.

    For each condition, a byte is trivial when a scan that starts with it
    outside the beginning of a line can only match that one byte, by a rule
    whose action is empty: no row can start there, so the scanner may step
    over it without running the automaton. LF (it sets the beginning of a
    line) and NUL (the end of a buffer) are never trivial. A byte pair is
    trivial when its first byte is only matched alone for that second byte
    (see below); the scanner then steps over the first byte.

    psdk_plain_return holds, by rule number, the number a rule's whole
    action returns (0 for every other rule): the scanner returns it without
    the action switch."""
    m = re.search(r"static const flex_int(16|32)_t yy_nxt\[\]\[(\d+)\] =", text)
    if m is None:
        raise ScannerError("no full transition table")
    width = int(m.group(2))
    n_start, n_end, nxt = int_array(text, m.group(0))
    a = re.search(r"static const flex_int(16|32)_t yy_accept\[(\d+)\] =", text)
    if a is None:
        raise ScannerError("no accepting-rule table")
    a_start, a_end, acc = int_array(text, a.group(0))
    _, _, ec = int_array(text, "static const YY_CHAR yy_ec[256] =")
    states = len(acc)
    if len(nxt) != states * width or len(ec) != 256:
        raise ScannerError("table sizes disagree")
    conds = len(re.findall(r"^case YY_STATE_EOF\(", text, re.M))
    fixed = 2 * conds + 1          # state 0 and the start states
    if any(acc[s] for s in range(fixed)):
        raise ScannerError("a start state accepts")
    rows = [nxt[s * width:(s + 1) * width] for s in range(states)]

    # breadth-first order from the start states; accepting states last
    seen = [False] * states
    order = []
    queue = list(range(1, fixed))
    for s in queue:
        seen[s] = True
    head = 0
    while head < len(queue):
        s = queue[head]
        head += 1
        if s >= fixed:
            order.append(s)
        for t in rows[s]:
            if t > 0 and not seen[t]:
                seen[t] = True
                queue.append(t)
    order += [s for s in range(fixed, states) if not seen[s]]
    # Non-accepting states on a cycle of non-accepting states come first:
    # only they can recur in the run of states a failing scan passes through
    # after its last accepting position, so only they are looked up in the
    # failed-state memo; any other state occurs at most once in such a run,
    # which bounds the steps the memo would have saved by the length of the
    # longest pattern path through such states.
    cyclic = plain_cycles(rows, acc, fixed)
    plain = [s for s in order if not acc[s] and cyclic[s]]
    unchecked = [s for s in order if not acc[s] and not cyclic[s]]
    # rules whose action is empty
    empty = {int(r) for r in re.findall(
        r"^case (\d+):\n(?:/\*[^\n]*\*/\n)*YY_RULE_SETUP\n\{ \}\n\tYY_BREAK", text, re.M)}
    # The accepting states of those rules come last: after a match the
    # scanner tests "its action is empty" by the state's number.
    accepting = ([s for s in order if acc[s] and acc[s] not in empty]
                 + [s for s in order if acc[s] in empty])
    # The looked-up states that most bytes lead back to (not NUL: the end of
    # a buffer) come last among them: the matching loop steps over a run of
    # such bytes without the tables.
    def loop_set(s):
        return tuple(1 if b and rows[s][ec[b]] == s else 0 for b in range(256))
    looping = [s for s in plain if sum(loop_set(s)) >= LOOP_MIN_BYTES]
    plain = [s for s in plain if s not in looping] + looping
    first_looping = fixed + len(plain) - len(looping)
    new_of = list(range(fixed)) + [0] * (states - fixed)
    for n, s in enumerate(plain + unchecked + accepting, fixed):
        new_of[s] = n
    first_unchecked = fixed + len(plain)
    first_accepting = first_unchecked + len(unchecked)
    first_empty = first_accepting + sum(1 for s in accepting if acc[s] not in empty)

    def renum(v):
        return new_of[v] if v > 0 else (-new_of[-v] if v < 0 else 0)

    old_of = [0] * states
    for s in range(states):
        old_of[new_of[s]] = s

    # rules whose whole action returns a number (most rows and keywords)
    returns = {int(r): int(v) for r, v in re.findall(
        r"^case (\d+):\n(?:/\*[^\n]*\*/\n)*YY_RULE_SETUP\n\{ return (\d+);(?: /\*[^\n]*\*/)? \}\n\tYY_BREAK",
        text, re.M) if int(v) != 0}
    # trivial bytes (old numbering)
    # Column 0 is the end-of-buffer sentinel's path (a NUL in the text takes
    # column 1): it leads every state to the end-of-buffer action, which
    # ends or refills the buffer and never extends a match.
    rev = [[] for _ in range(states)]
    for s in range(1, states):
        for t in set(rows[s][1:]):
            if t > 0:
                rev[t].append(s)
    live = [bool(acc[s]) for s in range(states)]
    stack = [s for s in range(states) if live[s]]
    while stack:
        t = stack.pop()
        for s in rev[t]:
            if not live[s]:
                live[s] = True
                stack.append(s)
    trivial = []
    for k in range(conds):
        start = 2 * k + 1
        row = []
        for b in range(256):
            t = rows[start][ec[b]]
            ok = (b not in (0, 10) and t > 0 and acc[t] in empty
                  and not any(u > 0 and live[u] for u in rows[t][1:]))
            row.append(1 if ok else 0)
        trivial.append(row)
    # Trivial byte pairs: the first byte can only be matched alone by a rule
    # with an empty action unless the second byte carries the scan on, and
    # this second byte leads nowhere (a jam, or no accepting state ahead). A
    # NUL second byte may be the end of a piece: never trivial. One bit map
    # of 65,536 pairs per condition where pairs add to the trivial bytes and
    # cover a quarter of all pairs or more (below that, the look-up costs
    # every scan more than the few steps it saves).
    pairs = []
    for k in range(conds):
        start = 2 * k + 1
        bits = bytearray(8192)
        gained = False
        for b0 in range(1, 256):
            t = rows[start][ec[b0]]
            if b0 == 10 or t <= 0 or acc[t] not in empty:
                continue
            for b1 in range(1, 256):
                u = rows[t][ec[b1]]
                if u <= 0 or not live[u]:
                    bits[(b0 << 5) | (b1 >> 3)] |= 1 << (b1 & 7)
                    gained = gained or not trivial[k][b0]
        covered = sum(bin(x).count("1") for x in bits)
        pairs.append(bits if gained and covered >= 16384 else None)

    if states <= 0xFFFF:
        # 16-bit cells: a jam entry (flex writes minus the current state) is
        # 0, and yy_nxt becomes an accessor that gives flex's value back, so
        # the scanner's code reads the table as before at half the size.
        out = ["static const flex_uint16_t psdk_nxt16[][%d] =\n    {\n" % width]
        for n in range(states):
            row = rows[old_of[n]]
            out.append("    {" + ",".join(str(max(renum(v), 0)) for v in row) + "},\n")
        out.append("    } ;\n")
        out.append(NXT16_ACCESSOR)
        out.append("typedef flex_uint16_t psdk_state_cell;\n")
    else:
        out = ["static const flex_int32_t yy_nxt[][%d] =\n    {\n" % width]
        for n in range(states):
            row = rows[old_of[n]]
            out.append("    {" + ",".join(str(renum(v)) for v in row) + "},\n")
        out.append("    } ;\n")
        out.append("typedef flex_int32_t psdk_state_cell;\n")
    nxt_text = "".join(out)
    acc_text = ("static const flex_int32_t yy_accept[%d] =\n    {" % states
                + ",".join(str(acc[old_of[n]]) for n in range(states)) + "\n    } ;")
    eob = re.search(r"^#define YY_END_OF_BUFFER (\d+)$", text, re.M)
    if eob is None or int(eob.group(1)) <= max(empty, default=0):
        raise ScannerError("no end-of-buffer rule number")
    loop_sets = sorted({loop_set(s) for s in looping}) or [(0,) * 256]
    skip_text = ("\n#define PSDK_FIRST_UNCHECKED %d\n" % first_unchecked
                 + "#define PSDK_FIRST_ACCEPTING %d\n" % first_accepting
                 + "#define PSDK_FIRST_EMPTY %d\n" % first_empty
                 + "#define PSDK_FIRST_LOOPING %d\n" % first_looping
                 + "static const unsigned char psdk_loop_bytes[%d][256] = {\n" % len(loop_sets)
                 + "".join("    {" + ",".join(map(str, r)) + "},\n" for r in loop_sets) + "};\n"
                 + "static const flex_uint16_t psdk_loop_set[%d] = {%s};\n"
                 % (max(1, len(looping)), ",".join(str(loop_sets.index(loop_set(s))) for s in looping)
                    or "0")
                 + "static const %s psdk_plain_return[%d] = {%s};\n"
                 % ("flex_uint16_t" if max(returns.values(), default=0) <= 0xFFFF else "flex_int32_t",
                    int(eob.group(1)) + 1,
                    ",".join(str(returns.get(r, 0)) for r in range(int(eob.group(1)) + 1)))
                 + "static const unsigned char psdk_trivial_any[%d] = {%s};\n"
                 % (conds, ",".join("1" if max(r) or b else "0" for r, b in zip(trivial, pairs)))
                 + "static const unsigned char psdk_trivial_bytes[%d][256] = {\n" % conds
                 + "".join("    {" + ",".join(map(str, r)) + "},\n" for r in trivial) + "};\n"
                 + "".join("static const unsigned char psdk_trivial_pairs_%d[8192] = {%s};\n"
                           % (k, ",".join(map(str, b))) for k, b in enumerate(pairs) if b)
                 + "static const unsigned char *const psdk_trivial_pairs[%d] = {%s};\n"
                 % (conds, ",".join("psdk_trivial_pairs_%d" % k if b else "nullptr"
                                    for k, b in enumerate(pairs))))
    if n_start < a_start:
        text = (text[:n_start] + nxt_text + text[n_end:a_start] + acc_text + skip_text
                + text[a_end:])
    else:
        text = (text[:a_start] + acc_text + skip_text + text[a_end:n_start] + nxt_text
                + text[n_end:])
    return text


def patch_scanner(src, dst):
    """Adds the memo hooks, the trivial-byte skip and the renumbered tables
    to the scanner flex generated (each place once)."""
    with open(src, encoding="latin-1") as f:
        text = f.read()
    for old, new in ((LOOP, LOOP_MEMO), (BACKUP, BACKUP_MEMO), (BACKED_UP, BACKED_UP_RESTART),
                     (START, START_SKIP), (ACCEPT_TEST, ACCEPT_TEST_NUM), (ACTION, ACTION_PLAIN),
                     (STATE_TYPE, STATE_TYPE_WORD)):
        if text.count(old) != 1:
            print("gen_psdk_lexer: %s: the flex scanner's matching loop is not the expected one"
                  % src, file=sys.stderr)
            return 1
        text = text.replace(old, new)
    try:
        text = tune_tables(text)
    except ScannerError as e:
        print("gen_psdk_lexer: %s: %s" % (src, e), file=sys.stderr)
        return 1
    with open(dst, "w", encoding="latin-1") as f:
        f.write(text)
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--patch-scanner":
        return patch_scanner(sys.argv[2], sys.argv[3])
    ap = argparse.ArgumentParser()
    ap.add_argument("table")
    ap.add_argument("template")
    ap.add_argument("out_l")
    ap.add_argument("out_cpp")
    ap.add_argument("--name", default="main")
    ap.add_argument("--prefix", default="yyp")
    ap.add_argument("--anchor-stats", default=None,
                    help="measured byte-string counts that choose the screen's anchors")
    a = ap.parse_args()
    global ANCHOR_STATS
    try:
        if a.anchor_stats:
            ANCHOR_STATS = AnchorStats(a.anchor_stats)
        rows, kwb, kws, bits = read_table(a.table)
        kinds = check_table(rows, kwb, kws, bits)
        rules = {"BODY": [], "SUBJECT": [], "FROM": [], "HDR": []}
        body_trees, keyword_trees = [], []
        for n, ((text, where), kind) in enumerate(zip(rows, kinds), 1):
            if n > TYPED_ROWS or kind in UNSCANNED_KINDS:
                continue
            pat = text.partition(b":")[2]
            parser = Parser(pat, "%s (row %d)" % (where, n))
            bol, body, eol = parser.parse()
            if kind == "BODY":
                # The screen reads the bytes a match holds: a final "$" takes
                # the LF into the match (given back only after it).
                body_trees.append(("cat", [parser.tree, ("set", frozenset([10]))]) if eol else parser.tree)
            tok = hit_type(n) + HIT_TOKEN_OFFSET
            rule = "<%s>%s(%s)" % (condition_of(kind), "^" if bol else "", body)
            if eol:
                rule += ("\\x0d?\\x0a" if kind in CR_DOLLAR_KINDS else "\\x0a")
                action = "PSDK_GIVE_BACK_LF(); return %d; /* row %d */" % (tok, n)
            else:
                action = "return %d; /* row %d */" % (tok, n)
            rules[kind if kind in rules else "HDR"].append("%s\t{ %s }" % (rule, action))
        kw_rules = []
        for n, (k, _) in enumerate(kwb + kws):
            cond = "IN_BODY_PREFILTER" if n < BODY_KEYWORDS else "IN_SUBJECT_PREFILTER"
            lit = "".join("\\x%02x" % c for c in k)
            if n < BODY_KEYWORDS:
                keyword_trees.append(("cat", [("set", frozenset([c])) for c in k]))
            kw_rules.append("<%s>\"%s\"\t{ return %d; }" % (cond, lit, KEYWORD_TOKEN_BASE + n))
    except TableError as e:
        print("gen_psdk_lexer: " + str(e), file=sys.stderr)
        return 1

    pattern_rules = ("\n /* rows of BODY */\n" + "\n".join(rules["BODY"])
                     + "\n /* rows of SUBJECT */\n" + "\n".join(rules["SUBJECT"])
                     + "\n /* rows of FROM */\n" + "\n".join(rules["FROM"])
                     + "\n /* body and subject keywords */\n" + "\n".join(kw_rules)
                     + "\n /* rows of the other header kinds */\n" + "\n".join(rules["HDR"]) + "\n")
    with open(a.template, encoding="utf-8") as f:
        tpl = f.read()
    try:
        screen, notes = screen_source(a.name, [("IN_BODY", body_trees),
                                               ("IN_BODY_PREFILTER", keyword_trees)], tpl)
    except TableError as e:
        print("gen_psdk_lexer: " + str(e), file=sys.stderr)
        return 1
    lex = (tpl.replace("@PATTERN_RULES@", pattern_rules)
              .replace("@PREFIX@", a.prefix).replace("@NAME@", a.name))
    with open(a.out_l, "w", encoding="latin-1") as f:
        f.write(lex)

    pairs, index = [], []
    for n in range(BODY_KEYWORDS + SUBJECT_KEYWORDS):
        index.append((len(pairs), len(bits[n])))
        pairs.extend(bits[n])
    rows_symbol = "SUPPORTED_REGEXES" if a.name == "main" else "psdk_%s_regexes" % a.name
    out = ["// Pattern table compiled from %s by scripts/gen_psdk_lexer.py." % a.table.split("/")[-1],
           "#include \"psdk_lexer_internal.h\"",
           "#include \"psdk_screen_internal.h\"",
           "#include \"psdk_table_internal.h\"", "",
           "extern \"C\" const char *const %s[PSDK_REGEX_COUNT];" % rows_symbol,
           "extern \"C\" const psdk_table psdk_table_%s;" % a.name, "",
           "const char *const %s[PSDK_REGEX_COUNT] = {" % rows_symbol]
    out += ["    %s," % c_string(t) for t, _ in rows]
    out += ["};", "", "static const char *const keywords[PSDK_KEYWORD_COUNT] = {"]
    out += ["    %s," % c_string(k) for k, _ in kwb + kws]
    out += ["};", "", "static const psdk_bit_pair bit_pairs[%d] = {" % len(pairs)]
    out += ["    {%d, 0x%02x}," % p for p in pairs]
    out += ["};", "", "static const psdk_keyword_bits keyword_bits[PSDK_KEYWORD_COUNT] = {"]
    out += ["    {%d, %d}," % p for p in index]
    out += ["};", "",
            "const psdk_table psdk_table_%s = {%s, keywords, keyword_bits, bit_pairs};" % (a.name, rows_symbol),
            "", "// Screens of the body conditions (see psdk_screen_internal.h):"]
    out += ["//   " + n for n in notes]
    out += [screen]
    with open(a.out_cpp, "w", encoding="latin-1") as f:
        f.write("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
