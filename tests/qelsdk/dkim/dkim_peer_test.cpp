// Canonicalisation against real peers on message corpora (Python's e-mail
// test messages and the MIME corpus of tests/data/mime, line ends made CR LF
// as on the wire): python3-dkim's canonical headers and bodies must equal
// ours byte for byte, and our body digests, with and without l= limits, must
// equal `openssl dgst -sha256 -binary` over a small Python reference of
// RFC 6376 3.4.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk/dkim/dkim_canon_driver.h"
#include "qelsdk/dkim/dkim_corpus.h"

namespace {

using dkim_test::Canonicalise;
using dkim_test::RunResult;
using dkim_test::StreamSpec;
using orlinde_test::Hex;
using orlinde_test::ShellCommand;
using orlinde_test::TempDir;

using dkim_test::CorpusFiles;
using dkim_test::ToCrlf;

// Runs the same messages through a Python peer script and through the in-process driver, then
// compares the results. Messages are written to temporary files whose paths go to the script; it
// prints one line per file and method with hex fields, which are decoded into a map keyed by that
// pair. The driver then canonicalises the same bytes, whole and in pieces, and each result is
// looked up by file and method. The first test takes its messages from the corpus, the second
// builds tiny ones around unusual line ends. A missing peer tool leads to a skip, not a failure.
struct PeerForms {
  std::string headers, body_dkim, body_ref;
};

// The script writes "-" for an empty value: fields are read with >>, which skips white space, so a
// truly empty one would vanish and shift those after it.
std::string FromHexField(const std::string& f) { return f == "-" ? std::string() : orlinde_test::Unhex(f); }

TEST(DkimPeer, CorpusMatchesPython3DkimAndOpensslDigests) {
  const std::vector<std::string> sources = CorpusFiles();
  // An empty corpus would let the loops below pass without comparing anything.
  ASSERT_FALSE(sources.empty());
  TempDir tmp("orlinde_dkim");
  ASSERT_FALSE(tmp.path().empty());
  std::vector<std::string> files, messages;
  for (size_t i = 0; i < sources.size(); ++i) {
    // Line ends are converted before the file is written, so the peer and the driver see identical
    // bytes.
    std::string message = ToCrlf(orlinde_test::ReadFile(sources[i]));
    // An mbox "From " envelope line is not part of the message.
    if (message.rfind("From ", 0) == 0) message.erase(0, message.find('\n') + 1);
    const std::string path = tmp.file(orlinde_test::Numbered("m", i));
    ASSERT_TRUE(orlinde_test::WriteFile(path, message));
    // files, messages and sources share one index; later loops use it to pair a peer result with
    // its message and to name the source on failure.
    files.push_back(path);
    messages.push_back(message);
  }
  const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("dkim_canon_peer.py"), files);
  if (peer.status == 2) GTEST_SKIP() << "python3-dkim is not installed";
  ASSERT_EQ(peer.status, 0);
  std::map<std::pair<std::string, std::string>, PeerForms> forms;
  for (const std::string& line : orlinde_test::SplitLines(peer.out)) {
    std::istringstream in(line);
    std::string file, method, h, bd, br;
    in >> file >> method >> h >> bd >> br;
    // Such a line carries no forms. Leaving it out of the map makes the lookup further down skip
    // that pair.
    if (method == "unparsed") continue;
    forms[{file, method}] = {FromHexField(h), FromHexField(bd), FromHexField(br)};
  }
  // Probed once up front; without openssl the canonical headers and bodies are still compared and
  // only the digest part is left out.
  const bool have_openssl = orlinde_test::RunCommand("openssl version >/dev/null 2>&1").status == 0;
  size_t digests_checked = 0;
  size_t compared = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string names = dkim_test::AllNames(messages[i]);
    for (const auto& [method, canon] :
         {std::pair<std::string, dkim_canon_t>{"simple", DKIM_CANON_SIMPLE}, {"relaxed", DKIM_CANON_RELAXED}}) {
      const auto it = forms.find({files[i], method});
      if (it == forms.end()) continue;  // python3-dkim refused its header block
      ++compared;
      const PeerForms& want = it->second;
      StreamSpec hdr;
      hdr.header = true;
      hdr.canon = canon;
      hdr.hdrlist = names;
      StreamSpec body;
      body.canon = canon;
      StreamSpec cut = body;
      // The limit is half the reference body, so it falls inside the data: 101 bytes give 50, and
      // a body of just CR LF gives 1, between the two characters.
      cut.length = static_cast<unsigned>(want.body_ref.size() / 2);
      // The order of the specs fixes the stream numbers used below: 0 for headers, 1 for the full
      // body, 2 for the limited body.
      const RunResult r = Canonicalise(messages[i], {hdr, body, cut}, 0, true);
      ASSERT_EQ(r.rc, DKIM_OK) << sources[i];
      EXPECT_EQ(r.streams[0].canonical, want.headers) << sources[i] << " " << method << " headers";
      EXPECT_EQ(r.streams[1].canonical, want.body_dkim) << sources[i] << " " << method << " body";
      if (!have_openssl) continue;
      // Chunked and whole agree; the digests come from openssl over the reference.
      for (size_t s : {size_t{1}, size_t{2}}) {
        // Stream 1 is checked against the whole reference, stream 2 against its first cut.length
        // bytes, which is what an l= limit covers.
        const std::string ref = want.body_ref.substr(0, s == 1 ? std::string::npos : cut.length);
        const std::string ref_path = tmp.file("ref");
        ASSERT_TRUE(orlinde_test::WriteFile(ref_path, ref));
        const auto dgst = orlinde_test::RunCommand(ShellCommand({"openssl", "dgst", "-sha256", "-binary", ref_path}));
        ASSERT_EQ(dgst.status, 0);
        EXPECT_EQ(Hex(r.streams[s].digest), Hex(dgst.out)) << sources[i] << " " << method << " stream " << s;
        ++digests_checked;
      }
      // The piece size varies with the message from 1 to 97 bytes: message 0 goes in byte by byte,
      // message 96 in pieces of 97, and message 97 starts again at 1. Line ends and field
      // boundaries are thus split in many places, yet all three digests must stay the same.
      const RunResult pieces = Canonicalise(messages[i], {hdr, body, cut}, 1 + i % 97, false);
      ASSERT_EQ(pieces.rc, DKIM_OK);
      for (size_t s = 0; s < 3; ++s)
        EXPECT_EQ(Hex(pieces.streams[s].digest), Hex(r.streams[s].digest)) << sources[i] << " stream " << s;
    }
  }
  // Each message can count at most twice, so with 10 files at least 11 of 20 pairs must have been
  // compared. This catches a peer that refuses most of its input.
  EXPECT_GT(compared, files.size());  // most messages on both methods
  // Placed after the comparisons so that they run, and can fail the test, even without openssl.
  if (!have_openssl) GTEST_SKIP() << "openssl is not installed: digests not compared";
  EXPECT_GT(digests_checked, 0u);
}

// Raw bodies that are not plain CR LF text, against python3-dkim alone.
TEST(DkimPeer, OddBodiesMatchPython3Dkim) {
  // Covers bare CR, bare LF, LF before CR, white space before a line end, trailing empty lines and
  // a missing final line end.
  const char* const bodies[] = {
      "",          "\r\n",          "a",           "a\r\n\r\n",     " \t\r\n",
      "a\nb\n",    "x\r",           "a \rb\r\n",   "\r\n\r\nx",      "a\t \tb\r\n \r\n",
      "\r",        "\n\r\n\r\n",    "a  \r\n",     "end\r\n\r\n \r\n",
  };
  TempDir tmp("orlinde_dkim");
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(bodies); ++i) {
    const std::string path = tmp.file(orlinde_test::Numbered("b", i));
    // One short field and the blank line come first, so everything from the table lands in the
    // body.
    ASSERT_TRUE(orlinde_test::WriteFile(path, std::string("A: 1\r\n\r\n") + bodies[i]));
    files.push_back(path);
  }
  const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("dkim_canon_peer.py"), files);
  if (peer.status == 2) GTEST_SKIP() << "python3-dkim is not installed";
  ASSERT_EQ(peer.status, 0);
  std::map<std::pair<std::string, std::string>, std::string> want;
  for (const std::string& line : orlinde_test::SplitLines(peer.out)) {
    std::istringstream in(line);
    std::string file, method, h, bd;
    in >> file >> method >> h >> bd;
    // Only the body form is kept; the header field is read just to reach it, and the reference
    // body after it stays unread.
    want[{file, method}] = FromHexField(bd);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    StreamSpec simple, relaxed;
    relaxed.canon = DKIM_CANON_RELAXED;
    // Piece 0 passes the message whole, and 1 passes single bytes, so CR and LF arrive in separate
    // calls and the state between them must be carried over.
    for (size_t piece : {size_t{0}, size_t{1}}) {
      const RunResult r = Canonicalise(std::string("A: 1\r\n\r\n") + bodies[i], {simple, relaxed}, piece);
      ASSERT_EQ(r.rc, DKIM_OK);
      // Both sides are shown as hex because the bodies consist largely of control characters and
      // blanks that a failure message would not show clearly.
      EXPECT_EQ(Hex(r.streams[0].canonical), Hex(want[{files[i], "simple"}])) << Hex(std::string(bodies[i]));
      EXPECT_EQ(Hex(r.streams[1].canonical), Hex(want[{files[i], "relaxed"}])) << Hex(std::string(bodies[i]));
    }
  }
}

}  // namespace
