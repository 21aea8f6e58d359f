// Bounce detector, driven through the context with token streams as the
// scanner delivers them, and the signature-field encoding (literal lengths,
// round trips, truncations, and a Python reference built on the
// `cryptography` package's Blowfish).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cnt_internal.h"
#include "common/test_util.h"
#include "urlencode.h"

namespace {

// One item of a stream: a marker, a word, a phrase or an attachment type.
struct Item {
  int type;
  const char *text;
  int base;
  int len;  // phrase words; -1: attachment type `type`
};
Item M(int t) { return {t, nullptr, 0, 0}; }
Item W(const char *w, int base = 0, int type = THELatinBasic) { return {type, w, base, 0}; }
Item P(const char *w, int n, int base) { return {THELatinBasic, w, base, n}; }
Item A(int t) { return {t, nullptr, 0, -1}; }

class Bounce : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = cnt_init();
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(cnt_init_bounce(c_, capacity_, nullptr, 0, nullptr, 0), CNT_OK);
  }
  void TearDown() override { cnt_deinit(c_); }
  void Feed(const std::vector<Item> &items) {
    for (const Item &i : items) {
      if (i.len < 0) {
        cnt_analyze_attachment_type(c_, i.type);
        continue;
      }
      const int n = i.text ? static_cast<int>(std::strlen(i.text)) : 0;
      cnt_analyze_token(c_, i.len, i.type, i.text, n, i.base, nullptr);
    }
  }
  CNT_ANSWER Verdict() {
    CNT_ANSWER a{};
    EXPECT_EQ(cnt_verdict(c_, CNT_BOUNCE, &a), CNT_OK);
    return a;
  }
  BOUNCE b() { return cnt_context_bounce(c_); }

  int capacity_ = 16;
  CNT_CONTEXT c_ = nullptr;
};

// A delivery-status part: "status" and "action" words followed by values.
std::vector<Item> Dsn(const char *status, const char *action) {
  std::vector<Item> v = {A(DELIVERY_ATTACH), M(THEBODY)};
  if (action) {
    v.push_back(W("action"));
    v.push_back(W(action));
  }
  if (status) {
    v.push_back(W("status"));
    v.push_back(W(status, 0, THEXNUMBER));
  }
  v.push_back(M(THEBODYEND));
  return v;
}

std::vector<Item> Cat(std::vector<Item> a, const std::vector<Item> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Subject "mail delivery failed" (a three-word bounce phrase) and a first
// part with one general phrase among a few words.
const std::vector<Item> kBounceText = {
    M(THESUBJECT), W("mail"), W("delivery"), W("failed"),
    P("failed", 3, CNT_BASE_BOUNCE_GENERAL), M(THESUBJEND),
    A(TEXT_PLAIN_ATTACH), M(THEBODY), W("your"), W("message"), W("could"), W("not"), W("be"),
    W("delivered"), P("delivered", 4, CNT_BASE_BOUNCE_GENERAL), M(THEBODYEND)};

TEST_F(Bounce, DeliveryStatusDecides) {
  struct Case {
    const char *name;
    std::vector<Item> items;
    int category, probability;
  } const cases[] = {
      // Subject 100 %, body 4 of 6 words (66 %): f = 0.6*100 + 0.4*66 = 86.
      {"5.1.1 failed with bounce words", Cat(kBounceText, Dsn("5.1.1", "failed")), CNT_BOUNCE_HARD, 100},
      {"5.1.1 failed without words", Dsn("5.1.1", "failed"), CNT_BOUNCE_HARD, 60},
      {"4.4.1 delayed", Dsn("4.4.1", "delayed"), CNT_BOUNCE_SOFT, 60},
      {"2.1.5 delivered", Dsn("2.1.5", "delivered"), CNT_BOUNCE_SUCCESS, 60},
      {"2.0.0 relayed keeps the general kind", Dsn("2.0.0", "relayed"), CNT_BOUNCE_GENERAL, 60},
      {"action delivered without status", Dsn(nullptr, "delivered"), CNT_BOUNCE_SUCCESS, 51},
      // Block phrases dominate a 5.x.x status.
      {"5.7.1 with block phrases",
       Cat({M(THEBODY), W("relay"), W("denied"), P("denied", 2, CNT_BASE_BOUNCE_BLOCK), M(THEBODYEND)},
           Dsn("5.7.1", "failed")),
       CNT_BOUNCE_BLOCK, 60},
      // Transient phrases dominate a 4.x.x status.
      {"4.2.2 with transient phrases",
       Cat({M(THEBODY), P("failure", 2, CNT_BASE_BOUNCE_TRANSIENT), P("failure", 2, CNT_BASE_BOUNCE_TRANSIENT),
            M(THEBODYEND)},
           Dsn("4.2.2", "delayed")),
       CNT_BOUNCE_TRANSIENT, 60},
      // A status without an action is only a category for the word score.
      {"status without action or words", Dsn("5.1.1", nullptr), CNT_NOT_BOUNCE, 0},
      {"unknown action word", Dsn("5.1.1", "bounced"), CNT_NOT_BOUNCE, 0},
      {"empty message", {}, CNT_NOT_BOUNCE, 0},
  };
  for (const Case &c : cases) {
    cnt_reset(c_);
    Feed(c.items);
    const CNT_ANSWER a = Verdict();
    EXPECT_EQ(a.category, c.category) << c.name;
    EXPECT_EQ(a.probability, c.probability) << c.name;
  }
}

TEST_F(Bounce, StatusShapes) {
  struct Case {
    const char *status;
    int want;
  } const cases[] = {{"5.1.1", CNT_BOUNCE_HARD}, {"4.0.0", CNT_BOUNCE_SOFT},
                     {"2.1.5", CNT_BOUNCE_SUCCESS}, {"9.1.1", CNT_NOT_BOUNCE},
                     {"5.1.10", -1}, {"5.11", -1}, {"511.1", -1}, {"5", -1}};
  for (const Case &c : cases) {
    cnt_reset(c_);
    Feed(Dsn(c.status, "failed"));
    EXPECT_EQ(b()->vars.bounce_status, c.want) << c.status;
  }
}

// A malformed status never reads as a category number: with weak word
// evidence the verdict is the unknown category, otherwise the usual ones.
TEST_F(Bounce, MalformedStatusIsUnknown) {
  // Body: 1 bounce word of 10 -> b_est 10, f = 0.4*10 = 4.
  std::vector<Item> items = {M(THEBODY)};
  for (int i = 0; i < 9; ++i) items.push_back(W("word"));
  items.push_back(W("undeliverable", CNT_BASE_BOUNCE_GENERAL));
  items.push_back(M(THEBODYEND));
  Feed(Cat(items, Dsn("5.1.10", "failed")));
  ASSERT_EQ(b()->vars.bounce_status, -1);
  const CNT_ANSWER a = Verdict();
  EXPECT_EQ(a.category, CNT_UNKNOWN);
  EXPECT_EQ(a.probability, 4);
  EXPECT_STREQ(cnt_2str(a.category), "unknown");
}

TEST_F(Bounce, SubjectPrefixMakesTheSubjectCertain) {
  // "undeliverable mail: hello": every word before ":" is a bounce word.
  int out = 0, chk = 0;
  Feed({M(THESUBJECT), W("undeliverable", CNT_BASE_BOUNCE_GENERAL), W("mail")});
  ASSERT_EQ(cnt_analyze_token_ext(c_, "undeliverable", 13, &out, &chk, CNT_HDR_SUBJECT), CNT_OK);
  Feed({P("mail", 2, CNT_BASE_BOUNCE_GENERAL)});
  ASSERT_EQ(cnt_analyze_token_ext(c_, ":", 1, &out, &chk, CNT_HDR_SUBJECT), CNT_OK);
  Feed({W("hello"), M(THESUBJEND)});
  EXPECT_EQ(b()->vars.sbj_prefix, 1);
  EXPECT_EQ(b()->vars.s_est, 100);  // 2 of 3 words, raised to 100
  cnt_reset(c_);
  Feed({M(THESUBJECT), W("hello"), W("undeliverable", CNT_BASE_BOUNCE_GENERAL)});
  cnt_analyze_token_ext(c_, ":", 1, &out, &chk, CNT_HDR_SUBJECT);
  Feed({M(THESUBJEND)});
  EXPECT_EQ(b()->vars.sbj_prefix, 0);
  EXPECT_EQ(b()->vars.s_est, 50);
}

// Overlapping phrases mark each word once; a phrase of one word is refused.
TEST_F(Bounce, WordRing) {
  Feed({M(THEBODY), W("a"), W("b"), W("c"), P("c", 3, CNT_BASE_BOUNCE_GENERAL), W("d"),
        P("d", 3, CNT_BASE_BOUNCE_GENERAL), M(THEBODYEND)});
  EXPECT_EQ(b()->vars.b_est, 100);  // slots a..d all marked once
  cnt_reset(c_);
  EXPECT_EQ(cnt_bounce_analyze_token(b(), 1, THELatinBasic, "x", 1, 1, MSG_STATE_BODY_START), -1);
  EXPECT_EQ(cnt_bounce_analyze_token(b(), -2, THELatinBasic, "x", 1, 1, MSG_STATE_BODY_START), -1);
  EXPECT_EQ(b()->vars.bounce_types[0], 0);
  // A ring of 4 slots over 8 words: the marks of reused slots are kept in
  // found_words.
  ASSERT_EQ(cnt_init_bounce(c_, 4, nullptr, 0, nullptr, 0), CNT_OK);
  std::vector<Item> items = {M(THEBODY)};
  for (int i = 0; i < 8; ++i) items.push_back(W("x", i % 2 ? CNT_BASE_BOUNCE_GENERAL : 0));
  items.push_back(M(THEBODYEND));
  Feed(items);
  EXPECT_EQ(b()->vars.b_est, 50);
}

// A phrase whose first words were not counted in this stretch marks more
// slots than there are words; the share stays at most 100 % and so does the
// probability.
TEST_F(Bounce, ShareNeverExceedsAHundred) {
  Feed({M(THESUBJECT), W("delivery"), W("failure"), P("failure", 2, CNT_BASE_BOUNCE_GENERAL),
        M(THESUBJEND), M(THEBODY), W("failure"), P("failure", 4, CNT_BASE_BOUNCE_GENERAL),
        M(THEBODYEND)});
  EXPECT_EQ(b()->vars.b_est, 100);
  cnt_reset(c_);
  Feed({W("<>", 0, THESMTPFROMEMAIL), M(THESUBJECT), W("failure"),
        P("failure", 5, CNT_BASE_BOUNCE_GENERAL), M(THESUBJEND), M(THEBODY), W("failure"),
        P("failure", 5, CNT_BASE_BOUNCE_GENERAL)});
  const CNT_ANSWER a = Verdict();
  EXPECT_EQ(a.category, CNT_BOUNCE_GENERAL);
  EXPECT_EQ(a.probability, 100);  // 100/3 + 0.6 * (2/3) * 100 + 0.4 * (2/3) * 100
}

TEST_F(Bounce, CapacityZeroCountsPhraseWordsDirectly) {
  ASSERT_EQ(cnt_init_bounce(c_, 0, nullptr, 0, nullptr, 0), CNT_OK);
  Feed({M(THEBODY), W("a"), W("b"), W("c"), W("d"), P("d", 2, CNT_BASE_BOUNCE_GENERAL),
        M(THEBODYEND)});
  EXPECT_EQ(b()->vars.found_words, 2);
  EXPECT_EQ(b()->vars.b_est, 50);
}

TEST_F(Bounce, BackScatterAndSenders) {
  // A spam-flag header and spam words in the subject of a message without
  // a binary part: r = 57 + 14 = 71 > 50 -> spam back-scatter at 10.
  ASSERT_EQ(cnt_analyze_header_field(c_, CNT_HDR_SPAM, CNT_BASE_BOUNCE_SPAM, "yes", 3), CNT_OK);
  Feed({M(THESUBJECT), W("viagra", CNT_BASE_BOUNCE_SPAM), M(THESUBJEND)});
  CNT_ANSWER a = Verdict();
  EXPECT_EQ(a.category, CNT_BOUNCE_SPAM);
  EXPECT_EQ(a.probability, 10);
  // Null envelope sender and a daemon From user with bounce words: the
  // senders take half the weight (N = 4): f = 25 + 25 + 0.3*100 = 80.
  cnt_reset(c_);
  Feed({W("<>", 0, THESMTPFROMEMAIL), M(THEBODY), W("mailer-daemon", CNT_HDR_NO_REPLY, THEFROMUSER),
        M(THESUBJECT), W("undeliverable", CNT_BASE_BOUNCE_GENERAL), M(THESUBJEND)});
  EXPECT_EQ(b()->vars.mailfrom, 1);
  EXPECT_EQ(b()->vars.userfrom, 1);
  a = Verdict();
  EXPECT_EQ(a.category, CNT_BOUNCE_GENERAL);
  // Late subject: no subject phase, the word is a body word (b_est 100):
  // f = 25 + 25 + 0.2*100 = 70.
  EXPECT_EQ(a.probability, 70);
  // Reading a verdict changes nothing.
  EXPECT_EQ(Verdict().probability, 70);
}

TEST_F(Bounce, SuspectBand) {
  // Subject 100 % bounce words, an empty body: f = 0.5*0.6*100 = 30 -> 108.
  Feed({M(THESUBJECT), W("undeliverable", CNT_BASE_BOUNCE_GENERAL), M(THESUBJEND), M(THEBODY),
        M(THEBODYEND)});
  CNT_ANSWER a = Verdict();
  EXPECT_EQ(a.category, CNT_BOUNCE_SUSPECT);
  EXPECT_EQ(a.probability, 30);
  // Read before the body begins, the subject is the current stretch and its
  // words count once: f = 0.6*100 + 0.4*100.
  cnt_reset(c_);
  Feed({M(THESUBJECT), W("undeliverable", CNT_BASE_BOUNCE_GENERAL), M(THESUBJEND)});
  a = Verdict();
  EXPECT_EQ(a.category, CNT_BOUNCE_GENERAL);
  EXPECT_EQ(a.probability, 100);
}

// ------------------------------------------------------------ encoding

BLOWFISH_KEY Key(const char *k) {
  BLOWFISH_KEY key;
  blowfish_set_key(&key, static_cast<int>(std::strlen(k)), reinterpret_cast<const unsigned char *>(k));
  return key;
}

TEST(FieldEncoding, Lengths) {
  struct Case {
    int len, want;
  } const cases[] = {{0, 16}, {4, 16}, {5, 32}, {12, 32}, {13, 48}, {-1, 0}, {0x7fffffff, 0}};
  for (const Case &c : cases) EXPECT_EQ(field_encrypt_length_16(c.len), c.want) << c.len;
}

TEST(FieldEncoding, RoundTripsAndRejects) {
  BLOWFISH_KEY key = Key("secret key"), other = Key("other key");
  for (const std::string &payload :
       std::vector<std::string>{"", "x", "sig", "sig:12345678", std::string(100, 'q')}) {
    const int n = field_encrypt_length_16(static_cast<int>(payload.size()));
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(field_encrypt_16(payload.data(), static_cast<int>(payload.size()), out.data(), n - 1,
                               &key),
              0);  // one character short
    // A fixed time, so that every run checks the same bytes.
    ASSERT_EQ(cnt_field_encrypt_at(payload.data(), static_cast<int>(payload.size()), out.data(), n,
                                   &key, 1797501607),
              n);
    for (char ch : out) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    std::vector<unsigned char> dec(out.size());
    const int got = field_decrypt_16(out.data(), n, dec.data(), n, &key);
    ASSERT_EQ(got, n / 2 - 4) << payload;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dec.data()), payload.size()), payload);
    for (int i = static_cast<int>(payload.size()); i < got; ++i) EXPECT_EQ(dec[i], 0) << i;
    // Upper-case digits decode the same.
    std::string upper = out;
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(field_decrypt_16(upper.data(), n, dec.data(), n, &key), got);
    // An odd length is accepted after whole blocks only.
    EXPECT_EQ(field_decrypt_16((out + "z").data(), n + 1, dec.data(), n, &key), got);
    // Output too small.
    EXPECT_EQ(field_decrypt_16(out.data(), n, dec.data(), n / 2 - 1, &key), 0);
    // Another key fails the stamp check in most cases (it has no integrity
    // check: about one field in seven passes by chance) and never yields
    // the payload.
    const int wrong = field_decrypt_16(out.data(), n, dec.data(), n, &other);
    EXPECT_TRUE(wrong == 0 || payload.empty() ||
                std::memcmp(dec.data(), payload.data(), payload.size()) != 0)
        << payload;
    // Every truncation either fails or yields fewer bytes; none reads past
    // the input (the sanitizer build checks).
    for (int cut = 0; cut < n; ++cut) {
      std::vector<char> piece(out.begin(), out.begin() + cut);
      const int r = field_decrypt_16(piece.data(), cut, dec.data(), n, &key);
      EXPECT_LT(r, got + 1) << cut;
      if (cut <= 5) {
        EXPECT_EQ(r, 0) << cut;
      }
    }
  }
}

TEST(FieldEncoding, CurrentTimeRoundTrips) {
  BLOWFISH_KEY key = Key("secret key");
  char out[32];
  unsigned char dec[32];
  ASSERT_EQ(field_encrypt_16("payload", 7, out, sizeof out, &key), 32);
  ASSERT_EQ(field_decrypt_16(out, 32, dec, sizeof dec, &key), 12);
  EXPECT_EQ(std::memcmp(dec, "payload", 7), 0);
  EXPECT_EQ(field_encrypt_16(nullptr, 3, out, sizeof out, &key), 0);
  EXPECT_EQ(field_decrypt_16(out, 32, dec, sizeof dec, nullptr), 0);
}

TEST(FieldEncoding, StampLayout) {
  // 2026-12-17 10:00:07 UTC: t = 1797501607. Y = 56, R = 31,... decoded
  // back through the raw Blowfish to check the stamp bytes.
  BLOWFISH_KEY key = Key("stamp-key");
  const int64_t t = 1797501607;
  char out[16];
  ASSERT_EQ(cnt_field_encrypt_at("ab", 2, out, 16, &key, t), 16);
  unsigned char raw[8], plain[8], iv[8] = {};
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<unsigned char>(std::stoi(std::string(out + 2 * i, 2), nullptr, 16));
  blowfish_decrypt(raw, plain, 8, &key, iv);
  const int64_t Y = t / 31536000, R = t % 31536000, D = R / 86400, H = (R % 86400) / 3600,
                S = (R % 86400) % 3600 % 60;
  const uint32_t v = static_cast<uint32_t>(H + 32 * D + 16384 * (Y % 1024));
  EXPECT_EQ(plain[0], S * 4 + 2);
  EXPECT_EQ(plain[1], v & 0xff);
  EXPECT_EQ(plain[2], (v >> 8) & 0xff);
  EXPECT_EQ(plain[3], (v >> 16) & 0xff);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(plain + 4), 4), std::string("ab\0\0", 4));
}

// A Python reference of the format, enciphering with the `cryptography`
// package's Blowfish: its fields decode here, and ours decode there.
TEST(FieldEncoding, MatchesPythonReference) {
  const char *kPeer = R"(
import sys
try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:
    sys.exit(3)
import warnings
warnings.simplefilter('ignore')
key, mode = sys.argv[1].encode(), sys.argv[2]
def cipher():
    return Cipher(algorithms.Blowfish(key), modes.CBC(bytes(8)))
if mode == 'enc':
    t, payload = int(sys.argv[3]), sys.argv[4].encode()
    y, r = divmod(t, 31536000)
    d, rest = divmod(r, 86400)
    h, s = rest // 3600, rest % 3600 % 60
    v = h + 32 * d + 16384 * (y % 1024)
    rec = bytes([s * 4 + 2, v & 255, (v >> 8) & 255, (v >> 16) & 255]) + payload
    rec += bytes(-len(rec) % 8)
    e = cipher().encryptor()
    print((e.update(rec) + e.finalize()).hex())
else:
    raw = bytes.fromhex(sys.argv[3])
    d = cipher().decryptor()
    p = d.update(raw) + d.finalize()
    v = p[1] | p[2] << 8 | p[3] << 16
    print(p[0] & 3, v & 31, (v >> 5) & 511, (v >> 14), p[0] >> 2)
    print(p[4:].rstrip(b'\0').decode())
)";
  const std::string k = "reference-key";
  BLOWFISH_KEY key = Key(k.c_str());
  for (const std::string payload : {"sig", "control-word:0042", "a"}) {
    const auto enc = orlinde_test::RunPython(kPeer, {k, "enc", "1797501607", payload});
    if (enc.status == 3) GTEST_SKIP() << "Python's cryptography package is not installed";
    ASSERT_EQ(enc.status, 0);
    std::string hex = enc.out.substr(0, enc.out.find('\n'));
    std::vector<unsigned char> dec(hex.size());
    const int got = field_decrypt_16(hex.data(), static_cast<int>(hex.size()), dec.data(),
                                     static_cast<int>(dec.size()), &key);
    ASSERT_GT(got, 0) << payload;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dec.data()), payload.size()), payload);

    const int n = field_encrypt_length_16(static_cast<int>(payload.size()));
    std::string ours(static_cast<size_t>(n), '\0');
    ASSERT_EQ(cnt_field_encrypt_at(payload.data(), static_cast<int>(payload.size()), ours.data(), n,
                                   &key, 1797501607),
              n);
    EXPECT_EQ(ours, hex) << payload;  // same time: same bytes
    const auto back = orlinde_test::RunPython(kPeer, {k, "dec", ours});
    ASSERT_EQ(back.status, 0);
    const auto lines = orlinde_test::SplitLines(back.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 2), "2 ");
    EXPECT_EQ(lines[1], payload);
  }
}

// The signature header is verified only with key material, and only when
// the decoded field begins with the control word.
TEST(SignatureHeader, Verification) {
  unsigned char k[] = "header-key";
  char word[] = "orlinde";
  BLOWFISH_KEY key = Key("header-key");
  auto field = [&](const std::string &payload) {
    std::string out(static_cast<size_t>(field_encrypt_length_16(static_cast<int>(payload.size()))), '\0');
    field_encrypt_16(payload.data(), static_cast<int>(payload.size()), out.data(),
                     static_cast<int>(out.size()), &key);
    return out;
  };
  struct Case {
    std::string value;
    int want;
  } const cases[] = {{field("orlinde:1"), 1},     {"  \t" + field("orlinde"), 1},
                     {field("other:1"), 0},       {field("orl"), 0},
                     {"zz", 0},                   {std::string(40, 'g'), 0}};
  CNT_CONTEXT c = cnt_init();
  ASSERT_EQ(cnt_init_bounce(c, 16, k, 10, word, 7), CNT_OK);
  for (const Case &cs : cases) {
    cnt_reset(c);
    cnt_analyze_header_field(c, CNT_HDR_X_VESKARA_SIGN, 0, cs.value.data(),
                             static_cast<int>(cs.value.size()));
    EXPECT_EQ(cnt_bounce_x_header(cnt_context_bounce(c)), cs.want) << cs.value;
  }
  // Without key material nothing is verified.
  ASSERT_EQ(cnt_init_bounce(c, 16, nullptr, 0, nullptr, 0), CNT_OK);
  const std::string good = field("orlinde:1");
  cnt_analyze_header_field(c, CNT_HDR_X_VESKARA_SIGN, 0, good.data(), static_cast<int>(good.size()));
  EXPECT_EQ(cnt_bounce_x_header(cnt_context_bounce(c)), 0);
  cnt_deinit(c);
}

}  // namespace
