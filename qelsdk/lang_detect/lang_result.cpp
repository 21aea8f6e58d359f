// A message's result: the share of every language and script id, the
// per-rule shares, the certainty, and the choice of the best id.
//
// With T the weight of the message (language weights plus five points per
// script-only word), a language's own weight P counts in full and its shared
// weight O counts (P / T x 1.9 + 1) times when the language also has weight
// of its own, else 0.3 times; each script-only word counts 500 for its
// script. The shares are divided by N, the sum of what was counted.
#include <limits.h>

#include "lang_tools_internal.h"

namespace {

// The two factors of shared weight, single-precision values.
constexpr double kOwnBoost = static_cast<double>(1.9f);
constexpr double kSharedOnly = static_cast<double>(0.3f);
constexpr int64_t kScriptWordWeight = 5;
constexpr int64_t kScriptShare = 500;
// Fewest supporting words for which a best id is named.
constexpr int kMinWords = 5;

// Truncates toward zero, held within int.
int ToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

extern "C" {

int lang_msg_result(lang_msg_ctx *msg, lang_result **res) {
  if (msg == nullptr || res == nullptr) return LNG_BADPAR;
  lang_result *r = msg->res;
  *res = r;
  const double T = static_cast<double>(msg->pure_total) + static_cast<double>(msg->ovp_total) +
                   static_cast<double>(kScriptWordWeight * msg->xlang_total);
  if (T == 0) return LNG_OK;
  r->certainty =
      msg->total_words != 0 ? static_cast<int>(msg->found_words * 100 / msg->total_words) : 0;
  const int64_t few = msg->found_words > msg->max_x_lang ? msg->found_words : msg->max_x_lang;
  r->few_words = few > INT_MAX ? INT_MAX : static_cast<int>(few);

  const lang_detect_ctx *d = msg->lang;
  const int rules = d->rule_count < r->len ? d->rule_count : r->len;
  double S = 0;
  for (int j = 1; j < LNG_COUNT_LANG; ++j) {
    const double P = static_cast<double>(msg->lang_info[j].pure);
    const double O = static_cast<double>(msg->lang_info[j].ovp);
    S += P != 0 ? (P / T * kOwnBoost + 1) * O : kSharedOnly * O;
  }
  if (S != 0 || msg->pure_total != 0) {
    for (int j = 0; j < LNG_COUNT_LANG; ++j) {
      const double P = static_cast<double>(msg->lang_info[j].pure);
      const double O = static_cast<double>(msg->lang_info[j].ovp);
      const double W = P != 0 ? 100 * (P + (P / T * kOwnBoost + 1) * O) : (100 * O) * kSharedOnly;
      if (P != 0 || O != 0) {
        for (int i = 0; i < rules; ++i) {
          if (lang_map_has(&d->rules[i].map, j)) r->result[i] = ToInt(r->result[i] + W);
        }
      }
      r->langs_res[j] = static_cast<float>(r->langs_res[j] + W);
    }
  }
  for (int k = 0; k < LNG_COUNT_X_LANG; ++k) {
    const double V = static_cast<double>(kScriptShare * msg->xlang_info[k]);
    for (int i = 0; i < rules; ++i) {
      if (xlang_map_has(&d->rules[i].xmap, k)) r->result[i] = ToInt(r->result[i] + V);
    }
    r->langs_res[LNG_START_X_LANG + k] = static_cast<float>(r->langs_res[LNG_START_X_LANG + k] + V);
  }
  const double N = S + static_cast<double>(msg->pure_total) +
                   static_cast<double>(kScriptWordWeight * msg->xlang_total);
  if (N > 0) {
    for (int i = 0; i < rules; ++i) r->result[i] = ToInt(r->result[i] / N);
    for (float &v : r->langs_res) v = static_cast<float>(v / N);
  }
  return LNG_OK;
}

int lang_get_max_lang(const lang_result *res, int threshold, int *id_max_lang,
                      int *id_second_max_lang) {
  *id_max_lang = -1;
  *id_second_max_lang = -1;
  if (res == nullptr || res->few_words < kMinWords) return 0;
  // The shares are compared as they are: of two close shares the larger
  // wins, and an earlier id keeps its place only on an exact tie.
  float best = -1, second = -1;
  for (int i = 0; i < LNG_COUNT_ALL; ++i) {
    const float v = res->langs_res[i];
    if (v > best) {
      *id_second_max_lang = *id_max_lang;
      second = best;
      *id_max_lang = i;
      best = v;
    } else if (v > second) {
      *id_second_max_lang = i;
      second = v;
    }
  }
  if (best >= static_cast<float>(threshold)) return 1;
  if (best + second >= static_cast<float>(threshold)) return 2;
  return 0;
}

}  // extern "C"
