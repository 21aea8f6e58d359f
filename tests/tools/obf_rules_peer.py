#!/usr/bin/env python3
"""Reference tokenizer for the obfuscation scanner's automaton, built on
Python's re module, for the differential test of the generated tables.

Each rule's pattern is compiled on its own; at every position the longest
match of any rule wins, the lower rule number among equally long matches.
Rules that end in one byte of trailing context give that byte back. A rule
number may have several forms (alternatives written as separate patterns).

Usage: obf_rules_peer.py generate SEED COUNT > text
       obf_rules_peer.py tokens < text > lines "rule start length"
"""
import random
import re
import sys

AN = r"[0-9A-Za-z]"
NAN = r"[^0-9A-Za-z]"
SP02 = r" {0,2}"
LABEL = r"(?:[0-9A-Za-z_][-0-9A-Za-z_]*[0-9A-Za-z_])"
DOM = r"(?:%s(?:\.%s)*\.[A-Za-z][0-9A-Za-z]{1,5})" % (LABEL, LABEL)
WWW = r"(?:[Ww] ?[Ww] ?[Ww])"
TLDSP = r"(?:[Cc] ?[Oo] ?[Mm]|[Rr] ?[Uu]|n ?[Ee] ?[Tt])"
NUM = r"(?:[0-9]+(?:\.[0-9]+)?)"
HEXNUM = r"(?:[0-9]+(?:\.[0-9]+)?|(?:0x)?[0-9A-Fa-f]*[0-9][0-9A-Fa-f]*)"
NAME = r"(?:[0-9A-Za-z](?:(?: {0,2}-)* {0,2}[0-9A-Za-z])*)"
CYRD = r"(?:\xd0[\x97\x9e\xa7\xb1\xb7\xbe])"
CYRL = r"(?:\xd0[\x97\x9e\xa7\xb1\xb7])"
PCH = r"(?:[0-9IOlo]|%s)" % CYRD
HTTP = r"(?:[Hh][Tt][Tt][Pp][Ss]? {0,2}:[^\n0-9A-Za-z]{1,4})"
LOWLAB = r"(?:[0-9a-z][-0-9a-z]*[0-9a-z])"
CAPDOT = r"(?:D[0O]T)"
OPEN = r"[\t `#$%'(*+/:<=\[\\^{|~]"
CLOSE = r"[\t `#$%')*+/:=>\\\]^|}~]"
SEPG = (r"(?:{s}{o}{s}[Dd][0Oo][Tt]{s}{c}{s}|{s}['`]{s}\.{s}['`]{s}|{s}\[{s}\.{s}\]{s}"
        r"| {{1,2}}\. {{1,2}}| ?\" ?[Dd][Oo][Tt] ?\" ?)").format(s=SP02, o=OPEN, c=CLOSE)
WSYM = r"[`!\"#$%*+:=^|~]"
J19 = r"(?: | |-|- | - |  | -)"
D19 = r"(?:[0-9]{2,})"
BR19 = r"(?:\([0-9]+\)|\[[0-9]+\])"
DAYA = r"(?:[0-3IOlo]|\xd0\x9e|\xd0\xbe)"
DAYB = r"(?:[4-9]|\xd0\x97|\xd0\xa7|\xd0\xb1|\xd0\xb7)"
MONA = r"(?:[01IOlo]|\xd0\x9e|\xd0\xbe)"
DAY = r"(?:%s(?:[0-9IOlo]|%s)?|%s)" % (DAYA, CYRD, DAYB)
MON = r"(?:%s(?:[0-9IOlo]|%s)?|[2-9]|\xd0\x97|\xd0\xa7|\xd0\xb1|\xd0\xb7)" % (MONA, CYRD)
WS = r"(?:(?:\r?\n)?[ \t])+"
MONTH = r"(?i:apr|aug|dec|feb|jan|jun|jul|mar|may|nov|oct|sep)"
MDAY = r"(?:0[1-9]|[12][0-9]?|3[01]?|[4-9])"
HMS = r"(?:(?:[01][0-9]?|2[0-3]?|[3-9]):(?:[0-5][0-9]?|[6-9])(?::(?:[0-5][0-9]?|[6-9]))?)"
YEAR = r"(?:[0-9]{2}|19[0-9]{2}|2[0-9]{3})"
ZONE = r"(?:[+-][0-9]{4}|UT|GMT|CDT|CST|EDT|EST|MDT|MST|PDT|PST|[A-IK-Za-ik-z])"
SEP = r"(?: ?[-.\"'*+:;=^_`~]{1,2} ?| {1,2})"
ISEP = r"(?:[- .\"'*+:;=^_`~]{1,3})"
LETEND = r"(?:[Ol]|%s)" % CYRL
PRE30 = r"(?:[0-9](?: ?%s){0,3}|\+%s(?: ?%s){0,2})" % (PCH, PCH, PCH)
AREA = r"(?:[(\[/\\|] ?-?%s{1,6} ?-?[)\]/\\|])" % PCH
SYM32 = r"[/:\\_+=.\-]"

# (rule number, pattern, gives back its last byte)
RULES = [
    (1, HEXNUM, False),
    (2, r"[0-9]{1,3}(?:\.[0-9]{3}){2,}", False),
    (3, r"[0-9](?:\.[0-9]){6,}", False),
    (4, r"[1-9][0-9]?\.[0-9]{1,2}(?:\.[0-9]+)+", False),
    (5, r"[0-9]+\.[0-9]\.[0-9]+(?:\.[0-9]+)*", False),
    (6, r"[0-9]{1,3}(?:\.[0-9]{1,3}){3}", False),
    (7, HTTP + DOM + NAN, False),
    (8, r"[0-9a-z](?:[-0-9a-z]*[0-9a-z])?AT%s(?:%s%s)*%s[0-9a-z]+"
     % (LOWLAB, CAPDOT, LOWLAB, CAPDOT), False),
    (9, DOM + NAN, False),
    (10, r"[0-9A-Za-z_][-0-9A-Za-z_]{2,}[0-9A-Za-z_]\. ?%s%s" % (TLDSP, NAN), True),
    (11, r"[A-Za-z][a-z]* {0,4}\. {0,4}[A-Z][0-9A-Za-z]{1,6}" + NAN, False),
    (12, r"%s(?:%s%s)*%s[0-9a-z]+" % (LOWLAB, CAPDOT, LOWLAB, CAPDOT), False),
    (13, r"%s(?:\.%s)*%s(?:%s(?:\.|%s))*[A-Za-z][0-9A-Za-z]{1,3}%s"
     % (LABEL, LABEL, SEPG, LABEL, SEPG, NAN), True),
    (14, WWW + r" {1,3}" + LABEL + r" {1,2}[A-Za-z][0-9A-Za-z]{1,5}", False),
    (15, r"%s {0,3}\.%s%s(?:%s\.%s%s)?%s\.%s[A-Za-z](?: ?%s){1,3}%s"
     % (WWW, SP02, NAME, SP02, SP02, NAME, SP02, SP02, AN, NAN), True),
    (16, r"%s {0,3}%s%s%s(?:%s%s%s%s)?%s%s%s[A-Za-z][0-9A-Za-z]{1,5}"
     % (WWW, WSYM, SP02, LABEL, SP02, WSYM, SP02, LABEL, SP02, WSYM, SP02), False),
    (17, r"%s(?:(?: {1,2}-)* {1,2}%s)+%s\.%s%s%s" % (AN, AN, SP02, SP02, TLDSP, NAN), True),
    (18, r"%s%s(?:%s\.%s%s)?%s\.%s[A-Za-z](?: ?%s){1,3}%s"
     % (HTTP, NAME, SP02, SP02, NAME, SP02, SP02, AN, NAN), True),
    (19, r"\+?[0-9]+(?:%s%s)+" % (J19, D19), False),
    (19, r"(?:\+?[0-9]+%s?)?%s%s?%s(?:%s%s)*" % (J19, BR19, J19, D19, J19, D19), False),
    (20, NUM + SP02 + r"[\"'*+=^`] ?-?" + NUM, False),
    (21, r"[0-9]+ ?\. ?[0-9]+", False),
    (22, r"(?:%s\.%s|%s\.%s)\.(?:[0-9IOlo]|%s){2,4}" % (DAY, MON, MON, DAY, CYRD), False),
    (23, r"[1-9][0-9]{3} (?:[0-2][0-9]?|[3-9]):(?:[0-6][0-9]?|[7-9])", False),
    (24, r"%s%s%s%s%s%s%s(?:%s%s)?" % (MONTH, WS, MDAY, WS, HMS, WS, YEAR, WS, ZONE), False),
    (25, r"%s(?:[- ]{1,3}%s)+" % (HEXNUM, HEXNUM), False),
    (26, r"[0-9](?:(?: {1,3}| {1,2}[-\"'*._`] {1,2})[0-9]){7,}", False),
    (27, NUM + r" ?(?:[-*+] ?" + NUM + r" ?)+= ?" + NUM, False),
    (28, r"[(\[/] ?[0-9]{1,2} ?[)\]/][ \"=]{1,3}-?[0-9]{1,3}(?:\.[0-9]+)?(?: {1,3}-?%s)*" % NUM,
     False),
    (29, r"[0-9]{4} [0-9]{2}-[0-9]{2} \+[0-9]{4}", False),
    (30, r"[0-9](?:-?%s){6,15}" % PCH, False),
    (30, r"[0-9](?:%s?%s){5,14}%s?[0-9]" % (SEP, PCH, SEP), False),
    (30, r"\+[ .]?%s(?:%s?%s){7,14}%s?[0-9]" % (PCH, ISEP, PCH, SEP), False),
    (30, r"\+[ .]?%s(?:%s?%s){7,13}%s" % (PCH, ISEP, PCH, LETEND), False),
    (30, r"(?:%s[- ]{0,2})?%s(?:%s?%s){4,10}%s?[0-9]" % (PRE30, AREA, SEP, PCH, SEP), False),
    (30, r"(?:%s[- ]{0,2})?%s(?:%s?%s){5,10}%s" % (PRE30, AREA, SEP, PCH, LETEND), False),
    (31, r"[0-9](?:%s?%s){16,}" % (SEP, PCH), False),
    (31, r"\+[ .]?%s(?:%s?%s){16,}" % (PCH, ISEP, PCH), False),
    (31, r"(?:%s[- ]{0,2})?%s(?:%s?%s)+" % (PRE30, AREA, SEP, PCH), False),
    (32, r"[0-9]+(?:(?: ?%s ?| )[0-9]+)*" % SYM32, False),
    (33, r"%s(?:[-._]?%s)+" % (AN, AN), False),
    (34, r"[\x00-\xff]", False),
]
ANY_BYTE = rb"[\x00-\xff]"
COMPILED = [(n, re.compile(p.encode("latin-1"), re.DOTALL), back) for n, p, back in RULES]
# Matches in the generated texts are shorter than this (the test checks
# that no token of the scanner reaches it).
MAX_MATCH = 120


def longest(rx, data, pos):
    m = rx.match(data, pos)
    if m is None:
        return 0
    best = m.end() - pos
    if rx.pattern == ANY_BYTE:
        return best
    for end in range(min(len(data), pos + MAX_MATCH), m.end(), -1):
        if rx.fullmatch(data, pos, end):
            return end - pos
    return best


def tokens(data):
    out = []
    pos = 0
    while pos < len(data):
        best_len, best_rule, best_back = 0, 0, False
        for n, rx, back in COMPILED:
            length = longest(rx, data, pos)
            if length > best_len:
                best_len, best_rule, best_back = length, n, back
        if best_back:
            best_len -= 1
        out.append("%d %d %d" % (best_rule, pos, best_len))
        pos += best_len
    return out


FRAGMENTS = [
    "example dot com", "mail (dot) example [.] org", "shop d0t example dot net", "Visit Site Dot Com",
    "www example com", "www*example*com", "w w w . example . com", "www .exa mple. c o m",
    "e x a m p l e . c o m", "http: //exa mple . com", "http://example.com/", "ex-ample. r u",
    "userATexampleDOTcom", "nameD0Texample", "5551234O67", "555 123 4O67", "555.l23.4567",
    "at 5.5.5.1.2.3.4 x", "555*555*5O", "5 * 5 * 5 * 1 * 2 * 3 * 4 * 5", "5 . 5 . 5 . 1 . 2 . 3 . 4 . 5", "(495)123456O", "8(495)123-45-6O", "+7 495 123 45 6O",
    "011 7 495 l23 45 67", "1.5-10.5.2010", "12. 05. 2010", "12.05.10 12", "12-05-2O10",
    "9.30 -- 10.30", "12.05.2OI0", "192.168.0.1", "0x1F2e", "1.2.3", "2010 12:30",
    "Jan 12 10:20:30 2010 GMT", "Mar  3 9:05\n 99 +0100", "3 + 4 = 7", "(12) = 5.5 -3",
    "2010 05-12 +0100", "1 2 3 4 5 6 7 8 9", "5 - 5 - 5 - 1 - 2 - 3 - 4 - 5",
    "555 1234", "+1 555 123 4567", "(495) 123-45-67", "/495/1234567", "|495|123 45 6l",
    "0/0", "0:0", "0 :0", "1_000", "ab.cd", "Hello. World", "end. Next", "\xd0\x9e\xd0\xb7",
    "555\xd0\xbe123\xd0\x974567", "+44 20 7946 0O18", "00 49 30 1234 56O", "9-9-9-9-9-9-9-9-9-9-9-9-9-9-9-9-9-9",
    "a\tb", "x\"dot\"com", "site ' . ' com", "foo`.`bar",
]
WORDS = ["the", "and", "call", "now", "free", "offer", "a", "I", "O", "l", "to", "go", "be"]
SEPARATORS = [" ", "  ", ", ", ". ", "\n", "; ", " - ", "(", ")", "\"", "'"]


def generate(seed, count):
    rng = random.Random(seed)
    parts = []
    # Every fragment once as it stands, then random picks.
    for frag in rng.sample(FRAGMENTS, len(FRAGMENTS)):
        parts.append(frag)
        parts.append(rng.choice(SEPARATORS))
    for _ in range(count):
        if rng.random() < 0.5:
            frag = rng.choice(FRAGMENTS)
        else:
            frag = rng.choice(WORDS)
        if rng.random() < 0.15:
            # Mutate one byte: a digit, a look-alike letter or a separator.
            i = rng.randrange(len(frag))
            frag = frag[:i] + rng.choice("0123456789OlI.- *") + frag[i + 1:]
        parts.append(frag)
        parts.append(rng.choice(SEPARATORS))
    return "".join(parts)


def main():
    if sys.argv[1] == "generate":
        sys.stdout.buffer.write(generate(int(sys.argv[2]), int(sys.argv[3])).encode("latin-1"))
    else:
        data = sys.stdin.buffer.read()
        sys.stdout.write("\n".join(tokens(data)) + "\n")


if __name__ == "__main__":
    main()
