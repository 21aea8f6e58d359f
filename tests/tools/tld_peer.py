#!/usr/bin/env python3
"""Public-suffix answers of libpsl (the system's Public Suffix List library,
through ctypes) for domains built from the list itself, for the TLD-check
differential test.

Usage: tld_peer.py public_suffix_list.dat > output
Each output line: domain TAB longest ICANN public suffix of it ("-" when no
rule of the ICANN section matches; the implicit "*" rule is off).

Domains are every plain ICANN rule of one or two labels (internationalised
labels in "xn--" form) alone and with one and two labels in front, plus a few
under unlisted top-level domains. Left out: names under a wildcard or
exception rule, and names whose public suffix has more than two labels;
the built-in list holds plain names of at most two labels (and four named
three-label ones, tested on their own).
"""
import ctypes
import sys

PSL_TYPE_ICANN = 1
PSL_TYPE_NO_STAR_RULE = 4


def ascii_name(name):
    return ".".join(l if l.isascii() else "xn--" + l.encode("punycode").decode("ascii")
                    for l in name.split("."))


def main():
    path = sys.argv[1]
    lib = ctypes.CDLL("libpsl.so.5")
    lib.psl_load_file.restype = ctypes.c_void_p
    lib.psl_load_file.argtypes = [ctypes.c_char_p]
    lib.psl_is_public_suffix2.restype = ctypes.c_int
    lib.psl_is_public_suffix2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.psl_free.argtypes = [ctypes.c_void_p]
    psl = lib.psl_load_file(path.encode())
    if not psl:
        sys.exit("libpsl cannot load " + path)

    rules, wild_parents = [], set()
    icann = False
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if "===BEGIN ICANN DOMAINS===" in line:
            icann = True
        elif "===END ICANN DOMAINS===" in line:
            icann = False
        if not icann or not line or line.startswith("//"):
            continue
        rule = line.split()[0]
        if rule[0] in "*!":
            parent = rule.split(".", 1)[1]
            wild_parents.add(ascii_name(parent))
            continue
        if rule.count(".") <= 1:
            rules.append(ascii_name(rule))

    def under_wildcard(domain):
        labels = domain.split(".")
        return any(".".join(labels[i:]) in wild_parents for i in range(len(labels)))

    domains = []
    for r in sorted(set(rules)):
        domains += [r, "example." + r, "www.example." + r]
    domains += ["example.nosuchtld", "a.b.c.invalidtld", "nosuchtld"]

    out = []
    for d in domains:
        if under_wildcard(d):
            continue
        labels = d.split(".")
        suffix = "-"
        for i in range(len(labels)):
            cand = ".".join(labels[i:])
            if lib.psl_is_public_suffix2(psl, cand.encode(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE):
                suffix = cand
                break
        if suffix != "-" and suffix.count(".") > 1:
            continue
        out.append("%s\t%s" % (d, suffix))
    lib.psl_free(psl)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
