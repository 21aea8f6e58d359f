// Fuzzes the answer evaluation of the three block-list families over a
// fixed set of prepared nodes: ordinary IP and domain zones, the maker's own
// zones and protocol IP, domain and digest requests. The input gives each
// node in turn a status byte, an answer count byte (0..5) and that many
// four-byte answers. Every evaluation must return a known result code whose
// summary agrees with it, sum the nodes' offsets into its total, and
// report only two-letter country codes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/olrbl.h"
#include "network/olrblnode.h"

namespace {

using Orlinde::OLRbl;
using Orlinde::OLRblNode;
using Orlinde::OLRblVerdicts;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

class Host : public Orlinde::OLRblHost {
 public:
  // The two address arguments are ignored; only the number is checked, and one other than 5 or 6
  // ends the run.
  void rblAssertion(int number, uint32_t, uint32_t) override {
    if (number != 5 && number != 6) Fail("unknown assertion");
  }
  bool predataLocalIpEnabled() override { return true; }
  bool localIpListed(const std::string& address) override { return address == "192.0.2.1"; }
};

struct Families {
  // Must stay declared before the three evaluators: members are initialised in declaration order,
  // and each evaluator is constructed from it.
  Orlinde::OLLog log;
  OLRbl rbl{log}, lbl{log}, dnsbl{log};
  std::vector<OLRblNode> ipNodes, lblNodes, domainNodes;

  Families() {
    const std::string own = Orlinde::OLMakerZones::kReputation;
    const std::string protocol = Orlinde::OLMakerZones::kProtocol;
    const std::string domainZone = Orlinde::OLMakerZones::kDomainZone;
    rbl.create_servers("bl.test:127.0.0.2:50, bl.test:*:10, ex.test:127.0.0.3:-20," + own, false);
    rbl.multiHit = true;
    lbl.create_servers(protocol + ", bl.test:*:30", false);
    dnsbl.create_servers("dbl.test:*:30, dbl.test:127.0.0.2:0, " + domainZone + "," + protocol,
                         false);
    rbl.prepIps({"192.0.2.1", "198.51.100.7"}, ipNodes, 0);
    lbl.prep_sbl_lbl("auto", "192.0.2.1", "a@b.example", "c@d.example", lblNodes, 5);
    // Both digest calls get the vector that prep_sbl_lbl was given, so the address and digest
    // evaluations share one node list. The digests differ in form: 32 text characters with false,
    // 16 raw bytes with true.
    lbl.prep_sbl_msgbl("auto", lblNodes, {{0, std::string(32, 'a')}}, false);
    lbl.prep_sbl_msgbl("auto", lblNodes, {{1, std::string(16, '\x01')}}, true);
    dnsbl.prep_sbl_dnsbl("auto", {"bad.example", "example.com", "x.example"}, domainNodes);
  }
};

// Fills the nodes from the input; nodes past its end stay unanswered.
void Fill(std::vector<OLRblNode>& nodes, const uint8_t*& p, const uint8_t* end) {
  // The nodes outlive a single input, so results left by the previous one are reset first;
  // otherwise a run would depend on its predecessors.
  for (OLRblNode& n : nodes) {
    n.answers.clear();
    n.sresp.clear();
    n.offset = 0;
    n.lblOffset = 0;
    n.pink = false;
    // A single leftover byte is not consumed, so the nodes after this one, in this and later
    // calls, become pending too.
    if (end - p < 2) {
      n.status = OLRblNode::kPending;
      continue;
    }
    // Status is drawn independently of the answers, so a node may hold answers under any of the
    // values 0 to 3.
    n.status = p[0] % 4;
    const int count = p[1] % 6;
    p += 2;
    // The count is an upper bound: with count 5 and 9 bytes left, two answers are stored and one
    // byte remains.
    for (int i = 0; i < count && end - p >= 4; ++i, p += 4) {
      // First byte is the most significant: 127, 0, 0, 2 gives 0x7F000002.
      const uint32_t v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      n.answers.push_back(v);
      std::string d;
      Orlinde::OLUtils::int2ip(v, d);
      n.sresp += (n.sresp.empty() ? "" : ",") + d;
    }
  }
}

int32_t Sum(const std::vector<OLRblNode>& nodes) {
  // Summed in 64 bits because signed 32-bit overflow would be undefined; the result is narrowed to
  // compare with the reported total.
  int64_t s = 0;
  for (const OLRblNode& n : nodes) s += n.offset;
  return static_cast<int32_t>(s);
}

void CheckVerdicts(const OLRblVerdicts& v) {
  for (const std::string& c : v.countries) {
    if (c.size() != 2) Fail("country code not two characters");
  }
}

void CheckResult(int32_t rc, const std::string& summary, int32_t offset) {
  // Relies on kFound being the lowest code and kNone the highest.
  if (rc < OLRbl::kFound || rc > OLRbl::kNone) Fail("unknown result code");
  if (rc == OLRbl::kUnanswered && summary != "error") Fail("error result without error summary");
  if (rc == OLRbl::kNone && summary != "none") Fail("none result without none summary");
  if (rc == OLRbl::kNeutral && offset != 0) Fail("neutral result with an offset");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Families* f = new Families();
  static Host host;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  Fill(f->ipNodes, p, end);
  Fill(f->lblNodes, p, end);
  Fill(f->domainNodes, p, end);

  int32_t offset = 0;
  std::string summary;
  // Evaluation works on a copy, since it sets offsets in the nodes; the filled list stays as the
  // input left it.
  std::vector<OLRblNode> nodes = f->ipNodes;
  int32_t rc = f->rbl.getIpOffsets(offset, nodes, summary);
  CheckResult(rc, summary, offset);
  if (rc == OLRbl::kFound && offset != Sum(nodes)) Fail("IP offsets do not add up");

  OLRblVerdicts v;
  nodes = f->domainNodes;
  rc = f->dnsbl.get_sbl_dnsbl_offsets(offset, nodes, summary, &host, v);
  CheckResult(rc, summary, offset);
  if (offset != Sum(nodes)) Fail("domain offsets do not add up");
  // Offsets that cancel, such as 30 and -30, must therefore not be reported as found.
  if (rc == OLRbl::kFound && offset == 0) Fail("found without an offset");
  CheckVerdicts(v);
  nodes = f->domainNodes;
  f->dnsbl.getDomainOffsets(offset, nodes, summary, v);
  CheckVerdicts(v);

  for (const bool envelopeOnly : {false, true}) {
    // Fresh for each mode, so the second pass cannot inherit verdicts or an SPF value from the
    // first.
    OLRblVerdicts lv;
    int32_t spf = 0;
    nodes = f->lblNodes;
    rc = f->lbl.get_sbl_lbl_offsets(offset, nodes, summary, &host, "192.0.2.1",
                                    envelopeOnly ? "192.0.2.1" : "", envelopeOnly, spf, lv);
    CheckResult(rc, summary, offset);
    if (offset != Sum(nodes)) Fail("lbl offsets do not add up");
    if (spf < -1 || spf > 6) Fail("SPF result out of range");
    CheckVerdicts(lv);
  }
  nodes = f->lblNodes;
  // The call must stay on the left: it sets the offset and the node values that are compared, and
  // a false return skips the comparison.
  if (f->lbl.get_sbl_msgbl_offsets(offset, nodes, &host, v) && offset != Sum(nodes)) {
    Fail("digest offsets do not add up");
  }
  CheckVerdicts(v);
  return 0;
}
