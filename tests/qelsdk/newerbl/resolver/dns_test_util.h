// Helpers of the resolver's wire-format tests: a small assembler of
// uncompressed messages, a record-by-record listing of a parsed message in
// the form tests/tools/dns_wire_peer.py prints, and the peer runners.
#ifndef ORLINDE_TESTS_QELSDK_NEWERBL_RESOLVER_DNS_TEST_UTIL_H_
#define ORLINDE_TESTS_QELSDK_NEWERBL_RESOLVER_DNS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns.h"

namespace dns_test {

inline std::string U16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
inline std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xffff); }

// Wire form of a text name ("" or "." is the root).
inline std::string Dn(const std::string& text) {
  dnsc_t buf[DNS_MAXDN];
  const int n = dns_ptodn(text.c_str(), static_cast<unsigned>(text.size()), buf, sizeof buf, nullptr);
  if (n <= 0) {
    ADD_FAILURE() << "bad test name " << text;
    return std::string(1, '\0');
  }
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Assembles a message: header, then records in the order added; the
// counts follow the records unless set explicitly.
struct Message {
  unsigned id = 0x1234, flags = 0x8180;
  int counts[4] = {0, 0, 0, 0};
  std::string body;

  Message& Question(const std::string& name, unsigned type, unsigned cls = 1) {
    body += Dn(name) + U16(type) + U16(cls);
    ++counts[0];
    return *this;
  }
  Message& Record(int sec, const std::string& owner_wire, unsigned type, const std::string& rdata,
                  uint32_t ttl = 300, unsigned cls = 1) {
    body += owner_wire + U16(type) + U16(cls) + U32(ttl) + U16(static_cast<unsigned>(rdata.size())) + rdata;
    ++counts[sec];
    return *this;
  }
  Message& Rr(int sec, const std::string& owner, unsigned type, const std::string& rdata, uint32_t ttl = 300) {
    return Record(sec, Dn(owner), type, rdata, ttl);
  }
  std::string Wire() const {
    return U16(id) + U16(flags) + U16(counts[0]) + U16(counts[1]) + U16(counts[2]) + U16(counts[3]) + body;
  }
};

inline const dnsc_t* Bytes(const std::string& s) { return reinterpret_cast<const dnsc_t*>(s.data()); }

// Record data with its names decompressed (types whose data holds
// compressible names), else as it is. False on a malformed name.
inline bool UncompressedData(const dnsc_t* pkt, const dnsc_t* end, const dns_rr& rr, std::string* out) {
  const dnsc_t* d = rr.dnsrr_dptr;
  auto name = [&](const dnsc_t** cur) {
    dnsc_t dn[DNS_MAXDN];
    const int n = dns_getdn(pkt, cur, end, dn, sizeof dn);
    if (n <= 0 || *cur > rr.dnsrr_dend) return false;
    out->append(reinterpret_cast<const char*>(dn), static_cast<size_t>(n));
    return true;
  };
  auto raw = [&](const dnsc_t* from, const dnsc_t* to) {
    out->append(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
  };
  out->clear();
  switch (rr.dnsrr_typ) {
    case DNS_T_NS: case DNS_T_MD: case DNS_T_MF: case DNS_T_CNAME:
    case DNS_T_MB: case DNS_T_MG: case DNS_T_MR: case DNS_T_PTR:
      return name(&d) && d == rr.dnsrr_dend;
    case DNS_T_SOA:
      if (!name(&d) || !name(&d) || rr.dnsrr_dend - d != 20) return false;
      raw(d, rr.dnsrr_dend);
      return true;
    case DNS_T_MINFO:
      return name(&d) && name(&d) && d == rr.dnsrr_dend;
    case DNS_T_MX:
    case DNS_T_SRV: {
      const long fixed = rr.dnsrr_typ == DNS_T_MX ? 2 : 6;
      if (rr.dnsrr_dend - d < fixed) return false;
      raw(d, d + fixed);
      d += fixed;
      return name(&d) && d == rr.dnsrr_dend;
    }
    case DNS_T_NAPTR: {
      // Order, preference, three character strings, replacement name
      // (which some writers compress although RFC 3403 says not to).
      if (rr.dnsrr_dend - d < 4) return false;
      const dnsc_t* s = d + 4;
      for (int i = 0; i < 3; ++i) {
        if (s >= rr.dnsrr_dend || rr.dnsrr_dend - s - 1 < *s) return false;
        s += 1 + *s;
      }
      raw(d, s);
      d = s;
      return name(&d) && d == rr.dnsrr_dend;
    }
    default:
      raw(d, rr.dnsrr_dend);
      return true;
  }
}

// Lists a message record by record as dns_wire_peer.py does; returns the
// first negative status of the parse, or 0.
inline int ListRecords(const std::string& wire, std::vector<std::string>* lines) {
  lines->clear();
  const dnsc_t* pkt = Bytes(wire);
  const dnsc_t* end = pkt + wire.size();
  dns_parse p;
  int r = dns_initparse(&p, pkt, end, nullptr);
  if (r < 0) return r;
  if ((r = dns_rewind(&p)) < 0) return r;
  dns_rr rr;
  std::string opt;
  while ((r = dns_nextrr(&p, &rr)) > 0) {
    const int sec = p.dnsp_sec & 7;
    const std::string owner = orlinde_test::Hex(rr.dnsrr_dn, dns_dnlen(rr.dnsrr_dn));
    if (sec == 0) {
      lines->push_back("RR 0 " + owner + " " + std::to_string(rr.dnsrr_typ) + " " + std::to_string(rr.dnsrr_cls) +
                       " 0 -");
      continue;
    }
    if (rr.dnsrr_typ == DNS_T_OPT && sec == 3) {
      dns_xparse xp;
      if ((r = dns_initxparse(&xp, &rr)) < 0) return r;
      std::string opts;
      dns_xr xr;
      while ((r = dns_nextxr(&xp, &xr)) > 0)
        opts += U16(static_cast<unsigned>(xr.dnsxr_opt)) + U16(xr.dnsxr_vsz) +
                std::string(reinterpret_cast<const char*>(xr.dnsxr_vptr), xr.dnsxr_vsz);
      if (r < 0) return r;
      const uint32_t ttl = xp.dnsxp_rcx << 24 | xp.dnsxp_xver << 16 | xp.dnsxp_xflags;
      opt = "OPT " + std::to_string(xp.dnsxp_udpsiz) + " " + std::to_string(ttl) + " " +
            (opts.empty() ? std::string("-") : orlinde_test::Hex(opts));
      continue;
    }
    std::string data;
    if (!UncompressedData(pkt, end, rr, &data)) return DNS_E_PROTOCOL;
    lines->push_back("RR " + std::to_string(sec) + " " + owner + " " + std::to_string(rr.dnsrr_typ) + " " +
                     std::to_string(rr.dnsrr_cls) + " " + std::to_string(static_cast<uint32_t>(rr.dnsrr_ttl)) + " " +
                     (data.empty() ? std::string("-") : orlinde_test::Hex(data)));
  }
  if (r < 0) return r;
  if (!opt.empty()) lines->push_back(opt);
  return 0;
}

// Runs tests/tools/dns_wire_peer.py; false when dnspython is missing.
inline bool RunWirePeer(const std::string& mode, const std::string& input, std::string* out) {
  const auto r = orlinde_test::RunPythonScript(orlinde_test::PeerScript("dns_wire_peer.py"), {mode}, input);
  *out = r.out;
  return r.status == 0;
}

}  // namespace dns_test

#endif  // ORLINDE_TESTS_QELSDK_NEWERBL_RESOLVER_DNS_TEST_UTIL_H_
