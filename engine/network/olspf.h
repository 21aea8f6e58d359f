// SPF evaluation (RFC 7208 check_host()) of one client IPv4 address for one
// sender domain, with every DNS look-up through an OLSpfLookup.
//
// One evaluation state (peer_info_s) per message: SPF_init, SPF_smtp_helo,
// SPF_smtp_from, then _SPF_fetch_policy (or SPF_policy_main) and reading
// the result. Outside input (records, macro texts, DNS answers) cannot drive
// unbounded work: RFC 7208, 4.6.4 limits apply (10 DNS-querying terms per
// evaluation, 10 MX and PTR names per term, 2 void look-ups), and include
// and redirect nesting stops at `max_fetches`.
//
// A state is used by one thread at a time; different states are
// independent. Nothing throws: an allocation failure gives SPF_RES_ERROR.
#ifndef ORLINDE_ENGINE_NETWORK_OLSPF_H_
#define ORLINDE_ENGINE_NETWORK_OLSPF_H_

#include <cstdint>
#include <memory>
#include <string>

#include "network/olspfdns.h"

namespace Orlinde {

// Results of an evaluation. The weights of the SPF cache are picked by them
// (OLSpfData::weightFor). Stored in no file; the numbers are the interface.
enum SPF_RESULT : int32_t {
  SPF_RES_PASS = 0,
  SPF_RES_NONE = 1,          // no SPF record (or no usable domain)
  SPF_RES_SOFTFAIL = 2,
  SPF_RES_FAIL = 3,
  SPF_RES_ERROR = 4,         // permerror: a record or term that does not parse, a limit
  SPF_RES_NEUTRAL = 5,
  SPF_RES_UNDECIDED = 6,     // a "default=include" term or an unknown default value
  SPF_RES_UNKNOWN_MECH = 7,  // permerror: an unknown mechanism
  SPF_RES_NO_POLICY = 8,     // temperror: a look-up failed or timed out
};

// RFC 7208, 4.6.4.
constexpr int kSpfMaxDnsTerms = 10;
constexpr int kSpfMaxNamesPerTerm = 10;
constexpr int kSpfMaxVoidLookups = 2;
// Longest macro expansion, in characters; a longer one is a permerror.
constexpr size_t kSpfMaxExpansion = 4095;

struct peer_info_s {
  SPF_RESULT result = SPF_RES_NEUTRAL;
  SPF_RESULT last_qualifier = SPF_RES_PASS;  // qualifier of the term that decided
  std::string helo;
  std::string envelope_from;
  std::string explanation;     // from an exp modifier of a failing record
  std::string sender_domain;   // the envelope sender's domain ("o" macro)
  std::string current_domain;  // the domain being evaluated ("d" macro)
  std::string receiver_host;   // at most 255 characters ("r" macro)
  std::string client_ip_text;  // dotted form of client_addr ("i" macro)
  std::string client_name;     // validated client name ("p" macro), once known
  std::string client_name_for;  // the current domain client_name was chosen for
  bool client_name_known = false;
  std::string local_part;      // at most 256 characters ("l" macro)
  std::string timestamp;       // creation time, seconds since the epoch ("t" macro)
  std::string last_term;       // the term that decided
  uint32_t client_addr = 0;    // host order, first octet most significant
  uint8_t fetch_count = 0;     // include/redirect nesting of the record being evaluated
  uint8_t max_fetches = 20;    // nesting limit (spf_recursion_depth)
  int dns_terms = 0;           // DNS-querying terms so far (RFC 7208, 4.6.4)
  int void_lookups = 0;        // answers with no records so far
  bool in_exp = false;         // expanding an explanation: c, r, t allowed
  int dns_timeout = 0;         // seconds, for the look-up implementation
  std::string guess_policy;    // tried by SPF_policy_main with use_guess
  std::string trusted_policy;  // tried by SPF_policy_main with use_trusted
  bool use_guess = false;
  bool use_trusted = false;
};

// The zone of the default trusted-forwarder policy.
constexpr const char* kSpfTrustedForwarderZone = "spf.trusted-forwarder.org";
// The default guess policy.
constexpr const char* kSpfGuessPolicy = "v=spf1 a/24 mx/24 ptr";

// A new state, or null for a client text shorter than two characters, one
// that is not a dotted IPv4 address (other than "localhost"), or no memory.
// A text argument counts only with two characters or more: `explanation`
// is the explanation until an exp modifier gives one; `trusted_policy` and
// `guess_policy` replace "v=spf1 include:" kSpfTrustedForwarderZone and
// kSpfGuessPolicy; `use_trusted` and `use_guess` are on only when 1. The
// initial result is SPF_RES_PASS for "127.0.0.1" and "localhost", else
// SPF_RES_NEUTRAL. `max_fetches` (include and redirect nesting) below 1 is
// taken as 1, above 255 as 255.
std::unique_ptr<peer_info_s> SPF_init(const std::string& receiver_host, const std::string& client_ip,
                                      const std::string& explanation, const std::string& trusted_policy,
                                      const std::string& guess_policy, int use_trusted, int use_guess,
                                      int dns_timeout, int max_fetches);
// Stores the HELO name; 1 when it is not empty.
int SPF_smtp_helo(peer_info_s& state, const std::string& helo);
// Sets the envelope sender: "<...>" brackets are dropped; an empty sender
// becomes "postmaster@" + HELO name (RFC 7208, 2.4); without "@" the local
// part is "postmaster". Returns 1.
int SPF_smtp_from(peer_info_s& state, const std::string& from);
// Evaluates `policy_text` when it is not empty (as the record of
// current_domain), else the record of current_domain from DNS, following
// include and redirect. Returns (and stores in state.result) the result.
SPF_RESULT _SPF_fetch_policy(peer_info_s& state, const std::string& policy_text, OLSpfLookup& dns);
// The complete evaluation: a local client passes; otherwise the sender's
// policy; when that does not pass, with use_trusted the trusted-forwarder
// policy (a pass passes), then with use_guess the guess policy's result.
SPF_RESULT SPF_policy_main(peer_info_s& state, OLSpfLookup& dns);
// 1 when `text` begins with "v=spf1" (ASCII case ignored) followed by a
// blank or the end of the text.
int _SPF_pre_parse_policy(const std::string& text);
// The validated client name ("p" macro, RFC 7208, 7.3); "unknown" when
// none is confirmed. Looked up once per current domain and kept in the
// state, so a record full of "p" macros costs one set of look-ups.
const std::string& DNS_client_name(peer_info_s& state, OLSpfLookup& dns);

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLSPF_H_
