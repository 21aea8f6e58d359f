// The detector's fixed tables: the languages written in each script the
// token scanner recognises, the scripts of each language, the script id and
// weight of each word token type; the set operations on them; and the hash
// values of a word for the plug-ins.
#include <stdint.h>
#include <string.h>

#include <array>

#include "lang_tools_internal.h"
#include "qelsdk_tokens.h"

namespace {

constexpr int kTypes = LNG_LAST_TOKEN_TYPE - LNG_FIRST_TOKEN_TYPE + 1;  // 57
constexpr int kMaxTypeLangs = 72;
constexpr int kMaxLangScripts = 5;

struct IdList {
  int n;
  uint8_t ids[kMaxTypeLangs];
};

template <typename... T>
constexpr IdList L(T... ids) {
  IdList l{static_cast<int>(sizeof...(ids)), {static_cast<uint8_t>(ids)...}};
  return l;
}

// Languages of each word token type, 4115 THELatinBasic first.
#define LATIN_LANGS                                                                             \
  1, 2, 5, 6, 11, 12, 14, 17, 22, 23, 25, 26, 27, 28, 29, 30, 31, 33, 34, 35, 36, 39, 41, 42, 45, \
      46, 47, 48, 49, 50, 51, 53, 55, 59, 62, 64, 66, 68, 70, 76, 80, 81, 83, 84, 85, 88, 90, 91, \
      92, 93, 94, 95, 97, 99, 100, 107, 108, 109, 111, 112, 113, 115, 118, 121, 122, 124, 125,   \
      127, 130, 132, 133, 134
constexpr IdList kTypeLangList[kTypes] = {
    L(LATIN_LANGS),  // THELatinBasic
    L(LATIN_LANGS),  // THELatin
    L(LATIN_LANGS),  // THELatinE
    L(9),  // THEArmenian
    L(38),  // THEGreek
    L(9),  // THECoptic
    L(3, 4, 12, 13, 20, 57, 59, 62, 67, 72, 74, 84, 85, 87, 99, 102, 103, 108, 109, 111, 116, 117, 119, 120, 126, 127, 129, 134, 135),  // THECyrillic
    L(),  // THECyrLat
    L(37),  // THEGeorgian
    L(),  // THEPhonetic
    L(7, 78),  // THEEthiopic
    L(),  // THENKo
    L(100),  // THETifinagh
    L(8),  // THEArabic
    L(43, 114, 128),  // THEHebrew
    L(9, 96),  // THESyriac
    L(),  // THEThaana
    L(23),  // THECherokee
    L(49, 122),  // THECanadAboriglSyl
    L(1),  // THEDeseret
    L(),  // THEGlagolitic
    L(1),  // THEShavian
    L(),  // THEOsmanya
    L(15),  // THEBengali
    L(16, 44, 56, 60, 65, 71, 75, 86, 131),  // THEDevanagari
    L(40),  // THEGujarati
    L(82),  // THEGurmukhi
    L(54),  // THEKannada
    L(65),  // THELimbu
    L(69),  // THEMalayalam
    L(77),  // THEOriya
    L(86),  // THESinhala
    L(),  // THESylotiNagri
    L(101),  // THETamil
    L(104),  // THETelugu
    L(19),  // THEBuhid
    L(),  // THEHanunoo
    L(97),  // THETagalog
    L(98),  // THETagbanwa
    L(18),  // THEBuginese
    L(58),  // THEKhmer
    L(63),  // THELao
    L(21, 73),  // THEMyanmar
    L(),  // THENewTaiLue
    L(),  // THETaiLe
    L(105),  // THEThai
    L(24, 52, 61),  // THEHanIdeograph
    L(),  // THERadicalsStroke
    L(),  // THEBopomofo
    L(52),  // THEHiragana
    L(52),  // THEKatakana
    L(61),  // THEHangul
    L(113),  // THEYi
    L(),  // THEKharoshthi
    L(74),  // THEMongolian
    L(),  // THEPhags_pa
    L(106, 123),  // THETibetan
};
#undef LATIN_LANGS

// Script ids of each language 0..136.
struct ScriptList {
  int n;
  uint8_t ids[kMaxLangScripts];
};
template <typename... T>
constexpr ScriptList S(T... ids) {
  ScriptList l{static_cast<int>(sizeof...(ids)), {static_cast<uint8_t>(ids)...}};
  return l;
}
constexpr ScriptList kLangScripts[LNG_COUNT_LANG] = {
    S(),  // 0
    S(149, 167, 168, 169, 184),  // 1
    S(167, 168, 169),  // 2
    S(146),  // 3
    S(146),  // 4
    S(167, 168, 169),  // 5
    S(167, 168, 169),  // 6
    S(151),  // 7
    S(137),  // 8
    S(138, 145, 187),  // 9
    S(),  // 10
    S(167, 168, 169),  // 11
    S(137, 146, 167, 168, 169),  // 12
    S(146),  // 13
    S(167, 168, 169),  // 14
    S(139),  // 15
    S(150),  // 16
    S(167, 168, 169),  // 17
    S(141),  // 18
    S(142),  // 19
    S(146),  // 20
    S(176),  // 21
    S(167, 168, 169),  // 22
    S(144, 167, 168, 169),  // 23
    S(158),  // 24
    S(167, 168, 169),  // 25
    S(167, 168, 169),  // 26
    S(167, 168, 169),  // 27
    S(167, 168, 169),  // 28
    S(167, 168, 169),  // 29
    S(167, 168, 169),  // 30
    S(167, 168, 169),  // 31
    S(137),  // 32
    S(167, 168, 169),  // 33
    S(167, 168, 169),  // 34
    S(167, 168, 169),  // 35
    S(167, 168, 169),  // 36
    S(152),  // 37
    S(154),  // 38
    S(167, 168, 169),  // 39
    S(155),  // 40
    S(137, 167, 168, 169),  // 41
    S(167, 168, 169),  // 42
    S(160),  // 43
    S(150),  // 44
    S(167, 168, 169),  // 45
    S(167, 168, 169),  // 46
    S(167, 168, 169),  // 47
    S(137, 167, 168, 169),  // 48
    S(143, 167, 168, 169),  // 49
    S(167, 168, 169),  // 50
    S(167, 168, 169),  // 51
    S(158, 161, 163),  // 52
    S(167, 168, 169),  // 53
    S(162),  // 54
    S(167, 168, 169),  // 55
    S(137, 150),  // 56
    S(146),  // 57
    S(165),  // 58
    S(137, 146, 167, 168, 169),  // 59
    S(150),  // 60
    S(157, 158),  // 61
    S(137, 146, 167, 168, 169),  // 62
    S(166),  // 63
    S(167, 168, 169),  // 64
    S(150, 173),  // 65
    S(167, 168, 169),  // 66
    S(146),  // 67
    S(137, 167, 168, 169),  // 68
    S(174),  // 69
    S(167, 168, 169),  // 70
    S(150),  // 71
    S(146),  // 72
    S(176),  // 73
    S(146, 175),  // 74
    S(150),  // 75
    S(167, 168, 169),  // 76
    S(179),  // 77
    S(151),  // 78
    S(137),  // 79
    S(167, 168, 169),  // 80
    S(167, 168, 169),  // 81
    S(156),  // 82
    S(167, 168, 169),  // 83
    S(146, 167, 168, 169),  // 84
    S(146, 167, 168, 169),  // 85
    S(150, 185),  // 86
    S(146),  // 87
    S(167, 168, 169),  // 88
    S(137),  // 89
    S(167, 168, 169),  // 90
    S(167, 168, 169),  // 91
    S(167, 168, 169),  // 92
    S(167, 168, 169),  // 93
    S(167, 168, 169),  // 94
    S(167, 168, 169),  // 95
    S(187),  // 96
    S(167, 168, 169, 188),  // 97
    S(189),  // 98
    S(137, 146, 167, 168, 169),  // 99
    S(167, 168, 169, 196),  // 100
    S(191),  // 101
    S(146),  // 102
    S(146),  // 103
    S(192),  // 104
    S(194),  // 105
    S(195),  // 106
    S(137, 167, 168, 169),  // 107
    S(137, 146, 167, 168, 169),  // 108
    S(137, 146, 167, 168, 169),  // 109
    S(137),  // 110
    S(146, 167, 168, 169),  // 111
    S(167, 168, 169),  // 112
    S(167, 168, 169, 197),  // 113
    S(160),  // 114
    S(167, 168, 169),  // 115
    S(146),  // 116
    S(146),  // 117
    S(167, 168, 169),  // 118
    S(146),  // 119
    S(146),  // 120
    S(167, 168, 169),  // 121
    S(143, 167, 168, 169),  // 122
    S(195),  // 123
    S(167, 168, 169),  // 124
    S(167, 168, 169),  // 125
    S(146),  // 126
    S(146, 167, 168, 169),  // 127
    S(160),  // 128
    S(146),  // 129
    S(167, 168, 169),  // 130
    S(150),  // 131
    S(167, 168, 169),  // 132
    S(167, 168, 169),  // 133
    S(146, 167, 168, 169),  // 134
    S(146),  // 135
    S(),  // 136
};

// Script id of each word token type: the script named like the type
// ("armenianX" for THEArmenian); the three Latin types are all "latinX".
constexpr int16_t kFeature2Xlang[kTypes] = {
    167,  // THELatinBasic latinX
    167,  // THELatin latinX
    167,  // THELatinE latinX
    138,  // THEArmenian armenianX
    154,  // THEGreek greekX
    145,  // THECoptic copticX
    146,  // THECyrillic cyrillicX
    147,  // THECyrLat cyrlatX
    152,  // THEGeorgian georgianX
    182,  // THEPhonetic phoneticX
    151,  // THEEthiopic ethiopicX
    178,  // THENKo nkoX
    196,  // THETifinagh tifinaghX
    137,  // THEArabic arabicX
    160,  // THEHebrew hebrewX
    187,  // THESyriac syriacX
    193,  // THEThaana thaanaX
    144,  // THECherokee cherokeeX
    143,  // THECanadAboriglSyl canadaboriglsylX
    149,  // THEDeseret deseretX
    153,  // THEGlagolitic glagoliticX
    184,  // THEShavian shavianX
    180,  // THEOsmanya osmanyaX
    139,  // THEBengali bengaliX
    150,  // THEDevanagari devanagariX
    155,  // THEGujarati gujaratiX
    156,  // THEGurmukhi gurmukhiX
    162,  // THEKannada kannadaX
    173,  // THELimbu limbuX
    174,  // THEMalayalam malayalamX
    179,  // THEOriya oriyaX
    185,  // THESinhala sinhalaX
    186,  // THESylotiNagri sylotinagriX
    191,  // THETamil tamilX
    192,  // THETelugu teluguX
    142,  // THEBuhid buhidX
    159,  // THEHanunoo hanunooX
    188,  // THETagalog tagalogX
    189,  // THETagbanwa tagbanwaX
    141,  // THEBuginese bugineseX
    165,  // THEKhmer khmerX
    166,  // THELao laoX
    176,  // THEMyanmar myanmarX
    177,  // THENewTaiLue newtailueX
    190,  // THETaiLe taileX
    194,  // THEThai thaiX
    158,  // THEHanIdeograph hanideographX
    183,  // THERadicalsStroke radicalsstrokeX
    140,  // THEBopomofo bopomofoX
    161,  // THEHiragana hiraganaX
    163,  // THEKatakana katakanaX
    157,  // THEHangul hangulX
    197,  // THEYi yiX
    164,  // THEKharoshthi kharoshthiX
    175,  // THEMongolian mongolianX
    181,  // THEPhags_pa phags_paX
    195,  // THETibetan tibetanX
};

// Types whose single language (if any) gains 10 rather than 100.
constexpr int kLightTypes[] = {
    THELatinBasic, THELatin,       THELatinE,          THECyrillic,  THECyrLat,
    THEPhonetic,   THEEthiopic,    THENKo,             THEArabic,    THEHebrew,
    THESyriac,     THEThaana,      THECanadAboriglSyl, THEGlagolitic, THEOsmanya,
    THEDevanagari, THESylotiNagri, THEMyanmar,         THEHanIdeograph, THETibetan};

constexpr std::array<lang_map, kTypes> kTypeMaps = [] {
  std::array<lang_map, kTypes> maps{};
  for (int t = 0; t < kTypes; ++t) {
    for (int i = 0; i < kTypeLangList[t].n; ++i) {
      const int id = kTypeLangList[t].ids[i];
      maps[t].bits[id >> 3] = static_cast<unsigned char>(maps[t].bits[id >> 3] | (1u << (id & 7)));
    }
    maps[t].count = kTypeLangList[t].n;
  }
  return maps;
}();

constexpr std::array<uint8_t, kTypes> kTypeWeight = [] {
  std::array<uint8_t, kTypes> w{};
  for (int t = 0; t < kTypes; ++t) w[t] = 100;
  for (int t : kLightTypes) w[t - LNG_FIRST_TOKEN_TYPE] = 10;
  return w;
}();

// The 32 ids of word `w` of a set's bit field, id 32w + i at bit i.
uint32_t Word(const unsigned char *bits, int w) {
  const unsigned char *b = bits + 4 * w;
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void PutWord(unsigned char *bits, int w, uint32_t v) {
  unsigned char *b = bits + 4 * w;
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}

// The set operations cover ids 0..159: the five words that hold languages.
constexpr int kMaskWords = 5;

}  // namespace

extern "C" {

int build_token_map(int tokenType, lang_map *map) {
  if (tokenType < LNG_FIRST_TOKEN_TYPE || tokenType > LNG_LAST_TOKEN_TYPE) {
    memset(map, 0, sizeof *map);
    return 0;
  }
  *map = kTypeMaps[tokenType - LNG_FIRST_TOKEN_TYPE];
  return map->count;
}

int build_codepage_map(int idlang, xlang_map *map) {
  // Coptic (136) has no script of its own in the table.
  if (idlang >= 1 && idlang < LNG_COUNT_LANG - 1) {
    const ScriptList &s = kLangScripts[idlang];
    for (int i = 0; i < s.n; ++i) xlang_map_set(map, s.ids[i] - LNG_START_X_LANG);
    map->count += s.n;
  }
  return map->count;
}

unsigned int map_single_value(lang_map x) {
  for (int w = 0; w < kMaskWords; ++w) {
    uint32_t v = Word(x.bits, w);
    if (w == 0) v &= ~1u;  // id 0 is no language of its own
    if (v != 0) return static_cast<unsigned int>(32 * w + __builtin_ctz(v));
  }
  return static_cast<unsigned int>(-1);
}

int intersect_masks(const lang_map *x, const lang_map *y, lang_map *out) {
  int n = 0;
  for (int w = 0; w < kMaskWords; ++w) {
    const uint32_t v = Word(x->bits, w) & Word(y->bits, w);
    PutWord(out->bits, w, v);
    n += __builtin_popcount(v);
  }
  return n;
}

int substract_masks(const lang_map *x, const lang_map *y, lang_map *out) {
  int n = 0;
  for (int w = 0; w < kMaskWords; ++w) {
    const uint32_t v = Word(x->bits, w) & ~Word(y->bits, w);
    PutWord(out->bits, w, v);
    n += __builtin_popcount(v);
  }
  return n;
}

int lang_token_script(int tokenType) {
  if (tokenType < LNG_FIRST_TOKEN_TYPE || tokenType > LNG_LAST_TOKEN_TYPE) return -1;
  return kFeature2Xlang[tokenType - LNG_FIRST_TOKEN_TYPE];
}

int lang_token_lang_count(int tokenType) {
  if (tokenType < LNG_FIRST_TOKEN_TYPE || tokenType > LNG_LAST_TOKEN_TYPE) return 0;
  return kTypeLangList[tokenType - LNG_FIRST_TOKEN_TYPE].n;
}

int lang_token_single_lang(int tokenType) {
  if (lang_token_lang_count(tokenType) != 1) return -1;
  return kTypeLangList[tokenType - LNG_FIRST_TOKEN_TYPE].ids[0];
}

int lang_token_weight(int tokenType) {
  if (tokenType < LNG_FIRST_TOKEN_TYPE || tokenType > LNG_LAST_TOKEN_TYPE) return 0;
  return kTypeWeight[tokenType - LNG_FIRST_TOKEN_TYPE];
}

void gethash(const unsigned char *key, int len, unsigned int *sum, int n) {
  uint32_t s[LANG_HASHES] = {};
  for (int i = 0; i < len; ++i) {
    const uint32_t c = key[i];
    const uint32_t nc = 0xFFFFFFFFu - c;
    s[0] = ((s[0] << 7) + (s[0] >> 7) + c) ^ s[0];
    s[1] = (s[1] * 33u) ^ c;
    s[2] = (s[2] * 16777618u + c) ^ s[2];
    s[3] = s[3] * 65599u + c;
    s[4] = s[4] * 65587u + c;
    s[5] = ((s[5] << 5) + (s[5] >> 2) + c) ^ s[5];
    s[6] = (s[6] * 16777619u) ^ c;
    uint32_t t = (s[7] + c) * 1025u;
    s[7] = t ^ (t >> 6);
    s[8] = ((s[8] << 7) + (s[8] >> 7) + nc) ^ s[8];
    s[9] = (s[9] * 33u) ^ nc;
    s[10] = (s[10] * 16777874u + nc) ^ s[10];
    s[11] = s[11] * 65599u + nc;
    s[12] = s[12] * 65587u + nc;
    s[13] = ((s[13] << 5) + (s[13] >> 2) + nc) ^ s[13];
    s[14] = (s[14] * 16777619u) ^ nc;
    t = (s[15] + nc) * 513u;
    s[15] = t ^ (t >> 6);
    s[16] = ((c >> 3) + (c << 3) + (s[16] << 7) + (s[16] >> 7)) ^ s[16];
    s[17] = ((c >> 2) + (c << 2) + (s[17] << 6) + (s[17] >> 6)) ^ s[17];
    // nc has its top bit set: the two arithmetic shifts fill with ones.
    uint32_t d = static_cast<uint32_t>(static_cast<int32_t>(nc) >> 3) ^ (nc << 3);
    s[18] = ((s[18] << 5) + (s[18] >> 5) + d) ^ s[18];
    d = static_cast<uint32_t>(static_cast<int32_t>(nc) >> 2) ^ (nc << 2);
    s[19] = ((s[19] << 4) + (s[19] >> 4) + d) ^ s[19];
  }
  uint32_t t = s[7] * 9u;  // Jenkins' one-at-a-time finish
  t ^= t >> 11;
  s[7] = t * 32769u;
  for (int i = 0; i < n && i < LANG_HASHES; ++i) sum[i] = s[i];
}

}  // extern "C"
