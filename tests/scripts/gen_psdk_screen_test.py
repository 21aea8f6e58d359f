#!/usr/bin/env python3
"""The body screen's data from scripts/gen_psdk_lexer.py holds for every match.

For hand-written rows and random rows of the pattern dialect, every text a
row matches (all of them up to a few bytes, over a small alphabet that
reaches the dialect's edge sets: letters, a digit, blank, hyphen,
underscore, LF) must begin with a byte of the row's first-byte set and go
on with a byte of its second-byte set, and must hold one of the row's
anchors at a distance the anchor allows, with only prefix-set bytes before
it. A screen built from data that breaks this would skip a match.

usage: gen_psdk_screen_test.py SOURCE_ROOT
"""

import itertools
import os
import random
import sys
import unittest

GEN = None
ALPHA = b"abc1 -_\n"
MAX_LEN = 5


def language(t, limit):
    """Every text of at most `limit` bytes over ALPHA that tree t matches."""
    k = t[0]
    if k == "set":
        return {bytes([b]) for b in ALPHA if b in t[1]} if limit >= 1 else set()
    if k == "alt":
        return set().union(*[language(c, limit) for c in t[1]])
    if k == "cat":
        out = {b""}
        for c in t[1]:
            out = concat(out, language(c, limit - min(len(x) for x in out)) if out else set(), limit)
        return out
    c, lo, hi = t[1], t[2], t[3]
    cl = language(c, limit) - {b""}
    out = {b""} if lo == 0 else set()
    nullable = b"" in language(c, 0)
    cur = {b""}
    n = 0
    while cur and (hi is None or n < hi):
        n += 1
        # texts of n copies (or fewer, where a copy can match the empty text)
        nxt = concat(cur, cl, limit) | (cur if nullable else set())
        if nxt == cur:
            out |= cur
            break
        cur = nxt
        if n >= lo:
            out |= cur
    return out


def concat(xs, ys, limit):
    """x + y for x in xs, y in ys, at most `limit` bytes long."""
    by_len = {}
    for y in ys:
        by_len.setdefault(len(y), []).append(y)
    out = set()
    for x in xs:
        for n, group in by_len.items():
            if len(x) + n <= limit:
                out.update(x + y for y in group)
    return out


def tree_of(pattern):
    p = GEN.Parser(pattern, "test")
    _, _, eol = p.parse()
    # as the generator gives it to the screen: a final "$" takes the LF
    return ("cat", [p.tree, ("set", frozenset([10]))]) if eol else p.tree


def holds(m, anchor):
    ss, dmin, dmax, pre = anchor
    top = len(m) - len(ss) if dmax is None else min(dmax, len(m) - len(ss))
    for d in range(dmin, top + 1):
        if all(b in pre for b in m[:d]) and all(m[d + j] in ss[j] for j in range(len(ss))):
            return True
    return False


HAND = [
    rb"won", rb"\bwin\b", rb"a\d{2,}\s*(?:bb|cc|1)", rb"c+a[ .-]?(?:ab|ba|cc|a1)",
    rb"(?:ab|cb)?c1", rb"\d{2,}\s*(?:abc|ba|c)", rb"(a|b)(c|1)(a|-)", rb"a(?:b|c(?:a|1))_",
    rb"[ab]{2,3}c", rb"\Wab\W", rb"_?a?b", rb"(ab)+c", rb"a.c", rb"-\w{2}c", rb"ab$",
    rb"(?:a|b|c)+ 1", rb"a{1,3}b{2}", rb"\S\S1", rb"(?:ab|abc)1", rb"x?(?:ab|ba)(?:c|)1",
    rb"[^a\n]b", rb"(?:a b|b a|c)c", rb"^ab", rb"\s+a", rb"1(?:a(?:b|c)|b(?:a|c))",
]


def random_rows(seed, count):
    rng = random.Random(seed)
    atoms = [b"a", b"b", b"c", b"1", b" ", b"-", b"_", rb"\d", rb"\w", rb"\W", rb"\b", rb"\s",
             rb"\S", b".", b"[ab]", b"[^a]", b"[a-c1]"]
    quants = [b"", b"", b"", b"?", b"*", b"+", b"{2}", b"{1,2}", b"{2,}"]

    def seq(depth):
        out = b""
        for _ in range(rng.randint(1, 4)):
            if depth < 2 and rng.random() < 0.25:
                alts = [seq(depth + 1) for _ in range(rng.randint(2, 3))]
                out += b"(?:" + b"|".join(alts) + b")"
            else:
                out += rng.choice(atoms)
            out += rng.choice(quants)
        return out

    rows = []
    while len(rows) < count:
        r = seq(0)
        try:
            tree_of(r)
        except GEN.TableError:
            continue
        rows.append(r)
    return rows


class ScreenDataTest(unittest.TestCase):
    def check(self, pattern):
        t = tree_of(pattern)
        chosen = GEN.choose_anchor(GEN.tree_items(t))
        if chosen is None:
            return 0
        _, anchors = chosen
        s0, s1 = GEN.start_sets(t)
        matches = [m for m in language(t, MAX_LEN) if m]
        for m in matches:
            self.assertIn(m[0], s0, "%r: %r begins outside the first-byte set" % (pattern, m))
            if len(m) == 1:
                self.assertEqual(s1, GEN.ALL, "%r: one-byte match %r" % (pattern, m))
            else:
                self.assertIn(m[1], s1, "%r: %r's second byte is outside its set" % (pattern, m))
            self.assertTrue(any(holds(m, a) for a in anchors),
                            "%r: %r holds none of the anchors %r" % (pattern, m, anchors))
        return len(matches)

    def test_hand_written_rows(self):
        total = sum(self.check(p) for p in HAND)
        self.assertGreater(total, 100)

    def test_random_rows(self):
        total = sum(self.check(p) for p in random_rows(20261218, 200))
        self.assertGreater(total, 1000)

    def test_alternatives_give_an_anchor_each(self):
        # The rarest anchor of this row lies in its alternatives: one
        # anchor per alternative, after the digits and blanks before them.
        _, anchors = GEN.choose_anchor(GEN.tree_items(tree_of(rb"\d{2,}\s*(?:pills|tablets|mg)")))
        self.assertEqual(len(anchors), 3)
        words = set()
        for ss, dmin, dmax, pre in anchors:
            self.assertTrue(all(len(x) == 1 for x in ss))
            text = bytes(min(x) for x in ss)
            word = [w for w in (b"pills", b"tablets", b"mg") if text in w]
            self.assertEqual(len(word), 1, text)
            words.add(word[0])
            self.assertEqual(dmin, 2 + word[0].index(text))
            self.assertIsNone(dmax)
            self.assertTrue(frozenset(b"0123456789 ") <= pre <= frozenset(b"0123456789\t\n\r ")
                            | frozenset(word[0]))
        self.assertEqual(len(words), 3)

    def test_start_sets_of_a_boundary_row(self):
        s0, s1 = GEN.start_sets(tree_of(rb"\bdebt"))
        self.assertEqual(s0, GEN.BOUND)
        self.assertEqual(s1, frozenset(b"d"))
        s0, s1 = GEN.start_sets(tree_of(rb"a?b"))
        self.assertEqual((s0, s1), (frozenset(b"ab"), GEN.ALL))


if __name__ == "__main__":
    root = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    sys.path.insert(0, os.path.join(root, "scripts"))
    import gen_psdk_lexer as GEN  # noqa: E402
    unittest.main()
