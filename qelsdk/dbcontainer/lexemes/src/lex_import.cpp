// Database text import: one source text becomes a lexeme file, a phrase
// index and an IP-range file. This file owns the lexeme side and the
// dispatch of lines; the phrase and IP-range importers do the rest.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "ipimport_internal.h"
#include "lexemes_internal.h"
#include "phrase_import_internal.h"

namespace {

// Sorts text lines or single records into lexemes, phrases and IP ranges, and builds a database
// set from them that replaces the old one together. Text goes through ImportLine, which classifies
// a line and hands it to LexemeLine or to one of the two other importers; lexemes collect in a
// temporary constant database. lex_import_create_db merges that with the phrase import's
// dictionary while a thread builds the IP-range file, then Commit swaps the staged files in. The
// order of calls is init, callback (needed for text), import, create once, close; the shared state
// lives in lex_import_t.
constexpr const char kSrc[] = "lex_import.cpp";
// Bounds the whole text of one call, which may hold several lines, not a single line.
constexpr uint32_t kMaxText = 6145;     // lex_import_line
constexpr size_t kMaxFileLine = 65536;  // lines of lex_import_file
// LexemeLine sizes its stack buffer from this limit, so raising it costs stack space.
constexpr uint32_t kMaxDataText = 2048;

// Only reports: the caller still has to return the code itself. As a macro it records the function
// and line of the place where it is used.
#define LI_ERR(err, code, ...) QELSDK_ERROR(kSrc, __func__, __LINE__, (err), (code), __VA_ARGS__)

// kEnd stands for a line that fits no record form, not just for the end of the input: it stops the
// import and still reports success. kEmpty is passed over and the import goes on.
enum Kind { kEnd = 0, kPhrase = 1, kLexeme = 2, kIpRange = 3, kEmpty = 4 };

// One target of the build: the final path, the name the build writes it
// under, and a backup of the old file while the set is swapped in.
struct Target {
  char final_path[LEX_PATH_MAX] = {0};
  // Empty until a name has been reserved, which is how RemoveStage knows there is nothing to
  // delete. The suffix takes ten characters, and lex_import_init limits the length of final_path
  // so that it fits.
  char stage[LEX_PATH_MAX + 8] = {0};
  // Empty when there was no old file or its link could not be made; the rollback in Commit depends
  // on that difference.
  char backup[LEX_PATH_MAX + 8] = {0};
};

// The 64-bit hashes of the keys stored so far, in an open-addressing table
// (0 marks a free slot), so that a repeated key is found without the
// constant-database writer's own search, which walks every record of a hash
// bucket. A hash already present is confirmed against the stored keys.
class KeyHashes {
 public:
  static uint64_t Hash(const char *key, uint32_t len) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (uint32_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(key[i])) * 0x100000001b3ull;
    // Setting the lowest bit makes some different hashes equal, for example 0x10 and 0x11. That
    // costs one extra search and no wrong answer, because StoreLexeme confirms a hit against the
    // stored keys.
    return h | 1;  // never 0
  }
  // True when `h` was already present; inserts it otherwise.
  bool Insert(uint64_t h) {
    // Keeps the table at most half full, so the probe loop below meets a free slot and ends. With
    // 1024 slots the 513th hash gives 513 * 2 = 1026 and doubles the table first; an empty table
    // grows on the first insert.
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    // Works as a modulo because the size is a power of two: Grow starts at 1024 and doubles.
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      // Equal hashes do not prove equal keys, so the caller must still compare the keys
      // themselves.
      if (slots_[i] == h) return true;
      if (slots_[i] == 0) {
        slots_[i] = h;
        ++used_;
        return false;
      }
    }
  }

 private:
  // A hash's slot depends on the table size, so the old entries are inserted anew rather than
  // copied. Those inserts do not grow the table again, since the old entries fill at most a
  // quarter of the doubled size.
  void Grow() {
    std::vector<uint64_t> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
    // Insert counts the entries again as they return.
    used_ = 0;
    for (uint64_t h : old)
      if (h) Insert(h);
  }
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

}  // namespace

// The defaults describe a context that owns nothing yet, so lex_import_close can take one whose
// setup stopped halfway. It owns its temporary files, staged files, data buffer and both
// importers, but not the object behind ucontext.
struct lex_import_t {
  Target cdb, phi, ips;
  char fname_tmpcdb[LEX_PATH_MAX] = {0};
  char fname_dic[LEX_PATH_MAX] = {0};
  struct cdb_make cdbm_lex {};
  int cdbm_fd = -1;  // -1 once the temporary lexeme file is finished
  PHR_IMPORT phictx = nullptr;
  IP_IMPORT ipictx = nullptr;
  unsigned char *data = nullptr;  // byte 0 is the record's flags
  // Capacity of data including the flags byte, so converted data may take dsize - 1 bytes.
  uint32_t dsize = 0;
  LEX_DATA_IMPORT import_data = nullptr;
  void *ucontext = nullptr;
  QELSDK_THREAD thread_ip{};
  // True while a thread is waiting to be joined; JoinIp clears it.
  bool ip_started = false;
  // Written by the thread and read after the join, which is what makes the unlocked access valid.
  int ip_rc = 0;
  uint32_t flags = LEXI_CDB_UNIQUE_CTRL;
  // Stays 0 until the first text arrives; lex_import_line with line number 0 counts on from here.
  int lineno = 0;
  // Set when a build begins, whether or not it succeeds, and from then on the import calls are
  // refused.
  bool built = false;
  KeyHashes keys;  // of the stored lexemes, under LEXI_CDB_UNIQUE_CTRL
};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Dots, slashes and dashes count as word characters, so "a-b" is one word.
bool IsWordChar(char c) { return !IsBlank(c) && c != ',' && c != '\r' && c != '\n' && c != '\0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Write and search permission are both needed, because temporary files are created inside the
// directory.
bool DirUsable(const char *dir) {
  struct stat st;
  return dir != nullptr && *dir != '\0' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir, W_OK | X_OK) == 0;
}

// The data after a comma at `p`: its end, or null when the comma is not
// followed by data (a comma, CR, the line end).
const char *DataEnd(const char *p, const char *end) {
  auto data_char = [](char c) { return c != '\r' && c != '\n' && c != '\0'; };
  const char *q = p;
  while (q < end && data_char(*q)) {
    // A comma belongs to the data when more data follows it directly. In "1,2,,3" the first comma
    // is kept and the second ends the data, giving "1,2"; a trailing comma as in "1," is left out.
    if (*q == ',') {
      if (q == p || q + 1 >= end || q[1] == ',' || !data_char(q[1])) break;
    }
    ++q;
  }
  if (q == p || (q < end && *q == ',' && q == p)) return nullptr;
  return q;
}

// Classifies one line (without its line end) and finds the record's end
// (the end of its data) and, for a lexeme, its comma.
Kind Classify(const char *line, const char *end, const char **rec_end, const char **comma) {
  // A line of blanks alone is not empty in this sense: it has no word and comes back as kEnd,
  // which stops the import.
  if (line == end) return kEmpty;
  const char *p = line;
  while (p < end && IsBlank(*p)) ++p;
  // IP range: address, optional second part, [blanks] "," data.
  if (const char *q = lexdb_match_dotted(p, end)) {
    // r marks the end of the address part accepted so far, while b looks ahead over blanks for a
    // dash. If no second address follows the dash, r stays where it was and the line is tried as
    // words instead.
    const char *r = q;
    const char *b = r;
    while (b < end && IsBlank(*b)) ++b;
    if (b < end && *b == '-') {
      const char *a = b + 1;
      while (a < end && IsBlank(*a)) ++a;
      if (const char *e = lexdb_match_dotted(a, end)) r = e;
    } else if (r < end && *r == '/' && r + 1 < end && IsDigit(r[1])) {
      // Steps over the slash and the first digit, then takes one more digit if there is one. The
      // value is not checked here. After a matched address, "/245" leaves the 5 unread, so no
      // comma is found and the line falls through to the word rules.
      r += 2;
      if (r < end && IsDigit(*r)) ++r;
    }
    while (r < end && IsBlank(*r)) ++r;
    // Once an address is followed by a comma the line counts as an IP range or nothing: without
    // data after the comma it ends the text and is not retried as a lexeme.
    if (r < end && *r == ',') {
      if (const char *e = DataEnd(r + 1, end)) {
        *rec_end = e;
        return kIpRange;
      }
      return kEnd;
    }
  }
  // Words separated by blanks, then [blanks] "," data.
  int words = 0;
  // Counts words and leaves p on the first character after the last word and its blanks, which has
  // to be the comma.
  while (p < end && IsWordChar(*p)) {
    ++words;
    while (p < end && IsWordChar(*p)) ++p;
    const char *b = p;
    while (b < end && IsBlank(*b)) ++b;
    if (b < end && IsWordChar(*b)) {
      p = b;
      continue;
    }
    p = b;
    break;
  }
  // A line without a comma, or with nothing before it, ends the import quietly.
  if (words == 0 || p >= end || *p != ',') return kEnd;
  const char *e = DataEnd(p + 1, end);
  if (e == nullptr) return kEnd;
  *rec_end = e;
  *comma = p;
  // "foo,x" is a lexeme and "foo bar,x" is a phrase; the number of words decides.
  return words == 1 ? kLexeme : kPhrase;
}

// Stores one lexeme with its converted data at ictx->data + 1.
int StoreLexeme(lex_import_t *ictx, const char *key, uint32_t klen, uint32_t count) {
  // Empty data is refused without a message; LexemeLine relies on this and gives its own warning
  // with the line number.
  if (key == nullptr || klen == 0 || count == 0) return LEX_BADPAR;
  if (klen > LEX_MAX_KEY) {
    LI_ERR(0, LEX_BADPAR, "Too long lexeme (length: %u, max: %u)", klen, LEX_MAX_KEY);
    return LEX_BADPAR;
  }
  if (count > LEX_MAX_DATA) {
    LI_ERR(0, LEX_BADPAR, "Too huge data (size: %u, max: %u)", count, LEX_MAX_DATA);
    return LEX_BADPAR;
  }
  // FinishTmpLexemes has closed the temporary file, so nothing more can be added.
  if (ictx->cdbm_fd < 0) return LEX_API;
  // The flag marks the word as a lexeme in its own right. lex_search_alone tests it to tell such a
  // word from one that is in the merged file merely through the phrase dictionary.
  ictx->data[0] = LEX_LEX;
  int r = 0;
  if (ictx->flags & LEXI_CDB_UNIQUE_CTRL) {
    try {
      // A new hash proves the key is new, so the costly search runs just for hashes seen before.
      // Its answer then separates a real duplicate from two keys that share a hash.
      if (ictx->keys.Insert(KeyHashes::Hash(key, klen)))
        r = cdb_make_exists(&ictx->cdbm_lex, key, klen);
    } catch (const std::bad_alloc &) {
      LI_ERR(ENOMEM, LEX_NOMEM, "Unable to allocate memory for lexeme keys");
      return LEX_NOMEM;
    }
  }
  // Skipped when the key was found or the search failed. The extra byte is the flags byte in front
  // of the data.
  if (r == 0) r = cdb_make_add(&ictx->cdbm_lex, key, klen, ictx->data, count + 1);
  if (r < 0) {
    LI_ERR(errno, LEX_CDB, "CDB record addition error");
    return LEX_CDB;
  }
  // Unlike a bad line, a duplicate is an error that stops the import of the text.
  if (r > 0) {
    LI_ERR(0, LEX_FAIL, "Duplicate lexeme \"%.*s\"", static_cast<int>(klen), key);
    return LEX_FAIL;
  }
  return LEX_OK;
}

// A lexeme line: key before the first comma, data after it.
int LexemeLine(lex_import_t *ictx, const char *line, const char *comma, const char *end,
               int lineno) {
  // The key runs from the start of the line, so blanks around the word are part of it.
  const uint32_t klen = static_cast<uint32_t>(comma - line);
  const uint32_t len = static_cast<uint32_t>(end - comma - 1);
  // Checked here although StoreLexeme checks it too: there it would be an error that ends the
  // import, here it costs just the one line.
  if (klen > LEX_MAX_KEY) {
    QELSDK_WARN(kSrc, __func__, __LINE__, "Too long phrase in line %d, skipping", lineno);
    return LEX_OK;
  }
  if (len > kMaxDataText) {
    QELSDK_WARN(kSrc, __func__, __LINE__, "Too long data in line %d, skipping", lineno);
    return LEX_OK;
  }
  char text[kMaxDataText + 1];
  memcpy(text, comma + 1, len);
  // The callback also gets the length, but import_trust_class parses the text as a C string and
  // needs the terminator.
  text[len] = '\0';
  // A fresh context has no buffer, so this has to come before data + 1 is used.
  int rc = ensure_databuf(&ictx->data, &ictx->dsize, 0);
  if (rc) return rc;
  uint32_t written = 0;
  int r = ictx->import_data(text, len, ictx->data + 1, ictx->dsize - 1, &written, ictx->ucontext);
  if (r != 0) {
    // A failure that reports a size within the room is a real conversion error. A larger size
    // means the buffer was too small, and the conversion is tried once more below.
    if (written <= ictx->dsize - 1) {
      QELSDK_WARN(kSrc, __func__, __LINE__,
                  "Data conversion for line %d failed (error %d), skipping", lineno, r);
      return LEX_OK;
    }
    if (written > LEX_MAX_DATA) {
      QELSDK_WARN(kSrc, __func__, __LINE__, "To huge data (size %d, max %d) in line %d, skipping",
                  static_cast<int>(written), static_cast<int>(LEX_MAX_DATA), lineno);
      return LEX_OK;
    }
    // One more than the reported size, for the flags byte: a converter that wants 300 bytes leads
    // to a request for 301.
    rc = ensure_databuf(&ictx->data, &ictx->dsize, written + 1);
    if (rc) return rc;
    written = 0;
    r = ictx->import_data(text, len, ictx->data + 1, ictx->dsize - 1, &written, ictx->ucontext);
    if (r != 0 || written > ictx->dsize - 1) {
      QELSDK_WARN(kSrc, __func__, __LINE__,
                  "Data conversion for line %d failed (error %d), skipping", lineno, r);
      ensure_databuf(&ictx->data, &ictx->dsize, 0);
      return LEX_OK;
    }
  }
  // Covers a callback that reports success with a size beyond its room; storing that would read
  // past the end of the buffer.
  if (written > ictx->dsize - 1) {
    QELSDK_WARN(kSrc, __func__, __LINE__, "Data conversion for line %d failed (error %d), skipping",
                lineno, r);
    return LEX_OK;
  }
  rc = StoreLexeme(ictx, line, klen, written);
  ensure_databuf(&ictx->data, &ictx->dsize, 0);
  // Empty converted data is a conversion that produced nothing: skipped.
  if (rc == LEX_BADPAR && written == 0) {
    QELSDK_WARN(kSrc, __func__, __LINE__, "Data conversion for line %d failed (error %d), skipping",
                lineno, 0);
    return LEX_OK;
  }
  return rc;
}

// Imports one line; *stop when it ends the text.
int ImportLine(lex_import_t *ictx, const char *line, const char *end, bool *stop) {
  *stop = false;
  // Removes the CR of a CRLF line end. Otherwise an empty line in such a text would hold one CR,
  // be classified as kEnd and stop the import.
  if (line < end && end[-1] == '\r') --end;
  const char *rec_end = nullptr, *comma = nullptr;
  const Kind k = Classify(line, end, &rec_end, &comma);
  const int lineno = ictx->lineno;
  switch (k) {
    case kEmpty:
      return LEX_OK;
    case kEnd:
      *stop = true;
      return LEX_OK;
    case kIpRange:
      // Passes the record whole, from the start of the line to the end of its data; the importer
      // splits it itself.
      return ip_scan_text(ictx->ipictx, line, static_cast<size_t>(rec_end - line), lineno);
    case kPhrase:
      return phr_scan_text(ictx->phictx, line, static_cast<size_t>(rec_end - line), lineno);
    case kLexeme:
      return LexemeLine(ictx, line, comma, rec_end, lineno);
  }
  return LEX_OK;
}

bool Exists(const char *path) { return access(path, F_OK) == 0; }

// Reserves a unique name "<path>.<tag>XXXXXX" beside `path` (an empty file).
bool Reserve(char *out, size_t size, const char *path, const char *tag) {
  // For "/db/cdb" and "new" the template is "/db/cdb.newXXXXXX". Staying in the target's directory
  // keeps both names on one file system, which rename() and link() require.
  const int n = snprintf(out, size, "%s.%sXXXXXX", path, tag);
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  // On failure `out` still holds text, so callers clear it before anything tries to delete that
  // name.
  const int fd = qelsdk_mkstemp(out, 0, 0644);
  if (fd < 0) return false;
  // Sets the mode outright, so the finished file's permissions do not depend on the umask.
  fchmod(fd, 0644);
  close(fd);
  return true;
}

// Swaps the staged files into place. Each old file first gets a second
// name (a hard link), then every new file is renamed over its target, which
// replaces it in one step for readers; when any step fails the old files are
// put back under their names, so the set changes whole or not at all (short
// of a failure while putting them back). A part without a new file loses
// its old one.
int Commit(lex_import_t *ictx) {
  // The later loops and the rollback index this one array, so `placed` means the same targets in
  // each of them.
  Target *t[3] = {&ictx->ips, &ictx->phi, &ictx->cdb};
  int rc = LEX_OK;
  for (Target *x : t) {
    x->backup[0] = '\0';
    // After a failure the loop goes on merely to clear the remaining backup names. Below, the
    // reserved file is removed before link(), because link() refuses a name that exists.
    if (rc != LEX_OK || !Exists(x->final_path)) continue;
    // A unique free name beside the target for the link.
    if (!Reserve(x->backup, sizeof x->backup, x->final_path, "old") || unlink(x->backup) != 0 ||
        link(x->final_path, x->backup) != 0) {
      LI_ERR(errno, LEX_FILE, "Unable to keep %s until the new files are in place",
             x->final_path);
      x->backup[0] = '\0';
      rc = LEX_FILE;
    }
  }
  int placed = 0;
  // On a failure the loop breaks before counting, so `placed` is the number of targets already
  // changed and the failing one is not among them.
  for (; rc == LEX_OK && placed < 3; ++placed) {
    Target *x = t[placed];
    // A missing staged file means this part has no records: BuildLexemesAndPhrases deletes the
    // lexeme stage in that case. The old file then goes as well, and having none is no error.
    if (Exists(x->stage)) {
      if (rename(x->stage, x->final_path) != 0) {
        LI_ERR(errno, LEX_FILE, "Unable to rename %s to %s", x->stage, x->final_path);
        rc = LEX_FILE;
      }
    } else if (unlink(x->final_path) != 0 && errno != ENOENT) {
      LI_ERR(errno, LEX_FILE, "Unable to remove %s", x->final_path);
      rc = LEX_FILE;
    }
    if (rc != LEX_OK) break;
  }
  if (rc != LEX_OK) {
    for (int i = 0; i < 3; ++i) {
      // A target with a backup gets its old file back. One without a backup had no old file, so a
      // new file already placed there is deleted. If making the backups failed, `placed` is 0 and
      // no target is deleted.
      if (t[i]->backup[0]) {
        // rename() leaves both names when they are links to one file (a
        // target not replaced yet): the second name is then dropped.
        rename(t[i]->backup, t[i]->final_path);
        unlink(t[i]->backup);
      } else if (i < placed) {
        unlink(t[i]->final_path);
      }
    }
    return rc;
  }
  // The old files lose their second names after the whole set is in place, since until then they
  // are the way back.
  for (Target *x : t)
    if (x->backup[0]) unlink(x->backup);
  return LEX_OK;
}

// Names already renamed by Commit no longer exist and their unlink() fails without effect, so
// calling this both after the build and on close does no harm.
void RemoveStage(lex_import_t *ictx) {
  for (Target *x : {&ictx->cdb, &ictx->phi, &ictx->ips})
    if (x->stage[0]) unlink(x->stage);
}

// Reports through ip_rc, not the thread result. While it runs, the IP-range importer belongs to
// this thread and must not be used elsewhere.
QELSDK_THREADRESULT IpThread(void *arg) {
  auto *ictx = static_cast<lex_import_t *>(arg);
  ictx->ip_rc = ip_import_create_db(ictx->ipictx);
  return nullptr;
}

int JoinIp(lex_import_t *ictx) {
  if (!ictx->ip_started) return 0;
  // Cleared before the join, so a thread is joined at most once even though lex_import_close calls
  // this again after a build.
  ictx->ip_started = false;
  if (qelsdk_thread_join(&ictx->thread_ip) != 0 || ictx->ip_rc != LEX_OK) {
    LI_ERR(0, LEX_FAIL, "IP DB creation thread finished with error");
    return LEX_FAIL;
  }
  return LEX_OK;
}

int FinishTmpLexemes(lex_import_t *ictx) {
  // The version goes in as a record of its own, which is why a merged file without lexemes or
  // words still counts one record.
  int rc = lex_put_version(&ictx->cdbm_lex);
  // Finishing and closing run even after an earlier error, so the descriptor is released; the
  // first error is the code returned.
  if (cdb_make_finish(&ictx->cdbm_lex) != 0 && rc == LEX_OK) {
    LI_ERR(errno, LEX_CDB, "Unable to finish lexemes CDB creation");
    rc = LEX_CDB;
  }
  if (close(ictx->cdbm_fd) != 0 && rc == LEX_OK) {
    LI_ERR(errno, LEX_CDB, "Unable to finish lexemes CDB creation");
    rc = LEX_CDB;
  }
  ictx->cdbm_fd = -1;
  return rc;
}

// Opens a constant database for reading: LEX_OK, or the code with `what`.
int OpenCdb(const char *path, struct cdb *c, int *fd, const char *what) {
  *fd = open(path, O_RDONLY | O_CLOEXEC);
  if (*fd < 0) {
    LI_ERR(errno, LEX_FILE, "Unable to open %s file \"%s\" for reading", what, path);
    return LEX_FILE;
  }
  // On success the caller owns both the mapping and the descriptor and has to release both; on
  // failure nothing is left open.
  if (cdb_init(c, *fd) != 0) {
    LI_ERR(errno, LEX_CDB, "Unable to open %s for reading", what);
    close(*fd);
    *fd = -1;
    return LEX_CDB;
  }
  return LEX_OK;
}

// Everything of the build after the IP-range thread has started.
int BuildLexemesAndPhrases(lex_import_t *ictx) {
  // The index of a constant database is written at the end, so the file must be finished before it
  // can be opened for reading.
  int rc = FinishTmpLexemes(ictx);
  if (rc) return rc;
  struct cdb lex, dic;
  int lex_fd = -1, dic_fd = -1;
  rc = OpenCdb(ictx->fname_tmpcdb, &lex, &lex_fd, "temp CDB");
  if (rc) return rc;
  const char *dic_path = nullptr;
  rc = phr_import_get_dic(ictx->phictx, &dic_path);
  if (rc == LEX_OK) rc = OpenCdb(dic_path, &dic, &dic_fd, "dictionary CDB");
  int count = 0;
  if (rc == LEX_OK) {
    if (Exists(ictx->cdb.final_path))
      QELSDK_WARN(kSrc, __func__, __LINE__, "CDB file %s already exists and will be rewritten",
                  ictx->cdb.final_path);
    // Joins lexemes and phrase words into the staged lexeme file. The result is a record count, or
    // a negative error code that becomes rc.
    count = cdb_merge(&lex, &dic, ictx->cdb.stage);
    if (count < 0) rc = count;
    cdb_free(&dic);
    close(dic_fd);
  }
  // Reached with or without an open dictionary, which is why the dictionary is released inside the
  // branch above.
  cdb_free(&lex);
  close(lex_fd);
  if (rc) return rc;
  // The phrase import is pointed at the merged file before it builds its index, so this must
  // follow the merge.
  rc = phr_import_set_dic(ictx->phictx, ictx->cdb.stage);
  if (rc == LEX_OK) rc = phr_import_create_db(ictx->phictx);
  if (rc) return rc;
  // One record is the version alone. Deleting the staged file makes Commit remove an old lexeme
  // file too.
  if (count == 1) {
    QELSDK_INFO(kSrc, __func__, __LINE__, "No lexemes imported");
    QELSDK_INFO(kSrc, __func__, __LINE__, "Removing CDB file %s", ictx->cdb.stage);
    unlink(ictx->cdb.stage);
  }
  return LEX_OK;
}

}  // namespace

extern "C" {

LEX_IMPORT lex_import_init(const char *fname_cdb, const char *fname_phi, const char *fname_ips,
                           const char *tmpdir, uint32_t sort_ntmp, uint32_t sort_memusage) {
  if (fname_cdb == nullptr || fname_phi == nullptr || fname_ips == nullptr) {
    LI_ERR(0, LEX_BADPAR, "Names of all database files must be specified");
    return nullptr;
  }
  if (tmpdir != nullptr && !DirUsable(tmpdir)) {
    LI_ERR(errno, LEX_BADPAR, "Temporary directory is invalid or inaccessible");
    return nullptr;
  }
  for (const char *p : {fname_cdb, fname_phi, fname_ips}) {
    // Leaves room for the ten-character suffix of the staged and backup names, and keeps the
    // strcpy() calls below within their buffers.
    if (*p == '\0' || strlen(p) + 16 >= LEX_PATH_MAX) {
      LI_ERR(0, LEX_BADPAR, "Path is too long or empty");
      return nullptr;
    }
  }
  lex_import_t *ictx = new (std::nothrow) lex_import_t;
  if (ictx == nullptr) {
    LI_ERR(ENOMEM, LEX_NOMEM, "Unable to allocate memory for import context");
    return nullptr;
  }
  strcpy(ictx->cdb.final_path, fname_cdb);
  strcpy(ictx->phi.final_path, fname_phi);
  strcpy(ictx->ips.final_path, fname_ips);
  const char *dir = tmpdir ? tmpdir : "/tmp";
  // The temporary lexeme file.
  int fd = -1;
  // The 4 is the length of ".cdb", which follows the X characters in the template.
  if (make_path(ictx->fname_tmpcdb, sizeof ictx->fname_tmpcdb, dir, "lexXXXXXX", ".cdb") != 0 ||
      (fd = qelsdk_mkstemp(ictx->fname_tmpcdb, 4, 0600)) < 0) {
    LI_ERR(errno, LEX_FILE, "Unable to open lexemes CDB file %s for writing (or create)",
           ictx->fname_tmpcdb);
    // Cleared so that lex_import_close does not try to delete a file that was not created.
    ictx->fname_tmpcdb[0] = '\0';
    lex_import_close(ictx);
    return nullptr;
  }
  if (cdb_make_start(&ictx->cdbm_lex, fd) != 0) {
    LI_ERR(errno, LEX_CDB, "Unable to initialize lexemes CDB creation");
    // The context does not hold the descriptor yet, so it is closed here; cdbm_fd is still -1 and
    // close will leave the writer alone.
    close(fd);
    lex_import_close(ictx);
    return nullptr;
  }
  ictx->cdbm_fd = fd;
  // The word dictionary, filled by the phrase import.
  if (make_path(ictx->fname_dic, sizeof ictx->fname_dic, dir, "dicXXXXXX", ".cdb") != 0 ||
      (fd = qelsdk_mkstemp(ictx->fname_dic, 4, 0600)) < 0) {
    LI_ERR(errno, LEX_FILE, "Unable to open lexemes CDB file %s for writing (or create)",
           ictx->fname_dic);
    ictx->fname_dic[0] = '\0';
    lex_import_close(ictx);
    return nullptr;
  }
  // Just the reserved name is needed; the phrase import receives it as a path.
  close(fd);
  // The names the build writes under, beside the targets.
  for (Target *x : {&ictx->cdb, &ictx->phi, &ictx->ips}) {
    // Reserving the names now also shows at once that a target directory cannot be written, before
    // a long import.
    if (!Reserve(x->stage, sizeof x->stage, x->final_path, "new")) {
      LI_ERR(errno, LEX_FILE, "Unable to create a file beside %s", x->final_path);
      x->stage[0] = '\0';
      lex_import_close(ictx);
      return nullptr;
    }
  }
  ictx->phictx =
      phr_import_init(ictx->phi.stage, ictx->fname_dic, tmpdir, sort_ntmp, sort_memusage);
  // One null test covers both importers, because a failed phrase import leaves this pointer null
  // as well.
  ictx->ipictx = ictx->phictx ? ip_import_init(ictx->ips.stage, tmpdir) : nullptr;
  if (ictx->ipictx == nullptr) {
    lex_import_close(ictx);
    return nullptr;
  }
  return ictx;
}

LEX_IMPORT lex_import_init_dir(const char *dbdir, const char *name, const char *tmpdir,
                               uint32_t sort_ntmp, uint32_t sort_memusage) {
  if (!DirUsable(dbdir)) {
    LI_ERR(errno, LEX_BADPAR, "Database directory is invalid or inaccessible");
    return nullptr;
  }
  char cdb[LEX_PATH_MAX], phi[LEX_PATH_MAX], ips[LEX_PATH_MAX];
  // A name "db" gives db.cdb, db.phi and db.ips; without one the files are called cdb, phi and
  // ips.
  const bool named = name != nullptr && *name != '\0';
  if (make_path(cdb, sizeof cdb, dbdir, named ? name : "cdb", named ? ".cdb" : nullptr) != 0 ||
      make_path(phi, sizeof phi, dbdir, named ? name : "phi", named ? ".phi" : nullptr) != 0 ||
      make_path(ips, sizeof ips, dbdir, named ? name : "ips", named ? ".ips" : nullptr) != 0)
    return nullptr;
  return lex_import_init(cdb, phi, ips, tmpdir, sort_ntmp, sort_memusage);
}

int lex_import_setopt(LEX_IMPORT ictx, uint32_t options) {
  if (ictx == nullptr) return LEX_API;
  // Replaces the whole set of options. Keys stored while LEXI_CDB_UNIQUE_CTRL is off are not
  // hashed, so switching it on later checks just against keys stored while it was on.
  ictx->flags = options;
  return LEX_OK;
}

uint32_t lex_import_getopt(LEX_IMPORT ictx) { return ictx ? ictx->flags : 0; }

// All three importers get the same callback. Text import is refused without it, while
// lex_import_add takes data already converted.
int lex_import_set_callback(LEX_IMPORT ictx, LEX_DATA_IMPORT cb) {
  if (ictx == nullptr) return LEX_API;
  if (cb == nullptr) return LEX_BADPAR;
  ictx->import_data = cb;
  phr_import_set_callback(ictx->phictx, cb);
  ip_import_set_callback(ictx->ipictx, cb);
  return LEX_OK;
}

int lex_import_set_ucontext(LEX_IMPORT ictx, void *ucontext) {
  if (ictx == nullptr) return LEX_API;
  // The pointer is passed to the callback as it stands and stays the caller's, who must keep the
  // object alive while text is imported.
  ictx->ucontext = ucontext;
  phr_import_set_ucontext(ictx->phictx, ucontext);
  ip_import_set_ucontext(ictx->ipictx, ucontext);
  return LEX_OK;
}

int lex_import_file(LEX_IMPORT ictx, FILE *in, int lineno) {
  if (ictx == nullptr || ictx->built) return LEX_API;
  if (in == nullptr) return LEX_BADPAR;
  if (ictx->import_data == nullptr) {
    LI_ERR(0, LEX_API, "Data import is not set");
    return LEX_API;
  }
  // Starts counting afresh at 1 for line number 0, where lex_import_line would continue.
  ictx->lineno = lineno != 0 ? lineno : 1;
  char *buf = static_cast<char *>(malloc(kMaxFileLine));
  if (buf == nullptr) {
    LI_ERR(errno, LEX_FAIL, "Unable to initialize buffer for input reading");
    return LEX_FAIL;
  }
  int rc = LEX_OK;
  for (;;) {
    size_t n = 0;
    const int r = lex_read_line(in, buf, kMaxFileLine, &n);
    if (r == 0) break;
    if (r == LEX_FAIL) {
      LI_ERR(0, LEX_FAIL, "Too long line %d (max %u bytes)", ictx->lineno,
             static_cast<unsigned>(kMaxFileLine));
      rc = LEX_FAIL;
      break;
    }
    if (r < 0) {
      LI_ERR(errno, LEX_FILE, "Unable to read line %d", ictx->lineno);
      rc = LEX_FILE;
      break;
    }
    bool stop = false;
    rc = ImportLine(ictx, buf, buf + n, &stop);
    // Leaves lineno at the line that stopped the import. Records stored before it stay in the
    // context.
    if (rc != LEX_OK || stop) break;
    ++ictx->lineno;
  }
  free(buf);
  return rc;
}

int lex_import_line(LEX_IMPORT ictx, const char *text, uint32_t len, int lineno) {
  if (ictx == nullptr || ictx->built) return LEX_API;
  if (text == nullptr || len == 0) return LEX_BADPAR;
  if (ictx->import_data == nullptr) {
    LI_ERR(0, LEX_API, "Data import is not set");
    return LEX_API;
  }
  if (len > kMaxText) {
    LI_ERR(0, LEX_FAIL, "Unable to initialize line scanning");
    return LEX_FAIL;
  }
  if (lineno != 0)
    ictx->lineno = lineno;
  else if (ictx->lineno == 0)
    ictx->lineno = 1;
  const char *p = text, *end = text + len;
  // Splits at newlines without making an empty last line. Starting at 1, "a,1\nb,2\n" leaves
  // lineno at 3, while without the final newline it stays at 2, since that line was not closed.
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    bool stop = false;
    const int rc = ImportLine(ictx, p, nl ? nl : end, &stop);
    if (rc != LEX_OK || stop) return rc;
    if (nl == nullptr) break;
    ++ictx->lineno;
    p = nl + 1;
  }
  return LEX_OK;
}

int lex_import_add(LEX_IMPORT ictx, LEX_TYPE type, const char *key, uint32_t klen, const void *data,
                   uint32_t dsize) {
  if (ictx == nullptr || ictx->built) return LEX_API;
  if (key == nullptr || klen == 0) {
    LI_ERR(0, LEX_BADPAR, "Empty key");
    return LEX_BADPAR;
  }
  if (data == nullptr || dsize == 0) {
    LI_ERR(0, LEX_BADPAR, "Empty data");
    return LEX_BADPAR;
  }
  // The type is a set of bits tried in the order IP, phrase, lexeme. LEX_BADPAR from an importer
  // passes the key on to the next permitted kind; another result, success or error, is final.
  if (type & LEX_IP) {
    const int rc = ip_import_add(ictx->ipictx, key, klen, data, dsize);
    if (rc != LEX_BADPAR) return rc;
  }
  if (type & LEX_PHRASE) {
    const int rc = phr_import_add(ictx->phictx, key, klen, data, dsize);
    if (rc != LEX_BADPAR) return rc;
  }
  if (type & LEX_LEXEME) {
    // Tested before the size is used, so dsize + 1 cannot wrap around.
    if (dsize > LEX_MAX_DATA) {
      LI_ERR(0, LEX_BADPAR, "Too huge data (size: %u, max: %u)", dsize, LEX_MAX_DATA);
      return LEX_BADPAR;
    }
    int rc = ensure_databuf(&ictx->data, &ictx->dsize, dsize + 1);
    if (rc) return rc;
    memcpy(ictx->data + 1, data, dsize);
    rc = StoreLexeme(ictx, key, klen, dsize);
    ensure_databuf(&ictx->data, &ictx->dsize, 0);
    return rc;
  }
  LI_ERR(0, LEX_BADPAR, "Lexeme is invalid or lexeme type is not permitted for importing");
  return LEX_BADPAR;
}

int lex_import_create_db(LEX_IMPORT ictx) {
  if (ictx == nullptr || ictx->built || ictx->cdbm_fd < 0) return LEX_API;
  // Set before the work begins, so a failed build cannot be repeated with the same context.
  ictx->built = true;
  if (qelsdk_thread_create(&ictx->thread_ip, IpThread, ictx) != 0) {
    LI_ERR(errno, LEX_FAIL, "Unable to start IP DB creation thread");
    return LEX_FAIL;
  }
  ictx->ip_started = true;
  int rc = BuildLexemesAndPhrases(ictx);
  // Joined even when the other half failed, because the thread uses this context, and its staged
  // file must be complete before Commit or RemoveStage touches it.
  const int ip = JoinIp(ictx);
  if (rc == LEX_OK) rc = ip;
  // Runs when both halves succeeded; otherwise the old files stay as they were.
  if (rc == LEX_OK) rc = Commit(ictx);
  RemoveStage(ictx);
  return rc;
}

void lex_import_close(LEX_IMPORT ictx) {
  if (ictx == nullptr) return;
  // Comes first, since the thread may still be using what is released below.
  JoinIp(ictx);
  // Holds when no build got as far as finishing the file; cdb_make_finish() then also releases the
  // writer's memory.
  if (ictx->cdbm_fd >= 0) {
    cdb_make_finish(&ictx->cdbm_lex);
    close(ictx->cdbm_fd);
    ictx->cdbm_fd = -1;
  }
  if (ictx->fname_tmpcdb[0] && unlink(ictx->fname_tmpcdb) != 0 && errno != ENOENT)
    LI_ERR(errno, 0, "Could not remove temporary CDB file %s", ictx->fname_tmpcdb);
  phr_import_close(ictx->phictx);
  ip_import_close(ictx->ipictx);
  if (ictx->fname_dic[0]) unlink(ictx->fname_dic);
  RemoveStage(ictx);
  free(ictx->data);
  delete ictx;
}

int import_trust_class(const char *text, uint32_t len, unsigned char *out, uint32_t osize,
                       uint32_t *written, void *ctx) {
  // Zero tells LexemeLine that a failure below is a conversion error and not a request for more
  // room.
  if (written) *written = 0;
  if (text == nullptr || written == nullptr || ctx == nullptr) return -1;
  uint32_t i = 0;
  while (i < len && IsBlank(text[i])) ++i;
  QELSDK_MSG_TRUST_CLASS tc;
  if (qelsdk_string_to_trust_class(text + i, &tc) != 0) return -1;
  lexpkf_sdk_t sdk{};
  sdk.type = tc.trust;
  // Class in the high byte, probability in the low one: class 3 with probability 80 gives 3 * 256
  // + 80 = 848.
  sdk.rule_id = static_cast<uint16_t>(tc.classId << 8 | tc.probability);
  // One byte carries two values: 178 gives a score of 50 from the low seven bits and case_sens 1
  // from the top bit.
  sdk.score = tc.reserved & 0x7f;
  sdk.case_sens = tc.reserved >> 7;
  auto packer = static_cast<LEXPK_PACKER>(ctx);
  // The packer is reused from line to line, so what the last one added has to go first.
  lexpk_packer_reset(packer);
  const unsigned char *packed = nullptr;
  uint32_t size = 0;
  if (lexpk_packer_add(packer, 0, 0, LEXPK_SDK, &sdk, sizeof sdk) != LEX_OK ||
      lexpk_packer_pack(packer, &packed, &size) != LEX_OK)
    return -1;
  *written = size;
  // The size has been reported already, so LexemeLine can enlarge its buffer and call again.
  if (size > osize || out == nullptr) return -1;
  memcpy(out, packed, size);
  return 0;
}

int lexemes_create_database_fp(FILE *src, const char *dbdir, const char *name, const char *tmpdir,
                               uint32_t sort_ntmp, uint32_t sort_memusage) {
  if (src == nullptr || dbdir == nullptr) return -1;
  LEX_IMPORT ictx = lex_import_init_dir(dbdir, name, tmpdir, sort_ntmp, sort_memusage);
  if (ictx == nullptr) return -1;
  LEXPK_PACKER packer = lexpk_packer_init();
  int rc = packer ? LEX_OK : LEX_NOMEM;
  if (rc == LEX_OK) rc = lex_import_set_callback(ictx, import_trust_class);
  if (rc == LEX_OK) rc = lex_import_set_ucontext(ictx, packer);
  if (rc == LEX_OK) rc = lex_import_file(ictx, src, 1);
  if (rc == LEX_OK) rc = lex_import_create_db(ictx);
  // Runs after success as well as failure and deletes the temporary files. The packer is freed
  // after it, because the context still refers to it as ucontext.
  lex_import_close(ictx);
  lexpk_packer_free(packer);
  return rc == LEX_OK ? 0 : -1;
}

int lexemes_create_database(const char *src_path, const char *dbdir, const char *name,
                            const char *tmpdir, uint32_t sort_ntmp, uint32_t sort_memusage) {
  if (src_path == nullptr) return -1;
  FILE *f = fopen(src_path, "rb");
  if (f == nullptr) {
    LI_ERR(errno, LEX_FILE, "Unable to open input CSV file %s", src_path);
    return -1;
  }
  // The callee reads the stream but does not close it, so closing stays here, and stdin can be
  // passed the same way.
  const int rc = lexemes_create_database_fp(f, dbdir, name, tmpdir, sort_ntmp, sort_memusage);
  fclose(f);
  return rc;
}

int lexemes_create_database_stdin(const char *dbdir, const char *name, const char *tmpdir,
                                  uint32_t sort_ntmp, uint32_t sort_memusage) {
  return lexemes_create_database_fp(stdin, dbdir, name, tmpdir, sort_ntmp, sort_memusage);
}

}  // extern "C"
