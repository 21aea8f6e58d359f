// Names and ISO 639-2 codes of the detector's language and script ids.
#include <string.h>

#include "lang_detect.h"

namespace {

// A row's position in kLanguages is its id, so inserting or moving a row renumbers the languages
// after it, and the id remarks beside the rows are not checked by the compiler. Every row needs a
// name, because lang_str2lang passes it to strcmp without a null test.
struct LangName {
  const char *name;
  // With a null code lang_lang2iso answers "unknown" and lang_iso2lang skips the row, so such a
  // language can be found by its name only.
  const char *code;  // ISO 639-2 terminology code, or null
};

// By id 0..136.
constexpr LangName kLanguages[LNG_COUNT_LANG] = {
    {"generic", nullptr},  // 0
    {"english", "eng"},  // 1
    {"german", "deu"},  // 2
    {"russian", "rus"},  // 3
    {"abkhaz", "abk"},  // 4
    {"afrikaans", "afr"},  // 5
    {"albanian", "sqi"},  // 6
    {"amharic", "amh"},  // 7
    {"arabic", "ara"},  // 8
    {"armenian", "hye"},  // 9
    {"assamese", nullptr},  // 10
    {"aymara", "aym"},  // 11
    {"azerbaijani", "aze"},  // 12
    {"bashkir", "bak"},  // 13
    {"basque", "eus"},  // 14
    {"bengali", "ben"},  // 15
    {"bihari", "bih"},  // 16
    {"breton", "bre"},  // 17
    {"bugis", nullptr},  // 18
    {"buhid", nullptr},  // 19
    {"bulgarian", "bul"},  // 20
    {"burmese", "mya"},  // 21
    {"catalan", "cat"},  // 22
    {"cherokee", nullptr},  // 23
    {"chinese", "zho"},  // 24
    {"corsican", "cos"},  // 25
    {"croatian", "hrv"},  // 26
    {"czech", "ces"},  // 27
    {"danish", "dan"},  // 28
    {"dutch", "nld"},  // 29
    {"edo", nullptr},  // 30
    {"estonian", "est"},  // 31
    {"farsi", nullptr},  // 32
    {"finnish", "fin"},  // 33
    {"french", "fra"},  // 34
    {"frisian", nullptr},  // 35
    {"gaelic", nullptr},  // 36
    {"georgian", "kat"},  // 37
    {"greek", "ell"},  // 38
    {"guarani", nullptr},  // 39
    {"gujarati", "guj"},  // 40
    {"hausa", "hau"},  // 41
    {"hawaiian", nullptr},  // 42
    {"hebrew", "heb"},  // 43
    {"hindi", "hin"},  // 44
    {"hungarian", "hun"},  // 45
    {"ibibio", nullptr},  // 46
    {"icelandic", "isl"},  // 47
    {"indonesian", "ind"},  // 48
    {"inuktitut", "iku"},  // 49
    {"irish", "gle"},  // 50
    {"italian", "ita"},  // 51
    {"japanese", "jpn"},  // 52
    {"javanese", "jav"},  // 53
    {"kannada", "kan"},  // 54
    {"kanuri", "kau"},  // 55
    {"kashmiri", "kas"},  // 56
    {"kazakh", "kaz"},  // 57
    {"khmer", "khm"},  // 58
    {"kirghiz", "kir"},  // 59
    {"konkan", nullptr},  // 60
    {"korean", "kor"},  // 61
    {"kurdish", "kur"},  // 62
    {"lao", "lao"},  // 63
    {"latvian", "lav"},  // 64
    {"limbu", nullptr},  // 65
    {"lithuanian", "lit"},  // 66
    {"macedonian", "mkd"},  // 67
    {"malay", "msa"},  // 68
    {"malayalam", "mal"},  // 69
    {"maltese", "mlt"},  // 70
    {"marathi", "mar"},  // 71
    {"moldavian", nullptr},  // 72
    {"mon", nullptr},  // 73
    {"mongolian", "mon"},  // 74
    {"nepali", "nep"},  // 75
    {"norwegian", "nor"},  // 76
    {"oriya", "ori"},  // 77
    {"oromo", "orm"},  // 78
    {"pashto", "pus"},  // 79
    {"polish", "pol"},  // 80
    {"portuguese", "por"},  // 81
    {"punjabi", nullptr},  // 82
    {"quechua", "que"},  // 83
    {"romanian", "ron"},  // 84
    {"sami", nullptr},  // 85
    {"sanskrit", "san"},  // 86
    {"serbian", "srp"},  // 87
    {"shona", "sna"},  // 88
    {"sindhi", "snd"},  // 89
    {"slovak", "slk"},  // 90
    {"slovenian", "slv"},  // 91
    {"somali", "som"},  // 92
    {"spanish", "spa"},  // 93
    {"swahili", "swa"},  // 94
    {"swedish", "swe"},  // 95
    {"syriac", nullptr},  // 96
    {"tagalog", "tgl"},  // 97
    {"tagbanwa", nullptr},  // 98
    {"tajik", "tgk"},  // 99
    {"tamazight", nullptr},  // 100
    {"tamil", "tam"},  // 101
    {"tat", nullptr},  // 102
    {"tatar", "tat"},  // 103
    {"telugu", "tel"},  // 104
    {"thai", "tha"},  // 105
    {"tibetan", "bod"},  // 106
    {"turkish", "tur"},  // 107
    {"turkmen", "tuk"},  // 108
    {"uighur", "uig"},  // 109
    {"urdu", "urd"},  // 110
    {"uzbek", "uzb"},  // 111
    {"vietnamese", "vie"},  // 112
    {"yi", nullptr},  // 113
    {"yiddish", "yid"},  // 114
    {"yoruba", "yor"},  // 115
    {"avar", nullptr},  // 116
    {"belarusian", "bel"},  // 117
    {"bosnian", "bos"},  // 118
    {"chechen", "che"},  // 119
    {"chuvash", "chv"},  // 120
    {"cornish", "cor"},  // 121
    {"cree", "cre"},  // 122
    {"dzongkha", "dzo"},  // 123
    {"faroese", "fao"},  // 124
    {"fijian", "fij"},  // 125
    {"kalmyk", nullptr},  // 126
    {"komi", "kom"},  // 127
    {"ladino", nullptr},  // 128
    {"lak", nullptr},  // 129
    {"navajo", "nav"},  // 130
    {"newari", nullptr},  // 131
    {"provencal", nullptr},  // 132
    {"tahitian", "tah"},  // 133
    {"udmurt", nullptr},  // 134
    {"ukrainian", "ukr"},  // 135
    {"coptic", nullptr},  // 136
};

// By id 137..197; the names are in ascending byte order, which the binary
// search of lang_str2lang relies on (checked below).
constexpr const char *kScripts[LNG_COUNT_X_LANG] = {
    "arabicX",  // 137
    "armenianX",  // 138
    "bengaliX",  // 139
    "bopomofoX",  // 140
    "bugineseX",  // 141
    "buhidX",  // 142
    "canadaboriglsylX",  // 143
    "cherokeeX",  // 144
    "copticX",  // 145
    "cyrillicX",  // 146
    "cyrlatX",  // 147
    "cyrlatnumX",  // 148
    "deseretX",  // 149
    "devanagariX",  // 150
    "ethiopicX",  // 151
    "georgianX",  // 152
    "glagoliticX",  // 153
    "greekX",  // 154
    "gujaratiX",  // 155
    "gurmukhiX",  // 156
    "hangulX",  // 157
    "hanideographX",  // 158
    "hanunooX",  // 159
    "hebrewX",  // 160
    "hiraganaX",  // 161
    "kannadaX",  // 162
    "katakanaX",  // 163
    "kharoshthiX",  // 164
    "khmerX",  // 165
    "laoX",  // 166
    "latinX",  // 167
    "latinbasicX",  // 168
    "latineX",  // 169
    "latinenumX",  // 170
    "latinnumX",  // 171
    "letternumX",  // 172
    "limbuX",  // 173
    "malayalamX",  // 174
    "mongolianX",  // 175
    "myanmarX",  // 176
    "newtailueX",  // 177
    "nkoX",  // 178
    "oriyaX",  // 179
    "osmanyaX",  // 180
    "phags_paX",  // 181
    "phoneticX",  // 182
    "radicalsstrokeX",  // 183
    "shavianX",  // 184
    "sinhalaX",  // 185
    "sylotinagriX",  // 186
    "syriacX",  // 187
    "tagalogX",  // 188
    "tagbanwaX",  // 189
    "taileX",  // 190
    "tamilX",  // 191
    "teluguX",  // 192
    "thaanaX",  // 193
    "thaiX",  // 194
    "tibetanX",  // 195
    "tifinaghX",  // 196
    "yiX",  // 197
};

// Written out as constexpr so that the static_assert below can run it. It compares unsigned bytes
// as strcmp does, so the order checked is the order searched. "cyrlatX" against "cyrlatnumX" stops
// at 'X' (88) and 'n' (110) and gives -22: the capital X sorts before the small letters.
constexpr int ByteCompare(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

// Comparing neighbours is enough, since the order is transitive; `>=` also turns down two equal
// names.
constexpr bool ScriptsSorted() {
  for (int k = 1; k < LNG_COUNT_X_LANG; ++k) {
    if (ByteCompare(kScripts[k - 1], kScripts[k]) >= 0) return false;
  }
  return true;
}
// A misplaced name stops the build here instead of making the binary search miss it at run time.
// Position also fixes the id, so a name inserted at its sorted place shifts the ids of the scripts
// after it, and the tables that use those numbers must follow.
static_assert(ScriptsSorted(), "script names must be in ascending byte order");

// Longest name lang_str2lang accepts.
constexpr size_t kMaxName = 127;
constexpr const char kUnknown[] = "unknown";

// Norwegian's two further codes (Nynorsk, Bokmal).
constexpr const char *kNorwegianCodes[] = {"nno", "nob"};

}  // namespace

extern "C" {

// The result is never null and points to static storage, so the caller must not free it. Ids
// outside both tables, such as the -1 that lang_get_max_lang stores when it finds no best id, give
// "unknown".
const char *lang_lang2str(int lang) {
  if (lang >= 0 && lang < LNG_COUNT_LANG) return kLanguages[lang].name;
  // Script ids continue after the languages, so the first script id is subtracted: 146 - 137 = 9,
  // which is "cyrillicX".
  if (lang >= LNG_START_X_LANG && lang <= LNG_END_X_LANG) return kScripts[lang - LNG_START_X_LANG];
  return kUnknown;
}

const char *lang_lang2iso(int lang) {
  // Starts at 1, unlike lang_lang2str: id 0 has a name but counts as "unknown" here.
  if (lang >= 1 && lang < LNG_COUNT_LANG) {
    return kLanguages[lang].code != nullptr ? kLanguages[lang].code : kUnknown;
  }
  // Scripts have no code in these tables, so their names stand in. lang_iso2lang refuses those
  // names; only lang_str2lang turns them back into ids.
  if (lang >= LNG_START_X_LANG && lang <= LNG_END_X_LANG) return kScripts[lang - LNG_START_X_LANG];
  return kUnknown;
}

int lang_iso2lang(const char *name) {
  if (name == nullptr) return LNG_WRONG_LANG;
  // Exactly three lower-case letters; reading stops at the first byte that
  // is not one, so a shorter string is never read past its end.
  for (int i = 0; i < 3; ++i) {
    if (name[i] < 'a' || name[i] > 'z') return LNG_WRONG_LANG;
  }
  // Reached only after three letters, so this byte is still inside the string. It refuses longer
  // input such as "engl", whose first three letters alone would match English.
  if (name[3] != '\0') return LNG_WRONG_LANG;
  for (int id = 1; id < LNG_COUNT_LANG; ++id) {
    const char *code = kLanguages[id].code;
    // Four bytes take in the terminator; both sides are known to hold three letters and a zero by
    // now.
    if (code != nullptr && memcmp(code, name, 4) == 0) return id;
  }
  for (const char *code : kNorwegianCodes) {
    // The table has room for one code per language, "nor" in this case, so the two others are
    // tried after it. Both give the same id, and which of them was asked for is lost.
    if (memcmp(code, name, 4) == 0) return LNG_NORWEGIAN_LANG;
  }
  return LNG_WRONG_LANG;
}

// Matches whole names, case included. Script names all end in a capital X and no language name
// contains one, so "armenian" and "armenianX" stay apart and the order of the two searches does
// not affect the result.
int lang_str2lang(const char *name) {
  if (name == nullptr) return LNG_WRONG_LANG;
  // Reads at most 128 bytes, so an overlong or unterminated string is given up early; 127
  // characters still pass.
  if (strnlen(name, kMaxName + 1) > kMaxName) return LNG_FAIL;
  int lo = 0, hi = LNG_COUNT_X_LANG - 1;
  while (lo <= hi) {
    // For "greekX" the probes are 30, 14, 22, 18, 16 and 17, and 137 + 17 gives id 154. Six probes
    // are the most that 61 names can need.
    const int mid = lo + (hi - lo) / 2;
    const int c = strcmp(name, kScripts[mid]);
    if (c == 0) return LNG_START_X_LANG + mid;
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  // Languages are ordered by id, not by name ("avar" is 116), so they need a linear scan. It
  // starts at 1, which leaves "generic" without a match.
  for (int id = 1; id < LNG_COUNT_LANG; ++id) {
    if (strcmp(name, kLanguages[id].name) == 0) return id;
  }
  return LNG_WRONG_LANG;
}

}  // extern "C"
