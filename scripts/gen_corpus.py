#!/usr/bin/env python3
"""Writes a corpus of varied mail messages for throughput measurements.

usage: gen_corpus.py OUTDIR [--count N] [--seed S]

Writes N files "msg-00000.eml" ... into OUTDIR (created when missing; files
of an earlier run with other names are left alone). The mix covers good mail
(plain notes, replies with quoted text, multipart/alternative newsletters,
messages with base64 attachments, quoted-printable ISO-8859-1 text) and spam
(pharmacy offers, advance-fee stories, HTML phishing, prize notifications,
counterfeit goods in HTML), delivery reports with the returned message, and
submissions through an authenticated relay. Sizes range from a few hundred
bytes to about 60 kilobytes. Every address and host is in a documentation
domain or address range.

The output is a pure function of N and S (seeded generator; the dates are
drawn from it as well), so two runs with the same arguments write the same
bytes.
"""

import argparse
import base64
import os
import random

HAM_WORDS = """meeting agenda project report schedule review team update attached
document please regards thanks minutes draft budget quarter release notes build
test deploy server database backup lunch tomorrow monday friday office call
question answer issue ticket customer support invoice contract travel hotel
flight family weekend dinner birthday photos school homework garden recipe
library the a of and to in for on with that this we you it is be will can our
have from at by as are was not all next last week month plan idea change""".split()

SPAM_WORDS = """viagra cialis casino lottery winner prize free cash money loan credit
mortgage refinance pharmacy pills discount offer deal bonus jackpot bitcoin
investment profit guaranteed urgent limited exclusive unsubscribe click here now
million dollars transfer inheritance beneficiary bank account password verify
suspended rolex replica watches weight loss diet dating claim reward gift card
voucher coupon sale cheap lowest price order today act fast risk opportunity
income earn extra approval debt""".split()

FIRST = "Alice Bob Carol Dave Erin Frank Grace Helen Ivan Judy Karl Lena Mike Nina".split()
LAST = "Novak Stone Li Brown Walsh Meyer Park Petrov Olsen Costa Weber Dubois".split()
HAM_DOMAINS = ["example.com", "example.org", "example.net", "mail.example.com",
               "lists.example.org"]
SPAM_DOMAINS = ["deals.example.xyz", "pills.example.top", "winners.example.click",
                "secure-login.example.top", "outlet.example.xyz", "loans.example.loan"]
DAYS = "Mon Tue Wed Thu Fri Sat Sun".split()
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


class Gen:
    def __init__(self, rng):
        self.r = rng

    def words(self, pool, n):
        return " ".join(self.r.choice(pool) for _ in range(n))

    def sentence(self, pool, lo=6, hi=16):
        s = self.words(pool, self.r.randint(lo, hi))
        return s[0].upper() + s[1:] + self.r.choice([".", ".", ".", "?", "!"])

    def paragraph(self, pool, lo=2, hi=6, width=72):
        text = " ".join(self.sentence(pool) for _ in range(self.r.randint(lo, hi)))
        lines, line = [], ""
        for w in text.split():
            if line and len(line) + 1 + len(w) > width:
                lines.append(line)
                line = w
            else:
                line = (line + " " + w) if line else w
        lines.append(line)
        return "\n".join(lines)

    def body(self, pool, lo=1, hi=6):
        return "\n\n".join(self.paragraph(pool) for _ in range(self.r.randint(lo, hi)))

    def person(self, domains):
        f, l = self.r.choice(FIRST), self.r.choice(LAST)
        return "%s %s" % (f, l), "%s.%s@%s" % (f.lower(), l.lower(), self.r.choice(domains))

    def date(self):
        return "%s, %02d %s 2026 %02d:%02d:%02d +0000" % (
            self.r.choice(DAYS), self.r.randint(1, 28), self.r.choice(MONTHS),
            self.r.randint(0, 23), self.r.randint(0, 59), self.r.randint(0, 59))

    def ip(self, spam):
        net = self.r.choice(["203.0.113", "198.51.100"] if spam else ["192.0.2", "198.51.100"])
        return "%s.%d" % (net, self.r.randint(1, 254))

    def msgid(self, domain):
        return "<%08x.%04x@%s>" % (self.r.getrandbits(32), self.r.getrandbits(16), domain)

    def received(self, host, ip, auth=False):
        via = "ESMTPSA" if auth else self.r.choice(["ESMTP", "ESMTPS", "SMTP"])
        extra = "\n\t(authenticated bits=0)" if auth else ""
        return ("Received: from %s (%s [%s])%s\n\tby mx.example.org (Postfix) with %s id %05X\n"
                "\tfor <user@example.org>; %s\n" % (host, host, ip, extra, via,
                                                     self.r.getrandbits(20), self.date()))

    def headers(self, spam, subject, ctype, extra="", auth=False):
        name, addr = self.person(SPAM_DOMAINS if spam else HAM_DOMAINS)
        domain = addr.split("@")[1]
        h = self.received("relay." + domain, self.ip(spam), auth)
        if self.r.random() < 0.5:
            h += self.received("edge.example.org", "192.0.2.1")
        h += "From: \"%s\" <%s>\n" % (name, addr)
        h += "To: %s <%s>\n" % self.person(["example.org"])
        h += "Subject: %s\n" % subject
        h += "Date: %s\n" % self.date()
        h += "Message-ID: %s\n" % self.msgid("localhost" if spam and self.r.random() < 0.3
                                            else domain)
        if spam and self.r.random() < 0.4:
            h += "X-Mailer: %s\n" % self.r.choice(["Turbo Blast 5.1", "Bulk Sender Pro",
                                                   "Mass Mailer 2"])
        h += extra
        h += "MIME-Version: 1.0\nContent-Type: %s\n" % ctype
        return h

    def boundary(self):
        return "=_b%012x" % self.r.getrandbits(48)

    def html(self, pool, links):
        paras = "".join("<p>%s</p>\n" % self.paragraph(pool, 1, 3) for _ in
                        range(self.r.randint(1, 4)))
        anchors = "".join('<p><a href="http://%s/%x">%s</a></p>\n' % (
            self.r.choice(links), self.r.getrandbits(24), self.words(pool, 3)) for _ in
            range(self.r.randint(1, 3)))
        return "<html><body>\n%s%s</body></html>\n" % (paras, anchors)

    # --- good mail ---

    def ham_plain(self):
        return (self.headers(False, self.sentence(HAM_WORDS, 3, 7).rstrip(".?!"),
                             "text/plain; charset=utf-8")
                + "\n" + self.body(HAM_WORDS) + "\n\nRegards,\n" + self.r.choice(FIRST) + "\n")

    def ham_reply(self):
        quoted = "\n".join("> " + l for l in self.body(HAM_WORDS, 1, 3).splitlines())
        extra = "In-Reply-To: %s\nReferences: %s\n" % ((self.msgid("example.org"),) * 2)
        return (self.headers(False, "Re: " + self.sentence(HAM_WORDS, 2, 5).rstrip(".?!"),
                             "text/plain; charset=utf-8", extra)
                + "\n" + self.body(HAM_WORDS, 1, 2) + "\n\nCheers\n\nOn a previous day, "
                "someone wrote:\n" + quoted + "\n")

    def ham_newsletter(self):
        b = self.boundary()
        text = self.body(HAM_WORDS, 2, 5)
        return (self.headers(False, "Weekly update: " + self.words(HAM_WORDS, 3),
                             'multipart/alternative; boundary="%s"' % b,
                             "List-Unsubscribe: <mailto:leave@lists.example.org>\n")
                + "\n--%s\nContent-Type: text/plain; charset=utf-8\n\n%s\n\nTo unsubscribe, "
                "write to leave@lists.example.org.\n--%s\nContent-Type: text/html; "
                "charset=utf-8\n\n%s\n--%s--\n" % (b, text, b, self.html(HAM_WORDS, HAM_DOMAINS),
                                                  b))

    def ham_attachment(self):
        b = self.boundary()
        size = self.r.choice([512, 2048, 8192, 32768])
        blob = bytes(self.r.getrandbits(8) for _ in range(size))
        data = base64.encodebytes(blob).decode()
        name = self.r.choice(["report.pdf", "budget.xlsx", "photos.zip", "minutes.docx"])
        return (self.headers(False, "Attached: " + self.words(HAM_WORDS, 3),
                             'multipart/mixed; boundary="%s"' % b)
                + "\nThis is a multi-part message in MIME format.\n--%s\nContent-Type: "
                "text/plain; charset=utf-8\n\n%s\n\nThanks,\n%s\n--%s\nContent-Type: "
                "application/octet-stream; name=\"%s\"\nContent-Disposition: attachment; "
                "filename=\"%s\"\nContent-Transfer-Encoding: base64\n\n%s--%s--\n"
                % (b, self.body(HAM_WORDS, 1, 3), self.r.choice(FIRST), b, name, name, data, b))

    def ham_latin1(self):
        text = self.body(HAM_WORDS + ["gr\xfc\xdfe", "m\xfcnchen", "\xe9t\xe9", "caf\xe9",
                                      "sch\xf6n", "n\xe4chste"], 1, 4)
        qp = []
        for line in text.splitlines():
            enc = "".join("=%02X" % ord(c) if ord(c) > 126 or c == "=" else c for c in line)
            while len(enc) > 75:
                cut = 75
                while enc[cut - 1] == "=" or enc[cut - 2] == "=":
                    cut -= 1
                qp.append(enc[:cut] + "=")
                enc = enc[cut:]
            qp.append(enc)
        return (self.headers(False, "=?iso-8859-1?q?Gr=FC=DFe_" + self.r.choice(FIRST) + "?=",
                             "text/plain; charset=iso-8859-1",
                             "Content-Transfer-Encoding: quoted-printable\n")
                + "\n" + "\n".join(qp) + "\n")

    def auth_submission(self):
        return (self.headers(False, self.sentence(HAM_WORDS, 3, 6).rstrip(".?!"),
                             "text/plain; charset=utf-8", auth=True)
                + "\n" + self.body(HAM_WORDS + ["offer", "order", "today"], 1, 3) + "\n")

    def bounce(self):
        b = "%05X.%d/mx.example.org" % (self.r.getrandbits(20), self.r.randint(10 ** 9, 2 * 10 ** 9))
        original = self.ham_plain()
        return ("Received: by mx.example.org (Postfix) id %05X; %s\n"
                "From: MAILER-DAEMON@mx.example.org (Mail Delivery System)\n"
                "To: user@example.org\nSubject: Undelivered Mail Returned to Sender\n"
                "Date: %s\nAuto-Submitted: auto-replied\nMIME-Version: 1.0\n"
                "Content-Type: multipart/report; report-type=delivery-status;\n"
                "\tboundary=\"%s\"\n\n--%s\nContent-Type: text/plain; charset=us-ascii\n\n"
                "Your message could not be delivered to one or more recipients.\n\n"
                "<nobody@example.net>: 550 5.1.1 User unknown\n\n--%s\n"
                "Content-Type: message/delivery-status\n\nReporting-MTA: dns; mx.example.org\n\n"
                "Final-Recipient: rfc822; nobody@example.net\nAction: failed\nStatus: 5.1.1\n\n"
                "--%s\nContent-Type: message/rfc822\n\n%s\n--%s--\n"
                % (self.r.getrandbits(20), self.date(), self.date(), b, b, b, b, original, b))

    # --- spam ---

    def spam_pharmacy(self):
        return (self.headers(True, "Cheap %s - %d%% off!!!" % (
            self.r.choice(["VIAGRA", "Cialis", "pharmacy meds"]), self.r.randint(50, 90)),
            "text/plain; charset=us-ascii")
                + "\nCheap pills shipped worldwide, no prescription needed.\n\n"
                + self.body(SPAM_WORDS, 1, 3) + "\n\nClick here to order today: http://%s/"
                "?id=%d\n\nTo unsubscribe reply with REMOVE.\n" % (
                    self.r.choice(SPAM_DOMAINS), self.r.randint(1, 99999)))

    def spam_advance_fee(self):
        amount = "$%d,%03d,000" % (self.r.randint(2, 95), self.r.randint(0, 999))
        return (self.headers(True, "URGENT BUSINESS PROPOSAL", "text/plain; charset=utf-8",
                             "Reply-To: <private@%s>\n" % self.r.choice(SPAM_DOMAINS))
                + "\nDear Friend,\n\nI am contacting you about an inheritance of %s left in a "
                "bank account with no next of kin. You can be presented as the beneficiary "
                "and receive the funds by wire transfer.\n\n%s\n" % (amount,
                                                                    self.body(SPAM_WORDS, 1, 3)))

    def spam_phishing(self):
        host = self.ip(True)
        body = ("<html><body>\n<p>Dear customer,</p>\n<p>Your account was suspended. You must "
                "verify your account within 24 hours.</p>\n<p><a href=\"http://%s/login.php\">"
                "https://www.examplebank.example.com/secure</a></p>\n%s</body></html>\n"
                % (host, "".join("<p>%s</p>\n" % self.sentence(SPAM_WORDS) for _ in
                                 range(self.r.randint(1, 4)))))
        return (self.headers(True, "Security alert: verify your account",
                             "text/html; charset=utf-8") + "\n" + body)

    def spam_lottery(self):
        return (self.headers(True, "Congratulations!!! You have won the %s" % self.r.choice(
            ["Lottery", "Jackpot", "Prize Draw"]), "text/plain; charset=us-ascii")
                + "\nCONGRATULATIONS! You have been selected as the winner of $%d,%03d,000.\n"
                "Claim your prize now: http://%s/claim\n\n%s\n\nOpt-out: reply remove.\n"
                % (self.r.randint(1, 9), self.r.randint(0, 999), self.r.choice(SPAM_DOMAINS),
                   self.body(SPAM_WORDS, 1, 2)))

    def spam_replica(self):
        b = self.boundary()
        return (self.headers(True, "$$$ Rolex replica watches from $%d $$$"
                             % self.r.randint(49, 199),
                             'multipart/alternative; boundary="%s"' % b)
                + "\n--%s\nContent-Type: text/plain; charset=us-ascii\n\nReplica watches and "
                "designer handbags. Order today!\n%s\n--%s\nContent-Type: text/html; "
                "charset=us-ascii\n\n%s\n--%s--\n" % (b, self.body(SPAM_WORDS, 1, 2), b,
                                                     self.html(SPAM_WORDS, SPAM_DOMAINS), b))


KINDS = [  # (weight, generator method)
    (20, "ham_plain"), (12, "ham_reply"), (10, "ham_newsletter"), (6, "ham_attachment"),
    (5, "ham_latin1"), (5, "auth_submission"), (4, "bounce"),
    (10, "spam_pharmacy"), (7, "spam_advance_fee"), (8, "spam_phishing"),
    (7, "spam_lottery"), (6, "spam_replica"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("outdir")
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=20261217)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    gen = Gen(rng)
    names = [k for _, k in KINDS]
    weights = [w for w, _ in KINDS]
    os.makedirs(args.outdir, exist_ok=True)
    for i in range(args.count):
        kind = rng.choices(names, weights)[0]
        text = getattr(gen, kind)()
        with open(os.path.join(args.outdir, "msg-%05d.eml" % i), "wb") as f:
            f.write(text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
