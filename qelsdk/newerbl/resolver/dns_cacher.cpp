// DNS meaning over the byte store: one answer set per owner name and type
// under the key (type, name), negative answers when enabled (a name's
// NXDOMAIN under type ANY), supersede rules that keep a name's answers
// consistent, TTL bounds, and the extended search that follows cached
// CNAME chains (with loop repair) to the final answer. The store is reached
// only through the dns_csif table, whose prepare/end functions lock.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dns_cache_internal.h"
#include "qelsdk_coding_internal.h"

using namespace dns_cache_detail;

namespace {

// The type fills these leading bytes and the packed name follows. xsearch also uses this value to
// step over the two type bytes of a full record, so it has to stay equal to 2.
constexpr unsigned kKh = DNS_CB_KHSIZ;
// dns_cacher_kcmp takes this type as equal to any other, so one key can stand for a name under all
// its types. put refuses it as a record's own type.
constexpr int kWildcard = 0xFFFF;
// An ANY search reports these types and no others, in this order.
constexpr int kAnyTypes[] = {DNS_T_CNAME, DNS_T_NS, DNS_T_PTR, DNS_T_MX, DNS_T_TXT, DNS_T_SOA, DNS_T_A};

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Bounded name comparison inside keys: labels are walked only within the
// given lengths, so a damaged stored key cannot lead the walk astray. The
// order is label by label from the left, folded bytes, shorter label first,
// fewer labels first; a malformed name sorts after a sound one.
int name_cmp(const unsigned char* a, unsigned la, const unsigned char* b, unsigned lb) {
  unsigned i = 0, j = 0;
  for (;;) {
    const bool ea = i >= la, eb = j >= lb;
    // Running out of bytes before the zero octet marks a malformed name. Two such names compare
    // equal here.
    if (ea || eb) return ea == eb ? 0 : (ea ? 1 : -1);
    const unsigned ca = a[i], cb = b[j];
    if (ca == 0 || cb == 0) return ca == cb ? 0 : (ca == 0 ? -1 : 1);
    // The length octet is checked before any label byte is read. A label that ends exactly at la
    // passes, and the next round then finds the terminator absent.
    if (ca > DNS_MAXLABEL || i + 1 + ca > la) return cb > DNS_MAXLABEL || j + 1 + cb > lb ? 0 : 1;
    if (cb > DNS_MAXLABEL || j + 1 + cb > lb) return -1;
    const unsigned n = std::min(ca, cb);
    for (unsigned k = 1; k <= n; ++k) {
      // Equal bytes compare equal folded too; only a difference needs folding.
      if (a[i + k] == b[j + k]) continue;
      // Bytes decide before length: "abc" sorts before "b" although it is longer, while "ab" sorts
      // before "abc" because the common part is equal.
      const int d = fold(a[i + k]) - fold(b[j + k]);
      if (d != 0) return d;
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    i += ca + 1;
    j += cb + 1;
  }
}

// Accepts a name only if its zero octet is the very last byte. The three bytes 1, 'a', 0 pass with
// n = 3 and fail with n = 4; n = 0 fails too. xsearch relies on the DNS_MAXDN limit when it copies
// the name into a fixed array.
bool valid_name(const dnsc_t* p, unsigned n) {
  unsigned i = 0;
  while (i < n) {
    if (p[i] == 0) return i + 1 == n && n <= DNS_MAXDN;
    if (p[i] > DNS_MAXLABEL) return false;
    i += p[i] + 1u;
  }
  return false;
}

void set_type(dnsc_t* key, int typ) { qelsdk_put_u16be(key, static_cast<uint16_t>(typ)); }

// Hands events to the user's function. Both kinds of report hold dnscr_dbgdlock during the call,
// so calls for one cacher run one at a time, and the function must not start an operation that
// reports on the same cacher from the same thread, as the mutex is not recursive.
class Reporter {
 public:
  explicit Reporter(dns_cacher* cr) : cr_(cr) {}
  // A report about the caller's record, read-only while it runs.
  void Caller(int event, dns_cdata* cd, int status) {
    if (cr_->dnscr_udbgfn == nullptr) return;
    std::lock_guard<std::mutex> g(cr_->dnscr_dbgdlock);
    dns_cdata_rewind(cd);
    cd->dnscd_flags |= DNS_CD_RO;
    dns_dcache rec{cr_, cd, status};
    cr_->dnscr_udbgfn(cr_, event, &rec, cr_->dnscr_udbgctx);
    cd->dnscd_flags &= ~DNS_CD_RO;
    dns_cdata_rewind(cd);
  }
  // A report about a key (and data) filled into the cacher's own record.
  void Key(int event, const void* key, unsigned klen, const void* data, unsigned dlen, int ttl, int status) {
    if (cr_->dnscr_udbgfn == nullptr || cr_->dnscr_dbgdata == nullptr) return;
    std::lock_guard<std::mutex> g(cr_->dnscr_dbgdlock);
    dns_cdata* d = cr_->dnscr_dbgdata;
    d->dnscd_flags = 0;
    // A key or value that the record will not take drops the report; the cache operation itself is
    // not affected.
    if (dns_cdata_setkey(d, key, klen) != 0) return;
    if (data != nullptr && dlen != 0 && dns_cdata_setdata(d, data, dlen, ttl) != 0) return;
    dns_dcache rec{cr_, d, status};
    cr_->dnscr_udbgfn(cr_, event, &rec, cr_->dnscr_udbgctx);
  }

 private:
  dns_cacher* cr_;
};

// An absent hook counts as success and leaves the cookie null. When a present hook fails, callers
// return without running the matching end hook.
int pre(dns_csif_pre* fn, void* st, void** cookie) { return fn == nullptr ? 0 : fn(st, cookie); }
void post(dns_csif_post* fn, void* st, void* cookie) {
  if (fn != nullptr) fn(st, cookie);
}

// One delete of `key` with its own lock; reports with the cacher's record.
int delete_key(dns_cacher* cr, const dnsc_t* key, unsigned klen, dns_time now) {
  const dns_csif& s = cr->dnscr_csif;
  Reporter rep(cr);
  void* cookie = nullptr;
  int r = pre(s.dnssi_predel, s.dnssi_storage, &cookie);
  if (r < 0) {
    rep.Key(DNS_D_CH_PREDELFAIL, key, klen, nullptr, 0, 0, r);
    return r;
  }
  r = s.dnssi_del(s.dnssi_storage, &cookie, key, static_cast<uint16_t>(klen), now);
  // The end hook runs before the report, so the user's function is not called between the store's
  // prepare and end steps.
  post(s.dnssi_postdel, s.dnssi_storage, cookie);
  rep.Key(r > 0 ? DNS_D_CH_DELOK : r == 0 ? DNS_D_CH_DELNX : DNS_D_CH_DELFAIL, key, klen, nullptr, 0, 0,
          r < 0 ? r : 0);
  return r;
}

// The value found for the key at `kpos` (klen bytes) is copied into cd at
// `wpos` while the store is still prepared. Data length, 0 when not found,
// or a code; *ttl the remaining time to live.
int64_t lookup(dns_cacher* cr, dns_cdata* cd, unsigned kpos, unsigned klen, unsigned wpos, int minttl,
               dns_time now, int* ttl) {
  const dns_csif& s = cr->dnscr_csif;
  Reporter rep(cr);
  void* cookie = nullptr;
  int r = pre(s.dnssi_preget, s.dnssi_storage, &cookie);
  // The key stays at kpos in cd's buffer; the buffer may move when the
  // value is copied in, so its address is taken afresh after each step.
  auto key = [cd, kpos]() { return cd->dnscd_mem + kpos; };
  if (r < 0) {
    rep.Key(DNS_D_CH_PREGETFAIL, key(), klen, nullptr, 0, 0, r);
    return r;
  }
  int64_t n;
  if (s.dnssi_get_ != nullptr) {
    // This form gets cd but not wpos. The value is expected directly after the key, which is where
    // both callers of lookup want it.
    n = s.dnssi_get_(s.dnssi_storage, cd, &cookie, key(), static_cast<uint16_t>(klen), minttl, ttl, now);
  } else {
    const void* data = nullptr;
    n = s.dnssi_get(s.dnssi_storage, &cookie, key(), static_cast<uint16_t>(klen), minttl, &data, ttl, now);
    if (n > 0) {
      const int c = CdSetData(cd, wpos, data, static_cast<unsigned>(n), *ttl);
      // A failed copy takes the place of the length, so the look-up is reported and returned as a
      // failure rather than a hit.
      if (c < 0) n = c;
    }
  }
  post(s.dnssi_postget, s.dnssi_storage, cookie);
  if (n == 0) {
    rep.Key(DNS_D_CH_GETNX, key(), klen, nullptr, 0, 0, 0);
  } else if (n < 0) {
    rep.Key(DNS_D_CH_GETFAIL, key(), klen, nullptr, 0, 0, static_cast<int>(n));
  } else {
    const unsigned at = wpos == 0 ? cd->dnscd_ksiz : wpos;
    rep.Key(DNS_D_CH_GETOK, key(), klen, cd->dnscd_mem + at, static_cast<unsigned>(n), *ttl, 0);
  }
  return n;
}

// A stored value decoded: header fields, unpacked records and SOA.
struct Answer {
  int rcode = 0;
  bool aa = false;
  bool soa = false;
  int ttl = 0;
  std::vector<std::string> rdata;
  std::string soa_owner, soa_rdata;
};

// Decodes the value at [vpos, vpos + vlen) whose key starts at kpos.
int decode(const dns_cdata* cd, unsigned kpos, unsigned vpos, unsigned vlen, int typ, Answer* a) {
  // A value is a header of flags with rcode and a 16-bit record count, then the packed records,
  // then the SOA owner and data if flagged.
  if (vlen < DNS_CB_DHSIZ) return DNS_E_PROTOCOL;
  dns_cdata view;
  // The view shifts the buffer so the key sits at offset 0, the layout put stored the value from.
  // With kpos 20, vpos 35 and vlen 30, the value spans 15 to 45 in the view.
  view.dnscd_mem = cd->dnscd_mem + kpos;
  view.dnscd_siz = cd->dnscd_siz - kpos;
  const unsigned base = vpos - kpos, re = base + vlen;
  const dnsc_t* h = view.dnscd_mem + base;
  a->rcode = h[0] & DNS_CB_RCODE;
  a->aa = (h[0] & DNS_CB_AA) != 0;
  a->soa = (h[0] & DNS_CB_SOA) != 0;
  const unsigned nrr = qelsdk_get_u16be(h + 1);
  unsigned rp = base + DNS_CB_DHSIZ;
  int r = 0;
  unsigned got = 0;
  for (; got < nrr && r >= 0; ++got) {
    if (got == a->rdata.size()) a->rdata.emplace_back();
    std::string& item = a->rdata[got];
    item.clear();
    r = CdUnpackRd(&view, &rp, re, typ, &item);
    if (r < 0) break;
  }
  // On a failed record got still counts only the complete ones; otherwise this trims strings left
  // over from a longer earlier answer.
  a->rdata.resize(got);
  if (r >= 0 && a->soa) {
    dnsc_t dn[DNS_MAXDN];
    r = CdUnpackDn(&view, &rp, re, dn);
    if (r > 0) {
      a->soa_owner.assign(reinterpret_cast<const char*>(dn), static_cast<size_t>(r));
      r = CdUnpackRd(&view, &rp, re, DNS_T_SOA, &a->soa_rdata);
    }
  }
  view.dnscd_mem = nullptr;  // borrowed
  // The unpackers' DNS_E_INVAL is about the stored bytes here, so it is passed on as a protocol
  // error and not as a bad argument.
  return r < 0 ? (r == DNS_E_INVAL ? DNS_E_PROTOCOL : r) : 0;
}

// Builder of the expanded result in cd's data area.
class Expanded {
 public:
  // The finished result occupies dnscd_dsiz bytes after the key. The prefix, and behind it the raw
  // value of the last fetch, lie past that end as scratch space, so the next Full overwrites them.
  // After a Full, Prefix must be called again before Fetch or Owner.
  Expanded(dns_cacher* cr, dns_cdata* cd, int minttl, dns_time now) : cr_(cr), cd_(cd), minttl_(minttl), now_(now) {}

  // Writes the owner prefix (type, name) at the end of the result.
  int Prefix(int typ, const dnsc_t* name, unsigned nlen) {
    pos_ = cd_->dnscd_ksiz + cd_->dnscd_dsiz;
    // Growing may move the buffer, so name must not point into cd; the callers pass their own
    // arrays.
    if (CdEnsure(cd_, pos_, kKh + nlen) < 0) return DNS_E_NOMEM;
    set_type(cd_->dnscd_mem + pos_, typ);
    std::memmove(cd_->dnscd_mem + pos_ + kKh, name, nlen);
    nlen_ = nlen;
    return 0;
  }
  // Looks the prefix up under `typ`: 1 found (decoded into *a), 0 not, or a code.
  int Fetch(int typ, Answer* a) {
    // Only the type changes, so one prefix serves the ANY and the CNAME look-up of the same name.
    set_type(cd_->dnscd_mem + pos_, typ);
    int ttl = 0;
    const unsigned klen = kKh + nlen_;
    const int64_t n = lookup(cr_, cd_, pos_, klen, pos_ + klen, minttl_, now_, &ttl);
    if (n <= 0) return static_cast<int>(n);
    // Reset field by field: the record strings keep their storage for the
    // next fetch of the same walk.
    a->rcode = 0;
    a->aa = a->soa = false;
    a->soa_owner.clear();
    a->soa_rdata.clear();
    a->ttl = ttl;
    const int r = decode(cd_, pos_, pos_ + klen, static_cast<unsigned>(n), typ, a);
    return r < 0 ? r : 1;
  }
  // Appends one full record at `at` (owner from the prefix or given).
  int Full(int typ, const dnsc_t* owner, unsigned olen, int ttl, const std::string& rdata) {
    const unsigned at = cd_->dnscd_ksiz + cd_->dnscd_dsiz;
    // Type, owner, four bytes of TTL, two of data length, then the data. An owner of 3 bytes with
    // 4 bytes of address data takes 2 + 3 + 6 + 4 = 15.
    const unsigned len = 2 + olen + 6 + static_cast<unsigned>(rdata.size());
    if (rdata.size() > 65535 || CdEnsure(cd_, at, len) < 0) return DNS_E_NOMEM;
    dnsc_t* p = cd_->dnscd_mem + at;
    set_type(p, typ);
    std::memcpy(p + 2, owner, olen);
    p += 2 + olen;
    qelsdk_put_u32be(p, static_cast<uint32_t>(ttl));
    qelsdk_put_u16be(p + 4, static_cast<uint16_t>(rdata.size()));
    if (!rdata.empty()) std::memcpy(p + 6, rdata.data(), rdata.size());
    // Only now does the record belong to the result; a failure above leaves the size as it was.
    cd_->dnscd_dsiz += len;
    return static_cast<int>(at);
  }
  // Copies the prefix's name to `out` (DNS_MAXDN bytes); its length.
  unsigned Owner(dnsc_t* out) const {
    std::memcpy(out, cd_->dnscd_mem + pos_ + kKh, nlen_);
    return nlen_;
  }
  void Fold(const Answer& a) {
    // xsearch starts with the flag set and the TTL at INT_MAX. One non-authoritative link clears
    // the flag for the whole chain, and the shortest TTL wins: an alias with 300 and an address
    // with 60 give 60.
    if (!a.aa) cd_->dnscd_flags &= ~DNS_CD_AA;
    cd_->dnscd_ttl = std::min(cd_->dnscd_ttl, a.ttl);
  }

 private:
  dns_cacher* cr_;
  dns_cdata* cd_;
  int minttl_;
  dns_time now_;
  unsigned pos_ = 0;
  unsigned nlen_ = 0;
};

int delete_cname(dns_cacher* cr, const dnsc_t* owner, unsigned olen, dns_time now) {
  dnsc_t key[kKh + DNS_MAXDN];
  set_type(key, DNS_T_CNAME);
  std::memcpy(key + kKh, owner, olen);
  const int r = delete_key(cr, key, kKh + olen, now);
  // Finding nothing to delete is success, since the loop repair may name the same owner twice.
  return r < 0 ? r : 0;
}

// Walks from the asked name along cached aliases, writing full records into cd. Each name is first
// checked for a cached NXDOMAIN, then for a CNAME; when no alias leads on, the asked type is
// looked up. The result is the number of aliases plus answers, 0 for nothing usable, or a code.
int xsearch(dns_cacher* cr, dns_cdata* cd, int minttl, dns_time now) {
  const int qtyp = cd->dnscd_typ;
  cd->dnscd_flags |= DNS_CD_FQRR | DNS_CD_AA;
  cd->dnscd_flags &= ~DNS_CD_SOA;
  cd->dnscd_dsiz = 0;
  cd->dnscd_numan = 0;
  cd->dnscd_nrr = 0;
  cd->dnscd_rp = 0;
  cd->dnscd_ttl = INT_MAX;
  const unsigned ksiz = cd->dnscd_ksiz;
  if (ksiz <= kKh || !valid_name(cd->dnscd_mem + kKh, ksiz - kKh)) return DNS_E_PROTOCOL;
  Expanded ex(cr, cd, minttl, now);
  // Names live in fixed buffers: the walk runs for every cached answer.
  dnsc_t qname[DNS_MAXDN];
  std::memcpy(qname, cd->dnscd_mem + kKh, ksiz - kKh);
  int r = ex.Prefix(qtyp, qname, ksiz - kKh);
  if (r < 0) return r;
  // dnscd_nalias is not reset above, so aliases already counted in cd use up part of the limit.
  if (cd->dnscd_nalias >= cr->dnscr_maxalias) return 0;
  // The alias records written so far, by position in the result (their
  // owner follows the type there).
  std::vector<unsigned> aliases;
  // Positions are kept instead of pointers because the buffer may move whenever the result grows.
  auto alias_owner = [cd, &aliases](size_t i) -> const dnsc_t* { return cd->dnscd_mem + aliases[i] + kKh; };
  int min_alias_ttl = INT_MAX;
  Answer a;
  for (;;) {
    // put accepts NXDOMAIN only under type ANY, so this one look-up settles the name for every
    // asked type.
    r = ex.Fetch(DNS_T_ANY, &a);
    if (r < 0) return r;
    if (r > 0 && a.rcode == DNS_R_NXDOMAIN) {
      cd->dnscd_rcode = DNS_R_NXDOMAIN;
      ex.Fold(a);
      if (a.soa) {
        const int at = ex.Full(DNS_T_SOA, reinterpret_cast<const dnsc_t*>(a.soa_owner.data()),
                               static_cast<unsigned>(a.soa_owner.size()), a.ttl, a.soa_rdata);
        if (at < 0) return at;
        cd->dnscd_flags |= DNS_CD_SOA;
        cd->dnscd_soa = static_cast<unsigned>(at);
      }
      cd->dnscd_numan = 1;
      return static_cast<int>(cd->dnscd_nalias + 1);
    }
    // A CNAME query wants the alias itself and an ANY query lists it with the other types, so
    // neither follows it.
    if (qtyp == DNS_T_CNAME || qtyp == DNS_T_ANY) break;
    r = ex.Fetch(DNS_T_CNAME, &a);
    if (r < 0) return r;
    if (r == 0 || a.rcode != 0 || a.rdata.size() != 1) break;
    dnsc_t owner[DNS_MAXDN], target[DNS_MAXDN];
    // The owner has to be copied out before Full writes over the prefix.
    const unsigned olen = ex.Owner(owner);
    const unsigned tlen = static_cast<unsigned>(a.rdata[0].size());
    std::memcpy(target, a.rdata[0].data(), tlen);
    const int at = ex.Full(DNS_T_CNAME, owner, olen, a.ttl, a.rdata[0]);
    if (at < 0) return at;
    ++cd->dnscd_nrr;
    ++cd->dnscd_nalias;
    if (aliases.empty()) aliases.reserve(8);
    aliases.push_back(static_cast<unsigned>(at));
    min_alias_ttl = std::min(min_alias_ttl, a.ttl);
    // An alias to itself is caught on the second round, when its record has been written twice and
    // its target matches the first owner.
    if (aliases.size() >= 2) {
      for (size_t i = 0; i < aliases.size(); ++i) {
        if (dns_dnequal(target, alias_owner(i)) == 0) continue;
        // aliases[i..] form a loop: drop their CNAME records from the
        // store and the result.
        for (size_t j = i; j < aliases.size(); ++j) {
          const dnsc_t* o = alias_owner(j);
          const int d = delete_cname(cr, o, dns_dnlen(o), now);
          if (d < 0) return d;
        }
        // For a to b, b to c, c to b, the target b matches aliases[1]. Two records go, the result
        // is cut back to where b's record began, and the one alias of a remains. If the loop
        // covers the whole chain, 0 is returned.
        const unsigned loop = static_cast<unsigned>(aliases.size() - i);
        cd->dnscd_nalias -= loop;
        cd->dnscd_nrr -= loop;
        cd->dnscd_dsiz = aliases[i] - ksiz;
        cd->dnscd_flags &= ~DNS_CD_AA;
        cd->dnscd_ttl = min_alias_ttl;
        return static_cast<int>(cd->dnscd_nalias);
      }
    }
    ex.Fold(a);
    r = ex.Prefix(qtyp, target, tlen);
    if (r < 0) return r;
    // Reaching the limit gives up the search: starting from no aliases with the default of 16, the
    // sixteenth alias returns 0, so at most fifteen can lead to an answer.
    if (cd->dnscd_nalias >= cr->dnscr_maxalias) return 0;
  }
  if (cd->dnscd_nalias >= cr->dnscr_maxalias) return 0;
  dnsc_t owner[DNS_MAXDN];
  // Each round below overwrites the scratch prefix, so the final name is kept here and the prefix
  // rebuilt from it.
  const unsigned olen = ex.Owner(owner);
  const bool any = qtyp == DNS_T_ANY;
  const size_t ntypes = any ? std::size(kAnyTypes) : 1;
  for (size_t k = 0; k < ntypes; ++k) {
    const int typ = any ? kAnyTypes[k] : qtyp;
    r = ex.Prefix(typ, owner, olen);
    if (r < 0) return r;
    r = ex.Fetch(typ, &a);
    if (r < 0) return r;
    // A cached error code is treated like a miss. For a single type the aliases found so far are
    // still returned.
    if (r == 0 || a.rcode != 0) {
      if (any) continue;
      break;
    }
    if (!a.rdata.empty()) {
      for (const std::string& rd : a.rdata) {
        const int at = ex.Full(typ, owner, olen, a.ttl, rd);
        if (at < 0) return at;
      }
      cd->dnscd_nrr += static_cast<unsigned>(a.rdata.size());
    } else if (any) {
      // A cached absence of one type says nothing useful in an ANY result and is not counted.
      continue;
    } else if (a.soa) {
      const int at = ex.Full(DNS_T_SOA, reinterpret_cast<const dnsc_t*>(a.soa_owner.data()),
                             static_cast<unsigned>(a.soa_owner.size()), a.ttl, a.soa_rdata);
      if (at < 0) return at;
      cd->dnscd_flags |= DNS_CD_SOA;
      cd->dnscd_soa = static_cast<unsigned>(at);
    }
    // An empty answer counts as well, with or without SOA, which lets the caller tell a cached "no
    // such records" from a miss.
    ++cd->dnscd_numan;
    ex.Fold(a);
    if (!any) break;
  }
  return static_cast<int>(cd->dnscd_nalias + cd->dnscd_numan);
}

// Checks that the record's data holds exactly its record set (and SOA).
bool well_formed(const dns_cdata* cd) {
  if (cd->dnscd_ksiz <= kKh || cd->dnscd_ksiz > DNS_CB_MAXKEY ||
      !valid_name(cd->dnscd_mem + kKh, cd->dnscd_ksiz - kKh))
    return false;
  const unsigned re = cd->dnscd_ksiz + cd->dnscd_dsiz;
  if (cd->dnscd_dsiz < DNS_CB_DHSIZ || re > cd->dnscd_siz) return false;
  unsigned rp = cd->dnscd_ksiz + DNS_CB_DHSIZ;
  for (unsigned i = 0; i < cd->dnscd_nrr; ++i)
    if (CdSkipRd(cd, &rp, re, cd->dnscd_typ) < 0) return false;
  if ((cd->dnscd_flags & DNS_CD_SOA) != 0) {
    // The SOA must start exactly where the records end, because decode finds it only by reading on
    // from them.
    if (rp != cd->dnscd_soa || CdSkipDn(cd, &rp, re) < 0 || CdSkipRd(cd, &rp, re, DNS_T_SOA) < 0) return false;
  }
  // Trailing bytes are refused too, so the count and the SOA flag account for the whole value.
  return rp == re;
}

// Checks the record, bounds its TTL, completes the value header in place, deletes what it
// supersedes and then stores it. A return of 0 means stored or deliberately ignored: another
// class, or a negative answer without DNS_CR_NCACHE.
int put(dns_cacher* cr, dns_cdata* cd, dns_time now) {
  // An expanded search result is not in the stored format and cannot be put back.
  if (cd->dnscd_ksiz == 0 || (cd->dnscd_flags & DNS_CD_FQRR) != 0) return DNS_E_INVAL;
  if (cd->dnscd_cls != DNS_C_IN) return 0;
  const int typ = cd->dnscd_typ;
  if (typ == DNS_T_OPT || typ == DNS_T_AXFR || typ == DNS_T_IXFR) return DNS_E_PROTOCOL;
  if (typ <= DNS_T_INVALID || typ >= kWildcard) return DNS_E_INVAL;
  // xsearch follows an alias only when the set holds exactly one record.
  if (typ == DNS_T_CNAME && cd->dnscd_nrr > 1) return DNS_E_PROTOCOL;
  if (cd->dnscd_rcode == DNS_R_NXDOMAIN && typ != DNS_T_ANY) return DNS_E_PROTOCOL;
  if (cd->dnscd_rcode < 0 || cd->dnscd_rcode > 15 || (typ == DNS_T_ANY && cd->dnscd_nrr != 0))
    return DNS_E_PROTOCOL;
  if (!well_formed(cd)) return DNS_E_PROTOCOL;
  const bool negative = cd->dnscd_rcode != 0 || cd->dnscd_nrr == 0;
  if (negative && (cr->dnscr_flags & DNS_CR_NCACHE) == 0) return 0;
  // INT_MAX is the value a new record starts with and means that no TTL was set.
  int ttl = cd->dnscd_ttl == INT_MAX ? cr->dnscr_defttl : cd->dnscd_ttl;
  // With the default bounds of 0 and 604800, a TTL of 1000000 becomes 604800.
  ttl = std::min(std::max(ttl, cr->dnscr_minttl), cr->dnscr_maxttl);
  cd->dnscd_ttl = ttl;
  if (now == 0) now = dns_gettime(nullptr);
  dnsc_t* d = cd->dnscd_mem + cd->dnscd_ksiz;
  // The flags are stored at their dnscd_flags bit positions and read back with the DNS_CB_ masks,
  // so the two sets must agree and stay clear of the rcode bits.
  d[0] = static_cast<dnsc_t>((cd->dnscd_flags & (DNS_CD_AA | DNS_CD_SOA)) | (cd->dnscd_rcode & DNS_CB_RCODE));
  qelsdk_put_u16be(d + 1, static_cast<uint16_t>(cd->dnscd_nrr));
  // What the new answer supersedes, each delete under its own lock.
  std::string key(reinterpret_cast<const char*>(cd->dnscd_mem), cd->dnscd_ksiz);
  dnsc_t* k = reinterpret_cast<dnsc_t*>(key.data());
  std::vector<int> drop;
  // NXDOMAIN or an alias replaces everything held for the name. Any other answer ends a cached
  // NXDOMAIN and alias and replaces its own type: a new A set drops ANY, CNAME and A but leaves MX
  // alone.
  if ((cd->dnscd_rcode == DNS_R_NXDOMAIN && typ == DNS_T_ANY) ||
      (typ == DNS_T_CNAME && cd->dnscd_rcode == 0 && cd->dnscd_nrr > 0)) {
    drop = {kWildcard};
  } else {
    drop = {DNS_T_ANY, DNS_T_CNAME};
    if (typ != DNS_T_CNAME) drop.push_back(typ);
  }
  for (int t : drop) {
    set_type(k, t);
    const int r = delete_key(cr, k, cd->dnscd_ksiz, now);
    // The record is then not stored, and entries deleted before the failure stay deleted. Since
    // every delete locks separately, other threads may also see the name missing until the put
    // below.
    if (r < 0) return r;
  }
  const dns_csif& s = cr->dnscr_csif;
  Reporter rep(cr);
  void* cookie = nullptr;
  int r = pre(s.dnssi_preput, s.dnssi_storage, &cookie);
  if (r < 0) {
    rep.Caller(DNS_D_CH_PREPUTFAIL, cd, r);
    return r;
  }
  set_type(cd->dnscd_mem, typ);
  r = s.dnssi_put(s.dnssi_storage, &cookie, cd->dnscd_mem, static_cast<uint16_t>(cd->dnscd_ksiz), d,
                  cd->dnscd_dsiz, ttl, now);
  post(s.dnssi_postput, s.dnssi_storage, cookie);
  rep.Caller(r == 0 ? DNS_D_CH_PUTOK : DNS_D_CH_PUTFAIL, cd, r);
  return r;
}

}  // namespace

extern "C" dns_cacher* dns_cacher_init(const dns_csif* csif) {
  if (csif == nullptr || csif->dnssi_put == nullptr || csif->dnssi_del == nullptr ||
      (csif->dnssi_get == nullptr && csif->dnssi_get_ == nullptr))
    return nullptr;
  dns_cacher* cr = new (std::nothrow) dns_cacher;
  if (cr == nullptr) return nullptr;
  // The table is copied, but the storage it points to stays the caller's and must outlive the
  // cacher; destroying the cacher does not release it.
  cr->dnscr_csif = *csif;
  cr->dnscr_dbgdata = dns_cdata_init(0);
  if (cr->dnscr_dbgdata == nullptr) {
    delete cr;
    return nullptr;
  }
  return cr;
}

extern "C" void dns_cacher_destroy(dns_cacher* cr) {
  if (cr == nullptr) return;
  dns_cdata_free(cr->dnscr_dbgdata);
  delete cr;
}

extern "C" int dns_cacher_setopt(dns_cacher* cr, int opt, const void* val, unsigned vsiz) {
  // Every option is exactly one int, copied bytewise so val needs no alignment.
  if (cr == nullptr || val == nullptr || vsiz != sizeof(int)) return DNS_E_INVAL;
  int v;
  std::memcpy(&v, val, sizeof v);
  switch (opt) {
    case DNS_CROPT_FLAGS: cr->dnscr_flags = v; return 0;
    case DNS_CROPT_DEFTTL:
      // Later changes to the bounds do not recheck this default; put clamps it anyway, so a
      // minimum of 7200 turns a default of 3600 into 7200.
      if (v < cr->dnscr_minttl || v > cr->dnscr_maxttl) return DNS_E_BADQUERY;
      cr->dnscr_defttl = v;
      return 0;
    case DNS_CROPT_MINTTL:
      // To move the minimum above the current maximum, raise DNS_CROPT_MAXTTL first.
      if (v > cr->dnscr_maxttl) return DNS_E_BADQUERY;
      cr->dnscr_minttl = v;
      return 0;
    // A negative value turns into a very large unsigned limit, so -1 in effect removes it;
    // dns_cacher_getopt gives -1 back.
    case DNS_CROPT_MAXALIAS: cr->dnscr_maxalias = static_cast<uint32_t>(v); return 0;
    case DNS_CROPT_MAXTTL:
      if (v < cr->dnscr_minttl) return DNS_E_BADQUERY;
      cr->dnscr_maxttl = v;
      return 0;
    default: return DNS_E_INVAL;
  }
}

extern "C" int dns_cacher_getopt(dns_cacher* cr, int opt, void* val, unsigned vsiz) {
  if (cr == nullptr || val == nullptr || vsiz != sizeof(int)) return DNS_E_INVAL;
  int v;
  switch (opt) {
    case DNS_CROPT_FLAGS: v = cr->dnscr_flags; break;
    case DNS_CROPT_DEFTTL: v = cr->dnscr_defttl; break;
    case DNS_CROPT_MINTTL: v = cr->dnscr_minttl; break;
    case DNS_CROPT_MAXALIAS: v = static_cast<int>(cr->dnscr_maxalias); break;
    case DNS_CROPT_MAXTTL: v = cr->dnscr_maxttl; break;
    default: return DNS_E_INVAL;
  }
  std::memcpy(val, &v, sizeof v);
  return 0;
}

extern "C" void dns_cacher_set_dbgfn(dns_cacher* cr, dns_cdbg_fn* fn, void* ctx) {
  if (cr == nullptr) return;
  // A null function turns reports off. The pair is set without the report lock, so install it
  // before other threads use the cacher.
  cr->dnscr_udbgfn = fn;
  cr->dnscr_udbgctx = ctx;
}

extern "C" int dns_cacher_put(dns_cacher* cr, dns_cdata* cd, dns_time now) {
  if (cr == nullptr || cd == nullptr || now < 0) return DNS_E_INVAL;
  try {
    return put(cr, cd, now);
  } catch (const std::bad_alloc&) {
    return DNS_E_NOMEM;
  }
}

extern "C" int dns_cacher_get(dns_cacher* cr, dns_cdata* cd, dns_time now) {
  if (cr == nullptr || cd == nullptr || cd->dnscd_ksiz == 0 || now < 0) return DNS_E_INVAL;
  if (cd->dnscd_cls != DNS_C_IN && cd->dnscd_cls != DNS_C_ANY) return 0;
  if (now == 0) now = dns_gettime(nullptr);
  const int flags = cd->dnscd_flags;
  // Expired entries are asked for by passing DNS_TIME_MIN. DNS_CD_FORCE_EXPIRED is enough alone,
  // whereas DNS_CD_EXPIRED also needs the cacher's DNS_CR_EXPIRED.
  const int minttl = (flags & DNS_CD_FORCE_EXPIRED) != 0 ||
                             ((flags & DNS_CD_EXPIRED) != 0 && (cr->dnscr_flags & DNS_CR_EXPIRED) != 0)
                         ? DNS_TIME_MIN
                         : 0;
  try {
    if ((flags & DNS_CD_XSEARCH) != 0) {
      cd->dnscd_flags &= ~DNS_CD_FQRR;
      return xsearch(cr, cd, minttl, now);
    }
    // The key's type bytes are brought in line with dnscd_typ, which is what the caller asks for.
    set_type(cd->dnscd_mem, cd->dnscd_typ);
    int ttl = 0;
    const int64_t n = lookup(cr, cd, 0, cd->dnscd_ksiz, 0, minttl, now, &ttl);
    if (n < 0) return static_cast<int>(n);
    cd->dnscd_numan = n > 0 ? 1 : 0;
    return n > 0 ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return DNS_E_NOMEM;
  }
}

extern "C" int dns_cacher_delete(dns_cacher* cr, dns_cdata* cd, dns_time now) {
  if (cr == nullptr || cd == nullptr || cd->dnscd_ksiz == 0 || now < 0) return DNS_E_INVAL;
  if (cd->dnscd_cls != DNS_C_IN) return 0;
  if (now == 0) now = dns_gettime(nullptr);
  set_type(cd->dnscd_mem, cd->dnscd_typ);
  const dns_csif& s = cr->dnscr_csif;
  Reporter rep(cr);
  void* cookie = nullptr;
  int r = pre(s.dnssi_predel, s.dnssi_storage, &cookie);
  if (r < 0) {
    rep.Caller(DNS_D_CH_PREDELFAIL, cd, r);
    return r;
  }
  r = s.dnssi_del(s.dnssi_storage, &cookie, cd->dnscd_mem, static_cast<uint16_t>(cd->dnscd_ksiz), now);
  post(s.dnssi_postdel, s.dnssi_storage, cookie);
  rep.Caller(r > 0 ? DNS_D_CH_DELOK : r == 0 ? DNS_D_CH_DELNX : DNS_D_CH_DELFAIL, cd, r < 0 ? r : 0);
  return r;
}

extern "C" int dns_cacher_flush(dns_cacher* cr, const void* key, uint16_t ksiz, const void* data, uint32_t dsiz,
                                int ttl) {
  if (cr == nullptr || cr->dnscr_udbgfn == nullptr) return 0;
  // This takes the report lock, so a wash-out must not be triggered from inside a report.
  Reporter(cr).Key(DNS_D_CH_WASHOUT, key, ksiz, data, dsiz, ttl, 0);
  return 0;
}

extern "C" uint64_t dns_cacher_hash64(const void* key, uint16_t ksiz) {
  if (key == nullptr || ksiz < kKh) return MurmurFolded("", 0);
  // The type is left out and case is folded, so all types of a name hash alike. A wildcard key can
  // therefore reach them, and keys that dns_cacher_kcmp finds equal get equal hashes.
  return MurmurFolded(static_cast<const unsigned char*>(key) + kKh, ksiz - kKh);
}

extern "C" int dns_cacher_kcmp(const void* key1, uint16_t ksiz1, const void* key2, uint16_t ksiz2) {
  const bool p1 = key1 != nullptr && ksiz1 > kKh, p2 = key2 != nullptr && ksiz2 > kKh;
  // Keys without a name are equal to each other and sort before keys with one.
  if (!p1 || !p2) return p1 == p2 ? 0 : (p1 ? 1 : -1);
  const unsigned char* a = static_cast<const unsigned char*>(key1);
  const unsigned char* b = static_cast<const unsigned char*>(key2);
  const int t1 = qelsdk_get_u16be(a), t2 = qelsdk_get_u16be(b);
  // Types order by number, so A (1) comes before MX (15). A wildcard equals both of them, so with
  // wildcard keys this is a match test and not a consistent sort order.
  if (t1 != kWildcard && t2 != kWildcard && t1 != t2) return t1 < t2 ? -1 : 1;
  return name_cmp(a + kKh, ksiz1 - kKh, b + kKh, ksiz2 - kKh);
}

extern "C" int dns_cacher_hkey(const void* key, unsigned ksiz, void* hkey, unsigned hksiz) {
  if (key == nullptr || ksiz < kKh) return 0;
  const unsigned n = ksiz - kKh;
  // Too small a buffer is left untouched and the needed size returned, so the caller must compare
  // the result with hksiz.
  if (hkey == nullptr || hksiz < n) return static_cast<int>(n);
  const unsigned char* s = static_cast<const unsigned char*>(key) + kKh;
  unsigned char* d = static_cast<unsigned char*>(hkey);
  // Length octets go through fold unchanged, as a label length of at most 63 lies below 'A' (65).
  for (unsigned i = 0; i < n; ++i) d[i] = fold(s[i]);
  return static_cast<int>(n);
}
