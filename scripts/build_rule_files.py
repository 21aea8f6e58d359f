#!/usr/bin/env python3
"""Builds the engine's rule files from a readable text source.

usage: build_rule_files.py SOURCE OUTDIR [--key HEX] [--rules-tsv FILE]

The source is a line-oriented text file. Blank lines and lines starting with
"#" are ignored. A line "[name]" or "[name DATE]" opens a section; DATE is
19 characters, "YYYY-MM-DD_hh:mm:ss", and names the file's date (default:
the value of the "date = ..." line before the first section, else
2026-01-01_00:00:00). Sections:

  [ol1]        the main rule file, written as "ol1.bin.full.<date>": one
               rule line per source line.
  [ol1 incr]   an incremental rule file "ol1.bin.incr.<date>": "+ <rule
               line>" adds or replaces a rule, "- <rule line>" removes the
               rule with that id (only the id column matters).
  [ol2]        the pink list, "ol2.bin.full.<date>": "<name> | <regular
               expression fragment>" per line.
  [ol21]       the server override file, "ol21.bin.full.<date>": one record
               per line written as the file carries it, fields joined by
               commas ("+,opt,<option>,<formula>[,<force>]"); a comma inside
               a field is written "\\,".

Rule lines: the columns of a rule (id, area, pattern, modifiers, positive,
weight, parent id, SDK versions, annotation, category, deferrable, foreign
charset skip) are separated by " | " in the source (a "|" with blanks
around it; an empty column is written "| |") and become single TABs in
the file. A source line that already holds a TAB is taken unchanged.
--rules-tsv appends the TAB-separated lines of FILE to the [ol1] rules.

File formats written:
  full rule and pink files: "BEGIN\\r\\n" + body + "END\\r\\n" + the
      lower-case hexadecimal MD5 of the body + "\\r\\n", every byte XORed
      with 0xA5; the body holds one line per rule ending in "\\n".
  incremental and override files (data-set container): the record lines,
      each ending in "\\n", followed by the hexadecimal MD5 of those lines; as
      one gzip member (zlib level -1, window bits 31, memory level 9); then
      enciphered with Blowfish in ECB mode under the data-file key (16 bytes,
      --key, default the engine's built-in key), each 8-byte block read as
      two little-endian 32-bit halves, zero-padded with at least one byte.

The output is a pure function of the source and the key.
"""

import argparse
import hashlib
import os
import re
import struct
import sys
import zlib

SCRAMBLE_MASK = 0xA5
DEFAULT_DATE = "2026-01-01_00:00:00"
# The engine's built-in default of the data-file key setting.
DEFAULT_KEY = "3c9e51d708a46bf21d83c52a77e0944e"
# A column separator: "|" with white space before it and white space or the
# end of the line after it (so "a | | b" holds an empty middle column).
COLUMN_RE = re.compile(r"\s+\|(?=\s|$)")
DATE_RE = re.compile(r"^\d{4}.\d{2}.\d{2}.\d{2}.\d{2}.\d{2}$")


# --- Blowfish (initial tables: the fractional hexadecimal digits of pi) ---

def _pi_words(count):
    bits = count * 32 + 64
    one = 1 << bits

    def arctan_inv(x):
        total = term = one // x
        x2 = x * x
        n = 1
        sign = -1
        while term:
            term //= x2
            n += 2
            total += sign * (term // n)
            sign = -sign
        return total

    pi = 4 * (4 * arctan_inv(5) - arctan_inv(239))
    frac = (pi - 3 * one) >> 64
    return [(frac >> ((count - 1 - i) * 32)) & 0xFFFFFFFF for i in range(count)]


class Blowfish:
    def __init__(self, key):
        words = _pi_words(18 + 4 * 256)
        self.p = words[:18]
        self.s = [words[18 + 256 * i:18 + 256 * (i + 1)] for i in range(4)]
        k = 0
        for i in range(18):
            w = 0
            for _ in range(4):
                w = (w << 8) | key[k]
                k = (k + 1) % len(key)
            self.p[i] ^= w
        left = right = 0
        for i in range(0, 18, 2):
            left, right = self._encrypt(left, right)
            self.p[i], self.p[i + 1] = left, right
        for box in self.s:
            for j in range(0, 256, 2):
                left, right = self._encrypt(left, right)
                box[j], box[j + 1] = left, right

    def _f(self, x):
        s = self.s
        return ((((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) & 0xFFFFFFFF)
                 ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF]) & 0xFFFFFFFF

    def _encrypt(self, l, r):
        p = self.p
        for i in range(0, 16, 2):
            l ^= p[i]
            r ^= self._f(l)
            r ^= p[i + 1]
            l ^= self._f(r)
        l ^= p[16]
        r ^= p[17]
        return r, l

    def encrypt_ecb_le(self, data):
        out = bytearray()
        for off in range(0, len(data), 8):
            l, r = struct.unpack_from("<II", data, off)
            l, r = self._encrypt(l, r)
            out += struct.pack("<II", l, r)
        return bytes(out)


# --- file writers ---

def framed_rule_file(body):
    """The scrambled, framed form of a full rule or pink file."""
    digest = hashlib.md5(body).hexdigest().encode()
    plain = b"BEGIN\r\n" + body + b"END\r\n" + digest + b"\r\n"
    return bytes(b ^ SCRAMBLE_MASK for b in plain)


def container_file(text, key):
    """A data-set container holding `text` (bytes)."""
    text = text + hashlib.md5(text).hexdigest().encode()
    comp = zlib.compressobj(-1, zlib.DEFLATED, 31, 9, 0)
    member = comp.compress(text) + comp.flush()
    pad = 8 - len(member) % 8  # 1..8: always at least one byte
    return Blowfish(key).encrypt_ecb_le(member + b"\0" * pad)


def rule_line(source_line):
    if "\t" in source_line:
        return source_line
    return "\t".join(col.strip() for col in COLUMN_RE.split(source_line))


# --- source reader ---

class Section:
    def __init__(self, kind, date, lineno):
        self.kind = kind
        self.date = date
        self.lineno = lineno
        self.lines = []


def parse_source(text):
    default_date = DEFAULT_DATE
    sections = []
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.rstrip("\r\n")
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if stripped.startswith("[") and stripped.endswith("]"):
            words = stripped[1:-1].split()
            if not words:
                raise ValueError("line %d: empty section name" % lineno)
            kind = words[0]
            rest = words[1:]
            if kind == "ol1" and rest and rest[0] == "incr":
                kind = "ol1 incr"
                rest = rest[1:]
            if kind not in ("ol1", "ol1 incr", "ol2", "ol21"):
                raise ValueError("line %d: unknown section %s" % (lineno, kind))
            date = rest[0] if rest else default_date
            if not DATE_RE.match(date):
                raise ValueError("line %d: bad date %s" % (lineno, date))
            sections.append(Section(kind, date, lineno))
            continue
        if not sections:
            m = re.match(r"^date\s*=\s*(\S+)$", stripped)
            if m and DATE_RE.match(m.group(1)):
                default_date = m.group(1)
                continue
            raise ValueError("line %d: text before the first section" % lineno)
        sections[-1].lines.append((lineno, stripped))
    return sections


def build(sections, outdir, key, extra_rules):
    written = []
    ol1_seen = False
    for sec in sections:
        if sec.kind == "ol1":
            lines = [rule_line(l) for _, l in sec.lines]
            if not ol1_seen:
                lines += extra_rules
                ol1_seen = True
            body = "".join(l + "\n" for l in lines).encode()
            name = "ol1.bin.full." + sec.date
            data = framed_rule_file(body)
        elif sec.kind == "ol1 incr":
            records = []
            for lineno, l in sec.lines:
                if l[:1] not in "+-" or len(l) < 2:
                    raise ValueError("line %d: an incremental rule starts with + or -" % lineno)
                records.append(l[0] + ",rule," + rule_line(l[1:].strip()))
            name = "ol1.bin.incr." + sec.date
            data = container_file("".join(r + "\n" for r in records).encode(), key)
        elif sec.kind == "ol2":
            lines = []
            for lineno, l in sec.lines:
                if "\t" in l:
                    lines.append(l)
                    continue
                parts = COLUMN_RE.split(l, 1)
                if len(parts) != 2:
                    raise ValueError("line %d: a pink entry is '<name> | <fragment>'" % lineno)
                lines.append(parts[0].strip() + "\t" + parts[1].strip())
            body = "".join(l + "\n" for l in lines).encode()
            name = "ol2.bin.full." + sec.date
            data = framed_rule_file(body)
        else:  # ol21
            name = "ol21.bin.full." + sec.date
            data = container_file("".join(l + "\n" for _, l in sec.lines).encode(), key)
        path = os.path.join(outdir, name)
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)
        written.append(name)
    return written


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("source")
    ap.add_argument("outdir")
    ap.add_argument("--key", default=DEFAULT_KEY, help="data-file key in hexadecimal")
    ap.add_argument("--rules-tsv", help="TAB-separated rule lines appended to [ol1]")
    args = ap.parse_args()
    key = bytes.fromhex(args.key)
    if not key:
        ap.error("the data-file key must not be empty")
    with open(args.source, encoding="utf-8") as f:
        try:
            sections = parse_source(f.read())
        except ValueError as e:
            ap.error("%s: %s" % (args.source, e))
    extra = []
    if args.rules_tsv:
        with open(args.rules_tsv, encoding="utf-8") as f:
            extra = [l.rstrip("\r\n") for l in f if l.strip()]
    if extra and not any(sec.kind == "ol1" for sec in sections):
        sections.insert(0, Section("ol1", DEFAULT_DATE, 0))
    os.makedirs(args.outdir, exist_ok=True)
    try:
        for name in build(sections, args.outdir, key, extra):
            print(name)
    except ValueError as e:
        ap.error("%s: %s" % (args.source, e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
