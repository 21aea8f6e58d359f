// OLRbl: turning one message's addresses, domains and digests into DNS
// query nodes. Ordinary block lists are asked for the reversed address or
// the domain in front of the zone; the maker's protocol zone gets requests
// packed with the block-list query protocol into the query name.
#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/olrbl.h"
#include "network/olrblnode.h"
#include "network/sbl_protocol.h"

namespace Orlinde {

namespace {

// The name budget handed to the packer; it caps it at the protocol's own
// maximum.
constexpr uint32_t kPackBudget = 512;
// A packed IP request name this long or longer leaves too little room for
// the zone behind it (a DNS name has at most 253 characters); the request
// is packed again without the recipient, then without the sender.
constexpr uint32_t kIpNameLimit = 237;
// Offsets beyond any verdict: the open ends of an offset range.
constexpr int32_t kOpenOffset = 100000;

// The protocol server's address in network order, or all ones for "auto"
// and anything that is not a dotted IPv4 address.
uint32_t ProtocolServer(const std::string& serverAddress) {
  in_addr a;
  if (serverAddress == "auto" || inet_pton(AF_INET, serverAddress.c_str(), &a) != 1) {
    return 0xFFFFFFFFu;
  }
  return a.s_addr;
}

// Copies at most `max` bytes of `text` into `field` (which holds max + 1)
// and NUL-terminates it; returns the length copied.
int32_t CopyField(char* field, size_t max, const std::string& text) {
  const size_t n = std::min(text.size(), max);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
  return static_cast<int32_t>(n);
}

// Packs `request` into `name`; false when the packer refuses it.
bool Pack(SBLP_REQUEST& request, std::string& name) {
  char buf[kPackBudget + 1];
  uint32_t len = kPackBudget;
  if (sblp_pack_request(buf, &len, &request) != SBLP_OK || len > kPackBudget) return false;
  name.assign(buf, len);
  return true;
}

std::string HexText(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += OLUtils::itohex(c);
  return out;
}

// The label of a domain look-up: the reversed address when `domain` is an
// IPv4 address, else the domain.
std::string DomainLabel(const std::string& domain) {
  const in_addr_t a = inet_addr(domain.c_str());
  if (a == INADDR_NONE) return domain;
  std::string reversed;
  OLUtils::reverseIp(reversed, domain);
  return reversed;
}

}  // namespace

void OLRbl::offsetRange(int32_t score, int32_t& low, int32_t& high) const {
  // In 64 bits: thresholds come from settings and may be any 32-bit value.
  const int64_t lowT = lowThreshold.load();
  const int64_t highT = highThreshold.load();
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  if (score < highT) {
    high = kOpenOffset;
    low = score <= lowT ? clamp32(lowT - score) : -kOpenOffset;
  } else {
    low = -kOpenOffset;
    high = clamp32(highT - score);
  }
}

bool OLRbl::requestExists(const std::string& text, const std::string& server, int32_t kind,
                          const std::vector<OLRblNode>& nodes) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const OLRblNode& n) {
    return n.squery == text && n.sserver == server && n.kind == kind;
  });
}

std::string OLRbl::adjust_sbl_address(const std::string& address, int32_t mode) {
  if (mode == 2) return address;
  if (mode != 1) return std::string();
  // Pieces trimmed; empty pieces other than the last dropped.
  std::vector<std::string> pieces;
  OLUtils::split(pieces, address, "@", false, true);
  if (!pieces.empty()) OLUtils::trim(pieces.back());
  if (pieces.size() >= 2) return "@" + pieces[1];
  return pieces.empty() ? std::string() : pieces[0];
}

bool OLRbl::prepIps(const std::vector<std::string>& addresses, std::vector<OLRblNode>& nodes,
                    int32_t score) {
  if (!enabled.load()) return false;
  SharedGuard hold(*this);
  if (servers_.empty()) return false;
  const size_t limit = static_cast<size_t>(std::max<int32_t>(0, maxItems.load()));
  const size_t count = std::min(addresses.size(), limit);
  int32_t low = 0, high = 0;
  offsetRange(score, low, high);
  for (size_t s = 0; s < servers_.size(); ++s) {
    const OLRblServer& server = servers_[s];
    if (!server.hasOffsetInRange(s == 0 ? low : 0, high)) continue;
    for (size_t i = 0; i < count; ++i) {
      const std::string& address = addresses[i];
      if (server.skipTop && i == 0 && !ipInListLocked(kLblSkipped, address)) continue;
      if (requestExists(address, server.name, OLRblNode::kReversedIp, nodes)) continue;
      nodes.emplace_back(address, server.name, OLRblNode::kReversedIp, OLRblNode::kTypeA, address,
                         &log_, nullptr);
    }
  }
  return true;
}

void OLRbl::prep_domain(const OLRblServer& server, const std::string& domain,
                        std::vector<OLRblNode>& nodes, bool defer) {
  const std::string label = DomainLabel(domain);
  if (requestExists(label, server.name, OLRblNode::kTextInZone, nodes)) return;
  nodes.emplace_back(label, server.name, OLRblNode::kTextInZone, OLRblNode::kTypeA, label, &log_,
                     nullptr);
  if (defer) nodes.back().status = OLRblNode::kDeferred;
}

bool OLRbl::prepDomains(const std::vector<std::string>& domains, std::vector<OLRblNode>& nodes,
                        int32_t score) {
  if (!enabled.load()) return false;
  SharedGuard hold(*this);
  if (servers_.empty()) return false;
  const size_t limit = static_cast<size_t>(std::max<int32_t>(0, maxItems.load()));
  const size_t count = std::min(domains.size(), limit);
  int32_t low = 0, high = 0;
  offsetRange(score, low, high);
  for (size_t s = 0; s < servers_.size(); ++s) {
    const OLRblServer& server = servers_[s];
    if (!server.hasOffsetInRange(s == 0 ? low : 0, high)) continue;
    for (size_t i = 0; i < count; ++i) prep_domain(server, domains[i], nodes, false);
  }
  return true;
}

bool OLRbl::prep_sbl_dnsbl(const std::string& serverAddress,
                           const std::vector<std::string>& domains,
                           std::vector<OLRblNode>& nodes) {
  if (!enabled.load()) return false;
  SharedGuard hold(*this);
  if (servers_.empty()) return false;
  const int32_t limit = maxItems.load();
  const uint32_t dnsServer = ProtocolServer(serverAddress);
  int32_t n = 0;
  for (const OLRblServer& server : servers_) {
    const bool protocol = server.name == OLMakerZones::kProtocol;
    for (const std::string& domain : domains) {
      if (domain.empty()) continue;
      if (!protocol) {
        ++n;
        prep_domain(server, domain, nodes, n > limit);
        continue;
      }
      SBLP_REQUEST request;
      std::memset(&request, 0, sizeof request);
      request.type = SBLP_REQUEST_BL8;
      request.u.bl8.domain_len =
          CopyField(request.u.bl8.domain, SBLP_MAX_DOMAIN_LEN, domain);
      std::string name;
      if (!Pack(request, name)) continue;
      // One node per request even when a domain comes up twice.
      if (requestExists(name, server.name, OLRblNode::kTextInZone, nodes)) continue;
      nodes.emplace_back(name, server.name, OLRblNode::kTextInZone, OLRblNode::kTypeA, domain,
                         &log_, nullptr);
      nodes.back().dnsServer = dnsServer;
      if (++n > limit) nodes.back().status = OLRblNode::kDeferred;
    }
  }
  return true;
}

bool OLRbl::prep_sbl_lbl(const std::string& serverAddress, const std::string& address,
                         const std::string& sender, const std::string& recipient,
                         std::vector<OLRblNode>& nodes, int32_t addressMode) {
  if (!enabled.load()) return false;
  SharedGuard hold(*this);
  if (servers_.empty()) return false;
  const std::string s1 = adjust_sbl_address(sender, addressMode & 3);
  const std::string s2 = adjust_sbl_address(recipient, (addressMode >> 2) & 3);
  for (const OLRblServer& server : servers_) {
    if (server.name != OLMakerZones::kProtocol) {
      if (address.empty() || ipInListLocked(kLblSkipped, address)) continue;
      if (requestExists(address, server.name, OLRblNode::kReversedIp, nodes)) continue;
      nodes.emplace_back(address, server.name, OLRblNode::kReversedIp, OLRblNode::kTypeA, address,
                         &log_, nullptr);
      continue;
    }
    if (address.empty()) continue;
    SBLP_REQUEST request;
    std::memset(&request, 0, sizeof request);
    request.type = SBLP_REQUEST_SBL;
    request.u.sbl.ip_len = CopyField(request.u.sbl.ip, SBLP_MAX_IP_LEN, address);
    request.u.sbl.sender_len = CopyField(request.u.sbl.sender, 255, s1);
    request.u.sbl.rcpt_len = CopyField(request.u.sbl.rcpt, 255, s2);
    char buf[kPackBudget + 1];
    uint32_t len = kPackBudget;
    int rc = sblp_pack_request(buf, &len, &request);
    // Too long a name: drop the recipient, then the sender as well.
    for (int round = 0; rc == SBLP_OK && len >= kIpNameLimit && round < 2; ++round) {
      if (round == 0) {
        request.u.sbl.rcpt[0] = '\0';
        request.u.sbl.rcpt_len = 0;
      } else {
        request.u.sbl.sender[0] = '\0';
        request.u.sbl.sender_len = 0;
      }
      rc = sblp_pack_request(buf, &len, &request);
    }
    if (rc != SBLP_OK || len > kPackBudget) continue;
    const std::string name(buf, len);
    if (requestExists(name, server.name, OLRblNode::kTextInZone, nodes)) continue;
    nodes.emplace_back(name, server.name, OLRblNode::kTextInZone, OLRblNode::kTypeA,
                       address + ":" + s1 + ":" + s2, &log_, nullptr);
    OLRblNode& node = nodes.back();
    node.dnsServer = ProtocolServer(serverAddress);
    node.address = OLUtils::ip2int(address);
    std::string reversed;
    OLUtils::reverseIp(reversed, address);
    node.splain = reversed + "." + server.name;
    node.lblOffset = 0;
  }
  return true;
}

bool OLRbl::prep_sbl_msgbl(const std::string& serverAddress, std::vector<OLRblNode>& nodes,
                           const std::vector<std::pair<int32_t, std::string>>& digests,
                           bool binary) {
  if (!enabled.load()) return false;
  SharedGuard hold(*this);
  if (servers_.empty()) return false;
  for (const OLRblServer& server : servers_) {
    if (server.name != OLMakerZones::kProtocol) continue;
    SBLP_REQUEST request;
    std::memset(&request, 0, sizeof request);
    std::vector<std::string> labels;
    if (binary) {
      request.type = SBLP_REQUEST_DIGEST;
      log_.log(kLogScript, "\nDIGESTS: digests.count=%d\n", static_cast<int>(digests.size()));
      const size_t count = std::min<size_t>(digests.size(), SBLP_MAX_DIGESTS_PER_QUERY);
      request.u.digest.count = static_cast<uint32_t>(count);
      for (size_t i = 0; i < count; ++i) {
        const auto& [kind, bytes] = digests[i];
        log_.log(kLogDebug, "\nDIGESTS: digest type=%d\n", kind);
        log_.log(kLogDebug, "\nDIGESTS: digest length:%d\n", static_cast<int>(bytes.size()));
        SBLP_DIGEST_ENTRY& e = request.u.digest.entries[i];
        e.kind = static_cast<uint32_t>(kind);
        const size_t size = kind == 6 ? SBLP_DIGEST_SIZE_MAX : 16;
        std::memcpy(e.data, bytes.data(), std::min(size, bytes.size()));
        labels.push_back(HexText(bytes));
      }
    } else {
      request.type = SBLP_REQUEST_MSGBL;
      const size_t count = std::min<size_t>(digests.size(), SBLP_TRANSMIT_DIGEST_COUNT);
      request.u.msgbl.count = static_cast<uint32_t>(count);
      for (size_t i = 0; i < count; ++i) {
        const auto& [kind, text] = digests[i];
        SBLP_MSGBL_ENTRY& e = request.u.msgbl.entries[i];
        e.kind = static_cast<uint32_t>(kind);
        const int32_t cut = CopyField(e.digest, SBLP_MAX_DIGEST_LEN, text);
        log_.log(kLogDebug, "\nDIGESTS: digest type=%d\n", kind);
        log_.log(kLogDebug, "\nDIGESTS: digest length:%d\n", cut);
        // The full length: a digest longer than the protocol carries makes
        // the packer refuse the request rather than send a cut digest.
        e.digest_len = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
        labels.push_back(text);
      }
    }
    std::string name;
    if (!Pack(request, name)) continue;
    std::string label;
    OLUtils::join(label, labels, ":");
    OLRblNode node(name, server.name, OLRblNode::kTextInZone, OLRblNode::kTypeA, label, &log_,
                   nullptr);
    node.dnsServer = ProtocolServer(serverAddress);
    const bool present = std::any_of(nodes.begin(), nodes.end(),
                                     [&](const OLRblNode& n) { return n.sname == node.sname; });
    if (!present) nodes.push_back(std::move(node));
  }
  return true;
}

}  // namespace Orlinde
