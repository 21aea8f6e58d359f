// OLPhpSerialize: the exact PHP serialize() texts written, the whole-text and
// stream readers on good and hostile text (lengths, counts and keys that the
// text cannot back, numbers out of range, deep nesting), both readers fed in
// pieces, and php-cli's serialize() and unserialize() as the peer.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "data/olphpserialize.h"
#include "data/olxmlrpcval.h"
#include "value_text.h"

namespace {

using Orlinde::OLPhpSerialize;
using Orlinde::OLXmlRpcVal;
using orlinde_test::Array;
using orlinde_test::Bytes;
using orlinde_test::Date;
using orlinde_test::Describe;
using orlinde_test::Hex;
using orlinde_test::StreamRead;
using orlinde_test::Struct;
using orlinde_test::Unhex;

using Tags = std::vector<OLXmlRpcVal::TokenTag>;

// Callers read two flags from the result: ok without whole means nothing was refused but the root
// still waits for text.
orlinde_test::StreamResult Stream(const std::string& text, size_t cut) {
  return StreamRead(&OLPhpSerialize::xmlParseStream, text, cut);
}

// The writer loses some distinctions, and the table pins them: a date becomes the integer 0, bytes
// become an empty string, and an empty struct gives the same text as an empty array. Members given
// as b, a are written a, b.
TEST(OLPhpSerializeWrite, ExactTexts) {
  struct Case {
    OLXmlRpcVal value;
    std::string text;
  };
  // String lengths count the bytes between the quotes, and nothing is escaped. The case with a NUL
  // passes explicit sizes (2 and 9), because a plain literal would end at the NUL.
  const Case cases[] = {
      {OLXmlRpcVal(), ""},
      {OLXmlRpcVal(5), "i:5;"},
      {OLXmlRpcVal(std::numeric_limits<int>::min()), "i:-2147483648;"},
      {OLXmlRpcVal(true), "b:1;"},
      {OLXmlRpcVal(-0.5), "d:-0.500000;"},
      {OLXmlRpcVal("ab;c"), "s:4:\"ab;c\";"},
      {OLXmlRpcVal(std::string("\0\"", 2)), std::string("s:2:\"\0\"\";", 9)},
      {Date(2009, 3, 5, 1, 2, 3), "i:0;"},
      {Bytes("lost"), "s:0:\"\";"},
      {Array({}), "a:0:{}"},
      {Struct({}), "a:0:{}"},
      {Array({OLXmlRpcVal(true)}), "a:1:{i:0;b:1;}"},
      {Struct({{"a", 1}}), "a:1:{s:1:\"a\";i:1;}"},
      {Struct({{"b", Array({"x", 2})}, {"a", Struct({{"", 0.25}})}}),
       "a:2:{s:1:\"a\";a:1:{s:0:\"\";d:0.250000;}s:1:\"b\";a:2:{i:0;s:1:\"x\";i:1;i:2;}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(OLPhpSerialize::toXml(c.value)), Hex(c.text)) << c.text;
  EXPECT_EQ(OLPhpSerialize::intToXml(OLXmlRpcVal(3)), "i:3;");
  // A typed writer given a value of another type returns an empty text and converts nothing: the
  // integer 3 does not become "b:1;".
  EXPECT_EQ(OLPhpSerialize::boolToXml(OLXmlRpcVal(3)), "");
}

struct ReadCase {
  const char* name;
  std::string text;
  const char* want;  // description, or null when the read must fail
};

// Each text through the whole-text reader and through the stream reader, cut
// at every byte into two pieces and fed one byte at a time: all accept it
// with the same value, or all refuse it.
void CheckBothReaders(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    OLXmlRpcVal v;
    unsigned offset = 0;
    const bool ok = OLPhpSerialize::fromXml(v, c.text, offset);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.name << ": got " << Describe(v);
    } else {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(Describe(v), c.want) << c.name;
      EXPECT_TRUE(v.complete()) << c.name;
    }
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      const auto r = Stream(c.text, cut);
      if (c.want == nullptr) {
        // A stream can refuse in two ways: an error, or no error and an unfinished root. Text that
        // merely stops early, such as "a:1:{i:0;b:1;", looks like text whose rest is still to
        // come, so either outcome passes.
        EXPECT_FALSE(r.ok && r.whole) << c.name << " streamed, cut " << cut;
      } else {
        // ASSERT leaves this helper at the first bad cut, which also skips the remaining cases, so
        // one failure is not reported once per cut.
        ASSERT_TRUE(r.ok && r.whole) << c.name << " streamed, cut " << cut;
        ASSERT_EQ(Describe(r.root), c.want) << c.name << " streamed, cut " << cut;
      }
    }
    const auto bytewise = orlinde_test::StreamBytewise(&OLPhpSerialize::xmlParseStream, c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(bytewise.ok && bytewise.whole) << c.name << " fed byte by byte";
    } else {
      EXPECT_TRUE(bytewise.ok && bytewise.whole) << c.name << " fed byte by byte";
      EXPECT_EQ(Describe(bytewise.root), c.want) << c.name << " fed byte by byte";
    }
  }
}

// Expected values use Describe's notation: strings and member names in hex, arrays in brackets,
// structs in braces. So "ab;c" is s:61623b63 and a struct with a = 1 is {61=i:1}.
TEST(OLPhpSerializeRead, GoodTexts) {
  // Keys place the elements: with key 1 read before key 0 the result is still a, then b. A
  // repeated struct name takes the later value, here 2.
  CheckBothReaders({
      {"int", "i:-17;", "i:-17"},
      {"int limits", "a:2:{i:0;i:2147483647;i:1;i:-2147483648;}", "[i:2147483647,i:-2147483648]"},
      {"bool", "b:0;", "b:0"},
      {"double", "d:-1.5e3;", "d:-1500"},
      {"php infinity", "d:INF;", "d:inf"},
      {"string with its terminators inside", "s:4:\"ab;c\";", "s:61623b63"},
      {"string with NUL and quote", std::string("s:3:\"\0\"}\";", 10), "s:00227d"},
      {"empty string", "s:0:\"\";", "s:"},
      {"empty array", "a:0:{}", "[]"},
      {"array", "a:1:{i:0;b:1;}", "[b:1]"},
      {"keys in the order 1, 0", "a:2:{i:1;s:1:\"b\";i:0;s:1:\"a\";}", "[s:61,s:62]"},
      {"struct", "a:1:{s:1:\"a\";i:1;}", "{61=i:1}"},
      {"repeated name reads over", "a:2:{s:1:\"k\";i:1;s:1:\"k\";i:2;}", "{6b=i:2}"},
      {"nested", "a:2:{s:1:\"l\";a:2:{i:0;a:0:{}i:1;a:1:{s:0:\"\";d:0.5;}}s:1:\"n\";i:-3;}",
       "{6c=[[],{=d:0.5}],6e=i:-3}"},
      {"text after the root", "i:1;i:2;", "i:1"},
  });
}

TEST(OLPhpSerializeRead, HostileAndMalformedTexts) {
  // Declared numbers must agree with what follows: with s:2 the closing quote is due where "abc"
  // has its c. The first key settles array or struct, so a string key after i:0 is refused.
  CheckBothReaders({
      {"int above the range", "i:2147483648;", nullptr},
      {"int below the range", "i:-2147483649;", nullptr},
      {"int far out", "i:99999999999999999999999;", nullptr},
      {"int without digits", "i:;", nullptr},
      {"int without ;", "i:5}", nullptr},
      {"bool 2", "b:2;", nullptr},
      {"string longer than the text", "s:4000000000:\"", nullptr},
      {"string length past the end", "s:50:\"short\";", nullptr},
      {"negative string length", "s:-1:\"\";", nullptr},
      {"length cuts the string short", "s:2:\"abc\";", nullptr},
      {"string without ;", "s:3:\"abc\"}", nullptr},
      {"count the text cannot hold", "a:999999999:{i:0;b:1;}", nullptr},
      {"negative count", "a:-1:{}", nullptr},
      {"empty braces with a count", "a:2:{}", nullptr},
      {"unknown first key", "a:1:{x:0;b:1;}", nullptr},
      {"unknown letter", "x:1;", nullptr},
      {"php null", "N;", nullptr},
      {"bad element", "a:1:{i:0;x}", nullptr},
      {"string key in an array", "a:2:{i:0;b:1;s:1:\"a\";b:1;}", nullptr},
      {"missing element", "a:1:{i:0;}", nullptr},
      {"fewer items than declared", "a:2:{i:0;b:1;}", nullptr},
      {"more items than declared", "a:1:{i:0;b:1;i:1;b:0;}", nullptr},
      {"missing }", "a:1:{i:0;b:1;", nullptr},
  });
}

// Keys lie below the declared count; the stream reader, which cannot check
// a count against text still to come, also refuses a key further beyond the
// array's end than the text that follows could fill.
TEST(OLPhpSerializeRead, CountsAndKeys) {
  const std::string text = "a:1:{i:5;b:1;}";
  OLXmlRpcVal v;
  unsigned offset = 0;
  EXPECT_FALSE(OLPhpSerialize::fromXml(v, text, offset)) << "key beyond the count";
  EXPECT_FALSE(Stream(text, 0).ok) << "key beyond the count";
  const auto sparse = Stream("a:2:{i:1;b:1;i:0;b:0;}", 0);
  EXPECT_TRUE(sparse.ok && sparse.whole);
  EXPECT_EQ(Describe(sparse.root), "[b:0,b:1]");
  // The key is below the declared count, so it is no error. Placing it would take an array of
  // 100000001 elements on the word of a 30-byte text, so the reader holds back.
  const auto wide = Stream("a:200000000:{i:100000000;b:1;}", 0);
  EXPECT_TRUE(wide.ok && !wide.whole) << "a key the text cannot back waits for more text";
  EXPECT_EQ(wide.root.size(), 0) << "and allocates nothing for it";
  EXPECT_FALSE(Stream("a:1:{i:-1;b:1;}", 0).ok);
  EXPECT_FALSE(Stream("};", 0).ok) << "\"}\" with nothing open";
}

TEST(OLPhpSerializeRead, Offsets) {
  OLXmlRpcVal v;
  unsigned offset = 0;
  // Four blanks and "i:1;" end at 8, where the next call starts; it skips the blank there and ends
  // at 13, the text's size.
  const std::string two = " \r\n\ti:1; b:1;";
  ASSERT_TRUE(OLPhpSerialize::fromXml(v, two, offset));
  EXPECT_EQ(offset, 8u);
  ASSERT_TRUE(OLPhpSerialize::fromXml(v, two, offset));
  EXPECT_EQ(Describe(v), "b:1");
  EXPECT_EQ(offset, two.size());
  offset = 0;
  EXPECT_FALSE(OLPhpSerialize::fromXml(v, " \n ", offset));
  EXPECT_EQ(offset, 3u) << "only blanks: the offset goes to the end";
  offset = 0;
  // A failed read does not put the offset back, so a caller that wants to try again from the start
  // must keep its own copy.
  EXPECT_FALSE(OLPhpSerialize::fromXml(v, "i;", offset));
  EXPECT_EQ(offset, 1u) << "past the letter when no \":\" follows";

  int key = 0;
  offset = 0;
  EXPECT_TRUE(OLPhpSerialize::parseInt("i:-4;", offset, key));
  EXPECT_EQ(key, -4);
  EXPECT_EQ(offset, 5u);
  offset = 0;
  EXPECT_FALSE(OLPhpSerialize::parseInt(" i:4;", offset, key)) << "no blanks before a key";
  std::string name;
  // No reset comes before this call, so it also depends on the refused key above leaving the
  // offset at 0. The text is 9 bytes long.
  EXPECT_TRUE(OLPhpSerialize::parseString("s:2:\"ab\";", offset, name));
  EXPECT_EQ(name, "ab");
  EXPECT_EQ(offset, 9u);
}

TEST(OLPhpSerializeRead, NestingLimit) {
  // Depth 2 gives "a:1:{i:0;a:1:{i:0;i:1;}}", one single-element array per level.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "a:1:{i:0;";
    text += "i:1;";
    return text + std::string(static_cast<size_t>(depth), '}');
  };
  // The first two depths pin the limit exactly: kMaxNesting passes and one more fails. At 200000,
  // a reader that recursed once per level without a limit could exhaust the call stack.
  for (int depth : {OLXmlRpcVal::kMaxNesting, OLXmlRpcVal::kMaxNesting + 1, 200000}) {
    const std::string text = nested(depth);
    const bool allowed = depth <= OLXmlRpcVal::kMaxNesting;
    OLXmlRpcVal v;
    unsigned offset = 0;
    EXPECT_EQ(OLPhpSerialize::fromXml(v, text, offset), allowed) << depth;
    const auto r = Stream(text, text.size());
    EXPECT_EQ(r.ok && r.whole, allowed) << depth;
  }
}

// Part of the text at a time: an array of two ints cut after the second
// element's key stops at that key and completes with the rest.
TEST(OLPhpSerializeStream, ResumesAtTheCutItem) {
  const std::string text = "a:2:{i:0;i:-7;i:1;d:-2.5;}";
  // This finds 14, since the earlier "i:-7;" does not match. With the key's 4 bytes the first
  // buffer is 18 bytes and ends right before the value.
  const size_t key = text.find("i:1;");
  OLXmlRpcVal root;
  Tags tags;
  // The stack and the tags carry the reader's state from one call to the next, so both calls get
  // the same objects. The stack holds bare pointers, so root must stay in place until it is empty.
  std::vector<OLXmlRpcVal*> stack{&root};
  std::string buffer = text.substr(0, key + 4);
  unsigned offset = 0;
  ASSERT_TRUE(OLPhpSerialize::xmlParseStream(buffer, offset, tags, stack));
  // A key without its value is not consumed; the next call reads the key again together with the
  // value.
  EXPECT_EQ(offset, key);
  EXPECT_EQ(stack.size(), 1u);
  // The buffer must hold the text from its start, not just the new part, because the offset counts
  // from there.
  buffer = text;
  ASSERT_TRUE(OLPhpSerialize::xmlParseStream(buffer, offset, tags, stack));
  EXPECT_TRUE(stack.empty());
  EXPECT_EQ(Describe(root), "[i:-7,d:-2.5]");
  EXPECT_TRUE(root.complete());

  OLXmlRpcVal v;
  offset = 0;
  // The result is 0 when more text may complete the token, -1 when the text is refused, and 1 when
  // a token was read. Here five bytes are declared and two are present.
  EXPECT_EQ(OLPhpSerialize::assignNextToken("s:5:\"ab", offset, v), 0);
  EXPECT_EQ(OLPhpSerialize::assignNextToken("s:-5:\"ab\";", offset, v), -1);
  EXPECT_EQ(OLPhpSerialize::assignNextToken("a:-1:{i", offset, v), -1);
  // The byte after "{" decides between array and struct, so the reader waits for it. Given "s", it
  // makes a struct and stops at 5, leaving the key itself unread.
  EXPECT_EQ(OLPhpSerialize::assignNextToken("a:1:{", offset, v), 0);
  EXPECT_EQ(OLPhpSerialize::assignNextToken("a:1:{s", offset, v), 1);
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(v.getType(), OLXmlRpcVal::TypeStruct);
}

// Canonical texts read back and write out identically.
TEST(OLPhpSerializeRead, CanonicalRoundTrip) {
  // Dates, bytes and an empty struct are absent because their texts do not tell their type, so
  // they could not come back equal. 0.125 fits the six decimals written.
  const OLXmlRpcVal values[] = {
      Array({1, -2, OLXmlRpcVal(false), 0.125, "", std::string("\0;}\"\xff", 5)}),
      Struct({{"rule", Array({Struct({{"hits", 12}, {"name", "R_1;2"}})})}, {"ver", 3}}),
      Array({Array({Array({})})}),
  };
  for (const OLXmlRpcVal& v : values) {
    const std::string text = OLPhpSerialize::toXml(v);
    OLXmlRpcVal back;
    unsigned offset = 0;
    ASSERT_TRUE(OLPhpSerialize::fromXml(back, text, offset)) << text;
    EXPECT_EQ(back, v);
    EXPECT_EQ(OLPhpSerialize::toXml(back), text);
  }
}

// --- php-cli as the peer --------------------------------------------------------

bool HavePhp() {
  // Compares the output instead of the exit status, so a php command that prints anything else
  // also counts as unavailable.
  return orlinde_test::RunCommand("php -r 'echo serialize(1);' 2>/dev/null").out == "i:1;";
}

struct PeerCase {
  const char* php;    // a PHP expression
  OLXmlRpcVal value;  // the same value here
};

// Both peer tests match PHP's output lines to this table by position, so each entry must yield
// exactly one line.
std::vector<PeerCase> PeerCases() {
  return {
      {"0", 0},
      {"2147483647", std::numeric_limits<int>::max()},
      // Written as an expression: on 32-bit PHP the literal 2147483648 is a
      // float, so "-2147483648" would be one too.
      {"(-2147483647 - 1)", std::numeric_limits<int>::min()},
      {"-5", -5},
      {"true", OLXmlRpcVal(true)},
      {"false", OLXmlRpcVal(false)},
      {"0.5", 0.5},
      {"-2.25", -2.25},
      {"1000000.0", 1000000.0},
      {"1.0E+25", 1e25},
      {"''", ""},
      {"'abc'", "abc"},
      {"\"a\\0b\"", std::string("a\0b", 3)},
      {"\"h\\u{e9}llo \\u{20ac} \\u{1F600}\"", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"'semi;colon\"quote}'", "semi;colon\"quote}"},
      {"array()", Array({})},
      {"array(1, 'x', true)", Array({1, "x", OLXmlRpcVal(true)})},
      {"array('a' => 1, 'b' => array(2, 3))", Struct({{"a", 1}, {"b", Array({2, 3})}})},
      {"array(array(array(1)), array('k' => array()))",
       Array({Array({Array({1})}), Struct({{"k", Array({})}})})},
      {"array('n;\"}' => 'v', 'z' => -0.75)", Struct({{"n;\"}", "v"}, {"z", -0.75}})},
  };
}

// What PHP's serialize() writes reads here, whole and streamed, as the value
// the table gives.
TEST(OLPhpSerializePeer, ReadsWhatPhpWrites) {
  if (!HavePhp()) GTEST_SKIP() << "php-cli is not available";
  const auto cases = PeerCases();
  std::string code = "foreach ([";
  for (const auto& c : cases) code += std::string(c.php) + ",";
  // Hex keeps each result on one line, whatever NULs, quotes or newlines its strings hold.
  code += "] as $v) echo bin2hex(serialize($v)), \"\\n\";";
  const auto php = orlinde_test::RunCommand("php -r " + orlinde_test::ShellQuote(code));
  ASSERT_EQ(php.status, 0);
  const auto lines = orlinde_test::SplitLines(php.out);
  // Must stop on a mismatch, because the loop below indexes lines by case number.
  ASSERT_EQ(lines.size(), cases.size()) << php.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string text = Unhex(lines[i]);
    OLXmlRpcVal v;
    unsigned offset = 0;
    EXPECT_TRUE(OLPhpSerialize::fromXml(v, text, offset)) << text;
    EXPECT_EQ(offset, text.size());
    EXPECT_EQ(Describe(v), Describe(cases[i].value)) << text;
    const auto r = Stream(text, text.size() / 2);
    EXPECT_TRUE(r.ok && r.whole) << text;
    EXPECT_EQ(Describe(r.root), Describe(cases[i].value)) << text;
  }
  // PHP's 64-bit integers beyond the 32-bit range are refused (a 32-bit PHP
  // has none: it writes such a number as a float).
  if (orlinde_test::RunCommand("php -r 'echo PHP_INT_SIZE;'").out == "8") {
    const auto big = orlinde_test::RunCommand("php -r 'echo serialize(2147483648);'");
    OLXmlRpcVal v;
    unsigned offset = 0;
    EXPECT_FALSE(OLPhpSerialize::fromXml(v, big.out, offset)) << big.out;
  }
}

// What is written here passes unserialize() and var_export prints it exactly
// as it prints the PHP value of the table.
TEST(OLPhpSerializePeer, PhpReadsWhatIsWrittenHere) {
  if (!HavePhp()) GTEST_SKIP() << "php-cli is not available";
  const auto cases = PeerCases();
  std::string input;
  std::string code = "$want = [";
  for (const auto& c : cases) {
    input += Hex(OLPhpSerialize::toXml(c.value)) + "\n";
    code += std::string(c.php) + ",";
  }
  // unserialize() returns false both on failure and for a stored false, so the text is compared
  // with serialize(false) to let "b:0;" pass. Hex keeps var_export's blanks and newlines out of
  // the output fields.
  code +=
      "]; $i = 0;"
      "foreach (file('php://stdin', FILE_IGNORE_NEW_LINES) as $line) {"
      "  $s = hex2bin($line); $v = @unserialize($s);"
      "  $ok = $v !== false || $s === serialize(false);"
      "  echo $ok ? 'ok' : 'REFUSED', ' ', bin2hex(var_export($v, true)), ' ',"
      "       bin2hex(var_export($want[$i++], true)), \"\\n\"; }";
  const auto php = orlinde_test::RunCommand("php -r " + orlinde_test::ShellQuote(code), input);
  ASSERT_EQ(php.status, 0);
  const auto lines = orlinde_test::SplitLines(php.out);
  ASSERT_EQ(lines.size(), cases.size()) << php.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Splits at single spaces: "ok 30 30" gives ok, 30 and 30, the last piece being added after
    // the loop. Hex has no spaces, so a well-formed line has three fields.
    const auto fields = [&] {
      std::vector<std::string> f;
      size_t start = 0;
      for (size_t sp; (sp = lines[i].find(' ', start)) != std::string::npos; start = sp + 1)
        f.push_back(lines[i].substr(start, sp - start));
      f.push_back(lines[i].substr(start));
      return f;
    }();
    ASSERT_EQ(fields.size(), 3u) << lines[i];
    EXPECT_EQ(fields[0], "ok") << cases[i].php;
    EXPECT_EQ(Unhex(fields[1]), Unhex(fields[2])) << cases[i].php;
  }
}

}  // namespace
