// Differential tests of the message lexer against Python: the structure of
// every message of the MIME corpus (made with Python's email package) and of
// Python's own email test messages must agree with
// email.message_from_bytes(...).walk(): top-level field names and order, the
// leaf parts and their attachment types, the charsets named, the From and
// To/Cc addresses. Received and Date times are checked against
// email.utils.parsedate_tz.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk/src/scanner_fixture.h"
#include "qelsdk_tokens.h"

namespace {

using scanner_test::RandomChunks;
using scanner_test::Recorder;
using scanner_test::ScannerEnv;

// The common form that both readings of a message are reduced to, so that they can be compared
// list by list. Each list keeps the order and the duplicates it was filled with, so a field that
// is swapped or repeated shows up as a difference. The leaves hold attachment type codes, not
// content type names.
struct Structure {
  std::vector<std::string> fields;
  std::vector<int> leaves;
  std::vector<std::string> charsets;
  std::vector<std::string> from;
  std::vector<std::string> to;
};

// The attachment type the lexer gives a content type.
int AttachType(const std::string &ct, bool explicit_type) {
  // A part that names no type is kept apart from one that spells out a default: "text/plain" with
  // the flag false gives UND_ATTACH, with the flag true TEXT_PLAIN_ATTACH.
  if (!explicit_type) return UND_ATTACH;
  const auto is = [&](std::initializer_list<const char *> names) {
    for (const char *n : names)
      if (ct == n) return true;
    return false;
  };
  // rfind with position 0 can match only at the start of the string, so this is a prefix test that
  // does not search the rest of the name.
  const auto starts = [&](const char *p) { return ct.rfind(p, 0) == 0; };
  if (ct == "text/html") return HTML_ATTACH;
  if (ct == "text/richtext") return RICHTEXT_ATTACH;
  if (ct == "text/plain") return TEXT_PLAIN_ATTACH;
  // The exact names must be tested before their family's prefix. "text/html" has returned by now,
  // while "text/enriched" falls through to here and gives TEXT_ATTACH; moved up, this line would
  // swallow the specific types. The same holds for the image types and "image/" below.
  if (starts("text/")) return TEXT_ATTACH;
  if (is({"image/jpg", "image/jpeg", "image/pjpeg"})) return IMG_JPG_ATTACH;
  if (ct == "image/gif") return IMG_GIF_ATTACH;
  if (ct == "image/png") return IMG_PNG_ATTACH;
  if (ct == "image/tiff") return IMG_TIF_ATTACH;
  if (ct == "image/bmp") return IMG_BMP_ATTACH;
  if (starts("image/")) return IMG_ATTACH;
  if (ct == "application/octet-stream") return OCTET_ATTACH;
  if (ct == "message/delivery-status") return DELIVERY_ATTACH;
  if (ct == "message/disposition-notification") return DISPOS_NOTIF_ATTACH;
  if (ct == "message/external-body") return EXTBODY_ATTACH;
  if (ct == "application/rtf") return RTF_ATTACH;
  if (ct == "application/x-javascript") return JAVASCRIPT_ATTACH;
  if (ct == "application/pdf") return PDF_ATTACH;
  if (ct == "application/postscript") return POSTCRIPT_ATTACH;
  if (is({"application/mspowerpoint", "application/ms-powerpoint",
          "application/vnd.ms-powerpoint"}))
    return MSPPOINT_ATTACH;
  if (starts("application/wordperfect")) return WORDPF_ATTACH;
  if (ct == "application/msword") return MSWORD_ATTACH;
  if (is({"application/msexcel", "application/vnd.ms-excel"})) return MSEXCEL_ATTACH;
  if (is({"application/zip", "application/x-zip-compressed"})) return ZIP_ATTACH;
  if (ct == "application/x-gzip") return GZIP_ATTACH;
  return UNK_ATTACH;
}

// Reduces the recorded tokens to a Structure. Charsets are taken from the whole message, but
// fields and addresses only while the top-level header is being read.
Structure Ours(const Recorder &rec) {
  Structure s;
  bool top = true;
  for (const auto &t : rec.tokens) {
    // This runs before the field checks and the flag is never set again, so the header fields of
    // later parts and of enclosed messages are left out. THEBODYEND and THERFC822START are tested
    // too, so the header is closed by whichever of the three events comes first.
    if (t.type == THEBODY || t.type == THERFC822START || t.type == THEBODYEND) top = false;
    if (t.type == THEFIELD && top) s.fields.push_back(t.text);
    if (t.type == THECHARSET) s.charsets.push_back(t.text);
    if (t.type == THEFROMEMAIL && top) s.from.push_back(t.text);
    if (t.type == THEHEADERTOEMAIL && top) s.to.push_back(t.text);
  }
  // The body callback also sees every multipart's preamble; walk() has no
  // such part.
  for (int t : rec.body_types)
    if (t != MULTIPART_ATTACH) s.leaves.push_back(t);
  return s;
}

// Runs the peer script over the files and parses its output, one "KEY value" per line. A FILE line
// opens a new entry and the lines after it fill that entry; unknown keys are ignored. A failed
// script is only noted here, and parsing goes on; the caller's size check catches files that got
// no entry.
std::vector<std::pair<std::string, Structure>> Theirs(const std::vector<std::string> &files) {
  std::vector<std::pair<std::string, Structure>> out;
  auto res = orlinde_test::RunPythonScript(orlinde_test::PeerScript("email_walk_peer.py"), files);
  EXPECT_EQ(res.status, 0);
  std::istringstream in(res.out);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first space separates, so a value may contain spaces itself. Without a space, sp is
    // npos and substr(0, sp) makes the whole line the key.
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string val = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "FILE") {
      out.emplace_back(val, Structure{});
      continue;
    }
    // Output before the first FILE line belongs to no file, and back() on an empty vector would be
    // undefined behaviour.
    if (out.empty()) continue;
    Structure &s = out.back().second;
    if (key == "FIELD") s.fields.push_back(val);
    if (key == "LEAF") {
      // The flag follows the last space: "image/png 1" splits at 9 into the type "image/png" and
      // the flag "1", which means that the type was given explicitly.
      const size_t b = val.rfind(' ');
      s.leaves.push_back(AttachType(val.substr(0, b), val.substr(b + 1) == "1"));
    }
    if (key == "CHARSET") s.charsets.push_back(val);
    if (key == "FROM") s.from.push_back(val);
    if (key == "TO") s.to.push_back(val);
  }
  return out;
}

// Lists the full paths of matching names. A directory that cannot be opened gives an empty list,
// so callers must check for that themselves.
std::vector<std::string> FilesIn(const std::string &dir, const std::string &prefix,
                                 const std::string &suffix) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      // The strict comparison asks for at least one character between prefix and suffix:
      // "msg_01.txt" has 10 against 4 + 4. It also keeps the subtraction in the suffix test from
      // wrapping below zero on short names.
      if (n.size() > prefix.size() + suffix.size() && n.rfind(prefix, 0) == 0 &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  // readdir promises no order; sorting keeps the order of the files the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// The bar after each element keeps the element borders visible: {"ab"} gives "ab|" and {"a", "b"}
// gives "a|b|". A failed comparison then prints both lists in full.
std::string Join(const std::vector<std::string> &v) {
  std::string s;
  for (const auto &x : v) s += x + "|";
  return s;
}

std::string Join(const std::vector<int> &v) {
  std::string s;
  for (int x : v) s += std::to_string(x) + "|";
  return s;
}

// `full`: compare the parts too. Python's own test messages exercise
// readings of its parser that the scanner does not share (parts of a
// multipart/digest default to message/rfc822, message/delivery-status is
// split into header blocks, addresses without a domain): for them the
// header's fields and the chunking are compared.
void CompareWithPython(const std::vector<std::string> &files, bool full) {
  const auto theirs = Theirs(files);
  // Leaves the function if the script reported too few or too many files; otherwise a missing file
  // would simply not be compared.
  ASSERT_EQ(theirs.size(), files.size());
  for (const auto &[file, want] : theirs) {
    SCOPED_TRACE(file);
    const std::string msg = orlinde_test::ReadFile(file);
    ScannerEnv env(true);
    Recorder whole;
    env.Run(&whole, msg);
    const Structure got = Ours(whole);
    EXPECT_EQ(Join(got.fields), Join(want.fields));
    if (full) {
      EXPECT_EQ(Join(got.leaves), Join(want.leaves)) << whole.Text();
      EXPECT_EQ(Join(got.charsets), Join(want.charsets));
      EXPECT_EQ(Join(got.from), Join(want.from));
      EXPECT_EQ(Join(got.to), Join(want.to));
    }
    // Random pieces of 1 to 4096 bytes deliver the same structure.
    Recorder chunked;
    // The message size serves as the seed, so a file is cut the same way on every run and a
    // failure can be repeated.
    env.Run(&chunked, msg, RandomChunks(static_cast<unsigned>(msg.size()), 64));
    const Structure again = Ours(chunked);
    EXPECT_EQ(Join(again.fields), Join(got.fields));
    EXPECT_EQ(Join(again.leaves), Join(got.leaves));
  }
}

TEST(LexerPeer, MimeCorpusAgreesWithPythonWalk) {
  const auto files = FilesIn(std::string(ORLINDE_TEST_DATA) + "/mime", "", ".eml");
  // With no files the comparison would loop over nothing and pass, so a missing corpus has to fail
  // here.
  ASSERT_FALSE(files.empty());
  CompareWithPython(files, true);
}

TEST(LexerPeer, PythonTestMessagesAgreeWithWalk) {
  // Asks the interpreter where its email tests live. If the package is absent the import fails,
  // the status is not 0 and the test is skipped rather than failed.
  auto dir = orlinde_test::RunCommand(
      orlinde_test::ShellQuote(ORLINDE_PYTHON) +
      " -c 'import test.test_email, os; print(os.path.dirname(test.test_email.__file__))'"
      " 2>/dev/null");
  if (dir.status != 0 || dir.out.empty()) GTEST_SKIP() << "Python's email test messages are not installed";
  while (!dir.out.empty() && dir.out.back() == '\n') dir.out.pop_back();
  const auto files = FilesIn(dir.out + "/data", "msg_", ".txt");
  if (files.empty()) GTEST_SKIP() << "no msg_*.txt in " << dir.out;
  CompareWithPython(files, false);
}

TEST(LexerPeer, ReceivedDatesAgreeWithParsedateTz) {
  // Dates in the shapes a Received or Date field carries; two-digit years
  // only where Python's rule and RFC 5322's agree (00-49 and 69-99) and the
  // time fits in 31 bits.
  static const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The index below is drawn with a literal 14, the number of zones here; the two must change
  // together.
  static const char *kZones[] = {"+0000", "-0700", "+0530", "-1200", "GMT", "EST", "EDT",
                                 "CST",   "CDT",   "MST",   "MDT",   "PST", "PDT", "UT"};
  std::mt19937 gen(7);
  std::vector<std::string> dates;
  for (int i = 0; i < 300; ++i) {
    const int month = static_cast<int>(gen() % 12);
    // Days 1 to 28 exist in every month, so no generated date depends on how an impossible day is
    // treated.
    const int day = 1 + static_cast<int>(gen() % 28);
    // Gives 1971 to 2036, which keeps four-digit years clear of both ends of the 31-bit range
    // whatever the zone offset.
    int year = 1971 + static_cast<int>(gen() % 66);
    std::string ytext = std::to_string(year);
    if (i % 5 == 0) {
      year = static_cast<int>(gen() % 100);
      if (year >= 38 && year < 69) year = 70;  // 2038 and later do not fit in 31 bits
      // Pads to two digits: year 7 becomes "07".
      ytext = (year < 10 ? "0" : "") + std::to_string(year);
    }
    char buf[80];
    // Every third date has no seconds, and the others have them unpadded, as in ":5". The
    // temporary string behind c_str() lives until the whole call has ended, so the pointer stays
    // valid for snprintf.
    snprintf(buf, sizeof buf, "%d %s %s %02d:%02d%s %s", day, kMonths[month], ytext.c_str(),
             static_cast<int>(gen() % 24), static_cast<int>(gen() % 60),
             i % 3 == 0 ? "" : (":" + std::to_string(gen() % 60)).c_str(), kZones[gen() % 14]);
    dates.push_back(buf);
  }
  std::string input;
  for (const auto &d : dates) input += d + "\n";
  // Prints one number per input line, in order, so the results can be paired with the dates by
  // position. A date Python cannot parse prints -1.
  const auto res = orlinde_test::RunPython(
      "import sys, email.utils\n"
      "for line in sys.stdin:\n"
      "    t = email.utils.parsedate_tz(line.strip())\n"
      "    print(-1 if t is None else email.utils.mktime_tz(t))\n",
      {}, input);
  ASSERT_EQ(res.status, 0);
  std::istringstream in(res.out);
  for (const auto &d : dates) {
    long long want = 0;
    // Stops at output that is too short or not a number, instead of comparing the remaining dates
    // with a stale value.
    ASSERT_TRUE(in >> want);
    EXPECT_EQ(static_cast<long long>(qelsdk_parse_received_date(d.c_str(), static_cast<int>(d.size()))),
              want)
        << d;
  }
}

TEST(ReceivedDate, Shapes) {
  struct Case {
    const char *text;
    // Seconds since 1970 in UTC, or -1 for a refused date. With 10:00 GMT at 1207044000, "+0100"
    // gives 3600 less; the letter "a" gives 3600 more and "y" 43200 less.
    long long want;
  } cases[] = {
      {"1 Apr 2008 10:00:00 +0100", 1207040400},
      {"1 apr 2008 10:00 GMT", 1207044000},
      {"31 Feb 2008 10:00:00 +0000", -1},
      {"29 Feb 2007 10:00:00 +0000", 1172743200},  // normalised to 1 March
      {"1 Apr 2008 10:00:00", -1},
      {"1 Apr 2008 10:00:00 k", -1},
      {"1 Apr 2008 10:00:00 z", 1207044000},
      {"1 Apr 2008 10:00:00 UT", 1207044000},
      {"1 Apr 2008 10:00:00 UTC", -1},
      {"1 Apr 2008 10:00:00 GMT+0000", 1207044000},
      {"1 Apr 2008 24:00:00 +0000", -1},
      {"1 Apr 2008 10:60:00 +0000", -1},
      {"1 Apr 2008 10:00:60 +0000", -1},
      {"1 July 2008 10:00:00 +0000", 1214906400},
      {"1 Sept. 2008 10:00:00 +0000", 1220263200},
      {"1 Apr 08 10:00:00 +0000", 1207044000},   // two-digit years: 00-49 are 20xx
      {"1 Apr 49 10:00:00 +0000", -1},  // 2049 does not fit in 31 bits
      {"1 Apr 99 10:00:00 +0000", 922960800},
      {"1 Apr 108 10:00:00 +0000", 1207044000},  // years since 1900
      {"1 Apr 1969 10:00:00 +0000", -1},
      {"0 Apr 2008 10:00:00 +0000", -1},
      {"1 Foo 2008 10:00:00 +0000", -1},
      {"1 Apr 2008 10:00:00 a", 1207047600},
      {"1 Apr 2008 10:00:00 y", 1207000800},
      {"99999999999 Apr 2008 10:00:00 +0000", -1},
      {"", -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(static_cast<long long>(qelsdk_parse_received_date(c.text, static_cast<int>(strlen(c.text)))),
              c.want)
        << c.text;
  }
}

TEST(AttachType, ExtensionsAndSkipping) {
  ScannerEnv env;
  qel_scanner *s = env.scanner();
  struct Case {
    int type;
    int want_skip;
  } types[] = {{RICHTEXT_ATTACH, SKIPART_CNTYPE}, {UNK_ATTACH, SKIPART_CNTYPE},
               {DELIVERY_ATTACH, 0},             {HTML_ATTACH, 0},
               {MESSAGE_ATTACH, 0},              {MULTIPART_ATTACH, 0},
               {IMG_GIF_ATTACH, SKIPART_CNTYPE}, {DISPOS_NOTIF_ATTACH, 0}};
  for (const auto &c : types) {
    // Set afresh for each case, so that an expected 0 proves the call cleared the value and did
    // not just find it so.
    s->skip_part = SKIPART_PREAMBLE;
    set_att_type(s, c.type, nullptr);
    EXPECT_EQ(s->skip_part, c.want_skip) << c.type;
  }
  s->skip_part = SKIPART_PERF;
  set_att_type(s, TEXT_PLAIN_ATTACH, nullptr);
  EXPECT_EQ(s->skip_part, SKIPART_PERF);  // a performance skip stays
  struct Ext {
    const char *name;
    // OCTET_ATTACH, the type set before each call, here means that the name changed nothing. What
    // counts is the text after the last dot, or the whole name if there is none, in any letter
    // case, and it must match in full: "file.htmlxx" is not taken as HTML.
    int want;
  } exts[] = {{"readme.TXT", TEXT_PLAIN_ATTACH}, {"archive.tar.gz", OCTET_ATTACH},
              {"html", HTML_ATTACH},            {"page.shtml", HTML_ATTACH},
              {"data.csv", TEXT_ATTACH},        {"x.", OCTET_ATTACH},
              {"file.htmlxx", OCTET_ATTACH},    {"", OCTET_ATTACH}};
  for (const auto &e : exts) {
    s->attach_type = OCTET_ATTACH;
    s->skip_part = SKIPART_PERF;
    reset_att_type_by_file_ext(s, e.name, static_cast<int>(strlen(e.name)));
    EXPECT_EQ(s->attach_type, e.want) << e.name;
    // A recognised extension lifts even a performance skip, which set_att_type above leaves in
    // place.
    if (e.want != OCTET_ATTACH) {
      EXPECT_EQ(s->skip_part, 0) << e.name;
    }
  }
}

}  // namespace
