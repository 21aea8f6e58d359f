// The obfuscation scanner: its pool, the per-message life cycle, chunk
// staging and the scanning loop that turns automaton matches into tokens.
//
// Rules of the automaton (qelsdk_obf_lexer.l), by number; "skip" rules
// consume text that must not be mistaken for a disguised name or number:
//   1-6    skip: numbers, hex numbers, dotted numbers, versions, addresses;
//          3 is a phone candidate (seven or more single digits joined by dots)
//   7      skip: a URL with a plain host name
//   8      e-mail with capital AT and DOT (domain kind 8)
//   9      skip: a plain domain name
//   10,17  letters spread out with spaces before a spaced com/ru/net (kind 5)
//   11     skip: a sentence end followed by a capitalised word
//   12     name with capital DOT (kind 8)
//   13     dot written out as a word or between symbols (kind 1)
//   14-16  www with spaced (2), spaced-dot (3) or symbol (4) separators
//   18     URL with a spaced host (kind 6)
//   19-25, 27-29, 31, 32  skip: ordinary phone numbers, arithmetic, dates,
//          times, mail-header dates, hex runs, over-long phone-like runs
//   26, 30 phone candidates (spread-out digits; look-alike letters and
//          unusual separators)
//   33     skip: words; 34 skip: any other byte
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qelsdk_base.h"
#include "qelsdk_copy_internal.h"
#include "qelsdk_obf_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_stat_msg.h"
#include "qelsdk_stat_msg_internal.h"
#include "qelsdk_tokens.h"

namespace {

constexpr const char kSrc[] = "qelsdk_obf.cpp";
constexpr unsigned kFeatureMask = 0xFFu;

// Domain kind of each candidate rule (0: not a domain rule).
int DomainKind(int rule) {
  switch (rule) {
    case OBF_RULE_WORD_DOT: return 1;
    case OBF_RULE_WWW_SPACED: return 2;
    case OBF_RULE_WWW_DOTS: return 3;
    case OBF_RULE_WWW_SYMBOLS: return 4;
    case OBF_RULE_SPACED_TLD:
    case OBF_RULE_SPACED_LETTERS: return 5;
    case OBF_RULE_URL: return 6;
    case OBF_RULE_EMAIL:
    case OBF_RULE_CAPS_DOT: return 8;
    default: return 0;
  }
}

bool PhoneRule(int rule) {
  return rule == OBF_RULE_PHONE_DOTS || rule == OBF_RULE_PHONE_SPACED || rule == OBF_RULE_PHONE;
}

void ResetLexer(qel_obf_scanner *s) {
  s->lx.tok = 0;
  s->lx.cur = 0;
  s->lx.lim = 0;
  s->lx.suspended = 0;
  s->utf8_buf[0] = 0;
  s->utf8_buf[1] = 0;
}

// The next token, or THEOF when the available input is used up. Skipped
// matches and rejected candidates are consumed here.
int NextToken(qel_obf_scanner *s) {
  s->skiptoken = 0;
  for (;;) {
    int start = 0;
    int len = 0;
    const int rule = obf_lex_next_token(s, &start, &len);
    if (rule == OBF_RULE_EOF) {
      if (!s->lx.suspended && !s->lx.pending) {
        // End of the stream: the automaton starts afresh, and a restart
        // re-arms suspension for the next stream.
        ResetLexer(s);
        if (s->restart_scanner) {
          s->restart_scanner = 0;
          s->lx.pending = 1;
        }
      }
      return THEOF;
    }
    const int kind = DomainKind(rule);
    if (kind == 0 && !PhoneRule(rule)) continue;
    s->orig_text = s->utf8_buf + start;
    s->orig_len = len;
    std::memset(&s->extra_info_storage, 0, sizeof(s->extra_info_storage));
    s->extra_info = &s->extra_info_storage;
    if (kind != 0) {
      s->obf_type = kind;
      const int rc = obf_decode_domain(s, rule == OBF_RULE_EMAIL);
      if (rc == 0) {
        s->lex = THEDOMAINTEXT;
        return s->lex;
      }
      if (rc > 0) {
        int tl = s->len;
        if (obf_reject_token(s, s->deobf_token, &tl, THEDOMAINTEXT) != 0) {
          QELSDK_WARN(kSrc, "obfuscation_next_token", __LINE__,
                      "WARNING: can not reject token %.*s", len, s->orig_text);
        }
      }
      s->extra_info = nullptr;
      continue;
    }
    if (deobfuscate_phone(s) == 0) {
      // A shortened match gives its tail back to the input.
      if (s->orig_len < len) s->lx.cur = start + s->orig_len;
      s->lex = THEPHONE;
      return s->lex;
    }
    s->extra_info = nullptr;
  }
}

// Delivers every token the available input yields. 0, or 1 after a failed
// callback or feature-table insertion (logged).
int ScanChunk(qel_obf_scanner *s) {
  qel_obf_pool *pool = s->obf;
  while (!s->msg_trust_break) {
    const int lex = NextToken(s);
    if (lex == THEOF) return 0;
    QELSDK_MSG_TRUST_CLASS trust;
    std::memset(&trust, 0, sizeof(trust));
    if (pool->token_callback != nullptr &&
        pool->token_callback(s->qelsdk_scaninfo, s->ucontext, lex, s->token, s->len, &trust) !=
            0) {
      QELSDK_ERROR(kSrc, "obf_scan_chunk", __LINE__, errno, 0,
                   "Error in token callback from obf scanner");
      return 1;
    }
    if (pool->token_callback_ext != nullptr &&
        pool->token_callback_ext(s->qelsdk_scaninfo, s, s->ucontext, lex, s->token, s->len,
                                 s->orig_text, s->orig_len, s->extra_info, &trust) != 0) {
      QELSDK_ERROR(kSrc, "obf_scan_chunk", __LINE__, errno, 0,
                   "Error in extended token callback from obf scanner");
      return 1;
    }
    if (trust.trust == MSG_BREAK) s->msg_trust_break = 1;
    if (trust.trust == MSG_SKIP || trust.trust == MSG_SKIPTOKEN) s->skiptoken = 1;
    if (s->qelsdk_scaninfo != nullptr) {
      // Token skipping of the message scanner itself is left alone: the
      // obfuscation scanner keeps its own skip flag.
      qelsdk_process_trust_class(s->qelsdk_scaninfo, &trust, 0);
      if (!s->skiptoken && lex > QELSDK_FEATURE_TYPE_OFFSET) {
        const int rc = qelsdk_scanner_add_token(s->qelsdk_scaninfo, s->token, s->len,
                                                static_cast<unsigned>(lex) & kFeatureMask);
        if (rc != QELSDK_OK && rc != QELSDK_PASS) {
          QELSDK_ERROR(kSrc, "obf_scan_chunk", __LINE__, errno, 0,
                       "Error in obf_scan_chunk: can not save token to qelsdk scanner table!");
          return 1;
        }
      }
    }
  }
  return 0;
}

// Chunks are staged in the window itself, just past its bytes, when the
// staged bytes and the newline that ends a stream fit there: a scan then
// reads them in place instead of copying them in. Otherwise (an unfinished
// match close to a window long) they wait in temp_buf and are copied in as
// any other input. Called whenever nothing is staged.
void ArmStaging(qel_obf_scanner *s) {
  s->stage = s->lx.lim + OBF_STAGE_LIMIT + 1 <= OBF_WINDOW_SIZE ? s->utf8_buf + s->lx.lim
                                                                 : s->temp_buf;
}

// Scans the staged bytes; staging starts afresh afterwards.
int ScanStaged(qel_obf_scanner *s) {
  if (s->stage == s->temp_buf) {
    s->inpos = s->temp_buf;
    s->inrest = s->temp_len;
  } else {
    // The staged bytes become the window's last ones, as a refill would
    // have added them, and the window ends in its NUL bytes again.
    s->lx.lim += s->temp_len;
    s->utf8_buf[s->lx.lim] = 0;
    s->utf8_buf[s->lx.lim + 1] = 0;
    s->inrest = 0;
  }
  s->temp_len = 0;
  const int rc = ScanChunk(s);
  s->inrest = 0;
  ArmStaging(s);
  return rc;
}

// Ends the current text stream: the pending match is completed over the
// staged bytes and one appended newline (rules that need a byte after their
// match then complete on the last word).
int EndStream(qel_obf_scanner *s) {
  if (s->msg_terminated) return 0;
  s->lx.pending = 0;
  s->msg_terminated = 1;
  if (s->msg_trust_break) return 0;
  s->stage[s->temp_len++] = '\n';
  return ScanStaged(s);
}

// Every case of obf_process_chunk but a chunk staged whole.
[[gnu::noinline]] int ProcessChunkSlow(qel_obf_scanner *s, const char *chunk, int len);

}  // namespace

extern "C" {

qel_obf_pool *obf_init(int max_scanners) {
  if (max_scanners <= 0) return nullptr;
  auto *pool = static_cast<qel_obf_pool *>(std::calloc(1, sizeof(qel_obf_pool)));
  if (pool == nullptr) return nullptr;
  pool->scanners = static_cast<qel_obf_scanner *>(
      std::calloc(static_cast<size_t>(max_scanners), sizeof(qel_obf_scanner)));
  if (pool->scanners == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, 0, "obf_scanners_init() returned error");
    std::free(pool);
    return nullptr;
  }
  pool->scanners_count = max_scanners;
  for (int i = 0; i < max_scanners; ++i) {
    qel_obf_scanner *s = &pool->scanners[i];
    s->obf = pool;
    s->lx.pending = 1;
    ArmStaging(s);
    s->prev = i > 0 ? &pool->scanners[i - 1] : nullptr;
    s->next = i + 1 < max_scanners ? &pool->scanners[i + 1] : nullptr;
  }
  pool->scanners_head = &pool->scanners[0];
  pool->scanners_tail = &pool->scanners[max_scanners - 1];
  return pool;
}

int obf_close(qel_obf_pool *pool) {
  if (pool == nullptr) return 0;
  std::free(pool->scanners);
  std::free(pool);
  return 0;
}

void obf_set_token_callback(qel_obf_pool *pool, QELSDK_TOKEN_CALLBACK cb) {
  if (pool != nullptr) pool->token_callback = cb;
}

void obf_set_token_callback_ext(qel_obf_pool *pool, QELSDK_TOKEN_CALLBACK_EXT cb) {
  if (pool != nullptr) pool->token_callback_ext = cb;
}

int obf_set_truncate_domains(qel_obf_pool *pool, int flag) {
  if (pool == nullptr) return 1;
  pool->truncate_domains = flag;
  return 0;
}

qel_obf_scanner *obf_lock_scanner(qel_obf_pool *pool) {
  if (pool == nullptr || pool->scanners_head == nullptr) return nullptr;
  qel_obf_scanner *s = pool->scanners_head;
  pool->scanners_head = s->next;
  if (pool->scanners_head != nullptr) {
    pool->scanners_head->prev = nullptr;
  } else {
    pool->scanners_tail = nullptr;
  }
  s->next = nullptr;
  s->prev = nullptr;
  return s;
}

void obf_unlock_scanner(qel_obf_scanner *s) {
  if (s == nullptr || s->obf == nullptr) return;
  qel_obf_pool *pool = s->obf;
  s->next = nullptr;
  s->prev = pool->scanners_tail;
  if (pool->scanners_tail != nullptr) {
    pool->scanners_tail->next = s;
  } else {
    pool->scanners_head = s;
  }
  pool->scanners_tail = s;
}

int obf_start_process_message(qel_obf_scanner *s, void *ucontext, QELSDK_SCANNER scaninfo) {
  if (s == nullptr) return QELSDK_INVPARAM;
  s->ucontext = ucontext;
  s->qelsdk_scaninfo = scaninfo;
  s->extra_info = nullptr;
  s->restart_scanner = 0;
  s->inrest = 0;
  s->inpos = s->temp_buf;
  s->temp_len = 0;
  s->token = nullptr;
  s->len = 0;
  s->lex = 0;
  s->orig_text = nullptr;
  s->orig_len = 0;
  s->skiptoken = 0;
  s->msg_trust_break = 0;
  s->msg_terminated = 0;
  s->obf_type = 0;
  std::memset(s->utf8_buf, 0, sizeof(s->utf8_buf));
  ResetLexer(s);
  s->lx.pending = 1;
  ArmStaging(s);
  return 0;
}

int obf_process_chunk(qel_obf_scanner *s, const char *chunk, int len) {
  // Most chunks are single words that only join the staged bytes: that
  // path stays free of the scanning code's register saves.
  if (s != nullptr && chunk != nullptr && len > 0 && !s->msg_terminated && !s->msg_trust_break &&
      len <= OBF_STAGE_LIMIT - s->temp_len) [[likely]] {
    qelsdk_copy_short(s->stage + s->temp_len, chunk, static_cast<size_t>(len));
    s->temp_len += len;
    return 0;
  }
  return ProcessChunkSlow(s, chunk, len);
}

}  // extern "C"

namespace {

int ProcessChunkSlow(qel_obf_scanner *s, const char *chunk, int len) {
  if (s == nullptr || len < 0) return QELSDK_INVPARAM;
  if (chunk == nullptr || len == 0) return EndStream(s);
  if (s->msg_terminated) return QELSDK_WRONGSEQ;
  if (s->msg_trust_break) return 0;
  // A chunk that fits the staging buffer was staged by obf_process_chunk.
  if (s->temp_len > 0) {
    const int rc = ScanStaged(s);
    if (rc != 0) return rc;
  }
  s->inpos = chunk;
  s->inrest = len;
  const int rc = ScanChunk(s);
  s->inrest = 0;
  s->inpos = s->temp_buf;
  ArmStaging(s);
  return rc;
}

}  // namespace

extern "C" {

int obf_end_process_message(qel_obf_scanner *s) {
  if (s == nullptr) return QELSDK_INVPARAM;
  return EndStream(s);
}

int obf_restart_scanner(qel_obf_scanner *s) {
  if (s == nullptr) return QELSDK_INVPARAM;
  int rc = 0;
  if (!s->msg_terminated && !s->msg_trust_break && obf_lex_end_is_idle(s)) {
    // A restart after a URL or an address often finds only blanks and line
    // ends left: the scan would consume them without a token, so it is not
    // run; only its per-token flag is left as the scan leaves it.
    s->skiptoken = 0;
  } else {
    s->restart_scanner = 1;
    rc = EndStream(s);
  }
  // The next stream starts with an empty window and suspension armed, also
  // when this stream had already been ended before the restart.
  ResetLexer(s);
  s->restart_scanner = 0;
  s->lx.pending = 1;
  s->temp_len = 0;
  s->inpos = s->temp_buf;
  s->msg_terminated = 0;
  s->inrest = 0;
  ArmStaging(s);
  return rc;
}

int obf_reject_token(qel_obf_scanner *s, char *token, int *token_len, int token_type) {
  if (token_type != THEDOMAIN) return 1;
  if (s == nullptr || token == nullptr || token_len == nullptr) return 1;
  static constexpr char kSeparators[] = ". \t\"`~!#$%^*(){}[]+=<>,?;:/|\\";
  int replaced = 0;
  for (int i = 0; i < *token_len; ++i) {
    if (token[i] != '\0' && std::strchr(kSeparators, token[i]) != nullptr) {
      token[i] = '\0';
      ++replaced;
    }
  }
  if (replaced == 0) return 2;
  // Scanning resumes at the first byte of the match; the NUL bytes now split
  // it into pieces.
  s->lx.cur = s->lx.tok;
  *token_len = 0;
  return 0;
}

}  // extern "C"
