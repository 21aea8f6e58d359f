#!/usr/bin/env python3
"""End-to-end checks of the multiscore example program.

Runs the program on the sample messages with the sample configuration and
parses what it prints: the per-message results must not depend on the number
of worker threads, every file must be scored exactly once, and the score
histogram of the report must agree with the per-message scores (recomputed
here), and the sample rules must put every spam sample over the spam
threshold and every other sample far below it. The command-line cases check
the usage text, the handling of overrides and the empty-report rules.

usage: multiscore_test.py MULTISCORE_BINARY SOURCE_ROOT
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BINARY = None
ROOT = None

SCORE_RE = re.compile(r"^File: (.*)\tScore: (-?\d+)$", re.M)
RESULT_RE = re.compile(r"^File: (.*)\tComputeScore Result code is (-?\d+), score is (-?\d+)$",
                       re.M)
ROW_RE = re.compile(r"^(\d+)\t(\d+)\t(\d+)\t\t(\d+\.\d)$", re.M)


class Run:
    """One run of the program on a private copy of the sample configuration."""

    def __init__(self, args, msgdir=None):
        with tempfile.TemporaryDirectory(prefix="orlinde_multiscore") as tmp:
            conf = os.path.join(tmp, "conf")
            shutil.copytree(os.path.join(ROOT, "examples", "conf"), conf)
            argv = [BINARY]
            for a in args:
                argv.append(conf if a == "{conf}" else a)
            if msgdir is not None:
                argv.append(msgdir)
            r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
        self.status = r.returncode
        self.out = r.stdout
        self.err = r.stderr
        for report in ("runtime error:", "AddressSanitizer", "ThreadSanitizer",
                       "LeakSanitizer"):
            if report in r.stderr:
                raise AssertionError("%s: sanitizer report\n%s" % (argv, r.stderr[-3000:]))

    def scores(self):
        return {os.path.basename(p): int(s) for p, s in SCORE_RE.findall(self.out)}

    def results(self):
        return {os.path.basename(p): (int(rc), int(s)) for p, rc, s in RESULT_RE.findall(self.out)}

    def histogram(self):
        return [(int(a), int(b), int(c), d) for a, b, c, d in ROW_RE.findall(self.out)]


MESSAGES = os.path.join("examples", "messages")


def sample_files():
    d = os.path.join(ROOT, MESSAGES)
    return sorted(n for n in os.listdir(d) if os.path.isfile(os.path.join(d, n)))


def expected_histogram(scores, total, step):
    """The report's rows: score, bin, cumulative, percentage."""
    step = max(step, 1)
    rows = []
    bin_total = cumulative = 0
    for s in range(100, -1, -1):
        n = sum(1 for v in scores if v == s)
        bin_total += n
        cumulative += n
        if s % step == 0:
            rows.append((s, bin_total, cumulative, "%0.1f" % (cumulative * 100.0 / total)))
            bin_total = 0
    return rows


class ThreadCountTest(unittest.TestCase):
    def test_one_and_four_threads_give_the_same_results(self):
        files = sample_files()
        runs = {}
        for threads in ("1", "4"):
            run = Run(["-D", "{conf}", "-t", threads, "-retrieverules", "no", "-v", "-m", "0"],
                      os.path.join(ROOT, MESSAGES))
            self.assertEqual(run.status, 0, run.out[-2000:] + run.err)
            got = sorted(run.scores())
            self.assertEqual(got, files, "threads %s: got scored files %s, want %s"
                             % (threads, got, files))
            self.assertEqual(len(SCORE_RE.findall(run.out)), len(files),
                             "threads %s: a file was scored more than once" % threads)
            self.assertIn("Total Messages Processed: %d\n" % len(files), run.out)
            runs[threads] = run
        self.assertEqual(runs["1"].results(), runs["4"].results())
        self.assertEqual(runs["1"].scores(), runs["4"].scores())
        # The sample rules separate the samples: every spam sample reaches
        # the sample configuration's spam threshold (70), every other one
        # stays far below it.
        for name, (rc, score) in runs["1"].results().items():
            self.assertEqual(rc, 0, name)
            if "-spam-" in name:
                self.assertGreaterEqual(score, 70, name)
            else:
                self.assertLessEqual(score, 30, name)
        for threads, run in runs.items():
            want = expected_histogram(list(run.scores().values()), len(files), 1)
            self.assertEqual(run.histogram(), want, "threads %s: histogram" % threads)

    def test_report_steps(self):
        files = sample_files()
        histograms = {}
        # Steps below 1 act as 1; a step of 10 merges ten scores per row.
        for step in ("1", "0", "-5", "10"):
            run = Run(["-D", "{conf}", "-t", "2", "-retrieverules", "no", "-v", "-m", "0",
                       "-r", step], os.path.join(ROOT, MESSAGES))
            self.assertEqual(run.status, 0, run.out[-2000:])
            want = expected_histogram(list(run.scores().values()), len(files), int(step))
            self.assertEqual(run.histogram(), want, "step %s" % step)
            histograms[step] = run.histogram()
        self.assertEqual(histograms["0"], histograms["1"])
        self.assertEqual(histograms["-5"], histograms["1"])
        self.assertEqual([r[0] for r in histograms["10"]], list(range(100, -1, -10)))

    def test_csv_line_with_verbose(self):
        run = Run(["-D", "{conf}", "-retrieverules", "no", "-verbose", "no", "-m", "0"],
                  os.path.join(ROOT, MESSAGES))
        self.assertEqual(run.status, 0, run.out[-2000:])
        lines = [l for l in run.out.splitlines() if l.startswith("CSV:")]
        self.assertEqual(len(lines), 1, run.out[-2000:])
        fields = lines[0][len("CSV:"):].split(",")
        self.assertEqual(len(fields), 102, "got %d commas, want 101" % (len(fields) - 1))
        percentages = [float(f) for f in fields[:101]]
        self.assertEqual(percentages, sorted(percentages), "cumulative percentages must rise")
        self.assertEqual(percentages[-1], 100.0)

    def test_performance_tables(self):
        # Two passes with a one-second pause after each: the scan takes at
        # least two whole seconds, so the throughput part of the report is
        # printed.
        n = len(sample_files()) * 2
        run = Run(["-D", "{conf}", "-retrieverules", "no", "-t", "3", "-m", "0", "-l", "2",
                   "-s", "1"], os.path.join(ROOT, MESSAGES))
        self.assertEqual(run.status, 0, run.out[-2000:])
        self.assertEqual(run.out.count("Done with loop"), 2)
        self.assertIn("Total Messages Processed: %d\n" % n, run.out)
        m = re.search(r"^Throughput: (\d+)/(\S+) = ", run.out, re.M)
        self.assertIsNotNone(m, run.out[-2000:])
        self.assertEqual(int(m.group(1)), n)
        self.assertGreaterEqual(float(m.group(2)), 2)
        m = re.search(r"^Avg\. Latency: (\d+)/(\d+) = (\d+) milliseconds", run.out, re.M)
        self.assertIsNotNone(m, run.out[-2000:])
        total, count, avg = map(int, m.groups())
        self.assertEqual((count, avg), (n, total // n))
        want_pcts = list(range(99, 90, -1)) + list(range(90, 0, -10))
        for title, rising in (("Latency Histogram", True), ("Kb/s Histogram", False)):
            block = run.out.split("\n" + title + "\n", 1)[1]
            rows = re.findall(r"^(\d+)\t(\d+)$", block.split("\n\n", 1)[0], re.M)
            self.assertEqual([int(p) for p, _ in rows], want_pcts, title)
            values = [int(v) for _, v in rows][::-1]  # from the 10th percentile up
            self.assertEqual(values, sorted(values, reverse=not rising), title)
            if rising:
                self.assertGreaterEqual(values[0], 1, "a latency below 1 ms counts as 1 ms")

    def test_one_message_fills_every_percentile(self):
        # One message takes the cumulative share from 0 to 100 at once, so
        # every percentile row repeats its latency and its rate.
        with tempfile.TemporaryDirectory(prefix="orlinde_multiscore_one") as tmp:
            shutil.copy(os.path.join(ROOT, MESSAGES, sample_files()[0]), tmp)
            run = Run(["-D", "{conf}", "-retrieverules", "no", "-m", "0", "-s", "1"], tmp)
        self.assertEqual(run.status, 0, run.out[-2000:])
        for title in ("Latency Histogram", "Kb/s Histogram"):
            block = run.out.split("\n" + title + "\n", 1)[1].split("\n\n", 1)[0]
            values = [int(v) for v in re.findall(r"^\d+\t(\d+)$", block, re.M)]
            self.assertEqual(len(values), 18, title)
            self.assertEqual(len(set(values)), 1, "%s: got %s, want one value" % (title, values))


USAGE = (
    "usage: {prog} [-D configdir] [-t numthreads] [-retrieverules yes|no]\n\t\t[-l loops] "
    "[-showstatus] \n\t\t[-m progress] [-netcheck yes|no] \n\t\t"
    "[-use_cache setting] [-verbose setting] [-ruleupdate setting]\n\t\t"
    "[-nettimeout setting] [-smtpip ipaddress]\n\t\t"
    "[-smtpenvelope envelope] [-b bufsize] [-locale setting] [option=value]\n\t\t"
    "directory\n\n"
    "Arguments:\n"
    "  -D configdir - Optional. Directory containing rules and orlinde.conf. \n\tDefault is "
    "current directory.\n"
    "  -t numthreads - Optional. Number of threads to use. Defaults to 10\n"
    "  -retrieverules yes|no - Optional. Force rule retrieval. Either yes or no. \n\tDefaults "
    "to yes\n"
    "  -l loops - Optional. Number of times to loop through messages. Defaults to 1.\n"
    "  -showstatus - Optional.  Flag to output score for each message and \n\tdisplay current "
    "settings. Defaults to off\n"
    "  -m progress - Optional. Displays number of messages processed thus far.\n\tDefaults to "
    "10.\n"
    "  -b bufsize  - Optional. Number of bytes to read from message into computeScore buffer."
    "\n\tDefaults to 100000.\n"
    "  -locale  - Optional. specify a locale.  Defaults to \"C\".\n"
    "  -netcheck setting - Optional. Either yes or no. Defaults to no.\n"
    "  -use_cache setting - Optional. Either yes or no. Applies if netcheck=no.\n\t\tDefaults "
    "to yes.\n"
    "  -verbose setting - Optional.  Either yes or no. Defaults to no.\n"
    "  -ruleupdate setting - Optional.  Indicates number of seconds between checks.\n\t\t"
    "Defaults to 3600.\n"
    "  -nettimeout setting - Optional. Indicates number of seconds to time out when\n\t\t"
    "connecting to Orlinde Network. Defaults to 5.\n"
    "  -smtpip ipaddress - Optional. An SMTP IP address that will be passed\n\tto "
    "setSmtpIPaddr()\n"
    "  -smtpenvelope envelope - Optional. An SMTP envelope that will be passed\n\tto "
    "setSmtpEnvelope()\n")
USAGE_TAIL = (
    "  option=value - Optional. Set any option using this format.\n"
    "  directory - Required. Directory containing mail messages to analyze.\n")
EXAMPLE_RE = re.compile(r'\tExample: -smtpenvelope "HELO [^"\\]+\\nMAIL FROM:[^"\\]+"\n')


class CommandLineTest(unittest.TestCase):
    def test_usage_text(self):
        # The whole text, with the example envelope line (its domain and
        # sender are free) between the switch entries and the last two.
        run = Run([])
        self.assertEqual(run.status, 0)
        head = USAGE.format(prog=BINARY)
        self.assertTrue(run.out.startswith(head), "got:\n%s\nwant a start of:\n%s"
                        % (run.out, head))
        rest = run.out[len(head):]
        m = EXAMPLE_RE.match(rest)
        self.assertIsNotNone(m, "got example line %r" % rest.split("\n", 1)[0])
        self.assertEqual(rest[m.end():], USAGE_TAIL)

    def test_cases(self):
        with tempfile.TemporaryDirectory(prefix="orlinde_multiscore_dirs") as tmp:
            only_dirs = os.path.join(tmp, "only_dirs")
            os.makedirs(os.path.join(only_dirs, "sub"))
            missing = os.path.join(tmp, "missing")
            msgs = os.path.join(ROOT, MESSAGES)
            # name, arguments, status, texts that must appear, texts that must not
            cases = [
                ("no arguments", [], 0, ["usage: ", "Arguments:\n"], ["Instantiating engine"]),
                ("number switch last", ["-D", "{conf}", msgs, "-t"], 0, ["usage: "],
                 ["Instantiating engine"]),
                ("no message directory", ["-D", "{conf}", "-v"], 0, ["usage: "],
                 ["Instantiating engine"]),
                ("text switch last is ignored",
                 ["-D", "{conf}", "-retrieverules", "no", "-m", "0", msgs, "-netcheck"], 0,
                 ["Total Messages Processed: %d\n" % len(sample_files())], ["usage: "]),
                ("unknown override stops before scoring",
                 ["-D", "{conf}", "-retrieverules", "no", "no_such_option_x=1", msgs], 0,
                 ["Setting option :no_such_option_x: to :1:, rc 1002\n",
                  "invalid option no_such_option_x\n"], ["Score", "Done."]),
                ("override without a name is skipped",
                 ["-D", "{conf}", "-retrieverules", "no", "=yes", "-m", "0", msgs], 0,
                 ["Done.\n"], ["Setting option"]),
                ("override name of 99 characters is skipped",
                 ["-D", "{conf}", "-retrieverules", "no", "n" * 99 + "=1", "-m", "0", msgs], 0,
                 ["Done.\n"], ["Setting option"]),
                ("override value cut to 299 characters",
                 ["-D", "{conf}", "-retrieverules", "no", "email_alert_address=" + "v" * 300,
                  "-m", "0", msgs], 0,
                 ["Setting option :email_alert_address: to :%s:, rc " % ("v" * 299)], []),
                ("directory of sub-directories prints no report",
                 ["-D", "{conf}", "-retrieverules", "no", only_dirs], 0,
                 ["Rule Index 0, rc "], ["Done.", "SCORE SUMMARY"]),
                ("envelope with a newline escape, other backslashes kept",
                 ["-D", "{conf}", "-retrieverules", "no", "-g", "-smtpip", "192.0.2.9",
                  "-smtpenvelope", "HELO mx.example.com\\nMAIL FROM:<a@example.com>\\x",
                  "-m", "0", msgs], 0,
                 [", Envelope: HELO mx.example.com\nMAIL FROM:<a@example.com>\\x\n",
                  "on IP: 192.0.2.9, "], ["\\nMAIL"]),
                ("credentials are masked in the settings and the override echo",
                 ["-D", "{conf}", "-retrieverules", "no", "-showstatus",
                  "proxy_userpwd=user:s3cret-pw", "-m", "0", msgs], 0,
                 ["proxy_userpwd = ********\n", "Setting option :proxy_userpwd: to :********:"],
                 ["s3cret-pw"]),
                ("configuration directory that does not exist",
                 ["-D", missing, "-retrieverules", "no", msgs], 6,
                 ["ERROR: Invalid Configuration Directory.\n"], ["Rule Index", "Done."]),
                ("missing message directory",
                 ["-D", "{conf}", "-retrieverules", "no", missing], 0,
                 ["ERROR: no messages found. \n"], ["Done."]),
            ]
            for name, args, status, present, absent in cases:
                with self.subTest(name):
                    run = Run(args)
                    self.assertEqual(run.status, status, "%s: got status %d, want %d\n%s"
                                     % (name, run.status, status, run.out[-1500:]))
                    for text in present:
                        self.assertIn(text, run.out, name)
                    for text in absent:
                        self.assertNotIn(text, run.out, name)


class PatternLibraryTest(unittest.TestCase):
    """With the pattern-scanner library in the configuration directory and
    enable_psdk on, rules that the library serves hit and the program shows
    them in the scoring summary."""

    def test_pattern_rules_hit(self):
        library = os.environ.get("ORLINDE_PATSCAN", "")
        if not os.path.isfile(library):
            self.skipTest("libpatscan.so not built (ORLINDE_PATSCAN)")
        with tempfile.TemporaryDirectory(prefix="orlinde_multiscore_psdk") as tmp:
            conf = os.path.join(tmp, "conf")
            shutil.copytree(os.path.join(ROOT, "examples", "conf"), conf)
            source = os.path.join(tmp, "rules.src")
            with open(os.path.join(ROOT, "examples", "conf-src", "sample.rules")) as f:
                rules = f.read()
            # Two rules whose expressions are rows of the library's table.
            rules += ("9901 | body | won | | 1 | 1.0 | 0 | | library body row | 0\n"
                      "9902 | subject | FREE\\W{2} | | 1 | 1.0 | 0 | | library subject row | 0\n")
            with open(source, "w") as f:
                f.write(rules)
            subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "build_rule_files.py"),
                            source, conf], check=True, capture_output=True)
            shutil.copy(library, os.path.join(conf, "libpatscan.so"))
            os.chmod(os.path.join(conf, "libpatscan.so"), 0o755)
            msgdir = os.path.join(tmp, "msgs")
            os.mkdir(msgdir)
            with open(os.path.join(msgdir, "won.eml"), "w") as f:
                f.write("From: a@example.org\r\nSubject: FREE!! now\r\n"
                        "Content-Type: text/plain\r\n\r\nYou won.\r\n")
            r = subprocess.run([BINARY, "-D", conf, "-t", "2", "-retrieverules", "no",
                                "-showstatus", "-m", "0", "enable_psdk=yes", msgdir],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr)
        m = re.search(r"RULES_HIT([0-9:]*)", r.stdout)
        self.assertIsNotNone(m, r.stdout[-3000:])
        hit = set(m.group(1).split(":"))
        self.assertTrue({"9901", "9902"} <= hit, r.stdout[-3000:])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    ROOT = sys.argv.pop(1)
    unittest.main()
