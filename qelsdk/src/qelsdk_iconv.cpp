// Charset-name normalisation and policy, the per-handle converter pool and
// conversion to UTF-8 with invalid-byte replacement.
#include "qelsdk_iconv.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <new>
#include <string_view>

#include "qelsdk_base.h"
#include "qelsdk_base_internal.h"
#include "qelsdk_errors.h"
#include "qelsdk_internal.h"
#include "qelsdk_utf8.h"

namespace {

constexpr const char kSrc[] = "qelsdk_iconv.cpp";
constexpr size_t kMaxName = QELSDK_ICONV_CHARSET_SIZE - 1;
const iconv_t kBadIconv = reinterpret_cast<iconv_t>(-1);

static_assert(QELSDK_ICONV_CHARSET_SIZE == QELSDK_ICONV_CHARSET_LEN,
              "decoder records and cache entries share the name size");

mp_iconv *Entry(PSTAT_HASHITEM item) { return static_cast<mp_iconv *>(SHASH_ITEM_DATA(item)); }

void SetName(mp_iconv_scan *rec, std::string_view name) {
  const size_t n = name.size() < kMaxName ? name.size() : kMaxName;
  std::memcpy(rec->charset, name.data(), n);
  rec->charset[n] = '\0';
}

void ForgetConverter(mp_iconv_scan *rec) {
  rec->h = nullptr;
  rec->current = nullptr;
}

bool HoldsConverter(const mp_iconv_scan *rec) {
  return rec->h != nullptr && rec->current != nullptr;
}

// Converter nodes are malloc'd C records: the cache's key-release routine
// frees the idle ones with free().
void CloseNode(mp_iconv_item *node) {
  iconv_close(node->converter);
  std::free(node);
}

// Replaces the alias spellings that mail uses by names the converter library
// knows. Exact matches on the upper-case name, in this order.
void ApplyAliases(mp_iconv_scan *rec) {
  const std::string_view name(rec->charset);
  static constexpr std::string_view kUtf7Aliases[] = {
      "UNICODE-1-1-UTF-7", "CSUNICODE11UTF7", "UNICODE-2-0-UTF-7",
      "UTF-7-OPTIONAL",    "UTF-7O",          "UTF-7-O"};
  for (auto alias : kUtf7Aliases) {
    if (name == alias) return SetName(rec, "UTF-7");
  }
  if (name == "US-ASCII") return SetName(rec, "ISO-8859-1");
  if (name == "CHINESEBIG5") return SetName(rec, "BIG5");
  if (const size_t cut = name.find("_CHARSET"); cut != std::string_view::npos) {
    rec->charset[cut] = '\0';
    return;
  }
  if (name == "KS_C_5601-1987") return SetName(rec, "CP949");
  if (name == "WINDOWS-874") return SetName(rec, "CP874");
  // WINDOWS-1250 .. WINDOWS-1258: the twelfth character picks the code page
  // and anything after it is ignored.
  constexpr std::string_view kWin = "WINDOWS-125";
  if (name.size() >= kWin.size() + 1 && name.substr(0, kWin.size()) == kWin &&
      name[kWin.size()] >= '0' && name[kWin.size()] <= '8') {
    const char cp[] = {'C', 'P', '1', '2', '5', name[kWin.size()], '\0'};
    SetName(rec, cp);
  }
}

// The name under which the converter library opens a normalised charset.
// Mail writes the Macintosh Roman charset as "x-mac_charset" (normalised to
// "X-MAC"); glibc knows it as "MAC". The pool keeps the mail name.
const char *ConverterSource(const char *name) {
  return std::strcmp(name, "X-MAC") == 0 ? "MAC" : name;
}

// Single-byte charsets whose bytes below 0x80 are ASCII, one character
// each, converted without state: ISO-8859-n, KOI8-R, KOI8-U and the Windows
// code pages 1250-1254, 1256 and 1257. (1255 and 1258 are left out: their
// converter holds a letter back to join it with a following combining
// mark; 1255 has a join map of its own below.) Their ASCII runs convert to
// themselves, so qelsdk_iconv_decode copies them and converts only the
// other bytes (by the charset's byte map below where the output has room);
// the result is the converter's, byte for byte.
//
// Returns the charset's number among these (0..kSingleByteCharsets-1), or
// -1 for any other charset. Spellings the converter library may treat alike
// ("ISO-8859-1" and "ISO-8859-01", "CP1252" and "WINDOWS-1252") keep
// numbers of their own.
constexpr int kSingleByteCharsets = 126;
int SingleByteCharset(const char *name) {
  const std::string_view n(name);
  if (n.substr(0, 9) == "ISO-8859-") {
    const std::string_view part = n.substr(9);
    if (part.empty() || part.size() > 2) return -1;
    for (char c : part)
      if (c < '0' || c > '9') return -1;
    // 0..9 for one digit, 10..109 for two.
    return part.size() == 1 ? part[0] - '0' : 10 + (part[0] - '0') * 10 + (part[1] - '0');
  }
  std::string_view page;
  int base;
  if (n.substr(0, 8) == "WINDOWS-") {
    page = n.substr(8);
    base = 117;
  } else if (n.substr(0, 2) == "CP") {
    page = n.substr(2);
    base = 110;
  } else {
    return n == "KOI8-R" ? 124 : n == "KOI8-U" ? 125 : -1;
  }
  static constexpr std::string_view kPages[] = {"1250", "1251", "1252", "1253",
                                                "1254", "1256", "1257"};
  for (int i = 0; i < 7; ++i) {
    if (page == kPages[i]) return base + i;
  }
  return -1;
}

// What the converter makes of each byte 0x80..0xFF of a single-byte
// charset, taken from the converter library once per charset and process:
// the UTF-8 bytes (first byte lowest) with their count in the top byte, or
// 0 for a byte the charset lacks. qelsdk_iconv_decode writes these instead
// of calling the converter where the output has room for any of them.
constexpr uint32_t kMaxMapped = 3;  // longest UTF-8 form in a map
struct ByteMap {
  uint32_t code[128];
  // What every byte is written as in the same form: ASCII as itself, a
  // byte the charset lacks as one space.
  uint32_t out[256];
};
enum : int { kMapUnknown = 0, kMapReady = 1, kMapUnusable = 2, kMapBuilding = 3 };

// Whether a map of the process, whose state is `state`, is ready: the first
// caller builds it with build() (true when usable); callers meeting it
// while another thread builds it go without it this time.
template <typename Build>
bool MapReady(std::atomic<int> &state, Build &&build) {
  int now = state.load(std::memory_order_acquire);
  if (now == kMapUnknown &&
      state.compare_exchange_strong(now, kMapBuilding, std::memory_order_acq_rel)) {
    now = build() ? kMapReady : kMapUnusable;
    state.store(now, std::memory_order_release);
  }
  return now == kMapReady;
}
struct ByteMapSlot {
  std::atomic<int> state;
  ByteMap map;
};
ByteMapSlot g_byte_maps[kSingleByteCharsets];

// Fills `map` by converting every byte alone. False when the converter
// does not behave like a stateless single-byte one: then the charset keeps
// going through the converter.
bool BuildByteMap(const char *name, ByteMap *map) {
  iconv_t conv = iconv_open("UTF-8", ConverterSource(name));
  if (conv == kBadIconv) return false;
  bool ok = true;
  for (unsigned b = 0x80; b < 0x100 && ok; ++b) {
    char in = static_cast<char>(b);
    char buf[8];
    char *ip = &in, *op = buf;
    size_t in_left = 1, out_left = sizeof buf;
    const size_t rc = iconv(conv, &ip, &in_left, &op, &out_left);
    if (rc == static_cast<size_t>(-1)) {
      ok = errno == EILSEQ && in_left == 1 && op == buf;
      map->code[b - 0x80] = 0;
      continue;
    }
    const size_t n = static_cast<size_t>(op - buf);
    // Nothing may be held back for a following byte.
    if (iconv(conv, nullptr, nullptr, &op, &out_left) == static_cast<size_t>(-1) ||
        static_cast<size_t>(op - buf) != n || in_left != 0 || n == 0 || n > kMaxMapped) {
      ok = false;
      continue;
    }
    uint32_t code = static_cast<uint32_t>(n) << 24;
    for (size_t i = 0; i < n; ++i) code |= static_cast<uint32_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
    map->code[b - 0x80] = code;
  }
  iconv_close(conv);
  for (unsigned b = 0; b < 0x100; ++b) {
    const uint32_t code = b < 0x80 ? 0 : map->code[b - 0x80];
    map->out[b] = code != 0 ? code : 1u << 24 | (b < 0x80 ? b : ' ');
  }
  return ok;
}

// The byte map of single-byte charset number `slot` (named `name`), or null
// while it is unknown, being built by another thread, or unusable.
const ByteMap *ByteMapOf(int slot, const char *name) {
  ByteMapSlot &s = g_byte_maps[slot];
  return MapReady(s.state, [&] { return BuildByteMap(name, &s.map); }) ? &s.map : nullptr;
}

// Windows-1255 (Hebrew): a single-byte charset whose converter holds each
// letter back until the next byte shows whether a combining point joins it
// to a precomposed character. The converter is slow per byte, so text
// between "neutral" bytes (ASCII and the other bytes that are given out at
// once and leave nothing held) is written from a table where nothing can
// join, and only the rest goes through the converter, cut so that it starts
// with the converter holding nothing. Both are taken from the converter
// once per process, and the result is the converter's, byte for byte, for
// any output room (JoinRun and the loop of qelsdk_iconv_decode).
enum : uint8_t {
  kJoinStop = 0,     // through the converter: lacking, a joining mark, or untested
  kJoinNeutral = 1,  // given out at once; leaves nothing held
  kJoinHeld = 2,     // held back; given out unchanged before any byte but a stop
};
struct JoinMap {
  uint32_t code[256];  // UTF-8 bytes (first lowest), their count in the top byte
  uint8_t kind[256];
};
struct JoinMapSlot {
  std::atomic<int> state;
  JoinMap map;
};
JoinMapSlot g_cp1255_map;

bool IsJoiningCharset(const char *name) { return std::strcmp(name, "CP1255") == 0; }

// The converter's output for in[0..n) from its initial state, without (out)
// and with the end-of-text flush (flushed); false when it refuses the bytes.
// The flush leaves the converter in its initial state again.
bool Probe(iconv_t conv, const char *in, size_t n, std::string_view *out,
           std::string_view *flushed, char (&buf)[32]) {
  char *ip = const_cast<char *>(in);
  char *op = buf;
  size_t in_left = n, out_left = sizeof buf;
  const size_t rc = iconv(conv, &ip, &in_left, &op, &out_left);
  char *const mid = op;
  if (iconv(conv, nullptr, nullptr, &op, &out_left) == static_cast<size_t>(-1)) return false;
  if (rc == static_cast<size_t>(-1) || in_left != 0) return false;
  *out = std::string_view(buf, static_cast<size_t>(mid - buf));
  *flushed = std::string_view(mid, static_cast<size_t>(op - mid));
  return true;
}

uint32_t PackCode(std::string_view utf8) {
  uint32_t code = static_cast<uint32_t>(utf8.size()) << 24;
  for (size_t i = 0; i < utf8.size(); ++i)
    code |= static_cast<uint32_t>(static_cast<unsigned char>(utf8[i])) << (8 * i);
  return code;
}

std::string_view CodeText(const uint32_t &code, char (&buf)[4]) {
  for (unsigned i = 0; i < 3; ++i) buf[i] = static_cast<char>(code >> (8 * i));
  return std::string_view(buf, code >> 24);
}

// Classifies every byte by converting it alone, then checks every pair of a
// held byte and a table byte: the pair must give the two answers one after
// the other, the second one held back exactly when it is held alone. A
// byte that fails a pair (it joins the letter before it) becomes a stop.
bool BuildJoinMap(const char *name, JoinMap *map) {
  iconv_t conv = iconv_open("UTF-8", ConverterSource(name));
  if (conv == kBadIconv) return false;
  char buf[32];
  for (unsigned b = 0; b < 256; ++b) {
    const char in = static_cast<char>(b);
    std::string_view out, flushed;
    map->kind[b] = kJoinStop;
    map->code[b] = 0;
    if (!Probe(conv, &in, 1, &out, &flushed, buf)) continue;
    const std::string_view text = out.empty() ? flushed : out;
    if (text.empty() || text.size() > kMaxMapped || (!out.empty() && !flushed.empty())) continue;
    map->code[b] = PackCode(text);
    map->kind[b] = out.empty() ? kJoinHeld : kJoinNeutral;
  }
  for (unsigned a = 0; a < 256; ++a) {
    if (map->kind[a] != kJoinHeld) continue;
    for (unsigned b = 0; b < 256; ++b) {
      if (map->kind[b] == kJoinStop) continue;
      const char in[2] = {static_cast<char>(a), static_cast<char>(b)};
      std::string_view out, flushed;
      char ta[4], tb[4];
      const std::string_view first = CodeText(map->code[a], ta);
      const std::string_view second = CodeText(map->code[b], tb);
      const bool held = map->kind[b] == kJoinHeld;
      const bool same = Probe(conv, in, 2, &out, &flushed, buf) &&
                        out.size() == first.size() + (held ? 0 : second.size()) &&
                        out.substr(0, first.size()) == first &&
                        (held ? flushed == second
                              : flushed.empty() && out.substr(first.size()) == second);
      // A byte that joins the letter before it goes through the converter.
      if (!same) map->kind[b] = kJoinStop;
    }
  }
  iconv_close(conv);
  return true;
}

const JoinMap *JoinMapOf(const char *name) {
  JoinMapSlot &s = g_cp1255_map;
  return MapReady(s.state, [&] { return BuildJoinMap(name, &s.map); }) ? &s.map : nullptr;
}

// Stateless multi-byte charsets of East Asian mail (GB2312, GBK, EUC-KR,
// CP949, Big5, Shift_JIS, EUC-JP): where a character starts, a byte below
// 0x80 is a character of its own (ASCII, but for Shift_JIS's yen sign and
// overline), and most other characters are a lead byte of 0x81..0xFE and a
// trail byte of 0x40..0xFE, or one byte (Shift_JIS's kana). The converter
// costs tens of instructions a byte, so ASCII runs are copied where they
// convert to themselves and the bytes and pairs that the converter gives
// out alone as one character of up to three bytes are written from a table
// of its answers, built once per charset and process; everything else
// (three-byte sequences, bytes the charset lacks) goes through the
// converter, cut where a character must start. With no state in the
// converter, the result is its own byte for byte.
constexpr unsigned kPairLead = 0x81, kPairLeads = 0xFE - 0x81 + 1;
constexpr unsigned kPairTrail = 0x40, kPairTrails = 0xFE - 0x40 + 1;
// A pair's entry is asked of the converter the first time the pair is met
// (most of the 24,000 pairs never are): 0 until then, kNoPair when the
// converter gives no table answer for it. Threads that meet a pair at once
// store the same value.
constexpr uint32_t kNoPair = 1;
struct PairMap {
  std::atomic<uint32_t> code[kPairLeads][kPairTrails];  // as ByteMap's
  uint32_t single[256];  // a byte that is a character alone (ASCII, kana), or 0
  bool ascii_same;       // every byte below 0x80 converts to itself
};
constexpr const char *kPairCharsets[] = {"GB2312", "GBK",       "EUC-KR", "CP949",
                                         "BIG5",   "SHIFT_JIS", "EUC-JP"};
constexpr int kPairCharsetCount = static_cast<int>(sizeof kPairCharsets / sizeof kPairCharsets[0]);
struct PairMapSlot {
  std::atomic<int> state;
  PairMap *map;
};
PairMapSlot g_pair_maps[kPairCharsetCount];

int PairCharset(const char *name) {
  for (int i = 0; i < kPairCharsetCount; ++i)
    if (std::strcmp(name, kPairCharsets[i]) == 0) return i;
  return -1;
}

// False when a byte below 0x80 is no character alone: then the charset
// keeps going through the converter.
bool BuildPairMap(const char *name, PairMap *map) {
  iconv_t conv = iconv_open("UTF-8", ConverterSource(name));
  if (conv == kBadIconv) return false;
  char buf[32];
  bool ok = true;
  map->ascii_same = true;
  for (unsigned b = 0; b < 256; ++b) {
    const char in = static_cast<char>(b);
    std::string_view out, flushed;
    const bool alone = Probe(conv, &in, 1, &out, &flushed, buf) && flushed.empty() &&
                       !out.empty() && out.size() <= kMaxMapped;
    map->single[b] = alone ? PackCode(out) : 0;
    if (b < 0x80 && !alone) ok = false;
    if (b < 0x80 && !(alone && out.size() == 1 && out[0] == in)) map->ascii_same = false;
  }
  iconv_close(conv);
  return ok;
}

// The entry of a pair, asked of `conv` (a converter of the charset, which
// holds no state) when the pair is new.
uint32_t PairEntry(PairMap &map, iconv_t conv, unsigned lead, unsigned trail) {
  std::atomic<uint32_t> &slot = map.code[lead][trail];
  uint32_t code = slot.load(std::memory_order_relaxed);
  if (code != 0) return code;
  const char in[2] = {static_cast<char>(kPairLead + lead), static_cast<char>(kPairTrail + trail)};
  char buf[32];
  std::string_view out, flushed;
  // Both bytes taken, nothing held, one to three bytes given out. (A lead
  // byte that is a character alone is taken from `single` first.)
  const bool taken = Probe(conv, in, 2, &out, &flushed, buf) && flushed.empty() && !out.empty() &&
                     out.size() <= kMaxMapped;
  code = taken ? PackCode(out) : kNoPair;
  slot.store(code, std::memory_order_relaxed);
  return code;
}

PairMap *PairMapOf(int slot, const char *name) {
  PairMapSlot &s = g_pair_maps[slot];
  const bool ready = MapReady(s.state, [&] {
    // Value-initialised: no pair asked yet.
    auto *map = new (std::nothrow) PairMap();
    if (map == nullptr || !BuildPairMap(name, map)) {
      delete map;
      return false;
    }
    s.map = map;
    return true;
  });
  return ready ? s.map : nullptr;
}

// The table's answer for the character at in[0..in_left) (one byte alone,
// or a pair), with the bytes it takes in *len; 0 for none.
uint32_t PairCode(PairMap &map, iconv_t conv, const char *in, size_t in_left, size_t *len) {
  *len = 1;
  if (const uint32_t code = map.single[static_cast<unsigned char>(in[0])]; code != 0) return code;
  *len = 2;
  if (in_left < 2) return 0;
  const unsigned lead = static_cast<unsigned char>(in[0]) - kPairLead;
  const unsigned trail = static_cast<unsigned char>(in[1]) - kPairTrail;
  if (lead >= kPairLeads || trail >= kPairTrails) return 0;
  const uint32_t code = PairEntry(map, conv, lead, trail);
  return code == kNoPair ? 0 : code;
}

// Whether the eight bytes at p are all below 0x80 (*w holds them).
inline bool AsciiWord(const char *p, uint64_t *w) {
  std::memcpy(w, p, 8);
  return (*w & 0x8080808080808080ull) == 0;
}

// Length of the run of bytes below 0x80 at the start of text[0..len),
// eight bytes at a time.
size_t AsciiPrefix(const char *text, size_t len) {
  size_t n = 0;
  uint64_t w;
  while (n + 8 <= len && AsciiWord(text + n, &w)) n += 8;
  while (n < len && static_cast<unsigned char>(text[n]) < 0x80) ++n;
  return n;
}

// The table's answers for the characters at the start of in[0..in_left)
// written to op, up to the first character the table does not answer,
// while the four-byte stores leave more than four bytes of the room
// out_left. With kWords, eight ASCII bytes in a row go out in one step
// (the caller has room for every byte at its longest). Returns the input
// bytes taken; *wrote the output bytes.
template <bool kWords>
inline size_t PairRun(PairMap &map, iconv_t conv, const char *in, size_t in_left, char *op,
                      size_t out_left, size_t *wrote) {
  size_t n = 0, o = 0, len = 0;
  while (n < in_left && o + 4 < out_left) {
    uint64_t w;
    if (kWords && in_left - n >= 8 && AsciiWord(in + n, &w)) {
      std::memcpy(op + o, &w, 8);
      n += 8;
      o += 8;
      continue;
    }
    const uint32_t code = PairCode(map, conv, in + n, in_left - n, &len);
    if (code == 0) break;
    std::memcpy(op + o, &code, 4);
    o += code >> 24;
    n += len;
  }
  *wrote = o;
  return n;
}

// A single-byte charset's text of n bytes converted whole through its byte
// map: ASCII eight bytes a step where eight come in a row, the other bytes
// from the map (a byte the charset lacks becomes one space), as the rounds
// of qelsdk_iconv_decode write them. REQUIRES: op has room for more than
// kMaxMapped bytes for each input byte, so that no store passes its end.
// Returns the output bytes written.
size_t MapAll(const ByteMap &map, const char *ip, size_t n, char *op) {
  size_t i = 0, o = 0;
  const auto put = [&](size_t at) {
    const uint32_t code = map.out[static_cast<unsigned char>(ip[at])];
    std::memcpy(op + o, &code, 4);
    o += code >> 24;
  };
  // Eight bytes a step: copied when all are ASCII, else each written from
  // the map without a test.
  for (; n - i >= 8; i += 8) {
    uint64_t w;
    if (AsciiWord(ip + i, &w)) {
      std::memcpy(op + o, &w, 8);
      o += 8;
      continue;
    }
    for (size_t k = 0; k < 8; ++k) put(i + k);
  }
  for (; i < n; ++i) put(i);
  return o;
}

// The length of the start of in[0..in_left) whose bytes all fit into
// out_left bytes at kMaxMapped bytes each with more than `slack` bytes to
// spare: all of it, or a shorter start that ends behind a byte below
// `stop` (a byte behind which a character starts). 0 when that is too
// short to be worth a loop of its own.
size_t RoomyPrefix(const char *in, size_t in_left, size_t out_left, size_t slack,
                   unsigned stop) {
  if (out_left <= slack) return 0;
  // The most bytes that fit (a quotient, so no product can overflow).
  const size_t fit = (out_left - slack - 1) / kMaxMapped;
  if (in_left <= fit) return in_left;
  size_t k = fit;
  while (k > 0 && static_cast<unsigned char>(in[k - 1]) >= stop) --k;
  return k >= 16 ? k : 0;
}

// The longest stretch at the start of in[0..in_left) that the join map
// converts as the converter would from its initial state: table bytes only,
// ending with a neutral byte (so nothing is held after it), written to op
// while the four-byte stores leave the last byte of the room free (so the
// converter, given the same text, would not have run out of room inside
// it). Returns the input bytes taken; *wrote the output bytes.
size_t JoinRun(const JoinMap &map, const char *in, size_t in_left, char *op, size_t out_left,
               size_t *wrote) {
  size_t i = 0, o = 0, taken = 0, kept = 0;
  while (i < in_left && o + 4 < out_left) {
    const unsigned char b = static_cast<unsigned char>(in[i]);
    const uint8_t kind = map.kind[b];
    if (kind == kJoinStop) break;
    const uint32_t code = map.code[b];
    std::memcpy(op + o, &code, 4);
    o += code >> 24;
    ++i;
    if (kind == kJoinNeutral) {
      taken = i;
      kept = o;
    }
  }
  *wrote = kept;
  return taken;
}

// Whether the converter, which holds no state, finds in[0..len) the start
// of a character cut by the end of the text.
bool EndsInsideCharacter(iconv_t conv, const char *in, size_t len) {
  char buf[32];
  char *ip = const_cast<char *>(in);
  char *op = buf;
  size_t in_left = len, out_left = sizeof buf;
  const bool cut = iconv(conv, &ip, &in_left, &op, &out_left) == static_cast<size_t>(-1) &&
                   errno == EINVAL && ip == in;
  iconv(conv, nullptr, nullptr, nullptr, nullptr);
  return cut;
}

// Charset policy of the handle: 0 to go on, else the refusal code.
int CheckPolicy(qel_sdk *h, mp_iconv_scan *rec) {
  if (h->charset_action != 0 && h->charset_action != 1) return 0;
  const int listed = qelsdk_check_charset(h, rec->charset);
  if (listed != QELSDK_PASS && listed != QELSDK_OK) return QELSDK_EDEC_INTERNAL;
  const bool allowed = h->charset_action == 0 ? listed == QELSDK_PASS : listed == QELSDK_OK;
  if (allowed) return 0;
  rec->charset[0] = '\0';
  return QELSDK_EDEC_INVCHARSET;
}

// Raises (delta > 0) or lowers the rank of a cache entry by one. Entries of
// charsets in frequent use climb, so a full cache evicts the rare ones.
// REQUIRES: iconv_hash_mutex held.
void Rerank(STAT_HASHTABLE *hash, PSTAT_HASHITEM item, int delta) {
  const rindex_t rank = shash_get_item_range(hash, item);
  if (delta > 0) {
    if (rank < hash->range.last_range) shash_update(hash, item, static_cast<rindex_t>(rank + 1));
  } else {
    shash_downgrade(hash, item, 1);
  }
}

// Takes an idle converter of `rec->charset` from the pool, creating the
// cache entry when needed. On return rec->h is the entry (null when it could
// not be made) and rec->current an idle node or null.
int TakeFromPool(qel_sdk *h, mp_iconv_scan *rec) {
  QelsdkMutexGuard lock(&h->iconv_hash_mutex);
  if (!lock.held()) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, 0, "Unable to qelsdk_mutex_lock()");
    rec->charset[0] = '\0';
    return QELSDK_EDEC_INTERNAL;
  }
  STAT_HASHTABLE *hash = &h->iconv_hash;
  const auto len = static_cast<uint16_t>(std::strlen(rec->charset));
  PSTAT_HASHITEM item = shash_search(hash, rec->charset, len);
  if (item != nullptr) {
    Rerank(hash, item, +1);
  } else {
    // The key is the entry's own name, so it lives exactly as long as the
    // item: insert under the caller's text, then point the key at the copy.
    item = shash_insert(hash, rec->charset, len, 1);
    if (item != nullptr) {
      mp_iconv *entry = Entry(item);
      std::memcpy(entry->charset, rec->charset, len + 1u);
      entry->head = nullptr;
      item->pKey = entry->charset;
    } else {
      rec->charset[0] = '\0';
    }
  }
  if (item != nullptr) {
    rec->h = item;
    mp_iconv *entry = Entry(item);
    if (entry->head != nullptr) {
      rec->current = entry->head;
      entry->head = entry->head->next;
      rec->current->next = nullptr;
    }
  }
  if (lock.Unlock() != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, 0, "Unable to qelsdk_mutex_unlock()");
  }
  return 0;
}

// Puts the converter of `rec` back into its entry's idle list, or closes it
// when the entry has been evicted (its name no longer matches) or the pool
// cannot be locked. Afterwards rec holds no converter.
void ReturnToPool(qel_sdk *h, mp_iconv_scan *rec) {
  mp_iconv_item *node = rec->current;
  PSTAT_HASHITEM item = rec->h;
  ForgetConverter(rec);
  bool pooled = false;
  QelsdkMutexGuard lock(&h->iconv_hash_mutex);
  if (!lock.held()) {
    // Touching the shared lists without the lock would race with other
    // scanners; closing this converter is always safe.
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, 0, "Unable to qelsdk_mutex_lock()");
  } else {
    mp_iconv *entry = Entry(item);
    if (std::strcmp(entry->charset, rec->charset) == 0) {
      node->next = entry->head;
      entry->head = node;
      Rerank(&h->iconv_hash, item, -1);
      pooled = true;
    }
    if (lock.Unlock() != QELSDK_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, errno, 0, "Unable to qelsdk_mutex_unlock()");
    }
  }
  if (!pooled) CloseNode(node);
}

}  // namespace

extern "C" QELSDK_API int qelsdk_iconv_lock_utf8(qel_sdk *qelsdk, const char *incharset,
                                                 mp_iconv_scan *cached_iconv,
                                                 mp_iconv_scan *ret_iconv) {
  if (qelsdk == nullptr || ret_iconv == nullptr) return QELSDK_EDEC_INVPARAM;
  // A converter the record still holds is given back first (into the cache
  // slot when there is one), so that filling the record never loses it.
  if (HoldsConverter(ret_iconv)) {
    qelsdk_iconv_unlock_utf8(qelsdk, ret_iconv, cached_iconv != ret_iconv ? cached_iconv : nullptr);
  }
  if (incharset == nullptr || incharset[0] == '\0') {
    std::memset(ret_iconv, 0, sizeof(*ret_iconv));
    return QELSDK_EDEC_NO_INPUT;
  }
  const size_t len = strnlen(incharset, kMaxName + 1);
  if (len > kMaxName) return QELSDK_EDEC_INVPARAM;

  std::memset(ret_iconv, 0, sizeof(*ret_iconv));
  for (size_t i = 0; i < len; ++i) {
    const char c = incharset[i];
    ret_iconv->charset[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
  }

  // UTF-8 text is passed through without a converter when the policy lets it.
  if (std::strcmp(ret_iconv->charset, "UTF-8") == 0) {
    if (qelsdk->charset_action == -1) return 0;
    const int listed = qelsdk_check_charset(qelsdk, ret_iconv->charset);
    if (qelsdk->charset_action == 0 && listed == QELSDK_PASS) return 0;
    if (qelsdk->charset_action == 1 && listed == QELSDK_OK) return 0;
  }

  ApplyAliases(ret_iconv);
  if (ret_iconv->charset[0] == '\0') return 0;

  if (const int refused = CheckPolicy(qelsdk, ret_iconv); refused != 0) return refused;

  if (cached_iconv != nullptr && HoldsConverter(cached_iconv) &&
      std::strcmp(cached_iconv->charset, ret_iconv->charset) == 0) {
    ret_iconv->h = cached_iconv->h;
    ret_iconv->current = cached_iconv->current;
    std::memset(cached_iconv, 0, sizeof(*cached_iconv));
    return 0;
  }

  if (const int rc = TakeFromPool(qelsdk, ret_iconv); rc != 0) return rc;
  if (ret_iconv->h == nullptr || ret_iconv->current != nullptr) return 0;

  // No idle converter: open one outside the mutex.
  auto *node = static_cast<mp_iconv_item *>(std::malloc(sizeof(mp_iconv_item)));
  if (node == nullptr) {
    ret_iconv->h = nullptr;
    return 0;
  }
  node->next = nullptr;
  node->converter = iconv_open("UTF-8", ConverterSource(ret_iconv->charset));
  if (node->converter == kBadIconv) {
    std::free(node);
    ret_iconv->h = nullptr;
    ret_iconv->charset[0] = '\0';
    return QELSDK_EDEC_INVCHARSET;
  }
  ret_iconv->current = node;
  return 0;
}

extern "C" QELSDK_API void qelsdk_iconv_unlock_utf8(qel_sdk *qelsdk, mp_iconv_scan *iscan,
                                                    mp_iconv_scan *cached_iconv) {
  if (qelsdk == nullptr || iscan == nullptr || !HoldsConverter(iscan)) return;

  // Return the converter to its initial shift state so the next user starts
  // clean.
  char scratch[64];
  char *out = scratch;
  size_t room = sizeof(scratch);
  if (iconv(iscan->current->converter, nullptr, nullptr, &out, &room) == static_cast<size_t>(-1)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_EDEC_EXTERNAL,
                 "Failed to reset iconv converter state.");
  }

  if (cached_iconv != nullptr && cached_iconv != iscan) {
    if (HoldsConverter(cached_iconv)) ReturnToPool(qelsdk, cached_iconv);
    std::memcpy(cached_iconv, iscan, sizeof(*iscan));
    ForgetConverter(iscan);
    return;
  }
  ReturnToPool(qelsdk, iscan);
}

extern "C" int qelsdk_iconv_converts_whole_lines(const mp_iconv_scan *cd) {
  if (cd == nullptr || cd->current == nullptr) return 0;
  // Asked at every hand-out of HTML text: names without a "7" (nearly all)
  // are answered without the letter-by-letter comparison.
  if (std::strchr(cd->charset, '7') == nullptr) return 0;
  char alnum[sizeof cd->charset];
  size_t n = 0;
  for (const char *c = cd->charset; *c != '\0' && n + 1 < sizeof alnum; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u >= 'a' && u <= 'z') alnum[n++] = static_cast<char>(u - 'a' + 'A');
    else if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) alnum[n++] = static_cast<char>(u);
  }
  alnum[n] = '\0';
  return std::strstr(alnum, "UTF7") != nullptr ? 1 : 0;
}

extern "C" QELSDK_API int qelsdk_iconv_decode(mp_iconv_scan *cd, const char *in, size_t inlen,
                                              char *out, size_t outlen, size_t *read,
                                              size_t *written) {
  size_t in_left = inlen;
  size_t out_left = outlen;
  int result = 0;
  if (inlen == 0) {
    result = QELSDK_EDEC_NO_INPUT;
  } else if (outlen == 0) {
    result = QELSDK_EDEC_NO_OUTPUT;
  } else if (in == nullptr || out == nullptr) {
    result = QELSDK_EDEC_INVPARAM;
  } else if (cd == nullptr || !HoldsConverter(cd)) {
    const size_t n = inlen < outlen ? inlen : outlen;
    std::memcpy(out, in, n);
    in_left -= n;
    out_left -= n;
    result = inlen < outlen ? 0 : QELSDK_EDEC_NO_OUTPUT;
  } else {
    iconv_t conv = cd->current->converter;
    char *ip = const_cast<char *>(in);  // iconv's interface is not const-correct
    char *op = out;
    const int single = SingleByteCharset(cd->charset);
    const bool ascii_direct = single >= 0;
    const ByteMap *map = ascii_direct ? ByteMapOf(single, cd->charset) : nullptr;
    const JoinMap *join =
        !ascii_direct && IsJoiningCharset(cd->charset) ? JoinMapOf(cd->charset) : nullptr;
    const int pair_slot = ascii_direct || join != nullptr ? -1 : PairCharset(cd->charset);
    PairMap *pairs = pair_slot >= 0 ? PairMapOf(pair_slot, cd->charset) : nullptr;
    // Whether the converter holds nothing back. Unknown at the start: the
    // text of an earlier call may have ended in a letter.
    bool clean = false;
    // Whether the last output is the space written for a byte the charset
    // lacks.
    bool space_last = false;
    // Moves past n input bytes taken and o output bytes written here.
    const auto advance = [&](size_t n, size_t o) {
      ip += n;
      in_left -= n;
      op += o;
      out_left -= o;
    };
    while (in_left > 0 && out_left > 0) {
      space_last = false;
      // The input the converter gets in this round: all of it, or for a
      // charset that keeps ASCII as it is, the next run of other bytes
      // after an ASCII run copied here; for a charset that joins letters
      // with marks, the text up to and including the next neutral byte
      // after a stretch the join map wrote.
      size_t span = in_left;
      if (join != nullptr) {
        if (clean) {
          size_t wrote = 0;
          const size_t n = JoinRun(*join, ip, in_left, op, out_left, &wrote);
          if (n > 0) {
            advance(n, wrote);
            continue;
          }
        }
        span = 1;
        while (span < in_left && join->kind[static_cast<unsigned char>(ip[span - 1])] != kJoinNeutral)
          ++span;
        // Where the output may fill up, the converter gets all the rest:
        // with no room left it still takes a letter it holds back, so
        // where it stops depends on the text after the neutral byte.
        if (out_left <= kMaxMapped * span) span = in_left;
        clean = false;
      }
      if (const size_t k = pairs != nullptr ? RoomyPrefix(ip, in_left, out_left, 8, 0x40) : 0; k > 0) {
        // Room for the longest answer of every byte of the first k, which
        // end where a character starts: no round would stop for room
        // there, so ASCII runs (eight bytes a step) and the table's
        // characters go out in one loop up to the first character the
        // table does not answer, as the rounds below write them.
        size_t o = 0;
        const size_t n = pairs->ascii_same ? PairRun<true>(*pairs, conv, ip, k, op, out_left, &o)
                                           : PairRun<false>(*pairs, conv, ip, k, op, out_left, &o);
        if (n > 0) {
          advance(n, o);
          continue;
        }
      }
      if (pairs != nullptr) {
        // Every round starts where a character starts: the converter keeps
        // nothing between calls, and each round ends behind a character.
        const size_t limit = in_left < out_left ? in_left : out_left;
        size_t n = pairs->ascii_same ? AsciiPrefix(ip, limit) : 0;
        if (n == 0) {
          size_t o = 0;
          n = PairRun<false>(*pairs, conv, ip, in_left, op, out_left, &o);
          if (n > 0) {
            advance(n, o);
            continue;
          }
        } else {
          std::memcpy(op, ip, n);
          advance(n, n);
          continue;
        }
        // The converter takes one character the table answers (the output
        // is nearly full) or, from anything else, the text up to and
        // including the next byte below 0x40, which no character continues
        // past.
        if (size_t len = 0; PairCode(*pairs, conv, ip, in_left, &len) != 0) {
          span = len;
        } else {
          span = 1;
          while (span < in_left && static_cast<unsigned char>(ip[span - 1]) >= 0x40) ++span;
        }
      }
      if (const size_t k = map != nullptr ? RoomyPrefix(ip, in_left, out_left, 0, 0x80) : 0; k > 0) {
        // The first k bytes fit at their longest and end behind an ASCII
        // byte or at the end of the text, so no run of other bytes is cut:
        // those in one loop.
        advance(k, MapAll(*map, ip, k, op));
        continue;
      }
      if (ascii_direct) {
        const size_t limit = in_left < out_left ? in_left : out_left;
        size_t n = AsciiPrefix(ip, limit);
        if (n > 0) {
          std::memcpy(op, ip, n);
          advance(n, n);
          continue;
        }
        span = 1;
        while (span < in_left && static_cast<unsigned char>(ip[span]) >= 0x80) ++span;
        // With room for the longest form of every byte of the run (and one
        // byte more for the four-byte stores), the byte map writes what the
        // converter would; tighter output goes through the converter, which
        // decides where it stops.
        if (map != nullptr && out_left > kMaxMapped * span) {
          size_t o = 0;
          for (size_t i = 0; i < span; ++i) {
            uint32_t code = map->code[static_cast<unsigned char>(ip[i]) - 0x80];
            if (code == 0) code = 1u << 24 | ' ';  // not in the charset: one space
            std::memcpy(op + o, &code, 4);
            o += code >> 24;
          }
          advance(span, o);
          continue;
        }
      }
      size_t span_left = span;
      const size_t rc = iconv(conv, &ip, &span_left, &op, &out_left);
      in_left -= span - span_left;
      if (rc != static_cast<size_t>(-1)) {
        // After a neutral byte the converter holds nothing.
        if (join != nullptr && span_left == 0)
          clean = join->kind[static_cast<unsigned char>(ip[-1])] == kJoinNeutral;
        if (span_left == 0 || span_left != span) continue;
        // Success without progress: a stuck converter. A short tail may be
        // the start of a sequence; a long one is skipped byte by byte.
        if (in_left <= 15) {
          result = QELSDK_EDEC_NO_INPUT;
          break;
        }
        *op++ = ' ';
        --out_left;
        ++ip;
        --in_left;
        space_last = true;
        continue;
      }
      const int err = errno;
      if (err == EILSEQ) {
        // A byte that does not belong to the charset becomes one space.
        if (out_left == 0) {
          result = QELSDK_EDEC_NO_OUTPUT;
          break;
        }
        *op++ = ' ';
        --out_left;
        ++ip;
        --in_left;
        space_last = true;
        continue;
      }
      result = err == EINVAL ? QELSDK_EDEC_NO_INPUT
               : err == E2BIG ? QELSDK_EDEC_NO_OUTPUT
                              : QELSDK_EDEC_EXTERNAL;
      break;
    }
    if (result == 0 && in_left > 0 && out_left == 0) {
      result = QELSDK_EDEC_NO_OUTPUT;
      // Where the table or the converter filled the output, the converter
      // given the rest in the same call would have gone on to say whether
      // it ends inside a character (the table's rounds end in front of a
      // character, so that can only be the whole rest).
      if (pairs != nullptr && !space_last && in_left < 4 && EndsInsideCharacter(conv, ip, in_left))
        result = QELSDK_EDEC_NO_INPUT;
    }
  }
  if (result == QELSDK_EDEC_INVPARAM || inlen == 0 || outlen == 0) {
    if (read) *read = 0;
    if (written) *written = 0;
    return result;
  }
  // Counts beyond their buffers would mean the converter overran them.
  if (in_left > inlen || out_left > outlen) {
    qelsdk_assert_log(kSrc, __func__, __LINE__, "inlen - fl <= inlen && outlen - tl <= outlen");
  }
  if (read) *read = inlen - in_left;
  if (written) *written = outlen - out_left;
  return result;
}
