// Splits an RFC 2822 address ("Name <user@domain>", "user@domain (comment)",
// groups, source routes) into its user and domain, in place.
#include <cstring>

#include "dkim_internal.h"

namespace {

constexpr char kSpecials[] = "<>@,;:\\\"/[]?=";

enum TokenResult { kTokenOk = 0, kUnbalancedComment = 1, kUnterminatedQuote = 2, kUnterminatedLiteral = 3 };

bool IsSpecial(unsigned char c) { return c != '\0' && strchr(kSpecials, c) != nullptr; }
bool IsBlank(unsigned char c) { return c < 128 && dkim_is_space(c); }

struct Token {
  int type = 0;  // 0 end, '"' quoted, '[' literal, 'x' atom, else the special
  const char *start = nullptr;
  const char *end = nullptr;
  bool after_space = false;  // whitespace outside comments came before it
};

// Reads one token from *pos; advances *pos past it.
int NextToken(const char **pos, Token *tok) {
  const char *p = *pos;
  tok->type = 0;
  tok->after_space = false;
  for (;;) {
    while (IsBlank(static_cast<unsigned char>(*p))) {
      tok->after_space = true;
      ++p;
    }
    if (*p != '(') break;
    int depth = 0;
    for (;;) {
      if (*p == '\0') return kUnbalancedComment;
      if (*p == '\\') {
        ++p;
        if (*p == '\0') return kUnbalancedComment;
      } else if (*p == '(') {
        ++depth;
      } else if (*p == ')') {
        if (--depth == 0) {
          ++p;
          break;
        }
      }
      ++p;
    }
  }
  tok->start = p;
  if (*p == '\0') {
    tok->end = p;
    *pos = p;
    return kTokenOk;
  }
  if (*p == '"' || *p == '[') {
    const char close = *p == '"' ? '"' : ']';
    const int err = *p == '"' ? kUnterminatedQuote : kUnterminatedLiteral;
    tok->type = *p;
    ++p;
    for (;;) {
      if (*p == '\0') return err;
      if (*p == '\\') {
        ++p;
        if (*p == '\0') return err;
      } else if (*p == close) {
        ++p;
        break;
      }
      ++p;
    }
  } else if (IsSpecial(static_cast<unsigned char>(*p))) {
    tok->type = static_cast<unsigned char>(*p);
    ++p;
  } else {
    tok->type = 'x';
    while (*p != '\0' && *p != '(' && !IsBlank(static_cast<unsigned char>(*p)) &&
           !IsSpecial(static_cast<unsigned char>(*p)))
      ++p;
  }
  tok->end = p;
  *pos = p;
  return kTokenOk;
}

}  // namespace

extern "C" int rfc2822_mailbox_split(char *addr, char **user, char **domain) {
  if (addr == nullptr || user == nullptr || domain == nullptr) return DKIM_BAD_PARAM;
  *user = nullptr;
  *domain = nullptr;
  // Step 1: find the form (angle brackets or plain) and where it starts.
  const char *scan = addr;
  const char *start = addr;
  bool angle = false;
  bool seen_at = false;
  for (;;) {
    Token t;
    const int rc = NextToken(&scan, &t);
    if (rc != kTokenOk) return rc;
    if (t.type == 0) break;
    if (t.type == '@') seen_at = true;
    if (t.type == '<') {
      angle = true;
      start = scan;
      break;
    }
    if (t.type == ':' || t.type == ';' || t.type == ',') {
      if (seen_at) break;
      start = scan;  // a group name or an empty list entry: skip it
    }
  }
  // Steps 2 and 3: copy the tokens of the address to the front of `addr`.
  // The write position never passes the read position, so copying in place
  // is safe (memmove).
  char *w = addr;
  const char *r = start;
  char *u = nullptr;
  char *d = nullptr;
  bool first = true;
  for (;;) {
    Token t;
    const int rc = NextToken(&r, &t);
    if (rc != kTokenOk) return rc;
    if (t.type == 0) break;
    if (angle) {
      if (t.type == '>') break;
      if (t.type == ',' || t.type == ':') {  // a source route: drop it
        u = d = nullptr;
        first = true;
        w = addr;
        continue;
      }
    } else if (t.type == ',' || t.type == ';') {
      break;
    }
    if (t.type == '@') {
      *w++ = '\0';
      d = w;
      continue;
    }
    if (!angle && !first && t.type == 'x' && t.after_space) *w++ = ' ';
    if (first) {
      u = w;
      first = false;
    }
    const size_t n = static_cast<size_t>(t.end - t.start);
    memmove(w, t.start, n);
    w += n;
  }
  *w = '\0';
  *user = u;
  *domain = d;
  return kTokenOk;
}
