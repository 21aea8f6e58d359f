// Server entries and requests: their pools (chunks of 8, kept until the
// context closes), sorted and use-order server lists, the requests of a
// query with the deadline they give it, the moves between tries, and the
// dropping of requests with the statistics query that keeps late replies
// useful for the server statistics.
#include <cstring>
#include <initializer_list>

#include "dns_ctx_internal.h"
#include "dns_engine_internal.h"

namespace {

// The header and DNS_POOL_CHUNK items share one allocation, with the items starting right behind
// the header, so the size of dns_chunk must keep T aligned. The header goes on the chunk list,
// which is how free_chunks later finds the block; null means nothing was linked.
template <typename T>
T* new_chunk(dns_chunk** chunks) {
  auto* c = static_cast<dns_chunk*>(dns_calloc(1, sizeof(dns_chunk) + sizeof(T) * DNS_POOL_CHUNK));
  if (c == nullptr) return nullptr;
  c->next = *chunks;
  *chunks = c;
  return reinterpret_cast<T*>(c + 1);
}

// Frees whole blocks, so every item carved from them dies too, whether it is on a free list or in
// use. The callers reset their pool right after, since its free list would otherwise point into
// freed memory.
void free_chunks(dns_chunk** chunks) {
  dns_chunk* c = *chunks;
  while (c != nullptr) {
    dns_chunk* next = c->next;
    dns_free(c);
    c = next;
  }
  *chunks = nullptr;
}

// Use-order lists: circular through dnsv_ulink, reached by their last entry.
void ulist_append(dns_serv** list, dns_serv* s) {
  if (*list == nullptr) {
    s->dnsv_ulink = s;
  } else {
    // The last entry always links to the first. Appending C to A, B (list at B) links C to A and B
    // to C, then moves the list pointer to C.
    s->dnsv_ulink = (*list)->dnsv_ulink;
    (*list)->dnsv_ulink = s;
  }
  *list = s;
}

void ulist_prepend(dns_serv** list, dns_serv* s) {
  if (*list == nullptr) {
    s->dnsv_ulink = s;
    *list = s;
  } else {
    // The splice is the same as in ulist_append, but the list pointer stays on the old last entry,
    // which makes the new entry the first.
    s->dnsv_ulink = (*list)->dnsv_ulink;
    (*list)->dnsv_ulink = s;
  }
}

dns_serv* ulist_pop(dns_serv** list) {
  if (*list == nullptr) return nullptr;
  dns_serv* first = (*list)->dnsv_ulink;
  if (first == *list) {
    *list = nullptr;
  } else {
    (*list)->dnsv_ulink = first->dnsv_ulink;
  }
  first->dnsv_ulink = nullptr;
  return first;
}

// Removes `s` from a circular list through `link`; false when absent.
bool list_remove(dns_serv** list, dns_serv* s, dns_serv* dns_serv::*link) {
  // The walk starts with the last entry as `prev`, so the first one examined is the head of the
  // list. It ends after one full turn, which makes an absent entry a harmless false.
  if (*list == nullptr) return false;
  dns_serv* prev = *list;
  do {
    dns_serv* cur = prev->*link;
    if (cur == s) {
      if (cur == prev) {
        *list = nullptr;
      } else {
        prev->*link = cur->*link;
        // Removing the last entry moves the list pointer to its predecessor; otherwise the list
        // would be reached through an unlinked entry.
        if (*list == cur) *list = prev;
      }
      cur->*link = nullptr;
      return true;
    }
    prev = cur;
  } while (prev != *list);
  return false;
}

dns_serv* svlist_find(dns_serv* svlist, const dns_sockaddr* sa) {
  for (dns_serv* s = dns_svlist_first(svlist); s != nullptr; s = dns_svlist_next(svlist, s))
    if (dns_sa_cmp(&s->dnsv_sa, sa) == 0) return s;
  return nullptr;
}

// Inserts at the sorted place (by port, then address bytes).
void svlist_insert(dns_serv** list, dns_serv* s) {
  if (*list == nullptr) {
    s->dnsv_svlink = s;
    *list = s;
    return;
  }
  // The new entry goes after `prev`; it becomes the last one only when no
  // entry orders after it.
  dns_serv* prev = *list;
  bool last = true;
  // When the new entry sorts before all others, the loop stops at once with `prev` still the last
  // entry. Linking behind it without moving the list pointer makes the new entry the first. With
  // ports 10, 20, 30, adding 5 links 30 to 5 and 5 to 10, and 30 stays last.
  for (dns_serv* cur = dns_svlist_first(*list); cur != nullptr; cur = dns_svlist_next(*list, cur)) {
    if (dns_sa_cmp(&cur->dnsv_sa, &s->dnsv_sa) > 0) {
      last = false;
      break;
    }
    prev = cur;
  }
  s->dnsv_svlink = prev->dnsv_svlink;
  prev->dnsv_svlink = s;
  if (last) *list = s;
}

// Adds one address to both lists unless it is on svlist: 1 added, 0
// present, or DNS_E_NOMEM.
int add_one(dns_ctx* ctx, const dns_sockaddr& sa, dns_serv** svlist, dns_serv** ulist) {
  // Only svlist is searched, so the two lists have to be filled together for the use-order list to
  // be free of duplicates as well.
  if (svlist_find(*svlist, &sa) != nullptr) return 0;
  dns_serv* s = dns_serv_new(&ctx->dnsc_svpool);
  if (s == nullptr) return DNS_E_NOMEM;
  s->dnsv_sa.sin.sin_family = AF_INET;
  s->dnsv_sa.sin.sin_port = sa.sin.sin_port;
  s->dnsv_sa.sin.sin_addr = sa.sin.sin_addr;
  svlist_insert(svlist, s);
  if (ulist != nullptr) ulist_append(ulist, s);
  return 1;
}

// Gives back every entry on svlist, including those present before the failing call. The use-order
// list shares these entries, so its pointer is just cleared; freeing through it too would release
// them twice.
int fill_failed(dns_ctx* ctx, dns_serv** svlist, dns_serv** ulist) {
  dns_svlist_free(ctx, svlist);
  if (ulist != nullptr) *ulist = nullptr;
  return DNS_E_NOMEM;
}

dns_request* request_of(dns_dlink* l) { return DNS_CONTAINER(l, dns_request, dnsr_qlink); }

// The query's deadline after a change of its request list.
void renew_deadline(dns_ctx* ctx, dns_query* q) {
  // An empty request list leaves the query with the zero deadline.
  dns_timeval d = dns_tv_zero;
  if (!dns_dl_empty(&q->dnsq_requests)) {
    // insert_by_deadline keeps the list sorted, so the first request has the earliest deadline.
    d = request_of(q->dnsq_requests.next)->dnsr_deadline;
    // Only a deadline that moves later is held to the query's start plus dnsc_maxtime. With a
    // start at 100 s and a maximum of 30000 ms, a move from 125 s to 135 s ends at 130 s.
    if (dns_timecmp_w(d, q->dnsq_deadline) > 0 && ctx->dnsc_maxtime != DNS_MSEC_INF) {
      const dns_timeval limit = dns_timeadd_msec_w(q->dnsq_stime, ctx->dnsc_maxtime);
      if (dns_timecmp_w(limit, d) < 0) d = limit;
    }
  }
  if (dns_timecmp_w(d, q->dnsq_deadline) != 0) {
    q->dnsq_deadline = d;
    dns_qtable_reschedule(&ctx->dnsc_qtable, q, 0);
  }
}

// Inserts the request before the first one with a later deadline.
void insert_by_deadline(dns_query* q, dns_request* r) {
  // Requests with equal deadlines keep their order of insertion. If none is later, `at` ends on
  // the list head, and inserting before the head means appending.
  dns_dlink* at = q->dnsq_requests.next;
  for (; at != &q->dnsq_requests; at = at->next)
    if (dns_timecmp_w(request_of(at)->dnsr_deadline, r->dnsr_deadline) > 0) break;
  dns_dl_insert_before(at, &r->dnsr_qlink);
}

// Moves the used servers back to the front of those not yet asked, in the
// order they were used (the used list holds the most recent first).
void move_used_back(dns_query* q, bool clear_marks) {
  // If A, B, C were used in that order, the used list reads C, B, A; popping each and putting it
  // in front gives A, B, C ahead of the servers not yet asked. Only dnsv_ulink changes, so the
  // sorted list is unaffected.
  while (dns_serv* s = ulist_pop(&q->dnsq_userv)) {
    if (clear_marks) {
      s->dnsv_hskip = 0;
      s->dnsv_tc512 = 0;
      s->dnsv_tcEDNS0 = 0;
    }
    ulist_prepend(&q->dnsq_nserv, s);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Pools

extern "C" void dns_svpool_init(dns_svpool* p) {
  // Forgets the chunks without freeing them, so it is meant for a new pool or one whose chunks are
  // already gone.
  p->dnsvl_free = nullptr;
  p->dnsvl_chunks = nullptr;
  p->dnsvl_nused = 0;
}

extern "C" void dns_svpool_free(dns_svpool* p) {
  free_chunks(&p->dnsvl_chunks);
  dns_svpool_init(p);
}

extern "C" uint32_t dns_svpool_nused(const dns_svpool* p) { return p->dnsvl_nused; }

extern "C" dns_serv* dns_serv_new(dns_svpool* p) {
  if (p->dnsvl_free == nullptr) {
    dns_serv* items = new_chunk<dns_serv>(&p->dnsvl_chunks);
    if (items == nullptr) return nullptr;
    // Pushing from the last item down leaves items[0] on top, so a new chunk is handed out in
    // array order.
    for (int i = DNS_POOL_CHUNK - 1; i >= 0; --i) {
      items[i].dnsv_svlink = p->dnsvl_free;
      p->dnsvl_free = &items[i];
    }
  }
  dns_serv* s = p->dnsvl_free;
  p->dnsvl_free = s->dnsv_svlink;
  // Clears the free-list link along with everything else, so the entry starts with no list links,
  // marks or requests.
  std::memset(s, 0, sizeof *s);
  ++p->dnsvl_nused;
  return s;
}

// The entry must already be off its lists: dnsv_svlink becomes the free-list link here, and a
// sorted list still passing through the entry would run into the pool. Freed entries are the first
// to be reused.
extern "C" void dns_serv_free(dns_svpool* p, dns_serv* s) {
  std::memset(s, 0, sizeof *s);
  s->dnsv_svlink = p->dnsvl_free;
  p->dnsvl_free = s;
  --p->dnsvl_nused;
}

extern "C" int dns_rpool_init(dns_rpool* p) {
  dns_dl_init(&p->dnsrl_free);
  p->dnsrl_chunks = nullptr;
  p->dnsrl_nrequest = 0;
  return 0;
}

extern "C" void dns_rpool_free(dns_rpool* p) {
  free_chunks(&p->dnsrl_chunks);
  dns_rpool_init(p);
}

extern "C" uint32_t dns_rpool_nused(const dns_rpool* p) { return p->dnsrl_nrequest; }

// Requests are taken from the front of the free list and returned to its end, so a freed request
// is reused last, unlike a server entry.
extern "C" dns_request* dns_request_new(dns_rpool* p) {
  if (dns_dl_empty(&p->dnsrl_free)) {
    dns_request* items = new_chunk<dns_request>(&p->dnsrl_chunks);
    if (items == nullptr) return nullptr;
    for (int i = 0; i < DNS_POOL_CHUNK; ++i) dns_dl_insert_before(&p->dnsrl_free, &items[i].dnsr_rtlink);
  }
  dns_request* r = DNS_CONTAINER(p->dnsrl_free.next, dns_request, dnsr_link);
  // Unlinking comes before the memset, which wipes the links that the removal needs.
  dns_dl_remove(&r->dnsr_rtlink);
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  ++p->dnsrl_nrequest;
  return r;
}

// The request must have left its query and socket lists before this call, because clearing it
// destroys the links its neighbours depend on.
extern "C" void dns_request_free(dns_rpool* p, dns_request* r) {
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  dns_dl_insert_before(&p->dnsrl_free, &r->dnsr_rtlink);
  --p->dnsrl_nrequest;
}

// ---------------------------------------------------------------------------
// Server lists

extern "C" dns_serv* dns_svlist_first(dns_serv* svlist) { return svlist != nullptr ? svlist->dnsv_svlink : nullptr; }
// The list pointer names the last entry, so reaching it ends the walk; without this test a
// circular list would be walked forever.
extern "C" dns_serv* dns_svlist_next(dns_serv* svlist, dns_serv* cur) { return cur == svlist ? nullptr : cur->dnsv_svlink; }
extern "C" dns_serv* dns_ulist_first(dns_serv* ulist) { return ulist != nullptr ? ulist->dnsv_ulink : nullptr; }
extern "C" dns_serv* dns_ulist_next(dns_serv* ulist, dns_serv* cur) { return cur == ulist ? nullptr : cur->dnsv_ulink; }

extern "C" int dns_query_fillserv(dns_ctx* ctx, const void* sas, unsigned ssize, dns_serv** svlist, dns_serv** ulist) {
  ctx = dns_ctxp(ctx);
  void* base = const_cast<void*>(sas);
  int added = 0;
  for (dns_sockaddr* sa = dns_sas_first(base, ssize); sa != nullptr; sa = dns_sas_next(base, ssize, sa)) {
    // The default port is filled in on a copy, which leaves the caller's address list unchanged.
    // The port is stored in network order, hence htons.
    dns_sockaddr a = *sa;
    if (a.sin.sin_port == 0) a.sin.sin_port = htons(static_cast<uint16_t>(ctx->dnsc_port));
    const int r = add_one(ctx, a, svlist, ulist);
    if (r < 0) return fill_failed(ctx, svlist, ulist);
    // A duplicate adds 0, so the result counts new entries and not addresses seen.
    added += r;
  }
  return added;
}

extern "C" int dns_query_fillserv_(dns_ctx* ctx, const dns_sockaddr* sa, int nsa, int32_t* rrbi, dns_serv** svlist,
                                   dns_serv** ulist) {
  ctx = dns_ctxp(ctx);
  if (nsa <= 0) return 0;
  int start = 0;
  if (rrbi != nullptr) {
    // Each call starts one address further on. With nsa 3 and *rrbi 2, the order is 2, 0, 1 and
    // *rrbi becomes 0. An index out of range starts again at 0, as does a null rrbi.
    start = *rrbi >= 0 && *rrbi < nsa ? *rrbi : 0;
    *rrbi = start + 1 < nsa ? start + 1 : 0;
  }
  int added = 0;
  for (int i = 0; i < nsa; ++i) {
    const dns_sockaddr& a = sa[(start + i) % nsa];
    if (!dns_sa_is4(&a)) continue;
    const int r = add_one(ctx, a, svlist, ulist);
    if (r < 0) return fill_failed(ctx, svlist, ulist);
    added += r;
  }
  return added;
}

// Adds the server to the end of the not-yet-asked list only; no sorted list learns of it. Returns
// 1 when added and 0 when that list already has the address.
extern "C" int dns_query_addserv(dns_ctx* ctx, dns_query* q, const dns_sockaddr* sa) {
  ctx = dns_ctxp(ctx);
  if (!dns_sa_is4(sa)) return DNS_E_AFNOSUP;
  for (dns_serv* s = dns_ulist_first(q->dnsq_nserv); s != nullptr; s = dns_ulist_next(q->dnsq_nserv, s))
    if (dns_sa_cmp(&s->dnsv_sa, sa) == 0) return 0;
  dns_serv* s = dns_serv_new(&ctx->dnsc_svpool);
  if (s == nullptr) return DNS_E_NOMEM;
  s->dnsv_sa.sin.sin_family = AF_INET;
  s->dnsv_sa.sin.sin_port = sa->sin.sin_port;
  s->dnsv_sa.sin.sin_addr = sa->sin.sin_addr;
  ulist_append(&q->dnsq_nserv, s);
  return 1;
}

extern "C" void dns_svlist_free(dns_ctx* ctx, dns_serv** svlist) {
  ctx = dns_ctxp(ctx);
  while (*svlist != nullptr) {
    // The first entry is unlinked before it is freed, since dns_serv_free reuses the same link for
    // the pool.
    dns_serv* first = (*svlist)->dnsv_svlink;
    if (first == *svlist) {
      *svlist = nullptr;
    } else {
      (*svlist)->dnsv_svlink = first->dnsv_svlink;
    }
    dns_serv_free(&ctx->dnsc_svpool, first);
  }
}

// Takes the sorted list apart without freeing anything; the entries still belong to the use-order
// lists.
extern "C" void dns_svlist_disjoin(dns_serv** svlist) {
  while (*svlist != nullptr) {
    dns_serv* first = (*svlist)->dnsv_svlink;
    if (first == *svlist) {
      *svlist = nullptr;
    } else {
      (*svlist)->dnsv_svlink = first->dnsv_svlink;
    }
    first->dnsv_svlink = nullptr;
  }
}

extern "C" void dns_query_freeserv(dns_ctx* ctx, dns_query* q) {
  ctx = dns_ctxp(ctx);
  // A shared query's kept list holds entries of the two use-order lists.
  if ((q->dnsq_flags & DNS_SHARED) != 0) dns_svlist_disjoin(&q->dnsq_shr.dnsqs_svlist);
  while (dns_serv* s = ulist_pop(&q->dnsq_nserv)) dns_serv_free(&ctx->dnsc_svpool, s);
  while (dns_serv* s = ulist_pop(&q->dnsq_userv)) dns_serv_free(&ctx->dnsc_svpool, s);
  q->dnsq_try = 0;
}

extern "C" void dns_query_freeserv_idle(dns_ctx* ctx, dns_query* q) {
  ctx = dns_ctxp(ctx);
  if ((q->dnsq_flags & DNS_SHARED) != 0) dns_svlist_disjoin(&q->dnsq_shr.dnsqs_svlist);
  for (dns_serv** list : {&q->dnsq_nserv, &q->dnsq_userv}) {
    dns_serv* kept = nullptr;
    while (dns_serv* s = ulist_pop(list)) {
      // A server with outstanding requests must survive, because those requests point to it. It is
      // kept in its place in the order but marked with dnsv_hskip.
      if (s->dnsv_nref > 0) {
        s->dnsv_hskip = 1;
        ulist_append(&kept, s);
      } else {
        dns_serv_free(&ctx->dnsc_svpool, s);
      }
    }
    *list = kept;
  }
}

// ---------------------------------------------------------------------------
// Requests of a query

extern "C" void dns_query_radd(dns_ctx* ctx, dns_query* q, dns_request* r) {
  // The request's deadline and server must be set before the call: the deadline decides its place
  // in the list, and the server's dnsv_nref counts the request until dns_query_rdel.
  ctx = dns_ctxp(ctx);
  r->dnsr_q = q;
  insert_by_deadline(q, r);
  if (r->dnsr_serv != nullptr) ++r->dnsr_serv->dnsv_nref;
  renew_deadline(ctx, q);
}

extern "C" void dns_query_rdel(dns_ctx* ctx, dns_query* q, dns_request* r) {
  ctx = dns_ctxp(ctx);
  // The order matters: dns_request_free clears the request, so it must first leave the query and
  // give up its count on the server. The deadline is renewed last, from the requests that remain.
  // The caller must not use `r` afterwards.
  dns_dl_remove(&r->dnsr_qlink);
  r->dnsr_q = nullptr;
  if (r->dnsr_serv != nullptr && r->dnsr_serv->dnsv_nref > 0) --r->dnsr_serv->dnsv_nref;
  dns_request_free(&ctx->dnsc_rpool, r);
  renew_deadline(ctx, q);
}

// For a request whose deadline has changed: it is taken out and inserted again so that the list
// stays sorted. The server's request count does not change.
extern "C" void dns_query_rmove(dns_ctx* ctx, dns_query* q, dns_request* r) {
  ctx = dns_ctxp(ctx);
  dns_dl_remove(&r->dnsr_qlink);
  insert_by_deadline(q, r);
  renew_deadline(ctx, q);
}

// The deadline here comes from the query's start time alone, not from its requests.
extern "C" void dns_query_inactivate(dns_ctx* ctx, dns_query* q) {
  ctx = dns_ctxp(ctx);
  q->dnsq_deadline = dns_timeadd_msec_w(q->dnsq_stime, ctx->dnsc_maxtime);
  dns_qtable_reschedule(&ctx->dnsc_qtable, q, 1);
}

extern "C" void dns_query_reactivate(dns_ctx* ctx, dns_query* q) {
  ctx = dns_ctxp(ctx);
  q->dnsq_deadline = dns_tv_zero;
  dns_qtable_reschedule(&ctx->dnsc_qtable, q, 0);
}

// Puts the asked servers back in front for another round. Their marks survive, and outstanding
// requests stay with the query.
extern "C" void dns_query_nextry(dns_query* q) {
  move_used_back(q, false);
  ++q->dnsq_try;
  q->dnsq_nbest = 0;
}

extern "C" void dns_query_retry(dns_ctx* ctx, dns_query* q) {
  ctx = dns_ctxp(ctx);
  // Dropping comes first and asks for copies: the statistics query gets entries that still carry
  // the old marks, while the originals stay here to be cleared and asked again.
  dns_query_dropall(ctx, q, 1);
  move_used_back(q, true);
  q->dnsq_try = 0;
  q->dnsq_nbest = 0;
}

extern "C" void dns_query_dropall(dns_ctx* ctx, dns_query* q, int copy) {
  ctx = dns_ctxp(ctx);
  if (dns_dl_empty(&q->dnsq_requests)) return;
  bool handed_over = false;
  // A query that is itself a statistics query never makes another one when it is dropped.
  if (ctx->dnsc_bsc.bsc_maxsize > 0 && (q->dnsq_flags & (DNS_DROPSTAT | DNS_STAT)) == 0) {
    if (dns_query* st = dns_query_makestat(ctx, q, copy)) {
      dns_qtable_schedule(&ctx->dnsc_qtable, st, 0);
      handed_over = true;
    }
  }
  // Also reached when dns_query_makestat ran out of memory. It must run before the requests are
  // dropped, as it finds the cache entries through their servers.
  if (!handed_over && ctx->dnsc_bsc.bsc_maxsize > 0) {
    for (dns_dlink* l = q->dnsq_requests.next; l != &q->dnsq_requests; l = l->next) {
      const dns_request* r = request_of(l);
      if (r->dnsr_serv == nullptr) continue;
      if (dns_bsc_info* i = dns_bsc_find(&ctx->dnsc_bsc, &r->dnsr_serv->dnsv_sa)) i->ibsc_noup = 0;
    }
  }
  // The remaining requests leave their sockets through the transport and
  // then the query.
  while (!dns_dl_empty(&q->dnsq_requests)) {
    dns_request* r = request_of(q->dnsq_requests.next);
    // Each turn takes the first request again, so the loop ends only because both branches take
    // that request off the query.
    if (r->dnsr_s != nullptr) {
      dns_request_drop(ctx, r);
    } else {
      dns_query_rdel(ctx, q, r);
    }
  }
}

// Builds a DNS_STAT query for the same name, class and type and moves all requests of `q` to it.
// With `copy` the servers stay with `q` and duplicates go along; without it the entries themselves
// change owner. The caller has to schedule the new query.
extern "C" dns_query* dns_query_makestat(dns_ctx* ctx, dns_query* q, int copy) {
  ctx = dns_ctxp(ctx);
  dns_query* st = dns_query_new(ctx, DNS_STAT, q->dnsq_cls, q->dnsq_typ, q->dnsq_qdn);
  if (st == nullptr) return nullptr;
  // Servers with outstanding requests follow their requests.
  dns_serv* lists[2] = {q->dnsq_nserv, q->dnsq_userv};
  if (copy != 0) {
    for (dns_serv* list : lists) {
      for (dns_serv* s = dns_ulist_first(list); s != nullptr; s = dns_ulist_next(list, s)) {
        if (s->dnsv_nref == 0) continue;
        dns_serv* c = dns_serv_new(&ctx->dnsc_svpool);
        if (c == nullptr) {
          while (dns_serv* x = ulist_pop(&st->dnsq_userv)) dns_serv_free(&ctx->dnsc_svpool, x);
          // No request has been touched yet at this point, so after a failure `q` still holds its
          // requests and servers as before.
          dns_query_free(ctx, st);
          return nullptr;
        }
        c->dnsv_sa = s->dnsv_sa;
        c->dnsv_hskip = s->dnsv_hskip;
        c->dnsv_sskip = s->dnsv_sskip;
        c->dnsv_nEDNS0 = s->dnsv_nEDNS0;
        c->dnsv_tc512 = s->dnsv_tc512;
        c->dnsv_tcEDNS0 = s->dnsv_tcEDNS0;
        // The count moves with the requests: for a server with two of them, the copy starts at 2,
        // both requests are redirected to it below, and the original drops to 0.
        c->dnsv_nref = s->dnsv_nref;
        ulist_append(&st->dnsq_userv, c);
      }
    }
    // The requests now count on the copies; the originals stay with the
    // query, without requests.
    for (dns_dlink* l = q->dnsq_requests.next; l != &q->dnsq_requests; l = l->next) {
      dns_request* r = request_of(l);
      for (dns_serv* c = dns_ulist_first(st->dnsq_userv); c != nullptr; c = dns_ulist_next(st->dnsq_userv, c)) {
        if (r->dnsr_serv != nullptr && dns_sa_cmp(&c->dnsv_sa, &r->dnsr_serv->dnsv_sa) == 0) {
          r->dnsr_serv->dnsv_nref = 0;
          r->dnsr_serv = c;
          break;
        }
      }
    }
  } else {
    // Rebuild each list in order, handing the entries with requests over.
    for (dns_serv** list : {&q->dnsq_nserv, &q->dnsq_userv}) {
      dns_serv* keep = nullptr;
      while (dns_serv* s = ulist_pop(list)) {
        if (s->dnsv_nref > 0) {
          // The entry now belongs to the statistics query, so a shared query's sorted list must
          // let go of it; otherwise that list would still reach it after the new owner frees it.
          if ((q->dnsq_flags & DNS_SHARED) != 0) list_remove(&q->dnsq_shr.dnsqs_svlist, s, &dns_serv::dnsv_svlink);
          ulist_append(&st->dnsq_userv, s);
        } else {
          ulist_append(&keep, s);
        }
      }
      *list = keep;
    }
  }
  // Moving from front to end keeps the deadline order without sorting. dns_query_radd is not used
  // here because the servers already count these requests, and it would count them twice.
  while (!dns_dl_empty(&q->dnsq_requests)) {
    dns_dlink* l = q->dnsq_requests.next;
    dns_dl_remove(l);
    request_of(l)->dnsr_q = st;
    dns_dl_insert_before(&st->dnsq_requests, l);
  }
  q->dnsq_deadline = dns_tv_zero;
  st->dnsq_deadline =
      dns_dl_empty(&st->dnsq_requests) ? dns_tv_zero : request_of(st->dnsq_requests.next)->dnsr_deadline;
  st->dnsq_stime = dns_tv_infinite;
  return st;
}

extern "C" void dns_query_useserv(dns_query* q, dns_serv* s) {
  // Putting the server in front keeps the used list most recent first, which move_used_back relies
  // on. A server that is not on the not-yet-asked list is left alone, so a second call changes
  // nothing.
  if (list_remove(&q->dnsq_nserv, s, &dns_serv::dnsv_ulink)) ulist_prepend(&q->dnsq_userv, s);
}
