// External merge sort: replacement selection over a tree of losers forms the
// runs, a Fibonacci distribution spreads them over the temporary files and a
// polyphase merge joins them. See emsort.h for the contract.
#include "emsort.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

namespace {

constexpr int kDefaultRecSize = 4096;
// A merge needs one output file and at least two inputs.
constexpr int kMinFiles = 3;
constexpr int kMinNodes = 2;

// One temporary file of the distribution and merge.
struct TmpFile {
  FILE *fp = nullptr;
  char *rec = nullptr;  // the file's current record (merge) or last written (distribution)
  uint64_t dummy = 0;   // dummy runs still owed
  uint64_t fib = 0;     // ideal Fibonacci run count
  bool eof = false;
  bool eor = false;     // end of the current run
  bool valid = false;   // rec holds the last record written during distribution
};

// A text line of at most recsize - 1 bytes including its LF; a last line
// without LF gets one. A longer line or a NUL byte is an error, never a cut.
int DefaultRead(int recsize, char *rec, FILE *fp) {
  if (fp == nullptr) return 0;
  // rec holds recsize bytes, one of them for the closing NUL. With recsize 4096 a line may have
  // 4094 characters plus its LF; one character more fails with EOVERFLOW.
  const int max = recsize - 1;
  int n = 0;
  for (;;) {
    const int c = getc_unlocked(fp);
    if (c == EOF) {
      if (ferror(fp)) return -1;
      if (n == 0) return 0;
      if (n + 1 > max) {
        errno = EOVERFLOW;
        return -1;
      }
      rec[n++] = '\n';
      rec[n] = '\0';
      return 1;
    }
    // LineCopy and DefaultWrite treat records as NUL-terminated strings, so a NUL inside a line
    // would cut it there.
    if (c == 0) {
      errno = EINVAL;
      return -1;
    }
    if (n >= max) {
      errno = EOVERFLOW;
      return -1;
    }
    rec[n++] = static_cast<char>(c);
    if (c == '\n') {
      rec[n] = '\0';
      return 1;
    }
  }
}

int DefaultWrite(const void *rec, FILE *fp) {
  // One thread owns each sort stream: no stream locking.
  return fputs_unlocked(static_cast<const char *>(rec), fp) >= 0 ? 1 : -1;
}

// Bytewise order with the line end as terminator: "ab\n" sorts before
// "ab\t\n", as plain lines do under LC_ALL=C.
int LineCompare(const void *a, const void *b) {
  const auto *x = static_cast<const unsigned char *>(a);
  const auto *y = static_cast<const unsigned char *>(b);
  for (;; ++x, ++y) {
    // LF and NUL both become 0, the smallest value: for "ab" against "ab" plus a tab, 0 meets 9
    // and the shorter line sorts first. Bytes are unsigned, which puts 0x80 and above after ASCII.
    const unsigned cx = *x == '\n' ? 0u : *x, cy = *y == '\n' ? 0u : *y;
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

void LineCopy(void *dst, const void *src) {
  memcpy(dst, src, strlen(static_cast<const char *>(src)) + 1);
}

}  // namespace

// State of one sort. Run formation uses the tree arrays and lastRec, the merge uses file, level
// and mergeLast, and the read functions use out and lastRec again. Null callbacks select the
// line-based defaults.
struct t_ExtSortDesc {
  std::string tmpdir, ifName, ofName;
  int nTmpFiles = 0, nNodes = 0, recsize = 0;
  TmpFile *fileInfo = nullptr;
  // Points into fileInfo in merge order: the last entry is the output, the others are inputs.
  // Merge permutes these pointers, while fileInfo stays in place and owns the streams and buffers.
  TmpFile **file = nullptr;
  // Raised by Distribute, then counted down once per merge phase; at 0 the output file holds the
  // single sorted run.
  uint64_t level = 0;
  // Last record out of the tree; after the sort, the record that emsort_readNext compares with for
  // uniq.
  char *lastRec = nullptr;
  char *mergeLast = nullptr;  // last record written by the current merge run
  void *userptr = nullptr;
  EMSORT_COMPARE_FUNC cmp = nullptr;
  EMSORT_COPY_FUNC copy = nullptr;
  EMSORT_FREAD fread_src = nullptr, fread_tmp = nullptr;
  EMSORT_FWRITE fwrite_tmp = nullptr;
  EMSORT_FEOF fsrceof = nullptr;
  int err_errno = 0;
  // Run formation: internal node i (1 .. nNodes-1; 0 is the root above the
  // tree) holds the external node that lost there.
  int *loser = nullptr;
  char *ext_rec = nullptr;
  // Run number of the record in each slot; 0 marks a slot not yet filled.
  uint64_t *ext_run = nullptr;
  bool *ext_valid = nullptr;
  // Slot of the last winner, the one NextRecord refills.
  int win = 0;
  FILE *ifp = nullptr;
  bool eof = false, treeDone = false, lastKeyValid = false, processed = false;
  uint64_t maxRun = 0, curRun = 0;
  FILE *out = nullptr;  // the sorted result (no output name)

  // The cast comes before the product, so a large tree does not overflow int.
  char *Rec(int ext) const { return ext_rec + static_cast<size_t>(ext) * recsize; }
  int Cmp(const void *a, const void *b) const { return cmp ? cmp(a, b) : LineCompare(a, b); }
  void Copy(void *d, const void *s2) const {
    if (copy)
      copy(d, s2);
    else
      LineCopy(d, s2);
  }
  // With neither a read callback nor an input name, userptr itself is taken as the FILE to read.
  int ReadSrc(char *rec) {
    FILE *fp = ifp;
    if (fread_src) return fread_src(userptr, rec, fp);
    if (fp == nullptr) fp = static_cast<FILE *>(userptr);
    return DefaultRead(recsize, rec, fp);
  }
  bool SrcEof() {
    if (fsrceof) return fsrceof(userptr, ifp) != 0;
    FILE *fp = ifp ? ifp : static_cast<FILE *>(userptr);
    return fp == nullptr || feof(fp);
  }
  int ReadTmp(char *rec, FILE *fp) {
    return fread_tmp ? fread_tmp(userptr, rec, fp) : DefaultRead(recsize, rec, fp);
  }
  // A write callback must return exactly 1; other values count as failure.
  bool WriteTmp(const char *rec, FILE *fp) {
    return (fwrite_tmp ? fwrite_tmp(userptr, rec, fp) : DefaultWrite(rec, fp)) == 1;
  }
  // Keeps errno for emsort_errno, with EIO if it is 0, which is why callers clear errno before I/O
  // that may fail without setting it. The result is always -1, so "Fail() == 0" in
  // WriteNamedOutput sets ok to false.
  int Fail() {
    err_errno = errno ? errno : EIO;
    return -1;
  }
};

namespace {

void FreeTree(t_ExtSortDesc *s) {
  free(s->loser);
  free(s->ext_rec);
  free(s->ext_run);
  free(s->ext_valid);
  // Nulled because FreeDesc calls this again after NextRecord has freed an emptied tree.
  s->loser = nullptr;
  s->ext_rec = nullptr;
  s->ext_run = nullptr;
  s->ext_valid = nullptr;
}

// The next record of the current or following run into lastRec: 1, 0 when
// the source and the tree are exhausted, -1 on failure.
int NextRecord(t_ExtSortDesc *s) {
  // Refills the previous winner's slot, replays its path and returns the new winner. The tree is
  // first filled by the same loop: an unfilled slot has run 0, beats records of run 1 and so comes
  // up as the next slot to fill, until no run 0 is left.
  if (s->treeDone) return 0;
  for (;;) {
    int w = s->win;
    if (s->eof) {
      // Once the source has ended, a refilled slot goes to run maxRun + 1, behind the real records
      // still in the tree. When such a slot wins, no records are left.
      s->ext_valid[w] = false;
      s->ext_run[w] = s->maxRun + 1;
    } else {
      errno = 0;
      const int r = s->ReadSrc(s->Rec(w));
      if (r > 0) {
        // A record below the last one returned can no longer join the current run. If 7 was
        // returned last from a slot in run 1, a 9 read into it stays in run 1 and a 3 goes to run
        // 2.
        if (!(s->lastKeyValid && s->Cmp(s->Rec(w), s->lastRec) >= 0)) {
          s->ext_run[w]++;
          if (s->ext_run[w] > s->maxRun) s->maxRun = s->ext_run[w];
        }
        s->ext_valid[w] = true;
      } else if (r == 0 && s->SrcEof()) {
        if (!s->ifName.empty() && s->ifp) {
          fclose(s->ifp);
          s->ifp = nullptr;
        }
        s->eof = true;
        s->ext_valid[w] = false;
        s->ext_run[w] = s->maxRun + 1;
      } else {
        return s->Fail();
      }
    }
    // Replay the matches on the way from the leaf to the root.
    for (int p = (s->nNodes + w) / 2; p > 0; p /= 2) {
      const int l = s->loser[p];
      bool lwins;
      // The run number is compared before the record, so small records of the next run wait behind
      // the current one.
      if (s->ext_run[l] != s->ext_run[w])
        lwins = s->ext_run[l] < s->ext_run[w];
      else if (!s->ext_valid[l] || !s->ext_valid[w])
        lwins = true;
      else
        lwins = s->Cmp(s->Rec(l), s->Rec(w)) < 0;
      if (lwins) {
        s->loser[p] = w;
        w = l;
      }
    }
    s->win = w;
    if (s->ext_run[w] != s->curRun) {
      if (s->ext_run[w] > s->maxRun) {
        FreeTree(s);
        s->treeDone = true;
        return 0;
      }
      s->curRun = s->ext_run[w];
    }
    if (s->ext_run[w] == 0) continue;  // an initial empty slot
    // A copy is needed because the next call reads over this slot.
    s->Copy(s->lastRec, s->Rec(w));
    s->lastKeyValid = true;
    return 1;
  }
}

// Spreads the runs over files 0 .. T-1. 1 when records were written, 0 for
// an empty source, -1 on failure.
int Distribute(t_ExtSortDesc *s) {
  // Runs carry no marker in the files: a new one begins where a record is smaller than the one
  // before it. A run that starts at or above the file's last record therefore extends the run
  // already there and uses up no dummy.
  const int T = s->nTmpFiles - 1;
  // Level 1 wants one run on each input file. The output's fib stays 0 during distribution, which
  // the sum for the last input relies on.
  for (int j = 0; j < T; ++j) s->file[j]->fib = s->file[j]->dummy = 1;
  s->file[T]->fib = s->file[T]->dummy = 0;
  s->level = 1;
  int r = NextRecord(s);
  if (r <= 0) return r;
  bool more = true;
  while (more) {
    bool placed = false;
    for (int j = 0; j < T && more; ++j) {
      TmpFile *f = s->file[j];
      if (!f->valid) {
        if (f->dummy) f->dummy--;
      } else if (s->Cmp(s->lastRec, f->rec) >= 0) {
        // the run on this file goes on
      } else if (f->dummy > 0) {
        // A real run takes the place of one owed dummy run.
        f->dummy--;
      } else {
        continue;
      }
      do {
        errno = 0;
        if (!s->WriteTmp(s->lastRec, f->fp)) return s->Fail();
        s->Copy(f->rec, s->lastRec);
        f->valid = true;
        placed = true;
        r = NextRecord(s);
        if (r < 0) return -1;
        if (r == 0) more = false;
      } while (more && s->Cmp(s->lastRec, f->rec) >= 0);
    }
    if (more && !placed) {
      // A pass that placed nothing means the dummies are used up, so the next level sets new
      // targets. With three input files the ideal counts go from 1, 1, 1 to 2, 2, 1 and then 4, 3,
      // 2, and the increases become the new dummies. Going upwards, file[j + 1] still has its old
      // count when it is read.
      s->level++;
      const uint64_t t = s->file[0]->fib;
      for (int j = 0; j < T; ++j) {
        s->file[j]->dummy = t + s->file[j + 1]->fib - s->file[j]->fib;
        s->file[j]->fib = t + s->file[j + 1]->fib;
      }
    }
  }
  return 1;
}

// Flushes (reporting a deferred write error) and rewinds.
bool FlushRewind(t_ExtSortDesc *s, FILE *fp) {
  errno = 0;
  // rewind clears the stream's error state, so a failed flush has to be noticed before it.
  if (fflush(fp) != 0) {
    s->Fail();
    return false;
  }
  rewind(fp);
  return true;
}

// Reads the next record of a merge input; false on a read failure.
bool Advance(t_ExtSortDesc *s, TmpFile *f, const char *prev) {
  errno = 0;
  const int r = s->ReadTmp(f->rec, f->fp);
  if (r > 0) {
    // A smaller record belongs to the next run: it stays in f->rec, and eor keeps it out of the
    // current merge. After 2, 9 a following 4 waits there. prev is null at the start of a file,
    // where there is nothing to compare.
    if (prev && s->Cmp(f->rec, prev) < 0) f->eor = true;
    return true;
  }
  if (r == 0 && feof(f->fp)) {
    f->eof = f->eor = true;
    return true;
  }
  s->Fail();
  return false;
}

// Polyphase merge: rounds that take one run from each input go to file[T] until file[T - 1] is
// empty, and that file becomes the next output. With two inputs the ideal counts go from 3, 2 to
// 2, 1 to 1, 1 and end in one run.
int Merge(t_ExtSortDesc *s) {
  const int T = s->nTmpFiles - 1;
  for (int j = 0; j < T; ++j) {
    TmpFile *f = s->file[j];
    f->eof = f->eor = false;
    if (!FlushRewind(s, f->fp) || !Advance(s, f, nullptr)) return -1;
  }
  while (s->level > 0) {
    for (;;) {
      bool anyReal = false, allDummy = true;
      for (int j = 0; j < T; ++j) {
        // An input that still owes dummy runs takes part with one of those, and its real runs wait
        // until the dummies are gone.
        if (s->file[j]->dummy == 0) {
          allDummy = false;
          if (!s->file[j]->eof) anyReal = true;
        }
      }
      if (anyReal) {
        for (;;) {
          int best = -1;
          for (int j = 0; j < T; ++j) {
            TmpFile *f = s->file[j];
            if (f->eor || f->dummy) continue;
            if (best < 0 || s->Cmp(f->rec, s->file[best]->rec) < 0) best = j;
          }
          if (best < 0) break;
          TmpFile *b = s->file[best];
          errno = 0;
          if (!s->WriteTmp(b->rec, s->file[T]->fp)) return s->Fail();
          // Kept because Advance overwrites b->rec and needs the old record to notice the end of
          // the run.
          s->Copy(s->mergeLast, b->rec);
          if (!Advance(s, b, s->mergeLast)) return -1;
        }
        // The round is over: inputs that sat out pay with one dummy, and records held back by eor
        // open the next round.
        for (int j = 0; j < T; ++j) {
          TmpFile *f = s->file[j];
          if (f->dummy) f->dummy--;
          if (!f->eof) f->eor = false;
        }
      } else if (allDummy) {
        // Merging dummy runs alone gives a dummy run, counted on the output without any I/O.
        for (int j = 0; j < T; ++j) s->file[j]->dummy--;
        s->file[T]->dummy++;
      } else {
        // Unreachable while the run counts agree with the files.
        errno = EIO;
        return s->Fail();
      }
      // file[T - 1] has the smallest ideal count, so its runs decide when the phase ends.
      if (s->file[T - 1]->eof && s->file[T - 1]->dummy == 0) break;
    }
    // The last phase stops before the files are rotated, so the result stays in file[T], where
    // emsort_process picks it up.
    if (--s->level == 0) break;
    TmpFile *emptied = s->file[T - 1];
    TmpFile *out = s->file[T];
    // ftruncate does not move the file position; without the rewind, new output would start behind
    // a gap.
    rewind(emptied->fp);
    errno = 0;
    if (ftruncate(fileno(emptied->fp), 0) != 0) return s->Fail();
    emptied->eof = emptied->eor = emptied->valid = false;
    emptied->dummy = 0;
    out->eof = out->eor = false;
    if (!FlushRewind(s, out->fp) || !Advance(s, out, nullptr)) return -1;
    // The old output goes to the front, as no other input has a larger ideal count, and the rest
    // move back by one: 4, 3, 2 becomes 2, 2, 1. It keeps its dummy count, since those runs are
    // still owed.
    for (int j = T - 1; j > 0; --j) s->file[j] = s->file[j - 1];
    s->file[0] = out;
    s->file[T] = emptied;
    for (int j = 0; j < T; ++j)
      if (!s->file[j]->eof) s->file[j]->eor = false;
  }
  return 0;
}

// Copies the result stream to a new file beside `ofName` and renames it over
// `ofName`, so a failure leaves any file of that name as it was.
int WriteNamedOutput(t_ExtSortDesc *s, FILE *result) {
  // The temporary file lies in the target's directory because rename cannot cross file systems.
  std::string tmp = s->ofName + ".XXXXXX";
  errno = 0;
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return s->Fail();
  FILE *o = fdopen(fd, "wb");
  if (o == nullptr) {
    s->Fail();
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  char buf[65536];
  size_t n;
  bool ok = FlushRewind(s, result);
  while (ok && (n = fread(buf, 1, sizeof buf, result)) > 0) {
    errno = 0;
    if (fwrite(buf, 1, n, o) != n) ok = s->Fail() == 0;
  }
  // fread returns 0 at the end and on an error alike, so the error flag decides.
  if (ok && ferror(result)) ok = s->Fail() == 0;
  errno = 0;
  // fclose writes out what is still buffered, so its result counts too. It runs after an earlier
  // failure as well, to release the stream.
  if (fclose(o) != 0 && ok) ok = s->Fail() == 0;
  if (ok && rename(tmp.c_str(), s->ofName.c_str()) != 0) {
    perror("emsort IO error");
    ok = s->Fail() == 0;
  }
  if (!ok) unlink(tmp.c_str());
  return ok ? 0 : -1;
}

// The stream in keep stays open in its fileInfo entry, so FreeDesc closes it later.
void CloseFiles(t_ExtSortDesc *s, FILE *keep) {
  if (s->fileInfo == nullptr) return;
  for (int j = 0; j < s->nTmpFiles; ++j) {
    TmpFile &f = s->fileInfo[j];
    if (f.fp && f.fp != keep) fclose(f.fp);
    if (f.fp != keep) f.fp = nullptr;
  }
}

// Also handles a half-built descriptor from emsort_open_dir: members not yet allocated are null
// and pass through. The result stream is closed here too.
void FreeDesc(t_ExtSortDesc *s) {
  CloseFiles(s, nullptr);
  if (s->fileInfo)
    for (int j = 0; j < s->nTmpFiles; ++j) free(s->fileInfo[j].rec);
  delete[] s->fileInfo;
  delete[] s->file;
  free(s->lastRec);
  free(s->mergeLast);
  FreeTree(s);
  if (s->ifp) fclose(s->ifp);
  delete s;
}

}  // namespace

extern "C" {

int emsort_mkstemp(char *templ, int is_temp) {
  if (templ == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd = mkstemp(templ);
  // The name is removed at once while the data lives on until the descriptor is closed, so no file
  // stays behind, however the process ends.
  if (fd >= 0 && is_temp) unlink(templ);
  return fd;
}

t_ExtSortDesc *emsort_open_dir(const char *tmpdir, const char *ifName, const char *ofName,
                               int nFiles, int nNodes, int recsize, void *userptr,
                               EMSORT_FREAD srcreadfunc, EMSORT_FEOF srceoffunc,
                               EMSORT_COMPARE_FUNC cmpfunc, EMSORT_COPY_FUNC copyfunc,
                               EMSORT_FREAD readfunc, EMSORT_FWRITE writefunc) {
  t_ExtSortDesc *s = new (std::nothrow) t_ExtSortDesc;
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  try {
    s->tmpdir = (tmpdir && *tmpdir) ? tmpdir : ".";
    if (ifName) s->ifName = ifName;
    if (ofName) s->ofName = ofName;
  } catch (const std::bad_alloc &) {
    delete s;
    errno = ENOMEM;
    return nullptr;
  }
  // Values that are too small are raised to the minimum, not refused.
  s->nTmpFiles = nFiles < kMinFiles ? kMinFiles : nFiles;
  s->nNodes = nNodes < kMinNodes ? kMinNodes : nNodes;
  s->recsize = recsize <= 0 ? kDefaultRecSize : recsize;
  s->userptr = userptr;
  s->fread_src = srcreadfunc;
  s->fsrceof = srceoffunc;
  s->cmp = cmpfunc;
  s->copy = copyfunc;
  s->fread_tmp = readfunc;
  s->fwrite_tmp = writefunc;

  // Computed in 64 bits because the product can exceed int: 1,000,000 nodes of 4096 bytes need
  // 4,096,000,000 bytes.
  const uint64_t tree_bytes = static_cast<uint64_t>(s->nNodes) * static_cast<uint64_t>(s->recsize);
  if (tree_bytes > SIZE_MAX / 2) {
    delete s;
    errno = ENOMEM;
    return nullptr;
  }
  s->fileInfo = new (std::nothrow) TmpFile[s->nTmpFiles];
  s->file = new (std::nothrow) TmpFile *[s->nTmpFiles];
  s->lastRec = static_cast<char *>(calloc(1, s->recsize));
  s->mergeLast = static_cast<char *>(calloc(1, s->recsize));
  s->loser = static_cast<int *>(calloc(s->nNodes, sizeof(int)));
  s->ext_rec = static_cast<char *>(calloc(1, static_cast<size_t>(tree_bytes)));
  s->ext_run = static_cast<uint64_t *>(calloc(s->nNodes, sizeof(uint64_t)));
  s->ext_valid = static_cast<bool *>(calloc(s->nNodes, sizeof(bool)));
  if (!s->fileInfo || !s->file || !s->lastRec || !s->mergeLast || !s->loser || !s->ext_rec ||
      !s->ext_run || !s->ext_valid) {
    FreeDesc(s);
    errno = ENOMEM;
    return nullptr;
  }
  // With win at 0 this places each slot once: slot 0 as the winner, the others as losers at the
  // nodes of the same number.
  for (int i = 0; i < s->nNodes; ++i) s->loser[i] = i;
  for (int j = 0; j < s->nTmpFiles; ++j) {
    TmpFile &f = s->fileInfo[j];
    s->file[j] = &f;
    f.rec = static_cast<char *>(calloc(1, s->recsize));
    if (f.rec == nullptr) {
      FreeDesc(s);
      errno = ENOMEM;
      return nullptr;
    }
    std::string path;
    try {
      path = s->tmpdir + "/_sortXXXXXX";
    } catch (const std::bad_alloc &) {
      FreeDesc(s);
      errno = ENOMEM;
      return nullptr;
    }
    const int fd = emsort_mkstemp(path.data(), 1);
    if (fd < 0 || (f.fp = fdopen(fd, "w+b")) == nullptr) {
      // Saved because the cleanup may change errno. A descriptor that fdopen refused has no stream
      // to close it, so it is closed by hand.
      const int e = errno;
      if (fd >= 0) close(fd);
      FreeDesc(s);
      errno = e;
      return nullptr;
    }
  }
  return s;
}

t_ExtSortDesc *emsort_open(const char *ifName, const char *ofName, int nFiles, int nNodes,
                           int recsize, void *userptr, EMSORT_FREAD srcreadfunc,
                           EMSORT_FEOF srceoffunc, EMSORT_COMPARE_FUNC cmpfunc,
                           EMSORT_COPY_FUNC copyfunc, EMSORT_FREAD readfunc,
                           EMSORT_FWRITE writefunc) {
  return emsort_open_dir(nullptr, ifName, ofName, nFiles, nNodes, recsize, userptr, srcreadfunc,
                         srceoffunc, cmpfunc, copyfunc, readfunc, writefunc);
}

// Returns 0 on success and -1 on failure, with the reason in emsort_errno. A descriptor sorts
// once, since the tree is freed and the temporary files are used up; a second call fails with
// EINVAL.
int emsort_process(t_ExtSortDesc *s) {
  if (s == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (s->processed) {
    errno = EINVAL;
    return s->Fail();
  }
  s->processed = true;
  s->err_errno = 0;
  if (!s->ifName.empty()) {
    s->ifp = fopen(s->ifName.c_str(), "rb");
    if (s->ifp == nullptr) {
      const int e = errno;
      fprintf(stderr, "error: file %s, unable to open\n", s->ifName.c_str());
      errno = e;
      return s->Fail();
    }
  }
  const int d = Distribute(s);
  if (d < 0) return -1;
  const int T = s->nTmpFiles - 1;
  if (d > 0 && Merge(s) < 0) return -1;
  // For an empty source the merge is skipped, and the still empty file[T] serves as the result.
  FILE *result = s->file[T]->fp;
  if (!s->ofName.empty()) {
    const int rc = WriteNamedOutput(s, result);
    // out stays null with a named output, so emsort_getOutStream returns null and the read
    // functions return 0.
    CloseFiles(s, nullptr);
    return rc;
  }
  if (!FlushRewind(s, result)) return -1;
  s->out = result;
  CloseFiles(s, result);
  return 0;
}

int emsort_errno(const t_ExtSortDesc *s) { return s ? s->err_errno : EINVAL; }

// The stream stays owned by the descriptor and shares its position with emsort_readFirst and
// emsort_readNext, so mixing them moves each other's place.
FILE *emsort_getOutStream(t_ExtSortDesc *s) {
  if (s == nullptr || s->out == nullptr) return nullptr;
  rewind(s->out);
  return s->out;
}

// Returns 1 with a record in buf, or 0 for an empty result or a failed read. It also stores the
// record in lastRec, the starting point for uniq reads.
int emsort_readFirst(t_ExtSortDesc *s, void *buf) {
  if (s == nullptr || buf == nullptr || s->out == nullptr) return 0;
  rewind(s->out);
  if (s->ReadTmp(static_cast<char *>(buf), s->out) <= 0) return 0;
  s->Copy(s->lastRec, buf);
  s->lastKeyValid = true;
  return 1;
}

int emsort_readNext(t_ExtSortDesc *s, void *buf, int uniq) {
  if (s == nullptr || buf == nullptr || s->out == nullptr) return 0;
  for (;;) {
    const int r = s->ReadTmp(static_cast<char *>(buf), s->out);
    if (r <= 0) return r < 0 ? -1 : 0;
    if (!uniq) return r;
    // Equal records are neighbours in sorted output, so comparing with the last one kept is
    // enough: after 3 from emsort_readFirst, a result of 3, 3, 5 gives 5 next.
    if (s->lastKeyValid && s->Cmp(buf, s->lastRec) == 0) continue;
    s->Copy(s->lastRec, buf);
    s->lastKeyValid = true;
    return 1;
  }
}

int emsort_linecmp(const void *a, const void *b) { return LineCompare(a, b); }

// Accepts null. The stream from emsort_getOutStream is closed here, so callers must neither close
// it themselves nor use it afterwards.
void emsort_close(t_ExtSortDesc *s) {
  if (s == nullptr) return;
  FreeDesc(s);
}

}  // extern "C"
