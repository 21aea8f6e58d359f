#!/usr/bin/env python3
"""Reference of the stub resolver's search order.

  dns_search_ref.py NAME < resolv.conf
      Prints, one per line, the names a stub resolver asks for the
      relative NAME when every candidate answers NXDOMAIN: the search list
      comes from the last "search" or "domain" line (a "search" line lists
      domains, "domain" gives one), ndots from "options ndots:N" (default
      1). The name as given is tried first when it has more labels than
      ndots, otherwise after the list. A candidate whose wire form would be
      longer than 255 bytes is left out.
"""
import sys


def wire_len(labels):
    return sum(len(l) + 1 for l in labels) + 1


def main():
    name = sys.argv[1].rstrip(".")
    search = []
    ndots = 1
    for line in sys.stdin.read().splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "search":
            search = words[1:]
        elif words[0] == "domain":
            search = words[1:2]
        elif words[0] == "options":
            for w in words[1:]:
                if w.startswith("ndots:"):
                    ndots = min(int(w[6:]), 1000)
    labels = name.split(".")
    suffixes = [d.rstrip(".") for d in search]
    as_is_first = len(labels) > ndots
    out = [name] if as_is_first else []
    for s in suffixes:
        cand = labels + s.split(".")
        if wire_len(cand) <= 255:
            out.append(name + "." + s)
    if not as_is_first:
        out.append(name)
    for n in out:
        print(n + ".")


if __name__ == "__main__":
    main()
