#!/usr/bin/env python3
"""Reference Punycode through Python's own codec, for the differential tests.

Usage: punycode_peer.py encode|decode < input > output
  encode: each line holds code points in hex separated by spaces; prints the
          Punycode text, or ERR when Python refuses it.
  decode: each line holds the bytes of a Punycode text in hex (may be empty);
          prints the code points in hex separated by spaces, or ERR.
"""
import sys


def main():
    mode = sys.argv[1]
    for line in sys.stdin:
        line = line.strip()
        try:
            if mode == "encode":
                text = "".join(chr(int(x, 16)) for x in line.split())
                print(text.encode("punycode").decode("ascii"))
            else:
                data = bytes.fromhex(line)
                out = data.decode("punycode")
                print(" ".join("%x" % ord(c) for c in out))
        except (UnicodeError, ValueError, IndexError):
            print("ERR")


if __name__ == "__main__":
    main()
