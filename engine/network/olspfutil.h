// Text helpers of the SPF evaluation and its macro expansion: delimiter and
// qualifier classes, label reversal and right-hand label selection
// (RFC 7208, 7.3), reverse-lookup names and the domain-name checks the
// evaluation applies to targets.
//
// Plain functions over their arguments; safe for concurrent use.
#ifndef ORLINDE_ENGINE_NETWORK_OLSPFUTIL_H_
#define ORLINDE_ENGINE_NETWORK_OLSPFUTIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Orlinde {

// 1 for the qualifier characters "+", "-", "~" and "?".
int UTIL_is_spf_result(char c);
// 1 for the macro delimiter characters of RFC 7208, 7.1: . - + , / _ =
int UTIL_is_spf_delim(char c);
// Occurrences of `c` in `text`, counting stops at 255.
int UTIL_count_delim(std::string_view text, char c);
// 1 when some "%{" is followed later by "}".
int UTIL_is_macro(std::string_view text);
// Splits `text` at every character of `delimiters` (empty parts kept).
std::vector<std::string> UTIL_split(std::string_view text, std::string_view delimiters);
// The parts of `text` between `delimiters` characters in reverse order,
// joined with ".".
std::string UTIL_reverse(std::string_view text, std::string_view delimiters);
// The last `n` parts of `text` split at `delimiters`, joined with "."; all
// parts when `n` is 0 or above their number.
std::string UTIL_right_parts(std::string_view text, std::string_view delimiters, uint32_t n);
// "d.c.b.a.in-addr.arpa" for the IPv4 address a.b.c.d (network order bytes
// of `address` read first octet first).
std::string UTIL_rev_addr(uint32_t address_host_order);
// Parses a dotted IPv4 address (four decimal octets, nothing else) into host
// order (first octet most significant). False when it does not parse.
bool UTIL_parse_ip4(std::string_view text, uint32_t& address_host_order);
// Dotted text of a host-order IPv4 address.
std::string UTIL_ip4_text(uint32_t address_host_order);
// ASCII lower-case copy.
std::string UTIL_lower(std::string_view text);
// Whether `name` ends with `domain` on a label boundary (equal, or ends with
// "." + domain), ASCII case ignored; one trailing dot on either is ignored.
bool UTIL_domain_within(std::string_view name, std::string_view domain);
// Whether `name` is usable as a domain to query: 1 to 253 characters (a
// single trailing dot allowed), labels 1 to 63 characters, at least two
// labels.
bool UTIL_valid_domain(std::string_view name);
// Removes labels from the left until `name` holds at most 253 characters
// (RFC 7208, 7.3).
std::string UTIL_truncate_domain(std::string_view name);

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLSPFUTIL_H_
