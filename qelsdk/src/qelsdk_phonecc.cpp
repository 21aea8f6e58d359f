// Built-in list of telephone country calling codes. The list is written as
// readable rows; the searchable form (a blob of length-prefixed keys, a table
// of 16-bit offsets sorted by key bytes, and the ranges in the same order) is
// built from the rows at compile time.
#include "qelsdk_phonecc.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// Looks up a telephone country calling code and gives the length range of the national numbers
// that follow it. Build flattens the rows into three parallel tables, where index i means the same
// row in the offsets and the ranges, and compile-time checks reject rows the search could not
// handle. At run time both exported functions end in one binary search, which reads the key bytes
// through CompareKey and returns a pointer into the constant ranges. Nothing is initialised or
// changed at run time, so no call has to come first.
struct PhoneCode {
  std::string_view cc;
  int min;
  int max;
};

// Country code, then the shortest and longest national number in digits.
// Rows are in key order (byte-wise, a prefix before its extensions).
constexpr PhoneCode kRows[] = {
    {"1", 10, 10}, {"20", 8, 9}, {"212", 8, 8}, {"213", 4, 8}, {"216", 8, 8},
    {"218", 8, 9}, {"220", 7, 7}, {"221", 4, 8}, {"222", 4, 8}, {"223", 4, 8},
    {"224", 4, 8}, {"225", 8, 8}, {"226", 8, 8}, {"227", 4, 8}, {"228", 7, 7},
    {"229", 8, 8}, {"230", 7, 7}, {"231", 4, 8}, {"232", 8, 8}, {"233", 5, 9},
    {"234", 8, 10}, {"235", 7, 7}, {"236", 4, 8}, {"237", 4, 8}, {"238", 4, 8},
    {"239", 6, 6}, {"240", 6, 6}, {"241", 7, 7}, {"242", 7, 7}, {"243", 7, 7},
    {"244", 8, 9}, {"245", 4, 8}, {"246", 4, 8}, {"247", 4, 4}, {"248", 6, 6},
    {"249", 9, 9}, {"250", 4, 8}, {"251", 9, 9}, {"252", 7, 7}, {"253", 4, 8},
    {"254", 6, 9}, {"255", 9, 9}, {"256", 9, 9}, {"257", 4, 8}, {"258", 8, 8},
    {"260", 7, 7}, {"261", 4, 8}, {"262", 7, 9}, {"263", 5, 10}, {"264", 6, 11},
    {"265", 4, 8}, {"266", 4, 8}, {"267", 7, 7}, {"268", 7, 7}, {"269", 6, 6},
    {"27", 9, 9}, {"290", 4, 8}, {"291", 7, 7}, {"297", 4, 8}, {"298", 4, 8},
    {"299", 6, 6}, {"30", 10, 10}, {"31", 9, 9}, {"32", 8, 9}, {"33", 9, 9},
    {"34", 9, 9}, {"350", 5, 8}, {"351", 9, 9}, {"352", 4, 8}, {"353", 8, 9},
    {"354", 7, 7}, {"355", 7, 7}, {"356", 4, 8}, {"357", 8, 8}, {"358", 5, 12},
    {"359", 7, 8}, {"36", 8, 8}, {"370", 8, 8}, {"371", 7, 8}, {"372", 7, 7},
    {"373", 8, 8}, {"374", 8, 8}, {"375", 9, 9}, {"376", 6, 6}, {"377", 8, 8},
    {"378", 6, 6}, {"380", 9, 9}, {"381", 7, 9}, {"382", 7, 8}, {"385", 8, 8},
    {"386", 4, 8}, {"387", 8, 8}, {"388", 9, 12}, {"389", 8, 8}, {"39", 9, 10},
    {"40", 9, 9}, {"41", 9, 9}, {"420", 9, 10}, {"421", 9, 9}, {"423", 7, 7},
    {"43", 4, 13}, {"44", 10, 10}, {"45", 4, 8}, {"46", 7, 9}, {"47", 8, 8},
    {"48", 6, 9}, {"49", 6, 12}, {"500", 4, 8}, {"501", 7, 7}, {"503", 8, 8},
    {"504", 7, 7}, {"505", 7, 7}, {"506", 4, 8}, {"507", 7, 7}, {"508", 4, 8},
    {"509", 4, 8}, {"51", 8, 8}, {"52", 8, 10}, {"53", 5, 10}, {"54", 10, 10},
    {"55", 10, 10}, {"56", 8, 9}, {"57", 8, 8}, {"58", 10, 10}, {"590", 4, 8},
    {"591", 8, 8}, {"592", 7, 7}, {"593", 8, 8}, {"594", 9, 9}, {"595", 9, 9},
    {"596", 9, 9}, {"597", 6, 6}, {"598", 4, 11}, {"599", 7, 8}, {"60", 8, 9},
    {"61", 9, 10}, {"62", 7, 10}, {"63", 8, 11}, {"64", 8, 8}, {"65", 8, 8},
    {"66", 8, 8}, {"670", 7, 7}, {"672", 6, 6}, {"673", 7, 7}, {"674", 4, 8},
    {"675", 6, 6}, {"676", 5, 5}, {"677", 5, 5}, {"678", 4, 8}, {"679", 7, 7},
    {"680", 7, 7}, {"681", 6, 6}, {"682", 5, 5}, {"683", 4, 4}, {"685", 4, 8},
    {"686", 5, 5}, {"687", 6, 6}, {"688", 4, 8}, {"689", 4, 8}, {"690", 4, 4},
    {"691", 7, 7}, {"692", 4, 8}, {"699", 5, 5}, {"7", 10, 10}, {"81", 9, 10},
    {"82", 4, 10}, {"84", 8, 9}, {"850", 5, 11}, {"852", 7, 8}, {"853", 4, 8},
    {"855", 8, 8}, {"856", 8, 8}, {"86", 8, 13}, {"870", 9, 10}, {"871", 9, 10},
    {"872", 9, 10}, {"873", 9, 10}, {"874", 9, 10}, {"880", 8, 9}, {"881", 9, 12},
    {"882", 9, 12}, {"883", 9, 12}, {"886", 8, 9}, {"90", 10, 10}, {"91", 10, 10},
    {"92", 9, 9}, {"93", 9, 9}, {"94", 7, 9}, {"95", 7, 7}, {"960", 7, 7},
    {"961", 7, 7}, {"962", 8, 8}, {"963", 8, 9}, {"964", 8, 8}, {"965", 7, 7},
    {"966", 8, 8}, {"967", 7, 8}, {"968", 8, 8}, {"970", 8, 8}, {"971", 8, 8},
    {"972", 8, 8}, {"973", 4, 8}, {"974", 4, 8}, {"975", 7, 7}, {"976", 4, 8},
    {"977", 8, 8}, {"98", 10, 10}, {"992", 9, 9}, {"993", 8, 8}, {"994", 8, 9},
    {"995", 8, 8}, {"996", 9, 9}, {"998", 9, 9},
};

constexpr unsigned kCount = sizeof(kRows) / sizeof(kRows[0]);

// Each key takes its digits plus one length byte, so "1" needs 2 bytes and "212" needs 4.
constexpr unsigned KeysSize() {
  unsigned n = 0;
  for (const auto &r : kRows) n += 1 + static_cast<unsigned>(r.cc.size());
  return n + 1;  // one NUL after the last key
}
constexpr unsigned kKeysSize = KeysSize();

// The empty initialisers zero every array, which lets Build fill a local object during constant
// evaluation and leaves the final NUL of keys in place without writing it.
struct Tables {
  std::array<unsigned char, kKeysSize> keys{};
  std::array<uint16_t, kCount> table{};
  std::array<phone_range, kCount> vals{};
};

// Walks the rows once, with off as the next free byte of keys. The first three rows "1", "20" and
// "212" start at offsets 0, 2 and 5. Rows are not sorted here, so their written order becomes the
// search order.
constexpr Tables Build() {
  Tables t;
  unsigned off = 0;
  for (unsigned i = 0; i < kCount; ++i) {
    t.table[i] = static_cast<uint16_t>(off);
    t.keys[off++] = static_cast<unsigned char>(kRows[i].cc.size());
    for (char c : kRows[i].cc) t.keys[off++] = static_cast<unsigned char>(c);
    t.vals[i] = phone_range{kRows[i].min, kRows[i].max};
  }
  return t;
}

constexpr Tables kTables = Build();
constexpr const auto &qelsdk_phonecc_list_keys = kTables.keys;
constexpr const auto &qelsdk_phonecc_list_table = kTables.table;
constexpr const auto &qelsdk_phonecc_list_vals = kTables.vals;

// A change to the rows must update this count and the byte total below: one more three-digit code
// makes them 214 and 809.
static_assert(kCount == 213, "213 country codes");
static_assert(kKeysSize == 805, "805 key bytes");
static_assert(kKeysSize <= 0xFFFF, "offsets are 16-bit");

// Guards what the search relies on: a length that fits its one-byte prefix and keys in ascending
// order. The range must also be at least one digit and not inverted.
constexpr bool RowsValid() {
  for (unsigned i = 0; i < kCount; ++i) {
    const auto &r = kRows[i];
    if (r.cc.empty() || r.cc.size() > 255 || r.min < 1 || r.min > r.max) return false;
    for (char c : r.cc) {
      if (c < '0' || c > '9') return false;
    }
    // The strict comparison rejects duplicates as well as misplaced rows. It orders keys as
    // CompareKey does; with a different order the binary search would miss listed codes.
    if (i > 0 && !(kRows[i - 1].cc < r.cc)) return false;
  }
  return true;
}
static_assert(RowsValid(), "rows must be digit codes in strictly ascending order");

// Negative when the stored key sorts before the searched one, positive when after, 0 only for an
// exact match. When the shared bytes are equal the shorter key comes first: stored "49" against
// "4930" gives -1, stored "20" against "2" gives 1.
int CompareKey(unsigned index, const unsigned char *key, unsigned klen) {
  const unsigned off = qelsdk_phonecc_list_table[index];
  const unsigned len = qelsdk_phonecc_list_keys[off];
  const unsigned n = len < klen ? len : klen;
  const int c = n ? std::memcmp(&qelsdk_phonecc_list_keys[off + 1], key, n) : 0;
  if (c != 0) return c;
  return len < klen ? -1 : (len > klen ? 1 : 0);
}

}  // namespace

extern "C" QELSDK_API const phone_range *qelsdk_phonecc_list_nsearch(const char *key,
                                                                     unsigned klen) {
  // A stored length is a single byte, so no listed key can be longer than 255.
  if (key == nullptr || klen > 255) return nullptr;
  const auto *k = reinterpret_cast<const unsigned char *>(key);
  unsigned lo = 0;
  unsigned hi = kCount;
  // The match, if there is one, stays within lo up to but not including hi. With 213 rows the
  // first probe is index 106, "49", and at most 8 probes are needed. An empty key sorts before
  // every row, so hi falls to 0 and the result is null.
  while (lo < hi) {
    const unsigned mid = lo + (hi - lo) / 2;
    const int c = CompareKey(mid, k, klen);
    if (c == 0) return &qelsdk_phonecc_list_vals[mid];
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

extern "C" QELSDK_API const phone_range *qelsdk_phonecc_list_search(const char *key) {
  if (key == nullptr) return nullptr;
  // Reading stops after 256 bytes, enough to tell a 255-byte key from a longer one without
  // scanning the rest of the string.
  const size_t len = strnlen(key, 256);
  if (len > 255) return nullptr;
  return qelsdk_phonecc_list_nsearch(
      key, static_cast<unsigned>(len));
}
