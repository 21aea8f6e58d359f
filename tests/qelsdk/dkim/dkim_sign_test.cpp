// Signing: round trips through our own verifier for every canonicalisation
// pair and the optional tags, tampered copies, the folded form of the
// DKIM-Signature value, the one-call interface's buffer protocol and the
// refused algorithms and keys.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelsdk/dkim/dkim_sign_driver.h"

namespace {

using dkim_test::Key2048;
using dkim_test::SampleMessage;
using dkim_test::SignOptions;
using dkim_test::SignWith;
using dkim_test::VerifyWith;
using dkim_test::WithField;

std::vector<std::string> Lines(const std::string& field) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t e = field.find("\r\n", pos);
    out.push_back(field.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
    if (e == std::string::npos) return out;
    pos = e + 2;
  }
}

TEST(DkimSign, RoundTripsAndTamperedCopiesFail) {
  const char* const always[] = {"Reply-To", "Subject", nullptr};
  struct Case {
    const char* name;
    SignOptions opt;
  } cases[] = {
      {"simple/simple", dkim_test::Opts([&](SignOptions& o) { o.hc = DKIM_CANON_SIMPLE; o.bc = DKIM_CANON_SIMPLE; })},
      {"relaxed/relaxed", dkim_test::Opts([&](SignOptions& o) { o.hc = DKIM_CANON_RELAXED; o.bc = DKIM_CANON_RELAXED; })},
      {"relaxed/simple", SignOptions()},
      {"simple/relaxed", dkim_test::Opts([&](SignOptions& o) { o.hc = DKIM_CANON_SIMPLE; o.bc = DKIM_CANON_RELAXED; })},
      {"l= of 12 bytes", dkim_test::Opts([&](SignOptions& o) { o.length = 12; })},
      {"l= always", dkim_test::Opts([&](SignOptions& o) { o.flags = DKIM_LIBFLAGS_SIGNLEN; })},
      {"z= copies", dkim_test::Opts([&](SignOptions& o) { o.flags = DKIM_LIBFLAGS_ZTAGS; })},
      {"x= and i=", dkim_test::Opts([&](SignOptions& o) { o.signer = "alice@mail.example.com"; o.ttl = 86400; })},
      {"oversigned names", dkim_test::Opts([&](SignOptions& o) { o.always = always; })},
      {"one line", dkim_test::Opts([&](SignOptions& o) { o.margin = 0; })},
      {"narrow margin", dkim_test::Opts([&](SignOptions& o) { o.margin = 30; })},
  };
  const std::string& msg = SampleMessage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = SignWith(msg, Key2048().pem, c.opt);
    ASSERT_EQ(s.rc, DKIM_OK);
    EXPECT_EQ(VerifyWith(WithField(s.field, msg), Key2048().record), DKIM_OK);
    std::string body = WithField(s.field, msg);
    body[body.size() - 4] ^= 1;  // inside "Regards"
    EXPECT_EQ(VerifyWith(body, Key2048().record), c.opt.length == 12 ? DKIM_OK : DKIM_BADSIG);
    std::string hdr = WithField(s.field, msg);
    hdr.replace(hdr.find("Quarterly"), 9, "Quarterlx");
    EXPECT_EQ(VerifyWith(hdr, Key2048().record), DKIM_BADSIG);
    EXPECT_EQ(VerifyWith(WithField(s.field, msg), dkim_test::OtherKey2048().record), DKIM_BADSIG);
  }
  // An always-signed name absent from the message is listed once, so a
  // field of that name added later breaks the signature; a present one is
  // not listed twice.
  const auto s = SignWith(msg, Key2048().pem, dkim_test::Opts([&](SignOptions& o) { o.always = always; }));
  ASSERT_EQ(s.rc, DKIM_OK);
  EXPECT_NE(s.field.find(":Reply-To;"), std::string::npos) << s.field;
  EXPECT_EQ(s.field.find("Subject", s.field.find("Subject") + 1), std::string::npos);
  EXPECT_EQ(VerifyWith(WithField(s.field, "Reply-To: x@evil.example\r\n" + msg), Key2048().record), DKIM_BADSIG);
}

TEST(DkimSign, LinesWithoutColonAreNotSigned) {
  // A header block holding a stray line (RFC 5322 has no such field): the
  // line is neither listed in h= nor hashed, so the signature verifies.
  const std::string m = "From: a@example.com\r\nTo: b@example.org\r\nno colon, in this line\r\n\r\nbody\r\n";
  for (auto canon : {DKIM_CANON_SIMPLE, DKIM_CANON_RELAXED}) {
    const auto s = SignWith(m, Key2048().pem, dkim_test::Opts([&](SignOptions& o) { o.hc = canon; }));
    ASSERT_EQ(s.rc, DKIM_OK);
    EXPECT_NE(s.field.find("h=From:To;"), std::string::npos) << s.field;
    EXPECT_EQ(VerifyWith(WithField(s.field, m), Key2048().record), DKIM_OK);
  }
}

TEST(DkimSign, FoldedValue) {
  const std::string& msg = SampleMessage();
  // Short names, no optional tags: v a c d s t on the first line, b= on a
  // line of its own start, every line within the margin except unbreakable
  // pieces.
  const auto s = SignWith(msg, Key2048().pem, dkim_test::Opts([&](SignOptions& o) { o.selector = "s1"; o.domain = "ex.com"; o.fixed_time = 1700000000; }));
  ASSERT_EQ(s.rc, DKIM_OK);
  const auto lines = Lines(s.field);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=ex.com; s=s1;");
  EXPECT_EQ(lines[1].rfind("\tt=1700000000; bh=", 0), 0u) << lines[1];
  bool b_line = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i][0] == '\t') << lines[i];
    EXPECT_LE(lines[i].size() + 7, 76u) << lines[i];  // a TAB counts 8 columns
    if (lines[i].rfind("\tb=", 0) == 0) b_line = true;
    if (lines[i].rfind("\t ", 0) == 0) {
      EXPECT_EQ(lines[i].find(' ', 2), std::string::npos);
    }
  }
  EXPECT_TRUE(b_line);
  EXPECT_EQ(s.field.find('\x01'), std::string::npos);

  // Margin 0: one line with single blanks after the semicolons.
  const auto one = SignWith(msg, Key2048().pem, dkim_test::Opts([&](SignOptions& o) { o.margin = 0; o.fixed_time = 1700000000; }));
  ASSERT_EQ(one.rc, DKIM_OK);
  EXPECT_EQ(one.field.find('\r'), std::string::npos);
  EXPECT_NE(one.field.find("; t=1700000000; bh="), std::string::npos);

  // z=: blanks, semicolons and the copy separator are encoded.
  const auto z = SignWith(msg, Key2048().pem, dkim_test::Opts([&](SignOptions& o) { o.margin = 0; o.flags = DKIM_LIBFLAGS_ZTAGS; }));
  ASSERT_EQ(z.rc, DKIM_OK);
  EXPECT_NE(z.field.find("|Subject:=20Quarterly=20figures=3B=20draft=20=7C=20two|"), std::string::npos) << z.field;

  // A value far longer than any fixed area (a long h= and the z= copies of
  // 150 fields) still signs and verifies.
  std::string many;
  for (int i = 0; i < 150; ++i) many += "X-Trace-Header-" + std::to_string(i) + ": v\r\n";
  const std::string big = many + msg;
  const auto h = SignWith(big, Key2048().pem, dkim_test::Opts([&](SignOptions& o) { o.flags = DKIM_LIBFLAGS_ZTAGS; }));
  ASSERT_EQ(h.rc, DKIM_OK);
  EXPECT_GT(h.field.size(), 4096u);
  EXPECT_EQ(VerifyWith(WithField(h.field, big), Key2048().record), DKIM_OK);

  // Signing lists any number of fields; a verifier here refuses an h= of
  // 4096 bytes or more as a fault of that signature.
  std::string lots;
  for (int i = 0; i < 500; ++i) lots += "Received: from hop" + std::to_string(i) + ".example by mx\r\n";
  const auto r = SignWith(lots + msg, Key2048().pem);
  ASSERT_EQ(r.rc, DKIM_OK);
  EXPECT_GT(r.field.find("; b="), 4096u);
  EXPECT_EQ(VerifyWith(WithField(r.field, lots + msg), Key2048().record), DKIM_CANTVRFY);
}

TEST(DkimSign, OneCallBufferProtocol) {
  DKIM_LIB* lib = dkim_lib_init();
  const std::string& msg = SampleMessage();
  const std::string& pem = Key2048().pem;
  auto sign = [&](std::vector<char>* buf, int* size) {
    return dkim_sign_message(lib, msg.data(), static_cast<unsigned>(msg.size()), pem.c_str(), "sel", "example.com",
                             DKIM_CANON_RELAXED, DKIM_CANON_RELAXED, DKIM_SIGN_RSASHA256, -1, buf->data(), size);
  };
  std::vector<char> buf(4096);
  int size = 4096;
  ASSERT_EQ(sign(&buf, &size), DKIM_OK);
  const std::string field(buf.data());
  EXPECT_EQ(field.rfind("DKIM-Signature: v=1;", 0), 0u);
  EXPECT_EQ(size, static_cast<int>(field.size()) + 1);
  EXPECT_EQ(VerifyWith(WithField(field, msg), Key2048().record), DKIM_OK);

  // Learning the size with 16 bytes, then retrying as the engine does.
  for (int first : {16, 0, 100, static_cast<int>(field.size())}) {
    SCOPED_TRACE(first);
    std::vector<char> small(static_cast<size_t>(first) + 1, 'Q');
    size = first;
    ASSERT_EQ(sign(&small, &size), DKIM_SMALL_BUFFER);
    EXPECT_GE(size, static_cast<int>(field.size()) + 1);
    EXPECT_EQ(small[static_cast<size_t>(first)], 'Q');  // nothing past the buffer
    std::vector<char> again(static_cast<size_t>(size));
    ASSERT_EQ(sign(&again, &size), DKIM_OK);
    EXPECT_EQ(std::string(again.data()).size() + 1, static_cast<size_t>(size));
  }

  // Refusals leave the size alone.
  size = 4096;
  const std::string no_from = "To: b@example.org\r\n\r\nbody\r\n";
  EXPECT_EQ(dkim_sign_message(lib, no_from.data(), static_cast<unsigned>(no_from.size()), pem.c_str(), "s", "d.example",
                              DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, -1, buf.data(), &size),
            DKIM_SYNTAX);
  EXPECT_EQ(size, 4096);
  EXPECT_EQ(dkim_sign_message(lib, msg.data(), static_cast<unsigned>(msg.size()), pem.c_str(), "s", "d.example",
                              DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA1, -1, buf.data(), &size),
            DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_sign_message(lib, "", 0, pem.c_str(), "s", "d", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE,
                              DKIM_SIGN_RSASHA256, -1, buf.data(), &size),
            DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_sign_message(lib, msg.data(), static_cast<unsigned>(msg.size()), pem.c_str(), "s", "d.example",
                              DKIM_CANON_UNKNOWN, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, -1, buf.data(), &size),
            DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_sign_message(lib, msg.data(), static_cast<unsigned>(msg.size()), "not a key", "s", "d.example",
                              DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, -1, buf.data(), &size),
            DKIM_NORESOURCE);
  EXPECT_EQ(size, 4096);
  dkim_lib_close(lib);
}

TEST(DkimSign, HandleStatesAndWeakKeys) {
  DKIM_LIB* lib = dkim_lib_init();
  DKIM_ERR st = DKIM_OK;
  // A key under 1024 bits is refused at the end of the message.
  const auto weak = dkim_test::MakeKey(768);
  EXPECT_EQ(SignWith(SampleMessage(), weak.pem).rc, DKIM_BAD_PARAM);
  // An encrypted key never prompts: it fails like any unreadable key.
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("pw"));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string enc(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  ASSERT_NE(enc.find("ENCRYPTED"), std::string::npos);
  EXPECT_EQ(SignWith(SampleMessage(), enc).rc, DKIM_NORESOURCE);

  DKIM* d = dkim_sign(lib, "t", Key2048().pem.c_str(), "s", "d.example", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE,
                      DKIM_SIGN_RSASHA256, 0xffffffffu, &st);
  ASSERT_NE(d, nullptr);
  unsigned char buf[64];
  unsigned size = sizeof buf;
  EXPECT_EQ(dkim_getsighdr(d, buf, 0, &size), DKIM_INVALID);  // before the end of message
  const std::string m = "To: x@y.example\r\n\r\nbody\r\n";
  EXPECT_EQ(dkim_chunk(d, reinterpret_cast<const unsigned char*>(m.data()), static_cast<unsigned>(m.size())),
            DKIM_SYNTAX);  // no From
  EXPECT_EQ(dkim_eom(d), DKIM_INVALID);
  dkim_free(d);

  // A buffer too small for the value reports the whole size needed, for
  // folded and unfolded values alike, and a second call with it succeeds.
  for (unsigned margin : {0u, 75u}) {
    SCOPED_TRACE(margin);
    d = dkim_sign(lib, "t", Key2048().pem.c_str(), "s", "d.example", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE,
                  DKIM_SIGN_RSASHA256, 0xffffffffu, &st);
    ASSERT_EQ(dkim_set_margin(d, margin), DKIM_OK);
    const std::string& m2 = SampleMessage();
    ASSERT_EQ(dkim_chunk(d, reinterpret_cast<const unsigned char*>(m2.data()), static_cast<unsigned>(m2.size())),
              DKIM_OK);
    ASSERT_EQ(dkim_chunk(d, nullptr, 0), DKIM_OK);
    ASSERT_EQ(dkim_eom(d), DKIM_OK);
    std::vector<unsigned char> small(40, 'Q');
    unsigned need = static_cast<unsigned>(small.size());
    ASSERT_EQ(dkim_getsighdr(d, small.data(), 16, &need), DKIM_SMALL_BUFFER);
    EXPECT_EQ(small[16], 'Q');  // nothing written
    std::vector<unsigned char> fit(need);
    unsigned len = need;
    ASSERT_EQ(dkim_getsighdr(d, fit.data(), 16, &len), DKIM_OK);
    EXPECT_EQ(len + 17, need);
    EXPECT_EQ(fit[16 + len], 0);
    dkim_free(d);
  }
  EXPECT_EQ(dkim_sign(lib, "t", "", "s", "d", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, 0, &st),
            nullptr);
  EXPECT_EQ(st, DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_sign(lib, "t", "k", "s", "d", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE, DKIM_SIGN_RSASHA256, 0, nullptr),
            nullptr);
  dkim_lib_close(lib);
}

}  // namespace
