#!/usr/bin/env python3
"""Word lists, a language dictionary and messages for the language detector.

  lang_wordlist_peer.py OUTDIR

reads Debian's word lists (wamerican, wngerman, wfrench and the hunspell
dictionaries of Russian and Greek) and writes into OUTDIR:
  words-<language>.txt  the list's words, lower case, letters only, one a line
  dict.txt              lexeme import lines "<word>,<entries>" for the words
                        of the messages and a sample of each list: each entry
                        is a hex (language << 8 | weight); a word of one list
                        carries its language with weight 100, a word of
                        several lists each of them with weight 50
  msg-<language>.eml    a text message of 80 words of the list, made with the
                        email package (UTF-8, base64 or quoted-printable)
Prints the languages written, one a line. Exits 2 when a list is missing.
"""
import os
import random
import sys
import unicodedata
from email.charset import BASE64, QP, Charset
from email.mime.text import MIMEText

LISTS = [  # name, detector id, path, hunspell
    ('english', 1, '/usr/share/dict/american-english', False),
    ('german', 2, '/usr/share/dict/ngerman', False),
    ('french', 34, '/usr/share/dict/french', False),
    ('russian', 3, '/usr/share/hunspell/ru_RU.dic', True),
    ('greek', 38, '/usr/share/hunspell/el_GR.dic', True),
]
MESSAGE_WORDS = 80
SAMPLE_WORDS = 3000


def hunspell_encoding(dic):
    with open(dic[:-4] + '.aff', 'rb') as aff:
        for line in aff:
            if line.startswith(b'SET '):
                return line.split()[1].decode('ascii')
    return 'utf-8'


def load(path, hunspell):
    if hunspell:
        with open(path, encoding=hunspell_encoding(path)) as f:
            raw = [line.split('/')[0].strip() for line in f.read().splitlines()[1:]]
    else:
        with open(path, encoding='utf-8') as f:
            raw = [line.strip() for line in f]
    words = set()
    for w in raw:
        w = unicodedata.normalize('NFC', w.lower())
        if len(w) >= 3 and w.isalpha():
            words.add(w)
    return words


def main():
    out = sys.argv[1]
    rng = random.Random(62)
    lists = {}
    for name, _, path, hunspell in LISTS:
        if not os.path.exists(path):
            print('missing ' + path, file=sys.stderr)
            sys.exit(2)
        lists[name] = load(path, hunspell)
    ids = {name: lid for name, lid, _, _ in LISTS}
    chosen = set()
    for i, (name, _, _, _) in enumerate(LISTS):
        words = sorted(lists[name])
        with open(os.path.join(out, 'words-%s.txt' % name), 'w', encoding='utf-8') as f:
            f.write('\n'.join(words) + '\n')
        body_words = rng.sample(words, MESSAGE_WORDS)
        chosen.update(body_words)
        chosen.update(rng.sample(words, SAMPLE_WORDS))
        lines = [' '.join(body_words[j:j + 10]) for j in range(0, MESSAGE_WORDS, 10)]
        cs = Charset('utf-8')
        cs.body_encoding = BASE64 if i % 2 == 0 else QP
        msg = MIMEText('\n'.join(lines) + '\n', 'plain', cs)
        msg['From'] = 'sender@example.org'
        msg['To'] = 'rcpt@example.net'
        msg['Subject'] = 'words'
        with open(os.path.join(out, 'msg-%s.eml' % name), 'wb') as f:
            f.write(msg.as_bytes())
    with open(os.path.join(out, 'dict.txt'), 'w', encoding='utf-8') as f:
        for w in sorted(chosen):
            langs = [name for name, _, _, _ in LISTS if w in lists[name]]
            weight = 100 if len(langs) == 1 else 50
            f.write('%s,%s\n' % (w, ' '.join('%x' % (ids[n] << 8 | weight) for n in langs)))
    for name, _, _, _ in LISTS:
        print(name)


if __name__ == '__main__':
    main()
