// The request table by which a reply finds its request: buckets by DNS
// identifier modulo the table size, each kept in ascending identifier
// order (equal identifiers in insertion order) and walked from the nearer
// end.
#include "dns_ctx_internal.h"

namespace {

dns_request* req_of(dns_dlink* l) { return DNS_CONTAINER(l, dns_request, dnsr_link); }

}  // namespace

// A size of 0 is refused because insert and search take the identifier modulo it. The fields of rt
// are written only once the allocation has succeeded, so a failed call leaves them as they were.
extern "C" int dns_rtable_init(dns_rtable* rt, uint32_t size) {
  if (rt == nullptr || size == 0) return DNS_E_INVAL;
  auto* b = static_cast<dns_dlink*>(dns_calloc(size, sizeof(dns_dlink)));
  if (b == nullptr) return DNS_E_NOMEM;
  for (uint32_t i = 0; i < size; ++i) dns_dl_init(&b[i]);
  rt->dnsrt_buckets = b;
  rt->dnsrt_size = size;
  rt->dnsrt_nreq = 0;
  return 0;
}

extern "C" void dns_rtable_insert(dns_rtable* rt, dns_request* r) {
  if (rt == nullptr || rt->dnsrt_buckets == nullptr || r == nullptr) return;
  const uint32_t bi = r->dnsr_id % rt->dnsrt_size;
  dns_dlink* head = &rt->dnsrt_buckets[bi];
  const uint16_t id = r->dnsr_id;
  dns_dlink* at;
  if (dns_dl_empty(head) || id < req_of(head->next)->dnsr_id) {
    // In an empty bucket head->next is the head itself, so the request becomes the sole entry.
    at = head->next;
  } else if (id >= req_of(head->prev)->dnsr_id) {
    // Inserting before the head appends at the tail; >= puts an equal identifier behind the
    // earlier ones.
    at = head;
  } else {
    const uint32_t span = 65535u / rt->dnsrt_size;
    const uint32_t middle = bi * span + span / 2;
    // Both walks end at the same place, behind the last identifier not above id, so this choice
    // affects only the number of steps. With 16 buckets, a second 21 joining 5, 21, 37 in bucket 5
    // goes in just before 37.
    if (id < middle) {
      at = head->next;
      while (at != head && req_of(at)->dnsr_id <= id) at = at->next;
    } else {
      dns_dlink* after = head->prev;
      while (after != head && req_of(after)->dnsr_id > id) after = after->prev;
      at = after->next;
    }
  }
  dns_dl_insert_before(at, &r->dnsr_rtlink);
  ++rt->dnsrt_nreq;
}

extern "C" void dns_rtable_remove(dns_rtable* rt, dns_request* r) {
  if (rt == nullptr || r == nullptr || r->dnsr_q == nullptr) return;
  // A request that is in no bucket must not lower the count.
  if (r->dnsr_rtlink.next == nullptr || dns_dl_empty(&r->dnsr_rtlink)) return;
  dns_dl_remove(&r->dnsr_rtlink);
  --rt->dnsrt_nreq;
}

// Finds the earliest inserted request with this identifier and server address; a null qdn, or a 0
// for qtyp or qcls, leaves that field unchecked.
extern "C" dns_request* dns_rtable_search(dns_rtable* rt, uint16_t id, const dns_sockaddr* addr, const dnsc_t* qdn,
                                          int qtyp, int qcls) {
  if (rt == nullptr || rt->dnsrt_buckets == nullptr || addr == nullptr) return nullptr;
  dns_dlink* head = &rt->dnsrt_buckets[id % rt->dnsrt_size];
  // Emptiness is tested first, since the head is not part of any request.
  if (dns_dl_empty(head) || id < req_of(head->next)->dnsr_id || id > req_of(head->prev)->dnsr_id) return nullptr;
  for (dns_dlink* l = head->next; l != head; l = l->next) {
    dns_request* r = req_of(l);
    if (r->dnsr_id < id) continue;
    if (r->dnsr_id > id) break;
    const dns_query* q = r->dnsr_q;
    if (q == nullptr || r->dnsr_serv == nullptr) continue;
    if (dns_sa_cmp(&r->dnsr_serv->dnsv_sa, addr) != 0) continue;
    if (qdn != nullptr && dns_dnequal(q->dnsq_qdn, qdn) == 0) continue;
    if (qtyp != 0 && q->dnsq_typ != qtyp) continue;
    if (qcls != 0 && q->dnsq_cls != qcls) continue;
    return r;
  }
  return nullptr;
}

extern "C" uint32_t dns_rtable_count(const dns_rtable* rt) { return rt != nullptr ? rt->dnsrt_nreq : 0; }

// Requests are detached, not freed, and rt itself stays with the caller. With the buckets null
// afterwards, insert and search return at once.
extern "C" void dns_rtable_free(dns_rtable* rt) {
  if (rt == nullptr) return;
  if (rt->dnsrt_buckets != nullptr) {
    for (uint32_t i = 0; i < rt->dnsrt_size; ++i) {
      dns_dlink* head = &rt->dnsrt_buckets[i];
      while (!dns_dl_empty(head)) {
        dns_request* r = req_of(head->next);
        dns_dl_remove(&r->dnsr_rtlink);
        r->dnsr_s = nullptr;
      }
    }
  }
  dns_free(rt->dnsrt_buckets);
  rt->dnsrt_buckets = nullptr;
  rt->dnsrt_size = 0;
  rt->dnsrt_nreq = 0;
}
