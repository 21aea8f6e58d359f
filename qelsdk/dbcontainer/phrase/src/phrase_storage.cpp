// Phrase index files: header and node coding, opening with checks against
// the file size, and the storage queries.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lexdb_internal.h"
#include "phrase_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

constexpr const char kSrc[] = "phrase_storage.cpp";

// Number of pairs among max_level words: 5 gives 10, 2 gives 1. Lengths 0 and 1 give 0, which
// makes searches run without word and phrase-id arrays; testing 0 first also keeps the unsigned
// subtraction from wrapping.
uint32_t FrameOf(uint32_t max_level) {
  return max_level <= 1 ? 0 : max_level * (max_level - 1) / 2;
}

}  // namespace

extern "C" {

const unsigned char g_phi_sign[PHI_SIGN_LEN] = {0x69, 0x36, 0xF7, 0xAD, 0x22, 0xF2, 0x16, 0x71,
                                                0x51, 0xB9, 0x2A, 0x99, 0x34, 0x0F, 0xFA, 0x92};
const unsigned char g_qelsdk_version[4] = {3, 6, 1, 0};

// The first byte of the index version, itself at the same place in both layouts, picks byte order
// and fields. No length or signature is checked here, so the caller must know that enough bytes
// are readable.
const unsigned char *PHR_get_header(const unsigned char *s, phr_header_t *hdr) {
  if (s == nullptr || hdr == nullptr) return nullptr;
  memcpy(hdr->sign, s, PHI_SIGN_LEN);
  memcpy(hdr->qelsdk_version, s + 16, 4);
  memcpy(hdr->phi_version, s + 20, 4);
  if (hdr->phi_version[0] > 2) {
    hdr->endian = qelsdk_get_u32be(s + 24);
    hdr->time = qelsdk_get_u32be(s + 28);
    hdr->ntrees = qelsdk_get_u32be(s + 32);
    hdr->max_level = qelsdk_get_u32be(s + 36);
    hdr->data_offset = qelsdk_get_u32be(s + 40);
    return s + PHI_HEADER_V3;
  }
  // Version 2 stores no longest phrase: offset 36 already holds the data offset, which version 3
  // keeps at 40.
  hdr->endian = qelsdk_get_u32le(s + 24);
  hdr->time = qelsdk_get_u32le(s + 28);
  hdr->ntrees = qelsdk_get_u32le(s + 32);
  hdr->data_offset = qelsdk_get_u32le(s + 36);
  return s + 40;
}

// Writes the big-endian layout whatever hdr->phi_version says, so the structure should carry a
// version 3 number, as phr_fill_header_version sets it. The buffer needs room for 44 bytes.
unsigned char *PHR_put_header(unsigned char *d, const phr_header_t *hdr) {
  if (d == nullptr || hdr == nullptr) return nullptr;
  memcpy(d, hdr->sign, PHI_SIGN_LEN);
  memcpy(d + 16, hdr->qelsdk_version, 4);
  memcpy(d + 20, hdr->phi_version, 4);
  qelsdk_put_u32be(d + 24, hdr->endian);
  qelsdk_put_u32be(d + 28, hdr->time);
  qelsdk_put_u32be(d + 32, hdr->ntrees);
  qelsdk_put_u32be(d + 36, hdr->max_level);
  qelsdk_put_u32be(d + 40, hdr->data_offset);
  return d + PHI_HEADER_V3;
}

// Logs the mismatch itself, so callers need not report it again. A null header counts as a
// mismatch; version and endian marker are not looked at.
int phr_check_header(const phr_header_t *hdr) {
  if (hdr == nullptr || memcmp(hdr->sign, g_phi_sign, PHI_SIGN_LEN) != 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_FAIL, "PHI signature is invalid");
    return LEX_FAIL;
  }
  return LEX_OK;
}

// Leaves ntrees, max_level and data_offset alone; the caller has to set them before the header is
// encoded.
void phr_fill_header_version(phr_header_t *hdr) {
  if (hdr == nullptr) return;
  memcpy(hdr->sign, g_phi_sign, PHI_SIGN_LEN);
  memcpy(hdr->qelsdk_version, g_qelsdk_version, 4);
  const unsigned char v[4] = {3, 1, 0, 0};
  memcpy(hdr->phi_version, v, 4);
  hdr->endian = 1;
  hdr->time = static_cast<uint32_t>(time(nullptr));
}

// The fixed part is 4 + 1 + 2 = 7 bytes, and an end of phrase adds a 4-byte data offset, so the
// child table starts at byte 7 or 11. Test PHI_EOP rather than doffset to recognise an end of
// phrase: offset 0 is also the first record of the data area.
const unsigned char *PHR_get_node(const unsigned char *s, node_t *node) {
  if (s == nullptr || node == nullptr) return nullptr;
  node->word_id = qelsdk_get_u32be(s);
  node->flags = s[4];
  node->nchild = qelsdk_get_u16be(s + 5);
  if (node->flags & PHI_EOP) {
    node->doffset = qelsdk_get_u32be(s + 7);
    return s + 11;
  }
  node->doffset = 0;
  return s + 7;
}

const unsigned char *PHR_get_node_old(const unsigned char *s, node_t *node,
                                      const unsigned char *base) {
  if (s == nullptr || node == nullptr || base == nullptr) return nullptr;
  node->word_id = qelsdk_get_u32le(s);
  node->nchild = qelsdk_get_u16le(s + 4);
  // Byte 7 is the top byte of the little-endian count word, so its bit 0x80 is bit 31 of that
  // word.
  node->flags = s[7];
  if (node->flags & OPHI_EOP) {
    // The data sits inside the node, right after the two words: a node at offset 100 has its data
    // at 108 to 111 and its child table at 112.
    node->doffset = static_cast<uint32_t>(s - base) + 8;
    return s + 12;
  }
  node->doffset = 0;
  return s + 8;
}

uint32_t phr_storage_version(void) { return LEX_DB_VERSION; }

// Opens and maps the index and works with a clone of the caller's dictionary handle. owns_dic
// stays false, so phr_storage_close leaves the dictionary to the caller. Every failure after the
// allocation goes through phr_storage_close, which copes with a half-built context.
PHR_STORAGE phr_storage_init_clone(const char *fname_phi, const struct cdb *cdb_dic) {
  if (fname_phi == nullptr || access(fname_phi, R_OK) != 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_BADPAR,
                 "Database file %s are invalid or inaccessible", fname_phi ? fname_phi : "(null)");
    return nullptr;
  }
  auto *ctx = static_cast<phr_storage_t *>(calloc(1, sizeof(phr_storage_t)));
  if (ctx == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_NOMEM,
                 "Unable to allocate %d bytes memory for phrase storage context",
                 static_cast<int>(sizeof(phr_storage_t)));
    return nullptr;
  }
  // Zeroed memory would mean descriptor 0, which is a valid one; -1 keeps phr_storage_close from
  // closing it when opening fails.
  ctx->fd_phi = -1;
  cdb_clone(&ctx->cdb_dic, cdb_dic);
  ctx->owns_dic = false;

  // Logs before closing, and takes errno as an argument, so the cleanup calls cannot overwrite the
  // error being reported.
  auto fail = [ctx](int line, int err, int code, const char *msg) -> PHR_STORAGE {
    QELSDK_ERROR(kSrc, "phr_storage_init_clone", line, err, code, "%s", msg);
    phr_storage_close(ctx);
    return nullptr;
  };
  ctx->fd_phi = open(fname_phi, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (ctx->fd_phi < 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_FILE, "Unable open database file %s",
                 fname_phi);
    phr_storage_close(ctx);
    return nullptr;
  }
  struct stat st;
  if (fstat(ctx->fd_phi, &st) != 0)
    return fail(__LINE__, errno, LEX_FILE, "Unable to get stat for database file");
  // Offsets inside the file are 32-bit: a larger file cannot be valid.
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFu ||
      static_cast<uint64_t>(st.st_size) > SIZE_MAX)
    return fail(__LINE__, 0, LEX_FILE, "Database file has invalid size");
  ctx->map_size = static_cast<size_t>(st.st_size);
  void *m = mmap(nullptr, ctx->map_size, PROT_READ, MAP_SHARED, ctx->fd_phi, 0);
  // MAP_FAILED is not null. ctx->map is therefore assigned only after this test, or
  // phr_storage_close would try to unmap it.
  if (m == MAP_FAILED) {
    ctx->map_size = 0;
    return fail(__LINE__, errno, LEX_FAIL, "Unable to map database file into memory");
  }
  ctx->map = static_cast<const unsigned char *>(m);

  // The header must fit before it is decoded; its layout depends on the
  // first byte of the index version.
  if (ctx->map_size < 24)
    return fail(__LINE__, 0, LEX_FILE, "Database file has invalid size");
  const bool v3 = ctx->map[20] > 2;
  // The minimum depends on the layout: a 60-byte file is long enough for a version 3 header but is
  // refused as version 2.
  if (ctx->map_size < (v3 ? PHI_HEADER_V3 : PHI_HEADER_V2))
    return fail(__LINE__, 0, LEX_FILE, "Database file has invalid size");
  PHR_get_header(ctx->map, &ctx->header);
  if (phr_check_header(&ctx->header) != LEX_OK) {
    phr_storage_close(ctx);
    return nullptr;
  }
  ctx->version = qelsdk_get_u32be(ctx->header.phi_version);
  if (v3) {
    ctx->major = 3;
    // v3 only means "above 2", so a first byte of 4 or more is decoded with the version 3 layout
    // and then turned away here.
    if (ctx->header.phi_version[0] != 3)
      return fail(__LINE__, 0, LEX_BADPAR, "Unsupported phrase index version");
    // An offset equal to the file size is accepted and means an empty data area.
    if (ctx->header.data_offset < PHI_HEADER_V3 || ctx->header.data_offset > ctx->map_size)
      return fail(__LINE__, 0, LEX_FILE, "Database file has invalid size");
    // Each word of a phrase is one node of at least 7 bytes, and the
    // coherency lists grow with the square of the phrase length.
    if (ctx->header.max_level > PHR_MAX_FRAME)
      return fail(__LINE__, 0, LEX_BADPAR, "Phrase length in index header is invalid");
    ctx->node_limit = ctx->header.data_offset;
  } else {
    // First bytes 0 to 2 all land here and are reported as LEX_DB_VERSION_OLD. With max_level 0,
    // searches collect no coherency lists until phr_storage_set_coherency_frame sets a length.
    // Version 2 nodes carry their data inline, so the node area runs to the end of the file; the
    // size was checked to fit 32 bits.
    ctx->major = 2;
    ctx->version = LEX_DB_VERSION_OLD;
    ctx->header.max_level = 0;
    ctx->node_limit = static_cast<uint32_t>(ctx->map_size);
  }
  // Must follow both branches, since only there is max_level bounded or reset to 0.
  ctx->chr_frame = FrameOf(ctx->header.max_level);
  return ctx;
}

// Opens the dictionary first, builds the storage on a clone of it, then hands the original over.
// Until that handover this function releases the dictionary on failure.
PHR_STORAGE phr_storage_init(const char *fname_phi, const char *fname_dic) {
  if (fname_dic == nullptr) return nullptr;
  if (access(fname_dic, R_OK) != 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_BADPAR,
                 "Dictionary file %s is invalid or inaccessible", fname_dic);
    return nullptr;
  }
  const int fd = open(fname_dic, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_FILE, "Unable open dictionary CDB file %s",
                 fname_dic);
    return nullptr;
  }
  struct cdb dic;
  if (cdb_init(&dic, fd) != 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_CDB, "Unable initialize dictionary CDB file");
    close(fd);
    return nullptr;
  }
  PHR_STORAGE ctx = phr_storage_init_clone(fname_phi, &dic);
  // The failed call has already released its own context but not the dictionary, because owns_dic
  // was still false there.
  if (ctx == nullptr) {
    cdb_free(&dic);
    close(fd);
    return nullptr;
  }
  // Replaces the clone with the original handle. From here dic must not be freed locally, as
  // phr_storage_close will do it.
  ctx->cdb_dic = dic;  // now the storage owns the descriptor and mapping
  ctx->owns_dic = true;
  return ctx;
}

// Both paths are built from the same directory and name, so an index and its dictionary must be
// stored as a pair. Without a name, "phi" and "cdb" are passed without the dot.
PHR_STORAGE phr_storage_init_dir(const char *dir, const char *fname) {
  struct stat st;
  if (dir == nullptr || *dir == '\0' || access(dir, R_OK) != 0 || stat(dir, &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_BADPAR,
                 "DB directory is invalid or inaccessible");
    return nullptr;
  }
  char phi[LEX_PATH_MAX], dic[LEX_PATH_MAX];
  const bool named = fname != nullptr;
  if (make_path(phi, sizeof phi, dir, named ? fname : nullptr, named ? ".phi" : "phi") != 0 ||
      make_path(dic, sizeof dic, dir, named ? fname : nullptr, named ? ".cdb" : "cdb") != 0)
    return nullptr;
  return phr_storage_init(phi, dic);
}

// Search contexts keep a pointer to this storage, and phrase data they returned points into the
// mapping, so neither may be used after this call.
void phr_storage_close(PHR_STORAGE ctx) {
  if (ctx == nullptr) return;
  if (ctx->map != nullptr) munmap(const_cast<unsigned char *>(ctx->map), ctx->map_size);
  if (ctx->owns_dic) cdb_close(&ctx->cdb_dic);
  if (ctx->fd_phi >= 0) close(ctx->fd_phi);
  free(ctx);
}

uint32_t phr_storage_db_version(PHR_STORAGE ctx) { return ctx ? ctx->version : 0xFFFFFFFFu; }

int phr_storage_info(PHR_STORAGE ctx, phr_info_t *info) {
  if (ctx == nullptr) return LEX_API;
  if (info == nullptr) return LEX_BADPAR;
  info->time = ctx->header.time;
  info->ntrees = ctx->header.ntrees;
  info->max_phrase_len = ctx->header.max_level;
  return LEX_OK;
}

// Matters for version 2 only; version 3 takes the length from its header, and the call succeeds
// without effect. Search contexts copy the sizes when created, so set this before phr_search_init.
// A length of 4 allows 4 words and 6 phrase ids per condition; a longer match then fails the
// search, while 0 or 1 turns the lists off.
int phr_storage_set_coherency_frame(PHR_STORAGE ctx, uint32_t frame_length) {
  if (ctx == nullptr) return LEX_API;
  if (ctx->major > 2) return LEX_OK;
  if (frame_length > PHR_MAX_FRAME) return LEX_BADPAR;
  ctx->header.max_level = frame_length;
  ctx->chr_frame = FrameOf(frame_length);
  return LEX_OK;
}

int phr_storage_get_word(PHR_STORAGE ctx, uint32_t word_id, const char **word, uint32_t *len) {
  if (word) *word = nullptr;
  if (len) *len = 0;
  if (ctx == nullptr) return LEX_BADPAR;
  // A private clone keeps the shared handle's position untouched.
  struct cdb c;
  cdb_clone(&c, &ctx->cdb_dic);
  return lex_get_lexeme_common(&c, word_id, word, len, nullptr, nullptr, nullptr, ctx->major);
}

}  // extern "C"

bool phr_read_node(const phr_storage_t *ctx, uint32_t off, node_t *node,
                   const unsigned char **children) {
  const uint64_t limit = ctx->node_limit;
  // No node can start inside the header. This also leaves offset 0 free to mean "none" in the
  // search code.
  const uint64_t head = ctx->major > 2 ? PHI_HEADER_V3 : PHI_HEADER_V2;
  const uint64_t fixed = ctx->major > 2 ? 7 : 8;
  if (off < head || off + fixed > limit) return false;
  const unsigned char *s = ctx->map + off;
  const unsigned char *table =
      ctx->major > 2 ? PHR_get_node(s, node) : PHR_get_node_old(s, node, ctx->map);
  // The sum is done in 64 bits so that it cannot wrap. A version 3 end-of-phrase node at 44 with 3
  // children has its table at 55, which must end at 67 or before the limit.
  const uint64_t table_off = static_cast<uint64_t>(table - ctx->map);
  if (table_off + 4ull * node->nchild > limit) return false;
  if (children) *children = table;
  return true;
}

// The caller must have checked the end-of-phrase flag, because it is not tested here. A version 3
// record may be empty: the call then succeeds with size 0.
bool phr_node_data(const phr_storage_t *ctx, const node_t *node, const unsigned char **data,
                   uint32_t *dsize) {
  *data = nullptr;
  *dsize = 0;
  const uint64_t size = ctx->map_size;
  if (ctx->major > 2) {
    const uint64_t start = static_cast<uint64_t>(ctx->header.data_offset) + node->doffset;
    // Flags 0x50 give (5 & 3) + 1 = 2 length bytes; if these are 0x01 0x2C, the record holds 300
    // bytes starting right after them.
    const uint32_t n = ((node->flags >> 4) & 3u) + 1;
    if (start + n > size) return false;
    uint32_t len = 0;
    for (uint32_t i = 0; i < n; ++i) len = (len << 8) | ctx->map[start + i];
    if (start + n + len > size) return false;
    *data = ctx->map + start + n;
    *dsize = len;
    return true;
  }
  if (static_cast<uint64_t>(node->doffset) + 4 > size) return false;
  *data = ctx->map + node->doffset;
  *dsize = 4;
  return true;
}

// The phrase id is the file offset of the phrase's last node, as phr_search_result reports it, so
// no lookup table is needed.
int phr_get_data(const phr_storage_t *ctx, uint32_t phrase_id, const unsigned char **data,
                 uint32_t *dsize) {
  if (ctx == nullptr || data == nullptr || dsize == nullptr || ctx->major < 3) return LEX_FAIL;
  *data = nullptr;
  *dsize = 0;
  node_t node{};
  if (static_cast<uint64_t>(phrase_id) + 3 > ctx->header.data_offset ||
      !phr_read_node(ctx, phrase_id, &node, nullptr)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_FAIL, "Invalid phrase ID");
    return LEX_FAIL;
  }
  // Without this test a node inside a phrase, whose doffset is 0, would be given the first record
  // of the data area.
  if (!(node.flags & PHI_EOP)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_FAIL, "No data for this phrase ID");
    return LEX_FAIL;
  }
  if (!phr_node_data(ctx, &node, data, dsize)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_FAIL,
                 "Invalid internal data pointer for phrase ID");
    return LEX_FAIL;
  }
  return LEX_OK;
}
