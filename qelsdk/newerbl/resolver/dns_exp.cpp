// Expected servers: a red-black tree of servers keyed by port and address,
// each with the cost information learned from its "bsc" cost hint, and
// the parser of those hints. Hints arrive as TXT records over the network,
// so the parser reads only the given bytes and refuses anything that is
// not exactly a version 2 hint.
#include <cmath>
#include <cstring>

#include "dns_ctx_internal.h"
#include "dns_engine_internal.h"
#include "dns_rr.h"

namespace {

// Keeps the cost, smoothing factor and target interval that a fetched text hint supplies for an
// IPv4 server. dns_exp_ins takes entries from chunked storage, and callers hold pointers to the
// embedded dns_exp_info, from which the entry is recovered by offset. dns_exp_probe schedules a
// TXT query with such a pointer as callback data; on completion dns_exp_cb passes the texts to
// dns_exp_parse until one is accepted and copied into the entry. Entries never move and are
// released only together, by dns_exp_destroy, so info pointers hold until then. A set needs
// dns_exp_init before its first use.
struct ExpEntry {
  dns_rb_node rb;
  dns_sockaddr addr;
  dns_exp_info iexp;
};

constexpr double kMinCost = 0.00006103515625;  // 2^-14
constexpr double kMaxCost = 16384.0;
constexpr uint64_t kMaxInterval = 4294967295u;

// Null maps to null, so the walking functions can pass on a tree step that ran off either end.
ExpEntry* entry_of(dns_rb_node* n) { return n == nullptr ? nullptr : DNS_CONTAINER(n, ExpEntry, rb); }
// The pointer must be non-null and lie inside an ExpEntry; a free-standing dns_exp_info, like the
// local copy in dns_exp_cb, has no entry around it.
ExpEntry* entry_of_info(const dns_exp_info* i) {
  return DNS_CONTAINER(const_cast<dns_exp_info*>(i), ExpEntry, iexp);
}

// Starting values until a hint is accepted: the highest cost a hint may carry, the highest
// smoothing factor, an infinite target interval and, from the memset, a deadline of 0.
void fresh_info(dns_exp_info* i) {
  std::memset(i, 0, sizeof *i);
  i->iexp_avgintr = DNS_MSEC_INF;
  i->iexp_lqts = dns_tv_zero;
  i->iexp_smooth = 0.984375f;
  i->iexp_tgtintr = DNS_MSEC_INF;
  i->iexp_cost = 16384.0f;
}

// Descends by dns_sa_cmp. On a miss, *link is the empty child slot where the address belongs and
// *parent the node owning it (null for an empty tree), which is what dns_exp_ins needs to attach a
// leaf. On a hit neither is written.
ExpEntry* find(dns_exp* exp, const dns_sockaddr* addr, dns_rb_node*** link, dns_rb_node** parent) {
  dns_rb_node** at = &exp->exp_root.rb_node;
  dns_rb_node* up = nullptr;
  while (*at != nullptr) {
    ExpEntry* e = entry_of(*at);
    const int c = dns_sa_cmp(addr, &e->addr);
    if (c == 0) return e;
    up = *at;
    at = c < 0 ? &(*at)->rb_left : &(*at)->rb_right;
  }
  if (link != nullptr) *link = at;
  if (parent != nullptr) *parent = up;
  return nullptr;
}

// An entry from the free list, refilled with a chunk of exp_chunk entries.
ExpEntry* take_entry(dns_exp* exp) {
  if (exp->exp_root.rb_freep == nullptr) {
    const int32_t n = exp->exp_chunk > 0 ? exp->exp_chunk : DNS_EXP_CHUNK;
    auto* chunk = static_cast<dns_chunk*>(dns_calloc(1, sizeof(dns_chunk) + sizeof(ExpEntry) * static_cast<size_t>(n)));
    if (chunk == nullptr) return nullptr;
    // The chunk header sits in front of its entries, and this list is the only way dns_exp_destroy
    // finds the memory again.
    chunk->next = exp->exp_root.rb_chunk;
    exp->exp_root.rb_chunk = chunk;
    auto* items = reinterpret_cast<ExpEntry*>(chunk + 1);
    for (int32_t i = 0; i < n; ++i) {
      // Unused entries are chained through rb_right, which is free for this while a node is
      // outside the tree. dns_exp_ins resets the field when the entry goes into use.
      items[i].rb.rb_right = static_cast<dns_rb_node*>(exp->exp_root.rb_freep);
      exp->exp_root.rb_freep = &items[i].rb;
    }
  }
  dns_rb_node* n = static_cast<dns_rb_node*>(exp->exp_root.rb_freep);
  exp->exp_root.rb_freep = n->rb_right;
  return entry_of(n);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the hint's bytes.
struct Cursor {
  const char* p;
  const char* end;
  bool at_end() const { return p >= end; }
  void skip_blanks() {
    while (p < end && is_blank(*p)) ++p;
  }
  // A field must be followed by a blank or the end.
  bool field_ends() const { return p >= end || is_blank(*p); }
};

}  // namespace

extern "C" int dns_exp_init(dns_exp* exp) {
  if (exp == nullptr) return DNS_E_INVAL;
  // Old list heads are overwritten without being freed, so the set must not own chunks at this
  // point.
  exp->exp_root.rb_chunk = nullptr;
  exp->exp_root.rb_freep = nullptr;
  exp->exp_root.rb_node = nullptr;
  exp->exp_count = 0;
  exp->exp_chunk = DNS_EXP_CHUNK;
  return 0;
}

extern "C" void dns_exp_destroy(dns_exp* exp) {
  if (exp == nullptr) return;
  dns_chunk* c = exp->exp_root.rb_chunk;
  while (c != nullptr) {
    dns_chunk* next = c->next;
    dns_free(c);
    c = next;
  }
  // With the heads cleared and exp_chunk kept, the emptied set accepts insertions again without
  // another dns_exp_init.
  exp->exp_root.rb_chunk = nullptr;
  exp->exp_root.rb_freep = nullptr;
  exp->exp_root.rb_node = nullptr;
  exp->exp_count = 0;
}

extern "C" dns_exp_info* dns_exp_find(dns_exp* exp, const dns_sockaddr* addr) {
  if (exp == nullptr || !dns_sa_is4(addr)) return nullptr;
  ExpEntry* e = find(exp, addr, nullptr, nullptr);
  return e != nullptr ? &e->iexp : nullptr;
}

extern "C" dns_exp_info* dns_exp_ins(dns_exp* exp, const dns_sockaddr* addr) {
  if (exp == nullptr || !dns_sa_is4(addr)) return nullptr;
  dns_rb_node** link = nullptr;
  dns_rb_node* parent = nullptr;
  // Inserting a known address returns its existing entry with the learned values intact, and the
  // count does not change.
  if (ExpEntry* e = find(exp, addr, &link, &parent)) return &e->iexp;
  ExpEntry* e = take_entry(exp);
  if (e == nullptr) return nullptr;
  // Only family, port and address are taken over; the remaining bytes of the stored address stay
  // zero whatever the caller's structure held.
  std::memset(&e->addr, 0, sizeof e->addr);
  e->addr.sin.sin_family = AF_INET;
  e->addr.sin.sin_port = addr->sin.sin_port;
  e->addr.sin.sin_addr = addr->sin.sin_addr;
  fresh_info(&e->iexp);
  e->rb.rb_parent = reinterpret_cast<dns_wsize_t>(parent);
  e->rb.rb_left = e->rb.rb_right = nullptr;
  *link = &e->rb;
  // The node must already hang in its slot with its parent set, because rebalancing works from the
  // linked leaf upwards.
  dns_rb_insert_color(&e->rb, &exp->exp_root);
  ++exp->exp_count;
  return &e->iexp;
}

extern "C" dns_exp_info* dns_exp_first(dns_exp* exp) {
  ExpEntry* e = exp != nullptr ? entry_of(dns_rb_first(&exp->exp_root)) : nullptr;
  return e != nullptr ? &e->iexp : nullptr;
}
extern "C" dns_exp_info* dns_exp_last(dns_exp* exp) {
  ExpEntry* e = exp != nullptr ? entry_of(dns_rb_last(&exp->exp_root)) : nullptr;
  return e != nullptr ? &e->iexp : nullptr;
}
extern "C" dns_exp_info* dns_exp_next(dns_exp* /*exp*/, dns_exp_info* iexp) {
  if (iexp == nullptr) return nullptr;
  ExpEntry* e = entry_of(dns_rb_next(&entry_of_info(iexp)->rb));
  return e != nullptr ? &e->iexp : nullptr;
}
extern "C" dns_exp_info* dns_exp_prev(dns_exp* /*exp*/, dns_exp_info* iexp) {
  if (iexp == nullptr) return nullptr;
  ExpEntry* e = entry_of(dns_rb_prev(&entry_of_info(iexp)->rb));
  return e != nullptr ? &e->iexp : nullptr;
}
extern "C" const dns_sockaddr* dns_exp_addr(const dns_exp_info* iexp) { return &entry_of_info(iexp)->addr; }

extern "C" int dns_exp_copy(const dns_exp* src, dns_exp* dst) {
  if (src == nullptr || dst == nullptr) return DNS_E_INVAL;
  // dst is initialised, not emptied, so it must be a different set that owns no chunks. If memory
  // runs out halfway, the partial copy is destroyed and dst is left empty.
  dns_exp_init(dst);
  dst->exp_chunk = src->exp_chunk;
  for (dns_rb_node* n = dns_rb_first(&src->exp_root); n != nullptr; n = dns_rb_next(n)) {
    const ExpEntry* e = entry_of(n);
    dns_exp_info* i = dns_exp_ins(dst, &e->addr);
    if (i == nullptr) {
      dns_exp_destroy(dst);
      return DNS_E_NOMEM;
    }
    *i = e->iexp;
  }
  return 0;
}

// The result is delivered in dn alone; the return value is null in every case, and dn is not
// touched for a non-IPv4 address.
extern "C" void* dns_exp_qdn(const dns_sockaddr* addr, const dnsc_t* zone, dnsc_t* dn, unsigned dnsiz) {
  if (dns_sa_is4(addr)) (void)dns_a4todn(&addr->sin.sin_addr, zone, dn, dnsiz);
  return nullptr;
}

extern "C" int dns_add_expserv(dns_ctx* ctx, const char* text) {
  ctx = dns_ctxp(ctx);
  // A null text clears the whole set, through the null case of dns_add_expserv_s.
  if (text == nullptr) return dns_add_expserv_s(ctx, nullptr);
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  if (dns_pton(AF_INET, text, &sa.sin.sin_addr) != 1) return DNS_E_INVAL;
  const int r = dns_add_expserv_s(ctx, &sa);
  return r == DNS_E_NOMEM ? DNS_E_FAIL : r;
}

extern "C" int dns_add_expserv_s(dns_ctx* ctx, const dns_sockaddr* sa) {
  ctx = dns_ctxp(ctx);
  if (sa == nullptr) {
    dns_exp_destroy(&ctx->dnsc_exp);
    return 0;
  }
  if (!dns_sa_is4(sa)) return DNS_E_AFNOSUP;
  if (dns_exp_ins(&ctx->dnsc_exp, sa) == nullptr) return DNS_E_NOMEM;
  // Success yields the number of entries, so adding the same server twice returns the same count
  // both times.
  return ctx->dnsc_exp.exp_count;
}

// 0 has two meanings: the text is no cost hint and *iexp is untouched, or the hint was stored.
// Callers tell them apart by presetting iexp_deadline to 0. For example "BSC 2 1.5 5000" stores
// cost 1.5, interval 5000 and smoothing 0.75.
extern "C" int dns_exp_parse(const char* text, unsigned len, int ttl, dns_exp_info* iexp, dns_time now) {
  if (text == nullptr || iexp == nullptr || ttl <= 0) return DNS_E_INVAL;
  if (len == 0) return DNS_E_NODATA;
  if (std::memchr(text, 0, len) != nullptr) return DNS_E_PROTOCOL;
  Cursor c{text, text + len};
  c.skip_blanks();
  // Identifier: "bsc" in any case; anything else is not a cost hint.
  static constexpr char kId[] = "bsc";
  // A short text is compared as far as it goes: "ab" differs and gives 0, while "bs" matches so
  // far and is refused below as a cut-off hint.
  for (int i = 0; i < 3 && c.p + i < c.end; ++i) {
    const char ch = static_cast<char>(c.p[i] | 0x20);
    if (ch != kId[i]) return 0;
  }
  if (c.end - c.p <= 3) return DNS_E_PROTOCOL;
  c.p += 3;
  // Version: optional blanks and "+", digits, at most 65535, must be 2.
  c.skip_blanks();
  if (!c.at_end() && *c.p == '+') ++c.p;
  if (c.at_end() || !is_digit(*c.p)) return DNS_E_PROTOCOL;
  uint32_t version = 0;
  for (; !c.at_end() && is_digit(*c.p); ++c.p) {
    version = version * 10 + static_cast<uint32_t>(*c.p - '0');
    // Checking after each digit keeps the value small enough that the next multiplication cannot
    // overflow.
    if (version > 65535) return DNS_E_PROTOCOL;
  }
  if (!c.field_ends() || version != 2) return DNS_E_PROTOCOL;
  // Cost: optional sign, digits, optional fraction.
  c.skip_blanks();
  bool negative = false;
  if (!c.at_end() && (*c.p == '+' || *c.p == '-')) negative = *c.p++ == '-';
  double cost = 0;
  // Requires a digit on at least one side of the point: ".5" and "5." pass, "." does not.
  bool digits = false;
  for (; !c.at_end() && is_digit(*c.p); ++c.p) {
    cost = cost * 10 + (*c.p - '0');
    digits = true;
  }
  if (!c.at_end() && *c.p == '.') {
    // The fraction as an integer over a power of ten, so that exact decimal
    // bounds such as 0.00006103515625 (2^-14) are met exactly; digits past
    // the eighteenth change the value by less than 10^-18 and are skipped.
    ++c.p;
    uint64_t num = 0, den = 1;
    for (; !c.at_end() && is_digit(*c.p); ++c.p) {
      // Stopping at 10^18 keeps num and den within 64 bits. For "1.25" the loop ends with 25 over
      // 100, which adds 0.25 to the 1 already read.
      if (den < 1000000000000000000u) {
        num = num * 10 + static_cast<uint64_t>(*c.p - '0');
        den *= 10;
      }
      digits = true;
    }
    cost += static_cast<double>(num) / static_cast<double>(den);
  }
  if (!digits || !c.field_ends()) return DNS_E_PROTOCOL;
  // "-0" is accepted as zero; any other negative cost is refused.
  if (negative && cost != 0) return DNS_E_PROTOCOL;
  // Zero is exempt from the lower bound, but further down it is accepted only with an interval of
  // 0. An endless run of digits grows beyond the upper bound and fails here.
  if (cost != 0 && (cost < kMinCost || cost > kMaxCost)) return DNS_E_PROTOCOL;
  // Target interval in milliseconds.
  c.skip_blanks();
  if (c.at_end() || !is_digit(*c.p)) return DNS_E_PROTOCOL;
  uint64_t interval = 0;
  for (; !c.at_end() && is_digit(*c.p); ++c.p) {
    interval = interval * 10 + static_cast<uint64_t>(*c.p - '0');
    if (interval > kMaxInterval) return DNS_E_PROTOCOL;
  }
  // DNS_MSEC_INF is what fresh_info stores for an entry without a hint, so a hint may not carry
  // that value itself.
  if (!c.field_ends() || interval == static_cast<uint64_t>(DNS_MSEC_INF)) return DNS_E_PROTOCOL;
  c.skip_blanks();
  if (!c.at_end()) return DNS_E_PROTOCOL;
  if (cost == 0 && interval != 0) return DNS_E_PROTOCOL;

  // Nothing is written before this point, so a refused text leaves *iexp unchanged.
  iexp->iexp_cost = static_cast<float>(cost);
  // Intervals are kept as signed milliseconds; longer ones than the
  // largest finite value mean the same in practice and must not wrap.
  iexp->iexp_tgtintr = interval > static_cast<uint64_t>(DNS_MSEC_MAX) ? DNS_MSEC_MAX : static_cast<dns_msec>(interval);
  double smooth = 0.9375;
  if (interval != 0) {
    // The factor falls as the interval grows: 1000 ms gives 0.9375, 1250 ms or more gives 0.75,
    // and intervals of 952 ms or less are held at 0.984375. An interval of 0 skips the division
    // and keeps 0.9375.
    smooth = 0.9375 * 1000.0 / static_cast<double>(interval);
    if (smooth < 0.75) smooth = 0.75;
    if (smooth > 0.984375) smooth = 0.984375;
  }
  iexp->iexp_smooth = static_cast<float>(smooth);
  // Summed in 64 bits so that a large time to live cannot wrap: now 2147483000 plus 3600 is capped
  // at 2147483647.
  int64_t deadline = static_cast<int64_t>(now) + ttl;
  if (deadline < 0) deadline = 0;
  if (deadline > 0x7FFFFFFF) deadline = 0x7FFFFFFF;
  iexp->iexp_deadline = static_cast<uint32_t>(deadline);
  return 0;
}

extern "C" void dns_exp_cb(dns_ctx* ctx, dns_qhdl* qh, void* result, unsigned /*size*/, void* data) {
  auto* iexp = static_cast<dns_exp_info*>(data);
  if (ctx == nullptr || qh == nullptr || qh->dnsqh_q == nullptr || iexp == nullptr) return;
  bool accepted = false;
  if (result != nullptr) {
    const auto* txt = static_cast<const dns_rr_txt*>(result);
    const dns_time now = dns_gettime(nullptr);
    for (int i = 0; i < txt->dnstxt_nrr && !accepted; ++i) {
      // Texts that are not cost hints leave the entry as it is; a parsed
      // hint always sets a deadline after 0.
      dns_exp_info hint = *iexp;
      // Without this reset, a deadline left from an earlier hint would make an unrelated text look
      // like an accepted one.
      hint.iexp_deadline = 0;
      const dns_txt& t = txt->dnstxt_txt[i];
      // A negative length would turn into a huge unsigned one in the call below.
      if (t.len < 0) continue;
      if (dns_exp_parse(reinterpret_cast<const char*>(t.txt), static_cast<unsigned>(t.len), txt->dnstxt_ttl, &hint,
                        now) == 0 &&
          hint.iexp_deadline != 0) {
        *iexp = hint;
        accepted = true;
      }
    }
  }
  if (accepted) {
    // Probed again once the hint's time to live has run out.
    iexp->iexp_noup = 0;
  } else {
    // No usable hint: the server is not probed again.
    iexp->iexp_deadline = 0;
  }
}

extern "C" void dns_exp_probe(dns_ctx* ctx, const dns_sockaddr* sa, dns_exp_info* iexp, dns_timeval now) {
  dnsc_t dn[DNS_MAXDN];
  // The order matters: the name is built from sa only once sa is known to be IPv4. These cases
  // return silently, with dnsc_qstatus and the entry unchanged.
  if (ctx->dnsc_costdn == nullptr || !dns_sa_is4(sa) ||
      dns_a4todn(&sa->sin.sin_addr, ctx->dnsc_costdn, dn, sizeof dn) <= 0)
    return;
  if (static_cast<int16_t>(ctx->dnsc_maxloop) < 1) {
    ctx->dnsc_qstatus = DNS_E_TEMPFAIL;
    return;
  }
  // DNS_EXP changes how replies are judged: answers are not cached, and NXDOMAIN or an empty
  // answer moves on to the remaining servers instead of completing the query.
  int32_t flags = static_cast<int32_t>(DNS_EXP | DNS_NEW | DNS_TRYCACHE);
  if (ctx->dnsc_udpbuf <= 512) flags |= static_cast<int32_t>(DNS_NOEDNS0);
  dns_query* q = dns_query_new(ctx, flags, DNS_C_IN, DNS_T_TXT, dn);
  if (q == nullptr) {
    ctx->dnsc_qstatus = DNS_E_NOMEM;
    return;
  }
  dns_serv* sv = nullptr;
  const int n = dns_query_fillserv_(ctx, ctx->dnsc_serv, ctx->dnsc_nserv, nullptr, &sv, &q->dnsq_nserv);
  dns_svlist_disjoin(&sv);
  // A failed fill is carried over in added, so both failures share one cleanup, which releases the
  // servers before the query that holds them.
  const int added = n < 0 ? n : dns_query_addserv(ctx, q, sa);
  if (added < 0) {
    if (added == DNS_E_NOMEM) ctx->dnsc_qstatus = DNS_E_NOMEM;
    dns_query_freeserv(ctx, q);
    dns_query_free(ctx, q);
    return;
  }
  q->dnsq_stime = now;
  q->dnsq_hdl.dnsqh_parse = dns_parse_txt;
  q->dnsq_hdl.dnsqh_cbck = dns_exp_cb;
  q->dnsq_hdl.dnsqh_cbdata = iexp;
  q->dnsq_deadline = dns_tv_zero;
  dns_qtable_schedule(&ctx->dnsc_qtable, q, 0);
  // Set only once the query is scheduled, and cleared by dns_exp_cb when a hint is accepted; a
  // probe that could not start leaves it as it was.
  iexp->iexp_noup = 1;
  dns_exp_statupd(iexp, now);
}
