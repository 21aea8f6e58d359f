/*
 * Top-level-domain list and TLD check of the token scanner.
 *
 * The built-in list holds lower-case ASCII names: the delegated top-level
 * domains (internationalised ones in "xn--" form), the registry
 * second-level suffixes ("co.uk", "ab.ca") and a few third-level ones
 * ("ltd.co.im"). The TLD check splits a domain into the text before its
 * registrable name and the registrable name itself.
 *
 * Thread safety: the list is read-only data; every function is safe for
 * concurrent use. A host TLD callback (qelsdk_set_check_tld_callback) must
 * itself be safe for concurrent calls from several scanners.
 */
#ifndef QELSDK_TLD_H
#define QELSDK_TLD_H

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_sdk;

/* Results of the TLD check. Values are part of the interface. */
enum {
  QELSDK_CTLD_OK = 0,       /* registrable name found; see predomain_len */
  QELSDK_CTLD_INVPARAM = 1, /* null or empty domain */
  QELSDK_CTLD_INVFMT = 2,   /* unlisted single label, or a label above 63 */
  QELSDK_CTLD_ISTLD = 3,    /* the domain is itself a listed suffix */
  QELSDK_CTLD_TOOLONG = 4,  /* more than 255 bytes */
  QELSDK_CTLD_INVTLD = 5,   /* last label is not a listed top-level domain */
  QELSDK_CTLD_PURETLD = 6   /* a single label that is a listed name */
};

/*
 * 1 when the `klen` bytes at `key` are a listed name, else 0 (also for a
 * null key or klen above 255). Byte-wise and case-sensitive: pass
 * lower-case names.
 */
QELSDK_API int qelsdk_tld_list_nsearch(const char *key, unsigned klen);

/* The same for a NUL-terminated name. */
QELSDK_API int qelsdk_tld_list_search(const char *key);

/*
 * Checks `dom_len` bytes of `domain` against the built-in list.
 * `predomain_len` (may be null) is set to 0 first and, on QELSDK_CTLD_OK,
 * to the length of the text before the registrable name
 * ("mail.example.co.uk" -> 5). One trailing dot is ignored.
 * Returns a QELSDK_CTLD_* code.
 */
QELSDK_API int qelsdk_check_tld_internal(const char *domain, unsigned dom_len,
                                         unsigned *predomain_len);

/*
 * As qelsdk_check_tld_internal, but when the handle has a TLD callback it is
 * asked first with the handle's TLD context; any answer other than
 * QELSDK_CTLD_INVTLD is returned as it stands. QELSDK_CTLD_INVTLD, a null
 * handle or no callback fall back to the built-in list.
 */
QELSDK_API int qelsdk_check_tld(struct qel_sdk *qelsdk, const char *domain,
                                unsigned dom_len, unsigned *predomain_len);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_TLD_H */
