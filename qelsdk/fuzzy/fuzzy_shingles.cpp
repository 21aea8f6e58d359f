// The body-shingles metric: a min-hash sketch of the body text. Every run of
// five consecutive body words (a shingle) is hashed; 30 permutations of the
// shingle hashes (a linear congruential step each) keep the shingles that
// gave their largest and smallest values, and the 60 shingles so selected
// are folded into a 60-byte digest (120 hexadecimal characters). All
// arithmetic is on unsigned 64-bit numbers, modulo 2^64.
#include <cstring>

#include "fuzzy_internal.h"
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif
#include "qelsdk_coding.h"

namespace fuzzy {

namespace {

constexpr uint64_t kMul = 0xc6a4a7935bd1e995ull;
constexpr int kShift = 47;
constexpr int kWindow = 5;
// The window hash weighs the last five word hashes 81, 27, 9, 3 and 1.
constexpr uint64_t kOldestWeight = 81;
constexpr uint64_t kLcgMul = 1103515245ull;
constexpr uint64_t kLcgAdd = 12345ull;
constexpr size_t kGroupBytes = 8 * SHINGLE_HASHES_PER_GROUP;  // 48
constexpr size_t kBytesPerGroup = 6;                          // of each group's hash

// Permutation i maps a shingle hash x to the (i + 1)-th step of the linear
// congruential sequence from x: x * kLcgMul^(i+1) + kLcgAdd * (kLcgMul^i +
// ... + 1). Written out with these tables the 30 values are independent of
// each other, so they are computed without a chain of dependent multiplies.
struct PermutationTables {
  uint64_t mul[kShingleLanes];
  uint64_t mul_high[kShingleLanes];  // mul >> 32, for the vector kernel
  uint64_t add[kShingleLanes];
  uint64_t add_flipped[kShingleLanes];  // add + 2^63, for the vector kernel
  uint64_t inverse[kShingleLanes];   // mul * inverse == 1 modulo 2^64
};
constexpr PermutationTables MakePermutations() {
  PermutationTables t{};
  uint64_t m = 1;
  uint64_t a = 0;
  for (int i = 0; i < SHINGLE_HASHES_HALF; ++i) {
    a = a * kLcgMul + kLcgAdd;
    m *= kLcgMul;
    t.mul[i] = m;
    t.mul_high[i] = m >> 32;
    t.add[i] = a;
    t.add_flipped[i] = a + 0x8000000000000000ull;
    // Newton's iteration doubles the correct low bits of an inverse of an
    // odd number; m is its own inverse to 3 bits, so 5 steps give 64+.
    uint64_t inv = m;
    for (int k = 0; k < 5; ++k) inv *= 2 - m * inv;
    t.inverse[i] = inv;
  }
  return t;
}
constexpr PermutationTables kPermutations = MakePermutations();
static_assert(kPermutations.mul[29] * kPermutations.inverse[29] == 1);

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define FUZZY_HAVE_AVX2_KERNEL 1

// Four permutations to a register; AVX2 has no 64-bit multiply, so x * m is
// built from 32-bit halves: lo(x)lo(m) + ((hi(x)lo(m) + lo(x)hi(m)) << 32)
// modulo 2^64. AVX2 compares signed numbers only: values are kept with the
// top bit flipped (adding 2^63 modulo 2^64 is that flip), where signed order
// is the unsigned order of the values. The 30 permutations take eight
// registers (the last two slots of the eighth are idle, on padded tables),
// four of them (two on i386) over the whole batch at a time: their
// extremes stay in registers, each shingle is broadcast and split once per
// pass, and the constants are read from the tables by the arithmetic
// itself, so four permutations cost their eleven vector operations and no
// more.
constexpr int kVectorGroups = (kShingleLanes + 3) / 4;
// x86-64 has 16 vector registers, i386 8: two registers a pass there.
#if defined(__x86_64__)
constexpr int kGroupsPerPass = 4;
#else
constexpr int kGroupsPerPass = 2;
#endif
constexpr int kPaddedLanes = 4 * kVectorGroups;
static_assert(kVectorGroups % kGroupsPerPass == 0);

struct Avx2Tables {
  uint64_t mul[kPaddedLanes];
  uint64_t mul_high[kPaddedLanes];
  uint64_t add_flipped[kPaddedLanes];
};

constexpr Avx2Tables MakeAvx2Tables() {
  Avx2Tables t{};
  for (int i = 0; i < kShingleLanes; ++i) {
    t.mul[i] = kPermutations.mul[i];
    t.mul_high[i] = kPermutations.mul_high[i];
    t.add_flipped[i] = kPermutations.add_flipped[i];
  }
  return t;
}

alignas(32) constexpr Avx2Tables kAvx2Tables = MakeAvx2Tables();

// One register of permuted values: the permutations 4g..4g+3 of x (x_hi its
// high halves), top bits flipped.
__attribute__((target("avx2"))) inline __m256i permute4(const Avx2Tables& t, int g, __m256i x,
                                                       __m256i x_hi) {
  const __m256i* mul = reinterpret_cast<const __m256i*>(t.mul) + g;
  const __m256i* mul_high = reinterpret_cast<const __m256i*>(t.mul_high) + g;
  const __m256i* add = reinterpret_cast<const __m256i*>(t.add_flipped) + g;
  const __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(x_hi, *mul), _mm256_mul_epu32(x, *mul_high));
  return _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(x, *mul), _mm256_slli_epi64(cross, 32)),
                          *add);
}

// The slots of register g that hold permutations, as a load and store mask.
__attribute__((target("avx2"))) inline __m256i live_slots(int g) {
  const int live = kShingleLanes - 4 * g;
  return _mm256_set_epi64x(live > 3 ? -1 : 0, live > 2 ? -1 : 0, live > 1 ? -1 : 0, -1);
}

__attribute__((target("avx2"))) inline __m256i load_extremes(const uint64_t* p, int g) {
  const auto* at = reinterpret_cast<const long long*>(p + 4 * g);
  if (4 * g + 4 <= kShingleLanes) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_maskload_epi64(at, live_slots(g));
}

__attribute__((target("avx2"))) inline void store_extremes(uint64_t* p, int g, __m256i v) {
  auto* at = reinterpret_cast<long long*>(p + 4 * g);
  if (4 * g + 4 <= kShingleLanes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
  } else {
    _mm256_maskstore_epi64(at, live_slots(g), v);
  }
}

__attribute__((target("avx2"))) void shingle_update_avx2(ShingleExtremes& e,
                                                         const uint64_t* shingles, size_t n) {
  const __m256i flip = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
  for (int g = 0; g < kVectorGroups; g += kGroupsPerPass) {
    __m256i mx[kGroupsPerPass], mn[kGroupsPerPass];
    for (int k = 0; k < kGroupsPerPass; ++k) {
      mx[k] = _mm256_xor_si256(load_extremes(e.pos_max, g + k), flip);
      mn[k] = _mm256_xor_si256(load_extremes(e.pos_min, g + k), flip);
    }
    for (size_t j = 0; j < n; ++j) {
      // The tables are read where they are used, not held in registers
      // (which the extremes fill) or copied to the stack.
      const Avx2Tables* t = &kAvx2Tables;
      asm("" : "+r"(t));
      const __m256i x = _mm256_set1_epi64x(static_cast<long long>(shingles[j]));
      const __m256i x_hi = _mm256_srli_epi64(x, 32);
      for (int k = 0; k < kGroupsPerPass; ++k) {
        const __m256i v_f = permute4(*t, g + k, x, x_hi);
        mx[k] = _mm256_blendv_epi8(mx[k], v_f, _mm256_cmpgt_epi64(v_f, mx[k]));
        mn[k] = _mm256_blendv_epi8(mn[k], v_f, _mm256_cmpgt_epi64(mn[k], v_f));
      }
    }
    for (int k = 0; k < kGroupsPerPass; ++k) {
      store_extremes(e.pos_max, g + k, _mm256_xor_si256(mx[k], flip));
      store_extremes(e.pos_min, g + k, _mm256_xor_si256(mn[k], flip));
    }
  }
}

// Eight permutations per 512-bit register, four registers for the 30 (the
// last two slots of the fourth are idle): AVX-512 has the 64-bit multiply
// and the unsigned 64-bit maximum and minimum, so a value costs one
// instruction each. Taking the larger value where x > max would replace
// it is the same as the strict comparison: an equal value changes nothing.
// The slots of permutations i.. that exist, of eight.
constexpr __mmask8 LiveSlots(int i) {
  return static_cast<__mmask8>(kShingleLanes - i >= 8 ? 0xFF : (1u << (kShingleLanes - i)) - 1);
}

__attribute__((target("avx512f,avx512dq"))) void shingle_update_avx512(ShingleExtremes& e,
                                                                      const uint64_t* shingles,
                                                                      size_t n) {
  constexpr int kRegs = (kShingleLanes + 7) / 8;
  static_assert(kRegs == 4);
  __m512i m[kRegs], add[kRegs], max[kRegs], min[kRegs];
  for (int r = 0; r < kRegs; ++r) {
    const int i = 8 * r;
    const __mmask8 live = LiveSlots(i);
    m[r] = _mm512_maskz_loadu_epi64(live, kPermutations.mul + i);
    add[r] = _mm512_maskz_loadu_epi64(live, kPermutations.add + i);
    max[r] = _mm512_maskz_loadu_epi64(live, e.pos_max + i);
    min[r] = _mm512_maskz_loadu_epi64(live, e.pos_min + i);
  }
  for (size_t j = 0; j < n; ++j) {
    const __m512i x = _mm512_set1_epi64(static_cast<long long>(shingles[j]));
    for (int r = 0; r < kRegs; ++r) {
      const __m512i v = _mm512_add_epi64(_mm512_mullo_epi64(x, m[r]), add[r]);
      // The merge forms with every slot set are the plain instructions;
      // the plain intrinsics trip a false uninitialised-use warning of
      // some compilers.
      max[r] = _mm512_mask_max_epu64(max[r], 0xFF, max[r], v);
      min[r] = _mm512_mask_min_epu64(min[r], 0xFF, min[r], v);
    }
  }
  for (int r = 0; r < kRegs; ++r) {
    const int i = 8 * r;
    const __mmask8 live = LiveSlots(i);
    _mm512_mask_storeu_epi64(e.pos_max + i, live, max[r]);
    _mm512_mask_storeu_epi64(e.pos_min + i, live, min[r]);
  }
}
#endif

// The last 1..7 bytes of a text as a little-endian number (byte t at bits
// 8t..8t+7). Loads overlap instead of looping byte by byte: the bytes two
// loads share land on the same bits, so ORing them is harmless, and no
// byte outside the text is read.
inline uint64_t tail_le(const unsigned char* p, size_t rest) {
  if (rest >= 4) {
    const uint64_t head = qelsdk_get_u32le(p);
    const uint64_t tail = qelsdk_get_u32le(p + rest - 4);
    return head | tail << (8 * (rest - 4));
  }
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[rest / 2]) << (8 * (rest / 2)) |
         static_cast<uint64_t>(p[rest - 1]) << (8 * (rest - 1));
}

// The word hash: 64-bit multiply-shift mixing of 8-byte blocks read
// big-endian, seeded with the plain length.
uint64_t word_hash(const unsigned char* p, size_t n) {
  uint64_t h = n;
  const size_t whole = n / 8;
  for (size_t b = 0; b < whole; ++b, p += 8) {
    uint64_t k = qelsdk_get_u64be(p);
    k *= kMul;
    k ^= k >> kShift;
    k *= kMul;
    h = (h * kMul) ^ k;
  }
  const size_t rest = n & 7;
  if (rest != 0) {
    h ^= tail_le(p, rest);
    h *= kMul;
  }
  h ^= h >> kShift;
  h *= kMul;
  h ^= h >> kShift;
  return h;
}

struct BodyShinglesMetric final : Metric {
  BodyShinglesMetric() : Metric(FMetric_BodyShingles) {
    std::memset(digest_text, '0', sizeof(digest_text));
    std::memset(digest_bytes, 0, sizeof(digest_bytes));
    const ShingleUpdateFn vec = shingle_update_vector();
    update = vec != nullptr ? vec : shingle_update_portable;
  }

  void reset() override {
    for (int i = 0; i < kShingleLanes; ++i) {
      ext.pos_max[i] = 0;
      ext.pos_min[i] = ~0ull;
    }
    extra.shingle_hashes = nullptr;
    extra.phrases = nullptr;
    token_number = 0;
    pending = 0;
    last_hash_pos = 4;
    shingle_hash = 0;
    for (uint64_t& t : token_hashes) t = 0;
    std::memset(&stats, 0, sizeof(stats));
  }

  void process(const FQelsdkTokenS& t, FStatTokenT cls) override {
    if (t.msg_part != FMsgPart_Body || t.fl_token_type != FLIB_QELSDK_TOKEN ||
        cls != FSToken_dictWord) {
      return;
    }
    const size_t len = t.len > 0 ? static_cast<size_t>(t.len) : 0;
    const uint64_t w = word_hash(reinterpret_cast<const unsigned char*>(t.val), len);
    last_hash_pos = last_hash_pos == kWindow - 1 ? 0 : last_hash_pos + 1;
    const uint64_t old = token_hashes[last_hash_pos];
    token_hashes[last_hash_pos] = w;
    ++token_number;
    count_in_stat(stats, FMsgPart_Body, cls, t.q_weight);
    if (token_number <= kWindow - 1) {
      shingle_hash = shingle_hash * 3 + w;
      return;
    }
    shingle_hash = (shingle_hash - old * kOldestWeight) * 3 + w;
    batch[pending++] = shingle_hash;
    if (pending == kBatch) {
      update(ext, batch, pending);
      pending = 0;
    }
  }

  void finish() override {
    if (pending != 0) update(ext, batch, pending);
    pending = 0;
    if (token_number <= kWindow - 1) return;
    unsigned char all[8 * SHINGLE_HASHES_TOTAL];
    shingle_hashes(ext, selected, selected + SHINGLE_HASHES_HALF);
    for (int i = 0; i < SHINGLE_HASHES_TOTAL; ++i) qelsdk_put_u64le(all + 8 * i, selected[i]);
    for (int g = 0; g < SHINGLE_GROUPS; ++g) {
      const uint64_t z = word_hash(all + kGroupBytes * g, kGroupBytes);
      for (size_t b = 0; b < kBytesPerGroup; ++b) {
        digest_bytes[kBytesPerGroup * g + b] = static_cast<unsigned char>(z >> (56 - 8 * b));
      }
    }
    to_hex(digest_bytes, sizeof(digest_bytes), digest_text);
    extra.shingle_hashes = selected;
  }

  FLIB_ERROR result(FMResultS* out) override {
    const FLIB_ERROR rc = ensure_result_buffers(out, sizeof(digest_text), sizeof(digest_bytes));
    if (rc != FLIB_OK) return rc;
    if (token_number < kWindow) std::memset(&stats, 0, sizeof(stats));
    std::memcpy(out->digest, digest_text, sizeof(digest_text));
    std::memcpy(out->digest_byte, digest_bytes, sizeof(digest_bytes));
    const bool empty = fl_is_stat_empty(&stats) != 0;
    out->digest_len = empty ? 0 : sizeof(digest_text);
    out->digest_byte_len = empty ? 0 : sizeof(digest_bytes);
    out->mType = type;
    out->extra_data = &extra;
    out->stats = stats;
    out->quality = fl_get_stat_quality(&out->stats);
    return FLIB_OK;
  }

  char digest_text[2 * 6 * SHINGLE_GROUPS];
  unsigned char digest_bytes[6 * SHINGLE_GROUPS];
  uint64_t token_hashes[kWindow] = {};
  ShingleExtremes ext{};
  // The selected values in digest order, which extra_data exposes.
  uint64_t selected[SHINGLE_HASHES_TOTAL] = {};
  uint64_t shingle_hash = 0;
  // Shingle hashes not yet folded into `ext`.
  static constexpr size_t kBatch = 32;
  uint64_t batch[kBatch];
  size_t pending = 0;
  int token_number = 0;
  int last_hash_pos = 4;
  ShingleUpdateFn update = shingle_update_portable;
  ShinglesExtraDataStr extra{nullptr, nullptr};
};

}  // namespace

void shingle_update_portable(ShingleExtremes& e, const uint64_t* shingles, size_t n) {
  for (int i = 0; i < SHINGLE_HASHES_HALF; ++i) {
    const uint64_t mul = kPermutations.mul[i];
    const uint64_t add = kPermutations.add[i];
    uint64_t max = e.pos_max[i];
    uint64_t min = e.pos_min[i];
    for (size_t j = 0; j < n; ++j) {
      const uint64_t x = shingles[j] * mul + add;
      // Written as selects so that the compiler need not branch on them.
      max = x > max ? x : max;
      min = x < min ? x : min;
    }
    e.pos_max[i] = max;
    e.pos_min[i] = min;
  }
}

void shingle_hashes(const ShingleExtremes& e, uint64_t* of_max, uint64_t* of_min) {
  for (int i = 0; i < SHINGLE_HASHES_HALF; ++i) {
    const uint64_t inv = kPermutations.inverse[i];
    const uint64_t add = kPermutations.add[i];
    of_max[i] = e.pos_max[i] == 0 ? 0 : (e.pos_max[i] - add) * inv;
    of_min[i] = e.pos_min[i] == ~0ull ? 0 : (e.pos_min[i] - add) * inv;
  }
}

ShingleUpdateFn shingle_kernel(ShingleKernel k) {
  switch (k) {
    case ShingleKernel::kPortable:
      return shingle_update_portable;
    case ShingleKernel::kAvx2:
    case ShingleKernel::kAvx512:
#ifdef FUZZY_HAVE_AVX2_KERNEL
    {
      // The processor model is read explicitly, so that a handle made while
      // static objects are constructed sees it too. The checks include the
      // operating system's support for the wide register state.
      static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
      }();
      static const bool avx512 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0;
      }();
      if (k == ShingleKernel::kAvx2) return avx2 ? shingle_update_avx2 : nullptr;
      return avx512 ? shingle_update_avx512 : nullptr;
    }
#else
      return nullptr;
#endif
  }
  return nullptr;
}

ShingleUpdateFn shingle_update_vector() {
  if (const ShingleUpdateFn f = shingle_kernel(ShingleKernel::kAvx512)) return f;
  return shingle_kernel(ShingleKernel::kAvx2);
}

void body_shingles_use_kernel(Metric& m, ShingleUpdateFn update) {
  static_cast<BodyShinglesMetric&>(m).update = update;
}

void process_token_metrics(const std::unique_ptr<Metric> (&metrics)[FMetric_NumEls], uint32_t mask,
                           const FQelsdkTokenS& token, FStatTokenT cls) {
  const auto on = [mask](int m) { return (mask & (1u << m)) != 0; };
  // The engine's usual mask leaves NSC, BodyMd5DwCentral and FullExtended
  // off: one test then stands for their three, and FullMd5's step is
  // inline here as the shingles step is.
  if ((mask & kRarelyOnMetrics) == 0) {
    if (on(FMetric_FullMd5)) full_md5_process(*metrics[FMetric_FullMd5], token, cls);
  } else {
    process_md5_token_metrics(metrics, mask, token, cls);
  }
  if (on(FMetric_BodyShingles)) {
    static_cast<BodyShinglesMetric&>(*metrics[FMetric_BodyShingles]).process(token, cls);
  }
}

std::unique_ptr<Metric> make_body_shingles_metric() {
  return std::unique_ptr<Metric>(new BodyShinglesMetric());
}

}  // namespace fuzzy
