#!/usr/bin/env python3
"""Writes data-set container files from record text, as the update server
delivers them (gzip member with the MD5 trailer, Blowfish under the
data-file key), through the same container writer as the rule files.

usage: make_data_set.py OUTDIR NAME=TEXTFILE [NAME=TEXTFILE ...]

Each TEXTFILE holds record lines ("+,from,17,a@b.example\\n" ...); the
container is written as OUTDIR/NAME.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import build_rule_files  # noqa: E402


def main():
    outdir = sys.argv[1]
    key = bytes.fromhex(build_rule_files.DEFAULT_KEY)
    for spec in sys.argv[2:]:
        name, source = spec.split("=", 1)
        with open(source, "rb") as f:
            text = f.read()
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(build_rule_files.container_file(text, key))


if __name__ == "__main__":
    main()
