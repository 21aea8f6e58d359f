// Verification: verdicts for key records and signature fields of every
// kind, several signatures in one message, the key a caller supplies and
// the signatures it belongs to, signature accessors and copied headers, the
// key-name interface, key records from TXT answers and key files, and the
// author domain practice lookup.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk/dkim/dkim_sign_driver.h"

namespace {

using dkim_test::Key2048;
using dkim_test::Opts;
using dkim_test::SampleMessage;
using dkim_test::SignOptions;
using dkim_test::SignWith;
using dkim_test::VerifyWith;
using dkim_test::WithField;

// Signs the message with the shared 2048-bit key and returns it with the signature field added.
// With the default options that field has d=example.com, s=sel and c=relaxed/simple and no i=, l=
// or q=, which the edits in later tests rely on.
std::string Signed(const SignOptions& o = {}, const std::string& msg = SampleMessage()) {
  const auto s = SignWith(msg, Key2048().pem, o);
  EXPECT_EQ(s.rc, DKIM_OK);
  return WithField(s.field, msg);
}

// Replaces the first `from` with `to`.
std::string Edit(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  // Fails the test when the text to replace is gone, since the case would otherwise run on an
  // unedited message and prove nothing.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Verifies with a handle and returns the verdict and the deciding
// signature's error.
struct Outcome {
  DKIM_ERR rc;
  // -99 when the handle names no deciding signature.
  int sigerr;
};
// Runs one message through a new handle: the key record first, then the message in one chunk, an
// empty chunk to end the input, and dkim_eom for the verdict. Each step runs only if the one
// before succeeded, so rc is the first failure. A context passed in stays open, which lets a test
// keep its options and callbacks over several calls.
Outcome Verify(const std::string& msg, const std::string& record, DKIM_LIB* lib = nullptr) {
  DKIM_LIB* own = lib == nullptr ? dkim_lib_init() : nullptr;
  DKIM_ERR st = DKIM_OK;
  DKIM* d = dkim_verify(lib == nullptr ? own : lib, "t", &st);
  dkim_set_public_key(d, record.data(), static_cast<unsigned>(record.size()));
  DKIM_ERR rc = dkim_chunk(d, reinterpret_cast<const unsigned char*>(msg.data()), static_cast<unsigned>(msg.size()));
  if (rc == DKIM_OK) rc = dkim_chunk(d, nullptr, 0);
  if (rc == DKIM_OK) rc = dkim_eom(d);
  DKIM_SIGINFO* sig = dkim_getsignature(d);
  // Read before dkim_free, because the signature belongs to the handle.
  const Outcome out{rc, sig == nullptr ? -99 : dkim_sig_geterror(sig)};
  dkim_free(d);
  if (own != nullptr) dkim_lib_close(own);
  return out;
}

// One correctly signed message is checked against many key records, so each verdict depends on the
// record alone. Most unusable records give DKIM_CANTVRFY, and the signature's own error tells the
// reason.
TEST(DkimVerify, KeyRecordVerdicts) {
  const std::string msg = Signed();
  const std::string& p = Key2048().p;
  struct Case {
    const char* name;
    // The oversized record is built to measure: "n=" (2) + 1019 - size of p + "; p=" (4) + p makes
    // 1025 bytes. The "not a key" record cuts p to 40 characters, which is still whole Base64 but
    // only the start of a key, so it fails in key decoding and not as bad syntax.
    std::string record;
    DKIM_ERR rc;
    int sigerr;
  } cases[] = {
      {"plain", "v=DKIM1; k=rsa; p=" + p, DKIM_OK, DKIM_SIGERROR_OK},
      {"defaults only", "p=" + p, DKIM_OK, DKIM_SIGERROR_OK},
      {"sha256 listed", "h=sha1:sha256; p=" + p, DKIM_OK, DKIM_SIGERROR_OK},
      {"email service", "s=email; p=" + p, DKIM_OK, DKIM_SIGERROR_OK},
      {"any service", "s=*; p=" + p, DKIM_OK, DKIM_SIGERROR_OK},
      {"empty p: revoked", "v=DKIM1; k=rsa; p=", DKIM_REVOKED, DKIM_SIGERROR_KEYREVOKED},
      {"version DKIM2", "v=DKIM2; p=" + p, DKIM_CANTVRFY, DKIM_SIGERROR_KEYVERSION},
      {"version DK", "v=DK; p=" + p, DKIM_CANTVRFY, DKIM_SIGERROR_KEYVERSION},
      {"sha1 only", "h=sha1; p=" + p, DKIM_CANTVRFY, DKIM_SIGERROR_KEYHASHMISMATCH},
      {"unknown hashes", "h=md5:sha512; p=" + p, DKIM_CANTVRFY, DKIM_SIGERROR_KEYUNKNOWNHASH},
      {"other service", "s=emailx; p=" + p, DKIM_CANTVRFY, DKIM_SIGERROR_NOTEMAILKEY},
      {"unknown key type", "k=ed25519; p=" + p, DKIM_CANTVRFY, DKIM_SIGERROR_KEYTYPEUNKNOWN},
      {"no p", "v=DKIM1; k=rsa", DKIM_CANTVRFY, DKIM_SIGERROR_DNSSYNTAX},
      {"does not parse", "v=DKIM1; k=rsa; p", DKIM_CANTVRFY, DKIM_SIGERROR_DNSSYNTAX},
      {"not Base64", "p=!!!!", DKIM_CANTVRFY, DKIM_SIGERROR_DNSSYNTAX},
      {"not a key", "p=" + p.substr(0, 40), DKIM_CANTVRFY, DKIM_SIGERROR_KEYDECODE},
      {"1025 bytes", "n=" + std::string(1019 - p.size(), 'x') + "; p=" + p, DKIM_NOKEY,
       DKIM_SIGERROR_NOKEY},
      {"another key", dkim_test::OtherKey2048().record, DKIM_BADSIG, DKIM_SIGERROR_BADSIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Verify(msg, c.record);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.sigerr, c.sigerr);
  }
  // Keys under 1024 bits never verify, whoever signed.
  const auto weak = dkim_test::MakeKey(768);
  EVP_PKEY* pkey = nullptr;
  {
    BIO* bio = BIO_new_mem_buf(weak.pem.data(), static_cast<int>(weak.pem.size()));
    pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  // Shows that the short key itself is well formed, so that its refusal below is due to its size.
  ASSERT_NE(pkey, nullptr);
  EVP_PKEY_free(pkey);
  // The message was signed with another key, yet the error is about the key, since it is refused
  // before any signature check.
  EXPECT_EQ(Verify(msg, weak.record).sigerr, DKIM_SIGERROR_KEYDECODE);
}

// The field is edited after signing, so its signature can no longer match. DKIM_BADSIG therefore
// means that the edited field passed all earlier checks and got as far as the cryptographic one,
// while DKIM_CANTVRFY means it was refused before that. This is how q=dns/txt shows up as accepted
// and q=http as refused.
TEST(DkimVerify, SignatureFieldVerdicts) {
  const std::string msg = Signed();
  const std::string& rec = Key2048().record;
  struct Case {
    const char* name;
    // The two i= cases differ in the domain rule: mail.example.com lies under example.com, while
    // example.community merely begins with the same letters. A message without a From field is a
    // syntax error of the message, whereas a missing From in h= only spoils the signature.
    std::string message;
    DKIM_ERR rc;
  } cases[] = {
      {"no signature", SampleMessage(), DKIM_NOSIG},
      {"DomainKey only", "DomainKey-Signature: a=rsa-sha1; d=example.com; s=x; b=AAAA\r\n" + SampleMessage(),
       DKIM_OLD_SIG_ONLY},
      {"rsa-sha1", Edit(msg, "a=rsa-sha256", "a=rsa-sha1"), DKIM_CANTVRFY},
      {"unknown algorithm", Edit(msg, "a=rsa-sha256", "a=ed25519-sha256"), DKIM_CANTVRFY},
      {"version 2", Edit(msg, "v=1;", "v=2;"), DKIM_CANTVRFY},
      {"no From in h=", Edit(msg, "h=From:", "h=Fro:"), DKIM_CANTVRFY},
      {"bad canonicalisation", Edit(msg, "c=relaxed/simple", "c=relaxed/loose"), DKIM_CANTVRFY},
      {"foreign i=", Edit(msg, "s=sel;", "s=sel; i=a@example.community;"), DKIM_CANTVRFY},
      {"subdomain i=", Edit(msg, "s=sel;", "s=sel; i=a@mail.example.com;"), DKIM_BADSIG},
      {"negative l=", Edit(msg, "s=sel;", "s=sel; l=-1;"), DKIM_CANTVRFY},
      {"q=dns/txt", Edit(msg, "s=sel;", "s=sel; q=dns/txt;"), DKIM_BADSIG},
      {"q=dns/other", Edit(msg, "s=sel;", "s=sel; q=dns/other;"), DKIM_CANTVRFY},
      {"q=http", Edit(msg, "s=sel;", "s=sel; q=http;"), DKIM_CANTVRFY},
      {"signature corrupt", Edit(msg, "b=", "b=A"), DKIM_BADSIG},
      {"body hash differs", Edit(msg, "bh=", "bh=AAAA"), DKIM_BADSIG},
      {"missing sender", Edit(msg, "From: ", "X-From: "), DKIM_SYNTAX},
      {"field does not parse", Edit(msg, "v=1;", "v=1; v=1;"), DKIM_CANTVRFY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyWith(c.message, rec), c.rc);
  }
}

TEST(DkimVerify, TimesAgainstClockDrift) {
  const unsigned now = static_cast<unsigned>(time(nullptr));
  struct Case {
    const char* name;
    // The expiry is t + ttl, and a ttl of 0 sets none. The first case expired at now - 7200 +
    // 3600, an hour ago, and fails. The second expired at now - 3600 - 100 + 3600, 100 seconds
    // ago, and still passes because of the allowed clock drift. An hour in the future is beyond
    // that drift.
    unsigned t, ttl;
    int sigerr;
  } cases[] = {
      {"expired long ago", now - 7200, 3600, DKIM_SIGERROR_EXPIRED},
      {"within drift", now - 3600 - 100, 3600, DKIM_SIGERROR_OK},
      {"signed in the future", now + 3600, 0, DKIM_SIGERROR_FUTURE},
      {"old but no expiry", 5, 0, DKIM_SIGERROR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is signed afresh, because the times are part of what the signature covers.
    const std::string msg = Signed(Opts([&](SignOptions& o) {
      o.fixed_time = c.t;
      o.ttl = c.ttl;
    }));
    EXPECT_EQ(Verify(msg, Key2048().record).sigerr, c.sigerr);
  }
  // l= beyond the body (checked before the signature when processing is
  // delayed to the end of the message).
  DKIM_LIB* lib = dkim_lib_init();
  unsigned delay = DKIM_LIBFLAGS_DELAYSIGPROC;
  // The option is passed by address together with its size, 4 bytes for an unsigned.
  dkim_set_option(lib, DKIM_OPTS_FLAGS, &delay, 4);
  const std::string sig = Signed();
  // The added l= also breaks the signature, so the length error appears only because it is found
  // first.
  EXPECT_EQ(Verify(Edit(sig, "s=sel;", "s=sel; l=999999;"), Key2048().record, lib).sigerr, DKIM_SIGERROR_TOOLARGE_L);
  dkim_lib_close(lib);
  // t= not before x=.
  const std::string msg = Signed(Opts([&](SignOptions& o) { o.fixed_time = now; }));
  // The inserted expiry works out to now, the same as t=. Equal times are already refused, so x=
  // must be strictly later.
  EXPECT_EQ(Verify(Edit(msg, "; bh=", "; x=" + std::to_string(now + 600 - 600) + "; bh="), Key2048().record).sigerr,
            DKIM_SIGERROR_TIMESTAMPS);
}

TEST(DkimVerify, SeveralSignatures) {
  const std::string& msg = SampleMessage();
  const auto a = SignWith(msg, Key2048().pem, Opts([](SignOptions& o) { o.domain = "a.example"; }));
  // The second signer gets the message with the first field already in place, as a forwarding host
  // would.
  const auto b = SignWith(WithField(a.field, msg), dkim_test::OtherKey2048().pem,
                          Opts([](SignOptions& o) { o.domain = "b.example"; }));
  ASSERT_EQ(a.rc, DKIM_OK);
  ASSERT_EQ(b.rc, DKIM_OK);
  const std::string both = WithField(b.field, WithField(a.field, msg));
  // Without a name the key belongs to the first signature (b.example).
  EXPECT_EQ(VerifyWith(both, dkim_test::OtherKey2048().record), DKIM_OK);
  // The key of a.example is tried on the b.example signature, which comes first, and fails there.
  EXPECT_EQ(VerifyWith(both, Key2048().record), DKIM_BADSIG);
  // Named, it is used for its own signature only; the other gets no key.
  EXPECT_EQ(VerifyWith(both, Key2048().record, "sel._domainkey.a.example"), DKIM_OK);
  // Key names are compared without regard to case.
  EXPECT_EQ(VerifyWith(both, Key2048().record, "SEL._domainkey.A.Example"), DKIM_OK);
  // The name fits neither signature, so neither gets a key.
  EXPECT_EQ(VerifyWith(both, Key2048().record, "sel._domainkey.c.example"), DKIM_NOKEY);

  // Two valid signatures of one domain and key: valid.
  const auto again = SignWith(WithField(a.field, msg), Key2048().pem, Opts([](SignOptions& o) { o.domain = "a.example"; }));
  // Both signatures have the same selector and domain, so the one unnamed key serves both.
  EXPECT_EQ(VerifyWith(WithField(again.field, WithField(a.field, msg)), Key2048().record), DKIM_OK);
  // A broken first signature does not hide a good second one.
  const std::string broken_first = Edit(WithField(again.field, WithField(a.field, msg)), "b=", "b=AAAA");
  // The key belongs to the broken first signature by position, and the second one can use it
  // because it has the same key name.
  EXPECT_EQ(VerifyWith(broken_first, Key2048().record), DKIM_OK);
  // Neither does one with an over-long h= or a field that does not parse.
  std::string longh = a.field;
  // Inserts a name of 4100 characters and a colon directly behind the equals sign.
  longh.insert(longh.find("h=") + 2, std::string(4100, 'x') + ":");
  EXPECT_EQ(VerifyWith(WithField(longh, WithField(a.field, msg)), Key2048().record, "sel._domainkey.a.example"),
            DKIM_OK);
  // The repeated v= makes the first field unparsable, and the unnamed key then goes to the good
  // signature.
  EXPECT_EQ(VerifyWith("DKIM-Signature: v=1; v=2\r\n" + WithField(a.field, msg), Key2048().record), DKIM_OK);

  // The list and the deciding signature.
  DKIM_LIB* lib = dkim_lib_init();
  DKIM_ERR st = DKIM_OK;
  DKIM* d = dkim_verify(lib, "t", &st);
  DKIM_SIGINFO** sigs = nullptr;
  int n = 0;
  // The list exists only once the headers have been processed.
  EXPECT_EQ(dkim_getsiglist(d, &sigs, &n), DKIM_INTERNAL);  // headers not ended
  ASSERT_EQ(dkim_set_public_key(d, Key2048().record.data(), static_cast<unsigned>(Key2048().record.size())), DKIM_OK);
  // Key and name are both set before the first chunk, so they are known when the signatures are
  // examined.
  ASSERT_EQ(dkim_set_public_key_name(d, "sel._domainkey.a.example"), DKIM_OK);
  ASSERT_EQ(dkim_chunk(d, reinterpret_cast<const unsigned char*>(both.data()), static_cast<unsigned>(both.size())),
            DKIM_OK);
  ASSERT_EQ(dkim_chunk(d, nullptr, 0), DKIM_OK);
  ASSERT_EQ(dkim_eom(d), DKIM_OK);
  ASSERT_EQ(dkim_getsiglist(d, &sigs, &n), DKIM_OK);
  ASSERT_EQ(n, 2);
  // The list follows the order of the fields in the message, with the one added last on top.
  EXPECT_STREQ(reinterpret_cast<const char*>(dkim_sig_getdomain(sigs[0])), "b.example");
  EXPECT_EQ(dkim_sig_geterror(sigs[0]), DKIM_SIGERROR_NOKEY);
  // The deciding signature is the one that passed, not the first in the list.
  EXPECT_EQ(dkim_getsignature(d), sigs[1]);
  // Masked, so that other flags on the signature do not matter.
  EXPECT_EQ(dkim_sig_getflags(sigs[1]) & (DKIM_SIGFLAG_PROCESSED | DKIM_SIGFLAG_PASSED),
            DKIM_SIGFLAG_PROCESSED | DKIM_SIGFLAG_PASSED);
  EXPECT_EQ(dkim_sig_getbh(sigs[1]), DKIM_SIGBH_MATCH);
  unsigned bits = 0;
  EXPECT_EQ(dkim_sig_getkeysize(sigs[1], &bits), DKIM_OK);
  EXPECT_EQ(bits, 2048u);
  // This signature was never given a key, so there is no size to report.
  EXPECT_EQ(dkim_sig_getkeysize(sigs[0], &bits), DKIM_INVALID);
  // Both start as unknown, so the values checked below must have been written by the call.
  dkim_canon_t hc = DKIM_CANON_UNKNOWN, bc = DKIM_CANON_UNKNOWN;
  EXPECT_EQ(dkim_sig_getcanons(sigs[1], &hc, &bc), DKIM_OK);
  EXPECT_EQ(hc, DKIM_CANON_RELAXED);
  EXPECT_EQ(bc, DKIM_CANON_SIMPLE);
  dkim_alg_t alg = DKIM_SIGN_UNKNOWN;
  EXPECT_EQ(dkim_sig_getsignalg(sigs[1], &alg), DKIM_OK);
  EXPECT_EQ(alg, DKIM_SIGN_RSASHA256);
  unsigned long long when = 0;
  EXPECT_EQ(dkim_sig_getsigntime(sigs[1], &when), DKIM_OK);
  // Only a lower bound, as no fixed time was set for this signature.
  EXPECT_GT(when, 1700000000ull);
  unsigned msglen = 0, canonlen = 0, signlen = 0;
  EXPECT_EQ(dkim_sig_getcanonlen(d, sigs[1], &msglen, &canonlen, &signlen), DKIM_OK);
  EXPECT_EQ(msglen, 53u);
  // Equal to the body length, because simple canonicalisation leaves this body as it is.
  EXPECT_EQ(canonlen, 53u);
  // The signature has no l=, which is reported as the largest unsigned value and not as 0.
  EXPECT_EQ(signlen, 0xffffffffu);
  unsigned char ident[64];
  unsigned ilen = sizeof ident;
  // A null signature stands for the deciding one. It carries no i=, so the identity is "@" and its
  // d= domain, and ilen changes from the room available to the length written.
  EXPECT_EQ(dkim_sig_getidentity(d, nullptr, ident, &ilen), DKIM_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ident), ilen), "@a.example");
  // Too little room for the ten characters of "@a.example".
  ilen = 5;
  EXPECT_EQ(dkim_sig_getidentity(d, nullptr, ident, &ilen), DKIM_SMALL_BUFFER);
  EXPECT_EQ(dkim_sig_hdrsigned(sigs[1], reinterpret_cast<const unsigned char*>("subject")), 1);
  // The whole name has to match, so the beginning of a signed name does not count.
  EXPECT_EQ(dkim_sig_hdrsigned(sigs[1], reinterpret_cast<const unsigned char*>("Sub")), 0);
  EXPECT_EQ(dkim_sig_hdrsigned(sigs[1], reinterpret_cast<const unsigned char*>("DKIM-Signature")), 0);
  dkim_free(d);
  dkim_lib_close(lib);
}

// Host callbacks: prescreen may ignore signatures or reject; the final
// callback sees the list; per-signature contexts are made and freed.
int g_contexts = 0;
// Global because the callbacks are lambdas without captures, which is what lets them convert to
// plain function pointers.
std::vector<int> g_tags;
// One context serves all the runs, so a callback stays in force until it is replaced or set to
// null. The steps depend on this order: each clears what would decide the verdict before the next
// one can.
TEST(DkimVerify, HostCallbacksAndMustBeSigned) {
  const std::string msg = Signed();
  DKIM_LIB* lib = dkim_lib_init();
  // The counter goes up for each context made and down in the free callback, so it shows how many
  // are alive.
  dkim_set_signature_handler_alloc(lib, [] { return static_cast<void*>(new int(++g_contexts)); });
  dkim_set_signature_handler_free(lib, [](void* p) {
    delete static_cast<int*>(p);
    --g_contexts;
  });
  dkim_set_signature_tagvalues(lib, [](void*, dkim_param_t param, const unsigned char*, unsigned) {
    g_tags.push_back(param);
  });
  EXPECT_EQ(Verify(msg, Key2048().record, lib).rc, DKIM_OK);
  // Verify has freed its handle by now, so a value other than 0 would mean a context was never
  // released or was released twice.
  EXPECT_EQ(g_contexts, 0);
  EXPECT_NE(std::find(g_tags.begin(), g_tags.end(), DKIM_PARAM_BODYHASH), g_tags.end());
  dkim_set_prescreen(lib, [](DKIM*, DKIM_SIGINFO** sigs, int n) {
    for (int i = 0; i < n; ++i) dkim_sig_ignore(sigs[i]);
    return DKIM_CBSTAT_CONTINUE;
  });
  // With all its signatures ignored, the message counts as unsigned.
  EXPECT_EQ(Verify(msg, Key2048().record, lib).rc, DKIM_NOSIG);
  dkim_set_prescreen(lib, [](DKIM*, DKIM_SIGINFO**, int) { return DKIM_CBSTAT_REJECT; });
  EXPECT_EQ(Verify(msg, Key2048().record, lib).rc, DKIM_CBREJECT);
  // Removed so that processing gets as far as the final callback.
  dkim_set_prescreen(lib, nullptr);
  dkim_set_final(lib, [](DKIM*, DKIM_SIGINFO**, int) { return DKIM_CBSTAT_TRYAGAIN; });
  // The answer of the final callback replaces the DKIM_OK that this message earned above.
  EXPECT_EQ(Verify(msg, Key2048().record, lib).rc, DKIM_CBTRYAGAIN);
  dkim_set_final(lib, nullptr);
  // A must-be-signed name present in the message but not signed.
  static const char* const mbs[] = {"X-Mailer", nullptr};
  dkim_set_option(lib, DKIM_OPTS_MUSTBESIGNED, const_cast<char**>(mbs), 1);
  EXPECT_EQ(Verify(msg, Key2048().record, lib).rc, DKIM_OK);  // absent: fine
  // The field goes in after signing, so no signature covers it. The replaced text begins with a
  // line break, which keeps the match at the start of a header line.
  EXPECT_EQ(Verify(Edit(msg, "\r\nSubject: Quarterly", "\r\nX-Mailer: m\r\nSubject: Quarterly"), Key2048().record, lib).sigerr,
            DKIM_SIGERROR_MBSFAILED);
  dkim_lib_close(lib);
}

TEST(DkimVerify, GranularityServiceAndSubdomainRules) {
  struct Case {
    const char* name;
    // The part before @ is what g= is compared with. Without i= it is empty, so g=bob cannot
    // match.
    std::string signer;  // i=, "" for none
    // In g= only the star is special: "a+*" accepts a+b but not aab, and "a.c*" refuses axc. An
    // overlong pattern counts as a mismatch and not as an error of its own. Flag s in t= demands
    // that the i= domain equals d=, alone or in a list such as y:s.
    std::string tags;    // key record tags before p=
    int sigerr;
  } cases[] = {
      {"g=* any", "bob@example.com", "g=*;", DKIM_SIGERROR_OK},
      {"prefix match", "abc@example.com", "g=ab*;", DKIM_SIGERROR_OK},
      {"prefix mismatch", "xbc@example.com", "g=ab*;", DKIM_SIGERROR_GRANULARITY},
      {"plus is literal", "a+b@example.com", "g=a+*;", DKIM_SIGERROR_OK},
      {"plus is not a repeat", "aab@example.com", "g=a+*;", DKIM_SIGERROR_GRANULARITY},
      {"dot is not a wildcard", "axc@example.com", "g=a.c*;", DKIM_SIGERROR_GRANULARITY},
      {"bracket is literal", "[a]x@example.com", "g=[a]*;", DKIM_SIGERROR_OK},
      {"exact", "bob@example.com", "g=bob;", DKIM_SIGERROR_OK},
      {"exact mismatch", "bobby@example.com", "g=bob;", DKIM_SIGERROR_GRANULARITY},
      {"no i=: empty local part", "", "g=bob;", DKIM_SIGERROR_GRANULARITY},
      {"pattern too long", "bob@example.com", "g=" + std::string(300, 'b') + "*;", DKIM_SIGERROR_GRANULARITY},
      {"subdomain with flag s", "bob@mail.example.com", "t=s;", DKIM_SIGERROR_SUBDOMAIN},
      {"own domain with flag s", "bob@example.com", "t=y:s;", DKIM_SIGERROR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed again for each case, as i= is inside the signed field and a later edit would break
    // the signature.
    const std::string msg = Signed(Opts([&](SignOptions& o) { o.signer = c.signer; }));
    EXPECT_EQ(Verify(msg, c.tags + " p=" + Key2048().p).sigerr, c.sigerr);
  }
}

TEST(DkimVerify, CopiedHeaders) {
  // This flag makes the signer copy the header fields into z=.
  const std::string msg = Signed(Opts([](SignOptions& o) { o.flags = DKIM_LIBFLAGS_ZTAGS; }));
  DKIM_LIB* lib = dkim_lib_init();
  DKIM_ERR st = DKIM_OK;
  DKIM* d = dkim_verify(lib, "t", &st);
  dkim_set_public_key(d, Key2048().record.data(), static_cast<unsigned>(Key2048().record.size()));
  ASSERT_EQ(dkim_chunk(d, reinterpret_cast<const unsigned char*>(msg.data()), static_cast<unsigned>(msg.size())),
            DKIM_OK);
  ASSERT_EQ(dkim_chunk(d, nullptr, 0), DKIM_OK);
  ASSERT_EQ(dkim_eom(d), DKIM_OK);
  // Fewer slots than the message has fields, to show what happens when they run out.
  char* ptrs[3];
  // On input the number of slots, on output the number of copied fields. The latter can be larger,
  // here 5 for 3 slots, so a caller must not use it unchecked as the bound when reading the array.
  int n = 3;
  ASSERT_EQ(dkim_ohdrs(d, nullptr, ptrs, &n), DKIM_OK);
  EXPECT_EQ(n, 5);  // more fields than room: the count says so
  EXPECT_STREQ(ptrs[0], "From: Alice Example <alice@example.com>");
  // The semicolon and the bar separate tags and z= entries, so they come back intact only if they
  // were escaped on signing and decoded here.
  EXPECT_STREQ(ptrs[2], "Subject: Quarterly figures; draft | two");
  n = 0;
  EXPECT_EQ(dkim_ohdrs(d, nullptr, ptrs, &n), DKIM_BAD_PARAM);
  dkim_free(d);

  // A bad escape in z= is refused.
  const std::string bad = Edit(msg, "z=From:", "z=Fr=ZZom:");
  d = dkim_verify(lib, "t", &st);
  dkim_set_public_key(d, Key2048().record.data(), static_cast<unsigned>(Key2048().record.size()));
  ASSERT_EQ(dkim_chunk(d, reinterpret_cast<const unsigned char*>(bad.data()), static_cast<unsigned>(bad.size())),
            DKIM_OK);
  // The result is ignored here and in the next call: the edited field no longer verifies, but its
  // copied headers can still be asked for.
  dkim_chunk(d, nullptr, 0);
  dkim_eom(d);
  n = 3;
  // "=ZZ" is not a hex escape, and it spoils the whole list although the other entries are fine.
  EXPECT_EQ(dkim_ohdrs(d, nullptr, ptrs, &n), DKIM_INVALID);
  dkim_free(d);
  dkim_lib_close(lib);
}

TEST(DkimVerify, DomainSelectorOfAField) {
  DKIM_LIB* lib = dkim_lib_init();
  // Takes size by value and returns it as the library left it, so each call can check both the
  // result code and the reported length.
  auto ask = [&](const std::string& field, int size, std::string* out) {
    // At least one byte, so that the buffer has valid storage even for a size of 0.
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1));
    const DKIM_ERR rc =
        dkim_get_domain_selector(lib, field.data(), static_cast<unsigned>(field.size()), buf.data(), &size);
    if (rc == DKIM_OK) *out = std::string(buf.data());
    return std::make_pair(rc, size);
  };
  const std::string field =
      "DKIM-Signature: v=1; a=rsa-sha256; d=Example.com; s=S1; h=from:to; bh=AAAA; b=AAAA";
  std::string name;
  // On success the size is the length without the terminator: "s1" (2) + "._domainkey." (12) +
  // "example.com" (11) = 25.
  EXPECT_EQ(ask(field, 200, &name), std::make_pair(DKIM_OK, 25));
  // Selector and domain are both lower-cased.
  EXPECT_EQ(name, "s1._domainkey.example.com");
  // When the buffer is too small the size is what would be needed, including the terminator, so 26
  // and not 25. The next call shows that exactly this much is enough.
  EXPECT_EQ(ask(field, 10, &name), std::make_pair(DKIM_SMALL_BUFFER, 26));
  EXPECT_EQ(ask(field, 26, &name), std::make_pair(DKIM_OK, 25));
  struct Case {
    const char* name;
    // The field must begin with exactly "DKIM-Signature: ", one blank after the colon and none
    // before it, and anything else is DKIM_BADSIG. Faults in the tags behind it are DKIM_SYNTAX,
    // and a field that is too long is DKIM_INTERNAL.
    std::string field;
    DKIM_ERR rc;
  } cases[] = {
      {"space before colon", Edit(field, "DKIM-Signature:", "DKIM-Signature :"), DKIM_BADSIG},
      {"no space after colon", Edit(field, ": v=1", ":v=1"), DKIM_BADSIG},
      {"other field", Edit(field, "DKIM-Signature", "DKIM-Signaturx"), DKIM_BADSIG},
      {"no colon", "DKIM-Signature v=1", DKIM_BADSIG},
      {"does not parse", Edit(field, "v=1;", "v=1; v=1;"), DKIM_SYNTAX},
      {"required tag missing", Edit(field, "s=S1; ", ""), DKIM_SYNTAX},
      {"too long", field + "; z=" + std::string(4100, 'a'), DKIM_INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.field, 200, &name).first, c.rc);
  }
  int size = 10;
  char buf[10];
  EXPECT_EQ(dkim_get_domain_selector(lib, field.data(), 0, buf, &size), DKIM_BAD_PARAM);
  // A buffer of no size is a bad argument and not a small buffer, so no needed size is to be
  // expected.
  size = 0;
  EXPECT_EQ(dkim_get_domain_selector(lib, field.data(), static_cast<unsigned>(field.size()), buf, &size),
            DKIM_BAD_PARAM);
  dkim_lib_close(lib);
}

// One context shared by threads: more keys than the context keeps decoded,
// each message checked against its own key and a wrong one, in an order
// that makes the threads replace each other's cached keys.
TEST(DkimVerify, ThreadsShareOneContextAndItsKeys) {
  constexpr int kKeys = 66;
  std::vector<dkim_test::TestKey> keys;
  std::vector<std::string> msgs;
  for (int i = 0; i < kKeys; ++i) {
    // 1024 bits is the smallest size that still verifies, which keeps the making of 66 keys short.
    keys.push_back(dkim_test::MakeKey(1024));
    const auto s = SignWith(SampleMessage(), keys[i].pem,
                            Opts([&](SignOptions& o) { o.domain = "d" + std::to_string(i) + ".example"; }));
    ASSERT_EQ(s.rc, DKIM_OK);
    msgs.push_back(WithField(s.field, SampleMessage()));
  }
  DKIM_LIB* lib = dkim_lib_init();
  // The threads only count failures, and the main thread does the one check after they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes it. All else is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kKeys; ++i) {
          // 7 and 66 have no common factor, so each round visits every key exactly once. Thread 0
          // starts with keys 0, 7 and 14 while thread 1 starts with 17, 24 and 31, so they ask for
          // different keys at the same time.
          const int k = (i * 7 + t * 17 + round) % kKeys;
          const std::string& m = msgs[k];
          if (dkim_verify_message(lib, m.data(), static_cast<unsigned>(m.size()), keys[k].record.c_str()) != DKIM_OK)
            ++wrong;
          // The neighbouring key, with 65 wrapping round to 0. A cache that handed out the wrong
          // decoded key would show here or in the check above.
          const std::string& other = keys[(k + 1) % kKeys].record;
          if (dkim_verify_message(lib, m.data(), static_cast<unsigned>(m.size()), other.c_str()) != DKIM_BADSIG) ++wrong;
        }
      }
    });
  }
  // All threads must be done before the count is read and the context is closed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  dkim_lib_close(lib);
}

TEST(DkimKeys, TxtAnswersToKeyText) {
  // Character-strings: length byte, bytes.
  auto strings = [](std::initializer_list<std::string> parts) {
    std::string r;
    // The length has to fit in one byte, so a part may be at most 255 long.
    for (const auto& p : parts) r += static_cast<char>(p.size()) + p;
    return r;
  };
  // Together 300 bytes, so 301 with the terminator: an output size of 301 fits exactly and 300 is
  // one short.
  const std::string a(200, 'a'), b(100, 'b');
  struct Case {
    const char* name;
    // One entry for each TXT record in the answer. The strings within one record are joined with
    // nothing between them, whereas two records are ambiguous and refused. In the cut record the
    // length byte promises 200 bytes but only 149 follow.
    std::vector<std::string> records;
    unsigned outsize;
    DKIM_CBSTAT st;
    std::string text;
  } cases[] = {
      {"two strings joined", {strings({a, b})}, 1025, DKIM_CBSTAT_CONTINUE, a + b},
      {"empty second string", {strings({a, ""})}, 1025, DKIM_CBSTAT_CONTINUE, a},
      {"three strings", {strings({"v=DKIM1; ", "p=AB", "CD"})}, 1025, DKIM_CBSTAT_CONTINUE, "v=DKIM1; p=ABCD"},
      {"empty record", {std::string()}, 1025, DKIM_CBSTAT_CONTINUE, ""},
      {"no record", {}, 1025, DKIM_CBSTAT_NOTFOUND, ""},
      {"two records", {strings({a}), strings({b})}, 1025, DKIM_CBSTAT_MULTIANS, ""},
      {"string past the end", {strings({a}).substr(0, 150)}, 1025, DKIM_CBSTAT_ERROR, ""},
      {"exactly fits", {strings({a, b})}, 301, DKIM_CBSTAT_CONTINUE, a + b},
      {"one byte short", {strings({a, b})}, 300, DKIM_CBSTAT_BADPARAM, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const unsigned char*> ptrs;
    std::vector<unsigned> lens;
    for (const auto& r : c.records) {
      ptrs.push_back(reinterpret_cast<const unsigned char*>(r.data()));
      lens.push_back(static_cast<unsigned>(r.size()));
    }
    // Eight bytes more than the function is told about, filled with a pattern that reveals a write
    // past the end.
    std::vector<unsigned char> out(c.outsize + 8, 0xA5);
    // Room on input, length of the text without its terminator on output.
    unsigned len = c.outsize;
    EXPECT_EQ(dkim_txt_to_key(ptrs.data(), lens.data(), static_cast<unsigned>(ptrs.size()), out.data(), &len), c.st);
    if (c.st == DKIM_CBSTAT_CONTINUE) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), len), c.text);
      EXPECT_EQ(out[len], 0);
    }
    // The first byte beyond the stated size must be untouched, whatever the result.
    EXPECT_EQ(out[c.outsize], 0xA5);
  }
}

TEST(DkimKeys, KeyFile) {
  orlinde_test::TempDir tmp("orlinde_dkimkeys");
  const std::string path = tmp.file("keys");
  // Only the line with the tab is the right answer. The blank line and the one without a separator
  // are skipped, two blanks do not count as a separator, and example.co is a different name. The
  // last line matches too, but the first match wins.
  ASSERT_TRUE(orlinde_test::WriteFile(path,
                                      "\n"
                                      "nospace\n"
                                      "sel._domainkey.example.com  v=DKIM1; p=TWO\n"
                                      "sel._domainkey.example.co v=DKIM1; p=SHORT\n"
                                      "sel._domainkey.example.com\tv=DKIM1; p=GOOD\n"
                                      "sel._domainkey.example.com v=DKIM1; p=LATER\n"));
  // Filled in by hand with just the fields this lookup needs, and the rest is zero.
  DKIM_SIGINFO sig{};
  sig.sig_selector = reinterpret_cast<const unsigned char*>("sel");
  sig.sig_selector_len = 3;
  sig.sig_domain = reinterpret_cast<const unsigned char*>("example.com");
  sig.sig_domain_len = 11;
  sig.sig_query = DKIM_QUERY_FILE;
  unsigned char buf[256];
  unsigned len = sizeof buf;
  ASSERT_EQ(dkim_get_key_file(&sig, path.c_str(), buf, &len), DKIM_CBSTAT_CONTINUE);
  // The line break at the end of the line is part of the returned text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "v=DKIM1; p=GOOD\n");
  // Restored because the call before replaced the room with the length of the text.
  len = sizeof buf;
  EXPECT_EQ(dkim_get_key_file(&sig, "", buf, &len), DKIM_CBSTAT_NOTFOUND);
  // A file that cannot be opened is an error, whereas an empty path above merely finds nothing.
  EXPECT_EQ(dkim_get_key_file(&sig, tmp.file("none").c_str(), buf, &len), DKIM_CBSTAT_ERROR);
  // As long as example.com, so the stored length of 11 stays right.
  sig.sig_domain = reinterpret_cast<const unsigned char*>("example.net");
  EXPECT_EQ(dkim_get_key_file(&sig, path.c_str(), buf, &len), DKIM_CBSTAT_NOTFOUND);
  // The query method is checked as well: the same file is refused for a signature that asks for
  // DNS.
  sig.sig_query = DKIM_QUERY_DNS;
  EXPECT_EQ(dkim_get_key_file(&sig, path.c_str(), buf, &len), DKIM_CBSTAT_ERROR);
}

// Author domain practices through a scripted host callback.
struct PolicyScript {
  int calls = 0;
  int exists_calls = 0;
  // Answer to the existence query. A value other than DKIM_CBSTAT_CONTINUE makes that query itself
  // fail, while exists_status says whether the domain was found.
  DKIM_CBSTAT exists = DKIM_CBSTAT_CONTINUE;
  dkim_pqstat_t exists_status = DKIM_PQSTAT_NOERROR;
  // Answer to the practice query that follows, for which record supplies the text.
  DKIM_CBSTAT practice = DKIM_CBSTAT_CONTINUE;
  std::string record;
  std::string last_query;
};
// Global because the callback gets no pointer of the host's own. Each scenario assigns {} to it
// first, which also sets the counters back to 0.
PolicyScript g_policy;

// Plays the host's DNS for both queries of a policy lookup. With excheck set it is asked only
// whether the domain exists and leaves buf alone, and otherwise it hands over the record text.
DKIM_CBSTAT PolicyLookup(DKIM*, unsigned char* query, int excheck, unsigned char* buf, unsigned buflen,
                         dkim_pqstat_t* qstatus) {
  ++g_policy.calls;
  g_policy.last_query = reinterpret_cast<char*>(query);
  if (excheck) {
    ++g_policy.exists_calls;
    *qstatus = g_policy.exists_status;
    return g_policy.exists;
  }
  *qstatus = DKIM_PQSTAT_NOERROR;
  // Cuts the record to the buffer and always terminates it.
  snprintf(reinterpret_cast<char*>(buf), buflen, "%s", g_policy.record.c_str());
  return g_policy.practice;
}

TEST(DkimPolicy, PracticeLookup) {
  const std::string msg = Signed();
  DKIM_LIB* lib = dkim_lib_init();
  // Verifies the message to the end on a new handle and then asks for the policy. Result and flags
  // are read before the handle is freed.
  auto run = [&](dkim_policy_t* code, DKIM_PSTATE* ps, int* presult, unsigned* flags) {
    DKIM_ERR st = DKIM_OK;
    DKIM* d = dkim_verify(lib, "t", &st);
    dkim_set_public_key(d, Key2048().record.data(), static_cast<unsigned>(Key2048().record.size()));
    dkim_chunk(d, reinterpret_cast<const unsigned char*>(msg.data()), static_cast<unsigned>(msg.size()));
    dkim_chunk(d, nullptr, 0);
    dkim_eom(d);
    const DKIM_ERR rc = dkim_policy(d, code, ps);
    *presult = dkim_getpresult(d);
    *flags = dkim_getpolicyflags(d);
    dkim_free(d);
    return rc;
  };
  // Not one of the values expected below, so the first check of the code needs a real write.
  dkim_policy_t code = 99;
  int presult = 0;
  unsigned flags = 0;
  EXPECT_EQ(run(&code, nullptr, &presult, &flags), DKIM_CANTVRFY);  // no callback
  dkim_set_policy_lookup(lib, PolicyLookup);

  g_policy = {};
  g_policy.record = "dkim=discardable; t=y:s";
  EXPECT_EQ(run(&code, nullptr, &presult, &flags), DKIM_OK);
  EXPECT_EQ(code, DKIM_POLICY_DISCARDABLE);
  // Both flags of t=y:s are set, as two bits that add up to 3.
  EXPECT_EQ(flags, 3u);
  EXPECT_EQ(presult, DKIM_PRESULT_AUTHOR);
  // The existence query came earlier, so the name kept is that of the practice query: a fixed
  // prefix and the domain of the From field.
  EXPECT_EQ(g_policy.last_query, "_adsp._domainkey.example.com");

  g_policy = {};
  g_policy.exists_status = DKIM_PQSTAT_NXDOMAIN;
  EXPECT_EQ(run(&code, nullptr, &presult, &flags), DKIM_OK);
  EXPECT_EQ(code, DKIM_POLICY_NONE);
  EXPECT_EQ(presult, DKIM_PRESULT_NXDOMAIN);
  // A domain that does not exist settles the matter, and no practice query is sent.
  EXPECT_EQ(g_policy.calls, 1);

  g_policy = {};
  g_policy.practice = DKIM_CBSTAT_NOTFOUND;
  EXPECT_EQ(run(&code, nullptr, &presult, &flags), DKIM_OK);
  EXPECT_EQ(code, DKIM_POLICY_NONE);
  // The author domain exists but publishes no record, so the code is "none" as for a missing
  // domain, and only this result tells the two apart.
  EXPECT_EQ(presult, DKIM_PRESULT_AUTHOR);

  // Try again later: the second call skips the existence query.
  g_policy = {};
  g_policy.practice = DKIM_CBSTAT_TRYAGAIN;
  // Carries the progress of the lookup from one run to the next, although each run has its own
  // handle. It must start zeroed.
  DKIM_PSTATE ps{};
  EXPECT_EQ(run(&code, &ps, &presult, &flags), DKIM_CBTRYAGAIN);
  // Changed in place and not reset, so that the counters keep adding up over both runs.
  g_policy.practice = DKIM_CBSTAT_CONTINUE;
  g_policy.record = "dkim=all";
  EXPECT_EQ(run(&code, &ps, &presult, &flags), DKIM_OK);
  EXPECT_EQ(code, DKIM_POLICY_ALL);
  // One over two runs, so the second went straight to the practice query.
  EXPECT_EQ(g_policy.exists_calls, 1);

  g_policy = {};
  // A refusal at the existence query already ends the lookup with the matching error.
  g_policy.exists = DKIM_CBSTAT_REJECT;
  EXPECT_EQ(run(&code, nullptr, &presult, &flags), DKIM_CBREJECT);
  g_policy = {};
  g_policy.record = "t=y";  // no dkim= tag
  EXPECT_EQ(run(&code, nullptr, &presult, &flags), DKIM_SYNTAX);
  dkim_lib_close(lib);
}

}  // namespace
