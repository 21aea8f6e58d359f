// Phishing-link detector. Three rules over the URLs the token scanner
// reports with their attributes:
//   [0] the linked hosts mix two of: http only, https only, both;
//   [1] a link target or plain-text URL whose host is an IP address;
//   [2] links whose visible text is a URL naming another protocol or host
//       than the link target (counted).
// The linked hosts are kept in a sorted mini table of fixed capacity.
#include <cstdlib>
#include <cstring>

#include "cnt_internal.h"
#include "qelsdk_scanner_internal.h"

namespace {

constexpr size_t kHostMax = 256;     // characters of a stored host
constexpr size_t kPrevUrlMax = CNT_PHISH_PREV_URL_MAX; // characters of the remembered URL
constexpr int kTableMax = 254;
constexpr int kStoreFailed = 2;

// URL types of the scanner's attributes (QELSDK_URL_ATTRS::type).
constexpr int kUrlVisible = 0;
constexpr int kUrlHref = 1;
constexpr int kUrlSrc = 2;
constexpr int kUrlBackground = 3;
constexpr int kUrlAction = 10;
constexpr int kUrlLongdesc = 12;

bool HasPrefix(const char *s, size_t len, const char *p) {
  const size_t n = std::strlen(p);
  return len >= n && std::memcmp(s, p, n) == 0;
}

URL_PROTO ProtoOf(const char *url, size_t len) {
  if (url == nullptr || len <= 8) return CNT_URL_PROTO_UNKNOWN;
  if (HasPrefix(url, len, "ftps")) return CNT_URL_PROTO_FTPS;
  if (HasPrefix(url, len, "ftp")) return CNT_URL_PROTO_FTP;
  if (HasPrefix(url, len, "https")) return CNT_URL_PROTO_HTTPS;
  if (HasPrefix(url, len, "http")) return CNT_URL_PROTO_HTTP;
  return CNT_URL_PROTO_UNKNOWN;
}

// The host: after the first ":" (from the start without one) and any "/",
// up to the next "/"; at most 256 characters into the zeroed `host`.
void HostOf(const char *url, size_t len, char host[kHostMax + 1]) {
  const void *colon = std::memchr(url, ':', len);
  size_t p = colon != nullptr ? static_cast<size_t>(static_cast<const char *>(colon) - url) + 1 : 0;
  while (p < len && url[p] == '/') ++p;
  size_t n = 0;
  while (p + n < len && url[p + n] != '/' && n < kHostMax) ++n;
  std::memcpy(host, url + p, n);
  host[n] = '\0';
}

bool LinkDiffers(const char *a, size_t alen, const char *b, size_t blen) {
  char ha[kHostMax + 1] = {}, hb[kHostMax + 1] = {};
  HostOf(a, alen, ha);
  HostOf(b, blen, hb);
  return ProtoOf(a, alen) != ProtoOf(b, blen) || std::strcmp(ha, hb) != 0;
}

// A link target (href of an anchor) or a URL in plain text.
bool IsTarget(int type, int tag) {
  return (tag == QELSDK_TAG_A && type == kUrlHref) ||
         (tag == QELSDK_TAG_NOTAG && type == kUrlVisible);
}

bool IsWeb(URL_PROTO p) { return p == CNT_URL_PROTO_HTTP || p == CNT_URL_PROTO_HTTPS; }

int AddHost(HCTX h, const char *host, size_t len, URL_PROTO proto) {
  if (h == nullptr || host == nullptr || len > kHostMax) return 1;
  domain_info key;
  std::memset(&key, 0, sizeof key);
  std::memcpy(key.domain, host, len);
  key.proto = static_cast<uint8_t>(proto);
  int found = -1;
  auto *item = static_cast<domain_info *>(
      smt_search_place(h->smt, h->size, sizeof(domain_info), &smt_cmp_domains, &key, &found));
  if (item == nullptr) return 1;
  if (found >= 0)
    item->proto = static_cast<uint8_t>(item->proto | key.proto);
  else
    *item = key;
  return 0;
}

}  // namespace

extern "C" {

int smt_cmp_domains(const void *item, const void *key) {
  return std::strcmp(static_cast<const domain_info *>(item)->domain,
                     static_cast<const domain_info *>(key)->domain);
}

HCTX heuristic_init(int table_capacity) {
  if (table_capacity < 1 || table_capacity > kTableMax) return nullptr;
  auto *h = static_cast<heuristic_ctx *>(std::calloc(1, sizeof(heuristic_ctx)));
  if (h == nullptr) return nullptr;
  h->size = static_cast<smindex_t>(table_capacity);
  h->smt = smt_init(h->size, sizeof(domain_info));
  if (h->smt == nullptr) {
    std::free(h);
    return nullptr;
  }
  return h;
}

void heuristic_clear(HCTX h) {
  if (h == nullptr) return;
  smt_clear(h->smt, h->size);
  h->prev_url[0] = '\0';  // read as a string only
  h->prev_token = 0;
  h->prev_proto = CNT_URL_PROTO_UNKNOWN;
  h->prev_type = 0;
  h->prev_tag = 0;
  h->rule_hit[0] = h->rule_hit[1] = h->rule_hit[2] = 0;
}

void heuristic_free(HCTX h) {
  if (h == nullptr) return;
  smt_free(h->smt);
  std::free(h);
}

int heuristic_analyze_token(HCTX h, int tokenTyp, const char *tokenVal, int tokenLen,
                            const struct QELSDK_URL_ATTRS *url_attrs) {
  if (h == nullptr) return 0;
  // The scanner delivers a URL, domain or IP host found in the visible text
  // of an anchor in their anchor forms; they are the same URLs here.
  if (tokenTyp == THEANCHORURL)
    tokenTyp = THEURL;
  else if (tokenTyp == THEANCHORDOMAIN)
    tokenTyp = THEDOMAIN;
  else if (tokenTyp == THEANCHORIPDOMAIN)
    tokenTyp = THEIPDOMAIN;
  const size_t len = tokenVal != nullptr && tokenLen > 0 ? static_cast<size_t>(tokenLen) : 0;
  if (tokenTyp == THEURL && url_attrs != nullptr) {
    const bool prev_target = IsTarget(h->prev_type, h->prev_tag);
    if (IsTarget(url_attrs->type, url_attrs->tag)) {
      const size_t n = len < kPrevUrlMax ? len : kPrevUrlMax;
      if (n > 0) std::memcpy(h->prev_url, tokenVal, n);
      h->prev_url[n] = '\0';
    } else if (url_attrs->tag > 0 && url_attrs->type == kUrlVisible && prev_target) {
      h->rule_hit[2] += LinkDiffers(h->prev_url, std::strlen(h->prev_url),
                                    len > 0 ? tokenVal : "", len);
    }
    switch (url_attrs->type) {
      case kUrlHref:
      case kUrlSrc:
      case kUrlBackground:
      case kUrlAction:
      case kUrlLongdesc:
        h->prev_proto = ProtoOf(tokenVal, len);
        break;
      default:
        h->prev_proto = CNT_URL_PROTO_UNKNOWN;
        break;
    }
    h->prev_type = url_attrs->type;
    h->prev_tag = url_attrs->tag;
  } else if ((tokenTyp == THEIPDOMAIN || tokenTyp == THEDOMAIN) && h->prev_token == THEURL) {
    if (IsWeb(h->prev_proto) && AddHost(h, tokenVal, len, h->prev_proto) != 0)
      return kStoreFailed;  // previous token kept: the detector is unchanged
    if (tokenTyp == THEIPDOMAIN && IsTarget(h->prev_type, h->prev_tag)) h->rule_hit[1] = 1;
  }
  h->prev_token = tokenTyp;
  return 0;
}

int heuristic_calc_domain_proto_rule(HCTX h) {
  if (h == nullptr) return 0;
  const int used = smt_get_used(h->smt);
  int http = 0, https = 0, both = 0;
  for (int i = 0; i < used; ++i) {
    const auto *d = static_cast<const domain_info *>(
        smt_get_at(h->smt, static_cast<smindex_t>(i), h->size, sizeof(domain_info)));
    if (d->proto == CNT_URL_PROTO_HTTP)
      ++http;
    else if (d->proto == CNT_URL_PROTO_HTTPS)
      ++https;
    else
      ++both;
    if ((http > 0) + (https > 0) + (both > 0) >= 2) return 1;
  }
  return 0;
}

int heuristic_verdict(HCTX h) {
  if (h == nullptr) return 0;
  h->rule_hit[0] = heuristic_calc_domain_proto_rule(h);
  static const int kProbability[] = {0, 75, 85, 95};
  const int k = (h->rule_hit[0] != 0) + (h->rule_hit[1] != 0) + (h->rule_hit[2] > 0);
  return kProbability[k];
}

int heuristic_link_obfuscated_count(HCTX h) { return h == nullptr ? 0 : h->rule_hit[2]; }

int heuristic_calc_link_obfuscated_rule(HCTX, const char *destination_link,
                                        const char *visible_link) {
  if (destination_link == nullptr || visible_link == nullptr) return 0;
  return LinkDiffers(destination_link, std::strlen(destination_link), visible_link,
                     std::strlen(visible_link));
}

int heuristic_add_domain_proto(HCTX h, const char *domain, URL_PROTO proto) {
  if (h == nullptr || domain == nullptr) return 1;
  return AddHost(h, domain, strnlen(domain, kHostMax + 1), proto);
}

URL_PROTO heuristic_get_url_proto(const char *url) {
  return url == nullptr ? CNT_URL_PROTO_UNKNOWN : ProtoOf(url, strnlen(url, 16));
}

int heuristic_parse_url(const char *url, URL_PROTO *proto, char **domain) {
  if (url == nullptr || proto == nullptr || domain == nullptr || *domain == nullptr) return 1;
  const size_t len = std::strlen(url);
  *proto = ProtoOf(url, len);
  HostOf(url, len, *domain);
  return 0;
}

}  // extern "C"
