// The DKIM message handle: raw-text intake (fields, continuation lines, the
// blank line, pieces of any size), field-by-field intake, states, and the
// accessors.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "dkim.h"
#include "dkim_internal.h"

namespace {

using orlinde_test::Hex;

struct Intake {
  DKIM_ERR rc = DKIM_OK;
  std::vector<std::string> fields;
  std::string body;  // bytes handed to the body streams, as received
};

void TapBody(void* ctx, const unsigned char* p, size_t n) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(p), n);
}

// Feeds `message` in pieces of `piece` bytes (0 = whole) and reports the
// fields taken in and the body bytes seen. The body is observed through a
// simple body stream limited to the raw body, whose canonical form differs
// from the raw bytes only at the end; so callers compare canonical forms.
Intake Feed(const std::string& message, size_t piece) {
  Intake out;
  DKIM_LIB* lib = dkim_lib_init();
  DKIM_ERR st = DKIM_OK;
  DKIM* d = dkim_new(lib, "t", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, &st);
  dkim_set_canon_only(d);
  DKIM_CANON* c = nullptr;
  dkim_add_canon(d, 0, DKIM_CANON_SIMPLE, DKIM_HASHTYPE_SHA256, nullptr, 0, nullptr, 0xffffffffu, &c);
  dkim_canon_init(d, 0, 0);
  c->canon_tap = TapBody;
  c->canon_tap_ctx = &out.body;
  if (piece == 0) piece = message.empty() ? 1 : message.size();
  for (size_t at = 0; at < message.size() && out.rc == DKIM_OK; at += piece) {
    const size_t n = std::min(piece, message.size() - at);
    out.rc = dkim_chunk(d, reinterpret_cast<const unsigned char*>(message.data()) + at, static_cast<unsigned>(n));
  }
  if (out.rc == DKIM_OK) out.rc = dkim_chunk(d, nullptr, 0);
  if (out.rc == DKIM_OK) out.rc = dkim_eom(d);
  for (DKIM_HEADER* h = d->dkim_hhead; h != nullptr; h = h->hdr_next)
    out.fields.emplace_back(reinterpret_cast<char*>(h->hdr_text), h->hdr_textlen);
  dkim_free(d);
  dkim_lib_close(lib);
  return out;
}

TEST(DkimIntake, RawTextCases) {
  const struct {
    const char* name;
    std::string message;
    std::vector<std::string> fields;
    std::string body;  // canonical (simple) body
  } cases[] = {
      {"continuation line", "Subject: one\r\n two\r\n\r\nbody", {"Subject: one\r\n two"}, "body\r\n"},
      {"bare LF line ends", "A: 1\nB: 2\n\tx\n\nrest\n", {"A: 1", "B: 2\n\tx"}, "rest\n\r\n"},
      {"no blank line", "A: 1\r\nB: 2\r\n", {"A: 1", "B: 2"}, "\r\n"},
      {"no blank line, unterminated", "A: 1\r\nB: 2", {"A: 1", "B: 2"}, "\r\n"},
      {"empty header block", "\r\nbody\r\n", {}, "body\r\n"},
      {"lone CR at a line start starts a field", "A: 1\r\n\rB: 2\r\n\r\nx", {"A: 1", "\rB: 2"}, "x\r\n"},
      {"CR inside a field kept", "A: 1\r2\r\n\r\n", {"A: 1\r2"}, "\r\n"},
      {"body CR LF split across pieces", "A: 1\r\n\r\nab\r\ncd\r\n\r\n", {"A: 1"}, "ab\r\ncd\r\n"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}}) {
      const Intake got = Feed(c.message, piece);
      ASSERT_EQ(got.rc, DKIM_OK) << c.name << " piece " << piece;
      EXPECT_EQ(got.fields, c.fields) << c.name << " piece " << piece;
      EXPECT_EQ(Hex(got.body), Hex(c.body)) << c.name << " piece " << piece;
    }
  }
}

TEST(DkimIntake, FieldNameAndColon) {
  DKIM_LIB* lib = dkim_lib_init();
  DKIM_ERR st = DKIM_INTERNAL;
  DKIM* d = dkim_new(lib, "t", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, &st);
  ASSERT_EQ(st, DKIM_OK);
  const struct {
    std::string field;
    unsigned namelen;
    int colon;  // -1: none
  } cases[] = {{"Abcd :x", 4, 5}, {":empty name", 0, 0}, {"no colon at all", 15, -1},
               {"X\xc3 : y", 2, 3}, {"Tab\t\t: v", 3, 5}};
  for (const auto& c : cases) {
    ASSERT_EQ(dkim_header(d, reinterpret_cast<const unsigned char*>(c.field.data()),
                          static_cast<unsigned>(c.field.size())),
              DKIM_OK);
    const DKIM_HEADER* h = d->dkim_htail;
    EXPECT_EQ(h->hdr_namelen, c.namelen) << c.field;
    EXPECT_EQ(h->hdr_colon == nullptr ? -1 : static_cast<int>(h->hdr_colon - h->hdr_text), c.colon) << c.field;
  }
  EXPECT_EQ(d->dkim_hdrcnt, 5u);
  EXPECT_EQ(dkim_header(d, reinterpret_cast<const unsigned char*>("A: 1"), 0), DKIM_BAD_PARAM);
  dkim_free(d);
  dkim_lib_close(lib);
}

TEST(DkimIntake, StatesAndErrors) {
  DKIM_LIB* lib = dkim_lib_init();
  DKIM_ERR st = DKIM_OK;
  const auto msg = reinterpret_cast<const unsigned char*>("A: 1\r\n\r\nbody\r");

  // A malformed DKIM-Signature field is refused field by field, but raw-text
  // intake keeps it marked bad and goes on: with no other signature the
  // message cannot be verified.
  DKIM* d = dkim_verify(lib, "t", &st);
  const char badfield[] = "DKIM-Signature: a=rsa-sha256; d=x; s=y; h=from; b=q";
  EXPECT_EQ(dkim_header(d, reinterpret_cast<const unsigned char*>(badfield), sizeof badfield - 1), DKIM_SYNTAX);
  dkim_free(d);
  d = dkim_verify(lib, "t", &st);
  const char bad[] = "From: a@b.example\r\nDKIM-Signature: a=rsa-sha256; d=x; s=y; h=from; b=q\r\n\r\n";
  EXPECT_EQ(dkim_chunk(d, reinterpret_cast<const unsigned char*>(bad), sizeof bad - 1), DKIM_CANTVRFY);
  EXPECT_NE(dkim_get_header_by_id(d, DKIM_MAIN_HEADER_DKIM, 0), nullptr);
  EXPECT_EQ(dkim_set_isbad(dkim_set_first(d, DKIM_SETTYPE_SIGNATURE)), 1);
  dkim_free(d);

  // Unknown mode: the end of headers is an internal error.
  d = dkim_new(lib, "t", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, &st);
  EXPECT_EQ(dkim_getmode(d), DKIM_MODE_UNKNOWN);
  EXPECT_EQ(dkim_chunk(d, msg, 8), DKIM_INTERNAL);
  EXPECT_EQ(dkim_eom(d), DKIM_INTERNAL);
  dkim_free(d);

  // Canonicalise-only handle: order of raw-text intake and end of message.
  d = dkim_new(lib, "t", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, &st);
  ASSERT_EQ(dkim_set_canon_only(d), DKIM_OK);
  ASSERT_EQ(dkim_add_canon(d, 0, DKIM_CANON_RELAXED, DKIM_HASHTYPE_SHA256, nullptr, 0, nullptr, 0xffffffffu, nullptr),
            DKIM_OK);
  ASSERT_EQ(dkim_canon_init(d, 0, 0), DKIM_OK);
  ASSERT_EQ(dkim_chunk(d, msg, 8), DKIM_OK);
  ASSERT_EQ(dkim_chunk(d, msg + 8, 5), DKIM_OK);
  EXPECT_EQ(d->dkim_chunk_lastchar, '\r');  // held back
  EXPECT_EQ(dkim_eom(d), DKIM_INVALID);      // raw text not ended
  EXPECT_EQ(dkim_header(d, msg, 4), DKIM_BAD_PARAM);  // headers are over
  ASSERT_EQ(dkim_chunk(d, nullptr, 0), DKIM_OK);
  EXPECT_EQ(dkim_chunk(d, msg, 4), DKIM_INTERNAL);  // data after the end
  ASSERT_EQ(dkim_eom(d), DKIM_OK);
  EXPECT_EQ(dkim_body(d, msg, 4), DKIM_INVALID);  // after the end of message
  EXPECT_EQ(d->dkim_bodylen, 5u);
  dkim_free(d);

  // A large piece after a held CR is accepted (the CR goes on its own).
  d = dkim_new(lib, "t", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, &st);
  ASSERT_EQ(dkim_set_canon_only(d), DKIM_OK);
  ASSERT_EQ(dkim_chunk(d, msg, 8), DKIM_OK);
  ASSERT_EQ(dkim_chunk(d, msg + 8, 5), DKIM_OK);
  const std::string big(70000, 'x');
  EXPECT_EQ(dkim_chunk(d, reinterpret_cast<const unsigned char*>(big.data()), static_cast<unsigned>(big.size())),
            DKIM_OK);
  EXPECT_EQ(d->dkim_bodylen, 5u + 70000u);
  dkim_free(d);

  // A verifying handle without any sender field is unusable after its
  // headers, and its end of message is refused.
  d = dkim_verify(lib, "t", &st);
  EXPECT_EQ(dkim_getmode(d), DKIM_MODE_VERIFY);
  ASSERT_EQ(dkim_header(d, msg, 4), DKIM_OK);
  EXPECT_EQ(dkim_eoh(d), DKIM_SYNTAX);
  EXPECT_EQ(dkim_eom(d), DKIM_INVALID);
  dkim_free(d);

  EXPECT_EQ(dkim_new(nullptr, "t", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, &st), nullptr);
  EXPECT_EQ(dkim_new(lib, "t", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, nullptr), nullptr);
  EXPECT_EQ(dkim_free(nullptr), DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_chunk(nullptr, msg, 4), DKIM_BAD_PARAM);
  dkim_lib_close(lib);
}

TEST(DkimIntake, Accessors) {
  DKIM_LIB* lib = dkim_lib_init();
  DKIM_ERR st = DKIM_OK;
  DKIM* d = dkim_new(lib, "t", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, &st);
  int ctx = 0;
  EXPECT_EQ(dkim_set_user_context(d, &ctx), DKIM_OK);
  EXPECT_EQ(dkim_get_user_context(d), &ctx);
  EXPECT_EQ(dkim_getpresult(d), -1);
  EXPECT_EQ(dkim_getdomain(d), nullptr);
  EXPECT_EQ(dkim_set_margin(d, 60), DKIM_INVALID);      // not signing
  EXPECT_EQ(dkim_set_signer(d, "a@b"), DKIM_INVALID);   // not signing
  EXPECT_EQ(dkim_set_public_key(d, "p=abc", 5), DKIM_BAD_PARAM);  // not verifying
  d->dkim_flags = (d->dkim_flags & ~DKIM_MODE_UNKNOWN_FLAG) | DKIM_MODE_SIGN_FLAG;
  EXPECT_EQ(dkim_set_margin(d, 0x10050), DKIM_OK);
  EXPECT_EQ(d->dkim_margin, 0x50);  // kept in 16 bits
  ASSERT_EQ(dkim_set_signer(d, "user@example.com"), DKIM_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(d->dkim_signer), "user@example.com");
  dkim_free(d);
  d = dkim_new(lib, "t", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, &st);
  d->dkim_flags = (d->dkim_flags & ~DKIM_MODE_UNKNOWN_FLAG) | DKIM_MODE_VERIFY_FLAG;
  ASSERT_EQ(dkim_set_public_key(d, "p=abcdef", 5), DKIM_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(d->dkim_key), "p=abc");
  EXPECT_EQ(d->dkim_keylen, 5u);
  EXPECT_EQ(dkim_set_public_key(d, "p=abc", 0), DKIM_BAD_PARAM);
  dkim_free(d);
  dkim_lib_close(lib);
}

}  // namespace
