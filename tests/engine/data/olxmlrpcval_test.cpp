// OLXmlRpcVal: the value model (kinds, the two fillings, conversions that
// change the kind, equality), the exact XML it writes, the whole-document
// reader on good and malformed text, and Python's xmlrpc.client reading what
// is written here and writing what is read here.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "data/olxmlrpcutil.h"
#include "data/olxmlrpcval.h"
#include "value_text.h"

namespace {

using Orlinde::OLXmlRpcUtil;
using Orlinde::OLXmlRpcVal;
using orlinde_test::Array;
using orlinde_test::Bytes;
using orlinde_test::Date;
using orlinde_test::Describe;
using orlinde_test::Hex;
using orlinde_test::Struct;
using orlinde_test::Unhex;

// --- Value model ------------------------------------------------------------

TEST(OLXmlRpcValModel, KindsSizesAndDeepCopies) {
  // A default-built value has no kind yet and is not marked complete; it is the starting state
  // that setType and the readers fill in.
  OLXmlRpcVal v;
  EXPECT_EQ(v.getType(), OLXmlRpcVal::TypeInvalid);
  EXPECT_FALSE(v.complete());
  EXPECT_EQ(OLXmlRpcVal("abc").size(), 3);
  // The length is passed by hand because a plain literal would end at its leading NUL. The size
  // counts both bytes.
  EXPECT_EQ(Bytes(std::string("\0\1", 2)).size(), 2);
  // Only kinds with a length or members report a size here; an int holds a number and still
  // answers 0.
  EXPECT_EQ(OLXmlRpcVal(7).size(), 0);

  OLXmlRpcVal a = Struct({{"list", Array({1, "x"})}, {"n", 2}});
  EXPECT_EQ(a.size(), 2);
  OLXmlRpcVal b(a);
  // The cast yields a reference to the string stored inside b, so this edits b in place. If the
  // copy constructor shared the list, the edit would show up in a as well.
  static_cast<std::string&>(b["list"][1]) = "changed";
  // Index 5 is past the end of a two-element list, so the array grows to six, as the size check on
  // b below confirms.
  b["list"][5] = 9;
  // Describe writes string bytes in hex, so "x" appears as 78. Had the copy been shallow, element
  // 1 would show "changed" and the list would have six elements.
  EXPECT_EQ(Describe(a["list"]), "[i:1,s:78]") << "the copy shares content";
  EXPECT_EQ(b["list"].size(), 6);

  // Assigning a value its own member: the source lives inside the target.
  a = a["list"];
  EXPECT_EQ(Describe(a), "[i:1,s:78]");
  // Self-assignment must not release the content before copying it, or the array would come out
  // empty.
  a = a;
  EXPECT_EQ(Describe(a), "[i:1,s:78]");
  a.setComplete(true);
  OLXmlRpcVal c;
  c = a;
  EXPECT_TRUE(c.complete()) << "assignment copies the completion flag";
  // Clearing drops the kind and the completion flag together, so a reused value cannot look
  // finished.
  c.clear();
  EXPECT_FALSE(c.complete());
  EXPECT_FALSE(c.valid());
}

// setType fills an invalid value with the zero content; remake (and reading a
// value of another kind) with the default content.
TEST(OLXmlRpcValModel, ZeroAndDefaultContents) {
  struct Case {
    // Each row gives a kind, the text expected after setType and the text expected after remake.
    OLXmlRpcVal::Type type;
    const char* zero;
    const char* remade;
  };
  // The two fillings differ only for int and double. Those defaults are unusual numbers, which
  // lets a test tell a remade value from one that was merely zeroed.
  const Case cases[] = {
      {OLXmlRpcVal::TypeBoolean, "b:0", "b:0"},
      {OLXmlRpcVal::TypeInt, "i:0", "i:-134217727"},
      {OLXmlRpcVal::TypeDouble, "d:0", "d:-0.123456789"},
      {OLXmlRpcVal::TypeString, "s:", "s:"},
      {OLXmlRpcVal::TypeDateTime, "t:00000000T00:00:00", "t:00000000T00:00:00"},
      {OLXmlRpcVal::TypeBase64, "x:", "x:"},
      {OLXmlRpcVal::TypeArray, "[]", "[]"},
      {OLXmlRpcVal::TypeStruct, "{}", "{}"},
  };
  for (const Case& c : cases) {
    OLXmlRpcVal v;
    EXPECT_TRUE(v.setType(c.type));
    EXPECT_EQ(Describe(v), c.zero) << "type " << c.type;
    // The refusal does not depend on the kind asked for: in the int row the value already is an
    // int, and setType still returns false and leaves the content alone.
    EXPECT_FALSE(v.setType(OLXmlRpcVal::TypeInt)) << "setType on a valid value";
    EXPECT_EQ(Describe(v), c.zero);
    // Starting from a string makes the string row useful too: remake throws away "held" even
    // though the kind stays the same.
    OLXmlRpcVal w("held");
    w.remake(c.type);
    EXPECT_EQ(Describe(w), c.remade) << "type " << c.type;
    // On an invalid value assertTypeOrInvalid acts like setType: it returns true and fills in the
    // zero content, not the default one.
    OLXmlRpcVal x;
    EXPECT_TRUE(x.assertTypeOrInvalid(c.type));
    EXPECT_EQ(Describe(x), c.zero);
    // A value that already has a kind is kept only if the kind matches. In the boolean row y stays
    // true and the call returns true; in the other rows the call returns false, yet y has been
    // replaced by the default content of the requested kind.
    OLXmlRpcVal y(true);
    EXPECT_EQ(y.assertTypeOrInvalid(c.type), c.type == OLXmlRpcVal::TypeBoolean);
    EXPECT_EQ(Describe(y), c.type == OLXmlRpcVal::TypeBoolean ? "b:1" : c.remade);
  }
}

TEST(OLXmlRpcValModel, ReadingAsAnotherKindChangesTheValue) {
  OLXmlRpcVal invalid;
  // The conversion to int& gives an invalid value a kind on the spot, using the zero content.
  EXPECT_EQ(static_cast<int&>(invalid), 0);
  OLXmlRpcVal s("text");
  // A string holds something already, so the same conversion takes the remake path and yields the
  // default int. A caller that wants to keep the content has to check getType first.
  EXPECT_EQ(static_cast<int&>(s), -134217727);
  EXPECT_EQ(s.getType(), OLXmlRpcVal::TypeInt) << "the string is gone";

  OLXmlRpcVal st = Struct({{"a", 1}});
  EXPECT_TRUE(st.hasMember("a"));
  EXPECT_FALSE(st.hasMember("b"));
  EXPECT_EQ(st.size(), 1) << "hasMember never inserts";
  // Indexing by name inserts a member with no kind, and the cast then turns it into int 0. Merely
  // looking at a member this way therefore changes the struct, which is why hasMember exists as
  // the check without side effects.
  EXPECT_EQ(static_cast<int&>(st["missing"]), 0) << "a missing member reads as int 0";
  EXPECT_TRUE(st.hasMember("missing"));

  OLXmlRpcVal arr = Array({1, 2, 3});
  // The argument is a minimum length, not an exact one.
  EXPECT_TRUE(arr.assertArray(2));
  EXPECT_EQ(arr.size(), 3) << "a longer array is left alone";
  // Growing from three to five adds two elements without a kind, shown as "-".
  EXPECT_TRUE(arr.assertArray(5));
  EXPECT_EQ(Describe(arr), "[i:1,i:2,i:3,-,-]");
  // False reports that the value was not a struct beforehand. The array is gone all the same and
  // an empty struct stands in its place.
  EXPECT_FALSE(arr.assertStruct());
  EXPECT_EQ(Describe(arr), "{}");
  // The requested length is ignored when the kind has to change: the result is [] and not two
  // empty elements.
  EXPECT_FALSE(arr.assertArray(2)) << "a struct is remade as an empty array";
  EXPECT_EQ(Describe(arr), "[]");

  OLXmlRpcVal str("x");
  // The old text is dropped, not kept as element 0. Index 2 needs three elements, so the first two
  // have no kind.
  str[2] = OLXmlRpcVal(true);
  EXPECT_EQ(Describe(str), "[-,-,b:1]") << "indexing a string makes an array";
  OLXmlRpcVal num(5);
  // Indexing by name does the same for a struct: the 5 is lost and one member remains. Its name is
  // printed in hex, so "k" reads 6b.
  num["k"] = 1.5;
  EXPECT_EQ(Describe(num), "{6b=d:1.5}");
}

TEST(OLXmlRpcValModel, Equality) {
  // NaN differs from itself under IEEE rules, and the table expects a value holding it to follow
  // suit.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    OLXmlRpcVal a, b;
    bool equal;
  };
  // The rows with a NUL differ only after it, so a comparison that stops at the first NUL would
  // wrongly call them equal. The rows for dates, order, length and names each change one thing, so
  // a failure points at a single part of the comparison.
  const Case cases[] = {
      {"invalid", OLXmlRpcVal(), OLXmlRpcVal(), true},
      {"kinds differ", OLXmlRpcVal(1), OLXmlRpcVal(1.0), false},
      {"bool", OLXmlRpcVal(true), OLXmlRpcVal(true), true},
      {"NaN", OLXmlRpcVal(nan), OLXmlRpcVal(nan), false},
      {"bytes with NUL", OLXmlRpcVal(std::string("a\0b", 3)), OLXmlRpcVal(std::string("a\0c", 3)),
       false},
      {"base64", Bytes("xy"), Bytes("xy"), true},
      {"day differs", Date(2009, 3, 5, 1, 2, 3), Date(2009, 3, 6, 1, 2, 3), false},
      {"same date", Date(2009, 3, 5, 1, 2, 3), Date(2009, 3, 5, 1, 2, 3), true},
      {"array order", Array({1, 2}), Array({2, 1}), false},
      {"array length", Array({1}), Array({1, 1}), false},
      {"names differ", Struct({{"a", 1}}), Struct({{"b", 1}}), false},
      {"same struct", Struct({{"a", Array({1})}}), Struct({{"a", Array({1})}}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    // Checking != separately keeps it the exact opposite of ==, including for NaN.
    EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
  }
}

// --- Writing ------------------------------------------------------------------

TEST(OLXmlRpcValWrite, ExactTexts) {
  struct Case {
    OLXmlRpcVal value;
    const char* xml;
  };
  // Points that are easy to break: an invalid value writes nothing, doubles carry six decimals,
  // and the five markup characters are escaped while other bytes such as 0x01 and 0xff pass
  // through. The line feed before a struct belongs to the struct's own text, so it also appears
  // inside an array. Members come out sorted by name: "a" precedes "b&" although it was added
  // second.
  const Case cases[] = {
      {OLXmlRpcVal(), ""},
      {OLXmlRpcVal(true), "<value><boolean>1</boolean></value>"},
      {OLXmlRpcVal(-42), "<value><i4>-42</i4></value>"},
      {OLXmlRpcVal(0.1), "<value><double>0.100000</double></value>"},
      {OLXmlRpcVal(1e20), "<value><double>100000000000000000000.000000</double></value>"},
      {OLXmlRpcVal("a<b>&'\"\x01\xff"),
       "<value><string>a&lt;b&gt;&amp;&apos;&quot;\x01\xff</string></value>"},
      {Date(2009, 3, 5, 14, 3, 5), "<value><dateTime.iso8601>20090305T14:03:05</dateTime.iso8601></value>"},
      {Bytes("hello"), "<value><base64>aGVsbG8=</base64></value>"},
      {Array({}), "<value><array><data></data></array></value>"},
      {Struct({}), "\n<value><struct></struct></value>"},
      {Array({1, Struct({{"b&", "x"}, {"a", false}})}),
       "<value><array><data><value><i4>1</i4></value>\n<value><struct>"
       "\n<member><name>a</name><value><boolean>0</boolean></value></member>"
       "\n<member><name>b&amp;</name><value><string>x</string></value></member>"
       "</struct></value></data></array></value>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.toXml(), c.xml) << Describe(c.value);
  EXPECT_EQ(OLXmlRpcVal(3).intToXml(), "<value><i4>3</i4></value>");
  // The writer for one kind gives an empty string on another kind and does not convert the value.
  EXPECT_EQ(OLXmlRpcVal(3).stringToXml(), "") << "a kind writer of another kind";
}

// A double's "%f" text is written whole however long it is, so the largest
// doubles read back.
TEST(OLXmlRpcValWrite, LargestDoubleRoundTrips) {
  const double big = std::numeric_limits<double>::max();
  const std::string xml = OLXmlRpcVal(big).toXml();
  // The largest double has 309 digits before the point, plus the point and six decimals. A fixed
  // buffer that cut the text would fall short of this length or fail the comparison below.
  EXPECT_GT(xml.size(), 300u);
  unsigned offset = 0;
  OLXmlRpcVal back(xml, offset);
  EXPECT_EQ(back, OLXmlRpcVal(big));
}

// --- Whole-document reader ------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string xml;
  const char* want;  // description, or null when the read must fail
};

// Runs each row through fromXml and checks the result, or checks the state left behind when the
// row expects failure.
void CheckReads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    // The value starts as a valid int, so the failure branch can prove that a failed read leaves
    // it invalid and does not keep the old content.
    OLXmlRpcVal v(1);
    unsigned offset = 0;
    const bool ok = v.fromXml(c.xml, offset);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.name << ": got " << Describe(v);
      EXPECT_EQ(offset, 0u) << c.name << ": a failed read leaves the offset";
      EXPECT_FALSE(v.valid()) << c.name;
    } else {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(Describe(v), c.want) << c.name;
    }
  }
}

TEST(OLXmlRpcValRead, Scalars) {
  // Strings keep their blanks, and tags must match exactly, so a blank or an attribute inside a
  // type tag fails. In "string decoded once", &amp;lt; becomes the text &lt; and is not decoded
  // again, and &#65; stays as written; only base64 text has its numeric line feed resolved. Too
  // large an int is clamped to 2147483647, while one with no digits fails the read. Text between
  // the closing type tag and the closing value tag is skipped.
  CheckReads({
      {"bare text keeps blanks", "<value>  a b </value>", "s:202061206220"},
      {"empty value", "<value></value>", "s:"},
      {"blank value", "<value> \n </value>", "s:200a20"},
      {"self-closing string", "<value><string/></value>", "s:"},
      {"string decoded once", "<value><string>&amp;lt;&lt;&#65;</string></value>",
       "s:266c743b3c262336353b"},
      {"int", "<value><int> -17 </int></value>", "i:-17"},
      {"i4 saturates", "<value><i4>99999999999</i4></value>", "i:2147483647"},
      {"int with no digits", "<value><int>x</int></value>", nullptr},
      {"boolean", "<value><boolean>1</boolean></value>", "b:1"},
      {"boolean 2", "<value><boolean>2</boolean></value>", nullptr},
      {"double", "<value><double>-1.5e3</double></value>", "d:-1500"},
      {"double without number", "<value><double>.</double></value>", nullptr},
      {"date", "<value><dateTime.iso8601>20090305T14:03:05</dateTime.iso8601></value>",
       "t:20090305T14:03:05"},
      {"bad date", "<value><dateTime.iso8601>2009-03-05</dateTime.iso8601></value>", nullptr},
      {"base64 with line breaks", "<value><base64>\naGVs\nbG8=\n</base64></value>",
       "x:68656c6c6f"},
      {"base64 line feed reference", "<value><base64>aGVs&#10;bG8=</base64></value>",
       "x:68656c6c6f"},
      {"blank inside the type tag", "<value><string >x</string></value>", nullptr},
      {"attribute", "<value><i4 a='1'>5</i4></value>", nullptr},
      {"unknown type", "<value><nil/></value>", nullptr},
      {"no value tag", "<i4>5</i4>", nullptr},
      {"no closing value", "<value><i4>5</i4>", nullptr},
      {"string without end", "<value><string>abc", nullptr},
      {"text after the number", "<value><i4>5</i4>junk</value>", "i:5"},
  });
}

TEST(OLXmlRpcValRead, Containers) {
  // Line feeds between elements are accepted, but other text inside a struct is not. With a
  // repeated name the first member wins, so k stays 1 here. One bad element fails the whole array,
  // which is why callers never see a partly filled container after an error. The name a&b< is
  // decoded before it is used as the key, giving 6126623c.
  CheckReads({
      {"empty array", "<value><array><data></data></array></value>", "[]"},
      {"empty struct", "\n<value><struct></struct></value>", "{}"},
      {"array of mixed", "<value><array><data>\n<value><i4>1</i4></value>\n<value>x</value>"
                         "\n</data></array></value>",
       "[i:1,s:78]"},
      {"array without data", "<value><array><value><i4>1</i4></value></array></value>", nullptr},
      {"bad element", "<value><array><data><value><i4>x</i4></value></data></array></value>",
       nullptr},
      {"duplicate member keeps the first",
       "<value><struct><member><name>k</name><value><i4>1</i4></value></member>"
       "<member><name>k</name><value><i4>2</i4></value></member></struct></value>",
       "{6b=i:1}"},
      {"member name decoded",
       "<value><struct><member><name>a&amp;b&lt;</name><value>v</value></member></struct></value>",
       "{6126623c=s:76}"},
      {"text inside a struct",
       "<value><struct>x<member><name>k</name><value>1</value></member></struct></value>",
       nullptr},
      {"member without value",
       "<value><struct><member><name>k</name></member></struct></value>", nullptr},
  });
}

// The whole text of `depth` nested arrays around one int.
std::string NestedArrays(int depth) {
  // Opening and closing tags are collected side by side, so the text is built in one pass without
  // recursion, even at a depth of 100000.
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<value><array><data>";
    close += "</data></array></value>";
  }
  return open + "<value><i4>1</i4></value>" + close;
}

TEST(OLXmlRpcValRead, NestingLimit) {
  unsigned offset = 0;
  OLXmlRpcVal v;
  // The limit itself is still allowed; the int in the middle does not count as a further array
  // level.
  EXPECT_TRUE(v.fromXml(NestedArrays(OLXmlRpcVal::kMaxNesting), offset));
  // The successful read moved the offset to the end of its text, so it must go back to 0 before
  // another text is read.
  offset = 0;
  EXPECT_FALSE(v.fromXml(NestedArrays(OLXmlRpcVal::kMaxNesting + 1), offset));
  offset = 0;
  EXPECT_FALSE(v.fromXml(NestedArrays(100000), offset)) << "deep text must not overflow the stack";
}

TEST(OLXmlRpcValRead, OffsetMovesPastTheValue) {
  const std::string text = "  <value><i4>1</i4></value> <value>b</value>";
  unsigned offset = 0;
  OLXmlRpcVal v;
  ASSERT_TRUE(v.fromXml(text, offset));
  // Two leading blanks and 25 characters of element put the offset at 27, on the blank before the
  // second value. The next read skips that blank itself, so values can be read one after another
  // with the same offset.
  EXPECT_EQ(offset, text.find(" <value>b"));
  ASSERT_TRUE(v.fromXml(text, offset));
  EXPECT_EQ(Describe(v), "s:62");
  EXPECT_EQ(offset, text.size());
  // Nothing is left to read, so this fails, and the offset stays at the end and is not reset to 0.
  EXPECT_FALSE(v.fromXml(text, offset));
  EXPECT_EQ(offset, text.size());
}

TEST(OLXmlRpcValRead, IntElementWritesBackAsI4) {
  unsigned offset = 0;
  OLXmlRpcVal v("<value><int>7</int></value>", offset);
  // Both spellings give the same int kind and the original tag name is not remembered, so text
  // with <int> does not come back byte for byte.
  EXPECT_EQ(v.toXml(), "<value><i4>7</i4></value>");
}

// Canonical texts read back and write out identically.
TEST(OLXmlRpcValRead, CanonicalRoundTrip) {
  // The doubles here must survive six decimals, which -2.5 does; a value such as 1/3 would lose
  // digits. The length 9 takes in the literal's own terminating NUL, so that string has a NUL at
  // both ends. The struct covers an escaped name, an empty name and a name whose blanks must be
  // kept.
  const OLXmlRpcVal values[] = {
      OLXmlRpcVal(false),
      OLXmlRpcVal(std::numeric_limits<int>::min()),
      OLXmlRpcVal(-2.5),
      OLXmlRpcVal(std::string("\0&<>'\" \x80", 9)),
      OLXmlRpcVal(""),
      Date(1999, 12, 31, 23, 59, 59),
      Date(90, 1, 2, 3, 4, 5),  // a year below 1000 is written zero-padded
      Bytes(std::string("\0\xff", 2)),
      Bytes(""),
      Array({Array({}), Struct({}), Array({1, Array({"deep"})})}),
      Struct({{"a<b", Struct({{"&", Array({true})}})}, {"", 0}, {" sp ", ""}}),
  };
  for (const OLXmlRpcVal& v : values) {
    const std::string xml = v.toXml();
    unsigned offset = 0;
    OLXmlRpcVal back;
    ASSERT_TRUE(back.fromXml(xml, offset)) << xml;
    // The reader must use up the whole text, including the line feed that a struct writes in front
    // of itself.
    EXPECT_EQ(offset, xml.size());
    EXPECT_EQ(back, v) << xml;
    // Writing again catches differences that equality would not show, such as the order or the
    // layout of the members.
    EXPECT_EQ(back.toXml(), xml);
  }
}

TEST(OLXmlRpcValRead, DeHtmlize) {
  // A reference is decoded when it has one to three digits and a semicolon; anything else stays as
  // plain text, and scanning goes on after it, so "&#&#65;" gives "&#A". Numbers above 255 keep
  // their low byte: 300 becomes 44, a comma.
  const std::pair<const char*, std::string> cases[] = {
      {"a&#10;b", "a\nb"},
      {"&#65;&#066;&#9;", "AB\t"},
      {"&#;", "&#;"},
      {"&#1234;", "&#1234;"},
      {"&#12", "&#12"},
      {"x&#", "x&#"},
      {"&#&#65;", "&#A"},
      {"&#300;", std::string(1, static_cast<char>(300 & 0xFF))},
      {"&#0;", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    // The old text shows that the output is replaced, not appended to.
    std::string out = "old";
    // Malformed references still return true, since they are copied through and not treated as
    // errors.
    EXPECT_TRUE(OLXmlRpcVal::deHtmlize(out, c.first));
    EXPECT_EQ(Hex(out), Hex(c.second)) << c.first;
  }
}

// --- Python's xmlrpc.client as the peer ------------------------------------------

bool PythonHasXmlRpc() {
  return orlinde_test::RunCommand(orlinde_test::ShellQuote(ORLINDE_PYTHON) +
                                  " -c 'import xmlrpc.client'")
             .status == 0;
}

// Values written here are read by Python, which writes them back; both its
// reading and what it writes must give the same value here.
TEST(OLXmlRpcValPeer, PythonReadsWhatIsWrittenHere) {
  if (!PythonHasXmlRpc()) GTEST_SKIP() << "python3 with xmlrpc.client is not available";
  // The 300-byte block makes Python break its base64 into several lines when it writes the value
  // back. The doubles are exact both in binary and in six decimals, so their descriptions can be
  // compared as text.
  const std::vector<OLXmlRpcVal> values = {
      OLXmlRpcVal(true),
      OLXmlRpcVal(std::numeric_limits<int>::max()),
      OLXmlRpcVal(std::numeric_limits<int>::min()),
      OLXmlRpcVal(123.125),
      OLXmlRpcVal("all five: < > & ' \" and \xc3\xa9\xe2\x82\xac"),
      OLXmlRpcVal(""),
      Date(2009, 3, 5, 14, 3, 5),
      Bytes(std::string("\0\x01\xfe\xff", 4)),
      Bytes(std::string(300, 'z')),
      Array({}),
      Struct({}),
      Array({1, Array({2, Array({"three"})}), Struct({{"k", 1.5}})}),
      Struct({{"a&b<c>", "v"}, {"list", Array({Struct({{"x", false}})})}}),
  };
  std::string input;
  for (const OLXmlRpcVal& v : values) {
    std::string request;
    ASSERT_TRUE(OLXmlRpcUtil::generateRequest("m.call", Array({v}), request));
    // Hex keeps each request on one line, because the XML itself may contain line feeds.
    input += Hex(request) + "\n";
  }
  const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("xmlrpc_peer.py"),
                                                  {"load"}, input);
  ASSERT_EQ(peer.status, 0);
  const auto lines = orlinde_test::SplitLines(peer.out);
  // One answer per request is required before the loop indexes both lists with the same i.
  ASSERT_EQ(lines.size(), values.size()) << peer.out;
  for (size_t i = 0; i < values.size(); ++i) {
    // Before the tab is Python's description of the call it read; after it is the hex of the
    // response it wrote.
    const size_t tab = lines[i].find('\t');
    ASSERT_NE(tab, std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].substr(0, tab), "call:m.call " + Describe(values[i]));
    std::string response = Unhex(lines[i].substr(tab + 1));
    OLXmlRpcVal back;
    ASSERT_TRUE(OLXmlRpcUtil::parseResponse(back, response)) << Describe(values[i]);
    EXPECT_EQ(Describe(back), Describe(values[i]));
  }
}

// Python's own texts (its escaping, <int>, base64 with line breaks, members
// on their own lines) read here, whole and streamed, as Python describes them.
TEST(OLXmlRpcValPeer, PythonWritesWhatIsReadHere) {
  if (!PythonHasXmlRpc()) GTEST_SKIP() << "python3 with xmlrpc.client is not available";
  const auto peer =
      orlinde_test::RunPythonScript(orlinde_test::PeerScript("xmlrpc_peer.py"), {"dump"});
  ASSERT_EQ(peer.status, 0);
  const auto lines = orlinde_test::SplitLines(peer.out);
  // Without a minimum count, a script that printed nothing would let the loop below pass without
  // checking a thing.
  ASSERT_GT(lines.size(), 20u);
  for (const std::string& line : lines) {
    const size_t t1 = line.find('\t');
    // A line holds the description, the call and the response. If the first tab is missing, t1 + 1
    // wraps to 0 and this search finds nothing either, so the one check on t2 covers both tabs.
    const size_t t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string want = line.substr(0, t1);
    const std::string call = Unhex(line.substr(t1 + 1, t2 - t1 - 1));
    std::string response = Unhex(line.substr(t2 + 1));

    // The call's parameter, read where the <param> element opens.
    unsigned offset = 0;
    ASSERT_TRUE(OLXmlRpcUtil::findTag("<param>", call, offset)) << call;
    OLXmlRpcVal v;
    EXPECT_TRUE(v.fromXml(call, offset)) << call;
    EXPECT_EQ(Describe(v), want) << call;

    // The stream reader skips the envelope around the response's value.
    const auto streamed = orlinde_test::StreamRead(&OLXmlRpcVal::xmlParseStream, response,
                                                   response.size() / 2);
    EXPECT_TRUE(streamed.ok && streamed.whole) << response;
    EXPECT_EQ(Describe(streamed.root), want) << response;

    // This comes last because parseResponse empties the text it is given, as checked below; the
    // streamed read needs it intact.
    OLXmlRpcVal r;
    EXPECT_TRUE(OLXmlRpcUtil::parseResponse(r, response));
    EXPECT_EQ(Describe(r), want);
    EXPECT_TRUE(response.empty());
  }
}

}  // namespace
