// Names of the token-scanner vocabulary: features, HTML tags and attributes,
// and the text form of trust classes.
#include "qelsdk_tokens.h"
#include "qelsdk_coding_internal.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Feature names indexed by feature number; index 0 is "no feature".
constexpr const char *kFeatureNames[QELSDK_FEATURE_MAX + 1] = {
    nullptr,
    "URL",  // 1
    "DOMAIN",  // 2
    "EMAIL",  // 3
    "PHONE",  // 4
    "IP",  // 5
    "SUSPECT",  // 6
    "WORD",  // 7
    "XWORD",  // 8
    "NoneSpNum",  // 9
    "CHARSET",  // 10
    "MONEY",  // 11
    "NUMBER",  // 12
    "TIME",  // 13
    "HTML",  // 14
    "LatinNum",  // 15
    "LatinENum",  // 16
    "CyrLatNum",  // 17
    "LetterNum",  // 18
    "LatinBasic",  // 19
    "Latin",  // 20
    "LatinE",  // 21
    "Armenian",  // 22
    "Greek",  // 23
    "Coptic",  // 24
    "Cyrillic",  // 25
    "CyrLat",  // 26
    "Georgian",  // 27
    "Phonetic",  // 28
    "Ethiopic",  // 29
    "NKo",  // 30
    "Tifinagh",  // 31
    "Arabic",  // 32
    "Hebrew",  // 33
    "Syriac",  // 34
    "Thaana",  // 35
    "Cherokee",  // 36
    "CanadAboriglSyl",  // 37
    "Deseret",  // 38
    "Glagolitic",  // 39
    "Shavian",  // 40
    "Osmanya",  // 41
    "Bengali",  // 42
    "Devanagari",  // 43
    "Gujarati",  // 44
    "Gurmukhi",  // 45
    "Kannada",  // 46
    "Limbu",  // 47
    "Malayalam",  // 48
    "Oriya",  // 49
    "Sinhala",  // 50
    "SylotiNagri",  // 51
    "Tamil",  // 52
    "Telugu",  // 53
    "Buhid",  // 54
    "Hanunoo",  // 55
    "Tagalog",  // 56
    "Tagbanwa",  // 57
    "Buginese",  // 58
    "Khmer",  // 59
    "Lao",  // 60
    "Myanmar",  // 61
    "NewTaiLue",  // 62
    "TaiLe",  // 63
    "Thai",  // 64
    "HanIdeograph",  // 65
    "RadicalsStroke",  // 66
    "Bopomofo",  // 67
    "Hiragana",  // 68
    "Katakana",  // 69
    "Hangul",  // 70
    "Yi",  // 71
    "Kharoshthi",  // 72
    "Mongolian",  // 73
    "Phags_pa",  // 74
    "Tibetan",  // 75
    "Ancient",  // 76
    "Currency",  // 77
    "Math",  // 78
    "SupSubscript",  // 79
    "LetterlikeSym",  // 80
    "NumbForm",  // 81
    "EncldAlphanum",  // 82
    "LatinDigit",  // 83
    "IPDOMAIN",  // 84
    "RFDOMAIN1",  // 85
    "RFDOMAIN2",  // 86
    "FROMEMAIL",  // 87
    "RULE",  // 88
    "HEADERTOEMAIL",  // 89
    "HEADERTOUSER",  // 90
    "FROMUSER",  // 91
    "RCPTTOUSER",  // 92
    "RCPTTOEMAIL",  // 93
    "SMTPFROMUSER",  // 94
    "SMTPFROMEMAIL",  // 95
    "RELPATH",  // 96
    "SUMMARY",  // 97
    "ERROR",  // 98
    "PHRASE",  // 99
    "PHRASEID",  // 100
    "IPRANGEID",  // 101
    "OTHERID",  // 102
    "SMTPFROMDOMAIN",  // 103
    "SMTPFROMIP",  // 104
    "HELO",  // 105
    "RAW",  // 106
    "PSDOMAIN",  // 107
    "HTMLCHARSET",  // 108
    "FIELDCHARSET",  // 109
    "RFDOMAINX1",  // 110
    "RFDOMAINX2",  // 111
    "XNUMBER",  // 112
    "IPTEXT",  // 113
    "NumbersSeq",  // 114
    "INVURL",  // 115
    "SENDEREMAIL",  // 116
    "SENDERUSER",  // 117
    "RCPTTOIP",  // 118
    "RCPTTODOMAIN",  // 119
    "HFROMIP",  // 120
    "HFROMDOMAIN",  // 121
    "HTOIP",  // 122
    "HTODOMAIN",  // 123
    "HSENDERIP",  // 124
    "HSENDERDOMAIN",  // 125
    "HRSENDEREMAIL",  // 126
    "HRSENDERUSER",  // 127
    "HRSENDERIP",  // 128
    "HRSENDERDOMAIN",  // 129
    "HRFROMEMAIL",  // 130
    "HRFROMUSER",  // 131
    "HRFROMIP",  // 132
    "HRFROMDOMAIN",  // 133
    "HRTOEMAIL",  // 134
    "HRTOUSER",  // 135
    "HRTOIP",  // 136
    "HRTODOMAIN",  // 137
    "HENVFROMEMAIL",  // 138
    "HENVFROMUSER",  // 139
    "HENVFROMIP",  // 140
    "HENVFROMDOMAIN",  // 141
    "HENVSENDEREMAIL",  // 142
    "HENVSENDERUSER",  // 143
    "HENVSENDERIP",  // 144
    "HENVSENDERDOMAIN",  // 145
    "HRETPATHEMAIL",  // 146
    "HRETPATHUSER",  // 147
    "HRETPATHIP",  // 148
    "HRETPATHDOMAIN",  // 149
    "HDELVTOEMAIL",  // 150
    "HDELVTOUSER",  // 151
    "HDELVTOIP",  // 152
    "HDELVTODOMAIN",  // 153
    "HREPLYTOEMAIL",  // 154
    "HREPLYTOUSER",  // 155
    "HREPLYTOIP",  // 156
    "HREPLYTODOMAIN",  // 157
    "HLUNSUBSCREMAIL",  // 158
    "HLUNSUBSCRUSER",  // 159
    "HLUNSUBSCRIP",  // 160
    "HLUNSUBSCRDOMAIN",  // 161
    "HLUNSUBSCRURL",  // 162
    "HLSUBSCREMAIL",  // 163
    "HLSUBSCRURL",  // 164
    "HLPOSTEMAIL",  // 165
    "HLPOSTURL",  // 166
    "HLHELPEMAIL",  // 167
    "HLHELPURL",  // 168
    "HLOWNEREMAIL",  // 169
    "HLOWNERURL",  // 170
    "HLARCHIVEURL",  // 171
    "HMLISTEMAIL",  // 172
    "HMLISTURL",  // 173
    "HAPPARTOEMAIL",  // 174
    "HENVRCPTSEMAIL",  // 175
    "HAPPARRTOEMAIL",  // 176
    "HENVTOEMAIL",  // 177
    "HXORIGTOEMAIL",  // 178
    "HXRCPTOEMAIL",  // 179
    "HXREALTOEMAIL",  // 180
    "HERRORSTOEMAIL",  // 181
    "HXLOOPEMAIL",  // 182
    "ORIGIP",  // 183
    "XSENDERIP",  // 184
    "HLID",  // 185
    "XSENDEREMAIL",  // 186
    "XSENDERUSER",  // 187
    "HXSENDERIP",  // 188
    "HXSENDERDOMAIN",  // 189
    "DOMAINSEQ",  // 190
    "IPDOMAINSEQ",  // 191
    "IP6DOMAIN",  // 192
    "IP6",  // 193
    "COLUMN",  // 194
    "BODYCVSDATE",  // 195
    "DOMAINTEXT",  // 196
    "ANCHORURL",  // 197
    "ANCHORDOMAIN",  // 198
    "ANCHORIPDOMAIN",  // 199
    "ANCHORMAIL",  // 200
    "ANCHORIPTEXT",  // 201
    "ANCHORDOMAINTEXT",  // 202
    "ENVELOPEINVALIDEMAIL",  // 203
    "HEADERINVALIDEMAIL",  // 204
    "INVFROMEMAIL",  // 205
};

// Tag names indexed by tag number + 1 (QELSDK_TAG_NOTAG is -1).
constexpr const char *kTagNames[] = {
    "NOTAG",  // -1
    "COMMENT",  // 0
    "A",  // 1
    "ABBR",  // 2
    "ACRONYM",  // 3
    "ADDRESS",  // 4
    "APPLET",  // 5
    "AREA",  // 6
    "B",  // 7
    "BASE",  // 8
    "BASEFONT",  // 9
    "BDO",  // 10
    "BGSOUND",  // 11
    "BIG",  // 12
    "BLINK",  // 13
    "BLOCKQUOTE",  // 14
    "BODY",  // 15
    "BR",  // 16
    "BUTTON",  // 17
    "CANVAS",  // 18
    "CAPTION",  // 19
    "CENTER",  // 20
    "CITE",  // 21
    "CODE",  // 22
    "COL",  // 23
    "COLGROUP",  // 24
    "DD",  // 25
    "DEL",  // 26
    "DFN",  // 27
    "DIR",  // 28
    "DIV",  // 29
    "DL",  // 30
    "DT",  // 31
    "EM",  // 32
    "EMBED",  // 33
    "FIELDSET",  // 34
    "FONT",  // 35
    "FORM",  // 36
    "FRAME",  // 37
    "FRAMESET",  // 38
    "H",  // 39
    "HEAD",  // 40
    "HR",  // 41
    "HTML",  // 42
    "I",  // 43
    "IFRAME",  // 44
    "IMAGE",  // 45
    "IMG",  // 46
    "INPUT",  // 47
    "INS",  // 48
    "ISINDEX",  // 49
    "KBD",  // 50
    "KEYGEN",  // 51
    "LABEL",  // 52
    "LEGEND",  // 53
    "LI",  // 54
    "LINK",  // 55
    "LISTING",  // 56
    "MAP",  // 57
    "MARQUEE",  // 58
    "MENU",  // 59
    "META",  // 60
    "MULTICOL",  // 61
    "NOBR",  // 62
    "NOEMBED",  // 63
    "NOFRAMES",  // 64
    "NOSCRIPT",  // 65
    "OBJECT",  // 66
    "OL",  // 67
    "OPTGROUP",  // 68
    "OPTION",  // 69
    "P",  // 70
    "PARAM",  // 71
    "PLAINTEXT",  // 72
    "PRE",  // 73
    "Q",  // 74
    "S",  // 75
    "SAMP",  // 76
    "SCRIPT",  // 77
    "SELECT",  // 78
    "SMALL",  // 79
    "SPACER",  // 80
    "SPAN",  // 81
    "STRIKE",  // 82
    "STRONG",  // 83
    "STYLE",  // 84
    "SUB",  // 85
    "SUP",  // 86
    "TABLE",  // 87
    "TBODY",  // 88
    "TD",  // 89
    "TEXTAREA",  // 90
    "TFOOT",  // 91
    "TH",  // 92
    "THEAD",  // 93
    "TITLE",  // 94
    "TR",  // 95
    "TT",  // 96
    "U",  // 97
    "UL",  // 98
    "VAR",  // 99
    "WBR",  // 100
    "XMP",  // 101
    "OTHER",  // 102
};

// Attribute names indexed by attribute number - QELSDK_TAG_ATTR_INV.
constexpr const char *kAttrNames[] = {
    "INV",  // 103
    "ACTION",  // 104
    "ALT",  // 105
    "ARCHIVE",  // 106
    "BACKGROUND",  // 107
    "CITE",  // 108
    "CLASSID",  // 109
    "CODEBASE",  // 110
    "CONTENT",  // 111
    "DATA",  // 112
    "HREF",  // 113
    "HTTPEQ",  // 114
    "LONGDESC",  // 115
    "PROFILE",  // 116
    "SRC",  // 117
    "USEMAP",  // 118
    "OTHER",  // 119
};

// The bounds are plain ints because the tag range starts at -1. The lookups below subtract the
// first number to get an array index, so tag 1 ("A") is found at index 1 - (-1) = 2.
constexpr int kTagFirst = QELSDK_TAG_NOTAG;
constexpr int kTagLast = QELSDK_TAG_OTHER;
constexpr int kAttrFirst = QELSDK_TAG_ATTR_INV;
constexpr int kAttrLast = QELSDK_TAG_ATTR_OTHER;

// Ties the row counts to the enums: 102 - (-1) + 1 = 104 tag names and 119 - 103 + 1 = 17
// attribute names. A row added or dropped on one side alone stops the build; two swapped rows do
// not, so the order has to be kept by hand.
static_assert(sizeof(kTagNames) / sizeof(kTagNames[0]) == kTagLast - kTagFirst + 1);
static_assert(sizeof(kAttrNames) / sizeof(kAttrNames[0]) == kAttrLast - kAttrFirst + 1);
// kFeatureNames takes its size from QELSDK_FEATURE_MAX, so a list that is too short still compiles
// and ends in null entries. When the enum grows, add the name together with the new maximum:
// qelsdk_string_to_feature hands each entry from 1 up to strcmp, which must not get null.
static_assert(THELATEST == QELSDK_FEATURE_TYPE_OFFSET + QELSDK_FEATURE_MAX);
// Four bytes leave no room for padding or a fifth field; the text form below carries exactly
// trust, classId, probability and reserved.
static_assert(sizeof(QELSDK_MSG_TRUST_CLASS) == 4);

// One row serves both directions: trust_name searches by the byte, qelsdk_string_to_trust_class by
// the text.
struct TrustName {
  unsigned char trust;
  const char *name;
};

// Named trust values. MSG_INV (6) and 9..254 have no name and are written as
// two hex digits.
constexpr TrustName kTrustNames[] = {
    {MSG_UNK, "UNK"},   {MSG_HAM, "HAM"},         {MSG_SPAM, "SPAM"},
    {MSG_SKIP, "SKIP"}, {MSG_SKIPTOKEN, "SKIPTOKEN"}, {MSG_BREAK, "BREAK"},
    {MSG_RULEID, "RULEID"}, {MSG_BOUNCE, "BOUNCE"}, {MSG_HIT, "HIT"},
};

// Longest trust-class name accepted by the parser (exclusive bound).
constexpr std::size_t kMaxTrustNameLen = 2048;

// Null is a normal answer here: it tells qelsdk_trust_class_to_string to write the value as hex
// digits instead.
const char *trust_name(unsigned char trust) {
  for (const TrustName &t : kTrustNames)
    if (t.trust == trust) return t.name;
  return nullptr;
}

// Reads one hexadecimal number with scanf "%x" conventions (leading white
// space, optional sign, optional "0x" prefix; the prefix alone reads as 0)
// and returns its low 8 bits. Only the low bits are kept while reading, so
// long digit runs cannot overflow. Returns false when no digit is found.
bool scan_hex_byte(const char *&p, unsigned char *out) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // The sign is only remembered here and applied after the digits are read, so "-1" is read as 1
  // and then turned into 0xFF.
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The prefix counts as a number by itself, so no digit has to follow it. Without a prefix at
  // least one hex digit must stand here, or the scan fails.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
  } else if (qelsdk_hex_value(*p) < 0) {
    // On failure *out is not written, but p may already have moved past white space and a sign.
    return false;
  }
  unsigned value = 0;
  // Masking after each digit keeps the last two digits: "1FF" goes 0x01, 0x1F, then 0x1FF cut to
  // 0xFF. The loop leaves p on the first character that is no digit, which the caller then checks
  // for a comma.
  for (int d; (d = qelsdk_hex_value(*p)) >= 0; ++p) value = ((value << 4) | static_cast<unsigned>(d)) & 0xFFu;
  if (negative) value = (0u - value) & 0xFFu;
  *out = static_cast<unsigned char>(value);
  return true;
}

}  // namespace

extern "C" {

// The result points to a constant string, so the caller must not free or change it. Number 0 and
// numbers above the maximum give null rather than an empty text.
const char *qelsdk_feature_to_string(QELSDK_FEATURE_TYPE feature) {
  if (feature == 0 || feature > QELSDK_FEATURE_MAX) return nullptr;
  return kFeatureNames[feature];
}

// Compares exactly, case included, so "url" is not found. Null and unknown text both give 0, the
// "no feature" number.
QELSDK_FEATURE_TYPE qelsdk_string_to_feature(const char *str) {
  if (str == nullptr) return 0;
  // Starts at 1 because entry 0 is a null pointer and cannot be passed to strcmp.
  for (int i = 1; i <= QELSDK_FEATURE_MAX; ++i)
    if (std::strcmp(str, kFeatureNames[i]) == 0) return static_cast<QELSDK_FEATURE_TYPE>(i);
  return 0;
}

// The cast to int lets the value be compared with the lower bound of -1. QELSDK_TAG_NOTAG is
// inside the range and yields "NOTAG"; only numbers outside -1..102 yield null.
const char *qelsdk_tag_to_string(QELSDK_TAG tag) {
  const int t = static_cast<int>(tag);
  if (t < kTagFirst || t > kTagLast) return nullptr;
  return kTagNames[t - kTagFirst];
}

// Null, unknown text and the text "NOTAG" itself all give QELSDK_TAG_NOTAG, so a caller cannot
// tell them apart by the result. The match is exact and expects upper case.
QELSDK_TAG qelsdk_string_to_tag(const char *str) {
  if (str == nullptr) return QELSDK_TAG_NOTAG;
  for (int t = kTagFirst; t <= kTagLast; ++t)
    if (std::strcmp(str, kTagNames[t - kTagFirst]) == 0) return static_cast<QELSDK_TAG>(t);
  return QELSDK_TAG_NOTAG;
}

// Attribute numbers continue after the tag numbers, so the first one is subtracted: HREF is 113,
// and 113 - 103 = 10 is its index.
const char *qelsdk_html_token_to_string(QELSDK_TAG_ATTR token) {
  const int t = static_cast<int>(token);
  if (t < kAttrFirst || t > kAttrLast) return nullptr;
  return kAttrNames[t - kAttrFirst];
}

// Searches only the attribute names. "CITE" and "OTHER" exist in both vocabularies: here they give
// 108 and 119, while qelsdk_string_to_tag gives 21 and 102. Null and unknown text give
// QELSDK_TAG_ATTR_INV.
QELSDK_TAG_ATTR qelsdk_string_to_html_token(const char *str) {
  if (str == nullptr) return QELSDK_TAG_ATTR_INV;
  for (int t = kAttrFirst; t <= kAttrLast; ++t)
    if (std::strcmp(str, kAttrNames[t - kAttrFirst]) == 0) return static_cast<QELSDK_TAG_ATTR>(t);
  return QELSDK_TAG_ATTR_INV;
}

// Writes the name and three two-digit hex fields, for example "SPAM,00,63,00" for probability
// 0x63. The longest text is "SKIPTOKEN" plus nine characters, so 19 bytes hold any result with its
// terminator. Returns 0, or -1 for a null pointer, a length below 1 or a formatting error.
int qelsdk_trust_class_to_string(const QELSDK_MSG_TRUST_CLASS *trust_class, char *trust_class_string,
                                 int trust_class_string_length) {
  if (trust_class == nullptr || trust_class_string == nullptr || trust_class_string_length < 1) return -1;
  // Room for two hex digits and the terminator. It is declared at function level because name may
  // point to it until the final snprintf.
  char hex_name[3];
  const char *name = trust_name(trust_class->trust);
  // A value without a name is written as its number, so 200 becomes "C8". The parser reads such
  // digits back to the same value.
  if (name == nullptr) {
    std::snprintf(hex_name, sizeof hex_name, "%02X", static_cast<unsigned>(trust_class->trust));
    name = hex_name;
  }
  // The buffer length bounds the write, so a shorter buffer receives a cut but terminated text.
  const int n = std::snprintf(trust_class_string, static_cast<std::size_t>(trust_class_string_length),
                              "%s,%02X,%02X,%02X", name, static_cast<unsigned>(trust_class->classId),
                              static_cast<unsigned>(trust_class->probability),
                              static_cast<unsigned>(trust_class->reserved));
  // snprintf returns the length of the uncut text, so a cut result also counts as success here;
  // only a negative value is an error.
  return n < 0 ? -1 : 0;
}

// Parses the form written by qelsdk_trust_class_to_string. The three numbers are read before the
// name is resolved, and the output is filled at the very end, so a return of -1 leaves trust_class
// unchanged. Text after the third number is not examined.
int qelsdk_string_to_trust_class(const char *str, QELSDK_MSG_TRUST_CLASS *trust_class) {
  if (str == nullptr || trust_class == nullptr) return -1;
  const char *comma = std::strchr(str, ',');
  if (comma == nullptr) return -1;
  const std::size_t name_len = static_cast<std::size_t>(comma - str);
  // An empty name, as in ",1,2,3", is refused, and so is a name of 2048 characters or more.
  if (name_len == 0 || name_len >= kMaxTrustNameLen) return -1;

  unsigned char fields[3];
  // Starts on the first comma, so each round of the loop has the same shape: one comma, then one
  // number.
  const char *p = comma;
  for (unsigned char &field : fields) {
    // scan_hex_byte skips white space before a number but not after it, so "HAM,1, 2,3" is
    // accepted and "HAM,1 ,2,3" is refused.
    if (*p != ',') return -1;
    ++p;
    if (!scan_hex_byte(p, &field)) return -1;
  }

  // -1 lies outside the byte range 0..255 and so can mean "no name matched yet".
  int trust = -1;
  for (const TrustName &t : kTrustNames) {
    // The name in str ends at a comma, not at a NUL, so lengths are compared first. This also
    // keeps "SKIP" from matching the start of "SKIPTOKEN".
    if (std::strlen(t.name) == name_len && std::memcmp(t.name, str, name_len) == 0) {
      trust = t.trust;
      break;
    }
  }
  // The fallback accepts bare hex digits only, with no sign, space or "0x". "C8" gives 200, and
  // longer runs keep their low 8 bits.
  if (trust < 0) {
    unsigned value = 0;
    bool all_hex = true;
    for (std::size_t i = 0; i < name_len && all_hex; ++i) {
      const int d = qelsdk_hex_value(str[i]);
      if (d < 0) all_hex = false;
      else value = ((value << 4) | static_cast<unsigned>(d)) & 0xFFu;
    }
    // An unknown word, lower-case "spam" included, does not fail the parse: it is stored as
    // MSG_INV and the function still returns 0.
    trust = all_hex ? static_cast<int>(value) : MSG_INV;
  }

  // From here on nothing can fail, so the four fields are set together.
  trust_class->trust = static_cast<unsigned char>(trust);
  trust_class->classId = fields[0];
  trust_class->probability = fields[1];
  trust_class->reserved = fields[2];
  return 0;
}

}  // extern "C"
