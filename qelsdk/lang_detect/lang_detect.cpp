// The detector and message contexts, the word entry points (script path,
// dictionary path) and the language plug-ins.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lang_tools_internal.h"
#include "qelsdk_base.h"
#include "qelsdk_trusted_load.h"

namespace {

constexpr char kSrc[] = "lang_detect.cpp";
// Room of a plug-in path, as the file name is built.
constexpr size_t kPathRoom = 4096;
// Most dictionary entries a word may carry and still be counted from them.
constexpr unsigned kMaxEntries = LNG_COUNT_LANG - 1;
// Weight of a plug-in's answer.
constexpr int kPluginWeight = 100;
// Each plug-in exports its check under this exact name; lang_add closes a library that lacks it.
constexpr char kCheckSymbol[] = "checkEntryInBloomEX";

bool Empty(const char *s) { return s == nullptr || s[0] == '\0'; }

// Callers test this before any type is turned into a script or a table position.
bool ValidWordType(int type) { return type >= LNG_FIRST_TOKEN_TYPE && type <= LNG_LAST_TOKEN_TYPE; }

// Counts a word that no language took for its script.
void CountScriptOnly(lang_msg_ctx *msg, int type) {
  // Script ids start at 137, so id 167 uses slot 30 of xlang_info.
  const int x = lang_token_script(type) - LNG_START_X_LANG;
  ++msg->xlang_total;
  const int64_t n = ++msg->xlang_info[x];
  // Counts only grow between two clears, so a running maximum is enough and no later scan is
  // needed.
  if (n > msg->max_x_lang) msg->max_x_lang = n;
}

// The first language of the type's set (ascending ids) whose plug-in says
// the word is one of its own; -1 when none does.
int AskPlugins(const lang_detect_ctx *d, int type, const char *text, int len) {
  lang_map set;
  if (build_token_map(type, &set) < 2) return -1;
  unsigned int sum[LANG_HASHES];
  // The word is hashed once and the same array is handed to each plug-in in turn; a plug-in that
  // wrote to it would change what the next one sees.
  gethash(reinterpret_cast<const unsigned char *>(text), len, sum, LANG_HASHES);
  for (int id = 1; id < LNG_COUNT_LANG; ++id) {
    if (!lang_map_has(&set, id) || d->blooms[id].lib_check == nullptr) continue;
    // The first claim ends the search, so when the plug-ins of ids 1 and 2 would both accept a
    // word, it goes to 1 and the second is not asked.
    if (d->blooms[id].lib_check(sum, LANG_HASHES) != 0) return id;
  }
  return -1;
}

}  // namespace

extern "C" {

int lang_add(lang_bloom *bloom, const char *bloompath, const char *lang) {
  // Cleared before any check, so every failing return leaves a slot that AskPlugins and lang_close
  // pass over.
  bloom->lib = nullptr;
  bloom->lib_check = nullptr;
  // Only an absolute directory names one place: a relative one would depend
  // on the working directory of the host at the time of loading.
  if (Empty(bloompath) || bloompath[0] != '/' || Empty(lang)) return -1;
  char file[kPathRoom];
  // This path serves the length check and the warning; the loader gets directory and name
  // separately. Since the whole path must fit, the shorter name built below fits its equally large
  // buffer.
  const int n = snprintf(file, sizeof file, "%s/%s%s", bloompath, lang, ".so");
  if (n < 0 || static_cast<size_t>(n) >= sizeof file) return -1;  // a cut path is never opened
  char name[kPathRoom];
  snprintf(name, sizeof name, "%s%s", lang, ".so");
  char why[256];
  // RTLD_LOCAL keeps the symbols of each plug-in out of the global scope, which matters because
  // all of them export the same function name.
  void *lib = qelsdk_load_trusted_library(bloompath, name, RTLD_LAZY | RTLD_LOCAL, why, sizeof why);
  if (lib == nullptr) {
    // lang_init tries every language id, so an absent file is an ordinary case and stays silent;
    // other refusals are logged.
    if (strcmp(why, "missing") != 0) {
      QELSDK_WARN(kSrc, __func__, __LINE__, "lang_add: %s refused: %s\n", file, why);
    }
    return -1;
  }
  void *check = qelsdk_resolve_symbol(lib, kCheckSymbol);
  if (check == nullptr) {
    qelsdk_close_library(lib);
    return -1;
  }
  // Handle and function are stored together, only after both are known, so a slot is either
  // complete or empty.
  bloom->lib = lib;
  bloom->lib_check = reinterpret_cast<LANG_CHECK>(check);
  return 0;
}

int lang_close(lang_bloom *blooms) {
  // Expects the whole array indexed by language id; slot 0 is not used. Clearing the pointers
  // means a second call finds nothing to close.
  for (int id = 1; id < LNG_COUNT_LANG; ++id) {
    if (blooms[id].lib != nullptr) qelsdk_close_library(blooms[id].lib);
    blooms[id].lib = nullptr;
    blooms[id].lib_check = nullptr;
  }
  return 0;
}

lang_detect_ctx *lang_init(int rule_count, const char *cdbpath, const char *bloompath) {
  if (rule_count < 0) return nullptr;
  // One block: the detector followed by its rules.
  const size_t bytes = sizeof(lang_detect_ctx) + static_cast<size_t>(rule_count) * sizeof(lang_rule);
  auto *d = static_cast<lang_detect_ctx *>(calloc(1, bytes));
  if (d == nullptr) return nullptr;
  d->rule_count = rule_count;
  // The rules start right behind the detector, so the one free of d releases them as well.
  d->rules = reinterpret_cast<lang_rule *>(d + 1);
  d->use_dicts = 1;
  if (!Empty(cdbpath)) {
    d->ctx = lex_storage_init_dir(cdbpath, nullptr);
    if (d->ctx == nullptr) {
      // The database is opened before any plug-in, so at this point the block is all there is to
      // release.
      free(d);
      return nullptr;
    }
  }
  if (!Empty(bloompath)) {
    int loaded = 0;
    for (int id = 1; id < LNG_COUNT_LANG; ++id) {
      if (lang_add(&d->blooms[id], bloompath, lang_lang2str(id)) == 0) ++loaded;
    }
    if (loaded == 0) {
      QELSDK_WARN(kSrc, __func__, __LINE__, "lang_init: No one bloom library was found\n");
    }
    // Set even when no plug-in loaded. AskPlugins then finds no check function and returns -1, and
    // the word counts for its script.
    d->bloom = 1;
  }
  // With neither source given the detector works from scripts alone.
  if (Empty(cdbpath) && Empty(bloompath)) d->use_dicts = 0;
  return d;
}

void lang_deinit(lang_detect_ctx *langs) {
  if (langs == nullptr) return;
  if (langs->ctx != nullptr) lex_storage_close(langs->ctx);
  if (langs->bloom) lang_close(langs->blooms);
  free(langs);
}

lang_msg_ctx *lang_msg_init(lang_detect_ctx *langs) {
  if (langs == nullptr) return nullptr;
  auto *msg = static_cast<lang_msg_ctx *>(calloc(1, sizeof(lang_msg_ctx)));
  if (msg == nullptr) return nullptr;
  msg->lang = langs;
  // The record and its per-rule array in one block.
  const size_t bytes =
      sizeof(lang_result) + static_cast<size_t>(langs->rule_count) * sizeof(int);
  // The per-rule array sits behind the record, so freeing msg->res releases both. calloc also
  // leaves the pointers of the context null until they are filled.
  msg->res = static_cast<lang_result *>(calloc(1, bytes));
  bool ok = msg->res != nullptr;
  if (ok) {
    msg->res->result = reinterpret_cast<int *>(msg->res + 1);
    msg->res->len = langs->rule_count;
  }
  // Search context and unpacker exist only with a database; lang_process_token tests sctx to learn
  // whether there is one.
  if (ok && langs->ctx != nullptr) {
    msg->unpacker = lexpk_unpacker_init();
    msg->sctx = lex_search_init(langs->ctx);
    ok = msg->unpacker != nullptr && msg->sctx != nullptr;
  }
  if (!ok) {
    // Also takes a half-built context, in which the parts not yet made are null.
    lang_msg_deinit(msg);
    return nullptr;
  }
  lang_msg_clear(msg);
  return msg;
}

void lang_msg_clear(lang_msg_ctx *msg) {
  if (msg == nullptr) return;
  msg->total_words = msg->found_words = 0;
  msg->ovp_total = msg->pure_total = 0;
  msg->xlang_total = msg->max_x_lang = 0;
  memset(msg->lang_info, 0, sizeof msg->lang_info);
  memset(msg->xlang_info, 0, sizeof msg->xlang_info);
  // The result pointer and len describe the layout of the block and stay; only the values are
  // zeroed.
  lang_result *r = msg->res;
  if (r != nullptr) {
    memset(r->result, 0, static_cast<size_t>(r->len) * sizeof(int));
    r->certainty = 0;
    r->few_words = 0;
    memset(r->langs_res, 0, sizeof r->langs_res);
  }
}

void lang_msg_deinit(lang_msg_ctx *msg) {
  if (msg == nullptr) return;
  free(msg->res);
  // Without a database both pointers are null here, so these two calls rely on null being
  // accepted. The detector is borrowed and is not released.
  lex_search_close(msg->sctx);
  lexpk_unpacker_free(msg->unpacker);
  free(msg);
}

lang_detect_ctx *lang_lang_ctx(lang_msg_ctx *msg) { return msg != nullptr ? msg->lang : nullptr; }

int lang_process_ovp(lang_msg_ctx *msg, const lexpkf_lang_t *tw, unsigned int ntw) {
  if (msg == nullptr || tw == nullptr || ntw == 0 || ntw > LNG_COUNT_LANG) return LNG_BADPAR;
  for (unsigned i = 0; i < ntw; ++i) {
    const int id = tw[i].lang;
    // The counters hold languages only; an entry naming anything else has
    // no place to go and is passed over.
    if (id >= LNG_COUNT_LANG) continue;
    if (id == LNG_GENERIC_LANG) {
      QELSDK_WARN(kSrc, __func__, __LINE__,
                  "lang_process_ovp: GENERIC LANGUAGE. Possibly You use old format of data\n");
    }
    const int w = tw[i].weight;
    // Entries of weight 60 and 40 add to the shared weights of their languages and 100 to
    // ovp_total. A single entry of weight 60 adds 60 to the pure weight instead, as no other
    // language competes for the word.
    if (w == 100 || ntw == 1) {
      msg->lang_info[id].pure += w;
      msg->pure_total += w;
    } else {
      msg->lang_info[id].ovp += w;
      msg->ovp_total += w;
    }
  }
  // Raised once per word, however many entries it has.
  ++msg->found_words;
  ++msg->total_words;
  return LNG_FOUND;
}

int lang_process_pure(lang_msg_ctx *msg, int tokenType, const char *tokenVal, int tokenLen) {
  if (msg == nullptr || !ValidWordType(tokenType) || tokenLen <= 0 || tokenVal == nullptr) {
    return LNG_BADPAR;
  }
  // Comparing this value with the counter afterwards tells whether either branch below credited
  // the word.
  const int64_t before = msg->found_words;
  const int n = lang_token_lang_count(tokenType);
  if (n == 1) {
    const int j = lang_token_single_lang(tokenType);
    const int w = lang_token_weight(tokenType);
    msg->lang_info[j].pure += w;
    msg->pure_total += w;
    ++msg->found_words;
  } else if (n > 1 && msg->lang->bloom) {
    const int j = AskPlugins(msg->lang, tokenType, tokenVal, tokenLen);
    if (j > 0) {
      msg->lang_info[j].pure += kPluginWeight;
      msg->pure_total += kPluginWeight;
      ++msg->found_words;
    }
  }
  const bool credited = msg->found_words != before;
  // Each counted word raises either found_words or xlang_total, so total_words stays the sum of
  // the two.
  if (!credited) CountScriptOnly(msg, tokenType);
  ++msg->total_words;
  return credited ? LNG_FOUND : LNG_OK;
}

int lang_process_token(lang_msg_ctx *msg, int tokenTyp, const char *tokenVal, int tokenLen) {
  if (msg == nullptr || !ValidWordType(tokenTyp) || tokenLen <= 0 || tokenVal == nullptr) {
    return LNG_BADPAR;
  }
  if (msg->sctx != nullptr) {
    uint32_t id = 0, size = 0;
    const void *data = nullptr;
    const int found = lex_search_alone(msg->sctx, LEX_LEXEME, tokenVal,
                                       static_cast<uint32_t>(tokenLen), &id, &data, &size);
    // Returns before any counter has changed, so a failed search leaves the message as it was.
    if (found < 0) return LNG_FAIL;
    if (found > 0 && data != nullptr && size > 0) {
      LEXPK_UNPACKER u = msg->unpacker;
      // The order matters: data, then section, then field, each step tried only when the one
      // before succeeded. A failure at any of them is no error; the word goes on to the script
      // path.
      if (lexpk_unpacker_set_data(u, data, size) == 0 && lexpk_unpacker_set_section(u, 0, 0) > 0 &&
          lexpk_unpacker_set_field(u, LEXPK_LANG) > 0) {
        lexpkf_lang_t entries[LNG_COUNT_LANG];
        uint32_t written = 0;
        if (lexpk_unpacker_unpack(u, entries, sizeof entries, &written) == LEX_OK) {
          const unsigned count = written / sizeof(lexpkf_lang_t);
          // The buffer has room for 137 entries, but a count of 137 is not accepted here and goes
          // to the script path, like a count of zero.
          if (count >= 1 && count <= kMaxEntries) return lang_process_ovp(msg, entries, count);
        }
      }
    }
  }
  return lang_process_pure(msg, tokenTyp, tokenVal, tokenLen);
}

}  // extern "C"
