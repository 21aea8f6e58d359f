// Container interface of the phrase scanners: look-ups that answer with the
// trust class stored for a token, a phrase or an IP range.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lexemes_internal.h"

// State of one search. It is allocated zeroed, so a context that is only half built holds null for
// whatever was not created yet, and lexemes_deinit_search can take it apart in that state.
struct t_lex_context {
  LEXPK_UNPACKER unpacker;  // null for databases of major version 2 or lower
  LEX_SEARCH sctx;
};

namespace {

constexpr const char kSrc[] = "lexemes_container.cpp";

// Token features answered from the IP-range file: THEIP, THEIPDOMAIN and
// THEIPTEXT less the token-type base 4096.
constexpr int kIpFeatures[] = {THEIP - 4096, THEIPDOMAIN - 4096, THEIPTEXT - 4096};

// Expects the low byte of the feature: the callers mask with 0xff first, so higher bits of the
// feature do not change which file answers.
bool IsIpFeature(int feature) {
  for (int f : kIpFeatures)
    if (f == feature) return true;
  return false;
}

void Clear(QELSDK_MSG_TRUST_CLASS *trust) {
  if (trust) memset(trust, 0, sizeof *trust);
}

// Fills the struct with 0xFF bytes, which sets a word found without a class of its own apart from
// the all-zero "nothing found" result.
void SetMarker(QELSDK_MSG_TRUST_CLASS *trust) {
  if (trust) memset(trust, 0xFF, sizeof *trust);
}

// The trust class of an entry's data: 1 found, 0 none (no section (0, 0) or
// no SDK field), -1 error.
int ReadTrust(t_lex_context *x, const void *data, uint32_t size, QELSDK_MSG_TRUST_CLASS *trust) {
  // A found entry must carry data; an empty one counts as an error, not as "no class".
  if (data == nullptr || size == 0) return -1;
  // Without an unpacker the data is the trust struct itself, byte for byte, so any size other than
  // the struct's is refused before the copy.
  if (x->unpacker == nullptr) {
    if (size != sizeof(QELSDK_MSG_TRUST_CLASS)) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_FAIL, "Inavalid data size");
      return -1;
    }
    if (trust) memcpy(trust, data, sizeof *trust);
    return 1;
  }
  // The unpacker is narrowed step by step: first the data, then the section, then the field within
  // it. A failed step is an error, while a section or field that does not exist just means the
  // entry has no class.
  if (lexpk_unpacker_set_data(x->unpacker, data, size) < 0) return -1;
  int r = lexpk_unpacker_set_section(x->unpacker, 0, 0);
  if (r < 0) return -1;
  if (r == 0) return 0;
  r = lexpk_unpacker_set_field(x->unpacker, LEXPK_SDK);
  if (r < 0) return -1;
  if (r == 0) return 0;
  lexpkf_sdk_t sdk;
  uint32_t written = 0;
  // The full record must have been written; after a shorter one, some members of sdk would be read
  // uninitialised below.
  if (lexpk_unpacker_unpack(x->unpacker, &sdk, sizeof sdk, &written) != LEX_OK ||
      written != sizeof sdk)
    return -1;
  if (trust) {
    trust->trust = sdk.type;
    // The low 16 bits of rule_id hold two values: 0x0C2A gives classId 0x0C and probability 0x2A.
    trust->classId = static_cast<unsigned char>(sdk.rule_id >> 8);
    trust->probability = static_cast<unsigned char>(sdk.rule_id & 0xff);
    // Score and case flag share one byte: the score keeps its low 7 bits and bit 7 marks case
    // sensitivity. A score of 75 (0x4B) with case_sens set becomes 0xCB, without it 0x4B.
    trust->reserved = static_cast<unsigned char>((sdk.score & 0x7f) | (sdk.case_sens ? 0x80 : 0));
  }
  return 1;
}

// The trust class of a found entry into *trust: an entry that is not a
// lexeme (no LEX_LEX flag) carries the marker, a lexeme's class is read from
// its data. Returns 1, or ReadTrust's 0 (no class) or -1 with *trust
// cleared.
int EntryTrust(t_lex_context *x, bool lexeme, const void *data, uint32_t size,
               QELSDK_MSG_TRUST_CLASS *trust) {
  // The data of such an entry is not looked at, so it may be empty here without causing an error.
  if (!lexeme) {
    SetMarker(trust);
    return 1;
  }
  const int t = ReadTrust(x, data, size, trust);
  if (t <= 0) Clear(trust);
  return t;
}

// Tests the low byte of the feature alone: 0x0300 is refused although it is not zero.
bool BadArgs(int feature, const char *token, int length) {
  return (feature & 0xff) == 0 || token == nullptr || length <= 0;
}

// Step 3 of the lone and first look-ups for IP features.
int CheckIp(t_lex_context *x, const char *token, int length, QELSDK_MSG_TRUST_CLASS *trust,
            int *unique_id) {
  IP_STORAGE ip = x->sctx->ctx->ipctx;
  // A container without an IP-range file answers "not found", not an error.
  if (ip == nullptr) return 0;
  const void *data = nullptr;
  uint32_t size = 0, id = 0;
  const int r = ip_storage_search_n(ip, token, static_cast<size_t>(length), &data, &size, &id);
  if (r < 0) return -1;
  if (r == 0) return 0;
  // IP ranges come without a flags byte, so each match is treated as a lexeme and must yield a
  // class to count as found.
  const int t = EntryTrust(x, true, data, size, trust);
  if (t <= 0) return t;
  if (unique_id) *unique_id = static_cast<int>(id);
  return r;
}

}  // namespace

extern "C" {

t_lex_container *lexemes_init_by_passed_names(const char *dir, int, const char *cdb_name,
                                              const char *ips_name, const char *phi_name) {
  auto empty = [](const char *n) { return n == nullptr || *n == '\0'; };
  // One missing name is enough to drop all three and open the directory with its default naming.
  if (empty(cdb_name) || empty(ips_name) || empty(phi_name)) return lex_storage_init_dir(dir, nullptr);
  if (dir == nullptr) return nullptr;
  // Three different names are taken as complete file names. If two or more are equal, they are
  // taken as base names and each gets its suffix: "x" three times in "db" gives db/x.cdb, db/x.ips
  // and db/x.phi.
  const bool distinct = strcmp(cdb_name, ips_name) != 0 && strcmp(cdb_name, phi_name) != 0 &&
                        strcmp(ips_name, phi_name) != 0;
  char lex[LEX_PATH_MAX], ips[LEX_PATH_MAX], phi[LEX_PATH_MAX];
  const int a = snprintf(lex, sizeof lex, "%s/%s%s", dir, cdb_name, distinct ? "" : ".cdb");
  const int b = snprintf(ips, sizeof ips, "%s/%s%s", dir, ips_name, distinct ? "" : ".ips");
  const int c = snprintf(phi, sizeof phi, "%s/%s%s", dir, phi_name, distinct ? "" : ".phi");
  // A cut path would name some other file: refuse it.
  if (a < 0 || b < 0 || c < 0 || static_cast<size_t>(a) >= sizeof lex ||
      static_cast<size_t>(b) >= sizeof ips || static_cast<size_t>(c) >= sizeof phi) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_BADPAR, "Database file(s) are invalid");
    return nullptr;
  }
  // The order here is lexemes, phrases, IP ranges, unlike the order of this function's own
  // parameters.
  return lex_storage_init(lex, phi, ips);
}

t_lex_container *lexemes_init(const char *dir, int) { return lex_storage_init_dir(dir, nullptr); }

t_lex_container *lexemes_init_by_name(const char *dir, int, const char *name) {
  return lex_storage_init_dir(dir, name);
}

void lexemes_deinit(t_lex_container *c) { lex_storage_close(c); }

int lexemes_set_container_coherency_frame(t_lex_container *c, int frame) {
  if (c == nullptr) return 0;
  // The sign is tested before the cast, since -1 would otherwise turn into a frame of 4294967295.
  if (frame < 0 || lex_set_chr_frame(c, static_cast<uint32_t>(frame)) != LEX_OK) return -1;
  return 0;
}

// Builds the context in steps and hands it to lexemes_deinit_search if one fails. The search
// borrows from the container (its cdb_clone owns nothing), so close the container after the
// contexts made from it.
t_lex_context *lexemes_init_search(t_lex_container *c) {
  if (c == nullptr) return nullptr;
  auto *x = static_cast<t_lex_context *>(calloc(1, sizeof(t_lex_context)));
  if (x == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_NOMEM,
                 "Unable to allocate %d bytes memory for lexemes search context",
                 static_cast<int>(sizeof(t_lex_context)));
    return nullptr;
  }
  x->sctx = lex_search_init(c);
  if (x->sctx == nullptr) {
    lexemes_deinit_search(x);
    return nullptr;
  }
  // The major version is the top byte: 0x03000001 gives 3 and gets an unpacker, 0x02FFFFFF gives 2
  // and does not. ReadTrust later picks the data format by whether this pointer is null.
  if (lex_storage_major(c) > 2) {
    x->unpacker = lexpk_unpacker_init();
    if (x->unpacker == nullptr) {
      lexemes_deinit_search(x);
      return nullptr;
    }
  }
  return x;
}

void lexemes_deinit_search(t_lex_context *x) {
  if (x == nullptr) return;
  lex_search_close(x->sctx);
  lexpk_unpacker_free(x->unpacker);
  free(x);
}

void lexemes_restart_search(t_lex_context *x) {
  if (x != nullptr) lex_search_restart(x->sctx);
}

int lexemes_search_setopt(t_lex_context *x, uint32_t options) {
  // A null context is an error here, whereas the look-ups answer 0 for it.
  if (x == nullptr) return -1;
  return lex_search_setopt(x->sctx, options) == LEX_OK ? 0 : -1;
}

// Looks up one token by itself, leaving phrases aside. The outputs are cleared before the first
// check, so each early return leaves zeros behind. Returns 1 when found, 0 when not or when the
// entry has no class, -1 on error.
int lexemes_check_alone_ext(t_lex_context *x, int feature, const char *token, int length,
                            QELSDK_MSG_TRUST_CLASS *trust, int *unique_id) {
  Clear(trust);
  if (unique_id) *unique_id = 0;
  if (x == nullptr) return 0;
  if (BadArgs(feature, token, length)) return -1;
  // Comes after the argument check, so a refused call leaves the search state as it was.
  lex_search_restart(x->sctx);
  if (IsIpFeature(feature & 0xff)) return CheckIp(x, token, length, trust, unique_id);

  lex_search_t *s = x->sctx;
  if (!lex_has_file(s->cdb_clone)) return 0;
  uint32_t id = 0, size = 0;
  lex_t lx;
  const unsigned char *data = nullptr;
  const int r = lex_search_common(&s->cdb_clone, token, static_cast<uint32_t>(length), &id, &lx,
                                  &size, &data, lex_storage_major(s->ctx));
  if (r < 0) return -1;
  if (r == 0) return 0;
  // A word stored just as part of phrases lacks LEX_LEX: it still returns 1, with the 0xFF marker
  // as its class.
  const int t = EntryTrust(x, (lx.flags & LEX_LEX) != 0, data, size, trust);
  if (t <= 0) return t;
  if (unique_id) *unique_id = static_cast<int>(id);
  return 1;
}

int lexemes_check_alone(t_lex_context *x, int feature, const char *token, int length,
                        QELSDK_MSG_TRUST_CLASS *trust) {
  return lexemes_check_alone_ext(x, feature, token, length, trust, nullptr);
}

// Looks up a token as the next word of a running text; phrases it completes are then fetched with
// the lexemes_check_next functions. Unlike the lone look-up, it does not restart the search for
// ordinary tokens, because phrases span several calls.
int lexemes_check_first_ext(t_lex_context *x, int feature, const char *token, int length,
                            QELSDK_MSG_TRUST_CLASS *trust, int *unique_id, int *word_count) {
  Clear(trust);
  if (unique_id) *unique_id = 0;
  if (word_count) *word_count = 0;
  if (x == nullptr) return 0;
  if (BadArgs(feature, token, length)) return -1;
  if (IsIpFeature(feature & 0xff)) {
    lex_search_restart(x->sctx);
    return CheckIp(x, token, length, trust, unique_id);
  }
  // With no phrase index there is nothing to carry from token to token, so the lone look-up
  // suffices.
  if (x->sctx->phsctx == nullptr)
    return lexemes_check_alone_ext(x, feature, token, length, trust, unique_id);

  // Phrases of the previous token that were not taken (its own entry had no
  // trust class, or a look-up failed) would make the phrase search refuse
  // this token: take them now, so the phrases in progress go on.
  for (int guard = 0; guard < 1 << 16; ++guard) {
    const int r = lex_search_next(x->sctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
    if (r == 0) break;
  }
  uint32_t id = 0, size = 0;
  const void *data = nullptr;
  unsigned char flags = 0;
  const int count = lex_search_first_flags(x->sctx, LEX_ALL, token, static_cast<uint32_t>(length),
                                           &id, &data, &size, &flags);
  if (count < 0) return -1;
  // The id keeps its initial 0 when the token has no entry of its own, so it decides here, not the
  // count.
  if (id == 0) return 0;
  const int t = EntryTrust(x, (flags & LEX_LEX) != 0, data, size, trust);
  if (t <= 0) return t;
  if (unique_id) *unique_id = static_cast<int>(id);
  return count;
}

int lexemes_check_first(t_lex_context *x, int feature, const char *token, int length,
                        QELSDK_MSG_TRUST_CLASS *trust) {
  return lexemes_check_first_ext(x, feature, token, length, trust, nullptr, nullptr);
}

// Hands out one pending phrase per call; call it after lexemes_check_first until it returns 0.
// Phrases without a class are passed over, so a 0 means that none are left.
int lexemes_check_next_with_coherency(t_lex_context *x, QELSDK_MSG_TRUST_CLASS *trust,
                                      int *unique_id, int *word_count, int *coherency_count,
                                      const uint32_t **coherency, int *lex_coherency_count,
                                      const uint32_t **lex_coherency) {
  Clear(trust);
  if (unique_id) *unique_id = 0;
  if (word_count) *word_count = 0;
  if (coherency_count) *coherency_count = 0;
  if (coherency) *coherency = nullptr;
  if (lex_coherency_count) *lex_coherency_count = 0;
  if (lex_coherency) *lex_coherency = nullptr;
  if (x == nullptr) return 0;
  for (;;) {
    uint32_t id = 0, size = 0, clen = 0, llen = 0, wc = 0;
    const void *data = nullptr;
    const uint32_t *chr = nullptr, *lchr = nullptr, *words = nullptr;
    const int r = lex_search_next(x->sctx, &id, &data, &size, &chr, &clen, &lchr, &llen, &words,
                                  &wc);
    if (r == 0) return 0;
    if (r < 0) return -1;
    if (data == nullptr || size == 0) return -1;
    // Phrases are treated as lexemes, so their class is read from the data and the marker is not
    // used.
    const int t = EntryTrust(x, true, data, size, trust);
    if (t < 0) return -1;
    if (t == 0) continue;  // no trust class: the next pending phrase
    if (unique_id) *unique_id = static_cast<int>(id);
    if (word_count) *word_count = static_cast<int>(wc);
    // Count and array are given out as a pair: if the caller passes just one of the two pointers,
    // it stays at 0 or null. The array is not copied, so the caller must not free it.
    if (coherency_count && coherency) {
      *coherency_count = static_cast<int>(clen);
      *coherency = chr;
    }
    if (lex_coherency_count && lex_coherency) {
      *lex_coherency_count = static_cast<int>(llen);
      *lex_coherency = lchr;
    }
    return r;
  }
}

int lexemes_check_next_ext(t_lex_context *x, QELSDK_MSG_TRUST_CLASS *trust, int *unique_id,
                           int *word_count) {
  return lexemes_check_next_with_coherency(x, trust, unique_id, word_count, nullptr, nullptr,
                                           nullptr, nullptr);
}

int lexemes_check_next(t_lex_context *x, QELSDK_MSG_TRUST_CLASS *trust) {
  return lexemes_check_next_with_coherency(x, trust, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr);
}

// Looks up a whole phrase given as one string, without going through the token-by-token calls. A
// phrase that exists but has no class returns 0, like one that is not found.
int lexemes_check_phrase(t_lex_context *x, const char *phrase, int length,
                         QELSDK_MSG_TRUST_CLASS *trust) {
  Clear(trust);
  if (x == nullptr) return 0;
  if (phrase == nullptr || length <= 0) return -1;
  const void *data = nullptr;
  uint32_t size = 0, id = 0;
  const int r = lex_search_phrase(x->sctx, phrase, static_cast<uint32_t>(length), &id, &data, &size);
  if (r < 0) return -1;
  if (r == 0) return 0;
  const int t = EntryTrust(x, true, data, size, trust);
  if (t <= 0) return t;
  // Passes on the search's own positive result, so test for greater than 0 and not for 1.
  return r;
}

}  // extern "C"
