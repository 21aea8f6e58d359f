// Fuzzes the packet parser and, in its second mode, the builder.
//
// Input layout: byte 0 picks the mode (bit 0: re-build); the rest is the
// packet, copied to a buffer of exactly its size so any read past the end
// is caught. The parser walks every section, expands every name in the
// record data, reads the OPT record's options and checks that the skipping
// walk agrees with the reading one. In re-build mode every record that
// parsed is written into a new packet (a record the builder refuses for a
// section rule or its data form is left out), the new packet is parsed
// again, and both must list the same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dns.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// One record with its names expanded: the comparison key of both modes.
std::string Describe(const dnsc_t* pkt, const dnsc_t* end, int sec, const dns_rr& rr, bool* ok) {
  // Names are compared without ASCII case: compression matches names
  // case-insensitively, so a re-built name may take the case of an earlier
  // one.
  std::string s(1, static_cast<char>(sec));
  dnsc_t owner[DNS_MAXDN];
  std::memcpy(owner, rr.dnsrr_dn, dns_dnlen(rr.dnsrr_dn));
  dns_dnlw(owner);
  s.append(reinterpret_cast<const char*>(owner), dns_dnlen(owner));
  s += std::to_string(rr.dnsrr_typ) + "/" + std::to_string(rr.dnsrr_cls) + "/" + std::to_string(rr.dnsrr_ttl) + "/";
  if ((sec & 7) == 0) return s;
  const dnsc_t* d = rr.dnsrr_dptr;
  dnsc_t dn[DNS_MAXDN];
  auto name = [&]() {
    const dnsc_t* start = d;
    const int n = dns_getdn(pkt, &d, end, dn, sizeof dn);
    if (n <= 0 || d > rr.dnsrr_dend) return false;
    // The measuring walk agrees (it follows one pointer fewer: 99).
    const int measured = dns_pdnlen(pkt, start, end);
    if (measured > 0 && measured != n) Fail("measured length differs from the expanded name");
    dns_dnlw(dn);
    s.append(reinterpret_cast<const char*>(dn), static_cast<size_t>(n));
    return true;
  };
  auto raw = [&](long n) {
    if (rr.dnsrr_dend - d < n) return false;
    s.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    d += n;
    return true;
  };
  bool good = true;
  switch (rr.dnsrr_typ) {
    case DNS_T_NS: case DNS_T_MD: case DNS_T_MF: case DNS_T_CNAME:
    case DNS_T_MB: case DNS_T_MG: case DNS_T_MR: case DNS_T_PTR:
      good = name();
      break;
    case DNS_T_SOA:
      good = name() && name() && raw(20);
      break;
    case DNS_T_MINFO:
      good = name() && name();
      break;
    case DNS_T_MX:
      good = raw(2) && name();
      break;
    case DNS_T_SRV:
      good = raw(6) && name();
      break;
    default:
      break;
  }
  if (good) raw(rr.dnsrr_dend - d);
  *ok = good;
  return s;
}

// Lists every record of every section; false when the walk fails.
bool Walk(const dnsc_t* pkt, size_t size, std::vector<std::string>* out, std::vector<bool>* wellformed) {
  dns_parse p;
  if (dns_initparse(&p, pkt, pkt + size, nullptr) != 0) return false;
  if (dns_rewind(&p) != 0) return false;
  dns_rr rr;
  int r;
  while ((r = dns_nextrr(&p, &rr)) > 0) {
    if (rr.dnsrr_typ == DNS_T_OPT && (p.dnsp_sec & 7) != 0) {
      dns_xparse xp;
      if (dns_initxparse(&xp, &rr) == 0) {
        dns_xr xr;
        while (dns_nextxr(&xp, &xr) > 0)
          if (xr.dnsxr_vptr + xr.dnsxr_vsz > rr.dnsrr_dend) Fail("option value past the record");
      }
    }
    bool ok = true;
    out->push_back(Describe(pkt, pkt + size, p.dnsp_sec & 7, rr, &ok));
    wellformed->push_back(ok);
  }
  if (r < 0) return false;
  // The skipping walk sees as many records.
  dns_parse q;
  if (dns_initparse(&q, pkt, pkt + size, nullptr) != 0 || dns_rewind(&q) != 0) Fail("re-walk failed to start");
  size_t n = 0;
  while ((r = dns_skiprr(&q)) > 0) ++n;
  if (r < 0 || n != out->size()) Fail("skipping walk disagrees with the reading walk");
  return true;
}

void Rebuild(const dnsc_t* pkt, size_t size, const std::vector<std::string>& before) {
  dns_parse p;
  // The question section explicitly: an UPDATE message starts its parse at
  // the zone section.
  if (dns_initparse(&p, pkt, pkt + size, nullptr) != 0 || dns_rewind_sec(&p, DNS_S_QD) != 0) return;
  dns_rr q;
  if (dns_nextrr(&p, &q) != 1) return;  // no question
  std::vector<dnsc_t> buf(size + 4096);
  dns_packet pk;
  if (dns_initpacket(&pk, buf.data(), static_cast<unsigned>(buf.size()), q.dnsrr_dn, q.dnsrr_typ, q.dnsrr_cls) < 0)
    return;
  std::vector<std::string> want;
  std::vector<bool> unused;
  {
    bool ok = true;
    want.push_back(Describe(pkt, pkt + size, 0, q, &ok));
  }
  for (int sec = DNS_S_AN; sec <= DNS_S_AR; ++sec) {
    dns_end_section(&pk, sec);
    if (dns_rewind_sec(&p, sec) != 0) Fail("rewind failed on a packet that walked");
    dns_rr rr;
    while (dns_nextrr(&p, &rr) > 0) {
      const int need = dns_addrr_size(&pk, &p, &rr);
      const int r = dns_addrr(&pk, &p, &rr);
      if (r == DNS_E_PROTOCOL) continue;  // a section rule or a data form
      if (r < 0) Fail("builder failed with room to spare");
      if (need != r) Fail("sizing differs from the bytes written");
      bool ok = true;
      want.push_back(Describe(pkt, pkt + size, sec, rr, &ok));
    }
  }
  dns_end_section(&pk, DNS_S_ALL);
  const size_t n = static_cast<size_t>(pk.dnspk_end - pk.dnspk_pkt);
  if (n > buf.size()) Fail("packet end past its buffer");
  std::vector<dnsc_t> copy(buf.begin(), buf.begin() + static_cast<long>(n));
  std::vector<std::string> got;
  if (!Walk(copy.data(), copy.size(), &got, &unused)) Fail("re-built packet does not parse");
  if (got != want) Fail("re-built packet lists other records");
  (void)before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool rebuild = (data[0] & 1) != 0;
  std::vector<dnsc_t> pkt(data + 1, data + size);
  std::vector<std::string> records;
  std::vector<bool> wellformed;
  if (!Walk(pkt.data(), pkt.size(), &records, &wellformed)) return 0;
  if (rebuild) Rebuild(pkt.data(), pkt.size(), records);
  return 0;
}
