#!/usr/bin/env python3
"""The measurement corpus generator writes well-formed, repeatable mail.

Generates a small corpus twice with the same seed and once with another:
equal seeds must give identical files, another seed other files. Every
message must parse with Python's email package without defects, every text
part must decode, and the mix must hold each kind of message the generator
promises (plain, alternative, mixed with an attachment, HTML-only, delivery
report, quoted-printable ISO-8859-1, authenticated submission). The realistic
mode must be just as repeatable and well-formed, keep its size profile
(median, mean, share over 64 KB), and carry base64 attachments, inline
images, HTML and many character sets.

usage: gen_corpus_test.py SOURCE_ROOT
"""

import email
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import unittest
from email import policy

ROOT = None


def generate(outdir, count, seed, realistic=False):
    r = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gen_corpus.py"), outdir,
                        "--count", str(count), "--seed", str(seed)]
                       + (["--realistic"] if realistic else []),
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return sorted(os.listdir(outdir))


class GenCorpusTest(unittest.TestCase):
    def test_repeatable_and_well_formed(self):
        with tempfile.TemporaryDirectory(prefix="orlinde_corpus") as tmp:
            a, b, c = (os.path.join(tmp, n) for n in "abc")
            names = generate(a, 300, 7)
            self.assertEqual(len(names), 300)
            self.assertEqual(generate(b, 300, 7), names)
            match, mismatch, errors = filecmp.cmpfiles(a, b, names, shallow=False)
            self.assertEqual((mismatch, errors), ([], []), "same seed, different files")
            generate(c, 300, 8)
            _, differ, _ = filecmp.cmpfiles(a, c, names, shallow=False)
            self.assertTrue(differ, "another seed gave the same corpus")

            seen = set()
            for name in names:
                with open(os.path.join(a, name), "rb") as f:
                    msg = email.message_from_binary_file(f, policy=policy.default)
                self.assertEqual(msg.defects, [], name)
                for field in ("From", "To", "Subject", "Date"):
                    self.assertIsNotNone(msg[field], "%s lacks %s" % (name, field))
                seen.add(msg.get_content_type())
                for part in msg.walk():
                    self.assertEqual(part.defects, [], name)
                    if part.get_content_maintype() == "text":
                        part.get_content()  # raises on an undecodable body
                        if part.get_content_charset() == "iso-8859-1":
                            seen.add("qp-latin1")
                    if part.get_content_disposition() == "attachment":
                        self.assertTrue(part.get_content(), name)
                        seen.add("attachment")
                if "authenticated" in str(msg.get("Received", "")):
                    seen.add("authenticated")
            want = {"text/plain", "text/html", "multipart/alternative", "multipart/mixed",
                    "multipart/report", "qp-latin1", "attachment", "authenticated"}
            self.assertEqual(want - seen, set(), "kinds missing from the corpus")

    def test_realistic_mode(self):
        with tempfile.TemporaryDirectory(prefix="orlinde_corpus_real") as tmp:
            a, b = (os.path.join(tmp, n) for n in "ab")
            names = generate(a, 1000, 11, realistic=True)
            self.assertEqual(generate(b, 1000, 11, realistic=True), names)
            _, mismatch, errors = filecmp.cmpfiles(a, b, names, shallow=False)
            self.assertEqual((mismatch, errors), ([], []), "same seed, different files")

            sizes = []
            charsets, types, encodings = set(), set(), set()
            for name in names:
                path = os.path.join(a, name)
                sizes.append(os.path.getsize(path))
                with open(path, "rb") as f:
                    msg = email.message_from_binary_file(f, policy=policy.default)
                self.assertEqual(msg.defects, [], name)
                str(msg["Subject"])  # encoded words must decode
                for part in msg.walk():
                    self.assertEqual(part.defects, [], name)
                    types.add(part.get_content_type())
                    encodings.add(part.get("Content-Transfer-Encoding", "7bit").lower())
                    if part.get_content_maintype() == "text":
                        charsets.add(part.get_content_charset())
                        self.assertTrue(part.get_content().strip(), name)
                    elif not part.is_multipart():
                        self.assertTrue(part.get_content(), name)
            kb = [s / 1024.0 for s in sizes]
            median, mean = statistics.median(kb), statistics.mean(kb)
            over = sum(1 for s in sizes if s > 64 * 1024) / len(sizes)
            self.assertTrue(6 <= median <= 10, "median %.1f KB, want about 8" % median)
            self.assertTrue(15 <= mean <= 25, "mean %.1f KB, want about 20" % mean)
            self.assertTrue(0.07 <= over <= 0.13, "%.1f%% over 64 KB, want about 10" % (over * 100))
            self.assertGreaterEqual(len(charsets), 18, sorted(charsets))
            want = {"text/plain", "text/html", "multipart/alternative", "multipart/mixed",
                    "multipart/related", "image/jpeg", "application/pdf"}
            self.assertEqual(want - types, set(), "kinds missing from the corpus")
            self.assertEqual({"base64", "quoted-printable", "8bit", "7bit"} - encodings, set())


if __name__ == "__main__":
    ROOT = sys.argv.pop(1)
    unittest.main()
