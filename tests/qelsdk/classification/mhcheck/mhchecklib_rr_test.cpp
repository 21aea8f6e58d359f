// Records of the header-chain checker's DNS context: answer propagation,
// searches, record contexts and their results; the derived lists against a
// set model and across every order of the same answers.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mhchecklib.h"

namespace {

// Drives a DNS context directly with single records and checks the lists, record contexts and
// relation pairs it derives from them. The fixture tests check objects in through D and IP, link
// them with records, and read the lists back with Values or ListOf. The order tests feed sequences
// of Answer into fresh contexts, flatten each context into a Snapshot of strings, and compare that
// with the lists Model computes and with the snapshots of other orders. Object pointers come from
// a context and are used only until its reset or release.
class RRTest : public ::testing::Test {
 protected:
  // ctx_ has no initialiser, so this call must come before any use of it. A fatal failure here
  // makes gtest skip the test body.
  void SetUp() override { ASSERT_EQ(mhchecklib_dns_ctx_init(&ctx_, 1), MHCheck_Ok); }
  void TearDown() override { mhchecklib_dns_ctx_release(&ctx_); }

  // Asking again for the same name gives the object already stored. RecordContextResult relies on
  // this when it names mx1.example.com a second time to add its address.
  PDNSObjInfoS D(const char *name) {
    PDNSObjInfoS o = mhchecklib_check_in_domain(&ctx_, name);
    EXPECT_NE(o, nullptr) << name;
    return o;
  }
  PDNSObjInfoS IP(const char *ip) {
    PDNSObjInfoS o = mhchecklib_check_in_IP(&ctx_, ip);
    EXPECT_NE(o, nullptr) << ip;
    return o;
  }
  // Values of an object's list, in order.
  static std::vector<std::string> Values(PDNSObjInfoS o, unsigned rltn) {
    std::vector<std::string> out;
    const int slot = mhchecklib_DNSRelationT_to_DNSObjRRT(rltn);
    // A null object, a relation without a list slot and an object without a list table all read as
    // an empty list, so a test can check for absence without guarding first.
    if (o == nullptr || slot < 0 || o->rrs.rr_array == nullptr) return out;
    PMHCheckArrayS list = o->rrs.rr_array[slot];
    for (unsigned i = 0; i < mhchst_array_size(list); ++i) {
      out.push_back((*static_cast<PDNSObjInfoS *>(mhchst_array_get_item_by_index(list, i)))
                        ->object.data.value);
    }
    return out;
  }
  // Unlike Values this has no guards: the object must have its list table and the relation must
  // map to a slot, since a negative slot would index before the array.
  static PMHCheckArrayS ListOf(PDNSObjInfoS o, unsigned rltn) {
    return o->rrs.rr_array[mhchecklib_DNSRelationT_to_DNSObjRRT(rltn)];
  }

  MHCheckDNSContextStruct ctx_;
};

using V = std::vector<std::string>;

TEST_F(RRTest, PtrAndAInEitherOrderChainBothWays) {
  for (int order = 0; order < 2; ++order) {
    // The reset drops the objects of the previous pass, so both are checked in again afterwards
    // instead of being reused.
    mhchecklib_dns_ctx_reset(&ctx_);
    PDNSObjInfoS ip = IP("192.0.2.7"), d = D("mail.example.com");
    if (order == 0) {
      mhchecklib_create_RR(&ctx_, ip, d, DNSRR_PTR);
      mhchecklib_create_RR(&ctx_, d, ip, DNSRR_A);
    } else {
      mhchecklib_create_RR(&ctx_, d, ip, DNSRR_A);
      mhchecklib_create_RR(&ctx_, ip, d, DNSRR_PTR);
    }
    EXPECT_EQ(Values(ip, MHChDNSRltn_A_PTR), V{"7.2.0.192"}) << "order " << order;
    EXPECT_EQ(Values(d, MHChDNSRltn_PTR_A), V{"mail.example.com"}) << "order " << order;
    EXPECT_EQ(Values(ip, MHChDNSRltn_Ext_A), V{"mail.example.com"});
    EXPECT_EQ(Values(d, MHChDNSRltn_Ext_PTR), V{"7.2.0.192"});
  }
}

TEST_F(RRTest, MxBeforeItsHostsAddressStillFillsTheChain) {
  PDNSObjInfoS d = D("example.com"), mx = D("mx.example.net"), ip = IP("198.51.100.9");
  PDNSObjInfoS name = D("mx9.example.net");
  mhchecklib_create_RR(&ctx_, d, mx, DNSRR_MX);
  EXPECT_TRUE(Values(d, MHChDNSRltn_A_MX).empty());
  // This answer is about mx.example.net, yet it must also extend example.com, which refers to that
  // host through its MX. The stored reverse link Ext_MX, checked below, leads from the host back
  // to the domain.
  mhchecklib_create_RR(&ctx_, mx, ip, DNSRR_A);
  EXPECT_EQ(Values(d, MHChDNSRltn_A_MX), V{"9.100.51.198"});
  mhchecklib_create_RR(&ctx_, ip, name, DNSRR_PTR);
  EXPECT_EQ(Values(d, MHChDNSRltn_PTR_A_MX), V{"mx9.example.net"});
  EXPECT_EQ(Values(mx, MHChDNSRltn_Ext_MX), V{"example.com"});
  // The same answer twice leaves one member.
  mhchecklib_create_RR(&ctx_, mx, ip, DNSRR_A);
  mhchecklib_create_RR(&ctx_, d, mx, DNSRR_MX);
  EXPECT_EQ(Values(mx, MHChDNSRltn_A), V{"9.100.51.198"});
  EXPECT_EQ(Values(d, MHChDNSRltn_MX), V{"mx.example.net"});
  EXPECT_EQ(mhchecklib_have_object_dns_info(&ctx_, "mx.example.net", MHChDNSObj_Domain, DNSRR_A), 1u);
  EXPECT_EQ(mhchecklib_have_object_dns_info(&ctx_, "example.com", MHChDNSObj_Domain, DNSRR_MX), 1u);
  EXPECT_EQ(mhchecklib_have_object_dns_info(&ctx_, "example.com", MHChDNSObj_Domain, DNSRR_NS), 0u);
  // PTR is a list of IPs only; asking a domain for it must not read the
  // domain's slot of the same number (its SPF list).
  mhchecklib_create_SPF_pass(&ctx_, d, ip);
  EXPECT_EQ(mhchecklib_have_object_dns_info(&ctx_, "example.com", MHChDNSObj_Domain, DNSRR_PTR), 0u);
  // The lookup goes by the stored value, so the IP is named in its reversed form.
  EXPECT_EQ(mhchecklib_have_object_dns_info(&ctx_, "9.100.51.198", MHChDNSObj_IP, DNSRR_PTR), 1u);
  EXPECT_EQ(Values(d, MHChDNSRltn_SPF), V{"9.100.51.198"});
  EXPECT_EQ(Values(ip, MHChDNSRltn_Ext_SPF), V{"example.com"});
}

TEST_F(RRTest, WrongTypesStoreNothing) {
  PDNSObjInfoS d = D("example.com"), ip = IP("192.0.2.1");
  PDNSObjInfoS t = mhchecklib_check_in_binary(&ctx_, "v=spf1 -all");
  mhchecklib_create_RR(&ctx_, ip, d, DNSRR_A);   // owner must be the domain
  mhchecklib_create_RR(&ctx_, d, d, DNSRR_PTR);  // owner must be an IP
  // 6 is used as a type outside the record types; it must be ignored and not be taken as a slot
  // number.
  mhchecklib_create_RR(&ctx_, d, ip, static_cast<DNSRRT>(6));
  // The slots are read directly, so every list of both objects is checked, not just the one the
  // refused record would have gone to.
  for (int slot = 0; slot < MHChDomainRR_Last; ++slot) EXPECT_EQ(d->rrs.rr_array[slot], nullptr);
  for (int slot = 0; slot < MHChIPRR_Last; ++slot) EXPECT_EQ(ip->rrs.rr_array[slot], nullptr);
  mhchecklib_create_RR(&ctx_, d, t, DNSRR_TXT);
  EXPECT_EQ(Values(d, MHChDNSRltn_TXT), V{"v=spf1 -all"});
  EXPECT_EQ(Values(t, MHChDNSRltn_Ext_TXT), V{"example.com"});
}

TEST_F(RRTest, WwwNamesShareAddresses) {
  PDNSObjInfoS d = D("example.com"), w = D("www.example.com");
  PDNSObjInfoS ip1 = IP("192.0.2.1"), ip2 = IP("192.0.2.2");
  mhchecklib_create_A_with_www(&ctx_, w, ip1);
  EXPECT_EQ(Values(d, MHChDNSRltn_A), V{"1.2.0.192"}) << "stored for the existing bare name";
  mhchecklib_create_A_with_www(&ctx_, d, nullptr);  // an empty answer of the bare name
  EXPECT_EQ(Values(d, MHChDNSRltn_A), V{"1.2.0.192"});
  mhchecklib_create_A_with_www(&ctx_, D("www.host.other.org"), ip2);
  // Checking the bare name in does not copy anything by itself; the list stays empty until the
  // call with the null address below.
  PDNSObjInfoS o = D("host.other.org");
  EXPECT_TRUE(Values(o, MHChDNSRltn_A).empty()) << "the bare object existed only after";
  mhchecklib_create_A_with_www(&ctx_, o, nullptr);
  EXPECT_EQ(Values(o, MHChDNSRltn_A), V{"2.2.0.192"}) << "taken from the www. name";
  EXPECT_EQ(mhchecklib_dns_object_search(&ctx_, "www.www.example.com", MHChDNSObj_Domain), nullptr)
      << "no object is created";
}

TEST_F(RRTest, ListSearches) {
  PDNSObjInfoS d = D("example.com");
  PDNSObjInfoS a = D("a.example.com"), b = D("b.example.com"), c = D("c.example.net");
  PDNSObjInfoS ip = IP("192.0.2.7");
  mhchecklib_create_RR(&ctx_, ip, a, DNSRR_PTR);
  mhchecklib_create_RR(&ctx_, ip, b, DNSRR_PTR);
  PMHCheckArrayS ptr = ListOf(ip, MHChDNSRltn_PTR);
  // Starts at a value that is neither 0 nor 1, so the check below proves that the call writes the
  // flag even when there is just one domain.
  unsigned multi = 9;
  // a.example.com and b.example.com both shorten to example.com, which makes the result unique.
  // Adding c.example.net brings in a second registrable domain, so the name becomes null and the
  // flag 1.
  EXPECT_STREQ(mhchecklib_get_uniq_PTR_domain_truncated(ptr, &multi), "example.com");
  EXPECT_EQ(multi, 0u);
  mhchecklib_create_RR(&ctx_, ip, c, DNSRR_PTR);
  EXPECT_EQ(mhchecklib_get_uniq_PTR_domain_truncated(ptr, &multi), nullptr);
  EXPECT_EQ(multi, 1u);
  EXPECT_EQ(mhchecklib_get_uniq_PTR_domain_truncated(nullptr, &multi), nullptr);
  EXPECT_EQ(multi, 0u);

  // The list holds a, b, c. The number limits how many members are looked at, and the last
  // argument chooses between the same object (0) and the same registrable part (1). example.com is
  // not a member itself, so only the second form finds something.
  EXPECT_EQ(mhchecklib_search_object_in_array(ptr, 3, d, 0), nullptr);
  EXPECT_EQ(mhchecklib_search_object_in_array(ptr, 3, d, 1), a) << "first with the same tr";
  EXPECT_EQ(mhchecklib_search_object_in_array(ptr, 1, c, 0), nullptr) << "only the first member";
  EXPECT_EQ(mhchecklib_search_object_in_array(ptr, 3, c, 0), c);

  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx_section(&ctx_, ip, MHChDNSRltn_PTR, 0, b, 0), b);
  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx_section(&ctx_, ip, MHChDNSRltn_PTR, 3, b, 0), nullptr);
  // For the Object relation the object itself is compared. a and b are different names under
  // example.com, so they match by registrable part and not by identity.
  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx_section(&ctx_, a, MHChDNSRltn_Object, 0, b, 1), a);
  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx_section(&ctx_, a, MHChDNSRltn_Object, 0, b, 0), nullptr);
  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx_section(&ctx_, a, MHChDNSRltn_Ext_PTR, 0, ip, 0), ip);
  // a is in this IP's PTR list, but the combined relation value is not resolved to that list and
  // finds nothing.
  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx_section(&ctx_, ip, MHChDNSRltn_All_PTR, 0, a, 0), nullptr);

  PDNSObjInfoS ip2 = IP("192.0.2.8");
  mhchecklib_create_RR(&ctx_, ip2, D("z.example.com"), DNSRR_PTR);
  mhchecklib_create_RR(&ctx_, ip2, c, DNSRR_PTR);
  PMHCheckArrayS ptr2 = ListOf(ip2, MHChDNSRltn_PTR);
  // The first list holds a, b, c and the second z, c. By identity only c is common. By registrable
  // part a already matches z through example.com, so the search ends before it gets to c.
  EXPECT_EQ(mhchecklib_search_rr_arrays_overlap(ptr, ptr2, 0), c);
  EXPECT_STREQ(mhchecklib_search_rr_arrays_overlap(ptr, ptr2, 1)->object.data.value, "z.example.com")
      << "the member of the second list, for the first member of the first";
  EXPECT_EQ(mhchecklib_search_rr_arrays_overlap(ptr, nullptr, 1), nullptr);

  // Several members at once, each once; a relation of another object type
  // (NS is a domain's list) adds nothing to an IP.
  PDNSObjInfoS many[] = {a, b, a, nullptr, c};
  PDNSObjInfoS holder = D("holder.example.com");
  // The count of 5 covers the repeated a and the null entry. Both are skipped, which leaves three
  // members in the order they were given.
  mhchecklib_add_rrs_to_array(&ctx_.mem_blocks, holder, many, 5, MHChDNSRltn_NS);
  EXPECT_EQ(Values(holder, MHChDNSRltn_NS), (V{"a.example.com", "b.example.com", "c.example.net"}));
  mhchecklib_add_rrs_to_array(&ctx_.mem_blocks, ip2, many, 5, MHChDNSRltn_NS);
  for (int slot = 0; slot < MHChIPRR_Last; ++slot) {
    if (slot != MHChIPRR_PTR) {
      EXPECT_EQ(ip2->rrs.rr_array[slot], nullptr) << slot;
    }
  }
  // The result points into the object itself and is not a copy, so it must not be used after the
  // context is reset or released.
  EXPECT_EQ(mhchecklib_get_RRs(&ctx_, "holder.example.com", MHChDNSObj_Domain), &holder->rrs);
  EXPECT_EQ(mhchecklib_get_RRs(&ctx_, "nobody.example.com", MHChDNSObj_Domain), nullptr);
  EXPECT_EQ(mhchecklib_dns_obj_ctx_get(&ctx_, "holder.example.com", MHChDNSObj_Domain), nullptr)
      << "no context built";
}

TEST_F(RRTest, RecordContextsAndOverlaps) {
  PDNSObjInfoS d = D("example.com"), mx = D("mx.example.net"), ip = IP("198.51.100.9");
  mhchecklib_create_RR(&ctx_, d, mx, DNSRR_MX);
  mhchecklib_create_RR(&ctx_, mx, ip, DNSRR_A);
  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx(d, ip, MHChDNSObjCtx_D), nullptr)
      << "contexts are built on request";
  ASSERT_EQ(mhchecklib_dns_object_update_ctx(&ctx_, d, MHChDNSObjCtx_D), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx(d, ip, MHChDNSObjCtx_D), ip);
  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx(d, ip, MHChDNSObjCtx_MX), ip);
  // The address belongs to the MX host, and example.com has no A record of its own. It is found
  // through the MX context and the whole-domain context, but not through the A context.
  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx(d, ip, MHChDNSObjCtx_A), nullptr);
  // A context also holds the registrable parts of its names: mx.example.net brings in example.net,
  // which no record here mentions.
  EXPECT_EQ(mhchecklib_search_in_dns_object_ctx(d, mx->tr_object, MHChDNSObjCtx_MX), mx->tr_object);

  PDNSObjInfoS sip = IP("203.0.113.5"), name = D("out.example.com");
  mhchecklib_create_RR(&ctx_, sip, name, DNSRR_PTR);
  EXPECT_EQ(mhchecklib_search_dns_object_ctxs_overlap(sip, MHChDNSObjCtx_PTR, d, MHChDNSObjCtx_D),
            nullptr)
      << "the IP's context is not built yet";
  ASSERT_EQ(mhchecklib_dns_object_update_ctx(&ctx_, sip, MHChDNSObjCtx_All), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_search_dns_object_ctxs_overlap(sip, MHChDNSObjCtx_PTR, d, MHChDNSObjCtx_D),
            d) << "the PTR name's registrable part is the domain";
  // The same object must come back with the two sides swapped, even though one context belongs to
  // an IP and the other to a domain.
  EXPECT_EQ(mhchecklib_search_dns_object_ctxs_overlap(d, MHChDNSObjCtx_D, sip, MHChDNSObjCtx_PTR), d);

  EXPECT_EQ(mhchecklib_dns_object_update_ctx(&ctx_, d, static_cast<MHChDNSObjCtxT>(7)),
            MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_dns_object_update_ctx(&ctx_, d, MHChDNSObjCtx_Unknown), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_dns_object_update_ctx(&ctx_, d, MHChDNSObjCtx_PTR), MHCheck_Ok)
      << "a context of the other type does nothing";
  EXPECT_EQ(d->ctxs->IP_ctx, nullptr);
  // example.com has no NS record here, so its NS context overlaps the MX context only through the
  // domain itself.
  EXPECT_EQ(mhchecklib_is_RR_ctxs_overlap(d->ctxs->NS_ctx, d->ctxs->MX_ctx), d)
      << "every domain context holds the domain";
  PDNSObjInfoS fresh = D("fresh.example.org");
  EXPECT_EQ(mhchecklib_dns_object_add_relation_ctx(&ctx_, fresh, nullptr, MHChDNSRltn_NS), MHCheck_Ok);
  ASSERT_NE(fresh->ctxs, nullptr);
  EXPECT_NE(fresh->ctxs->NS_ctx, nullptr) << "NULL data only creates the table";
  EXPECT_EQ(mhchecklib_is_RR_ctxs_overlap(fresh->ctxs->NS_ctx, d->ctxs->MX_ctx), nullptr) << "empty";
  // A relation without a context table is accepted and ignored: the call returns Ok and no table
  // appears.
  EXPECT_EQ(mhchecklib_dns_object_add_relation_ctx(&ctx_, fresh, d, MHChDNSRltn_Ext_MX), MHCheck_Ok);
  EXPECT_EQ(fresh->ctxs->IP_ctx, nullptr) << "no table for that relation";
}

TEST_F(RRTest, RecordContextResult) {
  PDNSObjInfoS d = D("example.com");
  const char *hosts[] = {"mx1.example.com", "mx2.example.com", "mx3.example.org"};
  for (const char *h : hosts) mhchecklib_create_RR(&ctx_, d, D(h), DNSRR_MX);
  mhchecklib_create_RR(&ctx_, D("mx1.example.com"), IP("192.0.2.1"), DNSRR_A);
  mhchecklib_create_RR(&ctx_, d, mhchecklib_check_in_binary(&ctx_, "v=spf1 mx -all"), DNSRR_TXT);
  // Left uninitialised on purpose of the checks below: the call itself has to set every field they
  // read, including the null pointer and zero size of the empty A list.
  MHChQResData_RRCtx res;
  ASSERT_EQ(mhchecklib_dns_object_get_RRCtx(&ctx_, d, &res), MHCheck_Ok);
  ASSERT_EQ(res.MX_size, 3u);
  for (unsigned i = 0; i < 3; ++i) EXPECT_STREQ(res.MX[i].value, hosts[i]);
  // The offset of the registrable part within the name: "mx1." is 4 characters long, so value + 4
  // is "example.com".
  EXPECT_EQ(res.MX[0].tr_shift, 4u);
  // Index 3 lies one past MX_size, so the array needs room for one entry more than it counts.
  EXPECT_EQ(res.MX[3].value, nullptr) << "a zeroed entry ends the list";
  ASSERT_EQ(res.A_MX_size, 1u);
  EXPECT_STREQ(res.A_MX[0], "192.0.2.1") << "addresses in forward form";
  ASSERT_EQ(res.TXT_size, 1u);
  EXPECT_STREQ(res.TXT[0], "v=spf1 mx -all");
  EXPECT_EQ(res.TXT[1], nullptr);
  EXPECT_EQ(res.A, nullptr);
  EXPECT_EQ(res.A_size, 0u);
  // The arrays belong to the caller. Freeing also clears the pointers, so the same struct can be
  // filled again by the query below.
  mhchecklib_RRCtx_data_free(&res);
  EXPECT_EQ(res.MX, nullptr);

  // The first field says what the name is: 1 for an IP, 0 for a domain. The address is given in
  // forward form and is known from the A record above. It has no PTR record, so the query succeeds
  // with an empty list.
  MHChQData_RRCtx q{1, "192.0.2.1", 0};
  ASSERT_EQ(mhchecklib_get_RRCtx_result_pr(&ctx_, &q, &res), 0);
  EXPECT_EQ(res.PTR_size, 0u);
  mhchecklib_RRCtx_data_free(&res);
  MHChQData_RRCtx bad{0, "com", 0};
  EXPECT_EQ(mhchecklib_get_RRCtx_result_pr(&ctx_, &bad, &res), -1);
  EXPECT_EQ(mhchecklib_get_RRCtx_result_pr(&ctx_, nullptr, &res), -2);
}

// ---------------------------------------------------------------------------
// Order independence and the set model

struct Answer {
  int kind;  // DNSRR_A .. DNSRR_TXT, 6 = SPF pass, 7 = IP-domain result, 8 = DD result
  std::string owner, data;
  // Used by kinds 7 and 8 only; the record kinds carry zeros.
  unsigned checked, found;
};

// Every list, record context and relation pair of a context, by value, as
// sets: the state that must not depend on the order of the answers.
using Snapshot = std::map<std::string, std::set<std::string>>;

std::string Name(PDNSObjInfoS o) {
  return std::to_string(o->object.type) + ":" + o->object.data.value;
}

// A missing table leaves no key, while an empty one leaves a key with an empty set, so snapshots
// tell the two apart.
void AddTable(Snapshot *s, const std::string &key, DNSRRCtx t) {
  if (t == nullptr) return;
  auto &set = (*s)[key];
  qelsdk_hashtable_view_elements(t, &set, [](void *v, void *c) -> int {
    static_cast<std::set<std::string> *>(c)->insert(Name(static_cast<PDNSObjInfoS>(v)));
    return 0;
  });
}

// Collects the object pointers first, so that contexts are built outside the walk over the object
// table. All contexts are built before any is read, because they exist only on request; without
// that step the "@" entries would be missing. This changes the context it is given.
Snapshot Take(MHCheckDNSContextStruct *ctx) {
  std::vector<PDNSObjInfoS> objs;
  qelsdk_hashtable_view_elements(ctx->hash_resolve_info, &objs, [](void *v, void *c) -> int {
    static_cast<std::vector<PDNSObjInfoS> *>(c)->push_back(static_cast<PDNSObjInfoS>(v));
    return 0;
  });
  Snapshot s;
  for (PDNSObjInfoS o : objs) {
    EXPECT_EQ(mhchecklib_dns_object_update_ctx(ctx, o, MHChDNSObjCtx_All), MHCheck_Ok);
  }
  for (PDNSObjInfoS o : objs) {
    // The length of the list table depends on the object type, so the bound must match it or the
    // loop would read past the table or miss lists.
    unsigned slots = MHChBinaryRR_Last;
    if (o->object.type == MHChDNSObj_IP) slots = MHChIPRR_Last;
    if (o->object.type == MHChDNSObj_Domain) slots = MHChDomainRR_Last;
    for (unsigned i = 0; i < slots; ++i) {
      PMHCheckArrayS l = o->rrs.rr_array[i];
      // An empty list gives no entry, just like a list that was not created. Model drops empty
      // sets in the same way.
      if (mhchst_array_size(l) == 0) continue;
      auto &set = s[Name(o) + "#" + std::to_string(i)];
      for (unsigned k = 0; k < mhchst_array_size(l); ++k) {
        const std::string m = Name(*static_cast<PDNSObjInfoS *>(mhchst_array_get_item_by_index(l, k)));
        // Putting the members into a set would hide repeats, so a failed insert is reported here
        // as a duplicate in the list.
        EXPECT_TRUE(set.insert(m).second) << "duplicate member " << m << " in " << Name(o);
      }
    }
    if (o->ctxs != nullptr) {
      AddTable(&s, Name(o) + "@A", o->ctxs->A_ctx);
      AddTable(&s, Name(o) + "@MX", o->ctxs->MX_ctx);
      AddTable(&s, Name(o) + "@NS", o->ctxs->NS_ctx);
      AddTable(&s, Name(o) + "@IP", o->ctxs->IP_ctx);
    }
  }
  qelsdk_hashtable_view_elements(ctx->hash_rltn_pairs, &s, [](void *v, void *c) -> int {
    // The key keeps the stored order of the two objects, so a pair stored the other way round
    // would count as a difference. The masks are written in decimal: checked 0x3 with found 0x1
    // becomes "3/1".
    auto *p = static_cast<PMHChRltnPairS>(v);
    (*static_cast<Snapshot *>(c))["pair " + Name(p->object1) + " " + Name(p->object2)].insert(
        std::to_string(p->mask.checked_mask) + "/" + std::to_string(p->mask.found_mask));
    return 0;
  });
  return s;
}

// Plays one answer through the library call for its kind. Objects are checked in on first mention,
// so the order of the answers also decides the order in which objects come to exist.
void Feed(MHCheckDNSContextStruct *ctx, const Answer &a) {
  auto dom = [ctx](const std::string &n) { return mhchecklib_check_in_domain(ctx, n.c_str()); };
  auto ip = [ctx](const std::string &n) { return mhchecklib_check_in_IP(ctx, n.c_str()); };
  switch (a.kind) {
    case DNSRR_A: mhchecklib_create_RR(ctx, dom(a.owner), ip(a.data), DNSRR_A); break;
    case DNSRR_MX: mhchecklib_create_RR(ctx, dom(a.owner), dom(a.data), DNSRR_MX); break;
    case DNSRR_NS: mhchecklib_create_RR(ctx, dom(a.owner), dom(a.data), DNSRR_NS); break;
    case DNSRR_PTR: mhchecklib_create_RR(ctx, ip(a.owner), dom(a.data), DNSRR_PTR); break;
    case DNSRR_TXT:
      mhchecklib_create_RR(ctx, dom(a.owner), mhchecklib_check_in_binary(ctx, a.data.c_str()), DNSRR_TXT);
      break;
    case 6: mhchecklib_create_SPF_pass(ctx, dom(a.owner), ip(a.data)); break;
    case 7: {
      // This result names the IP first, so data comes before owner here; the DD result below keeps
      // the order of the fields.
      MHChQRes_IPD r{a.data.c_str(), a.owner.c_str(), {a.checked, a.found}};
      EXPECT_EQ(mhchecklib_add_IPD_rltn_result_pr(ctx, &r), MHCheck_Ok);
      break;
    }
    case 8: {
      MHChQRes_DD r{a.owner.c_str(), a.data.c_str(), {a.checked, a.found}};
      EXPECT_EQ(mhchecklib_add_DD_rltn_result_pr(ctx, &r), MHCheck_Ok);
      break;
    }
    default: break;
  }
}

std::string Rev(const std::string &ip) {
  // 16 characters hold the longest IPv4 text, 15, and its terminator. The result becomes a
  // std::string before the buffer goes out of scope.
  char buf[16];
  return mhchecklib_reverse_IP4(ip.c_str(), buf, sizeof buf);
}

// The lists the answers imply, computed from the direct records alone.
Snapshot Model(const std::vector<Answer> &answers) {
  using Set = std::set<std::string>;
  std::map<std::string, Set> A, MX, NS, PTR, TXT, SPF;
  // These are the type numbers Name writes in front of domain, IP and text values.
  const std::string d = "2:", i = "1:", t = "3:";
  for (const Answer &a : answers) {
    switch (a.kind) {
      case DNSRR_A: A[d + a.owner].insert(i + Rev(a.data)); break;
      case DNSRR_MX: MX[d + a.owner].insert(d + a.data); break;
      case DNSRR_NS: NS[d + a.owner].insert(d + a.data); break;
      case DNSRR_PTR: PTR[i + Rev(a.owner)].insert(d + a.data); break;
      case DNSRR_TXT: TXT[d + a.owner].insert(t + a.data); break;
      case 6: SPF[d + a.owner].insert(i + Rev(a.data)); break;
      // Kinds 7 and 8 end up in relation pairs and imply no list.
      default: break;
    }
  }
  Snapshot s;
  // Merges into the set of an existing key, which reverse needs because it adds one owner at a
  // time. Empty sets are dropped so that no key appears that Take would not write.
  auto put = [&s](const std::string &owner, int slot, const Set &members) {
    if (!members.empty()) s[owner + "#" + std::to_string(slot)].insert(members.begin(), members.end());
  };
  auto reverse = [&](const std::map<std::string, Set> &m, int slot) {
    for (const auto &[owner, members] : m) {
      for (const std::string &x : members) put(x, slot, {owner});
    }
  };
  // Looks up without inserting, so a name that has no records reads as an empty set and the maps
  // stay as the answers left them.
  auto get = [](const std::map<std::string, Set> &m, const std::string &k) {
    auto it = m.find(k);
    return it == m.end() ? Set{} : it->second;
  };
  for (const auto &[o, m] : A) put(o, MHChDomainRR_A, m);
  for (const auto &[o, m] : MX) put(o, MHChDomainRR_MX, m);
  for (const auto &[o, m] : NS) put(o, MHChDomainRR_NS, m);
  for (const auto &[o, m] : PTR) put(o, MHChIPRR_PTR, m);
  for (const auto &[o, m] : TXT) put(o, MHChDomainRR_TXT, m);
  for (const auto &[o, m] : SPF) put(o, MHChDomainRR_SPF, m);
  reverse(A, MHChIPRR_Ext_A);
  reverse(MX, MHChDomainRR_Ext_MX);
  reverse(NS, MHChDomainRR_Ext_NS);
  reverse(PTR, MHChDomainRR_Ext_PTR);
  reverse(TXT, MHChBinaryRR_Ext_TXT);
  reverse(SPF, MHChIPRR_Ext_SPF);
  for (const auto &[ip, names] : PTR) {
    Set a_ptr;
    for (const std::string &p : names) for (const std::string &x : get(A, p)) a_ptr.insert(x);
    put(ip, MHChIPRR_A_PTR, a_ptr);
  }
  for (const auto &[dom, ips] : A) {
    Set ptr_a;
    for (const std::string &x : ips) for (const std::string &p : get(PTR, x)) ptr_a.insert(p);
    put(dom, MHChDomainRR_PTR_A, ptr_a);
  }
  auto hosts = [&](const std::map<std::string, Set> &H, int a_slot, int ptr_slot) {
    for (const auto &[dom, hs] : H) {
      Set addrs, names;
      for (const std::string &h : hs) for (const std::string &x : get(A, h)) addrs.insert(x);
      for (const std::string &x : addrs) for (const std::string &p : get(PTR, x)) names.insert(p);
      put(dom, a_slot, addrs);
      put(dom, ptr_slot, names);
    }
  };
  hosts(MX, MHChDomainRR_A_MX, MHChDomainRR_PTR_A_MX);
  hosts(NS, MHChDomainRR_A_NS, MHChDomainRR_PTR_A_NS);
  return s;
}

// Only the lists of a snapshot (no contexts or pairs), for the model.
Snapshot ListsOnly(const Snapshot &s) {
  Snapshot out;
  for (const auto &[k, v] : s) {
    // List keys contain '#' and context keys '@'. The prefix test keeps pairs out even if a '#'
    // occurs in one of their names.
    if (k.find('#') != std::string::npos && k.rfind("pair ", 0) != 0) out[k] = v;
  }
  return out;
}

// The pools are small so that answers often meet in the same names and addresses, form chains and
// repeat each other. The 6, 5 and 2 in the draws are the pool sizes and must change with them.
std::vector<Answer> RandomAnswers(std::mt19937 &rng, size_t n) {
  const char *domains[] = {"example.com", "mail.example.com", "mx.example.net", "ns1.example.org",
                           "host.example.co.uk", "example.net"};
  const char *ips[] = {"192.0.2.1", "192.0.2.2", "198.51.100.7", "203.0.113.9", "192.0.2.77"};
  const char *texts[] = {"v=spf1 -all", "hello"};
  auto D = [&] { return std::string(domains[rng() % 6]); };
  auto I = [&] { return std::string(ips[rng() % 5]); };
  std::vector<Answer> out;
  for (size_t k = 0; k < n; ++k) {
    // Gives 1 to 8, the kinds listed at Answer; the default case below is therefore kind 8.
    const int kind = 1 + static_cast<int>(rng() % 8);
    switch (kind) {
      case DNSRR_A: out.push_back({kind, D(), I(), 0, 0}); break;
      case DNSRR_MX:
      case DNSRR_NS: out.push_back({kind, D(), D(), 0, 0}); break;
      case DNSRR_PTR: out.push_back({kind, I(), D(), 0, 0}); break;
      case DNSRR_TXT: out.push_back({kind, D(), texts[rng() % 2], 0, 0}); break;
      case 6: out.push_back({kind, D(), I(), 0, 0}); break;
      // The two masks are drawn separately, so a found bit may come without its checked bit. Brace
      // initialisers are evaluated left to right, which keeps the draws reproducible for a given
      // seed.
      case 7: out.push_back({kind, D(), I(), static_cast<unsigned>(rng() & 0xF3FFF), static_cast<unsigned>(rng() & 0x33)}); break;
      default: out.push_back({kind, D(), D(), static_cast<unsigned>(rng() & 0xFFFFFE0), static_cast<unsigned>(rng() & 0x3F0)}); break;
    }
  }
  return out;
}

Snapshot RunAnswers(const std::vector<Answer> &answers) {
  MHCheckDNSContextStruct ctx;
  EXPECT_EQ(mhchecklib_dns_ctx_init(&ctx, 1), MHCheck_Ok);
  for (const Answer &a : answers) Feed(&ctx, a);
  // Must run before the release, since it reads the live objects. The snapshot holds copies of the
  // strings and outlives the context.
  Snapshot s = Take(&ctx);
  mhchecklib_dns_ctx_release(&ctx);
  return s;
}

// Every order of seven answers that chain through PTR, A, MX and NS.
TEST(MHChRROrder, EveryPermutationGivesTheSameState) {
  std::vector<Answer> answers = {
      {DNSRR_MX, "example.com", "mx.example.net", 0, 0},
      {DNSRR_NS, "example.com", "mx.example.net", 0, 0},
      {DNSRR_A, "mx.example.net", "192.0.2.1", 0, 0},
      {DNSRR_PTR, "192.0.2.1", "mail.example.com", 0, 0},
      {DNSRR_A, "mail.example.com", "192.0.2.1", 0, 0},
      {6, "example.com", "192.0.2.1", 0, 0},
      {7, "example.com", "192.0.2.1", 0x3, 0x1},
  };
  // Permutes indices, so Answer needs no ordering. They start sorted, which next_permutation needs
  // to visit all 7! = 5040 orders.
  std::vector<size_t> order(answers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const Snapshot model = Model(answers);
  Snapshot first;
  size_t runs = 0;
  do {
    std::vector<Answer> permuted;
    for (size_t i : order) permuted.push_back(answers[i]);
    const Snapshot s = RunAnswers(permuted);
    // The first run is checked against the model, later ones against the first. That also covers
    // contexts and pairs, which the model does not describe.
    if (runs++ == 0) {
      first = s;
      ASSERT_EQ(ListsOnly(s), model);
    } else if (s != first) {
      FAIL() << "permutation " << runs << " differs";
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(MHChRROrder, RandomAnswerSetsMatchTheModelInAnyOrder) {
  // The fixed seed repeats the same answer sets on each run, so a reported round can be
  // reproduced.
  std::mt19937 rng(4242);
  for (int round = 0; round < 60; ++round) {
    // 6 to 25 answers for each round.
    std::vector<Answer> answers = RandomAnswers(rng, 6 + rng() % 20);
    const Snapshot base = RunAnswers(answers);
    ASSERT_EQ(ListsOnly(base), Model(answers)) << "round " << round;
    for (int shuffle = 0; shuffle < 5; ++shuffle) {
      // Shuffles in place, so each order starts from the previous one; base keeps the state of the
      // original order.
      std::shuffle(answers.begin(), answers.end(), rng);
      ASSERT_EQ(RunAnswers(answers), base) << "round " << round << " shuffle " << shuffle;
    }
  }
}

}  // namespace
