// The RFC 7208 and RFC 4408 test suites of python3-spf: each scenario's zone
// data served by a local dnspython server, our evaluation resolving through
// the engine's resolver wrapper (and, as a second road, through a lookup
// service context directly) next to python3-spf's spf.check2 against the same
// server. A test agrees when our result (through the mapping table below)
// is one the suite accepts; the cases where it is not are listed, each with
// its reason, in tests/data/spf/suite_differences.txt, and a listed case
// that agrees again fails too so the list stays exact.
#include <map>
#include <memory>
#include <tuple>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "dudi.h"
#include "common/test_util.h"
#include "foundation/ollog.h"
#include "network/oldnsresolver.h"
#include "network/olspf.h"
#include "network/olspfutil.h"
#include "qelsdk/newerbl/resolver/dns_engine_test_util.h"

namespace {

using namespace Orlinde;

constexpr int kSkip = 77;

// Our result codes in the suites' words.
const char* SuiteName(SPF_RESULT r) {
  switch (r) {
    case SPF_RES_PASS: return "pass";
    case SPF_RES_NONE: return "none";
    case SPF_RES_SOFTFAIL: return "softfail";
    case SPF_RES_FAIL: return "fail";
    case SPF_RES_ERROR: return "permerror";
    case SPF_RES_NEUTRAL: return "neutral";
    case SPF_RES_UNDECIDED: return "none";
    case SPF_RES_UNKNOWN_MECH: return "permerror";
    case SPF_RES_NO_POLICY: return "temperror";
  }
  return "?";
}

struct Case {
  int scenario;
  std::string name, host, mailfrom, helo, pyspf;
  std::set<std::string> expected;
};

std::vector<Case> ReadCases(const std::string& text) {
  std::vector<Case> out;
  for (const std::string& line : orlinde_test::SplitLines(text)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string item; std::getline(ss, item, '\t');) f.push_back(item);
    if (f.size() != 7) continue;
    Case c{std::stoi(f[0]), f[1], f[2], f[3], f[4], f[6], {}};
    std::stringstream ex(f[5]);
    for (std::string item; std::getline(ex, item, '|');) c.expected.insert(item);
    out.push_back(c);
  }
  return out;
}

// suite + "/" + test name -> reason.
std::map<std::string, std::string> ListedDifferences() {
  std::map<std::string, std::string> out;
  const std::string text = orlinde_test::ReadFile(std::string(ORLINDE_TEST_DATA) + "/spf/suite_differences.txt");
  for (const std::string& line : orlinde_test::SplitLines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    out[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return out;
}

// (suite, through the resolver wrapper)
class SpfSuite : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(SpfSuite, AgreesWithTheSuiteAndPyspf) {
  const std::string suite = std::get<0>(GetParam());
  const bool viaWrapper = std::get<1>(GetParam());
  OLLog log;
  orlinde_test::TempDir dir("olspf_suite");
  std::unique_ptr<OLDnsResolver> wrapper;
  const auto r = orlinde_test::RunPythonScript(orlinde_test::PeerScript("spf_suite_peer.py"), {"cases", suite});
  if (r.status == kSkip) GTEST_SKIP() << "python3-spf, dnspython or PyYAML is not installed";
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<Case> cases = ReadCases(r.out);
  ASSERT_GT(cases.size(), 100u);
  const auto listed = ListedDifferences();

  int agreeSuite = 0, agreePyspf = 0;
  std::set<std::string> differing;
  int scenario = -1;
  std::unique_ptr<dns_engine_test::Peer> server;
  DUDI context = nullptr;
  auto closeContext = [&context, &wrapper]() {
    if (wrapper != nullptr) {
      wrapper->cleanup();
      wrapper.reset();
    }
    if (context != nullptr) {
      dudi_close(context);
      dudi_free(context);
      context = nullptr;
    }
  };
  for (const Case& c : cases) {
    if (c.scenario != scenario) {
      closeContext();
      scenario = c.scenario;
      // The previous server goes first: a server started while another's
      // pipe is open would inherit it and keep that one from ending.
      server.reset();
      server = std::make_unique<dns_engine_test::Peer>(orlinde_test::PeerScript("spf_suite_peer.py"),
                                                       std::vector<std::string>{"serve", suite, std::to_string(scenario)});
      ASSERT_NE(server->port(), 0) << server->Log();
      if (viaWrapper) {
        wrapper = std::make_unique<OLDnsResolver>(log, nullptr);
        wrapper->dnsServerSetting = "127.0.0.1:" + std::to_string(server->port());
        wrapper->fileCache = false;
        ASSERT_TRUE(wrapper->init(dir.path(), false));
      } else {
        ASSERT_EQ(dudi_init(&context, 64, 1 << 20, 0), ERBLE_OK);
        ASSERT_EQ(dudi_set_dns_server(context, "127.0.0.1", static_cast<uint32_t>(server->port()), 1), ERBLE_OK);
        ASSERT_EQ(dudi_open(context), ERBLE_OK);
      }
    }
    const std::string key = suite + "/" + c.name;
    std::string ours;
    auto state = SPF_init("receiver.example", c.host, "", "", "", 0, 0, 5, 20);
    if (state == nullptr) {
      ours = "not-ipv4";  // the engine evaluates IPv4 clients only
    } else {
      SPF_smtp_helo(*state, c.helo);
      SPF_smtp_from(*state, c.mailfrom);
      if (viaWrapper) {
        OLSpfResolverLookup lookup(*wrapper, &log, 3);
        ours = SuiteName(_SPF_fetch_policy(*state, "", lookup));
      } else {
        OLSpfServiceLookup lookup(context, 3000);
        ours = SuiteName(_SPF_fetch_policy(*state, "", lookup));
      }
    }
    const bool ok = c.expected.count(ours) != 0;
    agreeSuite += ok;
    agreePyspf += ours == c.pyspf;
    if (!ok) differing.insert(key);
    // Both accepted, yet not the same: worth seeing, not a failure.
    if (ok && ours != c.pyspf) std::printf("note: %s: %s here, %s in python3-spf\n", key.c_str(), ours.c_str(), c.pyspf.c_str());
    if (!ok && listed.count(key) == 0) {
      ADD_FAILURE() << key << ": got " << ours << ", want one of " << orlinde_test::ShowList({c.expected.begin(), c.expected.end()})
                    << " (python3-spf: " << c.pyspf << ")";
    }
    if (ok && listed.count(key) != 0) ADD_FAILURE() << key << " is listed as a difference but agrees (" << ours << ")";
  }
  closeContext();
  std::printf("%s (%s): %zu cases, %d as the suite accepts, %d equal to python3-spf, %zu listed differences\n",
              suite.c_str(), viaWrapper ? "resolver wrapper" : "lookup service", cases.size(), agreeSuite, agreePyspf, differing.size());
}

INSTANTIATE_TEST_SUITE_P(Suites, SpfSuite,
                         ::testing::Combine(::testing::Values("rfc7208", "rfc4408"), ::testing::Bool()));

}  // namespace
