// Configured tables of a context: servers, roots, interfaces, the search
// list and the cost zone.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns_ctx_internal.h"

namespace {

// Exercises the configuration calls of a resolver context against one freshly reset context per
// test. The server, root and interface tables are filled through text or socket addresses until
// they refuse more, read back, and cleared with a null argument. The search list and cost zone
// tests also look at the encoded bytes inside the context, so they depend on its internal layout.
// Steps within a test build on each other: the expected return values are running counts, so
// inserting or moving an add shifts the later ones.
dns_sockaddr Sa(const char* ip, int port = 0, int family = AF_INET) {
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = static_cast<sa_family_t>(family);
  sa.sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin.sin_addr);
  return sa;
}

class DnsServ : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = dns_new(nullptr);
    ASSERT_NE(ctx_, nullptr);
    dns_reset(ctx_);
  }
  void TearDown() override { dns_destroy(ctx_); }
  dns_ctx* ctx_ = nullptr;
};

TEST_F(DnsServ, ServerAndRootTables) {
  using AddText = int (*)(dns_ctx*, const char*);
  using AddSa = int (*)(dns_ctx*, const dns_sockaddr*);
  using Get = int (*)(dns_ctx*, void*, unsigned*);
  // Built inside the test because it holds addresses of fields in ctx_, which exists only once
  // SetUp has run.
  const struct {
    const char* name;
    AddText text;
    AddSa sa;
    Get get;
    int32_t* rr;
  } kTables[] = {
      {"servers", dns_add_serv, dns_add_serv_s, dns_get_serv, &ctx_->dnsc_servi},
      {"roots", dns_add_root, dns_add_root_s, dns_get_root, &ctx_->dnsc_rooti},
  };
  for (const auto& t : kTables) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.text(ctx_, "2001:db8::1"), DNS_E_INVAL);
    EXPECT_EQ(t.text(ctx_, "192.0.2.1 "), DNS_E_INVAL);
    // Only the family tag differs; the bytes are still an IPv4 address, so the refusal must come
    // from the family check.
    const dns_sockaddr v6 = Sa("192.0.2.1", 53, AF_INET6);
    EXPECT_EQ(t.sa(ctx_, &v6), DNS_E_AFNOSUP);
    const dns_sockaddr p = Sa("192.0.2.1", 5353);
    // A successful add returns the new count. Getting 1 here shows that the three refused adds
    // above took no slot.
    EXPECT_EQ(t.sa(ctx_, &p), 1);
    for (int i = 2; i <= 32; ++i) EXPECT_EQ(t.text(ctx_, ("10.0.0." + std::to_string(i)).c_str()), i);
    EXPECT_EQ(t.text(ctx_, "10.0.1.1"), DNS_E_NOBUFS);
    EXPECT_EQ(t.sa(ctx_, &p), DNS_E_NOBUFS);
    EXPECT_EQ(t.get(ctx_, nullptr, nullptr), 32);

    // Room for 20 bytes: one entry copied, the size all need reported.
    unsigned char buf[40];
    std::memset(buf, 0xEE, sizeof buf);
    unsigned size = 20;
    EXPECT_EQ(t.get(ctx_, buf, &size), DNS_E_NOBUFS);
    EXPECT_EQ(size, 32u * 16u);
    dns_sockaddr first;
    std::memcpy(&first, buf, sizeof first);
    EXPECT_EQ(first.sin.sin_port, htons(5353));  // the port is kept as given
    // The 4 bytes left after the first 16-byte entry stay untouched: no partial entry is written.
    EXPECT_EQ(buf[16], 0xEE);
    unsigned none = 0;
    EXPECT_EQ(t.get(ctx_, buf, nullptr), DNS_E_NOBUFS);  // a buffer without a size holds nothing
    // A null buffer makes this a pure size query, which succeeds even though the size passed in is
    // 0.
    EXPECT_EQ(t.get(ctx_, nullptr, &none), 32);
    EXPECT_EQ(none, 32u * 16u);

    *t.rr = 5;
    EXPECT_EQ(t.text(ctx_, nullptr), 0);
    EXPECT_EQ(*t.rr, 0);
    EXPECT_EQ(t.get(ctx_, nullptr, nullptr), 0);
  }
}

TEST_F(DnsServ, Interfaces) {
  // Static, because a lambda passed as a plain function pointer cannot capture; it is cleared
  // first since it outlives a single run of the test.
  static std::vector<int> events;
  events.clear();
  dns_set_dbgfn(
      ctx_,
      [](dns_ctx*, dns_qhdl*, int code, void* info, void*) {
        const auto* ev = static_cast<const dns_dnet*>(info);
        events.push_back(code);
        EXPECT_NE(ev->dnsd_lsa->sin.sin_port, 0);  // the bound address is reported
      },
      nullptr);
  EXPECT_EQ(dns_add_iface(ctx_, "127.0.0.1", 2, 1), 1);
  // One open and close pair for each protocol with a nonzero limit, not one per permitted socket:
  // limits 2 and 1 give two pairs, not three.
  EXPECT_EQ(events, (std::vector<int>{DNS_D_NET_SOCKOPEN, DNS_D_NET_SOCKCLOSE, DNS_D_NET_SOCKOPEN,
                                      DNS_D_NET_SOCKCLOSE}));
  events.clear();
  EXPECT_EQ(dns_add_iface(ctx_, "127.0.0.2", 0, 0), 2);  // nothing to probe
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(dns_add_iface(ctx_, "fe80::1", 1, 0), DNS_E_INVAL);
  const dns_sockaddr v6 = Sa("127.0.0.1", 0, AF_INET6);
  EXPECT_EQ(dns_add_iface_s(ctx_, &v6, 1, 0), DNS_E_AFNOSUP);
  // 192.0.2.1 is not a local address: the probe socket cannot be bound.
  EXPECT_EQ(dns_add_iface(ctx_, "192.0.2.1", 1, 0), DNS_E_FAIL);
  // Zero limits skip the probe, so these adds only fill slots. Starting at 3 confirms that the
  // failed adds did not count.
  for (int i = 3; i <= 16; ++i) EXPECT_EQ(dns_add_iface(ctx_, ("127.0.0." + std::to_string(i)).c_str(), 0, 0), i);
  EXPECT_EQ(dns_add_iface(ctx_, "127.0.0.17", 0, 0), DNS_E_NOBUFS);

  unsigned size = 0;
  // Unlike dns_get_serv, a null buffer with size 0 reports DNS_E_NOBUFS here, yet the needed size
  // is still stored.
  EXPECT_EQ(dns_get_iface(ctx_, nullptr, &size), DNS_E_NOBUFS);
  EXPECT_EQ(size, 16u * 16u);
  dns_sockaddr all[16];
  size = sizeof all;
  EXPECT_EQ(dns_get_iface(ctx_, all, &size), 16);
  const dns_sockaddr with_port = Sa("127.0.0.1", 999);
  unsigned udp = 0, tcp = 0;
  EXPECT_EQ(dns_get_ifcap(ctx_, &with_port, &udp, &tcp), 1);  // the port is ignored
  EXPECT_EQ(udp, 2u);
  EXPECT_EQ(tcp, 1u);
  // The probe was bound to a real port, but the stored entry keeps port 0.
  EXPECT_EQ(all[0].sin.sin_port, 0);
  const dns_sockaddr other = Sa("10.1.1.1");
  EXPECT_EQ(dns_get_ifcap(ctx_, &other, nullptr, nullptr), 0);
  EXPECT_EQ(dns_get_ifcap(ctx_, &v6, nullptr, nullptr), DNS_E_AFNOSUP);
  EXPECT_EQ(dns_add_iface(ctx_, nullptr, 0, 0), 0);
  EXPECT_EQ(dns_get_iface(ctx_, nullptr, nullptr), 0);
}

TEST_F(DnsServ, SearchListFillsToItsLastByteButOne) {
  EXPECT_EQ(dns_add_srch(ctx_, "bad..example"), DNS_E_INVAL);
  EXPECT_EQ(dns_add_srch(ctx_, "a.example"), 0);
  // Encoded length: 1 + 1 for "a", 1 + 7 for "example" and 1 for the closing zero.
  EXPECT_EQ(ctx_->dnsc_srchmax, 11);
  // Names of 1 + 63 + 1 + 7 + 1 = 73 bytes until the buffer is full.
  const std::string label(62, 'x');
  int added = 0;
  while (dns_add_srch(ctx_, (label + std::to_string(added % 10) + ".example").c_str()) == 0) ++added;
  const size_t used = static_cast<size_t>(ctx_->dnsc_srchend - ctx_->dnsc_srchbuf);
  EXPECT_EQ(used, 11u + static_cast<size_t>(added) * 73u);
  // 11 + 13 * 73 = 960 bytes are used; a fourteenth name would need 1033, above the limit of 1023.
  EXPECT_EQ(added, 13);
  EXPECT_GT(used + 73, 1023u);  // the next name would not have fit
  EXPECT_EQ(ctx_->dnsc_srchmax, 73);
  EXPECT_EQ(*ctx_->dnsc_srchend, 0);
  // A shorter name still fits into the remaining bytes.
  const size_t left = 1023 - used;
  if (left >= 3) {
    // A single label of n characters takes n + 2 bytes, so with 63 left, 61 characters fill the
    // space exactly.
    EXPECT_EQ(dns_add_srch(ctx_, std::string(left - 2, 'y').c_str()), 0);
    EXPECT_EQ(ctx_->dnsc_srchend - ctx_->dnsc_srchbuf, 1023);
  }
  // Even the shortest name needs 3 bytes; a full list gives the same code as a malformed name.
  EXPECT_EQ(dns_add_srch(ctx_, "z"), DNS_E_INVAL);
  EXPECT_EQ(dns_add_srch(ctx_, nullptr), 0);
  EXPECT_EQ(ctx_->dnsc_srchend, ctx_->dnsc_srchbuf);
  EXPECT_EQ(ctx_->dnsc_srchmax, 0);
  EXPECT_EQ(ctx_->dnsc_srchbuf[1022], 0);
}

TEST_F(DnsServ, CostZone) {
  EXPECT_EQ(dns_set_cost_zone(ctx_, "first.example"), 0);
  EXPECT_EQ(dns_set_cost_zone(ctx_, "cost.example"), 0);
  ASSERT_NE(ctx_->dnsc_costdn, nullptr);
  // The literal is split because a hex escape would swallow the "c" or "e" that follows. The
  // explicit length 14 keeps the closing zero in the comparison.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx_->dnsc_costdn), 14),
            std::string("\x04" "cost\x07" "example\x00", 14));
  EXPECT_EQ(dns_set_cost_zone(ctx_, "bad..zone"), DNS_E_INVAL);
  // A malformed name does not leave the earlier zone in place; it is dropped.
  EXPECT_EQ(ctx_->dnsc_costdn, nullptr);
  EXPECT_EQ(dns_set_cost_zone(ctx_, "cost.example"), 0);
  EXPECT_EQ(dns_set_cost_zone(ctx_, nullptr), 0);
  EXPECT_EQ(ctx_->dnsc_costdn, nullptr);
}

}  // namespace
