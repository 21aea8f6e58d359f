// Tests of the header-chain checker: token intake, the check driver, sides,
// sender IP detection and results. Messages go through the project's lexer
// (qelsdk_scan_chunk) into the checker; DNS questions are answered from
// tables written here or from unbound and python3-spf.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "mhcheck_stack_fixture.h"
#include "qelsdk_tokens.h"

namespace {

using mhcheck_test::Answer;
using mhcheck_test::TableAnswerer;

struct Ctx {
  PMHCheckS c = nullptr;
  Ctx() {
    EXPECT_EQ(mhchecklib_create_context(&c, nullptr), MHCheck_Ok);
  }
  ~Ctx() { mhchecklib_release_context(c); }
  Ctx(const Ctx &) = delete;
  Ctx &operator=(const Ctx &) = delete;
  MHChErrT Tok(int t, const std::string &v) {
    return mhchecklib_check_token(c, t, v.c_str(), static_cast<int>(v.size()));
  }
  void Message(const std::string &msg) {
    mhcheck_test::FeedTokens(mhcheck_test::ScanTokens(msg), [this](int t, const char *v, int n) {
      return static_cast<int>(mhchecklib_check_token(c, t, v, n));
    });
  }
};

std::string Data(const std::string &rel) {
  return orlinde_test::ReadFile(std::string(ORLINDE_TEST_DATA) + "/" + rel);
}

std::string Str(const char *s) { return s == nullptr ? "(null)" : s; }
std::string Email(PMHChEmailS e) { return e == nullptr ? "(null)" : e->value; }


// ---- intake ---------------------------------------------------------------

TEST(MHCheckIntake, EnvelopeCallsOnlyBeforeTheFirstReceivedField) {
  Ctx x;
  EXPECT_EQ(mhchecklib_add_envelope_RCPTTO(x.c, "rcpt@example.net"), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_set_envelope_MAILFROM(x.c, "no-at-sign"), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_set_envelope_MAILFROM(x.c, "bounce@example.com"), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_set_envelope_HELO(x.c, "mail.example.com"), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_set_envelope_HELO(x.c, "not a name"), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_add_envelope_RCPTTO(nullptr, "a@example.net"), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchecklib_add_envelope_RCPTTO(x.c, nullptr), MHCheckErr_NullPointer);
  // A Received-part token before any Received field is refused.
  EXPECT_EQ(x.Tok(THEBYIP, "192.0.2.1"), MHCheckErr_Fail);
  EXPECT_EQ(x.Tok(THERECVFRBEG, ""), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_add_envelope_RCPTTO(x.c, "late@example.net"), MHCheckErr_InvalidAPIUsage);
  EXPECT_EQ(mhchecklib_set_envelope_MAILFROM(x.c, "late@example.com"), MHCheckErr_InvalidAPIUsage);
  EXPECT_EQ(mhchecklib_set_envelope_HELO(x.c, "late.example.com"), MHCheckErr_InvalidAPIUsage);
  ASSERT_EQ(mhchecklib_check_stack(x.c, MHChLevel_PreFiltering, nullptr, nullptr), MHCheck_Ok);
  // The envelope MAIL FROM is the return path; the recipient makes the top side.
  EXPECT_EQ(Email(mhchecklib_EPS(x.c, MHChEPS_RPA)), "bounce@example.com");
  ASSERT_EQ(mhchecklib_sides_num(x.c), 2u);
  EXPECT_EQ(Email(mhchecklib_side_email(x.c, 1, 0)), "rcpt@example.net");
}

TEST(MHCheckIntake, HostileAddressTokensAreDroppedAndReadOnlyTheirLength) {
  const std::string long_user(600, 'u');
  struct Case {
    std::string text;
    int len;  // -1: the text's length
    const char *stored;  // the From address kept, or nullptr
  } cases[] = {
      {long_user + "@example.com", -1, nullptr},
      {"no-at-sign.example.com", -1, nullptr},
      {"@example.com", -1, nullptr},
      {"user@not a domain", -1, nullptr},
      {"User@Example.COM.", -1, "User@example.com"},
      // Only the token's length counts: the rest of the buffer is not read.
      {"alice@example.comGARBAGE", 17, "alice@example.com"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    Ctx x;
    EXPECT_EQ(mhchecklib_check_token(x.c, THEFROMEMAIL, k.text.c_str(),
                                     k.len < 0 ? static_cast<int>(k.text.size()) : k.len),
              MHCheck_Ok);
    ASSERT_EQ(mhchecklib_check_stack(x.c, MHChLevel_Pity, nullptr, nullptr), MHCheck_Ok);
    EXPECT_EQ(Email(mhchecklib_EPS(x.c, MHChEPS_MFR)), k.stored == nullptr ? "(null)" : k.stored);
  }
}

TEST(MHCheckIntake, ReceivedPartsBuildTheMtaStack) {
  Ctx x;
  ASSERT_EQ(x.Tok(THERECVFRBEG, ""), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEBYDOMAIN, "mx.example.net"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEVIAATOM, "SMTP"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEVIAATOM, "http"), MHCheck_Ok);  // the first word decides
  EXPECT_EQ(x.Tok(THEWITHATOM, "WebMailUI"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THESENDERIP, "192.0.2.21"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THERFDOMAIN1, "=mail.example.com"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THERECVFRBEG, ""), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THESENDERNOIP, ""), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEFIELD, "X-MAILER"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEFIELDEND, ""), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEOF, ""), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_is_stack_complete(x.c), 1u);
  // Tokens after the end change nothing.
  EXPECT_EQ(x.Tok(THEFIELD, "From"), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_fields_num(x.c), 1u);
  EXPECT_EQ(mhchecklib_field_type(x.c, 0), MHChF_XMailer);
  EXPECT_EQ(mhchecklib_field_mta_index(x.c, 0), 0);  // two Received fields above it
  ASSERT_EQ(mhchecklib_mtas_num(x.c), 3u);
  MHChMTAS m{};
  // Public index 2 is the top MTA (the receiving system).
  ASSERT_NE(mhchecklib_mta_info(x.c, 2, &m), nullptr);
  EXPECT_EQ(Str(m.byD.value), "mx.example.net");
  EXPECT_EQ(m.frIP_t, MHChIP_Local);
  ASSERT_NE(mhchecklib_mta_info(x.c, 1, &m), nullptr);
  EXPECT_EQ(Str(m.frIP), "192.0.2.21");
  EXPECT_EQ(m.frIP_t, MHChIP_Global);
  EXPECT_EQ(Str(m.frHELO.value), "mail.example.com");
  EXPECT_EQ(m.via_prot, static_cast<unsigned>(MHChPr_Unknown));
  EXPECT_EQ(m.with_prot, static_cast<unsigned>(MHChPr_WebMailUI));
  ASSERT_NE(mhchecklib_mta_info(x.c, 0, &m), nullptr);
  EXPECT_EQ(m.frIP_t, MHChIP_NoIP);
  EXPECT_EQ(mhchecklib_mta_info(x.c, 3, &m), nullptr);
  EXPECT_EQ(mhchecklib_mta_info(x.c, -1, &m), nullptr);
}

TEST(MHCheckIntake, OnlyReceivedFieldsMakeHops) {
  // An address token in another field (a Subject, say) is no hop's address.
  Ctx x;
  const std::pair<int, const char *> tokens[] = {
      {THEFIELD, "Received"},  {THERECVFRBEG, ""},           {THESENDERIP, "192.0.2.21"},
      {THEFIELDEND, ""},       {THEFIELD, "Subject"},        {THEIP, "198.51.100.9"},
      {THEFIELDEND, ""},       {THEFIELD, "Received"},       {THERECVFRBEG, ""},
      {THEIP, "203.0.113.8"},  {THEFIELDEND, ""},            {THEBODY, ""}};
  for (const auto &t : tokens) ASSERT_EQ(x.Tok(t.first, t.second), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_mtas_num(x.c), 3u);
  MHChMTAS m{};
  ASSERT_NE(mhchecklib_mta_info(x.c, 1, &m), nullptr);
  EXPECT_EQ(Str(m.frIP), "192.0.2.21");
  ASSERT_NE(mhchecklib_mta_info(x.c, 0, &m), nullptr);
  EXPECT_EQ(Str(m.frIP), "203.0.113.8");

  // Received fields past the limit are dropped whole; their parts do not
  // land in the last record kept.
  Ctx y;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(y.Tok(THERECVFRBEG, ""), MHCheck_Ok);
    const std::string ip = "192.0.2." + std::to_string(i % 250 + 1);
    ASSERT_EQ(y.Tok(i == 0 ? static_cast<int>(THESENDERIP) : static_cast<int>(THEIP), ip), MHCheck_Ok);
    ASSERT_EQ(y.Tok(THEBYDOMAIN, "hop" + std::to_string(i) + ".example.net"), MHCheck_Ok);
  }
  ASSERT_EQ(mhchecklib_check_stack(y.c, MHChLevel_NoChecks, nullptr, nullptr), MHCheck_Ok);
  const unsigned n = mhchecklib_mtas_num(y.c);
  ASSERT_GT(n, 100u);
  ASSERT_LT(n, 300u);
  // Public MTA 0 is the originating host of the last field kept.
  ASSERT_NE(mhchecklib_mta_info(y.c, 0, &m), nullptr);
  EXPECT_EQ(Str(m.frIP), "192.0.2." + std::to_string((static_cast<int>(n) - 2) % 250 + 1));
  ASSERT_NE(mhchecklib_mta_info(y.c, 1, &m), nullptr);
  EXPECT_EQ(Str(m.byD.value), "hop" + std::to_string(n - 2) + ".example.net");
}

TEST(MHCheckIntake, FieldNamesAndProtocolNames) {
  const std::pair<int, const char *> names[] = {
      {MHChF_Received, "received"}, {MHChF_DKIM_Signature, "dkim-signature"},
      {MHChF_ErrorsTo, "errors-to"}, {0, "unknown"}, {19, "unknown"}, {-1, "unknown"}};
  for (const auto &n : names) EXPECT_STREQ(mhchecklib_fieldTypeToStr(n.first), n.second);
  EXPECT_EQ(mhchecklib_protNameToEnum("HTTP"), MHChPr_HTTP);
  EXPECT_EQ(mhchecklib_protNameToEnum("webmailui"), MHChPr_WebMailUI);
  EXPECT_EQ(mhchecklib_protNameToEnum("esmtp"), MHChPr_Unknown);
  EXPECT_EQ(mhchecklib_protNameToEnum(std::string(70, 'h').c_str()), MHChPr_Unknown);
  Ctx x;
  EXPECT_EQ(x.Tok(THEFIELD, std::string(1100, 'x')), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_fields_num(x.c), 0u);
}

// ---- driver ---------------------------------------------------------------

TEST(MHCheckDriver, LevelsRunOnlyWhatIsNew) {
  Ctx x;
  EXPECT_EQ(x.Tok(THEFROMEMAIL, "alice@example.com"), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_check_stack(x.c, MHChLevel_NoChecks, nullptr, nullptr), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_is_stack_complete(x.c), 1u);
  EXPECT_EQ(mhchecklib_EPS(x.c, MHChEPS_MFR), nullptr);  // level 0 chooses nothing
  EXPECT_EQ(mhchecklib_check_stack(x.c, MHChLevel_Pity, nullptr, nullptr), MHCheck_Ok);
  EXPECT_EQ(Email(mhchecklib_EPS(x.c, MHChEPS_MFR)), "alice@example.com");
  EXPECT_EQ(mhchecklib_sides_num(x.c), 0u);  // sides come with level 2
  EXPECT_EQ(mhchecklib_check_stack(x.c, MHChLevel_PreFiltering, nullptr, nullptr), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_sides_num(x.c), 2u);
  EXPECT_EQ(mhchecklib_check_ctx(x.c), 1u);
  // Without Received fields, with a From address: verified and local.
  EXPECT_EQ(mhchecklib_res_mask(x.c), MHChResMask_Stack_Verified | MHChResMask_Stack_Local);
  EXPECT_EQ(mhchecklib_check_stack(x.c, MHChLevel_PreFiltering, nullptr, nullptr), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_check_stack(nullptr, 2, nullptr, nullptr), MHCheckErr_NullPointer);
}

TEST(MHCheckDriver, OptionsRefuseBadModes) {
  Ctx x;
  EXPECT_EQ(mhchecklib_set_EPS_SIP_relation_check(x.c, MHChEPS_SEN, {0x11, 8}), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_get_EPS_SIP_relation_check(x.c, MHChEPS_SEN).mask, 0u);
  EXPECT_EQ(mhchecklib_set_EPS_SIP_relation_check(x.c, 3, {0x11, 0}), MHCheckErr_InvParam);
  MHChOptS o{};
  o.tools_to_use = CheckTool_Local;
  o.EPS_check[MHChEPS_SEN] = {0x11, 6};
  o.EPS_check[MHChEPS_RPA] = {0x22, 9};
  EXPECT_EQ(mhchecklib_set_options(x.c, o), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_get_EPS_SIP_relation_check(x.c, MHChEPS_SEN).mask, 0x11u);
  EXPECT_EQ(mhchecklib_get_EPS_SIP_relation_check(x.c, MHChEPS_RPA).mask, 0u);
  EXPECT_EQ(mhchecklib_get_ToolsToUse_mask(x.c), static_cast<unsigned>(CheckTool_Local));
  mhchecklib_reset_options(x.c);
  EXPECT_EQ(mhchecklib_get_ToolsToUse_mask(x.c), 0u);
}

MHChErrT KnownFails(void *, PMHChMTAS, unsigned *, unsigned) { return MHCheckErr_Fail; }

TEST(MHCheckDriver, AFailedStepIsStickyUntilReset) {
  Ctx x;
  mhchecklib_set_Known_callback(x.c, &KnownFails);
  x.Message(Data("received/exim_sauth_forged.eml"));
  TableAnswerer a(mhcheck_test::SauthTable());
  EXPECT_EQ(mhcheck_test::RunLevel(x.c, MHChLevel_SIPDetect, a), MHCheckErr_Fail);
  EXPECT_EQ(mhchecklib_check_stack(x.c, MHChLevel_SIPDetect, nullptr, nullptr), MHCheckErr_InvParam);
  EXPECT_NE(mhchecklib_res_mask(x.c) & MHChResMask_Check_Error, 0u);
  mhchecklib_reset_context(x.c);
  mhchecklib_set_Known_callback(x.c, nullptr);
  x.Message(Data("received/exim_sauth_forged.eml"));
  EXPECT_EQ(mhcheck_test::RunLevel(x.c, MHChLevel_SIPDetect, a), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_res_mask(x.c) & MHChResMask_Check_Error, 0u);
}

// ---- real MTA chains ----------------------------------------------------

struct ChainCase {
  const char *file;
  unsigned sides;
  const char *sip;           // detected sender IP, or nullptr
  unsigned stack_bits;       // MHSt_* bits that must be set
  unsigned absent_bits;      // and those that must not
  const char *snetwork;      // at level 4 with the sender network, or nullptr
};

const ChainCase kChains[] = {
    // The sender's MTA has a verified HELO under example.com (the first
    // relation group that holds): the stack is vouched for by the From
    // domain's context.
    {"exim_sauth_direct.eml", 2, "192.0.2.21", MHSt_Pass | MHSt_SCtxPass, MHSt_Break, "example.com"},
    // The MTA of example.com relates to the From domain; the roaming
    // client under it counts as the sender's own system.
    {"exim_sauth_submitted.eml", 2, "192.0.2.21", MHSt_Pass | MHSt_SCtxPass, MHSt_Break, "example.com"},
    // A forwarder (example.org) between the sender and the recipient: its
    // MTA relates to the list address, the one under it to the From domain.
    {"exim_sauth_forwarded.eml", 3, "192.0.2.21", MHSt_Pass | MHSt_SCtxPass, MHSt_Break, "example.com"},
    // A client outside example.com's networks claiming its HELO: it stays
    // the sender IP and its network is its PTR name's.
    {"exim_sauth_forged.eml", 2, "198.51.100.77", 0, MHSt_Pass | MHSt_CurrentPass, "example.net"},
};

void CheckChain(const ChainCase &k, mhcheck_test::Answerer &a, bool one) {
  Ctx x;
  mhchecklib_set_ToolsToUse_mask(x.c, CheckTool_All);
  mhchecklib_set_ignore_breaks_mode(x.c, 1);
  x.Message(Data(std::string("received/") + k.file));
  ASSERT_EQ(mhcheck_test::RunLevel(x.c, MHChLevel_SIPDetect, a, one), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_sides_num(x.c), k.sides);
  EXPECT_EQ(mhchecklib_stack_res_mask(x.c) & k.stack_bits, k.stack_bits);
  EXPECT_EQ(mhchecklib_stack_res_mask(x.c) & k.absent_bits, 0u);
  EXPECT_EQ((mhchecklib_res_mask(x.c) & MHChResMask_SIP_Detected) != 0, k.sip != nullptr);
  MHChMTAS m{};
  PMHChMTAS s = mhchecklib_smta(x.c, &m);
  EXPECT_EQ(s == nullptr ? "(null)" : Str(s->frIP), Str(k.sip));
  ASSERT_EQ(mhcheck_test::RunLevel(x.c, MHChLevel_AddChecks | MHChLevel_Add_SNetwork, a, one),
            MHCheck_Ok);
  EXPECT_EQ(Str(mhchecklib_SNetwork(x.c)), Str(k.snetwork));
  MHChResS res{};
  ASSERT_EQ(mhchecklib_get_result(x.c, &res), MHCheck_Ok);
  EXPECT_EQ(res.res_mask, mhchecklib_res_mask(x.c));
  EXPECT_EQ(res.sides_num, k.sides);
  EXPECT_EQ(res.mtas_num, mhchecklib_mtas_num(x.c));
  EXPECT_EQ(std::string(res.SNetwork), k.snetwork == nullptr ? "" : k.snetwork);
  EXPECT_EQ(mhchecklib_release_result(&res), MHCheck_Ok);
  EXPECT_EQ(res.mtas, nullptr);
}

TEST(MHCheckChains, EximChainsFromTable) {
  for (const ChainCase &k : kChains) {
    SCOPED_TRACE(k.file);
    TableAnswerer a(mhcheck_test::SauthTable());
    CheckChain(k, a, false);
  }
}

TEST(MHCheckChains, EximChainsFromUnboundAndSpf) {
  mhcheck_test::PeerAnswerer a(std::string(ORLINDE_TEST_DATA) + "/mhcheck/sauth.conf");
  if (!a.ready()) GTEST_SKIP() << "unbound, dnspython or python3-spf is not installed";
  for (const ChainCase &k : kChains) {
    SCOPED_TRACE(k.file);
    CheckChain(k, a, false);
  }
}

// The masks a chain ends with, answered in one batch or one at a time.
std::vector<unsigned> Masks(const std::string &msg, bool one) {
  Ctx x;
  mhchecklib_set_ToolsToUse_mask(x.c, CheckTool_All);
  for (int e = 0; e < 3; ++e) mhchecklib_set_EPS_SIP_relation_check(x.c, e, {0xFFFFFFFFu, 0});
  x.Message(msg);
  TableAnswerer a(mhcheck_test::SauthTable());
  std::vector<unsigned> out;
  const int levels[] = {MHChLevel_PreFiltering, MHChLevel_SIPDetect,
                        MHChLevel_AddChecks | MHChLevel_Add_SNetwork |
                            MHChLevel_Add_SMTA_Relations | MHChLevel_Add_SMTA_HELO_Relations};
  for (int l : levels) {
    EXPECT_EQ(mhcheck_test::RunLevel(x.c, l, a, one), MHCheck_Ok);
    out.push_back(mhchecklib_res_mask(x.c));
    out.push_back(mhchecklib_stack_res_mask(x.c));
    out.push_back(mhchecklib_tools_used(x.c));
    out.push_back(mhchecklib_tools_passed(x.c));
  }
  for (int e = 0; e < 3; ++e) {
    const MHChMTADRltnS r = mhchecklib_MTA_EPS_Rltns(x.c, e);
    out.push_back(r.checked_mask);
    out.push_back(r.found_mask);
  }
  for (unsigned i = 0; i < mhchecklib_mtas_num(x.c); ++i) {
    out.push_back(static_cast<unsigned>(mhchecklib_mta_status(x.c, static_cast<int>(i))));
  }
  return out;
}

TEST(MHCheckChains, BatchedAndSingleAnswersGiveTheSameMasks) {
  for (const char *f : {"exim_sauth_direct.eml", "exim_sauth_submitted.eml",
                        "exim_sauth_forwarded.eml", "exim_sauth_forged.eml"}) {
    SCOPED_TRACE(f);
    const std::string msg = Data(std::string("received/") + f);
    EXPECT_EQ(Masks(msg, false), Masks(msg, true));
  }
}

// Python's e-mail test messages run through every level without error;
// batched and single answers end in the same masks. Every question gets the
// table's answer or one without records.
TEST(MHCheckChains, PythonEmailTestMessages) {
  const std::string dir = "/usr/lib/python3.11/test/test_email/data";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) GTEST_SKIP() << "libpython3.11-testsuite is not installed";
  std::vector<std::string> files;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) files.push_back(n);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 20u);
  unsigned with_mtas = 0;
  for (const std::string &f : files) {
    SCOPED_TRACE(f);
    const std::string msg = orlinde_test::ReadFile(dir + "/" + f);
    const std::vector<unsigned> batched = Masks(msg, false);
    EXPECT_EQ(batched, Masks(msg, true));
    // No level ends in an error.
    for (size_t i = 0; i < 12; i += 4) EXPECT_EQ(batched[i] & MHChResMask_Check_Error, 0u);
    Ctx x;
    x.Message(msg);
    EXPECT_EQ(mhchecklib_check_stack(x.c, MHChLevel_NoChecks, nullptr, nullptr), MHCheck_Ok);
    with_mtas += mhchecklib_mtas_num(x.c) > 0 ? 1u : 0u;
  }
  EXPECT_GT(with_mtas, 5u);  // the corpus has Received chains to walk
}

TEST(MHCheckChains, NoDnsInfoModeFinishesWithoutQuestions) {
  Ctx x;
  mhchecklib_set_no_dns_info_mode(x.c, 1);
  EXPECT_EQ(mhchecklib_get_no_dns_info_mode(x.c), 1u);
  x.Message(Data("received/exim_sauth_forwarded.eml"));
  PMHChQS q = nullptr;
  unsigned n = 7;
  EXPECT_EQ(mhchecklib_check_stack(x.c, MHChLevel_AddChecks | MHChLevel_Add_SNetwork, &q, &n),
            MHCheck_Ok);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(mhchecklib_is_wait_for_dns_data(x.c), 0u);
  EXPECT_EQ(mhchecklib_sides_num(x.c), 3u);
  EXPECT_NE(mhchecklib_res_mask(x.c) & MHChResMask_Fwd_Detected, 0u);
}

// ---- results --------------------------------------------------------------

TEST(MHCheckResults, ResultBeforeAnyCheckIsRefusedAndZeroed) {
  Ctx x;
  MHChResS res;
  std::memset(&res, 0xAB, sizeof res);
  EXPECT_EQ(mhchecklib_get_result(x.c, &res), MHCheckErr_InvParam);
  EXPECT_EQ(res.mtas, nullptr);
  EXPECT_EQ(res.sides_num, 0u);
  EXPECT_EQ(mhchecklib_get_result(nullptr, &res), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchecklib_release_result(nullptr), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchecklib_res_mask(nullptr), 0u);
  EXPECT_EQ(mhchecklib_side_mta_bot_index(x.c, 0), -1);
  EXPECT_EQ(mhchecklib_slg_smta_index(x.c, 0), -1);
}

TEST(MHCheckResults, SideEmailsCountOnlyTypedElements) {
  // No Received field: two sides; the bottom side holds Sender, From and
  // the envelope MAIL FROM, the top side is the null element.
  Ctx x;
  ASSERT_EQ(mhchecklib_set_envelope_MAILFROM(x.c, "bounce@example.org"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THESENDEREMAIL, "sender@example.net"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEFROMEMAIL, "alice@example.com"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEMSGID, "id@example.com"), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_check_stack(x.c, MHChLevel_PreFiltering, nullptr, nullptr), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_sides_num(x.c), 2u);
  EXPECT_EQ(mhchecklib_side_emails_num(x.c, 0), 3u);
  EXPECT_EQ(Email(mhchecklib_side_email(x.c, 0, 0)), "sender@example.net");
  EXPECT_EQ(mhchecklib_side_email_type(x.c, 0, 1), MHChSPEmail_MFR);
  EXPECT_EQ(mhchecklib_side_email_type(x.c, 0, 2), MHChSPEmail_EnvlpMAILFROM);
  EXPECT_EQ(mhchecklib_side_email(x.c, 0, 3), nullptr);
  EXPECT_EQ(mhchecklib_side_email_type(x.c, 0, 3), -1);
  EXPECT_EQ(mhchecklib_side_emails_num(x.c, 1), 0u);
  // The top side counts as verified even before any check.
  EXPECT_EQ(mhchecklib_side_email_is_verified(x.c, 1, 0), 1u);
  EXPECT_EQ(mhchecklib_side_email_is_verified(x.c, -1, 0), 0u);
  EXPECT_EQ(mhchecklib_side_slg_index(x.c, 0), 0);
  EXPECT_EQ(mhchecklib_side_slg_index(x.c, 2), -1);
  MHChResS res{};
  ASSERT_EQ(mhchecklib_get_result(x.c, &res), MHCheck_Ok);
  ASSERT_EQ(res.sides_num, 2u);
  EXPECT_EQ(res.sides[0].emails_num, 3u);
  EXPECT_EQ(res.sides[0].emails[0].r_mta_rltns.checked_mask, 0xFFFFFFFFu);
  EXPECT_EQ(res.header_info.EPSs[MHChEPS_MFR], mhchecklib_EPS(x.c, MHChEPS_MFR));
  mhchecklib_release_result(&res);
}

TEST(MHCheckResults, ThreeSidesAreAForwardedPath) {
  Ctx x;
  ASSERT_EQ(x.Tok(THERECVFRBEG, ""), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEFOREMAIL, "member@example.net"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THERECVFRBEG, ""), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEFOREMAIL, "list@example.org"), MHCheck_Ok);
  EXPECT_EQ(x.Tok(THEFROMEMAIL, "alice@example.com"), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_check_stack(x.c, MHChLevel_PreFiltering, nullptr, nullptr), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_sides_num(x.c), 3u);
  EXPECT_NE(mhchecklib_res_mask(x.c) & MHChResMask_Fwd_Detected, 0u);
  EXPECT_EQ(Email(mhchecklib_side_email(x.c, 1, 0)), "list@example.org");
  EXPECT_EQ(Email(mhchecklib_side_email(x.c, 2, 0)), "member@example.net");
  EXPECT_EQ(Email(mhchecklib_side_email(x.c, 0, 0)), "alice@example.com");
}

// Which delivery elements the filtered stack keeps, seen through the sides
// and the chosen return path.
TEST(MHCheckResults, DeliveryFilterCases) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, std::string>> tokens;  // 0: envelope RCPT TO, 1: MAIL FROM
    unsigned sides;
    const char *top_email;  // first e-mail of the top side
    const char *rpa;
  } cases[] = {
      // The envelope recipient wins over a "for" clause of the same hop.
      {"rcpt and for",
       {{0, "rcpt@example.net"}, {THERECVFRBEG, ""}, {THEFOREMAIL, "other@example.net"},
        {THEFROMEMAIL, "a@example.com"}},
       2, "rcpt@example.net", nullptr},
      // Two envelope recipients that nothing above names: neither delivers.
      {"two recipients",
       {{0, "one@example.net"}, {0, "two@example.net"}, {THERECVFRBEG, ""},
        {THEFROMEMAIL, "a@example.com"}},
       2, nullptr, nullptr},
      // A Return-Path above the Received fields loses to the envelope
      // MAIL FROM of the same hop.
      {"mail from over return-path",
       {{1, "env@example.org"}, {THEHRETPATHEMAIL, "rp@example.com"}, {THERECVFRBEG, ""},
        {THEFROMEMAIL, "a@example.com"}},
       2, nullptr, "env@example.org"},
      // A Return-Path inside the chain is the return path.
      {"return-path below",
       {{THERECVFRBEG, ""}, {THEHRETPATHEMAIL, "rp@example.com"}, {THERECVFRBEG, ""},
        {THEFROMEMAIL, "a@example.com"}},
       2, nullptr, "rp@example.com"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Ctx x;
    for (const auto &t : k.tokens) {
      if (t.first == 0) ASSERT_EQ(mhchecklib_add_envelope_RCPTTO(x.c, t.second.c_str()), MHCheck_Ok);
      else if (t.first == 1) ASSERT_EQ(mhchecklib_set_envelope_MAILFROM(x.c, t.second.c_str()), MHCheck_Ok);
      else ASSERT_EQ(x.Tok(t.first, t.second), MHCheck_Ok);
    }
    ASSERT_EQ(mhchecklib_check_stack(x.c, MHChLevel_PreFiltering, nullptr, nullptr), MHCheck_Ok);
    ASSERT_EQ(mhchecklib_sides_num(x.c), k.sides);
    EXPECT_EQ(Email(mhchecklib_side_email(x.c, static_cast<int>(k.sides) - 1, 0)),
              k.top_email == nullptr ? "(null)" : k.top_email);
    EXPECT_EQ(Email(mhchecklib_EPS(x.c, MHChEPS_RPA)), k.rpa == nullptr ? "(null)" : k.rpa);
  }
}

unsigned IgnoreBottom(void *, const char *ip) { return std::strcmp(ip, "203.0.113.50") == 0; }

TEST(MHCheckResults, AnIgnoredBottomHopIsStillChecked) {
  Ctx x;
  mhchecklib_set_ToolsToUse_mask(x.c, CheckTool_Ignored | CheckTool_Local);
  mhchecklib_set_IgnoreIP_callback(x.c, &IgnoreBottom);
  x.Message(Data("received/exim_sauth_submitted.eml"));
  mhchecklib_set_no_dns_info_mode(x.c, 1);
  ASSERT_EQ(mhchecklib_check_stack(x.c, MHChLevel_SIPDetect, nullptr, nullptr), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_mtas_num(x.c), 3u);
  EXPECT_EQ(mhchecklib_mta_status(x.c, 0), MTASt_NotPass);  // the roaming client
  EXPECT_NE(mhchecklib_tools_used(x.c) & CheckTool_Ignored, 0u);
  // A sender relation check with an empty mask asks nothing and leaves its
  // query count unset.
  ASSERT_EQ(mhchecklib_check_stack(x.c, MHChLevel_AddChecks | MHChLevel_Add_SMTA_SEN, nullptr,
                                   nullptr),
            MHCheck_Ok);
  EXPECT_EQ(mhchecklib_q_stat(x.c, MHChQLevel_Add_SMTA_SEN_Rlts_f), 0xFFFFFFFFu);
  EXPECT_EQ(mhchecklib_q_stat(x.c, MHChQLevel_Add_SMTA_SEN_Rlts), 0u);
  EXPECT_EQ(mhchecklib_q_stat(x.c, 12), 0u);
}

TEST(MHCheckResults, HeaderInfoAndTheTopHopsPossibleEmails) {
  Ctx x;
  x.Message(Data("received/exim_sauth_forwarded.eml"));
  TableAnswerer a(mhcheck_test::SauthTable());
  ASSERT_EQ(mhcheck_test::RunLevel(x.c, MHChLevel_SIPDetect, a), MHCheck_Ok);
  MHChHeaderS h{};
  ASSERT_EQ(mhchecklib_get_header_info(x.c, &h), MHCheck_Ok);
  ASSERT_EQ(h.fields_num, mhchecklib_fields_num(x.c));
  ASSERT_GE(h.fields_num, 4u);
  // Bottom field first: the message's own fields lie below both Received
  // fields, at the originating MTA (public 0); the top Received field is
  // read by the top MTA (public 2).
  EXPECT_EQ(h.fields[0].mta_index, 0);
  EXPECT_EQ(h.fields[h.fields_num - 1].fT, MHChF_Received);
  EXPECT_EQ(h.fields[h.fields_num - 1].mta_index, 2);
  EXPECT_EQ(Email(h.EPSs[MHChEPS_MFR]), "alice@example.com");
  std::free(h.fields);
  const char *top = nullptr;
  PMHChSPEmailS sp = nullptr;
  unsigned n = 0;
  ASSERT_EQ(mhchecklib_top_IP_possible_emails(x.c, &top, &sp, &n), MHCheck_Ok);
  EXPECT_EQ(Str(top), "203.0.113.8");  // the forwarder's MTA
  std::free(sp);
  EXPECT_EQ(mhchecklib_top_IP_possible_emails(x.c, nullptr, &sp, &n), MHCheckErr_NullPointer);
  // Without deliveries the recipients of the header and the sender's
  // addresses are the top hop's possible e-mails.
  Ctx y;
  const std::pair<int, const char *> tokens[] = {
      {THERECVFRBEG, ""},        {THESENDERIP, "192.0.2.21"},           {THEFIELD, "To"},
      {THEHEADERTOEMAIL, "bob@example.net"}, {THEHEADERTOEMAIL, "bob@example.net"},
      {THEFIELDEND, ""},         {THEFROMEMAIL, "alice@example.com"}, {THEBODY, ""}};
  for (const auto &t : tokens) ASSERT_EQ(y.Tok(t.first, t.second), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_check_stack(y.c, MHChLevel_PreFiltering, nullptr, nullptr), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_top_IP_possible_emails(y.c, &top, &sp, &n), MHCheck_Ok);
  EXPECT_EQ(Str(top), "192.0.2.21");
  std::vector<std::pair<std::string, int>> got;
  for (unsigned i = 0; i < n; ++i) got.emplace_back(sp[i].email->value, sp[i].email_t);
  std::free(sp);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"bob@example.net", MHChSPEmail_TO},
                                                            {"alice@example.com", MHChSPEmail_MFR}}));
  MHChSLGroupS g{};
  ASSERT_NE(mhchecklib_slg_info(x.c, 0, &g), nullptr);
  EXPECT_EQ(g.side_bot_index, 0);
  EXPECT_EQ(g.r_mta_index, mhchecklib_slg_smta_index(x.c, 0));
  EXPECT_EQ(mhchecklib_slg_info(x.c, 3, &g), nullptr);
  EXPECT_EQ(mhchecklib_is_ambiguous_stack(x.c), 0u);
}

// ---- header-check context operations ------------------------------------

TEST(MHCheckContextOps, AnswersGoToTheContextsDnsKnowledge) {
  Ctx x;
  MHChQData_RR q{"example.com"};
  EXPECT_EQ(mhchecklib_resolve(x.c, MHChQ_A, &q), 0);
  EXPECT_EQ(mhchecklib_resolve(nullptr, MHChQ_A, &q), -1);
  PMHChQS qs = nullptr;
  unsigned n = 0;
  ASSERT_EQ(mhchecklib_get_awaited_queries(x.c, &qs, &n), MHCheck_Ok);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(qs[0].qType, MHChQ_A);
  mhchecklib_release_query_data(qs, n);
  std::free(qs);
  // An answer for a question never asked is refused.
  EXPECT_EQ(mhchecklib_add_dns(x.c, "example.org", "203.0.113.7", DNSRR_A), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_add_dns(x.c, "example.com", "192.0.2.10", DNSRR_A), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_is_wait_for_dns_data(x.c), 0u);
  PMHCheckArrayS rrs = nullptr;
  ASSERT_EQ(mhchecklib_get_dns(x.c, "example.com", DNSRR_A, &rrs), 0);
  ASSERT_NE(rrs, nullptr);
  EXPECT_EQ(mhchst_array_size(rrs), 1u);
  EXPECT_EQ(mhchecklib_get_dns(nullptr, "example.com", DNSRR_A, &rrs), -2);
  MHChSPFResT spf = MHChSPFRes_Unknown;
  EXPECT_EQ(mhchecklib_get_spf_check_result(nullptr, "example.com", "192.0.2.1", &spf), -2);
  // Caller-supplied relation results are read back.
  MHChQRes_IPD ipd{"192.0.2.10", "example.com", {0x1, 0x1}};
  EXPECT_EQ(mhchecklib_add_IPD_rltn_result(x.c, ipd), MHCheck_Ok);
  MHChQData_IPD d{"192.0.2.10", "example.com", 0x1};
  MHChRltnS r{};
  EXPECT_EQ(mhchecklib_get_IPD_rltn_result(x.c, &d, &r), 0);
  EXPECT_EQ(r.found_mask & 0x1u, 0x1u);
  EXPECT_EQ(mhchecklib_get_IPD_rltn_result(nullptr, &d, &r), -2);
  MHChQRes_DD dd{"example.com", "example.net", {0x40, 0x40}};
  EXPECT_EQ(mhchecklib_add_DD_rltn_result(x.c, dd), MHCheck_Ok);
  MHChQData_DD ddq{"example.com", "example.net", 0x40};
  EXPECT_EQ(mhchecklib_get_DD_rltn_result(x.c, &ddq, &r), 0);
  EXPECT_EQ(r.found_mask & 0x40u, 0x40u);
  EXPECT_EQ(mhchecklib_add_dns(nullptr, "example.com", nullptr, DNSRR_A), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchecklib_interrupt_all_awaited_queries(nullptr), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchecklib_interrupt_all_awaited_queries(x.c), MHCheck_Ok);
}

}  // namespace
