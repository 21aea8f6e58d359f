// OLXmlRpcUtil: escaping both ways, the tag scanners' offsets on hits and
// misses, and the method call and response envelope, with Python's
// xmlrpc.client reading the calls and writing responses and faults.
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
using orlinde_test::Describe;
using orlinde_test::Hex;
using orlinde_test::Struct;
using orlinde_test::Unhex;

TEST(OLXmlRpcUtilEscape, EncodeAndDecode) {
  const std::string all = "<>&'\"";
  EXPECT_EQ(OLXmlRpcUtil::xmlEncode(all), "&lt;&gt;&amp;&apos;&quot;");
  EXPECT_EQ(OLXmlRpcUtil::xmlDecode(OLXmlRpcUtil::xmlEncode(all)), all);
  // NUL, control and high bytes pass unchanged: four bytes stay as they are and "<" grows to four,
  // 8 in all.
  const std::string bytes("a\0\x01\xff<", 5);
  EXPECT_EQ(Hex(OLXmlRpcUtil::xmlEncode(bytes)), Hex(std::string("a\0\x01\xff&lt;", 8)));

  // Decoding is a single pass over the five named entities, each with its semicolon; anything else
  // that starts with "&" is copied as it stands.
  const std::pair<const char*, const char*> decodes[] = {
      {"plain", "plain"},
      {"&amp;lt;", "&lt;"},  // one step only
      {"x&", "x&"},          // "&" as the last byte
      {"&nbsp;&", "&nbsp;&"},
      {"&lt&gt;", "&lt>"},
      {"&apos&quot;&amp", "&apos\"&amp"},
      {"&#65;", "&#65;"},  // numeric references stay
  };
  for (const auto& d : decodes) EXPECT_EQ(OLXmlRpcUtil::xmlDecode(d.first), d.second) << d.first;
}

TEST(OLXmlRpcUtilScan, TagScanners) {
  // A hit moves the offset past what was read and a miss leaves it alone, so a caller can try
  // another tag from the same place. Four blanks and the 8 bytes of <params> give 12.
  const std::string text = " \r\n\t<params><param>x</param>";
  unsigned offset = 0;
  EXPECT_FALSE(OLXmlRpcUtil::nextTagIs("<param>", text, offset)) << "<params> is not <param>";
  EXPECT_EQ(offset, 0u);
  EXPECT_TRUE(OLXmlRpcUtil::nextTagIs("<params>", text, offset));
  EXPECT_EQ(offset, 12u);
  EXPECT_EQ(OLXmlRpcUtil::parseTag("<param>", text, offset), "x");
  EXPECT_EQ(offset, text.size());
  EXPECT_FALSE(OLXmlRpcUtil::nextTagIs("<a>", text, offset)) << "at the end";

  offset = 0;
  EXPECT_FALSE(OLXmlRpcUtil::nextTagIs("<a>", std::string(" \0<a>", 5), offset)) << "NUL";
  // findTag searches ahead over other text, while nextTagIs accepts only blanks before the tag.
  EXPECT_FALSE(OLXmlRpcUtil::findTag("<none>", text, offset));
  EXPECT_EQ(offset, 0u);
  EXPECT_TRUE(OLXmlRpcUtil::findTag("</param>", text, offset));
  EXPECT_EQ(offset, text.size());

  offset = 0;
  EXPECT_EQ(OLXmlRpcUtil::parseTag("<param>", "<param>open", offset), "") << "no closing tag";
  EXPECT_EQ(offset, 0u);

  const std::string words = "  word <tag>";
  EXPECT_EQ(OLXmlRpcUtil::getNextTag(words, offset), "");
  EXPECT_EQ(offset, 0u);
  // At offset 0 a word stands before the tag, so nothing is read; offset 6 is the blank right
  // before "<", and the tag is reached from there.
  offset = 6;
  EXPECT_EQ(OLXmlRpcUtil::getNextTag(words, offset), "<tag>");
  EXPECT_EQ(offset, words.size());
  offset = 0;
  // Without a ">" the rest of the text comes back, so a returned string is not proof of a finished
  // tag.
  EXPECT_EQ(OLXmlRpcUtil::getNextTag(" <unclosed", offset), "<unclosed");
  EXPECT_EQ(offset, 10u);
}

TEST(OLXmlRpcUtilEnvelope, GenerateRequest) {
  const std::string head = "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>m</methodName>\r\n";
  const std::string tail = "</methodCall>\r\n";
  struct Case {
    OLXmlRpcVal params;
    std::string body;
  };
  // The kind of value decides the parameters: an unset value writes no params element, an array
  // writes one param per element, and a scalar or struct writes a single param. To send an array
  // as one argument, wrap it in another array.
  const Case cases[] = {
      {OLXmlRpcVal(), ""},
      {Array({}), "<params></params>"},
      {OLXmlRpcVal(5), "<params><param><value><i4>5</i4></value></param></params>"},
      {Array({1, "a"}),
       "<params><param><value><i4>1</i4></value></param>"
       "<param><value><string>a</string></value></param></params>"},
      {Struct({{"k", true}}),
       "<params><param>\n<value><struct>\n<member><name>k</name>"
       "<value><boolean>1</boolean></value></member></struct></value></param></params>"},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that the output is replaced, not appended to.
    std::string out = "stale";
    EXPECT_TRUE(OLXmlRpcUtil::generateRequest("m", c.params, out));
    EXPECT_EQ(out, head + c.body + tail) << Describe(c.params);
  }
}

TEST(OLXmlRpcUtilEnvelope, ParseResponse) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // True when parseResponse must leave the text as it was, false when it must empty it.
    bool keepsText;
    const char* want;
  };
  // The text is kept for a fault or when there is no methodResponse. Otherwise it is emptied, even
  // if no value can then be read. Of two params only the first is returned.
  const Case cases[] = {
      {"result", "<?xml?><methodResponse><params><param><value><i4>3</i4></value></param>"
                 "<param><value>second</value></param></params></methodResponse>",
       true, false, "i:3"},
      {"fault", "<methodResponse><fault><value><struct></struct></value></fault></methodResponse>",
       false, true, "-"},
      {"no response", "<methodCall></methodCall>", false, true, "-"},
      {"unreadable value", "<methodResponse><params><param><value><i4>x</i4></value>", false,
       false, "-"},
      {"no params", "<methodResponse><other/></methodResponse>", false, false, "-"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // Starts with a value of its own, so a successful read has to replace it.
    OLXmlRpcVal result(9);
    EXPECT_EQ(OLXmlRpcUtil::parseResponse(result, text), c.ok) << c.name;
    EXPECT_EQ(text, c.keepsText ? c.text : "") << c.name;
    if (c.ok) {
      EXPECT_EQ(Describe(result), c.want) << c.name;
    }
  }
}

// Tries the import itself, since an interpreter can be present without this module.
bool PythonHasXmlRpc() {
  return orlinde_test::RunCommand(orlinde_test::ShellQuote(ORLINDE_PYTHON) +
                                  " -c 'import xmlrpc.client'")
             .status == 0;
}

// Python reads a call with several parameters as that many parameters, and
// a fault it writes is kept whole here.
TEST(OLXmlRpcUtilPeer, CallsAndFaultsWithPython) {
  if (!PythonHasXmlRpc()) GTEST_SKIP() << "python3 with xmlrpc.client is not available";
  std::string call;
  ASSERT_TRUE(OLXmlRpcUtil::generateRequest("orlinde.ping", Array({1, "two", Array({})}), call));
  const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("xmlrpc_peer.py"),
                                                  {"load"}, Hex(call) + "\n");
  ASSERT_EQ(peer.status, 0);
  // The array's three elements arrive as three parameters, the last an empty array; 74776f is
  // "two" in hex. Only the part before the tab is compared.
  EXPECT_EQ(peer.out.substr(0, peer.out.find('\t')), "call:orlinde.ping [i:1,s:74776f,[]]");

  const auto fault = orlinde_test::RunPython(
      "import sys, xmlrpc.client as c\n"
      "sys.stdout.write(c.dumps(c.Fault(4, 'Too <many> & more'), methodresponse=True))\n");
  ASSERT_EQ(fault.status, 0);
  std::string text = fault.out;
  OLXmlRpcVal result;
  EXPECT_FALSE(OLXmlRpcUtil::parseResponse(result, text));
  EXPECT_EQ(text, fault.out) << "a fault is kept for the caller to log";
  unsigned offset = 0;
  // Leaves the offset right after <fault>, so fromXml reads the fault's value from there.
  ASSERT_TRUE(OLXmlRpcUtil::findTag("<fault>", text, offset));
  OLXmlRpcVal detail;
  ASSERT_TRUE(detail.fromXml(text, offset));
  EXPECT_EQ(static_cast<int&>(detail["faultCode"]), 4);
  // The entities that Python wrote for "<", ">" and "&" must come back decoded.
  EXPECT_EQ(static_cast<std::string&>(detail["faultString"]), "Too <many> & more");
}

}  // namespace
