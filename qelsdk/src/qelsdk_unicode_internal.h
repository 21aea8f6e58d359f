// Unicode 5.0.0 character data used by the UTF-8 lower-casing functions:
// the general category of every code point and the lowercase mappings of
// uppercase (Lu) and titlecase (Lt) letters. Lookups are constant-time
// two-level tables built at compile time; safe for concurrent use.
#ifndef QELSDK_UNICODE_INTERNAL_H
#define QELSDK_UNICODE_INTERNAL_H

namespace qelsdk_unicode {

// General categories; Cn (unassigned) is 0.
enum class Category : unsigned char {
  Cn, Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So, Zs, Zl, Zp, Cc, Cf, Cs, Co
};

// Category of cp. Code points U+2FB00..U+DFFFF, above U+10FFFF and the
// decoder's failure value 0xFFFFFFFF are unassigned.
Category category(unsigned cp);

// Simple lowercase mapping of an uppercase letter (Lu); cp itself for every
// other code point and for uppercase letters without a mapping.
unsigned simple_lower(unsigned cp);

struct TitleCase {
  unsigned title;
  unsigned lower;
};
// The lowercase form of each titlecase letter, in code point order.
extern const TitleCase kTitleCase[31];

struct FullLower {
  unsigned cp;
  unsigned count;
  unsigned lower[3];
};
// Multi-character lowercase mappings of Lu and Lt letters (U+0130 only).
extern const FullLower kFullLower[1];

}  // namespace qelsdk_unicode

#endif  // QELSDK_UNICODE_INTERNAL_H
