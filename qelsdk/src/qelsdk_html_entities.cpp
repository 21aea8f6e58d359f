// Character entity references of the HTML scanner, and the decoding of
// attribute values.
//
// The entity list holds the 252 character entity references of HTML 4.01
// (name and code point), sorted bytewise so that a binary search finds a
// name; names match case-sensitively ("Alpha" and "alpha" differ).
#include <cstdint>
#include <cstring>

#include "qelsdk_html_internal.h"
#include "qelsdk_utf8.h"

extern "C" {

const html_entity html_entity_list[HTML_ENTITY_COUNT] = {
    {"AElig", 198}, {"Aacute", 193}, {"Acirc", 194}, {"Agrave", 192}, {"Alpha", 913},
    {"Aring", 197}, {"Atilde", 195}, {"Auml", 196}, {"Beta", 914}, {"Ccedil", 199},
    {"Chi", 935}, {"Dagger", 8225}, {"Delta", 916}, {"ETH", 208}, {"Eacute", 201},
    {"Ecirc", 202}, {"Egrave", 200}, {"Epsilon", 917}, {"Eta", 919}, {"Euml", 203},
    {"Gamma", 915}, {"Iacute", 205}, {"Icirc", 206}, {"Igrave", 204}, {"Iota", 921},
    {"Iuml", 207}, {"Kappa", 922}, {"Lambda", 923}, {"Mu", 924}, {"Ntilde", 209}, {"Nu", 925},
    {"OElig", 338}, {"Oacute", 211}, {"Ocirc", 212}, {"Ograve", 210}, {"Omega", 937},
    {"Omicron", 927}, {"Oslash", 216}, {"Otilde", 213}, {"Ouml", 214}, {"Phi", 934},
    {"Pi", 928}, {"Prime", 8243}, {"Psi", 936}, {"Rho", 929}, {"Scaron", 352}, {"Sigma", 931},
    {"THORN", 222}, {"Tau", 932}, {"Theta", 920}, {"Uacute", 218}, {"Ucirc", 219},
    {"Ugrave", 217}, {"Upsilon", 933}, {"Uuml", 220}, {"Xi", 926}, {"Yacute", 221},
    {"Yuml", 376}, {"Zeta", 918}, {"aacute", 225}, {"acirc", 226}, {"acute", 180},
    {"aelig", 230}, {"agrave", 224}, {"alefsym", 8501}, {"alpha", 945}, {"amp", 38},
    {"and", 8743}, {"ang", 8736}, {"aring", 229}, {"asymp", 8776}, {"atilde", 227},
    {"auml", 228}, {"bdquo", 8222}, {"beta", 946}, {"brvbar", 166}, {"bull", 8226},
    {"cap", 8745}, {"ccedil", 231}, {"cedil", 184}, {"cent", 162}, {"chi", 967}, {"circ", 710},
    {"clubs", 9827}, {"cong", 8773}, {"copy", 169}, {"crarr", 8629}, {"cup", 8746},
    {"curren", 164}, {"dArr", 8659}, {"dagger", 8224}, {"darr", 8595}, {"deg", 176},
    {"delta", 948}, {"diams", 9830}, {"divide", 247}, {"eacute", 233}, {"ecirc", 234},
    {"egrave", 232}, {"empty", 8709}, {"emsp", 8195}, {"ensp", 8194}, {"epsilon", 949},
    {"equiv", 8801}, {"eta", 951}, {"eth", 240}, {"euml", 235}, {"euro", 8364}, {"exist", 8707},
    {"fnof", 402}, {"forall", 8704}, {"frac12", 189}, {"frac14", 188}, {"frac34", 190},
    {"frasl", 8260}, {"gamma", 947}, {"ge", 8805}, {"gt", 62}, {"hArr", 8660}, {"harr", 8596},
    {"hearts", 9829}, {"hellip", 8230}, {"iacute", 237}, {"icirc", 238}, {"iexcl", 161},
    {"igrave", 236}, {"image", 8465}, {"infin", 8734}, {"int", 8747}, {"iota", 953},
    {"iquest", 191}, {"isin", 8712}, {"iuml", 239}, {"kappa", 954}, {"lArr", 8656},
    {"lambda", 955}, {"lang", 9001}, {"laquo", 171}, {"larr", 8592}, {"lceil", 8968},
    {"ldquo", 8220}, {"le", 8804}, {"lfloor", 8970}, {"lowast", 8727}, {"loz", 9674},
    {"lrm", 8206}, {"lsaquo", 8249}, {"lsquo", 8216}, {"lt", 60}, {"macr", 175},
    {"mdash", 8212}, {"micro", 181}, {"middot", 183}, {"minus", 8722}, {"mu", 956},
    {"nabla", 8711}, {"nbsp", 160}, {"ndash", 8211}, {"ne", 8800}, {"ni", 8715}, {"not", 172},
    {"notin", 8713}, {"nsub", 8836}, {"ntilde", 241}, {"nu", 957}, {"oacute", 243},
    {"ocirc", 244}, {"oelig", 339}, {"ograve", 242}, {"oline", 8254}, {"omega", 969},
    {"omicron", 959}, {"oplus", 8853}, {"or", 8744}, {"ordf", 170}, {"ordm", 186},
    {"oslash", 248}, {"otilde", 245}, {"otimes", 8855}, {"ouml", 246}, {"para", 182},
    {"part", 8706}, {"permil", 8240}, {"perp", 8869}, {"phi", 966}, {"pi", 960}, {"piv", 982},
    {"plusmn", 177}, {"pound", 163}, {"prime", 8242}, {"prod", 8719}, {"prop", 8733},
    {"psi", 968}, {"quot", 34}, {"rArr", 8658}, {"radic", 8730}, {"rang", 9002}, {"raquo", 187},
    {"rarr", 8594}, {"rceil", 8969}, {"rdquo", 8221}, {"real", 8476}, {"reg", 174},
    {"rfloor", 8971}, {"rho", 961}, {"rlm", 8207}, {"rsaquo", 8250}, {"rsquo", 8217},
    {"sbquo", 8218}, {"scaron", 353}, {"sdot", 8901}, {"sect", 167}, {"shy", 173},
    {"sigma", 963}, {"sigmaf", 962}, {"sim", 8764}, {"spades", 9824}, {"sub", 8834},
    {"sube", 8838}, {"sum", 8721}, {"sup", 8835}, {"sup1", 185}, {"sup2", 178}, {"sup3", 179},
    {"supe", 8839}, {"szlig", 223}, {"tau", 964}, {"there4", 8756}, {"theta", 952},
    {"thetasym", 977}, {"thinsp", 8201}, {"thorn", 254}, {"tilde", 732}, {"times", 215},
    {"trade", 8482}, {"uArr", 8657}, {"uacute", 250}, {"uarr", 8593}, {"ucirc", 251},
    {"ugrave", 249}, {"uml", 168}, {"upsih", 978}, {"upsilon", 965}, {"uuml", 252},
    {"weierp", 8472}, {"xi", 958}, {"yacute", 253}, {"yen", 165}, {"yuml", 255}, {"zeta", 950},
    {"zwj", 8205}, {"zwnj", 8204},
};

}  // extern "C"

namespace {

// The entity names by their first byte: the list is sorted bytewise, so the
// names that start with one byte stand together, at most a few dozen; with
// their lengths at hand a look-up compares the bytes of one or two names.
struct EntityIndex {
  uint16_t first[257];  // names starting with byte b: [first[b], first[b + 1])
  uint8_t len[HTML_ENTITY_COUNT];
};

EntityIndex MakeEntityIndex() {
  EntityIndex idx{};
  unsigned i = 0;
  for (unsigned b = 0; b < 256; ++b) {
    idx.first[b] = static_cast<uint16_t>(i);
    while (i < HTML_ENTITY_COUNT && static_cast<unsigned char>(html_entity_list[i].name[0]) == b) ++i;
  }
  idx.first[256] = static_cast<uint16_t>(i);
  for (unsigned k = 0; k < HTML_ENTITY_COUNT; ++k)
    idx.len[k] = static_cast<uint8_t>(std::strlen(html_entity_list[k].name));
  return idx;
}

}  // namespace

extern "C" {

const html_entity *html_ent_list_nsearch(const char *name, unsigned length) {
  // No entity name comes near this length; longer names are never looked up.
  if (name == nullptr || length == 0 || length >= 256) return nullptr;
  static const EntityIndex idx = MakeEntityIndex();
  const unsigned char b = static_cast<unsigned char>(name[0]);
  for (unsigned i = idx.first[b], end = idx.first[b + 1]; i < end; ++i) {
    if (idx.len[i] == length && std::memcmp(html_entity_list[i].name, name, length) == 0)
      return &html_entity_list[i];
  }
  return nullptr;
}

const html_entity *html_ent_list_search(const char *name) {
  if (name == nullptr) return nullptr;
  return html_ent_list_nsearch(name, static_cast<unsigned>(strnlen(name, 256)));
}

}  // extern "C"

namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsXDigit(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(unsigned char c) { return IsAlpha(c) || IsDigit(c); }
bool IsValueSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes of an attribute value that decoding changes or drops.
bool IsValueSpecial(unsigned char c) { return c == '&' || c == '\t' || c == '\r' || c == '\n'; }

// Whether one of eight bytes is below 0x0E (which covers tab, LF and CR) or
// an "&": the sum tests are exact for the word as a whole, so a group
// without them holds no special byte.
bool MayHoldSpecial(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = kOnes * 0x80;
  const uint64_t amp = w ^ (kOnes * '&');
  return ((((w - kOnes * 0x0e) & ~w) | ((amp - kOnes) & ~amp)) & kHigh) != 0;
}

// Reads the reference starting at the "&" in p (p < end). On success stores
// its code point and the position behind its ";".
bool ReadReference(const char *p, const char *end, unsigned *code, const char **next) {
  const char *q = p + 1;
  if (q >= end) return false;
  if (*q == '#') {
    ++q;
    unsigned base = 10;
    if (q < end && (*q == 'x' || *q == 'X')) {
      base = 16;
      ++q;
    }
    const char *digits = q;
    unsigned long long value = 0;
    bool overflow = false;
    while (q < end && (base == 16 ? IsXDigit(static_cast<unsigned char>(*q))
                                  : IsDigit(static_cast<unsigned char>(*q)))) {
      const unsigned char c = static_cast<unsigned char>(*q);
      const unsigned d = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      value = value * base + d;
      if (value > 0xFFFFFFFFull) overflow = true, value = 0xFFFFFFFFull;
      ++q;
    }
    if (q == digits || q >= end || *q != ';' || overflow) return false;
    *code = static_cast<unsigned>(value);
    *next = q + 1;
    return true;
  }
  if (!IsAlpha(static_cast<unsigned char>(*q))) return false;
  const char *name = q;
  while (q < end && IsAlnum(static_cast<unsigned char>(*q))) ++q;
  if (q >= end || *q != ';') return false;
  const html_entity *ent = html_ent_list_nsearch(name, static_cast<unsigned>(q - name));
  if (ent == nullptr) return false;
  *code = ent->uchar;
  *next = q + 1;
  return true;
}

}  // namespace

extern "C" int htmlscanner_attr_prefetch(const char *in, const char *in_end, char *out,
                                         char *out_end) {
  while (in < in_end && IsValueSpace(static_cast<unsigned char>(*in))) ++in;
  while (in_end > in && IsValueSpace(static_cast<unsigned char>(in_end[-1]))) --in_end;
  char *o = out;
  while (in < in_end) {
    // Bytes that are copied as they stand, in one run: eight at a time
    // while eight fit and none of them is special, then one at a time.
    while (in_end - in >= 8 && out_end - o >= 8) {
      uint64_t w;
      std::memcpy(&w, in, 8);
      if (MayHoldSpecial(w)) break;
      std::memcpy(o, &w, 8);
      o += 8;
      in += 8;
    }
    while (in < in_end && o < out_end && !IsValueSpecial(static_cast<unsigned char>(*in))) *o++ = *in++;
    if (in == in_end) break;
    const char c = *in;
    if (c == '\n') {
      ++in;
      continue;
    }
    if (c == '\r') {
      if (in + 1 < in_end && in[1] == '\n') {
        in += 2;
        continue;
      }
    }
    if (c == '&') {
      unsigned code = 0;
      const char *next = nullptr;
      if (ReadReference(in, in_end, &code, &next)) {
        char enc[8];
        const int n = qelsdk_uchar_to_utf8(code, enc, sizeof enc);
        if (n > out_end - o) return -1;
        std::memcpy(o, enc, static_cast<size_t>(n));
        o += n;
        in = next;
        continue;
      }
    }
    if (o >= out_end) return -1;
    *o++ = (c == '\r' || c == '\t') ? ' ' : c;
    ++in;
  }
  return static_cast<int>(o - out);
}
