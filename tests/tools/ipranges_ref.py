#!/usr/bin/env python3
"""Reference of the country look-up over a data-set 5 text.

usage: ipranges_ref.py RANGES_TEXT < addresses

RANGES_TEXT holds "first,last,cc" lines. A line counts when both numbers
are decimal (at most 32 bits), the code is two letters that name a country
of the table (ISO 3166-1 alpha-2 from the iso-codes package without bl, bq,
cw, mf, ss, sx and tl, plus a1 a2 an ap cs ed eu fx go gz mi nt or su tp uk
yu zr; any case), first <= last, and the range starts after the end of the
last range kept. Each standard-input line is a dotted IPv4 address (parsed
with ipaddress); the answer line is its lower-case country code, or "-".
Exit status 2 when the iso-codes table is missing.
"""
import bisect
import ipaddress
import json
import re
import sys

ISO_JSON = "/usr/share/iso-codes/json/iso_3166-1.json"
EXCLUDED = {"bl", "bq", "cw", "mf", "ss", "sx", "tl"}
EXTRA = "a1 a2 an ap cs ed eu fx go gz mi nt or su tp uk yu zr".split()
LINE = re.compile(r"^[ \t]*(\d+),[ \t]*(\d+),[ \t]*([A-Za-z0-9]{2})[ \t\r]*$")


def country_table():
    with open(ISO_JSON) as f:
        iso = {c["alpha_2"].lower() for c in json.load(f)["3166-1"]}
    return (iso - EXCLUDED) | set(EXTRA)


def main():
    try:
        table = country_table()
    except OSError:
        sys.exit(2)
    starts, ends, codes = [], [], []
    with open(sys.argv[1], encoding="latin-1") as f:
        for line in f.read().split("\n"):
            m = LINE.match(line)
            if not m:
                continue
            first, last, code = int(m.group(1)), int(m.group(2)), m.group(3).lower()
            if first > 0xFFFFFFFF or last > 0xFFFFFFFF or code not in table or first > last:
                continue
            if ends and first <= ends[-1]:
                continue
            starts.append(first)
            ends.append(last)
            codes.append(code)
    out = []
    for text in sys.stdin.read().split():
        a = int(ipaddress.IPv4Address(text))
        i = bisect.bisect_right(starts, a) - 1
        out.append(codes[i] if i >= 0 and ends[i] >= a else "-")
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
