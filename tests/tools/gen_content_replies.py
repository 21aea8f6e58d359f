#!/usr/bin/env python3
"""Writes a reply and a forward of one original message with Python's email
package, for the content-type classifier tests. Usage: gen_content_replies.py
OUTDIR. The reply carries In-Reply-To and References (RFC 5322, 3.6.4) and a
"Re: " subject; the forward carries the original as a message/rfc822 part
under a "Fwd: " subject."""
import sys
from email.message import EmailMessage
from email.policy import SMTP
from email.utils import format_datetime, make_msgid
from datetime import datetime, timezone

DATE = format_datetime(datetime(2026, 12, 17, 10, 0, 0, tzinfo=timezone.utc))


def original():
    m = EmailMessage()
    m["From"] = "Alice <alice@example.org>"
    m["To"] = "Bob <bob@example.net>"
    m["Subject"] = "budget review"
    m["Date"] = DATE
    m["Message-ID"] = "<budget-1@example.org>"
    m.set_content("Could you look at the budget numbers before Thursday?\n")
    return m


def reply(orig):
    m = EmailMessage()
    m["From"] = orig["To"]
    m["To"] = orig["From"]
    m["Subject"] = "Re: " + orig["Subject"]
    m["Date"] = DATE
    m["Message-ID"] = "<budget-2@example.net>"
    m["In-Reply-To"] = orig["Message-ID"]
    m["References"] = orig["Message-ID"]
    quoted = "".join("> " + line + "\n" for line in orig.get_content().splitlines())
    m.set_content("Yes, the numbers look fine.\n\n" + quoted)
    return m


def forward(orig):
    m = EmailMessage()
    m["From"] = orig["To"]
    m["To"] = "Carol <carol@example.com>"
    m["Subject"] = "Fwd: " + orig["Subject"]
    m["Date"] = DATE
    m["Message-ID"] = "<budget-3@example.net>"
    m.set_content("Carol, see the message below.\n")
    m.add_attachment(orig)
    return m


def main():
    out = sys.argv[1]
    orig = original()
    for name, msg in (("python_reply.eml", reply(orig)), ("python_forward.eml", forward(orig))):
        with open(f"{out}/{name}", "wb") as f:
            f.write(msg.as_bytes(policy=SMTP))


if __name__ == "__main__":
    main()
