// The DKIM library context: creation with its defaults, options, host
// callbacks and release.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

// Sender headers searched, in this order, when a verification handle ends
// its headers.
const char *const kDefaultSenderHdrs[] = {"resent-sender", "resent-from", "sender", "from",
                                          nullptr};

// Size of the area the header-list options are checked in ("^(from|...)$").
constexpr unsigned int kHdrPatternSize = 1025;

// Frees the first count copied names, then the table itself. The count is a parameter because
// SetAlwaysHdrs also releases a half-built table this way, passing the number of entries filled so
// far.
void FreeAlwaysHdrs(nametable *tbl, uint32_t count) {
  if (tbl == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) free(const_cast<char *>(tbl[i].tbl_data));
  free(tbl);
}

// Copies 1 to 4 bytes over the start of a 4-byte field.
DKIM_ERR SetValue(void *field, const void *ptr, unsigned int len) {
  // A length of 0 never gets here, since dkim_set_option rejects it first.
  if (len > 4) return DKIM_SMALL_BUFFER;
  // A length below 4 leaves the field's other bytes as they were. On a little-endian machine, one
  // byte of value 5 written over 300 (0x012C) gives 0x0105, which is 261, so callers should pass
  // all 4 bytes.
  memcpy(field, ptr, len);
  return DKIM_OK;
}

DKIM_ERR GetValue(const void *field, void *ptr, unsigned int len) {
  // A larger buffer is accepted, but exactly 4 bytes are written and the rest of it stays
  // untouched.
  if (len < 4) return DKIM_SMALL_BUFFER;
  memcpy(ptr, field, 4);
  return DKIM_OK;
}

// Copies the pointer itself, not what it points at. The caller must not free the result, and for
// the always-signed table it goes stale at the next DKIM_OPTS_ALWAYSHDRS or at dkim_lib_close.
DKIM_ERR GetPointer(const void *value, void *ptr, unsigned int len) {
  if (len < sizeof(void *)) return DKIM_SMALL_BUFFER;
  memcpy(ptr, &value, sizeof(void *));
  return DKIM_OK;
}

// Checks that "^(from|<names>)$" fits the pattern area.
DKIM_ERR CheckHdrPattern(const char *const *names) {
  unsigned char area[kHdrPatternSize];
  static constexpr char kHead[] = "^(from";
  memcpy(area, kHead, sizeof kHead);
  // Points at the NUL after the 6 characters of "^(from", so appended names overwrite it and the
  // pattern stays one string.
  unsigned char *pos = area + sizeof kHead - 1;
  if (names[0] != nullptr) {
    const DKIM_ERR rc = dkim_append_hdrlist(area, sizeof area, names, &pos);
    if (rc != DKIM_OK) return rc;
  }
  // Room must remain for ")", "$" and the NUL. The highest accepted offset is 1022, which puts
  // them in bytes 1022, 1023 and 1024 of the 1025.
  if (pos + 2 >= area + sizeof area) return DKIM_SMALL_BUFFER;
  return DKIM_OK;
}

// Builds the whole new table before touching the context, so a failed allocation returns
// DKIM_NORESOURCE with the previous list still in force. Names are copied, so the caller may
// release its array afterwards.
DKIM_ERR SetAlwaysHdrs(DKIM_LIB *lib, const char *const *names) {
  // Counting stops at the NULL entry or at kDkimMaxAlwaysHdrs; names from the 65th on are not
  // kept.
  uint32_t count = 0;
  while (count < kDkimMaxAlwaysHdrs && names[count] != nullptr) ++count;
  // With an empty list this stays NULL, and storing it below clears the previous list.
  nametable *tbl = nullptr;
  if (count != 0) {
    tbl = static_cast<nametable *>(calloc(count, sizeof(nametable)));
    if (tbl == nullptr) {
      dkim_log_nomem("dkim_set_option", __LINE__, count * sizeof(nametable));
      return DKIM_NORESOURCE;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const size_t n = strlen(names[i]);
      char *copy = static_cast<char *>(malloc(n + 1));
      if (copy == nullptr) {
        dkim_log_nomem("dkim_set_option", __LINE__, n + 1);
        // Entry i has no copy yet, so only the i entries before it are released.
        FreeAlwaysHdrs(tbl, i);
        return DKIM_NORESOURCE;
      }
      memcpy(copy, names[i], n + 1);
      tbl[i].tbl_data = copy;
      tbl[i].tbl_data_len = static_cast<unsigned int>(n);
      tbl[i].tbl_code = static_cast<int>(i);
    }
  }
  // The previous table is released here: nothing else refers to it.
  FreeAlwaysHdrs(lib->dkiml_alwayshdrs, lib->dkiml_alwayshdrs_count);
  lib->dkiml_alwayshdrs = tbl;
  lib->dkiml_alwayshdrs_count = count;
  return DKIM_OK;
}

}  // namespace

extern "C" {

// The zeroed allocation is part of the defaults: no callbacks, no lookup context bound, the
// asynchronous service off, and a signing time of 0, which means the clock. A new field whose off
// state is not zero needs its own line here.
DKIM_LIB *dkim_lib_init(void) {
  auto *lib = static_cast<DKIM_LIB *>(calloc(1, sizeof(DKIM_LIB)));
  if (lib == nullptr) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_common_init", __LINE__, errno, DKIM_NORESOURCE,
                 "unable to allocate (%d) bytes", static_cast<int>(sizeof(DKIM_LIB)));
    return nullptr;
  }
  lib->dkiml_resolver = static_cast<DKIM_RESOLVER *>(calloc(1, sizeof(DKIM_RESOLVER)));
  if (lib->dkiml_resolver == nullptr) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_common_init", __LINE__, errno, DKIM_NORESOURCE,
                 "unable to allocate (%d) bytes", static_cast<int>(sizeof(DKIM_RESOLVER)));
    free(lib);
    return nullptr;
  }
  lib->dkiml_flags = DKIM_LIBFLAGS_DEFAULT;
  // Milliseconds, unlike the clock drift on the next line: 0.3 seconds to wait against 5 minutes
  // of tolerance.
  lib->dkiml_timeout = 300;
  lib->dkiml_clockdrift = 300;
  lib->dkiml_querymethod = DKIM_QUERY_UNKNOWN;
  lib->dkiml_senderhdrs = kDefaultSenderHdrs;
  lib->dkiml_keycache = dkim_keycache_new();  // optional: verification works without it
  return lib;
}

// Handles keep a plain pointer to the context in dkim_libhandle, so they must be freed before this
// call.
DKIM_ERR dkim_lib_close(DKIM_LIB *lib) {
  if (lib == nullptr) return DKIM_BAD_PARAM;
  FreeAlwaysHdrs(lib->dkiml_alwayshdrs, lib->dkiml_alwayshdrs_count);
  // The service's worker and queries go first: they use the key cache and
  // the lookup context.
  dkim_async_free(lib);
  dkim_keycache_free(lib->dkiml_keycache);
  // The library's own lookup context is released; a borrowed one is left
  // to its owner.
  dkim_lib_close_resolver(lib->dkiml_resolver);
  // This frees only the record of the binding, which belongs to the library whether the lookup
  // context was its own or borrowed. It has to follow the close above, which still reads it.
  free(lib->dkiml_resolver);
  free(lib);
  return DKIM_OK;
}

// Numeric options are copied into their field. For list options ptr is the array of names itself,
// and len is then only checked for not being 0. The context is read without locking by its
// handles, so options belong before the first handle is made.
DKIM_ERR dkim_set_option(DKIM_LIB *lib, dkim_opts_t opt, void *ptr, unsigned int len) {
  if (lib == nullptr || ptr == nullptr || len == 0) return DKIM_BAD_PARAM;
  switch (opt) {
    case DKIM_OPTS_FLAGS:
      return SetValue(&lib->dkiml_flags, ptr, len);
    case DKIM_OPTS_TIMEOUT:
      return SetValue(&lib->dkiml_timeout, ptr, len);
    case DKIM_OPTS_SENDERHDRS:
      // The array is kept by reference, as is the one for DKIM_OPTS_MUSTBESIGNED. It must stay
      // valid and NULL-terminated as long as the context uses it.
      lib->dkiml_senderhdrs = static_cast<const char *const *>(ptr);
      return DKIM_OK;
    case DKIM_OPTS_SIGNHDRS:
    case DKIM_OPTS_SKIPHDRS:
      return CheckHdrPattern(static_cast<const char *const *>(ptr));
    case DKIM_OPTS_QUERYMETHOD: {
      // SetValue and GetValue work on exactly 4 bytes; a query type of another size would be
      // partly written or overrun.
      static_assert(sizeof(dkim_query_t) == 4, "query method is a 4-byte field");
      return SetValue(&lib->dkiml_querymethod, ptr, len);
    }
    case DKIM_OPTS_FIXEDTIME: {
      // The option is a 4-byte count of seconds whatever the width of time_t.
      return SetValue(&lib->dkiml_fixedtime, ptr, len);
    }
    case DKIM_OPTS_ALWAYSHDRS:
      return SetAlwaysHdrs(lib, static_cast<const char *const *>(ptr));
    case DKIM_OPTS_SIGNATURETTL:
      return SetValue(&lib->dkiml_sigttl, ptr, len);
    case DKIM_OPTS_CLOCKDRIFT:
      return SetValue(&lib->dkiml_clockdrift, ptr, len);
    case DKIM_OPTS_MUSTBESIGNED:
      lib->dkiml_mbs = static_cast<const char *const *>(ptr);
      return DKIM_OK;
    case DKIM_OPTS_VERSION:
    default:
      return DKIM_BAD_PARAM;
  }
}

// Numeric options need a buffer of at least 4 bytes, list options one that holds a pointer. Too
// small a buffer gives DKIM_SMALL_BUFFER and nothing is written.
DKIM_ERR dkim_get_option(DKIM_LIB *lib, dkim_opts_t opt, void *ptr, unsigned int len) {
  if (lib == nullptr || ptr == nullptr || len == 0) return DKIM_BAD_PARAM;
  switch (opt) {
    case DKIM_OPTS_FLAGS:
      return GetValue(&lib->dkiml_flags, ptr, len);
    case DKIM_OPTS_TIMEOUT:
      return GetValue(&lib->dkiml_timeout, ptr, len);
    case DKIM_OPTS_SENDERHDRS:
      return GetPointer(lib->dkiml_senderhdrs, ptr, len);
    case DKIM_OPTS_QUERYMETHOD:
      return GetValue(&lib->dkiml_querymethod, ptr, len);
    case DKIM_OPTS_FIXEDTIME: {
      return GetValue(&lib->dkiml_fixedtime, ptr, len);
    }
    case DKIM_OPTS_ALWAYSHDRS:
      // Yields the library's own nametable, not the array of names that was passed to
      // dkim_set_option; it is NULL while the list is empty.
      return GetPointer(lib->dkiml_alwayshdrs, ptr, len);
    case DKIM_OPTS_SIGNATURETTL:
      return GetValue(&lib->dkiml_sigttl, ptr, len);
    case DKIM_OPTS_CLOCKDRIFT:
      return GetValue(&lib->dkiml_clockdrift, ptr, len);
    case DKIM_OPTS_MUSTBESIGNED:
      return GetPointer(lib->dkiml_mbs, ptr, len);
    case DKIM_OPTS_SIGNHDRS:
    case DKIM_OPTS_SKIPHDRS:
    case DKIM_OPTS_VERSION:
    default:
      return DKIM_BAD_PARAM;
  }
}

// Expands to one complete setter function, which is why the uses below take no semicolon. A NULL
// func is accepted and removes the callback.
#define DKIM_CALLBACK_SETTER(name, field, type) \
  DKIM_ERR name(DKIM_LIB *lib, type func) {     \
    if (lib == nullptr) return DKIM_BAD_PARAM;  \
    lib->field = func;                          \
    return DKIM_OK;                             \
  }

DKIM_CALLBACK_SETTER(dkim_set_prescreen, dkiml_prescreen, dkim_sigs_cb)
DKIM_CALLBACK_SETTER(dkim_set_final, dkiml_final, dkim_sigs_cb)
DKIM_CALLBACK_SETTER(dkim_set_signature_handler_alloc, dkiml_sig_handler_alloc, dkim_sig_alloc_cb)
DKIM_CALLBACK_SETTER(dkim_set_signature_handler_free, dkiml_sig_handler_free, dkim_sig_free_cb)
DKIM_CALLBACK_SETTER(dkim_set_signature_tagvalues, dkiml_sig_tagvalues, dkim_sig_tagvalues_cb)
DKIM_CALLBACK_SETTER(dkim_set_policy_lookup, dkiml_policy_lookup, dkim_policy_lookup_cb)

}  // extern "C"
