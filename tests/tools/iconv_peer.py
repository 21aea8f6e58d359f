#!/usr/bin/env python3
"""Reference charset decoding through Python's codecs, for the converter
differential tests.

Usage: iconv_peer.py encode|decode < input > output
  encode: lines "charset TAB hex of UTF-8 text"; prints the hex of the text
          encoded in the charset, or ERR.
  decode: lines "charset TAB hex of bytes"; prints the hex of
          bytes.decode(charset) in UTF-8, where every byte that does not
          belong to the charset becomes one space and decoding goes on with
          the next byte, or ERR.
"""
import codecs
import sys


def one_space_per_byte(err):
    return (" ", err.start + 1)


codecs.register_error("one_space_per_byte", one_space_per_byte)


def main():
    mode = sys.argv[1]
    for line in sys.stdin:
        charset, _, data = line.rstrip("\n").partition("\t")
        try:
            raw = bytes.fromhex(data)
            if mode == "encode":
                print(raw.decode("utf-8").encode(charset).hex())
            else:
                print(raw.decode(charset, "one_space_per_byte").encode("utf-8").hex())
        except (LookupError, UnicodeError, ValueError):
            print("ERR")


if __name__ == "__main__":
    main()
