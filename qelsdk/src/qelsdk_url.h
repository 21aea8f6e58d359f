/*
 * URL record and parser of the token scanner.
 *
 * A qelsdk_url holds one URL in normalised form: percent escapes decoded once
 * and every byte a part does not accept written as "%" and two lower-case hex
 * digits; domain names lower-cased; IPv4 and IPv6 hosts in one canonical
 * text; runs of slashes in a path collapsed; ports without leading zeros.
 * The parts of the URL are located in the text, the host is classified and
 * hosts that are reserved addresses or fail the top-level-domain check are
 * flagged.
 *
 * The record is owned by its caller and holds no allocation. Part positions
 * point into the record's own text: a copied record must have them rebased.
 *
 * Thread safety: all functions are reentrant; a record is used by one thread
 * at a time. The handle is only read (its top-level-domain check).
 */
#ifndef QELSDK_URL_H
#define QELSDK_URL_H

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_sdk;

/* Longest normalised URL text, in characters (the record adds a NUL). */
#define QELSDK_URL_MAX_LEN 1024

enum {
  URL_PROTO_UNKNOWN = 0,
  URL_PROTO_HTTP = 1, /* "http" and every scheme starting with it ("https") */
  URL_PROTO_FTP = 2,
  URL_PROTO_MAILTO = 3,
  URL_PROTO_COUNT = 4
};

enum {
  URL_HOST_UNKNOWN = 0, /* no host, or a host that is neither address nor domain */
  URL_HOST_DOMAIN = 1,
  URL_HOST_IP = 2,
  URL_HOST_IPv6 = 3,
  URL_HOST_COUNT = 4
};

enum {
  URL_FLAGS_INVHOST = 1, /* reserved address, or a domain failing the TLD check */
  URL_FLAGS_SLASHES = 2  /* the two slashes of an authority were added */
};

enum {
  URL_PART_PROTO = 0,
  URL_PART_LOGIN = 1,
  URL_PART_HOST = 2,
  URL_PART_PORT = 3,
  URL_PART_PATH = 4,
  URL_PART_QUERY = 5,
  URL_PART_FRAGMENT = 6,
  URL_PART_COUNT = 7
};

/* One part of the text: its position in `url` (null when absent) and length.
 * Delimiters are excluded, and so are the brackets of an IPv6 host. */
typedef struct qelsdk_url_part {
  char *pos;
  int len;
} qelsdk_url_part;

typedef struct qelsdk_url {
  int proto; /* URL_PROTO_* */
  int host;  /* URL_HOST_* */
  int flags; /* URL_FLAGS_* */
  qelsdk_url_part part[URL_PART_COUNT];
  int len; /* length of the normalised text; 0 means empty */
  char url[QELSDK_URL_MAX_LEN + 1];
} qelsdk_url;

typedef qelsdk_url *QELSDK_URL;

/* ---- Building a URL part by part ----------------------------------------
 * Calls follow the order of the parts in a URL, each at most once, any of
 * them left out, between url_start and url_end. Texts carry no delimiters;
 * the functions write them. Carriage returns and line feeds are dropped.
 * Nothing fails: what does not fit in QELSDK_URL_MAX_LEN characters is cut
 * at the last whole character or escape that fits.
 * REQUIRES: url is not null; txt is not null when len is not 0. */

/* Clears the whole record. */
void url_start(QELSDK_URL url);
/* Appends the scheme (keeping its case) and ":"; sets proto. */
void url_add_proto(QELSDK_URL url, const char *txt, int len);
/* Appends "//" and sets URL_FLAGS_SLASHES, only when both fit. */
void url_add_slashes(QELSDK_URL url);
/* Appends the login (when len is not 0) and "@". */
void url_add_login(QELSDK_URL url, const char *txt, int len);
/* Appends the normalised host and sets host and possibly URL_FLAGS_INVHOST;
 * qel (may be null) supplies the top-level-domain check. */
void url_add_host(QELSDK_URL url, const char *txt, int len, struct qel_sdk *qel);
/* Appends ":" and the port digits. */
void url_add_port(QELSDK_URL url, const char *txt, int len);
/* Appends the path ("/" first when a host is present), collapsing slashes. */
void url_add_path(QELSDK_URL url, const char *txt, int len);
/* Appends "?" and the query; an http URL with a host and no path gets "/". */
void url_add_query(QELSDK_URL url, const char *txt, int len);
/* Appends "#" and the fragment; an http URL with a host and no path gets "/". */
void url_add_fragment(QELSDK_URL url, const char *txt, int len);
/* Sets len to 0 when the record is not consistent (see url_valid). */
void url_end(QELSDK_URL url);

/* len when the record is consistent, else 0 (also for null): the text is not
 * empty, every part with a length has a position inside the text and the
 * parts stand in URL order, the host is present exactly when the scheme is,
 * a login or port only with a host, and a mailto URL has a login and no port,
 * path, query, fragment or URL_FLAGS_SLASHES. */
int url_valid(const qelsdk_url *url);

/* ---- Parsing a whole text ----------------------------------------------- */

/* Parses len bytes of txt (no terminator needed) into url, which is cleared
 * first. Returns the length of the normalised text (at least 1) on success,
 * QELSDK_INVPARAM (7) for a null url or txt, len 0 or below, or an authority
 * with an empty host, and QELSDK_NMEM (2) when the normalised text does not
 * fit (the record is then cleared, len 0). Since the codes are small positive
 * numbers, tell success by the record (len, host, proto). hostcheck is
 * accepted and not consulted; qel (may be null) supplies the TLD check. */
int url_parse(QELSDK_URL url, const char *txt, int len, int hostcheck, struct qel_sdk *qel);

/* ---- Single characters --------------------------------------------------- */

/* Decides whether a decoded byte is written raw (non-zero) or escaped. */
typedef int (*url_accept_fn)(int ch);

/* Next character between *src and send, a percent escape decoded; advances
 * *src. 0 at the end (and for a decoded NUL). */
int url_getchar(const char **src, const char *send);

/* Writes ch raw when accept is null or accepts it, else as "%" and two
 * lower-case hex digits; advances *dst. Returns the characters written, or -1
 * (nothing written) when they do not fit before dend. */
int url_putchar(char **dst, const char *dend, int ch, url_accept_fn accept);

/* Character classes of the URL parts (bytes at or above 0x80 belong to none). */
int is_proto(int ch);
int is_ures_subdel(int ch);
int is_hostport(int ch);
int is_login(int ch);
int is_port(int ch);
int is_pchar(int ch);
int is_query(int ch);
int is_fragment(int ch);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_URL_H */
