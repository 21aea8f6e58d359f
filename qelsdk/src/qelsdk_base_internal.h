/*
 * Base-library declarations used inside the library only (not exported):
 * consistency checks and the current log level.
 */
#ifndef QELSDK_BASE_INTERNAL_H
#define QELSDK_BASE_INTERNAL_H

#include "qelsdk_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Consistency check: logs "[assertion at %s:%s():%d] for '%s'" at level 1
 * and returns; processing goes on. */
void qelsdk_assert_log(const char *file, const char *func, int line, const char *expr);
/* Evaluates `expr`; when false, logs the assertion line with `src` as the
 * source name. The value of the macro is the truth of `expr` (0 or 1). */
#define QELSDK_CHECK(src, expr) \
  ((expr) ? 1 : (qelsdk_assert_log((src), __func__, __LINE__, #expr), 0))

/* Returns the highest level written. */
int qelsdk_get_syslog_level(void);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_BASE_INTERNAL_H */
