// Answers from the final-answer cache given in the caller's thread. A
// question whose every zone answer is live in the cache needs nothing of
// the server thread: the caller runs the resolver's own cache consultation
// and delivery (dns_answer_cached) in a workspace of its own, a copy of the
// context's resolver settings with the same caches, so that the answers are
// those the server thread would have delivered, without the wake-up pipe
// and the two context switches of the round trip. The resolver context
// itself stays the server thread's alone.
#include <sys/time.h>

#include <cstring>

#include "dudi_internal.h"

namespace {

// What a consultation fills: one zone's answer of the question.
struct Call {
  DUDI ctx;
  DUDI_TYPE type;
  uint32_t flags;
  int32_t n_zone;
  struct timeval start;
  DUDI_ANSWER* answer;
};

// The completion of a consultation: the answer as the server thread's
// completion fills a slot.
void Delivered(dns_ctx* dnsctx, dns_qhdl*, void* r, unsigned, void* data) {
  auto* c = static_cast<Call*>(data);
  dudi_fill_answer(c->ctx, c->type, c->flags, c->n_zone, dns_get_status(dnsctx), r, &c->start, c->answer);
}

// The cache-use events of a consultation: a live entry of the question's
// name marks the answer as coming from the cache, as the server thread's
// debug callback does.
void CacheEvent(dns_ctx*, dns_qhdl* qh, int code, void* ddata, void*) {
  if (qh == nullptr || dns_qcbck(qh) != Delivered) return;
  if (!dudi_live_cache_event(qh, code, ddata)) return;
  static_cast<Call*>(dns_qudata(qh))->answer->cache_code = ERBLCC_EXISTS;
}

void FreeProbe(DUDI ctx, dudi_probe* p) {
  if (p == nullptr) return;
  if (p->answers != nullptr) {
    for (int32_t i = 0; i < ctx->max_zones; ++i) dudi_rr_free(&p->answers[i].rr);
    dns_free(p->answers);
  }
  if (p->dns != nullptr) dns_destroy(p->dns);
  dns_free(p);
}

// A new workspace copied from the settings copy. REQUIRES: mx_probe held.
dudi_probe* NewProbe(DUDI ctx) {
  auto* p = static_cast<dudi_probe*>(dns_calloc(1, sizeof(dudi_probe)));
  if (p == nullptr) return nullptr;
  p->answers = static_cast<DUDI_ANSWER*>(dns_calloc(static_cast<size_t>(ctx->max_zones), sizeof(DUDI_ANSWER)));
  p->dns = dns_new(ctx->probe_tmpl);
  if (p->answers == nullptr || p->dns == nullptr ||
      dns_set_cache(p->dns, DNS_CU_ANS, dns_get_cache(ctx->probe_tmpl, DNS_CU_ANS)) < 0 ||
      dns_set_cache(p->dns, DNS_CU_REF, dns_get_cache(ctx->probe_tmpl, DNS_CU_REF)) < 0) {
    FreeProbe(ctx, p);
    return nullptr;
  }
  dns_set_dbgfn(p->dns, CacheEvent, nullptr);
  return p;
}

// Waits until no workspace is lent, then releases them all and the
// settings copy. REQUIRES: mx_probe held.
void ReleaseAll(DUDI ctx) {
  // After this store a lender either sees the copy closed or is counted in
  // probes_lent before the wait below reads it (both sequentially
  // consistent), so no workspace is in use once the wait ends.
  __atomic_store_n(&ctx->probes_open, 0, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&ctx->probes_lent, __ATOMIC_SEQ_CST) > 0)
    qelsdk_cond_wait(&ctx->cond_probe, &ctx->mx_probe);
  for (dudi_probe*& slot : ctx->probe_slots) {
    FreeProbe(ctx, slot);
    slot = nullptr;
  }
  if (ctx->probe_tmpl != nullptr) dns_destroy(ctx->probe_tmpl);
  ctx->probe_tmpl = nullptr;
}

// Ends a lending; the last one while the copy is closing wakes the closer
// (under the lock, so the wake-up cannot fall between its test and its wait).
void Unlend(DUDI ctx) {
  if (__atomic_sub_fetch(&ctx->probes_lent, 1, __ATOMIC_SEQ_CST) == 0 &&
      __atomic_load_n(&ctx->probes_open, __ATOMIC_SEQ_CST) == 0) {
    qelsdk_mutex_lock(&ctx->mx_probe);
    qelsdk_cond_broadcast(&ctx->cond_probe);
    qelsdk_mutex_unlock(&ctx->mx_probe);
  }
}

// Where a thread starts looking for an idle workspace: threads spread over
// the slots, so that they seldom reach for the same one.
unsigned SlotHint() {
  static unsigned next = 0;
  static thread_local unsigned hint = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED) * 7u;
  return hint;
}

// Lends a workspace while the server runs; null when it does not, or when
// none can be made (the question then takes the round trip). An idle one is
// taken without a lock; only making a new one takes mx_probe.
dudi_probe* Lend(DUDI ctx) {
  if (!ctx->probe_ready) return nullptr;
  __atomic_add_fetch(&ctx->probes_lent, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&ctx->probes_open, __ATOMIC_SEQ_CST) == 0 || !dudi_srv_is_running(ctx)) {
    Unlend(ctx);
    return nullptr;
  }
  const unsigned start = SlotHint();
  for (unsigned i = 0; i < DUDI_PROBE_SLOTS; ++i) {
    dudi_probe** slot = &ctx->probe_slots[(start + i) % DUDI_PROBE_SLOTS];
    if (__atomic_load_n(slot, __ATOMIC_RELAXED) == nullptr) continue;
    if (dudi_probe* p = __atomic_exchange_n(slot, nullptr, __ATOMIC_ACQ_REL)) return p;
  }
  qelsdk_mutex_lock(&ctx->mx_probe);
  dudi_probe* p = ctx->probe_tmpl != nullptr ? NewProbe(ctx) : nullptr;
  qelsdk_mutex_unlock(&ctx->mx_probe);
  if (p == nullptr) Unlend(ctx);
  return p;
}

// Puts a workspace back in a free slot (or frees it when every slot is
// taken), then ends the lending.
void Return(DUDI ctx, dudi_probe* p) {
  const unsigned start = SlotHint();
  bool kept = false;
  for (unsigned i = 0; i < DUDI_PROBE_SLOTS && !kept; ++i) {
    dudi_probe** slot = &ctx->probe_slots[(start + i) % DUDI_PROBE_SLOTS];
    dudi_probe* empty = nullptr;
    kept = __atomic_compare_exchange_n(slot, &empty, p, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
  }
  if (!kept) FreeProbe(ctx, p);
  Unlend(ctx);
}

// Every zone answer of the question from the cache into the workspace's
// answers; false as soon as one zone is not live there.
bool AnswerAll(DUDI ctx, dudi_probe* p, DUDI_TYPE type, const unsigned char* key, uint16_t keylen,
               const dudi_zones* zl, uint32_t flags) {
  for (int32_t i = 0; i < zl->count; ++i) {
    const int32_t zn = zl->zone_numbs[i];
    const char* zone = zn != 0 ? dudi_zonesmap_zone(ctx, zn) : nullptr;
    if (zn != 0 && zone == nullptr) return false;
    // The answer starts as a fresh slot does.
    DUDI_ANSWER& a = p->answers[i];
    a.type = 0;
    a.zone = 0;
    a.err_code = ERBLE_FAIL;
    a.cache_code = ERBLCC_NEXISTS;
    a.actual_size = 0;
    a.query_time = 0;
    Call call{ctx, type, flags, i, {}, &a};
    gettimeofday(&call.start, nullptr);
    if (dudi_answer_cached_key(p->dns, key, keylen, zone, flags, Delivered, &call) != 1) return false;
  }
  return true;
}

}  // namespace

extern "C" {

DUDI_ERR dudi_probes_init(DUDI ctx) {
  if (qelsdk_mutex_init(&ctx->mx_probe) != 0) return ERBLE_THR;
  if (qelsdk_cond_init(&ctx->cond_probe) != 0) {
    qelsdk_mutex_destroy(&ctx->mx_probe);
    return ERBLE_THR;
  }
  ctx->probe_ready = 1;
  return ERBLE_OK;
}

void dudi_probes_destroy(DUDI ctx) {
  if (!ctx->probe_ready) return;
  qelsdk_mutex_lock(&ctx->mx_probe);
  ReleaseAll(ctx);
  qelsdk_mutex_unlock(&ctx->mx_probe);
  qelsdk_cond_destroy(&ctx->cond_probe);
  qelsdk_mutex_destroy(&ctx->mx_probe);
  ctx->probe_ready = 0;
}

void dudi_probes_open(DUDI ctx) {
  if (!ctx->probe_ready) return;
  qelsdk_mutex_lock(&ctx->mx_probe);
  ReleaseAll(ctx);
  // Without a final-answer cache there is nothing to answer from; a copy
  // that cannot be made only leaves every question to the server thread.
  dns_cacher* answers = dns_get_cache(ctx->udns_ctx, DNS_CU_ANS);
  if (answers != nullptr) {
    ctx->probe_tmpl = dns_new(ctx->udns_ctx);
    if (ctx->probe_tmpl != nullptr &&
        (dns_set_cache(ctx->probe_tmpl, DNS_CU_ANS, answers) < 0 ||
         dns_set_cache(ctx->probe_tmpl, DNS_CU_REF, dns_get_cache(ctx->udns_ctx, DNS_CU_REF)) < 0)) {
      dns_destroy(ctx->probe_tmpl);
      ctx->probe_tmpl = nullptr;
    }
  }
  if (ctx->probe_tmpl != nullptr) __atomic_store_n(&ctx->probes_open, 1, __ATOMIC_SEQ_CST);
  qelsdk_mutex_unlock(&ctx->mx_probe);
}

void dudi_probes_close(DUDI ctx) {
  if (!ctx->probe_ready) return;
  qelsdk_mutex_lock(&ctx->mx_probe);
  ReleaseAll(ctx);
  qelsdk_mutex_unlock(&ctx->mx_probe);
}

int dudi_query_cached(DUDI dudi, DUDI_TYPE type, const unsigned char* dn, DUDI_ANSWER** answer,
                      uint32_t answer_len, uint32_t* answer_written, DUDI_WAIT_LEVEL wait_level, uint32_t flags,
                      DUDI_ERR* rc) {
  // A live answer reaches every level from the cache step on. The lowest
  // level ends its round trip as soon as the question is submitted, before
  // any answer: it keeps the round trip.
  if (wait_level < ERBLWT_CACHE || wait_level > ERBLWT_FULL || answer == nullptr) return 0;
  flags &= 0xFFFFu;
  const dudi_zones* zl = dudi_zonesmap_list(&dudi->zonesmap, type);
  if (zl == nullptr || zl->count <= 0 || zl->count > dudi->max_zones) return 0;
  if (dudi_get_parser(type, flags) == nullptr) return 0;
  unsigned char key[DUDI_KEY_MAX];
  const uint16_t keylen = dudi_make_key(key, type, dn, nullptr, 0);
  if (keylen == 0) return 0;
  dudi_probe* p = Lend(dudi);
  if (p == nullptr) return 0;
  if (!AnswerAll(dudi, p, type, key, keylen, zl, flags)) {
    Return(dudi, p);
    return 0;
  }
  // The copy a resolved node gives: every zone answer, in zone order.
  const uint32_t count = static_cast<uint32_t>(zl->count);
  if (answer_written != nullptr) *answer_written = count;
  DUDI_ERR r = ERBLE_OK;
  if (answer_len < count) r = dudi_answers_grow(answer, answer_len, count);
  if (r == ERBLE_OK) {
    for (uint32_t i = 0; i < count; ++i) dudi_answer_copy_one(&p->answers[i], &(*answer)[i], 1);
  } else {
    if (answer_written != nullptr) *answer_written = 0;
    DUDI_INFO("Unable to copy answer, error %d", r);
  }
  Return(dudi, p);
  *rc = r;
  return 1;
}

}  // extern "C"
