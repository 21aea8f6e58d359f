// Direct access to one answer cache's logic object without a lookup
// context: storing a parsed record set under a question, reading an entry
// back as an answer, testing for one and deleting it.
#include <cstring>
#include <new>
#include <vector>

#include "dudi_internal.h"
#include "qelsdk_coding.h"

namespace {

// Each operation builds a cache-data object keyed by name, type and class, then hands it to the
// cacher. Storing turns the parsed records back into wire-form data and attaches them to that
// object first. Reading goes the other way: it writes the entry's records into a DNS packet in
// memory and runs the type's ordinary parser over it, so the result has the same layout as a
// parsed reply. Key building must succeed before the cacher is called. This constant bounds both
// that packet and the data of a single record.
constexpr unsigned kPacketMax = 4096;
// The most room the parser gets for a record set read back from the cache.
constexpr unsigned kScratch = 1024;

// The cache-data object of one direct operation, released on every path.
struct Entry {
  // Null until Prepare creates it, which the destructor allows for, so an early return needs no
  // cleanup of its own.
  dns_cdata* cd = nullptr;
  unsigned char dn[DNS_MAXDN];
  int typ = 0;
  ~Entry() {
    if (cd != nullptr) dns_cdata_free(cd);
  }
};

// Validates the arguments shared by the four operations and builds the
// entry's key.
DUDI_ERR Prepare(DUDI_CACHE cacher, DUDI_TYPE type, const char* query, uint32_t len, Entry* e) {
  // A missing cache or a type with no DNS equivalent gives ERBLE_BADPAR, while a bad name or a
  // failed setup gives ERBLE_FAIL. Names must be 1 to 255 characters long.
  if (cacher == nullptr) return ERBLE_BADPAR;
  e->typ = dudi_convert_type(type);
  if (e->typ == 0) return ERBLE_BADPAR;
  if (query == nullptr || len < 1 || len > 255) return ERBLE_FAIL;
  if (dudi_dns_ptodn(query, len, e->dn, sizeof e->dn) <= 0) return ERBLE_FAIL;
  e->cd = dns_cdata_init(256);
  // The object is already stored in the entry when the name is set, so a failure here still
  // releases it.
  if (e->cd == nullptr || dns_cdata_setdn(e->cd, e->dn) != 0) return ERBLE_FAIL;
  dns_cdata_setcls(e->cd, DNS_C_IN);
  dns_cdata_settyp(e->cd, e->typ);
  return ERBLE_OK;
}

// Appends the low 16 bits, high byte first, as DNS record data requires: 10 becomes 00 0A.
void PutU16(std::vector<unsigned char>* out, int v) {
  unsigned char b[2];
  qelsdk_put_u16be(b, static_cast<uint16_t>(v));
  out->insert(out->end(), b, b + 2);
}

// Appends the name in full wire form, without compression, so the data does not depend on any
// surrounding packet. Nothing is appended on failure.
bool PutName(std::vector<unsigned char>* out, const char* name) {
  if (name == nullptr) return false;
  unsigned char dn[DNS_MAXDN];
  const int n = dudi_dns_ptodn(name, 0, dn, sizeof dn);
  if (n <= 0) return false;
  out->insert(out->end(), dn, dn + n);
  return true;
}

// The record data of entry i of the set, by DNS type.
DUDI_ERR RecordData(int typ, const void* set, int i, std::vector<unsigned char>* out) {
  // The address cases replace the contents of out, while the others append to it, so the caller
  // must pass it empty.
  switch (typ) {
    case DNS_T_A: {
      const auto* r = static_cast<const dns_rr_a4*>(set);
      const auto* a = reinterpret_cast<const unsigned char*>(&r->dnsa4_addr[i]);
      // The address is copied byte for byte, with no change of byte order.
      out->assign(a, a + 4);
      return ERBLE_OK;
    }
    case DNS_T_AAAA:
    case DNS_T_A6: {
      const auto* r = static_cast<const dns_rr_a6*>(set);
      const auto* a = reinterpret_cast<const unsigned char*>(&r->dnsa6_addr[i]);
      out->assign(a, a + 16);
      return ERBLE_OK;
    }
    // The three types share one set layout, an array of names, so one cast serves them all.
    case DNS_T_NS:
    case DNS_T_CNAME:
    case DNS_T_PTR:
      return PutName(out, static_cast<const dns_rr_ns*>(set)->dnsns_ns[i]) ? ERBLE_OK : ERBLE_FAIL;
    case DNS_T_MX: {
      const dns_mx& m = static_cast<const dns_rr_mx*>(set)->dnsmx_mx[i];
      PutU16(out, m.priority);
      return PutName(out, m.name) ? ERBLE_OK : ERBLE_FAIL;
    }
    // The order priority, weight, port, target is the wire order and must not change.
    case DNS_T_SRV: {
      const dns_srv& s = static_cast<const dns_rr_srv*>(set)->dnssrv_srv[i];
      PutU16(out, s.priority);
      PutU16(out, s.weight);
      PutU16(out, s.port);
      return PutName(out, s.name) ? ERBLE_OK : ERBLE_FAIL;
    }
    case DNS_T_TXT: {
      // n / 255 full character-strings, then one of n mod 255 bytes.
      const dns_txt& t = static_cast<const dns_rr_txt*>(set)->dnstxt_txt[i];
      if (t.len < 0) return ERBLE_FAIL;
      const unsigned char* p = t.txt;
      int left = t.len;
      // 600 bytes become strings of 255, 255 and 90, or 603 bytes with the length bytes. Exactly
      // 255 bytes become one full string and one empty one.
      while (left >= 255) {
        out->push_back(255);
        out->insert(out->end(), p, p + 255);
        p += 255;
        left -= 255;
      }
      out->push_back(static_cast<unsigned char>(left));
      if (left > 0) out->insert(out->end(), p, p + left);
      return ERBLE_OK;
    }
    default:
      return ERBLE_BADPAR;
  }
}

DUDI_ERR Put(DUDI_CACHE cacher, DUDI_TYPE type, const char* query, uint32_t len, DUDI_RR* set) {
  if (cacher == nullptr || query == nullptr || set == nullptr || *set == nullptr) return ERBLE_BADPAR;
  Entry e;
  const DUDI_ERR rc = Prepare(cacher, type, query, len, &e);
  if (rc != ERBLE_OK) return rc;
  // Every set starts with the same header, so the ttl and record count can be read before the type
  // matters.
  const auto* head = static_cast<const dns_rr_null*>(*set);
  dns_cdata_setttl(e.cd, head->dnsn_ttl);
  std::vector<unsigned char> data;
  for (int i = 0; i < head->dnsn_nrr; ++i) {
    // The name and number writers append, so the previous record's bytes must go first.
    data.clear();
    const DUDI_ERR drc = RecordData(e.typ, *set, i, &data);
    if (drc != ERBLE_OK) return drc;
    dns_rr rr;
    std::memset(&rr, 0, sizeof rr);
    // Only the bytes the name uses are copied; the rest of the field stays zero.
    std::memcpy(rr.dnsrr_dn, e.dn, dns_dnlen(e.dn));
    rr.dnsrr_cls = DNS_C_IN;
    rr.dnsrr_typ = e.typ;
    rr.dnsrr_ttl = head->dnsn_ttl;
    rr.dnsrr_dsz = static_cast<unsigned>(data.size());
    // These pointers borrow the vector's storage and hold only until the next pass changes it.
    rr.dnsrr_dptr = data.data();
    rr.dnsrr_dend = data.data() + data.size();
    const int st = dns_cdata_addrr(e.cd, &rr, nullptr);
    if (st == DNS_E_NOMEM) return ERBLE_NOMEM;
    if (st != 0) return ERBLE_FAIL;
  }
  // A set with no records skips the loop and is still passed to the cache.
  return dns_cacher_put(cacher, e.cd, dns_gettime(nullptr)) < 0 ? ERBLE_FAIL : ERBLE_OK;
}

DUDI_ERR Get(DUDI_CACHE cacher, DUDI_TYPE type, const char* query, uint32_t len, DUDI_ANSWER* answer,
             int need_expired_also) {
  if (cacher == nullptr || answer == nullptr) return ERBLE_BADPAR;
  Entry e;
  DUDI_ERR rc = Prepare(cacher, type, query, len, &e);
  if (rc != ERBLE_OK) return rc;
  // Lets the lookup return an entry past its lifetime; such an answer is marked ERBLCC_OLD below.
  if (need_expired_also) dns_cdata_setflags(e.cd, DNS_CD_FORCE_EXPIRED);
  const int found = dns_cacher_get(cacher, e.cd, dns_gettime(nullptr));
  if (found == 0) return ERBLE_NODATA;
  if (found < 0) return ERBLE_FAIL;
  const int rcode = dns_cdata_rcode(e.cd);
  const unsigned numan = dns_cdata_numan(e.cd), nrr = dns_cdata_nrr(e.cd), nalias = dns_cdata_nalias(e.cd);
  DUDI_ERR err;
  // nrr counts all records and nalias the aliases among them. With 3 and 1 there are real records,
  // so the answer is OK; with 1 and 1 the alias leads to none, which is ERBLE_NODATA.
  if (rcode == 0 && numan != 0) {
    if (nrr > nalias) {
      err = ERBLE_OK;
    } else if (nrr == nalias) {
      err = ERBLE_NODATA;
    } else {
      return ERBLE_FAIL;
    }
  } else if (rcode == 3 && numan != 0) {
    if (nrr != nalias) return ERBLE_FAIL;
    err = ERBLE_NXDOM;
  } else {
    return ERBLE_FAIL;
  }
  std::vector<unsigned char> pkt(kPacketMax);
  dns_packet pk;
  if (dns_initpacket(&pk, pkt.data(), kPacketMax, e.dn, e.typ, DNS_C_IN) < 0) return ERBLE_FAIL;
  if (dns_end_section(&pk, DNS_S_AN) < 0) return ERBLE_FAIL;
  std::vector<unsigned char> rdata(kPacketMax);
  dns_cdata_rewind(e.cd);
  for (;;) {
    dns_rr rr;
    std::memset(&rr, 0, sizeof rr);
    // Set anew on each pass, because dnsrr_dsz goes in as the room available and comes back as the
    // length of the data.
    rr.dnsrr_dptr = rdata.data();
    rr.dnsrr_dsz = kPacketMax;
    const int r = dns_cdata_nextrr(e.cd, &rr);
    if (r == 0) break;
    if (r != 1) return ERBLE_FAIL;
    rr.dnsrr_dend = rr.dnsrr_dptr + rr.dnsrr_dsz;
    if (dns_addrr(&pk, nullptr, &rr) < 0) return ERBLE_FAIL;
  }
  if (dns_end_section(&pk, DNS_S_ALL) < 0) return ERBLE_FAIL;
  dns_parse_fn* parse = dudi_get_parser(type, 0);
  if (parse == nullptr) return ERBLE_FAIL;
  dns_parse p;
  if (dns_initparse(&p, pk.dnspk_pkt, pk.dnspk_cur, nullptr) < 0 || dns_rewind_sec(&p, DNS_S_AN) < 0)
    return ERBLE_FAIL;
  // Aligned because the parser builds structures in these bytes and they are read through a header
  // pointer.
  alignas(8) unsigned char scratch[kScratch];
  void* out = scratch;
  const int size = parse(nullptr, nullptr, e.dn, pk.dnspk_pkt, p.dnsp_cur, pk.dnspk_cur, &out, kScratch);
  if (size < 0) {
    // Negative answers carry no records to parse.
    if (err == ERBLE_OK) return ERBLE_FAIL;
    std::memset(scratch, 0, sizeof(dns_rr_null));
    // Stands in for the parser's output: a bare header with no records, whose size fields describe
    // the scratch buffer, so that dudi_rr_dup can treat it like a parsed set.
    reinterpret_cast<dns_rr_null*>(scratch)->dnsn_size = kScratch;
    reinterpret_cast<dns_rr_null*>(scratch)->dnsn_written = sizeof(dns_rr_null);
  }
  DUDI_RR src = scratch;
  // The scratch buffer ends with this call, so the caller gets a duplicate. The answer's other
  // fields are filled only after this succeeds.
  if (dudi_rr_dup(type, &src, &answer->rr) != ERBLE_OK) return ERBLE_FAIL;
  const auto* head = static_cast<const dns_rr_null*>(answer->rr);
  answer->type = type;
  answer->err_code = err;
  // A negative ttl in the parsed set means the entry had expired.
  answer->cache_code = head->dnsn_ttl < 0 ? ERBLCC_OLD : ERBLCC_EXISTS;
  answer->actual_size = dudi_rr_get_size(&answer->rr);
  answer->zone = 0;
  answer->query_time = 0;
  return ERBLE_OK;
}

}  // namespace

extern "C" {

DUDI_ERR dudi_cache_put(DUDI_CACHE cacher, DUDI_TYPE dudi_query_type, const char* query, uint32_t query_len,
                        DUDI_RR* dudi_rr) {
  try {
    return Put(cacher, dudi_query_type, query, query_len, dudi_rr);
  } catch (const std::bad_alloc&) {
    // The vectors used while encoding can throw, and no exception may cross the C interface.
    return ERBLE_NOMEM;
  }
}

DUDI_ERR dudi_cache_get(DUDI_CACHE cacher, DUDI_TYPE dudi_query_type, const char* query, uint32_t query_len,
                        DUDI_ANSWER* answer, int need_expired_also) {
  try {
    return Get(cacher, dudi_query_type, query, query_len, answer, need_expired_also);
  } catch (const std::bad_alloc&) {
    return ERBLE_NOMEM;
  }
}

// Tests for an entry, not for records: a cached negative answer also gives ERBLE_OK, as its
// response code is not looked at. Expired entries are not asked for.
DUDI_ERR dudi_cache_has(DUDI_CACHE cacher, DUDI_TYPE dudi_query_type, const char* query, uint32_t query_len) {
  Entry e;
  const DUDI_ERR rc = Prepare(cacher, dudi_query_type, query, query_len, &e);
  if (rc != ERBLE_OK) return rc;
  const int found = dns_cacher_get(cacher, e.cd, dns_gettime(nullptr));
  return found > 0 ? ERBLE_OK : (found == 0 ? ERBLE_NODATA : ERBLE_FAIL);
}

DUDI_ERR dudi_cache_del(DUDI_CACHE cacher, DUDI_TYPE dudi_query_type, const char* query, uint32_t query_len) {
  Entry e;
  const DUDI_ERR rc = Prepare(cacher, dudi_query_type, query, query_len, &e);
  if (rc != ERBLE_OK) return rc;
  // Only a negative return is an error, so a delete that returns zero is reported as OK.
  return dns_cacher_delete(cacher, e.cd, dns_gettime(nullptr)) < 0 ? ERBLE_FAIL : ERBLE_OK;
}

}  // extern "C"
