#!/usr/bin/env python3
"""Peer of the language detector's script classes, from Python's unicodedata.

  lang_script_peer.py sample   prints words of letters of every script the
                               detector names (up to 40 letters per script,
                               spread over the script's letters, each letter
                               doubled to make a word), one word per line;
  lang_script_peer.py check    reads lines "<script name> <hex of the token
                               text>" and prints one line per token whose
                               letters do not belong to that script by their
                               Unicode names, then "SEEN <scripts>".
"""
import re
import sys
import unicodedata

# Script name of the detector -> words that the Unicode names of its letters
# contain.
KEYWORDS = {
    'arabicX': ['ARABIC'], 'armenianX': ['ARMENIAN'], 'bengaliX': ['BENGALI'],
    'bopomofoX': ['BOPOMOFO'], 'bugineseX': ['BUGINESE'], 'buhidX': ['BUHID'],
    'canadaboriglsylX': ['CANADIAN SYLLABICS'], 'cherokeeX': ['CHEROKEE'],
    'copticX': ['COPTIC'], 'cyrillicX': ['CYRILLIC'], 'deseretX': ['DESERET'],
    'devanagariX': ['DEVANAGARI'], 'ethiopicX': ['ETHIOPIC'], 'georgianX': ['GEORGIAN'],
    'glagoliticX': ['GLAGOLITIC'], 'greekX': ['GREEK'], 'gujaratiX': ['GUJARATI'],
    'gurmukhiX': ['GURMUKHI'], 'hangulX': ['HANGUL'], 'hanideographX': ['CJK UNIFIED IDEOGRAPH', 'CJK COMPATIBILITY IDEOGRAPH'],
    'hanunooX': ['HANUNOO'], 'hebrewX': ['HEBREW'], 'hiraganaX': ['HIRAGANA'],
    'kannadaX': ['KANNADA'], 'katakanaX': ['KATAKANA'], 'kharoshthiX': ['KHAROSHTHI'],
    'khmerX': ['KHMER'], 'laoX': ['LAO'], 'latinX': ['LATIN'], 'limbuX': ['LIMBU'],
    'malayalamX': ['MALAYALAM'], 'mongolianX': ['MONGOLIAN'], 'myanmarX': ['MYANMAR'],
    'newtailueX': ['NEW TAI LUE'], 'nkoX': ['NKO'], 'oriyaX': ['ORIYA'],
    'osmanyaX': ['OSMANYA'], 'phags_paX': ['PHAGS-PA'],
    # Phonetic letters are named after the alphabet they were taken from.
    'phoneticX': ['LATIN', 'GREEK', 'CYRILLIC', 'MODIFIER LETTER'],
    'radicalsstrokeX': ['CJK RADICAL', 'KANGXI RADICAL'], 'shavianX': ['SHAVIAN'],
    'sinhalaX': ['SINHALA'], 'sylotinagriX': ['SYLOTI NAGRI'], 'syriacX': ['SYRIAC'],
    'tagalogX': ['TAGALOG'], 'tagbanwaX': ['TAGBANWA'], 'taileX': ['TAI LE'],
    'tamilX': ['TAMIL'], 'teluguX': ['TELUGU'], 'thaanaX': ['THAANA'], 'thaiX': ['THAI'],
    'tibetanX': ['TIBETAN'], 'tifinaghX': ['TIFINAGH'], 'yiX': ['YI SYLLABLE'],
    # Words mixing the Latin and Cyrillic alphabets.
    'cyrlatX': ['LATIN', 'CYRILLIC'],
}
PER_SCRIPT = 40


def name(ch):
    return unicodedata.name(ch, '')


def sample():
    # A letter belongs to a script when its name starts with one of the
    # script's words, after at most one qualifier ("FULLWIDTH LATIN ...").
    owner = {}
    for script, words in KEYWORDS.items():
        if script not in ('phoneticX', 'cyrlatX'):
            for w in words:
                owner[w] = script
    pattern = re.compile(r'^(?:[A-Z]+ )?(%s)\b' % '|'.join(
        sorted((re.escape(w) for w in owner), key=len, reverse=True)))
    letters = {}
    for cp in range(0x20, 0x30000):
        ch = chr(cp)
        cat = unicodedata.category(ch)
        if not cat.startswith('L') and cat != 'So':
            continue
        m = pattern.match(name(ch))
        # Radicals are symbols; of the other scripts only letters are taken.
        if m and (cat != 'So' or owner[m.group(1)] == 'radicalsstrokeX'):
            letters.setdefault(owner[m.group(1)], []).append(ch)
    out = []
    for script in sorted(letters):
        chars = letters[script]
        step = max(1, len(chars) // PER_SCRIPT)
        out.extend(c + c for c in chars[::step][:PER_SCRIPT])
    out += ['abc', 'ab\u0430\u0431', 'gr\u00fcn']  # Latin, mixed, Latin with a diacritic
    sys.stdout.write('\n'.join(out) + '\n')


def check():
    seen = set()
    for line in sys.stdin:
        script, hexed = line.split()
        text = bytes.fromhex(hexed).decode('utf-8')
        words = KEYWORDS.get(script)
        names = [name(c) for c in text]
        ok = words is not None and all(any(w in n for w in words) for n in names)
        if script == 'cyrlatX':
            ok = ok and any('LATIN' in n for n in names) and any('CYRILLIC' in n for n in names)
        # The scanner counts the Coptic letters of the Greek block (U+03E2 to
        # U+03EF) with the Greek letters around them.
        if script == 'greekX' and all(0x3E2 <= ord(c) <= 0x3EF or 'GREEK' in name(c) for c in text):
            ok = True
        if not ok:
            print('MISMATCH %s %r %s' % (script, text, names))
        seen.add(script)
    print('SEEN ' + ' '.join(sorted(seen)))


if __name__ == '__main__':
    {'sample': sample, 'check': check}[sys.argv[1]]()
