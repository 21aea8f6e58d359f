// OLXmlRpcVal's stream reader: documents cut at every byte give what the
// whole-document reader gives, the offset waits at an unfinished item, the
// shapes of the score-offset files and the others (scalar elements, nested
// arrays, empty strings) land where they belong, and malformed text fails.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "data/olxmlrpcval.h"
#include "value_text.h"

namespace {

using Orlinde::OLXmlRpcVal;
using orlinde_test::Array;
using orlinde_test::Bytes;
using orlinde_test::Date;
using orlinde_test::Describe;
using orlinde_test::StreamRead;
using orlinde_test::Struct;

using Tags = std::vector<OLXmlRpcVal::TokenTag>;

orlinde_test::StreamResult Stream(const std::string& text, size_t cut) {
  return StreamRead(&OLXmlRpcVal::xmlParseStream, text, cut);
}

// A root array of small structs, as the score-offset files hold them.
OLXmlRpcVal OffsetFileValue() {
  OLXmlRpcVal root = Array({});
  for (int i = 0; i < 3; ++i) {
    root[i] = Struct({{"digest", "d41d8cd98f00b20" + std::to_string(i)},
                      {"offset", -i},
                      {"time", 1700000000 + i},
                      {"addr", Struct({{"score", 0.5 * i}, {"name", "a&b <c>"}})}});
  }
  return root;
}

// Every document is read whole and by the stream reader, cut at every byte
// into two pieces and fed one byte at a time; all give the same value.
TEST(OLXmlRpcValStream, CutAtEveryByteMatchesWholeReader) {
  const std::vector<std::string> docs = {
      OffsetFileValue().toXml(),
      "BEGIN\r\n" + OffsetFileValue().toXml() + "\r\nEND\r\n",
      Array({1, "", "two", Array({Array({}), Array({3.5})}), Struct({}), Bytes("xyz"),
             Date(2009, 3, 5, 1, 2, 3), OLXmlRpcVal(false)})
          .toXml(),
      Struct({{"list", Array({Struct({{"k", Array({1, 2})}})})}, {"s", ""}, {"e", Struct({})}})
          .toXml(),
      "<value>  spaced text  </value>",
      "<value> \n </value>",
      "<value><string/></value>",
      "<value>\n<array>\n<data>\n<value><int>1</int></value>\n<value>bare</value>\n"
      "<value><base64>\naGVs\nbG8=\n</base64></value>\n</data>\n</array>\n</value>",
      "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><struct>\n"
      "<member>\n<name>a</name>\n<value><i4>1</i4></value>\n</member>\n</struct></value>\n"
      "</param>\n</params>\n</methodResponse>\n",
  };
  for (const std::string& doc : docs) {
    unsigned offset = 0;
    // The whole-document reader starts at the root's <value>.
    const size_t at = doc.find("<value>");
    ASSERT_NE(at, std::string::npos);
    offset = static_cast<unsigned>(at);
    OLXmlRpcVal whole;
    ASSERT_TRUE(whole.fromXml(doc, offset)) << doc;
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
      const auto r = Stream(doc, cut);
      ASSERT_TRUE(r.ok) << "cut " << cut << " of " << doc;
      ASSERT_TRUE(r.whole) << "cut " << cut << " of " << doc;
      ASSERT_EQ(Describe(r.root), Describe(whole)) << "cut " << cut << " of " << doc;
    }
    const auto bytewise = orlinde_test::StreamBytewise(&OLXmlRpcVal::xmlParseStream, doc);
    EXPECT_TRUE(bytewise.ok && bytewise.whole) << doc;
    EXPECT_EQ(Describe(bytewise.root), Describe(whole)) << "fed byte by byte: " << doc;
  }
}

// Cut inside an element, the reader returns true with the offset at the
// start of the unfinished scalar or tag and the root holding what is done.
TEST(OLXmlRpcValStream, WaitsAtTheUnfinishedItem) {
  const std::string doc =
      "<value><array><data><value><struct><member><name>n</name><value><i4>12</i4></value>"
      "</member></struct></value></data></array></value>";
  const size_t scalar = doc.find("<value><i4>");
  const size_t cuts[] = {scalar + 1, scalar + 10, doc.find("12") + 1, doc.find("</i4>") + 2};
  for (size_t cut : cuts) {
    OLXmlRpcVal root;
    Tags tags;
    std::vector<OLXmlRpcVal*> stack{&root};
    std::string text = doc.substr(0, cut);
    unsigned offset = 0;
    ASSERT_TRUE(OLXmlRpcVal::xmlParseStream(text, offset, tags, stack)) << cut;
    EXPECT_EQ(offset, scalar) << "cut at " << cut;
    EXPECT_EQ(Describe(root), "[{6e=-}]") << "the member waits for its value";
    text = doc;
    ASSERT_TRUE(OLXmlRpcVal::xmlParseStream(text, offset, tags, stack));
    EXPECT_TRUE(stack.empty());
    EXPECT_EQ(Describe(root), "[{6e=i:12}]");
  }
}

TEST(OLXmlRpcValStream, StopsAfterTheRoot) {
  const std::string doc = "<value><i4>1</i4></value><value><i4>2</i4></value>";
  OLXmlRpcVal root;
  Tags tags;
  std::vector<OLXmlRpcVal*> stack{&root};
  unsigned offset = 0;
  ASSERT_TRUE(OLXmlRpcVal::xmlParseStream(doc, offset, tags, stack));
  EXPECT_EQ(Describe(root), "i:1");
  EXPECT_EQ(offset, doc.find("<value><i4>2"));
}

TEST(OLXmlRpcValStream, MalformedTextFails) {
  const std::pair<const char*, std::string> cases[] = {
      {"</member> for </struct>",
       "<value><struct><member><name>a</name><value>x</value></member></member></value>"},
      {"value under struct", "<value><struct><value>x</value></struct></value>"},
      {"member without name", "<value><struct><member><value>x</value></member></struct></value>"},
      {"empty name", "<value><struct><member><name></name><value>x</value></member></struct></value>"},
      {"member without value", "<value><struct><member><name>a</name></member></struct></value>"},
      {"two values in a member",
       "<value><struct><member><name>a</name><value>x</value><value>y</value></member>"
       "</struct></value>"},
      {"array without data", "<value><array><value>x</value></array></value>"},
      {"two data", "<value><array><data></data><data></data></array></value>"},
      {"two structs in a value",
       "<value><array><data><value><struct></struct><struct></struct></value></data></array></value>"},
      {"bad int", "<value><i4>x</i4></value>"},
      {"boolean 2", "<value><boolean>2</boolean></value>"},
      {"mismatched type tags", "<value><i4>1</double></value>"},
      {"tag inside a scalar", "<value><i4><b>1</b></i4></value>"},
      {"text after a scalar", "<value><i4>1</i4>x</value>"},
      {"closing tag before the root", "</x><value>1</value>"},
      {"self-closing int", "<value><i4/></value>"},
      {"name that only begins with value", "<value><i4>1</i4></values>"},
  };
  for (const auto& c : cases) {
    const auto r = Stream(c.second, c.second.size());
    EXPECT_FALSE(r.ok) << c.first << ": got " << Describe(r.root);
  }
}

// The first of two members of one name stays, as in the whole reader, also
// when the repeated member is a container.
TEST(OLXmlRpcValStream, RepeatedMemberKeepsTheFirst) {
  const std::string doc =
      "<value><struct><member><name>k</name><value><i4>1</i4></value></member>"
      "<member><name>k</name><value><array><data><value><struct><member><name>z</name>"
      "<value>q</value></member></struct></value></data></array></value></member>"
      "<member><name>j</name><value>2</value></member></struct></value>";
  const auto r = Stream(doc, doc.size());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Describe(r.root), "{6a=s:32,6b=i:1}");
  unsigned offset = 0;
  OLXmlRpcVal whole(doc, offset);
  EXPECT_EQ(Describe(whole), Describe(r.root));
}

TEST(OLXmlRpcValStream, NestingLimit) {
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<value><struct><member><name>m</name>";
      close += "</member></struct></value>";
    }
    return open + "<value><i4>1</i4></value>" + close;
  };
  const std::string atLimit = nested(OLXmlRpcVal::kMaxNesting);
  const auto ok = Stream(atLimit, atLimit.size());
  EXPECT_TRUE(ok.ok && ok.whole);
  const std::string over = nested(OLXmlRpcVal::kMaxNesting + 1);
  EXPECT_FALSE(Stream(over, over.size()).ok);
  unsigned offset = 0;
  OLXmlRpcVal v;
  EXPECT_FALSE(v.fromXml(over, offset)) << "both readers share the limit";
}

}  // namespace
