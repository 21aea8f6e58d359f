// Fuzzes the URL parser and builders and the IP address text forms.
//
// Input layout: byte 0 selects the IPv4 base and the output sizes of the
// printers; the rest is the text. The text is parsed as a whole URL, split at
// NUL bytes into the parts handed to the builders, and read as IPv4, IPv6
// and sender addresses. Results must stay inside their records and buffers,
// and canonical texts must read back as the same address. A host as it
// stands and the same host with one character escaped build the same record.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_errors.h"
#include "qelsdk_ip.h"
#include "qelsdk_ip_internal.h"
#include "qelsdk_url.h"

namespace {

[[noreturn]] void Fail(const char *what, const std::string &text) {
  std::fprintf(stderr, "%s (input %zu bytes)\n", what, text.size());
  std::abort();
}

// Every part lies inside the normalised text; the text is NUL-terminated.
void CheckRecord(const qelsdk_url &u, const std::string &text) {
  if (u.len < 0 || u.len > QELSDK_URL_MAX_LEN) Fail("url length out of range", text);
  // url_end leaves the text of an inconsistent record in place with len 0.
  if (u.len > 0 && u.url[u.len] != '\0') Fail("url text not terminated", text);
  if (u.len == 0) return;
  for (int p = 0; p < URL_PART_COUNT; ++p) {
    const qelsdk_url_part &part = u.part[p];
    if (part.pos == nullptr) continue;
    if (part.len < 0 || part.pos < u.url || part.pos + part.len > u.url + QELSDK_URL_MAX_LEN)
      Fail("url part outside the record", text);
    // An empty part may keep the position where it would have started, even
    // when later trimming (the slashes of an empty authority) moved the end.
    if (part.len > 0 && part.pos + part.len > u.url + u.len) Fail("url part outside the text", text);
  }
}

qel_sdk *Handle() {
  static qel_sdk *h = [] {
    qel_sdk *q = qelsdk_init(0);
    if (q == nullptr) std::abort();
    qelsdk_set_table_size(q, 0);
    if (qelsdk_prepare(q) != 0) std::abort();
    return q;
  }();
  return h;
}

void FuzzUrl(const std::string &text) {
  qelsdk_url u;
  url_start(&u);  // callers clear the record; a refused text leaves it alone
  const int n = static_cast<int>(text.size());
  const int ret = url_parse(&u, text.data(), n, 1, Handle());
  if (u.len == 0) {
    // A text whose first character decodes to NUL normalises to nothing: 0.
    if (n > 0 && ret != QELSDK_INVPARAM && ret != QELSDK_NMEM && ret != 0)
      Fail("empty url with a success code", text);
  } else {
    if (ret != u.len) Fail("url_parse result differs from the record length", text);
    CheckRecord(u, text);
    const int valid = url_valid(&u);
    if (valid != 0 && valid != u.len) Fail("url_valid gives neither 0 nor the length", text);
    url_end(&u);
    CheckRecord(u, text);
  }

  // The builders, fed the NUL-separated pieces of the text in URL order.
  std::vector<std::string> pieces;
  size_t at = 0;
  while (pieces.size() < 7) {
    size_t z = text.find('\0', at);
    if (z == std::string::npos) {
      pieces.push_back(text.substr(at));
      break;
    }
    pieces.push_back(text.substr(at, z - at));
    at = z + 1;
  }
  pieces.resize(7);
  auto len = [](const std::string &s) { return static_cast<int>(s.size()); };
  url_start(&u);
  if (!pieces[0].empty()) url_add_proto(&u, pieces[0].data(), len(pieces[0]));
  if (!pieces[1].empty() || !pieces[2].empty()) url_add_slashes(&u);
  if (!pieces[1].empty()) url_add_login(&u, pieces[1].data(), len(pieces[1]));
  if (!pieces[2].empty()) url_add_host(&u, pieces[2].data(), len(pieces[2]), Handle());
  if (!pieces[3].empty()) url_add_port(&u, pieces[3].data(), len(pieces[3]));
  if (!pieces[4].empty()) url_add_path(&u, pieces[4].data(), len(pieces[4]));
  if (!pieces[5].empty()) url_add_query(&u, pieces[5].data(), len(pieces[5]));
  if (!pieces[6].empty()) url_add_fragment(&u, pieces[6].data(), len(pieces[6]));
  CheckRecord(u, text);
  url_end(&u);
  CheckRecord(u, text);
  if (u.len != 0 && url_valid(&u) != u.len) Fail("url_end kept an inconsistent record", text);

  // A host taken as it stands and the same host with its first letter or
  // digit percent-escaped (collected byte by byte) leave the same record.
  // A host with a "%" of its own is left out: an escape written next to it
  // could join it or end it.
  const std::string &host = pieces[2];
  size_t esc_at = host.find('%') == std::string::npos ? 0 : host.size();
  while (esc_at < host.size() && !std::isalnum(static_cast<unsigned char>(host[esc_at]))) ++esc_at;
  if (esc_at < host.size()) {
    char esc[4];
    std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(host[esc_at]));
    const std::string escaped = host.substr(0, esc_at) + esc + host.substr(esc_at + 1);
    qelsdk_url plain, collected;
    for (qelsdk_url *r : {&plain, &collected}) {
      url_start(r);
      url_add_proto(r, "http", 4);
      url_add_slashes(r);
      if (!pieces[1].empty()) url_add_login(r, pieces[1].data(), len(pieces[1]));
    }
    url_add_host(&plain, host.data(), len(host), Handle());
    url_add_host(&collected, escaped.data(), len(escaped), Handle());
    if (plain.len != collected.len || plain.host != collected.host ||
        plain.flags != collected.flags ||
        std::memcmp(plain.url, collected.url, static_cast<size_t>(plain.len)) != 0)
      Fail("a host as it stands and escaped give different records", text);
    for (int p = 0; p < URL_PART_COUNT; ++p) {
      const auto off = [](const qelsdk_url &r, int q) {
        return r.part[q].pos == nullptr ? -1 : r.part[q].pos - r.url;
      };
      if (off(plain, p) != off(collected, p) || plain.part[p].len != collected.part[p].len)
        Fail("a host as it stands and escaped give different parts", text);
    }
  }
}

void FuzzIp(const std::string &text, uint8_t ctl) {
  const int n = static_cast<int>(text.size());
  static const int kBases[] = {0, 8, 10, 16, -8, -10, -16, 2, 35, 36, 1, -1};
  const int base = kBases[ctl % (sizeof kBases / sizeof kBases[0])];
  const int out_size = (ctl >> 4) == 15 ? -1 : (ctl >> 4) * 3;

  unsigned char ip[4] = {0, 0, 0, 0};
  const int c4 = qelsdk_convert_strn2ip_inet(text.data(), n, ip, base);
  if (c4 < 0 || c4 > n) Fail("IPv4 parser consumed outside the text", text);
  char buf[64];
  std::memset(buf, 'X', sizeof buf);
  const int l4 = qelsdk_ip42strn(buf, out_size < 0 ? -1 : out_size, ip);
  if (l4 < 7 || l4 > 15) Fail("IPv4 text length out of range", text);
  const int room4 = out_size < 0 ? 16 : out_size;
  for (int i = room4; i < static_cast<int>(sizeof buf); ++i)
    if (buf[i] != 'X') Fail("IPv4 printer wrote past its buffer", text);
  if (c4 > 0) {
    char full[16];
    qelsdk_ip42strn(full, sizeof full, ip);
    unsigned char back[4];
    if (qelsdk_convert_str2ip_fmt(full, l4, back, QELSDK_IP_DOTDEC) != l4 || std::memcmp(back, ip, 4) != 0)
      Fail("dotted IPv4 text does not read back", text);
  }
  qelsdk_convert_str2ip_fmt(text.data(), n, ip, base);

  unsigned char ip6[16];
  std::memset(ip6, 0, sizeof ip6);
  const int c6 = qelsdk_convert_strn2ip6(text.data(), n, ip6);
  if (c6 < 0 || c6 > n) Fail("IPv6 parser consumed outside the text", text);
  std::memset(buf, 'X', sizeof buf);
  const int l6 = qelsdk_ip62strn(buf, out_size < 0 ? -1 : out_size, ip6);
  if (l6 < 2 || l6 > 39) Fail("IPv6 text length out of range", text);
  const int room6 = out_size < 0 ? 40 : out_size;
  for (int i = room6; i < static_cast<int>(sizeof buf); ++i)
    if (buf[i] != 'X') Fail("IPv6 printer wrote past its buffer", text);
  if (c6 > 0) {
    char full[40];
    const int lf = qelsdk_ip62strn(full, sizeof full, ip6);
    unsigned char back[16];
    const bool mapped = std::strchr(full, ':') == nullptr;
    if (!mapped) {
      if (qelsdk_convert_strn2ip6(full, lf, back) != lf || std::memcmp(back, ip6, 16) != 0)
        Fail("canonical IPv6 text does not read back", text);
    }
  }

  // The number reader wants a terminated text.
  unsigned long value = 0;
  const int cu = qelsdk_str2ulong(text.c_str(), &value, base == 0 ? 10 : (base < 0 ? -base : base) % 37);
  if (cu < 0 || cu > n) Fail("number reader consumed outside the text", text);

  char canon[40];
  int canon_len = -1, type = 0;
  if (qelsdk_sender_ip_canonical(text.data(), n, 0, canon, &canon_len, &type) == QELSDK_OK) {
    if (canon_len <= 0 || canon_len >= 40 || canon[canon_len] != '\0' ||
        std::strlen(canon) != static_cast<size_t>(canon_len))
      Fail("sender address text malformed", text);
    char again[40];
    int again_len = -1, again_type = 0;
    if (qelsdk_sender_ip_canonical(canon, canon_len, 0, again, &again_len, &again_type) != QELSDK_OK ||
        again_len != canon_len || std::memcmp(again, canon, canon_len) != 0 || again_type != type)
      Fail("canonical sender address is not stable", text);
    if (qelsdk_sender_ip_canonical(text.data(), n, 1, again, &again_len, &again_type) != QELSDK_INVPARAM)
      Fail("second sender address accepted", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  FuzzUrl(text);
  FuzzIp(text, data[0]);
  return 0;
}
