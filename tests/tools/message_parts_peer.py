#!/usr/bin/env python3
"""Peer of the message-scan tests: what Python's email package and hashlib
make of each message file given on the command line.

For every file, one block:
  FILE <path>
  PART <type> <named> <length> <md5_5k> <md5_20k> <charset> <name> <text>
      one line per leaf part of walk() (neither multipart nor
      message/rfc822), in walk() order:
        type     the part's content type
        named    1 when the part has a disposition filename or a name
                 parameter, else 0
        length   bytes of get_payload(decode=True)
        md5_5k   MD5 hex of its first 5000 bytes; md5_20k of its first 20000
        charset  the charset parameter, lower case, or "-"
        name     hex of the filename (else of the name parameter), or "-"
        text     for text/* parts: hex of the payload decoded with its
                 charset (us-ascii when none) and re-encoded as UTF-8, CR LF
                 turned into LF and trailing line feeds stripped; else "-"
  CHARSET <name>   every charset parameter of any part, lower case, first
                   occurrence only, in walk() order
  END
"""
import email
import email.policy
import hashlib
import sys


def hexed(data):
    return data.hex() if data else "-"


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
        print("FILE", path)
        seen = []
        for part in msg.walk():
            cs = part.get_param("charset")
            if cs is not None and not isinstance(cs, tuple):
                cs = email.utils.collapse_rfc2231_value(cs).lower()
                if cs not in seen:
                    seen.append(cs)
            else:
                cs = None
            ctype = part.get_content_type()
            if part.is_multipart() or ctype == "message/rfc822":
                continue
            payload = part.get_payload(decode=True) or b""
            fname = part.get_param("filename", header="content-disposition")
            pname = part.get_param("name")
            name = fname if fname is not None else pname
            if isinstance(name, tuple):
                name = email.utils.collapse_rfc2231_value(name)
            text = "-"
            if part.get_content_maintype() == "text":
                decoded = payload.decode(cs or "us-ascii", errors="replace")
                data = decoded.encode("utf-8").replace(b"\r\n", b"\n").rstrip(b"\n")
                text = hexed(data)
            print("PART", ctype, 1 if name else 0, len(payload),
                  hashlib.md5(payload[:5000]).hexdigest(),
                  hashlib.md5(payload[:20000]).hexdigest(), cs or "-",
                  hexed(name.encode("utf-8")) if name else "-", text)
        for cs in seen:
            print("CHARSET", cs)
        print("END")


if __name__ == "__main__":
    main()
