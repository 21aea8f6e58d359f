// Server statistics: per server address and port, smoothed round-trip time
// and deviation, a history of the last 30 outcomes (reply or time-out), the
// smoothed interval between updates, and a skip state with exponential
// back-off after repeated time-outs. The set is bounded by its size limit
// and recycles the least recently used record when full.
//
// Floating-point steps use double precision and truncate toward zero when
// stored. Squares and sums of round-trip times are taken in 64 bits, so a
// round trip of any length (up to the 65534 ms a record holds) cannot wrap.
#include <cmath>
#include <cstring>

#include "dns_ctx_internal.h"

namespace {

// Keeps every server record in two structures at once: a red-black tree ordered by address for
// look-up, and a list ordered by use, newest at the front, for recycling. A caller gets a record
// from dns_bsc_insupd, reports dns_bsc_request and then dns_bsc_response or dns_bsc_timeout on it,
// and reads derived figures from dns_bsc_ttp, dns_bsc_ertt, dns_bsc_score and dns_bsc_deadline.
// The dns_get_serv functions look a record up by address and answer only after a first outcome has
// stamped it. A full set reuses items, so a pointer kept from an earlier call may later describe
// another server.
struct BscItem {
  dns_dlink list;
  dns_rb_node rb;
  dns_sockaddr addr;
  dns_bsc_info info;
};

// The single-precision value of 0.9: a probability of exactly 0.9 exceeds it.
constexpr double kSkipProbability = static_cast<double>(0.9f);
constexpr uint32_t kMarkerMax = 0x40000000u;  // bit 30

BscItem* item_of(dns_rb_node* n) { return DNS_CONTAINER(n, BscItem, rb); }

void fresh(dns_bsc_info* i) {
  std::memset(i, 0, sizeof *i);
  i->ibsc_ema = DNS_BSC_UND_EMA;
  i->ibsc_sigma = DNS_BSC_UND_SIGMA;
  i->ibsc_lrtt = DNS_BSC_UND_EMA;
  i->ibsc_iema = DNS_BSC_UND_IEMA;
  i->ibsc_ttm = 1;
}

bool never_updated(const dns_bsc_info* i) { return i->ibsc_utm.tv_sec == 0 && i->ibsc_utm.tv_usec == 0; }

// On a miss, *link is the empty child slot where the address belongs and *parent the node above
// it, null for an empty tree. On a hit neither is written.
BscItem* find(dns_bsc* bsc, const dns_sockaddr* addr, dns_rb_node*** link, dns_rb_node** parent) {
  dns_rb_node** at = &bsc->bsc_rbroot.rb_node;
  dns_rb_node* up = nullptr;
  while (*at != nullptr) {
    BscItem* it = item_of(*at);
    const int c = dns_sa_cmp(addr, &it->addr);
    if (c == 0) return it;
    up = *at;
    at = c < 0 ? &(*at)->rb_left : &(*at)->rb_right;
  }
  if (link != nullptr) *link = at;
  if (parent != nullptr) *parent = up;
  return nullptr;
}

void tree_insert(dns_bsc* bsc, BscItem* it) {
  dns_rb_node** link = nullptr;
  dns_rb_node* parent = nullptr;
  find(bsc, &it->addr, &link, &parent);
  it->rb.rb_parent = reinterpret_cast<dns_wsize_t>(parent);
  it->rb.rb_left = it->rb.rb_right = nullptr;
  *link = &it->rb;
  dns_rb_insert_color(&it->rb, &bsc->bsc_rbroot);
}

// The free list runs through rb_right of unused items. When it is empty, one allocation supplies a
// chunk header followed by n items; null means that allocation failed and nothing changed.
BscItem* take_item(dns_bsc* bsc) {
  if (bsc->bsc_rbroot.rb_freep == nullptr) {
    const uint32_t n = bsc->bsc_chunk > 0 ? bsc->bsc_chunk : DNS_BSC_CHUNK;
    auto* chunk = static_cast<dns_chunk*>(dns_calloc(1, sizeof(dns_chunk) + sizeof(BscItem) * n));
    if (chunk == nullptr) return nullptr;
    chunk->next = bsc->bsc_rbroot.rb_chunk;
    bsc->bsc_rbroot.rb_chunk = chunk;
    auto* items = reinterpret_cast<BscItem*>(chunk + 1);
    for (uint32_t i = 0; i < n; ++i) {
      items[i].rb.rb_right = static_cast<dns_rb_node*>(bsc->bsc_rbroot.rb_freep);
      bsc->bsc_rbroot.rb_freep = &items[i].rb;
    }
  }
  dns_rb_node* n = static_cast<dns_rb_node*>(bsc->bsc_rbroot.rb_freep);
  bsc->bsc_rbroot.rb_freep = n->rb_right;
  return item_of(n);
}

// outcome is 1 for a time-out and 0 for a reply, newest in bit 0. From 1 (empty), a time-out gives
// binary 11 and a reply then 110. With the marker at bit 30, the mask drops its shifted copy, the
// marker is put back, and the oldest outcome is lost.
void shift(dns_bsc_info* i, uint32_t outcome) {
  const uint32_t old = i->ibsc_ttm;
  i->ibsc_ttm = (old & kMarkerMax) | ((old << 1) & 0x7FFFFFFFu) | outcome;
}

// The smoothed interval between updates, from the time since the last one.
void update_interval(dns_bsc_info* i, dns_timeval now) {
  dns_msec m = dns_timediff_msec_w(now, i->ibsc_utm);
  if (m > DNS_BSC_MAX_IEMA) m = DNS_BSC_MAX_IEMA;  // infinite and saturated too
  if (m < 0) m = 0;                                // the clock was set back
  if (i->ibsc_iema == DNS_BSC_UND_IEMA) {
    i->ibsc_iema = static_cast<uint16_t>(m);
    return;
  }
  // Weight of the old average, at least one half: an average of 1000 ms and a gap of 3000 ms give
  // 0.04375, raised to 0.5, and so 2000. Gaps above about 34 seconds raise the weight, so one long
  // pause counts for less than half.
  double s = 0.875 * m / 60000.0;
  if (s < 0.5) s = 0.5;
  i->ibsc_iema = static_cast<uint16_t>(s * i->ibsc_iema + (1 - s) * m);
}

uint32_t isqrt64(uint64_t v) {
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return static_cast<uint32_t>(r);
}

// Position of the marker bit: the number of outcomes recorded.
int outcomes(uint32_t ttm) {
  int n = 0;
  while ((ttm >> (n + 1)) != 0) ++n;
  return n;
}

}  // namespace

// Leaves the size limit, update time and chunk size alone, so dns_bsc_destroy can end with it and
// keep the settings.
extern "C" int dns_bsc_init(dns_bsc* bsc) {
  if (bsc == nullptr) return DNS_E_INVAL;
  dns_dl_init(&bsc->bsc_list);
  bsc->bsc_rbroot.rb_chunk = nullptr;
  bsc->bsc_rbroot.rb_freep = nullptr;
  bsc->bsc_rbroot.rb_node = nullptr;
  bsc->bsc_size = 0;
  return 0;
}

extern "C" void dns_bsc_destroy(dns_bsc* bsc) {
  if (bsc == nullptr) return;
  dns_chunk* c = bsc->bsc_rbroot.rb_chunk;
  while (c != nullptr) {
    dns_chunk* next = c->next;
    dns_free(c);
    c = next;
  }
  dns_bsc_init(bsc);
}

extern "C" int dns_bsc_setopt(dns_bsc* bsc, int opt, uint32_t val) {
  if (bsc == nullptr) return DNS_E_INVAL;
  if (opt == DNS_BSC_OPT_SIZE) {
    if (val > DNS_BSC_MAX_SIZE) return DNS_E_INVAL;
    // Lowering the limit empties the whole set rather than trimming it, and every record pointer
    // handed out dies with it.
    if (val < bsc->bsc_maxsize) dns_bsc_destroy(bsc);
    const uint32_t chunk = bsc->bsc_chunk > 0 ? bsc->bsc_chunk : DNS_BSC_CHUNK;
    // Rounded up to whole chunks: with chunks of 10, 25 becomes 30. Zero stays zero and makes
    // dns_bsc_insupd refuse new records.
    bsc->bsc_maxsize = (val + chunk - 1) / chunk * chunk;
    return 0;
  }
  if (opt == DNS_BSC_OPT_UPDTIME) {
    if (val > DNS_BSC_MAX_UPDTIME) return DNS_E_INVAL;
    bsc->bsc_updtime = static_cast<dns_time>(val);
    return 0;
  }
  return DNS_E_INVAL;
}

extern "C" int64_t dns_bsc_getopt(const dns_bsc* bsc, int opt) {
  if (bsc == nullptr) return DNS_E_INVAL;
  if (opt == DNS_BSC_OPT_SIZE) return bsc->bsc_maxsize;
  if (opt == DNS_BSC_OPT_UPDTIME) return bsc->bsc_updtime;
  return DNS_E_INVAL;
}

extern "C" dns_bsc_info* dns_bsc_find(dns_bsc* bsc, const dns_sockaddr* addr) {
  if (bsc == nullptr || !dns_sa_is4(addr)) return nullptr;
  BscItem* it = find(bsc, addr, nullptr, nullptr);
  return it != nullptr ? &it->info : nullptr;
}

extern "C" dns_bsc_info* dns_bsc_insupd(dns_bsc* bsc, const dns_sockaddr* addr) {
  if (bsc == nullptr || !dns_sa_is4(addr)) return nullptr;
  BscItem* it = find(bsc, addr, nullptr, nullptr);
  if (it != nullptr) {
    dns_dl_remove(&it->list);
    dns_dl_insert_before(bsc->bsc_list.next, &it->list);
    return &it->info;
  }
  if (bsc->bsc_maxsize == 0) return nullptr;
  if (bsc->bsc_size < bsc->bsc_maxsize) {
    it = take_item(bsc);
    if (it == nullptr) return nullptr;
    ++bsc->bsc_size;
  } else {
    // The list cannot be empty here, because the limit is nonzero and reached, so prev is a real
    // item, the least recently used. bsc_size stays, as one server replaces another.
    it = DNS_CONTAINER(bsc->bsc_list.prev, BscItem, list);
    dns_rb_erase(&it->rb, &bsc->bsc_rbroot);
    dns_dl_remove(&it->list);
  }
  std::memset(&it->addr, 0, sizeof it->addr);
  it->addr.sin.sin_family = AF_INET;
  it->addr.sin.sin_port = addr->sin.sin_port;
  it->addr.sin.sin_addr = addr->sin.sin_addr;
  fresh(&it->info);
  tree_insert(bsc, it);
  dns_dl_insert_before(bsc->bsc_list.next, &it->list);
  return &it->info;
}

// ibsc_noup suspends dns_bsc_deadline until a reply or time-out clears it. Each request also uses
// up one forced update.
extern "C" void dns_bsc_request(dns_bsc_info* i) {
  ++i->ibsc_rsent;
  i->ibsc_noup = 1;
  if (i->ibsc_nforceupd > 0) --i->ibsc_nforceupd;
}

extern "C" void dns_bsc_response(const dns_bsc* bsc, dns_bsc_info* i, dns_msec rtt, dns_timeval now) {
  if (i->ibsc_rsent == 0) i->ibsc_rsent = 1;
  if (rtt < 0) rtt = 0;
  const uint32_t r = rtt > DNS_BSC_MAX_EMA ? DNS_BSC_MAX_EMA : static_cast<uint32_t>(rtt);
  if ((i->ibsc_ema == DNS_BSC_UND_EMA && i->ibsc_sigma == DNS_BSC_UND_SIGMA) || i->ibsc_skip || never_updated(i)) {
    const bool updated_before = !never_updated(i);
    i->ibsc_skip = 0;
    i->ibsc_ema = i->ibsc_lrtt = static_cast<uint16_t>(r);
    i->ibsc_sigma = 0;
    shift(i, 0);
    if (updated_before) update_interval(i, now);
    i->ibsc_noup = 0;
    i->ibsc_utm = now;
    // While this count lasts, dns_bsc_deadline is due at once and replies weigh one eighth, so a
    // new average settles quickly.
    i->ibsc_nforceupd = 8;
    return;
  }
  const dns_time secs = dns_timediff_w(now, i->ibsc_utm).tv_sec;
  double f, g;
  if (i->ibsc_nforceupd > 0) {
    f = 0.875;
    g = 0.125;
  } else if (secs <= 0) {
    f = 0.984375;
    g = 0.015625;
  } else if (bsc->bsc_updtime == 0) {
    f = 0.9375;
    g = 0.0625;
  } else {
    // The longer the gap, the more the new reply counts. With an update time of 60, a gap of 64
    // seconds gives f = 0.87890625; 120 seconds gives 0.46875, raised to 0.75.
    f = 0.9375 * bsc->bsc_updtime / secs;
    if (f < 0.75) f = 0.75;
    if (f > 0.984375) f = 0.984375;
    g = 1 - f;
  }
  const uint32_t ema = i->ibsc_ema, sigma = i->ibsc_sigma;
  if (i->ibsc_nforceupd == 0 && sigma != 0 && sigma != DNS_BSC_UND_SIGMA && static_cast<uint32_t>(rtt) > ema + sigma) {
    // Four forced updates per whole deviation above the average: ema 100, sigma 20 and rtt 150
    // give 4 * 2 = 8. The test above ensures at least 4 and a nonzero divisor.
    const uint32_t n = 4 * ((static_cast<uint32_t>(rtt) - ema) / sigma);
    i->ibsc_nforceupd = n > 32 ? 32 : n;
  }
  i->ibsc_lrtt = static_cast<uint16_t>(r);
  const uint32_t e = static_cast<uint32_t>(f * ema + g * r);
  i->ibsc_ema = static_cast<uint16_t>(e);
  // The old second moment, blended with r squared; the new mean squared is then taken off. With
  // ema 100, sigma 0, r 200 and f 0.875: e = 112, q = 13750, e2 = 12544, and the root of 1206
  // gives sigma 34.
  const uint64_t moment = static_cast<uint64_t>(sigma) * sigma + static_cast<uint64_t>(ema) * ema;
  const uint64_t q = static_cast<uint64_t>(f * static_cast<double>(moment) + g * (static_cast<double>(r) * r));
  const uint64_t e2 = static_cast<uint64_t>(e) * e;
  // Rounding may leave q below e2; an unsigned difference would then wrap to a huge value.
  const uint32_t s = isqrt64(q > e2 ? q - e2 : 0);
  i->ibsc_sigma = static_cast<uint16_t>(s > DNS_BSC_MAX_SIGMA ? DNS_BSC_MAX_SIGMA : s);
  shift(i, 0);
  update_interval(i, now);
  i->ibsc_noup = 0;
  i->ibsc_utm = now;
}

extern "C" void dns_bsc_timeout(const dns_bsc* bsc, dns_bsc_info* i, dns_timeval now) {
  if (i->ibsc_rsent == 0) i->ibsc_rsent = 1;
  ++i->ibsc_ntt;
  shift(i, 1);
  update_interval(i, now);
  if (i->ibsc_skip) {
    // Back-off grows only when the current interval has really passed since the last outcome: with
    // update time 60 and ibsc_nskip 2, that takes 240 seconds.
    const int64_t since = static_cast<int64_t>(now.tv_sec) - i->ibsc_utm.tv_sec;
    if (i->ibsc_nskip <= DNS_BSC_MAX_SKIP - 1 &&
        since >= static_cast<int64_t>(bsc->bsc_updtime) * (int64_t{1} << i->ibsc_nskip))
      ++i->ibsc_nskip;
  } else if (dns_bsc_ttp(i) > kSkipProbability) {
    // A fresh record whose first outcome is a time-out has 1 of 1 and lands here at once. ibsc_ema
    // is kept; the next reply replaces it and ends the state.
    i->ibsc_skip = 1;
    i->ibsc_nskip = 0;
    i->ibsc_sigma = DNS_BSC_UND_SIGMA;
    i->ibsc_lrtt = DNS_BSC_UND_EMA;
  }
  i->ibsc_noup = 0;
  i->ibsc_utm = now;
}

extern "C" double dns_bsc_ttp(const dns_bsc_info* i) {
  int w;
  if (i->ibsc_iema == 0) {
    w = DNS_BSC_MAX_TTML;
  } else {
    // Roughly the outcomes of one minute: an interval of 5000 ms asks for 12, within the limits.
    // With only 5 recorded and 2 of them time-outs, the result is 0.4.
    const int q = 60000 / i->ibsc_iema;
    w = q == 0 ? DNS_BSC_MIN_TTML : q > DNS_BSC_MAX_TTML ? DNS_BSC_MAX_TTML : q;
  }
  const int n = outcomes(i->ibsc_ttm);
  if (n == 0) return 0.5;
  const int k = w < n ? w : n;
  int timeouts = 0;
  for (int b = 0; b < k; ++b) timeouts += static_cast<int>((i->ibsc_ttm >> b) & 1u);
  return static_cast<double>(timeouts) / k;
}

extern "C" dns_msec dns_bsc_ertt(const dns_bsc_info* i) {
  const uint32_t sigma = i->ibsc_sigma > DNS_BSC_MIN_SIGMA ? i->ibsc_sigma : DNS_BSC_MIN_SIGMA;
  return static_cast<dns_msec>(i->ibsc_ema + 3 * sigma);
}

// Expected cost of a query: a time-out costs dns_bsc_ertt, a reply the average. With p 0.25, 220
// and 100 it is 55 + 75 = 130; adding 0.5 rounds to nearest.
extern "C" uint32_t dns_bsc_score(const dns_bsc_info* i) {
  const double p = dns_bsc_ttp(i);
  return static_cast<uint32_t>(p * dns_bsc_ertt(i) + (1 - p) * i->ibsc_ema + 0.5);
}

extern "C" dns_timeval dns_bsc_deadline(const dns_bsc* bsc, const dns_bsc_info* i) {
  if (bsc->bsc_updtime == 0 || i->ibsc_noup) return dns_tv_infinite;
  int64_t interval = 0;
  if (i->ibsc_nforceupd == 0) {
    interval = bsc->bsc_updtime;
    if (i->ibsc_skip) interval <<= (i->ibsc_nskip > DNS_BSC_MAX_SKIP ? DNS_BSC_MAX_SKIP : i->ibsc_nskip);
  }
  if (interval > DNS_BSC_MAX_UPDTIME) interval = DNS_BSC_MAX_UPDTIME;
  int64_t secs = static_cast<int64_t>(i->ibsc_utm.tv_sec) + interval;
  if (secs > DNS_TIME_MAX) secs = DNS_TIME_MAX;
  return dns_timeval{static_cast<dns_time>(secs), i->ibsc_utm.tv_usec};
}

// ---------------------------------------------------------------------------
// Per-server reports

namespace {

// The updated record of a server, or a status.
int record(dns_ctx* ctx, const dns_sockaddr* sa, const void* out, const dns_bsc_info** i) {
  if (sa == nullptr || out == nullptr) return DNS_E_INVAL;
  *i = dns_bsc_find(&dns_ctxp(ctx)->dnsc_bsc, sa);
  // A record that has only seen requests counts as no data, because just replies and time-outs
  // stamp it.
  if (*i == nullptr || never_updated(*i)) return DNS_E_NODATA;
  return 0;
}

}  // namespace

extern "C" int dns_get_serv_nqsent(dns_ctx* ctx, const dns_sockaddr* sa, uint64_t* out) {
  const dns_bsc_info* i;
  if (int r = record(ctx, sa, out, &i)) return r;
  if (i->ibsc_rsent == 0) return DNS_E_NODATA;
  *out = i->ibsc_rsent;
  return 0;
}

extern "C" int dns_get_serv_ntimeout(dns_ctx* ctx, const dns_sockaddr* sa, uint64_t* out) {
  const dns_bsc_info* i;
  if (int r = record(ctx, sa, out, &i)) return r;
  *out = i->ibsc_ntt;
  return 0;
}

extern "C" int dns_get_serv_nused(dns_ctx* ctx, const dns_sockaddr* sa, uint64_t* out) {
  const dns_bsc_info* i;
  if (int r = record(ctx, sa, out, &i)) return r;
  *out = i->ibsc_nused;
  return 0;
}

extern "C" int dns_get_serv_last_check(dns_ctx* ctx, const dns_sockaddr* sa, dns_time* out) {
  const dns_bsc_info* i;
  if (int r = record(ctx, sa, out, &i)) return r;
  *out = i->ibsc_utm.tv_sec;
  return 0;
}

extern "C" int dns_get_serv_lastrtt(dns_ctx* ctx, const dns_sockaddr* sa, dns_msec* out) {
  const dns_bsc_info* i;
  if (int r = record(ctx, sa, out, &i)) return r;
  if (i->ibsc_skip || i->ibsc_lrtt == DNS_BSC_UND_EMA) return DNS_E_NODATA;
  *out = i->ibsc_lrtt;
  return 0;
}

extern "C" int dns_get_serv_avgrtt(dns_ctx* ctx, const dns_sockaddr* sa, dns_msec* out) {
  const dns_bsc_info* i;
  if (int r = record(ctx, sa, out, &i)) return r;
  if (i->ibsc_skip || i->ibsc_ema == DNS_BSC_UND_EMA) return DNS_E_NODATA;
  *out = i->ibsc_ema;
  return 0;
}

extern "C" int dns_get_serv_rttsigma(dns_ctx* ctx, const dns_sockaddr* sa, dns_msec* out) {
  const dns_bsc_info* i;
  if (int r = record(ctx, sa, out, &i)) return r;
  if (i->ibsc_skip || i->ibsc_sigma == DNS_BSC_UND_SIGMA) return DNS_E_NODATA;
  *out = i->ibsc_sigma;
  return 0;
}

extern "C" int dns_get_serv_score(dns_ctx* ctx, const dns_sockaddr* sa, uint32_t* out) {
  const dns_bsc_info* i;
  if (int r = record(ctx, sa, out, &i)) return r;
  // dns_bsc_score would take the undefined markers for real times, so both must be set.
  if (i->ibsc_skip || i->ibsc_ema == DNS_BSC_UND_EMA || i->ibsc_sigma == DNS_BSC_UND_SIGMA) return DNS_E_NODATA;
  *out = dns_bsc_score(i);
  return 0;
}
