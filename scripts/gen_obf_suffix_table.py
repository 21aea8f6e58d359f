#!/usr/bin/env python3
"""Generate qelsdk/src/qelsdk_obf_suffix_table.inc, the suffix list of the
obfuscated-domain check.

What goes in, all lower-case ASCII:
  - the 231 single labels listed in SINGLES;
  - registry suffixes of two labels taken from the ICANN section of the
    Public Suffix List (Debian package "publicsuffix"), at most QUOTA[tld]
    under each top-level label, in order of length and then name; the
    private section (names that companies hand out under their own
    domains, such as hosting providers) holds no registry suffixes and is
    not used, nor are wildcard and exception rules and internationalised
    names;
  - the three-label suffixes under co.im that the ICANN section holds (at
    most 3), counted in the quota of "im".
Where the list holds fewer rules under a label than its quota, the label
gets what there is; every such shortfall is printed to standard error as
"label: have/quota".

Output: sorted entries (byte-wise, a shorter key first when it is a prefix
of the other), each {length, "text"}.

Usage: gen_obf_suffix_table.py [input.dat] [output.inc]
"""
import os
import sys

DEFAULT_INPUT = "/usr/share/publicsuffix/public_suffix_list.dat"
DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "..", "qelsdk", "src", "qelsdk_obf_suffix_table.inc")

SINGLES = """ac ad ae af ag ai ao aq ar arpa au aw ax az ba bb bd bf bg bh bi biz bj
bm bn bo br bs bt bv bw bz ca cc cf cg ch ci ck cl cm cn co com coop cr cu cv cx
cy cz de dj dk dm dz ec edu ee eg er es et eu fi fj fk fm fo fr ga gb gd ge gf gg
gh gi gl gm gn gov gp gq gr gs gt gu gw gy hk hm hn hr ht hu ie il info io iq ir
jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc
md mg mh mil mk ml mm mn mo mobi mp mq mt mu mv mw mx mz na nc ne net nf ng ni nl
np nr nu nz om org pa pe pf pg ph pl pm pn pr pro pt pw py ro rs ru rw sa sb sc
sd se sg sh sj sk sl sm sn sr su sv sy sz tc td tf tg th tj tk tl tm tn tp tr tt
tw tz ua ug uk um uy uz va vc ve vg vi vn vu wf ws ye yt yu za zm zw""".split()

QUOTA_TEXT = """ac 6, ad 1, ae 10, af 4, ag 5, ai 6, al 10, an 3, ao 6, ar 7, arpa 6,
at 4, au 21, aw 1, az 11, bb 5, bd 7, be 4, bf 1, bh 5, bm 5, bn 4, bo 9, br 58,
bs 3, bt 5, bw 2, by 2, bz 3, ca 15, ch 4, ck 5, cn 40, co 14, com 17, cr 7,
cu 6, cx 1, cy 14, dk 1, dm 5, do 10, dz 9, ec 11, ee 6, eg 8, er 7, es 5, et 8,
fi 1, fj 12, fk 7, fr 24, ge 7, gg 11, gh 5, gi 6, gn 5, gp 5, gr 5, gt 7, gu 6,
hk 6, hn 6, hr 4, ht 17, hu 31, id 6, ie 1, il 8, im 9, in 13, io 5, ir 7, it 1,
je 9, jm 5, jo 6, jp 70, ke 6, kg 6, kh 7, kr 30, kw 6, ky 5, kz 6, la 3, lb 6,
lc 5, li 4, lk 14, lr 5, ls 2, lt 2, lu 4, lv 9, ly 9, ma 6, mc 2, mg 8, mil 2,
mk 2, mm 5, mn 5, mo 5, mobi 2, mt 7, mu 2, mv 14, mw 10, mx 5, my 6, na 8, nc 3,
net 3, ng 7, ni 6, no 11, np 6, nr 13, nz 12, om 14, org 3, pa 11, pe 7, pf 3,
pg 3, ph 7, pk 13, pl 36, pr 10, pro 3, ps 7, pt 8, py 5, qa 5, re 3, ro 11,
ru 133, rw 9, sa 8, sb 5, sc 5, sd 9, se 38, sg 7, sh 6, sk 3, st 3, sv 5, sy 4,
th 7, tj 13, tn 15, to 1, tp 1, tr 18, tt 31, tw 10, tz 5, ua 52, ug 6, uk 23,
us 56, uy 6, va 1, ve 17, vi 6, vn 12, vu 7, ws 5, ye 6, yu 4, za 16, zm 5, zw 4"""
QUOTA = {k: int(v) for k, v in (p.split() for p in QUOTA_TEXT.replace("\n", " ").split(","))}
THREE_LABEL_PARENT = "co.im"
THREE_LABEL_MAX = 3


def read_rules(path):
    """Plain ASCII rules of the ICANN section, in file order."""
    rules = []
    section = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if "===BEGIN ICANN DOMAINS===" in line:
                section = "icann"
            elif "===END ICANN DOMAINS===" in line or "===BEGIN PRIVATE DOMAINS===" in line:
                section = None
            if not line or line.startswith("//") or section is None:
                continue
            rule = line.split()[0].lower()
            if rule[0] in "*!" or not rule.isascii():
                continue
            rules.append(rule)
    return rules


def select(rules):
    """The sorted entries and the shortfalls {label: (have, quota)}."""
    chosen = set(SINGLES)
    shortfalls = {}
    for tld, quota in QUOTA.items():
        # The three-label entries count in the quota of their top-level label.
        picked = []
        if tld == "im":
            deep = sorted(r for r in rules
                          if r.endswith("." + THREE_LABEL_PARENT) and r.count(".") == 2)
            picked += deep[:THREE_LABEL_MAX]
        group = sorted({r for r in rules if r.count(".") == 1 and r.endswith("." + tld)},
                       key=lambda r: (len(r), r))
        for r in group:
            if len(picked) >= quota:
                break
            if r not in picked:
                picked.append(r)
        if len(picked) < quota:
            shortfalls[tld] = (len(picked), quota)
        chosen.update(picked)
    return sorted(chosen, key=lambda k: k.encode("ascii")), shortfalls


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_INPUT
    dst = sys.argv[2] if len(sys.argv) > 2 else DEFAULT_OUTPUT
    entries, shortfalls = select(read_rules(src))
    for tld in sorted(shortfalls):
        have, quota = shortfalls[tld]
        sys.stderr.write("%s: %d/%d\n" % (tld, have, quota))
    with open(dst, "w", encoding="ascii") as out:
        out.write("// Generated by scripts/gen_obf_suffix_table.py from the ICANN section\n")
        out.write("// of the Public Suffix List; do not edit. %d entries, sorted byte-wise.\n"
                  % len(entries))
        for e in entries:
            out.write('    {%d, "%s"},\n' % (len(e), e))


if __name__ == "__main__":
    main()
