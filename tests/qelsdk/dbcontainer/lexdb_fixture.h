// Fixtures of the database tests: trios and IP-range files written by the
// committed Python peer (tests/tools/lexdb_peer.py), whose lexeme files go
// through the tinycdb `cdb -c` tool, an independent writer.
#ifndef ORLINDE_TESTS_QELSDK_DBCONTAINER_LEXDB_FIXTURE_H_
#define ORLINDE_TESTS_QELSDK_DBCONTAINER_LEXDB_FIXTURE_H_

#include <cstdlib>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace lexdb_test {

using orlinde_test::RunPythonScript;

// True when the tinycdb command-line tool is installed.
inline bool HaveCdbTool() { return std::system("command -v cdb >/dev/null 2>&1") == 0; }

// Runs the peer with `args` and `input` on standard input; the output, or
// "" after recording a failure when it exits non-zero.
inline std::string Peer(const std::vector<std::string>& args, const std::string& input) {
  const auto r = RunPythonScript(orlinde_test::PeerScript("lexdb_peer.py"), args, input);
  if (r.status != 0) {
    ADD_FAILURE() << "lexdb_peer.py " << args[0] << " failed (status " << r.status << ")";
    return {};
  }
  return r.out;
}

// Writes dir/name.{cdb,phi,ips} from a JSON description (see the peer).
inline bool BuildTrio(const std::string& dir, const std::string& name, const std::string& desc) {
  return !Peer({"build", dir, name}, desc).empty();
}

// The record offset of `word` in the build's report {"words": {...}}.
inline long WordOffset(const std::string& report, const std::string& word) {
  const std::string key = "\"" + word + "\": ";
  const size_t at = report.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(report.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace lexdb_test

#endif  // ORLINDE_TESTS_QELSDK_DBCONTAINER_LEXDB_FIXTURE_H_
