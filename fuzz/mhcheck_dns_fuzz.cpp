// Fuzzes the header-chain checker's DNS context with a sequence of answers.
//
// Input layout: a list of operations, each one byte of kind followed by two
// length-prefixed names (one length byte, then that many bytes; a name ends
// early at the end of the input). Kinds (byte % 12): A, MX, NS, PTR and TXT
// answers (owner, data), an SPF pass (domain, IP), an A answer with "www."
// sharing, an IP-domain and a domain-domain relation result (masks from the
// name bytes), record contexts built and read for both names, a reset, and
// an MTA-domain mask. Names come from the input as they are and may be
// refused. After every operation the reverse lists must mirror the direct
// ones and no list may hold a member twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "mhchecklib.h"

namespace {

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

PMHCheckArrayS List(PDNSObjInfoS o, unsigned rltn) {
  const int slot = mhchecklib_DNSRelationT_to_DNSObjRRT(rltn);
  return (o == nullptr || slot < 0 || o->rrs.rr_array == nullptr) ? nullptr : o->rrs.rr_array[slot];
}

PDNSObjInfoS At(PMHCheckArrayS l, unsigned i) {
  return *static_cast<PDNSObjInfoS *>(mhchst_array_get_item_by_index(l, i));
}

bool Has(PMHCheckArrayS l, PDNSObjInfoS o) {
  for (unsigned i = 0; i < mhchst_array_size(l); ++i) {
    if (At(l, i) == o) return true;
  }
  return false;
}

// Direct relation of each object type with its reverse.
struct Mirror {
  int owner_type;
  unsigned direct, reverse;
};
constexpr Mirror kMirrors[] = {
    {MHChDNSObj_Domain, MHChDNSRltn_A, MHChDNSRltn_Ext_A},
    {MHChDNSObj_Domain, MHChDNSRltn_MX, MHChDNSRltn_Ext_MX},
    {MHChDNSObj_Domain, MHChDNSRltn_NS, MHChDNSRltn_Ext_NS},
    {MHChDNSObj_Domain, MHChDNSRltn_TXT, MHChDNSRltn_Ext_TXT},
    {MHChDNSObj_Domain, MHChDNSRltn_SPF, MHChDNSRltn_Ext_SPF},
    {MHChDNSObj_IP, MHChDNSRltn_PTR, MHChDNSRltn_Ext_PTR},
};

void CheckLists(PMHChDNSCtxS ctx) {
  std::vector<PDNSObjInfoS> objs;
  qelsdk_hashtable_view_elements(ctx->hash_resolve_info, &objs, [](void *v, void *c) -> int {
    static_cast<std::vector<PDNSObjInfoS> *>(c)->push_back(static_cast<PDNSObjInfoS>(v));
    return 0;
  });
  for (PDNSObjInfoS o : objs) {
    Check(o->tr_object != nullptr && o->tr_object->tr_object == o->tr_object, "truncated object");
    for (const Mirror &m : kMirrors) {
      if (o->object.type != m.owner_type) continue;
      PMHCheckArrayS l = List(o, m.direct);
      std::set<PDNSObjInfoS> seen;
      for (unsigned i = 0; i < mhchst_array_size(l); ++i) {
        PDNSObjInfoS x = At(l, i);
        Check(seen.insert(x).second, "member listed twice");
        Check(Has(List(x, m.reverse), o), "reverse list misses its owner");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MHCheckDNSContextStruct ctx;
  if (mhchecklib_dns_ctx_init(&ctx, 2) != MHCheck_Ok) return 0;
  size_t pos = 0;
  auto name = [&]() {
    if (pos >= size) return std::string();
    size_t len = data[pos++];
    if (len > size - pos) len = size - pos;
    std::string s(reinterpret_cast<const char *>(data + pos), len);
    pos += len;
    return s.substr(0, std::char_traits<char>::length(s.c_str()));
  };
  auto mask = [](const std::string &s) {
    unsigned m = 0;
    for (char c : s) m = m * 131u + static_cast<unsigned char>(c);
    return m;
  };
  while (pos < size) {
    const unsigned kind = data[pos++] % 12;
    const std::string a = name(), b = name();
    auto dom = [&](const std::string &s) { return mhchecklib_check_in_domain(&ctx, s.c_str()); };
    auto ip = [&](const std::string &s) { return mhchecklib_check_in_IP(&ctx, s.c_str()); };
    switch (kind) {
      case 0: mhchecklib_create_RR(&ctx, dom(a), ip(b), DNSRR_A); break;
      case 1: mhchecklib_create_RR(&ctx, dom(a), dom(b), DNSRR_MX); break;
      case 2: mhchecklib_create_RR(&ctx, dom(a), dom(b), DNSRR_NS); break;
      case 3: mhchecklib_create_RR(&ctx, ip(a), dom(b), DNSRR_PTR); break;
      case 4: mhchecklib_create_RR(&ctx, dom(a), mhchecklib_check_in_binary(&ctx, b.c_str()), DNSRR_TXT); break;
      case 5: mhchecklib_create_SPF_pass(&ctx, dom(a), ip(b)); break;
      case 6: mhchecklib_create_A_with_www(&ctx, dom(a), b.empty() ? nullptr : ip(b)); break;
      case 7: {
        MHChQRes_IPD r{a.c_str(), b.c_str(), {mask(a), mask(b)}};
        (void)mhchecklib_add_IPD_rltn_result_pr(&ctx, &r);
        break;
      }
      case 8: {
        MHChQRes_DD r{a.c_str(), b.c_str(), {mask(a), mask(b)}};
        (void)mhchecklib_add_DD_rltn_result_pr(&ctx, &r);
        break;
      }
      case 9: {
        for (PDNSObjInfoS o : {dom(a), ip(a), dom(b), ip(b)}) {
          if (o == nullptr) continue;
          (void)mhchecklib_dns_object_update_ctx(&ctx, o, MHChDNSObjCtx_All);
          MHChQResData_RRCtx res;
          Check(mhchecklib_dns_object_get_RRCtx(&ctx, o, &res) == MHCheck_Ok, "record-context result");
          mhchecklib_RRCtx_data_free(&res);
        }
        PDNSObjInfoS x = dom(a), y = ip(b);
        (void)mhchecklib_search_dns_object_ctxs_overlap(x, MHChDNSObjCtx_D, y, MHChDNSObjCtx_PTR);
        (void)mhchecklib_dns_object_init_www(&ctx, x);
        (void)mhchecklib_dns_object_init_IPR(&ctx, y);
        break;
      }
      case 10: mhchecklib_dns_ctx_reset(&ctx); break;
      default: {
        MHChQData_MTAD q{a.c_str(), b.c_str(), b.c_str(), a.c_str(), mask(a), {}};
        MHChMTADRltnS out;
        MHChMTADRltnSplitS det;
        (void)mhchecklib_get_MTAD_rltn_result_pr(&ctx, &q, &out, &det);
        break;
      }
    }
    CheckLists(&ctx);
  }
  mhchecklib_dns_ctx_release(&ctx);
  return 0;
}
