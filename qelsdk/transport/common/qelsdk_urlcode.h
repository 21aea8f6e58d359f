/*
 * Form-style URL coding of names ("application/x-www-form-urlencoded"):
 * letters, digits and "*-._" stay, a blank becomes "+", every other byte
 * "%XX" with upper-case hex digits.
 *
 * Thread safety: the functions keep no state.
 */
#ifndef QELSDK_URLCODE_H
#define QELSDK_URLCODE_H

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new NUL-terminated encoding of input_str (the caller frees it), or NULL
 * for NULL input or when memory runs out. */
QELSDK_API char *simple_url_encode(const char *input_str);
/* A new NUL-terminated decoding of input_str (never longer than it; the
 * caller frees it): "+" is a blank, "%" and up to two hex digits the byte of
 * their value (0 when no digit follows); NULL for NULL input or no memory. */
QELSDK_API char *simple_url_decode(const char *input_str);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_URLCODE_H */
