// Fuzzes the block-list settings parsers: the server setting
// ("zone:response:offset,..."), the IP range lists and the domain lists.
// The input is the setting text. Parsed servers must have valid names and
// responses and parse back from their own rendering into the same list;
// every range must be ordered and contain its ends; every domain entry
// must be found again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/olrbl.h"
#include "network/olrblserver.h"

namespace {

using Orlinde::OLRbl;
using Orlinde::OLRblServer;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string Render(const std::vector<OLRblServer>& servers) {
  std::string out;
  for (const OLRblServer& s : servers) {
    for (const auto& [response, offset] : s.responses) {
      out += s.name + ":" + response + ":" + std::to_string(offset) + ",";
    }
  }
  return out;
}

std::string Dotted(uint32_t v) {
  std::string s;
  Orlinde::OLUtils::int2ip(v, s);
  return s;
}

void CheckServers(const std::string& text) {
  std::vector<OLRblServer> servers;
  bool same = false;
  OLRblServer::parse(servers, text, "l7.maker.example", same, nullptr);
  for (const OLRblServer& s : servers) {
    if (s.name.empty() || s.responses.empty()) Fail("empty server");
    for (char c : s.name) {
      if (c >= 'A' && c <= 'Z') Fail("name not lower-cased");
      if (static_cast<unsigned char>(c) <= ' ') Fail("blank in a name");
    }
    for (const auto& [response, offset] : s.responses) {
      if (response != "*" && Dotted(Orlinde::OLUtils::ip2int(response)) != response) {
        Fail("response neither * nor a dotted address");
      }
    }
  }
  std::vector<OLRblServer> again;
  OLRblServer::parse(again, Render(servers), "l7.maker.example", same, nullptr);
  if (Render(again) != Render(servers)) Fail("servers do not parse back");
}

void CheckLists(const std::string& text) {
  Orlinde::OLLog log;
  OLRbl rbl(log);
  rbl.setIpRanges(OLRbl::kBlocked, text);
  for (const OLRbl::IpRange& r : rbl.ipRanges(OLRbl::kBlocked)) {
    if (r.start > r.end) Fail("range out of order");
    if (r.start != 0 && !rbl.isBlockedIp(Dotted(r.start))) Fail("start not in its list");
    if (!rbl.isBlockedIp(Dotted(r.end)) && r.end != 0) Fail("end not in its list");
    // The range written back as "start-end" parses into itself.
    OLRbl one(log);
    if (r.start == 0) continue;
    one.setIpRanges(OLRbl::kApproved, Dotted(r.start) + "-" + Dotted(r.end));
    const auto back = one.ipRanges(OLRbl::kApproved);
    if (back.size() != 1 || back[0].start != r.start || back[0].end != r.end) {
      Fail("range does not parse back");
    }
  }
  rbl.setDomains(OLRbl::kBlocked, text);
  std::vector<std::string> pieces;
  Orlinde::OLUtils::split(pieces, text, ",", false, false);
  for (std::string& p : pieces) {
    Orlinde::OLUtils::trim(p);
    if (!p.empty() && p[0] == '@') p.erase(0, 1);
    if (p.empty()) continue;
    if (!rbl.isBlockedDomain(p)) Fail("domain entry not found");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckServers(text);
  CheckLists(text);
  return 0;
}
