// OLQelsdk: the engine's handle on the token-scanner library. It creates the
// library handle with the engine's callbacks and sizes, stores statistics
// files as gzip streams through the engine's zlib binding, merges and posts
// the engine's RAW counters (API calls, assertions, feedback, DNS servers)
// and writes statistics files for upload.
//
// Thread safety: no lock of its own. After prepare() the library handle is
// safe for concurrent scanning and posting, so the posting operations and
// query2mstat may be called from any thread; construction, prepare, deinit,
// set_saving_top and the save-thread calls belong to one thread.
#ifndef ORLINDE_ENGINE_SCANNER_OLQELSDK_H_
#define ORLINDE_ENGINE_SCANNER_OLQELSDK_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/ollog.h"
#include "qelsdk_handle.h"
#include "qelsdk_raw.h"
#include "qelsdk_stat.h"

namespace Orlinde {

class OLQelsdk {
 public:
  // Size of a RAW counter record: a 128-byte name (NUL-terminated, at most
  // 127 characters), then 20 little-endian unsigned 32-bit counters.
  static constexpr unsigned kRawSize = 208;
  static constexpr unsigned kRawNameSize = 128;
  static constexpr unsigned kRawCounters = 20;
  // Upload files waiting in a directory: at most this many before write_mstat
  // writes no more.
  static constexpr int kMaxWaitingFiles = 50;

  // Creates and configures the library handle (see the .cpp for the steps).
  // krecords / scanner_krecords: table sizes in 1024 records, 0 = the
  // library's default. Callbacks may be null. On failure ("qelsdk_init
  // failed" at level 5) handle() is null.
  OLQelsdk(int krecords, int max_scanners, int scanner_krecords,
           QELSDK_BODY_CALLBACK body_callback,
           QELSDK_BODY_UTF8CHUNK_CALLBACK body_utf8chunk_callback,
           QELSDK_TOKEN_CALLBACK_EXT token_callback_ext,
           QELSDK_FIELD_CHUNK_CALLBACK field_chunk_callback,
           QELSDK_HTML_TAG_CALLBACK html_tag_callback,
           QELSDK_HTML_ATTR_CALLBACK html_attr_callback,
           QELSDK_ENVFIELD_CHUNK_CALLBACK envfield_chunk_callback,
           QELSDK_CHECK_TLD_CALLBACK check_tld_callback, void* utldcontext, OLLog& log);
  ~OLQelsdk();

  OLQelsdk(const OLQelsdk&) = delete;
  OLQelsdk& operator=(const OLQelsdk&) = delete;

  // Closes the handle; 0 when there is none, else qelsdk_close's result.
  int deinit();
  // qelsdk_prepare. REQUIRES: handle() != nullptr.
  int prepare();
  // The library handle (owned), null after a failed construction or deinit.
  QELSDK handle() const { return handle_; }

  // The stored payload of the RAW record named `token` (its first `length`
  // bytes), as the library's query hands it back: `payload` owns a copy (null
  // when the record is absent) and `payloadLength` is its size. Returns the
  // query's result code. Safe for concurrent use after prepare().
  struct RawPayload {
    void* data = nullptr;
    uint32_t length = 0;
    RawPayload() = default;
    RawPayload(const RawPayload&) = delete;
    RawPayload& operator=(const RawPayload&) = delete;
    ~RawPayload();
  };
  static int fetchRaw(QELSDK handle, const char* token, size_t length, RawPayload& payload);

  // Record counts of written statistics files (first and second top).
  void set_saving_top(int top, int top2);
  int saving_top() const { return top_records_; }
  int saving_top2() const { return second_top_records_; }

  // The library's save thread (periodic and final saves into dir).
  int start_savethread(void (*before_save)(void*), void* param, char* dir, int len,
                       int timeout1, int timeout2);
  int stop_savethread();

  int check_tld(const char* domain, unsigned len, unsigned* predomain_len);

  // RAW counters. The posting operations do nothing while raw_off is set.
  int query2mstat(const std::string& name, unsigned& c0, unsigned& c1);
  int assert2mstat(const std::string& name, unsigned a, unsigned b);
  void feedback2mstat(std::string name);
  void api2mstat(const std::string& name, unsigned index, unsigned value);
  void server2mstat(const std::string& name, int time, unsigned timeouts, unsigned count);

  // Writes the tables into a new "mstatXXXXXXXX.gz" (or "errorXXXXXXXX.gz")
  // file of dir unless 50 or more such files wait there. The file is saved
  // and synced under a hidden temporary name (".mstatXXXXXXXX.gz") and gets
  // its upload name only when complete; a failed save leaves nothing.
  // Always 0.
  int write_mstat(const std::string& dir, int purge);

  // RAW counters off (the engine's list setting naming "RAW").
  void set_raw_off(bool off) { raw_off_ = off; }
  // Upload files named "error..." instead of "mstat...".
  void set_error_naming(bool on) { error_naming_ = on; }
  // Installs the decoder's error callback (told of each decoding error of
  // a scanned message as it happens).
  void set_decode_err_callback(QELSDK_DECODE_ERR_CALLBACK callback);

  // Statistics file functions of the library, over the engine's zlib
  // binding: gzip streams on whole-file locked descriptors.
  static void* gz_fopen(QELSDK handle, const char* path, int flags);
  static void* gz_fcreate(QELSDK handle, const char* path, int flags);
  static int gz_fread(QELSDK handle, void* file, void* buf, int size);
  static int gz_fwrite(QELSDK handle, void* file, const void* buf, int size);
  static int gz_fclose(QELSDK handle, void* file);
  // The RAW merge callback of the statistics tables.
  static int update_rawdata_callback(struct qel_sdk* handle, int token_type,
                                     stat_value* dst_value, stat_value* src_value,
                                     stat_anyext* dst_ext, stat_anyext* src_ext);

 private:
  // Posts one RAW record (its name already formatted). `what` names the
  // operation in log lines.
  void postRaw(const raw_data& data, const char* what);

  int top_records_ = 0;
  int second_top_records_ = 0;
  unsigned saving_threshold_ = 0;
  bool raw_off_ = false;
  bool error_naming_ = false;
  OLLog& log_;
  QELSDK handle_ = nullptr;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCANNER_OLQELSDK_H_
