#!/usr/bin/env python3
"""Writes a synthetic rule file and a matching set of messages.

The rule file holds one TAB-separated rule line per rule in the mix a
production rule file has: header rules, body rules (the regular expressions
the body pre-filter screens, some of them negated or unscreenable), boolean
combinations of earlier rules, function, edit-distance, fuzzy, field-range,
rule-count and SMTP-authentication rules. The messages mix good-mail prose
with spam vocabulary, obfuscated spellings and HTML, so that some body rules
match and most do not.

Output is a pure function of the arguments (seeded generator).

usage: gen_rule_set.py RULES_OUT [--rules N] [--seed S]
                       [--messages-out FILE] [--messages M]

Messages are written one after the other, each introduced by a line
"=====MESSAGE=====", then a "Subject: ..." line, then the body.
"""

import argparse
import random

SPAM_WORDS = """viagra cialis casino lottery winner prize free cash money loan credit
mortgage refinance pharmacy pills discount offer deal bonus jackpot bitcoin crypto
investment profit guaranteed urgent limited exclusive unsubscribe click here now
million dollars transfer inheritance beneficiary bank account password verify suspended
rolex replica watches weight loss diet enlargement dating singles hot girls webcam
claim reward gift card voucher coupon sale cheap lowest price order today act fast
risk opportunity income home work earn extra lender approval debt consolidation
""".split()

HAM_WORDS = """meeting agenda project report schedule review team update attached
document please regards thanks minutes draft budget quarter release notes build
test deploy server database backup lunch tomorrow monday friday office call
question answer issue ticket customer support invoice contract travel hotel flight
family weekend dinner birthday photos school homework garden recipe library
""".split()

HEADERS = ["subject", "from", "to", "x-mailer", "received", "reply-to", "message-id",
           "content-type", "x-spam-flag", "list-unsubscribe", "date"]

FUNCTIONS = ["isbounce_qelsdk", "isforward_qelsdk", "isreply_qelsdk", "isautoreply_qelsdk",
             "isblank_qelsdk", "hasattachment", "domainmismatch", "nosubject"]

LEET = {"a": "[a@4]", "e": "[e3]", "i": "[i1!|]", "o": "[o0]", "s": "[s$5]", "l": "[l1|]"}


def leet(word, rng):
    out = []
    for ch in word:
        if ch in LEET and rng.random() < 0.35:
            out.append(LEET[ch])
        else:
            out.append(ch)
    return "".join(out)


def body_pattern(rng):
    w = lambda: rng.choice(SPAM_WORDS)
    h = lambda: rng.choice(HAM_WORDS)
    kind = rng.randrange(16)
    if kind == 0:
        return w(), "i"
    if kind == 1:
        return r"%s\s+%s" % (w(), w()), "i"
    if kind == 2:
        return "(?i:%s|%s|%s)" % (w(), w(), w()), ""
    if kind == 3:
        return r"%s.{0,20}%s" % (w(), w()), "i"
    if kind == 4:
        return r"\b%s\b" % w(), "i"
    if kind == 5:
        return r"%s(?:\s+%s)?" % (w(), w()), "i"
    if kind == 6:
        return r"(%s|%s)\s*%s" % (w(), h(), w()), "i"
    if kind == 7:
        return leet(w(), rng), "i"
    if kind == 8:
        return r"\$\d+(\.\d\d)? %s" % w(), ""
    if kind == 9:
        return r"%s[^a-z]{0,3}%s" % (w(), w()), "i"
    if kind == 10:
        return r"^%s" % w(), "im"
    if kind == 11:
        return r"%s[a-z]{2,5}" % w()[:4], "i"
    if kind == 12:
        return r"<a href=.{0,40}%s" % w(), "is"
    if kind == 13:
        # Not screenable: no literal word, or an inline option group.
        return rng.choice([r"\d{6,}", r"[A-Z]{12,}", "(?i)%s" % w(), r"(.)\1{5,}"]), ""
    if kind == 14:
        return "%s %s %s" % (h(), w(), h()), "i"
    return r"(?:%s|%s)[.!]{2,}" % (w(), w()), "i"


def header_pattern(rng):
    w = rng.choice(SPAM_WORDS + HAM_WORDS)
    return rng.choice([w, r"^%s" % w, r"%s\s*!+" % w, leet(w, rng), r"\b%s\b" % w,
                       r"@%s\.(com|net|biz)" % w]), rng.choice(["i", "i", ""])


def rule_lines(count, rng):
    lines = []
    ids = []
    next_id = 1000
    for _ in range(count):
        next_id += rng.randrange(1, 4)
        rid = next_id
        roll = rng.random()
        positive = "1"
        weight = "%.2f" % rng.uniform(0.5, 4.0)
        if rng.random() < 0.12:
            weight = "%.2f" % -rng.uniform(0.5, 3.0)
        category = str(rng.choice([0, 0, 0, 0, 3, 5, 21, 27, 28]))
        deferrable = str(rng.choice([0, 1, 1]))
        parent = "0"
        if ids and rng.random() < 0.05:
            parent = str(rng.choice(ids))
        mods = ""
        if roll < 0.40:
            area = rng.choice(HEADERS)
            pattern, mods = header_pattern(rng)
        elif roll < 0.78:
            area = "body"
            pattern, mods = body_pattern(rng)
            if rng.random() < 0.03:
                positive = "0"
        elif roll < 0.86 and len(ids) > 3:
            area = "boolean"
            a, b, c = rng.sample(ids[-200:], 3)
            pattern = rng.choice(["%d&%d" % (a, b), "(%d|%d)&!%d" % (a, b, c), "!%d" % a,
                                  "%d|%d|%d" % (a, b, c)])
        elif roll < 0.90:
            area = "function"
            pattern = rng.choice(FUNCTIONS)
        elif roll < 0.92:
            area = "editdistance"
            pattern = "%s:1" % rng.choice(SPAM_WORDS)
        elif roll < 0.94:
            area = "fuzzyalt"
            pattern = "%s:%d" % (rng.choice(SPAM_WORDS), rng.randrange(3))
        elif roll < 0.96:
            area = "fieldrange"
            pattern = "img_count:%d:%d" % (rng.randrange(3), rng.randrange(3, 20))
        elif roll < 0.98:
            area = "rulescount"
            pattern = "%d,%d,%d:2" % tuple(rng.sample(ids[-50:], 3)) if len(ids) > 50 else "1,2,3:2"
        else:
            area = "smtp_auth"
            pattern = rng.choice(["plain", "login", r"^user\d+"])
        lines.append("\t".join([str(rid), area, pattern, mods, positive, weight, parent,
                                "8.0.0", "synthetic rule %d" % rid, category, deferrable, "0"]))
        ids.append(rid)
    return lines


def obfuscate(word, rng):
    subst = {"a": "@", "i": "1", "o": "0", "e": "3", "s": "$"}
    return "".join(subst.get(c, c) if rng.random() < 0.4 else c for c in word)


def message(rng):
    spammy = rng.random() < 0.5
    # A message uses a handful of the spam vocabulary, as real mail does.
    spam_words = rng.sample(SPAM_WORDS, rng.randrange(8, 16) if spammy else rng.randrange(0, 4))
    words = []
    for _ in range(rng.randrange(300, 900)):
        r = rng.random()
        if spammy and r < 0.25:
            word = rng.choice(spam_words)
            if rng.random() < 0.2:
                word = obfuscate(word, rng)
            if rng.random() < 0.1:
                word = word.upper()
        elif spam_words and r < 0.04:
            word = rng.choice(spam_words)
        else:
            word = rng.choice(HAM_WORDS)
        words.append(word)
        if rng.random() < 0.08:
            words.append(rng.choice([".", "!", "!!", ",", "\n", "\n\n", "$%d.99" % rng.randrange(100),
                                     '<a href="http://example.com/%s">' % rng.choice(spam_words or HAM_WORDS)]))
    subject = " ".join(rng.choice(spam_words if spammy else HAM_WORDS) for _ in range(4))
    return "Subject: %s\n%s\n" % (subject, " ".join(words))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("rules_out")
    ap.add_argument("--rules", type=int, default=7000)
    ap.add_argument("--seed", type=int, default=20261217)
    ap.add_argument("--messages-out")
    ap.add_argument("--messages", type=int, default=100)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    with open(args.rules_out, "w", encoding="latin-1", newline="\n") as f:
        for line in rule_lines(args.rules, rng):
            f.write(line + "\n")
    if args.messages_out:
        with open(args.messages_out, "w", encoding="latin-1", newline="\n") as f:
            for _ in range(args.messages):
                f.write("=====MESSAGE=====\n")
                f.write(message(rng))


if __name__ == "__main__":
    main()
