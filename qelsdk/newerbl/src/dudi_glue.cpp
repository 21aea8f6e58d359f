// Resolver glue: turns a query node into resolver questions (one per zone
// of its type's list, the zone appended to the name), cancels them, and
// converts types, flags and resolver statuses.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "dudi_internal.h"

namespace {

// Resolver query flags of a node's flags; only these two travel.
int ResolverFlags(uint32_t flags) {
  int rf = 0;
  if (flags & ERBLQF_RECURSIVE) rf |= static_cast<int>(DNS_RCRS);
  if (flags & ERBLQF_DCACHE) rf |= static_cast<int>(DNS_DCACHE);
  return rf;
}

// err is optional; a caller that passes null still sees the failure in the null handle.
void SetErr(DUDI_ERR* err, DUDI_ERR v) {
  if (err != nullptr) *err = v;
}

}  // namespace

extern "C" {

// Measures a wire-format name label by label without reading past max. The result counts the root
// label: the bytes 3 w w w 0 take i from 0 to 4 and return 5. Zero means no usable name: a null
// pointer, an oversized label, or no root label within the limit.
unsigned dudi_check_dn(const unsigned char* dn, unsigned max) {
  if (dn == nullptr) return 0;
  if (max > DNS_MAXDN) max = DNS_MAXDN;
  unsigned i = 0;
  while (i < max) {
    const unsigned l = dn[i];
    if (l == 0) return i + 1;
    // DNS labels hold at most 63 bytes. Larger length bytes include compression pointers, which
    // refer to a packet and mean nothing in a key.
    if (l > 63) return 0;
    i += l + 1;
  }
  return 0;
}

// With ERBLQF_PKT the type isn't looked at, so even a type missing from the switch gets a parser.
// Without the flag, null marks a type whose answers can't be parsed.
dns_parse_fn* dudi_get_parser(DUDI_TYPE type, uint32_t flags) {
  if (flags & ERBLQF_PKT) return dns_parse_pkt;
  switch (type) {
    case ERBLT_DNS_A:
    case ERBLT_BL_IP:
    case ERBLT_BL_DOM:
      return dns_parse_a4;
    case ERBLT_DNS_NS:
    case ERBLT_BL_NS:
      return dns_parse_ns;
    case ERBLT_DNS_CNAME:
    case ERBLT_BL_CNAME:
      return dns_parse_cname;
    case ERBLT_DNS_PTR:
      return dns_parse_ptr;
    case ERBLT_DNS_MX:
    case ERBLT_BL_MX:
      return dns_parse_mx;
    case ERBLT_DNS_TXT:
    case ERBLT_BL_IP_TXT:
    case ERBLT_BL_DOM_TXT:
      return dns_parse_txt;
    case ERBLT_DNS_AAAA:
    case ERBLT_BL_A6:
      return dns_parse_a6;
    case ERBLT_DNS_SRV:
    case ERBLT_BL_SRV:
      return dns_parse_srv;
    case ERBLT_DNS_ETXT:
      return dns_parse_etxt;
    default:
      return nullptr;
  }
}

// Maps the service's own types, whose numbers don't fit the 16 bits of a DNS type, to the type
// that is really asked: BL_IP and BL_DOM both become A. Zero means the type can't be asked, which
// MakeQuestion reports as ERBLE_BADPAR.
int dudi_convert_type(DUDI_TYPE type) {
  switch (type) {
    case ERBLT_BL_IP:
    case ERBLT_BL_DOM:
      return DNS_T_A;
    case ERBLT_BL_IP_TXT:
    case ERBLT_BL_DOM_TXT:
    case ERBLT_DNS_ETXT:
      return DNS_T_TXT;
    case ERBLT_BL_A6:
      return DNS_T_AAAA;
    case ERBLT_BL_MX:
      return DNS_T_MX;
    case ERBLT_BL_SRV:
      return DNS_T_SRV;
    case ERBLT_BL_CNAME:
      return DNS_T_CNAME;
    case ERBLT_BL_NS:
      return DNS_T_NS;
    default:
      break;
  }
  if (type >= ERBLT_DNS_MIN && type <= ERBLT_DNS_MAX) return static_cast<int>(type);
  DUDI_WARN("Invalid type of query passed to submission function");
  return 0;
}

// A plain cast, not the inverse of dudi_convert_type: a BL_IP question goes out as A and its type
// comes back as DNS_A.
DUDI_TYPE dudi_convert_type_r(int type) { return static_cast<DUDI_TYPE>(type); }

// Many statuses share one error: a temporary failure counts as a timeout, and a status without a
// case of its own becomes ERBLE_DNS.
DUDI_ERR dudi_convert_status(int status) {
  switch (status) {
    case DNS_E_NOERROR: return ERBLE_OK;
    case DNS_E_TEMPFAIL: return ERBLE_TIMEOUT;
    case DNS_E_NXDOMAIN: return ERBLE_NXDOM;
    case DNS_E_NODATA: return ERBLE_NODATA;
    case DNS_E_NOMEM: return ERBLE_NOMEM;
    case DNS_E_BADQUERY:
    case DNS_E_INVAL: return ERBLE_BADPAR;
    case DNS_E_RFILE:
    case DNS_E_WFILE:
    case DNS_E_SFILE:
    case DNS_E_TFILE: return ERBLE_FILE;
    case DNS_E_BUSY:
    case DNS_E_PERM: return ERBLE_THR;
    default: return ERBLE_DNS;
  }
}

// Reads the status the resolver context holds now, so call it right after the failing call, before
// another one replaces it.
DUDI_ERR dudi_dns_status(DUDI ctx) {
  if (ctx == nullptr) return ERBLE_BADPAR;
  return dudi_convert_status(dns_get_status(ctx->udns_ctx));
}

int dudi_dns_ptoa4(const char* p, void* addr) { return dns_pton(AF_INET, p, addr); }

int dudi_dns_ptodn(const char* name, unsigned len, unsigned char* dn, unsigned dnsiz) {
  return dns_ptodn(name, len, dn, dnsiz, nullptr);
}

unsigned dudi_dns_dntodn(const unsigned char* sdn, unsigned char* ddn, unsigned ddnsiz) {
  return dns_dntodn(sdn, ddn, ddnsiz);
}

unsigned dudi_dns_dnlen(const unsigned char* dn) { return dns_dnlen(dn); }

unsigned dudi_dns_dnequal(const unsigned char* dn1, const unsigned char* dn2) { return dns_dnequal(dn1, dn2); }

unsigned dudi_dns_a4todn(const void* addr, unsigned char* dn, unsigned dnsiz) {
  if (addr == nullptr || dn == nullptr) return ERBLE_BADPAR;
  const unsigned room = dnsiz < DNS_MAXDN ? dnsiz : DNS_MAXDN;
  dnsc_t* end = dn + room;
  dnsc_t* p = dns_a4todn_(addr, dn, end);
  // p is where the root label belongs, so p equal to end means no byte is left for it. The length
  // returned counts that byte: p eight bytes past dn gives 9.
  if (p == nullptr || p >= end) return 0;
  *p = 0;
  return static_cast<unsigned>(p - dn + 1);
}

}  // extern "C"

namespace {

// The resolver question of one zone of a key.
struct Question {
  dnsc_t name[DNS_MAXDN];
  // Points into the key or at name above. The key must therefore outlive the question, and a
  // filled Question must not be copied, as the copy would still point into the first one.
  const dnsc_t* qdn = nullptr;
  dns_sockaddr serv[DUDI_MAX_SERV];
  unsigned nserv = 0;
  int qtyp = 0;
  dns_parse_fn* parse = nullptr;
};

// Builds the question: the key's name with the zone's labels in place of
// its root label (no zone: the name itself), the key's servers, the DNS
// type and the parser. ERBLE_BADPAR for a key or zone that does not make
// one (logged unless quiet).
DUDI_ERR MakeQuestion(const unsigned char* key, uint16_t keylen, const char* zone, uint32_t flags, bool quiet,
                      Question* q) {
  // A key is the type in DUDI_KEY_HEAD bytes, the name in wire format, then any servers as dudi_sa
  // records. The shortest key has one name byte, the root label alone.
  if (key == nullptr || keylen < DUDI_KEY_HEAD + 1) return ERBLE_BADPAR;
  DUDI_TYPE type;
  std::memcpy(&type, key, DUDI_KEY_HEAD);
  q->parse = dudi_get_parser(type, flags);
  if (q->parse == nullptr) return ERBLE_BADPAR;
  const unsigned char* kdn = key + DUDI_KEY_HEAD;
  const unsigned dnlen = dudi_check_dn(kdn, static_cast<unsigned>(keylen - DUDI_KEY_HEAD));
  if (dnlen == 0) return ERBLE_BADPAR;
  q->qdn = kdn;
  if (zone != nullptr) {
    // The zone is joined to a copy, so the key stays intact for the node's other zones. For a
    // 5-byte name the zone starts at offset 4 and has DNS_MAXDN - 4 bytes of room, so a joined
    // name that is too long is refused.
    if (dns_dntodn(kdn, q->name, sizeof q->name) == 0) {
      if (!quiet) DUDI_INFO("Unable to prepare query DN");
      return ERBLE_BADPAR;
    }
    // The zone's labels replace the copy's root label.
    if (dns_ptodn(zone, 0, q->name + dnlen - 1, DNS_MAXDN - (dnlen - 1), nullptr) <= 0) {
      if (!quiet) DUDI_INFO("Unable to convert zone to DN");
      return ERBLE_BADPAR;
    }
    q->qdn = q->name;
  }
  const unsigned servsiz = keylen - DUDI_KEY_HEAD - dnlen;
  if (servsiz > 0) {
    DUDI_CHECK(servsiz >= sizeof(dudi_sa) && servsiz % sizeof(dudi_sa) == 0);
    // Refuses a cut-off record, or more servers than serv can hold, before the loop writes to that
    // array.
    if (servsiz % sizeof(dudi_sa) != 0 || servsiz / sizeof(dudi_sa) > DUDI_MAX_SERV) return ERBLE_BADPAR;
    const unsigned char* s = kdn + dnlen;
    // nserv is both index and final count. Address and port are copied unchanged, so the key must
    // hold both in network byte order.
    for (; q->nserv < servsiz / sizeof(dudi_sa); ++q->nserv, s += sizeof(dudi_sa)) {
      dns_sockaddr& sa = q->serv[q->nserv];
      std::memset(&sa, 0, sizeof sa);
      sa.sin.sin_family = AF_INET;
      std::memcpy(&sa.sin.sin_addr, s, 4);
      std::memcpy(&sa.sin.sin_port, s + 4, 2);
    }
  }
  q->qtyp = dudi_convert_type(type);
  return q->qtyp == 0 ? ERBLE_BADPAR : ERBLE_OK;
}

}  // namespace

extern "C" {

dns_qhdl* dudi_submit_key(DUDI ctx, const unsigned char* key, uint16_t keylen, const char* zone, uint32_t flags,
                          dns_query_fn* cbck, void* data, DUDI_ERR* err) {
  if (ctx == nullptr || key == nullptr || cbck == nullptr || keylen < DUDI_KEY_HEAD + 1) {
    SetErr(err, ERBLE_BADPAR);
    return nullptr;
  }
  Question q;
  const DUDI_ERR rc = MakeQuestion(key, keylen, zone, flags, false, &q);
  if (rc != ERBLE_OK) {
    SetErr(err, rc);
    return nullptr;
  }
  dns_qhdl* qh = dns_submit_dn_serv(ctx->udns_ctx, q.qdn, DNS_C_IN, q.qtyp, ResolverFlags(flags),
                                    q.nserv > 0 ? q.serv : nullptr,
                                    static_cast<unsigned>(q.nserv * sizeof(dns_sockaddr)), q.parse, cbck, data);
  if (qh == nullptr) {
    const DUDI_ERR e = dudi_dns_status(ctx);
    SetErr(err, e);
    DUDI_ERROR(e, "Unable to submit query, DNS transport error");
    return nullptr;
  }
  SetErr(err, ERBLE_OK);
  return qh;
}

// Gives 0 for a key that makes no question, just as for one with its own servers, and asks
// MakeQuestion to be quiet. A caller that then falls back on dudi_submit_key gets the actual error
// there.
int dudi_answer_cached_key(dns_ctx* probe, const unsigned char* key, uint16_t keylen, const char* zone,
                           uint32_t flags, dns_query_fn* cbck, void* data) {
  Question q;
  // Questions to servers of their own are not answered here: the cache
  // step below knows only the context's servers.
  if (MakeQuestion(key, keylen, zone, flags, true, &q) != ERBLE_OK || q.nserv > 0) return 0;
  return dns_answer_cached(probe, q.qdn, DNS_C_IN, q.qtyp, ResolverFlags(flags), q.parse, cbck, data);
}

// Walks the callback arguments and the type's zone list in step, one argument per zone. With zone
// numbers 0 and 3, the first argument asks for the bare name and the second for the name under
// zone 3. A type without zones submits nothing and returns ERBLE_OK.
DUDI_ERR dudi_submit_query(DUDI ctx, DUDI_QUERY_NODE node, dns_query_fn* cbck) {
  if (ctx == nullptr || node == nullptr) return ERBLE_BADPAR;
  const unsigned char* key = dudi_node_key(ctx, node);
  DUDI_TYPE type;
  std::memcpy(&type, key, DUDI_KEY_HEAD);
  const dudi_zones* zl = dudi_zonesmap_list(&ctx->zonesmap, type);
  const int32_t count = zl != nullptr ? zl->count : 0;
  int32_t i = 0;
  for (dudi_cb_arg* arg = node->cb_args; arg != nullptr && i < count; arg = arg->next, ++i) {
    DUDI_CHECK(arg->node == node);
    // An argument with a handle has been asked already; skipping it lets a repeated call after a
    // failure submit just the missing ones.
    if (arg->qh != nullptr) continue;
    arg->n_zone = i;
    const int32_t zn = zl->zone_numbs[i];
    const char* zone = zn != 0 ? dudi_zonesmap_zone(ctx, zn) : nullptr;
    if (zn != 0 && zone == nullptr) return ERBLE_NOZONES;
    DUDI_ERR err = ERBLE_OK;
    dns_qhdl* qh = dudi_submit_key(ctx, key, node->hashitem->nLen, zone, node->flags, cbck, arg, &err);
    // Questions submitted before the failure stay pending and counted in qh_count;
    // dudi_cancel_query can withdraw them.
    if (qh == nullptr) return err != ERBLE_OK ? err : ERBLE_DNS;
    arg->qh = qh;
    gettimeofday(&arg->start_time, nullptr);
    ++node->qh_count;
  }
  return ERBLE_OK;
}

DUDI_ERR dudi_cancel_query(DUDI ctx, DUDI_QUERY_NODE node) {
  if (ctx == nullptr || node == nullptr) return ERBLE_BADPAR;
  DUDI_CHECK(node->ctx == ctx);
  const unsigned char* key = dudi_node_key(ctx, node);
  DUDI_TYPE type;
  std::memcpy(&type, key, DUDI_KEY_HEAD);
  const dudi_zones* zl = dudi_zonesmap_list(&ctx->zonesmap, type);
  const int32_t count = zl != nullptr ? zl->count : 0;
  int32_t i = 0;
  // Arguments pair with zones as in dudi_submit_query, and the walk ends early once qh_count shows
  // that no question is left.
  for (dudi_cb_arg* arg = node->cb_args; arg != nullptr && i < count && node->qh_count > 0;
       arg = arg->next, ++i) {
    DUDI_CHECK(arg->node == node);
    if (arg->qh == nullptr) continue;
    dns_qhdl* qh = arg->qh;
    // The handle leaves the argument and the count before dns_cancel runs, so the node holds no
    // cancelled handle and a second call finds nothing to cancel.
    arg->qh = nullptr;
    --node->qh_count;
    dns_cancel(ctx->udns_ctx, qh);
  }
  return ERBLE_OK;
}

}  // extern "C"
