/*
 * Result codes shared by the token-scanner library and every component library
 * built on its base library. 0 is success everywhere. The numeric values are
 * part of the interface and are never renumbered.
 */
#ifndef QELSDK_ERRORS_H
#define QELSDK_ERRORS_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QELSDK_OK = 0,
  QELSDK_FAIL = 1,
  QELSDK_NMEM = 2,
  QELSDK_ERROPFILE = 3,
  QELSDK_ERRWRFILE = 4,
  QELSDK_ERRRDFILE = 5,
  QELSDK_INVFILE = 6,
  QELSDK_INVPARAM = 7,
  QELSDK_FLOCKED = 8,
  QELSDK_EMPTYFILE = 9,
  QELSDK_WRONGSEQ = 10,
  QELSDK_ERRCLOFILE = 11,
  QELSDK_TIMEDOUT = 12,
  QELSDK_IO_COMPLETION = 13,
  QELSDK_NODATA = 14,
  QELSDK_PASS = 15,
  QELSDK_INVEMAIL = 16,
  QELSDK_BREAK = 17
};

/* Decoder result codes: 0 or negative. */
enum {
  QELSDK_EDEC_OK = 0,
  QELSDK_EDEC_NO_OUTPUT = -1,
  QELSDK_EDEC_INTERNAL = -2,
  QELSDK_EDEC_EXTERNAL = -3,
  QELSDK_EDEC_NO_INPUT = -4,
  QELSDK_EDEC_BOUNDARY = -5,
  QELSDK_EDEC_BASE64PAD = -6,
  QELSDK_EDEC_BASE64INV = -7,
  QELSDK_EDEC_INVCHARSET = -8,
  QELSDK_EDEC_INVENCODING = -9,
  QELSDK_EDEC_NOMEMORY = -10,
  QELSDK_EDEC_QTPRINV = -11,
  QELSDK_EDEC_ICONV = -12,
  QELSDK_EDEC_FORMERR = -13,
  QELSDK_EDEC_INVPARAM = -14,
  QELSDK_EDEC_FLUSH = -15,
  QELSDK_EDEC_LIMIT = -16
};

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_ERRORS_H */
