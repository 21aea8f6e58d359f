// Status texts, version, name tables and server address sets.
#include "dns.h"

#include <cstdint>
#include <cstring>

#include "qelsdk_coding_internal.h"

namespace {

// Helper functions that need no resolver context: they turn status codes into text, look names up
// in tables, format numeric codes, and walk or build packed arrays of socket addresses. The
// address functions work on a caller's buffer of consecutive 16-byte entries. A walk ends at the
// first entry that isn't IPv4 or at the end of the buffer, and dns_sas_add appends at a cursor the
// caller keeps between calls.
struct StatusText {
  int code;
  const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {DNS_E_FAIL, "internal error"},
    {DNS_E_TEMPFAIL, "temporary failure in name resolution"},
    {DNS_E_PROTOCOL, "protocol error"},
    {DNS_E_NXDOMAIN, "domain name does not exist"},
    {DNS_E_NODATA, "valid domain but no data of requested type"},
    {DNS_E_NOMEM, "out of memory"},
    {DNS_E_BADQUERY, "malformed query"},
    {DNS_E_INVAL, "invalid argument"},
    {DNS_E_RFILE, "file read error"},
    {DNS_E_WFILE, "file write error"},
    {DNS_E_SFILE, "file seek error"},
    {DNS_E_TFILE, "file tell error"},
    {DNS_E_BUSY, "resource is busy"},
    {DNS_E_PERM, "permission error"},
    {DNS_E_FORMERR, "format error"},
    {DNS_E_2BIG, "too many arguments"},
    {DNS_E_AFNOSUP, "address family is not supported"},
    {DNS_E_NOSYS, "functionality is not supported"},
    {DNS_E_NOBUFS, "no buffer space available"},
    {DNS_E_CANCEL, "query is cancelled"},
    {DNS_E_CNLOOP, "CNAMEs loop is encountered"},
};

constexpr size_t kSasEntry = sizeof(dns_sockaddr);  // 16 bytes
static_assert(sizeof(dns_sockaddr) == 16, "server address entries are 16 bytes");

// The family of the entry at p, read without assuming alignment.
bool entry_is_ipv4(const unsigned char* p) {
  sa_family_t family;
  std::memcpy(&family, p + offsetof(struct sockaddr, sa_family), sizeof family);
  return family == AF_INET;
}

}  // namespace

extern "C" const char* dns_strerror(int err) {
  // Results of zero or more count as success, so a returned length or count can be passed in as it
  // is.
  if (err >= 0) return "successeful completion";
  for (const StatusText& s : kStatusTexts)
    if (s.code == err) return s.text;
  return "unknown error";
}

// Must be changed together with dns_nversion, which encodes the same three numbers.
extern "C" const char* dns_version(void) { return "15.0.2"; }

// One byte per component from the top: 15.0.2 is 0x0f000200.
extern "C" unsigned dns_nversion(void) { return 15u << 24 | 0u << 16 | 2u << 8; }

extern "C" int dns_revision(void) { return 17050; }

// Only the searched name is raised to upper case, so table names must be upper case to match: "in"
// finds "IN". The table ends at an entry with a null name.
extern "C" int dns_findname(const dns_nameval* nv, const char* name) {
  if (nv == nullptr || name == nullptr) return -1;
  for (; nv->name != nullptr; ++nv) {
    const char* a = nv->name;
    const char* b = name;
    for (;; ++a, ++b) {
      const unsigned char cb = static_cast<unsigned char>(*b);
      const int up = qelsdk_ascii_islower(cb) ? cb - 'a' + 'A' : cb;
      // Characters are compared before the end test, so a mere prefix fails: "A" against "AAAA"
      // differs at its terminator.
      if (static_cast<unsigned char>(*a) != up) break;
      if (*a == '\0') return nv->val;
    }
  }
  return -1;
}

// Writes the prefix in upper case, a '#' and the decimal code: "type" with -12 gives "TYPE#-12".
// There is no length check, so buf needs the prefix length plus 13 bytes for the longest code.
extern "C" char* _dns_format_code(char* buf, const char* prefix, int code) {
  char* p = buf;
  for (const char* s = prefix; s != nullptr && *s != '\0'; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    *p++ = static_cast<char>(qelsdk_ascii_islower(c) ? c - 'a' + 'A' : c);
  }
  *p++ = '#';
  // Magnitude in unsigned arithmetic so INT_MIN converts too.
  unsigned magnitude = static_cast<unsigned>(code);
  if (code < 0) {
    *p++ = '-';
    magnitude = 0u - magnitude;
  }
  char digits[12];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse. The body runs at least once, so 0
  // prints as "0".
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
  return buf;
}

extern "C" dns_sockaddr* dns_sas_first(void* sas, size_t size) {
  if (sas == nullptr || size < kSasEntry) return nullptr;
  unsigned char* p = static_cast<unsigned char*>(sas);
  return entry_is_ipv4(p) ? reinterpret_cast<dns_sockaddr*>(p) : nullptr;
}

extern "C" dns_sockaddr* dns_sas_next(void* sas, size_t size, const dns_sockaddr* cur) {
  if (sas == nullptr || cur == nullptr) return nullptr;
  unsigned char* base = static_cast<unsigned char*>(sas);
  const unsigned char* c = reinterpret_cast<const unsigned char*>(cur);
  if (c < base || static_cast<size_t>(c - base) > size) return nullptr;
  // The rest includes the current entry, so a successor needs 32 bytes. In a 40-byte set with cur
  // at offset 16, 24 are left and the walk ends.
  const size_t left = size - static_cast<size_t>(c - base);
  if (!entry_is_ipv4(c) || left < 2 * kSasEntry) return nullptr;
  unsigned char* next = base + (c - base) + kSasEntry;
  return entry_is_ipv4(next) ? reinterpret_cast<dns_sockaddr*>(next) : nullptr;
}

extern "C" int dns_sas_add(void* sas, size_t* size, unsigned char** cur, const dns_sockaddr* sa) {
  if (sas == nullptr || size == nullptr || cur == nullptr || *cur == nullptr || sa == nullptr)
    return DNS_E_INVAL;
  if (sa->sa.sa_family != AF_INET) return DNS_E_AFNOSUP;
  unsigned char* base = static_cast<unsigned char*>(sas);
  if (*cur < base || static_cast<size_t>(*cur - base) > *size) return DNS_E_INVAL;
  const size_t offset = static_cast<size_t>(*cur - base);
  // On a full buffer the cursor stays put and *size becomes the size needed: capacity 20 with the
  // cursor at 16 gives 32. On success *size is unchanged and only the cursor moves.
  if (*size - offset < kSasEntry) {
    *size = offset + kSasEntry;
    return DNS_E_NOBUFS;
  }
  std::memcpy(*cur, sa, kSasEntry);
  *cur += kSasEntry;
  return 0;
}
