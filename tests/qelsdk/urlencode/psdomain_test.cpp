// Pseudo-domains through the public interface: rule files and incremental
// entries, the appender's label rules, hoster look-up and the main page,
// refused entries, and three peers: pcregrep for the expressions, hashlib
// for the MD5 step, urllib.parse for the way back to a URL.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "urlencode.h"

namespace {

using orlinde_test::RunCommand;
using orlinde_test::RunPython;
using orlinde_test::ShellCommand;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// Converts URLs to pseudo-domains and back, and checks result codes, texts and error details.
// Handle owns a library handle that starts empty and is filled entry by entry; the rule file tests
// open theirs from a path. An entry must be stored before a hoster can refer to its id, and id 0
// serves as the default when no hoster fits. Convert does the look-up and the conversion, while
// ConvertWith is told the hoster and the id. The peer tests send many cases to one outside process
// and compare line by line.
struct Result {
  int rc;
  std::string text;
};

// Besides converting, checks the contract for failures: no result is handed out and the length is
// 0. The text is copied before the library's buffer is given back.
Result Convert(PSDOM h, const std::string &url) {
  char *out = nullptr;
  // Starts at -1 so that the 0 expected after a failure must have been written by the call.
  int len = -1;
  const int rc = url_to_psdomain(h, url.data(), static_cast<int>(url.size()), &out, &len);
  Result r{rc, out != nullptr ? std::string(out, static_cast<size_t>(len)) : ""};
  if (rc != PSDOM_OK) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0);
  }
  psdomain_free_result(out);
  return r;
}

// Names the hoster and its transformation directly, so no hoster look-up decides which entry is
// used.
Result ConvertWith(PSDOM h, const std::string &url, const std::string &hoster, htype_t type) {
  char *out = nullptr;
  int len = 0;
  const int rc = url_to_psdomain_with_ht(h, url.data(), static_cast<int>(url.size()), hoster.data(),
                                         static_cast<hlen_t>(hoster.size()), type, &out, &len);
  Result r{rc, out != nullptr ? std::string(out, static_cast<size_t>(len)) : ""};
  psdomain_free_result(out);
  return r;
}

// A handle with the given incremental entries (id, expression, program) and
// hosters (name, id); each must be accepted.
struct Handle {
  PSDOM h = nullptr;
  // Without a path the handle starts with no transformations and no hosters.
  Handle() {
    int err = 0;
    h = psdomain_init(nullptr, &err);
    EXPECT_NE(h, nullptr);
  }
  ~Handle() { psdomain_close(h); }
  // Opens and closes an incremental state for each entry, so the scanner's position starts anew
  // each time. The code returned is that of the entry itself; a test that needs several entries on
  // one state calls the library directly.
  int Entry(htype_t id, const std::string &expr, const std::string &prog,
            psdom_error_ctx *ctx = nullptr) {
    PSDOM_INIT in = psdomain_incremental_init_ext(h, ctx);
    const int rc = psdomain_add_transform_entry(in, id, expr.data(), static_cast<unsigned>(expr.size()),
                                                prog.data(), static_cast<unsigned>(prog.size()));
    psdomain_incremental_close(in);
    return rc;
  }
  // Refused with PSDOM_INVPARAM while no transformation with this id is stored, which the tests
  // also use to find out whether an entry was kept.
  int Hoster(const std::string &name, htype_t id) {
    return psdomain_add_hoster_entry(h, name.data(), static_cast<hlen_t>(name.size()), id);
  }
};

// The appender, one program per case, run as the default transformation
// over a URL that every expression matches.
TEST(PsdomainTest, AppenderLabelRules) {
  // One letter more than a label may hold.
  const std::string l61(61, 'a');
  const struct {
    const char *name;
    std::string prog;
    int max_len;
    Result want;
  } cases[] = {
      {"plain", "abc", 230, {0, "abc"}},
      {"leading hyphen gets l_p", "-ab", 230, {0, "l_p-ab"}},
      {"61 letters: a label of 60, a dot, the 61st", l61, 230,
       {0, std::string(60, 'a') + ".a"}},
      {"label ending in a hyphen", "ab-.cd", 230, {0, "ab_a.p-cd"}},
      {"label starting with a hyphen", "ab.-cd", 230, {0, "ab.b_p-cd"}},
      {"trailing hyphen gets _r", "ab-", 230, {0, "ab-_r"}},
      {"trailing hyphen without room for _r", "abcdefgh-", 10, {0, "abcdefgh_t"}},
      {"twenty letters in ten", std::string(20, 'b'), 10, {0, "bbbbbbbb_t"}},
      {"value that fills the result exactly", "abcdefghij", 10, {0, "abcdefghij"}},
      {"value ending in a dot keeps it for the next append", "ab.${ifexists(\"x\", \"c\", \"\")}",
       230, {0, "ab.c"}},
      {"md5 of a text", "${md5(\"\")}", 230, {0, "d41d8cd98f00b204e9800998ecf8427e"}},
      {"tolower of a group", "${tolower($1)}", 230, {0, "a.com"}},
      {"encode escapes capitals too", "${encode(\"A_b\")}", 230, {0, "l_p_41_5fb"}},
      {"encode_lower lowers first", "${encode_lower(\"A_b\")}", 230, {0, "a_5fb"}},
      {"ifexists on an empty text takes the else value", "${ifexists(\"\", \"t\", \"e\")}", 230,
       {0, "e"}},
      {"ifexists with a missing then-group takes the fallback", "${ifexists(\"c\", $5, \"e\", \"f\")}",
       230, {0, "f"}},
      {"ifexists with a missing then-group and no fallback", "${ifexists(\"c\", $5, \"e\")}", 230,
       {PSDOM_INVPARAM, ""}},
      {"encode_lower_ifexists with an empty choice appends nothing",
       "x${encode_lower_ifexists(\"\", \"t\", \"\")}", 230, {0, "x"}},
      {"get_hoster", "${get_hoster()}", 230, {0, "www.a.com"}},
      {"empty group fails", "$2", 230, {PSDOM_INVPARAM, ""}},
  };
  for (const auto &c : cases) {
    // A handle per row, since the program and the length limit belong to the handle.
    Handle h;
    // On the URL below, group 1 is "a.com", as the site is lower-cased first, and group 2 is
    // always empty. Group 5 does not exist, which the rows with $5 rely on.
    ASSERT_EQ(h.Entry(0, "^http://(?:www\\.)?([a-z.]+)/()", c.prog), PSDOM_OK) << c.name;
    // The limit counts the whole result with its "_t" mark: twenty letters in 10 become 8 letters
    // and "_t". "abcdefgh-" and "_r" would need 11, so it is cut the same way. Ten letters fit
    // exactly and get no mark.
    ASSERT_EQ(psdomain_set_max_psdom_len(h.h, c.max_len), PSDOM_OK);
    const Result got = Convert(h.h, "http://www.A.com/");
    // A hyphen beside a dot is rewritten: "-." becomes "_a.p-" and ".-" becomes ".b_p-". The
    // prefix "l_p" is put before a leading hyphen and also before a leading escape, so encoding
    // "A_b" gives "l_p_41_5fb".
    EXPECT_EQ(got.rc, c.want.rc) << c.name << ": got " << got.text;
    EXPECT_EQ(got.text, c.want.text) << c.name;
  }
}

// A rule file with every instruction, macros, hosters by name and address.
TEST(PsdomainTest, RuleFileLoadsAndConverts) {
  TempDir dir("orlinde_psdom");
  const std::string path = dir.file("rules.txt");
  ASSERT_TRUE(WriteFile(path,
                        "# pseudo-domain rules\n"
                        "#!code\n"
                        "SCHEME\thttps?://\n"
                        "HOST\t${SCHEME}(?:www\\.)?\n"
                        "0 ^${HOST}([^/:]+)\t${encode_lower($1)}\n"
                        "1 ^${HOST}[^/]+/~([^/?]+)\t${get_hoster()}.${tolower($1)}\n"
                        "2 ^${HOST}([a-z0-9-]+)\\.[^/]+/(\\w+)?\t"
                        "${ifexists($2, $2, \"none\")}.${encode($1)}.${md5(\"k\")}\n"
                        "3 ^${HOST}[^/]+/(.*)$\tp-${encode_ifexists($1, $1, \"\")}"
                        "${encode_lower_ifexists(\"\", \"\", \"Q\")}\n"
                        "#!hosters\n"
                        "users.example 1 the rest is ignored\n"
                        "pages.example\t2\n"
                        "0x0A000001 3\n"
                        "1.2.3.256 3\n"));
  psdom_error_ctx ctx;
  // A value that success leaves alone, so the check after loading shows that err is written on
  // failure and not otherwise.
  int err = -1;
  PSDOM h = psdomain_init_ext(path.c_str(), &err, &ctx);
  ASSERT_NE(h, nullptr) << ctx.err_info << " line " << ctx.lineno << " token " << ctx.err_token;
  EXPECT_EQ(err, -1);
  const struct {
    std::string url;
    Result want;
  } cases[] = {
      {"http://users.example/~Alice/x", {0, "users.example.alice"}},
      {"http://www.users.example/~Bob", {0, "users.example.bob"}},
      {"http://users.example/", {0, "users_2eexample"}},  // main page: default
      {"http://users.example/plain", {0, "users_2eexample"}},  // no match: default
      {"http://blog.pages.example/Post", {0, "Post.blog.8ce4b16b22b58894aa86c421e8759df3"}},
      {"http://blog.pages.example/", {0, "none.blog.8ce4b16b22b58894aa86c421e8759df3"}},
      {"http://10.0.0.1/a b", {0, "p-aq"}},  // the space ends the URL,
      {"http://other.test:8080", {0, "other_2etest"}},
      {"not a url at all", {PSDOM_NOMATCH, ""}},
  };
  for (const auto &c : cases) {
    const Result got = Convert(h, c.url);
    EXPECT_EQ(got.rc, c.want.rc) << c.url << ": got " << got.text;
    EXPECT_EQ(got.text, c.want.text) << c.url;
  }
  // Names match from the right at a label boundary: any depth below "users.example" counts, but
  // "xusers.example" merely ends in the same letters.
  EXPECT_EQ(psdomain_domain_is_hoster(h, "a.b.users.example"), 1);
  EXPECT_EQ(psdomain_domain_is_hoster(h, "xusers.example"), 0);
  EXPECT_EQ(psdomain_domain_is_hoster(h, "10.0.0.1"), 1);
  EXPECT_EQ(psdomain_domain_is_hoster(h, ""), 0);  // the unreadable address is not stored
  psdomain_close(h);
}

TEST(PsdomainTest, RuleFileErrors) {
  TempDir dir("orlinde_psdom");
  const struct {
    const char *name;
    std::string text;
    int rc;
    int line;
  } cases[] = {
      {"hosters before their transformation", "#!hosters\nexample.com 1\n#!code\n1 x\ty\n", 2, 2},
      {"the same id twice", "#!code\n1 x\ty\n1 z\ty\n", 2, 3},
      {"empty program", "#!code\n1 x\t\n", 2, 3},
      {"expression PCRE rejects", "#!code\n1 (x\ty\n", 2, 3},
      {"macro name of 128", "#!code\n" + std::string(128, 'M') + "\tv\n", 2, 2},
      {"ifexists with two arguments", "#!code\n1 x\t${ifexists($1, $1)}\n", 2, 2},
      {"ifexists with five arguments", "#!code\n1 x\t${ifexists($1, $1, \"a\", \"b\", \"c\")}\n", 2,
       2},
      {"unknown macro", "#!code\n1 ${NOPE}\ty\n", 2, 2},
      {"hoster at the end without a line end", "#!code\n1 x\ty\n#!hosters\na.com 1", 2, 4},
  };
  // Each row writes the same file again, so nothing of the row before is left in it.
  for (const auto &c : cases) {
    const std::string path = dir.file("bad.txt");
    ASSERT_TRUE(WriteFile(path, c.text));
    psdom_error_ctx ctx;
    int err = 0;
    PSDOM h = psdomain_init_ext(path.c_str(), &err, &ctx);
    // A refused file gives no handle at all, even when entries before the error were good.
    EXPECT_EQ(h, nullptr) << c.name;
    psdomain_close(h);
    EXPECT_EQ(err, c.rc) << c.name;
    // The text is the same for each kind of error here, also for an expression that PCRE rejects,
    // so the line number is what tells a user where to look.
    EXPECT_STREQ(ctx.err_info, "Unexpected token") << c.name;
    EXPECT_EQ(ctx.err_id, PSDOM_EXT_UNEXPECTED_TOKEN) << c.name;
    EXPECT_EQ(ctx.lineno, c.line) << c.name;
  }
  // Limits that load.
  const std::string ok = dir.file("ok.txt");
  // The other side of the limits above: a macro name of 127 characters, and ifexists with three
  // and with four arguments.
  ASSERT_TRUE(WriteFile(ok, "#!code\n" + std::string(127, 'M') + "\tv\n"
                            "1 x\t${ifexists($1, $1, \"a\")}${ifexists($1, $1, \"a\", \"b\")}\n"));
  int err = 0;
  PSDOM h = psdomain_init(ok.c_str(), &err);
  EXPECT_NE(h, nullptr);
  psdomain_close(h);
  psdom_error_ctx ctx;
  // A file that cannot be opened has its own code and its own error id, apart from those of a file
  // with wrong contents.
  EXPECT_EQ(psdomain_init_ext(dir.file("missing.txt").c_str(), &err, &ctx), nullptr);
  EXPECT_EQ(err, PSDOM_FILE);
  EXPECT_EQ(ctx.err_id, PSDOM_EXT_FILE);
}

// Downloaded entries: refused ones store nothing and say why.
TEST(PsdomainTest, IncrementalEntries) {
  // One handle serves all refused rows, so an entry stored by mistake would show in its own row
  // and in those after it.
  Handle h;
  const struct {
    const char *name;
    std::string expr, prog;
    int rc;
  } cases[] = {
      {"CR in the expression", "a\rb", "x", PSDOM_PARSE},
      {"LF in the program (would add a second line)", "a", "x\n2 b\ty", PSDOM_PARSE},
      {"TAB in the expression", "a\tb", "x", PSDOM_PARSE},
      {"NUL in the program", "a", std::string("x\0y", 3), PSDOM_PARSE},
      {"expression that does not compile", "(a", "x", PSDOM_REGEXP},
      {"unknown instruction", "a", "${upper($1)}", PSDOM_INVINSTRUCTION},
      {"macro reference without macros", "${M}", "x", PSDOM_PARSE},
      {"empty expression", "", "x", PSDOM_PARSE},
      {"empty program", "a", "", PSDOM_PARSE},
      {"unterminated argument", "a", "${md5(\"x)}", PSDOM_PARSE},
  };
  for (const auto &c : cases) {
    psdom_error_ctx ctx;
    // Cleared first, so that a non-empty error text below must come from this call.
    std::memset(&ctx, 0, sizeof ctx);
    EXPECT_EQ(h.Entry(7, c.expr, c.prog, &ctx), c.rc) << c.name;
    // A hoster needs a stored transformation, so its refusal shows that id 7 is still unknown.
    EXPECT_EQ(h.Hoster("a.test", 7), PSDOM_INVPARAM) << c.name << ": something was stored";
    if (c.rc == PSDOM_PARSE) {
      EXPECT_NE(ctx.err_info[0], 0) << c.name;
    }
  }
  psdom_error_ctx ctx;
  // Counted from 0: the expression has 13 characters, the tab is one more, and the ")" stands at
  // index 10 of the program, so 13 + 1 + 10 = 24.
  EXPECT_EQ(h.Entry(7, "^http://(\\w+)", "a${md5($1,)}", &ctx), PSDOM_PARSE);
  EXPECT_STREQ(ctx.err_info, "Unexpected token");
  EXPECT_STREQ(ctx.err_token, ")");
  EXPECT_EQ(ctx.err_offset, 24);  // expression, tab, then the ")" after ","
  // Positions count per entry, also when one state takes several.
  PSDOM_INIT in = psdomain_incremental_init_ext(h.h, &ctx);
  EXPECT_EQ(psdomain_add_transform_entry(in, 9, "^a", 2, "b", 1), PSDOM_OK);
  // Here the expression has 2 characters, the tab follows, and the "1" is at index 7 of the
  // program: 2 + 1 + 7 = 10. If the first entry were counted too, offset and line would be higher.
  EXPECT_EQ(psdomain_add_transform_entry(in, 9, "^a", 2, "b${md5(1)}", 10), PSDOM_PARSE);
  EXPECT_STREQ(ctx.err_token, "1");
  EXPECT_EQ(ctx.err_offset, 10);  // the "1" that lacks its "$"
  EXPECT_EQ(ctx.lineno, 1);
  psdomain_incremental_close(in);
  // The same id twice is accepted; hosters need their transformation.
  EXPECT_EQ(h.Entry(7, "^http://(\\w+)", "one$1"), PSDOM_OK);
  // In a rule file a second entry with the same id is an error; added one by one, both are taken.
  EXPECT_EQ(h.Entry(7, "^http://(\\w+)", "two$1"), PSDOM_OK);
  EXPECT_EQ(h.Hoster("a.test", 8), PSDOM_INVPARAM);
  EXPECT_EQ(h.Hoster("", 7), PSDOM_INVPARAM);
  EXPECT_EQ(h.Hoster("a.test", 7), PSDOM_OK);
  const Result r = Convert(h.h, "http://x.a.test/p");
  EXPECT_EQ(r.rc, PSDOM_OK);
  // Both entries match and give the group "x", as \w+ stops at the dot. Either may be used: the
  // test does not fix which of two entries with one id comes first.
  EXPECT_TRUE(r.text == "onex" || r.text == "twox") << r.text;
  EXPECT_EQ(psdomain_add_transform_entry(nullptr, 1, "a", 1, "b", 1), PSDOM_INVPARAM);
}

TEST(PsdomainTest, HosterLookupAndDefaults) {
  {
    Handle empty;
    // With nothing stored, the missing hoster is reported. A URL without a site is refused as a
    // parameter instead.
    EXPECT_EQ(Convert(empty.h, "http://a.com/x").rc, PSDOM_NOHOSTER);
    EXPECT_EQ(Convert(empty.h, "http://").rc, PSDOM_INVPARAM);
  }
  Handle h;
  ASSERT_EQ(h.Entry(0, "^[a-z]+://([^/]+)", "d.$1"), PSDOM_OK);
  EXPECT_EQ(Convert(h.h, "http://a.com/x").text, "d.a.com");
  // The default entry makes every site convertible but no site a hoster.
  EXPECT_EQ(psdomain_domain_is_hoster(h.h, "a.com"), 0);
  // The expression asks for "/u/" and a name, so other pages of the hoster fall through to the
  // default.
  ASSERT_EQ(h.Entry(4, "^https?://(?:www\\.)?host\\.net/u/(\\w+)", "${get_hoster()}.$1"), PSDOM_OK);
  ASSERT_EQ(h.Hoster("host.net", 4), PSDOM_OK);
  const struct {
    std::string url;
    Result want;
  } cases[] = {
      {"http://www.host.net/", {0, "d.www.host.net"}},       // main page
      {"http://host.net", {0, "d.host.net"}},                // main page
      {"https://host.net/?", {0, "d.host.net"}},             // main page
      {"http://host.net/u/joe", {0, "host.net.joe"}},
      {"http://www.host.net/u/joe", {0, "host.net.joe"}},
      {"http://sub.host.net/", {0, "d.sub.host.net"}},       // own list does not match
      {"http://host.net:8080", {0, "d.host.net:8080"}},      // port: no hoster
      {"ftp://host.net/u/x", {0, "d.host.net"}},             // own expression wants http(s)
  };
  // With a port the site is not found among the hosters. The default then takes it whole, since
  // [^/]+ includes ":8080".
  for (const auto &c : cases) {
    const Result got = Convert(h.h, c.url);
    EXPECT_EQ(got.rc, c.want.rc) << c.url;
    EXPECT_EQ(got.text, c.want.text) << c.url;
  }
  // Without a default the main page and a non-matching URL give no match.
  Handle only;
  ASSERT_EQ(only.Entry(4, "^https?://host\\.net/u/(\\w+)", "$1"), PSDOM_OK);
  ASSERT_EQ(only.Hoster("host.net", 4), PSDOM_OK);
  // For a known hoster without a fitting entry the answer is PSDOM_NOMATCH; for an unknown site it
  // is PSDOM_NOHOSTER. Callers can tell the two apart.
  EXPECT_EQ(Convert(only.h, "http://host.net/").rc, PSDOM_NOMATCH);
  EXPECT_EQ(Convert(only.h, "http://host.net/v/1").rc, PSDOM_NOMATCH);
  EXPECT_EQ(Convert(only.h, "http://other.org/").rc, PSDOM_NOHOSTER);
  // Known hoster and type.
  EXPECT_EQ(ConvertWith(only.h, "http://host.net/u/ann", "host.net", 4).text, "ann");
  // Naming the hoster does not force a match: the URL must still fit the expression. An id that no
  // entry has is a wrong parameter.
  EXPECT_EQ(ConvertWith(only.h, "http://host.net/", "host.net", 4).rc, PSDOM_NOMATCH);
  EXPECT_EQ(ConvertWith(only.h, "http://host.net/u/ann", "host.net", 9).rc, PSDOM_INVPARAM);
  // Lengths.
  EXPECT_EQ(psdomain_set_max_psdom_len(h.h, 0), PSDOM_INVPARAM);
  // The largest length accepted is 253; the refused calls before it use 0 and 254.
  EXPECT_EQ(psdomain_set_max_psdom_len(h.h, 254), PSDOM_INVPARAM);
  EXPECT_EQ(psdomain_set_max_psdom_len(h.h, 253), PSDOM_OK);
  // Both numbers are fixed here, so a change of the library's version or revision has to be made
  // in this test as well.
  EXPECT_EQ(domainencode_version(), 0x02010000);
  EXPECT_EQ(domainencode_rev(), 18239);
}

// A runaway expression stops at its match limit.
TEST(PsdomainTest, MatchLimit) {
  Handle h;
  ASSERT_EQ(psdomain_set_match_limit(h.h, 0), PSDOM_INVPARAM);
  ASSERT_EQ(psdomain_set_match_limit(h.h, 5000), PSDOM_OK);
  // The nested repeat can divide a run of letters in very many ways: 40 letters alone have 2 to
  // the 39th divisions, all of which fail at the "!".
  ASSERT_EQ(h.Entry(0, "^http://a\\.com/(a+)+$", "$1"), PSDOM_OK);
  EXPECT_EQ(Convert(h.h, "http://a.com/aaaa").text, "aaaa");
  // Running into the limit has its own code, so it is not mistaken for a URL that does not match.
  EXPECT_EQ(Convert(h.h, "http://a.com/" + std::string(40, 'a') + "!").rc, PSDOM_TOOMANYMATCHES);
}

// hashlib as the peer of the MD5 step over URL paths.
TEST(PsdomainTest, Md5MatchesHashlib) {
  Handle h;
  ASSERT_EQ(h.Entry(0, "^http://m\\.example/(.*)$", "${md5($1)}"), PSDOM_OK);
  // Capitals and a query are included because the digest agrees only if the path reaches the entry
  // unchanged. The 300 letters are more than a result may hold, but their digest is 32 digits.
  const std::vector<std::string> paths = {"a", "Hello-World", "x/y/z?q=1", std::string(300, 'k')};
  // One path per line, which works because none of them contains a line end.
  std::string stdin_text;
  for (const auto &p : paths) stdin_text += p + "\n";
  const auto py = RunPython(
      "import hashlib,sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    print(hashlib.md5(line.encode()).hexdigest())\n",
      {}, stdin_text);
  ASSERT_EQ(py.status, 0);
  const auto want = SplitLines(py.out);
  ASSERT_EQ(want.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const Result got = Convert(h.h, "http://m.example/" + paths[i]);
    EXPECT_EQ(got.text, want[i]) << paths[i];
  }
}

// pcregrep as the reference match engine: for each expression of a rule
// file and each (normalised) URL, group 1 as our transformation sees it.
TEST(PsdomainTest, ExpressionsAgreeWithPcregrep) {
  if (RunCommand("command -v pcregrep >/dev/null").status != 0)
    GTEST_SKIP() << "pcregrep not installed (scripts/setup installs it)";
  // The URLs below include near misses for these expressions: an empty name after "~", a name
  // longer than 8, another domain. Agreement on what does not match is thus tested as well.
  const std::vector<std::string> exprs = {
      "^https?://(?:www\\.)?([a-z0-9]+)\\.example\\.com/",
      "^https?://[^/]+/~([a-z0-9]+)",
      "^[a-z]+://[^/]+/(?:u|user)/([a-z0-9]{2,8})(?:/|$)",
      "^https?://([0-9]+(?:\\.[0-9]+){3})/",
      "^http://(?:[a-z]+\\.)*(abc|xyz)[a-z]*\\.",
  };
  const std::vector<std::string> urls = {
      "http://alice.example.com/", "https://www.BOB.example.com/x", "http://x.example.org/",
      "http://h.net/~carol/page", "http://h.net/~/", "ftp://h.net/user/dave123/",
      "http://h.net/u/ab", "http://h.net/u/abcdefghij", "https://10.1.2.3/path",
      "http://a.b.abcde.test/", "http://xyzzy.test/", "http://xy.test/",
  };
  TempDir dir("orlinde_psdom");
  const std::string subjects = dir.file("urls.txt");
  std::string lines;
  for (const auto &u : urls) lines += u + "\n";
  ASSERT_TRUE(WriteFile(subjects, lines));
  for (size_t e = 0; e < exprs.size(); ++e) {
    Handle h;
    // The program is just group 1, so the result can be compared with what pcregrep prints for
    // that group. As the default entry it is used for every site.
    ASSERT_EQ(h.Entry(0, exprs[e], "$1"), PSDOM_OK) << exprs[e];
    // Each output line is the line number, a colon and group 1, such as "2:BOB". Case is ignored,
    // which lets the raw URLs match as the normalised ones do.
    const auto grep = RunCommand(ShellCommand({"pcregrep", "-i", "-n", "-o1", exprs[e], subjects}));
    std::map<int, std::string> want;
    for (const auto &line : SplitLines(grep.out)) {
      // The first colon ends the number; any later one would belong to the group.
      const size_t colon = line.find(':');
      want[std::stoi(line.substr(0, colon))] = line.substr(colon + 1);
    }
    for (size_t i = 0; i < urls.size(); ++i) {
      const Result got = Convert(h.h, urls[i]);
      // pcregrep counts lines from 1, the vector from 0. A URL without an entry in the map did not
      // match.
      const auto it = want.find(static_cast<int>(i) + 1);
      if (it == want.end()) {
        EXPECT_EQ(got.rc, PSDOM_NOMATCH) << exprs[e] << " on " << urls[i] << ": got " << got.text;
      } else {
        EXPECT_EQ(got.rc, PSDOM_OK) << exprs[e] << " on " << urls[i];
        // The subject is the normalised URL: sites are lower-cased.
        std::string lower = it->second;
        // The cast is needed because tolower is undefined for negative values other than EOF,
        // which a plain char may hold.
        for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(got.text, lower) << exprs[e] << " on " << urls[i];
      }
    }
  }
}

// Pseudo-domain to URL and back through urllib.parse.
TEST(PsdomainTest, BackToUrlWithUrllib) {
  Handle h;
  // The path is encoded in a form that can be undone: "a_b-c" gives "pages.test.a_5fb-c". Query
  // and fragment are left out by the expression, so they could not come back.
  ASSERT_EQ(h.Entry(3, "^https?://(?:www\\.)?pages\\.test/([^?#]+)", "${get_hoster()}.${encode($1)}"),
            PSDOM_OK);
  ASSERT_EQ(h.Hoster("pages.test", 3), PSDOM_OK);
  const std::vector<std::string> paths = {"joe", "john.doe", "a_b-c", "Mixed/Case/x.html", "t~1"};
  std::string stdin_text;
  for (const auto &p : paths) {
    const Result psd = Convert(h.h, "http://pages.test/" + p);
    ASSERT_EQ(psd.rc, PSDOM_OK) << p;
    // The size check goes by the pseudo-domain's length, not the URL's. "pages.test.a_5fb-c" has
    // 18 characters and asks for 7 + 18 + 1 = 26 bytes, so the second call fails with 25 although
    // the finished URL and its NUL take 24.
    char out[300];
    ASSERT_EQ(psdomain_to_url_simple(psd.text.data(), static_cast<unsigned>(psd.text.size()),
                                     "pages.test", 10, out, sizeof out),
              PSDOM_OK)
        << psd.text;
    stdin_text += std::string(out) + "\n";
    // One byte short of "http://", the text and the NUL.
    EXPECT_EQ(psdomain_to_url_simple(psd.text.data(), static_cast<unsigned>(psd.text.size()),
                                     "pages.test", 10, out, static_cast<int>(psd.text.size()) + 7),
              PSDOM_NMEM);
  }
  // urlsplit judges the URL as a whole: scheme, site and path must each be found where a standard
  // parser looks for them.
  const auto py = RunPython(
      "import sys, urllib.parse\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    u = urllib.parse.urlsplit(line)\n"
      "    print(u.scheme, u.netloc, u.path)\n",
      {}, stdin_text);
  ASSERT_EQ(py.status, 0);
  const auto got = SplitLines(py.out);
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // The dot after the hoster name has become the slash that starts the path.
    EXPECT_EQ(got[i], "http pages.test /" + paths[i]);
  }
  char out[64];
  // The hoster name alone is refused, since no path part follows it.
  EXPECT_EQ(psdomain_to_url_simple("pages.test", 10, "pages.test", 10, out, sizeof out), PSDOM_PARSE);
  // Here the hoster "a" is not followed by a dot, and "zz" are no hexadecimal digits either.
  EXPECT_EQ(psdomain_to_url_simple("a_zz", 4, "a", 1, out, sizeof out), PSDOM_PARSE);
}

}  // namespace
