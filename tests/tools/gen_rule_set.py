#!/usr/bin/env python3
"""Writes a synthetic rule file and a matching set of messages.

The rule file holds one TAB-separated rule line per rule in the mix a
production rule file has: header rules, body rules (the regular expressions
the body pre-filter screens, some of them negated or unscreenable), boolean
combinations of earlier rules, function, edit-distance, fuzzy, field-range,
rule-count and SMTP-authentication rules. The messages mix good-mail prose
with spam vocabulary, obfuscated spellings and HTML, so that some body rules
match and most do not.

The default set saturates: its patterns are built from everyday spam and
mail words, so every message hits hundreds of rules and scores at the top;
it measures the worst case. --realistic writes a set with the same mix of
areas and pattern shapes whose words are invented, so that almost every rule
misses, as in a production rule file: per 7,000 rules about 80 rules use real
spam words (a spam message of the generated corpora hits a few dozen rules)
and about 6 real good-mail words (a good message hits a handful).

Output is a pure function of the arguments (seeded generator).

usage: gen_rule_set.py RULES_OUT [--rules N] [--seed S] [--realistic]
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
            pattern = "2:%d,%d,%d" % tuple(rng.sample(ids[-50:], 3)) if len(ids) > 50 else "2:1,2,3"
        else:
            area = "smtp_auth"
            pattern = rng.choice(["plain", "login", r"^user\d+"])
        lines.append("\t".join([str(rid), area, pattern, mods, positive, weight, parent,
                                "8.0.0", "synthetic rule %d" % rid, category, deferrable, "0"]))
        ids.append(rid)
    return lines


# --- realistic hit rate ---

# Words of both this generator's and the corpus generator's vocabularies, so
# that the rules built from them meet them in either set of messages.
CORE_SPAM = """account approval bank beneficiary bitcoin bonus card cash casino cheap
cialis claim click coupon credit dating deal debt diet discount dollars earn exclusive
extra fast free gift guaranteed income inheritance investment jackpot limited loan
lottery lowest million money mortgage offer opportunity order password pharmacy pills
price prize profit refinance replica reward rolex sale suspended today transfer
unsubscribe urgent verify viagra voucher watches weight winner""".split()
CORE_HAM = """agenda attached backup birthday budget contract database deploy dinner
document draft flight garden homework hotel invoice library lunch meeting minutes
monday photos project quarter recipe regards schedule server ticket tomorrow travel
weekend""".split()

# Per-rule chances of a rule built from real words: about 80 spam-word and 6
# good-mail rules per 7,000.
P_SPAM_RULE = 80 / 7000.0
P_HAM_RULE = 6 / 7000.0
# Share of the function rules kept: each function is true for a whole class
# of messages (replies, attachments), so a production file has few of them.
P_FUNCTION_KEPT = 0.08

SYLLABLES = """ba be bi bo bu da de di do du fa fe fi fo ka ke ki ko ku la le li lo lu ma
me mi mo mu na ne ni no nu pa pe pi po ra re ri ro ru sa se si so ta te ti to tu va ve
vi vo za ze zi zo qua qui xa xe xo""".split()
CODAS = ["", "", "", "n", "r", "x", "th", "sk", "lm", "nd", "q"]


def invented_words(rng, n):
    """`n` distinct lower-case pseudo-words no mail text contains."""
    words = set()
    while len(words) < n:
        w = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 3)))
        w += rng.choice(CODAS)
        if len(w) >= 6:
            words.add("zq" + w if rng.random() < 0.1 else w)
    return sorted(words)


def realistic_rule_lines(count, rng):
    """Rules of the saturating set's areas and shapes over invented words,
    with a few rules on real spam and good-mail words."""
    rare = invented_words(rng, 600)
    lines, ids = [], []
    next_id = 1000

    def rare_body():
        w = lambda: rng.choice(rare)
        h = lambda: rng.choice(HAM_WORDS)
        kind = rng.randrange(16)
        shapes = {
            0: lambda: (w(), "i"),
            1: lambda: (r"%s\s+%s" % (w(), w()), "i"),
            2: lambda: ("(?i:%s|%s|%s)" % (w(), w(), w()), ""),
            3: lambda: (r"%s.{0,20}%s" % (w(), w()), "i"),
            4: lambda: (r"\b%s\b" % w(), "i"),
            5: lambda: (r"%s(?:\s+%s)?" % (w(), w()), "i"),
            6: lambda: (r"(%s|%s)\s*%s" % (w(), h(), w()), "i"),
            7: lambda: (leet(w(), rng), "i"),
            8: lambda: (r"\$\d+(\.\d\d)? %s" % w(), ""),
            9: lambda: (r"%s[^a-z]{0,3}%s" % (w(), w()), "i"),
            10: lambda: (r"^%s" % w(), "im"),
            11: lambda: (r"%s[a-z]{2,5}" % w()[:5], "i"),
            12: lambda: (r"<a href=.{0,40}%s" % w(), "is"),
            # Not screenable, and rare: no literal word, or an inline option.
            13: lambda: (rng.choice([r"\d{40,}", r"[A-Z]{60,}", "(?i)%s" % w(),
                                     r"(.)\1{80,}"]), ""),
            14: lambda: ("%s %s %s" % (h(), w(), h()), "i"),
        }
        return shapes.get(kind, lambda: (r"(?:%s|%s)[.!]{2,}" % (w(), w()), "i"))()

    def rare_header():
        w = rng.choice(rare)
        return rng.choice([w, r"^%s" % w, r"%s\s*!+" % w, leet(w, rng), r"\b%s\b" % w,
                           r"@%s\.(com|net|biz)" % w]), rng.choice(["i", "i", ""])

    def real_word_rule(words):
        """A body or Subject rule that meets its words in real text."""
        a, b = rng.choice(words), rng.choice(words)
        area = "subject" if rng.random() < 0.25 else "body"
        pattern = rng.choice([a, r"\b%s\b" % a, r"%s(?:\s+%s)?" % (a, b), leet(a, rng),
                              r"%s\s+%s" % (a, b), r"%s.{0,20}%s" % (a, b)])
        return area, pattern, "i"

    for _ in range(count):
        next_id += rng.randrange(1, 4)
        rid = next_id
        weight = "%.2f" % rng.uniform(0.5, 4.0)
        category = str(rng.choice([0, 0, 0, 0, 3, 5, 21, 27, 28]))
        deferrable = str(rng.choice([0, 1, 1]))
        parent = str(rng.choice(ids)) if ids and rng.random() < 0.05 else "0"
        mods = ""
        hit = rng.random()
        roll = rng.random()
        if hit < P_SPAM_RULE:
            area, pattern, mods = real_word_rule(CORE_SPAM)
        elif hit < P_SPAM_RULE + P_HAM_RULE:
            area, pattern, mods = real_word_rule(CORE_HAM)
            weight = "%.2f" % -rng.uniform(0.5, 3.0)
        elif roll < 0.40:
            area = rng.choice(HEADERS)
            pattern, mods = rare_header()
        elif roll < 0.78:
            area = "body"
            pattern, mods = rare_body()
        elif roll < 0.86 and len(ids) > 3:
            # Only forms that need a hit: a lone negation would be true for
            # nearly every message.
            area = "boolean"
            a, b, c = rng.sample(ids[-200:], 3)
            pattern = rng.choice(["%d&%d" % (a, b), "(%d|%d)&!%d" % (a, b, c),
                                  "%d|%d|%d" % (a, b, c)])
        elif roll < 0.90 and rng.random() < P_FUNCTION_KEPT:
            area = "function"
            pattern = rng.choice(FUNCTIONS)
        elif roll < 0.90:
            area = rng.choice(HEADERS)
            pattern, mods = rare_header()
        elif roll < 0.92:
            area = "editdistance"
            pattern = "%s:1" % rng.choice(rare)
        elif roll < 0.94:
            area = "fuzzyalt"
            pattern = "%s:%d" % (rng.choice(rare), rng.randrange(3))
        elif roll < 0.96:
            area = "fieldrange"
            pattern = "img_count:%d:%d" % (50 + rng.randrange(3), 60 + rng.randrange(20))
        elif roll < 0.98:
            area = "rulescount"
            pattern = "3:%d,%d,%d" % tuple(rng.sample(ids[-50:], 3)) if len(ids) > 50 else "3:1,2,3"
        else:
            area = "smtp_auth"
            pattern = rng.choice(rare)
        lines.append("\t".join([str(rid), area, pattern, mods, "1", weight, parent, "8.0.0",
                                "synthetic rule %d" % rid, category, deferrable, "0"]))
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
    ap.add_argument("--realistic", action="store_true",
                    help="a production-like hit rate instead of the saturating set")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    make = realistic_rule_lines if args.realistic else rule_lines
    with open(args.rules_out, "w", encoding="latin-1", newline="\n") as f:
        for line in make(args.rules, rng):
            f.write(line + "\n")
    if args.messages_out:
        with open(args.messages_out, "w", encoding="latin-1", newline="\n") as f:
            for _ in range(args.messages):
                f.write("=====MESSAGE=====\n")
                f.write(message(rng))


if __name__ == "__main__":
    main()
