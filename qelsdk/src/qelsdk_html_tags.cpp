// HTML tag properties and the tag stack of the HTML scanner.
//
// The property table records, per tag value, the content groups of the
// element and three flags. The scanner consults four properties: inline (the
// groups meet TAG_G_InlineEntity), anchor, text content and emptiness. Tags
// whose content a browser shows get TAG_F_ContainsText; tags without content
// get TAG_F_Empty; the rest (SCRIPT, STYLE, TABLE, TR, FORM, SELECT, ...)
// hold content that is not shown as running text.
#include <cstdlib>

#include "qelsdk_base.h"
#include "qelsdk_base_internal.h"
#include "qelsdk_errors.h"
#include "qelsdk_html_internal.h"

namespace {

constexpr uint32_t TAG_G_HTMLContent = 1u;
constexpr uint32_t TAG_G_HeadContent = 2u;
constexpr uint32_t TAG_G_HeadMisc = 4u;
constexpr uint32_t TAG_G_Special = 8u;
constexpr uint32_t TAG_G_FormControl = 16u;
constexpr uint32_t TAG_G_Preformatted = 32u;
constexpr uint32_t TAG_G_PreExclusion = 64u;
constexpr uint32_t TAG_G_FontStyle = 128u;
constexpr uint32_t TAG_G_Phrase = 256u;
constexpr uint32_t TAG_G_Heading = 512u;
constexpr uint32_t TAG_G_BlockMisc = 1024u;
constexpr uint32_t TAG_G_Block = 2048u;
constexpr uint32_t TAG_G_List = 4096u;
constexpr uint32_t TAG_G_Self = 16384u;
constexpr uint32_t TAG_G_Extensions = 32768u;
constexpr uint32_t TAG_G_Table = 65536u;
constexpr uint32_t TAG_G_DLChild = 131072u;
constexpr uint32_t TAG_G_CDATA = 262144u;

static_assert(TAG_G_InlineEntity == (TAG_G_Special | TAG_G_FormControl | TAG_G_FontStyle |
                                     TAG_G_Phrase | 8192u | TAG_G_Extensions),
              "inline entity groups");

}  // namespace

extern "C" {

// Index: tag value + 1 (NOTAG -1 ... OTHER 102).
const tag_info html_tags_props[104] = {
    {0, TAG_F_Empty}, /* NOTAG */
    {TAG_G_Extensions, TAG_F_OmitEndTag}, /* COMMENT */
    {TAG_G_Special|TAG_G_Anchor, TAG_F_ContainsText}, /* A */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* ABBR */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* ACRONYM */
    {TAG_G_BlockMisc, TAG_F_ContainsText}, /* ADDRESS */
    {TAG_G_Special|TAG_G_PreExclusion, 0}, /* APPLET */
    {TAG_G_Block, TAG_F_Empty}, /* AREA */
    {TAG_G_FontStyle, TAG_F_ContainsText}, /* B */
    {TAG_G_HeadContent, TAG_F_Empty}, /* BASE */
    {TAG_G_Special, TAG_F_Empty}, /* BASEFONT */
    {TAG_G_Special, TAG_F_ContainsText}, /* BDO */
    {TAG_G_Special, TAG_F_Empty}, /* BGSOUND */
    {TAG_G_FontStyle, TAG_F_ContainsText}, /* BIG */
    {TAG_G_FontStyle, TAG_F_ContainsText}, /* BLINK */
    {TAG_G_Block, TAG_F_ContainsText}, /* BLOCKQUOTE */
    {TAG_G_HTMLContent, TAG_F_ContainsText|TAG_F_OmitEndTag}, /* BODY */
    {TAG_G_Special|TAG_G_PreExclusion, TAG_F_Empty}, /* BR */
    {TAG_G_FormControl, TAG_F_ContainsText}, /* BUTTON */
    {TAG_G_Special, 0}, /* CANVAS */
    {TAG_G_Table, TAG_F_ContainsText}, /* CAPTION */
    {TAG_G_BlockMisc, TAG_F_ContainsText}, /* CENTER */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* CITE */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* CODE */
    {TAG_G_Table, TAG_F_Empty}, /* COL */
    {TAG_G_Table, TAG_F_OmitEndTag}, /* COLGROUP */
    {TAG_G_Extensions|TAG_G_DLChild, TAG_F_ContainsText|TAG_F_OmitEndTag}, /* DD */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* DEL */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* DFN */
    {TAG_G_List, TAG_F_ContainsText}, /* DIR */
    {TAG_G_Block, TAG_F_ContainsText}, /* DIV */
    {TAG_G_Block, 0}, /* DL */
    {TAG_G_Extensions|TAG_G_DLChild, TAG_F_ContainsText|TAG_F_OmitEndTag}, /* DT */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* EM */
    {TAG_G_Special, TAG_F_Empty}, /* EMBED */
    {TAG_G_BlockMisc, 0}, /* FIELDSET */
    {TAG_G_Special, TAG_F_ContainsText}, /* FONT */
    {TAG_G_BlockMisc, 0}, /* FORM */
    {TAG_G_Block, TAG_F_Empty}, /* FRAME */
    {TAG_G_HTMLContent, 0}, /* FRAMESET */
    {TAG_G_Heading, TAG_F_ContainsText}, /* H */
    {TAG_G_HTMLContent, TAG_F_OmitEndTag}, /* HEAD */
    {TAG_G_BlockMisc, TAG_F_Empty}, /* HR */
    {TAG_G_Self, TAG_F_OmitEndTag}, /* HTML */
    {TAG_G_FontStyle, TAG_F_ContainsText}, /* I */
    {TAG_G_Special, TAG_F_ContainsText}, /* IFRAME */
    {TAG_G_Special|TAG_G_PreExclusion, TAG_F_Empty}, /* IMAGE */
    {TAG_G_Special|TAG_G_PreExclusion, TAG_F_Empty}, /* IMG */
    {TAG_G_FormControl|TAG_G_PreExclusion, TAG_F_Empty}, /* INPUT */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* INS */
    {TAG_G_HeadMisc, TAG_F_Empty}, /* ISINDEX */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* KBD */
    {TAG_G_FormControl, TAG_F_Empty}, /* KEYGEN */
    {TAG_G_FormControl, TAG_F_ContainsText}, /* LABEL */
    {TAG_G_Block, TAG_F_ContainsText}, /* LEGEND */
    {TAG_G_Block, TAG_F_ContainsText|TAG_F_OmitEndTag}, /* LI */
    {TAG_G_Special, TAG_F_Empty}, /* LINK */
    {TAG_G_Preformatted, TAG_F_ContainsText}, /* LISTING */
    {TAG_G_Special, 0}, /* MAP */
    {TAG_G_Special, TAG_F_ContainsText}, /* MARQUEE */
    {TAG_G_List, TAG_F_ContainsText}, /* MENU */
    {TAG_G_HeadMisc, TAG_F_Empty}, /* META */
    {TAG_G_Block, TAG_F_ContainsText}, /* MULTICOL */
    {TAG_G_Special, TAG_F_ContainsText}, /* NOBR */
    {TAG_G_Special, TAG_F_ContainsText}, /* NOEMBED */
    {TAG_G_Special, TAG_F_ContainsText}, /* NOFRAMES */
    {TAG_G_Special, TAG_F_ContainsText}, /* NOSCRIPT */
    {TAG_G_Special|TAG_G_PreExclusion, 0}, /* OBJECT */
    {TAG_G_List, TAG_F_ContainsText}, /* OL */
    {TAG_G_Block, 0}, /* OPTGROUP */
    {TAG_G_Block, TAG_F_ContainsText|TAG_F_OmitEndTag}, /* OPTION */
    {TAG_G_Block, TAG_F_ContainsText|TAG_F_OmitEndTag}, /* P */
    {TAG_G_Block, TAG_F_Empty}, /* PARAM */
    {TAG_G_Extensions, TAG_F_ContainsText}, /* PLAINTEXT */
    {TAG_G_Preformatted, TAG_F_ContainsText}, /* PRE */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* Q */
    {TAG_G_FontStyle, TAG_F_ContainsText}, /* S */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* SAMP */
    {TAG_G_Special|TAG_G_CDATA, 0}, /* SCRIPT */
    {TAG_G_FormControl, 0}, /* SELECT */
    {TAG_G_FontStyle, TAG_F_ContainsText}, /* SMALL */
    {TAG_G_Special, TAG_F_Empty}, /* SPACER */
    {TAG_G_Special, TAG_F_ContainsText}, /* SPAN */
    {TAG_G_FontStyle, TAG_F_ContainsText}, /* STRIKE */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* STRONG */
    {TAG_G_Special|TAG_G_CDATA, 0}, /* STYLE */
    {TAG_G_Special, TAG_F_ContainsText}, /* SUB */
    {TAG_G_Special, TAG_F_ContainsText}, /* SUP */
    {TAG_G_Table, 0}, /* TABLE */
    {TAG_G_Table, TAG_F_OmitEndTag}, /* TBODY */
    {TAG_G_Table, TAG_F_ContainsText|TAG_F_OmitEndTag}, /* TD */
    {TAG_G_FormControl, TAG_F_ContainsText}, /* TEXTAREA */
    {TAG_G_Table, TAG_F_OmitEndTag}, /* TFOOT */
    {TAG_G_Table, TAG_F_ContainsText|TAG_F_OmitEndTag}, /* TH */
    {TAG_G_Table, TAG_F_OmitEndTag}, /* THEAD */
    {TAG_G_HeadContent, TAG_F_ContainsText}, /* TITLE */
    {TAG_G_Table, TAG_F_OmitEndTag}, /* TR */
    {TAG_G_FontStyle, TAG_F_ContainsText}, /* TT */
    {TAG_G_FontStyle, TAG_F_ContainsText}, /* U */
    {TAG_G_List, TAG_F_ContainsText}, /* UL */
    {TAG_G_Phrase, TAG_F_ContainsText}, /* VAR */
    {TAG_G_Special, TAG_F_Empty}, /* WBR */
    {TAG_G_Extensions, TAG_F_ContainsText}, /* XMP */
    {0, TAG_F_Empty}, /* OTHER */
};

tagstack_t *tagstack_create(void) {
  tagstack_t *ctx = static_cast<tagstack_t *>(std::calloc(1, sizeof(tagstack_t)));
  if (ctx == nullptr) return nullptr;
  ctx->slots = static_cast<int *>(std::malloc(HTML_TAGSTACK_STEP * sizeof(int)));
  if (ctx->slots == nullptr) {
    std::free(ctx);
    return nullptr;
  }
  ctx->size = HTML_TAGSTACK_STEP;
  return ctx;
}

void tagstack_free(tagstack_t *ctx) {
  if (ctx == nullptr) return;
  std::free(ctx->slots);
  std::free(ctx);
}

int tagstack_grow_push(tagstack_t *ctx, int tag) {
  if (!QELSDK_CHECK(HTML_SCANNER_SRC, ctx)) return QELSDK_FAIL;
  if (ctx->count == ctx->size) {
    // The depth is bounded only by memory; a slot is 4 bytes, so the size
    // cannot overflow before the allocation fails.
    const unsigned grown = ctx->size + HTML_TAGSTACK_STEP;
    int *slots = static_cast<int *>(std::realloc(ctx->slots, grown * sizeof(int)));
    if (slots == nullptr) return QELSDK_FAIL;
    ctx->slots = slots;
    ctx->size = grown;
  }
  ctx->slots[ctx->count++] = tag;
  return QELSDK_OK;
}

void tagstack_clear(tagstack_t *ctx) {
  if (!QELSDK_CHECK(HTML_SCANNER_SRC, ctx)) return;
  ctx->count = 0;
}

}  // extern "C"
