// Block-list query protocol: name budgets and their cuts, the answer record
// layouts, refused request names, and differential runs against the Python
// reference tests/tools/sblp_ref.py in both directions.
#include "network/sbl_protocol.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::PeerScript;
using orlinde_test::RunPythonScript;
using orlinde_test::SplitLines;
using orlinde_test::Unhex;

// Builds an address query for the tests, which pass such requests through Pack to get a DNS-style
// name and through Unpack to get the fields back. The copies have no bounds check, so the
// arguments must fit the fixed fields. Tests that need an oversized length set the length field by
// hand afterwards. Zero-initialising the request leaves zero bytes behind shorter texts, so they
// also read as C strings.
SBLP_REQUEST IpRequest(const std::string& ip, const std::string& sender, const std::string& rcpt) {
  SBLP_REQUEST r{};
  r.type = SBLP_REQUEST_SBL;
  std::memcpy(r.u.sbl.ip, ip.data(), ip.size());
  r.u.sbl.ip_len = static_cast<int32_t>(ip.size());
  std::memcpy(r.u.sbl.sender, sender.data(), sender.size());
  r.u.sbl.sender_len = static_cast<int32_t>(sender.size());
  std::memcpy(r.u.sbl.rcpt, rcpt.data(), rcpt.size());
  r.u.sbl.rcpt_len = static_cast<int32_t>(rcpt.size());
  return r;
}

// As with the address query, the domain must fit its field; longer lengths are set by hand in the
// tests.
SBLP_REQUEST DomainRequest(const std::string& domain) {
  SBLP_REQUEST r{};
  r.type = SBLP_REQUEST_BL8;
  std::memcpy(r.u.bl8.domain, domain.data(), domain.size());
  r.u.bl8.domain_len = static_cast<int32_t>(domain.size());
  return r;
}

SBLP_REQUEST TextDigests(const std::vector<std::pair<uint32_t, std::string>>& digests) {
  SBLP_REQUEST r{};
  r.type = SBLP_REQUEST_MSGBL;
  // The count may exceed the entries (a request the packer must refuse).
  r.u.msgbl.count = static_cast<uint32_t>(digests.size());
  // Entries past the array are not stored, though the count above still includes them.
  for (size_t i = 0; i < digests.size() && i < SBLP_TRANSMIT_DIGEST_COUNT; ++i) {
    r.u.msgbl.entries[i].kind = digests[i].first;
    std::memcpy(r.u.msgbl.entries[i].digest, digests[i].second.data(), digests[i].second.size());
    r.u.msgbl.entries[i].digest_len = static_cast<uint32_t>(digests[i].second.size());
  }
  return r;
}

// Kind 6 carries 60 bytes and the others 16. With the kind byte in front, an entry takes 61 or 17
// bytes of payload, the figures behind the budgets tested below.
uint32_t DigestSize(uint32_t kind) { return kind == 6 ? 60 : 16; }

// The fixed seed makes the bytes repeatable. Like TextDigests, it lets the count exceed the stored
// entries, so a request with too many digests can be built.
SBLP_REQUEST BinaryDigests(const std::vector<uint32_t>& kinds, uint32_t seed = 1) {
  SBLP_REQUEST r{};
  r.type = SBLP_REQUEST_DIGEST;
  r.u.digest.count = static_cast<uint32_t>(kinds.size());
  std::mt19937 rng(seed);
  for (size_t i = 0; i < kinds.size() && i < SBLP_MAX_DIGESTS_PER_QUERY; ++i) {
    r.u.digest.entries[i].kind = kinds[i];
    // The whole data array is filled whatever the kind, so bytes beyond the digest's own size are
    // random too and comparisons must use the kind's size.
    for (auto& b : r.u.digest.entries[i].data) b = static_cast<unsigned char>(rng());
  }
  return r;
}

// Packs `r` into a buffer of `budget` bytes followed by canary bytes that
// must stay untouched.
int Pack(SBLP_REQUEST& r, uint32_t budget, std::string* name) {
  std::vector<char> buf(budget + 8, '\x7f');
  // The length goes in as the buffer size, terminator included, and comes back as the name length
  // without it.
  uint32_t len = budget;
  // The request is passed as non-const because packing can lower the binary digest count to the
  // number that fitted.
  const int rc = sblp_pack_request(buf.data(), &len, &r);
  for (size_t i = budget; i < buf.size(); ++i) EXPECT_EQ(buf[i], '\x7f') << "canary " << i;
  if (rc == SBLP_OK) {
    // Strictly less, because the terminating NUL checked next also has to lie inside the budget.
    EXPECT_LT(len, budget);
    EXPECT_EQ(buf[len], '\0');
    *name = std::string(buf.data(), len);
  }
  return rc;
}

// Sizes are listed from left to right. A name without dots gives one entry, and a leading, doubled
// or trailing dot shows up as a size of 0.
std::vector<size_t> LabelSizes(const std::string& name) {
  std::vector<size_t> sizes;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    sizes.push_back((dot == std::string::npos ? name.size() : dot) - start);
    if (dot == std::string::npos) return sizes;
    start = dot + 1;
  }
}

int Unpack(const std::string& name, SBLP_REQUEST* r) {
  *r = SBLP_REQUEST{};
  return sblp_unpack_request(r, name.data(), static_cast<uint32_t>(name.size()));
}

TEST(SblProtocolRequest, IpRequestSharesTheBudget) {
  // 125 payload bytes in 256: a 9-character address leaves 112 for the two
  // addresses; the 20-character sender keeps its length and the recipient
  // is cut to 92.
  auto r = IpRequest("127.0.0.2", std::string(20, 's'), std::string(200, 'R'));
  std::string name;
  ASSERT_EQ(Pack(r, 256, &name), SBLP_OK);
  EXPECT_EQ(name.size(), 254u);
  // The 125 payload bytes are 250 hex digits, and a dot after every 60 digits adds four more
  // characters: 254 in all.
  EXPECT_EQ(LabelSizes(name), (std::vector<size_t>{60, 60, 60, 60, 10}));
  SBLP_REQUEST back;
  ASSERT_EQ(Unpack(name, &back), SBLP_OK);
  EXPECT_STREQ(back.u.sbl.ip, "127.0.0.2");
  EXPECT_EQ(back.u.sbl.sender_len, 20);
  EXPECT_EQ(back.u.sbl.rcpt_len, 92);
  EXPECT_EQ(std::string(back.u.sbl.rcpt), std::string(92, 'r')) << "lower-cased";
  // One byte more would need 252 digits, four dots and the NUL, 257 characters in a 256-byte
  // buffer.
  EXPECT_EQ(sblp_calc_available(256), 125u);

  // Both addresses longer than half: each gets half of the 112.
  r = IpRequest("127.0.0.2", std::string(100, 'a'), std::string(100, 'b'));
  ASSERT_EQ(Pack(r, 256, &name), SBLP_OK);
  ASSERT_EQ(Unpack(name, &back), SBLP_OK);
  EXPECT_EQ(back.u.sbl.sender_len, 56);
  EXPECT_EQ(back.u.sbl.rcpt_len, 56);

  // Empty sender and recipient: two zero length bytes behind the address.
  r = IpRequest("1.2.3.4", "", "");
  ASSERT_EQ(Pack(r, 256, &name), SBLP_OK);
  // Type 01, address length 07, the address in hex, then the two zero lengths. These 22 characters
  // fit one label, so no dot appears.
  EXPECT_EQ(name, "0107" + Hex(std::string("1.2.3.4")) + "0000");

  // The address alone must leave room for the type and three length bytes:
  // 60 bytes carry 29 payload bytes, so 26 characters do not fit, 25 do.
  r = IpRequest(std::string(26, '1'), "a", "b");
  EXPECT_EQ(Pack(r, 60, &name), SBLP_NOMEM);
  // With 25 characters, the type and the three length bytes use up all 29 payload bytes. The
  // request still packs, with no room left for sender or recipient text.
  r = IpRequest(std::string(25, '1'), "a", "b");
  EXPECT_EQ(Pack(r, 60, &name), SBLP_OK);
}

TEST(SblProtocolRequest, DomainAndTextDigestBudgets) {
  std::string name;
  // Type, length byte and 123 characters make exactly the 125 available bytes. Unlike sender and
  // recipient, a domain that is too long is refused, not cut.
  auto r = DomainRequest(std::string(123, 'D'));
  ASSERT_EQ(Pack(r, 256, &name), SBLP_OK) << "123 characters fit 256";
  SBLP_REQUEST back;
  ASSERT_EQ(Unpack(name, &back), SBLP_OK);
  EXPECT_EQ(std::string(back.u.bl8.domain), std::string(123, 'd'));
  r = DomainRequest(std::string(124, 'd'));
  EXPECT_EQ(Pack(r, 256, &name), SBLP_NOMEM);

  // Each text digest costs a kind byte and 32 characters, so three of them and the type byte take
  // 1 + 3 * 33 = 100 payload bytes.
  r = TextDigests({{1, std::string(32, 'A')}, {6, std::string(32, 'b')}, {0, std::string(32, 'c')}});
  ASSERT_EQ(Pack(r, 256, &name), SBLP_OK);
  ASSERT_EQ(Unpack(name, &back), SBLP_OK);
  ASSERT_EQ(back.u.msgbl.count, 3u);
  EXPECT_EQ(back.u.msgbl.entries[0].kind, 1u);
  EXPECT_EQ(std::string(back.u.msgbl.entries[0].digest), std::string(32, 'a'));
  EXPECT_EQ(back.u.msgbl.entries[1].kind, 6u);
  // 100 payload bytes do not fit a 200-byte name (97 usable).
  EXPECT_EQ(Pack(r, 200, &name), SBLP_NOMEM);

  // In turn: no digest at all, a kind above 6, an empty digest, and four digests where three are
  // the most.
  for (auto bad : {TextDigests({}), TextDigests({{7, "abc"}}), TextDigests({{0, ""}}),
                   TextDigests({{0, "a"}, {0, "b"}, {0, "c"}, {0, "d"}})}) {
    EXPECT_EQ(Pack(bad, 256, &name), SBLP_BAD_PARAM);
  }
  // Lengths beyond a request's own fields are refused, not read past them.
  r = IpRequest("1.2.3.4", "", "");
  r.u.sbl.ip_len = 40;
  EXPECT_EQ(Pack(r, 256, &name), SBLP_BAD_PARAM);
  r = DomainRequest("a");
  r.u.bl8.domain_len = 300;
  EXPECT_EQ(Pack(r, 256, &name), SBLP_BAD_PARAM);
  // The domain length is still 300 here, so this result also shows that the type is examined
  // before the fields of the request.
  r.type = 9;
  EXPECT_EQ(Pack(r, 256, &name), SBLP_FAILED);
  uint32_t len = 10;
  // The request still has its unknown type, yet the null buffer decides the result: pointers are
  // checked first.
  EXPECT_EQ(sblp_pack_request(nullptr, &len, &r), SBLP_BAD_PARAM);
}

TEST(SblProtocolRequest, BinaryDigestBudgets) {
  std::string name;
  SBLP_REQUEST back;
  // Eight kind-0 digests: 136 bytes, 218 characters behind "04", labels of
  // 63, 63, 63 and 31.
  auto r = BinaryDigests(std::vector<uint32_t>(8, 0));
  // A copy is kept because Pack may write to the request it is given; the comparison below must
  // use the bytes as first generated.
  const SBLP_REQUEST sent = r;
  ASSERT_EQ(Pack(r, 255, &name), SBLP_OK);
  EXPECT_EQ(r.u.digest.count, 8u);
  EXPECT_EQ(name.substr(0, 2), "04");
  // The text holds 5 bits per character: 136 bytes are 1088 bits, rounded up to 218 characters.
  // With the two-character prefix that makes 220, or 63 * 3 + 31.
  EXPECT_EQ(LabelSizes(name), (std::vector<size_t>{63, 63, 63, 31}));
  // A full request ends in the encoder's spare zero byte; it is accepted.
  ASSERT_EQ(Unpack(name, &back), SBLP_OK);
  ASSERT_EQ(back.u.digest.count, 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(std::memcmp(back.u.digest.entries[i].data, sent.u.digest.entries[i].data, 16), 0);

  // One kind-6 entry needs 61 bytes, 98 characters of text, so a 60-byte buffer cannot hold even
  // the first digest and packing fails instead of sending none.
  r = BinaryDigests({6});
  EXPECT_EQ(Pack(r, 60, &name), SBLP_NOMEM);
  EXPECT_EQ(r.u.digest.count, 1u) << "a failed packing keeps the count";
  r = BinaryDigests({6, 6, 6});
  ASSERT_EQ(Pack(r, 255, &name), SBLP_OK);
  // Two entries take 122 bytes, or 196 characters; a third would raise that to 293. Callers read
  // the lowered count to learn how many digests were sent.
  EXPECT_EQ(r.u.digest.count, 2u) << "the third kind-6 digest does not fit";
  ASSERT_EQ(Unpack(name, &back), SBLP_OK);
  EXPECT_EQ(back.u.digest.count, 2u);
  EXPECT_EQ(std::memcmp(back.u.digest.entries[1].data, r.u.digest.entries[1].data, 60), 0);

  // 156 payload bytes make 252 characters and three dots: 255 characters
  // and the NUL do not fit a 255-byte buffer, so the fourth digest stays
  // behind (Pack checks the byte after the buffer).
  r = BinaryDigests({0, 0, 6, 6});
  ASSERT_EQ(Pack(r, 255, &name), SBLP_OK);
  EXPECT_EQ(r.u.digest.count, 3u);
  r = BinaryDigests({0, 0, 6, 6});
  // A 256-byte buffer could hold the 255 characters and their NUL, so only the cap keeps the
  // fourth digest out.
  ASSERT_EQ(Pack(r, 256, &name), SBLP_OK);
  EXPECT_EQ(r.u.digest.count, 3u) << "budgets above 255 are capped";

  // No digest, an unknown kind and nine digests are refused outright; the count is not trimmed to
  // a usable part as it is when space runs out.
  for (auto bad : {BinaryDigests({}), BinaryDigests({0, 7}), BinaryDigests(std::vector<uint32_t>(9, 0))}) {
    EXPECT_EQ(Pack(bad, 255, &name), SBLP_BAD_PARAM);
  }
}

TEST(SblProtocolRequest, RefusedNames) {
  const std::string ip_hex = Hex(std::string("1.2.3.4"));
  const std::string valid_ip = "0107" + ip_hex + "0000";
  // Two 17-byte entries give 55 characters behind the prefix, a single label without dots, so the
  // cases below can edit it by plain offsets.
  const std::string digest_name = [] {
    auto r = BinaryDigests({0, 1});
    std::string n;
    EXPECT_EQ(Pack(r, 255, &n), SBLP_OK);
    return n;
  }();
  // Eight digests give four labels, with the first dot at offset 63. The misplaced-dot case swaps
  // that dot with the character before it, so the length stays the same and only the label
  // boundary is wrong.
  const std::string long_digests = [] {
    auto r = BinaryDigests(std::vector<uint32_t>(8, 0));
    std::string n;
    EXPECT_EQ(Pack(r, 255, &n), SBLP_OK);
    return n;
  }();
  struct Case {
    const char* what;
    std::string name;
    int rc;
  } cases[] = {
      {"valid", valid_ip, SBLP_OK},
      {"one character", "0", SBLP_CORRUPTEDREQ},
      {"257 characters", std::string(257, '0'), SBLP_BAD_PARAM},
      {"unknown type", "0900", SBLP_FAILED},
      {"upper-case type digit", "0A00", SBLP_FAILED},
      {"odd digit count", valid_ip + "0", SBLP_CORRUPTEDREQ},
      {"trailing byte", valid_ip + "00", SBLP_CORRUPTEDREQ},
      {"address missing a field", "0107" + ip_hex + "00", SBLP_CORRUPTEDREQ},
      {"address field runs past", "0107" + ip_hex + "0500", SBLP_CORRUPTEDREQ},
      {"negative address length", "0107" + ip_hex + "ff00", SBLP_CORRUPTEDREQ},
      {"address of length 0", "0100" + ip_hex + "0000", SBLP_CORRUPTEDREQ},
      {"address of 33", "0121" + Hex(std::string(33, '1')) + "0000", SBLP_CORRUPTEDREQ},
      {"not an address", "0107" + Hex(std::string("1.2.3.x")) + "0000", SBLP_CORRUPTEDREQ},
      {"part above 255", "0107" + Hex(std::string("1.2.256")) + "0000", SBLP_CORRUPTEDREQ},
      {"domain length too big", "0204616263", SBLP_CORRUPTEDREQ},
      {"domain", "0203616263", SBLP_OK},
      {"text digest of 31", "0300" + Hex(std::string(31, 'a')), SBLP_CORRUPTEDREQ},
      {"binary digests", digest_name, SBLP_OK},
      {"binary digest text with a capital", "04" + digest_name.substr(2, 5) + "Y" +
                                                digest_name.substr(8),
       SBLP_CORRUPTEDREQ},
      {"dot out of place", "04" + long_digests.substr(2, 60) + "." + long_digests.substr(62, 1) +
                               long_digests.substr(64),
       SBLP_CORRUPTEDREQ},
      {"prefix alone", "04", SBLP_CORRUPTEDREQ},
      {"binary digest cut short", digest_name.substr(0, 20), SBLP_FAILED},
  };
  // The codes separate three kinds of failure: SBLP_BAD_PARAM for a name over the length limit,
  // SBLP_FAILED for an unknown type or a binary digest cut short, and SBLP_CORRUPTEDREQ for names
  // whose fields do not add up. The digest cut to 20 characters has 18 behind the prefix, which is
  // 90 bits or 11 whole bytes, fewer than the 17 of one entry.
  for (const auto& c : cases) {
    SBLP_REQUEST r;
    EXPECT_EQ(Unpack(c.name, &r), c.rc) << c.what << ": " << c.name;
  }
  EXPECT_EQ(sblp_unpack_request(nullptr, "0100", 4), SBLP_BAD_PARAM);

  // Three text digests fill 200 characters; a fourth would pass the
  // 256-character limit of a name.
  std::string three;
  // One digest is 2 + 64 digits, so three and the type make 200. The name is built without dots
  // and is still accepted, so reading this form does not depend on the label breaks that packing
  // inserts.
  for (int i = 0; i < 3; ++i) three += "02" + Hex(std::string(32, 'Z'));
  SBLP_REQUEST r;
  ASSERT_EQ(Unpack("03" + three, &r), SBLP_OK);
  EXPECT_EQ(r.u.msgbl.count, 3u);
  // Lower-casing belongs to packing; the same kind of digest sent through Pack in capitals comes
  // back in small letters.
  EXPECT_EQ(std::string(r.u.msgbl.entries[2].digest), std::string(32, 'Z')) << "digests keep case";
}

TEST(SblProtocolRequest, AddressBracketsAndIpForms) {
  auto r = IpRequest("10.0.0.1", "<Alice@Example.org>", "<bob@x>");
  std::string name;
  ASSERT_EQ(Pack(r, 256, &name), SBLP_OK);
  SBLP_REQUEST back;
  ASSERT_EQ(Unpack(name, &back), SBLP_OK);
  EXPECT_STREQ(back.u.sbl.sender, "alice@example.org");
  EXPECT_EQ(back.u.sbl.sender_len, 17);
  EXPECT_STREQ(back.u.sbl.rcpt, "bob@x");

  struct Case {
    const char* text;
    int ip;
  } cases[] = {{"1.2.3.4", 1},       {"255.255.255.255", 1}, {"1.2.3.4abc", 1},
               {"1.2.3.4.5", 1},     {"1.2.3", 0},           {"1..2.3.4", 0},
               {"1.2.3.256", 0},     {"4294967297.1.1.1", 0}, {" 1.2.3.4", 0},
               {"", 0},              {"a.b.c.d", 0}};
  // Text after a complete fourth part is tolerated, but leading blanks and empty parts are not.
  // 4294967297 is 2^32 + 1 and would pass as 1 if the part wrapped in 32 bits.
  for (const auto& c : cases) EXPECT_EQ(sblp_is_ip(c.text), c.ip) << c.text;
}

// The result is a std::string with its own length, so zero octets inside a record do not end it.
// Values are expected to be 0 to 255.
std::string Octets(std::initializer_list<unsigned> v) {
  std::string s;
  for (unsigned o : v) s.push_back(static_cast<char>(o));
  return s;
}

// Decodes a string of 4-octet records and trims the vector to the number the decoder reports. The
// return code is passed on, so tests can check a server code and the records before it together.
int UnpackResponse(const std::string& octets, std::vector<SBLP_RESPONSE>* records) {
  const uint32_t n = static_cast<uint32_t>(octets.size() / 4);
  // One spare element keeps data() pointing at real storage when there are no records at all.
  records->assign(n + 1, SBLP_RESPONSE{});
  // The count goes in as the capacity and comes back as the number of records decoded.
  uint32_t count = n;
  const int rc = sblp_unpack_response(records->data(), &count,
                                      reinterpret_cast<const unsigned char*>(octets.data()), n);
  if (rc != SBLP_BAD_PARAM) records->resize(count);
  return rc;
}

TEST(SblProtocolResponse, RecordLayouts) {
  std::vector<SBLP_RESPONSE> recs;
  // Any 127.x.y.z that is no server code is an ordinary T1 record.
  ASSERT_EQ(UnpackResponse(Octets({127, 1, 2, 3}), &recs), SBLP_OK);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, SBLP_RESPONSE_T1);
  EXPECT_EQ(recs[0].u.t1.value_octet2, 1);
  EXPECT_EQ(recs[0].u.t1.weight_octet3, 2);
  EXPECT_EQ(recs[0].u.t1.weight_octet4, 3);
  EXPECT_EQ(recs[0].u.t1.flag_bit0, 1);

  // BL8: flag_high, lang 0b10110101, content bits 111, flag_bit1.
  ASSERT_EQ(UnpackResponse(Octets({0x80 | 0x20 | 0x16, 0xA0 | 0x1C | 0x02, 44, 150}), &recs),
            SBLP_OK);
  EXPECT_EQ(recs[0].type, SBLP_RESPONSE_BL8);
  EXPECT_EQ(recs[0].u.bl8.flag_high, 1);
  // The language code spans two octets: the low five bits of the first (10110) and the top three
  // of the second (101) join to 10110101, or 0xB5.
  EXPECT_EQ(recs[0].u.bl8.lang, 0xB5);
  // Content type has three bits on the wire, and the value 7 is read as unknown.
  EXPECT_EQ(recs[0].u.bl8.content_type, SBLP_CONTENT_TYPE_UNKNOWN);
  EXPECT_EQ(recs[0].u.bl8.flag_bit1, 1);
  EXPECT_EQ(recs[0].u.bl8.flag_bit0, 0);
  EXPECT_EQ(recs[0].u.bl8.country, 44);
  EXPECT_EQ(recs[0].u.bl8.weight, 150);

  // T0: recipient reputation 30, flag 6, SPF fail, flag 0.
  ASSERT_EQ(UnpackResponse(Octets({30 << 1, 0x40 | (SBLP_SPF_FAIL << 1) | 1, 7, 200}), &recs),
            SBLP_OK);
  EXPECT_EQ(recs[0].type, SBLP_RESPONSE_T0);
  EXPECT_EQ(recs[0].u.t0.rcpt_repute, SBLP_REPUTE_RCPT_SPAM);
  EXPECT_EQ(recs[0].u.t0.flag_bit6, 1);
  EXPECT_EQ(recs[0].u.t0.flag_bit5, 0);
  EXPECT_EQ(recs[0].u.t0.spf, SBLP_SPF_FAIL);
  EXPECT_EQ(recs[0].u.t0.flag_bit0, 1);
  EXPECT_EQ(recs[0].u.t0.weight, SBLP_REPUTE_WEIGHT_SPAM);

  // A server code stops the walk; the records before it stay decoded.
  struct Case {
    unsigned third;
    int rc;
  } codes[] = {{0, SBLP_NODATA}, {1, SBLP_IGNORED}, {2, SBLP_CORRUPTEDREQ}};
  for (const auto& c : codes) {
    // A record, a server code, then a record that must not be decoded: a size of 1 proves that the
    // walk ended at the code.
    const std::string octets = Octets({0xC0, 0, 1, 2}) + Octets({127, 0, c.third, 255}) +
                               Octets({0, 0, 0, 0});
    EXPECT_EQ(UnpackResponse(octets, &recs), c.rc) << c.third;
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, SBLP_RESPONSE_MSGBL);
  }
  EXPECT_EQ(UnpackResponse("", &recs), SBLP_NODATA);
  uint32_t count = 1;
  SBLP_RESPONSE one;
  // Eight octets are two records, one more than the capacity passed in.
  const unsigned char two[8] = {0};
  EXPECT_EQ(sblp_unpack_response(&one, &count, two, 2), SBLP_BAD_PARAM) << "capacity below n";
  EXPECT_EQ(sblp_unpack_response(&one, &count, nullptr, 1), SBLP_BAD_PARAM);
}

TEST(SblProtocolResponse, PackingAndItsErrors) {
  SBLP_RESPONSE recs[4]{};
  recs[0].type = SBLP_RESPONSE_MSGBL;
  recs[0].u.msgbl.lang = 0x1FF;  // cut to 8 bits
  recs[0].u.msgbl.content_type = SBLP_CONTENT_TYPE_UNKNOWN;
  recs[0].u.msgbl.flag_bit0 = 5;  // any non-zero flag is written as 1
  recs[0].u.msgbl.country = 3;
  recs[0].u.msgbl.weight = 99;
  recs[1].type = SBLP_RESPONSE_IGNORE;
  unsigned char octets[16];
  uint32_t count = 4;
  ASSERT_EQ(sblp_pack_response(octets, &count, recs, 2), SBLP_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Hex(octets, 8), Hex(Octets({0xDF, 0xEF, 3, 99, 127, 0, 1, 255})));

  count = 1;
  EXPECT_EQ(sblp_pack_response(octets, &count, recs, 2), SBLP_BAD_PARAM);
  // The count is both input and output, so the capacity is set again before the next calls.
  count = 4;
  EXPECT_EQ(sblp_pack_response(octets, &count, recs, 0), SBLP_NODATA);
  recs[2].type = SBLP_RESPONSE_UNKNOWN;
  EXPECT_EQ(sblp_pack_response(octets, &count, recs, 3), SBLP_BAD_PARAM);
  // An unknown record marked as such is a parameter error, while a type number outside the defined
  // set gives SBLP_FAILED.
  recs[2].type = 17;
  EXPECT_EQ(sblp_pack_response(octets, &count, recs, 3), SBLP_FAILED);

  EXPECT_EQ(sblp_dnsbl7_build_flags(1, 100, 0, 0, 0), 0x24);
  EXPECT_EQ(sblp_dnsbl7_build_flags(0, 2, 1, 1, 1), 0x8B);
  // With the other arguments zero, the second one alone sets bits 2 and 3: 3 gives 0x0C, while 4
  // gives no bits at all.
  EXPECT_EQ(sblp_dnsbl7_build_flags(0, 3, 0, 0, 0), 0x0C);
  EXPECT_EQ(sblp_dnsbl7_build_flags(0, 4, 0, 0, 0), 0x00);
  EXPECT_EQ(sblp_version(), 0x01020000u);
  EXPECT_EQ(sblp_rev(), 16954u);
}

// ---------------------------------------------------------------------------
// Differential runs against the Python reference.

std::string HexOrDash(const std::string& s) { return s.empty() ? "-" : Hex(s); }

// Writes a request in the reference's command syntax: type number, then fields in hex, with "-"
// for an empty one so that the fields stay separable by blanks. The default branch treats whatever
// is left as binary digests, so it expects one of the four known types.
std::string RequestText(const SBLP_REQUEST& r) {
  switch (r.type) {
    case SBLP_REQUEST_SBL:
      return "1 " + HexOrDash(std::string(r.u.sbl.ip, r.u.sbl.ip_len)) + " " +
             HexOrDash(std::string(r.u.sbl.sender, r.u.sbl.sender_len)) + " " +
             HexOrDash(std::string(r.u.sbl.rcpt, r.u.sbl.rcpt_len));
    case SBLP_REQUEST_BL8:
      return "2 " + HexOrDash(std::string(r.u.bl8.domain, r.u.bl8.domain_len));
    case SBLP_REQUEST_MSGBL: {
      std::string s = "3 ";
      for (uint32_t i = 0; i < r.u.msgbl.count; ++i) {
        if (i > 0) s += ",";
        s += std::to_string(r.u.msgbl.entries[i].kind) + ":" +
             Hex(std::string(r.u.msgbl.entries[i].digest, r.u.msgbl.entries[i].digest_len));
      }
      return s;
    }
    default: {
      std::string s = "4 ";
      for (uint32_t i = 0; i < r.u.digest.count; ++i) {
        if (i > 0) s += ",";
        s += std::to_string(r.u.digest.entries[i].kind) + ":" +
             Hex(r.u.digest.entries[i].data, DigestSize(r.u.digest.entries[i].kind));
      }
      return s;
    }
  }
}

// Changes ASCII letters only and does not depend on the locale.
std::string Lower(std::string s) {
  for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// The alphabet must not be empty, since its length is the divisor. A length of 0 gives an empty
// string.
std::string RandomText(std::mt19937& rng, size_t n, const char* alphabet) {
  const size_t k = std::strlen(alphabet);
  std::string s(n, ' ');
  for (auto& c : s) c = alphabet[rng() % k];
  return s;
}

// Requests that fit their names whole, so both sides carry the same fields.
std::vector<SBLP_REQUEST> SampleRequests() {
  // A fixed seed, so that a failing sample can be produced again.
  std::mt19937 rng(2024);
  std::vector<SBLP_REQUEST> out;
  const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_@+";
  for (int i = 0; i < 40; ++i) {
    const std::string ip = std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                           std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
    // Sizes stay below the cut: at most 15 characters of address, 39 each of sender and recipient,
    // and 4 bytes of type and lengths make 97 of the 125 available.
    out.push_back(IpRequest(ip, RandomText(rng, rng() % 40, letters),
                            RandomText(rng, rng() % 40, letters)));
    out.push_back(DomainRequest(RandomText(rng, 1 + rng() % 100, letters)));
    std::vector<std::pair<uint32_t, std::string>> text;
    for (uint32_t k = 0, n = 1 + rng() % 3; k < n; ++k)
      text.emplace_back(rng() % 7, RandomText(rng, 32, "0123456789abcdef"));
    out.push_back(TextDigests(text));
    std::vector<uint32_t> kinds;
    // Kinds 0 to 5 take 17 bytes per entry, so seven fit easily. Kind 6 is left to the next line,
    // where two entries are the most a name can hold.
    for (uint32_t k = 0, n = 1 + rng() % 7; k < n; ++k) kinds.push_back(rng() % 6);
    if (i % 4 == 0) kinds = {6, 6};
    // Eight entries of one kind cover the largest count a request may have.
    if (i % 4 == 1) kinds.assign(8, static_cast<uint32_t>(i % 6));
    out.push_back(BinaryDigests(kinds, static_cast<uint32_t>(i)));
  }
  return out;
}

TEST(SblProtocolPeer, RequestsBothWays) {
  auto requests = SampleRequests();
  std::vector<std::string> names;
  std::string commands;
  for (auto& r : requests) {
    std::string name;
    ASSERT_EQ(Pack(r, 255, &name), SBLP_OK) << RequestText(r);
    names.push_back(name);
    commands += "unpack " + name + "\n";
    commands += "pack " + RequestText(r) + "\n";
  }
  const auto peer = RunPythonScript(PeerScript("sblp_ref.py"), {}, commands);
  // A non-zero exit status skips the comparison; the packing checks above have already run by
  // then.
  if (peer.status != 0) GTEST_SKIP() << "python3 protocol reference not available";
  const auto lines = SplitLines(peer.out);
  ASSERT_EQ(lines.size(), 2 * requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    // The reference reads our name into the fields we packed (lower-cased).
    std::string want = RequestText(requests[i]);
    // Digest requests need no lower-casing here: the sample text digests are drawn from small hex
    // digits, and binary digests are compared as bytes.
    if (requests[i].type != SBLP_REQUEST_MSGBL && requests[i].type != SBLP_REQUEST_DIGEST) {
      const SBLP_REQUEST& r = requests[i];
      want = r.type == SBLP_REQUEST_SBL
                 ? "1 " + HexOrDash(Lower(std::string(r.u.sbl.ip, r.u.sbl.ip_len))) + " " +
                       HexOrDash(Lower(std::string(r.u.sbl.sender, r.u.sbl.sender_len))) + " " +
                       HexOrDash(Lower(std::string(r.u.sbl.rcpt, r.u.sbl.rcpt_len)))
                 : "2 " + HexOrDash(Lower(std::string(r.u.bl8.domain, r.u.bl8.domain_len)));
    }
    EXPECT_EQ(lines[2 * i], want) << names[i];
    // The reference's own name is the same name, and reads back here.
    EXPECT_EQ(lines[2 * i + 1], names[i]);
    SBLP_REQUEST back;
    ASSERT_EQ(Unpack(lines[2 * i + 1], &back), SBLP_OK) << lines[2 * i + 1];
    // The fields read back match the lower-cased request, which closes the loop from our fields
    // through the reference's name.
    EXPECT_EQ(RequestText(back), want);
  }
}

// Prints the type and nine integers, starting at the first field of the union. It relies on the
// record layouts being runs of consecutive 32-bit integers, so moving or adding a field there
// shifts the positions the reference expects.
std::string RecordText(const SBLP_RESPONSE& r) {
  std::string s = std::to_string(r.type);
  const int32_t* m = &r.u.t0.rcpt_repute;
  for (int i = 0; i < 9; ++i) s += "," + std::to_string(m[i]);
  return s;
}

// Members each type carries, by position (1 to 9), with their bit widths.
SBLP_RESPONSE RandomRecord(std::mt19937& rng) {
  // A width of 0 marks a position the type does not use. Rows are indexed by the record type, so
  // their order must follow the type numbers.
  static const int kWidths[4][9] = {
      {5, 0, 1, 1, 1, 3, 1, 8, 8},  // T0
      {8, 0, 8, 8, 1, 0, 0, 0, 0},  // T1
      {1, 1, 8, 3, 1, 8, 8, 0, 0},  // BL8
      {8, 3, 1, 8, 8, 0, 0, 0, 0},  // MSGBL
  };
  SBLP_RESPONSE r{};
  r.type = static_cast<int32_t>(rng() % 4);
  int32_t* m = &r.u.t0.rcpt_repute;
  for (int i = 0; i < 9; ++i) {
    const int w = kWidths[r.type][i];
    // The mask keeps values within the field: a width of 5 allows 0 to 31. Unused positions stay
    // 0, as a decoded record has them.
    m[i] = w == 0 ? 0 : static_cast<int32_t>(rng() & ((1u << w) - 1));
  }
  // Content types are 0..6 or unknown (255).
  int32_t* content = r.type == SBLP_RESPONSE_BL8     ? &r.u.bl8.content_type
                     : r.type == SBLP_RESPONSE_MSGBL ? &r.u.msgbl.content_type
                                                     : nullptr;
  // Three random bits can give 7, which decodes as unknown (255). Storing 255 from the start lets
  // the record compare equal after a round trip.
  if (content != nullptr && *content == 7) *content = SBLP_CONTENT_TYPE_UNKNOWN;
  return r;
}

TEST(SblProtocolPeer, ResponsesBothWays) {
  std::mt19937 rng(77);
  std::vector<std::vector<SBLP_RESPONSE>> batches;
  std::vector<std::string> ours;
  std::string commands;
  for (int b = 0; b < 60; ++b) {
    std::vector<SBLP_RESPONSE> recs(1 + rng() % 4);
    for (auto& r : recs) r = RandomRecord(rng);
    std::vector<unsigned char> octets(4 * recs.size());
    // Here the capacity equals the number of records, the tightest value that packing accepts.
    uint32_t count = static_cast<uint32_t>(recs.size());
    ASSERT_EQ(sblp_pack_response(octets.data(), &count, recs.data(), count), SBLP_OK);
    ours.push_back(Hex(octets.data(), octets.size()));
    std::string texts;
    for (const auto& r : recs) texts += (texts.empty() ? "" : ";") + RecordText(r);
    commands += "unpackresp " + ours.back() + "\n";
    commands += "packresp " + texts + "\n";
    batches.push_back(recs);
  }
  // Random octets, server codes among them, decoded by both.
  std::vector<std::string> raw;
  for (int b = 0; b < 60; ++b) {
    std::string s;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
      s += rng() % 8 == 0 ? Octets({127, 0, static_cast<unsigned>(rng() % 3), 255})
                          : Octets({static_cast<unsigned>(rng() & 0xff), static_cast<unsigned>(rng() & 0xff),
                                    static_cast<unsigned>(rng() & 0xff), static_cast<unsigned>(rng() & 0xff)});
    }
    raw.push_back(s);
    commands += "unpackresp " + Hex(s) + "\n";
  }
  const auto peer = RunPythonScript(PeerScript("sblp_ref.py"), {}, commands);
  if (peer.status != 0) GTEST_SKIP() << "python3 protocol reference not available";
  const auto lines = SplitLines(peer.out);
  // Two replies for each packed batch come first, then one for each raw string; the indexes below
  // depend on this total.
  ASSERT_EQ(lines.size(), 2 * batches.size() + raw.size());
  for (size_t b = 0; b < batches.size(); ++b) {
    std::string want = "ok ";
    for (size_t i = 0; i < batches[b].size(); ++i)
      want += (i ? ";" : "") + RecordText(batches[b][i]);
    EXPECT_EQ(lines[2 * b], want) << "reference reading " << ours[b];
    EXPECT_EQ(lines[2 * b + 1], ours[b]) << "reference packing";
  }
  // Indexed by the return code, so the order must match the numeric values of the four results a
  // decoded answer can give here.
  const char* names[] = {"ok", "nodata", "ignore", "corrupted"};
  for (size_t k = 0; k < raw.size(); ++k) {
    std::vector<SBLP_RESPONSE> recs;
    const int rc = UnpackResponse(raw[k], &recs);
    std::string got = std::string(names[rc]) + " ";
    std::string list;
    // Records decoded before a server code are compared as well, so both sides must stop at the
    // same place and keep the same prefix.
    for (size_t i = 0; i < recs.size(); ++i) list += (i ? ";" : "") + RecordText(recs[i]);
    got += list.empty() ? "-" : list;
    EXPECT_EQ(got, lines[2 * batches.size() + k]) << Hex(raw[k]);
  }
}

}  // namespace
