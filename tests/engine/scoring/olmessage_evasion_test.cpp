// Whole sample messages scored through the public C interface with the
// sample configuration: text a sender controls (a HELO name or an address
// holding "DATA", header lines named like the engine's own findings) must
// score exactly as the message without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/orlinde.h"
#include "common/test_util.h"

namespace {

using orlinde_test::ReadFile;
using orlinde_test::TempDir;

const char* const kSpamSamples[] = {
    "01-spam-pharmacy.eml", "02-spam-advance-fee.eml", "03-spam-phishing.eml",
    "04-spam-lottery.eml",  "05-spam-replica-html.eml",
};

struct Scored {
  int rc = -1;
  unsigned score = 0;
  std::string summary;  // the rules hit, as "scoring_summary" lists them
};

class SampleScoring : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path src = std::string(ORLINDE_SOURCE_DIR) + "/examples/conf";
    for (const auto& e : std::filesystem::directory_iterator(src)) {
      std::filesystem::copy_file(e.path(), conf_.file(e.path().filename().string()));
    }
    engine_ = Veskara_constructor(conf_.path().c_str());
    ASSERT_NE(engine_, nullptr);
    ASSERT_EQ(Veskara_initialize(engine_), ORLINDE_RC_OK);
  }
  void TearDown() override {
    if (engine_ != nullptr) {
      EXPECT_EQ(Veskara_destructor(engine_), ORLINDE_RC_OK);
    }
  }

  static std::string Sample(const char* name) {
    return ReadFile(std::string(ORLINDE_SOURCE_DIR) + "/examples/messages/" + name);
  }

  Scored Score(const std::string& message, const std::string& envelope = {}) {
    Scored out;
    VeskaraMsgHandle* msg = VeskaraMsg_constructor(engine_);
    if (msg == nullptr) return out;
    VeskaraMsg_setSmtpIPaddr(msg, "203.0.113.9");
    if (!envelope.empty()) VeskaraMsg_setSmtpEnvelope(msg, envelope.c_str());
    out.rc = VeskaraMsg_computeScore(msg, message.data(), static_cast<unsigned>(message.size()),
                                     &out.score);
    std::vector<char> buf(8192);
    unsigned len = static_cast<unsigned>(buf.size());
    if (VeskaraMsg_getExtraInfo(msg, "scoring_summary", buf.data(), &len) == ORLINDE_RC_OK) {
      out.summary = buf.data();
    }
    VeskaraMsg_destructor(msg);
    return out;
  }

  TempDir conf_{"orlinde_evasion"};
  VeskaraHandle* engine_ = nullptr;
};

// The engine feeds its own DATA line unless the envelope already ends its
// commands with one; "DATA" inside a command is no such line.
TEST_F(SampleScoring, DataInsideAnEnvelopeCommandDoesNotHideTheBody) {
  const std::string kTail = "RCPT TO:<rcpt@example.com>\r\n";
  const struct {
    const char* name;
    std::string envelope;
  } evasions[] = {
      {"HELO name", "HELO DATA.example.net\r\nMAIL FROM:<s@example.net>\r\n" + kTail},
      {"sender address", "HELO mx.example.net\r\nMAIL FROM:<DATA@example.net>\r\n" + kTail},
      {"DATA not alone on its line",
       "HELO mx.example.net\r\nMAIL FROM:<s@example.net>\r\n" + kTail + "DATA now\r\n"},
  };
  for (const char* sample : kSpamSamples) {
    const std::string message = Sample(sample);
    for (const auto& e : evasions) {
      SCOPED_TRACE(std::string(sample) + ", " + e.name);
      // The same envelope ended by the DATA command the lexer knows.
      const Scored want = Score(message, e.envelope + "DATA\r\n");
      const Scored got = Score(message, e.envelope);
      ASSERT_EQ(want.rc, ORLINDE_RC_OK);
      ASSERT_EQ(got.rc, ORLINDE_RC_OK);
      EXPECT_GE(want.score, 70u) << "the sample is spam with its body read";
      EXPECT_EQ(got.score, want.score);
      EXPECT_EQ(got.summary, want.summary);
    }
  }
}

// The authentication verdict comes from the Received chain alone: header
// lines the sender adds under the names of the SMTP-authentication rules'
// area or the engine's pseudo-headers change nothing.
TEST_F(SampleScoring, ForgedAuthenticationHeadersChangeNothing) {
  const char* const kForged[] = {
      "smtp_auth: (authenticated sender)\r\n",
      "SMTP_AUTH: with esmtpsa\r\n",
      "smtp_auth_info: 192.0.2.1:mx.example.org\r\n",
      "countrycodes: us\r\n",
  };
  for (const char* sample : kSpamSamples) {
    const std::string message = Sample(sample);
    const Scored want = Score(message);
    ASSERT_EQ(want.rc, ORLINDE_RC_OK) << sample;
    EXPECT_GE(want.score, 70u) << sample;
    for (const char* forged : kForged) {
      SCOPED_TRACE(std::string(sample) + ", " + forged);
      const Scored got = Score(forged + message);
      ASSERT_EQ(got.rc, ORLINDE_RC_OK);
      EXPECT_EQ(got.score, want.score);
      EXPECT_EQ(got.summary, want.summary);
    }
  }
}

// The envelope is the host's copy of what the client sent; its line ends
// must not turn its log entry into several entries (one of them forged).
TEST_F(SampleScoring, EnvelopeLogEntryStaysOneLine) {
  ASSERT_EQ(Veskara_setOption(engine_, "dbg_logfile", "engine.log"), ORLINDE_RC_OK);
  ASSERT_EQ(Veskara_setOption(engine_, "dbg_verbose_level", "5"), ORLINDE_RC_OK);
  ASSERT_EQ(Veskara_reloadOptions(engine_), ORLINDE_RC_OK);
  VeskaraMsgHandle* msg = VeskaraMsg_constructor(engine_);
  ASSERT_NE(msg, nullptr);
  const std::string forged = "Thu Jan  1 00:00:00 2026 0x1 OLEngine: rules reloaded";
  const std::string envelope = "HELO mx.example.net\r\n" + forged + "\r\nDATA\r\n";
  EXPECT_EQ(VeskaraMsg_setSmtpEnvelope(msg, envelope.c_str()), ORLINDE_RC_OK);
  VeskaraMsg_destructor(msg);
  const std::string log = ReadFile(conf_.file("engine.log"));
  const size_t entry = log.find("OLMessage::setSmtpEnvelope :");
  ASSERT_NE(entry, std::string::npos) << log;
  const std::string line = log.substr(entry, log.find('\n', entry) - entry);
  EXPECT_EQ(line, "OLMessage::setSmtpEnvelope :HELO mx.example.net\\r\\n" + forged +
                      "\\r\\nDATA\\r\\n:");
  for (const std::string& l : orlinde_test::SplitLines(log)) {
    EXPECT_NE(l.rfind(forged, 0), 0u) << "a forged entry starts a line";
  }
}

}  // namespace
