// Phrase import: the caller's phrases go through three pipes to three
// external sorts on worker threads, their data to a temporary file; a
// dictionary thread turns the sorted words into the phrase dictionary.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "phrase_import_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

constexpr const char kSrc[] = "phrase_import.cpp";
// Checked in phr_import_line only; phr_scan_text accepts longer text, and phr_import_file is
// bounded by kMaxFileLine instead.
constexpr uint32_t kMaxLineText = 6145;  // phr_import_line
constexpr size_t kMaxFileLine = 65536;   // phr_import_file
constexpr uint32_t kMaxDataText = 2047;
// Record bytes one tree node costs across the three sorts.
constexpr uint32_t kNodeCost = PHR_PHRASE_REC + PHR_WORD_REC + 2 * PHR_WORD_REC;
// Start words and other words carry values of different length and first byte, so one lookup in
// the dictionary tells whether a word can begin a phrase.
constexpr unsigned char kStartValue[5] = {0x30, 0, 0, 0, 0};
constexpr unsigned char kWordValue[1] = {0x20};

#define PHR_ERR(err, code, ...) QELSDK_ERROR(kSrc, __func__, __LINE__, (err), (code), __VA_ARGS__)

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Creating a file in a directory takes both write and search permission, so both are tested. A
// null or empty name fails before stat is reached.
bool DirUsable(const char *dir) {
  struct stat st;
  return dir != nullptr && *dir != '\0' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir, W_OK | X_OK) == 0;
}

// Runs one sort; then reads its pipe to the end, so the writer never meets
// a closed pipe whatever happened.
QELSDK_THREADRESULT SortThread(void *arg) {
  auto *job = static_cast<phr_sort_job *>(arg);
  job->rc = emsort_process(job->sort);
  if (job->rc != 0) {
    // A failed sort may leave input unread. Discarding it here until the caller closes the write
    // end keeps the caller's writes from blocking on a full pipe or failing on a closed one. The
    // read end itself stays open until JoinSort closes it.
    QELSDK_ERROR(kSrc, __func__, __LINE__, emsort_errno(job->sort), LEX_FAIL, "Sorting error");
    char sink[4096];
    while (fread(sink, 1, sizeof sink, job->fpr) > 0) {
    }
  }
  return nullptr;
}

// Joins a sort thread (once) and closes its pipe's read end; its result.
int JoinSort(phr_sort_job *job) {
  // The flag makes repeated calls harmless: the dictionary thread joins the two word sorts first,
  // and phr_import_close may call this again later, when it gets only the stored result. A job
  // whose thread was never created skips the join.
  if (job->started) {
    qelsdk_thread_join(&job->thread);
    job->started = false;
  }
  if (job->fpr) {
    fclose(job->fpr);
    job->fpr = nullptr;
  }
  return job->rc;
}

// Closes a pipe's write end: the sort's input ends.
int CloseWriter(phr_sort_job *job) {
  // A writer that is already closed counts as success. For an open one the fclose result matters,
  // because buffered lines reach the pipe only at that flush, and a failure there means lost
  // records.
  if (job->fpw == nullptr) return 0;
  const int rc = fclose(job->fpw);
  job->fpw = nullptr;
  return rc;
}

// Builds one pipe, sort and thread, in that order, since the thread needs both the sort and the
// read end. On failure whatever was already stored in the job stays there, and phr_import_init
// releases it through phr_import_close.
int OpenJob(phr_import_t *ictx, phr_sort_job *job, int nfiles, int nnodes, int recsize,
            const char *tmpdir, const char *what) {
  int fds[2];
  if (pipe(fds) != 0) {
    PHR_ERR(errno, LEX_FAIL, "Unable to create pipe for %s", what);
    return LEX_FAIL;
  }
  job->fpr = fdopen(fds[0], "rb");
  job->fpw = fdopen(fds[1], "wb");
  if (job->fpr == nullptr || job->fpw == nullptr) {
    PHR_ERR(errno, LEX_FAIL, "Unable to create pipe for %s", what);
    // Only a descriptor that got no stream is closed here. One that did belongs to its FILE, which
    // phr_import_close closes later; closing it here too would close it twice.
    if (job->fpr == nullptr) close(fds[0]);
    if (job->fpw == nullptr) close(fds[1]);
    return LEX_FAIL;
  }
  job->sort = emsort_open_dir(tmpdir, nullptr, nullptr, nfiles, nnodes, recsize, job->fpr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
  if (job->sort == nullptr) {
    PHR_ERR(errno, LEX_FAIL, "Unable to initialize sort for %s", what);
    return LEX_FAIL;
  }
  if (qelsdk_thread_create(&job->thread, SortThread, job) != 0) {
    PHR_ERR(errno, LEX_FAIL, "Unable to start %s sort thread", what);
    return LEX_FAIL;
  }
  // Set only after the thread exists, because JoinSort joins whenever this is true.
  job->started = true;
  (void)ictx;
  return LEX_OK;
}

// Writes the dictionary from the two sorted word streams: start words with
// {0x30, 0, 0, 0, 0}, then the other words with {0x20}.
int WriteDictionary(phr_import_t *ictx) {
  // Runs on the dictionary thread after both word sorts have been joined, so the two sort
  // descriptors are read by this thread alone. Any existing file of that name is truncated, and
  // every failure after the open removes the file, so no partial dictionary is left behind.
  const int fd = open(ictx->fname_dic, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    PHR_ERR(errno, LEX_FILE, "Unable open dictionary CDB file %s", ictx->fname_dic);
    return LEX_FILE;
  }
  struct cdb_make cdbm;
  if (cdb_make_start(&cdbm, fd) != 0) {
    PHR_ERR(errno, LEX_CDB, "Unable to create dictionary CDB");
    close(fd);
    unlink(ictx->fname_dic);
    return LEX_CDB;
  }
  int rc = LEX_OK;
  char *sw = static_cast<char *>(malloc(PHR_WORD_REC));
  char *w = static_cast<char *>(malloc(PHR_WORD_REC));
  if (sw == nullptr || w == nullptr) {
    PHR_ERR(errno, LEX_NOMEM, "Unable to allocate memory for dictionary");
    rc = LEX_NOMEM;
  }
  t_ExtSortDesc *ss = ictx->start_job.sort, *ws = ictx->word_job.sort;
  if (rc == LEX_OK) {
    // First pass: every start word goes in with the start value. A record ends in LF, which is not
    // part of the key, so "new" plus LF has strlen 4 and is stored with length 3.
    for (int r = emsort_readFirst(ss, sw); r == 1 && rc == LEX_OK; r = emsort_readNext(ss, sw, 1)) {
      const size_t n = strlen(sw) - 1;  // without the LF
      if (cdb_make_add(&cdbm, sw, n, kStartValue, sizeof kStartValue) != 0) {
        PHR_ERR(errno, LEX_CDB, "Unable to insert word into dictionary CDB");
        rc = LEX_CDB;
      }
    }
  }
  if (rc == LEX_OK) {
    // Both streams are sorted in the same order: a word that also starts a
    // phrase keeps its start value.
    int rs = emsort_readFirst(ss, sw);
    for (int r = emsort_readFirst(ws, w); r == 1 && rc == LEX_OK; r = emsort_readNext(ws, w, 1)) {
      // Starts as nonzero so that an exhausted start stream cannot look like a match.
      int c = 1;
      while (rs == 1 && (c = emsort_linecmp(sw, w)) < 0) rs = emsort_readNext(ss, sw, 1);
      if (rs == 1 && c == 0) continue;
      const size_t n = strlen(w) - 1;
      if (cdb_make_add(&cdbm, w, n, kWordValue, sizeof kWordValue) != 0) {
        PHR_ERR(errno, LEX_CDB, "Unable to insert word into dictionary CDB");
        rc = LEX_CDB;
      }
    }
  }
  free(sw);
  free(w);
  // Finishing and closing happen after an earlier error as well, to release what the writer holds.
  // Their own failures are then ignored, so the first error code is the one returned.
  if (cdb_make_finish(&cdbm) != 0 && rc == LEX_OK) {
    PHR_ERR(errno, LEX_CDB, "Unable to finish dictionary CDB");
    rc = LEX_CDB;
  }
  if (close(fd) != 0 && rc == LEX_OK) {
    PHR_ERR(errno, LEX_FILE, "Unable to finish dictionary CDB");
    rc = LEX_FILE;
  }
  if (rc != LEX_OK) unlink(ictx->fname_dic);
  return rc;
}

QELSDK_THREADRESULT DictionaryThread(void *arg) {
  auto *ictx = static_cast<phr_import_t *>(arg);
  int rc = 0;
  // Each join returns only when that sort has seen the end of its input, that is, after the caller
  // has closed the write end in phr_import_get_dic or phr_import_close. Until then this thread
  // just waits. Both are joined even if the first failed.
  if (JoinSort(&ictx->start_job) != 0) {
    PHR_ERR(emsort_errno(ictx->start_job.sort), LEX_FAIL,
            "Start words sort thread finished with error");
    rc = -1;
  }
  if (JoinSort(&ictx->word_job) != 0) {
    PHR_ERR(emsort_errno(ictx->word_job.sort), LEX_FAIL,
            "Dictionary sort thread finished with error");
    rc = -1;
  }
  // phr_import_close sets this flag before it closes the writers, so a sort that ended only
  // because of the close is always followed by seeing it set, and no dictionary is written.
  if (rc == 0 && ictx->closing.load()) rc = -1;
  if (rc == 0 && WriteDictionary(ictx) != LEX_OK) rc = -1;
  // Marks the file as created by this import, which lets phr_import_set_dic and phr_import_close
  // delete it. The caller's thread reads flags and dic_rc after joining this thread, so no lock is
  // needed.
  if (rc == 0) ictx->flags |= PHRI_OURDIC;
  ictx->dic_rc = rc;
  return nullptr;
}

bool SendLine(FILE *fp, const char *text, size_t n) {
  return fwrite(text, 1, n, fp) == n && putc('\n', fp) != EOF;
}

// The fewest bytes that hold `n`, big-endian.
uint32_t LengthBytes(uint32_t n) {
  // For example 255 takes 1 byte, 256 and 65535 take 2, and 65536 takes 3. Zero would give 1, but
  // phr_import_add rejects empty data earlier.
  return n < 0x100u ? 1 : n < 0x10000u ? 2 : n < 0x1000000u ? 3 : 4;
}

// Converts one data text for the pending phrase and adds it. LEX_OK (also
// when skipped with a warning) or an error that ends the scan.
int AddData(phr_import_t *ictx, const char *phrase, uint32_t plen, const char *text, uint32_t len,
            int lineno) {
  if (len > kMaxDataText) {
    QELSDK_WARN(kSrc, __func__, __LINE__, "In line %d too long data string, skipping\n", lineno);
    return LEX_OK;
  }
  // The callback gets a NUL-terminated copy, since the text in the line is followed by a comma or
  // the line end. The length check above leaves room for the terminator.
  char buf[kMaxDataText + 1];
  memcpy(buf, text, len);
  buf[len] = '\0';
  int rc = ensure_databuf(&ictx->data, &ictx->dsize, 0);
  if (rc) return rc;
  uint32_t written = 0;
  int r = ictx->data_import(buf, len, ictx->data, ictx->dsize, &written, ictx->ucontext);
  if (r != 0) {
    // A failing callback tells two cases apart through `written`. A value within the buffer size
    // is a real conversion error; a larger one is the size it needs. With a buffer of 100 bytes
    // and 250 reported, the buffer is enlarged for 250 and the callback is run once more; a second
    // failure skips the data.
    if (written <= ictx->dsize) {
      QELSDK_WARN(kSrc, __func__, __LINE__,
                  "Data conversion for line %d failed with error %d, skipping", lineno, r);
      return LEX_OK;
    }
    if (written > LEX_MAX_DATA) {
      QELSDK_WARN(kSrc, __func__, __LINE__, "To huge data (size %d, max %d) in line %d, skipping",
                  static_cast<int>(written), static_cast<int>(LEX_MAX_DATA), lineno);
      return LEX_OK;
    }
    rc = ensure_databuf(&ictx->data, &ictx->dsize, written);
    if (rc) return rc;
    written = 0;
    r = ictx->data_import(buf, len, ictx->data, ictx->dsize, &written, ictx->ucontext);
    if (r != 0) {
      QELSDK_WARN(kSrc, __func__, __LINE__,
                  "Data conversion for line %d failed with error %d, skipping", lineno, r);
      ensure_databuf(&ictx->data, &ictx->dsize, 0);
      return LEX_OK;
    }
  }
  // A callback that reports success with more bytes than the buffer holds is not believed, as
  // phr_import_add would read past the end of the buffer.
  if (written > ictx->dsize) {
    QELSDK_WARN(kSrc, __func__, __LINE__,
                "Data conversion for line %d failed with error %d, skipping", lineno, r);
    return LEX_OK;
  }
  rc = phr_import_add(ictx, phrase, plen, ictx->data, written);
  ensure_databuf(&ictx->data, &ictx->dsize, 0);
  // A phrase or data that phr_import_add refuses, such as a conversion that gave zero bytes, costs
  // only this entry. Other errors, such as a failed write, are passed on and end the whole scan.
  if (rc == LEX_BADPAR) {
    QELSDK_WARN(kSrc, __func__, __LINE__, "Skipping phrase in line %d", lineno);
    return LEX_OK;
  }
  return rc;
}

bool DataChar(char c) { return c != ',' && c != '\r' && c != '\n' && c != '\0'; }

// Scans one line (without its LF). *stop when it is not a phrase line.
int ScanLine(phr_import_t *ictx, const char *p, const char *end, int lineno, bool *stop) {
  *stop = false;
  if (p < end && end[-1] == '\r') --end;
  // An empty line is skipped and scanning goes on, whereas a nonempty line without a comma sets
  // *stop. Both return LEX_OK, so the caller must look at *stop to tell them apart.
  if (p == end) return LEX_OK;
  const char *comma = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p)));
  if (comma == nullptr) {
    *stop = true;
    return LEX_OK;
  }
  uint32_t nonblank = 0;
  for (const char *q = p; q < comma; ++q) {
    if (*q == '\r' || *q == '\0') {
      *stop = true;
      return LEX_OK;
    }
    if (!IsBlank(*q)) ++nonblank;
  }
  // The text before the comma needs at least two characters other than space and TAB: "a,x" ends
  // the scan. Whether it really has two words is checked later by phr_import_add, which turns
  // "ab,x" into a warning and a skipped entry.
  if (nonblank < 2) {
    *stop = true;
    return LEX_OK;
  }
  const uint32_t plen = static_cast<uint32_t>(comma - p);
  if (plen >= PHR_MAX_PHRASE) {
    QELSDK_WARN(kSrc, __func__, __LINE__, "In line %d too long phrase - ignored\n", lineno);
    return LEX_OK;
  }
  // One line can add several data entries for the same phrase. A single comma between data
  // characters belongs to the data, and an empty field separates entries: "new york,a,b,,c" adds
  // "a,b" and then "c". A phrase followed by no data adds nothing.
  const char *q = comma;
  while (q < end) {
    // Reached when an entry ended at a CR or NUL inside the line; the text from there to the next
    // comma is dropped.
    if (*q != ',') {
      ++q;
      continue;
    }
    const char *d = q + 1, *e = d;
    while (e < end && DataChar(*e)) ++e;
    if (e == d) {
      ++q;
      continue;
    }
    // Looks one character past the comma, so a comma followed by another comma or by the line end
    // is left as a separator.
    while (e + 1 < end && *e == ',' && DataChar(e[1])) {
      e += 2;
      while (e < end && DataChar(*e)) ++e;
    }
    const int rc = AddData(ictx, p, plen, d, static_cast<uint32_t>(e - d), lineno);
    if (rc != LEX_OK) return rc;
    // Resumes on the character that ended the entry, not after it, because that comma may
    // introduce the next one.
    q = e;
  }
  return LEX_OK;
}

bool Running(const phr_import_t *ictx) {
  // Once phr_import_get_dic has run, the word pipes are closed and later phrases could no longer
  // reach the dictionary, so adding is refused from then on, even if building the dictionary
  // failed.
  return ictx != nullptr && ictx->phrase_job.sort != nullptr && !ictx->dic_done && !ictx->built;
}

int NoCallback() {
  QELSDK_ERROR(kSrc, "phr_scan", __LINE__, 0, LEX_API, "Import callback is not set");
  return LEX_API;
}

}  // namespace

extern "C" {

// The stored words point into `s`; they are neither copied nor NUL-terminated. In " new  york" it
// finds offset 1 with length 3 and offset 6 with length 4. Since the count may exceed max_words,
// callers must compare it before using the array.
int split_phrase(const char *s, uint32_t len, split_t *split, uint32_t max_words,
                 uint32_t max_word) {
  uint32_t n = 0;
  uint32_t i = 0;
  while (i < len) {
    while (i < len && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    if (i == len) break;
    const uint32_t start = i;
    while (i < len && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    if (i - start > max_word) return LEX_BADPAR;
    if (n < max_words) split[n] = split_t{s + start, i - start};
    ++n;
  }
  return static_cast<int>(n);
}

PHR_IMPORT phr_import_init(const char *fname_phi, const char *fname_dic, const char *tmpdir,
                           uint32_t sort_ntmp, uint32_t sort_memusage) {
  if (fname_phi == nullptr || fname_dic == nullptr) return nullptr;
  if (tmpdir != nullptr && !DirUsable(tmpdir)) {
    PHR_ERR(errno, LEX_BADPAR, "Temporary directory is invalid or inaccessible");
    return nullptr;
  }
  // The strcpy calls below rely on these limits.
  if (strlen(fname_phi) + 8 >= LEX_PATH_MAX || strlen(fname_dic) >= LEX_PATH_MAX) {
    PHR_ERR(0, LEX_BADPAR, "Path is too long");
    return nullptr;
  }
  if (access(fname_phi, F_OK) == 0)
    QELSDK_WARN(kSrc, __func__, __LINE__, "PHI file %s already exists and will be rewritten",
                fname_phi);
  if (access(fname_dic, F_OK) == 0)
    QELSDK_INFO(kSrc, __func__, __LINE__, "CDB file %s already exists and will be rewritten",
                fname_dic);
  phr_import_t *ictx = new (std::nothrow) phr_import_t;
  if (ictx == nullptr) {
    PHR_ERR(ENOMEM, LEX_NOMEM, "Unable to allocate memory for import context");
    return nullptr;
  }
  phr_fill_header_version(&ictx->header);
  strcpy(ictx->fname_phi, fname_phi);
  strcpy(ictx->fname_dic, fname_dic);
  const char *dir = tmpdir ? tmpdir : "/tmp";
  if (make_path(ictx->fname_data, sizeof ictx->fname_data, dir, "dataXXXXXX", nullptr) != 0) {
    PHR_ERR(0, LEX_FILE, "Unable to create temporary data file");
    // Up to the point where the temporary file exists, the context is simply deleted.
    // phr_import_close would unlink fname_data, which at this stage is only a name template.
    delete ictx;
    return nullptr;
  }
  const int fd = qelsdk_mkstemp(ictx->fname_data, 0, 0600);
  if (fd < 0) {
    PHR_ERR(errno, LEX_FILE, "Unable to create temporary data file");
    delete ictx;
    return nullptr;
  }
  ictx->fp_data = fdopen(fd, "w+b");
  if (ictx->fp_data == nullptr) {
    PHR_ERR(errno, LEX_FILE, "Unable to open temporary data file descriptor");
    // fp_data is still null, so phr_import_close would not close this descriptor; it does remove
    // the file.
    close(fd);
    phr_import_close(ictx);
    return nullptr;
  }
  // Values out of range are silently ignored and the defaults stay. The total is shared as a
  // quarter, a quarter and a half: the default 24 gives 6, 6 and 12.
  if (sort_ntmp >= 10 && sort_ntmp <= 215) ictx->sort_ntmp = sort_ntmp;
  // The argument is in MiB, widened first so the shift cannot overflow. One MiB gives 1048576 /
  // 7209 = 145 nodes and 21 MiB gives 3054; 0, or 22 and more, falls outside the range and keeps
  // the default. The word sort gets twice the nodes, which kNodeCost already counts.
  const uint64_t bytes = static_cast<uint64_t>(sort_memusage) << 20;
  if (bytes >= 735319u && bytes <= 22146047u)
    ictx->sort_nnodes = static_cast<uint32_t>(bytes / kNodeCost);
  const int n4 = static_cast<int>(ictx->sort_ntmp / 4), n2 = static_cast<int>(ictx->sort_ntmp / 2);
  const int nodes = static_cast<int>(ictx->sort_nnodes);
  // Every sort and its thread start here, before the caller can write: a
  // pipe without a reader would block the caller for ever.
  if (OpenJob(ictx, &ictx->phrase_job, n4, nodes, PHR_PHRASE_REC, dir, "phrases") != LEX_OK ||
      OpenJob(ictx, &ictx->start_job, n4, nodes, PHR_WORD_REC, dir, "first words") != LEX_OK ||
      OpenJob(ictx, &ictx->word_job, n2, 2 * nodes, PHR_WORD_REC, dir, "dictionary") != LEX_OK) {
    phr_import_close(ictx);
    return nullptr;
  }
  // Started last, since it begins by joining the two word sorts.
  if (qelsdk_thread_create(&ictx->thread_dic, DictionaryThread, ictx) != 0) {
    PHR_ERR(errno, LEX_FAIL, "Unable to start dictionary creation thread");
    phr_import_close(ictx);
    return nullptr;
  }
  ictx->dic_started = true;
  return ictx;
}

PHR_IMPORT phr_import_init_dir(const char *dbdir, const char *tmpdir, uint32_t sort_ntmp,
                               uint32_t sort_memusage) {
  if (!DirUsable(dbdir)) {
    PHR_ERR(errno, LEX_BADPAR, "DB directory is invalid or inaccessible");
    return nullptr;
  }
  char phi[LEX_PATH_MAX], dic[LEX_PATH_MAX];
  if (make_path(phi, sizeof phi, dbdir, "phi", nullptr) != 0 ||
      make_path(dic, sizeof dic, dbdir, "cdb", nullptr) != 0)
    return nullptr;
  return phr_import_init(phi, dic, tmpdir, sort_ntmp, sort_memusage);
}

int phr_import_set_callback(PHR_IMPORT ictx, LEX_DATA_IMPORT cb) {
  if (ictx == nullptr) return LEX_API;
  if (cb == nullptr) return LEX_BADPAR;
  // Needed by the text and file imports only; phr_import_add takes data that is already converted.
  ictx->data_import = cb;
  return LEX_OK;
}

int phr_import_set_ucontext(PHR_IMPORT ictx, void *ucontext) {
  if (ictx == nullptr) return LEX_API;
  ictx->ucontext = ucontext;
  return LEX_OK;
}

int phr_import_add(PHR_IMPORT ictx, const char *phrase, uint32_t len, const void *data,
                   uint32_t dsize) {
  if (!Running(ictx)) return LEX_API;
  if (phrase == nullptr || len == 0 || data == nullptr || dsize == 0) return LEX_BADPAR;
  if (len > PHR_MAX_PHRASE) {
    PHR_ERR(0, LEX_BADPAR, "Too long phrase (length : %u, max: %u) in iteration %u", len,
            PHR_MAX_PHRASE, ictx->iteration);
    return LEX_BADPAR;
  }
  if (dsize > LEX_MAX_DATA) {
    PHR_ERR(0, LEX_BADPAR, "Too huge data (size: %u, max: %u) in iteration %u", dsize, LEX_MAX_DATA,
            ictx->iteration);
    return LEX_BADPAR;
  }
  // A comma, line end or NUL would break the phrase record.
  for (uint32_t i = 0; i < len; ++i) {
    const char c = phrase[i];
    if (c == ',' || c == '\r' || c == '\n' || c == '\0') return LEX_BADPAR;
  }
  split_t words[PHR_MAX_WORDS];
  const int n = split_phrase(phrase, len, words, PHR_MAX_WORDS, PHR_MAX_WORD);
  // A phrase has at least two words. The upper bound also protects the loops below, as
  // split_phrase counts words beyond the array without storing them.
  if (n < 2 || n > static_cast<int>(PHR_MAX_WORDS)) return LEX_BADPAR;
  const uint32_t nb = LengthBytes(dsize);
  // Computed in 64 bits so the sum cannot wrap. The limit keeps header plus data area within what
  // a 32-bit offset can address.
  if (static_cast<uint64_t>(ictx->data_end) + nb + dsize > 0xFFFFFFFFu - PHI_HEADER_V3) {
    PHR_ERR(0, LEX_FAIL, "Too much phrase data in iteration %u", ictx->iteration);
    return LEX_FAIL;
  }
  if (!SendLine(ictx->start_job.fpw, words[0].word, words[0].len)) {
    PHR_ERR(errno, LEX_FILE, "Unable to send start word to dictionary sort routine");
    return LEX_FILE;
  }
  for (int i = 1; i < n; ++i) {
    if (!SendLine(ictx->word_job.fpw, words[i].word, words[i].len)) {
      PHR_ERR(errno, LEX_FILE, "Unable to send word to dictionary sort routine");
      return LEX_FILE;
    }
  }
  unsigned char len_bytes[4];
  qelsdk_put_u32be(len_bytes, dsize);
  const uint32_t offset = ictx->data_end;
  // Only the low bytes of the big-endian length are written. For 300 bytes of data nb is 2 and the
  // bytes are 01 2C; the next record then begins 302 bytes further on.
  if (fwrite(len_bytes + 4 - nb, 1, nb, ictx->fp_data) != nb ||
      fwrite(data, 1, dsize, ictx->fp_data) != dsize) {
    PHR_ERR(errno, LEX_FILE, "Unable to write data to data file");
    return LEX_FILE;
  }
  ictx->data_end += nb + dsize;
  // The record is rebuilt from the split words, so differences in blanks vanish and equal phrases
  // sort together. A first phrase "new york" with 300 bytes of data gives "new
  // york,0000000000,2,0000000000". The offset is the one taken before data_end moved, pointing at
  // the length bytes.
  FILE *fp = ictx->phrase_job.fpw;
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    if (i) ok = putc(' ', fp) != EOF;
    ok = ok && fwrite(words[i].word, 1, words[i].len, fp) == words[i].len;
  }
  if (!ok || fprintf(fp, ",%010u,%u,%010u\n", offset, nb, ictx->iteration) < 0) {
    PHR_ERR(errno, LEX_FILE, "Unable to send phrase to sort routine");
    return LEX_FILE;
  }
  ictx->iteration++;
  return LEX_OK;
}

int phr_scan_text(phr_import_t *ictx, const char *line, size_t size, int lineno) {
  if (!Running(ictx)) return LEX_API;
  if (ictx->data_import == nullptr) return NoCallback();
  // A nonzero number restarts the count; zero continues from the previous call. The count advances
  // only past an LF, so text passed without one leaves the next call with 0 on the same number.
  if (lineno != 0)
    ictx->lineno = lineno;
  else if (ictx->lineno == 0)
    ictx->lineno = 1;
  const char *p = line, *end = line + size;
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    bool stop = false;
    const int rc = ScanLine(ictx, p, nl ? nl : end, ictx->lineno, &stop);
    // A line that is no phrase line ends the scan with LEX_OK, leaving the rest of the text unread
    // and lineno at that line.
    if (rc != LEX_OK || stop) return rc;
    if (nl == nullptr) break;
    ++ictx->lineno;
    p = nl + 1;
  }
  return LEX_OK;
}

int phr_import_line(PHR_IMPORT ictx, const char *line, uint32_t size, int lineno) {
  if (!Running(ictx)) return LEX_API;
  if (line == nullptr || size == 0) return LEX_BADPAR;
  if (size > kMaxLineText) {
    PHR_ERR(0, LEX_FAIL, "Unable to initialize line scanning");
    return LEX_FAIL;
  }
  return phr_scan_text(ictx, line, size, lineno);
}

int phr_import_file(PHR_IMPORT ictx, FILE *infile, int lineno) {
  if (!Running(ictx)) return LEX_API;
  if (infile == nullptr) return LEX_BADPAR;
  if (ictx->data_import == nullptr) return NoCallback();
  // Unlike phr_scan_text, zero restarts at 1 here and does not continue an earlier count.
  ictx->lineno = lineno != 0 ? lineno : 1;
  char *buf = static_cast<char *>(malloc(kMaxFileLine));
  if (buf == nullptr) {
    PHR_ERR(errno, LEX_NOMEM, "Unable to initialize buffer for input reading");
    return LEX_NOMEM;
  }
  int rc = LEX_OK;
  for (;;) {
    size_t n = 0;
    const int r = lex_read_line(infile, buf, kMaxFileLine, &n);
    if (r == 0) break;
    if (r < 0) {
      rc = r;
      if (r == LEX_FAIL)
        PHR_ERR(0, LEX_FAIL, "Too long line %d (max %u bytes)", ictx->lineno,
                static_cast<unsigned>(kMaxFileLine));
      else
        PHR_ERR(errno, LEX_FILE, "Unable to read line %d", ictx->lineno);
      break;
    }
    bool stop = false;
    rc = ScanLine(ictx, buf, buf + n, ictx->lineno, &stop);
    if (rc != LEX_OK || stop) break;
    ++ictx->lineno;
  }
  free(buf);
  return rc;
}

int phr_import_get_dic(PHR_IMPORT ictx, const char **path) {
  if (ictx == nullptr || ictx->phrase_job.sort == nullptr) return LEX_API;
  if (path == nullptr) return LEX_BADPAR;
  *path = nullptr;
  // The first call does the work and later calls return its remembered result, a failure included.
  // Closing the two word pipes ends their sorts, which lets the dictionary thread go on; the
  // phrase pipe stays open.
  if (!ictx->dic_done) {
    ictx->dic_done = true;
    const int c1 = CloseWriter(&ictx->start_job), c2 = CloseWriter(&ictx->word_job);
    if (ictx->dic_started) {
      qelsdk_thread_join(&ictx->thread_dic);
      ictx->dic_started = false;
    } else {
      ictx->dic_rc = -1;
    }
    // The flush at close failed, so words may be missing and the dictionary is rejected even if
    // the thread succeeded.
    if (c1 != 0 || c2 != 0) {
      PHR_ERR(errno, LEX_FILE, "Unable to send word to dictionary sort routine");
      ictx->dic_rc = -1;
    }
    if (ictx->dic_rc != 0) PHR_ERR(0, -1, "Dictionary thread finished with error");
  }
  if (ictx->dic_rc != 0) return -1;
  *path = ictx->fname_dic;
  return LEX_OK;
}

int phr_import_set_dic(PHR_IMPORT ictx, const char *fname_dic) {
  if (ictx == nullptr || ictx->phrase_job.sort == nullptr || ictx->built) return LEX_API;
  if (fname_dic == nullptr || access(fname_dic, R_OK | W_OK) != 0) return LEX_BADPAR;
  if (strlen(fname_dic) >= LEX_PATH_MAX) {
    PHR_ERR(0, LEX_NOMEM, "Unable to set dictionary file name");
    return LEX_NOMEM;
  }
  const char *old = nullptr;
  // Makes sure the dictionary thread has ended before fname_dic, which it reads, is changed. It
  // also means that no phrases can be added after this call.
  const int rc = phr_import_get_dic(ictx, &old);
  if (rc != LEX_OK) return rc;
  if ((ictx->flags & PHRI_OURDIC) && access(ictx->fname_dic, F_OK) == 0) {
    QELSDK_INFO(kSrc, __func__, __LINE__, "Removing CDB file %s", ictx->fname_dic);
    unlink(ictx->fname_dic);
  }
  strcpy(ictx->fname_dic, fname_dic);
  // The file now belongs to the caller, so phr_import_close must not delete it.
  ictx->flags &= ~PHRI_OURDIC;
  return LEX_OK;
}

void phr_import_close(PHR_IMPORT ictx) {
  if (ictx == nullptr) return;
  // Must come before the writers are closed: closing them wakes the dictionary thread, which would
  // otherwise write a dictionary nobody wants.
  ictx->closing.store(true);
  CloseWriter(&ictx->phrase_job);
  CloseWriter(&ictx->start_job);
  CloseWriter(&ictx->word_job);
  // Joined before the sorts, because this thread itself calls JoinSort on two of them and the jobs
  // have no lock.
  if (ictx->dic_started) {
    qelsdk_thread_join(&ictx->thread_dic);
    ictx->dic_started = false;
  }
  JoinSort(&ictx->phrase_job);
  JoinSort(&ictx->start_job);
  JoinSort(&ictx->word_job);
  // The sorts are released only after every thread that uses them has ended.
  emsort_close(ictx->phrase_job.sort);
  emsort_close(ictx->start_job.sort);
  emsort_close(ictx->word_job.sort);
  if (ictx->fp_data) fclose(ictx->fp_data);
  if (ictx->fname_data[0]) unlink(ictx->fname_data);
  // A dictionary of an import that was never built belongs to no index.
  if ((ictx->flags & PHRI_OURDIC) && !ictx->built) unlink(ictx->fname_dic);
  free(ictx->data);
  delete ictx;
}

}  // extern "C"
