#!/usr/bin/python3
"""Reference digests of the fuzzy-digest library, written from the rules
alone, with hashlib's MD5.

Reads token streams on standard input. A stream starts with a line
"= NAME"; each item is a line "KIND TYPE HEX" (KIND 0 scanner token, 1 HTML
tag, 2 attribute item; TYPE the scanner token type or tag id; HEX the text,
already lower-cased as the library lower-cases it). The digest function is
"((filter_subject;filter_body)|md5)" with every metric on.

For each stream prints one line per metric 0, 1, 2, 3, 4 and 6:
    NAME METRIC DIGEST QUALITY
DIGEST is the lower-case hex digest, or "-" when the metric hashed nothing.
"""
import hashlib
import sys

EOF_, BODY, BODYEND, SUBJ, SUBJEND = 3000, 3001, 3002, 3003, 3004
PRE, PREEND, R822S, R822E, LIMIT = 3007, 3008, 3023, 3024, 3041
HEADER, SUBJECT, PREAMBLE, BODYP, UNKNOWN = 0, 1, 2, 3, -1
SERVICE = {3005, 3025, 4181, 4182, 4183, 4185, 4189, 4191, 4199, 4200}
WEIGHTS = [1, 6, 8, 10, 4, 3]
M64 = (1 << 64) - 1
MUL = 0xc6a4a7935bd1e995


def token_class(kind, t):
    if kind == 1:
        return 4
    if kind == 2:
        return 5
    if kind != 0:
        return -1
    if t == 4103 or 4115 <= t <= 4172 or t == 4179:
        return 0
    if t in (4098, 4180):
        return 1
    if t == 4100:
        return 2
    if t in SERVICE:
        return 3
    return -1


class Stats:
    def __init__(self):
        self.amount = [0] * 6
        self.body = [0] * 6
        self.quality = 0

    def add(self, part, kind, t, weight):
        if part not in (0, 1, 2, 3):
            return
        c = token_class(kind, t)
        if c < 0:
            return
        self.amount[c] += 1
        if part == BODYP:
            self.body[c] += 1
        self.quality = (self.quality + weight) & 0xffffffff

    def empty(self):
        return not any(self.amount)

    def content_quality(self):
        if self.amount[3] or any(self.body[c] for c in (0, 1, 2, 4, 5)):
            return self.quality
        return 0


class Md5Metric:
    def __init__(self):
        self.md5 = hashlib.md5()
        self.stats = Stats()

    def take(self, tok):
        part, kind, t, text, w = tok
        self.md5.update(text)
        self.stats.add(part, kind, t, w)

    def result(self):
        if self.stats.empty():
            return "-", 0
        return self.md5.hexdigest(), self.stats.content_quality()


def word_hash(data):
    h = len(data)
    n8 = len(data) // 8
    for b in range(n8):
        k = int.from_bytes(data[8 * b:8 * b + 8], "big")
        k = (k * MUL) & M64
        k ^= k >> 47
        k = (k * MUL) & M64
        h = ((h * MUL) & M64) ^ k
    rest = data[8 * n8:]
    if rest:
        for i, byte in enumerate(rest):
            h ^= byte << (8 * i)
        h = (h * MUL) & M64
    h ^= h >> 47
    h = (h * MUL) & M64
    h ^= h >> 47
    return h


def shingles(words):
    """words: (part, kind, type, text, weight) of the body's dictionary words."""
    stats = Stats()
    hashes = []
    for tok in words:
        stats.add(*tok[:3], tok[4])
        hashes.append(word_hash(tok[3]))
    if len(hashes) < 5:
        return "-", 0
    pos_max = [0] * 30
    pos_min = [M64] * 30
    sel_max = [0] * 30
    sel_min = [0] * 30
    for end in range(5, len(hashes) + 1):
        window = hashes[end - 5:end]
        sh = 0
        for w, weight in zip(window, (81, 27, 9, 3, 1)):
            sh = (sh + w * weight) & M64
        x = sh
        for i in range(30):
            x = (x * 1103515245 + 12345) & M64
            if x > pos_max[i]:
                pos_max[i], sel_max[i] = x, sh
            if x < pos_min[i]:
                pos_min[i], sel_min[i] = x, sh
    raw = b"".join(v.to_bytes(8, "little") for v in sel_max + sel_min)
    digest = b""
    for g in range(10):
        z = word_hash(raw[48 * g:48 * g + 48])
        digest += z.to_bytes(8, "big")[:6]
    return digest.hex(), stats.content_quality()


def central(words):
    n = len(words)
    m = Md5Metric()
    if n > 6:
        w = n / 10
        if w < 1:
            left, right = 1, n - 1
        else:
            c = n // 2 + 1
            left, right = int(c - 3 * w - 1), int(c + 3 * w - 1)
        longest, b = 0, 0
        for i in range(left, right):
            ln = len(words[i][3])
            if ln > longest:
                longest, b = ln, i
            elif ln == longest and ((b - left) & 0xffffffff) < w:
                b = i
        if w < 2:
            h, d = 2, 4
        elif w < 5:
            h = int(w)
            d = 2 * h
        else:
            h = 5 * int(w / 5)
            d = 2 * h
        if ((b - left) & 0xffffffff) < h:
            s = b
        elif b + h < right:
            s = b - h
        else:
            s = b - 2 * h + 1
        for i in range(s, s + d):
            m.take(words[i])
    return m.result()


def run(items):
    part = HEADER
    counters = [1, 0, 0, 0]
    in_subj = 0
    in_body = in_pre = 0
    nsc, full, bp, ext = Md5Metric(), Md5Metric(), Md5Metric(), Md5Metric()
    body_words = []
    for kind, t, text in items:
        if kind == 0:
            head = part in (HEADER, UNKNOWN)
            if t == BODY and head:
                part = BODYP
            elif t == BODYEND and part == BODYP:
                part = UNKNOWN
            elif t == SUBJ and part == HEADER:
                part = SUBJECT
            elif t == SUBJEND and part == SUBJECT:
                part = HEADER
            elif t == PRE and head:
                part = PREAMBLE
            elif t == PREEND and part == PREAMBLE:
                part = UNKNOWN
            elif t == R822S and part == UNKNOWN:
                part = HEADER
        c = token_class(kind, t)
        weight = len(text) * WEIGHTS[0] if c == 0 else (WEIGHTS[c] if c > 0 else 0)
        tok = (part, kind, t, text, weight)
        if kind in (1, 2):
            bp.take(tok)
            continue
        if kind != 0:
            continue
        if t == EOF_:
            continue
        if c == 3:
            nsc.take(tok)
        # subject filter first; the body filter only sees what it rejects
        accepted = False
        if t == SUBJ:
            in_subj = 1
        elif t == SUBJEND:
            in_subj = 0
        elif in_subj:
            accepted = True
        if not accepted and t not in (SUBJ, SUBJEND):
            if t == BODY:
                in_body = 1
            elif t == BODYEND:
                in_body = 0
            elif t == PRE:
                in_pre = 1
            elif t == PREEND:
                in_pre = 0
            else:
                accepted = bool(in_body and not in_pre)
        elif not accepted:
            # the subject markers are rejected by the subject filter and
            # then asked of the body filter, which rejects them too
            accepted = bool(in_body and not in_pre)
        if accepted and c >= 0:
            nsc.take(tok)
            if c == 0:
                full.take(tok)
                if part == BODYP:
                    body_words.append(tok)
            ext.take(tok)
        if t == LIMIT:
            break
    return {0: nsc.result(), 1: full.result(), 2: bp.result(), 3: central(body_words),
            4: ext.result(), 6: shingles(body_words)}


def main():
    streams = []
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line.startswith("= "):
            streams.append((line[2:], []))
        elif line:
            kind, t, hx = (line.split(" ") + [""])[:3]
            streams[-1][1].append((int(kind), int(t), bytes.fromhex(hx)))
    for name, items in streams:
        res = run(items)
        for metric in sorted(res):
            digest, quality = res[metric]
            print(name, metric, digest, quality)


if __name__ == "__main__":
    main()
