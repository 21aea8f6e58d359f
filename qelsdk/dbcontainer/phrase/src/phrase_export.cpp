// Phrase export: every phrase of an open index, with its data, as a text
// line in the import's form or through a record callback.
//
// The walk follows each start word's tree depth first, children in table
// order. The writers lay trees out in exactly that order (pre-order, children
// ascending), so in a sound file every node visited lies after the one
// visited before it; the walk insists on that, which bounds it by the size of
// the file whatever the child offsets of a damaged file say.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lexdb_internal.h"
#include "phrase_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

constexpr const char kSrc[] = "phrase_export.cpp";
constexpr uint32_t kLineMax = 4096;  // the words of one phrase
constexpr uint32_t kWordMax = 1024;  // one word
constexpr uint32_t kTextMax = 2048;  // converted data of one phrase
constexpr uint32_t kSwapKey = 4;     // version-2 phrase number as stored

#define PHX_ERR(err, code, ...) QELSDK_ERROR(kSrc, __func__, __LINE__, (err), (code), __VA_ARGS__)

// Where each phrase goes: a stream with a text converter, or a record
// callback.
struct Sink {
  FILE *out = nullptr;
  LEX_DATA_EXPORT text = nullptr;
  LEX_DATA_EXPORT_EXT record = nullptr;
  void *ucontext = nullptr;
};

// One open node of the walk: its child table and the line length its
// children continue from.
struct Frame {
  const unsigned char *children;
  uint32_t nchild;
  uint32_t next;  // index of the next child to visit
  uint32_t pos;   // line length after this node's word and a space
};

// Hands one finished phrase to the sink. A conversion or callback failure
// skips the phrase with a warning; only a failed write ends the export.
int Emit(const Sink &sink, const char *line, uint32_t len, const unsigned char *data,
         uint32_t dsize) {
  if (sink.record != nullptr) {
    const int r = sink.record(sink.ucontext, line, len, data, dsize);
    if (r != 0)
      QELSDK_WARN(kSrc, "phr_storage_export_ext", __LINE__,
                  "Data exporting error, skipping phrase \"%.*s\"", static_cast<int>(len), line);
    return LEX_OK;
  }
  char text[kTextMax];
  uint32_t written = 0;
  const int r = sink.text(data, dsize, text, kTextMax, &written, sink.ucontext);
  if (r != 0 || written > kTextMax) {
    QELSDK_WARN(kSrc, "phr_storage_export", __LINE__,
                "Data exporting error, skipping phrase \"%.*s\"", static_cast<int>(len), line);
    return LEX_OK;
  }
  if (fwrite(line, 1, len, sink.out) != len || fputc(',', sink.out) == EOF ||
      fwrite(text, 1, written, sink.out) != written || fputc('\n', sink.out) == EOF) {
    PHX_ERR(errno, LEX_FILE, "Unable to write line to the output");
    return LEX_FILE;
  }
  return LEX_OK;
}

// The text of a node's word. Version 3: the dictionary record the node
// names. Version 2: the swap dictionary entry under the node's phrase number.
class WordSource {
 public:
  virtual ~WordSource() = default;
  // LEX_OK with the word, or a negative code (logged).
  virtual int Word(uint32_t node_off, const node_t &node, const char **word, uint32_t *len) = 0;
};

class DictionaryWords : public WordSource {
 public:
  explicit DictionaryWords(const phr_storage_t *ctx) : ctx_(ctx) {
    cdb_clone(&dic_, &ctx->cdb_dic);
  }
  int Word(uint32_t, const node_t &node, const char **word, uint32_t *len) override {
    const int r = lex_get_lexeme_common(&dic_, node.word_id, word, len, nullptr, nullptr, nullptr,
                                        ctx_->major);
    if (r != LEX_OK) {
      PHX_ERR(0, r, "Word %u of the phrase index is not in the dictionary", node.word_id);
      return r;
    }
    return LEX_OK;
  }

 private:
  const phr_storage_t *ctx_;
  struct cdb dic_;
};

class SwapWords : public WordSource {
 public:
  SwapWords(const phr_storage_t *ctx, struct cdb *swap) : ctx_(ctx), swap_(swap) {}
  int Word(uint32_t node_off, const node_t &node, const char **word, uint32_t *len) override {
    if (node.word_id == 0) {
      PHX_ERR(0, LEX_FAIL, "Word id 0 in the phrase index");
      return LEX_FAIL;
    }
    // The key is the phrase number's bytes as the node stores them.
    const int r = cdb_find(swap_, ctx_->map + node_off, kSwapKey);
    if (r < 0) {
      PHX_ERR(errno, LEX_FAIL, "CDB search error");
      return LEX_FAIL;
    }
    const uint32_t n = r > 0 ? cdb_datalen(swap_) : 0;
    const void *w = n != 0 ? cdb_get(swap_, n, cdb_datapos(swap_)) : nullptr;
    if (w == nullptr) {
      PHX_ERR(0, LEX_FAIL, "Word for passed id not found in dictionary");
      return LEX_FAIL;
    }
    *word = static_cast<const char *>(w);
    *len = n;
    return LEX_OK;
  }

 private:
  const phr_storage_t *ctx_;
  struct cdb *swap_;
};

// Prints the tree whose root node lies at `entry`.
int PrintTree(const phr_storage_t *ctx, uint32_t entry, WordSource *words, const Sink &sink,
              char *line, Frame *stack) {
  if (entry == 0) return LEX_BADPAR;
  uint32_t depth = 0;
  uint32_t last = 0;  // offset of the node visited last
  uint32_t off = entry;
  uint32_t pos = 0;
  for (;;) {
    node_t node{};
    const unsigned char *children = nullptr;
    const bool v3 = ctx->major > 2;
    if ((v3 && static_cast<uint64_t>(off) + 3 > ctx->header.data_offset) || off <= last ||
        !phr_read_node(ctx, off, &node, &children)) {
      PHX_ERR(0, v3 ? LEX_BADPAR : LEX_FAIL, "Invalid entry point");
      return v3 ? LEX_BADPAR : LEX_FAIL;
    }
    last = off;
    const char *word = nullptr;
    uint32_t wlen = 0;
    int rc = words->Word(off, node, &word, &wlen);
    if (rc != LEX_OK) return rc;
    // The word and the space after it must fit into the line.
    if (wlen > kWordMax || wlen + 1 > kLineMax - pos) {
      PHX_ERR(0, LEX_FAIL, "Phrase is too long (word of %u bytes after %u bytes)", wlen, pos);
      return LEX_FAIL;
    }
    memcpy(line + pos, word, wlen);
    const uint32_t end = pos + wlen;
    if (node.flags & (v3 ? PHI_EOP : OPHI_EOP)) {
      const unsigned char *data = nullptr;
      uint32_t dsize = 0;
      if (!phr_node_data(ctx, &node, &data, &dsize)) {
        PHX_ERR(0, LEX_FAIL, "Invalid data offset");
        return LEX_FAIL;
      }
      rc = Emit(sink, line, end, data, dsize);
      if (rc != LEX_OK) return rc;
    }
    line[end] = ' ';
    // Depth is bounded by the line: every level adds at least one byte.
    stack[depth++] = Frame{children, node.nchild, 0, end + 1};
    // Next node: the first unvisited child of the deepest open node.
    off = 0;
    while (depth > 0) {
      Frame &f = stack[depth - 1];
      if (f.next < f.nchild) {
        const unsigned char *p = f.children + 4u * f.next++;
        off = v3 ? qelsdk_get_u32be(p) : qelsdk_get_u32le(p);
        pos = f.pos;
        break;
      }
      --depth;
    }
    if (depth == 0) return LEX_OK;
  }
}

// Walks the dictionary in file order and prints the tree of every start
// word; `entry_of` tells a start word's entry point from its value.
template <typename EntryOf>
int WalkDictionary(const phr_storage_t *ctx, WordSource *words, const Sink &sink,
                   EntryOf entry_of) {
  char *line = static_cast<char *>(malloc(kLineMax));
  Frame *stack = static_cast<Frame *>(malloc(sizeof(Frame) * (kLineMax + 1)));
  if (line == nullptr || stack == nullptr) {
    free(line);
    free(stack);
    PHX_ERR(errno, LEX_NOMEM, "Unable to allocate memory for the phrase export");
    return LEX_NOMEM;
  }
  struct cdb dic;
  cdb_clone(&dic, &ctx->cdb_dic);
  unsigned cpos = 0;
  cdb_seqinit(&cpos, &dic);
  int rc = LEX_OK;
  for (;;) {
    const int r = cdb_seqnext(&cpos, &dic);
    if (r == 0) break;
    if (r < 0) {
      PHX_ERR(errno, LEX_CDB, "Dictionary sequental reading error");
      rc = LEX_CDB;
      break;
    }
    const uint32_t vlen = cdb_datalen(&dic);
    const auto *v =
        static_cast<const unsigned char *>(vlen ? cdb_get(&dic, vlen, cdb_datapos(&dic)) : nullptr);
    uint32_t entry = 0;
    rc = entry_of(v, vlen, &entry);
    if (rc == LEX_OK && entry != 0) rc = PrintTree(ctx, entry, words, sink, line, stack);
    if (rc != LEX_OK) break;
  }
  free(stack);
  free(line);
  return rc;
}

int ExportV3(const phr_storage_t *ctx, const Sink &sink) {
  DictionaryWords words(ctx);
  return WalkDictionary(ctx, &words, sink, [](const unsigned char *v, uint32_t n, uint32_t *entry) {
    if (v == nullptr || !(v[0] & LEX_PEP)) return static_cast<int>(LEX_OK);
    // A start word's value holds its entry point after the flags byte.
    if (n < 5) {
      PHX_ERR(0, LEX_CDB, "Dictionary value too short for its entry point");
      return static_cast<int>(LEX_CDB);
    }
    *entry = qelsdk_get_u32be(v + 1);
    return static_cast<int>(LEX_OK);
  });
}

// Version 2 names words by phrase numbers: a temporary constant database
// maps each number (value bytes 4 to 7 of a phrase word) to the word.
int ExportV2(const phr_storage_t *ctx, const Sink &sink) {
  char path[] = "/tmp/sdicXXXXXX";
  const int fd = qelsdk_mkstemp(path, 0, 0600);
  if (fd < 0) {
    PHX_ERR(errno, LEX_FAIL, "Unable to create swap dictionary file");
    return LEX_FAIL;
  }
  int rc = LEX_OK;
  struct cdb_make maker;
  if (cdb_make_start(&maker, fd) != 0) {
    PHX_ERR(errno, LEX_FAIL, "Unable to start creation of dictionary CDB");
    rc = LEX_FAIL;
  } else {
    struct cdb dic;
    cdb_clone(&dic, &ctx->cdb_dic);
    unsigned cpos = 0;
    cdb_seqinit(&cpos, &dic);
    for (;;) {
      const int r = cdb_seqnext(&cpos, &dic);
      if (r == 0) break;
      if (r < 0) {
        PHX_ERR(errno, LEX_FAIL, "Dictionary CDB sequental reading error");
        rc = LEX_FAIL;
        break;
      }
      const uint32_t vlen = cdb_datalen(&dic), klen = cdb_keylen(&dic);
      if (vlen < 4 || vlen > 12) {
        PHX_ERR(0, LEX_FAIL, "Inavalid data len");
        rc = LEX_FAIL;
        break;
      }
      if (vlen <= 7) continue;
      const void *v = cdb_get(&dic, vlen, cdb_datapos(&dic));
      const void *k = klen ? cdb_get(&dic, klen, cdb_keypos(&dic)) : nullptr;
      if (v == nullptr || (klen != 0 && k == nullptr) || klen > kWordMax) {
        PHX_ERR(0, LEX_FAIL, "Dictionary read error");
        rc = LEX_FAIL;
        break;
      }
      if (cdb_make_add(&maker, static_cast<const unsigned char *>(v) + 4, kSwapKey, k, klen) != 0) {
        PHX_ERR(errno, LEX_FAIL, "Unable to add word to swap dictionary");
        rc = LEX_FAIL;
        break;
      }
    }
    if (cdb_make_finish(&maker) != 0 && rc == LEX_OK) {
      PHX_ERR(errno, LEX_FAIL, "Unable to finish creation of dictionary CDB");
      rc = LEX_FAIL;
    }
  }
  struct cdb swap;
  bool swap_open = false;
  if (rc == LEX_OK) {
    if (cdb_init(&swap, fd) != 0) {
      PHX_ERR(errno, LEX_CDB, "Unable to open swappped dictionary");
      rc = LEX_CDB;
    } else {
      swap_open = true;
    }
  }
  if (rc == LEX_OK) {
    SwapWords words(ctx, &swap);
    rc = WalkDictionary(ctx, &words, sink, [](const unsigned char *v, uint32_t n, uint32_t *entry) {
      if (v == nullptr || n < 4 || n > 12) {
        PHX_ERR(0, LEX_FAIL, "Inavalid dictionary node");
        return static_cast<int>(LEX_FAIL);
      }
      if (n == 12) *entry = qelsdk_get_u32le(v + 8);
      return static_cast<int>(LEX_OK);
    });
  }
  if (swap_open) cdb_free(&swap);
  close(fd);
  unlink(path);
  return rc;
}

int Export(PHR_STORAGE ctx, const Sink &sink) {
  return ctx->major > 2 ? ExportV3(ctx, sink) : ExportV2(ctx, sink);
}

}  // namespace

extern "C" {

int phr_storage_export(PHR_STORAGE ctx, FILE *out, LEX_DATA_EXPORT data_export, void *ucontext) {
  if (ctx == nullptr) return LEX_API;
  if (out == nullptr || data_export == nullptr) return LEX_BADPAR;
  Sink sink;
  sink.out = out;
  sink.text = data_export;
  sink.ucontext = ucontext;
  return Export(ctx, sink);
}

int phr_storage_export_ext(PHR_STORAGE ctx, LEX_DATA_EXPORT_EXT data_export_ext, void *ucontext) {
  if (ctx == nullptr) return LEX_API;
  if (data_export_ext == nullptr) return LEX_BADPAR;
  Sink sink;
  sink.record = data_export_ext;
  sink.ucontext = ucontext;
  return Export(ctx, sink);
}

}  // extern "C"
