#!/usr/bin/env python3
"""The synthetic rule generator's realistic set hits as a production rule file
does: scored by the example program over a realistic generated corpus, a
typical good message hits a handful of the synthetic rules and a typical spam
message a few dozen; the default (saturating) set hits good mail far more
often. The realistic set is repeatable and every line has the twelve
columns of a rule line.

usage: gen_rule_set_test.py MULTISCORE_BINARY SOURCE_ROOT
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import unittest

BINARY = ROOT = None
# The short summary's third field lists the rules hit; the value has a length
# cap, so a long list is cut and counts as a lower bound.
SUMMARY_RE = re.compile(r"^File: (\S+)\tExtra info scoring_summary_short: -?\d+,[^,]*,([0-9:]*)",
                        re.M)
SPAM_DOMAINS = ("example.xyz", "example.top", "example.click", "example.loan")
FIRST_SYNTHETIC_ID = 1000


def tool(*args):
    r = subprocess.run([sys.executable] + list(args), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r


def synthetic_hits(tmp, corpus, realistic):
    """Per message: (is spam, number of synthetic rules hit)."""
    name = "realistic" if realistic else "saturating"
    tsv = os.path.join(tmp, name + ".tsv")
    tool(os.path.join(ROOT, "tests", "tools", "gen_rule_set.py"), tsv, "--rules", "7000",
         *(["--realistic"] if realistic else []))
    conf = os.path.join(tmp, "conf-" + name)
    os.makedirs(conf)
    shutil.copy(os.path.join(ROOT, "examples", "conf", "orlinde.conf"), conf)
    tool(os.path.join(ROOT, "scripts", "build_rule_files.py"),
         os.path.join(ROOT, "examples", "conf-src", "sample.rules"), conf, "--rules-tsv", tsv)
    r = subprocess.run([BINARY, "-D", conf, "-retrieverules", "no", "-netcheck", "no", "-t", "4",
                        "-m", "0", "-showstatus", corpus], capture_output=True, text=True,
                       errors="replace", timeout=600)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    out = {}
    for path, ids in SUMMARY_RE.findall(r.stdout):
        with open(path, "rb") as f:
            sender = re.search(rb"^From: .*$", f.read(), re.M).group(0).decode("latin-1")
        spam = any(d in sender for d in SPAM_DOMAINS)
        out[os.path.basename(path)] = (spam, sum(1 for i in ids.split(":")
                                                 if i and int(i) >= FIRST_SYNTHETIC_ID))
    return out, tsv


class RealisticRuleSetTest(unittest.TestCase):
    def test_hit_rates(self):
        with tempfile.TemporaryDirectory(prefix="orlinde_ruleset") as tmp:
            corpus = os.path.join(tmp, "corpus")
            tool(os.path.join(ROOT, "scripts", "gen_corpus.py"), corpus, "--count", "200",
                 "--realistic", "--seed", "5")
            realistic, tsv = synthetic_hits(tmp, corpus, True)
            saturating, _ = synthetic_hits(tmp, corpus, False)
            self.assertEqual(len(realistic), 200)
            ham = [n for spam, n in realistic.values() if not spam]
            spam = [n for spam, n in realistic.values() if spam]
            self.assertTrue(ham and spam)
            self.assertTrue(2 <= statistics.median(ham) <= 10,
                            "good mail: median %s synthetic hits, want a handful"
                            % statistics.median(ham))
            self.assertTrue(15 <= statistics.median(spam) <= 60,  # below the list's cap
                            "spam: median %s synthetic hits, want a few dozen"
                            % statistics.median(spam))
            # Good mail is where the two sets differ most: the saturating
            # set's everyday words meet it too.
            sat = statistics.median(n for spam, n in saturating.values() if not spam)
            self.assertGreater(sat, 4 * statistics.median(ham),
                               "good mail: the saturating set should hit far more (median %s)"
                               % sat)

            with open(tsv, encoding="latin-1") as f:
                lines = f.read().splitlines()
            self.assertEqual(len(lines), 7000)
            ids = set()
            counted = 0
            for line in lines:
                fields = line.split("\t")
                self.assertEqual(len(fields), 12, line)
                # A rule-count pattern is the number of rules needed, ":",
                # then ids of rules of the set: reversed, the first id is
                # read as the count and the rule can never hit.
                if fields[1] == "rulescount":
                    counted += 1
                    need, _, listed = fields[2].partition(":")
                    listed = [int(i) for i in re.split(r"\D+", listed) if i]
                    self.assertTrue(need.isdigit() and 1 <= int(need) <= len(listed), line)
                    self.assertTrue(set(listed) <= ids, line)
                ids.add(int(fields[0]))
            self.assertGreater(counted, 0)
            again = os.path.join(tmp, "again.tsv")
            tool(os.path.join(ROOT, "tests", "tools", "gen_rule_set.py"), again, "--rules",
                 "7000", "--realistic")
            with open(again, encoding="latin-1") as f:
                self.assertEqual(f.read().splitlines(), lines, "same seed, different rules")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    ROOT = sys.argv.pop(1)
    unittest.main()
