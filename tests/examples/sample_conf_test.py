#!/usr/bin/env python3
"""The committed sample configuration matches its readable rule source.

Regenerates the rule files of examples/conf from examples/conf-src/sample.rules
with the committed rule-file script into a temporary directory and compares
them byte for byte with the committed ones, so that the source and the files
cannot drift apart. Every data-set file of examples/conf must be one the
script writes.

usage: sample_conf_test.py SOURCE_ROOT
"""

import filecmp
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = None


class SampleConfTest(unittest.TestCase):
    def test_rule_files_are_built_from_the_source(self):
        conf = os.path.join(ROOT, "examples", "conf")
        with tempfile.TemporaryDirectory(prefix="orlinde_sample_conf") as out:
            r = subprocess.run(
                [sys.executable, os.path.join(ROOT, "scripts", "build_rule_files.py"),
                 os.path.join(ROOT, "examples", "conf-src", "sample.rules"), out],
                capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            written = sorted(r.stdout.split())
            self.assertTrue(written, "the script wrote no file")
            committed = sorted(n for n in os.listdir(conf) if n.startswith("ol"))
            self.assertEqual(committed, written,
                             "got data-set files %s in examples/conf, want %s" % (committed, written))
            for name in written:
                self.assertTrue(
                    filecmp.cmp(os.path.join(out, name), os.path.join(conf, name), shallow=False),
                    "%s differs from what the source builds; rerun scripts/build_rule_files.py "
                    "examples/conf-src/sample.rules examples/conf" % name)


if __name__ == "__main__":
    ROOT = sys.argv.pop(1)
    unittest.main()
