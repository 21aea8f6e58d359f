// The header-chain checker's DNS object store: pool, objects, clients and
// the context's life cycle.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mhchecklib.h"

namespace {

// Exercises the checker's object store through its C functions: a zeroing memory pool, objects for
// addresses, domains and texts that exist once per value, objects derived from them, and the
// client slots. The fixture gives each TEST_F its own context with three client slots and releases
// it afterwards, so objects and counts never carry over between tests. Where a test wants to prove
// that one value yields one object it compares pointers, not texts. Address and domain texts that
// must be refused are checked twice, by the null result and by an unchanged hash table count.
class DnsCtxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mhchecklib_dns_ctx_init(&ctx_, 3), MHCheck_Ok); }
  void TearDown() override { mhchecklib_dns_ctx_release(&ctx_); }
  MHCheckDNSContextStruct ctx_;
};

TEST(MHChPool, CarvesAlignedAndGivesLargeRequestsTheirOwnBlock) {
  MHChMemS mem;
  EXPECT_EQ(mhchecklib_memory_init(nullptr, 4096), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchecklib_memory_init(&mem, 0), MHCheckErr_InvParam);
  ASSERT_EQ(mhchecklib_memory_init(&mem, 4096), MHCheck_Ok);
  // A count of zero gives null, not a pointer to an empty piece.
  EXPECT_EQ(mhchecklib_memory_get(&mem, 0, 8), nullptr);
  auto *a = static_cast<unsigned char *>(mhchecklib_memory_get(&mem, 1, 3));
  auto *b = static_cast<unsigned char *>(mhchecklib_memory_get(&mem, 2, 8));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The first request took 3 bytes, so the second cannot simply follow it: with a 16-byte maximum
  // alignment the pool has to skip ahead to the next multiple of 16.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
  EXPECT_GE(b, a + 3);
  // Two members of 8 bytes make 16 bytes, so the loop reads the whole request.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], 0) << "zeroed";
  // Room and position of the current block are noted here, so that the next request can be shown
  // to leave both alone.
  const unsigned left = mem.free_block_size;
  unsigned char *free_at = mem.free_block;
  // 5000 bytes exceed the 4096-byte block size. The request gets a block to itself, which brings
  // the count to 2, while small requests go on filling the first block.
  void *big = mhchecklib_memory_get(&mem, 1, 5000);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(mem.free_block_size, left) << "the current block is untouched";
  EXPECT_EQ(mem.free_block, free_at);
  EXPECT_EQ(mhchst_array_size(&mem.mem_blocks), 2u);
  // A request that no longer fits starts a new block.
  void *rest = mhchecklib_memory_get(&mem, 1, left + 1);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(mhchst_array_size(&mem.mem_blocks), 3u);
  // nmemb * size past 32 bits is refused, not wrapped.
  EXPECT_EQ(mhchecklib_memory_get(&mem, 0x10000, 0x10001), nullptr);
  // Reset drops the blocks but keeps the pool initialised, so the next request works without a
  // second init. Pointers handed out earlier must not be used after it.
  mhchecklib_memory_reset(&mem);
  EXPECT_EQ(mhchst_array_size(&mem.mem_blocks), 0u);
  EXPECT_NE(mhchecklib_memory_get(&mem, 1, 1), nullptr) << "usable after reset";
  // The request after the reset allocated again, so the pool still has to be released.
  mhchecklib_memory_release(&mem);
}

TEST(MHChDnsCtx, InitArguments) {
  MHCheckDNSContextStruct ctx;
  EXPECT_EQ(mhchecklib_dns_ctx_init(nullptr, 1), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchecklib_dns_ctx_init(&ctx, 0), MHCheckErr_InvParam);
  // Null is accepted by both calls. They return nothing to compare, so coming back at all is the
  // check.
  mhchecklib_dns_ctx_reset(nullptr);
  mhchecklib_dns_ctx_release(nullptr);
}

TEST_F(DnsCtxTest, IPObjectsAreStoredReversedWithTheirNetworks) {
  PDNSObjInfoS ip = mhchecklib_check_in_IP(&ctx_, "192.0.2.7");
  ASSERT_NE(ip, nullptr);
  EXPECT_STREQ(ip->object.data.value, "7.2.0.192");
  EXPECT_EQ(mhchecklib_dns_object_search(&ctx_, "7.2.0.192", MHChDNSObj_IP), ip);
  // The object type is part of the lookup: the same text asked for as a domain finds nothing.
  EXPECT_EQ(mhchecklib_dns_object_search(&ctx_, "7.2.0.192", MHChDNSObj_Domain), nullptr);
  ASSERT_NE(ip->tr_object, nullptr);
  EXPECT_STREQ(ip->tr_object->object.data.value, "2.0.192");
  // A network object is its own tr_object, so code that follows the link must stop at an object
  // pointing to itself.
  EXPECT_EQ(ip->tr_object->tr_object, ip->tr_object);
  EXPECT_EQ(ip->tr_object->object.data.tld_shift, 2u) << "'0.192'";
  EXPECT_EQ(mhchecklib_check_in_IP(&ctx_, "192.0.2.7"), ip) << "one object per value";
  EXPECT_EQ(mhchecklib_check_in_IP(&ctx_, "192.0.2.8")->tr_object, ip->tr_object);

  // The forward object holds the address in its usual order and links back through IPR_object.
  // Asking again returns the same one.
  PDNSObjInfoS fwd = mhchecklib_dns_object_init_IPR(&ctx_, ip);
  ASSERT_NE(fwd, nullptr);
  EXPECT_STREQ(fwd->object.data.value, "192.0.2.7");
  EXPECT_EQ(fwd->IPR_object, ip);
  EXPECT_EQ(mhchecklib_dns_object_init_IPR(&ctx_, ip), fwd);

  // Texts that are no IPv4 address are refused and stored nowhere.
  const unsigned before = qelsdk_hashtable_count(ctx_.hash_resolve_info);
  // One rule is broken per entry: an octet above 255, too few parts, letters, too many parts, no
  // text, a trailing space.
  for (const char *bad : {"256.1.1.1", "1.2.3", "a.b.c.d", "1.2.3.4.5", "", "1.2.3.4 "}) {
    EXPECT_EQ(mhchecklib_check_in_IP(&ctx_, bad), nullptr) << bad;
  }
  EXPECT_EQ(qelsdk_hashtable_count(ctx_.hash_resolve_info), before);
}

// Lower-casing and dropping the final dot happen before the lookup, so different spellings of a
// name meet in one object.
TEST_F(DnsCtxTest, DomainsAreNormalisedOnce) {
  PDNSObjInfoS d = mhchecklib_check_in_domain(&ctx_, "Mail.Example.COM.");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(mhchecklib_check_in_domain(&ctx_, "mail.example.com"), d);
  EXPECT_STREQ(d->object.data.value, "mail.example.com");
  ASSERT_NE(d->tr_object, nullptr);
  EXPECT_STREQ(d->tr_object->object.data.value, "example.com");
  // tld_shift is an offset into the text: "example." has 8 characters, so "com" starts at 8.
  EXPECT_EQ(d->tr_object->object.data.tld_shift, 8u);
  // Checking in the host name already stored its parent domain, and a later check-in of that
  // domain returns the same object.
  EXPECT_EQ(mhchecklib_check_in_domain(&ctx_, "example.com"), d->tr_object);

  // The name must be a writable array because dns_object_create changes it in place; a string
  // literal would not do.
  char name[] = "WWW.Example.Org";
  PDNSObjInfoS w = mhchecklib_dns_object_create(&ctx_, name, MHChDNSObj_Domain);
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(name, "www.example.org") << "normalised in the caller's buffer";

  // Three labels of 63 with their dots make 192, then 59 and ".com" bring it to 255, the longest
  // name accepted. No label passes 63, so only the total length is tested.
  std::string n255 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                     std::string(63, 'c') + "." + std::string(59, 'd') + ".com";
  ASSERT_EQ(n255.size(), 255u);
  EXPECT_NE(mhchecklib_check_in_domain(&ctx_, n255.c_str()), nullptr);
  // Counted after the 255-character name went in, so the later comparison covers just the three
  // refused names.
  const unsigned before = qelsdk_hashtable_count(ctx_.hash_resolve_info);
  EXPECT_EQ(mhchecklib_check_in_domain(&ctx_, ("x" + n255).c_str()), nullptr) << "256 characters";
  EXPECT_EQ(mhchecklib_check_in_domain(&ctx_, "com"), nullptr);
  EXPECT_EQ(mhchecklib_check_in_domain(&ctx_, ""), nullptr);
  EXPECT_EQ(qelsdk_hashtable_count(ctx_.hash_resolve_info), before);

  // A text has no parent, so it is its own tr_object. As with the other kinds, the empty text is
  // refused.
  PDNSObjInfoS t = mhchecklib_check_in_binary(&ctx_, "v=spf1 -all");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->tr_object, t);
  EXPECT_EQ(t->rrqs, nullptr) << "texts have no query slots";
  EXPECT_EQ(mhchecklib_check_in_binary(&ctx_, ""), nullptr);
}

TEST_F(DnsCtxTest, WwwObjects) {
  PDNSObjInfoS d = mhchecklib_check_in_domain(&ctx_, "example.com");
  PDNSObjInfoS w = mhchecklib_dns_object_init_www(&ctx_, d);
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w->object.data.value, "www.example.com");
  EXPECT_EQ(w->object.data.tr_shift, 4u);
  EXPECT_EQ(w->object.data.tld_shift, 12u);
  EXPECT_EQ(w->tr_object, d);
  EXPECT_EQ(mhchecklib_dns_object_init_www(&ctx_, w), w) << "already a www. name";
  EXPECT_EQ(mhchecklib_dns_object_init_www(&ctx_, d), w);
  // An address object has no www name, so the result is null.
  EXPECT_EQ(mhchecklib_dns_object_init_www(&ctx_, mhchecklib_check_in_IP(&ctx_, "192.0.2.1")),
            nullptr);
  std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                          std::string(63, 'c') + "." + std::string(56, 'd') + ".com";
  PDNSObjInfoS ld = mhchecklib_check_in_domain(&ctx_, long_name.c_str());
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(mhchecklib_dns_object_init_www(&ctx_, ld), nullptr) << "would pass 255 characters";
}

// check_in_qdata turns the caller's texts into objects, and the query type decides which
// out-pointers it fills. A text that makes no object leaves null in its place while the call still
// returns MHCheck_Ok, so callers have to test each pointer.
TEST_F(DnsCtxTest, QueryDataBecomesObjects) {
  PDNSObjInfoS o1 = nullptr, o2 = nullptr;
  MHChQData_RR ptr{"192.0.2.7"};
  ASSERT_EQ(mhchecklib_check_in_qdata(&ctx_, MHChQ_PTR, &ptr, &o1, &o2, nullptr, nullptr), MHCheck_Ok);
  ASSERT_NE(o1, nullptr);
  EXPECT_STREQ(o1->object.data.value, "7.2.0.192");
  MHChQData_SPF spf{"Example.COM", "not-an-ip"};
  ASSERT_EQ(mhchecklib_check_in_qdata(&ctx_, MHChQ_SPF, &spf, &o1, &o2, nullptr, nullptr), MHCheck_Ok);
  EXPECT_STREQ(o1->object.data.value, "example.com");
  EXPECT_EQ(o2, nullptr) << "an object that cannot be made";
  // For an MTA query the three sender texts go into the MTA struct and the domain into the second
  // object. The first object is not needed, and the absent HELO gives a null member.
  MHChQData_MTAD mtad{"192.0.2.7", nullptr, "mail.example.net", "example.com", 0, {}};
  MHChMTAPrS mta{};
  ASSERT_EQ(mhchecklib_check_in_qdata(&ctx_, MHChQ_MTAD, &mtad, nullptr, &o2, &mta, nullptr),
            MHCheck_Ok);
  EXPECT_NE(mta.frIP, nullptr);
  EXPECT_EQ(mta.frHELO, nullptr);
  EXPECT_STREQ(mta.frRDNS->object.data.value, "mail.example.net");
  EXPECT_STREQ(o2->object.data.value, "example.com");
  // The same query without an MTA struct to fill is refused.
  EXPECT_EQ(mhchecklib_check_in_qdata(&ctx_, MHChQ_MTAD, &mtad, nullptr, &o2, nullptr, nullptr),
            MHCheckErr_NullPointer);
  EXPECT_EQ(mhchecklib_check_in_qdata(&ctx_, MHChQ_Last, &mtad, &o1, &o2, &mta, nullptr),
            MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_check_in_qdata(nullptr, MHChQ_A, &ptr, &o1, &o2, nullptr, nullptr),
            MHCheckErr_NullPointer);
}

TEST_F(DnsCtxTest, ResetForgetsKnowledgeAndKeepsClients) {
  MHCheckDNSClientStruct c1, c2, other;
  ASSERT_EQ(mhchecklib_dns_client_init(&c1, nullptr, nullptr, nullptr, nullptr), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_dns_client_init(&c2, nullptr, nullptr, nullptr, nullptr), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_subscribe_dns_client(&ctx_, &c1), MHCheck_Ok);
  // Subscribing again to the same context succeeds without using another slot, which is why c2
  // still gets ID 1.
  ASSERT_EQ(mhchecklib_subscribe_dns_client(&ctx_, &c1), MHCheck_Ok) << "already subscribed";
  ASSERT_EQ(mhchecklib_subscribe_dns_client(&ctx_, &c2), MHCheck_Ok);
  EXPECT_EQ(c1.clientID, 0);
  EXPECT_EQ(c2.clientID, 1);
  // Client state is set to non-zero values here, so the reset below can be seen clearing it while
  // the subscription stays.
  c2.no_dns_info_mode = 1;
  ctx_.dns_clients_awq[1] = 4;

  MHCheckDNSContextStruct second;
  ASSERT_EQ(mhchecklib_dns_ctx_init(&second, 1), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_subscribe_dns_client(&second, &c1), MHCheckErr_InvalidAPIUsage)
      << "a client belongs to one context at a time";
  // The refused c1 did not use up the single slot, so this client still fits, and the one after it
  // does not.
  ASSERT_EQ(mhchecklib_dns_client_init(&other, nullptr, nullptr, nullptr, nullptr), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_subscribe_dns_client(&second, &other), MHCheck_Ok);
  MHCheckDNSClientStruct extra;
  mhchecklib_dns_client_init(&extra, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(mhchecklib_subscribe_dns_client(&second, &extra), MHCheckErr_Fail) << "no free slot";
  mhchecklib_dns_ctx_release(&second);
  EXPECT_EQ(other.dns_ctx, nullptr) << "release unsubscribes";
  EXPECT_EQ(other.clientID, -1);

  // Fills each kind of knowledge the reset must drop: objects, a record, an updated object
  // context, a relation pair, the question counter and the update flag.
  PDNSObjInfoS d = mhchecklib_check_in_domain(&ctx_, "mail.example.com");
  PDNSObjInfoS ip = mhchecklib_check_in_IP(&ctx_, "192.0.2.7");
  mhchecklib_create_RR(&ctx_, d, ip, DNSRR_A);
  ASSERT_EQ(mhchecklib_dns_object_update_ctx(&ctx_, d, MHChDNSObjCtx_All), MHCheck_Ok);
  ASSERT_NE(mhchecklib_rltn_pair_create(&ctx_, ip, d), nullptr);
  ctx_.q_asked_num = 3;
  ctx_.update_rltn_q_fl = 1;

  // From here on the old object pointers are not used again; lookups go by text.
  mhchecklib_dns_ctx_reset(&ctx_);
  EXPECT_EQ(mhchecklib_dns_object_search(&ctx_, "mail.example.com", MHChDNSObj_Domain), nullptr);
  EXPECT_EQ(mhchecklib_dns_object_search(&ctx_, "7.2.0.192", MHChDNSObj_IP), nullptr);
  EXPECT_EQ(qelsdk_hashtable_count(ctx_.hash_rltn_pairs), 0u);
  EXPECT_EQ(ctx_.q_asked_num, 0u);
  EXPECT_EQ(ctx_.update_rltn_q_fl, 0u);
  EXPECT_EQ(ctx_.dns_clients[0], &c1);
  EXPECT_EQ(ctx_.dns_clients[1], &c2);
  EXPECT_EQ(c2.no_dns_info_mode, 0u);
  EXPECT_EQ(ctx_.dns_clients_awq[1], 0u);
  EXPECT_NE(mhchecklib_check_in_domain(&ctx_, "mail.example.com"), nullptr) << "usable again";

  // Frees slot 0 while c2 stays in slot 1. The next subscription fills the gap, so IDs are reused
  // and say nothing about the order of subscribing.
  mhchecklib_unsubscribe_dns_client(&ctx_, &c1);
  EXPECT_EQ(ctx_.dns_clients[0], nullptr);
  EXPECT_EQ(c1.dns_ctx, nullptr);
  EXPECT_EQ(mhchecklib_subscribe_dns_client(&ctx_, &c1), MHCheck_Ok);
  EXPECT_EQ(c1.clientID, 0) << "the first free slot";
  // c1 and c2 are locals of this test and are gone when TearDown releases the context. Release
  // writes to clients still subscribed, so both must be unsubscribed first.
  mhchecklib_unsubscribe_dns_client(&ctx_, &c1);
  mhchecklib_unsubscribe_dns_client(&ctx_, &c2);
}

}  // namespace
