// The engine's DKIM wrapper: argument checks, buffer sizes, the per-signature
// fixed time, result codes, and signatures checked both ways against real
// peers: keys from openssl genrsa; our signatures verified by python3-dkim
// and by opendkim-testmsg (keys served by a local unbound in a private
// network namespace); python3-dkim's signatures verified here.
#include "network/oldkim.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "dkim.h"
#include "foundation/ollog.h"

namespace {

using namespace Orlinde;
using orlinde_test::RunCommand;
using orlinde_test::RunPythonScript;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;

// Exit status on which the peer script's caller skips the test instead of failing it. It separates
// a peer that is not installed from one that ran and disagreed.
constexpr int kSkip = 77;

// All three use CRLF line ends and differ where canonicalization matters: a plain message, one
// with runs of blanks and trailing empty lines, and one with a folded Subject and an empty body.
// The tampering tests search message 0 for "noon" (body) and "lunch" (Subject), so those words
// must stay in it.
const char* const kMessages[] = {
    "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\nSubject: lunch\r\n"
    "Date: Thu, 17 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@example.com>\r\n\r\nSee you at noon.\r\n",
    "From: alice@example.com\r\nTo: bob@example.org\r\nSubject:   spaced    out  \r\n"
    "Date: Thu, 17 Dec 2026 10:01:00 +0000\r\n\r\nLine one   \r\n\r\nLine three\r\n\r\n\r\n",
    "From: alice@example.com\r\nDate: Thu, 17 Dec 2026 10:02:00 +0000\r\nSubject: folded\r\n"
    " continuation\r\n\r\n",
};

// One RSA key from openssl genrsa and its key record.
struct Key {
  // The same key in three uses: the text handed to the wrapper, the public record handed to
  // verifiers, and the file read by the Python signer. An empty pem means that no usable key was
  // made.
  std::string pem, record, path;
};

// The key and the directory are made once and shared by the whole suite, while the log and the
// wrapper are new for each test. Files written by different tests land in the same directory,
// hence the name prefixes.
class DkimWrapper : public ::testing::Test {
 protected:
  // Both objects are allocated before the first early return, so SetUp can read the key and the
  // teardown can delete both even when openssl fails.
  static void SetUpTestSuite() {
    dir_ = new TempDir("oldkim");
    key_ = new Key;
    key_->path = dir_->path() + "/key.pem";
    const std::string q = orlinde_test::ShellQuote(key_->path);
    if (RunCommand("openssl genrsa -out " + q + " 2048 2>/dev/null").status != 0) return;
    // A pipeline reports the status of its last command, base64, so a failing openssl shows up
    // only as empty output. The -w0 option keeps the key on one line, as it is pasted into a
    // single record.
    const auto pub = RunCommand("openssl rsa -in " + q + " -pubout -outform DER 2>/dev/null | base64 -w0");
    if (pub.status != 0 || pub.out.empty()) return;
    // Set only after the public half was obtained, so a non-empty pem also means that the record
    // gets filled.
    key_->pem = orlinde_test::ReadFile(key_->path);
    key_->record = "v=DKIM1; k=rsa; p=" + pub.out;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete dir_;
  }
  void SetUp() override {
    if (key_->pem.empty()) GTEST_SKIP() << "openssl is not installed";
  }
  // Signs through the wrapper; the whole signed message (header first).
  std::string Sign(const std::string& m, uint32_t hc, uint32_t bc, const std::string& fixedTime = "",
                   int32_t signLength = -1) {
    // Ample room: a 2048-bit signature is 256 bytes, which is 344 base64 characters, plus the tags
    // around it.
    std::vector<char> header(4096);
    int32_t size = static_cast<int32_t>(header.size());
    const int32_t rc = dkim_.sign(m.data(), m.size(), key_->pem.c_str(), "sel", "example.com", hc, bc, 0, signLength,
                                  header.data(), &size, fixedTime);
    // An ASSERT cannot be used in a function that returns a value. The failure is recorded here
    // and the unsigned message is returned, so that the caller never reads a header that was not
    // written.
    EXPECT_EQ(rc, OLDkim::kSignOk);
    if (rc != OLDkim::kSignOk) return m;
    // The wrapper's header is NUL-terminated and carries no line end of its own, so the CRLF that
    // joins it to the message is added here.
    return std::string(header.data()) + "\r\n" + m;
  }
  // Files are named prefix, index, ".eml" (ours0.eml, ours1.eml). Tests rebuild these names to
  // look up a peer's verdict, so the index must follow the order of the messages.
  std::vector<std::string> WriteAll(const std::string& prefix, const std::vector<std::string>& msgs) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < msgs.size(); ++i) {
      paths.push_back(dir_->path() + "/" + prefix + std::to_string(i) + ".eml");
      EXPECT_TRUE(orlinde_test::WriteFile(paths.back(), msgs[i]));
    }
    return paths;
  }

  static TempDir* dir_;
  static Key* key_;
  // Declared before the wrapper, which is constructed with a reference to it; members are
  // initialised in order of declaration.
  OLLog log_;
  OLDkim dkim_{log_};
};
TempDir* DkimWrapper::dir_ = nullptr;
Key* DkimWrapper::key_ = nullptr;

// Each table row spoils one argument of an otherwise valid call, so a refusal can be traced to
// that argument. The calls after the table cover the selector, the output buffer and the key text.
TEST_F(DkimWrapper, RefusesBadArguments) {
  const std::string m = kMessages[0];
  char header[4096];
  int32_t size = sizeof header;
  struct Case {
    const char* name;
    const char* message;
    size_t length;
    const char* key;
    uint32_t hc, bc, alg;
    int32_t signLength;
    const char* fixedTime;
  } cases[] = {
      {"null message", nullptr, 10, key_->pem.c_str(), 0, 0, 0, -1, ""},
      {"empty message", m.c_str(), 0, key_->pem.c_str(), 0, 0, 0, -1, ""},
      {"empty key", m.c_str(), m.size(), "", 0, 0, 0, -1, ""},
      {"header canon 2", m.c_str(), m.size(), key_->pem.c_str(), 2, 0, 0, -1, ""},
      {"body canon 2", m.c_str(), m.size(), key_->pem.c_str(), 0, 2, 0, -1, ""},
      {"algorithm 2", m.c_str(), m.size(), key_->pem.c_str(), 0, 0, 2, -1, ""},
      {"length -2", m.c_str(), m.size(), key_->pem.c_str(), 0, 0, 0, -2, ""},
      {"time not a number", m.c_str(), m.size(), key_->pem.c_str(), 0, 0, 0, -1, "12x"},
      {"time zero", m.c_str(), m.size(), key_->pem.c_str(), 0, 0, 0, -1, "0"},
      {"time past 32 bits", m.c_str(), m.size(), key_->pem.c_str(), 0, 0, 0, -1, "4294967296"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dkim_.sign(c.message, c.length, c.key, "sel", "example.com", c.hc, c.bc, c.alg, c.signLength, header,
                         &size, c.fixedTime),
              OLDkim::kInvalidArgument)
        << c.name;
  }
  EXPECT_EQ(dkim_.sign(m.c_str(), m.size(), key_->pem.c_str(), "", "example.com", 0, 0, 0, -1, header, &size, ""),
            OLDkim::kInvalidArgument);
  EXPECT_EQ(dkim_.sign(m.c_str(), m.size(), key_->pem.c_str(), "sel", "example.com", 0, 0, 0, -1, nullptr, &size, ""),
            OLDkim::kInvalidArgument);
  // Text that is present but is no PEM key passes the argument checks and fails later, in signing.
  // It therefore has another result code than the empty key in the table.
  EXPECT_EQ(dkim_.sign(m.c_str(), m.size(), "not a key", "sel", "example.com", 0, 0, 0, -1, header, &size, ""),
            OLDkim::kSignFailed);
  // Without a key record the verdict is "df", the same text that unknown result codes map to.
  EXPECT_EQ(dkim_.verify(m, ""), "df");
}

// Shows the two-call pattern: a call with a short buffer stores the size needed, and a second call
// with exactly that size succeeds. The fixed time keeps both headers alike, so their lengths
// agree.
TEST_F(DkimWrapper, SmallBufferReportsTheSizeNeeded) {
  const std::string m = kMessages[0];
  char small[10];
  int32_t size = sizeof small;
  ASSERT_EQ(dkim_.sign(m.data(), m.size(), key_->pem.c_str(), "sel", "example.com", 1, 1, 0, -1, small, &size,
                       "1700000000"),
            OLDkim::kBufferTooSmall);
  std::vector<char> exact(static_cast<size_t>(size));
  // The call gets a copy, so the size reported by the first call stays intact for the comparison
  // below.
  int32_t exactSize = size;
  ASSERT_EQ(dkim_.sign(m.data(), m.size(), key_->pem.c_str(), "sel", "example.com", 1, 1, 0, -1, exact.data(),
                       &exactSize, "1700000000"),
            OLDkim::kSignOk);
  const std::string header(exact.data());
  // The reported size includes the terminating NUL, hence the one added to the string length.
  EXPECT_EQ(header.size() + 1, static_cast<size_t>(size));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(header.rfind("DKIM-Signature: ", 0), 0u);
  EXPECT_NE(header.find("a=rsa-sha256"), std::string::npos);  // algorithm 0 signs with SHA-256
  EXPECT_NE(header.find("c=relaxed/relaxed"), std::string::npos);
}

TEST_F(DkimWrapper, FixedTimeAppliesToOneSignature) {
  const std::string m = kMessages[0];
  const std::string fixed = Sign(m, 0, 0, "1000000000");
  EXPECT_NE(fixed.find("t=1000000000"), std::string::npos);
  EXPECT_NE(Sign(m, 0, 0, "4294967295").find("t=4294967295"), std::string::npos);  // the largest time
  // Signed by the same wrapper object with no time given. If the fixed time were kept as state, it
  // would show up again here.
  const std::string later = Sign(m, 0, 0);
  EXPECT_EQ(later.find("t=1000000000"), std::string::npos);
  EXPECT_NE(later.find("t="), std::string::npos);
}

TEST_F(DkimWrapper, VerdictsAndKeyNames) {
  const std::string signed0 = Sign(kMessages[0], 1, 0);
  EXPECT_EQ(dkim_.verify(signed0, key_->record), "dp");
  std::string tampered = signed0;
  // The replacement has the same length and touches only the body, so the message still parses and
  // the signature header is unchanged. The body no longer matches its hash, which gives "sb" and
  // not a syntax verdict.
  tampered.replace(tampered.find("noon"), 4, "nine");
  EXPECT_EQ(dkim_.verify(tampered, key_->record), "sb");
  EXPECT_EQ(dkim_.verify(kMessages[0], key_->record), "sn");
  // An empty p= tag marks a revoked key in DKIM, which is reported apart from a missing key
  // ("kn").
  EXPECT_EQ(dkim_.verify(signed0, "v=DKIM1; k=rsa; p="), "kr");

  struct Code {
    int result;
    const char* want;
  } codes[] = {{DKIM_OK, "dp"},      {DKIM_BADSIG, "sb"},  {DKIM_NOSIG, "sn"},         {DKIM_NOKEY, "kn"},
               {DKIM_CANTVRFY, "kc"}, {DKIM_SYNTAX, "ms"}, {DKIM_REVOKED, "kr"},       {DKIM_KEYFAIL, "kf"},
               {DKIM_MULTIDNSREPLY, "nm"}, {DKIM_BAD_PARAM, "df"}, {-1, "df"}, {999, "df"}};
  // The last two rows are values outside the library's codes. They must fall back to "df" and not
  // to an empty or passing verdict.
  for (const Code& c : codes) EXPECT_EQ(OLDkim::errCodeToInfo(c.result), c.want) << c.result;

  // The key name of a signature; a long selector grows the name buffer.
  const std::string field = signed0.substr(0, signed0.find("\r\nFrom:"));
  // Starts non-empty to pin down that the key name is appended to the caller's string and does not
  // replace it.
  std::string name = "prefix:";
  ASSERT_EQ(dkim_.get_domain_selector(field, name), 0);
  EXPECT_EQ(name, "prefix:sel._domainkey.example.com");
  // The selector has 60+1+60+1+60+2 = 184 characters and the suffix adds 23, so the full name has
  // 207. Each label stays within the 63 characters DNS allows.
  const std::string longSel = std::string(60, 's') + "." + std::string(60, 't') + "." + std::string(60, 'u') + ".v";
  std::string longName;
  ASSERT_EQ(dkim_.get_domain_selector("DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=" + longSel +
                                          "; h=from; bh=AAAA; b=AAAA",
                                      longName),
            0);
  EXPECT_EQ(longName, longSel + "._domainkey.example.com");
  std::string none;
  // A field that is no signature gives a non-zero result and leaves the output string as it was.
  EXPECT_NE(dkim_.get_domain_selector("Subject: not a signature", none), 0);
  EXPECT_TRUE(none.empty());
}

TEST_F(DkimWrapper, PeersVerifyOurSignaturesAndWeVerifyTheirs) {
  std::vector<std::string> ours;
  for (const char* m : kMessages) {
    for (uint32_t hc : {0u, 1u}) {
      for (uint32_t bc : {0u, 1u}) ours.push_back(Sign(m, hc, bc));
    }
  }
  ours.push_back(Sign(kMessages[0], 1, 1, "", 5));  // l=5
  std::string bad = Sign(kMessages[0], 0, 0);
  bad.replace(bad.find("lunch"), 5, "brunch");
  // The altered message must stay last. Three messages in four canonicalization pairs give indexes
  // 0 to 11, the length-limited one is 12 and this one is 13; the loop below expects a failure at
  // the last index only.
  ours.push_back(bad);
  const auto paths = WriteAll("ours", ours);
  const std::string recordFile = dir_->path() + "/record.txt";
  ASSERT_TRUE(orlinde_test::WriteFile(recordFile, key_->record));
  std::vector<std::string> args{"pyverify", recordFile};
  args.insert(args.end(), paths.begin(), paths.end());
  const auto py = RunPythonScript(orlinde_test::PeerScript("dkim_sign_peer.py"), args);
  if (py.status == kSkip) GTEST_SKIP() << "python3-dkim is not installed";
  ASSERT_EQ(py.status, 0) << py.out;
  std::map<std::string, int> verdict;
  // Each line is one digit, a blank and the file name, so "1 ours3.eml" is stored as 1 under
  // "ours3.eml".
  for (const std::string& line : SplitLines(py.out)) verdict[line.substr(2)] = line[0] - '0';
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string name = "ours" + std::to_string(i) + ".eml";
    EXPECT_EQ(verdict[name], i + 1 == paths.size() ? 0 : 1) << name;
  }

  // python3-dkim signs, we verify.
  std::vector<std::string> plain(std::begin(kMessages), std::end(kMessages));
  const auto plainPaths = WriteAll("plain", plain);
  // The peer writes each signed copy here under the name of its input, so plain0.eml is read back
  // from this directory while the unsigned original stays outside it.
  const std::string out = dir_->path() + "/pysigned";
  ASSERT_EQ(RunCommand("mkdir -p " + orlinde_test::ShellQuote(out)).status, 0);
  for (const char* canon : {"simple/simple", "relaxed/relaxed", "relaxed/simple"}) {
    std::vector<std::string> sargs{"pysign", key_->path, "sel", "example.com", canon, "rsa-sha256", out};
    sargs.insert(sargs.end(), plainPaths.begin(), plainPaths.end());
    const auto s = RunPythonScript(orlinde_test::PeerScript("dkim_sign_peer.py"), sargs);
    ASSERT_EQ(s.status, 0) << s.out;
    for (size_t i = 0; i < plain.size(); ++i) {
      const std::string m = orlinde_test::ReadFile(out + "/plain" + std::to_string(i) + ".eml");
      EXPECT_EQ(dkim_.verify(m, key_->record), "dp") << canon << " message " << i;
    }
  }
}

TEST_F(DkimWrapper, OpendkimVerifiesOurSignatures) {
  std::vector<std::string> ours;
  for (const char* m : kMessages) ours.push_back(Sign(m, 1, 0));
  std::string bad = Sign(kMessages[0], 1, 1);
  bad.replace(bad.find("noon"), 4, "nine");
  ours.push_back(bad);
  const auto paths = WriteAll("od", ours);
  std::string strings;
  // One string in a TXT record holds at most 255 bytes, so the record is cut into pieces of 200.
  // For a 2048-bit key it has 18 + 392 = 410 characters, giving pieces of 200, 200 and 10, which
  // verifiers join again.
  for (size_t i = 0; i < key_->record.size(); i += 200) strings += " \"" + key_->record.substr(i, 200) + "\"";
  const std::string zonefile = dir_->path() + "/zone.conf";
  ASSERT_TRUE(orlinde_test::WriteFile(zonefile, "local-zone: \"example.com.\" static\nlocal-data: "
                                                "'sel._domainkey.example.com. 300 IN TXT" + strings + "'\n"));
  // New network and mount namespaces let the peer run its own DNS server and change mounts without
  // touching the host; private propagation keeps those mounts from spreading back.
  std::vector<std::string> cmd{"unshare", "-n", "-m", "--propagation", "private", ORLINDE_PYTHON,
                               orlinde_test::PeerScript("dkim_sign_peer.py"), "odverify", zonefile};
  cmd.insert(cmd.end(), paths.begin(), paths.end());
  const auto r = RunCommand(orlinde_test::ShellCommand(cmd) + " 2>/dev/null");
  // Status 1 is also what unshare returns when it may not create the namespaces, as for an
  // unprivileged user, so it counts as a missing environment.
  if (r.status == kSkip || r.status == 1) GTEST_SKIP() << "no private network namespace or peer for opendkim-testmsg";
  ASSERT_EQ(r.status, 0);
  std::map<std::string, int> status;
  // Each line is a status, a blank and the file name. The number conversion stops at the blank, so
  // the whole line can be passed to it.
  for (const std::string& line : SplitLines(r.out)) status[line.substr(line.find(' ') + 1)] = std::stoi(line);
  // Needed before the lookups below: a name missing from the map would read as 0, which here means
  // verified.
  ASSERT_EQ(status.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    const std::string name = "od" + std::to_string(i) + ".eml";
    if (i + 1 < ours.size()) {
      EXPECT_EQ(status[name], 0) << name << " not verified by opendkim-testmsg";
    } else {
      EXPECT_NE(status[name], 0) << name << " tampered copy verified by opendkim-testmsg";
    }
  }
}

}  // namespace
