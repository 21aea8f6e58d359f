// Phrase tree generation: the sorted phrase records become one word tree per
// start word, written in pre-order; each tree's offset is recorded as the
// entry point in its start word's dictionary record.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "phrase_import_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

constexpr const char kSrc[] = "phrase_tree.cpp";
constexpr size_t kMaxChildren = 0xFFFF;  // the child count is 16 bits
constexpr size_t kCopyChunk = 1u << 16;

#define TREE_ERR(err, code, ...) QELSDK_ERROR(kSrc, __func__, __LINE__, (err), (code), __VA_ARGS__)

// One word of a phrase. The path from the root to a node flagged PHI_EOP spells a phrase, and such
// a node can still have children when a longer phrase continues it. Each node owns its children.
struct WordNode {
  uint32_t word_id = 0;
  // Meaningful only when flags has PHI_EOP; otherwise it stays 0 and is not written out.
  uint32_t doffset = 0;
  unsigned char flags = 0;
  std::vector<std::unique_ptr<WordNode>> children;  // ascending word id
};

// A node takes 4 bytes of word id, 1 of flags and 2 of child count, plus 4 for the data offset at
// a phrase end and 4 per child. A root with one childless phrase-end child needs 7 + 4 + 11 = 22
// bytes. This must agree with Serialize, whose buffer is sized from it; the 64-bit sum lets Flush
// test the 32-bit limit before narrowing.
uint64_t TreeSize(const WordNode &n) {
  uint64_t size = ((n.flags & PHI_EOP) ? 11u : 7u) + 4ull * n.children.size();
  for (const auto &c : n.children) size += TreeSize(*c);
  return size;
}

// Lays the subtree of `n` out at absolute offset `off`; `buf` holds the
// bytes from absolute offset `base`. Returns the end of the subtree.
uint32_t Serialize(const WordNode &n, uint32_t off, unsigned char *buf, uint32_t base) {
  unsigned char *p = buf + (off - base);
  qelsdk_put_u32be(p, n.word_id);
  p[4] = n.flags;
  qelsdk_put_u16be(p + 5, static_cast<uint16_t>(n.children.size()));
  uint32_t table = off + 7;
  if (n.flags & PHI_EOP) {
    qelsdk_put_u32be(p + 7, n.doffset);
    table += 4;
  }
  // The first child starts right behind the child table. For a node at offset 100 with two
  // children and no PHI_EOP, the table is at 107 and the first child at 115; if that child takes
  // 11 bytes, the second starts at 126.
  uint32_t next = table + 4u * static_cast<uint32_t>(n.children.size());
  for (size_t i = 0; i < n.children.size(); ++i) {
    // Child offsets are absolute file offsets, and each is known only once the previous child's
    // whole subtree has been laid out.
    qelsdk_put_u32be(buf + (table + 4u * i - base), next);
    next = Serialize(*n.children[i], next, buf, base);
  }
  return next;
}

// Keeps a single tree in memory, so records with the same start word must arrive next to each
// other, as sorting provides. Add writes the previous tree when the start word changes; the caller
// must call Flush after the last record. The pointers and the descriptor are borrowed.
class TreeWriter {
 public:
  TreeWriter(phr_import_t *ictx, struct cdb *dic, int dic_fd, FILE *phi)
      : ictx_(ictx), dic_(dic), dic_fd_(dic_fd), phi_(phi) {}

  // The file offset just behind the last tree written; after the final Flush this is where the
  // phrase data begins.
  uint32_t pos() const { return pos_; }

  int Add(const char *text, uint32_t len, uint32_t doffset, uint32_t dll, uint32_t iteration) {
    // The data length must be 1 to 4 because it is stored less one in two flag bits.
    if (text == nullptr || len == 0 || len > PHR_MAX_PHRASE || dll == 0 || dll > 4)
      return LEX_BADPAR;
    split_t words[PHR_MAX_WORDS];
    const int n = split_phrase(text, len, words, PHR_MAX_WORDS, PHR_MAX_WORD);
    if (n < 2) {
      TREE_ERR(0, LEX_BADPAR, "No phrase in iteration %u", iteration);
      return LEX_BADPAR;
    }
    // Checked before the loop below, which would otherwise index past the end of words.
    if (n > static_cast<int>(PHR_MAX_WORDS)) {
      TREE_ERR(0, LEX_BADPAR, "Too many words in phrase (count: %d, max: %u), iteration %u", n,
               PHR_MAX_WORDS, iteration);
      return LEX_BADPAR;
    }
    uint32_t id = 0;
    int rc = Lookup(words[0], &id);
    if (rc) return rc;
    // Start words are compared by dictionary id, not by spelling.
    if (!root_ || root_->word_id != id) {
      rc = Flush();
      if (rc) return rc;
      root_ = std::make_unique<WordNode>();
      root_->word_id = id;
      // Set only after Flush, which still needs the previous start word for RecordEntry. It is a
      // copy because it is used during a later call, when the caller's line holds another record.
      start_word_.assign(words[0].word, words[0].len);
    }
    WordNode *node = root_.get();
    for (int i = 1; i < n; ++i) {
      rc = Lookup(words[i], &id);
      if (rc) return rc;
      auto &kids = node->children;
      // Finds the child or the place that keeps ids ascending: with children 5 and 9, id 7 yields
      // the position of 9 and is inserted before it.
      auto it = std::lower_bound(
          kids.begin(), kids.end(), id,
          [](const std::unique_ptr<WordNode> &c, uint32_t v) { return c->word_id < v; });
      if (it == kids.end() || (*it)->word_id != id) {
        // Exactly 65535 children are allowed, so the cast to 16 bits in Serialize loses nothing.
        if (kids.size() == kMaxChildren) {
          TREE_ERR(0, LEX_FAIL, "Too many continuations of a phrase word, iteration %u", iteration);
          return LEX_FAIL;
        }
        auto child = std::make_unique<WordNode>();
        child->word_id = id;
        it = kids.insert(it, std::move(child));
      }
      node = it->get();
    }
    if (node->flags & PHI_EOP) {
      // Sorted records put the first of equal phrases first: its data stays.
      QELSDK_WARN(kSrc, __func__, __LINE__,
                  "Phrase \"%.*s\" in iteration %u given again, merged: the first data is kept",
                  static_cast<int>(len), text, iteration);
      return LEX_OK;
    }
    // The length less one goes into bits 4 and 5: a dll of 3 adds 0x20 to PHI_EOP.
    node->flags = static_cast<unsigned char>(PHI_EOP | ((dll - 1) << 4));
    node->doffset = doffset;
    // The level counts words including the start word, so a two-word phrase gives 2.
    if (static_cast<uint32_t>(n) > ictx_->max_level) ictx_->max_level = static_cast<uint32_t>(n);
    return LEX_OK;
  }

  // Writes the tree under construction and records its entry point.
  int Flush() {
    if (!root_) return LEX_OK;
    // Moving the tree out frees it on every return path and makes a repeated Flush do nothing.
    std::unique_ptr<WordNode> tree = std::move(root_);
    const uint64_t size = TreeSize(*tree);
    // Offsets in the file are 32 bits wide, so the end of the tree has to fit before anything is
    // narrowed or allocated.
    if (pos_ + size > 0xFFFFFFFFull) {
      TREE_ERR(0, LEX_FAIL, "Phrase index too large");
      return LEX_FAIL;
    }
    std::vector<unsigned char> buf(static_cast<size_t>(size));
    const uint32_t at = pos_;
    Serialize(*tree, at, buf.data(), at);
    if (fwrite(buf.data(), 1, buf.size(), phi_) != buf.size()) {
      TREE_ERR(errno, LEX_FILE, "Unable to write phrase to DB");
      return LEX_FILE;
    }
    pos_ += static_cast<uint32_t>(size);
    return RecordEntry(at);
  }

 private:
  // Each word of a phrase must already be in the dictionary and carry LEX_PHR; a missing word
  // fails the whole build instead of skipping the phrase.
  int Lookup(const split_t &w, uint32_t *id) {
    lex_t lex;
    const int r = lex_search_common(dic_, w.word, w.len, id, &lex, nullptr, nullptr, 3);
    if (r < 0) return LEX_FAIL;
    if (r == 0 || !(lex.flags & LEX_PHR)) {
      TREE_ERR(0, LEX_FAIL, "Unable to find word from phrase in dictionary");
      return LEX_FAIL;
    }
    return LEX_OK;
  }

  int RecordEntry(uint32_t entry) {
    const int r = cdb_find(dic_, start_word_.data(), static_cast<unsigned>(start_word_.size()));
    if (r < 0) {
      TREE_ERR(errno, LEX_CDB, "CDB start word search error");
      return LEX_CDB;
    }
    const unsigned vpos = cdb_datapos(dic_), vlen = cdb_datalen(dic_);
    const unsigned char *v = r > 0 && vlen >= 5 ? dic_->cdb_mem + vpos : nullptr;
    // The record must be marked LEX_PEP and its entry point must still be zero, meaning not filled
    // in yet.
    if (v == nullptr || !(v[0] & LEX_PEP) || qelsdk_get_u32be(v + 1) != 0) {
      TREE_ERR(0, LEX_FAIL, "Start word not found or invalid in dictionary CDB");
      return LEX_FAIL;
    }
    unsigned char rec[5];
    rec[0] = v[0];
    qelsdk_put_u32be(rec + 1, entry);
    // Overwrites the flag byte and entry point in place with the same length, so the positions of
    // other CDB records do not move.
    if (pwrite(dic_fd_, rec, sizeof rec, static_cast<off_t>(vpos)) !=
        static_cast<ssize_t>(sizeof rec)) {
      TREE_ERR(errno, LEX_FILE, "Unable to write phrase entry point to dictionary CDB");
      return LEX_FILE;
    }
    ictx_->ntrees++;
    return LEX_OK;
  }

  phr_import_t *ictx_;
  struct cdb *dic_;
  int dic_fd_;
  FILE *phi_;
  // The first tree follows the header space that Generate fills with zeros.
  uint32_t pos_ = PHI_HEADER_V3;
  std::unique_ptr<WordNode> root_;
  std::string start_word_;
};

// Parses a sorted phrase record "text,offset,bytes,seq" (without LF).
bool ParseRecord(char *line, size_t n, uint32_t *tlen, uint32_t *doffset, uint32_t *dll,
                 uint32_t *seq) {
  size_t commas[3];
  int found = 0;
  // Scans from the right because the text itself may contain commas: "a,b,100,2,7" gives text
  // length 3, offset 100, 2 bytes and sequence 7.
  for (size_t i = n; i > 0 && found < 3; --i)
    if (line[i - 1] == ',') commas[found++] = i - 1;
  if (found < 3) return false;
  // Needs one writable byte behind the record, which is why Generate allocates PHR_PHRASE_REC + 1.
  line[n] = '\0';
  char *end = nullptr;
  *doffset = static_cast<uint32_t>(strtoul(line + commas[2] + 1, &end, 10));
  // Each number must end exactly at the next separator, so stray characters reject the record.
  if (end != line + commas[1]) return false;
  *dll = static_cast<uint32_t>(strtoul(line + commas[1] + 1, &end, 10));
  if (end != line + commas[0]) return false;
  *seq = static_cast<uint32_t>(strtoul(line + commas[0] + 1, &end, 10));
  if (end != line + n) return false;
  *tlen = static_cast<uint32_t>(commas[2]);
  return true;
}

// Copies the temporary data file behind the trees.
int CopyData(phr_import_t *ictx, FILE *phi) {
  // The stream was being written; the flush and seek are required before it may be read.
  if (fflush(ictx->fp_data) != 0 || fseek(ictx->fp_data, 0, SEEK_SET) != 0) {
    TREE_ERR(errno, LEX_FILE, "Unable to copy data to the DB file (read)");
    return LEX_FILE;
  }
  std::vector<char> buf(kCopyChunk);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), ictx->fp_data)) > 0) {
    if (fwrite(buf.data(), 1, n, phi) != n) {
      TREE_ERR(errno, LEX_FILE, "Unable to copy data to the DB file (write)");
      return LEX_FILE;
    }
  }
  // fread returns 0 both at the end and on an error, so the two are told apart here.
  if (ferror(ictx->fp_data)) {
    TREE_ERR(errno, LEX_FILE, "Unable to copy data to the DB file (read)");
    return LEX_FILE;
  }
  return LEX_OK;
}

// Writes the file in order: blank header, trees, phrase data, then the real header over the blank
// one, since its counts and data offset are known only at the end.
int Generate(phr_import_t *ictx, struct cdb *dic, int dic_fd, FILE *phi) {
  static const unsigned char kZero[PHI_HEADER_V3] = {0};
  if (fwrite(kZero, 1, sizeof kZero, phi) != sizeof kZero) {
    TREE_ERR(errno, LEX_FILE, "Unable to seek in DB file");
    return LEX_FILE;
  }
  FILE *sorted = emsort_getOutStream(ictx->phrase_job.sort);
  if (sorted == nullptr) {
    TREE_ERR(0, -1, "Unable to get sorted phrases output");
    return -1;
  }
  TreeWriter tw(ictx, dic, dic_fd, phi);
  std::vector<char> line(PHR_PHRASE_REC + 1);
  for (;;) {
    size_t n = 0;
    const int r = lex_read_line(sorted, line.data(), PHR_PHRASE_REC, &n);
    if (r == 0) break;
    uint32_t tlen = 0, doffset = 0, dll = 0, seq = 0;
    if (r < 0 || !ParseRecord(line.data(), n, &tlen, &doffset, &dll, &seq)) {
      TREE_ERR(errno, LEX_FAIL, "Unable to get sorted phrases output");
      return LEX_FAIL;
    }
    const int rc = tw.Add(line.data(), tlen, doffset, dll, seq);
    if (rc) return rc;
  }
  // No later start word triggers the write of the last tree.
  int rc = tw.Flush();
  if (rc) return rc;
  ensure_databuf(&ictx->data, &ictx->dsize, 0);
  // The file is left with a blank header here; the caller sees the zero count and deletes it.
  if (ictx->ntrees == 0) return LEX_OK;
  ictx->header.ntrees = ictx->ntrees;
  ictx->header.max_level = ictx->max_level;
  ictx->header.data_offset = tw.pos();
  rc = CopyData(ictx, phi);
  if (rc) return rc;
  unsigned char h[PHI_HEADER_V3];
  PHR_put_header(h, &ictx->header);
  if (fseek(phi, 0, SEEK_SET) != 0) {
    TREE_ERR(errno, LEX_FILE, "Unable to seek in DB file");
    return LEX_FILE;
  }
  if (fwrite(h, 1, sizeof h, phi) != sizeof h) {
    TREE_ERR(errno, LEX_FILE, "Unable to write header to DB file");
    return LEX_FILE;
  }
  return LEX_OK;
}

}  // namespace

extern "C" {

int phr_import_create_db(PHR_IMPORT ictx) {
  if (ictx == nullptr || ictx->phrase_job.sort == nullptr || ictx->built) return LEX_API;
  const char *dic_path = nullptr;
  int rc = phr_import_get_dic(ictx, &dic_path);
  if (rc != LEX_OK) return rc;
  // Set before the work starts, so a build that fails from here on cannot be tried again on this
  // handle.
  ictx->built = true;
  if (ictx->phrase_job.fpw) {
    fclose(ictx->phrase_job.fpw);
    ictx->phrase_job.fpw = nullptr;
  }
  // The thread is joined before fpr is closed and before its rc is read below, so neither is
  // touched while it may still run.
  if (ictx->phrase_job.started) {
    qelsdk_thread_join(&ictx->phrase_job.thread);
    ictx->phrase_job.started = false;
  }
  if (ictx->phrase_job.fpr) {
    fclose(ictx->phrase_job.fpr);
    ictx->phrase_job.fpr = nullptr;
  }
  const bool ours = (ictx->flags & PHRI_OURDIC) != 0;
  // The dictionary file is deleted on failure or when there are no phrases, but only if
  // PHRI_OURDIC is set; otherwise it stays.
  auto drop_dic = [&] {
    if (ours) {
      QELSDK_INFO(kSrc, __func__, __LINE__, "Removing CDB file %s", ictx->fname_dic);
      unlink(ictx->fname_dic);
    }
  };
  if (ictx->phrase_job.rc != 0) {
    TREE_ERR(emsort_errno(ictx->phrase_job.sort), -1, "Phrase sort thread finished with error");
    drop_dic();
    return -1;
  }
  const int dic_fd = open(ictx->fname_dic, O_RDWR | O_CLOEXEC);
  if (dic_fd < 0) {
    TREE_ERR(errno, LEX_FILE, "Unable open dictionary CDB file %s", ictx->fname_dic);
    drop_dic();
    return LEX_FILE;
  }
  struct cdb dic;
  if (cdb_init(&dic, dic_fd) != 0) {
    TREE_ERR(errno, LEX_CDB, "Unable initialize dictionary CDB file");
    close(dic_fd);
    drop_dic();
    return LEX_CDB;
  }
  char tmp[LEX_PATH_MAX + 8];
  // The temporary name extends the final one, so both lie in the same directory and the rename
  // below can replace the old file in one step.
  snprintf(tmp, sizeof tmp, "%s.XXXXXX", ictx->fname_phi);
  const int fd = qelsdk_mkstemp(tmp, 0, 0644);
  FILE *phi = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  if (phi == nullptr) {
    TREE_ERR(errno, LEX_FILE, "Unable to phrase DB file %s", tmp);
    if (fd >= 0) {
      close(fd);
      unlink(tmp);
    }
    cdb_free(&dic);
    close(dic_fd);
    drop_dic();
    return LEX_FILE;
  }
  fchmod(fd, 0644);
  // Containers and nodes allocate with exceptions; they must not leave this C interface, and the
  // cleanup below still has to run.
  try {
    rc = Generate(ictx, &dic, dic_fd, phi);
  } catch (const std::bad_alloc &) {
    TREE_ERR(ENOMEM, LEX_FAIL, "Unable to allocate memory for a phrase tree");
    rc = LEX_FAIL;
  }
  // Buffered output may fail only at close. The rc test keeps an earlier error from being
  // replaced.
  if (fclose(phi) != 0 && rc == LEX_OK) {
    TREE_ERR(errno, LEX_FILE, "Unable to write phrase to DB");
    rc = LEX_FILE;
  }
  cdb_free(&dic);
  if (close(dic_fd) != 0 && rc == LEX_OK) {
    TREE_ERR(errno, LEX_FILE, "Unable to write phrase entry point to dictionary CDB");
    rc = LEX_FILE;
  }
  // Importing no phrases is a success, but it also removes a phrase file left from an earlier
  // import.
  if (rc == LEX_OK && ictx->ntrees == 0) {
    QELSDK_INFO(kSrc, __func__, __LINE__, "No phrases imported");
    unlink(tmp);
    if (unlink(ictx->fname_phi) == 0)
      QELSDK_INFO(kSrc, __func__, __LINE__, "Removing PHI file %s", ictx->fname_phi);
    drop_dic();
    return LEX_OK;
  }
  if (rc == LEX_OK && rename(tmp, ictx->fname_phi) != 0) {
    TREE_ERR(errno, LEX_FILE, "Unable to rename %s to %s", tmp, ictx->fname_phi);
    rc = LEX_FILE;
  }
  // Also reached when the rename failed. Only the temporary file is removed, so an earlier phrase
  // file stays in place.
  if (rc != LEX_OK) {
    QELSDK_INFO(kSrc, __func__, __LINE__, "Removing PHI file %s", tmp);
    unlink(tmp);
    drop_dic();
  }
  return rc;
}

}  // extern "C"
