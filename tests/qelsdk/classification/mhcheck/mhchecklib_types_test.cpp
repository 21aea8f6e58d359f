// Conversions, names and table hashes of the header-chain checker.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mhchecklib.h"
#include "stat_hashtable.h"

namespace {

// Pins the checker's conversion functions, type names and hash callbacks to literal tables and to
// hashes computed separately. The first two tests walk rows of expected values and feed a result
// back through the inverse conversion where one exists, so a row checks both directions. The hash
// test compares pointer hashes with shash_hsum and the string hash with a loop written out in the
// test. The last test fills zero-initialised query records and compares them through the
// stored-query callbacks. The tests share no state, and each works on its own local objects.
TEST(MHChTypes, RecordTypeConversions) {
  struct Row {
    int rr;
    unsigned rltn;
    int obj_owner, obj_data, slot;
    const char *name;
  } rows[] = {
      {DNSRR_A, MHChDNSRltn_A, MHChDNSObj_Domain, MHChDNSObj_IP, MHChDomainRR_A, "A"},
      {DNSRR_MX, MHChDNSRltn_MX, MHChDNSObj_Domain, MHChDNSObj_Domain, MHChDomainRR_MX, "MX"},
      {DNSRR_NS, MHChDNSRltn_NS, MHChDNSObj_Domain, MHChDNSObj_Domain, MHChDomainRR_NS, "NS"},
      {DNSRR_PTR, MHChDNSRltn_PTR, MHChDNSObj_IP, MHChDNSObj_Domain, MHChIPRR_PTR, "PTR"},
      {DNSRR_TXT, MHChDNSRltn_TXT, MHChDNSObj_Domain, MHChDNSObj_Binary, MHChDomainRR_TXT, "TXT"},
      {0, 0, 0, 0, -1, "UNK"},
      {6, 0, 0, 0, -1, "UNK"},
  };
  // The rows for 0 and 6 are the unmapped cases: relation 0, object type 0 on both sides, slot -1
  // and the name "UNK".
  for (const Row &r : rows) {
    EXPECT_EQ(mhchecklib_DNSRRT_to_DNSRelationT(r.rr), r.rltn) << r.rr;
    // The second argument picks the side of the record: 1 asks for the owner's object type, 0 for
    // the data's. PTR shows why both are needed, since its owner is an IP and its data a domain,
    // the reverse of A.
    EXPECT_EQ(mhchecklib_DNSRRT_to_DNSObjT(r.rr, 1), r.obj_owner) << r.rr;
    EXPECT_EQ(mhchecklib_DNSRRT_to_DNSObjT(r.rr, 0), r.obj_data) << r.rr;
    EXPECT_EQ(mhchecklib_DNSRRT_to_DNSObjRRT(r.rr), r.slot) << r.rr;
    // The record slot agrees whichever way it is reached.
    EXPECT_EQ(mhchecklib_DNSRelationT_to_DNSObjRRT(r.rltn), r.slot) << r.rr;
    EXPECT_STREQ(mhcheck_DNSRRTypeToStr(r.rr), r.name);
    // For a mapped record type the query type has the same number, so q can be passed straight
    // back as a record type. An unmapped type gives 0, and 0 maps to 0 again.
    const int q = mhchecklib_DNSRRT_to_QueryT(r.rr);
    EXPECT_EQ(q, r.rltn != 0 ? r.rr : 0);
    EXPECT_EQ(mhchecklib_QueryT_to_DNSRRT(q), q);
    EXPECT_EQ(mhchecklib_DNSRelationT_to_DNSRRT(r.rltn), r.rltn != 0 ? r.rr : 0);
  }
  // Negated codes select the Ext relations, in the order of this array: -1 gives Ext_A, -4 gives
  // Ext_PTR and -5 gives Ext_TXT. The range ends there, so -6 falls back to relation 0.
  const unsigned reverse[] = {MHChDNSRltn_Ext_A, MHChDNSRltn_Ext_MX, MHChDNSRltn_Ext_NS,
                              MHChDNSRltn_Ext_PTR, MHChDNSRltn_Ext_TXT};
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(mhchecklib_DNSRRT_to_DNSRelationT(-i), reverse[i - 1]);
  EXPECT_EQ(mhchecklib_DNSRRT_to_DNSRelationT(-6), 0u);
}

TEST(MHChTypes, RelationConversions) {
  struct Row {
    unsigned rltn;
    // The query slot and the record slot are separate numberings; relation A, for example, has
    // query slot 1 and record slot 2. A slot number does not identify a relation by itself, as TXT
    // and PTR both have query slot 0. The value -1 means that the relation has no slot of that
    // kind.
    int qtype, qslot, rrslot;
  } rows[] = {
      {MHChDNSRltn_SPF, MHChQ_SPF, -1, 0},        {MHChDNSRltn_TXT, MHChQ_TXT, 0, 1},
      {MHChDNSRltn_PTR, MHChQ_PTR, 0, 0},         {MHChDNSRltn_A, MHChQ_A, 1, 2},
      {MHChDNSRltn_MX, MHChQ_MX, 3, 4},           {MHChDNSRltn_NS, MHChQ_NS, 6, 7},
      {MHChDNSRltn_A_PTR, 0, 1, 1},               {MHChDNSRltn_All_PTR, 0, 2, -1},
      {MHChDNSRltn_PTR_A, 0, 2, 3},               {MHChDNSRltn_All_A, 0, 9, -1},
      {MHChDNSRltn_A_MX, 0, 4, 5},                {MHChDNSRltn_PTR_A_MX, 0, 5, 6},
      {MHChDNSRltn_All_MX, 0, 10, -1},            {MHChDNSRltn_A_NS, 0, 7, 8},
      {MHChDNSRltn_PTR_A_NS, 0, 8, 9},            {MHChDNSRltn_All_NS, 0, 11, -1},
      {MHChDNSRltn_Ext_TXT, 0, -1, 0},            {MHChDNSRltn_Ext_A, 0, -1, 2},
      {MHChDNSRltn_Ext_SPF, 0, -1, 3},            {MHChDNSRltn_Ext_PTR, 0, -1, 10},
      {MHChDNSRltn_Ext_MX, 0, -1, 11},            {MHChDNSRltn_Ext_NS, 0, -1, 12},
      {MHChDNSRltn_Ctx, MHChQ_RRCtx, -1, -1},     {MHChDNSRltn_IPD, MHChQ_IPD, -1, -1},
      {MHChDNSRltn_DD, MHChQ_DD, -1, -1},         {MHChDNSRltn_MTAD, MHChQ_MTAD, -1, -1},
      {MHChDNSRltn_Known, 0, -1, -1},             {MHChDNSRltn_IPIP, 0, -1, -1},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(mhchecklib_DNSRelationT_to_QueryT(r.rltn), r.qtype) << std::hex << r.rltn;
    EXPECT_EQ(mhchecklib_DNSRelationT_to_DNSObjQT(r.rltn), r.qslot) << std::hex << r.rltn;
    EXPECT_EQ(mhchecklib_DNSRelationT_to_DNSObjRRT(r.rltn), r.rrslot) << std::hex << r.rltn;
    // The way back exists only where a query type does. Combined relations such as A_PTR have
    // query type 0, which converts to relation 0 and not to the row's relation.
    if (r.qtype != 0) {
      EXPECT_EQ(mhchecklib_QueryT_to_DNSRelationT(r.qtype), r.rltn);
    }
  }
  // Valid query types run from 1 to 10, so 0 and 11 are the nearest values outside on either side.
  // The name loop below covers the same two ends and expects "Unk" there.
  EXPECT_EQ(mhchecklib_QueryT_to_DNSRelationT(0), 0u);
  EXPECT_EQ(mhchecklib_QueryT_to_DNSRelationT(11), 0u);
  const char *names[] = {"Unk", "A", "MX", "NS", "PTR", "TXT", "SPF", "RRCtx", "IPD", "DD", "MTAD", "Unk"};
  for (int q = 0; q <= 11; ++q) EXPECT_STREQ(mhchecklib_QueryTToStr(q), names[q]);

  // Entry i here pairs with entry i of rltns, for example 0x10 with PTR and 0x100 with MX. Each
  // value is a single bit, and the loop checks the pairing in both directions, so a new entry must
  // go at the same position in both arrays.
  const unsigned ctx_bits[] = {0x10, 0x20, 0x100, 0x200, 0x400, 0x1000, 0x2000, 0x4000, 0x10000, 0x20000, 0x100000};
  const unsigned rltns[] = {MHChDNSRltn_PTR,  MHChDNSRltn_A_PTR,    MHChDNSRltn_MX,
                            MHChDNSRltn_A_MX, MHChDNSRltn_PTR_A_MX, MHChDNSRltn_NS,
                            MHChDNSRltn_A_NS, MHChDNSRltn_PTR_A_NS, MHChDNSRltn_A,
                            MHChDNSRltn_PTR_A, MHChDNSRltn_TXT};
  for (size_t i = 0; i < sizeof ctx_bits / sizeof ctx_bits[0]; ++i) {
    EXPECT_EQ(mhchecklib_MHChRRCtxRltnT_to_MHChDNSRltnT(ctx_bits[i]), rltns[i]);
    EXPECT_EQ(mhchecklib_MHChDNSRltnT_to_MHChRRCtxRltnT(rltns[i]), ctx_bits[i]);
  }
  // 0x30 is 0x10 | 0x20, the bits of PTR and A_PTR together. The conversion takes one bit at a
  // time and answers 0 instead of picking one of the two.
  EXPECT_EQ(mhchecklib_MHChRRCtxRltnT_to_MHChDNSRltnT(0x30), 0u) << "a combined request";
  EXPECT_EQ(mhchecklib_MHChDNSRltnT_to_MHChRRCtxRltnT(MHChDNSRltn_All_PTR), 0u);
  EXPECT_EQ(mhchecklib_version(), 0x03020500u);
  EXPECT_EQ(mhchecklib_rev(), 18239u);
}

// The checker's tables use the C components' byte hash; the statistics
// tables compute the same hash over a key of bytes, which serves as the
// second implementation here.
TEST(MHChTypes, HashesFollowTheByteHash) {
  int a = 0, b = 0;
  void *pa = &a;
  // What is hashed is the pointer's own bytes, hence &pa and sizeof pa, not the int behind it. The
  // value changes with the address, so it can be compared with a second computation but not with a
  // constant.
  EXPECT_EQ(mhchecklib_voidp_hash(pa), shash_hsum(&pa, sizeof pa));
  EXPECT_EQ(mhchecklib_DNSObjCtx_hash(pa), shash_hsum(&pa, sizeof pa));
  EXPECT_EQ(mhchecklib_voidp_hash_equal(pa, pa), 1);
  EXPECT_EQ(mhchecklib_voidp_hash_equal(pa, &b), 0);
  EXPECT_EQ(mhchecklib_DNSObjCtx_hash_equal(nullptr, nullptr), 0) << "NULL is never an entry";

  DNSObjectInfoStruct o1{}, o2{};
  MHCheckRelationPairStruct p{}, q{};
  p.object1 = q.object1 = &o1;
  p.object2 = q.object2 = &o2;
  p.mask = {1, 1};
  // The pair's hash runs over the two object pointers laid end to end. The mask must stay out of
  // it because p and q, whose masks differ, have to compare equal, and equal entries need equal
  // hashes.
  void *ptrs[2] = {&o1, &o2};
  EXPECT_EQ(mhchecklib_RltnPair_hash(&p), shash_hsum(ptrs, sizeof ptrs));
  EXPECT_EQ(mhchecklib_RltnPair_hash_equal(&p, &q), 1) << "masks do not take part";
  q.object2 = &o1;
  EXPECT_EQ(mhchecklib_RltnPair_hash_equal(&p, &q), 0) << "the pair is ordered";

  MHChecksDoneHashItem d1{&o1, 3, &o2, 4}, d2 = d1;
  EXPECT_EQ(mhchecklib_MHChDone_hash(&d1), mhchecklib_MHChDone_hash(&d2));
  EXPECT_EQ(mhchecklib_MHChDone_hash_equal(&d1, &d2), 1);
  // attr2 is the sole difference now. The hashes are not compared again, since unequal items may
  // still collide.
  d2.attr2 = 5;
  EXPECT_EQ(mhchecklib_MHChDone_hash_equal(&d1, &d2), 0);

  char text[] = "example.com";
  // Seeded with n = 0 and the first character; shash_hsum seeds with the
  // length, so compare against a hand-seeded walk instead.
  uint32_t h = (static_cast<uint32_t>('e') << 3) ^ 0x4E6505A7u;
  for (const char *c = text; *c != '\0'; ++c) h ^= (h << 7) + (h >> 7) + static_cast<uint32_t>(*c);
  EXPECT_EQ(mhchecklib_string_hash(text), h);
  // A second array puts the same text at another address, so a comparison of pointers would fail
  // here.
  char same[] = "example.com";
  EXPECT_EQ(mhchecklib_string_hash_equal(text, same), 1);

  DNSObjectInfoStruct x{}, y{};
  char v1[] = "example.com", v2[] = "example.com";
  x.object.type = MHChDNSObj_Domain;
  x.object.data.value = v1;
  y.object.type = MHChDNSObj_Domain;
  y.object.data.value = v2;
  EXPECT_EQ(mhchecklib_DNSObj_hash(&x), mhchecklib_DNSObj_hash(&y));
  EXPECT_EQ(mhchecklib_DNSObj_hash_equal(&x, &y), 1);
  y.object.type = MHChDNSObj_Binary;
  EXPECT_EQ(mhchecklib_DNSObj_hash_equal(&x, &y), 0) << "the same text as another type";
}

// Stored-query identity: record queries by relation and object alone,
// relation queries by every data field, mask included.
TEST(MHChTypes, QueryIdentity) {
  DNSObjectInfoStruct o1{}, o2{}, o3{}, o4{};
  MHChQPrS_RR r1{}, r2{};
  r1.head.rType = r2.head.rType = MHChDNSRltn_PTR_A_MX;
  r1.data.object = r2.data.object = &o1;
  // State and updated_fl are made to differ on purpose, because a lookup must find a stored query
  // whatever progress it has made.
  r1.head.state = MHChQSt_Done;
  r2.updated_fl = 1;
  EXPECT_EQ(mhchecklib_QueryS_hash(&r1), mhchecklib_QueryS_hash(&r2));
  EXPECT_EQ(mhchecklib_QueryS_hash_equal(&r1, &r2), 1) << "other fields do not count";
  r2.head.rType = MHChDNSRltn_A_MX;
  EXPECT_EQ(mhchecklib_QueryS_hash_equal(&r1, &r2), 0);

  MHChQPrS_MTAD m1{}, m2{};
  m1.head.rType = m2.head.rType = MHChDNSRltn_MTAD;
  // Designed so that the two records differ in one field at a time: m2 copies the four objects and
  // the mask, and then only the mask goes from 0x1 to 0x3.
  m1.data = {&o1, &o2, &o3, &o4, 0x1};
  m2.data = m1.data;
  EXPECT_EQ(mhchecklib_QueryS_hash_equal(&m1, &m2), 1);
  m2.data.mask = 0x3;
  EXPECT_EQ(mhchecklib_QueryS_hash_equal(&m1, &m2), 0) << "masks differ";

  MHChQPrS_SPF s1{}, s2{};
  s1.head.rType = s2.head.rType = MHChDNSRltn_SPF;
  s1.data = {&o1, &o2};
  s2.data = {&o1, &o2};
  EXPECT_EQ(mhchecklib_QueryS_hash_equal(&s1, &s2), 1);
  MHChQPrS k1{}, k2{};
  // The two records have identical contents and still compare unequal. IPIP has no query type in
  // the relation table above either.
  k1.rType = k2.rType = MHChDNSRltn_IPIP;
  EXPECT_EQ(mhchecklib_QueryS_hash_equal(&k1, &k2), 0) << "no stored query has this type";
}

}  // namespace
