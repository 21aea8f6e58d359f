// The resolver context: the built-in context, reset, copy and release,
// options (binary and text), callbacks, status and the read-only accessors
// of contexts and query handles.
#include <cstddef>
#include <cstring>
#include <new>

#include "dns_engine_internal.h"

extern "C" {
// Static storage starts all zero, so DNS_INITED is clear until dns_reset runs on it. dns_ctxp puts
// this object in place of a null context, and dns_new copies from it when given no source.
dns_ctx dns_defctx;
}

namespace {

// Seven days in seconds (7 * 86400). dns_set_opt clamps both TTL options to between minus and plus
// this value, and it is also the default maximum.
constexpr int32_t kTtlBound = 604800;

// The options that are plain numbers: their field and bounds. Time options
// (is_time) are set from a dns_timeval and kept in milliseconds.
struct OptOff {
  int opt;
  // Byte offset into dns_ctx. The field there must be exactly four bytes wide, because get_field
  // and set_field copy that many bytes whatever its type.
  size_t off;
  // Inclusive bounds, compared as unsigned numbers and, for time options, in milliseconds.
  uint32_t lo, hi;
  uint32_t def;
  bool is_time;
};

// set_defaults stores the defaults unclamped, so each must lie within its own bounds. Some upper
// bounds protect narrower fields: dns_query_rc_start casts the loop limit to int16_t (at most
// 32767) and the alias and child limits to int8_t (at most 127), so raising them here alone would
// overflow there.
constexpr OptOff kOptOff[] = {
    {DNS_OPT_TIMEOUT, offsetof(dns_ctx, dnsc_dtimeout), 1, 3600000, 4000, true},
    {DNS_OPT_RTRTIME, offsetof(dns_ctx, dnsc_rtrtime), 0, 3600000, 0, true},
    {DNS_OPT_TCPTIMEOUT, offsetof(dns_ctx, dnsc_ctimeout), 1, 3600000, 60000, true},
    {DNS_OPT_NTRIES, offsetof(dns_ctx, dnsc_ntries), 1, 50, 3, false},
    {DNS_OPT_NDOTS, offsetof(dns_ctx, dnsc_ndots), 0, 1000, 1, false},
    {DNS_OPT_UDPSIZE, offsetof(dns_ctx, dnsc_udpbuf), 512, 65535, 4096, false},
    {DNS_OPT_PORT, offsetof(dns_ctx, dnsc_port), 1, 65535, 53, false},
    {DNS_OPT_MAXLOOP, offsetof(dns_ctx, dnsc_maxloop), 1, 32767, 100, false},
    {DNS_OPT_MAXALIAS, offsetof(dns_ctx, dnsc_maxalias), 1, 127, 16, false},
    {DNS_OPT_MAXCHILD, offsetof(dns_ctx, dnsc_maxchild), 1, 127, 4, false},
    {DNS_OPT_SHSIZE, offsetof(dns_ctx, dnsc_shsize), 0, 2147483647u, 0, false},
    {DNS_OPT_BSC_NBEST, offsetof(dns_ctx, dnsc_nbest), 1, 4294967295u, 1, false},
    {DNS_OPT_MAXTIME, offsetof(dns_ctx, dnsc_maxtime), 1, 2147483647u, 60000, true},
    {DNS_OPT_RZQUOTA, offsetof(dns_ctx, dnsc_rzquota), 1, 65536, 2, false},
};

// A null result means the option has no plain field. dns_set_opt and dns_get_opt deal with their
// special options before asking, and dns_set_opts uses the result to tell time options from plain
// counts.
const OptOff* find_optoff(int opt) {
  for (const OptOff& o : kOptOff)
    if (o.opt == opt) return &o;
  return nullptr;
}

// Every field of the table is 32 bits wide (signed milliseconds or
// unsigned counts), so it is reached as raw 32-bit storage.
uint32_t get_field(const dns_ctx* ctx, const OptOff& o) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(ctx) + o.off, sizeof v);
  return v;
}
void set_field(dns_ctx* ctx, const OptOff& o, uint32_t v) {
  std::memcpy(reinterpret_cast<char*>(ctx) + o.off, &v, sizeof v);
}

// Out-of-range values are pulled to the nearest bound: with the port's 1 to 65535, 0 becomes 1 and
// 70000 becomes 65535.
uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes only the option fields. dns_reset calls it after clearing the record, and the plain
// assignment of the flags drops any other flag while marking the context as initialised.
void set_defaults(dns_ctx* ctx) {
  for (const OptOff& o : kOptOff) set_field(ctx, o, o.def);
  ctx->dnsc_nmmsg = 0;
  ctx->dnsc_minttl = 0;
  ctx->dnsc_maxttl = kTtlBound;
  ctx->dnsc_flags = DNS_INITED;
}

// Pointers into the context's own arrays after a whole-record copy. A
// source that was never reset (the cleared built-in context) has no such
// pointers yet: the copy starts at the arrays' beginnings.
void rebase_inner_pointers(dns_ctx* dst, const dns_ctx* src) {
  // The copied pointers still aim into the source record and would dangle once that is freed. Each
  // end pointer is rebuilt from its distance to the array start: a source with two interfaces has
  // a distance of 2, so the copy ends at its own entry 2.
  dns_ifqueue& q = dst->dnsc_ifq4;
  const dns_ifqueue& sq = src->dnsc_ifq4;
  q.dnsifq_end = sq.dnsifq_end != nullptr ? q.dnsifq_ifaces + (sq.dnsifq_end - sq.dnsifq_ifaces) : q.dnsifq_ifaces;
  // Both next-interface cursors restart at the first entry instead of keeping the source's
  // position.
  q.dnsifq_udp = q.dnsifq_tcp = q.dnsifq_ifaces;
  dst->dnsc_srchend = src->dnsc_srchend != nullptr ? dst->dnsc_srchbuf + (src->dnsc_srchend - src->dnsc_srchbuf)
                                                   : dst->dnsc_srchbuf;
}

// Empty tables, pools and statistics records (settings kept).
void init_tables(dns_ctx* ctx) {
  // The list is forgotten, not freed. That is right for both callers: dns_reset has already
  // released everything, and in dns_new the pointer still belongs to the source context.
  ctx->dnsc_svlserv = nullptr;
  dns_stable_reset(&ctx->dnsc_stable);
  dns_qtable_reset(&ctx->dnsc_qtable);
  dns_hpool_init(&ctx->dnsc_hpool);
  dns_rpool_init(&ctx->dnsc_rpool);
  dns_svpool_init(&ctx->dnsc_svpool);
  dns_bsc_init(&ctx->dnsc_bsc);
}

// Ends a query left in the table of a context that is released: its
// requests are dropped without a statistics query and every handle is
// released.
void end_query(dns_ctx* ctx, dns_query* q) {
  // Must be set before the requests are dropped. Otherwise dns_query_dropall could schedule a new
  // statistics query in the very table that dns_ctx_release is emptying.
  q->dnsq_flags |= DNS_DROPSTAT;
  // Unscheduled even when not in the time tree: a shared query also leaves
  // the shared list here.
  dns_qtable_unschedule(&ctx->dnsc_qtable, q);
  dns_query_teardown(ctx, q);
  // The handle storage is a union, so the list may be read only under this flag. An unshared query
  // has its single handle embedded and loses it together with the query.
  if ((q->dnsq_flags & DNS_SHARED) != 0) {
    while (!dns_dl_empty(&q->dnsq_shr.dnsqs_hlist)) {
      dns_qhslot* s = DNS_CONTAINER(q->dnsq_shr.dnsqs_hlist.next, dns_qhslot, dnsqhs_link);
      // Takes the slot off the query's list as well as returning it to the pool, which is what
      // lets the loop reach the empty state.
      dns_qhdl_free(&ctx->dnsc_hpool, &s->dnsqhs_h);
    }
  }
  // Comes last because dns_query_free expects the servers, requests and pooled handles to be gone
  // already.
  dns_query_free(ctx, q);
}

}  // namespace

// Does not go through dns_ctxp, so ctx must not be null here.
extern "C" void dns_debug(dns_ctx* ctx, dns_qhdl* qh, int code, void* info) {
  if (ctx->dnsc_udbgfn != nullptr) ctx->dnsc_udbgfn(ctx, qh, code, info, ctx->dnsc_udbgctx);
}

// Queries go first, since ending them hands their handles back to a pool that is freed further
// down. The loop takes the first scheduled query until none is left and relies on end_query
// unscheduling each one. Options, the search list, dnsc_costdn and the expected servers survive;
// dns_reset drops those. ctx must not be null.
extern "C" void dns_ctx_release(dns_ctx* ctx) {
  while (dns_query* q = dns_qtable_first(&ctx->dnsc_qtable)) end_query(ctx, q);
  dns_qtable_destroy(&ctx->dnsc_qtable);
  // Has to precede dns_svpool_free, because the entries of this list live in that pool.
  dns_svlist_free(ctx, &ctx->dnsc_svlserv);
  dns_free(ctx->dnsc_hbuf);
  ctx->dnsc_hbuf = nullptr;
  // Capacities are zeroed along with their pointers, so that a later size check cannot take a
  // freed buffer for one that is large enough.
  ctx->dnsc_hbsiz = 0;
  dns_free(ctx->dnsc_pbuf);
  dns_free(ctx->dnsc_apbuf);
  ctx->dnsc_pbuf = ctx->dnsc_apbuf = nullptr;
  ctx->dnsc_pbsiz = ctx->dnsc_apbsiz = 0;
  dns_free(ctx->dnsc_rrs);
  ctx->dnsc_rrs = nullptr;
  ctx->dnsc_rrsl = 0;
  dns_free(ctx->dnsc_pfd);
  ctx->dnsc_pfd = nullptr;
  dns_cdata_free(ctx->dnsc_cdata);
  dns_cdata_free(ctx->dnsc_acdata);
  ctx->dnsc_cdata = ctx->dnsc_acdata = nullptr;
  dns_free(ctx->dnsc_rdata);
  ctx->dnsc_rdata = nullptr;
  ctx->dnsc_rdsz = 0;
  dns_bsc_destroy(&ctx->dnsc_bsc);
  dns_hpool_free(&ctx->dnsc_hpool);
  dns_rpool_free(&ctx->dnsc_rpool);
  dns_svpool_free(&ctx->dnsc_svpool);
  // Any pointer a caller obtained from dns_get_resbuf ends here.
  dns_free(ctx->dnsc_rbuf);
  ctx->dnsc_rbuf = nullptr;
  ctx->dnsc_rbsiz = 0;
}

extern "C" void dns_close(dns_ctx* ctx) {
  ctx = dns_ctxp(ctx);
  // A context that was never reset has zeroed list heads and tables instead of initialised ones,
  // so the teardown must not run on it.
  if ((ctx->dnsc_flags & DNS_INITED) == 0) return;
  // The engine closes before the release, which covers only the part of closing that needs no
  // socket.
  dns_engine_close(ctx);
  dns_ctx_release(ctx);
}

// Also serves as the first initialisation. The flags are read before anything is written, so the
// memory must be either zeroed or a valid context, never raw allocation.
extern "C" void dns_reset(dns_ctx* ctx) {
  ctx = dns_ctxp(ctx);
  dns_close(ctx);
  // dns_close keeps these two, so they are freed here, before the clearing below erases the only
  // pointers to them.
  if ((ctx->dnsc_flags & DNS_INITED) != 0) {
    dns_free(ctx->dnsc_costdn);
    dns_exp_destroy(&ctx->dnsc_exp);
  }
  // Servers, roots, search list, callbacks and counters are lost too. The caches are borrowed, so
  // their pointers are simply forgotten.
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  // An end pointer equal to the array start means that no interface is configured.
  ctx->dnsc_ifq4.dnsifq_end = ctx->dnsc_ifq4.dnsifq_udp = ctx->dnsc_ifq4.dnsifq_tcp = ctx->dnsc_ifq4.dnsifq_ifaces;
  ctx->dnsc_srchend = ctx->dnsc_srchbuf;
  set_defaults(ctx);
  ctx->dnsc_ubdfn = dns_rndbind;
  // This points into the context itself, so a bytewise copy has to re-aim it, as dns_new does.
  ctx->dnsc_ubdctx = &ctx->dnsc_rqid;
  ctx->dnsc_utmexp = dns_tv_infinite;
  init_tables(ctx);
  ctx->dnsc_bsc.bsc_chunk = DNS_BSC_CHUNK;
  dns_exp_init(&ctx->dnsc_exp);
}

// Copies the settings of `copy`, or of the built-in context when it is null, and starts with empty
// tables, no work buffers and no caches. Returns null when memory runs out. A source that was
// never reset yields a copy without DNS_INITED.
extern "C" dns_ctx* dns_new(const dns_ctx* copy) {
  const dns_ctx* src = copy != nullptr ? copy : &dns_defctx;
  auto* ctx = static_cast<dns_ctx*>(dns_malloc(sizeof(dns_ctx)));
  if (ctx == nullptr) return nullptr;
  std::memcpy(static_cast<void*>(ctx), src, sizeof *ctx);
  rebase_inner_pointers(ctx, src);
  init_tables(ctx);
  // These buffers belong to the source. Their pointers are cleared before the first failure exit,
  // and the sizes go to zero with them so that the copy allocates its own on first use.
  ctx->dnsc_hbuf = ctx->dnsc_pbuf = ctx->dnsc_apbuf = ctx->dnsc_rdata = nullptr;
  ctx->dnsc_hbsiz = ctx->dnsc_pbsiz = ctx->dnsc_apbsiz = ctx->dnsc_rdsz = ctx->dnsc_rrsl = ctx->dnsc_rbsiz = 0;
  ctx->dnsc_rrs = nullptr;
  ctx->dnsc_pfd = nullptr;
  ctx->dnsc_rbuf = nullptr;
  ctx->dnsc_rp = nullptr;
  ctx->dnsc_cdata = ctx->dnsc_acdata = nullptr;
  ctx->dnsc_cache = ctx->dnsc_rcache = nullptr;
  ctx->dnsc_qstatus = ctx->dnsc_qsflags = 0;
  ctx->dnsc_servi = ctx->dnsc_rooti = 0;
  // The timer and socket-management callbacks are not inherited and must be registered again on
  // the new context; the debug, delegation and bind callbacks stay as copied.
  ctx->dnsc_utmfn = nullptr;
  ctx->dnsc_utmctx = nullptr;
  ctx->dnsc_utmexp = dns_tv_infinite;
  ctx->dnsc_upmfn = nullptr;
  ctx->dnsc_upmctx = nullptr;
  // Re-aims the bind data only when the source used the default pair. Data the caller supplied
  // with its own bind function is kept as it is.
  if (ctx->dnsc_ubdfn == dns_rndbind && src->dnsc_ubdctx == &src->dnsc_rqid) ctx->dnsc_ubdctx = &ctx->dnsc_rqid;
  ctx->dnsc_costdn = nullptr;
  // Detaches the copy from the source's tree without freeing it, so dns_exp_copy starts from an
  // empty set. The set stays empty when the source was never initialised.
  ctx->dnsc_exp.exp_root.rb_chunk = nullptr;
  ctx->dnsc_exp.exp_root.rb_freep = nullptr;
  ctx->dnsc_exp.exp_root.rb_node = nullptr;
  ctx->dnsc_exp.exp_count = 0;
  // At this point the copy owns nothing but its own record, so freeing that record is enough.
  if (src->dnsc_costdn != nullptr && (ctx->dnsc_costdn = dns_dndup(src->dnsc_costdn)) == nullptr) {
    dns_free(ctx);
    return nullptr;
  }
  if ((src->dnsc_flags & DNS_INITED) != 0 && dns_exp_copy(&src->dnsc_exp, &ctx->dnsc_exp) != 0) {
    dns_free(ctx->dnsc_costdn);
    dns_free(ctx);
    return nullptr;
  }
  return ctx;
}

// dns_reset ends by initialising a new expected-server set, which is why the set is destroyed once
// more before the record is freed. The built-in context is static: it is only reset and can be
// used again.
extern "C" void dns_destroy(dns_ctx* ctx) {
  ctx = dns_ctxp(ctx);
  dns_reset(ctx);
  if (ctx != &dns_defctx) {
    dns_exp_destroy(&ctx->dnsc_exp);
    dns_free(ctx);
  }
}

// ---------------------------------------------------------------------------
// Options

extern "C" const dns_optname_row dns_optname[20] = {
    {"retrans", DNS_OPT_TIMEOUT},      {"timeout", DNS_OPT_TIMEOUT},       {"rtrtime", DNS_OPT_RTRTIME},
    {"tcp_timeout", DNS_OPT_TCPTIMEOUT}, {"retry", DNS_OPT_NTRIES},        {"attempts", DNS_OPT_NTRIES},
    {"ndots", DNS_OPT_NDOTS},          {"udpbuf", DNS_OPT_UDPSIZE},        {"port", DNS_OPT_PORT},
    {"maxloop", DNS_OPT_MAXLOOP},      {"maxalias", DNS_OPT_MAXALIAS},     {"maxchild", DNS_OPT_MAXCHILD},
    {"bsc_size", DNS_OPT_BSC_SIZE},    {"bsc_updtime", DNS_OPT_BSC_UPDTIME}, {"bsc_uptime", DNS_OPT_BSC_UPDTIME},
    {"shsize", DNS_OPT_SHSIZE},        {"nbest", DNS_OPT_BSC_NBEST},       {"maxtime", DNS_OPT_MAXTIME},
    {"nmmsg", DNS_OPT_NMMSG},          {"rzquota", DNS_OPT_RZQUOTA},
};

// Plain options are read as 32 bits from `val`, time options as a dns_timeval. Table options
// outside their bounds are clamped and still return 0, whereas negative times and crossed TTL
// limits are refused with DNS_E_BADQUERY.
extern "C" int dns_set_opt(dns_ctx* ctx, int opt, const void* val, unsigned siz) {
  ctx = dns_ctxp(ctx);
  if (val == nullptr || siz < 4) return DNS_E_INVAL;
  uint32_t u;
  std::memcpy(&u, val, sizeof u);
  switch (opt) {
    case DNS_OPT_FLAGS:
      // Bits in DNS_WINTERNAL keep their current value whatever the caller passes; all other bits
      // are replaced, not merged.
      ctx->dnsc_flags = static_cast<int32_t>((u & ~DNS_WINTERNAL) | (static_cast<uint32_t>(ctx->dnsc_flags) & DNS_WINTERNAL));
      return 0;
    case DNS_OPT_BSC_SIZE:
      return dns_bsc_setopt(&ctx->dnsc_bsc, DNS_BSC_OPT_SIZE, u) == 0 ? 0 : DNS_E_FAIL;
    case DNS_OPT_BSC_UPDTIME:
      return dns_bsc_setopt(&ctx->dnsc_bsc, DNS_BSC_OPT_UPDTIME, u) == 0 ? 0 : DNS_E_FAIL;
    case DNS_OPT_MINTTL:
    case DNS_OPT_MAXTTL: {
      // Negative TTL limits are legal. The value is clamped first and then compared with the
      // opposite limit, which keeps minimum <= maximum. With a maximum of 300, asking for a
      // minimum of 600 is refused until the maximum has been raised.
      int32_t v = static_cast<int32_t>(u);
      if (v < -kTtlBound) v = -kTtlBound;
      if (v > kTtlBound) v = kTtlBound;
      if (opt == DNS_OPT_MINTTL) {
        if (v > ctx->dnsc_maxttl) return DNS_E_BADQUERY;
        ctx->dnsc_minttl = v;
      } else {
        if (v < ctx->dnsc_minttl) return DNS_E_BADQUERY;
        ctx->dnsc_maxttl = v;
      }
      return 0;
    }
    default:
      break;
  }
  const OptOff* o = find_optoff(opt);
  if (o == nullptr) return DNS_E_NOSYS;
  if (o->is_time) {
    // The check at the top guarantees only four bytes, which is less than a whole dns_timeval
    // needs.
    if (siz < sizeof(dns_timeval)) return DNS_E_INVAL;
    dns_timeval tv;
    std::memcpy(&tv, val, sizeof tv);
    const dns_msec ms = dns_timediff_msec_w(tv, dns_tv_zero);
    // Has to be caught before the cast: as an unsigned number a negative time would be huge and
    // would be clamped to the upper bound.
    if (ms < 0) return DNS_E_BADQUERY;
    u = static_cast<uint32_t>(ms);
    // A zero maximum time selects the largest value; the clamp below would otherwise turn it into
    // 1 ms.
    if (opt == DNS_OPT_MAXTIME && u == 0) u = 2147483647u;
  }
  set_field(ctx, *o, clamp_u32(u, o->lo, o->hi));
  return 0;
}

// Writes exactly four bytes even into a larger buffer. Time options come back as a millisecond
// count, not as the dns_timeval that dns_set_opt takes, so a value read here cannot be passed
// straight back.
extern "C" int dns_get_opt(dns_ctx* ctx, int opt, void* val, unsigned siz) {
  ctx = dns_ctxp(ctx);
  if (val == nullptr || siz == 0) return DNS_E_INVAL;
  if (siz < 4) return DNS_E_NOBUFS;
  uint32_t u;
  if (opt == DNS_OPT_FLAGS) {
    u = static_cast<uint32_t>(ctx->dnsc_flags) & ~DNS_RINTERNAL;
  } else if (opt == DNS_OPT_BSC_SIZE || opt == DNS_OPT_BSC_UPDTIME) {
    const int64_t v = dns_bsc_getopt(&ctx->dnsc_bsc, opt == DNS_OPT_BSC_SIZE ? DNS_BSC_OPT_SIZE : DNS_BSC_OPT_UPDTIME);
    if (v < 0) return DNS_E_FAIL;
    u = static_cast<uint32_t>(v);
  } else if (const OptOff* o = find_optoff(opt)) {
    u = get_field(ctx, *o);
  } else {
    return DNS_E_NOSYS;
  }
  std::memcpy(val, &u, sizeof u);
  return 0;
}

// Text options: see the header. Numbers wrap modulo 2^32 as they are read;
// an out-of-range result is clamped or refused by dns_set_opt, whose result
// is not reported.
extern "C" int dns_set_opts(dns_ctx* ctx, const char* opts) {
  // Options are separated by blanks and applied as they are read: "retry:5 timeout=2.5" sets 5
  // tries and 2500 ms. A malformed option stops the parse, but those before it stay in force.
  // Unknown words are skipped, as is anything left after a number up to the next blank.
  ctx = dns_ctxp(ctx);
  if (opts == nullptr) return 0;
  const char* p = opts;
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') return 0;
    const dns_optname_row* row = nullptr;
    for (const dns_optname_row& r : dns_optname) {
      // Compares only the length of the table name, and the first matching row wins. A new name
      // that begins with an existing one must therefore be placed before it in the table.
      if (std::strncmp(p, r.name, std::strlen(r.name)) == 0) {
        row = &r;
        break;
      }
    }
    if (row != nullptr) {
      p += std::strlen(row->name);
      // A known name needs ':' or '=' and at least one digit directly behind it. Reading p[1]
      // stays inside the string because the first test has ruled out the terminator at *p.
      if ((*p != ':' && *p != '=') || !is_digit(p[1])) return DNS_E_FORMERR;
      ++p;
      uint32_t n = 0;
      while (is_digit(*p)) n = n * 10u + static_cast<uint32_t>(*p++ - '0');
      const OptOff* o = find_optoff(row->opt);
      if (o != nullptr && o->is_time) {
        int32_t usec = 0;
        if (*p == '.') {
          ++p;
          // Each fraction digit is worth a tenth of the one before: ".25" gives 2 * 100000 + 5 *
          // 10000 = 250000 microseconds. After six digits the scale is 0, so further digits are
          // consumed without effect.
          int32_t scale = 100000;
          for (; is_digit(*p); ++p) {
            usec += (*p - '0') * scale;
            scale /= 10;
          }
        }
        const dns_timeval tv = {static_cast<dns_time>(n), usec};
        (void)dns_set_opt(ctx, row->opt, &tv, sizeof tv);
      } else {
        (void)dns_set_opt(ctx, row->opt, &n, sizeof n);
      }
    }
    while (*p != '\0' && !is_blank(*p)) ++p;
  }
}

// ---------------------------------------------------------------------------
// Callbacks

extern "C" void dns_set_dbgfn(dns_ctx* ctx, dns_dbg_fn* fn, void* data) {
  ctx = dns_ctxp(ctx);
  ctx->dnsc_udbgfn = fn;
  ctx->dnsc_udbgctx = data;
}

extern "C" void dns_set_dcfn(dns_ctx* ctx, dns_dcache_fn* fn, void* data) {
  ctx = dns_ctxp(ctx);
  ctx->dnsc_udcfn = fn;
  ctx->dnsc_udcctx = data;
}

// A null fn restores the default pair that dns_reset installs; `data` is then ignored.
extern "C" void dns_set_bindfn(dns_ctx* ctx, dns_bind_fn* fn, void* data) {
  ctx = dns_ctxp(ctx);
  if (fn == nullptr) {
    ctx->dnsc_ubdfn = dns_rndbind;
    ctx->dnsc_ubdctx = &ctx->dnsc_rqid;
  } else {
    ctx->dnsc_ubdfn = fn;
    ctx->dnsc_ubdctx = data;
  }
}

extern "C" void dns_set_pmcbck(dns_ctx* ctx, dns_upm_fn* fn, void* data) {
  ctx = dns_ctxp(ctx);
  // The outgoing callback hears of the close with its own data, so this must happen before the
  // fields are overwritten.
  if (ctx->dnsc_upmfn != nullptr) ctx->dnsc_upmfn(ctx, DNS_PM_CLOSE, nullptr, nullptr, ctx->dnsc_upmctx);
  ctx->dnsc_upmfn = fn;
  ctx->dnsc_upmctx = data;
  // The new callback gets its open event here only if the socket table is already open.
  if (fn != nullptr && dns_stable_open(&ctx->dnsc_stable)) fn(ctx, DNS_PM_OPEN, nullptr, nullptr, data);
}

extern "C" void dns_set_tmcbck(dns_ctx* ctx, dns_utm_fn* fn, void* data) {
  ctx = dns_ctxp(ctx);
  // Asks the outgoing callback for an infinite wait, which cancels any timer it still has pending
  // for this context.
  if (ctx->dnsc_utmfn != nullptr) ctx->dnsc_utmfn(nullptr, dns_tv_infinite, ctx->dnsc_utmctx);
  ctx->dnsc_utmexp = dns_tv_infinite;
  ctx->dnsc_utmfn = fn;
  ctx->dnsc_utmctx = data;
  if (fn != nullptr && dns_stable_open(&ctx->dnsc_stable)) {
    // With a query scheduled, an immediate expiry is requested instead of working out the real
    // deadline here. With none, the wish equals the infinite value just stored and the new
    // callback is not called.
    const dns_timeval want = dns_qtable_first(&ctx->dnsc_qtable) != nullptr ? dns_tv_zero : dns_tv_infinite;
    if (dns_timecmp_w(want, ctx->dnsc_utmexp) != 0) {
      // Stored before the call, so the context already holds the requested expiry while the
      // callback runs.
      ctx->dnsc_utmexp = want;
      fn(ctx, want, data);
    }
  }
}

// ---------------------------------------------------------------------------
// Status, counters, caches, result buffer

extern "C" int dns_get_status(dns_ctx* ctx) { return dns_ctxp(ctx)->dnsc_qstatus; }
extern "C" int dns_set_status(dns_ctx* ctx, int status) { return dns_ctxp(ctx)->dnsc_qstatus = status; }
extern "C" int dns_get_sflags(dns_ctx* ctx) { return dns_ctxp(ctx)->dnsc_qsflags; }
extern "C" int dns_set_sflags(dns_ctx* ctx, int flags) { return dns_ctxp(ctx)->dnsc_qsflags = flags; }

// Generates one accessor per counter. `proto` indexes a two-element array without a range check,
// so it must be 0 or 1.
#define DNS_COUNTER_FNS(name, field)                                                              \
  extern "C" uint64_t dns_##name##_proto(dns_ctx* ctx, int proto) { return dns_ctxp(ctx)->field[proto]; }
DNS_COUNTER_FNS(nsent, dnsc_nsent)
DNS_COUNTER_FNS(nsent_fail, dnsc_nsent_fail)
DNS_COUNTER_FNS(nsent_again, dnsc_nsent_again)
DNS_COUNTER_FNS(nrcvd, dnsc_nrcvd)
DNS_COUNTER_FNS(nrcvd_fail, dnsc_nrcvd_fail)
DNS_COUNTER_FNS(nrcvd_again, dnsc_nrcvd_again)
DNS_COUNTER_FNS(nbsent, dnsc_nbsent)
DNS_COUNTER_FNS(nbrcvd, dnsc_nbrcvd)
#undef DNS_COUNTER_FNS

extern "C" uint64_t dns_nsent(dns_ctx* ctx) { ctx = dns_ctxp(ctx); return ctx->dnsc_nsent[0] + ctx->dnsc_nsent[1]; }
extern "C" uint64_t dns_nrcvd(dns_ctx* ctx) { ctx = dns_ctxp(ctx); return ctx->dnsc_nrcvd[0] + ctx->dnsc_nrcvd[1]; }
extern "C" uint64_t dns_nbsent(dns_ctx* ctx) { ctx = dns_ctxp(ctx); return ctx->dnsc_nbsent[0] + ctx->dnsc_nbsent[1]; }
extern "C" uint64_t dns_nbrcvd(dns_ctx* ctx) { ctx = dns_ctxp(ctx); return ctx->dnsc_nbrcvd[0] + ctx->dnsc_nbrcvd[1]; }

// This and the next two counts come from the pools' own tallies of entries in use, so nothing has
// to be kept in step separately.
extern "C" unsigned dns_nrequest(dns_ctx* ctx) { return dns_rpool_nused(&dns_ctxp(ctx)->dnsc_rpool); }
extern "C" unsigned dns_nserver(dns_ctx* ctx) { return dns_svpool_nused(&dns_ctxp(ctx)->dnsc_svpool); }
extern "C" unsigned dns_nqhandle(dns_ctx* ctx) { return dns_hpool_nused(&dns_ctxp(ctx)->dnsc_hpool); }
extern "C" unsigned dns_active(dns_ctx* ctx) {
  ctx = dns_ctxp(ctx);
  return dns_qtable_active(&ctx->dnsc_qtable) + dns_qtable_inactive(&ctx->dnsc_qtable);
}

// `usage` is a bit mask: one call can set the answer cache, the referral cache or both, and a null
// cacher detaches them. The context does not own the cacher.
extern "C" int dns_set_cache(dns_ctx* ctx, int usage, dns_cacher* cacher) {
  ctx = dns_ctxp(ctx);
  if ((usage & DNS_CU_ANS) != 0) ctx->dnsc_cache = cacher;
  if ((usage & DNS_CU_REF) != 0) ctx->dnsc_rcache = cacher;
  return 0;
}

// When both bits are given, the answer cache takes precedence.
extern "C" dns_cacher* dns_get_cache(dns_ctx* ctx, int usage) {
  ctx = dns_ctxp(ctx);
  if ((usage & DNS_CU_ANS) != 0) return ctx->dnsc_cache;
  if ((usage & DNS_CU_REF) != 0) return ctx->dnsc_rcache;
  return nullptr;
}

// The buffer belongs to the context and only grows. A later call with a larger size may move it,
// which invalidates pointers returned earlier.
extern "C" void* dns_get_resbuf(dns_ctx* ctx, unsigned size) {
  ctx = dns_ctxp(ctx);
  if (ctx->dnsc_rbuf == nullptr || size > ctx->dnsc_rbsiz) {
    // A size of 0 still allocates one byte, so a null result can only mean that memory ran out.
    const unsigned want = size > 0 ? size : 1;
    void* p = dns_realloc(ctx->dnsc_rbuf, want);
    // The old buffer and its size stay recorded, so the context remains consistent after a
    // failure.
    if (p == nullptr) return nullptr;
    ctx->dnsc_rbuf = p;
    ctx->dnsc_rbsiz = want;
  }
  return ctx->dnsc_rbuf;
}

// The caller's buffer argument is ignored; the context's own result buffer is the one that is
// resized.
extern "C" void* dns_ensure_resbuf(dns_ctx* ctx, void* /*buf*/, unsigned size) { return dns_get_resbuf(ctx, size); }

// ---------------------------------------------------------------------------
// Query handle accessors

extern "C" const dnsc_t* dns_qdn(const dns_qhdl* qh) { return qh->dnsqh_q->dnsq_qdn; }
extern "C" int dns_qtyp(const dns_qhdl* qh) { return qh->dnsqh_q->dnsq_typ; }
extern "C" int dns_qcls(const dns_qhdl* qh) { return qh->dnsqh_q->dnsq_cls; }
extern "C" int dns_qflags(const dns_qhdl* qh) {
  return static_cast<int>(static_cast<uint32_t>(qh->dnsqh_q->dnsq_flags) & ~DNS_RINTERNAL);
}
extern "C" dns_timeval dns_qstime(const dns_qhdl* qh) { return qh->dnsqh_q->dnsq_stime; }
extern "C" unsigned dns_qnsent(const dns_qhdl* qh) {
  return static_cast<unsigned>(qh->dnsqh_q->dnsq_nsent[0]) + qh->dnsqh_q->dnsq_nsent[1];
}
extern "C" unsigned dns_qnrcvd(const dns_qhdl* qh) {
  return static_cast<unsigned>(qh->dnsqh_q->dnsq_nrcvd[0]) + qh->dnsqh_q->dnsq_nrcvd[1];
}
extern "C" uint64_t dns_qnbsent(const dns_qhdl* qh) {
  // Widened before the addition so that two 32-bit byte counts cannot wrap: 4294967295 + 1 gives
  // 4294967296, not 0.
  return static_cast<uint64_t>(qh->dnsqh_q->dnsq_nbsent[0]) + qh->dnsqh_q->dnsq_nbsent[1];
}
extern "C" uint64_t dns_qnbrcvd(const dns_qhdl* qh) {
  return static_cast<uint64_t>(qh->dnsqh_q->dnsq_nbrcvd[0]) + qh->dnsqh_q->dnsq_nbrcvd[1];
}
// As with the context counters, `proto` must be 0 or 1 in these four accessors; it is not checked.
extern "C" unsigned dns_qnsent_proto(const dns_qhdl* qh, int proto) { return qh->dnsqh_q->dnsq_nsent[proto]; }
extern "C" unsigned dns_qnrcvd_proto(const dns_qhdl* qh, int proto) { return qh->dnsqh_q->dnsq_nrcvd[proto]; }
extern "C" uint32_t dns_qnbsent_proto(const dns_qhdl* qh, int proto) { return qh->dnsqh_q->dnsq_nbsent[proto]; }
extern "C" uint32_t dns_qnbrcvd_proto(const dns_qhdl* qh, int proto) { return qh->dnsqh_q->dnsq_nbrcvd[proto]; }

namespace {
// The engine's own queries (statistics collectors and cost probes) have no
// caller behind their handles.
bool engine_handle(const dns_qhdl* qh) { return (qh->dnsqh_q->dnsq_flags & (DNS_STAT | DNS_EXP)) != 0; }
}  // namespace

extern "C" void* dns_qudata(const dns_qhdl* qh) { return engine_handle(qh) ? nullptr : qh->dnsqh_cbdata; }
extern "C" dns_query_fn* dns_qcbck(const dns_qhdl* qh) { return engine_handle(qh) ? nullptr : qh->dnsqh_cbck; }
extern "C" dns_parse_fn* dns_qparse(const dns_qhdl* qh) { return engine_handle(qh) ? nullptr : qh->dnsqh_parse; }

// Tells whether this is the first handle still attached to its query. An unshared query has only
// one, so the answer is 1. Handles are listed in the order attached, so once the first is released
// the next one becomes prime.
extern "C" int dns_qisprime(const dns_qhdl* qh) {
  const dns_query* q = qh->dnsqh_q;
  if ((q->dnsq_flags & DNS_SHARED) == 0) return 1;
  // Valid only past the test above: a shared query's handles sit inside pool slots, while an
  // unshared one is embedded in the query and has no slot around it.
  const dns_qhslot* s = DNS_CONTAINER(qh, const dns_qhslot, dnsqhs_h);
  return q->dnsq_shr.dnsqs_hlist.next == &s->dnsqhs_link ? 1 : 0;
}
