// HTML scanner: lifecycle, accessors and the result loop.
//
// The result loop (html_next_token) runs the HTML lexer and handles what it
// returns: tag names (tag callback, then attributes), attribute names
// (attribute callback, then the value), references (decoded into the text),
// URL and CONTENT values (decoded, parsed), and tag ends, where the document
// state changes. A tag end is left for the next call while text is pending,
// so that the text before a block tag or link is taken as a word of its own
// while inline tags and comments inside a word do not split it.
#include <cstdlib>
#include <cstring>

#include "qelsdk_base.h"
#include "qelsdk_decoder.h"
#include "qelsdk_html_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_utf8.h"

namespace {

// What a handler of a lexer result asks the loop to do.
enum Step { kContinue, kResult, kError };

constexpr char kCharsetToken[] = "charset=";

void SetResult(html_scanner *s, int lex, const char *text, unsigned len) {
  s->lex = lex;
  if (text != nullptr) {
    if (len > HTML_TOKEN_MAX) len = HTML_TOKEN_MAX;
    s->token = text;
    s->len = len;
    s->flags |= HTML_F_YYFLUSH;
  } else {
    s->token = nullptr;
    s->len = 0;
  }
}

void *UserContext(html_scanner *s) {
  return s->scanninfo != nullptr ? s->scanninfo->ucontext : nullptr;
}

qel_sdk *Handle(html_scanner *s) { return s->scanninfo != nullptr ? s->scanninfo->qelsdk : nullptr; }

// Nothing is pending: both output buffers are empty and the message lexer
// holds no unread text.
bool NothingPending(html_scanner *s) {
  return !html_out_pending(s) && html_core_bufrest(s->scanninfo) == 0;
}

void ReleaseOwnConverter(html_scanner *s) {
  if ((s->flags & HTML_F_CHARSET) && s->converter.current != nullptr && Handle(s) != nullptr)
    qelsdk_iconv_unlock_utf8(Handle(s), &s->converter, nullptr);
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// First occurrence of kCharsetToken in [p, end), ASCII letters compared
// without regard to case; null when absent.
const char *FindCharsetToken(const char *p, const char *end) {
  const size_t n = sizeof kCharsetToken - 1;
  for (; static_cast<size_t>(end - p) >= n; ++p) {
    size_t i = 0;
    while (i < n && (p[i] | (p[i] >= 'A' && p[i] <= 'Z' ? 0x20 : 0)) == kCharsetToken[i]) ++i;
    if (i == n) return p;
  }
  return nullptr;
}

// The charset named by the CONTENT of a META tag with HTTP-EQUIV
// content-type. kResult (HTML_CHARSET, or HTML_EOF after a failed switch)
// or kContinue (the tag ends normally).
Step ProcessMeta(html_scanner *s) {
  if (!(s->flags & HTML_F_CNTYPE) || s->meta_cnlen == 0) {
    s->flags &= ~HTML_F_CNTYPE;
    s->meta_cnlen = 0;
    return kContinue;
  }
  char *const begin = s->meta_content;
  char *const end = begin + s->meta_cnlen;
  s->flags &= ~HTML_F_CNTYPE;
  s->meta_cnlen = 0;
  const char *found = FindCharsetToken(begin, end);
  if (found == nullptr) return kContinue;
  char *p = begin + (found - begin) + (sizeof kCharsetToken - 1);
  while (p < end && *p == ' ') ++p;
  if (p == end) return kContinue;
  char *value = p;
  char *vend = nullptr;
  if (*p == '"' || *p == '\'') {
    value = p + 1;
    vend = const_cast<char *>(html_findchr(value, *p, end));
    if (vend == nullptr) return kContinue;
  } else {
    vend = const_cast<char *>(html_findchr(value, ';', end));
    if (vend == nullptr) vend = end;
  }
  for (char *q = value; q < vend; ++q) *q = AsciiUpper(*q);
  *vend = '\0';
  if (html_set_charset(s, value) != QELSDK_OK) {
    htmlscanner_skip_message(s);
    SetResult(s, HTML_EOF, nullptr, 0);
    return kResult;
  }
  const size_t vlen = static_cast<size_t>(vend - value);
  std::memmove(begin, value, vlen);
  begin[vlen] = '\0';
  // The ">" is scanned again and then ends the tag as usual.
  html_lexer_less(s, 0);
  SetResult(s, HTML_CHARSET, begin, static_cast<unsigned>(vlen));
  return kResult;
}

// Steps of a tag end from the return to the condition before "<" on.
__attribute__((always_inline)) inline Step FinishTag(html_scanner *s, int *err) {
  const int tag = s->tag;
  if (tag != QELSDK_TAG_COMMENT) html_lexer_pop(s);
  if (!NothingPending(s)) {
    if (html_tag_is_anchor(tag) || !html_tag_is_inline(tag)) s->flags |= HTML_F_YYFLUSH;
    SetResult(s, HTML_TAGEND, nullptr, 0);
    return kResult;
  }
  const int r = html_processtag(s);
  if (r != QELSDK_OK) {
    *err = r;
    return kError;
  }
  return kContinue;
}

__attribute__((always_inline)) inline Step OnTagEnd(html_scanner *s, int *err) {
  const int tag = s->tag;
  const bool end_tag = (s->flags & HTML_F_ENDTAG) != 0;
  // An anchor's start or end tag changes the state at once only when no
  // text before it is still to be read: that text is read first (the
  // caller's turn at HTML_TAGEND) and the state changes when the tag is
  // processed (html_next_token, step 2), so text before an anchor is never
  // taken for link text, however the message's pieces fell.
  if (html_tag_is_anchor(tag) && NothingPending(s)) s->inside_anchor_tag = end_tag ? 0 : 1;
  if (tag == QELSDK_TAG_BR || !html_tag_is_inline(tag)) {
    const int r = html_out_append_break(s, HTML_NEWLINE);
    if (r > 0) {
      html_lexer_less(s, 0);
      SetResult(s, HTML_EOUT, nullptr, 0);
      return kResult;
    }
  }
  if (tag == QELSDK_TAG_META && (s->flags & HTML_F_CNTYPE)) {
    if (ProcessMeta(s) == kResult) return kResult;
  }
  return FinishTag(s, err);
}

Step OnTagName(html_scanner *s, int tag, int *err) {
  const bool marker = tag == QELSDK_TAG_COMMENT;
  int n = 0;
  int ends_tag = 0;
  char *text = html_lexer_tag_name(s, marker, &n, &ends_tag);
  qel_sdk *h = Handle(s);
  if (h != nullptr && h->html_tag_callback != nullptr) {
    // The callback sees the name NUL-terminated; a ">" after it is scanned
    // again on a push-back, so it is put back.
    const char after = text[n];
    text[n] = '\0';
    const int r = h->html_tag_callback(s->scanninfo, UserContext(s), tag, text, n,
                                       static_cast<int>(s->flags & HTML_F_ENDTAG));
    text[n] = after;
    if (r != 0) {
      QELSDK_ERROR(HTML_SCANNER_SRC, __func__, __LINE__, 0, r,
                   "qelsdk->html_tag_callback() returned an error, code: %d", r);
      // The ">" stays unread, as when the lexer would have matched it next.
      if (ends_tag) html_lexer_less(s, 0);
      *err = r;
      return kError;
    }
  }
  s->tag = tag;
  if (tag == QELSDK_TAG_META) {
    s->meta_content[0] = '\0';
    s->meta_cnlen = 0;
    s->flags &= ~HTML_F_CNTYPE;
  }
  // A link starts and ends on a line of its own; a full output leaves the
  // newline out.
  if (html_tag_is_anchor(tag)) html_out_append_break(s, HTML_NEWLINE);
  if (marker) return FinishTag(s, err);
  // A name followed by ">" ends the tag here, with the ">" as the current
  // match, as the lexer's own ">" in H_ATTRS would.
  if (ends_tag) return OnTagEnd(s, err);
  return kContinue;
}

Step OnAttrName(html_scanner *s, int attr, int *err) {
  char *text = const_cast<char *>(html_lexer_text(s));
  int n = html_lexer_leng(s);
  if (n > 0 && text[n - 1] == '=') --n;
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  text[n] = '\0';  // the match is consumed; its bytes are not scanned again
  qel_sdk *h = Handle(s);
  if (h != nullptr && h->html_attr_callback != nullptr) {
    const int r = h->html_attr_callback(s->scanninfo, UserContext(s), attr, text, n, nullptr, 0, -1);
    if (r != 0) {
      QELSDK_ERROR(HTML_SCANNER_SRC, __func__, __LINE__, 0, r,
                   "qelsdk->html_attr_callback() returned an error, code: %d", r);
      *err = r;
      return kError;
    }
  }
  s->attr = attr;
  s->attr_quote = 0;
  // A value that is skipped can be taken whole with its quotes.
  html_lexer_enter(s, htmlscanner_value_family(s) == 0 && !s->lex_one_by_one ? HL_PLAINVAL
                                                                              : HL_VALSTART);
  return kContinue;
}

// Code point of a character reference "&#digits;" or "&#xhex;": a signed
// 32-bit value that saturates at its limit.
unsigned CharRefValue(const char *text, int len) {
  const char *p = text + 2;
  const char *end = text + len - 1;  // the ";"
  unsigned base = 10;
  if (p < end && (*p == 'x' || *p == 'X')) {
    base = 16;
    ++p;
  }
  uint32_t v = 0;
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const unsigned d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (v > (0x7FFFFFFFu - d) / base) return 0x7FFFFFFFu;
    v = v * base + d;
  }
  return v;
}

Step OnReference(html_scanner *s, int kind) {
  const char *text = html_lexer_text(s);
  const int len = html_lexer_leng(s);
  unsigned code = 0;
  if (kind == HTML_ENTREF) {
    const html_entity *e = html_ent_list_nsearch(text + 1, static_cast<unsigned>(len - 2));
    if (e == nullptr) return kContinue;  // unknown names produce nothing
    code = e->uchar;
  } else {
    code = CharRefValue(text, len);
  }
  char enc[8];
  const int n = qelsdk_uchar_to_utf8(code, enc, sizeof enc);
  const bool blank = enc[0] == ' ' || enc[0] == '\t' || enc[0] == '\r' || enc[0] == '\n';
  const int r = blank ? html_out_append_break(s, HTML_WHITESPACE)
                      : html_out_append(s, enc, static_cast<unsigned>(n), HTML_UTEXT);
  if (r == 0) return kContinue;
  html_lexer_less(s, 0);
  if (r > 0) {
    SetResult(s, HTML_EOUT, nullptr, 0);
  } else {
    htmlscanner_skip_message(s);
    SetResult(s, HTML_EOF, nullptr, 0);
  }
  return kResult;
}

Step OnUrl(html_scanner *s) {
  const char *text = html_lexer_text(s);
  const int len = html_lexer_leng(s);
  if (len <= HTML_TOKEN_MAX) {
    std::memcpy(s->orig_url, text, static_cast<size_t>(len));
    s->orig_url[len] = '\0';
    s->orig_url_len = static_cast<uint32_t>(len);
  } else {
    s->orig_url[0] = '\0';
    s->orig_url_len = 0;
  }
  // A value whose decoding does not fit the work buffer is dropped (a match
  // never exceeds HTML_INPUT_MAX bytes and decoding never lengthens it, so
  // this does not happen with the lexer's input).
  const int n = htmlscanner_attr_prefetch(text, text + len, s->value_buf,
                                          s->value_buf + sizeof s->value_buf);
  if (n <= 0) return kContinue;
  // url_parse clears the record first.
  if (url_parse(&s->url, s->value_buf, n, 1, Handle(s)) > 0) url_end(&s->url);
  if (s->url.len == 0) return kContinue;
  SetResult(s, HTML_URL, s->url.url, static_cast<unsigned>(s->url.len));
  return kResult;
}

Step OnContent(html_scanner *s) {
  const char *text = html_lexer_text(s);
  const int len = html_lexer_leng(s);
  const int n = htmlscanner_attr_prefetch(text, text + len, s->meta_content,
                                          s->meta_content + HTML_VALUE_SIZE);
  if (n <= 0) {
    s->meta_content[0] = '\0';
    s->meta_cnlen = 0;
    return kContinue;
  }
  s->meta_content[n] = '\0';
  s->meta_cnlen = static_cast<uint32_t>(n);
  SetResult(s, HTML_CONTENT, text, static_cast<unsigned>(len));
  return kResult;
}

}  // namespace

extern "C" {

void html_reset_fields(html_scanner *s) {
  s->state = HS_HEAD;
  s->section = HTML_HTML;
  s->tag = QELSDK_TAG_NOTAG;
  s->dropped_html = s->dropped_head = s->dropped_body = 0;
  s->flags = 0;
  s->inside_anchor_tag = 0;
  s->attr = QELSDK_TAG_ATTR_INV;
  s->attr_quote = 0;
  s->meta_content[0] = '\0';
  s->meta_cnlen = 0;
  s->EIN_lex = HTML_EIN;
  s->lastlex = s->lex = HTML_NOLEX;
  s->token = nullptr;
  s->len = 0;
  url_start(&s->url);
  s->orig_url[0] = '\0';
  s->orig_url_len = 0;
  s->outpos = s->out;
  s->outlen = 0;
  s->uoutpos = s->uout;
  s->uoutlen = 0;
  s->outlast = HTML_NOUT;
}

html_scanner *html_init(void) {
  html_scanner *s = static_cast<html_scanner *>(std::calloc(1, sizeof(html_scanner)));
  if (s == nullptr) return nullptr;
  s->tstack = tagstack_create();
  if (s->tstack == nullptr || html_lexer_create(s) != 0) {
    tagstack_free(s->tstack);
    std::free(s);
    return nullptr;
  }
  html_reset_fields(s);
  return s;
}

void html_free(html_scanner *s) {
  if (s == nullptr) return;
  ReleaseOwnConverter(s);
  tagstack_free(s->tstack);
  html_lexer_destroy(s);
  std::free(s->cond_stack);
  std::free(s);
}

int html_start(html_scanner *s, qel_scanner *ms) {
  if (s == nullptr || ms == nullptr) return QELSDK_INVPARAM;
  if (s->yyscanner == nullptr) {
    QELSDK_ERROR(HTML_SCANNER_SRC, __func__, __LINE__, 0, QELSDK_FAIL,
                 "some critical error in html_start(): no lexer state");
    return QELSDK_FAIL;
  }
  // A body that was never ended gives back what it held first.
  ReleaseOwnConverter(s);
  tagstack_clear(s->tstack);
  html_reset_fields(s);
  s->scanninfo = ms;
  s->decoder = &ms->decoder;
  qelsdk_decode_noiconv(s->decoder);
  const mp_iconv_scan *conv = qelsdk_decode_get_converter(s->decoder);
  if (conv != nullptr)
    s->converter = *conv;
  else
    std::memset(&s->converter, 0, sizeof s->converter);
  html_out_converter_changed(s);
  html_lexer_reset(s);
  htmlscanner_applystate(s);
  s->flags |= HTML_F_ACTIVE;
  return QELSDK_OK;
}

int html_end(html_scanner *s) {
  if (s == nullptr) return QELSDK_INVPARAM;
  html_lexer_detach(s);
  ReleaseOwnConverter(s);
  tagstack_clear(s->tstack);
  html_reset_fields(s);
  s->scanninfo = nullptr;
  s->decoder = nullptr;
  std::memset(&s->converter, 0, sizeof s->converter);
  html_out_converter_changed(s);
  return QELSDK_OK;
}

int html_active(const html_scanner *s) { return s != nullptr && (s->flags & HTML_F_ACTIVE) ? 1 : 0; }

void html_terminate_message(html_scanner *s) {
  if (s != nullptr) s->lex_suspend = 0;
}

int html_next_token(html_scanner *s) {
  if (s == nullptr) return QELSDK_INVPARAM;
  if (!(s->flags & HTML_F_ACTIVE)) {
    SetResult(s, HTML_EOF, nullptr, 0);
    return QELSDK_OK;
  }
  // 1. Output the caller left behind a word break is dropped.
  if (s->flags & HTML_F_YYFLUSH) s->outlen = s->uoutlen = 0;
  if (s->outlen == 0) s->outpos = s->out;
  if (s->uoutlen == 0) s->uoutpos = s->uout;
  s->flags &= ~HTML_F_YYFLUSH;

  // 2. Finish the previous result.
  const int prev = s->lex != HTML_NOLEX ? s->lex : s->lastlex;
  s->lastlex = s->lex = HTML_NOLEX;
  s->token = nullptr;
  s->len = 0;
  if (prev == HTML_URL || prev == HTML_ALT_END || prev == HTML_EMPTY_HREF) {
    htmlscanner_valend(s);
  } else if (prev == HTML_TAGEND) {
    if (html_tag_is_anchor(s->tag)) s->inside_anchor_tag = (s->flags & HTML_F_ENDTAG) ? 0 : 1;
    const int r = html_processtag(s);
    if (r != QELSDK_OK) return r;
  }

  // 3. Run the lexer until a result.
  for (;;) {
    const int r = html_lexer_scan(s);
    int err = 0;
    Step step = kContinue;
    switch (r) {
      case HTML_EIN:
      case HTML_LIMIT:
      case HTML_EOUT:
      case HTML_EOF:
        SetResult(s, r, nullptr, 0);
        return QELSDK_OK;
      case HTML_ENTREF:
      case HTML_CHRREF:
        step = OnReference(s, r);
        break;
      case HTML_CNTYPE:
        s->flags |= HTML_F_CNTYPE;
        break;
      case HTML_URL:
        step = OnUrl(s);
        break;
      case HTML_CONTENT:
        step = OnContent(s);
        break;
      case HTML_TAGEND:
        step = OnTagEnd(s, &err);
        break;
      case HTML_ALT_END:
      case HTML_EMPTY_HREF:
        s->flags |= HTML_F_YYFLUSH;
        SetResult(s, r, nullptr, 0);
        return QELSDK_OK;
      case HTML_NOLEX:
        // A blank or stray byte skipped inside a tag: handed out as text the
        // caller ignores, with a word break.
        SetResult(s, HTML_NOLEX, html_lexer_text(s), static_cast<unsigned>(html_lexer_leng(s)));
        return QELSDK_OK;
      default:
        if (r >= QELSDK_TAG_COMMENT && r <= QELSDK_TAG_OTHER)
          step = OnTagName(s, r, &err);
        else if (r >= QELSDK_TAG_ATTR_ACTION && r <= QELSDK_TAG_ATTR_OTHER)
          step = OnAttrName(s, r, &err);
        break;
    }
    if (step == kResult) return QELSDK_OK;
    if (step == kError) return err;
  }
}

int html_get_lex(const html_scanner *s) { return s != nullptr ? s->lex : HTML_NOLEX; }
const char *html_get_token(const html_scanner *s) { return s != nullptr ? s->token : nullptr; }
unsigned html_get_len(const html_scanner *s) { return s != nullptr ? s->len : 0; }

void html_reset_lex(html_scanner *s) {
  if (s == nullptr) return;
  s->lastlex = s->lex;
  s->lex = HTML_NOLEX;
  s->token = nullptr;
  s->len = 0;
}

int html_curtag(const html_scanner *s) { return s != nullptr ? s->tag : QELSDK_TAG_NOTAG; }

int html_toptag(const html_scanner *s) {
  return s != nullptr ? tagstack_top(s->tstack) : QELSDK_TAG_NOTAG;
}

qelsdk_url *html_url(html_scanner *s) { return s != nullptr ? &s->url : nullptr; }

void html_orig_url(html_scanner *s, const char **text, unsigned *len) {
  if (text != nullptr) *text = s != nullptr ? s->orig_url : nullptr;
  if (len != nullptr) *len = s != nullptr ? s->orig_url_len : 0;
}

int html_attr(const html_scanner *s) { return s != nullptr ? s->attr : QELSDK_TAG_ATTR_INV; }

int html_inside_anchor_tag(const html_scanner *s) { return s != nullptr ? s->inside_anchor_tag : 0; }

const char *html_findchr(const char *start, int ch, const char *end) {
  if (start == nullptr || end == nullptr || end <= start) return nullptr;
  return static_cast<const char *>(std::memchr(start, ch, static_cast<size_t>(end - start)));
}

}  // extern "C"
