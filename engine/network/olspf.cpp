/*
 * Evaluates SPF policy for one IPv4 client against the sender's domain and leaves the result in a
 * peer_info_s. SPF_init builds the state, the HELO and sender calls fill in the names, and then
 * _SPF_fetch_policy or SPF_policy_main runs an Evaluator over it. checkHost obtains a record,
 * ParseRecord turns the whole text into terms, and evalTerm tries them in order, calling checkHost
 * again for an include. The state is shared through that recursion: current_domain steers macros
 * and default targets, while dns_terms and void_lookups add up over nested records. The HELO name
 * must be stored before the sender, because a null sender borrows it.
 */
#include "network/olspf.h"

#include <ctime>
#include <new>
#include <vector>

#include "network/olspfmacro.h"
#include "network/olspfutil.h"

namespace Orlinde {

namespace {

// Input beyond these lengths is cut, not refused; kMaxSender applies to the whole address before
// it is split at the "@".
constexpr size_t kMaxReceiverHost = 255;
constexpr size_t kMaxLocalPart = 256;
constexpr size_t kMaxSender = 4095;

// kDefault stands for the "default=" modifier. It is kept among the mechanisms so that it takes
// effect at its own place in the record, and like kAll it matches every client.
enum class Mech { kAll, kInclude, kA, kMx, kPtr, kIp4, kIp6, kExists, kDefault };

// One parsed directive of a record.
struct Term {
  Mech mech = Mech::kAll;
  // A term written without a sign keeps this value, so a plain "a" or "mx" means pass.
  SPF_RESULT qualifier = SPF_RES_PASS;
  std::string text;    // the term as written
  std::string target;  // domain-spec (unexpanded), empty for the current domain
  // 32 compares the full address. An ip6 term stores neither its network nor its prefix, since it
  // is checked for syntax only.
  int prefix4 = 32;
  uint32_t network = 0;  // ip4
};

// Terms stay in record order because the first match decides. redirect and exp are held apart:
// they act only after the terms, wherever they were written.
struct Record {
  std::vector<Term> terms;
  std::string redirect;  // unexpanded domain-spec; empty when absent
  std::string exp;
  // The flags let ParseRecord refuse a second redirect or exp as a permerror.
  bool hasRedirect = false;
  bool hasExp = false;
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Folds only A to Z by adding 32, the ASCII distance to the lower-case letter, so the outcome does
// not depend on the locale.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// RFC 7208, 4.6.1 toplabel: alphanumerics with a letter, or alphanumerics
// and inner hyphens.
bool IsTopLabel(std::string_view l) {
  if (l.empty() || !IsAlnum(l.front()) || !IsAlnum(l.back())) return false;
  bool alpha = false, hyphen = false;
  for (char c : l) {
    if (IsAlpha(c)) alpha = true;
    else if (c == '-') hyphen = true;
    else if (!IsDigit(c)) return false;
  }
  return alpha || hyphen;
}

// A domain-spec (RFC 7208, 7.1): a macro string that ends in a macro or in
// "." toplabel with an optional final dot.
bool ValidDomainSpec(std::string_view spec) {
  if (spec.empty() || !MACRO_valid(spec, false)) return false;
  if (spec.back() == '}') {
    // Ends in a macro-expand unless the "}" is a literal after "%%".
    const size_t open = spec.rfind("%{");
    if (open != std::string_view::npos) return true;
  }
  std::string_view s = spec;
  if (s.back() == '.') s.remove_suffix(1);
  const size_t dot = s.rfind('.');
  // At least two labels are needed when the text does not end in a macro: "localhost" fails here,
  // "example.com." passes once its final dot is dropped.
  if (dot == std::string_view::npos) return false;
  return IsTopLabel(s.substr(dot + 1));
}

// Parses "/n" (ip4) and "//n" (ip6) suffixes of a, mx (dual-cidr) or one
// kind for ip4 / ip6. Returns false on a syntax error.
bool ParseCidrNumber(std::string_view digits, int max, int& out) {
  // Three digits at most keep n at 999 or below, so the sum cannot overflow before it is compared
  // with max.
  if (digits.empty() || digits.size() > 3) return false;
  // "0" is a valid length, but "024" is not.
  if (digits.size() > 1 && digits[0] == '0') return false;
  int n = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    n = n * 10 + (c - '0');
  }
  if (n > max) return false;
  // out is written only on success, so a caller's default survives a failed parse.
  out = n;
  return true;
}

// Accepts "", "/24", "//64" and "/24//64". For the last, the "//" is found at position 3, leaving
// "/24" as the IPv4 part and "64" after it. The IPv6 length is range-checked and then dropped,
// because only IPv4 clients are evaluated.
bool ParseDualCidr(std::string_view s, int& prefix4) {
  prefix4 = 32;
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  const size_t six = s.find("//");
  std::string_view v4 = six == std::string_view::npos ? s : s.substr(0, six);
  if (!v4.empty() && !ParseCidrNumber(v4.substr(1), 32, prefix4)) return false;
  if (six != std::string_view::npos) {
    int p6 = 0;
    if (!ParseCidrNumber(s.substr(six + 2), 128, p6)) return false;
  }
  return true;
}

bool ValidIp6(std::string_view s) {
  // Hex groups separated by ":", at most one "::", optionally ending in a
  // dotted IPv4 address; only the syntax matters (an IPv4 client never
  // matches an ip6 term).
  if (s.empty() || s.size() > 45) return false;
  int groups = 0;
  bool doubleColon = false;
  size_t pos = 0;
  if (s.substr(0, 2) == "::") {
    doubleColon = true;
    pos = 2;
    if (pos == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (pos < s.size()) {
    size_t end = s.find(':', pos);
    std::string_view g = s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos && g.find('.') != std::string_view::npos) {
      uint32_t a = 0;
      if (!UTIL_parse_ip4(g, a)) return false;
      // A dotted tail covers 32 bits, hence two groups. It is accepted only as the last part, when
      // no ":" follows.
      groups += 2;
      break;
    }
    if (g.empty() || g.size() > 4) return false;
    for (char c : g) {
      if (!IsDigit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) return false;
    }
    ++groups;
    if (end == std::string_view::npos) break;
    pos = end + 1;
    if (pos < s.size() && s[pos] == ':') {
      if (doubleColon) return false;
      doubleColon = true;
      ++pos;
      // The address may end in "::", as in "fe80::".
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      // A single ":" at the end leaves a group missing.
      return false;
    }
  }
  // "::" must stand for at least one group, so at most seven may be written beside it; without it
  // exactly eight are required.
  return doubleColon ? groups < 8 : groups == 8;
}

// Splits "name:spec/cidr" after the mechanism name: `rest` begins at the
// character after the name.
// Splits "name:spec/cidr" after the mechanism name: `rest` begins at the
// character after the name. The cidr suffix is "/" digits, "//" digits or
// both at the very end (RFC 7208, 5.6); any other "/" belongs to the
// domain-spec.
bool ParseTargetAndCidr(std::string_view rest, bool allowCidr, Term& t) {
  std::string_view spec = rest;
  // Strips "//digits" (six) or "/digits" from the end of `spec`.
  auto strip = [&spec](bool six) {
    // d moves back to the start of the trailing digits. With no digits, or too few characters
    // before them for the slashes, spec stays as it is.
    size_t d = spec.size();
    while (d > 0 && IsDigit(spec[d - 1])) --d;
    const size_t slashes = six ? 2 : 1;
    if (d == spec.size() || d < slashes) return;
    for (size_t k = 1; k <= slashes; ++k) {
      if (spec[d - k] != '/') return;
    }
    // Keeps the single-slash pass from taking half of a "//n" that is still there: "//24//64"
    // loses "//64" first, and the remaining "//24" then fails the ":" check below.
    if (!six && d >= 2 && spec[d - 2] == '/') return;
    spec = spec.substr(0, d - slashes);
  };
  if (allowCidr) {
    // The IPv6 length comes last in the text, so it must be stripped first. ":example.com/24//64"
    // becomes ":example.com/24" and then ":example.com".
    strip(true);
    strip(false);
  }
  // spec is still a prefix of rest here, so its size marks where the suffix begins. This has to be
  // taken before the ":" is removed from spec.
  const std::string_view cidr = rest.substr(spec.size());
  if (!spec.empty()) {
    if (spec[0] != ':' || !ValidDomainSpec(spec.substr(1))) return false;
    spec.remove_prefix(1);
  }
  t.target = std::string(spec);
  return ParseDualCidr(cidr, t.prefix4);
}

// Parses one record (already known to begin with the version term). Returns
// SPF_RES_PASS when it parses, else the permerror code to report.
SPF_RESULT ParseRecord(std::string_view text, Record& rec) {
  // A record is printable ASCII (RFC 7208, 3 and 4.6.1).
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return SPF_RES_ERROR;
  }
  size_t pos = 0;
  bool first = true;
  // The whole record is parsed before any term is evaluated, so a syntax error in the last term
  // gives a permerror even when the first term would have matched.
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view term = text.substr(pos, end - pos);
    pos = end;
    // The caller has already checked the version term, so it is skipped unread.
    if (first) {  // the version term
      first = false;
      continue;
    }
    // A modifier: name "=" macro-string, name = ALPHA *( ALPHA / DIGIT /
    // "-" / "_" / "." ).
    size_t n = 0;
    while (n < term.size() && (IsAlnum(term[n]) || term[n] == '-' || term[n] == '_' || term[n] == '.'))
      ++n;
    // The "=" must directly follow the name. In "exists:a=b.example.com" the scan stops at ":", so
    // the term is handled as a mechanism.
    if (n > 0 && n < term.size() && term[n] == '=' && IsAlpha(term[0])) {
      const std::string_view name = term.substr(0, n);
      const std::string_view value = term.substr(n + 1);
      if (IEquals(name, "redirect")) {
        if (rec.hasRedirect || !ValidDomainSpec(value)) return SPF_RES_ERROR;
        rec.hasRedirect = true;
        rec.redirect = std::string(value);
      } else if (IEquals(name, "exp")) {
        if (rec.hasExp || !ValidDomainSpec(value)) return SPF_RES_ERROR;
        rec.hasExp = true;
        rec.exp = std::string(value);
      } else if (IEquals(name, "default")) {
        // The older "default=" catch-all: the value names the result.
        Term t;
        t.mech = Mech::kDefault;
        t.text = std::string(term);
        const std::string v = UTIL_lower(value);
        // The value is compared in lower case; one outside these four words is no syntax error but
        // yields SPF_RES_UNDECIDED when the term is reached.
        t.qualifier = v == "deny" ? SPF_RES_FAIL
                      : v == "pass" ? SPF_RES_PASS
                      : v == "softdeny" ? SPF_RES_SOFTFAIL
                      : v == "unknown" ? SPF_RES_NEUTRAL
                                       : SPF_RES_UNDECIDED;
        rec.terms.push_back(std::move(t));
      } else if (!MACRO_valid(value, false)) {
        return SPF_RES_ERROR;  // unknown modifiers are ignored, but must parse
      }
      continue;
    }
    Term t;
    t.text = std::string(term);
    std::string_view m = term;
    if (UTIL_is_spf_result(m[0])) {
      t.qualifier = m[0] == '-' ? SPF_RES_FAIL : m[0] == '~' ? SPF_RES_SOFTFAIL
                  : m[0] == '?' ? SPF_RES_NEUTRAL : SPF_RES_PASS;
      m.remove_prefix(1);
    }
    size_t nameEnd = 0;
    while (nameEnd < m.size() && IsAlnum(m[nameEnd])) ++nameEnd;
    const std::string_view name = m.substr(0, nameEnd);
    const std::string_view rest = m.substr(nameEnd);
    bool ok;
    if (IEquals(name, "all")) {
      t.mech = Mech::kAll;
      ok = rest.empty();
    } else if (IEquals(name, "include") || IEquals(name, "exists")) {
      t.mech = IEquals(name, "include") ? Mech::kInclude : Mech::kExists;
      ok = rest.size() > 1 && rest[0] == ':' && ValidDomainSpec(rest.substr(1));
      if (ok) t.target = std::string(rest.substr(1));
    } else if (IEquals(name, "a") || IEquals(name, "mx")) {
      t.mech = IEquals(name, "a") ? Mech::kA : Mech::kMx;
      ok = ParseTargetAndCidr(rest, true, t);
    } else if (IEquals(name, "ptr")) {
      t.mech = Mech::kPtr;
      // With no cidr allowed, "ptr/24" keeps "/24" as its spec and fails because that does not
      // begin with ":".
      ok = ParseTargetAndCidr(rest, false, t);
    } else if (IEquals(name, "ip4")) {
      t.mech = Mech::kIp4;
      ok = rest.size() > 1 && rest[0] == ':';
      if (ok) {
        std::string_view net = rest.substr(1);
        const size_t slash = net.find('/');
        if (slash != std::string_view::npos) {
          // Without a slash, prefix4 keeps its default of 32 and the term names a single address.
          ok = ParseCidrNumber(net.substr(slash + 1), 32, t.prefix4);
          net = net.substr(0, slash);
        }
        ok = ok && UTIL_parse_ip4(net, t.network);
      }
    } else if (IEquals(name, "ip6")) {
      t.mech = Mech::kIp6;
      ok = rest.size() > 1 && rest[0] == ':';
      if (ok) {
        std::string_view net = rest.substr(1);
        const size_t slash = net.find('/');
        int p6 = 128;
        if (slash != std::string_view::npos) {
          ok = ParseCidrNumber(net.substr(slash + 1), 128, p6);
          net = net.substr(0, slash);
        }
        ok = ok && ValidIp6(net);
      }
    } else {
      return name.empty() ? SPF_RES_ERROR : SPF_RES_UNKNOWN_MECH;
    }
    if (!ok) return SPF_RES_ERROR;
    rec.terms.push_back(std::move(t));
  }
  return SPF_RES_PASS;
}

bool CidrMatch(uint32_t network, uint32_t client, int prefix) {
  if (prefix <= 0) return true;
  const uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return (network & mask) == (client & mask);
}

// Outcome of one mechanism.
enum class Match { kNo, kYes, kTempError, kPermError };

// Owns nothing: it works on the caller's state and look-up object, which must both outlive it.
// checkHost and evalTerm call each other for include, so limits are counted in the shared state
// and not per record.
class Evaluator {
 public:
  Evaluator(peer_info_s& s, OLSpfLookup& dns) : s_(s), dns_(dns) {}

  // RFC 7208, 4: check_host() of `domain`, or of `policy` as its record.
  SPF_RESULT checkHost(const std::string& domain, const std::string* policy, int depth);

 private:
  // A look-up that counts void answers. False for a temporary failure.
  bool query(const std::string& name, OLSpfQueryType type, OLSpfAnswer& a, bool& voidLimit) {
    // A temporary failure returns before the void count is touched. voidLimit is only ever raised
    // here, so the caller must start it as false; with a limit of 2, the third void answer raises
    // it.
    ask(name, type, a);
    if (a.status == OLSpfAnswer::kTempFail) return false;
    if (a.status != OLSpfAnswer::kAnswered || a.records.empty()) {
      a.records.clear();
      if (++s_.void_lookups > kSpfMaxVoidLookups) voidLimit = true;
    }
    return true;
  }
  // A name that cannot be a domain (empty or long labels, too long) exists
  // nowhere; it is not sent to DNS.
  void ask(const std::string& name, OLSpfQueryType type, OLSpfAnswer& a) {
    if (!UTIL_valid_domain(name)) {
      a.records.clear();
      a.status = OLSpfAnswer::kNoName;
      return;
    }
    dns_.lookup(name, type, a);
  }
  // Counts first, then compares: the tenth term is still allowed and the eleventh gives a
  // permerror.
  bool countTerm() { return ++s_.dns_terms <= kSpfMaxDnsTerms; }
  // Expands a domain-spec for a query; false for a permerror.
  bool target(const std::string& spec, std::string& out) {
    // A term without a domain-spec, such as plain "mx", refers to the domain being evaluated.
    // Expansion also reads the state, so current_domain must be right before this is called.
    if (spec.empty()) {
      out = s_.current_domain;
      return true;
    }
    if (!MACRO_expand(s_, spec, dns_, out)) return false;
    out = UTIL_truncate_domain(out);
    return true;
  }
  Match addressesMatch(const std::string& name, int prefix, bool countVoid);
  Match evalTerm(const Term& t, int depth);
  void explain(const std::string& spec);

  peer_info_s& s_;
  OLSpfLookup& dns_;
};

// Looks up the A records of name and compares each with the client under prefix. With countVoid an
// empty answer counts towards the void limit; the mx and ptr cases pass false for the hosts they
// found, so those empty answers are not counted. Records that do not parse as IPv4 are passed
// over.
Match Evaluator::addressesMatch(const std::string& name, int prefix, bool countVoid) {
  OLSpfAnswer a;
  bool voidLimit = false;
  if (countVoid) {
    if (!query(name, kSpfQueryA, a, voidLimit)) return Match::kTempError;
    if (voidLimit) return Match::kPermError;
  } else {
    ask(name, kSpfQueryA, a);
    if (a.status == OLSpfAnswer::kTempFail) return Match::kTempError;
  }
  for (const std::string& r : a.records) {
    uint32_t addr = 0;
    if (UTIL_parse_ip4(r, addr) && CidrMatch(addr, s_.client_addr, prefix)) return Match::kYes;
  }
  return Match::kNo;
}

Match Evaluator::evalTerm(const Term& t, int depth) {
  std::string name;
  switch (t.mech) {
    case Mech::kAll:
    case Mech::kDefault:
      return Match::kYes;
    case Mech::kIp4:
      return CidrMatch(t.network, s_.client_addr, t.prefix4) ? Match::kYes : Match::kNo;
    case Mech::kIp6:
      return Match::kNo;  // the client is an IPv4 address
    case Mech::kInclude: {
      if (!countTerm() || !target(t.target, name)) return Match::kPermError;
      // The nested checkHost overwrites current_domain. Without the restore, later terms of this
      // record would resolve against the included domain.
      const std::string saved = s_.current_domain;
      const SPF_RESULT r = checkHost(name, nullptr, depth + 1);
      s_.current_domain = saved;
      switch (r) {
        case SPF_RES_PASS: return Match::kYes;
        // An included record can only contribute a pass. Its fail means "no match", and evaluation
        // goes on with the next term of the outer record.
        case SPF_RES_FAIL: case SPF_RES_SOFTFAIL: case SPF_RES_NEUTRAL: return Match::kNo;
        case SPF_RES_NO_POLICY: return Match::kTempError;
        default: return Match::kPermError;  // none, permerror (RFC 7208, 5.2)
      }
    }
    case Mech::kA:
      if (!countTerm() || !target(t.target, name)) return Match::kPermError;
      return addressesMatch(name, t.prefix4, true);
    case Mech::kExists: {
      if (!countTerm() || !target(t.target, name)) return Match::kPermError;
      // Prefix 0 makes CidrMatch accept every address, so one A record that parses is enough,
      // whatever it holds.
      const Match m = addressesMatch(name, 0, true);
      return m;
    }
    case Mech::kMx: {
      if (!countTerm() || !target(t.target, name)) return Match::kPermError;
      OLSpfAnswer mx;
      bool voidLimit = false;
      if (!query(name, kSpfQueryMx, mx, voidLimit)) return Match::kTempError;
      // More than ten MX names is a permerror for the whole term, unlike ptr, which ignores the
      // names beyond ten.
      if (voidLimit || mx.records.size() > static_cast<size_t>(kSpfMaxNamesPerTerm))
        return Match::kPermError;
      for (const std::string& host : mx.records) {
        if (host.empty() || host == ".") continue;  // RFC 7505 null MX
        const Match m = addressesMatch(host, t.prefix4, false);
        // A temporary failure ends the loop as a match does, so the hosts after it are not tried.
        if (m != Match::kNo) return m;
      }
      return Match::kNo;
    }
    case Mech::kPtr: {
      if (!countTerm() || !target(t.target, name)) return Match::kPermError;
      OLSpfAnswer ptr;
      dns_.lookup(UTIL_rev_addr(s_.client_addr), kSpfQueryPtr, ptr);
      // RFC 7208, 5.5: a failed PTR look-up does not match; only the first
      // ten names are tried.
      if (ptr.status != OLSpfAnswer::kAnswered) return Match::kNo;
      size_t tried = 0;
      for (const std::string& host : ptr.records) {
        // Hosts outside the target domain use up the ten tries too, since the count is taken
        // before the domain check.
        if (tried++ == static_cast<size_t>(kSpfMaxNamesPerTerm)) break;
        if (!UTIL_domain_within(host, name)) continue;
        // Only a match counts here; a failed address look-up moves on to the next name instead of
        // ending the evaluation.
        if (addressesMatch(host, 32, false) == Match::kYes) return Match::kYes;
      }
      return Match::kNo;
    }
  }
  return Match::kNo;
}

// Fetches the explanation text named by an exp modifier and expands it. If the name, the look-up
// or the expansion fails, or there is not exactly one TXT record, the earlier explanation stays
// and the SPF result is not affected.
void Evaluator::explain(const std::string& spec) {
  std::string name;
  if (!target(spec, name) || !UTIL_valid_domain(name)) return;
  OLSpfAnswer a;
  ask(name, kSpfQueryTxt, a);
  if (a.status != OLSpfAnswer::kAnswered || a.records.size() != 1) return;
  // Must be set around this expansion only, because it allows the macros c, r and t, which are
  // reserved for explanations.
  s_.in_exp = true;
  std::string text;
  if (MACRO_expand(s_, a.records[0], dns_, text)) s_.explanation = text;
  s_.in_exp = false;
}

SPF_RESULT Evaluator::checkHost(const std::string& domain, const std::string* policy, int depth) {
  // Bounds include and redirect nesting, and with it loops between records: with a limit of 20,
  // depths 0 to 19 run. As the limit is at most 255, depth + 1 also fits the uint8_t below.
  if (depth >= s_.max_fetches) return SPF_RES_ERROR;
  s_.fetch_count = static_cast<uint8_t>(depth + 1);
  s_.current_domain = domain;
  std::string record;
  if (policy != nullptr) {
    record = *policy;
  } else {
    // RFC 7208, 4.3: a malformed or single-label domain has no policy.
    if (!UTIL_valid_domain(domain)) return SPF_RES_NONE;
    OLSpfAnswer a;
    dns_.lookup(domain, kSpfQueryTxt, a);
    // A temporary failure is kept apart from "no record", so a DNS outage does not look like a
    // domain without a policy.
    if (a.status == OLSpfAnswer::kTempFail) return SPF_RES_NO_POLICY;
    int found = 0;
    for (const std::string& r : a.records) {
      if (_SPF_pre_parse_policy(r)) {
        record = r;
        ++found;
      }
    }
    if (found == 0) return SPF_RES_NONE;
    if (found > 1) return SPF_RES_ERROR;  // RFC 7208, 4.5
  }
  // Matters for a supplied policy text, which has not been checked yet; one without the version
  // term gives SPF_RES_NONE.
  if (!_SPF_pre_parse_policy(record)) return SPF_RES_NONE;
  Record rec;
  const SPF_RESULT parsed = ParseRecord(record, rec);
  if (parsed != SPF_RES_PASS) return parsed;
  for (const Term& t : rec.terms) {
    const Match m = evalTerm(t, depth);
    // An error ends the evaluation at once, even if a later term would have matched.
    if (m == Match::kTempError) return SPF_RES_NO_POLICY;
    if (m == Match::kPermError) return SPF_RES_ERROR;
    if (m == Match::kYes) {
      // A matching include has already stored the inner record's term here; the outer include term
      // then replaces it.
      s_.last_term = t.text;
      s_.last_qualifier = t.qualifier;
      if (t.qualifier == SPF_RES_FAIL && rec.hasExp) explain(rec.exp);
      return t.qualifier;
    }
  }
  // Reached only when no term matched, so a record containing "all" never follows its redirect.
  if (rec.hasRedirect) {
    std::string name;
    if (!countTerm() || !target(rec.redirect, name)) return SPF_RES_ERROR;
    // Unlike include, the target's result is taken over as it is, fail included. current_domain is
    // not put back here; the include case and _SPF_fetch_policy restore it for their own callers.
    const SPF_RESULT r = checkHost(name, nullptr, depth + 1);
    // RFC 7208, 6.1: a redirect to a domain without a record is a permerror.
    return r == SPF_RES_NONE ? SPF_RES_ERROR : r;
  }
  return SPF_RES_NEUTRAL;
}

}  // namespace

std::unique_ptr<peer_info_s> SPF_init(const std::string& receiver_host, const std::string& client_ip,
                                      const std::string& explanation, const std::string& trusted_policy,
                                      const std::string& guess_policy, int use_trusted, int use_guess,
                                      int dns_timeout, int max_fetches) {
  try {
    if (client_ip.size() < 2) return nullptr;
    auto s = std::make_unique<peer_info_s>();
    uint32_t addr = 0;
    if (client_ip == "localhost") {
      addr = 0x7F000001u;
    } else if (!UTIL_parse_ip4(client_ip, addr)) {
      return nullptr;
    }
    s->client_addr = addr;
    s->client_ip_text = UTIL_ip4_text(addr);
    if (receiver_host.size() >= 2) s->receiver_host = receiver_host.substr(0, kMaxReceiverHost);
    if (explanation.size() >= 2) s->explanation = explanation;
    s->trusted_policy = trusted_policy.size() >= 2 ? trusted_policy
                                                   : std::string("v=spf1 include:") + kSpfTrustedForwarderZone;
    s->guess_policy = guess_policy.size() >= 2 ? guess_policy : std::string(kSpfGuessPolicy);
    s->use_trusted = use_trusted == 1;
    s->use_guess = use_guess == 1;
    s->dns_timeout = dns_timeout;
    // Clamped before the cast, since 256 would otherwise become 0 in a uint8_t and stop every
    // evaluation at depth 0.
    s->max_fetches = static_cast<uint8_t>(max_fetches < 1 ? 1 : max_fetches > 255 ? 255 : max_fetches);
    s->timestamp = std::to_string(static_cast<int64_t>(std::time(nullptr)));
    s->result = (client_ip == "127.0.0.1" || client_ip == "localhost") ? SPF_RES_PASS : SPF_RES_NEUTRAL;
    return s;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int SPF_smtp_helo(peer_info_s& state, const std::string& helo) {
  try {
    state.helo = helo.substr(0, 511);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return state.helo.empty() ? 0 : 1;
}

int SPF_smtp_from(peer_info_s& state, const std::string& from) {
  try {
    std::string sender = from;
    if (sender.size() >= 2 && sender.front() == '<' && sender.back() == '>') {
      // A bounce sender "<>" becomes empty here and takes the null-sender path below.
      sender = sender.substr(1, sender.size() - 2);
    }
    sender = sender.substr(0, kMaxSender);
    const size_t at = sender.rfind('@');
    if (sender.empty() || at == 0) {
      // RFC 7208, 2.4: a null sender (or one with no local part) is checked as
      // postmaster at the HELO name.
      state.local_part = "postmaster";
      state.sender_domain = sender.empty() ? state.helo : sender.substr(1);
    } else if (at == std::string::npos) {
      state.local_part = "postmaster";
      state.sender_domain = sender;
    } else {
      state.local_part = sender.substr(0, at).substr(0, kMaxLocalPart);
      state.sender_domain = sender.substr(at + 1);
    }
    state.envelope_from = state.local_part + "@" + state.sender_domain;
    // The evaluation starts from current_domain, so this assignment selects whose policy is
    // fetched.
    state.current_domain = state.sender_domain;
  } catch (const std::bad_alloc&) {
    state.result = SPF_RES_ERROR;
  }
  return 1;
}

int _SPF_pre_parse_policy(const std::string& text) {
  if (text.size() < 6) return 0;
  if ((text[0] | 0x20) != 'v' || text[1] != '=' || (text[2] | 0x20) != 's' || (text[3] | 0x20) != 'p' ||
      (text[4] | 0x20) != 'f' || text[5] != '1')
    return 0;
  // The character after the version matters: "v=spf10" is not an SPF version 1 record.
  return text.size() == 6 || text[6] == ' ' ? 1 : 0;
}

// Runs one evaluation at depth 0. The term and void counters are not reset here, so a caller that
// evaluates the same state again must clear them first, as SPF_policy_main does.
SPF_RESULT _SPF_fetch_policy(peer_info_s& state, const std::string& policy_text, OLSpfLookup& dns) {
  try {
    Evaluator ev(state, dns);
    // A copy is needed because includes and redirects rewrite state.current_domain during the run;
    // it is put back afterwards.
    const std::string domain = state.current_domain;
    state.result = ev.checkHost(domain, policy_text.empty() ? nullptr : &policy_text, 0);
    state.current_domain = domain;
  } catch (const std::bad_alloc&) {
    state.result = SPF_RES_ERROR;
  }
  return state.result;
}

SPF_RESULT SPF_policy_main(peer_info_s& state, OLSpfLookup& dns) {
  if (state.client_addr == 0x7F000001u) return state.result = SPF_RES_PASS;
  const std::string domain = state.current_domain;
  SPF_RESULT r = _SPF_fetch_policy(state, "", dns);
  // Each further policy is a fresh evaluation of the sender's domain.
  auto another = [&](const std::string& policy) {
    // Without this reset, look-ups spent on the sender's own record would count against the next
    // policy and could turn it into a permerror.
    state.dns_terms = 0;
    state.void_lookups = 0;
    state.current_domain = domain;
    return _SPF_fetch_policy(state, policy, dns);
  };
  // The trusted policy can only improve the outcome to a pass; any other result of it is discarded
  // and r keeps the sender's result.
  if (r != SPF_RES_PASS && state.use_trusted && !state.trusted_policy.empty() &&
      another(state.trusted_policy) == SPF_RES_PASS)
    return state.result = SPF_RES_PASS;
  if (r != SPF_RES_PASS && state.use_guess && !state.guess_policy.empty()) r = another(state.guess_policy);
  // Stores r again because a trusted-policy run has overwritten state.result. With a sender result
  // of fail, a trusted result of none and no guess policy, this puts the fail back.
  return state.result = r;
}

const std::string& DNS_client_name(peer_info_s& state, OLSpfLookup& dns) {
  // RFC 7208, 7.3 "p": a PTR name of the client whose A records hold the
  // client; a name within the current domain is preferred.
  if (state.client_name_known && state.client_name_for == state.current_domain) return state.client_name;
  // The cache is marked before the look-ups, so "unknown" is remembered as well and a failing PTR
  // query is not repeated for the same domain. The returned reference points into the state, and a
  // later call for another domain changes its text.
  state.client_name_known = true;
  state.client_name_for = state.current_domain;
  state.client_name = "unknown";
  OLSpfAnswer ptr;
  dns.lookup(UTIL_rev_addr(state.client_addr), kSpfQueryPtr, ptr);
  if (ptr.status != OLSpfAnswer::kAnswered) return state.client_name;
  std::string first;
  size_t tried = 0;
  for (const std::string& host : ptr.records) {
    if (tried++ == static_cast<size_t>(kSpfMaxNamesPerTerm)) break;
    OLSpfAnswer a;
    dns.lookup(host, kSpfQueryA, a);
    bool found = false;
    for (const std::string& r : a.records) {
      uint32_t addr = 0;
      // Requires the exact client address: a PTR name is set by whoever runs the reverse zone and
      // proves nothing until its own A records point back.
      if (UTIL_parse_ip4(r, addr) && addr == state.client_addr) found = true;
    }
    if (!found) continue;
    if (UTIL_domain_within(host, state.current_domain)) {
      state.client_name = host;
      return state.client_name;
    }
    // Remembers the first confirmed name outside the current domain; it is used only if none of
    // the names tried lies within it.
    if (first.empty()) first = host;
  }
  if (!first.empty()) state.client_name = first;
  return state.client_name;
}

}  // namespace Orlinde
