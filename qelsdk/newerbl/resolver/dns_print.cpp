// Dig-like text of DNS packets and records: comment lines starting with ";",
// one line per record with owner, TTL, class, type and data in presentation
// form. The printer takes any byte sequence: every field is read within its
// record's data, and what cannot be decoded is marked "<parse error>" (a
// record) or "<<ERROR>>" (a section) instead of being guessed at.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "dns.h"
#include "qelsdk_coding_internal.h"

namespace {

// Tabs after `written` characters so the next field starts in the column
// dig uses: a question line pads to column 32, a record line to column 24.
void pad_question(FILE* out, int written) {
  // Tab stops are 8 columns apart, so each step of 8 characters saves one tab: ";example.com." is
  // 13 characters and gets 3 tabs, to 16, 24 and 32. Text of 32 or more still gets one tab, which
  // keeps the fields apart.
  const int tabs = written > 23 ? 1 : written > 15 ? 2 : written > 7 ? 3 : 4;
  for (int i = 0; i < tabs; ++i) std::fputc('\t', out);
}

void pad_record(FILE* out, int written) {
  // Same scheme with column 24 as the target: 12 characters get 2 tabs, to 16 and 24.
  const int tabs = written > 15 ? 1 : written > 7 ? 2 : 3;
  for (int i = 0; i < tabs; ++i) std::fputc('\t', out);
}

const char* owner_text(const dnsc_t* dn) {
  const char* s = dns_dntosp(dn);
  // The fallback text keeps a null pointer away from the "%s" of the callers.
  return s != nullptr ? s : "<name>";
}

// Reads a name of the record's data at *cur: through the packet when a
// parse context is given, else as a plain name; the name must lie within
// the data. Writes its text ("%s.") and moves *cur. False when it does not
// decode.
bool read_name(const dns_parse* p, const dns_rr* rr, const dnsc_t** cur, dnsc_t* dn) {
  // Works on a copy, so *cur stays where it was when the name does not decode.
  const dnsc_t* c = *cur;
  // Needed for the packet case, where the decoder's limit is the packet end: with no data left it
  // would take a name from the bytes after the record.
  if (c >= rr->dnsrr_dend) return false;
  int r;
  if (p != nullptr) {
    // Compressed names may point back to earlier parts of the packet, so the packet bounds are
    // passed here instead of the record's.
    r = dns_getdn(p->dnsp_pkt, &c, p->dnsp_end, dn, DNS_MAXDN);
  } else {
    r = dns_getdn(nullptr, &c, rr->dnsrr_dend, dn, DNS_MAXDN);
  }
  // The second test confines the name to the record: in the packet case the decoder may have read
  // on past dnsrr_dend.
  if (r <= 0 || c > rr->dnsrr_dend) return false;
  *cur = c;
  return true;
}

bool print_name(FILE* out, const dns_parse* p, const dns_rr* rr, const dnsc_t** cur) {
  dnsc_t dn[DNS_MAXDN];
  // Decodes the whole name before writing, so a bad name leaves no partial text.
  if (!read_name(p, rr, cur, dn)) return false;
  std::fprintf(out, "%s.", owner_text(dn));
  return true;
}

// One character string (length byte and bytes) at *cur within end.
bool print_string(FILE* out, int verbose, const dnsc_t** cur, const dnsc_t* end) {
  const dnsc_t* c = *cur;
  // The first test must come first, as it guards the read of *c. The second compares the bytes
  // after the length byte with the length: a length of 5 with 4 bytes left fails, before anything
  // is printed.
  if (c >= end || end - c - 1 < *c) return false;
  const unsigned n = *c++;
  if (verbose > 0) std::fputc('"', out);
  for (unsigned i = 0; i < n; ++i) {
    const dnsc_t b = c[i];
    // At verbose 0 or below the bytes go out raw, without quotes or escapes, control bytes
    // included.
    if (verbose <= 0) {
      std::fputc(b, out);
    } else if (b < 32 || b > 126) {
      // Two hex digits: byte 10 becomes \0a and byte 200 becomes \c8.
      std::fprintf(out, "\\%02x", b);
    } else if (b == '\\' || b == '"') {
      std::fprintf(out, "\\%c", b);
    } else {
      std::fputc(b, out);
    }
  }
  if (verbose > 0) std::fputc('"', out);
  *cur = c + n;
  return true;
}

void print_hex(FILE* out, const dnsc_t* p, const dnsc_t* end) {
  for (; p < end; ++p) std::fprintf(out, "%02x", *p);
}

void print_base64(FILE* out, const dnsc_t* p, const dnsc_t* end) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Three bytes make 24 bits, cut into four 6-bit indexes from the top: 01 02 03 gives 0, 16, 8,
  // 3, written "AQID".
  while (end - p >= 3) {
    const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    for (int s = 18; s >= 0; s -= 6) std::fputc(kAlphabet[(v >> s) & 63], out);
    p += 3;
  }
  // One byte left over fills the first index and two bits of the second, the rest being zero: ff
  // gives "/w==".
  if (end - p == 1) {
    const uint32_t v = static_cast<uint32_t>(p[0]) << 16;
    std::fputc(kAlphabet[(v >> 18) & 63], out);
    std::fputc(kAlphabet[(v >> 12) & 63], out);
    std::fputs("==", out);
  } else if (end - p == 2) {
    // Two bytes are 16 bits, so the third index holds 4 data bits and two zero bits, and one "="
    // completes the group.
    const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8;
    std::fputc(kAlphabet[(v >> 18) & 63], out);
    std::fputc(kAlphabet[(v >> 12) & 63], out);
    std::fputc(kAlphabet[(v >> 6) & 63], out);
    std::fputc('=', out);
  }
}

void print_base32(FILE* out, const dnsc_t* p, const dnsc_t* end) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint32_t acc = 0;
  int bits = 0;
  for (; p < end; ++p) {
    acc = (acc << 8) | *p;
    bits += 8;
    // At most 4 bits wait from the byte before, so there are at most 12 here and one or two
    // characters come out per byte.
    while (bits >= 5) {
      std::fputc(kAlphabet[(acc >> (bits - 5)) & 31], out);
      bits -= 5;
    }
    // Drops the bits already written; only those still waiting stay in acc.
    acc &= (1u << bits) - 1;
  }
  // The last bits are filled up with zeros on the right, and no "=" follows. A single byte ff
  // gives 31, then 111 shifted to 11100 = 28, so "74".
  if (bits > 0) std::fputc(kAlphabet[(acc << (5 - bits)) & 31], out);
}

// UTC date and time of a 32-bit count of seconds since 1970, computed
// without the platform's time_t (which is 32 bits on some targets).
void print_utc(FILE* out, uint32_t t) {
  int64_t days = t / 86400;
  const unsigned rest = t % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  days += 719468;
  // Day 0 is now 0000-03-01, so a leap day falls at the end of its year. An era is 400 years, or
  // 146097 days; days cannot be negative because t is unsigned, so plain division is enough.
  const int64_t era = days / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Year of the era, 0 to 399. The terms take out the leap days before dividing by 365. For t = 0,
  // days is 719468, era 4, doe 135080 and yoe 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, and every five of them span 153 days. For t = 0, doy is 306, so
  // mp is 10 and day is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into 1 to 12. January and February belong to the next
  // calendar year, hence the 1 added below: 369 + 1600 + 1 = 1970 for t = 0.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  // The largest 32-bit count falls in 2106, so the result always has 14 digits.
  std::fprintf(out, "%04d%02u%02u%02u%02u%02u", static_cast<int>(year), month, day, rest / 3600, rest / 60 % 60,
               rest % 60);
}

// Type bitmap windows (RFC 4034 4.1.2) from c to end: " TYPE" per bit. The
// windows must use up the data exactly.
bool print_bitmap(FILE* out, const dnsc_t* c, const dnsc_t* end) {
  while (c < end) {
    // Each window starts with its number and its length in bytes; a lone trailing byte is an
    // error.
    if (end - c < 2) return false;
    const unsigned window = c[0];
    const unsigned len = c[1];
    c += 2;
    if (end - c < static_cast<long>(len)) return false;
    // The top bit of a byte is the lowest type: window 0, byte 0 with value 0x40 gives type 1 (A),
    // and the same byte in window 1 gives 257.
    for (unsigned i = 0; i < len; ++i)
      for (int bit = 0; bit < 8; ++bit)
        if ((c[i] & (0x80 >> bit)) != 0)
          std::fprintf(out, " %s", dns_typename(static_cast<int>(window * 256 + i * 8 + static_cast<unsigned>(bit))));
    c += len;
  }
  return true;
}

// The data of a record with at least one byte; false on a rule break.
bool print_data(FILE* out, int verbose, dns_parse* p, const dns_rr* rr) {
  // d is the read position that the helpers move forward. Fields are written as they decode, so
  // after a false return the start of the line is already out and the caller adds the error mark
  // to it.
  const dnsc_t* d = rr->dnsrr_dptr;
  const dnsc_t* const e = rr->dnsrr_dend;
  const unsigned dsz = rr->dnsrr_dsz;
  // Must hold at least 40 characters: dns_ntop returns null for an IPv6 buffer smaller than that,
  // and the result is printed unchecked.
  char text[48];
  switch (rr->dnsrr_typ) {
    case DNS_T_A:
      if (dsz != 4) return false;
      std::fprintf(out, "%d.%d.%d.%d", d[0], d[1], d[2], d[3]);
      return true;
    case DNS_T_NS: case DNS_T_MD: case DNS_T_MF: case DNS_T_CNAME:
    case DNS_T_MB: case DNS_T_MG: case DNS_T_MR: case DNS_T_PTR:
      return print_name(out, p, rr, &d);
    case DNS_T_SOA: {
      if (!print_name(out, p, rr, &d)) return false;
      std::fputc(' ', out);
      if (!print_name(out, p, rr, &d)) return false;
      std::fputc(' ', out);
      // Exactly five 32-bit numbers must follow the names, which keeps the fixed offsets up to d +
      // 16 within the data and rejects extra bytes.
      if (e - d != 20) return false;
      std::fprintf(out, "%" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32, qelsdk_get_u32be(d),
                   qelsdk_get_u32be(d + 4), qelsdk_get_u32be(d + 8), qelsdk_get_u32be(d + 12),
                   qelsdk_get_u32be(d + 16));
      return true;
    }
    case DNS_T_WKS: {
      if (dsz < 5) return false;
      std::fprintf(out, "%s %d", dns_ntop(AF_INET, d, text, sizeof text), d[4]);
      // Bits count ports from byte 5 on, top bit first: 0x40 in d[8] is (8 - 5) * 8 + 1 = port 25.
      for (unsigned i = 5; i < dsz; ++i)
        for (int bit = 0; bit < 8; ++bit)
          if ((d[i] & (0x80 >> bit)) != 0) std::fprintf(out, " %u", (i - 5) * 8 + static_cast<unsigned>(bit));
      return true;
    }
    case DNS_T_HINFO: {
      if (!print_string(out, verbose, &d, e)) return false;
      std::fputc(' ', out);
      return print_string(out, verbose, &d, e) && d == e;
    }
    case DNS_T_MINFO: {
      if (!print_name(out, p, rr, &d)) return false;
      std::fputc(' ', out);
      if (!print_name(out, p, rr, &d)) return false;
      std::fputc(' ', out);
      return d == e;
    }
    case DNS_T_MX: {
      // Two bytes of preference and at least one for the name, since even the root name takes a
      // byte.
      if (dsz < 3) return false;
      std::fprintf(out, "%d ", qelsdk_get_u16be(d));
      d += 2;
      return print_name(out, p, rr, &d) && d == e;
    }
    case DNS_T_TXT: {
      bool first = true;
      while (d < e) {
        // Strings are separated only in the quoted form; at verbose 0 they run together as one
        // text.
        if (!first && verbose > 0) std::fputc(' ', out);
        if (!print_string(out, verbose, &d, e)) return false;
        first = false;
      }
      return true;
    }
    case DNS_T_SIG:
    case DNS_T_RRSIG: {
      // The numbers before the signer's name take 18 bytes, and at least one byte must follow
      // them.
      if (dsz <= 18) return false;
      std::fprintf(out, "%s %u %u %" PRIu32 " ", dns_typename(qelsdk_get_u16be(d)), d[2], d[3],
                   qelsdk_get_u32be(d + 4));
      print_utc(out, qelsdk_get_u32be(d + 8));
      std::fputc(' ', out);
      print_utc(out, qelsdk_get_u32be(d + 12));
      std::fprintf(out, " %d ", qelsdk_get_u16be(d + 16));
      d += 18;
      if (!print_name(out, p, rr, &d)) return false;
      std::fputc(' ', out);
      if (d >= e) return false;  // the signature is missing
      print_base64(out, d, e);
      return true;
    }
    case DNS_T_KEY:
    case DNS_T_DNSKEY:
      if (dsz < 4) return false;
      std::fprintf(out, "%d %d %d", qelsdk_get_u16be(d), d[2], d[3]);
      // A record without key bytes is accepted and shows only its three numbers.
      if (dsz > 4) {
        std::fputc(' ', out);
        print_base64(out, d + 4, e);
      }
      return true;
    case DNS_T_AAAA:
      if (dsz != 16) return false;
      std::fputs(dns_ntop(AF_INET6, d, text, sizeof text), out);
      return true;
    case DNS_T_SRV: {
      if (dsz < 7) return false;
      std::fprintf(out, "%d %d %d ", qelsdk_get_u16be(d), qelsdk_get_u16be(d + 2), qelsdk_get_u16be(d + 4));
      d += 6;
      return print_name(out, p, rr, &d) && d == e;
    }
    case DNS_T_NAPTR: {
      // Covers only the two numbers; the three strings and the name check their own bounds.
      if (dsz < 4) return false;
      std::fprintf(out, "%u %u", qelsdk_get_u16be(d), qelsdk_get_u16be(d + 2));
      d += 4;
      for (int i = 0; i < 3; ++i) {
        std::fputc(' ', out);
        if (!print_string(out, verbose, &d, e)) return false;
      }
      std::fputc(' ', out);
      return print_name(out, p, rr, &d) && d == e;
    }
    case DNS_T_DS:
      if (dsz <= 4) return false;
      std::fprintf(out, "%u %u %u ", qelsdk_get_u16be(d), d[2], d[3]);
      print_hex(out, d + 4, e);
      return true;
    case DNS_T_NSEC:
      if (!print_name(out, p, rr, &d)) return false;
      // print_name has moved d past the name, so the bitmap starts there; each type brings its own
      // leading space.
      return print_bitmap(out, d, e);
    case DNS_T_NSEC3: {
      if (dsz < 5) return false;
      std::fprintf(out, "%u %u %u ", d[0], d[1], qelsdk_get_u16be(d + 2));
      const unsigned salt = d[4];
      d += 5;
      // The extra 1 is the hash length byte after the salt: a salt of 4 needs 5 more bytes here.
      if (e - d < static_cast<long>(salt) + 1) return false;
      // An empty salt is shown as "-" so that the column does not vanish.
      if (salt == 0) {
        std::fputc('-', out);
      } else {
        print_hex(out, d, d + salt);
      }
      d += salt;
      const unsigned hash = *d++;
      if (hash == 0 || e - d < static_cast<long>(hash)) return false;
      std::fputc(' ', out);
      print_base32(out, d, d + hash);
      return print_bitmap(out, d + hash, e);
    }
    default:
      // Types without a case of their own are shown as plain hex and cannot fail.
      print_hex(out, d, e);
      return true;
  }
}

}  // namespace

extern "C" const char* dns_sectionname(int sec) {
  switch (sec) {
    case DNS_S_QD: return "QUERY";
    case DNS_S_AN: return "ANSWER";
    case DNS_S_NS: return "AUTHORITY";
    case DNS_S_AR: return "ADDITIONAL";
    case DNS_S_ZN: return "ZONE";
    case DNS_S_PR: return "PREREQUISITES";
    case DNS_S_UD: return "UPDATE";
    default: break;
  }
  // Static so that the text outlives the call, and one per thread so that threads do not overwrite
  // each other's. The next unknown code on the same thread reuses it.
  static thread_local char buf[24];
  return _dns_format_code(buf, "section", sec);
}

extern "C" int dns_printxr(FILE* out, int /*verbose*/, const dns_xr* xr) {
  if (out == nullptr || xr == nullptr) return DNS_E_INVAL;
  std::fprintf(out, "; %s\t", dns_xoptname(xr->dnsxr_opt));
  const dnsc_t* v = xr->dnsxr_vptr;
  const unsigned n = xr->dnsxr_vsz;
  bool ok = true;
  // Has to precede the other branches, which read through v.
  if (n != 0 && v == nullptr) {
    ok = false;
  } else if (xr->dnsxr_opt == DNS_XO_UL) {
    ok = n == 4;
    // Shown as a signed number: ff ff ff ff prints -1.
    if (ok) std::fprintf(out, "%d", static_cast<int32_t>(qelsdk_get_u32be(v)));
  } else if (xr->dnsxr_opt == DNS_XO_OWNER) {
    // A nonzero first byte means a layout not decoded here, so the value is dumped as hex whatever
    // its length.
    if (n >= 2 && v[0] != 0) {
      print_hex(out, v, v + n);
    } else if (n == 8 || n == 14 || n == 18 || n == 20) {
      std::fprintf(out, "%u %u%x:%x:%x:%x:%x:%x", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
      if (n >= 14) std::fprintf(out, " %x:%x:%x:%x:%x:%x", v[8], v[9], v[10], v[11], v[12], v[13]);
      if (n > 14) {
        std::fputc(' ', out);
        print_hex(out, v + 14, v + n);
      }
    } else {
      ok = false;
    }
  } else if (xr->dnsxr_opt == DNS_XO_LLQ) {
    // Only values starting with 00 01 are decoded; others of two bytes or more are dumped as hex.
    if (n >= 2 && !(v[0] == 0 && v[1] == 1)) {
      print_hex(out, v, v + n);
    } else if (n == 12) {
      std::fprintf(out, "%u %u %u %u %" PRIu32, qelsdk_get_u16be(v), qelsdk_get_u16be(v + 2),
                   qelsdk_get_u16be(v + 4), qelsdk_get_u16be(v + 6), qelsdk_get_u32be(v + 8));
    } else {
      ok = false;
    }
  } else if (n != 0) {
    print_hex(out, v, v + n);
  } else {
    // Reached only by options without a branch above; an empty value for one of those is a parse
    // error instead.
    std::fputs("<QUERY>", out);
  }
  std::fputs(ok ? "\n" : "<parse error>\n", out);
  return ok ? 0 : DNS_E_PROTOCOL;
}

// Verbose 0 writes the data alone, 1 puts owner and type before it, and 2 or more gives the full
// columns. Questions appear only from 2 on. Returns 0 or a negative-style error code from the
// DNS_E_ set, with the mark already written for data that does not decode.
extern "C" int dns_printrr(FILE* out, int verbose, dns_parse* p, const dns_rr* rr) {
  if (out == nullptr || rr == nullptr) return DNS_E_INVAL;
  // Without a parse context the section is unknown, so a record with no data pointer is taken for
  // a question.
  const bool question = p != nullptr ? (p->dnsp_sec & 7) == DNS_S_QD : rr->dnsrr_dptr == nullptr;
  const bool opt = !question && rr->dnsrr_typ == DNS_T_OPT;
  if (rr->dnsrr_dptr == nullptr && rr->dnsrr_dsz != 0) return DNS_E_INVAL;
  if (verbose == 1) {
    if (question) return 0;
    if (opt) {
      std::fputs(";; OPT PSEUDOSECTION;", out);
    } else {
      std::fprintf(out, "%s. %s ", owner_text(rr->dnsrr_dn), dns_typename(rr->dnsrr_typ));
    }
  } else if (verbose >= 2) {
    if (question) {
      const int n = std::fprintf(out, ";%s.", owner_text(rr->dnsrr_dn));
      pad_question(out, n);
      std::fprintf(out, "%s\t%s\n", dns_classname(rr->dnsrr_cls), dns_typename(rr->dnsrr_typ));
      return 0;
    }
    if (opt) {
      if (rr->dnsrr_dn[0] != 0) {
        std::fputs(";; invalid OPT RR: DN is not '.'\n", out);
        return DNS_E_PROTOCOL;
      }
      dns_xparse xp;
      const int r = dns_initxparse(&xp, rr);
      // The version is the second byte of the TTL field: 0x00010000 is version 1. The cast to
      // unsigned comes before the shift so that a negative TTL does not matter.
      if (r == DNS_E_NOSYS) {
        std::fprintf(out, "EDNS version %d is not supported\n",
                     static_cast<int>((static_cast<uint32_t>(rr->dnsrr_ttl) >> 16) & 0xff));
        return r;
      }
      if (r < 0) {
        std::fputs("<parse error>\n", out);
        return r;
      }
      std::fprintf(out, ";; OPT PSEUDOSECTION:\n; EDNS: version: %u, UDP: %d, flags:", xp.dnsxp_xver,
                   static_cast<int>(xp.dnsxp_udpsiz));
      if ((xp.dnsxp_xflags & DNS_X_DO) != 0) std::fputs(" do", out);
      std::fprintf(out, "; size: %u\n", rr->dnsrr_dsz);
    } else {
      const int n = std::fprintf(out, "%s.", owner_text(rr->dnsrr_dn));
      pad_record(out, n);
      std::fprintf(out, "%d\t%s\t%s\t", static_cast<int>(rr->dnsrr_ttl), dns_classname(rr->dnsrr_cls),
                   dns_typename(rr->dnsrr_typ));
    }
  }
  if (question) return 0;
  if (opt) {
    if (verbose > 1) {
      dns_xparse xp;
      if (dns_initxparse(&xp, rr) == 0) {
        // The result of dns_printxr is ignored on purpose of the loop: one undecodable option gets
        // its mark and the next is still printed. Only a negative r, a broken option list, ends
        // the record with an error.
        dns_xr xr;
        int r;
        while ((r = dns_nextxr(&xp, &xr)) > 0) dns_printxr(out, verbose, &xr);
        if (r < 0) {
          std::fputs("<parse error>\n", out);
          return r;
        }
      }
    }
    std::fputc('\n', out);
    return 0;
  }
  // Empty data is accepted for every type, as dynamic updates carry such records. print_data
  // relies on this check to have at least one byte.
  if (rr->dnsrr_dsz == 0) {
    std::fputc('\n', out);
    return 0;
  }
  if (!print_data(out, verbose, p, rr)) {
    std::fputs("<parse error>\n", out);
    return DNS_E_PROTOCOL;
  }
  std::fputc('\n', out);
  return 0;
}

extern "C" void dns_printheader(FILE* out, int verbose, dns_parse* p) {
  (void)verbose;
  // The fixed header offsets below are read without further checks, so a full header must be
  // present.
  if (out == nullptr || p == nullptr || p->dnsp_pkt == nullptr || p->dnsp_end == nullptr ||
      p->dnsp_end - p->dnsp_pkt < DNS_HSIZE)
    return;
  const dnsc_t* pkt = p->dnsp_pkt;
  // The opcode sits in bits 3 to 6 of the first flag byte: 0x28 gives 5, an update.
  const int opcode = (pkt[DNS_H_F1] & DNS_HF1_OPCODE) >> 3;
  int rcode = pkt[DNS_H_F2] & DNS_HF2_RCODE;
  // The extended response code lives in the OPT record (RFC 6891 6.1.3).
  dns_parse q = *p;
  static const dnsc_t kRoot[1] = {0};
  // The search runs on the copy q, so the caller's position and filter stay as they were. If it
  // fails or finds nothing, the 4-bit code from the header stands.
  if (p->dnsp_end - pkt > DNS_HSIZE && dns_rewind_sec(&q, DNS_S_AR) == 0) {
    dns_parse_filter(&q, kRoot, 0, DNS_T_OPT);
    dns_rr rr;
    if (dns_nextrr(&q, &rr) > 0) {
      const uint32_t ttl = static_cast<uint32_t>(rr.dnsrr_ttl);
      // The top TTL byte supplies the bits above the header's four: 0x01 with a header code of 0
      // gives 16. Other EDNS versions are left out.
      if (((ttl >> 16) & 0xff) == 0) rcode = static_cast<int>((ttl >> 24) << 4) | rcode;
    }
  }
  std::fprintf(out, ";; ->>HEADER<<- opcode: %s, status: %s%s, id: %d, size: %d\n;; flags:",
               dns_opcodename(opcode), dns_rcodename(rcode), rcode > 15 ? " (x)" : "",
               qelsdk_get_u16be(pkt + DNS_H_QID), static_cast<int>(p->dnsp_end - pkt));
  const unsigned f1 = pkt[DNS_H_F1], f2 = pkt[DNS_H_F2];
  if ((f1 & DNS_HF1_QR) != 0) std::fputs(" qr", out);
  if ((f1 & DNS_HF1_RD) != 0) std::fputs(" rd", out);
  if ((f2 & DNS_HF2_RA) != 0) std::fputs(" ra", out);
  if ((f1 & DNS_HF1_AA) != 0) std::fputs(" aa", out);
  if ((f1 & DNS_HF1_TC) != 0) std::fputs(" tc", out);
  if ((f2 & DNS_HF2_AD) != 0) std::fputs(" ad", out);
  if ((f2 & DNS_HF2_CD) != 0) std::fputs(" cd", out);
  static const char* const kQueryNames[4] = {"QUERY", "ANSWER", "AUTHORITY", "ADDITIONAL"};
  static const char* const kUpdateNames[4] = {"ZONE", "PREREQUISITES", "UPDATE", "ADDITIONAL"};
  const char* const* names = opcode == DNS_O_UPDATE ? kUpdateNames : kQueryNames;
  int counts[4];
  // These are the counts the header claims; the records themselves are not counted here.
  for (int s = 0; s < 4; ++s) counts[s] = qelsdk_get_u16be(pkt + DNS_H_QDCNT + 2 * s);
  std::fprintf(out, ";; %s: %d, %s: %d, %s: %d, %s: %d\n", names[0], counts[0], names[1], counts[1], names[2],
               counts[2], names[3], counts[3]);
  // A server that could not read or does not support the request may answer without a question, so
  // those two codes bring no warning.
  if (counts[0] != 1 && rcode != DNS_R_FORMERR && rcode != DNS_R_NOTIMPL)
    std::fprintf(out, ";; unexpected number of entries in %s section: %d\n", names[0], counts[0]);
}

extern "C" int dns_printsection(FILE* out, int verbose, dns_parse* p, int sec) {
  if (p == nullptr) return DNS_E_INVAL;
  if (out == nullptr) return DNS_E_INVAL;
  int r = dns_rewind_sec(p, sec);
  if (r < 0) {
    std::fputs("<<ERROR>>\n", out);
    return r;
  }
  // Clears any filter left on p, which would hide records. The caller's p therefore comes back
  // with its position and filter changed.
  dns_parse_filter(p, nullptr, 0, 0);
  // An empty section prints nothing, not even its heading.
  if (p->dnsp_rrl <= 0) return 0;
  if (verbose > 1) std::fprintf(out, "\n;; %s section (%d):\n", dns_sectionname(sec), p->dnsp_rrl);
  dns_rr rr;
  while ((r = dns_nextrr(p, &rr)) > 0) {
    if (rr.dnsrr_typ == DNS_T_OPT && (sec & 7) != DNS_S_AR) {
      std::fprintf(out, ";; OPT RR is in %s section, skipped\n", dns_sectionname(sec));
      continue;
    }
    // The result is ignored: a bad record carries its own mark, and the loop goes on with the
    // next.
    dns_printrr(out, verbose, p, &rr);
  }
  if (r < 0) {
    std::fputs("<<ERROR>>\n", out);
    return r;
  }
  return 0;
}

extern "C" void dns_printpacket(FILE* out, int verbose, const dnsc_t* pkt, unsigned size) {
  if (out == nullptr || pkt == nullptr || size < DNS_HSIZE) return;
  dns_parse p;
  const int r = dns_initparse(&p, pkt, pkt + size, nullptr);
  // Printed before r is looked at, so a packet with broken sections still shows its header.
  if (verbose > 1) dns_printheader(out, verbose, &p);
  if (r < 0) {
    // A bare header has no sections to print.
    if (size > DNS_HSIZE) std::fputs("<<ERROR>>\n", out);
    return;
  }
  const bool update = ((pkt[DNS_H_F1] & DNS_HF1_OPCODE) >> 3) == DNS_O_UPDATE;
  static const int kQuery[] = {DNS_S_QD, DNS_S_AN, DNS_S_NS, DNS_S_AR};
  static const int kUpdate[] = {DNS_S_ZN, DNS_S_PR, DNS_S_UD, DNS_S_AR};
  // Stops at the first section that fails, which has already written its mark. Both arrays need
  // the same length, or the conditional would yield a pointer that the loop cannot walk.
  for (int sec : update ? kUpdate : kQuery)
    if (dns_printsection(out, verbose, &p, sec) < 0) return;
}
