#!/usr/bin/env python3
"""Peer of the Bayes tokenizer tests: builds tokenizer inputs from messages
made with Python's email package and from the message files given on the
command line (the email package's own test corpus), and prints each input
with the two token sets that Python's re computes for it. With
"--markup COUNT" it prints COUNT inputs instead whose body and alternative
body are generated markup-dense HTML.

Output, one block per message (every text field in hexadecimal):
  CASE <label>
  H <name> <value>    one header entry, in the order the tokenizer walks them
  B <text>            body text          A <text>   alternative body text
  T <text>            attachment text    E <text>   SMTP envelope text
  C <code>            a country code     I <0|1>    ignore the easy headers
  TOK <token>         the Bayes token set, sorted
  HDR <token>         the header token set, sorted
  END
"""
import email
import email.message
import email.policy
import hashlib
import random
import re
import sys

HEADER_SEP = re.compile(rb"[^\w\x80-\xff$.%]{1,256}")
SPACE_SEP = re.compile(rb"\s{1,256}")
SPANS = [
    (re.compile(rb"<\s*style\b[^>]*>"), re.compile(rb"</style>")),
    (re.compile(rb"<!--|<\s*comment\s*[^>]*>"), re.compile(rb"-->|</comment>")),
    (re.compile(rb"<\s*noframes\s*>"), re.compile(rb"</noframes\s*>")),
]
BREAK = re.compile(rb"&nbsp;|<(?:p|br)>")
TAG = re.compile(rb"<(?![\s<>])[^>]{0,256}>", re.S)
EXCLUDED = {b"date", b"urls", b"received", b"from", b"to", b"reply-to", b"in-reply-to",
            b"sender", b"cc", b"resent-from", b"resent-to", b"resent-cc", b"x-message-info"}
EXCLUDED_PREFIXES = (b"content-", b"mime-", b"x-original", b"message-id")
URL_RE = re.compile(rb"https?://[^\s<>\"')]+")


def add_words(out, text, sep, prefix, lower):
    for piece in sep.split(text.strip(b" \t\r\n")):
        if len(piece) <= 2:
            continue
        if lower:
            piece = piece.lower()
        piece = piece.replace(b"\0", b"\x01")
        n = len(piece)
        if n <= 12:
            out.add(prefix + piece)
        elif n <= 39 and b"." in piece:
            cut = piece.split(b"@")
            parts = [p.strip(b" \t\r\n") for p in cut[:-1]]
            parts = [p for p in parts if p] + [cut[-1]]
            if len(parts) == 2:
                out.add(prefix + b"email name: " + parts[0])
                out.add(prefix + b"email addr: " + parts[1])
        else:
            out.add(prefix + b"skip: " + piece[:1] + b" " + str(n // 10).encode())


def strip_spans(text, start, end):
    # The reference loop: on a start without an end the
    # search goes on after that start.
    pos = 0
    while pos < len(text):
        s = start.search(text, pos)
        if not s:
            break
        e = end.search(text, s.end())
        if not e:
            pos = s.end()
            continue
        text = text[:s.start()] + text[e.end():]
        pos = s.start()
    return text


def body_tokens(out, text):
    if not text:
        return
    w = text.lower()
    for start, end in SPANS:
        w = strip_spans(w, start, end)
    w = BREAK.sub(b" ", w)
    w = TAG.sub(b"", w)
    add_words(out, w, SPACE_SEP, b"", True)


def url_host(u):
    sep = u.find(b"://")
    if sep < 0:
        return b""
    auth = u[sep + 3:]
    slash = auth.find(b"/")
    if slash >= 0:
        auth = auth[:slash]
    at = auth.find(b"@")
    if at >= 0:
        auth = auth[at + 1:]
    colon = auth.find(b":")
    return auth[:colon] if colon >= 0 else auth


def url_tokens(out, u):
    for segment in u.split(b"/"):
        for piece in re.split(rb"[;?:@&=+,$.]", segment):
            if piece:
                out.add(b"url:" + piece)
    h = url_host(u)
    if h:
        s = 0
        while True:
            out.add(b"url:" + h[s:])
            d = h.find(b".", s + 1)
            if d < 0:
                break
            s = d + 1
    out.add(b"url:" + hashlib.md5(u).hexdigest()[:16].encode())


def tokenize(case):
    tokens, header_tokens = set(), set()
    names = set()
    for name, value in case["headers"]:
        names.add(name)
        if name == b"subject":
            add_words(tokens, value, HEADER_SEP, name + b":", False)
        elif not case["ignore"] and name not in EXCLUDED and \
                not name.startswith(EXCLUDED_PREFIXES):
            words = set()
            add_words(words, value, HEADER_SEP, name + b":", True)
            tokens |= words
            header_tokens |= words
        if name == b"urls":
            url_tokens(tokens, value)
    for text in (case["body"], case["alt"], case["attach"]):
        body_tokens(tokens, text)
    for name in (b"from", b"to", b"message-id", b"date", b"subject"):
        if name not in names:
            tokens.add(name + b"blank:blank")
    if not case["body"]:
        tokens.add(b"bodyblank:blank")
    for code in case["countries"]:
        tokens.add(b"countrycode:" + code)
    add_words(tokens, case["envelope"], SPACE_SEP, b"", True)
    return tokens, header_tokens


def case_of(msg, label, rng):
    headers = []
    for k, v in msg.items():
        headers.append((k.lower().encode("ascii", "replace"),
                        str(v).encode("utf-8", "surrogateescape")))
    texts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True)
        if isinstance(payload, bytes) and part.get_content_maintype() == "text":
            texts.append(payload)
    body = texts[0] if texts else b""
    alt = texts[1] if len(texts) > 1 else b""
    attach = b"\n".join(texts[2:])
    for text in texts:
        for u in URL_RE.findall(text):
            headers.append((b"urls", u))
    # The tokenizer walks a multimap: by name, equal names in insertion order.
    headers.sort(key=lambda h: h[0])
    return {
        "label": label, "headers": headers, "body": body, "alt": alt, "attach": attach,
        "envelope": b"MAIL FROM:<sender@example.org>\r\nRCPT TO:<rcpt@example.com>\r\n"
                    b"HELO mail.example.org\r\n",
        "countries": [b"US", b"DE"] if rng.random() < 0.5 else [],
        "ignore": rng.random() < 0.2,
    }


WORDS = ["cheap", "Pills", "meeting", "agenda", "lottery", "WINNER", "x", "ab",
         "supercalifragilistic", "someone@example.com", "first.last@mail.example.org",
         "a.b", "Viagra!!", "caf\u00e9", "\u00fcber-long-word-with-umlauts-\u00e4\u00f6\u00fc",
         "http://www.example.com/path/page.html?x=1&y=2", "https://user@host.test:8080/a/b",
         "www.example.org", "$100", "50%", "tab\tseparated", "nul\0byte"]
HTML_BITS = ["<style type=\"text/css\">p { color: red }</style>", "<!-- hidden words -->",
             "<comment>not shown</comment>", "<noframes>frames</noframes>", "&nbsp;",
             "<p>", "<br>", "<b>", "</b>", "<a href=\"http://link.example.net/x\">", "</a>",
             "< lone", "<style>", "-->", "a < b > c"]


def built_messages(rng, count):
    for i in range(count):
        msg = email.message.EmailMessage()
        if rng.random() < 0.9:
            msg["Subject"] = " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 6)))
        if rng.random() < 0.8:
            msg["From"] = "Sender <sender%d@example.org>" % i
        if rng.random() < 0.8:
            msg["To"] = "rcpt@example.com"
        if rng.random() < 0.5:
            msg["Date"] = "Thu, 17 Dec 2026 10:00:00 +0000"
        msg["X-Mailer"] = rng.choice(["Foo Mailer 2.0", "BulkMail/7.1", "Outlook Express 6"])
        if rng.random() < 0.5:
            msg["X-Spam-Flag"] = rng.choice(WORDS)
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 40)))
        html = "".join(rng.choice(HTML_BITS) + " " + rng.choice(WORDS)
                       for _ in range(rng.randint(0, 30)))
        msg.set_content(text)
        if rng.random() < 0.7:
            msg.add_alternative("<html><body>" + html + "</body></html>", subtype="html")
        if rng.random() < 0.3:
            msg.add_attachment("attached " + text, filename="notes.txt")
        yield msg


def emit(case):
    tokens, header_tokens = tokenize(case)
    print("CASE", case["label"])
    for name, value in case["headers"]:
        print("H", name.hex(), value.hex())
    print("B", case["body"].hex())
    print("A", case["alt"].hex())
    print("T", case["attach"].hex())
    print("E", case["envelope"].hex())
    for code in case["countries"]:
        print("C", code.hex())
    print("I", 1 if case["ignore"] else 0)
    for t in sorted(tokens):
        print("TOK", t.hex())
    for t in sorted(header_tokens):
        print("HDR", t.hex())
    print("END")


MARKUP_PIECES = [
    b"<", b">", b"</", b"/>", b"<!--", b"<!-", b"--", b"-->", b"<! --", b"<style>",
    b"<STYLE media=screen>", b"< style", b"<style", b"<styles>", b"<style_1>", b"<style\t>",
    b"</style>", b"</STYLE >", b"<comment>", b"< COMMENT x>", b"<commentary>", b"</comment>",
    b"<noframes>", b"<NOFRAMES\n>", b"<noframes x>", b"</noframes>", b"</noframes \r\n>",
    b"&nbsp;", b"&NbSp;", b"&nbsp", b"&", b"&amp;", b"&#8364;", b"<p>", b"<P>", b"<p class=x>",
    b"<br>", b"<BR>", b"<br />", b"p>", b"<td style=\"color:red\">", b"</td>", b"<TR>",
    b"<a href=\"http://h.example/a?b=c&amp;d\">", b"<a href='q r'>", b"<a href=x.html>",
    b"<img src=x.gif alt=\"\">", b"<<", b">>", b"< ", b"<>", b"<\x0b", b"\"", b"'", b"=",
    b" ", b"\t", b"\r\n", b"\x0c", b"Offer", b"FREE", b"click", b"here", b"now",
    b"name@site.example", b"\xc3\xa9t\xc3\xa9", b"\x80\xff", b"a\x00b", b"_w_", b"2026", b"ZONE",
]


def markup_body(rng):
    out = []
    for _ in range(rng.randrange(80)):
        r = rng.randrange(100)
        if r < 3:
            out.append(bytes([rng.choice(b"x &<")]) * rng.randint(250, 260))
        else:
            out.append(rng.choice(MARKUP_PIECES))
    return b"".join(out)


def markup_cases(count):
    rng = random.Random(35)
    for i in range(count):
        yield {
            "label": "markup-%d" % i, "headers": [], "body": markup_body(rng),
            "alt": markup_body(rng), "attach": b"", "envelope": b"", "countries": [],
            "ignore": False,
        }


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--markup":
        for case in markup_cases(int(sys.argv[2])):
            emit(case)
        return
    rng = random.Random(34)
    for i, msg in enumerate(built_messages(rng, 60)):
        emit(case_of(msg, "built-%d" % i, rng))
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
        emit(case_of(msg, path.rsplit("/", 1)[-1], rng))


if __name__ == "__main__":
    main()
