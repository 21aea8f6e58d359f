// Merge of the imported lexemes with the phrase dictionary into the final
// lexeme file. See lexdb_internal.h.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lexdb_internal.h"

namespace {

// Combines two constant databases into one in two sequential passes. The first walks the lexemes,
// looks each up in the dictionary and writes it unchanged or fused with the dictionary's value;
// the second adds the dictionary words the lexemes lack. Together they write a shared word once.
// cdb_merge owns the output file around both passes and removes it if a step reports an error.
constexpr const char kSrc[] = "lexdb_merge.cpp";

// The function name is fixed because __func__ inside Merge would log the inner helper's name.
#define MERGE_ERR(err, code, ...) \
  QELSDK_ERROR(kSrc, "cdb_merge", __LINE__, (err), (code), __VA_ARGS__)

// The key and value of the record a sequential step stopped on.
bool Current(struct cdb *c, const unsigned char **key, unsigned *klen, const unsigned char **val,
             unsigned *vlen) {
  *klen = cdb_keylen(c);
  *vlen = cdb_datalen(c);
  *key = static_cast<const unsigned char *>(cdb_getkey(c));
  *val = static_cast<const unsigned char *>(cdb_getdata(c));
  // A null pointer is accepted only for a zero length; otherwise it means the read failed.
  return (*key != nullptr || *klen == 0) && (*val != nullptr || *vlen == 0);
}

int Merge(struct cdb *lex, struct cdb *dic, struct cdb_make *out, long *count) {
  unsigned char *buf = nullptr;
  uint32_t bsize = 0;
  int rc = LEX_OK;
  unsigned pos;
  cdb_seqinit(&pos, lex);
  while (rc == LEX_OK && cdb_seqnext(&pos, lex) > 0) {
    ++*count;
    const unsigned char *k, *v;
    unsigned kl, vl;
    if (!Current(lex, &k, &kl, &v, &vl)) {
      MERGE_ERR(errno, LEX_CDB, "CDB data reading error");
      rc = LEX_CDB;
      break;
    }
    // This moves the position of dic only; k and v point into the mapping of lex and stay valid.
    const int f = cdb_find(dic, k, kl);
    if (f < 0) {
      MERGE_ERR(errno, LEX_CDB, "CDB search error");
      rc = LEX_CDB;
      break;
    }
    if (f == 0) {
      if (cdb_make_add(out, k, kl, v, vl) != 0) {
        MERGE_ERR(errno, LEX_CDB, "Unable to add new record to merged CDB");
        rc = LEX_CDB;
      }
      continue;
    }
    const unsigned dl = cdb_datalen(dic);
    const auto *dv = static_cast<const unsigned char *>(cdb_getdata(dic));
    // Both values need their flags byte before dv[0] and v[0] are read.
    if (dv == nullptr || dl == 0 || vl == 0) {
      MERGE_ERR(errno, LEX_CDB, "CDB data reading error");
      rc = LEX_CDB;
      break;
    }
    if (dv[0] & LEX_LEX) {
      MERGE_ERR(0, LEX_FAIL, "Data present in dictionary node");
      rc = LEX_FAIL;
      break;
    }
    // An entry point here would sit between the flags and the data, and the copy from v + 1 below
    // would take it for data.
    if (v[0] & LEX_PEP) {
      MERGE_ERR(0, LEX_FAIL, "Phrase entry point present for lexeme node");
      rc = LEX_FAIL;
      break;
    }
    const bool pep = (dv[0] & LEX_PEP) != 0;
    if (pep && dl < 5) {
      MERGE_ERR(0, LEX_CDB, "CDB data reading error");
      rc = LEX_CDB;
      break;
    }
    const uint32_t data_len = (v[0] & LEX_LEX) ? vl - 1 : 0;
    // A lexeme with flags 0x40 and 3 data bytes, joined with a dictionary value of flags 0x30 and
    // an entry point, needs 1 + 4 + 3 = 8 bytes and gets flags 0x70.
    const uint32_t need = 1 + (pep ? 4 : 0) + data_len;
    rc = ensure_databuf(&buf, &bsize, need);
    if (rc != LEX_OK) break;
    buf[0] = static_cast<unsigned char>(dv[0] | v[0]);
    // The entry point is big-endian in both values, so its bytes are copied without conversion.
    if (pep) memcpy(buf + 1, dv + 1, 4);
    if (data_len) memcpy(buf + 1 + (pep ? 4 : 0), v + 1, data_len);
    if (cdb_make_add(out, k, kl, buf, need) != 0) {
      MERGE_ERR(errno, LEX_CDB, "Unable to add new record to merged CDB");
      rc = LEX_CDB;
    }
  }
  cdb_seqinit(&pos, dic);
  while (rc == LEX_OK && cdb_seqnext(&pos, dic) > 0) {
    ++*count;
    const unsigned char *k, *v;
    unsigned kl, vl;
    if (!Current(dic, &k, &kl, &v, &vl)) {
      MERGE_ERR(errno, LEX_CDB, "CDB data reading error");
      rc = LEX_CDB;
      break;
    }
    struct cdb probe;
    cdb_clone(&probe, lex);
    const int f = cdb_find(&probe, k, kl);
    if (f < 0) {
      MERGE_ERR(errno, LEX_CDB, "CDB search error");
      rc = LEX_CDB;
    } else if (f == 0 && cdb_make_add(out, k, kl, v, vl) != 0) {
      MERGE_ERR(errno, LEX_CDB, "Unable to add new record to merged CDB");
      rc = LEX_CDB;
    }
  }
  free(buf);
  return rc;
}

}  // namespace

// out_path must not name either input, since opening truncates it. A word present in both inputs
// counts twice: 3 lexemes and 2 dictionary words sharing one return 5 for 4 records written.
extern "C" int cdb_merge(struct cdb *lex, struct cdb *dic, const char *out_path) {
  if (lex == nullptr || dic == nullptr || out_path == nullptr) return LEX_BADPAR;
  const int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    MERGE_ERR(errno, LEX_FILE, "Unable to open CDB file: %s for writing", out_path);
    return LEX_FILE;
  }
  struct cdb_make out;
  if (cdb_make_start(&out, fd) != 0) {
    MERGE_ERR(errno, LEX_CDB, "Unable to start merged CDB creation");
    close(fd);
    unlink(out_path);
    return LEX_CDB;
  }
  long count = 0;
  int rc = Merge(lex, dic, &out, &count);
  // Called even after a failed merge, because it also releases tinycdb's build state. The rc test
  // keeps the first error.
  if (cdb_make_finish(&out) != 0 && rc == LEX_OK) {
    MERGE_ERR(errno, LEX_CDB, "Unable to finish merged CDB creation");
    rc = LEX_CDB;
  }
  if (close(fd) != 0 && rc == LEX_OK) {
    MERGE_ERR(errno, LEX_FILE, "Unable to finish merged CDB creation");
    rc = LEX_FILE;
  }
  if (rc != LEX_OK) {
    unlink(out_path);
    return rc;
  }
  // Clamped so that a huge count cannot turn into a negative value, which callers read as an
  // error.
  return count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
}
