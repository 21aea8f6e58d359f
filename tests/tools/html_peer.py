#!/usr/bin/env python3
"""Peer of the HTML scanner tests, built on Python's standard library.

  html_peer.py entities         every HTML 4.01 entity as "name codepoint"
  html_peer.py events FILE      the events of html.parser.HTMLParser over FILE
                                (UTF-8): "<tag", "</tag", "@attr" for each
                                attribute with a value, "<comment" and
                                "</comment" around a comment, "URL attr value"
                                for URL attributes, then one line "WORDS" and
                                the visible words, one a line (text outside
                                SCRIPT and STYLE split at ASCII blanks)
  html_peer.py encode CODEC     standard input (UTF-8) encoded with CODEC, as
                                hex on one line
"""
import html.entities
import re
import sys
from html.parser import HTMLParser

URL_ATTRS = {"action", "archive", "background", "cite", "classid", "codebase", "data",
             "href", "longdesc", "profile", "src", "usemap"}


class Events(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.events = []
        self.text = []
        self.hidden = 0

    def handle_starttag(self, tag, attrs):
        self.events.append("<" + tag)
        for name, value in attrs:
            if value is None:
                continue
            self.events.append("@" + name)
            if name in URL_ATTRS:
                self.events.append("URL %s %s" % (name, value))
        if tag in ("script", "style"):
            self.hidden += 1

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_endtag(self, tag):
        self.events.append("</" + tag)
        if tag in ("script", "style") and self.hidden:
            self.hidden -= 1

    def handle_comment(self, data):
        self.events.append("<comment")
        self.events.append("</comment")

    def handle_data(self, data):
        if not self.hidden:
            self.text.append(data)


def main():
    mode = sys.argv[1]
    if mode == "entities":
        for name, cp in sorted(html.entities.name2codepoint.items()):
            print(name, cp)
    elif mode == "events":
        with open(sys.argv[2], encoding="utf-8") as f:
            p = Events()
            p.feed(f.read())
            p.close()
        for e in p.events:
            print(e)
        print("WORDS")
        for w in re.split(r"[ \t\r\n]+", "".join(p.text)):
            if w:
                print(w)
    elif mode == "encode":
        data = sys.stdin.buffer.read().decode("utf-8")
        print(data.encode(sys.argv[2]).hex())
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
