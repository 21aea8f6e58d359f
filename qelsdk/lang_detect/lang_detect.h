/*
 * Language detection: decides in which language, or failing that in which
 * script, the word tokens of a message are written.
 *
 * The token scanner classifies every word by script (token types 4115
 * THELatinBasic to 4171 THETibetan); each word is handed to a message
 * context, which keeps per-language weights and per-script counts. Three
 * sources credit a word to a language:
 *   - its script, when only one language is written in it (a Greek word is
 *     Greek, a Hiragana word Japanese);
 *   - a lexeme database whose words carry a LANGDETECT field (lexpack.h) of
 *     (language, weight) pairs, named by `cdbpath` in lang_init;
 *   - per-language plug-ins in the directory `bloompath`: one shared library
 *     per language, named after the language ("english.so"), exporting with
 *     C linkage `int checkEntryInBloomEX(unsigned int *hashes, int count)`;
 *     it is given the 20 hash values of a word (see below) and answers
 *     non-zero when the word belongs to its language. It is called from
 *     several threads at once, must only read the array and must not keep
 *     the pointer.
 * Words credited to no language count for their script. The result is a
 * share in percent for every language and script id and a per-rule share;
 * rules are sets of ids built before the first message.
 *
 * Identifiers: 0..136 languages (LNG_COUNT_LANG), 137..197 scripts
 * (LNG_COUNT_X_LANG of them), named by lang_lang2str.
 *
 * Calling order: lang_init, rule building, then per message context:
 * lang_msg_init, lang_process_token for each word, lang_msg_result once,
 * lang_msg_clear before the next message, finally lang_msg_deinit; and
 * lang_deinit after every message context of the detector is gone.
 *
 * Thread-safety: a detector is only read once its rules are built, so any
 * number of message contexts on it may count words at the same time; each
 * message context belongs to one thread at a time. Rule building must end
 * before any context counts a word.
 */
#ifndef LANG_DETECT_H
#define LANG_DETECT_H

#include "lexpack.h"
#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of every lang_ operation. */
enum {
  LNG_FOUND = 1, /* the word was credited to a language */
  LNG_OK = 0,
  LNG_FAIL = -1,
  LNG_BADPAR = -2,
  LNG_WRONG_LANG = -3 /* unknown language name or code */
};

/* Language ids (0..136) and script ids (137..197). */
enum {
  LNG_GENERIC_LANG = 0,
  LNG_ENGLISH_LANG = 1,
  LNG_GERMAN_LANG = 2,
  LNG_RUSSIAN_LANG = 3,
  LNG_ABKHAZ_LANG = 4,
  LNG_AFRIKAANS_LANG = 5,
  LNG_ALBANIAN_LANG = 6,
  LNG_AMHARIC_LANG = 7,
  LNG_ARABIC_LANG = 8,
  LNG_ARMENIAN_LANG = 9,
  LNG_ASSAMESE_LANG = 10,
  LNG_AYMARA_LANG = 11,
  LNG_AZERBAIJANI_LANG = 12,
  LNG_BASHKIR_LANG = 13,
  LNG_BASQUE_LANG = 14,
  LNG_BENGALI_LANG = 15,
  LNG_BIHARI_LANG = 16,
  LNG_BRETON_LANG = 17,
  LNG_BUGIS_LANG = 18,
  LNG_BUHID_LANG = 19,
  LNG_BULGARIAN_LANG = 20,
  LNG_BURMESE_LANG = 21,
  LNG_CATALAN_LANG = 22,
  LNG_CHEROKEE_LANG = 23,
  LNG_CHINESE_LANG = 24,
  LNG_CORSICAN_LANG = 25,
  LNG_CROATIAN_LANG = 26,
  LNG_CZECH_LANG = 27,
  LNG_DANISH_LANG = 28,
  LNG_DUTCH_LANG = 29,
  LNG_EDO_LANG = 30,
  LNG_ESTONIAN_LANG = 31,
  LNG_FARSI_LANG = 32,
  LNG_FINNISH_LANG = 33,
  LNG_FRENCH_LANG = 34,
  LNG_FRISIAN_LANG = 35,
  LNG_GAELIC_LANG = 36,
  LNG_GEORGIAN_LANG = 37,
  LNG_GREEK_LANG = 38,
  LNG_GUARANI_LANG = 39,
  LNG_GUJARATI_LANG = 40,
  LNG_HAUSA_LANG = 41,
  LNG_HAWAIIAN_LANG = 42,
  LNG_HEBREW_LANG = 43,
  LNG_HINDI_LANG = 44,
  LNG_HUNGARIAN_LANG = 45,
  LNG_IBIBIO_LANG = 46,
  LNG_ICELANDIC_LANG = 47,
  LNG_INDONESIAN_LANG = 48,
  LNG_INUKTITUT_LANG = 49,
  LNG_IRISH_LANG = 50,
  LNG_ITALIAN_LANG = 51,
  LNG_JAPANESE_LANG = 52,
  LNG_JAVANESE_LANG = 53,
  LNG_KANNADA_LANG = 54,
  LNG_KANURI_LANG = 55,
  LNG_KASHMIRI_LANG = 56,
  LNG_KAZAKH_LANG = 57,
  LNG_KHMER_LANG = 58,
  LNG_KIRGHIZ_LANG = 59,
  LNG_KONKAN_LANG = 60,
  LNG_KOREAN_LANG = 61,
  LNG_KURDISH_LANG = 62,
  LNG_LAO_LANG = 63,
  LNG_LATVIAN_LANG = 64,
  LNG_LIMBU_LANG = 65,
  LNG_LITHUANIAN_LANG = 66,
  LNG_MACEDONIAN_LANG = 67,
  LNG_MALAY_LANG = 68,
  LNG_MALAYALAM_LANG = 69,
  LNG_MALTESE_LANG = 70,
  LNG_MARATHI_LANG = 71,
  LNG_MOLDAVIAN_LANG = 72,
  LNG_MON_LANG = 73,
  LNG_MONGOLIAN_LANG = 74,
  LNG_NEPALI_LANG = 75,
  LNG_NORWEGIAN_LANG = 76,
  LNG_ORIYA_LANG = 77,
  LNG_OROMO_LANG = 78,
  LNG_PASHTO_LANG = 79,
  LNG_POLISH_LANG = 80,
  LNG_PORTUGUESE_LANG = 81,
  LNG_PUNJABI_LANG = 82,
  LNG_QUECHUA_LANG = 83,
  LNG_ROMANIAN_LANG = 84,
  LNG_SAMI_LANG = 85,
  LNG_SANSKRIT_LANG = 86,
  LNG_SERBIAN_LANG = 87,
  LNG_SHONA_LANG = 88,
  LNG_SINDHI_LANG = 89,
  LNG_SLOVAK_LANG = 90,
  LNG_SLOVENIAN_LANG = 91,
  LNG_SOMALI_LANG = 92,
  LNG_SPANISH_LANG = 93,
  LNG_SWAHILI_LANG = 94,
  LNG_SWEDISH_LANG = 95,
  LNG_SYRIAC_LANG = 96,
  LNG_TAGALOG_LANG = 97,
  LNG_TAGBANWA_LANG = 98,
  LNG_TAJIK_LANG = 99,
  LNG_TAMAZIGHT_LANG = 100,
  LNG_TAMIL_LANG = 101,
  LNG_TAT_LANG = 102,
  LNG_TATAR_LANG = 103,
  LNG_TELUGU_LANG = 104,
  LNG_THAI_LANG = 105,
  LNG_TIBETAN_LANG = 106,
  LNG_TURKISH_LANG = 107,
  LNG_TURKMEN_LANG = 108,
  LNG_UIGHUR_LANG = 109,
  LNG_URDU_LANG = 110,
  LNG_UZBEK_LANG = 111,
  LNG_VIETNAMESE_LANG = 112,
  LNG_YI_LANG = 113,
  LNG_YIDDISH_LANG = 114,
  LNG_YORUBA_LANG = 115,
  LNG_AVAR_LANG = 116,
  LNG_BELARUSIAN_LANG = 117,
  LNG_BOSNIAN_LANG = 118,
  LNG_CHECHEN_LANG = 119,
  LNG_CHUVASH_LANG = 120,
  LNG_CORNISH_LANG = 121,
  LNG_CREE_LANG = 122,
  LNG_DZONGKHA_LANG = 123,
  LNG_FAROESE_LANG = 124,
  LNG_FIJIAN_LANG = 125,
  LNG_KALMYK_LANG = 126,
  LNG_KOMI_LANG = 127,
  LNG_LADINO_LANG = 128,
  LNG_LAK_LANG = 129,
  LNG_NAVAJO_LANG = 130,
  LNG_NEWARI_LANG = 131,
  LNG_PROVENCAL_LANG = 132,
  LNG_TAHITIAN_LANG = 133,
  LNG_UDMURT_LANG = 134,
  LNG_UKRAINIAN_LANG = 135,
  LNG_COPTIC_LANG = 136,
  LNG_ARABIC_X_LANG = 137,
  LNG_ARMENIAN_X_LANG = 138,
  LNG_BENGALI_X_LANG = 139,
  LNG_BOPOMOFO_X_LANG = 140,
  LNG_BUGINESE_X_LANG = 141,
  LNG_BUHID_X_LANG = 142,
  LNG_CANADABORIGLSYL_X_LANG = 143,
  LNG_CHEROKEE_X_LANG = 144,
  LNG_COPTIC_X_LANG = 145,
  LNG_CYRILLIC_X_LANG = 146,
  LNG_CYRLAT_X_LANG = 147,
  LNG_CYRLATNUM_X_LANG = 148,
  LNG_DESERET_X_LANG = 149,
  LNG_DEVANAGARI_X_LANG = 150,
  LNG_ETHIOPIC_X_LANG = 151,
  LNG_GEORGIAN_X_LANG = 152,
  LNG_GLAGOLITIC_X_LANG = 153,
  LNG_GREEK_X_LANG = 154,
  LNG_GUJARATI_X_LANG = 155,
  LNG_GURMUKHI_X_LANG = 156,
  LNG_HANGUL_X_LANG = 157,
  LNG_HANIDEOGRAPH_X_LANG = 158,
  LNG_HANUNOO_X_LANG = 159,
  LNG_HEBREW_X_LANG = 160,
  LNG_HIRAGANA_X_LANG = 161,
  LNG_KANNADA_X_LANG = 162,
  LNG_KATAKANA_X_LANG = 163,
  LNG_KHAROSHTHI_X_LANG = 164,
  LNG_KHMER_X_LANG = 165,
  LNG_LAO_X_LANG = 166,
  LNG_LATIN_X_LANG = 167,
  LNG_LATINBASIC_X_LANG = 168,
  LNG_LATINE_X_LANG = 169,
  LNG_LATINENUM_X_LANG = 170,
  LNG_LATINNUM_X_LANG = 171,
  LNG_LETTERNUM_X_LANG = 172,
  LNG_LIMBU_X_LANG = 173,
  LNG_MALAYALAM_X_LANG = 174,
  LNG_MONGOLIAN_X_LANG = 175,
  LNG_MYANMAR_X_LANG = 176,
  LNG_NEWTAILUE_X_LANG = 177,
  LNG_NKO_X_LANG = 178,
  LNG_ORIYA_X_LANG = 179,
  LNG_OSMANYA_X_LANG = 180,
  LNG_PHAGS_PA_X_LANG = 181,
  LNG_PHONETIC_X_LANG = 182,
  LNG_RADICALSSTROKE_X_LANG = 183,
  LNG_SHAVIAN_X_LANG = 184,
  LNG_SINHALA_X_LANG = 185,
  LNG_SYLOTINAGRI_X_LANG = 186,
  LNG_SYRIAC_X_LANG = 187,
  LNG_TAGALOG_X_LANG = 188,
  LNG_TAGBANWA_X_LANG = 189,
  LNG_TAILE_X_LANG = 190,
  LNG_TAMIL_X_LANG = 191,
  LNG_TELUGU_X_LANG = 192,
  LNG_THAANA_X_LANG = 193,
  LNG_THAI_X_LANG = 194,
  LNG_TIBETAN_X_LANG = 195,
  LNG_TIFINAGH_X_LANG = 196,
  LNG_YI_X_LANG = 197,
  LNG_COUNT_LANG = 137,
  LNG_START_X_LANG = 137,
  LNG_END_X_LANG = 197,
  LNG_COUNT_X_LANG = 61,
  LNG_COUNT_ALL = 198
};

/* First and last word token type counted (THELatinBasic, THETibetan). */
#define LNG_FIRST_TOKEN_TYPE 4115
#define LNG_LAST_TOKEN_TYPE 4171
/* Threshold the scoring pass gives lang_get_max_lang. */
#define LNG_DEFAULT_THRESHOLD 50

typedef struct lang_detect_ctx lang_detect_ctx;
typedef struct lang_msg_ctx lang_msg_ctx;

/* A message's result, owned by its message context. */
typedef struct lang_result {
  int *result;   /* per-rule share in percent, `len` entries */
  int len;       /* the detector's rule count */
  int certainty; /* percent of the counted words credited to a language */
  int few_words; /* supporting words: max(credited words, largest script count) */
  float langs_res[LNG_COUNT_ALL]; /* share of each id in percent */
} lang_result;

/* ---- Detector ------------------------------------------------------------ */

/* A detector with `rule_count` empty rules. `cdbpath`: directory of a lexeme
 * database (lex_storage_init_dir with its default file names), or null or
 * empty; `bloompath`: absolute directory of the language plug-ins, or null
 * or empty. A plug-in directory that is relative or too long loads nothing;
 * each plug-in file must be a regular file, not a symbolic link, owned by
 * root or the effective user and writable by neither group nor others, in
 * directories of the same kind; other files are skipped. Null for a
 * negative rule count, no memory, or a database that cannot be opened.
 * Owner: free with lang_deinit. */
QELSDK_API lang_detect_ctx *lang_init(int rule_count, const char *cdbpath, const char *bloompath);
/* Closes the database and the plug-ins and frees the detector; null is
 * accepted. REQUIRES: no message context of it is left. */
QELSDK_API void lang_deinit(lang_detect_ctx *langs);

/* ---- Message context ------------------------------------------------------ */

/* A cleared message context on `langs` (borrowed: it must outlive the
 * context); null for a null detector or no memory. Free with
 * lang_msg_deinit. */
QELSDK_API lang_msg_ctx *lang_msg_init(lang_detect_ctx *langs);
/* Zeroes every counter and the result record for the next message.
 * REQUIRES: a valid context. */
QELSDK_API void lang_msg_clear(lang_msg_ctx *msg);
/* Frees the context and its result record; null is accepted. */
QELSDK_API void lang_msg_deinit(lang_msg_ctx *msg);
/* The context's detector. */
QELSDK_API lang_detect_ctx *lang_lang_ctx(lang_msg_ctx *msg);

/* Counts one word of type `tokenTyp` (`tokenLen` bytes, not necessarily
 * terminated): the dictionary first when the detector has one, else by
 * script. LNG_FOUND when credited to a language, LNG_OK when counted for
 * its script, LNG_BADPAR for a null context, a type outside 4115..4171 or a
 * length below 1, LNG_FAIL when the database search failed; the counters
 * are untouched on both errors. */
QELSDK_API int lang_process_token(lang_msg_ctx *msg, int tokenTyp, const char *tokenVal,
                                  int tokenLen);
/* Counts one word by its script (and the plug-ins) alone; results as
 * lang_process_token without LNG_FAIL. */
QELSDK_API int lang_process_pure(lang_msg_ctx *msg, int tokenType, const char *tokenVal,
                                 int tokenLen);
/* Counts one word from its `ntw` dictionary entries: an entry of weight 100,
 * or the only entry, is weight of that language alone, others are weight
 * shared with other languages; entries of an id above 136 are skipped.
 * LNG_FOUND, or LNG_BADPAR for a null argument or `ntw` outside 1..137. */
QELSDK_API int lang_process_ovp(lang_msg_ctx *msg, const lexpkf_lang_t *tw, unsigned int ntw);

/* ---- Result ------------------------------------------------------------------ */

/* Adds the message's shares into its result record and points *res at it
 * (owned by the context, valid until it is freed). Call once between two
 * clears: a second call adds again. Always LNG_OK. */
QELSDK_API int lang_msg_result(lang_msg_ctx *msg, lang_result **res);
/* The ids of the largest and second-largest share (-1 when none): 0 when
 * `res` is null or has 4 supporting words or fewer, else 1 when the best
 * share reaches `threshold`, 2 when best and second together do, 0
 * otherwise. Both outputs REQUIRED. */
QELSDK_API int lang_get_max_lang(const lang_result *res, int threshold, int *id_max_lang,
                                 int *id_second_max_lang);

/* ---- Rules (build before the first message) ------------------------------------ */

QELSDK_API int lang_rule_count(const lang_detect_ctx *lang);
/* 0 plain, 1 negated; LNG_BADPAR for a bad rule number. */
QELSDK_API int lang_rule_sign(const lang_detect_ctx *lang, int rule);
/* Makes an empty rule negated (every id, less what is added later); a rule
 * that holds something is left as it is. 0, or LNG_BADPAR. */
QELSDK_API int lang_add_sign(lang_detect_ctx *lang_ctx, int rule);
/* Adds an id to a plain rule, removes it from a negated one. Without
 * database and plug-ins a language id 1..136 stands for its scripts. 0, or
 * LNG_FAIL for a bad rule number or an id outside 1..197. */
QELSDK_API int lang_add_idlang(lang_detect_ctx *lang, int rule, int idlang);
/* As lang_add_idlang with a language or script name or an ISO 639-2 code;
 * LNG_BADPAR for a bad rule number, LNG_WRONG_LANG for an unknown name. */
QELSDK_API int lang_add_strlang(lang_detect_ctx *lang_ctx, int rule, const char *lang);
/* The number of ids the rule names (counting repeated additions), or
 * LNG_BADPAR. */
QELSDK_API int lang_rule_len(const lang_detect_ctx *lang, int rule);
/* Writes the rule's ids in increasing order into `rule`, at most `rule_len`
 * of them. 0, or LNG_BADPAR for a bad rule number, a null array or a
 * length below 1. */
QELSDK_API int lang_rule_get(const lang_detect_ctx *lang, int irule, int *rule, int rule_len);

/* ---- Names and codes ---------------------------------------------------------------- */

/* The name of an id 0..197 ("english", "latinX"); "unknown" otherwise. A
 * constant string. */
QELSDK_API const char *lang_lang2str(int lang);
/* The ISO 639-2 code of a language 1..136 ("unknown" when it has none), the
 * name of a script 137..197, "unknown" otherwise. */
QELSDK_API const char *lang_lang2iso(int lang);
/* The language of an ISO 639-2 terminology code (lower case, exactly three
 * letters; "nno" and "nob" give norwegian); LNG_WRONG_LANG otherwise. */
QELSDK_API int lang_iso2lang(const char *name);
/* The id of a language (1..136) or script name, exact and case-sensitive;
 * LNG_FAIL for a name longer than 127 bytes, LNG_WRONG_LANG when unknown. */
QELSDK_API int lang_str2lang(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* LANG_DETECT_H */
