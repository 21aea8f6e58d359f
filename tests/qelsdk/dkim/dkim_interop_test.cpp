// Signing and verification against real peers on a message corpus (Python's
// e-mail test messages and the generated MIME corpus): keys of 1024, 2048
// and 4096 bits from opendkim-genkey; our signatures verified by
// python3-dkim and by opendkim-testmsg (through a local unbound in a private
// network namespace), python3-dkim's signatures verified by us; tampered
// copies fail everywhere; rsa-sha1 signatures and a 512-bit key from
// openssl genrsa are refused; key records split into several strings, with
// an empty p= and published twice, read from unbound's answers.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk/dkim/dkim_corpus.h"
#include "qelsdk/dkim/dkim_sign_driver.h"

namespace {

using orlinde_test::RunPythonScript;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;

// A peer script ending with this status means its tool is not installed, which the tests turn into
// a skip rather than a failure.
constexpr int kSkip = 77;

// A key pair made by opendkim-genkey. The selector is derived from the size (s1024, s2048, s4096),
// and the signing domain is example.com throughout.
struct PeerKey {
  unsigned bits;
  std::string selector, pem, record;
  // How many quoted strings the script reported for the record; KeyRecordsFromUnbound needs a key
  // with at least three.
  int strings;
};

// The first of the three spellings found in the header block decides. Only the field's first line
// is looked at, so an address on a continuation line does not count.
bool FromHasAddress(const std::string& m) {
  const size_t end = m.find("\r\n\r\n");
  for (const char* name : {"From:", "FROM:", "from:"}) {
    // A field at the very start is at offset 0; otherwise `at` is the CR of the line end before
    // the name. A hit beyond the blank line lies in the body and is passed over.
    size_t at = m.rfind(name, 0) == 0 ? 0 : m.find(std::string("\r\n") + name);
    if (at == std::string::npos || at > end) continue;
    // Starting at + 2 steps over that CR LF, which would otherwise be found as the end of the
    // field.
    const size_t eol = m.find("\r\n", at + 2);
    const std::string value = m.substr(at, eol - at);
    const size_t a = value.find('@');
    return a != std::string::npos && a + 1 < value.size() && value[a + 1] != '>';
  }
  return false;
}

// A header block with a line that is neither a field nor a continuation:
// python3-dkim takes it as the start of the body, we as a broken field
// before the blank line. No right answer exists, so such messages stay out
// of the comparison (the unit tests cover them).
bool HasStrayLine(const std::string& m) {
  const size_t end = m.find("\r\n\r\n");
  size_t pos = 0;
  while (pos < end) {
    const size_t eol = m.find("\r\n", pos);
    const std::string line = m.substr(pos, eol - pos);
    // Lines starting with a space or tab are continuations and need no colon. In "Subject:
    // a\r\nfoo\r\n\r\n" the line "foo" makes the result true.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line.find(':') == std::string::npos) return true;
    pos = eol + 2;
  }
  return false;
}

// Does the header block hold one of RFC 5322's once-only fields twice?
bool RepeatsSingleField(const std::string& m) {
  // Names are held in lower case, as field names compare without regard to case; "Subject" and
  // "SUBJECT" count as the same field.
  static const std::set<std::string> kOnce = {"from", "sender", "reply-to", "to", "cc", "bcc", "message-id",
                                               "in-reply-to", "references", "subject", "date"};
  std::map<std::string, int> seen;
  const size_t end = m.find("\r\n\r\n");
  for (size_t pos = 0; pos < end;) {
    const size_t eol = m.find("\r\n", pos);
    const size_t colon = m.find(':', pos);
    // A colon past the end of the line belongs to a later line, and a colon in a continuation line
    // is part of a value; neither gives a field name.
    if (colon < eol && m[pos] != ' ' && m[pos] != '\t') {
      std::string name = m.substr(pos, colon - pos);
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      // Only names in kOnce are counted, so repeated trace fields such as Received do not matter.
      // The second sighting of a listed name decides.
      if (kOnce.count(name) != 0 && ++seen[name] > 1) return true;
    }
    pos = eol + 2;
  }
  return false;
}

// Parallel lists: names[i] is the file name for messages[i]. The tests index both with the same
// number, so they must grow together.
struct Corpus {
  std::vector<std::string> names, messages;
};

// Everything the tests share: keys from opendkim-genkey and the corpus.
class DkimInterop : public ::testing::Test {
 protected:
  // Runs once before the first test. When a key cannot be made it stores the reason in skip_ and
  // returns with the corpus still empty; SetUp then skips every test before any of them uses the
  // data.
  static void SetUpTestSuite() {
    dir_ = new TempDir("orlinde_dkim_interop");
    for (unsigned bits : {1024u, 2048u, 4096u}) {
      // The script works in the shared directory and reports on standard output in lines starting
      // with "key " (path of the PEM file), "strings " (a count) and "record " (the record's
      // text).
      const auto r = RunPythonScript(orlinde_test::PeerScript("dkim_sign_peer.py"),
                                     {"genkey", std::to_string(bits), dir_->path()});
      if (r.status != 0) {
        skip_ = r.status == kSkip ? "opendkim-genkey is not installed" : "opendkim-genkey failed";
        return;
      }
      PeerKey k{bits, "s" + std::to_string(bits), "", "", 0};
      // The substr offsets are the lengths of the prefixes: 4 for "key ", 8 for "strings ", 7 for
      // "record ".
      for (const std::string& line : SplitLines(r.out)) {
        if (line.rfind("key ", 0) == 0) k.pem = orlinde_test::ReadFile(line.substr(4));
        if (line.rfind("strings ", 0) == 0) k.strings = std::stoi(line.substr(8));
        if (line.rfind("record ", 0) == 0) k.record = line.substr(7);
      }
      keys_->push_back(k);
    }
    const auto files = dkim_test::CorpusFiles();
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string m = dkim_test::CorpusMessage(files[i]);
      // Only messages whose From field holds an address can be signed and
      // verified (RFC 6376, 5.4 and 6.1.1; "From: foo" has no domain).
      if (!FromHasAddress(m) || HasStrayLine(m)) continue;
      // The number counts the files found, not the messages kept, so messages left out leave gaps
      // in the names.
      corpus_->names.push_back(orlinde_test::Numbered("m", i) + ".eml");
      corpus_->messages.push_back(m);
    }
  }
  // An object behind a static pointer is not destroyed at exit, so the directory is deleted here
  // to run its destructor. keys_ and corpus_ hold nothing but memory and stay.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(keys_->size(), 3u);
    // Most checks run in loops over the corpus and would pass without testing anything if it were
    // empty.
    ASSERT_GT(corpus_->messages.size(), 20u);
  }

  // Writes `messages` into a new directory; returns the paths.
  // Writes `messages` into a new directory under `names` (default: the
  // corpus names); returns the paths.
  static std::vector<std::string> WriteAll(const std::string& sub, const std::vector<std::string>& messages,
                                           const std::vector<std::string>& names = {}) {
    const std::string d = dir_->file(sub);
    // An existing directory is no error here, so later rounds can write the same names into "good"
    // and "bad" again.
    std::filesystem::create_directories(d);
    std::vector<std::string> paths;
    for (size_t i = 0; i < messages.size(); ++i) {
      // Without `names`, file i takes the i-th corpus name whatever message it holds, so there
      // must be no more messages than corpus names.
      paths.push_back(d + "/" + (names.empty() ? corpus_->names[i] : names[i]));
      EXPECT_TRUE(orlinde_test::WriteFile(paths.back(), messages[i]));
    }
    return paths;
  }

  // python3-dkim's verdict per file name.
  static std::map<std::string, int> PyVerify(const std::string& record, const std::vector<std::string>& paths) {
    // The script reads the key record from a file instead of asking DNS, so no name server is
    // needed.
    const std::string rec = dir_->file("record.txt");
    EXPECT_TRUE(orlinde_test::WriteFile(rec, record));
    std::vector<std::string> args{"pyverify", rec};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto r = RunPythonScript(orlinde_test::PeerScript("dkim_sign_peer.py"), args);
    std::map<std::string, int> out;
    // A failed script gives an empty map. Callers therefore compare the size of the result, since
    // a loop over an empty map checks nothing.
    if (r.status != 0) return out;
    // Each line is a digit, a space and the file name: "1 a.eml" gives out["a.eml"] = 1.
    for (const std::string& line : SplitLines(r.out)) out[line.substr(2)] = line[0] - '0';
    return out;
  }

  static TempDir* dir_;
  // In the order of generation: index 0 is the 1024-bit key, 1 the 2048-bit key and 2 the 4096-bit
  // key. Tests pick keys by these indexes.
  static std::vector<PeerKey>* keys_;
  static Corpus* corpus_;
  // The reason why no test can run; empty when the set-up went through.
  static std::string skip_;
};
TempDir* DkimInterop::dir_ = nullptr;
// Allocated during static initialisation, so SetUpTestSuite can append at once, whereas dir_ stays
// null until then.
std::vector<PeerKey>* DkimInterop::keys_ = new std::vector<PeerKey>;
Corpus* DkimInterop::corpus_ = new Corpus;
std::string DkimInterop::skip_;

// Flips a letter of the body, or of the From field's value: both are
// always covered by a signature without l=.
std::string TamperBody(const std::string& m) {
  // Returns an empty string when there is no blank line or the body has no letter or digit;
  // callers must handle that case.
  const size_t body = m.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  for (size_t i = body + 4; i < m.size(); ++i) {
    // A changed letter or digit survives both canonical forms. A change of white space might not:
    // the relaxed form folds it, and both forms drop empty lines at the end of the body.
    if (isalnum(static_cast<unsigned char>(m[i]))) {
      std::string t = m;
      // An x becomes y and anything else becomes x, so the copy differs from the original in every
      // case.
      t[i] = t[i] == 'x' ? 'y' : 'x';
      return t;
    }
  }
  return {};
}
std::string TamperFrom(const std::string& m) {
  // A From field is looked for after a line end only. In a message from SignOne the DKIM-Signature
  // field comes first, so this finds From wherever it stands in the header block.
  size_t at = m.find("\r\nFrom:");
  at = at == std::string::npos ? m.find("\r\nFROM:") : at;
  at = at == std::string::npos ? m.find("\r\nfrom:") : at;
  // In "\r\nFrom:" the colon is at offset 6. With no From field found, the first colon of the
  // message is used.
  const size_t colon = at == std::string::npos ? m.find(':') : at + 6;
  // The loop ends at the first CR, so only the field's first line is changed and the header
  // structure stays as it was.
  for (size_t i = colon + 1; i < m.size() && m[i] != '\r'; ++i) {
    if (isalnum(static_cast<unsigned char>(m[i]))) {
      std::string t = m;
      t[i] = t[i] == 'x' ? 'y' : 'x';
      return t;
    }
  }
  return {};
}

// Returns the message with its new signature field in front, or an empty string after recording a
// test failure.
std::string SignOne(DKIM_LIB* lib, const std::string& m, const PeerKey& k, dkim_canon_t hc, dkim_canon_t bc) {
  // Room for long fields: the h= list of the message with 500 Received fields alone takes more
  // than 4096 bytes.
  std::vector<char> buf(16384);
  int size = static_cast<int>(buf.size());
  const DKIM_ERR rc =
      dkim_sign_message(lib, m.data(), static_cast<unsigned>(m.size()), k.pem.c_str(), k.selector.c_str(),
                        "example.com", hc, bc, DKIM_SIGN_RSASHA256, -1, buf.data(), &size);
  EXPECT_EQ(rc, DKIM_OK);
  // The field comes back without a line end, so CR LF is added before the message follows.
  return rc == DKIM_OK ? std::string(buf.data()) + "\r\n" + m : std::string();
}

// Verifies with the key's record handed over directly. The name passed along is the one the
// signature leads to, such as s2048._domainkey.example.com.
DKIM_ERR OurVerdict(const std::string& m, const PeerKey& k) {
  return dkim_test::VerifyWith(m, k.record, (k.selector + "._domainkey.example.com").c_str());
}

// Nine rounds, three keys by three pairs of canonical forms. Each message is signed and a tampered
// copy made; our verifier judges both at once, and python3-dkim judges the whole round from files
// afterwards.
TEST_F(DkimInterop, OurSignaturesVerifyWithPython3Dkim) {
  DKIM_LIB* lib = dkim_lib_init();
  size_t checked = 0;
  for (const PeerKey& k : *keys_) {
    for (auto [hc, bc] : {std::pair{DKIM_CANON_RELAXED, DKIM_CANON_RELAXED}, std::pair{DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE},
                          std::pair{DKIM_CANON_RELAXED, DKIM_CANON_SIMPLE}}) {
      SCOPED_TRACE(std::to_string(k.bits) + " bits, canon " + std::to_string(hc) + "/" + std::to_string(bc));
      std::vector<std::string> good, bad;
      for (const std::string& m : corpus_->messages) {
        good.push_back(SignOne(lib, m, k, hc, bc));
        EXPECT_EQ(OurVerdict(good.back(), k), DKIM_OK) << corpus_->names[good.size() - 1];
        // good already holds the current message, so its size is odd for the first, third and so
        // on: those get a changed body, the others a changed From field.
        const std::string t = good.size() % 2 ? TamperBody(good.back()) : TamperFrom(good.back());
        // A body without a letter or digit cannot be tampered with, so the From field is changed
        // instead.
        bad.push_back(t.empty() ? TamperFrom(good.back()) : t);
        EXPECT_EQ(OurVerdict(bad.back(), k), DKIM_BADSIG) << corpus_->names[good.size() - 1];
      }
      const auto pg = PyVerify(k.record, WriteAll("good", good));
      const auto pb = PyVerify(k.record, WriteAll("bad", bad));
      // Catches a failed script, whose empty map would let the loops below pass.
      ASSERT_EQ(pg.size(), good.size());
      for (const auto& [name, ok] : pg) EXPECT_EQ(ok, 1) << name << " not verified by python3-dkim";
      for (const auto& [name, ok] : pb) EXPECT_EQ(ok, 0) << name << " tampered copy verified by python3-dkim";
      checked += pg.size();
    }
  }
  // SetUp guarantees at least 21 messages, so nine full rounds give 189 or more.
  EXPECT_GT(checked, 100u);
  // An h= list longer than 4096 bytes (500 trace fields): python3-dkim
  // verifies what we sign.
  std::string lots;
  // Each "received:" entry takes 9 bytes in h=, so 500 of them make 4500 bytes.
  for (int i = 0; i < 500; ++i) lots += "Received: from hop" + std::to_string(i) + ".example by mx\r\n";
  const std::string big = SignOne(lib, lots + corpus_->messages[0], (*keys_)[1], DKIM_CANON_RELAXED, DKIM_CANON_SIMPLE);
  const auto pv = PyVerify((*keys_)[1].record, WriteAll("long-h", {big}));
  ASSERT_EQ(pv.size(), 1u);
  EXPECT_EQ(pv.begin()->second, 1);
  dkim_lib_close(lib);
}

// The reverse direction: python3-dkim signs each message under all four pairs of canonical forms,
// and our verifier must accept the result and reject its tampered copies.
TEST_F(DkimInterop, Python3DkimSignaturesVerifyWithOurs) {
  const std::string tool = orlinde_test::PeerScript("dkim_sign_peer.py");
  std::vector<std::string> sources = WriteAll("plain", corpus_->messages);
  size_t checked = 0;
  for (const PeerKey& k : *keys_) {
    const std::string keyfile = dir_->file(k.selector + ".pem");
    ASSERT_TRUE(orlinde_test::WriteFile(keyfile, k.pem));
    for (const char* canon : {"relaxed/relaxed", "simple/simple", "relaxed/simple", "simple/relaxed"}) {
      SCOPED_TRACE(std::to_string(k.bits) + " bits, " + canon);
      const std::string out = dir_->file("py");
      // Every round writes the same file names, so the directory is emptied first; otherwise a
      // file left from the round before could be read as this round's signature.
      std::filesystem::remove_all(out);
      std::filesystem::create_directories(out);
      std::vector<std::string> args{"pysign", keyfile, k.selector, "example.com", canon, "rsa-sha256", out};
      args.insert(args.end(), sources.begin(), sources.end());
      const auto r = RunPythonScript(tool, args);
      ASSERT_EQ(r.status, 0);
      for (const std::string& line : SplitLines(r.out)) {
        // Takes the second word. For "ok a.eml" there is no second space, so the computed length
        // is huge and substr stops at the end of the line; for "ok a.eml x" it is 8 - 2 - 1 = 5,
        // again "a.eml".
        const std::string name = line.substr(line.find(' ') + 1, line.find(' ', 3) - line.find(' ') - 1);
        if (line.rfind("ok ", 0) != 0) {
          ADD_FAILURE() << "python3-dkim could not sign " << line;
          continue;
        }
        const std::string m = orlinde_test::ReadFile(out + "/" + name);
        EXPECT_EQ(OurVerdict(m, k), DKIM_OK) << name;
        EXPECT_EQ(OurVerdict(TamperFrom(m), k), DKIM_BADSIG) << name;
        const std::string tb = TamperBody(m);
        // Messages without a letter or digit in the body get the From check alone.
        if (!tb.empty()) {
          EXPECT_EQ(OurVerdict(tb, k), DKIM_BADSIG) << name;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100u);
}

TEST_F(DkimInterop, OurSignaturesVerifyWithOpendkimTestmsg) {
  DKIM_LIB* lib = dkim_lib_init();
  // The key records as unbound serves them: the quoted strings of
  // opendkim-genkey's file, several per record for the larger keys.
  std::string zone = "local-zone: \"example.com.\" static\n";
  for (const PeerKey& k : *keys_) {
    std::string strings;
    // A character-string in a TXT record holds at most 255 bytes, so the record is cut every 200;
    // a 450-byte record becomes strings of 200, 200 and 50. Verifiers join them without a
    // separator.
    for (size_t i = 0; i < k.record.size(); i += 200) strings += " \"" + k.record.substr(i, 200) + "\"";
    zone += "local-data: '" + k.selector + "._domainkey.example.com. 300 IN TXT" + strings + "'\n";
  }
  const std::string zonefile = dir_->file("zone.conf");
  ASSERT_TRUE(orlinde_test::WriteFile(zonefile, zone));
  // opendkim-testmsg refuses ("Syntax error") messages without a Date field
  // and messages that repeat a field RFC 5322 allows once, so those are not
  // sent to it.
  std::vector<std::string> messages, expect, names;
  for (size_t i = 0; i < corpus_->messages.size(); ++i) {
    // The line end in the search text keeps fields such as Resent-Date from passing as Date.
    if (corpus_->messages[i].find("\r\nDate:") == std::string::npos || RepeatsSingleField(corpus_->messages[i]))
      continue;
    names.push_back(corpus_->names[i]);
    // The corpus index i picks the variant: i % 3 the key, i % 2 the header's canonical form, and
    // i % 5 == 4 a tampered copy. Message 4 is thus signed with the 2048-bit key and simple
    // headers, then tampered with.
    const PeerKey& k = (*keys_)[i % keys_->size()];
    const std::string s = SignOne(lib, corpus_->messages[i], k, i % 2 ? DKIM_CANON_RELAXED : DKIM_CANON_SIMPLE,
                                  DKIM_CANON_RELAXED);
    messages.push_back(i % 5 == 4 ? TamperFrom(s) : s);
    expect.push_back(i % 5 == 4 ? "bad" : "good");
  }
  ASSERT_GT(messages.size(), 20u);
  // The names are passed explicitly because messages were left out: position i here no longer
  // matches corpus_->names[i].
  const auto paths = WriteAll("od", messages, names);
  // unshare gives the script its own network and mount namespaces, so its name server does not
  // meet the host's; with private propagation, mounts made inside do not show outside.
  std::vector<std::string> cmd{"unshare", "-n", "-m", "--propagation", "private", ORLINDE_PYTHON,
                               orlinde_test::PeerScript("dkim_sign_peer.py"), "odverify", zonefile};
  cmd.insert(cmd.end(), paths.begin(), paths.end());
  const auto r = orlinde_test::RunCommand(orlinde_test::ShellCommand(cmd) + " 2>/dev/null");
  dkim_lib_close(lib);
  // unshare itself ends with status 1 when it may not create the namespaces, so 1 counts as a skip
  // too.
  if (r.status == kSkip || r.status == 1) GTEST_SKIP() << "no private network namespace or peer for opendkim-testmsg";
  ASSERT_EQ(r.status, 0);
  std::map<std::string, int> status;
  // stoi reads the leading number and stops at the space: "0 a.eml" gives status["a.eml"] = 0.
  for (const std::string& line : SplitLines(r.out)) status[line.substr(line.find(' ') + 1)] = std::stoi(line);
  // Needed before the lookups below: operator[] on a missing name inserts 0, which would read as
  // verified.
  ASSERT_EQ(status.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    if (expect[i] == "good") {
      EXPECT_EQ(status[names[i]], 0) << names[i] << " not verified by opendkim-testmsg";
    } else {
      EXPECT_NE(status[names[i]], 0) << names[i] << " tampered copy verified by opendkim-testmsg";
    }
  }
}

// A plain C program linked against the shared library signs with
// dkim_sign_message (python3-dkim verifies) and verifies python3-dkim's
// signature with dkim_verify_message.
TEST_F(DkimInterop, CProgramSignsAndVerifies) {
  const std::string client = std::string(ORLINDE_BINARY_DIR) + "/tests/dkim_c_client";
  const PeerKey& k = (*keys_)[1];
  const std::string keyfile = dir_->file("c.pem"), recfile = dir_->file("c.rec");
  ASSERT_TRUE(orlinde_test::WriteFile(keyfile, k.pem));
  ASSERT_TRUE(orlinde_test::WriteFile(recfile, k.record + "\n"));
  const std::string msg = corpus_->messages[0];
  // The client reads the message from standard input and writes the signed message to standard
  // output, which the steps below use as it is.
  const auto s = orlinde_test::RunCommand(orlinde_test::ShellCommand({client, "sign", keyfile, k.selector, "example.com"}),
                                          msg);
  ASSERT_EQ(s.status, 0);
  ASSERT_EQ(s.out.rfind("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;", 0), 0u);
  const auto py = PyVerify(k.record, WriteAll("cprog", {s.out}));
  ASSERT_EQ(py.size(), 1u);
  EXPECT_EQ(py.begin()->second, 1);
  // The client prints 0 for a signature that verifies and 1 for the changed body.
  EXPECT_EQ(orlinde_test::RunCommand(orlinde_test::ShellCommand({client, "verify", recfile}), s.out).out, "0\n");
  EXPECT_EQ(orlinde_test::RunCommand(orlinde_test::ShellCommand({client, "verify", recfile}), TamperBody(s.out)).out,
            "1\n");
  // python3-dkim's signature, verified by the C program.
  const std::string out = dir_->file("cprog-py");
  std::filesystem::create_directories(out);
  const auto paths = WriteAll("cprog-in", {msg});
  const auto r = RunPythonScript(orlinde_test::PeerScript("dkim_sign_peer.py"),
                                 {"pysign", keyfile, k.selector, "example.com", "simple/simple", "rsa-sha256", out, paths[0]});
  ASSERT_EQ(r.status, 0);
  // The signed file keeps the name of its input, and WriteAll stored the only message under the
  // first corpus name.
  const std::string signed_by_py = orlinde_test::ReadFile(out + "/" + corpus_->names[0]);
  const auto v = orlinde_test::RunCommand(orlinde_test::ShellCommand({client, "verify", recfile}), signed_by_py);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "0\n");
}

TEST_F(DkimInterop, Sha1SignaturesAndWeakKeysAreRefused) {
  const std::string tool = orlinde_test::PeerScript("dkim_sign_peer.py");
  // opendkim-testmsg signs with rsa-sha1: its signatures never verify as
  // valid here (RFC 8301), nor do python3-dkim's rsa-sha1 signatures.
  const PeerKey& k = (*keys_)[1];
  const std::string keyfile = dir_->file("k.pem");
  ASSERT_TRUE(orlinde_test::WriteFile(keyfile, k.pem));
  std::vector<std::string> msgs;
  // At most ten messages, each with a Date field, because opendkim-testmsg refuses those without
  // one.
  for (size_t i = 0; i < corpus_->messages.size() && msgs.size() < 10; ++i)
    if (corpus_->messages[i].find("\r\nDate:") != std::string::npos) msgs.push_back(corpus_->messages[i]);
  ASSERT_FALSE(msgs.empty());
  // The files take the first corpus names by position, so msgs[0] is stored as corpus_->names[0]
  // even when it comes from further on in the corpus.
  std::vector<std::string> paths = WriteAll("sha1in", msgs);
  for (const char* peer : {"odsign", "pysign"}) {
    SCOPED_TRACE(peer);
    const std::string out = dir_->file(std::string(peer) + "-out");
    std::filesystem::create_directories(out);
    std::vector<std::string> args{peer, keyfile, k.selector, "example.com"};
    // pysign also takes the canonical forms and the algorithm, and they must come before the
    // output directory; odsign takes neither.
    if (std::string(peer) == "pysign") {
      args.push_back("relaxed/simple");
      args.push_back("rsa-sha1");
    }
    args.push_back(out);
    args.insert(args.end(), paths.begin(), paths.end());
    const auto r = RunPythonScript(tool, args);
    ASSERT_EQ(r.status, 0);
    size_t seen = 0;
    for (const std::string& line : SplitLines(r.out)) {
      // A peer may decline single messages; `seen` makes sure that at least one signature was
      // checked.
      if (line.rfind("ok ", 0) != 0) continue;
      const std::string m = orlinde_test::ReadFile(out + "/" + line.substr(3));
      // Proves that the peer really used rsa-sha1; otherwise the refusal below would show nothing
      // about the algorithm.
      ASSERT_NE(m.find("a=rsa-sha1"), std::string::npos);
      // The record without its hash restriction: only the algorithm refuses.
      std::string record = k.record;
      // "h=sha256; " is 10 characters long. The record must contain it: erase throws when find
      // returns npos.
      record.erase(record.find("h=sha256; "), 10);
      EXPECT_EQ(dkim_test::VerifyWith(m, record), DKIM_CANTVRFY) << line;
      ++seen;
    }
    EXPECT_GT(seen, 0u);
  }

  // A 512-bit key: we refuse to sign with it, and to verify python3-dkim's
  // signature made with it.
  const std::string weak = dir_->file("weak.pem");
  const auto gen = orlinde_test::RunCommand(orlinde_test::ShellCommand({"openssl", "genrsa", "-out", weak, "512"}) +
                                            " 2>/dev/null");
  // By now the rsa-sha1 checks have run; the skip leaves out the 512-bit part alone.
  if (gen.status != 0) GTEST_SKIP() << "openssl genrsa 512 is not available";
  const std::string pem = orlinde_test::ReadFile(weak);
  EXPECT_EQ(dkim_test::SignWith(msgs[0], pem).rc, DKIM_BAD_PARAM);
  const std::string out = dir_->file("weak-out");
  std::filesystem::create_directories(out);
  const auto r = RunPythonScript(tool, {"pysign", weak, "weak", "example.com", "relaxed/simple", "rsa-sha256", out,
                                        paths[0]});
  ASSERT_EQ(r.status, 0);
  // python3-dkim may refuse the short key itself, and then there is no signature to verify.
  if (r.out.rfind("ok ", 0) == 0) {
    // opendkim-genkey made no record for this key, so one is built from the private key. The BIO
    // reads pem in place, so pem must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(pkey, nullptr);
    const auto wk = dkim_test::KeyFromPkey(pkey);
    EVP_PKEY_free(pkey);
    const std::string m = orlinde_test::ReadFile(out + "/" + corpus_->names[0]);
    EXPECT_EQ(dkim_test::VerifyWith(m, wk.record), DKIM_CANTVRFY);
  }
}

// Feeds TXT answers from a real unbound through dkim_txt_to_key, then verifies with the text it
// returns. This covers a split record, an empty p=, two records and a missing name.
TEST_F(DkimInterop, KeyRecordsFromUnbound) {
  const PeerKey& k = (*keys_)[2];  // 4096 bits: a record of several strings
  ASSERT_GE(k.strings, 3);
  std::string zone = "local-zone: \"example.com.\" static\n";
  std::string strings;
  // Cut at 255 bytes, the most a character-string can hold, so that full strings are tested as
  // well.
  for (size_t i = 0; i < k.record.size(); i += 255) strings += " \"" + k.record.substr(i, 255) + "\"";
  zone += "local-data: 'split._domainkey.example.com. 300 IN TXT" + strings + "'\n";
  zone += "local-data: 'revoked._domainkey.example.com. 300 IN TXT \"v=DKIM1; k=rsa; \" \"p=\"'\n";
  // "v=DKIM1; p=" and 200 characters of the key make 211 bytes, which fit in one string. With the
  // next line the name has two TXT records.
  zone += "local-data: 'twice._domainkey.example.com. 300 IN TXT \"v=DKIM1; p=" + k.record.substr(k.record.find("p=") + 2, 200) + "\"'\n";
  zone += "local-data: 'twice._domainkey.example.com. 300 IN TXT \"v=DKIM1; p=AAAA\"'\n";
  const std::string zonefile = dir_->file("keys.conf");
  ASSERT_TRUE(orlinde_test::WriteFile(zonefile, zone));
  const auto r = RunPythonScript(orlinde_test::PeerScript("dkim_sign_peer.py"),
                                 {"txtwire", zonefile, "split._domainkey.example.com.",
                                  "revoked._domainkey.example.com.", "twice._domainkey.example.com.",
                                  "none._domainkey.example.com."});
  if (r.status == kSkip) GTEST_SKIP() << "unbound or dnspython is not installed";
  ASSERT_EQ(r.status, 0);
  std::map<std::string, std::vector<std::string>> answers;  // name -> rdata of each record
  for (const std::string& line : SplitLines(r.out)) {
    std::istringstream in(line);
    std::string name, hex;
    in >> name;
    // Creates the entry even when no hex follows, so a name without records has an empty list.
    answers[name];
    while (in >> hex) answers[name].push_back(orlinde_test::Unhex(hex));
  }
  // Passes one name's records to dkim_txt_to_key and returns the joined key text, or an empty
  // string for any status but CONTINUE. The pointers refer to strings held in `answers`.
  auto key_text = [&](const std::string& name, DKIM_CBSTAT* st) {
    const auto& recs = answers[name];
    std::vector<const unsigned char*> p;
    std::vector<unsigned> l;
    for (const auto& rd : recs) {
      p.push_back(reinterpret_cast<const unsigned char*>(rd.data()));
      l.push_back(static_cast<unsigned>(rd.size()));
    }
    unsigned char buf[2048];
    // Holds the buffer size on the way in and the length of the text on the way out. A 4096-bit
    // modulus is 512 bytes, some 680 characters in base64, so 2048 is enough.
    unsigned len = sizeof buf;
    *st = dkim_txt_to_key(p.data(), l.data(), static_cast<unsigned>(p.size()), buf, &len);
    return *st == DKIM_CBSTAT_CONTINUE ? std::string(reinterpret_cast<char*>(buf), len) : std::string();
  };
  DKIM_CBSTAT st = DKIM_CBSTAT_ERROR;
  // Equality with the record shows that the strings were joined in order, with nothing between
  // them.
  EXPECT_EQ(key_text("split._domainkey.example.com.", &st), k.record);
  EXPECT_EQ(st, DKIM_CBSTAT_CONTINUE);
  DKIM_LIB* lib = dkim_lib_init();
  // The same key under the selector "split", so that the signature names the record served above.
  PeerKey split = k;
  split.selector = "split";
  const std::string signed_msg = SignOne(lib, corpus_->messages[0], split, DKIM_CANON_RELAXED, DKIM_CANON_SIMPLE);
  EXPECT_EQ(dkim_test::VerifyWith(signed_msg, key_text("split._domainkey.example.com.", &st)), DKIM_OK);
  // The signature is the valid one from before; only the record differs, so the empty p= alone
  // gives this verdict.
  EXPECT_EQ(dkim_test::VerifyWith(signed_msg, key_text("revoked._domainkey.example.com.", &st)), DKIM_REVOKED);
  // Called for its status; the returned text is empty and not used.
  key_text("twice._domainkey.example.com.", &st);
  EXPECT_EQ(st, DKIM_CBSTAT_MULTIANS);
  key_text("none._domainkey.example.com.", &st);
  EXPECT_EQ(st, DKIM_CBSTAT_NOTFOUND);
  dkim_lib_close(lib);
}

}  // namespace
