#include "scanner/olqelsdk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "data/olzlib.h"
#include "foundation/olutils.h"
#include "qelsdk_base.h"
#include "qelsdk_delivery.h"
#include "qelsdk_errors.h"
#include "qelsdk_coding.h"
#include "qelsdk_scanner.h"
#include "qelsdk_statfile.h"
#include "qelsdk_tld.h"
#include "qelsdk_tokens.h"

namespace Orlinde {

namespace {

// The largest message part the decoder takes, in bytes.
constexpr int kMaxMsgBoundary = 150000;
// Every RAW post counts as this many observations.
constexpr uint32_t kRawPostTotal = 10000;

// A zeroed RAW record, or null when memory runs out.
std::unique_ptr<unsigned char[]> NewRawRecord() {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[OLQelsdk::kRawSize]());
}

// A RAW record of `name` with every counter 0.
raw_data NamedRaw(const std::string& name) {
  raw_data d;
  std::memset(&d, 0, sizeof d);
  std::memcpy(d.token, name.data(), std::min<size_t>(name.size(), sizeof d.token - 1));
  return d;
}

// Counts the names in dir that start with "error" or "mstat".
int WaitingUploadFiles(const std::string& dir) {
  std::vector<std::string> files;
  OLUtils::addFilesToVector("error", files, dir);
  OLUtils::addFilesToVector("mstat", files, dir);
  return static_cast<int>(files.size());
}

// Syncs the file at `path` to the disk; false when that fails.
bool SyncPath(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = OLUtils::syncFd(fd);
  close(fd);
  return ok;
}

// Renames `from` to `to` unless `to` exists; false when it exists or the
// rename fails. Where the file system cannot rename without replacing, the
// name is checked first (no other writer makes names of this pattern).
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st;
  if (lstat(to.c_str(), &st) == 0 || errno != ENOENT) return false;
  return rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

OLQelsdk::OLQelsdk(int krecords, int max_scanners, int scanner_krecords,
                   QELSDK_BODY_CALLBACK body_callback,
                   QELSDK_BODY_UTF8CHUNK_CALLBACK body_utf8chunk_callback,
                   QELSDK_TOKEN_CALLBACK_EXT token_callback_ext,
                   QELSDK_FIELD_CHUNK_CALLBACK field_chunk_callback,
                   QELSDK_HTML_TAG_CALLBACK html_tag_callback,
                   QELSDK_HTML_ATTR_CALLBACK html_attr_callback,
                   QELSDK_ENVFIELD_CHUNK_CALLBACK envfield_chunk_callback,
                   QELSDK_CHECK_TLD_CALLBACK check_tld_callback, void* utldcontext, OLLog& log)
    : log_(log) {
  // Below verbosity 5 the component libraries write no log line at all. The
  // level is process-wide and is not raised again here.
  if (log_.verbosity.load() < 5) qelsdk_syslog_level(0);
  handle_ = qelsdk_init(max_scanners);
  if (handle_ == nullptr) {
    log_.log(kLogWarning, "qelsdk_init failed");
    return;
  }
  qelsdk_set_iofunc(handle_, gz_fopen, gz_fcreate, gz_fread, gz_fwrite, gz_fclose);
  qelsdk_set_max_msg_boundary(handle_, kMaxMsgBoundary);
  if (body_callback != nullptr) qelsdk_set_body_callback(handle_, body_callback);
  if (body_utf8chunk_callback != nullptr)
    qelsdk_set_utf8chunk_callback(handle_, body_utf8chunk_callback);
  if (token_callback_ext != nullptr) qelsdk_set_token_callback_ext(handle_, token_callback_ext);
  if (field_chunk_callback != nullptr) qelsdk_set_field_chunk_callback(handle_, field_chunk_callback);
  if (html_tag_callback != nullptr) qelsdk_set_html_tag_callback(handle_, html_tag_callback);
  if (html_attr_callback != nullptr) qelsdk_set_html_attr_callback(handle_, html_attr_callback);
  if (envfield_chunk_callback != nullptr)
    qelsdk_set_envfield_chunk_callback(handle_, envfield_chunk_callback);
  if (check_tld_callback != nullptr)
    qelsdk_set_check_tld_callback(handle_, check_tld_callback, utldcontext);
  if (krecords > 0) qelsdk_set_table_size(handle_, static_cast<unsigned>(krecords));
  if (scanner_krecords > 0) qelsdk_set_scanner_table(handle_, static_cast<unsigned>(scanner_krecords));
  qelsdk_set_update_rawdata_callback(handle_, update_rawdata_callback);
}

OLQelsdk::~OLQelsdk() {
  if (handle_ != nullptr) deinit();
}

int OLQelsdk::deinit() {
  if (handle_ == nullptr) return 0;
  const int rc = qelsdk_close(handle_);
  handle_ = nullptr;
  return rc;
}

int OLQelsdk::prepare() { return qelsdk_prepare(handle_); }

void OLQelsdk::set_decode_err_callback(QELSDK_DECODE_ERR_CALLBACK callback) {
  if (handle_ != nullptr) qelsdk_set_decode_err_callback(handle_, callback);
}

void OLQelsdk::set_saving_top(int top, int top2) {
  qelsdk_set_saving_top(handle_, static_cast<unsigned>(top));
  qelsdk_set_saving_top2(handle_, static_cast<unsigned>(top2));
  top_records_ = top;
  second_top_records_ = top2;
}

int OLQelsdk::start_savethread(void (*before_save)(void*), void* param, char* dir, int len,
                               int timeout1, int timeout2) {
  const int rc =
      qelsdk_start_savecalc_thread(handle_, before_save, param, dir, len, timeout1, timeout2);
  if (rc != 0) log_.log(kLogWarning, "qelsdk_start_savethread failed");
  return rc;
}

int OLQelsdk::stop_savethread() {
  qelsdk_stop_savecalc_thread(handle_);
  return 0;
}

int OLQelsdk::check_tld(const char* domain, unsigned len, unsigned* predomain_len) {
  return qelsdk_check_tld(handle_, domain, len, predomain_len);
}

void OLQelsdk::postRaw(const raw_data& data, const char* what) {
  if (raw_off_) return;
  std::unique_ptr<unsigned char[]> record = NewRawRecord();
  if (record == nullptr) {
    log_.log(kLogWarning, "OLQelsdk:%s Cannot allocate memory\n", what);
    return;
  }
  const QELSDK_RAW_KIND kind = qelsdk_raw_kind(data.token);
  if (qelsdk_raw_encode(&data, kind, record.get(), kRawSize) == 0) {
    // A kind without counters (FEEDBACK): the name alone.
    std::memcpy(record.get(), data.token, strnlen(data.token, kRawNameSize - 1));
  }
  // The token is the record's name as stored (cut at 127 characters).
  const char* token = reinterpret_cast<const char*>(record.get());
  stat_value value;
  std::memset(&value, 0, sizeof value);
  value.cnt.total = kRawPostTotal;
  stat_anyext ext;
  std::memset(&ext, 0, sizeof ext);
  ext.extRaw.rawdata = record.get();
  ext.extRaw.rawdata_len = kRawSize;
  QELSDK_MSG_TRUST_CLASS trust;
  std::memset(&trust, 0, sizeof trust);
  const int rc = qelsdk_process_ext_value_ext(handle_, THERAW, token,
                                              static_cast<int>(std::strlen(token)), &value, &ext,
                                              nullptr, &trust);
  if (rc != 0) log_.log(kLogDebug, "OLQelsdk:%s Can't post data into stat table\n", what);
}

int OLQelsdk::assert2mstat(const std::string& name, unsigned a, unsigned b) {
  raw_data d = NamedRaw(name);
  d.data.assertion.count_true = a;
  d.data.assertion.count_false = b;
  postRaw(d, "error2mstat");
  return 0;
}

void OLQelsdk::feedback2mstat(std::string name) {
  postRaw(NamedRaw("FEEDBACK_" + name), "feedback2mstat");
}

void OLQelsdk::api2mstat(const std::string& name, unsigned index, unsigned value) {
  raw_data d = NamedRaw("API" + name);
  if (index < kRawCounters) d.data.api.return_counts[index] = value;
  postRaw(d, "api2mstat");
}

void OLQelsdk::server2mstat(const std::string& name, int time, unsigned timeouts, unsigned count) {
  raw_data d = NamedRaw("SERVER_" + name);
  d.data.server.total = count;
  d.data.server.avg_latency = static_cast<float>(time);
  d.data.server.timeout = timeouts;
  postRaw(d, "server2mstat");
}

OLQelsdk::RawPayload::~RawPayload() { std::free(data); }

int OLQelsdk::fetchRaw(QELSDK handle, const char* token, size_t length, RawPayload& payload) {
  stat_value value;
  std::memset(&value, 0, sizeof value);
  stat_anyext ext;
  std::memset(&ext, 0, sizeof ext);
  const int rc = qelsdk_query_feature_ext(
      handle, static_cast<QELSDK_FEATURE_TYPE>(THERAW - QELSDK_FEATURE_TYPE_OFFSET), token,
      static_cast<int>(length), &value, &ext, nullptr);
  // The query hands back its own copy of the stored payload.
  std::free(payload.data);
  payload.data = ext.extRaw.rawdata;
  payload.length = ext.extRaw.rawdata_len;
  return rc;
}

int OLQelsdk::query2mstat(const std::string& name, unsigned& c0, unsigned& c1) {
  std::unique_ptr<unsigned char[]> record = NewRawRecord();
  if (record == nullptr) {
    log_.log(kLogWarning, "OLQelsdk:query2mstat Cannot allocate memory\n");
    return -1;
  }
  std::memcpy(record.get(), name.data(), std::min<size_t>(name.size(), kRawNameSize - 1));
  const char* token = reinterpret_cast<const char*>(record.get());
  RawPayload found;
  const int rc = fetchRaw(handle_, token, std::strlen(token), found);
  if (rc == QELSDK_FAIL || rc == QELSDK_INVPARAM) {
    log_.log(kLogWarning, "Error during searching of record in global stat! %s\n", name.c_str());
    return -1;
  }
  // An absent record leaves the counters at 0.
  const unsigned char* bytes = static_cast<const unsigned char*>(found.data);
  if (bytes != nullptr && found.length >= kRawNameSize + 8) {
    c0 = qelsdk_get_u32le(bytes + kRawNameSize);
    c1 = qelsdk_get_u32le(bytes + kRawNameSize + 4);
  } else {
    c0 = 0;
    c1 = 0;
  }
  log_.log(kLogWarning, "OLQelsdk::query2mstat Values of counters for assertName %s are %d and %d \n",
           name.c_str(), static_cast<int>(c0), static_cast<int>(c1));
  return 0;
}

int OLQelsdk::write_mstat(const std::string& dir, int purge) {
  if (handle_ == nullptr) return 0;
  if (WaitingUploadFiles(dir) >= kMaxWaitingFiles) return 0;
  const std::string name = error_naming_ ? "errorXXXXXXXX.gz" : "mstatXXXXXXXX.gz";
  // The tables are saved under a hidden name, which neither the uploader nor
  // the merge picks up, and take their upload name only when complete: a
  // process killed during the save leaves no partial upload file.
  std::string tmp = dir + OLUtils::dir_separator() + "." + name;
  if (tmp.size() >= 4096) return 0;
  if (qelsdk_mkuniq(tmp.data(), 3, 0644) != 0) return 0;
  const int rc = qelsdk_calculate_save_statistics(handle_, nullptr, 1, 0, 1, tmp.c_str(), purge,
                                                  static_cast<unsigned>(top_records_),
                                                  saving_threshold_, nullptr);
  if (rc != QELSDK_OK || !SyncPath(tmp)) {
    unlink(tmp.c_str());
    return 0;
  }
  const size_t base = tmp.size() - name.size();
  std::string final = tmp;
  final.erase(base - 1, 1);  // the same unique name without the dot
  if (!RenameNoReplace(tmp, final)) {
    // That name is taken (or the rename failed): reserve a new one.
    final = dir + OLUtils::dir_separator() + name;
    if (qelsdk_mkuniq(final.data(), 3, 0644) != 0) {
      unlink(tmp.c_str());
    } else if (rename(tmp.c_str(), final.c_str()) != 0) {
      unlink(final.c_str());
      unlink(tmp.c_str());
    }
  }
  return 0;
}

// ---- Statistics file functions ---------------------------------------------

void* OLQelsdk::gz_fopen(QELSDK, const char* path, int) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (qelsdk_lock_file(fd, QELSDK_LOCK_READ) != 0) {
    close(fd);
    return nullptr;
  }
  OLZLib z;
  gzFile gz = z.olgzdopen(fd, "rb");
  if (gz == nullptr) {
    close(fd);
    return nullptr;
  }
  return gz;
}

void* OLQelsdk::gz_fcreate(QELSDK, const char* path, int) {
  // Not truncated before the lock is held: a reader holding the file keeps
  // its bytes until the writer owns it.
  const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  if (qelsdk_lock_file(fd, QELSDK_LOCK_WRITE) != 0 || ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  OLZLib z;
  gzFile gz = z.olgzdopen(fd, "wb");
  if (gz == nullptr) {
    unlink(path);
    close(fd);
    return nullptr;
  }
  return gz;
}

int OLQelsdk::gz_fread(QELSDK, void* file, void* buf, int size) {
  OLZLib z;
  return z.olgzread(static_cast<gzFile>(file), buf, static_cast<unsigned>(size));
}

int OLQelsdk::gz_fwrite(QELSDK, void* file, const void* buf, int size) {
  OLZLib z;
  return z.olgzwrite(static_cast<gzFile>(file), buf, static_cast<unsigned>(size));
}

int OLQelsdk::gz_fclose(QELSDK, void* file) {
  OLZLib z;
  return z.olgzclose(static_cast<gzFile>(file)) == Z_OK ? QELSDK_OK : QELSDK_ERRCLOFILE;
}

int OLQelsdk::update_rawdata_callback(struct qel_sdk*, int token_type, stat_value*, stat_value*,
                                      stat_anyext* dst_ext, stat_anyext* src_ext) {
  if (token_type != THERAW || dst_ext == nullptr || src_ext == nullptr) return 1;
  unsigned char* dst = static_cast<unsigned char*>(dst_ext->extRaw.rawdata);
  const unsigned char* src = static_cast<const unsigned char*>(src_ext->extRaw.rawdata);
  // Both payloads must be whole records; anything shorter is left alone.
  if (dst == nullptr || src == nullptr || dst_ext->extRaw.rawdata_len < kRawSize ||
      src_ext->extRaw.rawdata_len < kRawSize)
    return 1;
  qelsdk_raw_merge_payload(dst, dst_ext->extRaw.rawdata_len, src, src_ext->extRaw.rawdata_len);
  std::memcpy(dst, src, kRawNameSize);
  dst[kRawNameSize - 1] = '\0';
  dst_ext->extRaw.rawdata_len = kRawSize;
  return 0;
}

}  // namespace Orlinde
