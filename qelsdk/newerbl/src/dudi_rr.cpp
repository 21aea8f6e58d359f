// Answer records: single-block record sets (the resolver's parsed results)
// copied, grown, written to and read from the record file layout.
//
// Every copy, write and read goes through one neutral form: the record's
// values (numbers, and views of its strings) read with bounds checks
// against the source's own used bytes, then laid out afresh in this build's
// structures. So a copy never follows a pointer out of its source, a file
// written by a build with other structure sizes reads back into this
// build's layout, and neither allocates beyond the record itself.
//
// Record file layout (4-byte integers in the machine's byte order):
//   head      written (u32), nrr (i32), ttl (i32)
//   elements  A: 4 address bytes; AAAA: 16; NS/CNAME/PTR: n (u32), n bytes;
//             MX: priority (i32), n, n bytes; SRV: priority, weight, port
//             (i32 each), n, n bytes; TXT: len (i32), len bytes
//   tail      n, n bytes (canonical name), n, n bytes (question name)
// where n is the string length plus its zero byte, 0 for a missing string.
// A raw-packet record is written (u32, the packet length + 15), then the
// packet bytes.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "dudi_internal.h"

namespace {

// The common shape of every parsed record set but the raw packet.
typedef struct {
  DNS_RR_HEAD(g_);
  void* g_arr;
} GenRR;

static_assert(offsetof(GenRR, g_arr) == offsetof(dns_rr_a4, dnsa4_addr), "record head");
static_assert(offsetof(GenRR, g_arr) == offsetof(dns_rr_a6, dnsa6_addr), "record head");
static_assert(offsetof(GenRR, g_arr) == offsetof(dns_rr_ns, dnsns_ns), "record head");
static_assert(offsetof(GenRR, g_arr) == offsetof(dns_rr_cname, dnscname_cnames), "record head");
static_assert(offsetof(GenRR, g_arr) == offsetof(dns_rr_ptr, dnsptr_ptr), "record head");
static_assert(offsetof(GenRR, g_arr) == offsetof(dns_rr_mx, dnsmx_mx), "record head");
static_assert(offsetof(GenRR, g_arr) == offsetof(dns_rr_txt, dnstxt_txt), "record head");
static_assert(offsetof(GenRR, g_arr) == offsetof(dns_rr_srv, dnssrv_srv), "record head");
static_assert(sizeof(GenRR) == sizeof(dns_rr_a4) && sizeof(GenRR) == sizeof(dns_rr_txt), "record head");

// The packet length in the file's size word exceeds it by this much.
constexpr uint32_t kPktFileExtra = 15;
// Cap on strings and counts read from a file: nothing longer fits a record.
constexpr uint32_t kMaxField = DUDI_RR_MAX;
// Every element takes at least 4 bytes of a record of at most DUDI_RR_MAX
// bytes.
constexpr size_t kMaxElems = DUDI_RR_MAX / 4;

enum class Kind { kNone, kA4, kA6, kName, kMx, kSrv, kTxt, kEtxt, kPkt };

Kind KindOf(DUDI_TYPE type) {
  switch (type) {
    case ERBLT_DNS_A: case ERBLT_BL_IP: case ERBLT_BL_DOM: return Kind::kA4;
    case ERBLT_DNS_AAAA: case ERBLT_BL_A6: return Kind::kA6;
    case ERBLT_DNS_NS: case ERBLT_BL_NS: case ERBLT_DNS_CNAME: case ERBLT_BL_CNAME:
    case ERBLT_DNS_PTR: return Kind::kName;
    case ERBLT_DNS_MX: case ERBLT_BL_MX: return Kind::kMx;
    case ERBLT_DNS_SRV: case ERBLT_BL_SRV: return Kind::kSrv;
    case ERBLT_DNS_TXT: case ERBLT_BL_IP_TXT: case ERBLT_BL_DOM_TXT: return Kind::kTxt;
    case ERBLT_DNS_ETXT: return Kind::kEtxt;
    case ERBLT_PKT: return Kind::kPkt;
    default: return Kind::kNone;
  }
}

size_t ElemSize(Kind k) {
  switch (k) {
    case Kind::kA4: return sizeof(struct in_addr);
    case Kind::kA6: return sizeof(struct in6_addr);
    case Kind::kName: return sizeof(char*);
    case Kind::kMx: return sizeof(dns_mx);
    case Kind::kSrv: return sizeof(dns_srv);
    case Kind::kTxt: case Kind::kEtxt: return sizeof(dns_txt);
    default: return 0;
  }
}

// Messages of a failed element write and read.
const char* KindName(DUDI_TYPE type) {
  switch (type) {
    case ERBLT_DNS_A: case ERBLT_BL_IP: case ERBLT_BL_DOM: return "A";
    case ERBLT_DNS_AAAA: case ERBLT_BL_A6: return "A6";
    case ERBLT_DNS_NS: case ERBLT_BL_NS: return "NS";
    case ERBLT_DNS_CNAME: case ERBLT_BL_CNAME: return "CNAME";
    case ERBLT_DNS_PTR: return "PTR";
    case ERBLT_DNS_MX: case ERBLT_BL_MX: return "MX";
    case ERBLT_DNS_SRV: case ERBLT_BL_SRV: return "SRV";
    case ERBLT_PKT: return "PKT";
    default: return "TXT";
  }
}

// A string or text that may be missing: a view of its bytes, without a
// terminating zero byte.
struct Str {
  bool present;
  const char* p;
  size_t n;
  bool operator==(const Str& o) const { return present == o.present && n == o.n && (n == 0 || std::memcmp(p, o.p, n) == 0); }
};

// Trivial, so that a Values' element array costs nothing until used; each
// element is cleared when it is taken into use.
struct Elem {
  unsigned char addr[16];
  int32_t a, b, c;  // priority, weight, port
  Str s;
};

// A record's values, independent of any layout. The views point into the
// source record, or into the reader's arena.
struct Values {
  int32_t ttl = 0;
  size_t n_elems = 0;
  Elem elems[kMaxElems];
  Str cname{}, qname{};
  bool shared = false;  // the question name is the canonical name's string
  Str pkt{};            // raw-packet records
};

// Storage of the bytes a reader takes from a file; what a record cannot
// hold does not fit.
struct Arena {
  char buf[2 * DUDI_RR_MAX];
  size_t used = 0;
};

// Reads a zero-terminated string at p that must end before `end`.
bool TakeString(const char* p, const char* base, const char* end, Str* out) {
  if (p == nullptr) {
    out->present = false;
    return true;
  }
  if (p < base || p >= end) return false;
  const void* nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
  if (nul == nullptr) return false;
  out->present = true;
  out->p = p;
  out->n = static_cast<size_t>(static_cast<const char*>(nul) - p);
  return true;
}

// The values of *rr, every read bounded by the record's used bytes.
DUDI_ERR Extract(Kind k, const void* rr, Values* v) {
  const auto* base = static_cast<const char*>(rr);
  uint32_t size, written;
  std::memcpy(&size, base, 4);
  std::memcpy(&written, base + 4, 4);
  if (written > size) return ERBLE_BADPAR;
  const char* end = base + written;
  if (k == Kind::kPkt) {
    const auto* p = static_cast<const dns_rr_pkt*>(rr);
    if (written < sizeof(dns_rr_pkt) || p->dnspkt_psize > written - sizeof(dns_rr_pkt)) return ERBLE_BADPAR;
    v->pkt.present = true;
    v->pkt.p = reinterpret_cast<const char*>(DNS_RR_PKT_DATA(p));
    v->pkt.n = p->dnspkt_psize;
    return ERBLE_OK;
  }
  const auto* g = static_cast<const GenRR*>(rr);
  if (written < sizeof(GenRR) || g->g_nrr < 0) return ERBLE_BADPAR;
  const size_t es = ElemSize(k);
  const auto* arr = static_cast<const char*>(g->g_arr);
  const size_t n = static_cast<size_t>(g->g_nrr);
  if (n > 0 && (arr < base || arr > end || n > static_cast<size_t>(end - arr) / es)) return ERBLE_BADPAR;
  // More elements than any record holds: too large to copy.
  if (n > kMaxElems) return ERBLE_NOMEM;
  v->ttl = g->g_ttl;
  v->n_elems = n;
  for (size_t i = 0; i < n; ++i) {
    Elem& e = v->elems[i];
    e = Elem{};
    const char* ep = arr + i * es;
    switch (k) {
      case Kind::kA4: std::memcpy(e.addr, ep, 4); break;
      case Kind::kA6: std::memcpy(e.addr, ep, 16); break;
      case Kind::kName: {
        const char* s;
        std::memcpy(&s, ep, sizeof s);
        if (!TakeString(s, base, end, &e.s)) return ERBLE_BADPAR;
        break;
      }
      case Kind::kMx: {
        dns_mx mx;
        std::memcpy(&mx, ep, sizeof mx);
        e.a = mx.priority;
        if (!TakeString(mx.name, base, end, &e.s)) return ERBLE_BADPAR;
        break;
      }
      case Kind::kSrv: {
        dns_srv srv;
        std::memcpy(&srv, ep, sizeof srv);
        e.a = srv.priority;
        e.b = srv.weight;
        e.c = srv.port;
        if (!TakeString(srv.name, base, end, &e.s)) return ERBLE_BADPAR;
        break;
      }
      case Kind::kTxt:
      case Kind::kEtxt: {
        dns_txt t;
        std::memcpy(&t, ep, sizeof t);
        if (t.len < 0) return ERBLE_BADPAR;
        const auto* tp = reinterpret_cast<const char*>(t.txt);
        if (tp == nullptr) {
          if (t.len > 0) return ERBLE_BADPAR;
          break;
        }
        if (tp < base || tp > end || static_cast<size_t>(t.len) > static_cast<size_t>(end - tp))
          return ERBLE_BADPAR;
        e.s.present = true;
        e.s.p = tp;
        e.s.n = static_cast<size_t>(t.len);
        break;
      }
      default: return ERBLE_FAIL;
    }
  }
  if (!TakeString(g->g_cname, base, end, &v->cname)) return ERBLE_BADPAR;
  if (g->g_qname != nullptr && g->g_qname == g->g_cname) {
    v->shared = true;
    v->qname = v->cname;
  } else if (!TakeString(g->g_qname, base, end, &v->qname)) {
    return ERBLE_BADPAR;
  }
  return ERBLE_OK;
}

// Bytes of the values laid out in this build's structures.
size_t Needed(Kind k, const Values& v) {
  if (k == Kind::kPkt) return sizeof(dns_rr_pkt) + v.pkt.n;
  size_t n = sizeof(GenRR) + v.n_elems * ElemSize(k);
  for (size_t i = 0; i < v.n_elems; ++i)
    if (v.elems[i].s.present) n += v.elems[i].s.n + (k == Kind::kEtxt ? 0 : 1);
  if (v.cname.present) n += v.cname.n + 1;
  if (v.qname.present && !v.shared) n += v.qname.n + 1;
  return n;
}

// Lays the values out in rr (REQUIRES: its size is at least Needed). Sets
// written; keeps size.
void Build(Kind k, const Values& v, void* rr) {
  auto* base = static_cast<char*>(rr);
  uint32_t size;
  std::memcpy(&size, base, 4);
  const uint32_t written = static_cast<uint32_t>(Needed(k, v));
  if (k == Kind::kPkt) {
    auto* p = static_cast<dns_rr_pkt*>(rr);
    p->dnspkt_written = written;
    p->dnspkt_psize = static_cast<unsigned>(v.pkt.n);
    if (v.pkt.n > 0) std::memmove(p + 1, v.pkt.p, v.pkt.n);
    return;
  }
  auto* g = static_cast<GenRR*>(rr);
  const size_t es = ElemSize(k);
  char* arr = base + sizeof(GenRR);
  char* s = arr + v.n_elems * es;
  auto put = [&s](const Str& str, bool zero) -> char* {
    if (!str.present) return nullptr;
    char* at = s;
    if (str.n > 0) std::memcpy(s, str.p, str.n);
    s += str.n;
    if (zero) *s++ = '\0';
    return at;
  };
  for (size_t i = 0; i < v.n_elems; ++i) {
    const Elem& e = v.elems[i];
    char* ep = arr + i * es;
    switch (k) {
      case Kind::kA4: std::memcpy(ep, e.addr, 4); break;
      case Kind::kA6: std::memcpy(ep, e.addr, 16); break;
      case Kind::kName: {
        char* p = put(e.s, true);
        std::memcpy(ep, &p, sizeof p);
        break;
      }
      case Kind::kMx: {
        dns_mx mx;
        mx.priority = e.a;
        mx.name = put(e.s, true);
        std::memcpy(ep, &mx, sizeof mx);
        break;
      }
      case Kind::kSrv: {
        dns_srv srv;
        srv.priority = e.a;
        srv.weight = e.b;
        srv.port = e.c;
        srv.name = put(e.s, true);
        std::memcpy(ep, &srv, sizeof srv);
        break;
      }
      default: {
        dns_txt t;
        t.len = static_cast<int>(e.s.n);
        t.txt = reinterpret_cast<unsigned char*>(put(e.s, k == Kind::kTxt));
        std::memcpy(ep, &t, sizeof t);
        break;
      }
    }
  }
  g->g_arr = v.n_elems == 0 ? nullptr : arr;
  g->g_cname = put(v.cname, true);
  g->g_qname = v.shared ? g->g_cname : put(v.qname, true);
  g->g_ttl = v.ttl;
  g->g_nrr = static_cast<int>(v.n_elems);
  g->g_written = written;
  DUDI_CHECK(static_cast<size_t>(s - base) == written && written <= size);
}

// Fixed-width field writers and readers of the file layout.
bool PutU32(FILE* f, uint32_t x) { return std::fwrite(&x, 4, 1, f) == 1; }
bool PutI32(FILE* f, int32_t x) { return std::fwrite(&x, 4, 1, f) == 1; }
bool PutBytes(FILE* f, const Str& s) { return s.n == 0 || std::fwrite(s.p, 1, s.n, f) == s.n; }
bool GetU32(FILE* f, uint32_t* x) { return std::fread(x, 4, 1, f) == 1; }
bool GetI32(FILE* f, int32_t* x) { return std::fread(x, 4, 1, f) == 1; }
// Reads n bytes into the arena. False when the file ends first or n is
// more than any record holds; *full when the arena has no room left.
bool GetBytes(FILE* f, size_t n, Arena* a, Str* s, bool* full) {
  if (n > kMaxField) return false;
  if (n > sizeof a->buf - a->used) {
    *full = true;
    return false;
  }
  char* at = a->buf + a->used;
  if (n > 0 && std::fread(at, 1, n, f) != n) return false;
  a->used += n;
  s->p = at;
  s->n = n;
  return true;
}

// A string as its length with the zero byte (0: missing), then its bytes.
bool PutStr(FILE* f, const Str& s) {
  if (!s.present) return PutU32(f, 0);
  return PutU32(f, static_cast<uint32_t>(s.n + 1)) && PutBytes(f, s) && std::fputc('\0', f) != EOF;
}
bool GetStr(FILE* f, Arena* a, Str* s, bool* full) {
  uint32_t n;
  if (!GetU32(f, &n)) return false;
  if (n == 0) {
    s->present = false;
    return true;
  }
  if (!GetBytes(f, n, a, s, full) || s->p[n - 1] != '\0') return false;
  s->n = std::strlen(s->p);
  s->present = true;
  return true;
}

bool WriteElem(FILE* f, Kind k, const Elem& e) {
  switch (k) {
    case Kind::kA4: return std::fwrite(e.addr, 4, 1, f) == 1;
    case Kind::kA6: return std::fwrite(e.addr, 16, 1, f) == 1;
    case Kind::kName: return PutStr(f, e.s);
    case Kind::kMx: return PutI32(f, e.a) && PutStr(f, e.s);
    case Kind::kSrv: return PutI32(f, e.a) && PutI32(f, e.b) && PutI32(f, e.c) && PutStr(f, e.s);
    default: return PutI32(f, static_cast<int32_t>(e.s.n)) && PutBytes(f, e.s);
  }
}

bool ReadElem(FILE* f, Kind k, Elem* e, Arena* a, bool* full) {
  switch (k) {
    case Kind::kA4: return std::fread(e->addr, 4, 1, f) == 1;
    case Kind::kA6: return std::fread(e->addr, 16, 1, f) == 1;
    case Kind::kName: return GetStr(f, a, &e->s, full);
    case Kind::kMx: return GetI32(f, &e->a) && GetStr(f, a, &e->s, full);
    case Kind::kSrv: return GetI32(f, &e->a) && GetI32(f, &e->b) && GetI32(f, &e->c) && GetStr(f, a, &e->s, full);
    default: {
      int32_t len;
      if (!GetI32(f, &len) || len < 0 || !GetBytes(f, static_cast<size_t>(len), a, &e->s, full)) return false;
      e->s.present = len > 0;
      return true;
    }
  }
}

DUDI_ERR CopyInto(Kind k, const void* src, void** dst) {
  Values v;
  DUDI_ERR rc = Extract(k, src, &v);
  if (rc != ERBLE_OK) return rc;
  uint32_t src_written, dst_size;
  std::memcpy(&src_written, static_cast<const char*>(src) + 4, 4);
  std::memcpy(&dst_size, *dst, 4);
  const size_t need = Needed(k, v);
  if (dst_size < src_written || dst_size < need) {
    DUDI_INFO("Not enough memory to copy RR (necessary: %d, avail: %d)",
              static_cast<int>(need > src_written ? need : src_written), static_cast<int>(dst_size));
    return ERBLE_NOMEM;
  }
  Build(k, v, *dst);
  return ERBLE_OK;
}

}  // namespace

extern "C" {

DUDI_ERR dudi_rr_alloc(DUDI_RR* rr, uint32_t size) {
  if (rr == nullptr || size < 8) return ERBLE_BADPAR;
  if (size > DUDI_RR_MAX) {
    DUDI_WARN("Attempt to allocate too many memory for RR (requested: %d, limit: %d)", static_cast<int>(size),
              DUDI_RR_MAX);
    return ERBLE_NOMEM;
  }
  void* p = dns_calloc(1, size);
  if (p == nullptr) {
    DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes for RR", static_cast<int>(size));
    return ERBLE_NOMEM;
  }
  std::memcpy(p, &size, 4);
  *rr = p;
  return ERBLE_OK;
}

DUDI_ERR dudi_rr_realloc(DUDI_RR* rr, uint32_t size) {
  if (rr == nullptr) return ERBLE_BADPAR;
  if (*rr == nullptr) return dudi_rr_alloc(rr, size);
  uint32_t have;
  std::memcpy(&have, *rr, 4);
  if (have >= size) return ERBLE_OK;
  if (size > DUDI_RR_MAX) {
    DUDI_WARN("Attempt to allocate too many memory for RR (requested: %d, limit: %d)", static_cast<int>(size),
              DUDI_RR_MAX);
    return ERBLE_NOMEM;
  }
  void* p = dns_realloc(*rr, size);
  if (p == nullptr) {
    DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes for RR", static_cast<int>(size));
    return ERBLE_NOMEM;
  }
  std::memset(static_cast<char*>(p) + have, 0, size - have);
  std::memcpy(p, &size, 4);
  *rr = p;
  return ERBLE_OK;
}

DUDI_ERR dudi_rr_free(DUDI_RR* rr) {
  if (rr == nullptr) return ERBLE_BADPAR;
  dns_free(*rr);
  *rr = nullptr;
  return ERBLE_OK;
}

uint32_t dudi_rr_get_size(DUDI_RR* rr) {
  if (rr == nullptr || *rr == nullptr) return 0;
  uint32_t written;
  std::memcpy(&written, static_cast<const char*>(*rr) + 4, 4);
  return written;
}

DUDI_ERR dudi_rr_cpy(DUDI_TYPE type, DUDI_RR* src_rr, DUDI_RR* dst_rr) {
  if (src_rr == nullptr || *src_rr == nullptr || dst_rr == nullptr || *dst_rr == nullptr) return ERBLE_BADPAR;
  const Kind k = KindOf(type);
  if (k == Kind::kNone) return ERBLE_FAIL;
  if (*src_rr == *dst_rr) return ERBLE_OK;
  return CopyInto(k, *src_rr, dst_rr);
}

DUDI_ERR dudi_rr_dup(DUDI_TYPE type, DUDI_RR* src_rr, DUDI_RR* dst_rr) {
  if (src_rr == nullptr || *src_rr == nullptr || dst_rr == nullptr) return ERBLE_BADPAR;
  const Kind k = KindOf(type);
  if (k == Kind::kNone) return ERBLE_FAIL;
  if (*src_rr == *dst_rr) return ERBLE_OK;
  Values v;
  const DUDI_ERR rc = Extract(k, *src_rr, &v);
  if (rc != ERBLE_OK) return rc;
  uint32_t src_size, src_written;
  std::memcpy(&src_size, *src_rr, 4);
  std::memcpy(&src_written, static_cast<const char*>(*src_rr) + 4, 4);
  const size_t need = Needed(k, v) > src_written ? Needed(k, v) : src_written;
  if (need > DUDI_RR_MAX) return dudi_rr_realloc(dst_rr, static_cast<uint32_t>(DUDI_RR_MAX + 1));
  uint32_t dst_size = 0;
  if (*dst_rr != nullptr) std::memcpy(&dst_size, *dst_rr, 4);
  if (*dst_rr == nullptr || dst_size == 0) {
    dudi_rr_free(dst_rr);
    const uint32_t want = src_size > need && src_size <= DUDI_RR_MAX ? src_size : static_cast<uint32_t>(need);
    const DUDI_ERR a = dudi_rr_alloc(dst_rr, want);
    if (a != ERBLE_OK) return a;
  } else if (dst_size < need) {
    const DUDI_ERR a = dudi_rr_realloc(dst_rr, static_cast<uint32_t>(need));
    if (a != ERBLE_OK) return a;
  }
  Build(k, v, *dst_rr);
  return ERBLE_OK;
}

DUDI_ERR dudi_rr_write(DUDI_TYPE type, DUDI_RR* rr, FILE* f) {
  if (rr == nullptr || *rr == nullptr || f == nullptr) return ERBLE_BADPAR;
  const Kind k = KindOf(type);
  if (k == Kind::kNone) return ERBLE_FAIL;
  Values v;
  const DUDI_ERR rc = Extract(k, *rr, &v);
  if (rc != ERBLE_OK) return rc;
  if (k == Kind::kPkt) {
    if (!PutU32(f, static_cast<uint32_t>(v.pkt.n) + kPktFileExtra) || !PutBytes(f, v.pkt)) {
      DUDI_ERROR(ERBLE_FILE, "Unable to write PKT RR data to the file");
      return ERBLE_FILE;
    }
    return ERBLE_OK;
  }
  if (!PutU32(f, dudi_rr_get_size(rr)) || !PutI32(f, static_cast<int32_t>(v.n_elems)) || !PutI32(f, v.ttl)) {
    DUDI_ERROR(ERBLE_FILE, "Unable to write common RR data to the file");
    return ERBLE_FILE;
  }
  for (size_t i = 0; i < v.n_elems; ++i) {
    if (!WriteElem(f, k, v.elems[i])) {
      DUDI_ERROR(ERBLE_FILE, "Unable to write %s RR data to the file", KindName(type));
      return ERBLE_FILE;
    }
  }
  if (!PutStr(f, v.cname) || !PutStr(f, v.qname)) {
    DUDI_ERROR(ERBLE_FILE, "Unable to write common RR data to the file");
    return ERBLE_FILE;
  }
  return ERBLE_OK;
}

DUDI_ERR dudi_rr_read(DUDI_TYPE type, DUDI_RR* rr, FILE* f) {
  if (rr == nullptr || f == nullptr) return ERBLE_BADPAR;
  const Kind k = KindOf(type);
  if (k == Kind::kNone) return ERBLE_FAIL;
  Values v;
  Arena arena;  // its bytes are written before they are read
  bool full = false;
  uint32_t written;
  if (!GetU32(f, &written)) {
    DUDI_ERROR(ERBLE_FILE, "Unable to read %s data from file", k == Kind::kPkt ? "PKT RR" : "common RR");
    return ERBLE_FILE;
  }
  if (written > DUDI_RR_MAX) {
    DUDI_WARN("Attempt to allocate too many memory for RR (requested: %d, limit: %d)", static_cast<int>(written),
              DUDI_RR_MAX);
    return ERBLE_NOMEM;
  }
  if (k == Kind::kPkt) {
    if (written < kPktFileExtra || !GetBytes(f, written - kPktFileExtra, &arena, &v.pkt, &full)) {
      DUDI_ERROR(ERBLE_FILE, "Unable to read PKT RR data from file");
      return ERBLE_FILE;
    }
    v.pkt.present = true;
  } else {
    int32_t nrr;
    if (!GetI32(f, &nrr) || !GetI32(f, &v.ttl)) {
      DUDI_ERROR(ERBLE_FILE, "Unable to read common RR data from file");
      return ERBLE_FILE;
    }
    // A larger count cannot be a record.
    if (nrr < 0 || static_cast<uint32_t>(nrr) > kMaxElems) {
      DUDI_ERROR(ERBLE_FILE, "Unable to read %s RR data from file", KindName(type));
      return ERBLE_FILE;
    }
    v.n_elems = static_cast<size_t>(nrr);
    for (size_t i = 0; i < v.n_elems; ++i) {
      v.elems[i] = Elem{};
      if (!ReadElem(f, k, &v.elems[i], &arena, &full)) {
        if (full) return dudi_rr_realloc(rr, static_cast<uint32_t>(DUDI_RR_MAX + 1));
        DUDI_ERROR(ERBLE_FILE, "Unable to read %s RR data from file", KindName(type));
        return ERBLE_FILE;
      }
    }
    if (!GetStr(f, &arena, &v.cname, &full) || !GetStr(f, &arena, &v.qname, &full)) {
      if (full) return dudi_rr_realloc(rr, static_cast<uint32_t>(DUDI_RR_MAX + 1));
      DUDI_ERROR(ERBLE_FILE, "Unable to read common RR data from file");
      return ERBLE_FILE;
    }
    // Equal names share one string, as in the records the parsers make.
    v.shared = v.cname.present && v.qname.present && v.cname == v.qname;
  }
  const size_t need = Needed(k, v);
  if (need > DUDI_RR_MAX) return dudi_rr_realloc(rr, static_cast<uint32_t>(DUDI_RR_MAX + 1));
  const DUDI_ERR a = dudi_rr_realloc(rr, static_cast<uint32_t>(need));
  if (a != ERBLE_OK) return a;
  Build(k, v, *rr);
  return ERBLE_OK;
}

}  // extern "C"
