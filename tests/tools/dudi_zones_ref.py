#!/usr/bin/env python3
"""Reference reader of the zones configuration text of the DNS lookup service.

  dudi_zones_ref.py FILE MAX_ZONES

Prints the nine block-list lists, one line each in the order IP, DOMAIN,
IP_TXT, DOMAIN_TXT, A6, MX, SRV, CNAME, NS, as "NAME:" followed by " " and
the zone names joined by ",", or the single line "ERROR" when the text is
refused (a section with more than MAX_ZONES zones).

Rules: lines end at LF; a CR before the LF is dropped. "#NAME" with one of
the nine names (exact case, nothing else on the line) opens that list and
empties it; any other line starting with "#" is skipped and leaves no list
open. An empty line closes the open list. Lines outside a list are ignored.
Inside a list every other line is one zone, kept when it is a domain name
of 1 to 254 characters without blanks or control characters (labels of 1
to 63 bytes, an optional final dot) and skipped otherwise.
"""

import sys

ORDER = ["IP", "DOMAIN", "IP_TXT", "DOMAIN_TXT", "A6", "MX", "SRV", "CNAME", "NS"]


def valid_zone(z):
    if not 1 <= len(z) <= 254:
        return False
    if any(ord(c) <= 0x20 or ord(c) == 0x7F for c in z):
        return False
    name = z[:-1] if z.endswith(".") and len(z) > 1 else z
    if name == ".":
        return True
    labels = name.split(".")
    if any(len(l) == 0 or len(l) > 63 for l in labels):
        return False
    return sum(len(l) + 1 for l in labels) + 1 <= 255


def main():
    path, max_zones = sys.argv[1], int(sys.argv[2])
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    lists = {n: [] for n in ORDER}
    current = None
    for raw in lines:
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        line = raw.decode("latin-1")
        if line.startswith("#"):
            current = line[1:] if line[1:] in lists else None
            if current is not None:
                lists[current] = []
            continue
        if current is None:
            continue
        if line == "":
            current = None
            continue
        if "\0" in line or not valid_zone(line):
            continue
        if len(lists[current]) >= max_zones:
            print("ERROR")
            return
        lists[current].append(line)
    for n in ORDER:
        print(n + ":" + (" " + ",".join(lists[n]) if lists[n] else ""))


if __name__ == "__main__":
    main()
