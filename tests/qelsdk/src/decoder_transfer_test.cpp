// Transfer decoders (pass-through, quoted-printable, Base64) and boundary
// lines, against literal cases and against Python's base64/quopri encoders.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk/src/decoder_driver.h"

namespace {

using decoder_test::DecoderEnv;

// One call of email_decode and what it must report. Code -5 covers two outcomes that `want_next`
// tells apart. With "abc\n--b\nrest" the boundary is found and `next` points just past "--b", at 4
// + 3 = 7. With "abc\nd" the tail could still turn into a boundary, so `next` is null and reading
// stops at 3, before the line feed.
struct DecodeCase {
  const char *name;
  int encoding;
  bool recovery;
  std::vector<std::string> boundaries;  // outermost first; empty: no multipart
  std::string input;
  std::string want_out;
  int want_code;
  // Bytes the decoder is finished with; the caller must offer the rest again. A cut escape such as
  // "=4" therefore has 0 here.
  unsigned want_read;
  int want_next;  // offset of *next in the input, -1 for null
  bool want_epilogue;
};

class TransferTest : public ::testing::Test {
 protected:
  // Start() comes first because it empties the stack, and recovery is set each time because it
  // survives a Start(). Boundaries are pushed outermost first, leaving the innermost on top. The
  // method must return void for ASSERT_EQ to compile in it.
  void Prepare(const DecodeCase &c) {
    env_.Start();
    qelsdk_decode_set_err_recovery(env_.decoder(), c.recovery ? 1 : 0);
    for (const auto &b : c.boundaries)
      ASSERT_EQ(qelsdk_decode_mpstack_push(env_.decoder(), QELSDK_DEC_CNTYPE_MULTIPART, 0, nullptr,
                                           b.data(), static_cast<unsigned>(b.size())),
                0);
  }
  DecoderEnv env_;
};

TEST_F(TransferTest, Cases) {
  const int B64 = THEBASE64, QP = THEQUOTEDP;
  // A partial Base64 quantum depends on what follows. "QUJ" at the end of the input yields nothing
  // and is left unread, since its fourth symbol may still come. Before a boundary it is final, so
  // "QUI\n--b\n" yields "AB". In "QUJDQU\n" the first quantum is decoded and reading stops at 4,
  // so that "QU" is offered again.
  const std::vector<DecodeCase> cases = {
      {"plain boundary", 0, true, {"b"}, "abc\n--b\nrest", "abc\n", -5, 7, 7, false},
      {"trailing blanks are no boundary", 0, true, {"b"}, "--b  \nxy", "--b  \nxy", 0, 8, -1, false},
      {"closing boundary CRLF", 0, true, {"b"}, "--b--\r\nz", "\n", -5, 6, 6, true},
      {"input ends with LF", 0, true, {"b"}, "abc\n", "abc", -5, 3, -1, false},
      {"LF and one byte", 0, true, {"b"}, "abc\nd", "abc", -5, 3, -1, false},
      {"inside boundary text", 0, true, {"bound"}, "x\n--bou", "x", -5, 1, -1, false},
      {"inner boundary decides", 0, true, {"abc", "ab"}, "x\n--abc\nyz", "x\n--abc\nyz", 0, 10, -1, false},
      {"outer boundary found", 0, true, {"abc", "ab"}, "x\n--abc--\nyz", "x\n--abc--\nyz", 0, 12, -1, false},
      {"empty boundary", 0, true, {""}, "x\n--\nyz", "x\n", -5, 4, 4, false},
      {"no multipart copies all", 0, true, {}, "a\n--b\n", "a\n--b\n", 0, 6, -1, false},
      {"qp escapes", QP, true, {}, "a=3Db=3db", "a=b=b", 0, 9, -1, false},
      {"qp soft break CRLF", QP, true, {}, "x=\r\ny", "xy", 0, 5, -1, false},
      {"qp soft break LF", QP, true, {}, "x=\ny", "xy", 0, 4, -1, false},
      {"qp cut escape", QP, true, {}, "=4", "", -4, 0, -1, false},
      {"qp invalid kept in recovery", QP, true, {}, "=G1", "=G1", 0, 3, -1, false},
      {"qp invalid refused", QP, false, {}, "ab=G1", "ab", -11, 2, -1, false},
      {"qp CR kept", QP, true, {}, "a \r\nb", "a \r\nb", 0, 5, -1, false},
      {"qp boundary after soft break", QP, true, {"b"}, "x=\n--b\ny", "x\n", -5, 6, 6, false},
      {"qp undecided after soft break", QP, true, {"b"}, "x=\n-", "x", -5, 1, -1, false},
      {"b64 quantum", B64, true, {}, "QUJD", "ABC", 0, 4, -1, false},
      {"b64 padding one", B64, true, {}, "QUI=", "AB", -6, 4, -1, false},
      {"b64 padding two", B64, true, {}, "QQ==", "A", -6, 4, -1, false},
      {"b64 blank inside", B64, true, {}, "QU JD", "ABC", 0, 5, -1, false},
      {"b64 cut quantum", B64, true, {}, "QUJ", "", -4, 0, -1, false},
      {"b64 cut quantum CRLF", B64, true, {}, "QU\r\n", "", -4, 0, -1, false},
      {"b64 stray char recovered", B64, true, {}, "*QUJD", "ABC", 0, 5, -1, false},
      {"b64 stray char refused", B64, false, {}, "*QUJD", "", -7, 0, -1, false},
      {"b64 invalid in quantum", B64, true, {}, "QUJDQ*JD", "ABC", -7, 5, -1, false},
      {"b64 blank after pad", B64, true, {}, "QQ=\n=", "", -7, 3, -1, false},
      {"b64 boundary", B64, true, {"b"}, "QUJD\n--b\n", "ABC", -5, 8, 8, false},
      {"b64 quantum cut by boundary", B64, true, {"b"}, "QUI\n--b\n", "AB", -5, 7, 7, false},
      {"b64 undecided mid quantum", B64, true, {"b"}, "QUJDQU\n", "ABC", -5, 4, -1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    std::vector<char> out(c.input.size() + 1);
    const char *next = nullptr;
    // Starting values that no row expects, so a call that fails to set one of the counts shows up
    // even where the expected count is 0.
    unsigned read = 99, written = 99;
    int r = email_decode(env_.decoder(), c.encoding, c.input.data(),
                         static_cast<unsigned>(c.input.size()), out.data(), &next, &read, &written);
    EXPECT_EQ(r, c.want_code) << "got code " << r << ", want " << c.want_code;
    EXPECT_EQ(std::string(out.data(), written), c.want_out);
    EXPECT_EQ(read, c.want_read) << "got read " << read << ", want " << c.want_read;
    // A null `next` is mapped to -1, because offset 0 would be a real position in the input.
    const int next_off = next ? static_cast<int>(next - c.input.data()) : -1;
    EXPECT_EQ(next_off, c.want_next) << "got next " << next_off << ", want " << c.want_next;
    EXPECT_EQ((env_.decoder()->flags & DEC_EPILOGUE) != 0, c.want_epilogue);
  }
}

TEST_F(TransferTest, PaddingStopsLaterCallsAndBoundaryMovesRoot) {
  // Prepare() reads just the recovery setting and the boundaries; the other members are
  // placeholders.
  DecodeCase setup{"", 0, true, {"outer", "inner"}, "", "", 0, 0, -1, false};
  Prepare(setup);
  qelsdk_decoder *d = env_.decoder();
  char out[64];
  unsigned read = 0, written = 0;
  EXPECT_EQ(email_decode(d, THEBASE64, "QQ==", 4, out, nullptr, &read, &written), -6);
  EXPECT_NE(d->flags & DEC_BASE64_PAD, 0u);
  // The flag set by "QQ==" outlasts the call, so this valid quantum is refused without being read.
  // `read` was 4 after the first call, so the 0 below was written by this one.
  EXPECT_EQ(email_decode(d, THEBASE64, "QUJD", 4, out, nullptr, &read, &written), -6);
  EXPECT_EQ(read, 0u);
  // An enclosing multipart's boundary becomes the root.
  const std::string in = "x\n--outer\n";
  const char *next = nullptr;
  // Encoding 0 is not held up by the padding flag. The boundary belongs to the outer multipart
  // while "inner" is on top, so the search has to go through the enclosing items as well.
  EXPECT_EQ(email_decode(d, 0, in.data(), static_cast<unsigned>(in.size()), out, &next, &read,
                         &written),
            -5);
  ASSERT_NE(next, nullptr);
  mp_item *root = qelsdk_decode_mpstack_mproot(d);
  ASSERT_NE(root, nullptr);
  // The boundary is compared by its stored length, not as a terminated string.
  EXPECT_EQ(std::string(root->boundary, root->boundlen), "outer");
}

// Python encodes random data; the decoders must give the data back.
TEST_F(TransferTest, DecodesWhatPythonEncodes) {
  // A fixed seed gives the same data in every run, so a failing round can be repeated.
  std::mt19937 gen(7);
  orlinde_test::TempDir dir("hf_transfer");
  ASSERT_FALSE(dir.path().empty());
  const std::string raw = dir.file("raw.bin"), b64 = dir.file("data.b64"), qp = dir.file("data.qp");
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::string data(static_cast<size_t>(gen() % 5000), '\0');
    // Every third round uses printable ASCII, which quoted-printable leaves mostly unescaped; the
    // others use all byte values, which forces many escapes.
    for (auto &ch : data) ch = static_cast<char>(round % 3 == 0 ? ' ' + gen() % 95 : gen() & 0xff);
    orlinde_test::WriteFile(raw, data);
    // Both encoders break long lines, so the input also contains line ends inside Base64 text and
    // soft breaks in quoted-printable text.
    ASSERT_EQ(orlinde_test::RunPython("import sys, base64, quopri\n"
                                      "d = open(sys.argv[1], 'rb').read()\n"
                                      "open(sys.argv[2], 'wb').write(base64.encodebytes(d))\n"
                                      "open(sys.argv[3], 'wb').write(quopri.encodestring(d))\n",
                                      {raw, b64, qp})
                  .status,
              0);
    for (int enc : {static_cast<int>(THEBASE64), static_cast<int>(THEQUOTEDP)}) {
      const std::string in = orlinde_test::ReadFile(enc == THEBASE64 ? b64 : qp);
      env_.Start();
      std::vector<char> out(in.size() + 1);
      unsigned read = 0, written = 0;
      int r = email_decode(env_.decoder(), enc, in.data(), static_cast<unsigned>(in.size()),
                           out.data(), nullptr, &read, &written);
      // Base64 ends in padding when the data length is not a multiple of 3, and that gives -6; one
      // byte "A" encodes as "QQ==". Full quanta and quoted-printable end with 0.
      EXPECT_TRUE(r == 0 || r == -6) << "encoding " << enc << " got code " << r;
      EXPECT_EQ(std::string(out.data(), written), data) << "encoding " << enc;
    }
  }
}

// Reference decoders, one byte at a time, for texts outside multiparts with
// error recovery on: what the decoders do per byte, without their
// word-at-a-time and block paths.
struct RefResult {
  int code;
  size_t read;
  std::string out;
};

// Soft breaks are tested before the length check, because "=\n" at the very end is complete with
// two bytes, while other escapes need three.
RefResult RefQuotedPrintable(const std::string &in) {
  std::string out;
  size_t p = 0;
  const size_t n = in.size();
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  while (p < n) {
    if (in[p] != '=') {
      out += in[p++];
      continue;
    }
    if (p + 1 < n && in[p + 1] == '\n') {
      p += 2;
      continue;
    }
    if (p + 2 < n && in[p + 1] == '\r' && in[p + 2] == '\n') {
      p += 3;
      continue;
    }
    // The position returned is that of the "=", so the cut escape counts as unread: "a=4" gives
    // "a" with 1 byte read.
    if (n - p < 3) return {QELSDK_EDEC_NO_INPUT, p, out};
    if (hex(in[p + 1]) >= 0 && hex(in[p + 2]) >= 0) {
      // For "=3D" this is 3 * 16 + 13 = 61, the equals sign itself. It goes straight to the output
      // and is not looked at again as the start of an escape.
      out += static_cast<char>(hex(in[p + 1]) * 16 + hex(in[p + 2]));
      p += 3;
      continue;
    }
    // An invalid escape is copied as a block of three bytes, so "==41" comes out unchanged and its
    // second "=" does not start an escape. A line feed in third place is left for the next round.
    const size_t k = in[p + 2] == '\n' ? 2 : 3;
    out += in.substr(p, k);
    p += k;
  }
  return {QELSDK_EDEC_OK, n, out};
}

// Collects quanta of four symbols. `nsym` counts data and "=" together, `ndata` and `neq` count
// them apart, and `qstart` remembers where the quantum began so that a cut one can be reported as
// unread from there.
RefResult RefBase64(const std::string &in) {
  std::string out;
  uint32_t bits = 0;
  int nsym = 0, ndata = 0, neq = 0;
  size_t qstart = 0;
  auto value = [](char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26
         : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  // Shifts a short quantum to the top of 24 bits, then takes whole bytes from there. "QUI=" has
  // three data symbols, 18 bits; shifted left by 6 they form 0x414200, which gives "A" and "B".
  auto flush = [&] {
    // A single data symbol carries 6 bits, less than one byte, so "Q===" adds nothing to the
    // output.
    if (ndata < 2) return;
    const uint32_t b = bits << (6 * (4 - ndata));
    out += static_cast<char>(b >> 16);
    if (ndata >= 3) out += static_cast<char>(b >> 8);
    if (ndata >= 4) out += static_cast<char>(b);
  };
  for (size_t p = 0; p < in.size(); ++p) {
    const char c = in[p];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // Blanks may separate data symbols but not follow a "=" within a quantum: "QQ=\n=" stops at
      // offset 3 with nothing decoded.
      if (neq > 0) return {QELSDK_EDEC_BASE64INV, p, out};
      continue;
    }
    const int v = value(c);
    if (v >= 0) {
      if (neq > 0) return {QELSDK_EDEC_BASE64INV, p, out};
      if (nsym == 0) qstart = p;
      bits = bits << 6 | static_cast<uint32_t>(v);
      ++nsym;
      ++ndata;
    } else if (c == '=') {
      if (nsym == 0) qstart = p;
      ++nsym;
      ++neq;
    } else {
      if (nsym == 0) continue;  // skipped between quanta
      // Inside a quantum a stray symbol is an error even with recovery on, and the symbols already
      // collected are lost: "QUJDQ*JD" gives "ABC" and stops at offset 5.
      return {QELSDK_EDEC_BASE64INV, p, out};
    }
    if (nsym == 4) {
      flush();
      // The padded quantum counts as read, but whatever follows it does not, as padding ends the
      // data.
      if (neq > 0) return {QELSDK_EDEC_BASE64PAD, p + 1, out};
      bits = 0;
      nsym = ndata = 0;
    }
  }
  // Reading is reported up to the start of the open quantum, so the next call can see it whole:
  // "QUJDQU" gives "ABC" with 4 bytes read.
  if (nsym > 0) return {QELSDK_EDEC_NO_INPUT, qstart, out};
  return {QELSDK_EDEC_OK, in.size(), out};
}

// Random texts rich in the bytes the block paths stop at (line ends, "=",
// invalid symbols, blanks) at every offset, decoded into output buffers of
// exactly the input's size (heap blocks, so that a write past them is seen
// by the address checker), against the byte-at-a-time references.
TEST_F(TransferTest, BlockPathsMatchByteByByteDecoding) {
  std::mt19937 gen(2027);
  const std::string b64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A fatal check inside a lambda leaves just the lambda, so the loop below asks HasFatalFailure()
  // after each call and stops at the first mismatch.
  auto check = [this](const std::string &in, bool qp) {
    env_.Start();
    qelsdk_decode_set_err_recovery(env_.decoder(), 1);
    auto out = std::make_unique<char[]>(in.size());
    unsigned read = 0, written = 0;
    const int rc = email_decode(env_.decoder(), qp ? THEQUOTEDP : THEBASE64, in.data(),
                                static_cast<unsigned>(in.size()), out.get(), nullptr, &read, &written);
    const RefResult want = qp ? RefQuotedPrintable(in) : RefBase64(in);
    ASSERT_EQ(rc, want.code) << (qp ? "QP " : "B64 ") << in;
    ASSERT_EQ(read, want.read) << (qp ? "QP " : "B64 ") << in;
    ASSERT_EQ(std::string(out.get(), written), want.out) << (qp ? "QP " : "B64 ") << in;
  };
  // Every byte value at the start, middle and end of a run of forty
  // symbols, in both decoders: each is classified alone as well.
  std::vector<std::string> fixed;
  for (int b = 0; b < 256; ++b) {
    for (size_t at : {size_t{0}, size_t{7}, size_t{15}, size_t{39}}) {
      std::string in;
      // Steps of 7 are coprime to the 64 symbols, so the forty symbols of one text all differ, and
      // the starting symbol shifts with the byte under test.
      for (size_t i = 0; i < 40; ++i) in += b64_alphabet[(i * 7 + static_cast<size_t>(b)) % 64];
      in[at] = static_cast<char>(b);
      fixed.push_back(in);
    }
  }
  // The first 4000 rounds are random. The remaining 2 * 1024 run through the fixed texts, each
  // used twice in a row: the even round as quoted-printable, the odd one as Base64.
  for (int round = 0; round < 4000 + 2 * static_cast<int>(fixed.size()); ++round) {
    const bool qp = round % 2 == 0;
    if (round >= 4000) {
      check(fixed[static_cast<size_t>(round - 4000) / 2], qp);
      if (HasFatalFailure()) return;
      continue;
    }
    // Every fifth round may reach 400 bytes, long enough for repeated block steps; the others stay
    // within 40, where the starts and tails of blocks dominate. Since 5 is odd, both decoders get
    // long texts.
    const size_t n = 1 + gen() % (round % 5 == 0 ? 400 : 40);
    // With 1 every byte is a special one, with 30 they are scattered through long ordinary runs.
    const unsigned rare = 1 + gen() % 30;  // one special byte in `rare`
    std::string in;
    for (size_t i = 0; i < n; ++i) {
      if (gen() % rare == 0) {
        // These are arrays of single characters, so sizeof gives the number of entries and the
        // zero byte can be drawn like the others.
        static const char qp_special[] = {'=', '\n', '\r', 'A', 'f', '3', '\0', '\x80', ' '};
        // Bytes next to the alphabet's ranges, controls and 8-bit bytes.
        static const char b64_special[] = {'=',  '\n', '\r', ' ',  '\t', '!', '-', '\xff', '.', '\0',
                                           '\x10', '\x1f', '\x7f', '@', '[', '`', '{', ',', ':', '\x80'};
        in += qp ? qp_special[gen() % sizeof qp_special] : b64_special[gen() % sizeof b64_special];
      } else {
        in += qp ? static_cast<char>(' ' + gen() % 95) : b64_alphabet[gen() % 64];
      }
    }
    check(in, qp);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
