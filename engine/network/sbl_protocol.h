/*
 * Block-list query protocol: requests packed into the leftmost labels of a
 * DNS query name, answers carried as the A records of the reply.
 *
 * A client packs a request (an IPv4 address text with the sender and
 * recipient addresses, a domain, up to three text digests or up to eight
 * binary digests) with sblp_pack_request; the caller appends the block-list
 * zone and resolves the name for A records. Each A record (four octets,
 * first octet first) is bit-packed verdict data or one of three server code
 * addresses, decoded by sblp_unpack_response. The server half
 * (sblp_unpack_request, sblp_pack_response, sblp_dnsbl7_build_flags) serves
 * other callers: rule scripts and test servers.
 *
 * Query names. Requests of types 1 to 3 are a binary payload of at most 256
 * bytes whose first byte is the type, written with encode_sbl (two lower-case
 * hexadecimal digits per byte, a dot after every 60 digits):
 *   type 1: 0x01, ip length, ip, sender length, sender, recipient length,
 *           recipient (an empty field is a single zero length byte);
 *   type 2: 0x02, domain length, domain;
 *   type 3: 0x03, then per digest its kind byte and its text.
 * Type 4 is "04" followed by the z-base-32 text of the payload (per digest
 * its kind byte and its 16 or 60 bytes); the whole text is split into
 * labels of 63 characters. Text fields are lower-cased (A-Z only).
 *
 * Answer records (octet 1 is the first octet; bit 7 its top bit); the top
 * two bits of octet 1 give the type:
 *   T0 (00): o1 bits 5-1 rcpt_repute; o2 bit 6 flag_bit6, 5 flag_bit5,
 *            4 flag_bit4, bits 3-1 spf, bit 0 flag_bit0; o3 country; o4 weight
 *   T1 (01): o1 bit 0 flag_bit0; o2 value_octet2; o3 weight_octet3;
 *            o4 weight_octet4
 *   BL8 (10): o1 bit 5 flag_high, bits 4-0 the high five bits of lang; o2
 *            bits 7-5 the low three bits of lang, bits 4-2 content_type, bit 1
 *            flag_bit1, bit 0 flag_bit0; o3 country; o4 weight
 *   MSGBL (11): o1 bits 4-0 the high five bits of lang; o2 bits 7-5 the low
 *            three bits of lang, bits 3-1 content_type, bit 0 flag_bit0;
 *            o3 country; o4 weight
 * A content type of 7 on the wire is SBLP_CONTENT_TYPE_UNKNOWN (255) in a
 * record. Other bits are written as zero and ignored when read.
 *
 * Errors are logged with QELSDK_ERROR, progress with QELSDK_INFO. Answers and
 * request names are untrusted: every length is checked against the input
 * before it is read.
 *
 * Thread safety: no state survives a call; the tables are constant. Any
 * number of threads may call any function at once. No function allocates.
 */
#ifndef ORLINDE_ENGINE_NETWORK_SBL_PROTOCOL_H_
#define ORLINDE_ENGINE_NETWORK_SBL_PROTOCOL_H_

#include <stdint.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; the values are part of the interface. */
#define SBLP_OK 0           /* success */
#define SBLP_NODATA 1       /* the no-data server code, or nothing to decode */
#define SBLP_IGNORED 2      /* the ignore server code */
#define SBLP_CORRUPTEDREQ 3 /* the corrupted-request code; a request that does not parse */
#define SBLP_NOMEM 4        /* the request does not fit the name, or too many digests */
#define SBLP_BAD_PARAM 5    /* invalid argument */
#define SBLP_FAILED 6       /* encoding failed, unknown type, trailing data */

/* Request types: the first payload byte and SBLP_REQUEST.type. */
#define SBLP_REQUEST_SBL 1     /* IP address with sender and recipient */
#define SBLP_REQUEST_BL8 2     /* domain */
#define SBLP_REQUEST_MSGBL 3   /* text digests */
#define SBLP_REQUEST_DIGEST 4  /* binary digests */
#define SBLP_REQUEST_LAST 5    /* one past the last type */
#define SBLP_REQUEST_UNKNOWN 255

/* Answer record types (SBLP_RESPONSE.type). The last four appear only in
 * records handed to sblp_pack_response. */
#define SBLP_RESPONSE_T0 0
#define SBLP_RESPONSE_T1 1
#define SBLP_RESPONSE_BL8 2
#define SBLP_RESPONSE_MSGBL 3
#define SBLP_RESPONSE_UNKNOWN 256
#define SBLP_RESPONSE_IGNORE 257
#define SBLP_RESPONSE_NODATA 258
#define SBLP_RESPONSE_CORRUPTEDREQ 259

/* SPF results carried in T0 records. */
#define SBLP_SPF_NEUTRAL 0
#define SBLP_SPF_PASS 1
#define SBLP_SPF_FAIL 2
#define SBLP_SPF_SOFTFAIL 3
#define SBLP_SPF_NONE 4
#define SBLP_SPF_TEMPERROR 5
#define SBLP_SPF_PERMERROR 6
#define SBLP_SPF_UNKNOWN 7

/* 5-bit recipient reputation levels. */
#define SBLP_REPUTE_RCPT_HAM 0
#define SBLP_REPUTE_RCPT_NEUTRAL 15
#define SBLP_REPUTE_RCPT_SPAM 30
#define SBLP_REPUTE_RCPT_UNKNOWN 31
/* Weight octet scale: 100 neutral; above 200 no verdict. */
#define SBLP_REPUTE_WEIGHT_HAM 0
#define SBLP_REPUTE_WEIGHT_NEUTRAL 100
#define SBLP_REPUTE_WEIGHT_SPAM 200
#define SBLP_REPUTE_WEIGHT_UNKNOWN 201

#define SBLP_COUNTRY_UNKNOWN 255
#define SBLP_CONTENT_TYPE_UNKNOWN 255      /* in a decoded record */
#define SBLP_CONTENT_TYPE_UNKNOWN_PACKED 7 /* the same on the wire */
#define SBLP_LANG_UNKNOWN 255

#define SBLP_MAX_DIGESTS_PER_QUERY 8
#define SBLP_MAX_DOMAIN_LEN 255
#define SBLP_MAX_IP_LEN 32
#define SBLP_TRANSMIT_DIGEST_COUNT 3
#define SBLP_DIGEST_SIZE_MAX 60
#define SBLP_MAX_DIGEST_LEN 32

/* Server code addresses, first octet most significant. */
#define SBLP_RESPONSE_IP_NODATA 0x7F0000FFu       /* 127.0.0.255 */
#define SBLP_RESPONSE_IP_IGNORE 0x7F0001FFu       /* 127.0.1.255 */
#define SBLP_RESPONSE_IP_CORRUPTEDREQ 0x7F0002FFu /* 127.0.2.255 */

/* Name budgets: the packers cap the caller's buffer size at these. */
#define SBLP_MAX_NAME_HEX 256    /* types 1 to 3 */
#define SBLP_MAX_NAME_DIGEST 255 /* type 4 */

/* One text digest of a type-3 request. */
typedef struct SBLP_MSGBL_ENTRY {
  uint32_t kind;       /* 0 to 6 */
  char digest[33];     /* digest text, at most 32 characters */
  uint32_t digest_len; /* 1 to 32 */
} SBLP_MSGBL_ENTRY;

/* One binary digest of a type-4 request: kinds 0 to 5 carry 16 bytes of
 * `data`, kind 6 all 60. */
typedef struct SBLP_DIGEST_ENTRY {
  uint32_t kind;
  unsigned char data[SBLP_DIGEST_SIZE_MAX];
} SBLP_DIGEST_ENTRY;

/* One request; `u` holds the layout of `type`. Text fields are
 * NUL-terminated by sblp_unpack_request; the packers read `*_len`
 * characters. */
typedef struct SBLP_REQUEST {
  uint32_t type; /* SBLP_REQUEST_* */
  union {
    struct {
      char ip[SBLP_MAX_IP_LEN + 1];
      int32_t ip_len;
      char sender[256];
      int32_t sender_len;
      char rcpt[256];
      int32_t rcpt_len;
    } sbl; /* type 1 */
    struct {
      char domain[SBLP_MAX_DOMAIN_LEN + 1];
      int32_t domain_len;
    } bl8; /* type 2 */
    struct {
      uint32_t count; /* 1 to 3 */
      SBLP_MSGBL_ENTRY entries[SBLP_TRANSMIT_DIGEST_COUNT];
    } msgbl; /* type 3 */
    struct {
      uint32_t count; /* 1 to 8; the packer sets it to the entries sent */
      SBLP_DIGEST_ENTRY entries[SBLP_MAX_DIGESTS_PER_QUERY];
    } digest; /* type 4 */
  } u;
} SBLP_REQUEST;

/* One answer record. Which members a record uses depends on `type`; the
 * others are left untouched by the decoder. Flags are 0 or 1. */
typedef struct SBLP_RESPONSE {
  int32_t type; /* SBLP_RESPONSE_* */
  union {
    struct {
      int32_t rcpt_repute; /* SBLP_REPUTE_RCPT_* (5 bits) */
      int32_t unused2;
      int32_t flag_bit5;
      int32_t flag_bit6;
      int32_t flag_bit4;
      int32_t spf; /* SBLP_SPF_* */
      int32_t flag_bit0;
      int32_t country;
      int32_t weight;
    } t0;
    struct {
      int32_t weight_octet3;
      int32_t unused2;
      int32_t value_octet2;
      int32_t weight_octet4;
      int32_t flag_bit0;
      int32_t unused6[4];
    } t1;
    struct {
      int32_t flag_bit1;
      int32_t flag_high;
      int32_t lang;
      int32_t content_type;
      int32_t flag_bit0;
      int32_t country;
      int32_t weight;
      int32_t unused8[2];
    } bl8;
    struct {
      int32_t lang;
      int32_t content_type;
      int32_t flag_bit0;
      int32_t country;
      int32_t weight;
      int32_t unused6[4];
    } msgbl;
  } u;
} SBLP_RESPONSE;

/* Packs `request` into the query name `buf`. *len: the buffer size in
 * bytes on entry (capped at SBLP_MAX_NAME_HEX, or SBLP_MAX_NAME_DIGEST for
 * type 4), the name length (without its NUL) on success.
 * Type 1: at most sblp_calc_available(*len) payload bytes; the sender and
 * recipient share what the IP field leaves and are cut to fit
 * (SBLP_NOMEM when ip_len + 4 exceeds it). Type 2: SBLP_NOMEM when
 * domain_len + 2 exceeds it. Type 3: count 1 to 3, kinds 0 to 6,
 * digest_len 1 to 32. Type 4: count 1 to 8, kinds 0 to 6; as many digests
 * as fit are packed and `count` is set to their number (SBLP_NOMEM when
 * not even the first fits). SBLP_BAD_PARAM for null arguments or fields
 * out of range; SBLP_FAILED for an unknown type or when the final encoding
 * fails (*len then holds the encoder's result). */
QELSDK_API int sblp_pack_request(char *buf, uint32_t *len, SBLP_REQUEST *request);

/* Usable payload bytes of a hexadecimal name of `len` bytes:
 * (len - ((len - 1) / 61 + 1)) / 2; 0 for len 0. 125 for 256. */
QELSDK_API uint32_t sblp_calc_available(uint32_t len);

/* Decodes `n` A records given as 4n octets into `records`. *count: the
 * capacity of `records` on entry, the records decoded on return. A server
 * code address stops the walk: SBLP_NODATA, SBLP_IGNORED or
 * SBLP_CORRUPTEDREQ, with the records before it decoded. SBLP_NODATA for
 * n = 0; SBLP_BAD_PARAM for null pointers or *count < n. */
QELSDK_API int sblp_unpack_response(SBLP_RESPONSE *records, uint32_t *count,
                                    const unsigned char *octets, uint32_t n);

/* Server side: decodes `name_len` characters of `name` (the query name
 * without the zone) into `request`. SBLP_BAD_PARAM for null arguments or
 * names longer than 256 characters; SBLP_CORRUPTEDREQ when the name does
 * not decode or the payload does not parse; SBLP_NOMEM for more than three
 * text digests; SBLP_FAILED for an unknown type, or digests that do not
 * end where the payload ends. A failure may leave `request` partly filled. */
QELSDK_API int sblp_unpack_request(SBLP_REQUEST *request, const char *name, uint32_t name_len);

/* Server side: writes `n` records as 4n octets. *count: capacity of
 * `octets` in records on entry, records written on return. SBLP_NODATA for
 * n = 0; SBLP_BAD_PARAM for null pointers, *count < n or a record of type
 * SBLP_RESPONSE_UNKNOWN; SBLP_FAILED for any other unknown type. */
QELSDK_API int sblp_pack_response(unsigned char *octets, uint32_t *count,
                                  const SBLP_RESPONSE *records, uint32_t n);

/* The flag octet of the older domain block-list answer: 0x20 when `a`,
 * 0x04/0x08/0x0C for `level` 100/2/3, 0x02 when `b`, 0x01 when `c`, 0x80
 * when `d`. */
QELSDK_API unsigned char sblp_dnsbl7_build_flags(unsigned char a, unsigned char level,
                                                 unsigned char b, unsigned char c,
                                                 unsigned char d);

/* 1 when `text` (NUL-terminated) begins with four dot-separated decimal
 * numbers of at most 255 each; text after them is allowed. */
QELSDK_API int sblp_is_ip(const char *text);

/* Protocol version 0x01020000 and revision 16954. */
QELSDK_API uint32_t sblp_version(void);
QELSDK_API uint32_t sblp_rev(void);

#ifdef __cplusplus
}
#endif

#endif /* ORLINDE_ENGINE_NETWORK_SBL_PROTOCOL_H_ */
