// Answer records of the cache: one buffer holding the key (type, owner
// name) and the data (flags byte, record count, packed record set, SOA of a
// negative answer). Names inside the data are compressed with pointers
// counted from the key start (header size 2), so a stored value decodes
// only with its key in front of it. Stored values are read back as
// untrusted bytes: every item is checked against the end of the data.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "dns_cache_internal.h"
#include "qelsdk_coding_internal.h"

using namespace dns_cache_detail;

namespace {

// Builds one cache record in a single growing buffer and reads it back: the key lies at offset 0
// and the data follows directly. A new answer starts with dns_cdata_setdn and a type, then takes
// records through dns_cdata_addrr or one SOA through dns_cdata_addsoa; a stored record enters
// through dns_cdata_setkey, then dns_cdata_setdata. dns_cdata_nextrr walks the records with the
// cursor dnscd_rp, and dns_cdata_getsoa reads the SOA on its own. packrd and CdUnpackRd are mirror
// images by record type and must change together. Places are kept as offsets, because CdEnsure may
// move the buffer.
constexpr unsigned kKeyHdr = DNS_CB_KHSIZ;
constexpr unsigned kDataHdr = DNS_CB_DHSIZ;

bool ro(const dns_cdata* cd) { return (cd->dnscd_flags & DNS_CD_RO) != 0; }

// These types describe a query, a transfer or a single message rather than a storable record set,
// so packing and unpacking both turn them away before touching any data.
bool refused_type(int typ) {
  return typ == DNS_T_INVALID || typ == DNS_T_OPT || typ == DNS_T_IXFR || typ == DNS_T_AXFR || typ == DNS_T_ANY ||
         typ == 65535;
}

// Data of these types is exactly one name, so it can be compressed. Types that mix names with
// numbers have their own cases in packrd and CdUnpackRd.
bool one_name_type(int typ) {
  switch (typ) {
    case DNS_T_NS: case DNS_T_MD: case DNS_T_MF: case DNS_T_CNAME:
    case DNS_T_MB: case DNS_T_MG: case DNS_T_MR: case DNS_T_PTR:
      return true;
    default:
      return false;
  }
}

// A plain wire name exactly filling [p, p + n)?
bool plain_name_ok(const dnsc_t* p, unsigned n) {
  // For the bytes 3 w w w 0 with n = 5, i goes from 0 to 4, finds the zero and accepts since 4 + 1
  // == 5. With n = 6 the trailing byte makes it fail, and an empty range fails too.
  unsigned i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c == 0) return i + 1 == n && n <= DNS_MAXDN;
    // Compression pointers start at 0xC0, above the label limit, so they are refused here as well.
    if (c > DNS_MAXLABEL) return false;
    i += c + 1;
  }
  return false;
}

void reset_fields(dns_cdata* cd) {
  cd->dnscd_ksiz = cd->dnscd_dsiz = cd->dnscd_soa = cd->dnscd_rp = cd->dnscd_wp = 0;
  cd->dnscd_cls = DNS_C_IN;
  cd->dnscd_typ = DNS_T_INVALID;
  cd->dnscd_rcode = DNS_R_NOERROR;
  cd->dnscd_flags = 0;
  cd->dnscd_nrr = cd->dnscd_nalias = cd->dnscd_numan = 0;
  // The largest value lets std::min in dns_cdata_addrr take the first record's TTL: 300 replaces
  // INT_MAX, then 60 replaces 300.
  cd->dnscd_ttl = INT_MAX;
  cd->dnscd_ndnl = 0;
}

// Reads one name from the source data: decompressed through the packet
// when one is given, else a plain wire name. The position must stay below
// `lim` (the source data's end).
int src_name(const dns_parse* p, const dnsc_t** cur, const dnsc_t* lim, dnsc_t* dn) {
  const dnsc_t* c = *cur;
  int n;
  // A pointer may lead anywhere in the packet, so decoding is bounded by the packet here and not
  // by the record.
  if (p != nullptr)
    n = dns_getdn(p->dnsp_pkt, &c, p->dnsp_end, dn, DNS_MAXDN);
  else
    n = dns_getdn(nullptr, &c, lim, dn, DNS_MAXDN);
  // BADQUERY is what this file returns for calls made in the wrong state, so a malformed name is
  // reported as PROTOCOL instead.
  if (n < 0) return n == DNS_E_BADQUERY ? DNS_E_PROTOCOL : n;
  // Bounded by the packet, a name could still run on into the next record. The caller's position
  // moves only once this is ruled out.
  if (c > lim) return DNS_E_PROTOCOL;
  *cur = c;
  return n;
}

// Appends a name in two passes: the first measures its compressed form, the second writes it and
// may enter its labels in dnscd_dnl for later names to point to. Space is ensured in between.
int packdn(dns_cdata* cd, unsigned wpos, const dnsc_t* dn) {
  const int size = dns_putdn_size_(cd->dnscd_mem, cd->dnscd_mem + wpos, cd->dnscd_dnl, cd->dnscd_ndnl, dn, kKeyHdr);
  if (size < 0) return size;
  if (CdEnsure(cd, wpos, static_cast<unsigned>(size)) < 0) return DNS_E_NOMEM;
  // The address is taken after CdEnsure, which may have moved the buffer.
  dnsc_t* cur = cd->dnscd_mem + wpos;
  return dns_putdn_(cd->dnscd_mem, &cur, cd->dnscd_mem + wpos + size, cd->dnscd_dnl, kCdNdnl, &cd->dnscd_ndnl, dn,
                    kKeyHdr);
}

int put_bytes(dns_cdata* cd, unsigned wpos, const void* b, unsigned n) {
  if (CdEnsure(cd, wpos, n) < 0) return DNS_E_NOMEM;
  // With n zero the source may be null, which memcpy does not allow.
  if (n != 0) std::memcpy(cd->dnscd_mem + wpos, b, n);
  return static_cast<int>(n);
}

// Packs record data of `typ` at wpos; bytes written or a code.
int packrd(dns_cdata* cd, unsigned wpos, const dns_parse* p, int typ, const dnsc_t* dptr, unsigned dsz) {
  if (refused_type(typ)) return DNS_E_INVAL;
  const dnsc_t* end = dptr + dsz;
  const dnsc_t* cur = dptr;
  dnsc_t dn[DNS_MAXDN];
  unsigned w = wpos;
  auto name = [&]() -> int {
    int n = src_name(p, &cur, end, dn);
    if (n < 0) return n;
    n = packdn(cd, w, dn);
    if (n < 0) return n;
    w += static_cast<unsigned>(n);
    return n;
  };
  auto fixed = [&](unsigned n) -> int {
    // src_name keeps cur at or below end, so the difference is not negative and the cast is sound.
    if (static_cast<unsigned long>(end - cur) < n) return DNS_E_PROTOCOL;
    const int r = put_bytes(cd, w, cur, n);
    if (r < 0) return r;
    cur += n;
    w += n;
    return r;
  };
  int r = 0;
  if (dsz != 0 && dptr == nullptr) return DNS_E_INVAL;
  switch (typ) {
    case DNS_T_A:
      if (dsz != 4) return DNS_E_PROTOCOL;
      r = fixed(4);
      break;
    case DNS_T_AAAA:
    case DNS_T_A6:
      if (dsz != 16) return DNS_E_PROTOCOL;
      r = fixed(16);
      break;
    case DNS_T_SOA:
      if ((r = name()) >= 0 && (r = name()) >= 0) {
        // Two names are followed by five 32-bit numbers. Checking for exactly 20 bytes refuses
        // both short and overlong data.
        if (end - cur != 20) return DNS_E_PROTOCOL;
        r = fixed(20);
      }
      break;
    case DNS_T_MINFO:
      if ((r = name()) >= 0) r = name();
      break;
    case DNS_T_MX:
    case DNS_T_SRV:
      // MX has one 16-bit number before its name, SRV has three.
      if ((r = fixed(typ == DNS_T_MX ? 2 : 6)) >= 0) r = name();
      break;
    default:
      if (one_name_type(typ)) {
        r = name();
        break;
      }
      // The length goes into a 16-bit prefix, so that the reader can find the end of data whose
      // form it does not know. Five bytes of text become 00 05 plus the text, and 7 is returned.
      if (dsz > 65535) return DNS_E_PROTOCOL;
      {
        unsigned char len[2];
        qelsdk_put_u16be(len, static_cast<uint16_t>(dsz));
        if ((r = put_bytes(cd, w, len, 2)) >= 0) {
          w += 2;
          r = fixed(dsz);
        }
      }
      break;
  }
  if (r < 0) return r;
  // Bytes left after the last expected part, such as a tail behind an NS name, make the record
  // malformed.
  if (cur != end) return DNS_E_PROTOCOL;
  return static_cast<int>(w - wpos);
}

// Unpacks one fixed-size part.
int unpack_fixed(const dns_cdata* cd, unsigned* rp, unsigned re, unsigned n, std::string* out) {
  // The first test keeps the unsigned subtraction from wrapping. With *rp = 10, re = 12 and n = 4
  // only 2 bytes are left, so the read fails and *rp stays.
  if (*rp > re || re - *rp < n) return DNS_E_PROTOCOL;
  out->append(reinterpret_cast<const char*>(cd->dnscd_mem + *rp), n);
  *rp += n;
  return static_cast<int>(n);
}

}  // namespace

namespace dns_cache_detail {

// Makes room for siz bytes at pos and returns how many may be written there, or a code. It grows
// to exactly the needed size. On failure the pointer and capacity fields stay as they were; after
// success, earlier pointers into the buffer may be stale.
int64_t CdEnsure(dns_cdata* cd, unsigned pos, unsigned siz) {
  // In 32 bits, 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass as a small request.
  const uint64_t need = uint64_t{pos} + siz;
  if (need > UINT_MAX) return DNS_E_NOMEM;
  if (cd->dnscd_siz >= need) return cd->dnscd_siz - pos;
  void* p = dns_realloc(cd->dnscd_mem, need);
  if (p == nullptr) return DNS_E_NOMEM;
  cd->dnscd_mem = static_cast<dnsc_t*>(p);
  cd->dnscd_siz = static_cast<unsigned>(need);
  return siz;
}

// At position 0 this sets a whole new key and an empty, zeroed data header behind it. Any other
// position just copies bytes in and leaves sizes and fields alone.
int CdSetKeyAt(dns_cdata* cd, unsigned wpos, const void* key, unsigned ksiz) {
  if (CdEnsure(cd, wpos, ksiz + (wpos == 0 ? kDataHdr : 0)) < 0) return DNS_E_NOMEM;
  std::memmove(cd->dnscd_mem + wpos, key, ksiz);
  if (wpos == 0) {
    cd->dnscd_ksiz = ksiz;
    cd->dnscd_dsiz = kDataHdr;
    std::memset(cd->dnscd_mem + ksiz, 0, kDataHdr);
    // The type is the first two key bytes; a one-byte key has none.
    cd->dnscd_typ = ksiz >= 2 ? qelsdk_get_u16be(cd->dnscd_mem) : static_cast<int>(DNS_T_INVALID);
    cd->dnscd_cls = DNS_C_IN;
    cd->dnscd_rp = 0;
  }
  return static_cast<int>(ksiz);
}

// Position 0 means the complete data, placed behind the key and decoded into the fields. Any other
// position writes a fragment as raw bytes. The key must be set first, since its length decides
// where the data starts.
int CdSetData(dns_cdata* cd, unsigned wpos, const void* data, unsigned dsiz, int ttl) {
  if (data == nullptr || dsiz == 0 || cd->dnscd_ksiz == 0) return DNS_E_INVAL;
  if (ro(cd)) return DNS_E_PERM;
  const unsigned at = wpos == 0 ? cd->dnscd_ksiz : wpos;
  // The flags byte and the 16-bit record count are read below, so shorter data is refused before
  // it is copied.
  if (wpos == 0 && dsiz < kDataHdr) return DNS_E_PROTOCOL;
  if (CdEnsure(cd, at, dsiz) < 0) return DNS_E_NOMEM;
  std::memmove(cd->dnscd_mem + at, data, dsiz);
  if (wpos == 0) {
    const dnsc_t* d = cd->dnscd_mem + at;
    cd->dnscd_dsiz = dsiz;
    cd->dnscd_rcode = d[0] & DNS_CB_RCODE;
    // Just these two bits are taken over from stored bytes; the other flag bits of the object are
    // cleared.
    cd->dnscd_flags = d[0] & (DNS_CB_AA | DNS_CB_SOA);
    cd->dnscd_nrr = qelsdk_get_u16be(d + 1);
    cd->dnscd_ttl = ttl;
    // A negative answer has no records, so its SOA starts right after the data header, which is
    // also where dns_cdata_addsoa puts it.
    cd->dnscd_soa = (d[0] & DNS_CB_SOA) != 0 ? cd->dnscd_ksiz + kDataHdr : 0;
    // Zero marks a walk not yet begun; dns_cdata_nextrr then rewinds by itself.
    cd->dnscd_rp = 0;
  }
  return static_cast<int>(dsiz);
}

// Expands the name at *rp. The return value is the expanded length, while *rp advances by the
// stored length: a bare pointer moves it by 2 even if the name has 13 bytes.
int CdUnpackDn(const dns_cdata* cd, unsigned* rp, unsigned re, dnsc_t* dn) {
  if (*rp >= re || re > cd->dnscd_siz) return DNS_E_PROTOCOL;
  const dnsc_t* cur = cd->dnscd_mem + *rp;
  // The buffer start is passed as the base, so pointers can reach back to the owner name in the
  // key.
  const int n = dns_getdn_(cd->dnscd_mem, &cur, cd->dnscd_mem + re, dn, DNS_MAXDN, kKeyHdr);
  if (n < 0) return DNS_E_PROTOCOL;
  *rp = static_cast<unsigned>(cur - cd->dnscd_mem);
  return n;
}

// Stored names have no length of their own, so skipping one means decoding it, with the same
// checks.
int CdSkipDn(const dns_cdata* cd, unsigned* rp, unsigned re) {
  dnsc_t dn[DNS_MAXDN];
  return CdUnpackDn(cd, rp, re, dn);
}

// Appends the record in wire form with its names expanded. On an error *rp may have moved and *out
// may hold part of the record, so callers that must be able to retry pass copies. The string can
// throw std::bad_alloc.
int CdUnpackRd(const dns_cdata* cd, unsigned* rp, unsigned re, int typ, std::string* out) {
  if (refused_type(typ)) return DNS_E_INVAL;
  const size_t start = out->size();
  dnsc_t dn[DNS_MAXDN];
  auto name = [&]() -> int {
    const int n = CdUnpackDn(cd, rp, re, dn);
    if (n > 0) out->append(reinterpret_cast<const char*>(dn), static_cast<size_t>(n));
    return n;
  };
  int r = 0;
  switch (typ) {
    case DNS_T_A: r = unpack_fixed(cd, rp, re, 4, out); break;
    case DNS_T_AAAA:
    case DNS_T_A6: r = unpack_fixed(cd, rp, re, 16, out); break;
    case DNS_T_SOA:
      if ((r = name()) >= 0 && (r = name()) >= 0) r = unpack_fixed(cd, rp, re, 20, out);
      break;
    case DNS_T_MINFO:
      if ((r = name()) >= 0) r = name();
      break;
    case DNS_T_MX:
    case DNS_T_SRV:
      if ((r = unpack_fixed(cd, rp, re, typ == DNS_T_MX ? 2 : 6, out)) >= 0) r = name();
      break;
    default:
      if (one_name_type(typ)) {
        r = name();
        break;
      }
      if (*rp > re || re - *rp < 2) return DNS_E_PROTOCOL;
      {
        const unsigned n = qelsdk_get_u16be(cd->dnscd_mem + *rp);
        *rp += 2;
        r = unpack_fixed(cd, rp, re, n, out);
      }
      break;
  }
  if (r < 0) return r;
  // Measured from start, because the caller's string may have held data before.
  return static_cast<int>(out->size() - start);
}

// Unpacks into a scratch string just to move *rp, so it can also throw std::bad_alloc.
int CdSkipRd(const dns_cdata* cd, unsigned* rp, unsigned re, int typ) {
  std::string scratch;
  return CdUnpackRd(cd, rp, re, typ, &scratch);
}

}  // namespace dns_cache_detail

namespace {

// The key's owner name, checked to be a well-formed wire name filling the
// key exactly (a key read from a store or file is input).
bool key_name(const dns_cdata* cd, const dnsc_t** dn) {
  // Without this test the subtraction below could wrap for a key with no name.
  if (cd->dnscd_ksiz <= kKeyHdr) return false;
  *dn = cd->dnscd_mem + kKeyHdr;
  return plain_name_ok(*dn, cd->dnscd_ksiz - kKeyHdr);
}

// Delivers an unpacked item into the caller's buffer of rr.
int deliver(dns_rr* rr, const std::string& item) {
  // A missing or short buffer gets the needed size in dnsrr_dsz, so the caller can enlarge it and
  // ask again.
  if (rr->dnsrr_dptr == nullptr || rr->dnsrr_dsz < item.size()) {
    rr->dnsrr_dsz = static_cast<unsigned>(item.size());
    return DNS_E_NOBUFS;
  }
  dnsc_t* out = const_cast<dnsc_t*>(rr->dnsrr_dptr);
  if (!item.empty()) std::memcpy(out, item.data(), item.size());
  // dnsrr_dsz is capacity on entry and record length on return. A caller that reuses rr must set
  // the capacity again before the next call.
  rr->dnsrr_dsz = static_cast<unsigned>(item.size());
  rr->dnsrr_dend = rr->dnsrr_dptr + item.size();
  return 1;
}

// One entry of the expanded form at *rp: type, owner, TTL, length, data.
int read_full(const dns_cdata* cd, unsigned* rp, unsigned re, dns_rr* rr) {
  unsigned p = *rp;
  if (p > re || re - p < 2) return DNS_E_PROTOCOL;
  const int typ = qelsdk_get_u16be(cd->dnscd_mem + p);
  p += 2;
  unsigned i = p;
  while (i < re && cd->dnscd_mem[i] != 0) {
    if (cd->dnscd_mem[i] > DNS_MAXLABEL) return DNS_E_PROTOCOL;
    i += cd->dnscd_mem[i] + 1u;
  }
  // The labels ran to the end without a closing zero. Past this test i + 1 is at most re, which
  // keeps the later subtractions from wrapping.
  if (i >= re) return DNS_E_PROTOCOL;
  const unsigned nlen = i + 1 - p;
  // Bounds the copy into dnsrr_dn below.
  if (nlen > DNS_MAXDN) return DNS_E_FAIL;
  const unsigned name_at = p;
  p = i + 1;
  if (re - p < 6) return DNS_E_PROTOCOL;
  const int32_t ttl = static_cast<int32_t>(qelsdk_get_u32be(cd->dnscd_mem + p));
  const unsigned dlen = qelsdk_get_u16be(cd->dnscd_mem + p + 4);
  p += 6;
  if (re - p < dlen) return DNS_E_PROTOCOL;
  const std::string item(reinterpret_cast<const char*>(cd->dnscd_mem + p), dlen);
  const int r = deliver(rr, item);
  if (r < 0) return r;
  std::memcpy(rr->dnsrr_dn, cd->dnscd_mem + name_at, nlen);
  rr->dnsrr_typ = typ;
  rr->dnsrr_cls = cd->dnscd_cls;
  rr->dnsrr_ttl = ttl;
  *rp = p + dlen;
  return 1;
}

}  // namespace

// isize is just a starting capacity, and zero defers allocation to the first CdEnsure.
extern "C" dns_cdata* dns_cdata_init(unsigned isize) {
  dns_cdata* cd = new (std::nothrow) dns_cdata;
  if (cd == nullptr) return nullptr;
  if (isize != 0) {
    cd->dnscd_mem = static_cast<dnsc_t*>(dns_malloc(isize));
    if (cd->dnscd_mem == nullptr) {
      delete cd;
      return nullptr;
    }
    cd->dnscd_siz = isize;
  }
  return cd;
}

// The buffer goes with the object, so pointers from dns_cdata_key and dns_cdata_data end here.
extern "C" void dns_cdata_free(dns_cdata* cd) {
  if (cd == nullptr) return;
  dns_free(cd->dnscd_mem);
  delete cd;
}

// Starts a new record for the owner dn, with no type yet: dns_cdata_settyp must follow before
// records can be added. A null dn just clears the fields and leaves no key, but keeps the buffer
// for reuse.
extern "C" int dns_cdata_setdn(dns_cdata* cd, const dnsc_t* dn) {
  if (cd == nullptr) return DNS_E_INVAL;
  if (ro(cd)) return DNS_E_PERM;
  if (dn != nullptr) {
    const unsigned n = dns_dnlen(dn);
    if (n == 0 || n > DNS_MAXDN) return DNS_E_INVAL;
    // Allocation comes before the reset, so running out of memory leaves the old record intact.
    if (CdEnsure(cd, 0, n + kKeyHdr + kDataHdr) < 0) return DNS_E_NOMEM;
    reset_fields(cd);
    qelsdk_put_u16be(cd->dnscd_mem, 0);
    std::memcpy(cd->dnscd_mem + kKeyHdr, dn, n);
    cd->dnscd_ksiz = n + kKeyHdr;
    cd->dnscd_dsiz = kDataHdr;
    std::memset(cd->dnscd_mem + cd->dnscd_ksiz, 0, kDataHdr);
    // The owner becomes the first compression target at offset 2, so names in the data that share
    // its ending can point into the key.
    cd->dnscd_dnl[0].dnsl_link = kKeyHdr;
    cd->dnscd_dnl[0].dnsl_nlab = static_cast<uint16_t>(dns_dnlabels(dn));
    cd->dnscd_ndnl = 1;
    return 0;
  }
  reset_fields(cd);
  return 0;
}

// Count, flags and TTL are not set from the key; a following dns_cdata_setdata supplies them.
extern "C" int dns_cdata_setkey(dns_cdata* cd, const void* key, unsigned ksiz) {
  if (cd == nullptr || key == nullptr || ksiz == 0 || ksiz > DNS_CB_MAXKEY) return DNS_E_INVAL;
  if (ro(cd)) return DNS_E_PERM;
  const int r = CdSetKeyAt(cd, 0, key, ksiz);
  return r < 0 ? r : 0;
}

extern "C" int dns_cdata_dn(const dns_cdata* cd, dnsc_t* dn, unsigned* dnsiz) {
  if (cd == nullptr || dnsiz == nullptr) return DNS_E_INVAL;
  if (cd->dnscd_ksiz <= kKeyHdr) {
    *dnsiz = 0;
    return 0;
  }
  // *dnsiz is output only. The caller's buffer must hold the whole name, at most DNS_MAXDN bytes,
  // and a null dn is a way to ask for the length.
  const unsigned n = std::min<unsigned>(cd->dnscd_ksiz - kKeyHdr, DNS_MAXDN);
  *dnsiz = n;
  if (dn == nullptr) return DNS_E_NOBUFS;
  std::memcpy(dn, cd->dnscd_mem + kKeyHdr, n);
  return 0;
}

extern "C" int dns_cdata_setdata(dns_cdata* cd, const void* data, unsigned dsiz, int ttl) {
  if (cd == nullptr) return DNS_E_INVAL;
  const int r = CdSetData(cd, cd->dnscd_wp, data, dsiz, ttl);
  return r < 0 ? r : 0;
}

extern "C" int dns_cdata_addrr(dns_cdata* cd, const dns_rr* rr, const dns_parse* p) {
  if (cd == nullptr || rr == nullptr) return DNS_E_INVAL;
  if (ro(cd)) return DNS_E_PERM;
  // Packed records carry no owner or TTL of their own, so they cannot be mixed with the expanded
  // form or follow an SOA.
  if (cd->dnscd_ksiz == 0 || (cd->dnscd_flags & (DNS_CD_FQRR | DNS_CD_SOA)) != 0) return DNS_E_BADQUERY;
  if (rr->dnsrr_typ != cd->dnscd_typ || rr->dnsrr_cls != cd->dnscd_cls) return DNS_E_INVAL;
  // The stored record count has 16 bits.
  if (cd->dnscd_nrr >= 65535) return DNS_E_PROTOCOL;
  const unsigned ndnl = cd->dnscd_ndnl;
  int n;
  try {
    n = packrd(cd, cd->dnscd_ksiz + cd->dnscd_dsiz, p, rr->dnsrr_typ, rr->dnsrr_dptr, rr->dnsrr_dsz);
  } catch (const std::bad_alloc&) {
    n = DNS_E_NOMEM;
  }
  if (n < 0) {
    cd->dnscd_ndnl = ndnl;  // entries of a failed pack point past the data
    return n;
  }
  cd->dnscd_dsiz += static_cast<unsigned>(n);
  // The whole set shares one TTL, so the shortest one wins.
  cd->dnscd_ttl = std::min(cd->dnscd_ttl, static_cast<int>(rr->dnsrr_ttl));
  ++cd->dnscd_nrr;
  return 0;
}

extern "C" int dns_cdata_addsoa(dns_cdata* cd, const dns_rr* rr, const dns_parse* p) {
  if (cd == nullptr || rr == nullptr || rr->dnsrr_typ != DNS_T_SOA) return DNS_E_INVAL;
  if (ro(cd)) return DNS_E_PERM;
  // An SOA marks a negative answer, so it is refused once records exist.
  if (cd->dnscd_ksiz == 0 || (cd->dnscd_flags & (DNS_CD_FQRR | DNS_CD_SOA)) != 0 || cd->dnscd_nrr != 0)
    return DNS_E_BADQUERY;
  const unsigned ndnl = cd->dnscd_ndnl;
  const unsigned at = cd->dnscd_ksiz + cd->dnscd_dsiz;
  // The SOA's owner is stored as well, because it is often a parent of the name in the key.
  int n = packdn(cd, at, rr->dnsrr_dn);
  int m = DNS_E_PROTOCOL;
  if (n >= 0) {
    try {
      m = packrd(cd, at + static_cast<unsigned>(n), p, DNS_T_SOA, rr->dnsrr_dptr, rr->dnsrr_dsz);
    } catch (const std::bad_alloc&) {
      m = DNS_E_NOMEM;
    }
  }
  if (n < 0 || m < 0) {
    cd->dnscd_ndnl = ndnl;
    return n < 0 ? n : m;
  }
  cd->dnscd_flags |= DNS_CD_SOA;
  cd->dnscd_soa = at;
  cd->dnscd_dsiz += static_cast<unsigned>(n + m);
  cd->dnscd_ttl = std::min(cd->dnscd_ttl, static_cast<int>(rr->dnsrr_ttl));
  return 0;
}

extern "C" void dns_cdata_rewind(dns_cdata* cd) {
  if (cd == nullptr) return;
  // The expanded form has no data header, so its first entry lies directly behind the key.
  cd->dnscd_rp = cd->dnscd_ksiz + ((cd->dnscd_flags & DNS_CD_FQRR) != 0 ? 0 : kDataHdr);
}

// Returns 1 with a record, 0 at the end, or a code. The cursor moves only on success, so after
// DNS_E_NOBUFS the same record comes again.
extern "C" int dns_cdata_nextrr(dns_cdata* cd, dns_rr* rr) {
  if (cd == nullptr || rr == nullptr) return DNS_E_INVAL;
  if (cd->dnscd_ksiz == 0) return DNS_E_BADQUERY;
  if (cd->dnscd_rp == 0) dns_cdata_rewind(cd);
  const bool fq = (cd->dnscd_flags & DNS_CD_FQRR) != 0;
  unsigned re = cd->dnscd_ksiz + cd->dnscd_dsiz;
  // In the expanded form the SOA sits behind the records and must not be returned as one of them.
  if (fq && (cd->dnscd_flags & DNS_CD_SOA) != 0) re = std::min(re, cd->dnscd_soa);
  if (re > cd->dnscd_siz) return DNS_E_PROTOCOL;
  // The count is tested just for zero, which also keeps a packed SOA from being read as a record.
  // The end of the data is what stops the walk.
  if (cd->dnscd_nrr == 0 || cd->dnscd_rp >= re) return 0;
  try {
    if (fq) return read_full(cd, &cd->dnscd_rp, re, rr);
    const dnsc_t* owner = nullptr;
    if (!key_name(cd, &owner)) return DNS_E_PROTOCOL;
    unsigned rp = cd->dnscd_rp;
    std::string item;
    const int n = CdUnpackRd(cd, &rp, re, cd->dnscd_typ, &item);
    // A refused type came from the record itself, not from the caller's arguments, so it is
    // reported as bad data.
    if (n < 0) return n == DNS_E_INVAL ? DNS_E_PROTOCOL : n;
    const int r = deliver(rr, item);
    if (r < 0) return r;
    // key_name has limited this length to DNS_MAXDN.
    std::memcpy(rr->dnsrr_dn, owner, cd->dnscd_ksiz - kKeyHdr);
    rr->dnsrr_cls = cd->dnscd_cls;
    rr->dnsrr_typ = cd->dnscd_typ;
    rr->dnsrr_ttl = cd->dnscd_ttl;
    cd->dnscd_rp = rp;
    return 1;
  } catch (const std::bad_alloc&) {
    return DNS_E_NOMEM;
  }
}

// Works with its own position and leaves dnscd_rp alone, so it can be called in the middle of a
// walk. Returns 0 when the record has no SOA.
extern "C" int dns_cdata_getsoa(dns_cdata* cd, dns_rr* rr) {
  if (cd == nullptr || rr == nullptr) return DNS_E_INVAL;
  if (cd->dnscd_ksiz == 0) return DNS_E_BADQUERY;
  if ((cd->dnscd_flags & DNS_CD_SOA) == 0) return 0;
  const unsigned re = cd->dnscd_ksiz + cd->dnscd_dsiz;
  if (re > cd->dnscd_siz || cd->dnscd_soa >= re) return DNS_E_PROTOCOL;
  try {
    unsigned rp = cd->dnscd_soa;
    if ((cd->dnscd_flags & DNS_CD_FQRR) != 0) {
      const int r = read_full(cd, &rp, re, rr);
      if (r > 0) rr->dnsrr_cls = DNS_C_IN;
      return r;
    }
    dnsc_t owner[DNS_MAXDN];
    const int on = CdUnpackDn(cd, &rp, re, owner);
    if (on < 0) return on;
    std::string item;
    const int n = CdUnpackRd(cd, &rp, re, DNS_T_SOA, &item);
    if (n < 0) return n;
    const int r = deliver(rr, item);
    if (r < 0) return r;
    std::memcpy(rr->dnsrr_dn, owner, static_cast<size_t>(on));
    rr->dnsrr_cls = DNS_C_IN;
    rr->dnsrr_typ = DNS_T_SOA;
    rr->dnsrr_ttl = cd->dnscd_ttl;
    return 1;
  } catch (const std::bad_alloc&) {
    return DNS_E_NOMEM;
  }
}

extern "C" int dns_cdata_typ(const dns_cdata* cd) { return cd == nullptr ? DNS_T_INVALID : cd->dnscd_typ; }
// Changes to a read-only record are dropped silently here, as in the other void setters.
extern "C" void dns_cdata_settyp(dns_cdata* cd, int typ) {
  if (cd != nullptr && !ro(cd)) cd->dnscd_typ = typ;
}
extern "C" int dns_cdata_cls(const dns_cdata* cd) { return cd == nullptr ? DNS_C_INVALID : cd->dnscd_cls; }
extern "C" void dns_cdata_setcls(dns_cdata* cd, int cls) {
  if (cd != nullptr && !ro(cd)) cd->dnscd_cls = cls;
}
extern "C" int dns_cdata_rcode(const dns_cdata* cd) { return cd == nullptr ? 0 : cd->dnscd_rcode; }
extern "C" void dns_cdata_setrcode(dns_cdata* cd, int rcode) {
  if (cd != nullptr && !ro(cd)) cd->dnscd_rcode = rcode;
}
extern "C" int dns_cdata_ttl(const dns_cdata* cd) { return cd == nullptr ? 0 : cd->dnscd_ttl; }
extern "C" void dns_cdata_setttl(dns_cdata* cd, int ttl) {
  if (cd != nullptr && !ro(cd)) cd->dnscd_ttl = ttl;
}
extern "C" unsigned dns_cdata_nrr(const dns_cdata* cd) { return cd == nullptr ? 0 : cd->dnscd_nrr; }
extern "C" unsigned dns_cdata_numan(const dns_cdata* cd) { return cd == nullptr ? 0 : cd->dnscd_numan; }
extern "C" unsigned dns_cdata_nalias(const dns_cdata* cd) { return cd == nullptr ? 0 : cd->dnscd_nalias; }
extern "C" int dns_cdata_getflags(const dns_cdata* cd) { return cd == nullptr ? 0 : cd->dnscd_flags & DNS_CD_PUB; }
extern "C" void dns_cdata_setflags(dns_cdata* cd, int flags) {
  if (cd == nullptr || ro(cd)) return;
  // Replaces the public bits and keeps the internal ones, which dns_cdata_getflags hides as well.
  cd->dnscd_flags = (cd->dnscd_flags & ~DNS_CD_PUB) | (flags & DNS_CD_PUB);
}

// The pointer is borrowed from the buffer, and a later call that grows it can make the pointer
// stale.
extern "C" const dnsc_t* dns_cdata_key(const dns_cdata* cd, unsigned* ksiz) {
  if (cd == nullptr || cd->dnscd_ksiz == 0) {
    if (ksiz != nullptr) *ksiz = 0;
    return nullptr;
  }
  if (ksiz != nullptr) *ksiz = cd->dnscd_ksiz;
  return cd->dnscd_mem;
}

extern "C" const dnsc_t* dns_cdata_data(const dns_cdata* cd, unsigned* dsiz) {
  if (cd == nullptr || cd->dnscd_ksiz == 0) {
    if (dsiz != nullptr) *dsiz = 0;
    return nullptr;
  }
  if (dsiz != nullptr) *dsiz = cd->dnscd_dsiz;
  return cd->dnscd_mem + cd->dnscd_ksiz;
}
