// The fuzzy digests of whole messages against the Python reference
// (tests/tools/fuzzy_peer.py, hashlib's MD5): the token streams come from
// the project's scanner over the MIME corpus, Python's own email test
// messages and generated HTML mail; each message is also scanned in random
// pieces, which must give the same digests.
#include <dirent.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "fuzzy.h"
#include "qelsdk/fuzzy/fuzzy_feed.h"

namespace {

using fuzzy_test::Item;
using fuzzy_test::ItemRecorder;

constexpr const char *kDefaultFunction = "((filter_subject;filter_body)|md5)";
constexpr int kPeerMetrics[] = {FMetric_NSC, FMetric_FullMd5, FMetric_BP,
                                FMetric_BodyMd5DwCentral, FMetric_FullExtended,
                                FMetric_BodyShingles};

std::vector<std::string> FilesIn(const std::string &dir, const std::string &prefix,
                                 const std::string &suffix) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > prefix.size() + suffix.size() && n.rfind(prefix, 0) == 0 &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "METRIC DIGEST QUALITY" per peer metric, digest "-" when there is none.
std::map<int, std::string> OurDigests(const std::vector<Item> &items) {
  FLIB_COMPILED_DIGESTFUNC_HANDLE h = nullptr;
  std::map<int, std::string> out;
  if (fl_calculation_init(&h, kDefaultFunction) != FLIB_OK) {
    ADD_FAILURE() << "default function does not compile";
    return out;
  }
  fl_start_calculation(h, 0xFFFFFFFFu);
  fuzzy_test::Feed(h, items);
  EXPECT_EQ(fl_finish_calculation(h), FLIB_OK);
  const FMMultiResultS *res = fl_get_multi_results(h);
  for (int m : kPeerMetrics) {
    const FMResultS &r = res->res_array[m];
    const std::string digest =
        r.digest_len == 0 ? "-" : std::string(r.digest, r.digest_len);
    out[m] = digest + " " + std::to_string(r.quality);
  }
  fl_done(h);
  return out;
}

std::string Dump(const std::string &name, const std::vector<Item> &items) {
  std::string out = "= " + name + "\n";
  for (const Item &it : items) {
    out += std::to_string(it.kind) + " " + std::to_string(it.type) + " " +
           orlinde_test::Hex(fuzzy_test::Lowered(it)) + "\n";
  }
  return out;
}

// Compares every message of `files` with the peer, and its chunked scans
// with the whole one. Returns the number of messages with a body digest.
int CompareWithPeer(const std::vector<std::string> &files) {
  ItemRecorder rec;
  std::string input;
  std::map<std::string, std::map<int, std::string>> ours;
  int withShingles = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string msg = orlinde_test::ReadFile(files[i]);
    const std::string name = orlinde_test::Numbered("m", i);
    const std::vector<Item> items = rec.Scan(msg);
    ours[name] = OurDigests(items);
    input += Dump(name, items);
    if (ours[name][FMetric_BodyShingles][0] != '-') ++withShingles;
    for (unsigned seed = 1; seed <= 2; ++seed) {
      const auto chunked = OurDigests(
          rec.Scan(msg, scanner_test::RandomChunks(seed * 7919u + static_cast<unsigned>(i), 64,
                                                   seed == 1 ? 7 : 300)));
      EXPECT_EQ(chunked, ours[name]) << files[i] << " scanned in pieces (seed " << seed << ")";
    }
  }
  const auto res = orlinde_test::RunPythonScript(orlinde_test::PeerScript("fuzzy_peer.py"), {},
                                                 input);
  EXPECT_EQ(res.status, 0);
  size_t lines = 0;
  for (const std::string &line : orlinde_test::SplitLines(res.out)) {
    std::istringstream in(line);
    std::string name, digest, quality;
    int metric = -1;
    in >> name >> metric >> digest >> quality;
    ++lines;
    EXPECT_EQ(ours[name][metric], digest + " " + quality)
        << "metric " << metric << " of " << files[std::stoul(name.substr(1))];
  }
  EXPECT_EQ(lines, files.size() * (sizeof kPeerMetrics / sizeof kPeerMetrics[0]));
  return withShingles;
}

TEST(FuzzyPeer, MimeCorpusAgreesWithReference) {
  const auto files = FilesIn(std::string(ORLINDE_TEST_DATA) + "/mime", "", ".eml");
  ASSERT_FALSE(files.empty());
  EXPECT_GT(CompareWithPeer(files), 0) << "no message reached the body metrics";
}

TEST(FuzzyPeer, PythonTestMessagesAgreeWithReference) {
  auto dir = orlinde_test::RunCommand(
      orlinde_test::ShellQuote(ORLINDE_PYTHON) +
      " -c 'import test.test_email, os; print(os.path.dirname(test.test_email.__file__))'"
      " 2>/dev/null");
  if (dir.status != 0 || dir.out.empty()) {
    GTEST_SKIP() << "Python's email test messages are not installed";
  }
  while (!dir.out.empty() && dir.out.back() == '\n') dir.out.pop_back();
  const auto files = FilesIn(dir.out + "/data", "msg_", ".txt");
  if (files.empty()) GTEST_SKIP() << "no msg_*.txt in " << dir.out;
  CompareWithPeer(files);
}

// Generated mail: HTML and plain bodies of seeded random words, with the
// structures that move the body window and the shingles (long bodies,
// repeated rows, links, a subject, a nested message).
TEST(FuzzyPeer, GeneratedMailAgreesWithReference) {
  static const char *kWords[] = {"offer",   "Price",  "viagra", "meeting", "tomorrow",
                                 "invoice", "BANK",   "account", "free",   "click",
                                 "here",    "unsubscribe", "Zürich", "naïve", "x1"};
  std::mt19937 gen(58);
  orlinde_test::TempDir dir("fuzzy_gen");
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> files;
  for (int m = 0; m < 24; ++m) {
    const int words = 3 + static_cast<int>(gen() % (m % 3 == 0 ? 400 : 60));
    std::string body;
    for (int w = 0; w < words; ++w) {
      body += kWords[gen() % (sizeof kWords / sizeof kWords[0])];
      body += (w % 9 == 8) ? "\n" : " ";
    }
    std::string msg = "From: a@example.com\nTo: b@example.org\nMessage-ID: <" +
                      std::to_string(m) + "@example.com>\nSubject: Offer " +
                      kWords[gen() % 5] + " " + std::to_string(m) + "\n";
    if (m % 2 == 0) {
      std::string rows;
      for (int r = 0; r < 1 + m % 5; ++r) rows += "<TR><td>" + std::string(kWords[r]) + "</td></tr>";
      msg += "Content-Type: text/html; charset=utf-8\n\n<html><body><table>" + rows +
             "</table><p>" + body + "</p><a href=\"http://example.net/x\">link</a><br></body></html>\n";
    } else if (m % 5 == 1) {
      msg += "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n" +
             body + "\n--b\nContent-Type: message/rfc822\n\nSubject: inner\n\n" + body +
             "\n--b--\n";
    } else {
      msg += "Content-Type: text/plain; charset=utf-8\n\n" + body + "call 555-123-4567 or www.example.com\n";
    }
    files.push_back(dir.file(orlinde_test::Numbered("g", static_cast<unsigned long long>(m))));
    ASSERT_TRUE(orlinde_test::WriteFile(files.back(), msg));
  }
  EXPECT_GT(CompareWithPeer(files), 10);
}

// Body words of every length from 1 to 40 bytes (every remainder of the
// word hash's 8-byte blocks, with and without whole blocks before it), in
// seeded orders, mixed case and with a two-byte letter at either end.
TEST(FuzzyPeer, WordsOfEveryLengthAgreeWithReference) {
  std::mt19937 gen(4040);
  orlinde_test::TempDir dir("fuzzy_len");
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> files;
  for (int m = 0; m < 6; ++m) {
    std::vector<std::string> words;
    for (size_t len = 1; len <= 40; ++len) {
      std::string w;
      for (size_t i = 0; i < len; ++i) w += static_cast<char>((m % 2 ? 'A' : 'a') + gen() % 26);
      if (m >= 4 && len >= 2) w.replace(m == 4 ? 0 : len - 2, 2, "\xc3\xa9");  // é
      words.push_back(w);
    }
    std::shuffle(words.begin(), words.end(), gen);
    std::string body;
    for (const std::string& w : words) body += w + " ";
    files.push_back(dir.file(orlinde_test::Numbered("l", static_cast<unsigned long long>(m))));
    ASSERT_TRUE(orlinde_test::WriteFile(
        files.back(), "From: a@example.com\nSubject: lengths\n"
                      "Content-Type: text/plain; charset=utf-8\n\n" + body + "\n"));
  }
  EXPECT_EQ(CompareWithPeer(files), 6);
}

}  // namespace
