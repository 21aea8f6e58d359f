// Answer records of the cache: packing RRsets (compressed against the
// owner name), reading them back, negative answers, and stored values read
// as untrusted bytes. dnspython writes the RRsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns.h"
#include "dns_cache.h"
#include "dns_test_util.h"

namespace {

using dns_test::Bytes;
using dns_test::Dn;
using orlinde_test::Hex;

// Lets a test leave early through a failed ASSERT, which returns from the function, and still free
// the record. unique_ptr skips the deleter when it holds null.
struct CdataDeleter {
  void operator()(dns_cdata* c) const { dns_cdata_free(c); }
};
using Cdata = std::unique_ptr<dns_cdata, CdataDeleter>;

// REQUIRES: `data` outlives the record (it points into it).
dns_rr Rr(const std::string& owner, int typ, const std::string& data, int ttl = 300) {
  dns_rr rr{};
  const std::string dn = Dn(owner);
  // The copy has no bound of its own: the wire form of `owner` must fit the fixed dnsrr_dn array.
  std::memcpy(rr.dnsrr_dn, dn.data(), dn.size());
  rr.dnsrr_cls = DNS_C_IN;
  rr.dnsrr_typ = typ;
  rr.dnsrr_ttl = ttl;
  rr.dnsrr_dsz = static_cast<unsigned>(data.size());
  rr.dnsrr_dptr = Bytes(data);
  // dptr, dsz and dend describe the same bytes and have to agree, so code that swaps the data
  // later must set all three.
  rr.dnsrr_dend = rr.dnsrr_dptr + data.size();
  return rr;
}

// Gives an empty record whose key, owner name plus type, is complete, so that records can be
// added. The name is checked with EXPECT because ASSERT cannot be used in a function that returns
// a value.
Cdata Start(const std::string& owner, int typ) {
  Cdata cd(dns_cdata_init(0));
  const std::string dn = Dn(owner);
  EXPECT_EQ(dns_cdata_setdn(cd.get(), Bytes(dn)), 0);
  dns_cdata_settyp(cd.get(), typ);
  return cd;
}

// Every record as "<owner hex> <type> <ttl> <data hex>", or the error.
std::vector<std::string> ReadAll(dns_cdata* cd) {
  std::vector<std::string> out;
  dnsc_t buf[2048];
  for (;;) {
    dns_rr rr{};
    // dnsrr_dsz is the buffer's capacity on the way in and the data length on the way out, so it
    // is set again for each record; otherwise a short record would shrink the room for the next
    // one.
    rr.dnsrr_dptr = buf;
    rr.dnsrr_dsz = sizeof buf;
    const int r = dns_cdata_nextrr(cd, &rr);
    if (r == 0) break;
    // Stops at the first error. A buffer that is too small makes nextrr offer the same record
    // again, so carrying on could loop for ever.
    if (r < 0) {
      out.push_back("error " + std::to_string(r));
      break;
    }
    out.push_back(Hex(rr.dnsrr_dn, dns_dnlen(rr.dnsrr_dn)) + " " + std::to_string(rr.dnsrr_typ) + " " +
                  std::to_string(rr.dnsrr_ttl) + " " + (rr.dnsrr_dsz == 0 ? "-" : Hex(buf, rr.dnsrr_dsz)));
  }
  return out;
}

// Hex of the stored value: three header bytes, thus six digits, then the packed records. The tests
// skip the header with substr(6).
std::string DataHex(const dns_cdata* cd) {
  unsigned n = 0;
  const dnsc_t* d = dns_cdata_data(cd, &n);
  return Hex(d, n);
}

// Each RRset of the peer is packed twice, from dnspython's compressed
// message and from the plain record data: both give the same stored bytes,
// and reading them back gives dnspython's uncompressed records.
TEST(DnsCdata, RrsetsFromDnspython) {
  const auto run = orlinde_test::RunPythonScript(orlinde_test::PeerScript("dns_cache_peer.py"), {"rrsets"}, "");
  if (run.status != 0) GTEST_SKIP() << "dnspython (python3-dnspython) is not available";
  const std::vector<std::string> lines = orlinde_test::SplitLines(run.out);
  int sets = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("MSG ", 0), 0u) << lines[i];
    const std::string wire = orlinde_test::Unhex(lines[i].substr(4));
    std::vector<std::string> want;
    // Drops a three-character prefix from each record line. The loop stops on END, and the outer
    // ++i then steps over it to the next MSG.
    for (++i; i < lines.size() && lines[i] != "END"; ++i) want.push_back(lines[i].substr(3));
    ASSERT_FALSE(want.empty());
    SCOPED_TRACE(want.front());

    dns_parse p;
    const dnsc_t* pkt = Bytes(wire);
    ASSERT_EQ(dns_initparse(&p, pkt, pkt + wire.size(), nullptr), 0);
    dns_rr q;
    ASSERT_EQ(dns_nextrr(&p, &q), 1);  // the question
    // Starts the parser again just behind the question, so that the loop below sees the records
    // that follow it.
    ASSERT_EQ(dns_initparse(&p, pkt, pkt + wire.size(), p.dnsp_cur), 0);
    dns_rr rr;
    Cdata packed, plain;
    int min_ttl = 0x7FFFFFFF;
    while (dns_nextrr(&p, &rr) == 1) {
      // The key comes from the first record of the set. The two records are created with different
      // init arguments, 16 and 0, so the comparison below also shows that this argument leaves the
      // stored bytes alone.
      if (!packed) {
        packed = Cdata(dns_cdata_init(16));
        plain = Cdata(dns_cdata_init(0));
        for (dns_cdata* cd : {packed.get(), plain.get()}) {
          ASSERT_EQ(dns_cdata_setdn(cd, rr.dnsrr_dn), 0);
          dns_cdata_settyp(cd, rr.dnsrr_typ);
        }
      }
      // The data may hold compression pointers into the message, so the parser state goes along to
      // resolve them. The plain copy below has none and passes null.
      ASSERT_EQ(dns_cdata_addrr(packed.get(), &rr, &p), 0);
      std::string flat;
      ASSERT_TRUE(dns_test::UncompressedData(pkt, pkt + wire.size(), rr, &flat));
      // Keeps owner, type and TTL and replaces just the data fields. `flat` lives until the end of
      // this round, past the addrr call that reads it.
      dns_rr prr = rr;
      prr.dnsrr_dptr = Bytes(flat);
      prr.dnsrr_dsz = static_cast<unsigned>(flat.size());
      prr.dnsrr_dend = prr.dnsrr_dptr + flat.size();
      ASSERT_EQ(dns_cdata_addrr(plain.get(), &prr, nullptr), 0);
      min_ttl = std::min(min_ttl, static_cast<int>(rr.dnsrr_ttl));
    }
    ASSERT_TRUE(packed);
    EXPECT_EQ(DataHex(packed.get()), DataHex(plain.get()));
    EXPECT_EQ(dns_cdata_nrr(packed.get()), want.size());
    EXPECT_EQ(dns_cdata_ttl(packed.get()), min_ttl);
    // An RRset has no order: dnspython may write it in another order than
    // it lists it.
    std::vector<std::string> got = ReadAll(packed.get());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    ++sets;
  }
  // Without this, a script that exits with status 0 but prints nothing would pass, since the loop
  // would not run.
  EXPECT_GE(sets, 10);
}

TEST(DnsCdata, PackingCases) {
  // Two A records: header, then the 8 address bytes in the order added,
  // each read back with the smallest time to live.
  Cdata a = Start("a.example", DNS_T_A);
  // The explicit length is needed: the literal has a zero as its second byte, and a plain string
  // constructor would stop there.
  const std::string a1("\xc0\x00\x02\x01", 4);
  dns_rr r1 = Rr("a.example", DNS_T_A, a1, 300);
  const std::string a2("\xc0\x00\x02\x02", 4);
  dns_rr r2 = Rr("a.example", DNS_T_A, a2, 100);
  ASSERT_EQ(dns_cdata_addrr(a.get(), &r1, nullptr), 0);
  ASSERT_EQ(dns_cdata_addrr(a.get(), &r2, nullptr), 0);
  EXPECT_EQ(DataHex(a.get()), "000000c0000201c0000202");
  const std::string owner = Hex(Dn("a.example"));
  EXPECT_EQ(ReadAll(a.get()), (std::vector<std::string>{owner + " 1 100 c0000201", owner + " 1 100 c0000202"}));

  // The exchange equal to the owner becomes a pointer to the key's name.
  Cdata mx = Start("example.com", DNS_T_MX);
  const std::string mxd = std::string("\x00\x0a", 2) + Dn("EXAMPLE.com");
  dns_rr m = Rr("example.com", DNS_T_MX, mxd);
  ASSERT_EQ(dns_cdata_addrr(mx.get(), &m, nullptr), 0);
  // 000a is the preference. In c002 the two top bits mark a pointer and the rest is offset 2,
  // where the name starts in the key, behind the two type bytes. The match ignores case, as
  // EXAMPLE.com shows.
  EXPECT_EQ(DataHex(mx.get()).substr(6), "000ac002");

  // Data that does not fit its type is a protocol error, while ANY and OPT are refused as types to
  // store. An SOA needs exactly 20 bytes after its two names, so 19 and 21 bracket that. Type 99
  // has no known layout and takes any bytes.
  struct Case {
    const char* name;
    int typ;
    std::string data;
    int want;
  } cases[] = {
      {"A of 5 bytes", DNS_T_A, "12345", DNS_E_PROTOCOL},
      {"AAAA of 4 bytes", DNS_T_AAAA, "1234", DNS_E_PROTOCOL},
      {"MX of 1 byte", DNS_T_MX, "1", DNS_E_PROTOCOL},
      {"SRV of 5 bytes", DNS_T_SRV, "12345", DNS_E_PROTOCOL},
      {"NS with trailing byte", DNS_T_NS, Dn("x.org") + "!", DNS_E_PROTOCOL},
      {"NS cut", DNS_T_NS, Dn("x.org").substr(0, 4), DNS_E_PROTOCOL},
      {"SOA with 19 bytes", DNS_T_SOA, Dn("a") + Dn("b") + std::string(19, '\0'), DNS_E_PROTOCOL},
      {"SOA with 21 bytes", DNS_T_SOA, Dn("a") + Dn("b") + std::string(21, '\0'), DNS_E_PROTOCOL},
      {"ANY", DNS_T_ANY, "x", DNS_E_INVAL},
      {"OPT", DNS_T_OPT, "", DNS_E_INVAL},
      {"type 99", 99, std::string(300, 'z'), 0},
  };
  for (const Case& c : cases) {
    Cdata cd = Start("o.example", c.typ);
    dns_rr rr = Rr("o.example", c.typ, c.data);
    const int r = dns_cdata_addrr(cd.get(), &rr, nullptr);
    EXPECT_EQ(r, c.want) << c.name;
    // A refused record must leave nothing half written: the count stays 0 and the value is still
    // the bare header.
    if (r != 0) {
      EXPECT_EQ(dns_cdata_nrr(cd.get()), 0u) << c.name;
      EXPECT_EQ(DataHex(cd.get()), "000000") << c.name;
    }
  }
  Cdata generic = Start("o.example", 99);
  const std::string gd(300, 'z');
  dns_rr g = Rr("o.example", 99, gd);
  ASSERT_EQ(dns_cdata_addrr(generic.get(), &g, nullptr), 0);
  // Data of an unknown type is stored behind a two-byte length: 300 is 0x012c, followed by the z
  // bytes, 7a.
  EXPECT_EQ(DataHex(generic.get()).substr(6, 8), "012c7a7a");

  // Wrong type, records after an SOA, an SOA after records.
  const std::string od(16, '\1');
  // 16 bytes is a valid AAAA size, so the refusal comes from the type differing from the A in the
  // key.
  dns_rr other = Rr("a.example", DNS_T_AAAA, od);
  EXPECT_EQ(dns_cdata_addrr(a.get(), &other, nullptr), DNS_E_INVAL);
  const std::string soa_data = Dn("ns.example") + Dn("host.example") + std::string(20, '\x01');
  dns_rr soa = Rr("example", DNS_T_SOA, soa_data, 50);
  EXPECT_EQ(dns_cdata_addsoa(a.get(), &soa, nullptr), DNS_E_BADQUERY);

  // A negative answer: no records, the SOA with the record's TTL.
  Cdata neg = Start("gone.example", DNS_T_ANY);
  dns_cdata_setrcode(neg.get(), DNS_R_NXDOMAIN);
  dns_cdata_setttl(neg.get(), 900);
  ASSERT_EQ(dns_cdata_addsoa(neg.get(), &soa, nullptr), 0);
  EXPECT_EQ(dns_cdata_ttl(neg.get()), 50);
  EXPECT_EQ(dns_cdata_addrr(neg.get(), &r1, nullptr), DNS_E_BADQUERY);
  // nextrr does not hand out the SOA of a negative answer; getsoa is the way to read it.
  EXPECT_EQ(ReadAll(neg.get()), std::vector<std::string>{});
  dnsc_t buf[512];
  dns_rr out{};
  out.dnsrr_dptr = buf;
  out.dnsrr_dsz = sizeof buf;
  EXPECT_EQ(dns_cdata_getsoa(neg.get(), &out), 1);
  EXPECT_EQ(out.dnsrr_typ, DNS_T_SOA);
  EXPECT_EQ(out.dnsrr_ttl, 50);
  EXPECT_EQ(Hex(out.dnsrr_dn, dns_dnlen(out.dnsrr_dn)), Hex(Dn("example")));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), out.dnsrr_dsz), soa_data);

  // A caller buffer too small: the size needed, and the same record again.
  Cdata v6 = Start("v6.example", DNS_T_AAAA);
  const std::string v6d(16, '\x20');
  dns_rr r6 = Rr("v6.example", DNS_T_AAAA, v6d);
  ASSERT_EQ(dns_cdata_addrr(v6.get(), &r6, nullptr), 0);
  // `out` still points at `buf`. The failed call sets dsz from 10 to the 16 needed, which is just
  // the capacity the second call requires, so the caller can retry without setting it.
  out.dnsrr_dsz = 10;
  EXPECT_EQ(dns_cdata_nextrr(v6.get(), &out), DNS_E_NOBUFS);
  EXPECT_EQ(out.dnsrr_dsz, 16u);
  EXPECT_EQ(dns_cdata_nextrr(v6.get(), &out), 1);
  EXPECT_EQ(dns_cdata_nextrr(v6.get(), &out), 0);
}

TEST(DnsCdata, KeysFlagsAndStoredValues) {
  Cdata cd(dns_cdata_init(0));
  ASSERT_EQ(dns_cdata_setdn(cd.get(), nullptr), 0);
  const std::string ad = "1234";
  dns_rr rr = Rr("x", DNS_T_A, ad);
  dnsc_t buf[256];
  // Nonzero at first, so the 0 expected below proves that the call wrote it.
  unsigned n = 99;
  EXPECT_EQ(dns_cdata_addrr(cd.get(), &rr, nullptr), DNS_E_BADQUERY);
  EXPECT_EQ(dns_cdata_nextrr(cd.get(), &rr), DNS_E_BADQUERY);
  EXPECT_EQ(dns_cdata_dn(cd.get(), buf, &n), 0);
  EXPECT_EQ(n, 0u);

  // Of all the bits offered, just DNS_CD_PUB is kept.
  dns_cdata_setflags(cd.get(), 0xFFFF);
  EXPECT_EQ(dns_cdata_getflags(cd.get()), DNS_CD_PUB);

  // A stored value: key then data whose first byte says rcode 3 and SOA.
  const std::string key = dns_test::U16(DNS_T_ANY) + Dn("nx.example");
  ASSERT_EQ(dns_cdata_setkey(cd.get(), key.data(), static_cast<unsigned>(key.size())), 0);
  EXPECT_EQ(dns_cdata_typ(cd.get()), DNS_T_ANY);
  // The SOA's owner is stored as c002, a pointer to the key's name, so getsoa must return
  // nx.example as owner.
  const std::string soa = std::string("\xc0\x02", 2) + Dn("a") + Dn("b") + std::string(20, '\x07');
  const std::string data = std::string("\x23\x00\x00", 3) + soa;
  // The TTL is not part of the stored bytes; the caller passes it beside them, and 77 comes back
  // on the SOA.
  ASSERT_EQ(dns_cdata_setdata(cd.get(), data.data(), static_cast<unsigned>(data.size()), 77), 0);
  EXPECT_EQ(dns_cdata_rcode(cd.get()), 3);
  EXPECT_EQ(dns_cdata_getflags(cd.get()), 0);
  dns_rr out{};
  out.dnsrr_dptr = buf;
  out.dnsrr_dsz = sizeof buf;
  EXPECT_EQ(dns_cdata_getsoa(cd.get(), &out), 1);
  EXPECT_EQ(Hex(out.dnsrr_dn, dns_dnlen(out.dnsrr_dn)), Hex(Dn("nx.example")));
  EXPECT_EQ(out.dnsrr_ttl, 77);
  // `n` is still 0 from the earlier call, so there is no room at all; the call reports the size
  // needed.
  EXPECT_EQ(dns_cdata_dn(cd.get(), nullptr, &n), DNS_E_NOBUFS);
  EXPECT_EQ(n, Dn("nx.example").size());

  // Every truncation of a stored MX value, and a pointer below the key's
  // name or past the end, reads as DNS_E_PROTOCOL without reading outside.
  const std::string mkey = dns_test::U16(DNS_T_MX) + Dn("m.example");
  // Header, preference 5, label "mail", then a pointer to the key's name: 12 bytes. The escape
  // \x04 ends before "mail" because m is no hex digit; a label starting with a to f would be
  // swallowed by it.
  const std::string mval = std::string("\x00\x00\x01\x00\x05\x04mail\xc0\x02", 12);
  // Starts at 4 because 3 bytes are just the header, with no record cut short. A cut at 5 loses
  // the whole name, one at 11 leaves half a pointer.
  for (size_t cut = 4; cut < mval.size(); ++cut) {
    ASSERT_EQ(dns_cdata_setkey(cd.get(), mkey.data(), static_cast<unsigned>(mkey.size())), 0);
    const std::string v = mval.substr(0, cut);
    // A heap block of exactly the cut size lets a memory checker such as AddressSanitizer notice a
    // read one byte too far, which the spare room in a std::string could hide.
    std::unique_ptr<char[]> exact(new char[v.size()]);
    std::memcpy(exact.get(), v.data(), v.size());
    ASSERT_EQ(dns_cdata_setdata(cd.get(), exact.get(), static_cast<unsigned>(v.size()), 10), 0);
    out.dnsrr_dsz = sizeof buf;
    EXPECT_EQ(dns_cdata_nextrr(cd.get(), &out), DNS_E_PROTOCOL) << "cut at " << cut;
  }
  // Offset 1 lies in the type bytes before the name, and 0x7f is far past the 13-byte key. Offset
  // 5 is inside the key but hits the first letter of "example", not a length byte: 2 is the length
  // of "m", 3 the m, 4 the length 7.
  for (const std::string& bad : {std::string("\x00\x00\x01\x00\x05\xc0\x01", 7),
                                 std::string("\x00\x00\x01\x00\x05\xc0\x7f", 7),
                                 std::string("\x00\x00\x01\x00\x05\xc0\x05", 7)}) {
    ASSERT_EQ(dns_cdata_setkey(cd.get(), mkey.data(), static_cast<unsigned>(mkey.size())), 0);
    ASSERT_EQ(dns_cdata_setdata(cd.get(), bad.data(), static_cast<unsigned>(bad.size()), 10), 0);
    out.dnsrr_dsz = sizeof buf;
    EXPECT_EQ(dns_cdata_nextrr(cd.get(), &out), DNS_E_PROTOCOL) << Hex(bad);
  }
  // The uncut value still reads properly after all those errors, once key and data are set again:
  // "mail" plus the pointer expands to mail.m.example.
  ASSERT_EQ(dns_cdata_setkey(cd.get(), mkey.data(), static_cast<unsigned>(mkey.size())), 0);
  ASSERT_EQ(dns_cdata_setdata(cd.get(), mval.data(), static_cast<unsigned>(mval.size()), 10), 0);
  EXPECT_EQ(ReadAll(cd.get()),
            std::vector<std::string>{Hex(Dn("m.example")) + " 15 10 0005" + Hex(Dn("mail.m.example"))});
  EXPECT_EQ(dns_cdata_setkey(cd.get(), nullptr, 3), DNS_E_INVAL);
  // Even an answer without records has its three header bytes, so a value of length 0 is refused.
  EXPECT_EQ(dns_cdata_setdata(cd.get(), "x", 0, 1), DNS_E_INVAL);
}

}  // namespace
