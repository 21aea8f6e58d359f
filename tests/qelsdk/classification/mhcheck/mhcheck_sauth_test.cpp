// Tests of the sender-authentication check: whole messages through the
// project's lexer and the raw text into the check, the caller's callbacks,
// DNS and SPF answers from a table or from unbound and python3-spf, and
// DKIM signatures made by python3-dkim.
#include "mhcheck_sauth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "mhcheck_stack_fixture.h"

namespace {

using mhcheck_test::Answer;
using mhcheck_test::TableAnswerer;

std::string Data(const std::string &rel) {
  return orlinde_test::ReadFile(std::string(ORLINDE_TEST_DATA) + "/" + rel);
}

// Returned by value, so a test can add records of its own, as the DKIM test does, without changing
// the table of another.
std::map<std::string, Answer> Table() { return mhcheck_test::SauthTable(); }

// The caller's side: which checks to run and how far to trust.
struct Policy {
  // CheckFrom returns this value. Zero declines the message: FillTask is then not called and the
  // mask gets AuthSkip.
  unsigned check_from = 1;
  unsigned check_mask = MHChSAuthCheck_DNS;
  // FillTask writes this one value to every forwarder entry of the task, and dkim_trust likewise
  // to every signing domain.
  int fwd_trust = 0;
  int dkim_trust = 0;
  MHChErrT fill_result = MHCheck_Ok;
  const char *ask_in_check_from = nullptr;  // a name to ask A records of
  // Counts calls, not messages: a step that runs again after an answer is counted again.
  int from_calls = 0;
  int fill_calls = 0;
  std::string from_seen;
};

// The check reaches the test's Policy through ext, which is the ctx_ext pointer set in SAuth. The
// address is copied into from_seen, so the test can read it whatever happens to the context.
unsigned CheckFrom(PMHChSAuthS ctx, void *ext, PMHChEmailS from) {
  auto *p = static_cast<Policy *>(ext);
  ++p->from_calls;
  p->from_seen = from->value;
  if (p->ask_in_check_from != nullptr) {
    MHChQData_RR q{p->ask_in_check_from};
    // The result is not looked at. The open question makes the check hand it out and call this
    // function again once it is answered, so the same name is asked on both calls.
    mhchsauth_resolve(ctx, MHChQ_A, &q);
  }
  return p->check_from;
}

// The check sets fwds_num and dkims_num before the call, and the loops write trust only within
// those counts. Any result other than MHCheck_Ok ends the check with that error.
MHChErrT FillTask(PMHChSAuthS, void *ext, PMHChSAuthTaskS task) {
  auto *p = static_cast<Policy *>(ext);
  ++p->fill_calls;
  task->check_mask = p->check_mask;
  for (unsigned i = 0; i < task->fwds_num; ++i) task->fwds_tr[i] = p->fwd_trust;
  for (unsigned i = 0; i < task->dkims_num; ++i) task->dkim_domains_tr[i] = p->dkim_trust;
  return p->fill_result;
}

// Owns one context with its DKIM library and ties it to a Policy that must outlive it. The order
// is to construct it, pass a message to Message, call Run with an answerer and then read the
// results through c(). A reset of the context allows another message.
class SAuth {
 public:
  explicit SAuth(Policy *p) : policy_(p) {
    // obj_ is a member and not a local, so the structure whose address goes to the context lives
    // as long as the context does.
    obj_.ctx_ext = p;
    obj_.check_from_callback = &CheckFrom;
    obj_.fill_task_callback = &FillTask;
    lib_ = dkim_lib_init();
    EXPECT_EQ(mhchsauth_create_context(&c_, &obj_, lib_), MHCheck_Ok);
  }
  ~SAuth() {
    // The context uses the library, so it is released first.
    mhchsauth_release_context(c_);
    dkim_lib_close(lib_);
  }
  // A copy would release the same context and library a second time.
  SAuth(const SAuth &) = delete;
  SAuth &operator=(const SAuth &) = delete;

  PMHChSAuthS c() { return c_; }
  // The same text goes in twice, as lexer tokens and as raw bytes in one chunk. DKIM signatures
  // cover the bytes of the message, which tokens alone do not give.
  void Message(const std::string &msg) {
    mhcheck_test::FeedTokens(mhcheck_test::ScanTokens(msg), [this](int t, const char *v, int n) {
      return static_cast<int>(mhchsauth_check_token(c_, t, v, n));
    });
    EXPECT_EQ(mhchsauth_msg_chunk_process(c_, msg.data(), static_cast<int>(msg.size())), MHCheck_Ok);
  }
  // Converse keeps calling the check and puts the answers from a into the shared DNS context until
  // no question is left. With one set, answers arrive singly and not in batches; rounds, if given,
  // receives the number of rounds.
  MHChErrT Run(mhcheck_test::Answerer &a, bool one = false, unsigned *rounds = nullptr) {
    PMHChDNSCtxS dns = DnsCtx();
    return mhcheck_test::Converse(
        dns, a, one, [this](PMHChQS *q, unsigned *n) { return mhchsauth_check_message(c_, q, n); },
        rounds);
  }
  // The shared DNS context (the header checker's).
  PMHChDNSCtxS DnsCtx() { return mhchecklib_get_dns_ctx(mhchsauth_dns_ctx(c_)); }

 private:
  Policy *policy_;
  MHCheckSenderAuthenticationTaskObjectStruct obj_{};
  DKIM_LIB *lib_ = nullptr;
  PMHChSAuthS c_ = nullptr;
};

constexpr unsigned kDone = MHChSAuthResMask_Done;
// Tests compare the mask as a whole, so an unexpected extra flag fails as well. In decimal this
// value is the 1048594 that the C program prints for the direct message.
constexpr unsigned kAuthDNS = MHChSAuthResMask_Done | MHChSAuthResMask_AuthOk | MHChSAuthResMask_DNS_Pass;

TEST(SenderAuth, CreationNeedsBothCallbacks) {
  // The second callback is left null, which must be reported as a bad parameter, while a null
  // object or a null output pointer gives the null-pointer error.
  MHCheckSenderAuthenticationTaskObjectStruct obj{nullptr, &CheckFrom, nullptr};
  DKIM_LIB *lib = dkim_lib_init();
  // Starts as a non-null dummy, never dereferenced, so that the null check below proves that a
  // failed create clears the output.
  PMHChSAuthS c = reinterpret_cast<PMHChSAuthS>(&obj);
  EXPECT_EQ(mhchsauth_create_context(&c, &obj, lib), MHCheckErr_InvParam);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(mhchsauth_create_context(&c, nullptr, lib), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchsauth_create_context(nullptr, &obj, lib), MHCheckErr_NullPointer);
  // Over a caller's DNS context: three client slots are needed, and the
  // context keeps the answers across a reset of the check.
  MHCheckSenderAuthenticationTaskObjectStruct ok{nullptr, &CheckFrom, &FillTask};
  for (unsigned slots : {2u, 3u}) {
    SCOPED_TRACE(slots);
    MHCheckDNSContextStruct dns{};
    ASSERT_EQ(mhchecklib_dns_ctx_init(&dns, slots), MHCheck_Ok);
    PMHChSAuthS s = nullptr;
    const MHChErrT r = mhchsauth_create_client_context(&s, &ok, lib, &dns);
    // With two slots the context cannot attach all of its clients, so creation fails and the
    // output stays null.
    if (slots == 2) {
      EXPECT_EQ(r, MHCheckErr_Fail);
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_EQ(r, MHCheck_Ok);
      MHChQData_RR q{"example.com"};
      // Zero here goes with a question that is still open, as the wait flag on the next line
      // shows.
      EXPECT_EQ(mhchsauth_resolve(s, MHChQ_A, &q), 0);
      EXPECT_EQ(mhchsauth_is_wait_for_dns_data(s), 1u);
      EXPECT_EQ(mhchsauth_add_dns(s, "example.com", "192.0.2.10", DNSRR_A), MHCheck_Ok);
      EXPECT_EQ(mhchsauth_reset_context(s), MHCheck_Ok);
      PMHCheckArrayS rrs = nullptr;
      // The record is still found after the reset because it lives in the caller's dns, not in the
      // check's own state.
      EXPECT_EQ(mhchsauth_get_dns(s, "example.com", DNSRR_A, &rrs), 0);
      mhchsauth_release_context(s);
    }
    // The caller owns this context and releases it only after the client context that was using
    // it.
    mhchecklib_dns_ctx_release(&dns);
  }
  dkim_lib_close(lib);
  EXPECT_EQ(mhchsauth_version(), 0x01010000u);
  EXPECT_EQ(mhchsauth_rev(), 18239u);
  EXPECT_EQ(mhchsauth_check_message(nullptr, nullptr, nullptr), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchsauth_res_mask(nullptr), 0u);
}

TEST(SenderAuth, WithoutFromTheCallbacksAreNotCalled) {
  Policy p;
  SAuth s(&p);
  s.Message(Data("received/exim_private_then_public.eml"));
  TableAnswerer a(Table());
  ASSERT_EQ(s.Run(a), MHCheck_Ok);
  // The same mask as for a message that CheckFrom declines, but reached here without asking it.
  EXPECT_EQ(mhchsauth_res_mask(s.c()), kDone | MHChSAuthResMask_AuthSkip);
  EXPECT_EQ(p.from_calls, 0);
  EXPECT_EQ(p.fill_calls, 0);
}

struct RunCase {
  const char *name;
  const char *file;
  // Copied for each run, so the call counters start at zero every time.
  Policy policy;
  unsigned mask;
};

// Runs each chain under one policy and compares the full mask. A failed check has no flag of its
// own here: the forged chain ends with Done alone, and it is the absence of AuthOk that tells it
// from the direct one.
TEST(SenderAuth, EximChainsAgainstThePolicy) {
  Policy declined;
  declined.check_from = 0;
  Policy nothing;
  nothing.check_mask = 0;
  Policy dns;
  Policy trusted_fwd;
  trusted_fwd.fwd_trust = 1;
  const RunCase cases[] = {
      {"direct", "exim_sauth_direct.eml", dns, kAuthDNS},
      {"submitted", "exim_sauth_submitted.eml", dns, kAuthDNS},
      {"forged", "exim_sauth_forged.eml", dns, kDone},
      {"forwarded", "exim_sauth_forwarded.eml", dns, kAuthDNS | MHChSAuthResMask_Fwd},
      // A trusted forwarder skips the dry verification; the walk of the
      // sides then ends at the recipient's side, a local group of its own.
      {"forwarded, trusted forwarder", "exim_sauth_forwarded.eml", trusted_fwd,
       kDone | MHChSAuthResMask_Fwd},
      {"declined", "exim_sauth_direct.eml", declined, kDone | MHChSAuthResMask_AuthSkip},
      {"no checks", "exim_sauth_direct.eml", nothing, kDone},
  };
  for (const RunCase &k : cases) {
    SCOPED_TRACE(k.name);
    Policy p = k.policy;
    SAuth s(&p);
    s.Message(Data(std::string("received/") + k.file));
    TableAnswerer a(Table());
    ASSERT_EQ(s.Run(a), MHCheck_Ok);
    EXPECT_EQ(mhchsauth_res_mask(s.c()), k.mask);
    EXPECT_EQ(p.from_calls, 1);
    EXPECT_EQ(p.from_seen, "alice@example.com");
    EXPECT_EQ(p.fill_calls, k.policy.check_from != 0 ? 1 : 0);
    PMHChSAuthTaskS t = mhchsauth_task(s.c());
    if (k.policy.check_from != 0) {
      ASSERT_NE(t->from, nullptr);
      EXPECT_STREQ(t->from->value, "alice@example.com");
      // The originator's and the recipient's sides are not forwarders. The direct message has two
      // sides and so no forwarder; the forwarded one has three and so one.
      EXPECT_EQ(t->fwds_num, mhchecklib_sides_num(mhchsauth_dns_ctx(s.c())) - 2);
    }
    MHCheckSenderAuthenticationResultStruct res{};
    // The result is filled into a structure of the caller's and has its own release call, apart
    // from the context.
    ASSERT_EQ(mhchsauth_get_result(s.c(), &res), MHCheck_Ok);
    EXPECT_EQ(res.res_mask, k.mask);
    EXPECT_EQ(res.q_stat, mhchsauth_q_stat(s.c()));
    mhchsauth_release_result(&res);
    // The next message starts from nothing.
    ASSERT_EQ(mhchsauth_reset_context(s.c()), MHCheck_Ok);
    EXPECT_EQ(mhchsauth_res_mask(s.c()), 0u);
    EXPECT_EQ(mhchsauth_q_stat(s.c()), 0u);
  }
}

TEST(SenderAuth, PeerAnswersGiveTheTableResults) {
  // Built once outside the loop, so one peer serves all four messages.
  mhcheck_test::PeerAnswerer peer(std::string(ORLINDE_TEST_DATA) + "/mhcheck/sauth.conf");
  if (!peer.ready()) GTEST_SKIP() << "unbound, dnspython or python3-spf is not installed";
  for (const char *f : {"exim_sauth_direct.eml", "exim_sauth_submitted.eml",
                        "exim_sauth_forged.eml", "exim_sauth_forwarded.eml"}) {
    SCOPED_TRACE(f);
    Policy p1, p2;
    SAuth a(&p1), b(&p2);
    // Two contexts get the same message, one answered by the live peer and one by the table. Equal
    // masks in both the sender check and its header checker show that the table agrees with the
    // zone data the other tests stand in for.
    const std::string msg = Data(std::string("received/") + f);
    a.Message(msg);
    b.Message(msg);
    TableAnswerer table(Table());
    ASSERT_EQ(a.Run(peer), MHCheck_Ok);
    ASSERT_EQ(b.Run(table), MHCheck_Ok);
    EXPECT_EQ(mhchsauth_res_mask(a.c()), mhchsauth_res_mask(b.c()));
    EXPECT_EQ(mhchecklib_res_mask(mhchsauth_dns_ctx(a.c())),
              mhchecklib_res_mask(mhchsauth_dns_ctx(b.c())));
  }
}

TEST(SenderAuth, BatchedAndSingleAnswersGiveTheSameMasks) {
  for (const char *f : {"exim_sauth_direct.eml", "exim_sauth_forged.eml",
                        "exim_sauth_forwarded.eml"}) {
    SCOPED_TRACE(f);
    Policy p1, p2;
    SAuth a(&p1), b(&p2);
    const std::string msg = Data(std::string("received/") + f);
    a.Message(msg);
    b.Message(msg);
    TableAnswerer t1(Table()), t2(Table());
    // Taking answers one at a time may need more rounds than taking them in batches, never fewer,
    // and must not change either mask.
    unsigned r1 = 0, r2 = 0;
    ASSERT_EQ(a.Run(t1, false, &r1), MHCheck_Ok);
    ASSERT_EQ(b.Run(t2, true, &r2), MHCheck_Ok);
    EXPECT_EQ(mhchsauth_res_mask(a.c()), mhchsauth_res_mask(b.c()));
    EXPECT_EQ(mhchecklib_res_mask(mhchsauth_dns_ctx(a.c())),
              mhchecklib_res_mask(mhchsauth_dns_ctx(b.c())));
    EXPECT_GE(r2, r1);
  }
}

TEST(SenderAuth, NoDnsInfoModeEndsInOneCall) {
  Policy p;
  SAuth s(&p);
  // Set before the message is fed, and the check is called directly rather than through Run, so
  // that a single call has to finish it.
  mhchsauth_set_no_dns_info_mode(s.c(), 1);
  EXPECT_EQ(mhchsauth_get_no_dns_info_mode(s.c()), 1u);
  s.Message(Data("received/exim_sauth_forged.eml"));
  PMHChQS q = nullptr;
  unsigned n = 0;
  ASSERT_EQ(mhchsauth_check_message(s.c(), &q, &n), MHCheck_Ok);
  EXPECT_EQ(n, 0u);
  // Only the Done flag is tested; the verdict reached without DNS is left open.
  EXPECT_NE(mhchsauth_res_mask(s.c()) & kDone, 0u);
}

TEST(SenderAuth, AFailingCallbackIsStickyUntilReset) {
  Policy p;
  p.fill_result = MHCheckErr_Fail;
  SAuth s(&p);
  s.Message(Data("received/exim_sauth_direct.eml"));
  TableAnswerer a(Table());
  EXPECT_EQ(s.Run(a), MHCheckErr_Fail);
  EXPECT_NE(mhchsauth_res_mask(s.c()) & MHChSAuthResMask_Error, 0u);
  // The failed context refuses further calls with a parameter error and does not repeat the
  // callback's own error.
  EXPECT_EQ(mhchsauth_check_message(s.c(), nullptr, nullptr), MHCheckErr_InvParam);
  ASSERT_EQ(mhchsauth_reset_context(s.c()), MHCheck_Ok);
  p.fill_result = MHCheck_Ok;
  // The reset dropped the message along with the error, so it has to be fed again. The changed
  // fill_result takes effect because the context holds a pointer to p.
  s.Message(Data("received/exim_sauth_direct.eml"));
  EXPECT_EQ(s.Run(a), MHCheck_Ok);
  EXPECT_EQ(mhchsauth_res_mask(s.c()), kAuthDNS);
}

TEST(SenderAuth, AQuestionAskedByTheCheckFromCallbackIsHandedOut) {
  Policy p;
  p.ask_in_check_from = "extra.example.com";
  SAuth s(&p);
  s.Message(Data("received/exim_sauth_direct.eml"));
  PMHChQS q = nullptr;
  unsigned n = 0;
  // This round is done by hand to see the question itself: the callback's name is the only one
  // handed out before the step completes.
  ASSERT_EQ(mhchsauth_check_message(s.c(), &q, &n), MHCheck_Ok);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(mhcheck_test::QuestionText(q[0]), "A extra.example.com");
  mhchecklib_release_query_data(q, n);
  std::free(q);
  EXPECT_EQ(p.from_calls, 1);
  ASSERT_EQ(mhchsauth_add_dns(s.c(), "extra.example.com", "192.0.2.99", DNSRR_A), MHCheck_Ok);
  PMHCheckArrayS rrs = nullptr;
  ASSERT_EQ(mhchsauth_get_dns(s.c(), "extra.example.com", DNSRR_A, &rrs), 0);
  char buf[32];
  EXPECT_EQ(mhchsauth_RR_value(rrs, 0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "192.0.2.99");
  // The text needs 11 bytes with its terminator, so a buffer of 5 gives 2. An index past the
  // single record gives 1, and a null array gives -1.
  EXPECT_EQ(mhchsauth_RR_value(rrs, 0, buf, 5), 2);
  EXPECT_EQ(mhchsauth_RR_value(rrs, 1, buf, sizeof buf), 1);
  EXPECT_EQ(mhchsauth_RR_value(nullptr, 0, buf, sizeof buf), -1);
  TableAnswerer a(Table());
  ASSERT_EQ(s.Run(a), MHCheck_Ok);
  EXPECT_EQ(p.from_calls, 2);  // the step ran again after the answer
  EXPECT_EQ(mhchsauth_res_mask(s.c()), kAuthDNS);
}

// Signs the body of the direct chain's message as example.com (the
// originator) and prints "record<TAB>hex" and "message<TAB>hex" with the
// two Received fields put back on top.
const char kSigner[] = R"PY(
import sys
try:
    import dkim
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.hazmat.primitives import serialization
except ImportError:
    sys.exit(77)
import base64
raw = open(sys.argv[1], "rb").read().replace(b"\r\n", b"\n")
cut = raw.index(b"From: ")
recv, rest = raw[:cut], raw[cut:]
k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
pem = k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                      serialization.NoEncryption())
spki = k.public_key().public_bytes(serialization.Encoding.DER,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)
rest = rest.replace(b"\n", b"\r\n")
sig = dkim.sign(rest, b"s1", b"example.com", pem, include_headers=[b"from", b"to", b"subject"])
print("record\t" + (b"v=DKIM1; k=rsa; p=" + base64.b64encode(spki)).hex())
print("message\t" + (recv.replace(b"\n", b"\r\n") + sig + rest).hex())
)PY";

// A signed message: the key record and the message with the forged
// chain's Received fields on top.
struct Signed {
  std::string selector;
  std::string record;
  // Left empty when the signer could not run, which is how the test below tells that there is
  // nothing to check.
  std::string message;
};

Signed SignWithPython() {
  const orlinde_test::CommandResult r = orlinde_test::RunPython(
      kSigner, {std::string(ORLINDE_TEST_DATA) + "/received/exim_sauth_forged.eml"});
  Signed out;
  if (r.status != 0) return out;
  for (const std::string &line : orlinde_test::SplitLines(r.out)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string v = orlinde_test::Unhex(line.substr(tab + 1));
    // Compares the whole name before the tab, so a longer name that merely starts with "record"
    // does not match.
    if (line.compare(0, tab, "record") == 0) out.record = v;
    if (line.compare(0, tab, "message") == 0) out.message = v;
  }
  // Has to be the selector that the script passes to dkim.sign, because the key question is built
  // from it.
  out.selector = "s1";
  return out;
}

TEST(SenderAuth, DkimSignatureOfATrustedDomainAuthenticates) {
  // (opendkim-testmsg signs with rsa-sha1 only, which never verifies as
  // valid here, RFC 8301.)
  struct Signer {
    const char *name;
    Signed (*sign)();
  } signers[] = {{"python3-dkim", &SignWithPython}};
  unsigned ran = 0;
  for (const Signer &sg : signers) {
    SCOPED_TRACE(sg.name);
    const Signed sig = sg.sign();
    if (sig.message.empty()) continue;  // the signer is not installed
    ++ran;
    std::map<std::string, Answer> t = Table();
    // The answerer finds records by the text of the question, so the fresh key is filed under "TXT
    // s1._domainkey.example.com".
    t["TXT " + sig.selector + "._domainkey.example.com"] = {{sig.record}};
    struct Case {
      int trust;
      unsigned mask;
    } cases[] = {
        // The forged chain fails DNS, but the signature of a trusted domain
        // on the originator's side authenticates.
        {1, MHChSAuthResMask_DKIM | MHChSAuthResMask_DKIM_Pass | MHChSAuthResMask_AuthOk | kDone},
        {0, MHChSAuthResMask_DKIM | kDone},
    };
    for (const Case &k : cases) {
      SCOPED_TRACE(k.trust);
      Policy p;
      // DNS is left out of the checks, so only the signature can authenticate. Both cases verify
      // the same message; without trust, DKIM_Pass and AuthOk are missing.
      p.check_mask = MHChSAuthCheck_DKIM;
      p.dkim_trust = k.trust;
      SAuth s(&p);
      s.Message(sig.message);
      TableAnswerer a(t);
      ASSERT_EQ(s.Run(a), MHCheck_Ok);
      EXPECT_EQ(mhchsauth_res_mask(s.c()), k.mask);
      PMHChSAuthTaskS task = mhchsauth_task(s.c());
      ASSERT_EQ(task->dkims_num, 1u);
      ASSERT_NE(task->dkim_domains[0], nullptr);
      EXPECT_STREQ(task->dkim_domains[0]->value, "example.com");
      // Compares pointers: the signer entry must be the very object that holds the From address,
      // not an equal copy.
      EXPECT_EQ(task->dkim_signers[0], task->from);
    }
  }
  // Skips only when no signer produced a message, so one that ran still counts.
  if (ran == 0) GTEST_SKIP() << "python3-dkim or python3-cryptography is not installed";
}

// A C program linked against the shared library feeds the tokens and the
// message to a context, answers its questions from unbound and python3-spf
// and prints what it read back.
TEST(SenderAuth, CProgramAgainstUnbound) {
  // The expected lines stand in the order in which the C program prints them. Between the two
  // cases the sauth mask grows by 4096 and the mhch mask by 256, which is the Fwd flag on each
  // side.
  struct Case {
    const char *file;
    std::vector<std::string> lines;
  } cases[] = {
      {"exim_sauth_direct.eml",
       // DNS_Pass | AuthOk | Done; verified, sender IP detected and trusted,
       // sender network found. The internal hop has a HELO name, no IP.
       {"sauth 1048594", "mhch 58", "mtas 3", "mta 0 192.0.2.21 mail.example.com",
        "mta 1 - mx.example.net",
        "mta 2 - -", "sides 2", "side 0 0 0 0 0 alice@example.com",
        "side 1 1 2 2 1 root@example.net", "sip 192.0.2.21", "snetwork example.com"}},
      {"exim_sauth_forwarded.eml",
       // The same with Fwd on both sides.
       {"sauth 1052690", "mhch 314", "mtas 3", "mta 0 192.0.2.21 mail.example.com",
        "mta 1 203.0.113.8 mx.example.org", "mta 2 - -", "sides 3",
        "side 0 0 0 0 0 alice@example.com", "side 1 1 1 1 1 root@example.org",
        "side 2 2 2 2 2 root@example.net", "sip 192.0.2.21", "snetwork example.com"}},
  };
  const std::string client = std::string(ORLINDE_BINARY_DIR) + "/tests/mhcheck_sauth_c_client";
  for (const Case &k : cases) {
    SCOPED_TRACE(k.file);
    const std::string path = std::string(ORLINDE_TEST_DATA) + "/received/" + k.file;
    std::string tokens;
    for (const scanner_test::Token &t : mhcheck_test::ScanTokens(Data(std::string("received/") + k.file))) {
      // The text is written in hex because the client reads one token per line and splits at the
      // tab, so a raw line break or tab would cut a token short.
      tokens += std::to_string(t.type) + "\t" + orlinde_test::Hex(t.text) + "\n";
    }
    const std::string tf = testing::TempDir() + "/sauth_tokens.txt";
    ASSERT_TRUE(orlinde_test::WriteFile(tf, tokens));
    const orlinde_test::CommandResult r = orlinde_test::RunCommand(orlinde_test::ShellCommand(
        {client, tf, path, ORLINDE_PYTHON, orlinde_test::PeerScript("mhcheck_answer_peer.py"),
         std::string(ORLINDE_TEST_DATA) + "/mhcheck/sauth.conf"}));
    // The client passes on 77 when the peer does not report that it is ready; any other non-zero
    // status is a failure.
    if (r.status == 77) GTEST_SKIP() << "unbound, dnspython or python3-spf is not installed";
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> got;
    for (const std::string &l : orlinde_test::SplitLines(r.out))
      if (!l.empty()) got.push_back(l);
    // Comparing whole vectors also catches missing, extra or reordered lines; only empty ones were
    // dropped.
    EXPECT_EQ(got, k.lines);
  }
}

}  // namespace
