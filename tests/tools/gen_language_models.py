#!/usr/bin/env python3
"""Builds language models in the engine's n-gram model format (a gzip text:
one n-gram per line, most frequent first, each model closed by a line
"0 <name>") from Debian word lists and translated manual pages, and writes
held-out paragraphs of other manual pages to classify.

usage: gen_language_models.py OUTDIR

Writes OUTDIR/ol14.bin (the models english, german and french) and
OUTDIR/paragraphs.tsv ("<name>\\t<paragraph>" per line, newlines and tabs of
the paragraph turned into blanks). Exits with 3 when a source is missing
(wamerican, wngerman, wfrench, manpages, manpages-de, manpages-fr).

A profile counts, in every word (split at decimal digits and white space)
framed with one NUL byte on either side, the n-grams of 1 to 5 bytes; it
keeps the 400 most frequent, ordered by count and then by the byte-wise
larger n-gram. Texts are UTF-8 bytes; no case folding.
"""

import collections
import glob
import gzip
import os
import re
import sys

LANGUAGES = [
    ("english", "/usr/share/dict/american-english", "/usr/share/man/man1"),
    ("german", "/usr/share/dict/ngerman", "/usr/share/man/de/man1"),
    ("french", "/usr/share/dict/french", "/usr/share/man/fr/man1"),
]
MAX_NGRAMS = 400
SEPARATORS = re.compile(rb"[0-9 \t\n\r\f]+")
# Pages used for training and for testing are told apart by name order.
TRAIN_PAGES = 40
TEST_PAGES = 40
WORDS_PER_LIST = 20000
MIN_PARAGRAPH = 200


def profile(text):
    counts = collections.Counter()
    for word in SEPARATORS.split(text):
        if not word:
            continue
        framed = b"\0" + word + b"\0"
        for pos in range(len(framed)):
            for n in range(1, 6):
                if pos + n <= len(framed):
                    counts[framed[pos:pos + n]] += 1
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], [-b for b in kv[0]] + [1]))
    return [g for g, _ in ranked[:MAX_NGRAMS]]


def man_text(path):
    """The running text of a roff manual page: macro lines dropped, escapes
    and font changes removed."""
    with gzip.open(path, "rb") as f:
        raw = f.read()
    out = []
    for line in raw.split(b"\n"):
        if line.startswith(b".") or line.startswith(b"'"):
            if line.startswith((b".PP", b".P", b".LP", b".SH", b".SS", b".TP", b".IP")):
                out.append(b"")
            continue
        line = re.sub(rb"\\f[BIRP]|\\f\(..|\\\(..|\\\*.|\\[-&e|^ ]", b" ", line)
        line = re.sub(rb"\\.", b"", line)
        out.append(line)
    return b"\n".join(out)


def paragraphs(text):
    for block in re.split(rb"\n\s*\n", text):
        para = b" ".join(block.split())
        if len(para) >= MIN_PARAGRAPH:
            yield para


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    models = []
    held = []
    for name, wordlist, mandir in LANGUAGES:
        pages = sorted(glob.glob(os.path.join(mandir, "*.1.gz")))
        if not os.path.exists(wordlist) or len(pages) < TRAIN_PAGES + TEST_PAGES:
            print("missing source for %s" % name, file=sys.stderr)
            return 3
        with open(wordlist, "rb") as f:
            words = f.read().split(b"\n")[:WORDS_PER_LIST]
        train = [b"\n".join(words)]
        train += [man_text(p) for p in pages[:TRAIN_PAGES]]
        models.append((name, profile(b"\n".join(train))))
        for p in pages[TRAIN_PAGES:TRAIN_PAGES + TEST_PAGES]:
            for para in paragraphs(man_text(p)):
                held.append((name, para))
    with gzip.open(os.path.join(out, "ol14.bin"), "wb") as f:
        for name, grams in models:
            for g in grams:
                f.write(g + b"\n")
            f.write(b"0 " + name.encode() + b"\n")
    with open(os.path.join(out, "paragraphs.tsv"), "wb") as f:
        for name, para in held:
            f.write(name.encode() + b"\t" + para.replace(b"\t", b" ") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
