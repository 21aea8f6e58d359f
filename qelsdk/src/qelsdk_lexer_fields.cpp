/*
 * Field and body conditions of the message lexer: which start condition
 * scans a header field, an envelope field or a body, the switch of address
 * fields to their UTF-8 twins, the display-name phrase inside address
 * fields, and the part reset at the start of every header.
 */
#include <string.h>

#include "qelsdk_base_internal.h"
#include "qelsdk_base.h"
#include "qelsdk_lexer_internal.h"
#include "qelsdk_received_internal.h"
#include "qelsdk_tokens.h"

namespace {

struct FieldCondition {
  int sc8;   // condition of the field (8-bit text)
  int scu;   // its UTF-8 twin, or -1
  int phrase;  // the field's display name is scanned as a phrase
};

// Start condition by field id (QELSDK_FIELD_UNK .. QELSDK_FIELD_XSENDER).
constexpr FieldCondition kFieldConditions[] = {
    {QELSDK_SC_SKIPFIELD, -1, 0},                 // 0 UNK
    {QELSDK_SC_FIELD, QELSDK_SC_UFIELD, 0},       // 1 SUBJ
    {QELSDK_SC_FROM, QELSDK_SC_UFROM, 1},         // 2 FROM
    {QELSDK_SC_TO, QELSDK_SC_UTO, 1},             // 3 TO
    {QELSDK_SC_RECV, -1, 0},                      // 4 RECV
    {QELSDK_SC_DISPOSITION, -1, 0},               // 5 CONTDISPOS
    {QELSDK_SC_SENDER, QELSDK_SC_USENDER, 1},     // 6 SENDER
    {QELSDK_SC_RSENDER, QELSDK_SC_URSENDER, 1},   // 7 RSENDER
    {QELSDK_SC_RFROM, QELSDK_SC_URFROM, 1},       // 8 RFROM
    {QELSDK_SC_RTO, QELSDK_SC_URTO, 1},           // 9 RTO
    {QELSDK_SC_ENVFROM, QELSDK_SC_UENVFROM, 1},   // 10 ENVFROM
    {QELSDK_SC_ENVFROM, -1, 0},                   // 11 XENVFROM
    {QELSDK_SC_ENVSENDER, -1, 0},                 // 12 ENVSENDER
    {QELSDK_SC_RETPATH, -1, 0},                   // 13 RETPATH
    {QELSDK_SC_DELVTO, -1, 0},                    // 14 DELVTO
    {QELSDK_SC_REPLYTO, QELSDK_SC_UREPLYTO, 1},   // 15 REPLYTO
    {QELSDK_SC_LUNSUBSCR, -1, 0},                 // 16 LUNSUBSCR
    {QELSDK_SC_LSUBSCR, -1, 0},                   // 17 LSUBSCR
    {QELSDK_SC_LID, -1, 0},                       // 18 LID
    {QELSDK_SC_LPOST, -1, 0},                     // 19 LPOST
    {QELSDK_SC_LHELP, -1, 0},                     // 20 LHELP
    {QELSDK_SC_LARCHIVE, -1, 0},                  // 21 LARCHIVE
    {QELSDK_SC_LOWNER, -1, 0},                    // 22 LOWNER
    {QELSDK_SC_XORIGTIP, -1, 0},                  // 23 XORIGTIP
    {QELSDK_SC_MSGID, -1, 0},                     // 24 MSGID
    {QELSDK_SC_XLOOP, -1, 0},                     // 25 XLOOP
    {QELSDK_SC_XSENDERIP, -1, 0},                 // 26 XSENDERIP
    {QELSDK_SC_RECV, -1, 0},                      // 27 XRECV
    {QELSDK_SC_MLIST, -1, 0},                     // 28 MAILINGLIST
    {QELSDK_SC_MLIST, -1, 0},                     // 29 XMAILINGLIST
    {QELSDK_SC_APPARTO, -1, 0},                   // 30 APPARTO
    {QELSDK_SC_APPARTO, -1, 0},                   // 31 XAPPARTO
    {QELSDK_SC_ENVRCPTS, -1, 0},                  // 32 ENVRCPTS
    {QELSDK_SC_APPARRTO, -1, 0},                  // 33 APPARRTO
    {QELSDK_SC_ENVTO, -1, 0},                     // 34 ENVTO
    {QELSDK_SC_ENVTO, -1, 0},                     // 35 XENVTO
    {QELSDK_SC_DELVTO, -1, 0},                    // 36 XDELVTO
    {QELSDK_SC_XORIGTO, -1, 0},                   // 37 XORIGTO
    {QELSDK_SC_XRCPTTO, -1, 0},                   // 38 XRCPTTO
    {QELSDK_SC_XREALTO, -1, 0},                   // 39 XREALTO
    {QELSDK_SC_ERRORSTO, -1, 0},                  // 40 ERRORSTO
    {QELSDK_SC_XBEENTHERE, -1, 0},                // 41 XBEENTHERE
    {QELSDK_SC_CNTYPE, -1, 0},                    // 42 CNT
    {QELSDK_SC_CONTENC, -1, 0},                   // 43 CONTENC
    {QELSDK_SC_DATE, -1, 0},                      // 44 DATE
    {QELSDK_SC_XSENDER, QELSDK_SC_UXSENDER, 1},   // 45 XSENDER
};
constexpr int kFieldCount = static_cast<int>(sizeof kFieldConditions / sizeof kFieldConditions[0]);
static_assert(kFieldCount == QELSDK_FIELD_XSENDER + 1, "one condition per field id");

// The field's entry when it has a phrase, else null.
const FieldCondition *phrase_field(const qel_scanner *s) {
  const int f = s->act_msg_field;
  if (f < 0 || f >= kFieldCount || !kFieldConditions[f].phrase) return nullptr;
  return &kFieldConditions[f];
}

}  // namespace

extern "C" {

int set_act_field(int field, qel_scanner *s) {
  s->lexbuf.rare &= ~QELSDK_LB_UMODE;
  if (field < 0 || field >= kFieldCount) {
    QELSDK_WARN(__FILE__, __func__, __LINE__, "Attempt to scan unsupported field %d", field);
    s->act_msg_field = QELSDK_FIELD_NULL;
    return 0;
  }
  s->act_msg_field = field;
  int sc = kFieldConditions[field].sc8;
  switch (field) {
    case QELSDK_FIELD_SUBJ:
      s->use_extra_scanner = 1;
      break;
    case QELSDK_FIELD_RECV:
    case QELSDK_FIELD_XRECV:
      if (s->parse_recv == 0) {
        sc = QELSDK_SC_SKIPFIELD;
      } else {
        received_reset(s);
      }
      break;
    case QELSDK_FIELD_CNT:
      set_att_type(s, UNK_ATTACH, nullptr);
      break;
    default:
      break;
  }
  qelsdk_lexer_set_condition(s, sc);
  return 1;
}

int set_act_envfield(int envfield, qel_scanner *s) {
  int sc;
  switch (envfield) {
    case QELSDK_ENVFIELD_UNK:
      sc = QELSDK_SC_ENV_REST;
      break;
    case QELSDK_ENVFIELD_MAILFROM:
      sc = QELSDK_SC_ENV_MAILFROM;
      break;
    case QELSDK_ENVFIELD_RCPTTO:
      sc = QELSDK_SC_ENV_RCPTTO;
      break;
    default:
      QELSDK_WARN(__FILE__, __func__, __LINE__, "Attempt to scan unsupported envfield %d",
                  envfield);
      return 0;
  }
  s->act_msg_field = envfield;
  s->act_msg_envfield = envfield;
  qelsdk_lexer_set_condition(s, sc);
  return 1;
}

// Called by the decoder when an encoded word of the current field declares
// UTF-8: the rest of the field is scanned by the field's UTF-8 twin. The
// decoder calls it while it fills the lexer's buffer; when the lexer holds
// the start of a lexeme then, that lexeme is finished in the condition it
// began in (the automaton cannot continue it in another one) and the switch
// applies from the next lexeme on, which keeps the tokens independent of
// where the message was cut.
void scanner_set_field_umode(qel_scanner *s) {
  if (s == nullptr || s->yyscanner == nullptr) return;
  if (s->lexbuf.in_refill) {
    s->lexbuf.rare |= QELSDK_LB_UMODE;
    return;
  }
  scanner_apply_field_umode(s);
}

void scanner_apply_field_umode(qel_scanner *s) {
  s->lexbuf.rare &= ~QELSDK_LB_UMODE;
  const int f = s->act_msg_field;
  if (f < 0 || f >= kFieldCount) return;
  const FieldCondition &fc = kFieldConditions[f];
  if (fc.scu < 0) return;
  const int cur = qelsdk_lexer_condition(s);
  if (cur == fc.sc8) {
    qelsdk_lexer_set_condition(s, fc.scu);
  } else if (cur == QELSDK_SC_PHRASE && fc.phrase) {
    qelsdk_lexer_set_condition(s, QELSDK_SC_UPHRASE);
  }
}

void scanner_process_field_phrase(qel_scanner *s) {
  const FieldCondition *fc = phrase_field(s);
  if (fc == nullptr) return;
  const int cur = qelsdk_lexer_condition(s);
  if (cur != QELSDK_SC_PHRASE && cur != QELSDK_SC_UPHRASE) return;
  const int leng = qelsdk_lexer_leng(s);
  s->field_phrase_len -= leng;
  if (s->field_phrase_len < 0) {
    // The lexeme ran past the phrase; it must not have swallowed the "<"
    // that opens the address.
    const char *text = qelsdk_lexer_text(s);
    for (int i = leng + s->field_phrase_len; i < leng; ++i) {
      if (i >= 0 && text[i] == '<') qelsdk_assert_log(__FILE__, __func__, __LINE__, "yytext[i] != '<'");
    }
  }
  if (s->field_phrase_len <= 0)
    qelsdk_lexer_set_condition(s, cur == QELSDK_SC_UPHRASE ? fc->scu : fc->sc8);
}

int scanner_start_field_phrase(qel_scanner *s, int len) {
  const FieldCondition *fc = phrase_field(s);
  if (fc == nullptr || len <= 0) return 0;
  const int cur = qelsdk_lexer_condition(s);
  if (cur == fc->sc8) {
    qelsdk_lexer_set_condition(s, QELSDK_SC_PHRASE);
  } else if (cur == fc->scu) {
    qelsdk_lexer_set_condition(s, QELSDK_SC_UPHRASE);
  } else {
    return 0;
  }
  s->field_phrase_len = len;
  return 1;
}

int start_body(qel_scanner *s) {
  const char *cs = qelsdk_decode_get_charset(&s->decoder);
  if (s->filter_part > 1 || (s->skip_ordinary == 0 && cs != nullptr && cs[0] != '\0')) {
    qelsdk_lexer_set_condition(s, QELSDK_SC_UBODY);
    s->act_msg_part = UBODY_INACT;
  } else {
    qelsdk_lexer_set_condition(s, QELSDK_SC_BODY);
    s->act_msg_part = BODY_INACT;
  }
  s->use_extra_scanner = 1;
  return 0;
}

void common_start_init(qel_scanner *s) {
  if (s->act_msg_part != FIELD_INACT) {
    s->attach_type = UND_ATTACH;
    s->skip_part = SKIPART_NONE;
    s->filter_part = 0;
    s->dispose_inline = 0;
    s->scanned_decode = 0;
    s->boundlen = 0;
    s->charset[0] = '\0';
    s->dispose_filename[0] = '\0';
    s->attach_mime[0] = '\0';
    s->attach_name[0] = '\0';
    s->boundary[0] = '\0';
  }
  s->act_msg_part = HEADER_INACT;
  s->use_extra_scanner = 0;
}

void start_header(qel_scanner *s) {
  qelsdk_lexer_set_condition(s, QELSDK_SC_HEADER);
  common_start_init(s);
}

void start_envlp(qel_scanner *s) {
  qelsdk_lexer_set_condition(s, QELSDK_SC_ENVELOPE);
  common_start_init(s);
}

void clean_FIELDWS(char *text, int *len) {
  if (text == nullptr || len == nullptr) return;
  int w = 0;
  for (int r = 0; r < *len; ++r) {
    if (text[r] == '\n') continue;
    if (text[r] == '\r' && r + 1 < *len && text[r + 1] == '\n') continue;
    text[w++] = text[r];
  }
  *len = w;
}

}  // extern "C"
