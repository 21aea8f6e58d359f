// Answer records: allocation limits, copies that point into themselves and
// never read past their source, and the record file layout (literal bytes,
// round trips, every truncation refused).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dudi_internal.h"

namespace {

// Builds records byte by byte in this build's layout, as the resolver's
// parsers do: head, element array, strings, canonical name, question name.
class Builder {
 public:
  // The argument is the size of one array element, for example sizeof(dns_mx) for MX. Finish
  // leaves the elements zeroed; the caller fills them through elem(), pointing them at the strings
  // given by str().
  explicit Builder(size_t elem) : elem_(elem) {}
  void* Finish(size_t n_elems, int ttl, const std::vector<std::string>& strings, const char* cname,
               const char* qname, bool shared, size_t extra = 0) {
    // Used bytes are the head, the array, each string with its zero byte and the names; a shared
    // name is counted once. Two addresses with the separate names "a" and "b" need the head plus 8
    // + 2 + 2 bytes.
    size_t need = sizeof(dns_rr_a4) + n_elems * elem_ + extra;
    for (const std::string& s : strings) need += s.size() + 1;
    if (cname != nullptr) need += std::strlen(cname) + 1;
    if (qname != nullptr && !shared) need += std::strlen(qname) + 1;
    // The record comes from the library's allocator, because Rr gives it back through
    // dudi_rr_free.
    rr_ = dns_calloc(1, need);
    auto* g = static_cast<dns_rr_null*>(rr_);
    g->dnsn_size = static_cast<unsigned>(need);
    // dnsn_size covers the whole allocation, dnsn_written only the used part. The copy code is
    // tested against the used part.
    g->dnsn_written = static_cast<unsigned>(need - extra);
    g->dnsn_ttl = ttl;
    g->dnsn_nrr = static_cast<int>(n_elems);
    arr_ = static_cast<char*>(rr_) + sizeof(dns_rr_a4);
    // The array pointer sits at the same offset in the record types built here. It is stored as
    // bytes because the elements are often not addresses, whatever the field's declared type says.
    std::memcpy(static_cast<char*>(rr_) + offsetof(dns_rr_a4, dnsa4_addr), &arr_, sizeof arr_);
    char* s = arr_ + n_elems * elem_;
    for (const std::string& str : strings) {
      strs_.push_back(s);
      std::memcpy(s, str.c_str(), str.size() + 1);
      s += str.size() + 1;
    }
    if (cname != nullptr) {
      g->dnsn_cname = s;
      std::memcpy(s, cname, std::strlen(cname) + 1);
      s += std::strlen(cname) + 1;
    }
    if (shared) {
      // Both fields hold the same pointer, which is how a record shows that the name asked is also
      // the canonical name.
      g->dnsn_qname = g->dnsn_cname;
    } else if (qname != nullptr) {
      g->dnsn_qname = s;
      std::memcpy(s, qname, std::strlen(qname) + 1);
    }
    return rr_;
  }
  // Valid only after Finish, which sets the array and the string positions.
  char* elem(size_t i) { return arr_ + i * elem_; }
  char* str(size_t i) { return strs_[i]; }

 private:
  size_t elem_;
  void* rr_ = nullptr;
  char* arr_ = nullptr;
  std::vector<char*> strs_;
};

// Owns one record and frees it at the end of the scope, also when p is still null after a refused
// call. It must not be copied, or both holders would free the same record.
struct Rr {
  DUDI_RR p = nullptr;
  ~Rr() { dudi_rr_free(&p); }
};

std::string WriteToString(DUDI_TYPE t, DUDI_RR* rr, DUDI_ERR* rc) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* m = open_memstream(&buf, &len);
  *rc = dudi_rr_write(t, rr, m);
  // Closing comes first: only then do buf and len describe the finished output.
  std::fclose(m);
  // Built with the length, since records on file are full of zero bytes.
  std::string out(buf, len);
  std::free(buf);
  return out;
}

DUDI_ERR ReadFromString(DUDI_TYPE t, const std::string& bytes, DUDI_RR* rr, long* pos = nullptr) {
  // A memory stream of size 0 is not accepted everywhere. An empty file is therefore one byte long
  // with that byte already consumed, which leaves the reader at the end. The local copy must live
  // until the stream is closed.
  std::string copy = bytes.empty() ? std::string(1, '\0') : bytes;
  FILE* f = fmemopen(copy.data(), bytes.empty() ? 1 : copy.size(), "rb");
  if (bytes.empty()) std::fgetc(f);
  const DUDI_ERR rc = dudi_rr_read(t, rr, f);
  if (pos != nullptr) *pos = std::ftell(f);
  std::fclose(f);
  return rc;
}

// The bytes are in the machine's own order, the same order in which the expected file contents are
// written here.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(DudiRr, AllocationLimits) {
  Rr a;
  EXPECT_EQ(dudi_rr_alloc(&a.p, 1024), ERBLE_OK);
  EXPECT_EQ(static_cast<dns_rr_null*>(a.p)->dnsn_size, 1024u);
  Rr b;
  // 1024 bytes is the largest record: one byte more is refused and the caller's pointer stays
  // null.
  EXPECT_EQ(dudi_rr_alloc(&b.p, 1025), ERBLE_NOMEM);
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(dudi_rr_realloc(nullptr, 10), ERBLE_BADPAR);
  Rr c;
  ASSERT_EQ(dudi_rr_realloc(&c.p, 64), ERBLE_OK);
  void* first = c.p;
  EXPECT_EQ(dudi_rr_realloc(&c.p, 32), ERBLE_OK);  // big enough: kept
  EXPECT_EQ(c.p, first);
  EXPECT_EQ(dudi_rr_realloc(&c.p, 2000), ERBLE_NOMEM);  // the old record stays
  EXPECT_EQ(c.p, first);
  // The size reported is the used part, not the allocation: this record has 64 bytes but nothing
  // written in it yet.
  EXPECT_EQ(dudi_rr_get_size(&c.p), 0u);
  EXPECT_EQ(dudi_rr_get_size(nullptr), 0u);
}

TEST(DudiRr, CopiedMxPointsIntoCopyAndKeepsSharedName) {
  Builder b(sizeof(dns_mx));
  Rr src;
  src.p = b.Finish(2, 300, {"mail.test", "mx2.backup.test"}, "test", "test", true);
  // The names point into the source record, so a correct copy has to move them to its own strings.
  dns_mx m0{10, b.str(0)}, m1{20, b.str(1)};
  std::memcpy(b.elem(0), &m0, sizeof m0);
  std::memcpy(b.elem(1), &m1, sizeof m1);
  Rr dst;
  ASSERT_EQ(dudi_rr_dup(ERBLT_DNS_MX, &src.p, &dst.p), ERBLE_OK);
  auto* d = static_cast<dns_rr_mx*>(dst.p);
  const char* lo = static_cast<const char*>(dst.p);
  const char* hi = lo + d->dnsmx_size;
  ASSERT_EQ(d->dnsmx_nrr, 2);
  EXPECT_EQ(d->dnsmx_qname, d->dnsmx_cname);
  EXPECT_STREQ(d->dnsmx_cname, "test");
  EXPECT_EQ(d->dnsmx_ttl, 300);
  for (int i = 0; i < 2; ++i) {
    // The range check is needed because the string comparisons below would also pass with pointers
    // left in the source, which is still alive here.
    EXPECT_GE(d->dnsmx_mx[i].name, lo);
    EXPECT_LT(d->dnsmx_mx[i].name, hi);
  }
  EXPECT_STREQ(d->dnsmx_mx[1].name, "mx2.backup.test");
  EXPECT_EQ(d->dnsmx_mx[1].priority, 20);
  EXPECT_EQ(dudi_rr_get_size(&dst.p), dudi_rr_get_size(&src.p));
}

TEST(DudiRr, DupReusesOrGrowsAndCpyRefusesSmallRecord) {
  Builder b(sizeof(struct in_addr));
  Rr src;
  src.p = b.Finish(3, 60, {}, "five.test", "five.test", true);
  // Three addresses of 4 bytes each.
  std::memset(b.elem(0), 1, 12);
  const uint32_t used = dudi_rr_get_size(&src.p);
  Rr big;
  ASSERT_EQ(dudi_rr_alloc(&big.p, 512), ERBLE_OK);
  ASSERT_EQ(dudi_rr_dup(ERBLT_DNS_A, &src.p, &big.p), ERBLE_OK);
  // A size of still 512 shows that the existing record was reused; a new one would have had only
  // the size needed.
  EXPECT_EQ(static_cast<dns_rr_a4*>(big.p)->dnsa4_size, 512u);
  Rr small;
  ASSERT_EQ(dudi_rr_alloc(&small.p, 16), ERBLE_OK);
  // dudi_rr_cpy works within the record it is given and refuses 16 bytes, while dudi_rr_dup below
  // replaces the record with one of exactly the used size.
  EXPECT_EQ(dudi_rr_cpy(ERBLT_DNS_A, &src.p, &small.p), ERBLE_NOMEM);
  ASSERT_EQ(dudi_rr_dup(ERBLT_DNS_A, &src.p, &small.p), ERBLE_OK);
  EXPECT_EQ(static_cast<dns_rr_a4*>(small.p)->dnsa4_size, used);
  // A record copied onto itself stays as it is.
  EXPECT_EQ(dudi_rr_cpy(ERBLT_DNS_A, &small.p, &small.p), ERBLE_OK);
  EXPECT_STREQ(static_cast<dns_rr_a4*>(small.p)->dnsa4_cname, "five.test");
  // SOA has no record form here, which gives ERBLE_FAIL; a missing source is a bad parameter
  // instead.
  EXPECT_EQ(dudi_rr_cpy(ERBLT_DNS_SOA, &src.p, &big.p), ERBLE_FAIL);
  EXPECT_EQ(dudi_rr_cpy(ERBLT_DNS_A, nullptr, &big.p), ERBLE_BADPAR);
}

// A source whose pointers leave its used bytes is refused, not followed.
TEST(DudiRr, CopyBoundedBySourceLength) {
  Builder b(sizeof(char*));
  Rr src;
  src.p = b.Finish(1, 60, {"ns1.test"}, "test", "test", true);
  // This string is readable memory, so a copy that followed the pointer would succeed quietly.
  // Only the bounds check can produce the expected refusal.
  const char* outside = "far.away";
  std::memcpy(b.elem(0), &outside, sizeof outside);
  Rr dst;
  EXPECT_EQ(dudi_rr_dup(ERBLT_DNS_NS, &src.p, &dst.p), ERBLE_BADPAR);
  // A string that runs to the end of the used bytes without its zero byte.
  Rr src2;
  Builder b2(sizeof(char*));
  // Without names the string is the last thing in the record, so overwriting its zero byte leaves
  // no terminator before the end of the used bytes.
  src2.p = b2.Finish(1, 60, {"ns1.test"}, nullptr, nullptr, false);
  char* s = b2.str(0);
  std::memcpy(b2.elem(0), &s, sizeof s);
  s[std::strlen(s)] = 'x';
  EXPECT_EQ(dudi_rr_dup(ERBLT_DNS_NS, &src2.p, &dst.p), ERBLE_BADPAR);
  // A count larger than the array that fits.
  Rr src3;
  Builder b3(sizeof(struct in_addr));
  src3.p = b3.Finish(1, 60, {}, nullptr, nullptr, false);
  // 1000 addresses would need 4000 bytes where the array holds 4. The count of -1 below must be
  // refused on its own, before it could turn into a huge unsigned size.
  static_cast<dns_rr_a4*>(src3.p)->dnsa4_nrr = 1000;
  EXPECT_EQ(dudi_rr_dup(ERBLT_DNS_A, &src3.p, &dst.p), ERBLE_BADPAR);
  static_cast<dns_rr_a4*>(src3.p)->dnsa4_nrr = -1;
  EXPECT_EQ(dudi_rr_dup(ERBLT_DNS_A, &src3.p, &dst.p), ERBLE_BADPAR);
}

TEST(DudiRr, FileLayoutOfARecord) {
  Builder b(sizeof(struct in_addr));
  Rr src;
  src.p = b.Finish(2, 300, {}, "a", "b", false);
  const unsigned char addrs[8] = {192, 0, 2, 1, 192, 0, 2, 2};
  std::memcpy(b.elem(0), addrs, 8);
  DUDI_ERR rc;
  const std::string bytes = WriteToString(ERBLT_DNS_A, &src.p, &rc);
  ASSERT_EQ(rc, ERBLE_OK);
  int32_t nrr = 2, ttl = 300;
  // The first field is the used size of the record in memory, not the length of the file. Each
  // name is preceded by its length, zero byte included, so "a" is stored with length 2.
  const std::string want = U32(dudi_rr_get_size(&src.p)) + std::string(reinterpret_cast<char*>(&nrr), 4) +
                           std::string(reinterpret_cast<char*>(&ttl), 4) +
                           std::string(reinterpret_cast<const char*>(addrs), 8) + U32(2) + std::string("a\0", 2) +
                           U32(2) + std::string("b\0", 2);
  // 4 + 4 + 4 for size, count and TTL, 8 for the addresses and 6 for each name make 32.
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes, want);
  Rr back;
  long pos = 0;
  ASSERT_EQ(ReadFromString(ERBLT_DNS_A, bytes, &back.p, &pos), ERBLE_OK);
  EXPECT_EQ(pos, 32);
  auto* r = static_cast<dns_rr_a4*>(back.p);
  ASSERT_EQ(r->dnsa4_nrr, 2);
  EXPECT_EQ(std::memcmp(r->dnsa4_addr, addrs, 8), 0);
  EXPECT_STREQ(r->dnsa4_cname, "a");
  EXPECT_STREQ(r->dnsa4_qname, "b");
  EXPECT_EQ(r->dnsa4_ttl, 300);
  // Every truncation is refused with the file code.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Rr t;
    // The cuts run from 0, which takes the empty file path of ReadFromString, to 31, which lacks
    // only the last zero byte.
    EXPECT_EQ(ReadFromString(ERBLT_DNS_A, bytes.substr(0, cut), &t.p), ERBLE_FILE) << cut;
  }
}

TEST(DudiRr, TxtAndEtxtFromOneFile) {
  // Two texts of 2 and 1 bytes, written as TXT.
  Builder b(sizeof(dns_txt));
  Rr src;
  src.p = b.Finish(2, 60, {"ab", "c"}, "txt.test", "txt.test", true);
  dns_txt t0{2, reinterpret_cast<unsigned char*>(b.str(0))}, t1{1, reinterpret_cast<unsigned char*>(b.str(1))};
  std::memcpy(b.elem(0), &t0, sizeof t0);
  std::memcpy(b.elem(1), &t1, sizeof t1);
  DUDI_ERR rc;
  const std::string bytes = WriteToString(ERBLT_DNS_TXT, &src.p, &rc);
  ASSERT_EQ(rc, ERBLE_OK);
  Rr txt;
  ASSERT_EQ(ReadFromString(ERBLT_DNS_TXT, bytes, &txt.p), ERBLE_OK);
  auto* r = static_cast<dns_rr_txt*>(txt.p);
  ASSERT_EQ(r->dnstxt_nrr, 2);
  EXPECT_EQ(r->dnstxt_txt[0].len, 2);
  // Comparing one byte more than the length checks the zero byte that the TXT reader puts after
  // each text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r->dnstxt_txt[0].txt), 3), std::string("ab\0", 3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r->dnstxt_txt[1].txt), 2), std::string("c\0", 2));
  Rr etxt;
  ASSERT_EQ(ReadFromString(ERBLT_DNS_ETXT, bytes, &etxt.p), ERBLE_OK);
  auto* e = static_cast<dns_rr_txt*>(etxt.p);
  ASSERT_EQ(e->dnstxt_nrr, 2);
  EXPECT_EQ(e->dnstxt_txt[0].len, 2);
  EXPECT_EQ(e->dnstxt_txt[1].len, 1);
  // Read as ETXT, the same file gives texts that lie back to back with no zero byte between them,
  // so three bytes from the first text run on into the second.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e->dnstxt_txt[0].txt), 3), "abc");
  // A text with a length but no bytes cannot be written.
  r->dnstxt_txt[1].txt = nullptr;
  // The second text still has length 1, so the writer must notice the null pointer; the output is
  // ignored and only the code counts.
  WriteToString(ERBLT_DNS_TXT, &txt.p, &rc);
  EXPECT_EQ(rc, ERBLE_BADPAR);
}

TEST(DudiRr, RawPacketRecord) {
  std::string pkt(100, '\0');
  // The values wrap at 256 but do not repeat within 100 bytes, so a shifted or shortened copy
  // would show.
  for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<char>(i * 7);
  Rr src;
  ASSERT_EQ(dudi_rr_alloc(&src.p, static_cast<uint32_t>(sizeof(dns_rr_pkt) + pkt.size())), ERBLE_OK);
  auto* p = static_cast<dns_rr_pkt*>(src.p);
  p->dnspkt_psize = 100;
  p->dnspkt_written = static_cast<unsigned>(sizeof(dns_rr_pkt) + 100);
  std::memcpy(p + 1, pkt.data(), pkt.size());
  DUDI_ERR rc;
  const std::string bytes = WriteToString(ERBLT_PKT, &src.p, &rc);
  ASSERT_EQ(rc, ERBLE_OK);
  // The size on file is 115 for 100 bytes of packet, 15 more than the data that follows it. With
  // its own 4 bytes the file is 104 long.
  EXPECT_EQ(bytes, U32(115) + pkt);
  Rr back;
  long pos = 0;
  // The extra bytes show that the reader takes its length from the size field and stops at 104,
  // not at the end of the file.
  ASSERT_EQ(ReadFromString(ERBLT_PKT, bytes + "tail", &back.p, &pos), ERBLE_OK);
  EXPECT_EQ(pos, 104);
  auto* q = static_cast<dns_rr_pkt*>(back.p);
  EXPECT_EQ(q->dnspkt_psize, 100u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(DNS_RR_PKT_DATA(q)), 100), pkt);
  Rr bad;
  // 14 is less than the 15 added to a packet's length, so no valid length is left.
  EXPECT_EQ(ReadFromString(ERBLT_PKT, U32(14), &bad.p), ERBLE_FILE);
}

TEST(DudiRr, ReaderRefusesSizesBeyondRecordOrFile) {
  int32_t one = 1, huge = 0x7FFFFFFF, neg = -1, ttl = 5;
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Most cases lie in one field: 200 addresses need 800 bytes where the file has 8, and the name
  // "abc" has length 3 with no room for its zero byte. The 250 addresses are all present, but
  // their 1000 bytes and the head pass the 1024 limit although the size field says only 100, so
  // that field cannot be what is relied on.
  struct Case {
    const char* what;
    DUDI_TYPE type;
    std::string bytes;
    DUDI_ERR want;
  } cases[] = {
      {"written above the limit", ERBLT_DNS_A, U32(1025) + i32(one) + i32(ttl), ERBLE_NOMEM},
      {"packet above the limit", ERBLT_PKT, U32(5000), ERBLE_NOMEM},
      {"negative count", ERBLT_DNS_A, U32(40) + i32(neg) + i32(ttl), ERBLE_FILE},
      {"count beyond any record", ERBLT_DNS_A, U32(40) + i32(huge) + i32(ttl), ERBLE_FILE},
      {"count beyond the file", ERBLT_DNS_A, U32(40) + i32(200) + i32(ttl) + std::string(8, 'x'), ERBLE_FILE},
      {"name length beyond the file", ERBLT_DNS_NS, U32(40) + i32(one) + i32(ttl) + U32(900) + "abc", ERBLE_FILE},
      {"name length beyond any record", ERBLT_DNS_NS, U32(40) + i32(one) + i32(ttl) + U32(0xFFFFFFFF), ERBLE_FILE},
      {"name without zero byte", ERBLT_DNS_NS, U32(40) + i32(one) + i32(ttl) + U32(3) + "abc" + U32(0) + U32(0),
       ERBLE_FILE},
      {"negative text length", ERBLT_DNS_TXT, U32(40) + i32(one) + i32(ttl) + i32(neg), ERBLE_FILE},
      {"values too large for a record", ERBLT_DNS_A, U32(100) + i32(250) + i32(ttl) + std::string(1000, 'a') +
                                                         U32(0) + U32(0),
       ERBLE_NOMEM},
      {"type without records", ERBLT_DNS_SOA, U32(40), ERBLE_FAIL},
  };
  for (const Case& k : cases) {
    // A new holder for each case, so that no record is carried over into the next read.
    Rr r;
    EXPECT_EQ(ReadFromString(k.type, k.bytes, &r.p), k.want) << k.what;
  }
}

}  // namespace
