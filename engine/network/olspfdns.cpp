/*
 * Answers the DNS questions of an SPF evaluation in two ways: through the engine's resolver
 * wrapper, or straight from a dudi context, first its cache and then a query. Both look-ups empty
 * `out` and preset kTempFail, so an early return or a lack of memory reads as a temporary failure.
 * On the dudi path FromServiceAnswer() turns cached and queried answers alike into text records,
 * and only that path can report kNoName.
 */
#include "network/olspfdns.h"

#include <arpa/inet.h>

#include <new>

#include "dns_rr.h"
#include "dudi.h"
#include "network/oldnsresolver.h"
#include "network/olrblnode.h"
#include "network/olspfutil.h"

namespace Orlinde {

namespace {

// Releases the answers of one dudi_query.
struct Answers {
  DUDI_ANSWER* list = nullptr;
  uint32_t count = 0;
  // The record data hangs off the list elements, so it has to be freed before the list itself. A
  // list that is still null with a count of zero needs no release.
  ~Answers() {
    for (uint32_t i = 0; i < count; ++i) dudi_rr_free(&list[i].rr);
    if (list != nullptr) dns_free(list);
  }
};

// "d.c.b.a.in-addr.arpa" back into the four address bytes a, b, c, d.
bool ReverseNameBytes(const std::string& name, unsigned char bytes[4]) {
  static const std::string kSuffix = ".in-addr.arpa";
  if (name.size() <= kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return false;
  uint32_t reversed = 0;
  if (!UTIL_parse_ip4(std::string_view(name).substr(0, name.size() - kSuffix.size()), reversed))
    return false;
  // For "4.3.2.1.in-addr.arpa" the parsed number is 0x04030201; taking its lowest byte first gives
  // 1, 2, 3, 4, the address the name stands for.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(reversed >> (8 * i));
  return true;
}

void StripDot(std::string& s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
}

}  // namespace

void OLSpfResolverLookup::lookup(const std::string& name, OLSpfQueryType qtype, OLSpfAnswer& out) {
  out.records.clear();
  out.status = OLSpfAnswer::kTempFail;
  try {
    std::vector<OLRblNode> nodes;
    nodes.emplace_back(name, std::string(), OLRblNode::kAsGiven, static_cast<int32_t>(qtype), "spf", log_,
                       nullptr);
    resolver_.multi_query(nodes, timeoutS_, false, false);
    const OLRblNode& node = nodes[0];
    // Pending after a full pass is a time-out, failed a refusal or a
    // look-up error: both are temporary for SPF (RFC 7208, 2.6.6).
    if (node.status != OLRblNode::kAnswered) return;
    switch (qtype) {
      case kSpfQueryA:
        for (uint32_t a : node.answers) out.records.push_back(UTIL_ip4_text(a));
        break;
      case kSpfQueryTxt:
        out.records = node.txts;
        // An answer from the engine's spf_list carries its record as text.
        if (out.records.empty() && !node.sresp.empty()) out.records.push_back(node.sresp);
        break;
      default:
        // Names separated by blanks.
        for (const std::string& part : UTIL_split(node.sresp, " ")) {
          if (part.empty()) continue;
          out.records.push_back(part);
          StripDot(out.records.back());
        }
        break;
    }
    // An answered node without usable records counts as kNoData, whatever the reason it has none.
    out.status = out.records.empty() ? OLSpfAnswer::kNoData : OLSpfAnswer::kAnswered;
  } catch (const std::bad_alloc&) {
    out.records.clear();
    out.status = OLSpfAnswer::kTempFail;
  }
}

namespace {

// Writes the records of a lookup-service answer into `out`.
void FromServiceAnswer(const DUDI_ANSWER& ans, OLSpfQueryType qtype, OLSpfAnswer& out) {
  out.records.clear();
  out.status = OLSpfAnswer::kTempFail;
  if (ans.err_code == ERBLE_NXDOM) {
    out.status = OLSpfAnswer::kNoName;
    return;
  }
  if (ans.err_code == ERBLE_NODATA) {
    out.status = OLSpfAnswer::kNoData;
    return;
  }
  if (ans.err_code != ERBLE_OK) return;
  // The look-up itself succeeded from here on; the status stays kNoData unless at least one record
  // is copied out below.
  out.status = OLSpfAnswer::kNoData;
  if (ans.rr == nullptr) return;
  char text[INET_ADDRSTRLEN];
  switch (qtype) {
    case kSpfQueryA: {
      const auto* r = static_cast<const dns_rr_a4*>(ans.rr);
      for (int i = 0; i < r->dnsa4_nrr; ++i) {
        if (inet_ntop(AF_INET, &r->dnsa4_addr[i], text, sizeof text) != nullptr) out.records.push_back(text);
      }
      break;
    }
    case kSpfQueryMx: {
      const auto* r = static_cast<const dns_rr_mx*>(ans.rr);
      for (int i = 0; i < r->dnsmx_nrr; ++i) out.records.emplace_back(r->dnsmx_mx[i].name);
      break;
    }
    case kSpfQueryPtr: {
      const auto* r = static_cast<const dns_rr_ptr*>(ans.rr);
      for (int i = 0; i < r->dnsptr_nrr; ++i) out.records.emplace_back(r->dnsptr_ptr[i]);
      break;
    }
    case kSpfQueryCname: {
      const auto* r = static_cast<const dns_rr_cname*>(ans.rr);
      for (int i = 0; i < r->dnscname_nrr; ++i) out.records.emplace_back(r->dnscname_cnames[i]);
      break;
    }
    case kSpfQueryTxt: {
      const auto* r = static_cast<const dns_rr_txt*>(ans.rr);
      for (int i = 0; i < r->dnstxt_nrr; ++i) {
        const dns_txt& t = r->dnstxt_txt[i];
        // The length comes from the record rather than from a terminator, so text with zero bytes
        // in it is kept whole; a negative length counts as empty instead of turning into a huge
        // size.
        out.records.emplace_back(reinterpret_cast<const char*>(t.txt), t.len < 0 ? 0 : static_cast<size_t>(t.len));
      }
      break;
    }
  }
  for (std::string& s : out.records) {
    // A final dot is part of a TXT record's content, whereas in a name it only marks the root.
    if (qtype != kSpfQueryTxt) StripDot(s);
  }
  if (!out.records.empty()) out.status = OLSpfAnswer::kAnswered;
}

}  // namespace

void OLSpfServiceLookup::lookup(const std::string& name, OLSpfQueryType qtype, OLSpfAnswer& out) {
  out.records.clear();
  out.status = OLSpfAnswer::kTempFail;
  try {
    const auto ctx = static_cast<DUDI>(context_);
    // A live answer in the context's cache is read in this thread, without
    // a round trip through the service's server thread.
    if (qtype != kSpfQueryPtr) {
      if (DUDI_CACHE cache = dudi_get_ext_cache(ctx, ERBLCT_ANS)) {
        DUDI_ANSWER cached{};
        const DUDI_ERR rc = dudi_cache_get(cache, static_cast<DUDI_TYPE>(qtype), name.data(),
                                           static_cast<uint32_t>(name.size()), &cached, 0);
        const bool hit = rc == ERBLE_OK && cached.cache_code == ERBLCC_EXISTS;
        if (hit) FromServiceAnswer(cached, qtype, out);
        // On a hit the records have been copied into `out` by now; data that came with a miss is
        // released here as well.
        if (cached.rr != nullptr) dudi_rr_free(&cached.rr);
        if (hit) return;
      }
    }
    // `query` may point into this array, so it has to live until dudi_query() returns.
    unsigned char bytes[4];
    const void* query = name.data();
    uint32_t length = static_cast<uint32_t>(name.size());
    if (qtype == kSpfQueryPtr) {
      // A name that is no reversed IPv4 address ends here with the preset kTempFail.
      if (!ReverseNameBytes(name, bytes)) return;
      query = bytes;
      length = 4;
    }
    Answers a;
    const DUDI_ERR rc = dudi_query(ctx, static_cast<DUDI_TYPE>(qtype), query, length, &a.list, 0, &a.count,
                                   timeoutMs_, ERBLWT_FULL, 0);
    if (rc != ERBLE_OK || a.count == 0) return;
    FromServiceAnswer(a.list[0], qtype, out);
  } catch (const std::bad_alloc&) {
    out.records.clear();
    out.status = OLSpfAnswer::kTempFail;
  }
}

}  // namespace Orlinde
