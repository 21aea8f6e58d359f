#!/usr/bin/env python3
"""Writes a corpus of varied mail messages for throughput measurements.

usage: gen_corpus.py OUTDIR [--count N] [--seed S] [--realistic]

Writes N files "msg-00000.eml" ... into OUTDIR (created when missing; files
of an earlier run with other names are left alone). The mix covers good mail
(plain notes, replies with quoted text, multipart/alternative newsletters,
messages with base64 attachments, quoted-printable ISO-8859-1 text) and spam
(pharmacy offers, advance-fee stories, HTML phishing, prize notifications,
counterfeit goods in HTML), delivery reports with the returned message, and
submissions through an authenticated relay. Sizes range from a few hundred
bytes to about 60 kilobytes. Every address and host is in a documentation
domain or address range.

With --realistic the sizes and the make-up follow real mail streams: a
median of about 8 kilobytes, a mean of about 20 and one message in ten over
64 kilobytes. Large messages carry base64 attachments (documents, images,
archives), newsletters and notifications are HTML (multipart/alternative,
or multipart/related with an inline image), and text parts are written in
some twenty character sets (the ISO-8859 and Windows code pages, KOI8-R,
GB2312, GBK, Big5, Shift_JIS, ISO-2022-JP, EUC-JP, EUC-KR, TIS-620, UTF-8)
with base64, quoted-printable or 8-bit transfer encodings and RFC 2047
encoded subjects.

The output is a pure function of N, S and the mode (seeded generator; the
dates are drawn from it as well), so two runs with the same arguments write
the same bytes.
"""

import argparse
import base64
import math
import os
import quopri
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


# --- realistic mode ---

# Native words per writing system; a text part mixes them with English.
NATIVE_WORDS = {
    "latin1": "gr\xfc\xdfe M\xfcnchen \xe9t\xe9 caf\xe9 sch\xf6n n\xe4chste a\xf1o se\xf1or "
              "fa\xe7ade \xfcber na\xefve cr\xe8me r\xe9union d\xe9j\xe0 pr\xe9sentation "
              "Stra\xdfe K\xf6ln".split(),
    "latin2": "za\u017c\xf3\u0142\u0107 g\u0119\u015bl\u0105 ja\u017a\u0144 d\u011bkuji "
              "p\u0159\xed\u0161t\xed sch\u016fzka \u0142\xf3d\u017a \u017ar\xf3d\u0142o "
              "zpr\xe1va \u010dtvrtek pozdrav spotkanie".split(),
    "turkish": "te\u015fekk\xfcrler toplant\u0131 g\xfcncelleme \xfccretsiz bug\xfcn "
               "m\xfc\u015fteri fatura \u0131\u015f".split(),
    "cyrillic": "\u043f\u0440\u0438\u0432\u0435\u0442 \u0432\u0441\u0442\u0440\u0435\u0447"
                "\u0430 \u043f\u0440\u043e\u0435\u043a\u0442 \u0441\u043a\u0438\u0434\u043a"
                "\u0430 \u0431\u0435\u0441\u043f\u043b\u0430\u0442\u043d\u043e \u0437\u0430"
                "\u043a\u0430\u0437 \u0441\u0435\u0433\u043e\u0434\u043d\u044f \u0434\u0435"
                "\u043d\u044c\u0433\u0438 \u043a\u043e\u043c\u0430\u043d\u0434\u0430 \u043e"
                "\u0442\u0447\u0451\u0442 \u0441\u0447\u0451\u0442 \u0434\u043e\u0433\u043e"
                "\u0432\u043e\u0440".split(),
    "greek": "\u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03c3\u03c5\u03bd\u03ac"
             "\u03bd\u03c4\u03b7\u03c3\u03b7 \u03ad\u03c1\u03b3\u03bf \u03c0\u03c1\u03bf"
             "\u03c3\u03c6\u03bf\u03c1\u03ac \u03c3\u03ae\u03bc\u03b5\u03c1\u03b1 \u03c4"
             "\u03b9\u03bc\u03bf\u03bb\u03cc\u03b3\u03b9\u03bf".split(),
    "hebrew": "\u05e9\u05dc\u05d5\u05dd \u05e4\u05d2\u05d9\u05e9\u05d4 \u05d3\u05d5\u05d7 "
              "\u05d7\u05d9\u05e0\u05dd \u05d4\u05d9\u05d5\u05dd".split(),
    "arabic": "\u0645\u0631\u062d\u0628\u0627 \u0627\u062c\u062a\u0645\u0627\u0639 \u062a"
              "\u0642\u0631\u064a\u0631 \u0645\u062c\u0627\u0646\u064a \u0627\u0644\u064a"
              "\u0648\u0645 \u0641\u0627\u062a\u0648\u0631\u0629".split(),
    "thai": "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35 \u0e1b\u0e23\u0e30\u0e0a\u0e38\u0e21 \u0e23"
            "\u0e32\u0e22\u0e07\u0e32\u0e19 \u0e1f\u0e23\u0e35 \u0e27\u0e31\u0e19\u0e19\u0e35"
            "\u0e49".split(),
    "hans": "\u4f1a\u8bae \u9879\u76ee \u62a5\u544a \u514d\u8d39 \u4f18\u60e0 \u4eca\u5929 "
            "\u53d1\u7968 \u5ba2\u6237 \u8c22\u8c22 \u65f6\u95f4".split(),
    "hant": "\u6703\u8b70 \u9805\u76ee \u5831\u544a \u514d\u8cbb \u512a\u60e0 \u4eca\u5929 "
            "\u767c\u7968 \u5ba2\u6236 \u8b1d\u8b1d".split(),
    "japanese": "\u4f1a\u8b70 \u5831\u544a\u66f8 \u3042\u308a\u304c\u3068\u3046 \u3088\u308d"
                "\u3057\u304f \u7121\u6599 \u4eca\u65e5 \u304a\u77e5\u3089\u305b \u30e1\u30fc"
                "\u30eb".split(),
    "korean": "\ud68c\uc758 \ubcf4\uace0\uc11c \uac10\uc0ac\ud569\ub2c8\ub2e4 \ubb34\ub8cc "
              "\uc624\ub298 \ud560\uc778 \uace0\uac1d".split(),
}

# (weight, charset, writing system, transfer encodings to pick from)
CHARSETS = [
    (30, "utf-8", None, ["8bit", "quoted-printable", "base64"]),
    (10, "us-ascii", "", ["7bit"]),
    (7, "iso-8859-1", "latin1", ["quoted-printable", "8bit"]),
    (3, "iso-8859-15", "latin1", ["quoted-printable"]),
    (6, "windows-1252", "latin1", ["quoted-printable", "8bit"]),
    (2, "iso-8859-2", "latin2", ["quoted-printable"]),
    (2, "windows-1250", "latin2", ["quoted-printable", "8bit"]),
    (5, "windows-1251", "cyrillic", ["8bit", "base64"]),
    (3, "koi8-r", "cyrillic", ["8bit", "base64"]),
    (1, "iso-8859-5", "cyrillic", ["quoted-printable"]),
    (2, "iso-8859-7", "greek", ["quoted-printable"]),
    (2, "iso-8859-9", "turkish", ["quoted-printable"]),
    (1, "windows-1255", "hebrew", ["base64"]),
    (1, "windows-1256", "arabic", ["base64"]),
    (1, "tis-620", "thai", ["base64"]),
    (4, "gb2312", "hans", ["base64"]),
    (3, "gbk", "hans", ["base64"]),
    (2, "big5", "hant", ["base64"]),
    (3, "shift_jis", "japanese", ["base64"]),
    (3, "iso-2022-jp", "japanese", ["7bit"]),
    (1, "euc-jp", "japanese", ["base64"]),
    (2, "euc-kr", "korean", ["base64"]),
]
UTF8_SYSTEMS = [s for s in NATIVE_WORDS] + ["", "", "", ""]

ATTACHMENTS = [  # (name, content type)
    ("report.pdf", "application/pdf"), ("invoice.pdf", "application/pdf"),
    ("minutes.docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
    ("budget.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
    ("photo.jpg", "image/jpeg"), ("scan.png", "image/png"), ("archive.zip", "application/zip"),
    ("slides.pptx",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation"),
]

KB = 1024


class RealisticGen(Gen):
    """Messages with real-world sizes, structures and character sets, built as
    bytes: text parts are encoded in their own charset."""

    def size_target(self):
        """Bytes the whole message should come to: one in ten between 64 and
        about 160 KB, the others log-normal around 7 KB."""
        if self.r.random() < 0.10:
            return int(64 * KB * math.exp(self.r.random() * math.log(2.5)))
        while True:
            t = int(7.2 * KB * math.exp(self.r.gauss(0, 0.95)))
            if 600 <= t < 62 * KB:
                return t

    def charset(self):
        weights = [w for w, *_ in CHARSETS]
        _, cs, system, encodings = self.r.choices(CHARSETS, weights)[0]
        if system is None:
            system = self.r.choice(UTF8_SYSTEMS)
        return cs, system, self.r.choice(encodings)

    def mixed_words(self, pool, system, n):
        native = NATIVE_WORDS.get(system, [])
        out = []
        for _ in range(n):
            if native and self.r.random() < 0.6:
                out.append(self.r.choice(native))
            else:
                out.append(self.r.choice(pool))
        return out

    def text(self, pool, system, nbytes):
        """Wrapped prose of about `nbytes` characters."""
        lines, line, total = [], [], 0
        while total < nbytes:
            words = self.mixed_words(pool, system, self.r.randint(5, 14))
            words[-1] += self.r.choice([".", ".", ".", "?", "!"])
            for w in words:
                if line and sum(len(x) + 1 for x in line) + len(w) > 72:
                    lines.append(" ".join(line))
                    total += len(lines[-1]) + 1
                    line = []
                line.append(w)
            if self.r.random() < 0.2:
                lines.append(" ".join(line))
                lines.append("")
                total += len(lines[-2]) + 2
                line = []
        if line:
            lines.append(" ".join(line))
        return "\n".join(lines) + "\n"

    def encoded_subject(self, words, cs):
        """An RFC 2047 encoded word when the subject is not ASCII."""
        subject = " ".join(words)
        try:
            subject.encode("ascii")
            return subject
        except UnicodeEncodeError:
            pass
        raw = subject.encode(cs)
        if self.r.random() < 0.5 or cs == "iso-2022-jp":
            return "=?%s?B?%s?=" % (cs, base64.b64encode(raw).decode())
        q = "".join(chr(b) if 48 <= b < 127 and chr(b) not in "=?_" else
                    ("_" if b == 32 else "=%02X" % b) for b in raw)
        return "=?%s?Q?%s?=" % (cs, q)

    def text_part(self, subtype, content, cs, encoding):
        """Headers and body of one text part, as bytes."""
        raw = content.encode(cs)
        if encoding == "base64":
            body = base64.encodebytes(raw)
        elif encoding == "quoted-printable":
            body = quopri.encodestring(raw)
        else:
            body = raw
        if not body.endswith(b"\n"):
            body += b"\n"
        head = "Content-Type: text/%s; charset=%s\n" % (subtype, cs)
        if encoding != "7bit":
            head += "Content-Transfer-Encoding: %s\n" % encoding
        return head.encode("ascii") + b"\n" + body

    def html_doc(self, pool, system, links, nbytes, image_cid=None):
        parts, total = [], 0
        while total < nbytes:
            roll = self.r.random()
            if roll < 0.55:
                p = "<p style=\"margin:0 0 12px 0;font-family:Arial\">%s</p>\n" % " ".join(
                    self.mixed_words(pool, system, self.r.randint(10, 40)))
            elif roll < 0.8:
                p = ('<table width="600" cellpadding="0" cellspacing="0"><tr><td class="c">'
                     '<a href="https://%s/t/%x?u=%d">%s</a></td><td><img src="https://%s/i/'
                     '%x.png" width="120" height="60" alt="%s"></td></tr></table>\n'
                     % (self.r.choice(links), self.r.getrandbits(32), self.r.randint(1, 99999),
                        " ".join(self.mixed_words(pool, system, 3)), self.r.choice(links),
                        self.r.getrandbits(24), self.r.choice(pool)))
            elif roll < 0.9:
                p = "<!-- block %d -->\n<div>&nbsp;&copy; %s &amp; %s</div>\n" % (
                    self.r.randint(1, 99), self.r.choice(pool), self.r.choice(pool))
            else:
                p = "<ul>%s</ul>\n" % "".join("<li><b>%s</b> %s</li>" % (
                    self.r.choice(pool), " ".join(self.mixed_words(pool, system, 6)))
                    for _ in range(self.r.randint(2, 6)))
            parts.append(p)
            total += len(p)
        img = '<p><img src="cid:%s"></p>\n' % image_cid if image_cid else ""
        return ("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html\">"
                "<style>td{font-size:14px}</style></head>\n<body>\n%s%s</body></html>\n"
                % (img, "".join(parts)))

    def binary_part(self, name, ctype, nbytes, inline_cid=None):
        blob = self.r.getrandbits(8 * nbytes).to_bytes(nbytes, "little") if nbytes else b""
        head = "Content-Type: %s; name=\"%s\"\nContent-Transfer-Encoding: base64\n" % (ctype,
                                                                                        name)
        if inline_cid:
            head += "Content-ID: <%s>\nContent-Disposition: inline\n" % inline_cid
        else:
            head += "Content-Disposition: attachment; filename=\"%s\"\n" % name
        return head.encode("ascii") + b"\n" + base64.encodebytes(blob)

    def multipart(self, subtype, parts, extra=""):
        b = self.boundary()
        out = ("Content-Type: multipart/%s;%s boundary=\"%s\"\n\n" % (subtype, extra, b)
               ).encode("ascii")
        for p in parts:
            out += b"--" + b.encode() + b"\n" + p
            if not p.endswith(b"\n"):
                out += b"\n"
        return out + b"--" + b.encode() + b"--\n"

    def top_headers(self, spam, subject, extra=""):
        name, addr = self.person(SPAM_DOMAINS if spam else HAM_DOMAINS)
        domain = addr.split("@")[1]
        h = self.received("relay." + domain, self.ip(spam))
        for _ in range(self.r.randint(0, 3)):
            h += self.received("hop%d.example.net" % self.r.randint(1, 9), self.ip(spam))
        h += "From: \"%s\" <%s>\n" % (name, addr)
        h += "To: %s <%s>\n" % self.person(["example.org"])
        h += "Subject: %s\nDate: %s\nMessage-ID: %s\n" % (subject, self.date(),
                                                          self.msgid(domain))
        if self.r.random() < 0.5:
            h += "X-Mailer: %s\n" % self.r.choice(["Mail Client 4.2", "Webmail 2.1",
                                                   "Bulk Sender Pro", "Newsletter Engine 7"])
        return (h + extra + "MIME-Version: 1.0\n").encode("ascii")

    def readable(self, pool, system, links, cs, enc, html, alternative, nbytes, cid=None):
        """The readable content: plain text, HTML, or both as alternatives."""
        if not html:
            return self.text_part("plain", self.text(pool, system, nbytes), cs, enc)
        doc = self.html_doc(pool, system, links, nbytes // (2 if alternative else 1), cid)
        if not alternative:
            return self.text_part("html", doc, cs, enc)
        return self.multipart("alternative", [
            self.text_part("plain", self.text(pool, system, nbytes // 2), cs, enc),
            self.text_part("html", doc, cs, enc)])

    def message(self):
        spam = self.r.random() < 0.45
        pool = SPAM_WORDS if spam else HAM_WORDS
        links = SPAM_DOMAINS if spam else HAM_DOMAINS
        target = self.size_target()
        cs, system, enc = self.charset()
        subject = self.encoded_subject(self.mixed_words(pool, system, self.r.randint(2, 7)), cs)
        extra = ""
        if not spam and self.r.random() < 0.25:
            extra = "List-Unsubscribe: <mailto:leave@lists.example.org>\n"
        headers = self.top_headers(spam, subject, extra)
        # The readable content takes a share of the target; attachments or an
        # inline image fill the rest of a large message.
        shape = self.r.random()
        room = max(200, target - len(headers) - 400)
        if target > 24 * KB and self.r.random() < 0.8:
            text_bytes = min(room, int(self.r.uniform(0.5, 6) * KB))
        else:
            text_bytes = room
        html = shape < (0.7 if spam else 0.45)
        # Some HTML mail shows an inline image (multipart/related).
        cid = None
        if html and self.r.random() < 0.3:
            cid = "img%08x@example.com" % self.r.getrandbits(32)
        alt = self.readable(pool, system, links, cs, enc, html, shape < 0.3, text_bytes, cid)
        # Multi-byte characters and transfer encodings make the encoded part
        # larger than its characters: scale once towards the share it has.
        if len(alt) > text_bytes * 1.25:
            text_bytes = max(200, text_bytes * text_bytes // len(alt))
            alt = self.readable(pool, system, links, cs, enc, html, shape < 0.3, text_bytes,
                                cid)
        used = len(headers) + len(alt)
        fill = target - used
        if cid:
            image = self.binary_part("banner.jpg", "image/jpeg",
                                     max(512, int(fill * 0.74) - 200), inline_cid=cid)
            body = self.multipart("related", [alt, image], " type=\"text/html\";")
        elif fill > 1500:
            parts = [alt]
            count = 1 if fill < 40 * KB else self.r.randint(1, 3)
            for i in range(count):
                name, ctype = self.r.choice(ATTACHMENTS)
                # base64 grows data by 4/3 plus a newline per 76 characters.
                nbytes = max(64, int(fill / count * 0.74) - 200)
                parts.append(self.binary_part(name, ctype, nbytes))
            body = self.multipart("mixed", parts)
        else:
            body = alt
        return headers + body


def write_default(args):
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


def write_realistic(args):
    gen = RealisticGen(random.Random(args.seed))
    os.makedirs(args.outdir, exist_ok=True)
    for i in range(args.count):
        with open(os.path.join(args.outdir, "msg-%05d.eml" % i), "wb") as f:
            f.write(gen.message())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("outdir")
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=20261217)
    ap.add_argument("--realistic", action="store_true",
                    help="real-world sizes, attachments, HTML and character sets")
    args = ap.parse_args()
    (write_realistic if args.realistic else write_default)(args)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
