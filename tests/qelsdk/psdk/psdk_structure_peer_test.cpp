// Structure tokens of the pattern automaton, walked part by part with the
// identity decoder's boundary check, against Python's email parser: the
// Subject value and, per part, the boundary, charset and transfer encoding,
// over the generated MIME corpus (tests/data/mime) and Python's own e-mail
// test messages.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "psdk_decode_internal.h"
#include "psdk_fixture.h"
#include "psdk_scan_util.h"

namespace psdk_test {
namespace {

struct Facts {
  bool has_subject = false;
  std::string subject;
  std::vector<std::vector<std::string>> parts;
};

// Scans the header block of every part: the blank line hands over to the
// identity decoder, which stops at the next delimiter line of the innermost
// open boundary; the next part's headers are scanned from there.
Facts Walk(const std::string &msg) {
  Facts f;
  Scanner s;
  std::deque<mp_bound> nodes;
  std::string buf = msg;
  buf.push_back('\0');
  buf.push_back('\0');
  const size_t len = msg.size();
  size_t off = 0;
  std::vector<std::string> block;
  auto end_block = [&] {
    std::sort(block.begin(), block.end());
    if (!block.empty()) f.parts.push_back(block);
    block.clear();
  };
  for (int guard = 0; guard < 10000; ++guard) {
    if (psdk_lexer_scan_buffer(s.rec(), &buf[off], len - off) != 0) break;
    psdk_lexer_set_condition(s.rec(), PSDK_IN_HEADERS);
    s.rec()->act_msg_part = PSDK_PART_HEADERS;
    int tok;
    const char *t;
    size_t n;
    do {
      tok = psdk_lexer_next(s.rec(), &t, &n);
      std::string v(t, n);
      switch (tok) {
        case PSDK_SUBJECT:
          if (off == 0 && !f.has_subject) {
            f.has_subject = true;
            f.subject = v.substr(v.find_first_not_of(" \t", 8) == std::string::npos
                                     ? v.size()
                                     : v.find_first_not_of(" \t", 8));
          }
          break;
        case PSDK_BOUNDARY: {
          if (!v.empty() && v[0] == '"') v = v.substr(1, v.size() >= 2 ? v.size() - 2 : 0);
          mp_bound &b = nodes.emplace_back();
          b.bound_len = static_cast<uint16_t>(v.size());
          std::memcpy(b.bound, v.data(), v.size());
          b.next = s.rec()->bound_stack;
          s.rec()->bound_stack = &b;
          block.push_back("B=" + v);
          break;
        }
        case PSDK_CHARSET:
          if (!v.empty() && v[0] == '"') v = v.substr(1, v.size() >= 2 ? v.size() - 2 : 0);
          block.push_back("C=" + v);
          break;
        case PSDK_CTE_BASE64:
          block.push_back("E=b64");
          break;
        case PSDK_CTE_QP:
          block.push_back("E=qp");
          break;
        case PSDK_CTE_OTHER:
          block.push_back("E=other");
          break;
        default:
          break;
      }
    } while (tok != PSDK_BODY && tok != PSDK_MSGEND);
    end_block();
    if (tok == PSDK_MSGEND) break;
    const size_t body = off + psdk_lexer_consumed(s.rec());
    psdk_lexer_release_buffer(s.rec());
    char *next = nullptr;
    psdk_dummy_decode(nullptr, &buf[body], static_cast<int>(len - body), s.rec(), &next, nullptr);
    if (next == nullptr || next >= &buf[len]) break;
    off = static_cast<size_t>(next - buf.data());
  }
  return f;
}

TEST(PsdkStructurePeer, HeaderFactsMatchPythonEmail) {
  const std::vector<std::string> files = CorpusFiles();
  if (std::none_of(files.begin(), files.end(),
                   [](const std::string &f) { return f.find("test_email") != std::string::npos; }))
    GTEST_SKIP() << "libpython3.11-testsuite not installed";
  orlinde_test::CommandResult r =
      orlinde_test::RunPythonScript(orlinde_test::PeerScript("psdk_structure_peer.py"), files);
  if (r.status != 0) GTEST_SKIP() << "python3 email peer not available";
  std::istringstream is(r.out);
  std::string line;
  Facts want;
  bool skip = false;
  size_t index = 0, compared = 0;
  while (std::getline(is, line)) {
    if (line.rfind("FILE ", 0) == 0) {
      want = Facts();
      skip = false;
    } else if (line.rfind("SUBJ ", 0) == 0) {
      want.has_subject = true;
      want.subject = orlinde_test::Unhex(line.substr(5));
    } else if (line == "SKIP") {
      skip = true;
    } else if (line.rfind("PART ", 0) == 0) {
      std::istringstream ps(line.substr(5));
      std::vector<std::string> facts;
      std::string w;
      while (ps >> w) facts.push_back(w);
      want.parts.push_back(facts);
    } else if (line == "END") {
      ASSERT_LT(index, files.size());
      const Facts got = Walk(orlinde_test::ReadFile(files[index]));
      // The automaton takes a Subject only with a non-blank value.
      if (want.has_subject && want.subject.find_first_not_of(" \t\r\n") != std::string::npos) {
        EXPECT_TRUE(got.has_subject) << files[index];
        EXPECT_EQ(got.subject, want.subject) << files[index];
      }
      if (!skip) {
        EXPECT_EQ(got.parts, want.parts) << files[index];
        ++compared;
      }
      ++index;
    }
  }
  EXPECT_EQ(index, files.size());
  EXPECT_GT(compared, files.size() / 2);
}

}  // namespace
}  // namespace psdk_test
