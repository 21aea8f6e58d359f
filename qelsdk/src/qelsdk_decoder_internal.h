/*
 * Internal layout of the MIME decoder: the decoder record, its flag word, the
 * stack of open MIME parts and the helpers shared by the decoder's sources
 * (state and stack, transfer decoders, chunk production, encoded words).
 *
 * A decoder is used by one thread at a time (the holder of its scanner).
 *
 * Input travels: host chunk -> inbuf (carry-over, 2048 bytes) -> convbuf
 * (transfer-decoded body bytes waiting for conversion, 1024 bytes) -> the
 * caller's buffer. Nothing is allocated on the normal path; only stack items
 * and the body buffer are heap blocks.
 */
#ifndef QELSDK_DECODER_INTERNAL_H
#define QELSDK_DECODER_INTERNAL_H

#include <stdint.h>

#include "qelsdk_decoder.h"
#include "qelsdk_iconv.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QELSDK_DEC_INBUF_SIZE 2048
#define QELSDK_DEC_CONVBUF_SIZE 1024
#define QELSDK_DEC_CHARSET_SIZE 64

/* Flag word of the decoder (one bit each). */
#define DEC_BOF 0x1u                  /* next byte of the unit begins a line */
#define DEC_LOCK 0x2u                 /* unit end known, draining pending output */
#define DEC_NEWLINE_WRITTEN 0x4u      /* last byte handed out was a line feed */
#define DEC_LAST_BOUND 0x8u           /* outermost multipart closed */
#define DEC_MSG_TERMINATED 0x10u      /* caller signalled the end of the message */
#define DEC_BASE64_PAD 0x20u          /* Base64 padding ended the part's data */
#define DEC_ERR_SKIP_PART 0x40u       /* skip the rest after a decoding error */
#define DEC_SKIP_PART 0x80u           /* current part produces no output */
#define DEC_FILTER_PART 0x100u        /* current part goes to the body filter */
#define DEC_BODY_TRUNCATED 0x200u     /* last body-buffer append hit the limit */
#define DEC_ERR_RECOVERY 0x400u       /* tolerant transfer decoding */
#define DEC_BODY_CHUNK_CB 0x800u      /* handle has a body-chunk callback */
#define DEC_FIELD_CHUNK_CB 0x1000u    /* handle has a field-chunk callback */
#define DEC_BODY_CB 0x2000u           /* handle has a body callback */
#define DEC_BODY_UTF8CHUNK_CB 0x4000u /* handle has a UTF-8 body-chunk callback */
#define DEC_ENVFIELD_CHUNK_CB 0x8000u /* handle has an envelope-field callback */
#define DEC_RFC2047_SPACE 0x10000u    /* white space pending in a field */
#define DEC_NOICONV 0x20000u          /* no charset conversion for this unit */
#define DEC_PREAMBLE 0x40000u         /* top multipart has not met its boundary */
#define DEC_EPILOGUE 0x80000u         /* the boundary just met was a closing one */
#define DEC_HDR_BODY 0x100000u        /* header block reached its empty line */
#define DEC_CHARSET_INHERITED 0x200000u /* top part's charset was inherited */
#define DEC_LIMLOCK 0x400000u         /* message size limit reached */
#define DEC_RFC2047_PIECES 0x800000u  /* encoded word handed out before its end was seen */

/* Encoded-word state of a header field. */
typedef enum {
  RFC2047_START = 0,
  RFC2047_CHARSET = 1,
  RFC2047_ENCODING = 2,
  RFC2047_DECODING = 3
} RFC2047_STATE;

/* Kind of the last thing written in a field. */
#define QELSDK_RFC2047_OBJ_NOTHING 0
#define QELSDK_RFC2047_OBJ_NENCODED 1
#define QELSDK_RFC2047_OBJ_ENCODED 2

/* One open MIME part. */
struct mp_item {
  struct mp_item *next;    /* enclosing part, or next free item */
  int cntype;              /* QELSDK_CONTENT_TYPE_ID; 27 multipart, 1 message */
  int encoding;            /* QELSDK_TRANS_ENCODING; THENCODING when released */
  mp_iconv_scan converter; /* charset name; converter only while on top */
  char boundary[QELSDK_DEC_MAX_BOUNDARY]; /* not NUL-terminated */
  uint16_t boundlen;
};

/* Stack of open parts, at most QELSDK_DEC_MAX_DEPTH deep (a deeper push is
 * refused). Items are kept on the free list when popped and freed only by
 * qelsdk_decode_free. */
typedef struct mp_stack {
  struct mp_item *stack;  /* top item */
  struct mp_item *mproot; /* innermost multipart on the stack, or null */
  struct mp_item *free;   /* released items for reuse */
  int level;              /* items on the stack */
} mp_stack;

struct qelsdk_decoder {
  struct qel_sdk *qelsdk;
  struct qel_scanner *scanninfo;
  int act_msg_part; /* QELSDK_MSG_PART */
  uint32_t flags;
  const char *in;
  const char *inpos;
  uint32_t inlen;
  uint32_t inrest;
  uint32_t read;
  uint32_t written;
  char inbuf[QELSDK_DEC_INBUF_SIZE];
  uint32_t inbuf_len;
  char convbuf[QELSDK_DEC_CONVBUF_SIZE];
  uint32_t convbuf_len;
  char *next_part;
  mp_stack mpstack;
  mp_iconv_scan cached_iconv;
  mp_iconv_scan rfc2047_iconv;
  int rfc2047_state; /* RFC2047_STATE */
  int rfc2047_encoding;
  char rfc2047_charset[QELSDK_DEC_CHARSET_SIZE];
  uint32_t rfc2047_charset_len;
  int rfc2047_lastobj;
  char *body_buf;
  uint32_t body_buf_size;
  uint32_t body_buf_written;
  char default_charset[QELSDK_DEC_CHARSET_SIZE];
};

/* Transfer decoder of one stretch of raw part text (RFC 2045).
 * `encoding` 0 copies, THEQUOTEDP decodes quoted-printable, anything else
 * Base64. While a multipart is open, every line start is checked for a
 * boundary line of any open multipart. REQUIRES: out has room for inlen
 * bytes. `next`, `read`, `written` may be null.
 * Returns 0, QELSDK_EDEC_NO_INPUT (input ends inside an escape or quantum),
 * QELSDK_EDEC_BOUNDARY (with *next set: boundary line found; with *next null:
 * a line start at the end of the input cannot be decided yet),
 * QELSDK_EDEC_BASE64PAD, QELSDK_EDEC_BASE64INV, QELSDK_EDEC_QTPRINV. */
int email_decode(qelsdk_decoder *decoder, int encoding, const char *in, unsigned inlen,
                 char *out, const char **next, unsigned *read, unsigned *written);

/* Base64 tail at the end of a message: decodes a last quantum that lacks
 * symbols or padding (missing symbols count as zero bits) from in[0..inlen),
 * which holds only Base64 symbols and white space. Returns the bytes written
 * to out (at most 3). */
unsigned email_decode_base64_tail(const char *in, unsigned inlen, char *out);

/* Boundary-line recognition at line start p (p < end). */
enum {
  QELSDK_DEC_BOUND_NO = 0,
  QELSDK_DEC_BOUND_YES = 1,
  QELSDK_DEC_BOUND_UNDECIDED = 2
};
/* On QELSDK_DEC_BOUND_YES stores the matched item, whether the boundary is a
 * closing one, and the line feed that ends the boundary line. */
int qelsdk_decode_check_boundary(const qelsdk_decoder *decoder, const char *p,
                                 const char *end, struct mp_item **item, int *closing,
                                 const char **lf);

/* Encoded-word state reset: state RFC2047_START, the word's converter back
 * to the cache slot, charset, encoding and convbuf emptied, DEC_BASE64_PAD
 * and DEC_ERR_SKIP_PART cleared; at a field start (DEC_BOF) also the pending
 * white space and the last-written kind. */
void qelsdk_rfc2047_reset_state(qelsdk_decoder *decoder);

/* Looks for the closing "?=" of the current encoded word in [*pos, end).
 * Without skip: leaves *pos on the "?" and returns 0, or returns
 * QELSDK_EDEC_NO_INPUT with *pos on the last place looked at (0 instead when
 * the field end is known). With skip: counts the "?" passed (advancing the
 * word state up to RFC2047_DECODING) and ends the word only at a "?=" met in
 * the decoding state (word reset, *pos behind the "="); not found, it sets
 * DEC_ERR_SKIP_PART and returns QELSDK_EDEC_NO_INPUT, or, with the field end
 * known, returns 0 with *pos = end. */
int qelsdk_rfc2047_endsearch(qelsdk_decoder *decoder, const char **pos, const char *end,
                             int skip);

/* Field path of the chunk producer: hands out the header field starting at
 * inbuf[read] with encoded words decoded. Stores the inbuf bytes consumed
 * and the output length. Returns a decoder code. */
int qelsdk_decode_field_path(qelsdk_decoder *decoder, char *out, unsigned size,
                             unsigned *consumed, unsigned *produced);

/* Appends bytes to the body buffer (growth and hard limit). Returns 0 or
 * QELSDK_EDEC_NOMEMORY. */
int qelsdk_decode_body_buffer_append(qelsdk_decoder *decoder, const char *data,
                                     unsigned len);

/* Calls the handle's decode-error callback, if any. */
void qelsdk_decode_report_error(qelsdk_decoder *decoder, const char *charset,
                                unsigned encoding, int code);

/* Content type and transfer encoding of a stack item (0 for null). */
int qelsdk_decode_item_cntype(const mp_item *item);
int qelsdk_decode_item_encoding(const mp_item *item);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_DECODER_INTERNAL_H */
