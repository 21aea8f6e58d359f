#!/usr/bin/env python3
"""End-to-end checks of the measuring driver.

Scores the sample messages with the sample configuration through the driver
and through the example program: every message's result code and score must
be the same in both, on one and on several worker threads; every file must
be scored exactly once per pass; the report's counts and byte total must
follow from the files, and its latency figures must be ordered. The
command-line cases check the rejected forms.

usage: score_driver_test.py DRIVER_BINARY MULTISCORE_BINARY SOURCE_ROOT
"""

import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

DRIVER = MULTISCORE = ROOT = None
RESULT_RE = re.compile(r"^File: (.*)\tComputeScore Result code is (-?\d+), score is (-?\d+)$",
                       re.M)


def messages_dir():
    return os.path.join(ROOT, "examples", "messages")


def sample_files():
    d = messages_dir()
    return sorted(n for n in os.listdir(d) if os.path.isfile(os.path.join(d, n)))


def run_with_conf(argv_tail, binary):
    with tempfile.TemporaryDirectory(prefix="orlinde_driver") as tmp:
        conf = os.path.join(tmp, "conf")
        shutil.copytree(os.path.join(ROOT, "examples", "conf"), conf)
        per = os.path.join(tmp, "per-message.txt")
        argv = [binary] + [conf if a == "{conf}" else per if a == "{per}" else a
                           for a in argv_tail]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
        lines = []
        if os.path.exists(per):
            with open(per) as f:
                lines = [l.rstrip("\n").split("\t") for l in f]
    for report in ("runtime error:", "AddressSanitizer", "LeakSanitizer"):
        if report in r.stderr:
            raise AssertionError("%s: sanitizer report\n%s" % (argv, r.stderr[-3000:]))
    return r, lines


class DriverTest(unittest.TestCase):
    def test_scores_match_the_example_program(self):
        r, _ = run_with_conf(["-D", "{conf}", "-retrieverules", "no", "-t", "1", "-m", "0",
                              "-v", messages_dir()], MULTISCORE)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        want = {os.path.basename(p): (int(rc), int(s)) for p, rc, s in RESULT_RE.findall(r.stdout)}
        self.assertEqual(sorted(want), sample_files())

        files = sample_files()
        sizes = {n: os.path.getsize(os.path.join(messages_dir(), n)) for n in files}
        for threads in ("1", "4"):
            r, lines = run_with_conf(["-D", "{conf}", "-t", threads, "-l", "2", "-w", "3",
                                      "-per-message", "{per}", messages_dir()], DRIVER)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            report = json.loads(r.stdout)
            self.assertEqual((report["threads"], report["files"], report["messages"],
                              report["errors"]), (int(threads), len(files), 2 * len(files), 0))
            self.assertEqual(report["bytes"], 2 * sum(sizes.values()))
            lat = report["latency_ms"]
            self.assertTrue(0 < lat["median"] <= lat["p90"] <= lat["p99"] <= lat["max"], lat)
            self.assertGreater(report["peak_rss_kib"], 0)
            self.assertGreater(report["messages_per_s"], 0)

            seen = collections.Counter((loop, name) for loop, name, *_ in lines)
            want_seen = {(str(loop), n): 1 for loop in (0, 1) for n in files}
            self.assertEqual(dict(seen), want_seen, "threads %s: each file once per pass"
                             % threads)
            for loop, name, nbytes, rc, score, _ in lines:
                self.assertEqual(int(nbytes), sizes[name], name)
                self.assertEqual((int(rc), int(score)), want[name],
                                 "threads %s, %s: got (rc, score) %s, want %s"
                                 % (threads, name, (rc, score), want[name]))

    def test_bufsize_caps_the_bytes_scored(self):
        r, lines = run_with_conf(["-D", "{conf}", "-b", "300", "-per-message", "{per}",
                                  messages_dir()], DRIVER)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        for _, name, nbytes, *_ in lines:
            size = os.path.getsize(os.path.join(messages_dir(), name))
            self.assertEqual(int(nbytes), min(size, 300), name)

    def test_rejected_command_lines(self):
        with tempfile.TemporaryDirectory(prefix="orlinde_driver_empty") as empty:
            missing = os.path.join(empty, "missing")
            # name, arguments, status
            cases = [
                ("no arguments", [], 2),
                ("no directory", ["-D", "{conf}", "-t", "2"], 2),
                ("thread count zero", ["-t", "0", messages_dir()], 2),
                ("thread count not a number", ["-t", "x", messages_dir()], 2),
                ("switch without its value", [messages_dir(), "-l"], 2),
                ("unknown switch", ["-latencylog", "f", messages_dir()], 2),
                ("two directories", [messages_dir(), messages_dir()], 2),
                ("missing directory", ["-D", "{conf}", missing], 2),
                ("directory without files", ["-D", "{conf}", empty], 2),
                ("unknown option", ["-D", "{conf}", "no_such_option_x=1", messages_dir()], 2),
                ("configuration directory that does not exist", ["-D", missing,
                                                                  messages_dir()], 6),
            ]
            for name, args, status in cases:
                with self.subTest(name):
                    r, _ = run_with_conf(args, DRIVER)
                    self.assertEqual(r.returncode, status, "%s: got %d, want %d\n%s"
                                     % (name, r.returncode, status, r.stderr[-1500:]))
                    self.assertEqual(r.stdout, "", name)


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    MULTISCORE = sys.argv.pop(1)
    ROOT = sys.argv.pop(1)
    unittest.main()
