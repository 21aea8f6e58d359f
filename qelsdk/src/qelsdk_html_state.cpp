// Document state of the HTML scanner: the tag stack and the document state
// machine that decides which text is visible, the lexer's input from the
// decoder, attribute-value start conditions, and the services of the
// message scanner the HTML scanner uses.
#include <cstring>

#include "qelsdk_base.h"
#include "qelsdk_base_internal.h"
#include "qelsdk_decoder.h"
#include "qelsdk_html_internal.h"
#include "qelsdk_scanner_pool_internal.h"


namespace {

// Pops down to and including `tag`; false when the stack ran empty first
// (it is then empty).
bool PopThrough(tagstack_t *stack, int tag) {
  while (!tagstack_isempty(stack)) {
    if (tagstack_pop(stack) == tag) return true;
  }
  return false;
}

// The document state that follows the stack's new top after an end tag.
void StateFromTop(html_scanner *s) {
  const int top = tagstack_top(s->tstack);
  switch (top) {
    case QELSDK_TAG_BODY:
      s->state = HS_BODY;
      s->section = HTML_BODY;
      break;
    case QELSDK_TAG_FRAMESET:
      s->state = HS_NOTEXT;
      s->section = HTML_BODY;
      break;
    case QELSDK_TAG_HEAD:
      s->state = HS_HEAD;
      s->section = HTML_HEAD;
      break;
    case QELSDK_TAG_HTML:
      s->state = HS_BODY;
      s->section = HTML_HTML;
      break;
    case QELSDK_TAG_NOTAG:
      s->state = HS_BODY;
      break;
    default:
      s->state = html_tag_has_text(top) ? HS_BODY : HS_NOTEXT;
      break;
  }
}

// Closes the element `tag` (an end tag that matched no absorbed repeat).
void CloseElement(html_scanner *s, int tag) {
  if (tag != QELSDK_TAG_COMMENT && !PopThrough(s->tstack, tag)) {
    s->state = HS_ERROR;
    return;
  }
  StateFromTop(s);
}

int StartTag(html_scanner *s, int tag) {
  if (html_tag_is_empty(tag)) return QELSDK_OK;
  switch (tag) {
    case QELSDK_TAG_COMMENT:
      s->state = HS_COMMENT;
      return QELSDK_OK;
    case QELSDK_TAG_BODY:
    case QELSDK_TAG_FRAMESET:
      if (s->flags & HTML_F_EXP_BODY) {
        ++s->dropped_body;
        return QELSDK_OK;
      }
      if (s->section == HTML_HEAD && (s->flags & HTML_F_EXP_HEAD)) {
        PopThrough(s->tstack, QELSDK_TAG_HEAD);
        ++s->dropped_head;
      }
      if (tagstack_push(s->tstack, tag) != QELSDK_OK) return QELSDK_FAIL;
      s->flags |= HTML_F_EXP_BODY;
      s->section = HTML_BODY;
      s->state = tag == QELSDK_TAG_BODY ? HS_BODY : HS_NOTEXT;
      return QELSDK_OK;
    case QELSDK_TAG_HEAD:
      if ((s->section == HTML_HEAD && (s->flags & HTML_F_EXP_HEAD)) ||
          (s->flags & HTML_F_EXP_BODY)) {
        ++s->dropped_head;
        return QELSDK_OK;
      }
      if (!(s->flags & HTML_F_EXP_HEAD)) {
        while (!tagstack_isempty(s->tstack) &&
               !((s->flags & HTML_F_EXP_HTML) && tagstack_top(s->tstack) == QELSDK_TAG_HTML))
          tagstack_pop(s->tstack);
      }
      if (tagstack_push(s->tstack, tag) != QELSDK_OK) return QELSDK_FAIL;
      s->flags |= HTML_F_EXP_HEAD;
      s->section = HTML_HEAD;
      s->state = HS_HEAD;
      return QELSDK_OK;
    case QELSDK_TAG_HTML:
      if (s->section != HTML_HTML || (s->flags & HTML_F_EXP_HTML)) {
        ++s->dropped_html;
        return QELSDK_OK;
      }
      if (tagstack_push(s->tstack, tag) != QELSDK_OK) return QELSDK_FAIL;
      s->flags |= HTML_F_EXP_HTML;
      s->state = HS_HEAD;
      return QELSDK_OK;
    default:
      if (s->flags & HTML_F_EMPTYTAG) return QELSDK_OK;
      if (tagstack_push(s->tstack, tag) != QELSDK_OK) return QELSDK_FAIL;
      s->state = html_tag_has_text(tag) ? HS_BODY : HS_NOTEXT;
      return QELSDK_OK;
  }
}

void EndTag(html_scanner *s, int tag) {
  QELSDK_CHECK(HTML_SCANNER_SRC, !(s->flags & HTML_F_EMPTYTAG));
  switch (tag) {
    case QELSDK_TAG_HTML:
      if (s->section == HTML_HTML && s->dropped_html == 0)
        CloseElement(s, tag);
      else if (s->dropped_html != 0)
        --s->dropped_html;
      return;
    case QELSDK_TAG_HEAD:
      if (s->section == HTML_HEAD && s->dropped_head == 0)
        CloseElement(s, tag);
      else if (s->dropped_head != 0)
        --s->dropped_head;
      return;
    case QELSDK_TAG_BODY:
      if (s->section == HTML_BODY && s->dropped_body == 0)
        CloseElement(s, tag);
      else if (s->dropped_body != 0)
        --s->dropped_body;
      return;
    default:
      CloseElement(s, tag);
      return;
  }
}

void EndOfTag(html_scanner *s) {
  s->flags &= ~(HTML_F_ENDTAG | HTML_F_EMPTYTAG);
  s->tag = QELSDK_TAG_NOTAG;
  htmlscanner_applystate(s);
}

}  // namespace

extern "C" {

int html_processtag(html_scanner *s) {
  const int tag = s->tag;
  const int top = tagstack_top(s->tstack);
  if ((top == QELSDK_TAG_SCRIPT || top == QELSDK_TAG_STYLE) && tag != QELSDK_TAG_COMMENT &&
      !(tag == top && (s->flags & HTML_F_ENDTAG))) {
    // Markup inside a script or style sheet is not markup: only the end tag
    // of that element, and comments, count.
    s->flags &= ~(HTML_F_ENDTAG | HTML_F_EMPTYTAG);
    s->tag = QELSDK_TAG_NOTAG;
    return QELSDK_OK;
  }
  if (tag == QELSDK_TAG_OTHER) {
    s->flags &= ~HTML_F_ENDTAG;
  } else if (!(s->flags & HTML_F_ENDTAG)) {
    if (StartTag(s, tag) != QELSDK_OK) return QELSDK_FAIL;
  } else {
    EndTag(s, tag);
  }
  EndOfTag(s);
  return QELSDK_OK;
}

void htmlscanner_restart(html_scanner *s) {
  // After an end tag without start tag the document starts over as visible
  // text; a charset a META tag chose stays.
  s->state = HS_BODY;
  s->section = HTML_HTML;
  s->tag = QELSDK_TAG_NOTAG;
  s->dropped_html = s->dropped_head = s->dropped_body = 0;
  s->flags = HTML_F_ACTIVE | (s->flags & HTML_F_CHARSET);
  html_lexer_enter(s, HL_BODY);
}

void htmlscanner_open_body(html_scanner *s) {
  if (s->section == HTML_HEAD && (s->flags & HTML_F_EXP_HEAD)) {
    PopThrough(s->tstack, QELSDK_TAG_HEAD);
    ++s->dropped_head;
  }
  s->section = HTML_BODY;
  s->state = HS_BODY;
}

void htmlscanner_skip_message(html_scanner *s) {
  if (s != nullptr && s->scanninfo != nullptr) s->scanninfo->err_skipmessage = 1;
}

// The lexer's input. `unfinished` bytes of a match in progress stand at the
// start of the buffer; buf follows them. The lexer holds at most
// HTML_INPUT_MAX bytes, one less than the generated machinery could take, so
// that it never needs to grow its buffer: with no room left, the match is
// taken as it stands.
//
// Returning 0 with unfinished bytes makes the lexer match them as they are,
// unless lex_partial is set: then the lexer undoes that match and suspends
// (YY_USER_ACTION in the lexer). Returning 0 without unfinished bytes ends
// the input for now; lex_eof_real tells the lexer's end rule that the
// decoder really had nothing.
int html_lexer_read(html_scanner *s, char *buf, int max_size, int unfinished) {
  s->lex_partial = 0;
  s->lex_eof_real = 0;
  int room = HTML_INPUT_MAX - unfinished;
  if (room > max_size) room = max_size;
  if (room > HTML_READ_MAX) room = HTML_READ_MAX;
  if (room <= 0) return 0;
  unsigned got = 0;
  int code = s->decoder != nullptr
                 ? qelsdk_decode_next_utf8_chunk(s->decoder, buf, static_cast<unsigned>(room), &got)
                 : QELSDK_EDEC_BOUNDARY;
  if (got > 0) {
    s->lex_flush = 0;
    return static_cast<int>(got);
  }
  switch (code) {
    case QELSDK_EDEC_OK:
    case QELSDK_EDEC_NO_INPUT:
      s->EIN_lex = HTML_EIN;
      break;
    case QELSDK_EDEC_LIMIT:
      s->EIN_lex = HTML_LIMIT;
      break;
    case QELSDK_EDEC_FLUSH:
    case QELSDK_EDEC_NO_OUTPUT:
      s->lex_flush = 1;
      break;
    case QELSDK_EDEC_BOUNDARY:
      s->lex_suspend = 0;
      break;
    case QELSDK_EDEC_ICONV:
    case QELSDK_EDEC_FORMERR:
    case QELSDK_EDEC_INVPARAM:
      QELSDK_ERROR(HTML_SCANNER_SRC, __func__, __LINE__, 0, code, "Decoder: strange error code");
      break;
    default:
      if (code > 0 || code < QELSDK_EDEC_LIMIT) {
        QELSDK_ERROR(HTML_SCANNER_SRC, __func__, __LINE__, 0, code, "Decoder: strange error code");
      } else {
        htmlscanner_skip_message(s);
      }
      break;
  }
  if (unfinished == 0) {
    s->lex_eof_real = 1;
    return 0;
  }
  if (s->lex_suspend && !s->lex_flush) s->lex_partial = 1;
  return 0;
}

int html_core_bufrest(qel_scanner *ms) { return scanner_get_bufrest(ms); }

int html_core_get_bodykind(const qel_scanner *ms) {
  return scanner_get_bodykind(const_cast<qel_scanner *>(ms));
}

int html_core_set_bodykind(qel_scanner *ms, int kind) {
  return scanner_set_bodykind(ms, static_cast<QELSDK_MSG_PART>(kind));
}

}  // extern "C"
