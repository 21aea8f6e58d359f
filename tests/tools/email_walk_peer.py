#!/usr/bin/env python3
"""Peer of the message-lexer tests: prints what Python's email package makes
of each message file given on the command line.

For every file, one block:
  FILE <path>
  FIELD <name>            the top-level header's field names, in order
  LEAF <type> <explicit>  every leaf part of walk() (neither multipart nor
                          message/rfc822): its content type and 1 when the
                          part has a Content-Type field of its own, else 0
  CHARSET <name>          the charset parameter of every part that names one,
                          in walk() order, upper case
  FROM <address>          addresses of the top-level From field
  TO <address>            addresses of the top-level To, Cc and Bcc fields
  END
"""
import email
import email.policy
import email.utils
import sys


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
        print("FILE", path)
        for name in msg.keys():
            print("FIELD", name)
        for part in msg.walk():
            ctype = part.get_content_type()
            if part.is_multipart() or ctype == "message/rfc822":
                pass
            else:
                print("LEAF", ctype, 1 if part.get("content-type") is not None else 0)
            cs = part.get_param("charset")
            if cs is not None and not isinstance(cs, tuple):
                print("CHARSET", email.utils.collapse_rfc2231_value(cs).upper())
        for _name, addr in email.utils.getaddresses(msg.get_all("from", [])):
            if addr:
                print("FROM", addr)
        tos = msg.get_all("to", []) + msg.get_all("cc", []) + msg.get_all("bcc", [])
        for _name, addr in email.utils.getaddresses(tos):
            if addr:
                print("TO", addr)
        print("END")


if __name__ == "__main__":
    main()
