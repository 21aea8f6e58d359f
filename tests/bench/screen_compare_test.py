#!/usr/bin/env python3
"""The rule screens never change a result, over whole generated messages.

Runs the screens' comparison (every message scored with the multi-pattern
and word screens on, the word screen alone, without the rule table, and with
no screen) on a slice of the realistic measurement corpus, with the sample
rules plus the realistic and the saturating synthetic sets, and on the sample
messages with the sample configuration. Each run must score every message,
find rule hits, and report no difference. scripts/measure --compare-screens
runs the same comparison over the whole corpus.

usage: screen_compare_test.py SCREEN_COMPARE_BINARY SOURCE_ROOT
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = ROOT = None
SUMMARY_RE = re.compile(r"^screen comparison: (\d+) messages, (\d+) rule hits, (\d+) differing",
                        re.M)


def compare(conf, corpus):
    r = subprocess.run([TOOL, "-o", "netcheck=no", conf, corpus], capture_output=True,
                       text=True, timeout=1800)
    m = SUMMARY_RE.search(r.stdout)
    return r, m


class ScreenComparison(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orlinde_screens")
        cls.corpus = os.path.join(cls.tmp, "corpus")
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gen_corpus.py"),
                        cls.corpus, "--count", "24", "--seed", "7", "--realistic"], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def conf_with(self, rule_set):
        tsv = os.path.join(self.tmp, rule_set + ".tsv")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "tools", "gen_rule_set.py"),
                        tsv, "--rules", "2000"] + (["--realistic"] if rule_set == "realistic"
                                                   else []),
                       check=True, stdout=subprocess.DEVNULL)
        conf = os.path.join(self.tmp, "conf-" + rule_set)
        os.makedirs(conf)
        shutil.copy(os.path.join(ROOT, "examples", "conf", "orlinde.conf"), conf)
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "build_rule_files.py"),
                        os.path.join(ROOT, "examples", "conf-src", "sample.rules"), conf,
                        "--rules-tsv", tsv], check=True, stdout=subprocess.DEVNULL)
        return conf

    def check(self, conf, corpus, files):
        r, m = compare(conf, corpus)
        self.assertIsNotNone(m, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertEqual(r.returncode, 0, r.stdout[-4000:])
        self.assertEqual(int(m.group(1)), files)
        self.assertGreater(int(m.group(2)), 0, "no rule hit: the comparison proves nothing")
        self.assertEqual(int(m.group(3)), 0)

    def test_realistic_and_saturating_sets(self):
        for rule_set in ("realistic", "saturating"):
            with self.subTest(rule_set=rule_set):
                self.check(self.conf_with(rule_set), self.corpus, 24)

    def test_sample_messages(self):
        conf = os.path.join(self.tmp, "conf-sample")
        shutil.copytree(os.path.join(ROOT, "examples", "conf"), conf)
        messages = os.path.join(ROOT, "examples", "messages")
        count = sum(os.path.isfile(os.path.join(messages, n)) for n in os.listdir(messages))
        self.check(conf, messages, count)

    def test_usage_errors(self):
        for argv in ([], [self.corpus], ["-o", "novalue", self.corpus, self.corpus],
                     [os.path.join(self.tmp, "missing"), self.corpus]):
            with self.subTest(argv=argv):
                r = subprocess.run([TOOL] + argv, capture_output=True, text=True, timeout=300)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)


if __name__ == "__main__":
    TOOL, ROOT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
