// The query table: every scheduled query in a red-black tree ordered by
// deadline (equal deadlines in scheduling order), and shared queries also
// in hash buckets kept in ascending key order, so that an equal submission
// finds them.
#include "dns_ctx_internal.h"

namespace {

// Null passes straight through, so an empty tree or the end of a walk comes out as a null query
// instead of an address computed from null.
dns_query* query_of(dns_rb_node* n) { return n == nullptr ? nullptr : DNS_CONTAINER(n, dns_query, dnsq_alink); }
dns_query* query_of_slink(dns_dlink* l) { return DNS_CONTAINER(l, dns_query, dnsq_shr.dnsqs_slink); }

// The counter is chosen by DNS_INACTIVE as it stands at the call. The flag must therefore keep its
// value while the query is in the tree, or the removal would decrement the other counter.
void count(dns_qtable* qt, const dns_query* q, int delta) {
  uint32_t& n = (q->dnsq_flags & DNS_INACTIVE) != 0 ? qt->dnsqt_ninactive : qt->dnsqt_nactive;
  n = static_cast<uint32_t>(static_cast<int64_t>(n) + delta);
}

void tree_insert(dns_qtable* qt, dns_query* q) {
  dns_rb_node** at = &qt->dnsqt_qactive.rb_node;
  dns_rb_node* parent = nullptr;
  while (*at != nullptr) {
    parent = *at;
    // Ties go right: a query scheduled later comes out later.
    at = dns_timecmp_w(q->dnsq_deadline, query_of(*at)->dnsq_deadline) < 0 ? &(*at)->rb_left : &(*at)->rb_right;
  }
  // The plain parent address has a clear colour bit, which makes the node the red leaf that
  // dns_rb_insert_color expects.
  q->dnsq_alink.rb_parent = reinterpret_cast<dns_wsize_t>(parent);
  q->dnsq_alink.rb_left = q->dnsq_alink.rb_right = nullptr;
  *at = &q->dnsq_alink;
  dns_rb_insert_color(&q->dnsq_alink, &qt->dnsqt_qactive);
  count(qt, q, 1);
}

void tree_remove(dns_qtable* qt, dns_query* q) {
  dns_rb_erase(&q->dnsq_alink, &qt->dnsqt_qactive);
  // A node that is its own parent means "not scheduled". dns_rb_erase leaves the old links in
  // place, so without this mark dns_query_scheduled would still report the query as scheduled.
  q->dnsq_alink.rb_parent = reinterpret_cast<dns_wsize_t>(&q->dnsq_alink);
  count(qt, q, -1);
}

// Positive when the stored query's key is greater than the given one; both bucket walks rely on
// that sign.
int key_cmp(const dns_query* a, const dnsc_t* qdn, int qcls, int qtyp, int32_t qflags, const dns_serv* svlist) {
  return dns_query_cmp(a->dnsq_dn, a->dnsq_cls, a->dnsq_typ, a->dnsq_flags, a->dnsq_shr.dnsqs_svlist, qdn, qcls,
                       qtyp, qflags, svlist);
}

}  // namespace

// The tree root also counts as scheduled, since its parent is null and not itself.
extern "C" int dns_query_scheduled(const dns_query* q) {
  return q->dnsq_alink.rb_parent != reinterpret_cast<dns_wsize_t>(&q->dnsq_alink) ? 1 : 0;
}

extern "C" void dns_qtable_reset(dns_qtable* qt) {
  qt->dnsqt_qshared = nullptr;
  qt->dnsqt_qactive.rb_chunk = nullptr;
  qt->dnsqt_qactive.rb_freep = nullptr;
  qt->dnsqt_qactive.rb_node = nullptr;
  qt->dnsqt_shsize = qt->dnsqt_nshared = qt->dnsqt_nactive = qt->dnsqt_ninactive = 0;
}

// A size of zero turns sharing off: scheduling then uses the tree alone and searches find nothing.
// When the allocation fails, the table is already reset and remains a valid empty one.
extern "C" int dns_qtable_init(dns_qtable* qt, const dns_ctx* ctx) {
  dns_qtable_reset(qt);
  const uint32_t n = ctx->dnsc_shsize;
  if (n == 0) return 0;
  auto* b = static_cast<dns_dlink*>(dns_calloc(n, sizeof(dns_dlink)));
  if (b == nullptr) return DNS_E_NOMEM;
  for (uint32_t i = 0; i < n; ++i) dns_dl_init(&b[i]);
  qt->dnsqt_qshared = b;
  qt->dnsqt_shsize = n;
  return 0;
}

// Releases the bucket array but no query. Queries still linked in a bucket would keep pointers
// into freed memory.
extern "C" void dns_qtable_destroy(dns_qtable* qt) {
  dns_free(qt->dnsqt_qshared);
  dns_qtable_reset(qt);
}

// The deadline must be set before the call, and the hash must come from the same key that a later
// search uses, or that search looks in another bucket.
extern "C" void dns_qtable_schedule(dns_qtable* qt, dns_query* q, uint32_t hash) {
  tree_insert(qt, q);
  if ((q->dnsq_flags & DNS_SHARED) == 0 || qt->dnsqt_shsize == 0) return;
  dns_dlink* head = &qt->dnsqt_qshared[hash % qt->dnsqt_shsize];
  dns_dlink* at = head->next;
  // Stops at the first greater key: with 3 and 7 present, 5 goes before 7. Equal keys are passed
  // over, so a duplicate lands behind the older entry; running off the end appends, because the
  // head closes the ring.
  for (; at != head; at = at->next)
    if (key_cmp(query_of_slink(at), q->dnsq_dn, q->dnsq_cls, q->dnsq_typ, q->dnsq_flags, q->dnsq_shr.dnsqs_svlist) > 0)
      break;
  dns_dl_insert_before(at, &q->dnsq_shr.dnsqs_slink);
  ++qt->dnsqt_nshared;
}

// The flag is cleared only after tree_remove, which needs it to pick the counter. The link test
// keeps dnsqt_nshared right for a shared query that was never put in a bucket.
extern "C" void dns_qtable_unschedule(dns_qtable* qt, dns_query* q) {
  if (dns_query_scheduled(q)) tree_remove(qt, q);
  q->dnsq_flags &= ~DNS_INACTIVE;
  if ((q->dnsq_flags & DNS_SHARED) != 0 && !dns_dl_empty(&q->dnsq_shr.dnsqs_slink)) {
    dns_dl_remove(&q->dnsq_shr.dnsqs_slink);
    --qt->dnsqt_nshared;
  }
}

// Removal compares no deadlines, so the caller may already have stored a new one; reinsertion
// sorts by it. The bucket link is untouched and the query can still be found. An unscheduled query
// only has its flag changed.
extern "C" void dns_qtable_reschedule(dns_qtable* qt, dns_query* q, int inactivate) {
  const bool scheduled = dns_query_scheduled(q) != 0;
  if (scheduled) tree_remove(qt, q);
  if (inactivate != 0) {
    q->dnsq_flags |= DNS_INACTIVE;
  } else {
    q->dnsq_flags &= ~DNS_INACTIVE;
  }
  if (scheduled) tree_insert(qt, q);
}

extern "C" dns_query* dns_qtable_search(dns_qtable* qt, const dnsc_t* qdn, int qcls, int qtyp, int32_t qflags,
                                        const dns_serv* svlist, uint32_t hash) {
  if (qt == nullptr || qt->dnsqt_shsize == 0) return nullptr;
  dns_dlink* head = &qt->dnsqt_qshared[hash % qt->dnsqt_shsize];
  for (dns_dlink* at = head->next; at != head; at = at->next) {
    dns_query* q = query_of_slink(at);
    const int c = key_cmp(q, qdn, qcls, qtyp, qflags, svlist);
    if (c == 0) return q;
    // Keys ascend, so nothing after a greater key can match.
    if (c > 0) break;
  }
  return nullptr;
}

extern "C" dns_query* dns_qtable_first(dns_qtable* qt) { return query_of(dns_rb_first(&qt->dnsqt_qactive)); }
extern "C" dns_query* dns_qtable_last(dns_qtable* qt) { return query_of(dns_rb_last(&qt->dnsqt_qactive)); }
// Gives null for an unscheduled query as well as for the last one, so a loop that unschedules
// queries must fetch the next one first.
extern "C" dns_query* dns_qtable_next(dns_query* q) { return query_of(dns_rb_next(&q->dnsq_alink)); }
extern "C" dns_query* dns_qtable_prev(dns_query* q) { return query_of(dns_rb_prev(&q->dnsq_alink)); }

extern "C" uint32_t dns_qtable_active(const dns_qtable* qt) { return qt != nullptr ? qt->dnsqt_nactive : 0; }
extern "C" uint32_t dns_qtable_inactive(const dns_qtable* qt) { return qt != nullptr ? qt->dnsqt_ninactive : 0; }
extern "C" uint32_t dns_qtable_hashed(const dns_qtable* qt) { return qt != nullptr ? qt->dnsqt_nshared : 0; }
