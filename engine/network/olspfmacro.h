// SPF macro expansion (RFC 7208, 7): "%{" letter transformers delimiters "}"
// and the escapes "%%", "%_" and "%-" in include, redirect, exists, a, mx,
// ptr and exp targets and in explanation texts.
//
// Safe for concurrent use on different states.
#ifndef ORLINDE_ENGINE_NETWORK_OLSPFMACRO_H_
#define ORLINDE_ENGINE_NETWORK_OLSPFMACRO_H_

#include <string>
#include <string_view>

#include "network/olspf.h"

namespace Orlinde {

// Expands `text` into `out` (replaced). False (permerror) for an unknown
// letter, a letter c, r or t outside an explanation (state.in_exp), a
// transformer count of 0, characters other than a count, "r" and
// delimiters between the letter and "}", a missing "}", a "%" that starts no
// macro, or an expansion longer than kSpfMaxExpansion. The "p" letter may
// look up the client's name through `dns`.
bool MACRO_expand(peer_info_s& state, std::string_view text, OLSpfLookup& dns, std::string& out);
// The value of one macro body (the text between the braces) appended to
// `out`; false as MACRO_expand.
bool MACRO_process(peer_info_s& state, std::string_view body, OLSpfLookup& dns, std::string& out);
// Whether `text` is a well-formed macro string (the checks of MACRO_expand
// that need no values); `exp` allows the letters c, r and t.
bool MACRO_valid(std::string_view text, bool exp);
// Applies the transformers `transformers` (the body without its letter:
// digits, an optional "r", delimiters) to `value`; false when they do not
// parse.
bool MACRO_eatmore(std::string_view transformers, std::string_view value, std::string& out);

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLSPFMACRO_H_
