// Typed answer parsers and the query wrappers that use them. Every parser
// walks the matching answer records twice: the first pass checks each
// record's data and adds up the room its entry needs, so that the block can
// be sized exactly; the second fills the entries in record order. Record
// data is read only inside its own bounds.
#include "dns_rr.h"

#include <cstddef>
#include <cstring>

#include "dns_ctx_internal.h"
#include "qelsdk_coding.h"

namespace {

// The shape every result shares: the header, then the entry array pointer.
struct Block {
  // parse_typed fills every typed result through this generic view. The prefix names the header
  // fields b_cname, b_qname, b_size, b_written, b_ttl and b_nrr, which a caller then reads through
  // its own result type.
  DNS_RR_HEAD(b_);
  // Stands where each typed result has its entry pointer; the element type is known only to fill
  // and to the caller.
  void* b_arr;
};
// Writing through Block relies on the typed results having this same layout. The check compares
// sizes only, so field order must be kept in step by hand.
static_assert(sizeof(Block) == sizeof(dns_rr_a4) && sizeof(Block) == sizeof(dns_rr_mx),
              "results share one header layout");

// The strictest ordinary alignment, so that one rounding rule suits addresses, pointers and
// structs alike as array entries.
constexpr size_t kAlign = alignof(std::max_align_t);
// Rounds n up to a multiple of kAlign: with kAlign 16, 40 becomes 55 / 16 * 16 = 48, and 48 stays
// 48.
size_t aligned(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// The caller's buffer when one was passed (at least `size` bytes, else
// DNS_E_NOBUFS), otherwise the context's result buffer.
int block_for(dns_ctx* ctx, void** result, int bufsize, size_t size, void** mem) {
  // Parsers return the size as an int, with negative values meaning errors, so a larger block
  // could not be reported.
  if (size > 0x7FFFFFFF) return DNS_E_PROTOCOL;
  // *result is both input and output. Parsers test it again after this call to tell whose memory
  // they hold, so it must stay unchanged until the block is complete.
  if (*result != nullptr) {
    // The sign is tested before the cast, because -1 as a size_t would be a huge value and pass
    // the comparison.
    if (bufsize < 0 || static_cast<size_t>(bufsize) < size) return DNS_E_NOBUFS;
    *mem = *result;
    return 0;
  }
  // A context is needed only to supply memory; with a caller's buffer a null one gets past this
  // point.
  if (ctx == nullptr) return DNS_E_INVAL;
  *mem = dns_get_resbuf(ctx, static_cast<unsigned>(size));
  return *mem == nullptr ? DNS_E_NOMEM : 0;
}

// Reads exactly one name filling the data from d to e; its text size or -3.
int name_room(const dnsc_t* pkt, const dnsc_t* d, const dnsc_t* e, const dnsc_t* end, dnsc_t* dn) {
  // The name may be compressed and continue elsewhere in the packet, so the limit passed is the
  // packet's end. The comparison with e then makes the part stored in the record fill its data
  // with no bytes left over.
  if (dns_getdn(pkt, &d, end, dn, DNS_MAXDN) <= 0 || d != e) return DNS_E_PROTOCOL;
  // The first pass reserves this many bytes and put_name later advances by what dns_dntop reports,
  // so the two must agree for the texts to fit the block.
  const unsigned n = dns_dntop_size(dn);
  return n == 0 ? DNS_E_PROTOCOL : static_cast<int>(n);
}

// Writes the text of dn at *text (exactly `room` bytes known to fit).
char* put_name(const dnsc_t* dn, char** text, unsigned room) {
  // Kept because *text moves on to the next free byte, while the entry needs the start of this
  // name.
  char* at = *text;
  const int n = dns_dntop(dn, at, room);
  // *text does not move on failure; callers turn the null into an error.
  if (n <= 0) return nullptr;
  *text += n;
  return at;
}

// Names the layout of the record data, not the record type: kName serves PTR, NS and CNAME, while
// kTxt and kEtxt are two readings of TXT.
enum class Kind { kA4, kA6, kName, kMx, kTxt, kSrv, kEtxt, kNaptr };

// The three character-strings of NAPTR data after order and preference:
// their starts and lengths, and the position of the replacement name; false
// when one runs past the data.
struct NaptrStrings {
  // These point into the packet and have no terminating zero, so they are usable only together
  // with len and while the packet lives.
  const dnsc_t* s[3];
  // Each comes from a single length byte, so it lies between 0 and 255.
  unsigned len[3];
  // The first byte after the third string. Whether a name really fills the rest of the data is
  // left to name_room.
  const dnsc_t* name;
};
// Walks length-prefixed strings. After the four leading bytes, 01 's' 03 'S' 'I' 'P' 00 gives
// lengths 1, 3 and 0, and name ends up just behind the 00.
bool naptr_strings(const dnsc_t* d, const dnsc_t* e, NaptrStrings* out) {
  // Order and preference take two bytes each; checking first keeps the skip inside the data.
  if (e - d < 4) return false;
  d += 4;
  for (int i = 0; i < 3; ++i) {
    // The length byte itself must lie inside the data before it is read.
    if (d >= e) return false;
    const unsigned len = *d++;
    // A string may end exactly at e. That leaves no bytes for the replacement name, which
    // name_room then refuses.
    if (len > static_cast<size_t>(e - d)) return false;
    out->s[i] = d;
    out->len[i] = len;
    d += len;
  }
  out->name = d;
  return true;
}

// One Spec is all that parse_typed needs to serve a record type: how to read the data, which type
// to filter for and how far apart the entries lie.
struct Spec {
  Kind kind;
  int type;
  size_t entry;  // size of one array entry
};

// The room an entry's texts need, or -3.
int room_of(const Spec& k, const dnsc_t* pkt, const dnsc_t* end, const dns_rr& rr) {
  const dnsc_t* d = rr.dnsrr_dptr;
  const dnsc_t* e = rr.dnsrr_dend;
  // Scratch space: this pass wants only the size of the name, and fill decodes it again.
  dnsc_t dn[DNS_MAXDN];
  switch (k.kind) {
    // Addresses live wholly in the array entry, so a good record needs no text room. Zero
    // therefore means success here, and only a negative value is an error.
    case Kind::kA4: return rr.dnsrr_dsz == 4 ? 0 : DNS_E_PROTOCOL;
    case Kind::kA6: return rr.dnsrr_dsz == 16 ? 0 : DNS_E_PROTOCOL;
    case Kind::kName: return name_room(pkt, d, e, end, dn);
    // The two-byte preference comes before the name, and the length test must come first so that d
    // + 2 does not pass e.
    case Kind::kMx: return rr.dnsrr_dsz < 2 ? DNS_E_PROTOCOL : name_room(pkt, d + 2, e, end, dn);
    // Priority, weight and port take six bytes ahead of the target name.
    case Kind::kSrv: return rr.dnsrr_dsz < 6 ? DNS_E_PROTOCOL : name_room(pkt, d + 6, e, end, dn);
    case Kind::kTxt: {
      // Starts at 1 for the closing zero. The strings are joined and their length bytes dropped:
      // 03 'a' 'b' 'c' 02 'd' 'e' needs 1 + 3 + 2 = 6 bytes, and empty data needs 1.
      int room = 1;
      while (d < e) {
        const unsigned len = *d++;
        if (len > static_cast<size_t>(e - d)) return DNS_E_PROTOCOL;
        d += len;
        room += static_cast<int>(len);
      }
      return room;
    }
    // The data is kept raw, length bytes included and without a closing zero, so the seven-byte
    // record in the kTxt example needs exactly 7.
    case Kind::kEtxt: return static_cast<int>(rr.dnsrr_dsz);
    case Kind::kNaptr: {
      NaptrStrings ns;
      if (!naptr_strings(d, e, &ns)) return DNS_E_PROTOCOL;
      const int n = name_room(pkt, ns.name, e, end, dn);
      if (n < 0) return n;
      // The 3 pays for one zero byte after each string; the name's own text size is already in n.
      // Lengths 1, 3 and 0 give n + 7.
      return n + static_cast<int>(ns.len[0] + ns.len[1] + ns.len[2]) + 3;
    }
  }
  // Reached only for a kind that no case above handles.
  return DNS_E_PROTOCOL;
}

// Fills entry i from rr, writing texts at *text; false on a record that no
// longer reads as in the first pass.
bool fill(const Spec& k, const dnsc_t* pkt, const dnsc_t* end, const dns_rr& rr, void* arr, int i, char** text,
          unsigned room) {
  // Fixed-size reads at d rest on the length checks room_of made for this same record in the first
  // pass.
  const dnsc_t* d = rr.dnsrr_dptr;
  dnsc_t dn[DNS_MAXDN];
  switch (k.kind) {
    case Kind::kA4:
      // Copied bytewise because record data can start at any offset in the packet. The address
      // stays in network byte order.
      std::memcpy(static_cast<struct in_addr*>(arr) + i, d, 4);
      return true;
    case Kind::kA6:
      std::memcpy(static_cast<struct in6_addr*>(arr) + i, d, 16);
      return true;
    case Kind::kName: {
      // Called here for its side effect of decoding the name into dn, since nothing decoded is
      // kept from the first pass.
      if (name_room(pkt, d, rr.dnsrr_dend, end, dn) < 0) return false;
      char* n = put_name(dn, text, room);
      // The array holds pointers into the text area of the same block, so a byte copy of the block
      // elsewhere would still point into the original.
      static_cast<char**>(arr)[i] = n;
      return n != nullptr;
    }
    case Kind::kMx: {
      if (name_room(pkt, d + 2, rr.dnsrr_dend, end, dn) < 0) return false;
      dns_mx* mx = static_cast<dns_mx*>(arr) + i;
      // Numbers are big-endian in the packet and stored in host order.
      mx->priority = qelsdk_get_u16be(d);
      // room is all the text space left in the block, not this entry's share, so it guards the
      // block's end rather than the border between entries.
      mx->name = put_name(dn, text, room);
      return mx->name != nullptr;
    }
    case Kind::kSrv: {
      if (name_room(pkt, d + 6, rr.dnsrr_dend, end, dn) < 0) return false;
      dns_srv* srv = static_cast<dns_srv*>(arr) + i;
      // The three numbers lie at offsets 0, 2 and 4, and the target name decoded above starts at
      // 6.
      srv->priority = qelsdk_get_u16be(d);
      srv->weight = qelsdk_get_u16be(d + 2);
      srv->port = qelsdk_get_u16be(d + 4);
      srv->name = put_name(dn, text, room);
      return srv->name != nullptr;
    }
    case Kind::kTxt: {
      dns_txt* t = static_cast<dns_txt*>(arr) + i;
      auto* out = reinterpret_cast<unsigned char*>(*text);
      unsigned char* at = out;
      const dnsc_t* e = rr.dnsrr_dend;
      while (d < e) {
        const unsigned len = *d++;
        // Using >= keeps one byte free for the closing zero. With room 6 and 3 bytes written, a
        // length of 2 passes and a length of 3 is refused.
        if (len > static_cast<size_t>(e - d) || len >= room - static_cast<unsigned>(at - out)) return false;
        std::memcpy(at, d, len);
        at += len;
        d += len;
      }
      *at = 0;
      // The borders between the record's strings are gone after joining; a caller that needs them
      // uses the kEtxt reading.
      t->txt = out;
      // Excludes the closing zero. TXT data may hold zero bytes of its own, so this length, not a
      // string function, tells where the text ends.
      t->len = static_cast<int>(at - out);
      *text += (at - out) + 1;
      return true;
    }
    case Kind::kEtxt: {
      if (rr.dnsrr_dsz > room) return false;
      dns_txt* t = static_cast<dns_txt*>(arr) + i;
      t->txt = reinterpret_cast<unsigned char*>(*text);
      // No zero follows the data, so readers must stop by this length and step over the embedded
      // length bytes themselves.
      t->len = static_cast<int>(rr.dnsrr_dsz);
      if (rr.dnsrr_dsz > 0) std::memcpy(*text, d, rr.dnsrr_dsz);
      *text += rr.dnsrr_dsz;
      return true;
    }
    case Kind::kNaptr: {
      NaptrStrings ns;
      // name_room also leaves the replacement name in dn, which put_name writes out after the
      // three strings.
      if (!naptr_strings(d, rr.dnsrr_dend, &ns) || name_room(pkt, ns.name, rr.dnsrr_dend, end, dn) < 0) return false;
      dns_naptr* na = static_cast<dns_naptr*>(arr) + i;
      na->order = qelsdk_get_u16be(d);
      na->preference = qelsdk_get_u16be(d + 2);
      char* strs[3];
      for (int j = 0; j < 3; ++j) {
        // The length must stay below room, not equal it, to leave a byte for the terminator.
        if (ns.len[j] >= room) return false;
        strs[j] = *text;
        if (ns.len[j] > 0) std::memcpy(*text, ns.s[j], ns.len[j]);
        (*text)[ns.len[j]] = 0;
        *text += ns.len[j] + 1;
        // room is a local copy and has to shrink in step with *text, or the later strings and the
        // name would be checked against space already used.
        room -= ns.len[j] + 1;
      }
      // The packet order of the strings is flags, service, regexp.
      na->flags = strs[0];
      na->service = strs[1];
      na->regexp = strs[2];
      na->replacement = put_name(dn, text, room);
      return na->replacement != nullptr;
    }
  }
  return false;
}

// Builds one block: header, padding, entry array, entry texts, the final name and, after an alias,
// the name asked for. All pointers in it lead into the block itself. Returns the bytes used or a
// negative status, and sets *result only on success.
int parse_typed(const Spec& k, dns_ctx* ctx, const dnsc_t* qdn, const dnsc_t* pkt, const dnsc_t* cur,
                const dnsc_t* end, void** result, int bufsize) {
  if (pkt == nullptr || end == nullptr || cur == nullptr || qdn == nullptr || result == nullptr) return DNS_E_INVAL;
  dns_parse p;
  if (dns_initparse(&p, pkt, end, cur) != 0) return DNS_E_PROTOCOL;
  // From here dns_nextrr yields only matching records. The parse also tracks aliases, so
  // p.dnsp_qdn can end up as a different name from qdn.
  dns_parse_filter(&p, qdn, DNS_C_IN, k.type);
  size_t room = 0;
  int n = 0;
  dns_rr rr;
  int rc;
  while ((rc = dns_nextrr(&p, &rr)) > 0) {
    // One malformed record fails the whole answer; it is not skipped.
    const int need = room_of(k, pkt, end, rr);
    if (need < 0) return need;
    room += static_cast<size_t>(need);
    ++n;
  }
  // A negative value means the packet broke off or was malformed, unlike 0 for a regular end. It
  // is an error even when good records came before it.
  if (rc < 0) return DNS_E_PROTOCOL;
  // A successful result therefore has at least one entry.
  if (n == 0) return DNS_E_NODATA;
  // The rewind below resets the parse's counters: keep this pass's.
  const bool aliased = p.dnsp_nalias > 0;
  const int ttl = p.dnsp_ttl;
  const unsigned cname_room = dns_dntop_size(p.dnsp_qdn);
  // Without an alias both names are the same text, so b_qname shares the pointer of b_cname and
  // needs no room.
  const unsigned qname_room = aliased ? dns_dntop_size(qdn) : 0;
  if (cname_room == 0 || (aliased && qname_room == 0)) return DNS_E_PROTOCOL;
  // Only the array needs alignment; texts follow it directly. If sizeof(Block) were 40 and kAlign
  // 16, two A records would sit at 48 and the texts would start at 48 + 2 * 4 = 56.
  const size_t arr_at = aligned(sizeof(Block));
  const size_t texts_at = arr_at + k.entry * static_cast<size_t>(n);
  const size_t size = texts_at + room + cname_room + qname_room;
  void* mem = nullptr;
  // Memory is asked for only after the first pass has accepted every record, so a malformed answer
  // does not touch the buffer.
  if (const int st = block_for(ctx, result, bufsize, size, &mem); st != 0) return st;
  auto* base = static_cast<char*>(mem);
  auto* b = static_cast<Block*>(mem);
  void* arr = base + arr_at;
  char* text = base + texts_at;
  char* const texts_end = base + size;
  // The second pass must meet the same records in the same order, because the room was measured
  // for exactly those.
  if (dns_rewind_sec(&p, DNS_S_AN) != 0) return DNS_E_PROTOCOL;
  int i = 0;
  // The bound i < n keeps fill inside the array, which has space for the counted records only.
  while (i < n && dns_nextrr(&p, &rr) > 0) {
    // The remaining space is worked out anew for each record, since fill moves text forward.
    if (!fill(k, pkt, end, rr, arr, i, &text, static_cast<unsigned>(texts_end - text))) return DNS_E_PROTOCOL;
    ++i;
  }
  // Fewer records than counted would leave entries unfilled while b_nrr claims n.
  if (i != n) return DNS_E_PROTOCOL;
  // Names go in after all entry texts, using the space set aside as cname_room and qname_room.
  b->b_cname = put_name(p.dnsp_qdn, &text, static_cast<unsigned>(texts_end - text));
  b->b_qname = aliased ? put_name(qdn, &text, static_cast<unsigned>(texts_end - text)) : b->b_cname;
  if (b->b_cname == nullptr || b->b_qname == nullptr) return DNS_E_PROTOCOL;
  // b_size is the capacity and b_written the part in use: a 512-byte caller buffer holding a
  // 100-byte result gets 512 and 100. This must run before *result is overwritten, as its old
  // value tells whose memory it is.
  b->b_size = *result != nullptr ? static_cast<unsigned>(bufsize) : static_cast<unsigned>(size);
  b->b_written = static_cast<unsigned>(size);
  b->b_ttl = ttl;
  b->b_nrr = n;
  b->b_arr = arr;
  *result = mem;
  return static_cast<int>(size);
}

// One row per parser. The entry size must match the type that fill casts the array to for that
// kind, since it sets the space reserved.
constexpr Spec kA4{Kind::kA4, DNS_T_A, sizeof(struct in_addr)};
constexpr Spec kA6{Kind::kA6, DNS_T_AAAA, sizeof(struct in6_addr)};
constexpr Spec kPtr{Kind::kName, DNS_T_PTR, sizeof(char*)};
constexpr Spec kNs{Kind::kName, DNS_T_NS, sizeof(char*)};
constexpr Spec kCname{Kind::kName, DNS_T_CNAME, sizeof(char*)};
constexpr Spec kMx{Kind::kMx, DNS_T_MX, sizeof(dns_mx)};
constexpr Spec kTxt{Kind::kTxt, DNS_T_TXT, sizeof(dns_txt)};
constexpr Spec kSrv{Kind::kSrv, DNS_T_SRV, sizeof(dns_srv)};
// Same record type and entry as kTxt; only the kind differs, which makes fill keep the raw data.
constexpr Spec kEtxt{Kind::kEtxt, DNS_T_TXT, sizeof(dns_txt)};
constexpr Spec kNaptr{Kind::kNaptr, DNS_T_NAPTR, sizeof(dns_naptr)};

}  // namespace

// Gives each Spec a plain C function of the parser signature, so it can be passed to the submit
// and resolve calls. The query handle is not used.
#define DNS_RR_PARSER(fn, spec)                                                                                    \
  extern "C" int fn(dns_ctx* ctx, dns_qhdl*, const dnsc_t* qdn, const dnsc_t* pkt, const dnsc_t* cur,              \
                    const dnsc_t* end, void** result, int bufsize) {                                               \
    return parse_typed(spec, ctx, qdn, pkt, cur, end, result, bufsize);                                            \
  }

DNS_RR_PARSER(dns_parse_a4, kA4)
DNS_RR_PARSER(dns_parse_a6, kA6)
DNS_RR_PARSER(dns_parse_ptr, kPtr)
DNS_RR_PARSER(dns_parse_ns, kNs)
DNS_RR_PARSER(dns_parse_cname, kCname)
DNS_RR_PARSER(dns_parse_mx, kMx)
DNS_RR_PARSER(dns_parse_txt, kTxt)
DNS_RR_PARSER(dns_parse_srv, kSrv)
DNS_RR_PARSER(dns_parse_etxt, kEtxt)
DNS_RR_PARSER(dns_parse_naptr, kNaptr)

extern "C" int dns_parse_soa(dns_ctx* ctx, dns_qhdl*, const dnsc_t* qdn, const dnsc_t* pkt, const dnsc_t* cur,
                             const dnsc_t* end, void** result, int bufsize) {
  // This parser has its own body because its result is a single record with no entry array, taken
  // from another section.
  if (pkt == nullptr || end == nullptr || cur == nullptr || qdn == nullptr || result == nullptr) return DNS_E_INVAL;
  dns_parse p;
  if (dns_initparse(&p, pkt, end, cur) != 0) return DNS_E_PROTOCOL;
  // The owner is left open because the SOA belongs to the zone, whose name is usually shorter than
  // the query name; the suffix test in the loop checks it instead.
  dns_parse_filter(&p, nullptr, DNS_C_IN, DNS_T_SOA);
  // A negative reply carries its SOA in the authority section, not among the answers.
  if (dns_rewind_sec(&p, DNS_S_NS) != 0) return DNS_E_PROTOCOL;
  dns_rr rr;
  dnsc_t zone[DNS_MAXDN];
  dnsc_t mname[DNS_MAXDN];
  dnsc_t rname[DNS_MAXDN];
  // Points at the five numbers inside the packet, and while null also says that no SOA has been
  // found yet.
  const dnsc_t* nums = nullptr;
  int rc;
  while ((rc = dns_nextrr(&p, &rr)) > 0) {
    // Only the SOA of the query name's own zone counts.
    if (dns_dnsuffix(qdn, rr.dnsrr_dn) < 0) continue;
    // A second SOA that matches is an error; neither of the two is preferred.
    if (nums != nullptr) return DNS_E_PROTOCOL;
    const dnsc_t* d = rr.dnsrr_dptr;
    // d moves past both names in turn. What remains must be exactly five 32-bit numbers, 5 * 4 =
    // 20 bytes.
    if (dns_getdn(pkt, &d, rr.dnsrr_dend, mname, DNS_MAXDN) <= 0 ||
        dns_getdn(pkt, &d, rr.dnsrr_dend, rname, DNS_MAXDN) <= 0 || rr.dnsrr_dend - d != 20)
      return DNS_E_PROTOCOL;
    // The owner is copied because the next dns_nextrr call reuses rr, whereas nums points into the
    // packet and stays valid.
    std::memcpy(zone, rr.dnsrr_dn, dns_dnlen(rr.dnsrr_dn));
    nums = d;
  }
  if (rc < 0) return DNS_E_PROTOCOL;
  if (nums == nullptr) return DNS_E_NODATA;
  const unsigned zroom = dns_dntop_size(zone);
  const unsigned mroom = dns_dntop_size(mname);
  const unsigned rroom = dns_dntop_size(rname);
  if (zroom == 0 || mroom == 0 || rroom == 0) return DNS_E_PROTOCOL;
  // The three texts directly follow the struct; characters need no padding.
  const size_t size = sizeof(dns_rr_soa) + zroom + mroom + rroom;
  void* mem = nullptr;
  if (const int st = block_for(ctx, result, bufsize, size, &mem); st != 0) return st;
  auto* b = static_cast<dns_rr_soa*>(mem);
  char* text = reinterpret_cast<char*>(b + 1);
  // Each name gets exactly the room measured for it, and text moves on, so the three together end
  // at the block's end.
  b->dnssoa_zone = put_name(zone, &text, zroom);
  b->dnssoa_mname = put_name(mname, &text, mroom);
  b->dnssoa_rname = put_name(rname, &text, rroom);
  if (b->dnssoa_zone == nullptr || b->dnssoa_mname == nullptr || b->dnssoa_rname == nullptr) return DNS_E_PROTOCOL;
  // Serial, refresh, retry, expire and minimum lie four bytes apart, at offsets 0 to 16.
  b->dnssoa_serial = qelsdk_get_u32be(nums);
  b->dnssoa_refresh = qelsdk_get_u32be(nums + 4);
  b->dnssoa_retry = qelsdk_get_u32be(nums + 8);
  b->dnssoa_expire = qelsdk_get_u32be(nums + 12);
  b->dnssoa_minimum = qelsdk_get_u32be(nums + 16);
  // As in parse_typed, the capacity must be settled while *result still holds the caller's value.
  b->dnssoa_size = *result != nullptr ? static_cast<unsigned>(bufsize) : static_cast<unsigned>(size);
  b->dnssoa_written = static_cast<unsigned>(size);
  *result = mem;
  return static_cast<int>(size);
}

// Hands back the whole reply as a copy behind a small header, without looking at its records. That
// is why it works for any record type and ignores the query name and the start position.
extern "C" int dns_parse_pkt(dns_ctx* ctx, dns_qhdl*, const dnsc_t*, const dnsc_t* pkt, const dnsc_t*, const dnsc_t* end,
                             void** result, int bufsize) {
  // Order is checked before the subtraction, as a negative difference would turn into a huge size.
  // An empty packet is accepted and gives just the header.
  if (pkt == nullptr || end == nullptr || end < pkt || result == nullptr) return DNS_E_INVAL;
  const size_t psize = static_cast<size_t>(end - pkt);
  const size_t size = sizeof(dns_rr_pkt) + psize;
  void* mem = nullptr;
  if (const int st = block_for(ctx, result, bufsize, size, &mem); st != 0) return st;
  auto* b = static_cast<dns_rr_pkt*>(mem);
  b->dnspkt_size = *result != nullptr ? static_cast<unsigned>(bufsize) : static_cast<unsigned>(size);
  b->dnspkt_written = static_cast<unsigned>(size);
  // The length of the copy alone; the bytes begin right behind the struct.
  b->dnspkt_psize = static_cast<unsigned>(psize);
  if (psize > 0) std::memcpy(b + 1, pkt, psize);
  *result = mem;
  return static_cast<int>(size);
}

// The typed callbacks take the same arguments as dns_query_fn with the
// result pointer typed.
extern "C" dns_qhdl* dns_submit_a4(dns_ctx* ctx, const char* name, int flags, dns_query_a4_fn* cbck, void* data) {
  // The cast drops type checking, so the parser named here must be the one that builds the type
  // the callback expects. This holds for all the submit wrappers.
  return dns_submit_p(ctx, name, DNS_C_IN, DNS_T_A, flags, dns_parse_a4, reinterpret_cast<dns_query_fn*>(cbck), data);
}

// The static_cast is right only because dns_parse_a4 built the block; a null result stays null.
extern "C" dns_rr_a4* dns_resolve_a4(dns_ctx* ctx, const char* name, int flags) {
  return static_cast<dns_rr_a4*>(dns_resolve_p(ctx, name, DNS_C_IN, DNS_T_A, flags, dns_parse_a4));
}

extern "C" dns_qhdl* dns_submit_a6(dns_ctx* ctx, const char* name, int flags, dns_query_a6_fn* cbck, void* data) {
  return dns_submit_p(ctx, name, DNS_C_IN, DNS_T_AAAA, flags, dns_parse_a6, reinterpret_cast<dns_query_fn*>(cbck),
                      data);
}

extern "C" dns_rr_a6* dns_resolve_a6(dns_ctx* ctx, const char* name, int flags) {
  return static_cast<dns_rr_a6*>(dns_resolve_p(ctx, name, DNS_C_IN, DNS_T_AAAA, flags, dns_parse_a6));
}

extern "C" dns_qhdl* dns_submit_mx(dns_ctx* ctx, const char* name, int flags, dns_query_mx_fn* cbck, void* data) {
  return dns_submit_p(ctx, name, DNS_C_IN, DNS_T_MX, flags, dns_parse_mx, reinterpret_cast<dns_query_fn*>(cbck), data);
}

extern "C" dns_rr_mx* dns_resolve_mx(dns_ctx* ctx, const char* name, int flags) {
  return static_cast<dns_rr_mx*>(dns_resolve_p(ctx, name, DNS_C_IN, DNS_T_MX, flags, dns_parse_mx));
}

extern "C" dns_qhdl* dns_submit_txt(dns_ctx* ctx, const char* name, int qcls, int flags, dns_query_txt_fn* cbck,
                                   void* data) {
  return dns_submit_p(ctx, name, qcls, DNS_T_TXT, flags, dns_parse_txt, reinterpret_cast<dns_query_fn*>(cbck), data);
}

extern "C" dns_rr_txt* dns_resolve_txt(dns_ctx* ctx, const char* name, int qcls, int flags) {
  return static_cast<dns_rr_txt*>(dns_resolve_p(ctx, name, qcls, DNS_T_TXT, flags, dns_parse_txt));
}

extern "C" dns_qhdl* dns_submit_a4ptr(dns_ctx* ctx, const struct in_addr* addr, dns_query_ptr_fn* cbck, void* data) {
  // Fits the longest IPv4 reverse name: four labels of three digits take 16 bytes, "in-addr" 8,
  // "arpa" 5 and the closing zero 1, together 30.
  dnsc_t dn[30];
  if (addr == nullptr || dns_a4todn(addr, nullptr, dn, sizeof dn) <= 0) {
    // No query is started on this path, so the status has to be set here for the caller to learn
    // why it got null.
    dns_set_status(ctx, DNS_E_BADQUERY);
    return nullptr;
  }
  return dns_submit_dn(ctx, dn, DNS_C_IN, DNS_T_PTR, 0, dns_parse_ptr, reinterpret_cast<dns_query_fn*>(cbck), data);
}

extern "C" dns_rr_ptr* dns_resolve_a4ptr(dns_ctx* ctx, const struct in_addr* addr) {
  dnsc_t dn[30];
  if (addr == nullptr || dns_a4todn(addr, nullptr, dn, sizeof dn) <= 0) {
    dns_set_status(ctx, DNS_E_BADQUERY);
    return nullptr;
  }
  return static_cast<dns_rr_ptr*>(dns_resolve_dn(ctx, dn, DNS_C_IN, DNS_T_PTR, 0, dns_parse_ptr));
}

extern "C" dns_qhdl* dns_submit_a6ptr(dns_ctx* ctx, const struct in6_addr* addr, dns_query_ptr_fn* cbck, void* data) {
  // Fits the IPv6 reverse name: 32 one-digit labels take 64 bytes, "ip6" 4, "arpa" 5 and the
  // closing zero 1, together 74.
  dnsc_t dn[74];
  if (addr == nullptr || dns_a6todn(addr, nullptr, dn, sizeof dn) <= 0) {
    dns_set_status(ctx, DNS_E_BADQUERY);
    return nullptr;
  }
  return dns_submit_dn(ctx, dn, DNS_C_IN, DNS_T_PTR, 0, dns_parse_ptr, reinterpret_cast<dns_query_fn*>(cbck), data);
}

extern "C" dns_rr_ptr* dns_resolve_a6ptr(dns_ctx* ctx, const struct in6_addr* addr) {
  dnsc_t dn[74];
  if (addr == nullptr || dns_a6todn(addr, nullptr, dn, sizeof dn) <= 0) {
    dns_set_status(ctx, DNS_E_BADQUERY);
    return nullptr;
  }
  return static_cast<dns_rr_ptr*>(dns_resolve_dn(ctx, dn, DNS_C_IN, DNS_T_PTR, 0, dns_parse_ptr));
}

extern "C" dns_qhdl* dns_submit_etxt(dns_ctx* ctx, const char* name, int qcls, int flags, dns_query_txt_fn* cbck,
                                    void* data) {
  // Asks the same question as dns_submit_txt; only the parser differs, so the callback sees raw
  // data with the length bytes still in it.
  return dns_submit_p(ctx, name, qcls, DNS_T_TXT, flags, dns_parse_etxt, reinterpret_cast<dns_query_fn*>(cbck), data);
}

extern "C" dns_rr_txt* dns_resolve_etxt(dns_ctx* ctx, const char* name, int qcls, int flags) {
  return static_cast<dns_rr_txt*>(dns_resolve_p(ctx, name, qcls, DNS_T_TXT, flags, dns_parse_etxt));
}

extern "C" dns_qhdl* dns_submit_cname(dns_ctx* ctx, const char* name, int flags, dns_query_cname_fn* cbck,
                                     void* data) {
  return dns_submit_p(ctx, name, DNS_C_IN, DNS_T_CNAME, flags, dns_parse_cname, reinterpret_cast<dns_query_fn*>(cbck),
                      data);
}

extern "C" dns_rr_cname* dns_resolve_cname(dns_ctx* ctx, const char* name, int flags) {
  return static_cast<dns_rr_cname*>(dns_resolve_p(ctx, name, DNS_C_IN, DNS_T_CNAME, flags, dns_parse_cname));
}

extern "C" dns_qhdl* dns_submit_naptr(dns_ctx* ctx, const char* name, int flags, dns_query_naptr_fn* cbck,
                                     void* data) {
  return dns_submit_p(ctx, name, DNS_C_IN, DNS_T_NAPTR, flags, dns_parse_naptr, reinterpret_cast<dns_query_fn*>(cbck),
                      data);
}

extern "C" dns_rr_naptr* dns_resolve_naptr(dns_ctx* ctx, const char* name, int flags) {
  return static_cast<dns_rr_naptr*>(dns_resolve_p(ctx, name, DNS_C_IN, DNS_T_NAPTR, flags, dns_parse_naptr));
}

extern "C" dns_qhdl* dns_submit_ns(dns_ctx* ctx, const char* name, int flags, dns_query_ns_fn* cbck, void* data) {
  return dns_submit_p(ctx, name, DNS_C_IN, DNS_T_NS, flags, dns_parse_ns, reinterpret_cast<dns_query_fn*>(cbck), data);
}

extern "C" dns_rr_ns* dns_resolve_ns(dns_ctx* ctx, const char* name, int flags) {
  return static_cast<dns_rr_ns*>(dns_resolve_p(ctx, name, DNS_C_IN, DNS_T_NS, flags, dns_parse_ns));
}

extern "C" dns_qhdl* dns_submit_pkt(dns_ctx* ctx, const char* name, int type, int flags, dns_query_pkt_fn* cbck,
                                   void* data) {
  // The type is the caller's choice here, since dns_parse_pkt does not depend on it.
  return dns_submit_p(ctx, name, DNS_C_IN, type, flags, dns_parse_pkt, reinterpret_cast<dns_query_fn*>(cbck), data);
}

extern "C" dns_rr_pkt* dns_resolve_pkt(dns_ctx* ctx, const char* name, int type, int flags) {
  return static_cast<dns_rr_pkt*>(dns_resolve_p(ctx, name, DNS_C_IN, type, flags, dns_parse_pkt));
}

namespace {

// One label of a service name at p: the text must be exactly one non-empty
// label (at most 60 bytes); it is stored with an underscore in front. The
// position after it, or null.
dnsc_t* srv_label(const char* text, dnsc_t* p) {
  // Converted one byte further on, so that the underscore can take the
  // length byte's place and the length byte move in front of it.
  const int n = dns_ptodn(text, 0, p + 1, 62, nullptr);
  // A single label of length L takes L + 2 bytes with its length byte and closing zero. "sip"
  // gives 5 == 3 + 2, while "a.b" also gives 5 but its first label is 1 long, and 5 != 3 refuses
  // it.
  if (n <= 1 || p[1] == 0 || n != p[1] + 2) return nullptr;
  // For "sip" the bytes at p change from (unset) 03 's' 'i' 'p' 00 to 04 '_' 's' 'i' 'p' 00. The
  // length must be read before the underscore overwrites it.
  p[0] = static_cast<dnsc_t>(p[1] + 1);
  p[1] = '_';
  // This is the position of the closing zero, so whatever is written next takes its place and
  // continues the name.
  return p + n;
}

// The service name _srv._proto.name (or name alone for a null srv) in dn
// of DNS_MAXDN bytes; false when it cannot be built or name is relative.
bool srv_name(const char* name, const char* srv, const char* proto, dnsc_t* dn) {
  if (name == nullptr) return false;
  dnsc_t* p = dn;
  if (srv != nullptr) {
    // Each call starts where the last one ended, and the chain stops at the first null, so
    // srv_label is not handed a null position.
    if (proto == nullptr || (p = srv_label(srv, p)) == nullptr || (p = srv_label(proto, p)) == nullptr) return false;
  }
  int isabs = 0;
  // Only what the labels left over may be used: after "sip" and "tcp", p is 10 bytes into dn.
  const int n = dns_ptodn(name, 0, p, static_cast<unsigned>(DNS_MAXDN - (p - dn)), &isabs);
  return n > 0 && isabs == 1;
}

// The domain name, then the zone in place of the domain's zero byte, in
// dn of DNS_MAXDN bytes. An empty domain or "." adds nothing.
bool rhsbl_name(const char* name, const char* zone, dnsc_t* dn) {
  if (name == nullptr || zone == nullptr) return false;
  const int n = dns_ptodn(name, 0, dn, DNS_MAXDN, nullptr);
  if (n <= 0) return false;
  // n counts the closing zero, so this is its index. "a.b" is 01 'a' 01 'b' 00 with n 5, and the
  // zone starts at 4; an empty domain has n 1 and the zone starts at 0.
  const unsigned at = static_cast<unsigned>(n) - 1;
  // The space left is DNS_MAXDN - at, written in terms of n.
  return dns_ptodn(zone, 0, dn + at, DNS_MAXDN + 1 - static_cast<unsigned>(n), nullptr) > 0;
}

// The block-list builders share one shape, key, zone and output name with a bool result, because
// the wrapper macro calls them interchangeably.
bool a4bl_name(const struct in_addr* addr, const char* zone, dnsc_t* dn) {
  return addr != nullptr && zone != nullptr && dns_a4ptodn(addr, zone, dn, DNS_MAXDN) > 0;
}

bool a6bl_name(const struct in6_addr* addr, const char* zone, dnsc_t* dn) {
  return addr != nullptr && zone != nullptr && dns_a6ptodn(addr, zone, dn, DNS_MAXDN) > 0;
}

// Takes the builder's verdict along with the name, so that every wrapper reports a name that could
// not be built in the same way. dn may be only partly written when built is false and is not read
// then.
dns_qhdl* submit_built(dns_ctx* ctx, bool built, const dnsc_t* dn, int type, int flags, dns_parse_fn* parse,
                       void* cbck, void* data) {
  if (!built) {
    dns_set_status(ctx, DNS_E_BADQUERY);
    return nullptr;
  }
  // The callback came in as a void pointer so that one helper serves all callback types; parse
  // must match the callback's real type.
  return dns_submit_dn(ctx, dn, DNS_C_IN, type, flags, parse, reinterpret_cast<dns_query_fn*>(cbck), data);
}

// Counterpart of submit_built for the resolve calls. The caller casts the result to the type that
// parse builds.
void* resolve_built(dns_ctx* ctx, bool built, const dnsc_t* dn, int type, int flags, dns_parse_fn* parse) {
  if (!built) {
    dns_set_status(ctx, DNS_E_BADQUERY);
    return nullptr;
  }
  return dns_resolve_dn(ctx, dn, DNS_C_IN, type, flags, parse);
}

}  // namespace

extern "C" dns_qhdl* dns_submit_srv(dns_ctx* ctx, const char* name, const char* srv, const char* proto, int flags,
                                   dns_query_srv_fn* cbck, void* data) {
  dnsc_t dn[DNS_MAXDN];
  // srv_name fills dn while the arguments are evaluated. dn itself is passed as an address, so the
  // order of evaluation does not matter.
  return submit_built(ctx, srv_name(name, srv, proto, dn), dn, DNS_T_SRV, flags, dns_parse_srv,
                      reinterpret_cast<void*>(cbck), data);
}

extern "C" dns_rr_srv* dns_resolve_srv(dns_ctx* ctx, const char* name, const char* srv, const char* proto, int flags) {
  dnsc_t dn[DNS_MAXDN];
  return static_cast<dns_rr_srv*>(
      resolve_built(ctx, srv_name(name, srv, proto, dn), dn, DNS_T_SRV, flags, dns_parse_srv));
}

// Block-list wrappers: one name builder each, A or TXT.
#define DNS_BL_WRAPPERS(stem, addr_t, build)                                                                       \
  extern "C" dns_qhdl* dns_submit_##stem(dns_ctx* ctx, addr_t key, const char* zone, dns_query_a4_fn* cbck,        \
                                         void* data) {                                                             \
    dnsc_t dn[DNS_MAXDN];                                                                                          \
    return submit_built(ctx, build(key, zone, dn), dn, DNS_T_A, 0, dns_parse_a4, reinterpret_cast<void*>(cbck),   \
                        data);                                                                                     \
  }                                                                                                                \
  extern "C" dns_rr_a4* dns_resolve_##stem(dns_ctx* ctx, addr_t key, const char* zone) {                          \
    dnsc_t dn[DNS_MAXDN];                                                                                          \
    return static_cast<dns_rr_a4*>(resolve_built(ctx, build(key, zone, dn), dn, DNS_T_A, 0, dns_parse_a4));       \
  }                                                                                                                \
  extern "C" dns_qhdl* dns_submit_##stem##_txt(dns_ctx* ctx, addr_t key, const char* zone, dns_query_txt_fn* cbck, \
                                               void* data) {                                                       \
    dnsc_t dn[DNS_MAXDN];                                                                                          \
    return submit_built(ctx, build(key, zone, dn), dn, DNS_T_TXT, 0, dns_parse_txt,                               \
                        reinterpret_cast<void*>(cbck), data);                                                      \
  }                                                                                                                \
  extern "C" dns_rr_txt* dns_resolve_##stem##_txt(dns_ctx* ctx, addr_t key, const char* zone) {                   \
    dnsc_t dn[DNS_MAXDN];                                                                                          \
    return static_cast<dns_rr_txt*>(resolve_built(ctx, build(key, zone, dn), dn, DNS_T_TXT, 0, dns_parse_txt));   \
  }

// Each use defines four functions, here dns_submit_a4dnsbl, dns_resolve_a4dnsbl and the same two
// with _txt, which ask for TXT in place of A under the same built name.
DNS_BL_WRAPPERS(a4dnsbl, const struct in_addr*, a4bl_name)
DNS_BL_WRAPPERS(a6dnsbl, const struct in6_addr*, a6bl_name)
DNS_BL_WRAPPERS(rhsbl, const char*, rhsbl_name)
