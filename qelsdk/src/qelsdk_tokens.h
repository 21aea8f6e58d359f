/*
 * Numeric vocabulary of the token scanner: token types, feature numbers, HTML
 * tag and attribute numbers and trust classes, with conversions between the
 * numbers and their text names.
 *
 * Every value below is stored in statistics files, lexeme databases and
 * rule data or exchanged with hosts: never renumber an existing value.
 *
 * Token types are plain int values in three disjoint ranges:
 *   258..290    lexeme codes between the message lexer and its token loop;
 *               they never reach a host callback;
 *   3000..3047  event tokens marking message structure;
 *   4097..4301  feature tokens: token type = QELSDK_FEATURE_TYPE_OFFSET +
 *               feature number (1..205).
 *
 * All functions here are pure, need no library handle and are safe for
 * concurrent use. Returned names are static strings owned by the library;
 * callers never free them.
 */
#ifndef QELSDK_TOKENS_H
#define QELSDK_TOKENS_H

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Attachment type of a message part (the content_type handed to the body
 * callbacks and the body filter). Host-visible: never renumber. */
typedef enum QELSDK_CONTENT_TYPE_ID {
  UND_ATTACH = 0,          /* no type determined */
  MESSAGE_ATTACH = 1,      /* embedded message, "message/rfc822" */
  UNK_ATTACH = 2,
  HTML_ATTACH = 3,
  RICHTEXT_ATTACH = 4,
  TEXT_PLAIN_ATTACH = 5,
  TEXT_ATTACH = 6,
  DELIVERY_ATTACH = 7,
  DISPOS_NOTIF_ATTACH = 8,
  EXTBODY_ATTACH = 9,
  JAVASCRIPT_ATTACH = 10,
  OCTET_ATTACH = 11,
  PDF_ATTACH = 12,
  RTF_ATTACH = 13,
  WORDPF_ATTACH = 14,
  MSPPOINT_ATTACH = 15,
  MSWORD_ATTACH = 16,
  MSEXCEL_ATTACH = 17,
  ZIP_ATTACH = 18,
  GZIP_ATTACH = 19,
  IMG_JPG_ATTACH = 20,
  IMG_GIF_ATTACH = 21,
  IMG_PNG_ATTACH = 22,
  IMG_TIF_ATTACH = 23,
  IMG_BMP_ATTACH = 24,
  IMG_ATTACH = 25,
  POSTCRIPT_ATTACH = 26,
  MULTIPART_ATTACH = 27,
  LAST_ATTACH = 27
} QELSDK_CONTENT_TYPE_ID;

/* Offset between a feature number and its feature token type. */
#define QELSDK_FEATURE_TYPE_OFFSET 4096
/* Longest token text, in bytes, kept as a feature. */
#define QELSDK_MAX_FEATURE_LEN 1024
/* Highest feature number. */
#define QELSDK_FEATURE_MAX 205
/* The feature number of a feature token type, usable in constant
 * expressions: QELSDK_FEATURE_OF(THERULE) is 88. Code names feature numbers
 * this way, never as bare numbers. */
#define QELSDK_FEATURE_OF(token_type) ((unsigned)(token_type) - QELSDK_FEATURE_TYPE_OFFSET)

/* Feature number 1..205; 0 means no feature. It is the feature byte of every
 * statistics key and statistics-file record. */
typedef unsigned char QELSDK_FEATURE_TYPE;

/* Lexeme codes returned by the message lexer to its token loop. */
enum {
  THEMESSAGEID = 258,
  THERECEIVED = 259,
  THEPARTID = 260,
  THEBOUNDARY = 261,
  THECHARSETID = 262,
  THEUTF8SETID = 263,
  THEBINARY = 264,
  THEURLSTART = 265,
  THEURLOGIN = 266,
  THEURLPROTO = 267,
  THEURLWWW = 268,
  THEURLIP = 269,
  THEURLSITE = 270,
  THEURLSITE_UTF8 = 271,
  THEURLPATH = 272,
  THEURLQUERY = 273,
  THEURLFRAGMENT = 274,
  THEURLEND = 275,
  THEATTACHNAME = 276,
  THEDISPOINL = 277,
  THEDISPONAME = 278,
  THEDOMAINOBF = 279,
  THEISO8859_1ID = 280,
  THEASCIISETID = 281,
  THEHTMLCHARSETID = 282,
  THEBODYEND2 = 283,
  THEXTIP = 284,
  THERFATOM = 285,
  THERFDOMAIN = 286,
  THERFIP = 287,
  THEHEADEREND = 288,
  THERFIP6 = 289,
  NOOP = 290
};

/* Event tokens: delivered to the token callbacks to mark message structure. */
enum {
  THEOF = 3000,
  THEOB = 3000,
  THEBODY = 3001,
  THEBODYEND = 3002,
  THESUBJECT = 3003,
  THESUBJEND = 3004,
  THESENDERIP = 3005,
  THERECEIVEDDATE = 3006,
  THEPREAMBLE = 3007,
  THEPREAMBLEEND = 3008,
  THEPHRASEKILL = 3009,
  THERECVFRBEG = 3010,
  THECHAR = 3011,
  THEUTF8SYM = 3012,
  THESENDERNOIP = 3013,
  THEBYIP = 3014,
  THEBYDOMAIN = 3015,
  THEVIAATOM = 3016,
  THEWITHATOM = 3017,
  THEIDATOM = 3018,
  THEFOREMAIL = 3019,
  THEFIELD = 3020,
  THEFIELDEND = 3021,
  THEBYDOMAINX = 3022,
  THERFC822START = 3023,
  THERFC822END = 3024,
  THEMSGID = 3025,
  THEXRFIP = 3026,
  THEXRFNOIP = 3027,
  THEXRFDOMAIN1 = 3028,
  THEXRFDOMAIN2 = 3029,
  THEXRFDATE = 3030,
  THEXBYIP = 3031,
  THEXBYDOMAIN = 3032,
  THEXBYDOMAINX = 3033,
  THEXFOREMAIL = 3034,
  THEXVIAATOM = 3035,
  THEXWITHATOM = 3036,
  THEXIDATOM = 3037,
  THEHXBEENTHEREEMAIL = 3038,
  THEHRFDATEX = 3039,
  THEHDATE = 3040,
  THELIMIT = 3041,
  THEDOMAINUTF8 = 3042,
  THEXRFIP6 = 3043,
  THESENDERIP6 = 3044,
  THESTATS = 3045,
  THEENVFIELD = 3046,
  THEENVFIELDEND = 3047
};

/* Feature tokens: QELSDK_FEATURE_TYPE_OFFSET + feature number. */
enum {
  THEURL = 4097,
  THEDOMAIN = 4098,
  THEMAIL = 4099,
  THEPHONE = 4100,
  THEIP = 4101,
  THESUSPECT = 4102,
  THEWORD = 4103,
  THEXWORD = 4104,
  THENoneSpNum = 4105,
  THECHARSET = 4106,
  THEMONEY = 4107,
  THENUMBER = 4108,
  THETIME = 4109,
  THEHTML = 4110,
  THELatinNum = 4111,
  THELatinENum = 4112,
  THECyrLatNum = 4113,
  THELetterNum = 4114,
  THELatinBasic = 4115,
  THELatin = 4116,
  THELatinE = 4117,
  THEArmenian = 4118,
  THEGreek = 4119,
  THECoptic = 4120,
  THECyrillic = 4121,
  THECyrLat = 4122,
  THEGeorgian = 4123,
  THEPhonetic = 4124,
  THEEthiopic = 4125,
  THENKo = 4126,
  THETifinagh = 4127,
  THEArabic = 4128,
  THEHebrew = 4129,
  THESyriac = 4130,
  THEThaana = 4131,
  THECherokee = 4132,
  THECanadAboriglSyl = 4133,
  THEDeseret = 4134,
  THEGlagolitic = 4135,
  THEShavian = 4136,
  THEOsmanya = 4137,
  THEBengali = 4138,
  THEDevanagari = 4139,
  THEGujarati = 4140,
  THEGurmukhi = 4141,
  THEKannada = 4142,
  THELimbu = 4143,
  THEMalayalam = 4144,
  THEOriya = 4145,
  THESinhala = 4146,
  THESylotiNagri = 4147,
  THETamil = 4148,
  THETelugu = 4149,
  THEBuhid = 4150,
  THEHanunoo = 4151,
  THETagalog = 4152,
  THETagbanwa = 4153,
  THEBuginese = 4154,
  THEKhmer = 4155,
  THELao = 4156,
  THEMyanmar = 4157,
  THENewTaiLue = 4158,
  THETaiLe = 4159,
  THEThai = 4160,
  THEHanIdeograph = 4161,
  THERadicalsStroke = 4162,
  THEBopomofo = 4163,
  THEHiragana = 4164,
  THEKatakana = 4165,
  THEHangul = 4166,
  THEYi = 4167,
  THEKharoshthi = 4168,
  THEMongolian = 4169,
  THEPhags_pa = 4170,
  THETibetan = 4171,
  THEAncient = 4172,
  THECurrency = 4173,
  THEMath = 4174,
  THESupSubscript = 4175,
  THELetterlikeSym = 4176,
  THENumbForm = 4177,
  THEEncldAlphanum = 4178,
  THELatinDigit = 4179,
  THEIPDOMAIN = 4180,
  THERFDOMAIN1 = 4181,
  THERFDOMAIN2 = 4182,
  THEFROMEMAIL = 4183,
  THERULE = 4184,
  THEHEADERTOEMAIL = 4185,
  THEHEADERTOUSER = 4186,
  THEFROMUSER = 4187,
  THERCPTTOUSER = 4188,
  THERCPTTOEMAIL = 4189,
  THESMTPFROMUSER = 4190,
  THESMTPFROMEMAIL = 4191,
  THEURLREL = 4192,
  THESUMMARY = 4193,
  THERROR = 4194,
  THEPHRASE = 4195,
  THEPHRASEID = 4196,
  THEIPRANGEID = 4197,
  THEOTHERID = 4198,
  THESMTPFROMDOMAIN = 4199,
  THESMTPFROMIP = 4200,
  THEHELO = 4201,
  THERAW = 4202,
  THEPSDOMAIN = 4203,
  THEHTMLCHARSET = 4204,
  THEFIELDCHARSET = 4205,
  THERFDOMAINX1 = 4206,
  THERFDOMAINX2 = 4207,
  THEXNUMBER = 4208,
  THEIPTEXT = 4209,
  THENumbersSeq = 4210,
  THEINVURL = 4211,
  THESENDEREMAIL = 4212,
  THESENDERUSER = 4213,
  THERCPTTOIP = 4214,
  THERCPTTODOMAIN = 4215,
  THEHFROMIP = 4216,
  THEHFROMDOMAIN = 4217,
  THEHTOIP = 4218,
  THEHTODOMAIN = 4219,
  THEHSENDERIP = 4220,
  THEHSENDERDOMAIN = 4221,
  THEHRSENDEREMAIL = 4222,
  THEHRSENDERUSER = 4223,
  THEHRSENDERIP = 4224,
  THEHRSENDERDOMAIN = 4225,
  THEHRFROMEMAIL = 4226,
  THEHRFROMUSER = 4227,
  THEHRFROMIP = 4228,
  THEHRFROMDOMAIN = 4229,
  THEHRTOEMAIL = 4230,
  THEHRTOUSER = 4231,
  THEHRTOIP = 4232,
  THEHRTODOMAIN = 4233,
  THEHENVFROMEMAIL = 4234,
  THEHENVFROMUSER = 4235,
  THEHENVFROMIP = 4236,
  THEHENVFROMDOMAIN = 4237,
  THEHENVSENDEREMAIL = 4238,
  THEHENVSENDERUSER = 4239,
  THEHENVSENDERIP = 4240,
  THEHENVSENDERDOMAIN = 4241,
  THEHRETPATHEMAIL = 4242,
  THEHRETPATHUSER = 4243,
  THEHRETPATHIP = 4244,
  THEHRETPATHDOMAIN = 4245,
  THEHDELVTOEMAIL = 4246,
  THEHDELVTOUSER = 4247,
  THEHDELVTOIP = 4248,
  THEHDELVTODOMAIN = 4249,
  THEHREPLYTOEMAIL = 4250,
  THEHREPLYTOUSER = 4251,
  THEHREPLYTOIP = 4252,
  THEHREPLYTODOMAIN = 4253,
  THEHLUNSUBSCREMAIL = 4254,
  THEHLUNSUBSCRUSER = 4255,
  THEHLUNSUBSCRIP = 4256,
  THEHLUNSUBSCRDOMAIN = 4257,
  THEHLUNSUBSCRURL = 4258,
  THEHLSUBSCREMAIL = 4259,
  THEHLSUBSCRURL = 4260,
  THEHLPOSTEMAIL = 4261,
  THEHLPOSTURL = 4262,
  THEHLHELPEMAIL = 4263,
  THEHLHELPURL = 4264,
  THEHLOWNEREMAIL = 4265,
  THEHLOWNERURL = 4266,
  THEHLARCHIVEURL = 4267,
  THEHMLISTEMAIL = 4268,
  THEHMLISTURL = 4269,
  THEHAPPARTOEMAIL = 4270,
  THEHENVRCPTSEMAIL = 4271,
  THEHAPPARRTOEMAIL = 4272,
  THEHENVTOEMAIL = 4273,
  THEHXORIGTOEMAIL = 4274,
  THEHXRCPTOEMAIL = 4275,
  THEHXREALTOEMAIL = 4276,
  THEHERRORSTOEMAIL = 4277,
  THEHXLOOPEMAIL = 4278,
  THEORIGIP = 4279,
  THEXSENDERIP = 4280,
  THEHLID = 4281,
  THEXSENDEREMAIL = 4282,
  THEXSENDERUSER = 4283,
  THEHXSENDERIP = 4284,
  THEHXSENDERDOMAIN = 4285,
  THEDOMAINSEQ = 4286,
  THEIPDOMAINSEQ = 4287,
  THEIP6DOMAIN = 4288,
  THEIP6 = 4289,
  THECOLUMN = 4290,
  THEBODYCVSDATE = 4291,
  THEDOMAINTEXT = 4292,
  THEANCHORURL = 4293,
  THEANCHORDOMAIN = 4294,
  THEANCHORIPDOMAIN = 4295,
  THEANCHORMAIL = 4296,
  THEANCHORIPTEXT = 4297,
  THEANCHORDOMAINTEXT = 4298,
  THEENVELOPEINVALIDEMAIL = 4299,
  THEHEADERINVALIDEMAIL = 4300,
  THEINVFROMEMAIL = 4301,
  THELATEST = 4301
};

/* HTML elements recognised by the HTML scanner; elements in alphabetical
 * order from 1 to 101. */
typedef enum {
  QELSDK_TAG_NOTAG = -1,
  QELSDK_TAG_COMMENT = 0,
  QELSDK_TAG_A = 1,
  QELSDK_TAG_ABBR = 2,
  QELSDK_TAG_ACRONYM = 3,
  QELSDK_TAG_ADDRESS = 4,
  QELSDK_TAG_APPLET = 5,
  QELSDK_TAG_AREA = 6,
  QELSDK_TAG_B = 7,
  QELSDK_TAG_BASE = 8,
  QELSDK_TAG_BASEFONT = 9,
  QELSDK_TAG_BDO = 10,
  QELSDK_TAG_BGSOUND = 11,
  QELSDK_TAG_BIG = 12,
  QELSDK_TAG_BLINK = 13,
  QELSDK_TAG_BLOCKQUOTE = 14,
  QELSDK_TAG_BODY = 15,
  QELSDK_TAG_BR = 16,
  QELSDK_TAG_BUTTON = 17,
  QELSDK_TAG_CANVAS = 18,
  QELSDK_TAG_CAPTION = 19,
  QELSDK_TAG_CENTER = 20,
  QELSDK_TAG_CITE = 21,
  QELSDK_TAG_CODE = 22,
  QELSDK_TAG_COL = 23,
  QELSDK_TAG_COLGROUP = 24,
  QELSDK_TAG_DD = 25,
  QELSDK_TAG_DEL = 26,
  QELSDK_TAG_DFN = 27,
  QELSDK_TAG_DIR = 28,
  QELSDK_TAG_DIV = 29,
  QELSDK_TAG_DL = 30,
  QELSDK_TAG_DT = 31,
  QELSDK_TAG_EM = 32,
  QELSDK_TAG_EMBED = 33,
  QELSDK_TAG_FIELDSET = 34,
  QELSDK_TAG_FONT = 35,
  QELSDK_TAG_FORM = 36,
  QELSDK_TAG_FRAME = 37,
  QELSDK_TAG_FRAMESET = 38,
  QELSDK_TAG_H = 39,
  QELSDK_TAG_HEAD = 40,
  QELSDK_TAG_HR = 41,
  QELSDK_TAG_HTML = 42,
  QELSDK_TAG_I = 43,
  QELSDK_TAG_IFRAME = 44,
  QELSDK_TAG_IMAGE = 45,
  QELSDK_TAG_IMG = 46,
  QELSDK_TAG_INPUT = 47,
  QELSDK_TAG_INS = 48,
  QELSDK_TAG_ISINDEX = 49,
  QELSDK_TAG_KBD = 50,
  QELSDK_TAG_KEYGEN = 51,
  QELSDK_TAG_LABEL = 52,
  QELSDK_TAG_LEGEND = 53,
  QELSDK_TAG_LI = 54,
  QELSDK_TAG_LINK = 55,
  QELSDK_TAG_LISTING = 56,
  QELSDK_TAG_MAP = 57,
  QELSDK_TAG_MARQUEE = 58,
  QELSDK_TAG_MENU = 59,
  QELSDK_TAG_META = 60,
  QELSDK_TAG_MULTICOL = 61,
  QELSDK_TAG_NOBR = 62,
  QELSDK_TAG_NOEMBED = 63,
  QELSDK_TAG_NOFRAMES = 64,
  QELSDK_TAG_NOSCRIPT = 65,
  QELSDK_TAG_OBJECT = 66,
  QELSDK_TAG_OL = 67,
  QELSDK_TAG_OPTGROUP = 68,
  QELSDK_TAG_OPTION = 69,
  QELSDK_TAG_P = 70,
  QELSDK_TAG_PARAM = 71,
  QELSDK_TAG_PLAINTEXT = 72,
  QELSDK_TAG_PRE = 73,
  QELSDK_TAG_Q = 74,
  QELSDK_TAG_S = 75,
  QELSDK_TAG_SAMP = 76,
  QELSDK_TAG_SCRIPT = 77,
  QELSDK_TAG_SELECT = 78,
  QELSDK_TAG_SMALL = 79,
  QELSDK_TAG_SPACER = 80,
  QELSDK_TAG_SPAN = 81,
  QELSDK_TAG_STRIKE = 82,
  QELSDK_TAG_STRONG = 83,
  QELSDK_TAG_STYLE = 84,
  QELSDK_TAG_SUB = 85,
  QELSDK_TAG_SUP = 86,
  QELSDK_TAG_TABLE = 87,
  QELSDK_TAG_TBODY = 88,
  QELSDK_TAG_TD = 89,
  QELSDK_TAG_TEXTAREA = 90,
  QELSDK_TAG_TFOOT = 91,
  QELSDK_TAG_TH = 92,
  QELSDK_TAG_THEAD = 93,
  QELSDK_TAG_TITLE = 94,
  QELSDK_TAG_TR = 95,
  QELSDK_TAG_TT = 96,
  QELSDK_TAG_U = 97,
  QELSDK_TAG_UL = 98,
  QELSDK_TAG_VAR = 99,
  QELSDK_TAG_WBR = 100,
  QELSDK_TAG_XMP = 101,
  QELSDK_TAG_OTHER = 102
} QELSDK_TAG;

/* HTML attributes distinguished by the HTML scanner; numbers follow on from
 * the tag numbers. */
typedef enum {
  QELSDK_TAG_ATTR_INV = 103,
  QELSDK_TAG_ATTR_ACTION = 104,
  QELSDK_TAG_ATTR_ALT = 105,
  QELSDK_TAG_ATTR_ARCHIVE = 106,
  QELSDK_TAG_ATTR_BACKGROUND = 107,
  QELSDK_TAG_ATTR_CITE = 108,
  QELSDK_TAG_ATTR_CLASSID = 109,
  QELSDK_TAG_ATTR_CODEBASE = 110,
  QELSDK_TAG_ATTR_CONTENT = 111,
  QELSDK_TAG_ATTR_DATA = 112,
  QELSDK_TAG_ATTR_HREF = 113,
  QELSDK_TAG_ATTR_HTTPEQ = 114,
  QELSDK_TAG_ATTR_LONGDESC = 115,
  QELSDK_TAG_ATTR_PROFILE = 116,
  QELSDK_TAG_ATTR_SRC = 117,
  QELSDK_TAG_ATTR_USEMAP = 118,
  QELSDK_TAG_ATTR_OTHER = 119
} QELSDK_TAG_ATTR;

/* Trust values of QELSDK_MSG_TRUST_CLASS.trust. */
enum {
  MSG_UNK = 0,
  MSG_HAM = 1,
  MSG_SPAM = 2,
  MSG_SKIP = 3,
  MSG_SKIPTOKEN = 4,
  MSG_BREAK = 5,
  MSG_INV = 6,
  MSG_RULEID = 7,
  MSG_BOUNCE = 8,
  MSG_HIT = 255
};

/* The four-byte record that travels with every token; a callback may fill it.
 * Also the four data bytes of a lexeme or phrase database entry. */
typedef struct QELSDK_MSG_TRUST_CLASS {
  unsigned char trust;
  unsigned char classId;
  unsigned char probability;
  unsigned char reserved;
} QELSDK_MSG_TRUST_CLASS;

/* Name of a feature ("URL", "RAW", ...), or NULL for 0 and 206..255. */
QELSDK_API const char *qelsdk_feature_to_string(QELSDK_FEATURE_TYPE feature);

/* Feature whose name equals str exactly (case-sensitive), or 0.
 * REQUIRES: str is a NUL-terminated string; NULL gives 0. */
QELSDK_API QELSDK_FEATURE_TYPE qelsdk_string_to_feature(const char *str);

/* Name of a tag for -1..102 ("NOTAG", "COMMENT", "A", ...), else NULL. */
QELSDK_API const char *qelsdk_tag_to_string(QELSDK_TAG tag);

/* Tag whose name equals str; "NOTAG", unknown texts and NULL give
 * QELSDK_TAG_NOTAG. */
QELSDK_API QELSDK_TAG qelsdk_string_to_tag(const char *str);

/* Name of an attribute for 103..119, else NULL. */
QELSDK_API const char *qelsdk_html_token_to_string(QELSDK_TAG_ATTR token);

/* Attribute whose name equals str; "INV", unknown texts and NULL give
 * QELSDK_TAG_ATTR_INV. */
QELSDK_API QELSDK_TAG_ATTR qelsdk_string_to_html_token(const char *str);

/* Writes "NAME,CC,PP,RR" (trust name, then classId, probability and reserved
 * as two or more upper-case hex digits) into trust_class_string, truncated and
 * NUL-terminated within trust_class_string_length bytes. A trust value without
 * a name is written as two hex digits ("06"). Truncation is not reported.
 * Returns 0, or -1 for a NULL argument, a length below 1 or a failed print. */
QELSDK_API int qelsdk_trust_class_to_string(const QELSDK_MSG_TRUST_CLASS *trust_class,
                                            char *trust_class_string,
                                            int trust_class_string_length);

/* Parses "NAME,%x,%x,%x" into *trust_class. NAME is a trust name, else a run
 * of hex digits (low 8 bits taken), else MSG_INV; the three numbers keep
 * their low 8 bits; text after the third number is ignored.
 * Returns 0, or -1 (trust_class unchanged) for a NULL argument, a text without
 * a comma, an empty name or one of 2048 or more characters, or fewer than
 * three numbers. */
QELSDK_API int qelsdk_string_to_trust_class(const char *str, QELSDK_MSG_TRUST_CLASS *trust_class);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_TOKENS_H */
