// Fuzzes DKIM message intake with canonicalisation and hashing.
//
// Input layout: byte 0 holds flags (bit 0: the text is a body behind a fixed
// header block; bit 1: signing handle fixing bare line ends), bytes 1-2 a
// seed for the cut points; the rest is the message. The message is fed
// whole and cut at seeded points; both must give the same results and
// digests. A body behind the fixed header block must also canonicalise to
// what a plain, whole-body reference of RFC 6376 3.4.3 and 3.4.4 gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qelsdk/dkim/dkim_canon_driver.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Drops every trailing CRLF and puts exactly one back, so "a\r\n\r\n" and "a" both give "a\r\n",
// and an empty body gives a lone CRLF, unlike in RefRelaxed.
std::string RefSimple(std::string b) {
  while (b.size() >= 2 && b.compare(b.size() - 2, 2, "\r\n") == 0) b.resize(b.size() - 2);
  return b + "\r\n";
}

// Splits at CRLF pairs only, so a bare CR or LF stays inside its line as an ordinary character. "
// a \t b \r\n\r\n" becomes " a b\r\n": each whitespace run shrinks to one space, trailing
// whitespace goes, and the empty lines at the end collapse.
std::string RefRelaxed(const std::string &body) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t e = body.find("\r\n", pos);
    std::string line = body.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    std::string out;
    bool wsp = false;
    for (char c : line) {
      if (c == ' ' || c == '\t') {
        wsp = true;
        continue;
      }
      // A run is written only once a later character follows it, which is why whitespace at the
      // end of a line vanishes while leading whitespace leaves one space.
      if (wsp) out += ' ';
      wsp = false;
      out += c;
    }
    lines.push_back(out);
    if (e == std::string::npos) break;
    pos = e + 2;
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) joined += "\r\n";
    joined += lines[i];
  }
  while (joined.size() >= 2 && joined.compare(joined.size() - 2, 2, "\r\n") == 0) joined.resize(joined.size() - 2);
  // A body that is empty after trimming stays empty and gets no CRLF.
  return joined.empty() ? joined : joined + "\r\n";
}

// Cuts must be in ascending order; with none, the whole message goes in as one chunk. On failure
// only rc is meaningful, since the streams are collected after a successful dkim_eom.
dkim_test::RunResult Run(const std::string &message, const std::vector<dkim_test::StreamSpec> &specs,
                         const std::vector<size_t> &cuts, bool sign) {
  dkim_test::CanonRun run(sign ? DKIM_LIBFLAGS_FIXCRLF : 0);
  dkim_test::RunResult r;
  if (!run.ok()) Fail("no handle");
  if (sign) run.handle()->dkim_flags |= DKIM_MODE_SIGN_FLAG;
  r.rc = run.Add(specs, true);
  if (r.rc != DKIM_OK) return r;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut > at) {
      r.rc = dkim_chunk(run.handle(), reinterpret_cast<const unsigned char *>(message.data()) + at,
                        static_cast<unsigned>(cut - at));
      if (r.rc != DKIM_OK) return r;
      at = cut;
    }
  }
  if (at < message.size()) {
    r.rc = dkim_chunk(run.handle(), reinterpret_cast<const unsigned char *>(message.data()) + at,
                      static_cast<unsigned>(message.size() - at));
    if (r.rc != DKIM_OK) return r;
  }
  // The null chunk of length zero marks the end of the input and has to come before dkim_eom.
  r.rc = dkim_chunk(run.handle(), nullptr, 0);
  if (r.rc == DKIM_OK) r.rc = dkim_eom(run.handle());
  if (r.rc != DKIM_OK) return r;
  dkim_test::RunResult out = run.Results();
  out.rc = DKIM_OK;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const bool body_only = (data[0] & 1) != 0;
  const bool sign = (data[0] & 2) != 0;
  uint32_t seed = static_cast<uint32_t>(data[1]) << 8 | data[2];
  const std::string text(reinterpret_cast<const char *>(data) + 3, size - 3);
  const std::string message = body_only ? "From: a@b\r\nTo: c@d\r\n\r\n" + text : text;
  const std::string names = body_only ? "from:to" : dkim_test::AllNames(message);

  // Streams 0 and 1 are headers, simple and relaxed; 2 and 3 are bodies, simple and relaxed; 4 is
  // a relaxed SHA-1 body limited to 0 to 63 bytes. The checks below rely on these positions.
  std::vector<dkim_test::StreamSpec> specs(5);
  specs[0].header = specs[1].header = true;
  specs[0].hdrlist = specs[1].hdrlist = names;
  specs[1].canon = specs[3].canon = specs[4].canon = DKIM_CANON_RELAXED;
  specs[4].length = seed % 64;
  specs[4].hashtype = DKIM_HASHTYPE_SHA1;

  std::vector<size_t> cuts;
  for (size_t at = 0; at < message.size();) {
    seed = seed * 1103515245u + 12345u;
    // Steps run from 1 to 37 bytes, so a cut can fall between a CR and its LF. The last cut is
    // clamped to the message's end.
    at += 1 + (seed >> 16) % 37;
    cuts.push_back(at < message.size() ? at : message.size());
  }
  const dkim_test::RunResult whole = Run(message, specs, {}, sign);
  const dkim_test::RunResult cut = Run(message, specs, cuts, sign);
  if (whole.rc != cut.rc) Fail("chunked and whole results differ");
  if (whole.rc != DKIM_OK) return 0;
  for (size_t s = 0; s < specs.size(); ++s) {
    if (whole.streams[s].digest != cut.streams[s].digest) Fail("chunked and whole digests differ");
    if (whole.streams[s].canonical != cut.streams[s].canonical) Fail("chunked and whole canonical forms differ");
  }
  if (whole.streams[4].wrote > specs[4].length) Fail("length limit exceeded");
  // Signing runs are left out because DKIM_LIBFLAGS_FIXCRLF changes bare line ends, which the
  // references keep as they are.
  if (body_only && !sign) {
    if (whole.streams[2].canonical != RefSimple(text)) Fail("simple body differs from the reference");
    if (whole.streams[3].canonical != RefRelaxed(text)) Fail("relaxed body differs from the reference");
  }
  return 0;
}
