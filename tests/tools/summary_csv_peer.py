#!/usr/bin/env python3
"""Peer for the scoring summaries: parses comma-separated lines with the csv
module and formats numbers with Python's printf-style operator.

Usage: summary_csv_peer.py [FORMAT VALUE]...
  Standard input: one summary per line. For each line, one output line of
  its fields, each written as "x" followed by the hex of its UTF-8 bytes
  (so an empty field stays visible), separated by single blanks.
  Then, for each FORMAT VALUE pair, one line "FORMAT % float(VALUE)".
"""
import csv
import sys


def main():
    for row in csv.reader(sys.stdin.read().splitlines()):
        print(" ".join("x" + field.encode("utf-8").hex() for field in row))
    args = sys.argv[1:]
    for fmt, value in zip(args[0::2], args[1::2]):
        print(fmt % float(value))


if __name__ == "__main__":
    main()
