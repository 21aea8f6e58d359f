#!/usr/bin/env python3
"""liborlinde_nozcurl against its peers.

The library links neither zlib nor libcurl (readelf, ldd) and exports the
same names as liborlinde (nm -D). The example program built over it scores
the sample messages as the statically linked one does, writes gzip
statistics files through the system zlib that gunzip reads, and retrieves a
rule file from the update-service peer through the system libcurl.

usage: nozcurl_test.py NOZCURL_LIB LIBORLINDE MULTISCORE_NOZCURL MULTISCORE SOURCE_ROOT
"""

import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

NOZCURL = LIBORLINDE = PROGRAM = REFERENCE = ROOT = None
# The sanitizer the build was made with ("address,undefined", "thread"), if any.
SANITIZE = os.environ.get("ORLINDE_TEST_SANITIZE", "")

SCORE_RE = re.compile(r"^File: (.*)\tScore: (-?\d+)$", re.M)
LINKED = re.compile(r"\blib(z|curl)\.so")
STAT_MAGIC = bytes.fromhex("a757114e")  # 0x4e1157a7, little-endian


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)


def exported(lib):
    out = run(["nm", "-D", "--defined-only", lib]).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


class Conf:
    """A private copy of the sample configuration and a working directory."""

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="orlinde_nozcurl")
        self.conf = os.path.join(self.tmp.name, "conf")
        self.work = os.path.join(self.tmp.name, "work")
        shutil.copytree(os.path.join(ROOT, "examples", "conf"), self.conf)
        os.mkdir(self.work)
        return self

    def __exit__(self, *exc):
        self.tmp.cleanup()

    def score(self, program, *extra):
        argv = [program, "-D", self.conf, "-t", "2", "-v", "-m", "0"] + list(extra)
        argv.append(os.path.join(ROOT, "examples", "messages"))
        r = run(argv)
        for report in ("runtime error:", "AddressSanitizer", "ThreadSanitizer"):
            if report in r.stderr:
                raise AssertionError("%s: sanitizer report\n%s" % (argv, r.stderr[-3000:]))
        return r, {os.path.basename(p): int(s) for p, s in SCORE_RE.findall(r.stdout)}


class NoZlibNoCurl(unittest.TestCase):
    def test_links_neither(self):
        for binary in (NOZCURL, PROGRAM):
            needed = run(["readelf", "-d", binary]).stdout
            self.assertIn("NEEDED", needed)
            self.assertIsNone(LINKED.search(needed), "%s:\n%s" % (binary, needed))
            ldd = run(["ldd", binary]).stdout
            self.assertIsNone(LINKED.search(ldd), "%s:\n%s" % (binary, ldd))
        # The check itself sees the linked libraries where they are.
        self.assertIsNotNone(LINKED.search(run(["readelf", "-d", LIBORLINDE]).stdout))

    def test_exports_the_same_names(self):
        ours, theirs = exported(NOZCURL), exported(LIBORLINDE)
        self.assertGreater(len(theirs), 100)
        self.assertEqual(sorted(ours - theirs), [])
        self.assertEqual(sorted(theirs - ours), [])


class ThroughTheSystemLibraries(unittest.TestCase):
    def test_scores_as_the_linked_program_and_writes_gzip_statistics(self):
        with Conf() as c:
            _, want = c.score(REFERENCE, "-retrieverules", "no")
        with Conf() as c:
            r, got = c.score(PROGRAM, "-retrieverules", "no", "enable_stat_file=yes",
                             "tmpdir=" + c.work)
            stats = [n for n in os.listdir(c.work) if n.endswith(".gz")]
            self.assertTrue(stats, "no statistics file in %s" % os.listdir(c.work))
            for name in stats:
                path = os.path.join(c.work, name)
                self.assertEqual(run(["gunzip", "-t", path]).returncode, 0, name)
                with gzip.open(path) as f:
                    self.assertEqual(f.read(4), STAT_MAGIC, name)
        self.assertEqual(len(want), len(os.listdir(os.path.join(ROOT, "examples", "messages"))))
        self.assertEqual(got, want, r.stdout[-2000:])

    def test_retrieves_rules_from_the_update_service(self):
        sample = os.path.join(ROOT, "examples", "conf", "ol1.bin.full.2026-01-01_00:00:00")
        with open(sample, "rb") as f:
            data = f.read()
        name = "ol1.bin.full.2026-02-03_04:05:06"
        with Conf() as c, tempfile.TemporaryDirectory(prefix="orlinde_peer") as peer_dir:
            with open(os.path.join(peer_dir, "scenario.json"), "w") as f:
                json.dump({"orlinde.getCacheFile": {"result": [{
                    "fname": name, "checksum": hashlib.md5(data).hexdigest(),
                    "data": {"$b64hex": data.hex()}}]}}, f)
            peer = subprocess.Popen(
                [sys.executable, os.path.join(ROOT, "tests", "tools", "update_service_peer.py"),
                 "--dir", peer_dir], stdout=subprocess.PIPE, text=True)
            try:
                port = int(peer.stdout.readline().split()[1])
                r, got = c.score(PROGRAM, "-retrieverules", "yes",
                                 "nethost=127.0.0.1:%d" % port)
            finally:
                peer.terminate()
                peer.wait()
                peer.stdout.close()
            with open(os.path.join(peer_dir, "requests.jsonl")) as f:
                methods = [json.loads(line)["method"] for line in f]
            self.assertIn("orlinde.getCacheFile", methods, r.stdout[-2000:])
            stored = os.path.join(c.conf, name)
            self.assertTrue(os.path.exists(stored), "%s\n%s" % (os.listdir(c.conf), r.stdout))
            with open(stored, "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertTrue(got)


class Installed(unittest.TestCase):
    """cmake --install puts both variants in place, and a C host builds
    against the installed loader object and headers alone."""

    def test_install_and_a_c_host_of_the_loader(self):
        build = os.path.dirname(LIBORLINDE)
        with tempfile.TemporaryDirectory(prefix="orlinde_install") as prefix:
            r = run(["cmake", "--install", build, "--prefix", prefix])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            found = {}
            for d, _, names in os.walk(prefix):
                for n in names:
                    found.setdefault(n, os.path.join(d, n))
            for name in ("liborlinde_nozcurl.so", "veskarac_dl.o", "orlinde.h",
                         "olzlib_system.cpp.o", "olcurl_linked.cpp.o", "veskarahandle.cpp.o"):
                self.assertIn(name, found)
            host = os.path.join(prefix, "host")
            include = os.path.dirname(found["orlinde.h"])
            cc = run(["cc", "-std=c99", "-I" + include, "-o", host,
                      os.path.join(ROOT, "tests", "variants", "veskarac_dl_host.c"),
                      found["veskarac_dl.o"], "-lpthread", "-ldl"]
                     + (["-fsanitize=" + SANITIZE] if SANITIZE else []))
            self.assertEqual(cc.returncode, 0, cc.stderr)
            needed = run(["readelf", "-d", host]).stdout
            self.assertNotIn("orlinde", needed)
            with Conf() as c:
                shutil.copy(found["liborlinde.so"], os.path.join(c.conf, "liborlinde.so"))
                os.chmod(c.conf, 0o700)
                messages = os.path.join(ROOT, "examples", "messages")
                r = run([host, c.conf] + sorted(os.path.join(messages, n)
                                                 for n in os.listdir(messages)))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                scores = SCORE_RE.findall(r.stdout)
                self.assertEqual(len(scores), len(os.listdir(messages)), r.stdout)


if __name__ == "__main__":
    NOZCURL, LIBORLINDE, PROGRAM, REFERENCE, ROOT = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1], verbosity=2)
