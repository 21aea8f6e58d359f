#!/usr/bin/env python3
"""Generate the UTF-8 script-class definitions and word rules of the message
lexer (qelsdk/src/qelsdk_lexer.l) from the code-point table below.

Each class becomes a flex definition UC_<name> that matches exactly one UTF-8
encoded character of the class (byte-range sequences, one alternative per
run of code points with the same lead bytes), and a word rule in the UTF-8
start conditions: a run of the class's characters, or a single character for
the classes whose characters are words by themselves (ideographs, scripts
written without spaces, currency and mathematical signs).

The output replaces the text between the marker lines
"/* BEGIN generated classes */" ... "/* END generated classes */" (definitions)
and "    /* BEGIN generated rules */" ... "    /* END generated rules */"
(rules) in the lexer source.

Usage: gen_lexer_classes.py [lexer.l]
"""
import os
import re
import sys

DEFAULT_LEXER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             "..", "qelsdk", "src", "qelsdk_lexer.l")

# (token name, token type, code point ranges in hexadecimal)
CLASSES = [
    ("THENUMBER", 4108, "0030-0039 00B2-00B3 0660-0669 066B-066C 06F0-06F9 07C0-07C9 0966-096F 09E6-09EF 0A66-0A6F 0AE6-0AEF 0B66-0B6F 0BE6-0BF2 0C66-0C6F 0CE6-0CEF 0D66-0D6F 0E50-0E59 0ED0-0ED9 0F20-0F29 1040-1049 1369-137C 17E0-17E9 17F0-17F5 1810-1819 1946-194F 19D0-19D9 1B50-1B59 2070 2074-2079 2080-2089 104A0-104A9 10A40-10A47"),
    ("THELatinBasic", 4115, "0041-005A 0061-007A"),
    ("THELatin", 4116, "FF21-FF3A FF41-FF5A"),
    ("THELatinE", 4117, "00AA 00B5 00BA 00C0-00D6 00D8-00F6 00F8-024F 1E00-1E9B 1EA0-1EF9 2C60-2C6C 2C74-2C77 A720-A7FF FB00-FB06"),
    ("THEArmenian", 4118, "0531-0556 0559 0561-0587 FB13-FB17"),
    ("THEGreek", 4119, "037A-037D 0386 0388-038A 038C 038E-03A1 03A3-03CE 03D0-03F5 03F7-03FF 1F00-1F15 1F18-1F1D 1F20-1F45 1F48-1F4D 1F50-1F57 1F59 1F5B 1F5D 1F5F-1F7D 1F80-1FB4 1FB6-1FBC 1FBE 1FC2-1FC4 1FC6-1FCC 1FD0-1FD3 1FD6-1FDB 1FE0-1FEC 1FF2-1FF4 1FF6-1FFC"),
    ("THECoptic", 4120, "2C80-2CE4"),
    ("THECyrillic", 4121, "0400-0481 048A-0513"),
    ("THEGeorgian", 4123, "10A0-10C5 10D0-10FC 2D00-2D25"),
    ("THEPhonetic", 4124, "0250-02C1 02C6-02D1 02E0-02E4 02EE 1D00-1DBF A717-A71A"),
    ("THEEthiopic", 4125, "1200-1248 124A-124D 1250-1256 1258 125A-125D 1260-1288 128A-128D 1290-12B0 12B2-12B5 12B8-12BE 12C0 12C2-12C5 12C8-12D6 12D8-1310 1312-1315 1318-135A 135F-1368 1380-1399 2D80-2D96 2DA0-2DA6 2DA8-2DAE 2DB0-2DB6 2DB8-2DBE 2DC0-2DC6 2DC8-2DCE 2DD0-2DD6 2DD8-2DDE"),
    ("THENKo", 4126, "07CA-07FA"),
    ("THETifinagh", 4127, "2D30-2D65 2D6F"),
    ("THEArabic", 4128, "0601-0603 060E-0614 0621-063A 0640-064A 0653-065E 066E-066F 0671-06D3 06D5-06EF 06FA-06FF 0750-076D FB50-FBB1 FBD3-FD3D FD50-FD8F FD92-FDC7 FDF0-FDFB FDFD FE70-FE74 FE76-FEFC"),
    ("THEHebrew", 4129, "0591-05C7 05D0-05EA 05F0-05F3 FB1D FB1F-FB28 FB2A-FB36 FB38-FB3C FB3E FB40-FB41 FB43-FB44 FB46-FB4F"),
    ("THESyriac", 4130, "0700-070D 0710-074A 074D-074F"),
    ("THEThaana", 4131, "0780-07B1"),
    ("THECherokee", 4132, "13A0-13F4"),
    ("THECanadAboriglSyl", 4133, "1401-1676"),
    ("THEDeseret", 4134, "10400-1044F"),
    ("THEGlagolitic", 4135, "2C00-2C2E 2C30-2C5E"),
    ("THEShavian", 4136, "10450-1047F"),
    ("THEOsmanya", 4137, "10480-1049D"),
    ("THEBengali", 4138, "0981-0983 0985-098C 098F-0990 0993-09A8 09AA-09B0 09B2 09B6-09B9 09BC-09C4 09C7-09C8 09CB-09CE 09D7 09DC-09DD 09DF-09E3 09F0-09FA"),
    ("THEDevanagari", 4139, "0901-0939 093D-094D 0950-0954 0958-0965 0970 097B-097F"),
    ("THEGujarati", 4140, "0A81-0A83 0A85-0A8D 0A8F-0A91 0A93-0AA8 0AAA-0AB0 0AB2-0AB3 0AB5-0AB9 0ABC-0AC5 0AC7-0AC9 0ACB-0ACD 0AD0 0AE0-0AE3"),
    ("THEGurmukhi", 4141, "0A01-0A03 0A05-0A0A 0A0F-0A10 0A13-0A28 0A2A-0A30 0A32-0A33 0A35-0A36 0A38-0A39 0A3C 0A3E-0A42 0A47-0A48 0A4B-0A4D 0A59-0A5C 0A5E 0A70-0A74"),
    ("THEKannada", 4142, "0C82-0C83 0C85-0C8C 0C8E-0C90 0C92-0CA8 0CAA-0CB3 0CB5-0CB9 0CBC-0CC4 0CC6-0CC8 0CCA-0CCD 0CD5-0CD6 0CDE 0CE0-0CE3 0CF1-0CF2"),
    ("THELimbu", 4143, "1900-191C 1923-1926 1929-192B 1930-193B 1940 1944-1945"),
    ("THEMalayalam", 4144, "0D02-0D03 0D05-0D0C 0D0E-0D10 0D12-0D28 0D2A-0D39 0D3E-0D43 0D46-0D48 0D4A-0D4D 0D57 0D60-0D61"),
    ("THEOriya", 4145, "0B01-0B03 0B05-0B0C 0B0F-0B10 0B13-0B28 0B2A-0B30 0B32-0B33 0B35-0B39 0B3C-0B43 0B47-0B48 0B4B-0B4D 0B56-0B57 0B5C-0B5D 0B5F-0B61 0B70-0B71"),
    ("THESinhala", 4146, "0D82-0D83 0D85-0D96 0D9A-0DB1 0DB3-0DBB 0DBD 0DC0-0DC6 0DCA 0DCF-0DD4 0DD6 0DD8-0DDF 0DF2-0DF4"),
    ("THESylotiNagri", 4147, "A800-A82B"),
    ("THETamil", 4148, "0B82-0B83 0B85-0B8A 0B8E-0B90 0B92-0B95 0B99-0B9A 0B9C 0B9E-0B9F 0BA3-0BA4 0BA8-0BAA 0BAE-0BB9 0BBE-0BC2 0BC6-0BC8 0BCA-0BCD 0BD7"),
    ("THETelugu", 4149, "0C01-0C03 0C05-0C0C 0C0E-0C10 0C12-0C28 0C2A-0C33 0C35-0C39 0C3E-0C44 0C46-0C48 0C4A-0C4D 0C55-0C56 0C60-0C61"),
    ("THEBuhid", 4150, "1740-1753"),
    ("THEHanunoo", 4151, "1720-1736"),
    ("THETagalog", 4152, "1700-170C 170E-1714"),
    ("THETagbanwa", 4153, "1760-176C 176E-1770 1772-1773"),
    ("THEBuginese", 4154, "1A00-1A1B 1A1E-1A1F"),
    ("THEKhmer", 4155, "1780-17DA 17DC-17DD 19E0-19FF"),
    ("THELao", 4156, "0E81-0E82 0E84 0E87-0E88 0E8A 0E8D 0E94-0E97 0E99-0E9F 0EA1-0EA3 0EA5 0EA7 0EAA-0EAB 0EAE-0EB9 0EBB 0EC6 0EC8-0ECD 0EDC-0EDD"),
    ("THEMyanmar", 4157, "1000-1021 1023-1027 1029-102A 102C-1032 1036-1039 104A-1059"),
    ("THENewTaiLue", 4158, "1980-19A9 19B0-19C9 19DE-19DF"),
    ("THETaiLe", 4159, "1950-196D 1970-1974"),
    ("THEThai", 4160, "0E01-0E3A 0E3F-0E4F"),
    ("THEHanIdeograph", 4161, "3005 3031-3035 303B-303C 3190-319F 3400-4DBF 4E00-9FFF F900-FA2D FA30-FA6A FA70-FAD9 20000-2A6DF 2F800-2FA1F"),
    ("THERadicalsStroke", 4162, "2E80-2FDF 2FF0-2FFF 31C0-31EF"),
    ("THEBopomofo", 4163, "3105-312C 31A0-31B7"),
    ("THEHiragana", 4164, "3040-309A 309D-309F"),
    ("THEKatakana", 4165, "309B-309C 30A0-30FA 30FC-30FF 31F0-31FF FF66-FF9F"),
    ("THEHangul", 4166, "1100-1159 115F-11A2 11A8-11F9 3131-318E AC00-D7A3 FFA0-FFBE FFC2-FFC7 FFCA-FFCF FFD2-FFD7 FFDA-FFDC"),
    ("THEYi", 4167, "A000-A48C A490-A4CF"),
    ("THEKharoshthi", 4168, "10A00-10A03 10A05-10A06 10A0C-10A13 10A15-10A17 10A19-10A33 10A38-10A3A 10A3F 10A50-10A58"),
    ("THEMongolian", 4169, "1800-180E 1820-1877 1880-18A9"),
    ("THEPhags_pa", 4170, "A840-A877"),
    ("THETibetan", 4171, "0F00-0F1D 0F34-0F47 0F49-0F6A 0F71-0F8B 0F90-0F97 0F99-0FBC 0FBE-0FCC 0FCF-0FD1"),
    ("THEAncient", 4172, "1681-169A 16A0-16EA 16EE-16F0 10000-1000B 1000D-10026 10028-1003A 1003C-1003D 1003F-1004D 10050-1005D 10080-100FA 10100-10174 10300-1031E 10330-1034A 10380-1039D 103A0-103C3 103C8-103CF 103D1-103D5 10800-10805 10808 1080A-10835 10837-10838 1083C 1083F 10900-10915 12000-1236E 12400-12462 1D200-1D24F 1D360-1D37F"),
    ("THECurrency", 4173, "0024 00A2-00A5 060B 0AF1 0BF9 17DB 20A0-20CF 2133 FDFC"),
    ("THEMath", 4174, "2200-22FF 27C0-27EF 2980-2AFF 1D400-1D454 1D456-1D49C 1D49E-1D49F 1D4A2 1D4A5-1D4A6 1D4A9-1D4AC 1D4AE-1D4B9 1D4BB 1D4BD-1D4C3 1D4C5-1D505 1D507-1D50A 1D50D-1D514 1D516-1D51C 1D51E-1D539 1D53B-1D53E 1D540-1D544 1D546 1D54A-1D550 1D552-1D6A5 1D6A8-1D6C0 1D6C2-1D6DA 1D6DC-1D6FA 1D6FC-1D714 1D716-1D734 1D736-1D74E 1D750-1D76E 1D770-1D788 1D78A-1D7A8 1D7AA-1D7C2 1D7C4-1D7CB"),
    ("THESupSubscript", 4175, "2071 207F 2090-2094"),
    ("THELetterlikeSym", 4176, "2102 2107 210A-2113 2115 2119-211D 2124 2126 2128 212A-212D 212F-2132 2134-2139 213C-213F 2145-2149 214E"),
    ("THENumbForm", 4177, "2160-2184"),
    ("THEEncldAlphanum", 4178, "2460-24FF"),
]

# Every character of these classes is a token by itself.
SINGLE = {"THEGlagolitic", "THEShavian", "THEKhmer", "THELao", "THEMyanmar",
          "THENewTaiLue", "THETaiLe", "THEThai", "THEHanIdeograph",
          "THERadicalsStroke", "THEHiragana", "THECurrency", "THEMath"}
# Classes handled by the ASCII rules of the lexer.
ASCII_ONLY = {"THELatinBasic"}
# Classes that are no letters: left out of the mixed-script word.
NOT_LETTERS = {"THENUMBER", "THECurrency", "THEMath", "THESupSubscript",
               "THELetterlikeSym", "THENumbForm", "THEEncldAlphanum"}


def parse(ranges):
    out = []
    for item in ranges.split():
        if "-" in item:
            a, b = item.split("-")
        else:
            a = b = item
        out.append((int(a, 16), int(b, 16)))
    return out


def encode(cp):
    """UTF-8 bytes of cp, computed by hand so that surrogate code points
    (which only bound ranges here) encode like any other."""
    if cp < 0x80:
        return [cp]
    if cp < 0x800:
        return [0xC0 | (cp >> 6), 0x80 | (cp & 0x3F)]
    if cp < 0x10000:
        return [0xE0 | (cp >> 12), 0x80 | ((cp >> 6) & 0x3F), 0x80 | (cp & 0x3F)]
    return [0xF0 | (cp >> 18), 0x80 | ((cp >> 12) & 0x3F), 0x80 | ((cp >> 6) & 0x3F),
            0x80 | (cp & 0x3F)]


def utf8_sequences(lo, hi):
    """Byte-range sequences matching exactly the code points lo..hi."""
    out = []
    stack = [(lo, hi)]
    while stack:
        s, e = stack.pop()
        if s > e:
            continue
        done = False
        for b in (0x7F, 0x7FF, 0xFFFF):
            if s <= b < e:
                stack.append((b + 1, e))
                stack.append((s, b))
                done = True
                break
        if done:
            continue
        if e <= 0x7F:
            out.append([(s, e)])
            continue
        for i in range(1, 4):
            m = (1 << (6 * i)) - 1
            if (s & ~m) != (e & ~m):
                if (s & m) != 0:
                    stack.append(((s | m) + 1, e))
                    stack.append((s, s | m))
                    done = True
                    break
                if (e & m) != m:
                    stack.append((e & ~m, e))
                    stack.append((s, (e & ~m) - 1))
                    done = True
                    break
        if done:
            continue
        out.append(list(zip(encode(s), encode(e))))
    return out


def byte_range(a, b):
    if a == b:
        return "\\x%02x" % a
    return "[\\x%02x-\\x%02x]" % (a, b)


def class_regex(ranges):
    alts = []
    for lo, hi in ranges:
        if hi <= 0x7F:
            continue  # ASCII is matched by the ASCII rules
        for seq in utf8_sequences(max(lo, 0x80), hi):
            alts.append("".join(byte_range(a, b) for a, b in seq))
    return "|".join(alts)


def short(name):
    return name[3:]


def generate():
    defs = []
    rules = []
    letters = []
    for name, _type, ranges in CLASSES:
        if name in ASCII_ONLY:
            continue
        rx = class_regex(parse(ranges))
        if not rx:
            continue
        defs.append("UC_%s (%s)" % (short(name), rx))
        if name not in SINGLE and name not in NOT_LETTERS:
            letters.append("{UC_%s}" % short(name))
    defs.append("UC_LETTER (%s)" % "|".join(letters))
    for name, _type, ranges in CLASSES:
        if name in ASCII_ONLY:
            continue
        if name in SINGLE:
            rules.append("<UBODY,UFIELD,UPHRASE>{UC_%s}   WORD(%s);" % (short(name), name))
        else:
            rules.append("<UBODY,UFIELD,UPHRASE>{UC_%s}+   WORD(%s);" % (short(name), name))
    return "\n".join(defs), "\n".join(rules)


def replace_between(text, begin, end, body):
    pat = re.compile(re.escape(begin) + r".*?" + re.escape(end), re.S)
    if not pat.search(text):
        sys.exit("marker %r not found" % begin)
    return pat.sub(lambda _m: begin + "\n" + body + "\n" + end, text, count=1)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_LEXER
    with open(path, encoding="utf-8") as f:
        text = f.read()
    defs, rules = generate()
    text = replace_between(text, "/* BEGIN generated classes */",
                           "/* END generated classes */", defs)
    text = replace_between(text, "    /* BEGIN generated rules */",
                           "    /* END generated rules */", rules)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
