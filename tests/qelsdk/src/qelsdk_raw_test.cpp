// RAW statistics payloads: member choice by token, literal bytes of each
// member, and every truncation refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk_errors.h"
#include "qelsdk_raw_internal.h"

namespace {

// Checks how a statistics payload is laid out: a fixed 128-byte name followed by the little-endian
// 32-bit values of the member its kind selects. The kind comes from the token's prefix and fixes
// the payload size, and encode and decode are both given that kind. Encode returns the bytes
// written, or 0 when it refuses; decode returns a status and refuses a payload even one byte
// short. Expected bytes are spelled out as literals, so a matching mistake in both directions
// cannot cancel out.
TEST(QelsdkRaw, KindByTokenPrefix) {
  // Matching is by case-sensitive prefix: "API_calls" still counts as API, while "AP" is too short
  // and "api" has the wrong case. Null and empty tokens fall to OTHER.
  const struct {
    const char *token;
    QELSDK_RAW_KIND want;
  } cases[] = {{"API", QELSDK_RAW_API},          {"API_calls", QELSDK_RAW_API},
               {"ASSERT", QELSDK_RAW_ASSERT},    {"SERVER1", QELSDK_RAW_SERVER},
               {"FEEDBACK", QELSDK_RAW_FEEDBACK}, {"AP", QELSDK_RAW_OTHER},
               {"api", QELSDK_RAW_OTHER},        {"", QELSDK_RAW_OTHER},
               {nullptr, QELSDK_RAW_OTHER}};
  for (const auto &c : cases)
    EXPECT_EQ(qelsdk_raw_kind(c.token), c.want) << (c.token ? c.token : "(null)");
  // Each size is the 128-byte name plus the member: 80 bytes of counters give 208, two counters
  // give 136, three 4-byte values give 140. FEEDBACK is a recognised kind but has no member, hence
  // 0.
  EXPECT_EQ(qelsdk_raw_size(QELSDK_RAW_API), 208u);
  EXPECT_EQ(qelsdk_raw_size(QELSDK_RAW_ASSERT), 136u);
  EXPECT_EQ(qelsdk_raw_size(QELSDK_RAW_SERVER), 140u);
  EXPECT_EQ(qelsdk_raw_size(QELSDK_RAW_FEEDBACK), 0u);
}

TEST(QelsdkRaw, ServerMemberLiteralBytesAndTruncations) {
  raw_data in{};
  std::strcpy(in.token, "SERVER-a");
  in.data.server.total = 0x01020304;
  in.data.server.avg_latency = 1.5f;  // 0x3fc00000
  in.data.server.timeout = 7;
  unsigned char out[QELSDK_RAW_SERVER_BYTES + 4];
  // The filler is a nonzero pattern, so a write past byte 139 shows up in the check of out[140].
  std::memset(out, 0xee, sizeof out);
  ASSERT_EQ(qelsdk_raw_encode(&in, QELSDK_RAW_SERVER, out, sizeof out), 140u);
  // Nine bytes are compared so that the terminator after the eight-character name is covered too.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 9), std::string("SERVER-a\0", 9));
  // Values start at offset 128, least significant byte first: 0x01020304 becomes 04030201 and the
  // float's bits 0x3fc00000 become 0000c03f.
  EXPECT_EQ(orlinde_test::Hex(out + 128, 12), "04030201" "0000c03f" "07000000");
  EXPECT_EQ(out[140], 0xee) << "nothing written past the payload";
  // One byte too little room is refused outright. The decode below reads the same buffer, so this
  // call must leave the earlier payload intact.
  EXPECT_EQ(qelsdk_raw_encode(&in, QELSDK_RAW_SERVER, out, 139), 0u);

  raw_data back;
  ASSERT_EQ(qelsdk_raw_decode(out, 140, QELSDK_RAW_SERVER, &back), QELSDK_OK);
  EXPECT_STREQ(back.token, "SERVER-a");
  EXPECT_EQ(back.data.server.total, 0x01020304u);
  EXPECT_EQ(back.data.server.avg_latency, 1.5f);
  EXPECT_EQ(back.data.server.timeout, 7u);
  for (uint32_t len = 0; len < 140; ++len)
    EXPECT_EQ(qelsdk_raw_decode(out, len, QELSDK_RAW_SERVER, &back), QELSDK_INVPARAM) << len;
}

TEST(QelsdkRaw, ApiAndAssertRoundTripAndLimits) {
  raw_data in{};
  std::memset(in.token, 'N', sizeof in.token);  // an unterminated name
  // Each counter gets a different value, so swapped or shifted slots are noticed; the second is
  // 1001, or 0x3e9, which appears as e9030000 below.
  for (unsigned i = 0; i < QELSDK_RAW_API_COUNTERS; ++i) in.data.api.return_counts[i] = i * 1000 + 1;
  std::vector<unsigned char> buf(QELSDK_RAW_API_BYTES);
  ASSERT_EQ(qelsdk_raw_encode(&in, QELSDK_RAW_API, buf.data(), 208), 208u);
  EXPECT_EQ(buf[127], 0) << "the name keeps its terminator";
  EXPECT_EQ(orlinde_test::Hex(buf.data() + 128, 8), "01000000" "e9030000");
  raw_data back;
  ASSERT_EQ(qelsdk_raw_decode(buf.data(), 208, QELSDK_RAW_API, &back), QELSDK_OK);
  EXPECT_EQ(std::string(back.token), std::string(127, 'N'));
  for (unsigned i = 0; i < QELSDK_RAW_API_COUNTERS; ++i)
    EXPECT_EQ(back.data.api.return_counts[i], i * 1000 + 1);
  EXPECT_EQ(qelsdk_raw_decode(buf.data(), 207, QELSDK_RAW_API, &back), QELSDK_INVPARAM);

  raw_data a{};
  a.data.assertion.count_true = 3;
  // The largest 32-bit value must come back unchanged, with no clamping or sign handling.
  a.data.assertion.count_false = 0xffffffff;
  ASSERT_EQ(qelsdk_raw_encode(&a, QELSDK_RAW_ASSERT, buf.data(), 136), 136u);
  EXPECT_EQ(orlinde_test::Hex(buf.data() + 128, 8), "03000000" "ffffffff");
  ASSERT_EQ(qelsdk_raw_decode(buf.data(), 136, QELSDK_RAW_ASSERT, &back), QELSDK_OK);
  EXPECT_EQ(back.data.assertion.count_false, 0xffffffffu);
  // Kinds without a member, null arguments.
  EXPECT_EQ(qelsdk_raw_decode(buf.data(), 208, QELSDK_RAW_OTHER, &back), QELSDK_INVPARAM);
  // The buffer and length would be enough for any member, so the refusal here comes from the kind
  // alone.
  EXPECT_EQ(qelsdk_raw_decode(buf.data(), 208, QELSDK_RAW_FEEDBACK, &back), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_raw_decode(nullptr, 208, QELSDK_RAW_API, &back), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_raw_decode(buf.data(), 208, QELSDK_RAW_API, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_raw_encode(&a, QELSDK_RAW_FEEDBACK, buf.data(), 208), 0u);
  EXPECT_EQ(qelsdk_raw_encode(nullptr, QELSDK_RAW_API, buf.data(), 208), 0u);
}

}  // namespace
