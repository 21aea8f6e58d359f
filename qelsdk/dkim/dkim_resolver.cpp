// The library context's DNS lookup context: creating one of the library's
// own or borrowing the host's, releasing it, and turning a key query's
// answer into key record text and into a signature's outcome.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dkim_internal.h"
#include "dns_rr.h"
#include "qelsdk_base.h"

namespace {

// Is the answer cache file safe to load? A file that others may write could
// hold planted answers (forged key records), so one that is group- or
// world-writable is refused. A missing file is fine: there is nothing to
// load and saving creates it.
bool DumpFileSafe(const char *path) {
  struct stat st;
  // A path that is a symbolic link is judged by the file it leads to, because stat follows links.
  if (stat(path, &st) != 0) {
    // The error number is kept before anything else runs, since the logging and strerror calls
    // below could overwrite errno.
    const int err = errno;
    if (err == ENOENT) return true;
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_init_resolver", __LINE__, err, DKIM_RESOLV_ERROR,
                 "Unable to check cache file %s: %s", path, strerror(err));
    return false;
  }
  // Either write bit is enough to refuse the file: mode 0644 has neither and passes, while 0664
  // keeps 0020 under the mask and is turned down.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Masking with 07777 drops the file type bits from the logged mode, so a regular file's
    // 0100664 is shown as 0664.
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_init_resolver", __LINE__, 0, DKIM_RESOLV_ERROR,
                 "Refusing cache file %s: writable by group or others (mode %04o)", path,
                 static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  return true;
}

// Sets one option of a new lookup context, logging a refusal.
bool SetOpt(DUDI d, DUDI_OPT opt, const char *name, uint32_t value) {
  // The false result is what stops the caller's chain of options at the first refusal; the context
  // itself is left for the caller to free.
  const DUDI_ERR rc = dudi_set_opt(d, opt, value);
  if (rc == ERBLE_OK) return true;
  QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_init_resolver", __LINE__, 0, rc,
               "Unable to set option (%s), target value - %d, code - %d", name,
               static_cast<int>(value), static_cast<int>(rc));
  return false;
}

}  // namespace

// Joins selector and domain into a text name, then converts that into the wire form a DNS query
// takes. dn and dnlen are meaningful only after DKIM_CBSTAT_CONTINUE. Unusable arguments give
// BADPARAM and a name that cannot be formed gives ERROR, both with ERBLE_BADPAR, so a caller must
// look at the status to tell them apart.
DKIM_CBSTAT dkim_key_query_dn(const DKIM_SIGINFO *sig, unsigned char *dn, unsigned int dnsize,
                              unsigned int *dnlen, DUDI_ERR *dudi_err) {
  DUDI_ERR scratch = ERBLE_OK;
  if (dudi_err == nullptr) dudi_err = &scratch;
  if (sig == nullptr || sig->sig_selector == nullptr || sig->sig_domain == nullptr || dn == nullptr ||
      dnlen == nullptr || sig->sig_query != DKIM_QUERY_DNS) {
    *dudi_err = ERBLE_BADPAR;
    return DKIM_CBSTAT_BADPARAM;
  }
  char name[kDkimMaxKeyName + 1];
  const int nlen = dkim_key_name(sig->sig_selector, sig->sig_selector_len, sig->sig_domain,
                                 sig->sig_domain_len, name, sizeof name);
  // A name that could not be built counts as wire length 0, so both kinds of failure end in the
  // one check below.
  const int wire = nlen > 0 ? dudi_dns_ptodn(name, static_cast<unsigned>(nlen), dn, dnsize) : 0;
  if (wire <= 0) {
    // Longer than a DNS name allows, or a label that is empty or too long.
    *dudi_err = ERBLE_BADPAR;
    return DKIM_CBSTAT_ERROR;
  }
  *dnlen = static_cast<unsigned int>(wire);
  return DKIM_CBSTAT_CONTINUE;
}

// Accepts exactly one TXT record and hands its text to dkim_txt_to_key. On entry *outlen must be
// non-zero. Once the answer itself is found good, *dudi_err is ERBLE_OK, so a later refusal for
// the record's layout or length reaches dkim_key_fetch_outcome as a syntax error of the record
// rather than as a failed lookup.
DKIM_CBSTAT dkim_key_from_answer(const DUDI_ANSWER *ans, DUDI_ERR *dudi_err, unsigned char *out,
                                 unsigned int *outlen) {
  DUDI_ERR scratch = ERBLE_OK;
  if (dudi_err == nullptr) dudi_err = &scratch;
  if (out == nullptr || outlen == nullptr || *outlen == 0) return DKIM_CBSTAT_BADPARAM;
  if (ans == nullptr) {
    *dudi_err = ERBLE_FAIL;
    return DKIM_CBSTAT_ERROR;
  }
  if (ans->err_code != ERBLE_OK) {
    *dudi_err = ans->err_code;
    return DKIM_CBSTAT_ERROR;
  }
  *dudi_err = ERBLE_OK;
  // Only raw TXT answers keep the character-strings apart; any other
  // record layout cannot be read as a key record.
  if (ans->type != ERBLT_DNS_ETXT) return DKIM_CBSTAT_BADPARAM;
  const auto *txt = static_cast<const dns_rr_txt *>(ans->rr);
  if (txt == nullptr || txt->dnstxt_nrr <= 0 || txt->dnstxt_txt == nullptr) {
    // An answer without records: the name holds no key record.
    *dudi_err = ERBLE_NODATA;
    return DKIM_CBSTAT_ERROR;
  }
  // Several records are not tried in turn: two records under the name give DKIM_CBSTAT_MULTIANS,
  // which dkim_key_fetch_outcome turns into DKIM_SIGERROR_MULTIREPLY.
  if (txt->dnstxt_nrr > 1) return DKIM_CBSTAT_MULTIANS;
  const dns_txt &rec = txt->dnstxt_txt[0];
  // The sign is tested before the cast to unsigned below, where a length of -1 would become
  // 4294967295. A null text is accepted only together with length 0.
  if (rec.len < 0 || (rec.txt == nullptr && rec.len != 0)) return DKIM_CBSTAT_ERROR;
  const unsigned char *data = rec.txt;
  const unsigned int len = static_cast<unsigned int>(rec.len);
  return dkim_txt_to_key(&data, &len, 1, out, outlen);
}

// Sorts a lookup into settled, retry or failure. DKIM_OK means settled, not that a key was found:
// *sigerror stays DKIM_SIGERROR_UNKNOWN when there is key text and names the reason when the
// signature has no usable key. sigerror must not be null.
DKIM_ERR dkim_key_fetch_outcome(DKIM_CBSTAT st, DUDI_ERR dudi_err, int *sigerror) {
  *sigerror = DKIM_SIGERROR_UNKNOWN;
  switch (st) {
    case DKIM_CBSTAT_CONTINUE:
      return DKIM_OK;
    case DKIM_CBSTAT_MULTIANS:
      *sigerror = DKIM_SIGERROR_MULTIREPLY;
      return DKIM_OK;
    // This has to be decided before dudi_err is looked at. dkim_lib_extract_key pairs TRYAGAIN
    // with ERBLE_NODATA for answers still outstanding, and the switch below would report that same
    // code as a missing key.
    case DKIM_CBSTAT_TRYAGAIN:
      return DKIM_TRYLATER;
    default:
      break;
  }
  // Reached when the status alone does not decide. For example, a record with a negative length
  // arrives as DKIM_CBSTAT_ERROR with ERBLE_OK and becomes DKIM_SIGERROR_DNSSYNTAX.
  switch (dudi_err) {
    case ERBLE_OK:
      // The reply came but its record cannot be read as text.
      *sigerror = DKIM_SIGERROR_DNSSYNTAX;
      return DKIM_OK;
    case ERBLE_NODATA:
    case ERBLE_NXDOM:
      // No key record under the name (RFC 6376, 6.1.2: PERMFAIL no key).
      *sigerror = DKIM_SIGERROR_NOKEY;
      return DKIM_OK;
    case ERBLE_TIMEOUT:
      // A time-out says nothing about the signature: try again later.
      return DKIM_TRYLATER;
    default:
      return DKIM_RESOLV_ERROR;
  }
}

extern "C" {

// One borrowed context may replace another as long as the asynchronous service is not running;
// binding the same one again is accepted even then. A context the library created itself is never
// replaced here, since overwriting the pointer would lose the only handle by which it is released.
DKIM_ERR dkim_lib_set_resolver(DKIM_LIB *lib, DUDI ex_resolver) {
  if (lib == nullptr || ex_resolver == nullptr || lib->dkiml_resolver == nullptr)
    return DKIM_BAD_PARAM;
  DKIM_RESOLVER *res = lib->dkiml_resolver;
  if (res->dudi != nullptr && res->is_external == 0) return DKIM_INTERNAL;
  // The asynchronous service waits on the context it was set up with.
  if (lib->dkiml_async != nullptr && res->dudi != ex_resolver) return DKIM_INTERNAL;
  res->dudi = ex_resolver;
  // This mark makes dkim_lib_close_resolver forget the context without closing or freeing it, so
  // the host keeps ownership.
  res->is_external = 1;
  return DKIM_OK;
}

// Builds the new context in a local handle and writes to res only after dudi_open has succeeded,
// so a failed call leaves res as it was. Until then each error exit has to release both the handle
// and the copied file name. A borrowed context in res is simply replaced, while one of the
// library's own is refused.
DKIM_ERR dkim_lib_init_resolver(DKIM_RESOLVER *res, const char *server, unsigned int port,
                                unsigned int table_size, unsigned int cache_size,
                                unsigned int nx_domain_ttl, unsigned int cache_min_ttl,
                                const char *dump_file) {
  if (res == nullptr || (res->dudi != nullptr && res->is_external == 0)) return DKIM_BAD_PARAM;
  DUDI d = nullptr;
  DUDI_ERR rc = dudi_init(&d, table_size, static_cast<int64_t>(cache_size), 0);
  if (rc != ERBLE_OK) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_init_resolver", __LINE__, 0, rc,
                 "Unable to initialize dudi handler, code - %d", static_cast<int>(rc));
    // The handle is tested because a failed dudi_init may or may not have set it.
    if (d != nullptr) dudi_free(d);
    return DKIM_RESOLV_ERROR;
  }
  rc = dudi_zonesmap_init(d);
  if (rc != ERBLE_OK) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_init_resolver", __LINE__, 0, rc,
                 "Unable to initialize dudi zone map, code - %d", static_cast<int>(rc));
    dudi_free(d);
    return DKIM_RESOLV_ERROR;
  }
  char *dump_copy = nullptr;
  // With a cache size of 0 the file name is ignored altogether: nothing is checked or loaded, and
  // as dump_copy stays null, closing saves nothing either.
  if (dump_file != nullptr && *dump_file != '\0' && cache_size != 0) {
    if (!DumpFileSafe(dump_file)) {
      dudi_free(d);
      return DKIM_RESOLV_ERROR;
    }
    // A private copy: the caller's text need not outlive this call.
    const size_t n = strlen(dump_file) + 1;
    dump_copy = static_cast<char *>(malloc(n));
    if (dump_copy == nullptr) {
      dkim_log_nomem("dkim_lib_init_resolver", __LINE__, n);
      dudi_free(d);
      return DKIM_NORESOURCE;
    }
    memcpy(dump_copy, dump_file, n);
    // A file that is not there yet is created by the first save.
    if (access(dump_copy, F_OK) == 0) {
      rc = dudi_cacheload(d, dump_copy);
      // An existing file that does not load fails the whole set-up instead of starting with an
      // empty cache.
      if (rc != ERBLE_OK) {
        QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_init_resolver", __LINE__, 0, rc,
                     "Unable to load cache from file %s, code - %d", dump_copy, static_cast<int>(rc));
        free(dump_copy);
        dudi_free(d);
        return DKIM_RESOLV_ERROR;
      }
    }
  }
  // The options are set one after another and the first refusal skips the rest.
  if (!SetOpt(d, ERBLOPT_NXDOM_TTL, "NXDOM_TTL", nx_domain_ttl) ||
      !SetOpt(d, ERBLOPT_MIN_TTL, "MIN_TTL", cache_min_ttl) ||
      !SetOpt(d, ERBLOPT_MIN_CACHE_DELAY, "CACHE_DELAY", 0)) {
    // dump_copy is null when no cache file is in use, which free accepts.
    free(dump_copy);
    dudi_free(d);
    return DKIM_RESOLV_ERROR;
  }
  // Without a server the system's resolver configuration names the servers.
  if (server != nullptr && *server != '\0') {
    rc = dudi_set_dns_server(d, server, port, 0);
    if (rc != ERBLE_OK) {
      QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_init_resolver", __LINE__, 0, rc,
                   "Unable to set dns server, target values: server - %s, port - %d. Error code: %d", server,
                   static_cast<int>(port), static_cast<int>(rc));
      free(dump_copy);
      dudi_free(d);
      return DKIM_RESOLV_ERROR;
    }
  }
  rc = dudi_open(d);
  if (rc != ERBLE_OK) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_init_resolver", __LINE__, 0, rc,
                 "Unable to open initialized dudi handler, code - %d", static_cast<int>(rc));
    // Even after a failed open the handle is closed before it is freed.
    dudi_close(d);
    free(dump_copy);
    dudi_free(d);
    return DKIM_RESOLV_ERROR;
  }
  // From here res owns both the handle and the file name copy, and dkim_lib_close_resolver gives
  // them back.
  res->dudi = d;
  res->is_external = 0;
  res->dump_file = dump_copy;
  res->dns_lookup = dkim_lib_get_key_dns;
  return DKIM_OK;
}

// Releases what res holds but not res itself. A borrowed context is only dropped. As the fields
// are cleared at the end, a second call finds nothing to do, and dkim_lib_init_resolver can be
// used on res again.
void dkim_lib_close_resolver(DKIM_RESOLVER *res) {
  if (res == nullptr) return;
  if (res->dudi != nullptr && res->is_external == 0) {
    // Every step is tried whatever the one before gave.
    DUDI_ERR rc = dudi_close(res->dudi);
    if (rc != ERBLE_OK)
      QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_close_resolver", __LINE__, 0, rc,
                   "Error occured while closing dudi instance, code - %d", static_cast<int>(rc));
    if (res->dump_file != nullptr) {
      // The save sits between close and free because it still needs the handle, which dudi_free
      // ends.
      rc = dudi_cachesave(res->dudi, res->dump_file);
      if (rc != ERBLE_OK)
        QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_close_resolver", __LINE__, 0, rc,
                     "Error occured while trying to save cache, code - %d", static_cast<int>(rc));
    }
    rc = dudi_free(res->dudi);
    if (rc != ERBLE_OK)
      QELSDK_ERROR(DKIM_LOG_SRC, "dkim_lib_close_resolver", __LINE__, 0, rc,
                   "Error occured while releasing resources, code - %d", static_cast<int>(rc));
  }
  free(res->dump_file);
  res->dump_file = nullptr;
  res->dudi = nullptr;
  res->is_external = 0;
  res->dns_lookup = nullptr;
}

// Only starts the query; dkim_lib_wait_for_key and then dkim_lib_extract_key collect the result.
// After DKIM_CBSTAT_CONTINUE the caller holds a subscription in *node and must end it with
// dudi_unsubscribe_node, as dkim_key_fetch_dns does.
DKIM_CBSTAT dkim_lib_get_key_dns(DKIM_RESOLVER *res, DKIM_SIGINFO *sig, unsigned int timeout,
                                 DUDI_QUERY_NODE *node, DUDI_ERR *dudi_err) {
  DUDI_ERR scratch = ERBLE_OK;
  if (dudi_err == nullptr) dudi_err = &scratch;
  if (res == nullptr || res->dudi == nullptr || sig == nullptr || node == nullptr || sig->sig_selector == nullptr ||
      sig->sig_domain == nullptr || sig->sig_query != DKIM_QUERY_DNS) {
    *dudi_err = ERBLE_BADPAR;
    return DKIM_CBSTAT_BADPARAM;
  }
  unsigned char dn[DNS_MAXDN];
  unsigned int dnlen = 0;
  if (dkim_key_query_dn(sig, dn, sizeof dn, &dnlen, dudi_err) != DKIM_CBSTAT_CONTINUE) return DKIM_CBSTAT_ERROR;
  struct timeval when;
  const struct timeval *deadline = dudi_get_deadline(timeout, &when);
  // The type asked for must stay ERBLT_DNS_ETXT, the one record layout dkim_key_from_answer reads.
  const DUDI_ERR rc = dudi_subscribe_node_dn(res->dudi, ERBLT_DNS_ETXT, dn, 0, deadline, node);
  if (rc != ERBLE_OK) {
    *dudi_err = rc;
    *node = nullptr;
    return DKIM_CBSTAT_ERROR;
  }
  return DKIM_CBSTAT_CONTINUE;
}

// Leaves the node subscribed whatever the result. A time-out comes back as DKIM_CBSTAT_ERROR like
// other failures, and only *dudi_err tells that it is worth a retry.
DKIM_CBSTAT dkim_lib_wait_for_key(DKIM_RESOLVER *res, DUDI_QUERY_NODE node, unsigned int wait_timeout,
                                  DUDI_ERR *dudi_err) {
  DUDI_ERR scratch = ERBLE_OK;
  if (dudi_err == nullptr) dudi_err = &scratch;
  if (res == nullptr || res->dudi == nullptr || node == nullptr) {
    *dudi_err = ERBLE_BADPAR;
    return DKIM_CBSTAT_BADPARAM;
  }
  struct timeval when;
  const DUDI_ERR rc = dudi_wait_node(res->dudi, node, ERBLWT_FULL, dudi_get_deadline(wait_timeout, &when));
  *dudi_err = rc;
  return rc == ERBLE_OK ? DKIM_CBSTAT_CONTINUE : DKIM_CBSTAT_ERROR;
}

// Does not wait: if answers are outstanding it returns DKIM_CBSTAT_TRYAGAIN and the node can be
// asked again. On entry *out_buflen must be non-zero.
DKIM_CBSTAT dkim_lib_extract_key(DKIM_RESOLVER *res, DUDI_QUERY_NODE node, DUDI_ERR *dudi_err,
                                 unsigned char *out_buf, unsigned int *out_buflen) {
  DUDI_ERR scratch = ERBLE_OK;
  if (dudi_err == nullptr) dudi_err = &scratch;
  if (res == nullptr || res->dudi == nullptr || node == nullptr || out_buf == nullptr || out_buflen == nullptr ||
      *out_buflen == 0)
    return DKIM_CBSTAT_BADPARAM;
  DUDI_ANSWER_ITERATOR it = dudi_alloc_answer_iterator();
  if (it == nullptr) {
    *dudi_err = ERBLE_NOMEM;
    *out_buflen = 0;
    return DKIM_CBSTAT_ERROR;
  }
  DKIM_CBSTAT st = DKIM_CBSTAT_ERROR;
  const DUDI_ERR rc = dudi_set_answer_iterator(res->dudi, node, it);
  // ERBLE_NODATA from the iterator call means "not yet", whereas the same code from
  // dkim_key_from_answer means the name has no record; the status returned beside it keeps the two
  // apart.
  if (rc == ERBLE_NODATA) {
    // Answers still outstanding.
    *dudi_err = rc;
    st = DKIM_CBSTAT_TRYAGAIN;
  } else if (rc != ERBLE_OK) {
    *dudi_err = rc;
  } else {
    // The key text is written to out_buf before the iterator that leads to the answer is freed.
    st = dkim_key_from_answer(dudi_get_answer(res->dudi, it), dudi_err, out_buf, out_buflen);
  }
  dudi_free_answer_iterator(it);
  return st;
}

}  // extern "C"

// Runs the whole lookup in the calling thread: subscribe, wait, extract, unsubscribe, then
// translate the result. lib, sigerror and the output arguments are expected to be valid. As with
// dkim_key_fetch_outcome, DKIM_OK can come with a *sigerror that rules the signature out.
DKIM_ERR dkim_key_fetch_dns(DKIM_LIB *lib, DKIM_SIGINFO *sig, unsigned char *out, unsigned int *outlen,
                            int *sigerror) {
  *sigerror = DKIM_SIGERROR_UNKNOWN;
  DKIM_RESOLVER *res = lib->dkiml_resolver;
  if (res == nullptr || res->dudi == nullptr) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_sig_process", __LINE__, 0, DKIM_RESOLV_ERROR,
                 "no key given and no DNS lookup context bound");
    return DKIM_RESOLV_ERROR;
  }
  DUDI_QUERY_NODE node = nullptr;
  DUDI_ERR derr = ERBLE_OK;
  DKIM_CBSTAT st = dkim_lib_get_key_dns(res, sig, lib->dkiml_timeout, &node, &derr);
  if (st == DKIM_CBSTAT_CONTINUE) {
    st = dkim_lib_wait_for_key(res, node, lib->dkiml_timeout, &derr);
    if (st == DKIM_CBSTAT_CONTINUE) st = dkim_lib_extract_key(res, node, &derr, out, outlen);
    // Runs after failed waits too, so a started query is always given up, and only after
    // extraction, which still reads through the node.
    dudi_unsubscribe_node(res->dudi, node);
  } else if (st == DKIM_CBSTAT_ERROR && derr == ERBLE_BADPAR) {
    // A selector and domain that make no DNS name cannot have a record.
    *sigerror = DKIM_SIGERROR_NOKEY;
    return DKIM_OK;
  }
  // derr goes along with the status because a failed wait and a name without a record both arrive
  // as DKIM_CBSTAT_ERROR.
  const DKIM_ERR rc = dkim_key_fetch_outcome(st, derr, sigerror);
  if (rc == DKIM_RESOLV_ERROR)
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_sig_process", __LINE__, 0, rc, "key query failed, code - %d",
                 static_cast<int>(derr));
  return rc;
}

extern "C" {

// The context is bound before the asynchronous service starts, as the service relies on it and
// dkim_lib_set_resolver refuses a different one afterwards. If either step fails, the half-made
// library context is closed and null returned.
DKIM_LIB *dkim_lib_init_external_resolver(unsigned int max_ctx_number, unsigned int wait_timeout,
                                          DUDI ex_resolver) {
  if (max_ctx_number == 0 || ex_resolver == nullptr) return nullptr;
  DKIM_LIB *lib = dkim_lib_init();
  if (lib == nullptr) return nullptr;
  if (dkim_lib_set_resolver(lib, ex_resolver) != DKIM_OK ||
      dkim_lib_init_async(lib, max_ctx_number, wait_timeout) != DKIM_OK) {
    dkim_lib_close(lib);
    return nullptr;
  }
  return lib;
}

DKIM_LIB *dkim_lib_init_internal_resolver(unsigned int max_ctx_number, const char *server,
                                          unsigned int port, unsigned int wait_timeout,
                                          unsigned int table_size, unsigned int cache_size,
                                          unsigned int nx_domain_ttl, unsigned int cache_min_ttl,
                                          const char *dump_file) {
  if (max_ctx_number == 0) return nullptr;
  DKIM_LIB *lib = dkim_lib_init();
  if (lib == nullptr) return nullptr;
  // The service is started only if the lookup context was set up; after a failure of either, the
  // one dkim_lib_close call cleans up.
  if (dkim_lib_init_resolver(lib->dkiml_resolver, server, port, table_size, cache_size,
                             nx_domain_ttl, cache_min_ttl, dump_file) != DKIM_OK ||
      dkim_lib_init_async(lib, max_ctx_number, wait_timeout) != DKIM_OK) {
    dkim_lib_close(lib);
    return nullptr;
  }
  return lib;
}

}  // extern "C"
