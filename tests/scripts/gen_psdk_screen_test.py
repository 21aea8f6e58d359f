#!/usr/bin/env python3
"""The body screen's data from scripts/gen_psdk_lexer.py holds for every match.

For hand-written rows and random rows of the pattern dialect, every text a
row matches (all of them up to a few bytes, over a small alphabet that
reaches the dialect's edge sets: letters, a digit, blank, hyphen,
underscore, LF) must begin with a byte of the row's first-byte set and go
on with a byte of its second-byte set, and must hold one of the row's
anchors at a distance the anchor allows, with only prefix-set bytes before
it. A screen built from data that breaks this would skip a match. The
places the generator drops because another anchor's place covers them leave
the marks of a table as they were.

usage: gen_psdk_screen_test.py SOURCE_ROOT
"""

import itertools
import os
import random
import sys
import unittest

GEN = None
ROOT = None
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


def screen_marks(places_of, text):
    """The positions of `text` the screen marks with anchors and places
    `places_of` (psdk_screen_internal.h), read directly from its meaning:
    for each occurrence of an anchor at i and each of its places, every x
    from i - dmax (no bound: 0) to i - dmin whose bytes up to i lie in the
    prefix set and whose byte and the byte after it (NUL at the end) lie in
    the place's start sets."""
    buf = text + b"\0"
    marks = set()
    for ss, places in places_of.items():
        for i in range(len(text) - len(ss) + 1):
            if not all(text[i + j] in ss[j] for j in range(len(ss))):
                continue
            for dmin, dmax, pre, a0, a1 in places:
                lo = 0 if dmax is None else max(0, i - dmax)
                for x in range(i - dmin, lo - 1, -1):
                    if x < i and text[x] not in pre:
                        break
                    if buf[x] in a0 and buf[x + 1] in a1:
                        marks.add(x)
    return marks


class CoveredPlacesTest(unittest.TestCase):
    """Dropping the places another anchor's place covers leaves the marks
    as they were: every position a table's full screen marks is marked by
    the reduced one, and no other."""

    def places(self, rows):
        trees = [tree_of(r) for r in rows]
        chosen = [GEN.choose_anchor(GEN.tree_items(t)) for t in trees]
        keep = [(t, c) for t, c in zip(trees, chosen) if c is not None]
        return GEN.screen_places([t for t, _ in keep], [c for _, c in keep])

    def check_same_marks(self, rows, seed, texts):
        full = self.places(rows)
        reduced = GEN.drop_covered_places(full)
        rng = random.Random(seed)
        for n in range(texts):
            text = bytes(rng.choice(ALPHA) for _ in range(rng.randint(0, 40)))
            self.assertEqual(screen_marks(reduced, text), screen_marks(full, text),
                             "%r over %r" % (rows, text))
        return sum(len(p) for p in full.values()) - sum(len(p) for p in reduced.values())

    def test_nested_anchors(self):
        # "abc1" holds "abc" at 0 and "bc" at 1: the places of the longer
        # anchors that the shorter ones' places cover go; a place the
        # shorter anchor cannot cover (a longer reach back, a narrower
        # start) stays.
        rows = [rb"abc", rb"abc1", rb"xbc", rb"\w*bc1", rb"-?abc1", rb"bc", rb"a?bc", rb"c1+",
                rb"\babc"]
        full = self.places(rows)
        reduced = GEN.drop_covered_places(full)
        self.assertLess(sum(map(len, reduced.values())), sum(map(len, full.values())))
        self.assertTrue(set(reduced) <= set(full))
        for ss, pl in reduced.items():
            self.assertTrue(pl <= full[ss])
        self.check_same_marks(rows, 7, 3000)

    def test_shifted_reach(self):
        # Anchor "bc" lies one byte into "abc": its place covers one of
        # "abc" only where it reaches back one byte further. Each case:
        # the place of "abc", the place of "bc", whether "abc"'s goes.
        one = lambda c: frozenset([ord(c)])
        abc, bc = (one("a"), one("b"), one("c")), (one("b"), one("c"))
        pre, all_ = frozenset(b"x-"), GEN.ALL
        cases = [
            ((0, 2, pre, all_, all_), (1, 3, pre | one("a"), all_, all_), True),
            ((0, 2, pre, all_, all_), (1, 2, pre | one("a"), all_, all_), False),
            ((0, 2, pre, all_, all_), (2, 3, pre | one("a"), all_, all_), False),
            ((0, 2, pre, all_, all_), (1, 3, pre, all_, all_), False),
            ((0, None, pre, all_, all_), (1, 9, pre | one("a"), all_, all_), False),
            ((0, None, pre, all_, all_), (0, None, pre | one("a"), all_, all_), True),
            ((1, 2, pre, one("x"), all_), (1, 3, pre | one("a"), one("x"), all_), True),
            ((1, 2, pre, all_, all_), (1, 3, pre | one("a"), one("x"), all_), False),
        ]
        rng = random.Random(11)
        texts = [bytes(rng.choice(b"abcx-") for _ in range(rng.randint(0, 12))) for _ in range(2000)]
        for p, q, dropped in cases:
            full = {abc: {p}, bc: {q}}
            reduced = GEN.drop_covered_places(full)
            self.assertEqual(abc not in reduced, dropped, (p, q))
            self.assertEqual(reduced[bc], {q})
            for text in texts:
                self.assertEqual(screen_marks(reduced, text), screen_marks(full, text),
                                 "%r %r over %r" % (p, q, text))

    def test_random_tables(self):
        dropped = 0
        for k in range(12):
            dropped += self.check_same_marks(random_rows(20261219 + k, 25), k, 300)
        self.assertGreater(dropped, 0)


class MeasuredAnchorTest(unittest.TestCase):
    """With the committed byte-string counts the generator chooses anchors
    among runs that go on through optional bytes and alternatives: every
    match of a row still holds one of them, and the row's places mark the
    position the match begins at; the counts file is read exactly and a
    malformed one stops the build."""

    def setUp(self):
        GEN.ANCHOR_STATS = GEN.AnchorStats(os.path.join(ROOT, "qelsdk", "psdk",
                                                        "psdk_anchor_stats.txt"))

    def tearDown(self):
        GEN.ANCHOR_STATS = None

    def check(self, pattern):
        t = tree_of(pattern)
        chosen = GEN.choose_anchor(GEN.tree_items(t))
        if chosen is None:
            return 0
        places = GEN.screen_places([t], [chosen])
        n = 0
        for m in language(t, MAX_LEN):
            if not m:
                continue
            self.assertTrue(any(holds(m, a) for a in chosen[1]),
                            "%r: %r holds none of the anchors %r" % (pattern, m, chosen[1]))
            self.assertIn(0, screen_marks(places, m), "%r: the start of %r is not marked"
                          % (pattern, m))
            n += 1
        return n

    def test_rows_hold_an_anchor_and_their_start_is_marked(self):
        rows = HAND + [rb"ab\s*$", rb"a{4}[ -]?a{4}", rb"b\.(?:abc|c1|ab)\b", rb"\w+-?1(?:a|b)c",
                       rb"a.{1,3}?b c", rb"(?:a|bc)?\s?-?b?_1"]
        total = sum(self.check(p) for p in rows + random_rows(20261220, 200))
        self.assertGreater(total, 1000)

    def test_covered_places_leave_the_marks(self):
        dropped = 0
        for k in range(6):
            dropped += CoveredPlacesTest().check_same_marks(random_rows(20261230 + k, 25), k, 200)
        self.assertGreater(dropped, 0)

    def test_rules_share_the_beginnings_of_their_runs(self):
        # A run is cut to its longest beginning of two bytes or more that
        # another rule's anchor is, never to itself or to one byte.
        a, b, c, d = (frozenset([ord(x)]) for x in "abcd")
        cases = [
            ({(a, b)}, [(a, b, c)], [(a, b)]),
            ({(a, b), (a, b, c)}, [(a, b, c, d)], [(a, b, c)]),
            ({(a, b, c)}, [(a, b, c)], [(a, b, c)]),
            ({(a,)}, [(a, b)], [(a, b)]),
            ({(b, c)}, [(a, b, c)], [(a, b, c)]),      # not a beginning
            ({(a, b)}, [(a, b, c), (a, b, d)], [(a, b)]),
            (set(), [(a, b, c)], [(a, b, c)]),
        ]
        try:
            for shared, paths, want in cases:
                GEN.SHARED_RUNS.clear()
                GEN.SHARED_RUNS.update(shared)
                self.assertEqual(GEN.shared_prefixes(paths), want, (shared, paths))
        finally:
            GEN.SHARED_RUNS.clear()
        # Rows and longer rows that begin with them: chosen together, with
        # each rule seeing the others' anchors, every match of every row
        # still holds one of its own anchors and the table's places mark
        # its start, in either order of the rows; and the longer rows take
        # the shorter ones' anchors, so fewer anchors remain than where
        # each row chooses alone or sees only the anchors of the rows
        # before it (one round).
        base = [r for r in random_rows(20261221, 80)
                if b"(" not in r and GEN.choose_anchor(GEN.tree_items(tree_of(r)))][:20]
        rows = base + [r + x for r, x in zip(base, [b"1c", b"ab", b"c_", b"-a"] * 5)]
        trees = [tree_of(r) for r in rows]
        for order in (trees, trees[::-1]):
            chosen = GEN.choose_anchors([GEN.tree_items(t) for t in order])
            self.assertFalse(GEN.SHARED_RUNS)
            self.assertTrue(all(ch is not None for ch in chosen))
            places = GEN.screen_places(order, chosen)
            for t, ch in zip(order, chosen):
                for m in language(t, MAX_LEN):
                    if m:
                        self.assertTrue(any(holds(m, x) for x in ch[1]), (m, ch[1]))
                        self.assertIn(0, screen_marks(places, m), m)
            alone = {ss for t in order for ss, _, _, _ in GEN.choose_anchor(GEN.tree_items(t))[1]}
            one_round = set()
            try:
                for t in order:
                    runs = [x[0] for x in GEN.choose_anchor(GEN.tree_items(t))[1]]
                    one_round.update(runs)
                    GEN.SHARED_RUNS.update(runs)
                    GEN.SHARED_HEADS.update(x[:3] for x in runs)
            finally:
                GEN.SHARED_RUNS.clear()
                GEN.SHARED_HEADS.clear()
            self.assertLess(len(places), len(one_round))
            self.assertLess(len(one_round), len(alone))

    def test_runs_through_optional_bytes_and_alternatives(self):
        def runs(pattern, cap):
            paths = GEN.anchor_paths(GEN.tree_items(tree_of(pattern)), 0, cap)
            return sorted(bytes(min(x) if len(x) == 1 else ord("?") for x in p) for p in paths)
        cases = [
            (rb"ab?cd", 2, [b"abcd", b"acd"]),
            (rb"ab?cd", 1, [b"a"]),
            (rb"a(?:bc|d)f", 2, [b"abcf", b"adf"]),
            (rb"a(?:bc|d|fgh)i", 2, [b"a?"]),       # more alternatives than runs
            (rb"x1*y", 2, [b"x1", b"xy"]),          # one byte more ends the run
            (rb"x{2}y{0,1}z", 4, [b"xxyz", b"xxz"]),
            (rb"abcdefgh?ij", 4, [b"abcdefgh", b"abcdefgi"]),
            (rb"abcdefghi?j", 4, [b"abcdefgh"]),    # eight bytes at most
        ]
        for pattern, cap, want in cases:
            self.assertEqual(runs(pattern, cap), want, (pattern, cap))
        # a match that can hold no byte from there gives no runs
        self.assertIsNone(GEN.anchor_paths(GEN.tree_items(tree_of(rb"a(?:b|c?)")), 1, 4))

    def stats(self, text):
        import tempfile
        with tempfile.NamedTemporaryFile("wb", suffix=".txt", delete=False) as f:
            f.write(text)
        try:
            return GEN.AnchorStats(f.name)
        finally:
            os.unlink(f.name)

    def test_counts_are_summed_over_byte_sets(self):
        st = self.stats(b"# sample\nbytes 1000\nmin 2\n61 100\n62 50\n63 40\n6162 40\n6263 30\n"
                        b"616263 30\n")
        a, b, c = frozenset(b"a"), frozenset(b"b"), frozenset(b"c")
        sa, sb, sc = (GEN.set_share(x) for x in (a, b, c))
        rest = 810   # positions that hold no listed byte: the model's shares
        self.assertAlmostEqual(st.share((a | b,)), (150 + rest * GEN.set_share(a | b)) / 1000)
        # "ab" without "abc" (10) goes on as "b" does; "b" without "bc"
        # (20) and "a" without "ab" (60) as the whole sample does
        whole_c = 40 + rest * sc
        after_b = 30 + 20 * whole_c / 1000
        whole_bc = after_b + rest * sb * sc
        after_a = 30 + 10 * after_b / 50 + 60 * whole_bc / 1000
        self.assertAlmostEqual(st.share((a, b, c)), (after_a + rest * sa * sb * sc) / 1000)
        # "cc" is not listed: "c" goes on as the whole sample does
        self.assertAlmostEqual(st.share((c, c)), (40 * whole_c / 1000 + rest * sc * sc) / 1000)

    def test_malformed_counts_stop_the_build(self):
        for text in (b"bytes 10\nmin 2\n6g 3\n", b"bytes 10\n61 3 4\n", b"bytes 10\n61 x\n",
                     b"bytes 10\n61 3\n61 4\n", b"bytes 10\n616263646566676869 3\n",
                     b"min 2\n61 3\n", b"bytes 10\n61 3\n6162 2\n"):
            with self.assertRaises(GEN.TableError, msg=text):
                self.stats(text)


class AnchorWordTest(unittest.TestCase):
    """The bucket entry's word compare (value and mask of an anchor's bytes
    2 .. 7) passes every occurrence of the anchor, and rejects a byte that
    differs from a one-byte set."""

    def test_occurrences_pass(self):
        rng = random.Random(5)
        pool = [frozenset(b"eE"), frozenset(b"e3"), frozenset(b"aA@4"), GEN.DIGIT, GEN.WORD,
                GEN.SPACE, GEN.ALL, frozenset(b"x")]
        for _ in range(300):
            ss = tuple(rng.choice(pool) for _ in range(rng.randint(1, 8)))
            value, mask = GEN.anchor_word(ss)
            self.assertEqual(mask & 0xFFFF, 0)
            for _ in range(50):
                text = bytes(rng.choice(sorted(s)) for s in ss) + bytes(8)
                word = int.from_bytes(text[:8], "little")
                self.assertEqual(word & mask, value, (ss, text))
            for t in range(2, min(8, len(ss))):
                if len(ss[t]) == 1:
                    (b,) = ss[t]
                    other = bytearray(bytes(min(s) for s in ss) + bytes(8))
                    other[t] = b ^ 0x01
                    word = int.from_bytes(bytes(other[:8]), "little")
                    self.assertNotEqual(word & mask, value, (ss, bytes(other)))

    def test_case_pairs_are_checked_but_for_the_case_bit(self):
        value, mask = GEN.anchor_word((frozenset(b"x"), frozenset(b"y"), frozenset(b"eE")))
        self.assertEqual((mask >> 16) & 0xFF, 0xDF)
        self.assertEqual((value >> 16) & 0xFF, ord("E") & 0xDF)


if __name__ == "__main__":
    root = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    ROOT = root
    sys.path.insert(0, os.path.join(root, "scripts"))
    import gen_psdk_lexer as GEN  # noqa: E402
    unittest.main()
