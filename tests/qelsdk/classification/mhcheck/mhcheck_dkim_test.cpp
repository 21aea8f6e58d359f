// The header check's DKIM step over messages signed by python3-dkim, with
// the keys handed back as answers to its TXT questions.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "mhcheck_dkim.h"

namespace {

// Makes two RSA keys, signs the messages and prints one "name<TAB>hex"
// line per output: the key records and the signed messages.
const char kSigner[] = R"PY(
import sys
try:
    import dkim
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.hazmat.primitives import serialization
except ImportError:
    sys.exit(77)
import base64

def key():
    k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                          serialization.NoEncryption())
    spki = k.public_key().public_bytes(serialization.Encoding.DER,
                                       serialization.PublicFormat.SubjectPublicKeyInfo)
    return pem, b"v=DKIM1; k=rsa; p=" + base64.b64encode(spki)

k1, r1 = key()
k2, r2 = key()
body = (b"From: Sender <a@example.com>\r\nTo: b@example.org\r\nSubject: hello\r\n"
        b"Date: Thu, 17 Dec 2026 10:00:00 +0000\r\n\r\nline one\r\nline two\r\n")
hdrs = [b"from", b"to", b"subject", b"date"]
def sign(msg, sel, dom, k):
    return dkim.sign(msg, sel, dom, k, include_headers=hdrs) + msg
out = {
    "record1": r1,
    "record2": r2,
    "one": sign(body, b"s1", b"Example.COM", k1),
    "two": sign(sign(body, b"s1", b"example.com", k1), b"s2", b"example.net", k2),
    "gone": sign(body, b"gone", b"example.com", k1),
}
out["tampered"] = out["one"].replace(b"line two", b"line 2!!")
for name, data in out.items():
    print(name + "\t" + data.hex())
)PY";

// The signer script runs once for the suite and its output stays in data_, while each test gets a
// library handle and a context of its own. A test feeds a message, calls Check to learn which key
// names are wanted, hands the records to the context and calls Check again. Once that second call
// returns no names, the verdict and the per-signature results can be read.
class DkimCheck : public ::testing::Test {
 protected:
  // A non-zero exit, such as the script's 77 for a missing Python module, leaves the map empty,
  // and SetUp then skips the test.
  static void SetUpTestSuite() {
    const orlinde_test::CommandResult r = orlinde_test::RunPython(kSigner);
    if (r.status != 0) return;
    for (const std::string &line : orlinde_test::SplitLines(r.out)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      (*data_)[line.substr(0, tab)] = orlinde_test::Unhex(line.substr(tab + 1));
    }
  }
  void SetUp() override {
    // The skip returns before lib_ and ctx_ are made. GoogleTest still calls TearDown afterwards,
    // which is why both are tested for null there.
    if (data_->empty()) GTEST_SKIP() << "python3-dkim or python3-cryptography is missing";
    lib_ = dkim_lib_init();
    ASSERT_NE(lib_, nullptr);
    ASSERT_EQ(mhchdkim_create_context(&ctx_, lib_), MHCheck_Ok);
  }
  void TearDown() override {
    // The context was created on top of lib_, so it has to go first.
    if (ctx_ != nullptr) mhchdkim_release_context(ctx_);
    if (lib_ != nullptr) dkim_lib_close(lib_);
  }
  // operator[] adds an empty string for an unknown name, so a mistyped name yields an empty
  // message or record, not an error. The reference points into the shared map, so c_str() stays
  // valid for the whole call it is passed to.
  static const std::string &Data(const char *name) { return (*data_)[name]; }

  // ASSERT_EQ needs a void function and leaves only this helper, so a test goes on after a failed
  // feed, though it is marked as failed.
  void Feed(const std::string &msg) {
    ASSERT_EQ(mhchdkim_msg_chunk_process(ctx_, msg.data(), static_cast<int>(msg.size())), MHCheck_Ok);
  }
  // Runs the check and returns the names it asks for.
  std::vector<std::string> Check(MHChDKIMLevelT level = MHChDKIMLevel_SignsVerify) {
    PMHChQS qs = nullptr;
    unsigned n = 0;
    EXPECT_EQ(mhchdkim_check_dkim(ctx_, level, &qs, &n), MHCheck_Ok);
    std::vector<std::string> names;
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_EQ(qs[i].qType, MHChQ_TXT);
      // The name is copied into a std::string here because the question data is released below.
      names.push_back(static_cast<const MHChQData_RR *>(qs[i].qData)->object);
    }
    // Releasing takes two steps: first the data held by the n questions, then the array itself
    // with free.
    mhchecklib_release_query_data(qs, n);
    std::free(qs);
    // Sorting lets tests compare whole lists and index them without relying on the order in which
    // the questions come out.
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::map<std::string, std::string> *data_;
  DKIM_LIB *lib_ = nullptr;
  PMHChDKIMS ctx_ = nullptr;
};

// Allocated once and never deleted, so no destructor runs for it at exit.
std::map<std::string, std::string> *DkimCheck::data_ = new std::map<std::string, std::string>;

TEST_F(DkimCheck, OneSignatureAsksItsKeyAndVerifies) {
  Feed(Data("one"));
  // The domain is lower-cased in the question.
  ASSERT_EQ(Check(), std::vector<std::string>{"s1._domainkey.example.com"});
  EXPECT_TRUE(mhchdkim_is_wait_for_dns_data(ctx_));
  ASSERT_EQ(mhchdkim_add_dns(ctx_, "s1._domainkey.example.com", Data("record1").c_str(), DNSRR_TXT),
            MHCheck_Ok);
  EXPECT_TRUE(Check().empty());
  EXPECT_EQ(mhchdkim_vrf_res(ctx_), DKIM_OK);
  EXPECT_EQ(mhchdkim_signs_num(ctx_), 1u);
  EXPECT_TRUE(mhchdkim_sign_is_verified(ctx_, 0));
  ASSERT_NE(mhchdkim_sign_domain(ctx_, 0), nullptr);
  EXPECT_STREQ(mhchdkim_sign_domain(ctx_, 0)->value, "example.com");
  EXPECT_STREQ(mhchdkim_q_domain(ctx_), "s1._domainkey.example.com");
  EXPECT_EQ(mhchdkim_q_stat(ctx_), 1u);
  MHChDKIMResS res;
  ASSERT_EQ(mhchdkim_get_result(ctx_, &res), MHCheck_Ok);
  EXPECT_EQ(res.dkim_vrf_res, DKIM_OK);
  // This has to be an ASSERT, since the next line indexes the first signature.
  ASSERT_EQ(res.dkim_signs_num, 1u);
  EXPECT_EQ(res.dkim_signs[0].sig_error, DKIM_SIGERROR_OK);
  mhchdkim_release_result(&res);
}

TEST_F(DkimCheck, KeyAnswersDecideTheVerdict) {
  struct Case {
    const char *name;
    const char *message;
    std::vector<std::string> records;  // the answer to the key question
    DKIM_ERR want;
  } cases[] = {
      {"good key", "one", {Data("record1")}, DKIM_OK},
      {"no key record", "one", {}, DKIM_NOKEY},
      {"two key records", "one", {Data("record1"), Data("record2")}, DKIM_MULTIDNSREPLY},
      {"another key", "one", {Data("record2")}, DKIM_BADSIG},
      {"changed body", "tampered", {Data("record1")}, DKIM_BADSIG},
      {"key gone from DNS", "gone", {}, DKIM_NOKEY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One context serves all the cases. Without the reset, the next Feed would be refused, because
    // text is not accepted after a check has run.
    ASSERT_EQ(mhchdkim_reset_context(ctx_), MHCheck_Ok);
    Feed(Data(c.message));
    const std::vector<std::string> asked = Check();
    ASSERT_EQ(asked.size(), 1u);
    // recs only borrows the strings of c.records, which outlive the call. An empty list is still
    // an answer: it closes the question with zero records, so the next Check ends with DKIM_NOKEY
    // and does not keep waiting.
    std::vector<const char *> recs;
    for (const std::string &r : c.records) recs.push_back(r.c_str());
    ASSERT_EQ(mhchdkim_add_rrs(ctx_, asked[0].c_str(), recs.data(), static_cast<unsigned>(recs.size()),
                               DNSRR_TXT),
              MHCheck_Ok);
    EXPECT_TRUE(Check().empty());
    EXPECT_EQ(mhchdkim_vrf_res(ctx_), c.want);
    // The result mask stays empty for bad verdicts too; a missing key or a bad signature shows
    // only in mhchdkim_vrf_res.
    EXPECT_EQ(mhchdkim_res_mask(ctx_), MHChDKIMResMask_Empty);
  }
}

// The message is signed as example.com with the first key and then, over that, as example.net with
// the second. Check sorts the names, so asked[0] is the s1 question and pairs with record1.
TEST_F(DkimCheck, TwoSignaturesAskForBothKeys) {
  Feed(Data("two"));
  const std::vector<std::string> asked = Check();
  ASSERT_EQ(asked, (std::vector<std::string>{"s1._domainkey.example.com", "s2._domainkey.example.net"}));
  // Nothing is decided before the keys are in.
  EXPECT_EQ(mhchdkim_vrf_res(ctx_), DKIM_RESOLV_ERROR);
  ASSERT_EQ(mhchdkim_add_dns(ctx_, asked[0].c_str(), Data("record1").c_str(), DNSRR_TXT), MHCheck_Ok);
  ASSERT_EQ(mhchdkim_add_dns(ctx_, asked[1].c_str(), Data("record2").c_str(), DNSRR_TXT), MHCheck_Ok);
  EXPECT_TRUE(Check().empty());
  EXPECT_EQ(mhchdkim_vrf_res(ctx_), DKIM_OK);
  ASSERT_EQ(mhchdkim_signs_num(ctx_), 2u);
  EXPECT_TRUE(mhchdkim_sign_is_verified(ctx_, 0));
  EXPECT_TRUE(mhchdkim_sign_is_verified(ctx_, 1));
  EXPECT_EQ(mhchdkim_q_stat(ctx_), 2u);

  // One key missing: the other signature still verifies the message.
  ASSERT_EQ(mhchdkim_reset_context(ctx_), MHCheck_Ok);
  Feed(Data("two"));
  ASSERT_EQ(Check().size(), 2u);
  // A null value answers the question without a record, so the context no longer waits for this
  // key.
  ASSERT_EQ(mhchdkim_add_dns(ctx_, "s2._domainkey.example.net", nullptr, DNSRR_TXT), MHCheck_Ok);
  EXPECT_FALSE(Check().empty());  // still waits for the first key
  ASSERT_EQ(mhchdkim_add_dns(ctx_, "s1._domainkey.example.com", Data("record1").c_str(), DNSRR_TXT),
            MHCheck_Ok);
  EXPECT_TRUE(Check().empty());
  EXPECT_EQ(mhchdkim_vrf_res(ctx_), DKIM_OK);
  // The sum is compared because the test does not fix which index holds which signature: one must
  // be verified and the other not.
  unsigned verified = mhchdkim_sign_is_verified(ctx_, 0) + mhchdkim_sign_is_verified(ctx_, 1);
  EXPECT_EQ(verified, 1u);

  // Both keys missing: no key, never a bad signature.
  ASSERT_EQ(mhchdkim_reset_context(ctx_), MHCheck_Ok);
  Feed(Data("two"));
  ASSERT_EQ(Check().size(), 2u);
  // Closes both open questions without an answer, so the next Check can finish.
  ASSERT_EQ(mhchdkim_interrupt_all_awaited_queries(ctx_), MHCheck_Ok);
  EXPECT_TRUE(Check().empty());
  EXPECT_EQ(mhchdkim_vrf_res(ctx_), DKIM_NOKEY);
}

TEST_F(DkimCheck, WithoutDnsTheKeyIsMissing) {
  // With this mode set before the check, no question is handed out and the key counts as missing
  // at once.
  mhchdkim_set_no_dns_info_mode(ctx_, 1);
  Feed(Data("one"));
  EXPECT_TRUE(Check().empty());
  EXPECT_EQ(mhchdkim_vrf_res(ctx_), DKIM_NOKEY);
}

TEST_F(DkimCheck, IntakeLevelsAndRefusedAnswers) {
  // No signature: decided without a question.
  Feed("From: a@example.com\nSubject: x\n\nbody\n");
  EXPECT_TRUE(Check().empty());
  EXPECT_EQ(mhchdkim_vrf_res(ctx_), DKIM_NOSIG);
  EXPECT_EQ(mhchdkim_q_domain(ctx_), nullptr);
  int len = 0;
  const char *buf = mhchdkim_msg_buffer(ctx_, &len);
  ASSERT_NE(buf, nullptr);
  // Each of the four bare line feeds fed above is stored as CR LF.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)),
            "From: a@example.com\r\nSubject: x\r\n\r\nbody\r\n");
  // Text after the first check is refused.
  EXPECT_EQ(mhchdkim_msg_chunk_process(ctx_, "x", 1), MHCheckErr_InvParam);

  // Signatures listed first, keys asked only at the verify level, and the
  // signature step is not repeated.
  ASSERT_EQ(mhchdkim_reset_context(ctx_), MHCheck_Ok);
  Feed(Data("one"));
  // At this level the signature is parsed and its key name is already known, yet no question goes
  // out.
  EXPECT_TRUE(Check(MHChDKIMLevel_SignsGet).empty());
  EXPECT_STREQ(mhchdkim_q_domain(ctx_), "s1._domainkey.example.com");
  EXPECT_EQ(Check(), std::vector<std::string>{"s1._domainkey.example.com"});
  // An answer for a name that was not asked, or of another type, changes
  // nothing.
  EXPECT_EQ(mhchdkim_add_dns(ctx_, "s9._domainkey.example.com", Data("record1").c_str(), DNSRR_TXT),
            MHCheckErr_InvParam);
  EXPECT_EQ(mhchdkim_add_dns(ctx_, "s1._domainkey.example.com", "192.0.2.1", DNSRR_A),
            MHCheckErr_InvParam);
  // Both refused answers left the question open, so the right one is still accepted.
  EXPECT_TRUE(mhchdkim_is_wait_for_dns_data(ctx_));
  ASSERT_EQ(mhchdkim_add_dns(ctx_, "s1._domainkey.example.com", Data("record1").c_str(), DNSRR_TXT),
            MHCheck_Ok);
  EXPECT_TRUE(Check().empty());
  EXPECT_EQ(mhchdkim_vrf_res(ctx_), DKIM_OK);
  // One question in total, although the check ran three times and two answers were refused.
  EXPECT_EQ(mhchdkim_q_stat(ctx_), 1u);
}

}  // namespace
