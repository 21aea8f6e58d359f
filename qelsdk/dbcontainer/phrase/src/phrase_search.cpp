// Phrase search: partial matches ("conditions") follow the word trees as the
// words of a text arrive; phrases that end at a word are reported shortest
// first, each with the phrases reported inside it and its uncovered words.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "lexdb_internal.h"
#include "phrase_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

constexpr const char kSrc[] = "phrase_search.cpp";

}  // namespace

// One partial match. One allocation: the struct, then max_level word ids,
// then chr_frame phrase ids (both arrays only when the frame is non-zero).
struct cond_t {
  cond_t *prev, *next;
  uint32_t *words;
  uint32_t level;
  uint32_t *chr;
  uint32_t chr_idx;
  uint32_t chrlex_pos;  // index into words of the first word no reported phrase covers
  uint32_t chrlex_idx;  // uncovered words from there, as of the last report
  uint32_t phrase_id;   // node offset when a result of the current word, else 0
  node_t node{};  // current node
  uint32_t node_off;
  const unsigned char *children;
};

struct phr_search_t {
  phr_storage_t *ctx;
  struct cdb cdbc_dic;  // own dictionary clone: lookups keep their own position
  cond_t list_cond;     // sentinel of the circular list of active conditions
  cond_t *list_free;    // singly linked through next
  cond_t *cond_res;
  uint32_t status;      // active conditions
  uint32_t result;      // results not yet taken
  uint32_t flags;
  uint32_t max_level;   // frame sizes fixed when the context was made
  uint32_t chr_frame;
};

namespace {

void Unlink(cond_t *c) {
  c->prev->next = c->next;
  c->next->prev = c->prev;
}

void InsertBefore(cond_t *pos, cond_t *c) {
  c->next = pos;
  c->prev = pos->prev;
  pos->prev->next = c;
  pos->prev = c;
}

bool HasArrays(const phr_search_t *s) { return s->max_level != 0 && s->chr_frame != 0; }

void Drop(phr_search_t *s, cond_t *c) {
  Unlink(c);
  c->next = s->list_free;
  s->list_free = c;
  --s->status;
}

cond_t *NewCond(phr_search_t *s) {
  cond_t *c = s->list_free;
  if (c != nullptr) {
    s->list_free = c->next;
  } else {
    const size_t slots = HasArrays(s) ? static_cast<size_t>(s->max_level) + s->chr_frame : 0;
    const size_t bytes = sizeof(cond_t) + slots * sizeof(uint32_t);
    c = static_cast<cond_t *>(malloc(bytes));
    if (c == nullptr) {
      QELSDK_ERROR(kSrc, "phr_search", __LINE__, errno, LEX_NOMEM,
                   "Unable to allocate %d bytes memory for new search condition",
                   static_cast<int>(bytes));
      return nullptr;
    }
    auto *slot = reinterpret_cast<uint32_t *>(c + 1);
    c->words = slots ? slot : nullptr;
    c->chr = slots ? slot + s->max_level : nullptr;
  }
  c->level = c->chr_idx = c->chrlex_pos = c->chrlex_idx = c->phrase_id = 0;
  return c;
}

uint32_t ChildOffset(const phr_storage_t *ctx, const unsigned char *p) {
  return ctx->major > 2 ? qelsdk_get_u32be(p) : qelsdk_get_u32le(p);
}

// Places a reported condition into the result block at the front of the
// list: after every result of this word of lower or equal level.
void AddResult(phr_search_t *s, cond_t *c) {
  Unlink(c);
  cond_t *pos = s->list_cond.next;
  for (uint32_t i = 0; i < s->result && pos != &s->list_cond && pos->level <= c->level; ++i)
    pos = pos->next;
  InsertBefore(pos, c);
  ++s->result;
  s->cond_res = s->list_cond.next;
}

// Advances `c` by a word with phrase number `phi_id` and dictionary id
// `lex_id`. 0 when it continues or was dropped, -1 on a damaged index.
int Advance(phr_search_t *s, cond_t *c, uint32_t phi_id, uint32_t lex_id) {
  const phr_storage_t *ctx = s->ctx;
  // Binary search among the children, ascending by word id.
  uint32_t lo = 0, hi = c->node.nchild, found = 0;
  node_t child{};
  const unsigned char *child_table = nullptr;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t off = ChildOffset(ctx, c->children + 4u * mid);
    // Trees are stored in pre-order: a child after its parent keeps every
    // walk bounded by the file, whatever the offsets say.
    if (off <= c->node_off || !phr_read_node(ctx, off, &child, &child_table)) {
      QELSDK_ERROR(kSrc, "phr_search", __LINE__, 0, LEX_FAIL, "Phrase continuation search error");
      return -1;
    }
    if (phi_id == child.word_id) {
      found = off;
      break;
    }
    if (phi_id > child.word_id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (found == 0) {
    Drop(s, c);
    return 0;
  }
  if (c->words != nullptr) {
    if (c->level >= s->max_level) {
      QELSDK_ERROR(kSrc, "phr_search", __LINE__, 0, LEX_FAIL, "Not enough coherency frame");
      return -1;
    }
    c->words[c->level] = ctx->major > 2 ? phi_id : lex_id;
  }
  ++c->level;
  c->node = child;
  c->node_off = found;
  c->children = child_table;
  c->phrase_id = 0;
  const bool eop = (child.flags & (ctx->major > 2 ? PHI_EOP : OPHI_EOP)) != 0;
  if (eop && !((s->flags & PHRS_LEAFONLY) && child.nchild != 0)) {
    c->phrase_id = found;
    c->chrlex_idx = c->words ? c->level - c->chrlex_pos : 0;
    AddResult(s, c);
  }
  return 0;
}

// Feeds one word. `allow_new`: the word may start a new condition.
int Step(phr_search_t *s, const char *lex, uint32_t lexlen, bool allow_new, uint32_t *status,
         uint32_t *lex_id, const unsigned char **lex_data, uint32_t *lex_dsize,
         unsigned char *lex_flags) {
  if (status) *status = 0;
  if (lex_id) *lex_id = 0;
  if (lex_data) *lex_data = nullptr;
  if (lex_dsize) *lex_dsize = 0;
  if (lex_flags) *lex_flags = 0;
  if (s == nullptr || s->result != 0) return LEX_API;
  if (lex == nullptr || lexlen == 0) return LEX_BADPAR;
  phr_storage_t *ctx = s->ctx;

  uint32_t id = 0, dsize = 0;
  lex_t lx{};
  const unsigned char *data = nullptr;
  const int rc = lex_search_common(&s->cdbc_dic, lex, lexlen, &id, &lx, &dsize, &data, ctx->major);
  if (rc < 0) return rc;
  if (lex_id) *lex_id = id;
  if (lex_data) *lex_data = data;
  if (lex_dsize) *lex_dsize = dsize;
  if (lex_flags) *lex_flags = lx.flags;
  s->cond_res = nullptr;

  // Advance every active condition; results move to the front, the saved
  // next pointer keeps the walk on the unprocessed rest.
  cond_t *c = s->list_cond.next;
  while (c != &s->list_cond) {
    cond_t *next = c->next;
    if (rc == 0) {
      Drop(s, c);  // an unknown word ends every phrase in progress
    } else if (Advance(s, c, lx.phi_id, id) < 0) {
      if (status) *status = s->status;
      return -1;
    }
    c = next;
  }

  if (allow_new && rc > 0 && lx.phi_entry != 0) {
    node_t root{};
    const unsigned char *table = nullptr;
    if (!phr_read_node(ctx, lx.phi_entry, &root, &table)) {
      QELSDK_ERROR(kSrc, "phr_search", __LINE__, 0, LEX_BADPAR, "Invalid entry point");
      if (status) *status = s->status;
      return LEX_BADPAR;
    }
    cond_t *n = NewCond(s);
    if (n == nullptr) {
      if (status) *status = s->status;
      return LEX_NOMEM;
    }
    InsertBefore(&s->list_cond, n);
    ++s->status;
    n->node = root;
    n->node_off = lx.phi_entry;
    n->children = table;
    if (n->words) n->words[0] = ctx->major > 2 ? root.word_id : id;
    n->level = 1;
  }
  if (status) *status = s->status;
  return static_cast<int>(s->result);
}

}  // namespace

extern "C" {

PHR_SEARCH phr_search_init(PHR_STORAGE ctx) {
  if (ctx == nullptr) return nullptr;
  auto *s = static_cast<phr_search_t *>(calloc(1, sizeof(phr_search_t)));
  if (s == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_NOMEM,
                 "Unable to allocate %d bytes memory for search context",
                 static_cast<int>(sizeof(phr_search_t)));
    return nullptr;
  }
  s->ctx = ctx;
  cdb_clone(&s->cdbc_dic, &ctx->cdb_dic);
  s->list_cond.next = s->list_cond.prev = &s->list_cond;
  s->max_level = ctx->header.max_level;
  s->chr_frame = ctx->chr_frame;
  return s;
}

void phr_search_restart(PHR_SEARCH s) {
  if (s == nullptr) return;
  while (s->list_cond.next != &s->list_cond) Drop(s, s->list_cond.next);
  s->status = s->result = 0;
  s->cond_res = nullptr;
}

void phr_search_close(PHR_SEARCH s) {
  if (s == nullptr) return;
  phr_search_restart(s);
  while (s->list_free != nullptr) {
    cond_t *n = s->list_free->next;
    free(s->list_free);
    s->list_free = n;
  }
  free(s);
}

int phr_search_setopt(PHR_SEARCH s, uint32_t optmask) {
  if (s == nullptr) return LEX_API;
  s->flags = optmask & PHRS_OPTMASK;
  return LEX_OK;
}

uint32_t phr_search_getopt(PHR_SEARCH s) { return s ? s->flags : 0; }

int phr_search(PHR_SEARCH s, const char *lex, uint32_t lexlen, uint32_t *status, uint32_t *lex_id,
               const unsigned char **lex_data, uint32_t *lex_dsize, unsigned char *lex_flags) {
  return Step(s, lex, lexlen, true, status, lex_id, lex_data, lex_dsize, lex_flags);
}

int phr_search_result(PHR_SEARCH s, uint32_t *phrase_id, const unsigned char **data,
                      uint32_t *dsize, uint32_t *coherency_count, const uint32_t **coherency,
                      uint32_t *coherency_lex_count, const uint32_t **coherency_lex,
                      uint32_t *word_count, const uint32_t **words) {
  if (phrase_id) *phrase_id = 0;
  if (data) *data = nullptr;
  if (dsize) *dsize = 0;
  if (coherency_count) *coherency_count = 0;
  if (coherency) *coherency = nullptr;
  if (coherency_lex_count) *coherency_lex_count = 0;
  if (coherency_lex) *coherency_lex = nullptr;
  if (word_count) *word_count = 0;
  if (words) *words = nullptr;
  if (s == nullptr) return LEX_API;
  if (s->result == 0 || s->cond_res == nullptr) return 0;
  const int pending = static_cast<int>(s->result);
  cond_t *r = s->cond_res;
  // The result is consumed whatever happens below, so a damaged record
  // fails this result only.
  --s->result;
  s->cond_res = s->result ? r->next : nullptr;

  const unsigned char *d = nullptr;
  uint32_t ds = 0;
  if (!phr_node_data(s->ctx, &r->node, &d, &ds)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_FAIL,
                 "Invalid internal data pointer for phrase ID");
    return -1;
  }
  if (phrase_id) *phrase_id = r->phrase_id;
  if (word_count) *word_count = r->level;
  if (words) *words = r->words;
  if (data && dsize) {
    *data = d;
    *dsize = ds;
  }
  if (coherency && coherency_count && r->chr_idx) {
    *coherency = r->chr;
    *coherency_count = r->chr_idx;
  }
  if (coherency_lex && coherency_lex_count && r->chrlex_idx && r->words) {
    *coherency_lex = r->words + r->chrlex_pos;
    *coherency_lex_count = r->chrlex_idx;
  }

  // Tell the other conditions about this phrase: the longer ones hold it
  // inside, and its words are covered for all of them.
  if (HasArrays(s) && r->phrase_id != 0) {
    if (r->chr_idx >= s->chr_frame) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_FAIL, "Not enough coherency frame");
    } else {
      for (cond_t *c = s->list_cond.next; c != &s->list_cond; c = c->next) {
        if (c == r) continue;
        if (c->level >= r->level && c->chr_idx < s->chr_frame) c->chr[c->chr_idx++] = r->phrase_id;
        if (c->chrlex_idx > r->chrlex_idx) {
          c->chrlex_idx -= r->chrlex_idx;
        } else {
          c->chrlex_idx = 0;
          c->chrlex_pos = c->level;
        }
      }
      r->chr[r->chr_idx++] = r->phrase_id;
      r->chrlex_idx = 0;
      r->chrlex_pos = r->level;
    }
  }
  return pending;
}

int phr_search_phrase(PHR_SEARCH s, const char *phrase, uint32_t phraselen, uint32_t *phrase_id,
                      const unsigned char **data, uint32_t *dsize) {
  if (phrase_id) *phrase_id = 0;
  if (data) *data = nullptr;
  if (dsize) *dsize = 0;
  if (s == nullptr) return LEX_API;
  if (phrase == nullptr || phraselen == 0) return LEX_BADPAR;
  phr_search_restart(s);
  static const char kDelims[] = " \t\r\n";
  lex_strntok_ctx tok;
  size_t len = 0;
  const char *w = lex_strntok(phrase, phraselen, kDelims, &tok, &len);
  if (w == nullptr) return 0;
  for (bool first = true; w != nullptr; first = false) {
    size_t next_len = 0;
    const char *next = lex_strntok(nullptr, 0, kDelims, &tok, &next_len);
    uint32_t status = 0;
    const int r = Step(s, w, static_cast<uint32_t>(len), first, &status, nullptr, nullptr,
                       nullptr, nullptr);
    if (r < 0) {
      phr_search_restart(s);
      return r;
    }
    if ((r == 0 || first) && status == 0) {
      phr_search_restart(s);
      return 0;
    }
    if (next == nullptr) {
      const int got = phr_search_result(s, phrase_id, data, dsize, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
      phr_search_restart(s);
      return got < 0 ? got : (got > 0 ? 1 : 0);
    }
    while (r > 0) {
      const int d = phr_search_result(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
      if (d < 0) {
        phr_search_restart(s);
        return d;
      }
      if (d == 0) break;
    }
    w = next;
    len = next_len;
  }
  phr_search_restart(s);
  return 0;
}

}  // extern "C"
