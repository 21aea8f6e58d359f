/*
 * MIME decoder of the token scanner.
 *
 * Every scanner embeds one decoder. The decoder sits between the raw message
 * text that the host feeds in chunks and the message lexer: it hands out the
 * text of the current unit (a header block, one header field, one envelope
 * field or one part body) as UTF-8, after transfer decoding (quoted-printable,
 * Base64) and character-set conversion. The lexer drives it: it pushes one
 * stack item per MIME part it enters, tells the decoder where a header, field
 * or body begins, and moves on when the decoder reports a boundary.
 *
 * Thread safety: a decoder belongs to one scanner and is used by the one
 * thread that holds that scanner. Only the charset converters it acquires are
 * shared (through the library handle's converter pool, which has its own
 * mutex).
 *
 * Result codes: the start, push and accessor calls return the library codes
 * of qelsdk_errors.h (QELSDK_OK, QELSDK_FAIL, QELSDK_INVPARAM, QELSDK_PASS) or,
 * where stated, decoder codes (QELSDK_EDEC_*, 0 or negative).
 */
#ifndef QELSDK_DECODER_H
#define QELSDK_DECODER_H

#include "qelsdk_errors.h"
#include "qelsdk_export.h"
#include "qelsdk_tokens.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_sdk;
struct qel_scanner;
struct mp_iconv_scan;

/* Opaque decoder record (embedded in every scanner). */
typedef struct qelsdk_decoder qelsdk_decoder;
/* Opaque item of the decoder's stack of open MIME parts. */
typedef struct mp_item mp_item;

#ifndef QELSDK_MSG_PART_DEFINED
#define QELSDK_MSG_PART_DEFINED
/* Kind of text being scanned. */
typedef enum {
  INV_INACT = -1,
  HEADER_INACT = 0,
  BODY_INACT = 1,
  UBODY_INACT = 2,
  FIELD_INACT = 3,
  ENVFIELD_INACT = 4
} QELSDK_MSG_PART;
#endif

#ifndef QELSDK_TRANS_ENCODING_DEFINED
#define QELSDK_TRANS_ENCODING_DEFINED
/* Content-Transfer-Encoding values of a part (0 = none). The decoder only
 * distinguishes none, THEBASE64 and THEQUOTEDP; THENCODING marks a released
 * stack item. Never renumber. */
typedef enum {
  THEBASE64 = 2,
  THEQUOTEDP = 3,
  THENCODING = 9
} QELSDK_TRANS_ENCODING;
#endif

/* Content types of a part that the stack distinguishes: names for the
 * attachment types of QELSDK_CONTENT_TYPE_ID (qelsdk_tokens.h). */
#define QELSDK_DEC_CNTYPE_MESSAGE MESSAGE_ATTACH /* embedded message/rfc822 */
#define QELSDK_DEC_CNTYPE_HTML HTML_ATTACH
#define QELSDK_DEC_CNTYPE_TEXT_PLAIN TEXT_PLAIN_ATTACH
#define QELSDK_DEC_CNTYPE_TEXT TEXT_ATTACH
#define QELSDK_DEC_CNTYPE_DELIVERY DELIVERY_ATTACH
#define QELSDK_DEC_CNTYPE_DISPOS_NOTIF DISPOS_NOTIF_ATTACH
#define QELSDK_DEC_CNTYPE_MULTIPART MULTIPART_ATTACH

/* Longest multipart boundary text, bytes. */
#define QELSDK_DEC_MAX_BOUNDARY 256
/* Deepest stack of open parts. Each item is a heap block, so the depth is
 * bounded for input that nests parts without end. */
#define QELSDK_DEC_MAX_DEPTH 256
/* Longest default charset name, characters (without the NUL). */
#define QELSDK_DEC_MAX_DEFAULT_CHARSET 62

/* ---- Lifecycle --------------------------------------------------------- */

/* Binds the decoder to its handle and scanner, empties the stack and turns
 * error recovery on. Returns 0, or QELSDK_INVPARAM when an argument is null.
 * Called once when the scanner pool is built. */
QELSDK_API int qelsdk_decode_init(qelsdk_decoder *decoder, struct qel_sdk *qelsdk,
                                  struct qel_scanner *scanninfo);

/* Start of a message: clears every flag except error recovery, notes which
 * callbacks the handle has, empties the buffers and the stack, resets the
 * encoded-word state and the default charset. Returns 0 or QELSDK_INVPARAM. */
QELSDK_API int qelsdk_decode_start(qelsdk_decoder *decoder);

/* Makes `in` (size bytes) the current input. A size of 0 marks the end of the
 * message. Input given after the outermost multipart was closed or after the
 * end of the message is ignored. REQUIRES: `in` stays valid until the decoder
 * answers QELSDK_EDEC_NO_INPUT (it then has copied what it still needs).
 * Returns 0 or QELSDK_INVPARAM. */
QELSDK_API int qelsdk_decode_set_input(qelsdk_decoder *decoder, const char *in,
                                       unsigned size);

/* End of a message: empties the stack and resets the encoded-word state.
 * Returns 0 or QELSDK_INVPARAM. */
QELSDK_API int qelsdk_decode_finish(qelsdk_decoder *decoder);

/* Releases the cached converter, every stack item and the body buffer. The
 * decoder record itself belongs to the scanner. Null is accepted. */
QELSDK_API void qelsdk_decode_free(qelsdk_decoder *decoder);

/* ---- Units ------------------------------------------------------------- */

/* Start a header block, body, header field or envelope field at `offset`
 * bytes into the raw text handed out by the previous chunk call. Return 0;
 * QELSDK_INVPARAM for a null decoder or an offset beyond that output;
 * QELSDK_FAIL when the previous output was not raw (a decoded body or field). */
QELSDK_API int qelsdk_decode_start_header(qelsdk_decoder *decoder, unsigned offset);
QELSDK_API int qelsdk_decode_start_body(qelsdk_decoder *decoder, unsigned offset);
QELSDK_API int qelsdk_decode_start_field(qelsdk_decoder *decoder, unsigned offset);
QELSDK_API int qelsdk_decode_start_envfield(qelsdk_decoder *decoder, unsigned offset);

/* Moves behind the end of the unit that ended (a boundary line or the end of
 * a field); the next text is the header of the next part. After a closing
 * boundary the top item is popped and the epilogue produces no output.
 * Returns 0, QELSDK_PASS when no unit end is pending, QELSDK_INVPARAM. */
QELSDK_API int qelsdk_decode_next_part(qelsdk_decoder *decoder);

/* Hands out the next chunk of the current unit as UTF-8 into out[0..size).
 * *result receives the bytes written. Returns a decoder code:
 *   0                        *result (>= 1) bytes are in out;
 *   QELSDK_EDEC_NO_INPUT     more input is needed (after the end of the
 *                            message: the text is exhausted);
 *   QELSDK_EDEC_BOUNDARY     the unit ended; call qelsdk_decode_next_part or
 *                            start the next unit;
 *   QELSDK_EDEC_LIMIT        the message size limit was reached;
 *   QELSDK_EDEC_NO_OUTPUT    size is 0 (nothing changes) or nothing fits;
 *   QELSDK_EDEC_INTERNAL, QELSDK_EDEC_EXTERNAL, QELSDK_EDEC_NOMEMORY,
 *   QELSDK_EDEC_INVPARAM     failures. */
QELSDK_API int qelsdk_decode_next_utf8_chunk(qelsdk_decoder *decoder, char *out,
                                             unsigned size, unsigned *result);

/* ---- Stack of open parts ----------------------------------------------- */

/* Pushes a part. `cntype` is the part's content type (27 multipart, 1
 * message/rfc822), `encoding` its transfer encoding, `charset` its charset
 * name or null, `boundary`/`boundlen` the boundary of a multipart (ignored
 * otherwise). Text parts without a charset inherit one from the enclosing
 * parts or the default charset.
 * Returns 0; QELSDK_INVPARAM for a null decoder; QELSDK_EDEC_INVPARAM for a
 * multipart without boundary, a boundary longer than 256 bytes, a charset
 * name longer than 63 characters or a stack already QELSDK_DEC_MAX_DEPTH
 * deep; QELSDK_EDEC_NOMEMORY; another converter
 * code. A failed push leaves the stack unchanged. Unknown or refused charsets
 * are pushed and read without conversion. */
QELSDK_API int qelsdk_decode_mpstack_push(qelsdk_decoder *decoder, int cntype,
                                          int encoding, const char *charset,
                                          const char *boundary, unsigned boundlen);
/* Pops the top part (nothing for a null decoder or an empty stack). */
QELSDK_API void qelsdk_decode_mpstack_pop(qelsdk_decoder *decoder);

/* Accessors; all accept a null decoder. Returned pointers stay owned by the
 * decoder and are valid until the stack changes. */
QELSDK_API int qelsdk_decode_mpstack_isempty(const qelsdk_decoder *decoder);
QELSDK_API mp_item *qelsdk_decode_mpstack_top(const qelsdk_decoder *decoder);
QELSDK_API int qelsdk_decode_mpstack_level(const qelsdk_decoder *decoder);
QELSDK_API mp_item *qelsdk_decode_mpstack_next(const qelsdk_decoder *decoder);
QELSDK_API mp_item *qelsdk_decode_mpstack_mproot(const qelsdk_decoder *decoder);
QELSDK_API int qelsdk_decode_get_encoding(const qelsdk_decoder *decoder);
QELSDK_API const char *qelsdk_decode_get_charset(const qelsdk_decoder *decoder);
QELSDK_API struct mp_iconv_scan *qelsdk_decode_get_converter(qelsdk_decoder *decoder);
QELSDK_API int qelsdk_decode_charset_inherited(const qelsdk_decoder *decoder);
QELSDK_API int qelsdk_decode_ispreamble(const qelsdk_decoder *decoder);
/* The charset an unnamed text part would inherit, or null. */
QELSDK_API const char *qelsdk_decode_mpstack_tryinherit_charset(const qelsdk_decoder *decoder);

/* ---- Per-part switches (null ignored) ---------------------------------- */

/* The current part produces no output. */
QELSDK_API void qelsdk_decode_skip_part(qelsdk_decoder *decoder);
/* The current part is collected for the body filter and produces no output. */
QELSDK_API void qelsdk_decode_filter_part(qelsdk_decoder *decoder);
/* No charset conversion for the current unit. */
QELSDK_API void qelsdk_decode_noiconv(qelsdk_decoder *decoder);

/* ---- Settings ---------------------------------------------------------- */

/* Error recovery (on by default): tolerate invalid quoted-printable escapes
 * and stray characters between Base64 quanta. */
QELSDK_API void qelsdk_decode_set_err_recovery(qelsdk_decoder *decoder, int recovery);
/* QELSDK_INVPARAM for null, else 0x400 when recovery is on, 0 when off. */
QELSDK_API int qelsdk_decode_get_err_recovery(const qelsdk_decoder *decoder);

/* Charset of text parts that name none and inherit none. A name of at most
 * 62 characters is stored; a longer one is refused with QELSDK_INVPARAM and
 * the default stays; a null name clears the default. Emptied by
 * qelsdk_decode_start, so set it after the message has been started. */
QELSDK_API int qelsdk_decode_set_default_charset(qelsdk_decoder *decoder,
                                                 const char *charset);

/* ---- Body buffer ------------------------------------------------------- */

/* Stores the body buffer, its byte count and whether the last append was
 * truncated by the hard limit (each pointer may be null). The buffer stays
 * owned by the decoder. Returns 0; QELSDK_INVPARAM for null; QELSDK_FAIL when
 * the handle has no body callback. */
QELSDK_API int qelsdk_decode_get_body_buffer(qelsdk_decoder *decoder, const char **buf,
                                             unsigned *size, int *truncated);
/* Empties the body buffer and shrinks it to the handle's soft limit. */
QELSDK_API void qelsdk_decode_reset_body_buffer(qelsdk_decoder *decoder);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_DECODER_H */
