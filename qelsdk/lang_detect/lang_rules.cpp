// Rules: sets of language and script ids whose share of a message the
// result reports. A plain rule holds what was added to it; a negated rule
// starts with every id and loses what is added. Without a database and
// plug-ins only scripts can be told apart, so a language stands for its
// scripts there.
#include <string.h>

#include "lang_tools_internal.h"

namespace {

// Yields null for a null context or an index outside the rule array; callers turn that into an
// error code.
lang_rule *Rule(lang_detect_ctx *d, int rule) {
  if (d == nullptr || rule < 0 || rule >= d->rule_count) return nullptr;
  return &d->rules[rule];
}

const lang_rule *Rule(const lang_detect_ctx *d, int rule) {
  if (d == nullptr || rule < 0 || rule >= d->rule_count) return nullptr;
  return &d->rules[rule];
}

// Tells whether `id` was added, not whether the rule covers it: in a negated rule an added id is a
// cleared bit, so the bit is inverted.
bool Names(const lang_rule &r, int id) {
  const bool bit = id < LNG_COUNT_LANG ? lang_map_has(&r.map, id) != 0
                                       : xlang_map_has(&r.xmap, id - LNG_START_X_LANG) != 0;
  return r.sign ? !bit : bit;
}

}  // namespace

extern "C" {

int lang_rule_count(const lang_detect_ctx *lang) { return lang != nullptr ? lang->rule_count : 0; }

int lang_rule_sign(const lang_detect_ctx *lang, int rule) {
  const lang_rule *r = Rule(lang, rule);
  return r != nullptr ? r->sign : LNG_BADPAR;
}

int lang_add_sign(lang_detect_ctx *lang_ctx, int rule) {
  lang_rule *r = Rule(lang_ctx, rule);
  if (r == nullptr) return LNG_BADPAR;
  // Negation takes effect only on an empty rule, so it must come before the first id; later calls
  // change nothing yet return LNG_OK.
  if (r->map.count != 0 || r->xmap.count != 0) return LNG_OK;
  r->sign = 1;
  for (int id = 0; id < LNG_COUNT_LANG; ++id) {
    lang_map_set(&r->map, id);
    ++r->map.count;
  }
  for (int k = 0; k < LNG_COUNT_X_LANG; ++k) {
    xlang_map_set(&r->xmap, k);
    ++r->xmap.count;
  }
  return LNG_OK;
}

int lang_add_idlang(lang_detect_ctx *lang, int rule, int idlang) {
  lang_rule *r = Rule(lang, rule);
  if (r == nullptr) return LNG_FAIL;
  if (!lang->use_dicts && idlang >= 1 && idlang < LNG_COUNT_LANG) {
    if (!r->sign) {
      // Adds to what the map already holds: English (1) sets scripts 149, 167, 168, 169 and 184
      // and raises the count by 5.
      build_codepage_map(idlang, &r->xmap);
    } else {
      xlang_map scripts;
      // build_codepage_map only sets bits and adds to the count, so a zeroed scratch map is needed
      // to get this language's scripts alone.
      memset(&scripts, 0, sizeof scripts);
      if (build_codepage_map(idlang, &scripts) > 0) {
        for (int k = 0; k < LNG_COUNT_X_LANG; ++k) {
          if (xlang_map_has(&scripts, k)) xlang_map_clear_bit(&r->xmap, k);
        }
        r->xmap.count -= scripts.count;
      }
    }
    return LNG_OK;
  }
  if (idlang < 1 || idlang > LNG_END_X_LANG) return LNG_FAIL;
  const int step = r->sign ? -1 : 1;
  if (idlang < LNG_COUNT_LANG) {
    if (r->sign) {
      lang_map_clear_bit(&r->map, idlang);
    } else {
      lang_map_set(&r->map, idlang);
    }
    r->map.count += step;
  } else {
    const int k = idlang - LNG_START_X_LANG;
    if (r->sign) {
      xlang_map_clear_bit(&r->xmap, k);
    } else {
      xlang_map_set(&r->xmap, k);
    }
    r->xmap.count += step;
  }
  return LNG_OK;
}

int lang_add_strlang(lang_detect_ctx *lang_ctx, int rule, const char *lang) {
  if (Rule(lang_ctx, rule) == nullptr || lang == nullptr) return LNG_BADPAR;
  // Names are tried before codes, which settles clashes: "mon" gives the language of that name
  // (73), not Mongolian (74), whose code it is.
  int id = lang_str2lang(lang);
  if (id == LNG_WRONG_LANG) id = lang_iso2lang(lang);
  if (id == LNG_WRONG_LANG) return LNG_WRONG_LANG;
  return lang_add_idlang(lang_ctx, rule, id);
}

int lang_rule_len(const lang_detect_ctx *lang, int rule) {
  const lang_rule *r = Rule(lang, rule);
  if (r == nullptr) return LNG_BADPAR;
  const int held = r->map.count + r->xmap.count;
  // Three script ids added to a fresh negated rule leave three fewer held, and the subtraction
  // gives 3.
  return r->sign ? LNG_COUNT_ALL - held : held;
}

int lang_rule_get(const lang_detect_ctx *lang, int irule, int *rule, int rule_len) {
  const lang_rule *r = Rule(lang, irule);
  if (r == nullptr || rule == nullptr || rule_len <= 0) return LNG_BADPAR;
  int n = 0;
  // Ids come out in ascending order, at most rule_len of them; the number written is not returned,
  // and later entries stay untouched.
  for (int id = 0; id < LNG_COUNT_ALL && n < rule_len; ++id) {
    if (Names(*r, id)) rule[n++] = id;
  }
  return LNG_OK;
}

}  // extern "C"
