// The engine's option table and value converters. Rows are kept in byte
// order of their names (checked at compile time) so that find() can search
// them by halves; the factories below give each kind its member pointer and
// limits, and the small modifiers add traits, effects and initial values.
#include "core/olengineoptiontable.h"

#include "foundation/olnametable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>

#include "config/oloptions.h"
#include "config/oloptiontable.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {
namespace {

using S = OLEngineSettings;
using E = OLOptionEffect;
using Row = OLEngineOptionRow;

constexpr int32_t kMin = OLEngineOptionTable::kIntMin;
constexpr int32_t kMax = OLEngineOptionTable::kIntMax;
// With this trait store() writes the value and runs Derive even when the call only validates.
constexpr uint32_t kBoth = OLEngineOptionTable::kBothModes;
// find() treats a row with this trait as unknown, while findAny() still returns it.
constexpr uint32_t kFile = OLEngineOptionTable::kFileOnly;
constexpr uint32_t kSetter = OLEngineOptionTable::kSetterOnly;
// Makes an empty value leave the setting as it is, without a warning. store() looks at this trait
// for pairs only.
constexpr uint32_t kKeep = OLEngineOptionTable::kKeepOnEmpty;
constexpr uint32_t kLuaRow = OLEngineOptionTable::kLua;

// Flag fallbacks.
enum FlagFallback { kNo, kYes, kCur };

// Common start of the factories: no limits, no traits, no effect, and the current value as
// fallback. The initialiser is positional, so a field added to or moved within OLEngineOptionRow
// has to be matched here. A factory then sets the one member pointer that belongs to its kind; the
// others stay null and must not be followed.
constexpr Row Base(const char* name, OLOptionKind kind) {
  return Row{name, kind, 0, 0, OLOptionFallback::kCurrent, 0, 0, E::kNone, nullptr, nullptr,
             nullptr, nullptr, nullptr, nullptr, nullptr};
}
// Both limits are inclusive. They apply to values passed through store(); the initial value and
// the direct reading of the file do not use them.
constexpr Row Int(const char* name, int32_t S::*m, int32_t lo, int32_t hi) {
  Row r = Base(name, OLOptionKind::kInt);
  r.min = lo;
  r.max = hi;
  r.intMember = m;
  return r;
}
// An integer whose fallback is a fixed number instead of its current value.
constexpr Row Int(const char* name, int32_t S::*m, int32_t lo, int32_t hi, int32_t fallback) {
  // The fixed number replaces an empty value only. With the limits and fallback of ruleupdate (60,
  // kMax, 3600), "" gives 3600, but "30" is moved to the lower limit 60.
  Row r = Int(name, m, lo, hi);
  r.fallbackKind = OLOptionFallback::kFixed;
  r.fallback = fallback;
  return r;
}
// An empty value takes the logLevel argument that the caller passes to store(), so the fallback is
// known only at the time of the call.
constexpr Row LogLevel(const char* name, int32_t S::*m) {
  Row r = Int(name, m, kMin, kMax);
  r.fallbackKind = OLOptionFallback::kLogLevel;
  return r;
}
// The fallback decides what happens to text other than "yes" or "no", the empty text included:
// kYes and kNo force that state, and kCur leaves the flag as it is.
constexpr Row Flag(const char* name, bool S::*m, FlagFallback fb) {
  Row r = Base(name, OLOptionKind::kFlag);
  r.flagMember = m;
  if (fb != kCur) {
    r.fallbackKind = OLOptionFallback::kFixed;
    r.fallback = fb == kYes ? 1 : 0;
  }
  return r;
}
// A setting with three states, kept as 0, 1 or 2 in an integer member. Unknown text gives 0, which
// store() passes to convTrainingOption itself instead of taking it from the row.
constexpr Row Mode(const char* name, int32_t S::*m) {
  Row r = Base(name, OLOptionKind::kMode);
  r.fallbackKind = OLOptionFallback::kFixed;
  r.intMember = m;
  return r;
}
// The text is stored as given, without limits or a fallback, so an empty value empties the
// setting. A few rows are changed afterwards by their effect in Derive.
constexpr Row Text(const char* name, std::string S::*m) {
  Row r = Base(name, OLOptionKind::kText);
  r.textMember = m;
  return r;
}
// The member keeps two forms of the value: the text as given, and the items that splitList makes
// from it.
constexpr Row List(const char* name, OLWordList S::*m) {
  Row r = Base(name, OLOptionKind::kList);
  r.listMember = m;
  return r;
}
// Holds two integers written as "low:high". The lower limit is applied to the first and the upper
// limit to the second; see convThresholdOption.
constexpr Row Pair(const char* name, OLIntPair S::*m, int32_t lo, int32_t hi) {
  Row r = Base(name, OLOptionKind::kPair);
  r.min = lo;
  r.max = hi;
  r.pairMember = m;
  return r;
}
// Adds to the traits already present, so calls can be nested and their order does not matter.
constexpr Row Tr(Row r, uint32_t traits) {
  r.traits |= traits;
  return r;
}
// A row has room for one effect, and a second Eff would replace the first. An option that needs
// two consequences needs an effect of its own.
constexpr Row Eff(Row r, E effect) {
  r.effect = effect;
  return r;
}
// This text takes the place of the store's default in initialText(). It goes through StoreInitial,
// which ignores the limits, so it may lie outside them.
constexpr Row Init(Row r, const char* initial) {
  r.initial = initial;
  return r;
}
// Names the store entry to consult when it differs from the option's own name. use_cache needs it:
// it writes the extended_rules member and must start from the default of that option.
constexpr Row Store(Row r, const char* storeName) {
  r.storeName = storeName;
  return r;
}

// Every option of the setter and every setting of the configuration file's
// direct reading. Initial values differ from the store's defaults where the
// engine starts more conservatively (no Lua rules, background threads held
// back until the first message) until initialise applies the table.
constexpr Row kRows[] = {
    Tr(List("approved_code_pages", &S::approved_code_pages), kBoth),
    Eff(Text("approved_domain_list", &S::approved_domain_list), E::kDomainList),
    Eff(Text("approved_ip_list", &S::approved_ip_list), E::kIpList),
    Text("approved_url_list", &S::approved_url_list),
    Text("approved_word_list", &S::approved_word_list),
    Int("assert_ignored_ip_list_interval", &S::assert_ignored_ip_list_interval, kMin, kMax),
    Int("assert_ignored_ip_list_threshold", &S::assert_ignored_ip_list_threshold, kMin, kMax),
    Int("assert_upload_interval", &S::assert_upload_interval, kMin, kMax),
    Eff(Tr(Text("auto_config", &S::auto_config), kBoth|kSetter), E::kAutoConfig),
    Tr(Pair("auto_training_threshold", &S::auto_training_threshold, -1000, 1000), kKeep),
    Int("autoignore_interval", &S::autoignore_interval, kMin, kMax),
    Eff(Int("autoignore_max_entries", &S::autoignore_max_entries, kMin, kMax), E::kAutoIgnore),
    Eff(Int("autoignore_min_required", &S::autoignore_min_required, kMin, kMax), E::kAutoIgnore),
    Eff(Int("autoignore_ttl", &S::autoignore_ttl, kMin, kMax), E::kAutoIgnore),
    Flag("bayesian_ignore_easyheaders", &S::bayesian_ignore_easyheaders, kCur),
    Flag("block_non_home_languages", &S::block_non_home_languages, kCur),
    Eff(Text("blocked_charset_list", &S::blocked_charset_list), E::kCharsetList),
    Tr(List("blocked_code_pages", &S::blocked_code_pages), kBoth),
    Eff(Text("blocked_country_list", &S::blocked_country_list), E::kBlockedCountryList),
    Eff(Text("blocked_domain_list", &S::blocked_domain_list), E::kDomainList),
    Eff(Text("blocked_ip_list", &S::blocked_ip_list), E::kIpList),
    Text("blocked_url_list", &S::blocked_url_list),
    Text("blocked_word_list", &S::blocked_word_list),
    Init(Int("burst_detect_mask", &S::burst_detect_mask, kMin, kMax), "0"),
    Int("burst_detect_threshold", &S::burst_detect_threshold, kMin, kMax),
    Int("burst_detect_timeout", &S::burst_detect_timeout, kMin, kMax),
    Int("burst_from_threshold", &S::burst_from_threshold, kMin, kMax),
    Tr(Text("client_product", &S::client_product), kSetter),
    Tr(Text("client_product_version", &S::client_product_version), kSetter),
    Eff(Tr(Text("confdir", &S::confdir), kSetter), E::kConfDir),
    Text("content_type", &S::content_type),
    Flag("convert_unicode", &S::convert_unicode, kCur),
    Text("custom_rules_list", &S::custom_rules_list),
    Eff(Text("dbg_bayesian_knobs", &S::dbg_bayesian_knobs), E::kBayesKnobs),
    Init(Tr(Int("dbg_body_chunks", &S::dbg_body_chunks, kMin, kMax), kFile), "1"),
    Init(Tr(Flag("dbg_engine_disable", &S::dbg_engine_disable, kCur), kFile), "no"),
    Eff(Tr(Text("dbg_logfile", &S::dbg_logfile), kBoth), E::kLogTarget),
    Init(Int("dbg_ruleupdate", &S::dbg_ruleupdate, 0, kMax, 3600), "-1"),
    Init(Tr(Flag("dbg_simhttp", &S::dbg_simhttp, kCur), kFile), "no"),
    Init(Flag("dbg_simpcre", &S::dbg_simpcre, kCur), "no"),
    Init(Flag("dbg_spamcompiler_skipped", &S::dbg_spamcompiler_skipped, kYes), "no"),
    Init(Flag("dbg_straight_to_cdb", &S::dbg_straight_to_cdb, kYes), "no"),
    Tr(LogLevel("dbg_verbose_level", &S::dbg_verbose_level), kBoth),
    Init(Flag("delay_bg_thread", &S::delay_bg_thread, kCur), "yes"),
    Init(Tr(Int("diagLuaInterval", &S::diagLuaInterval, kMin, kMax), kFile), "0"),
    Text("dkim_fixed_time", &S::dkim_fixed_time),
    Text("dkim_public_keys", &S::dkim_public_keys),
    Init(Int("dns_server_algo", &S::dns_server_algo, kMin, kMax), "1"),
    Int("dns_server_check_interval", &S::dns_server_check_interval, kMin, kMax),
    Int("dns_server_check_interval_max", &S::dns_server_check_interval_max, kMin, kMax),
    Int("dns_server_group_percent", &S::dns_server_group_percent, kMin, kMax),
    Init(Int("dns_server_retries", &S::dns_server_retries, kMin, kMax), "1"),
    Int("dns_server_timing_samples", &S::dns_server_timing_samples, kMin, kMax),
    Int("dns_test_interval", &S::dns_test_interval, kMin, kMax),
    Text("dnsbl_list", &S::dnsbl_list),
    Int("dnsbl_max_domains", &S::dnsbl_max_domains, kMin, kMax),
    Flag("dnsbl_multihit", &S::dnsbl_multihit, kCur),
    Pair("dnsbl_threshold", &S::dnsbl_threshold, 0, 100),
    Int("dnsbl_timeout", &S::dnsbl_timeout, kMin, kMax),
    Init(Int("dnscache_bsc_size", &S::dnscache_bsc_size, kMin, kMax), "0"),
    Int("dnscache_bsc_updtime", &S::dnscache_bsc_updtime, kMin, kMax),
    Init(Int("dnscache_close_fast", &S::dnscache_close_fast, kMin, kMax), "0"),
    Eff(Text("dnscache_dns_server", &S::dnscache_dns_server), E::kResolver),
    Flag("dnscache_enable_filecache", &S::dnscache_enable_filecache, kCur),
    Int("dnscache_expiration_max_time", &S::dnscache_expiration_max_time, kMin, kMax),
    Int("dnscache_expiration_timeout", &S::dnscache_expiration_timeout, kMin, kMax),
    Int("dnscache_max_entries", &S::dnscache_max_entries, kMin, kMax),
    Int("dnscache_min_cache_delay", &S::dnscache_min_cache_delay, kMin, kMax),
    Int("dnscache_min_ttl", &S::dnscache_min_ttl, kMin, kMax),
    Init(Int("dnscache_nsock", &S::dnscache_nsock, kMin, kMax), "1024"),
    Int("dnscache_nxdomain_ttl", &S::dnscache_nxdomain_ttl, kMin, kMax),
    Flag("dnscache_prefer_dudi", &S::dnscache_prefer_dudi, kCur),
    Int("dnscache_query_table_size", &S::dnscache_query_table_size, kMin, kMax),
    Eff(Text("dudi_override", &S::dudi_override), E::kResolver),
    Tr(List("email_alert_address", &S::email_alert_address), kBoth),
    Int("email_defer_max_count", &S::email_defer_max_count, kMin, kMax),
    Int("email_defer_max_threshold", &S::email_defer_max_threshold, kMin, kMax),
    Int("email_defer_min_threshold", &S::email_defer_min_threshold, kMin, kMax),
    Int("email_defer_ttl", &S::email_defer_ttl, kMin, kMax),
    Flag("enable_all_spf", &S::enable_all_spf, kCur),
    Flag("enable_assert_file_upload_thread", &S::enable_assert_file_upload_thread, kYes),
    Flag("enable_auto_update_data_thread", &S::enable_auto_update_data_thread, kYes),
    Flag("enable_auto_update_engine_thread", &S::enable_auto_update_engine_thread, kYes),
    Flag("enable_autoignore", &S::enable_autoignore, kCur),
    Flag("enable_burst_detect", &S::enable_burst_detect, kNo),
    Init(Flag("enable_country_training", &S::enable_country_training, kCur), "no"),
    Text("enable_direct_dns", &S::enable_direct_dns),
    Init(Flag("enable_disk_mode", &S::enable_disk_mode, kCur), "no"),
    Flag("enable_dkim", &S::enable_dkim, kYes),
    Tr(Flag("enable_dnsbl_check", &S::enable_dnsbl_check, kCur), kSetter),
    Eff(Flag("enable_dnscache", &S::enable_dnscache, kCur), E::kResolver),
    Flag("enable_domain_cache", &S::enable_domain_cache, kCur),
    Flag("enable_email_defer", &S::enable_email_defer, kNo),
    Flag("enable_exception_catching", &S::enable_exception_catching, kNo),
    Init(Flag("enable_extended_phishing_rules", &S::enable_extended_phishing_rules, kNo), "no"),
    Flag("enable_filecleanup_on_retrieve", &S::enable_filecleanup_on_retrieve, kCur),
    Flag("enable_filemerge_on_reload", &S::enable_filemerge_on_reload, kCur),
    Flag("enable_fingerprint_cache", &S::enable_fingerprint_cache, kCur),
    Flag("enable_greylisting", &S::enable_greylisting, kCur),
    Flag("enable_legitrepute_cache", &S::enable_legitrepute_cache, kCur),
    Flag("enable_livefeed_defer", &S::enable_livefeed_defer, kNo),
    Flag("enable_livefeed_sender_repute", &S::enable_livefeed_sender_repute, kCur),
    Flag("enable_mmap", &S::enable_mmap, kCur),
    Flag("enable_msgid_msgbl_type1", &S::enable_msgid_msgbl_type1, kNo),
    Flag("enable_msgid_query", &S::enable_msgid_query, kNo),
    Flag("enable_mstat_proxy_bypass", &S::enable_mstat_proxy_bypass, kCur),
    Flag("enable_newslettercheck_cache", &S::enable_newslettercheck_cache, kCur),
    Flag("enable_phrase_cache", &S::enable_phrase_cache, kCur),
    Eff(Text("enable_phrase_engine", &S::enable_phrase_engine), E::kPhraseEngine),
    Tr(Flag("enable_phrase_msg_detect", &S::enable_phrase_msg_detect, kCur), kSetter),
    Flag("enable_pinkcap", &S::enable_pinkcap, kCur),
    Flag("enable_predata_localip", &S::enable_predata_localip, kNo),
    Eff(Flag("enable_psdk", &S::enable_psdk, kYes), E::kEnablePsdk),
    Flag("enable_pseudodomain", &S::enable_pseudodomain, kCur),
    Tr(Flag("enable_rbl_check", &S::enable_rbl_check, kCur), kSetter),
    Flag("enable_realtime_spf", &S::enable_realtime_spf, kCur),
    Init(Flag("enable_rule_training", &S::enable_rule_training, kYes), "yes"),
    Eff(Flag("enable_rules", &S::enable_rules, kYes), E::kEnableRules),
    Flag("enable_spamcompiler", &S::enable_spamcompiler, kYes),
    Flag("enable_spamcompiler_cache", &S::enable_spamcompiler_cache, kCur),
    Eff(Flag("enable_spamcompiler_v5", &S::enable_spamcompiler_v5, kYes), E::kSpamcompilerV5),
    Flag("enable_spamprecompiler", &S::enable_spamprecompiler, kYes),
    Flag("enable_spf", &S::enable_spf, kCur),
    Flag("enable_stat_file", &S::enable_stat_file, kYes),
    Flag("enable_stat_file_upload_thread", &S::enable_stat_file_upload_thread, kYes),
    Flag("enable_status_upload", &S::enable_status_upload, kYes),
    Flag("enable_test_exceptions", &S::enable_test_exceptions, kNo),
    Flag("enable_testing", &S::enable_testing, kCur),
    Flag("enable_third_party_dns_test", &S::enable_third_party_dns_test, kNo),
    Flag("enable_training_updates", &S::enable_training_updates, kCur),
    Flag("enable_unknowndomain_check", &S::enable_unknowndomain_check, kCur),
    Flag("enable_url_cache", &S::enable_url_cache, kCur),
    Flag("enable_vkf", &S::enable_vkf, kCur),
    Flag("enable_winsock_error_code", &S::enable_winsock_error_code, kCur),
    Init(Flag("enable_word_cache", &S::enable_word_cache, kYes), "no"),
    Flag("enable_word_training", &S::enable_word_training, kYes),
    Int("engine_update_interval", &S::engine_update_interval, kMin, kMax),
    Flag("extended_rules", &S::extended_rules, kNo),
    Eff(Flag("extended_rules2", &S::extended_rules2, kNo), E::kExtendedRules2),
    Eff(Tr(List("extra_tlds", &S::extra_tlds), kBoth), E::kExtraTlds),
    Flag("force_from_name", &S::force_from_name, kNo),
    Flag("force_init_retrieverules", &S::force_init_retrieverules, kNo),
    Flag("force_msgbl", &S::force_msgbl, kCur),
    Flag("full_training_weight", &S::full_training_weight, kYes),
    Eff(Int("greylisting_fail_lifetime", &S::greylisting_fail_lifetime, kMin, kMax), E::kGreylist),
    Eff(Int("greylisting_initial_delay", &S::greylisting_initial_delay, kMin, kMax), E::kGreylist),
    Eff(Int("greylisting_max_entries", &S::greylisting_max_entries, kMin, kMax), E::kGreylist),
    Eff(Int("greylisting_pass_lifetime", &S::greylisting_pass_lifetime, kMin, kMax), E::kGreylist),
    Int("ham_threshold", &S::ham_threshold, 0, kMax),
    Int("ham_threshold_offset_1", &S::ham_threshold_offset_1, -1000, 1000),
    Int("ham_threshold_offset_2", &S::ham_threshold_offset_2, -1000, 1000),
    Int("ham_threshold_offset_3", &S::ham_threshold_offset_3, -1000, 1000),
    Eff(Text("home_country_list", &S::home_country_list), E::kHomeCountryList),
    Tr(List("home_language_list", &S::home_language_list), kBoth),
    Eff(Text("ignored_domain_list", &S::ignored_domain_list), E::kDomainList),
    Eff(Text("ignored_ip_list", &S::ignored_ip_list), E::kIpList),
    Eff(Tr(List("ignored_stat_file_tokens", &S::ignored_stat_file_tokens), kBoth), E::kIgnoredStatTokens),
    Text("ignored_url_list", &S::ignored_url_list),
    Text("ignored_word_list", &S::ignored_word_list),
    Int("lang_threshold", &S::lang_threshold, kMin, kMax),
    Text("lbl8server_ip", &S::lbl8server_ip),
    Text("lbl_list", &S::lbl_list),
    Text("lbl_skip_list", &S::lbl_skip_list),
    Text("livefeed", &S::livefeed),
    Int("livefeed_min_ttl", &S::livefeed_min_ttl, kMin, kMax),
    Init(Eff(Int("low_speed_limit", &S::low_speed_limit, 0, kMax, 1), E::kUpdateClient), "1000"),
    Init(Eff(Int("low_speed_time", &S::low_speed_time, 0, kMax, 1), E::kUpdateClient), "10"),
    Init(Tr(Flag("lua_adult_as_spam", &S::lua_adult_as_spam, kNo), kLuaRow), "no"),
    Tr(Text("lua_config", &S::lua_config), kLuaRow),
    Tr(Int("lua_dns_timeout", &S::lua_dns_timeout, kMin, kMax), kLuaRow),
    Tr(Flag("lua_enable_digests", &S::lua_enable_digests, kNo), kLuaRow),
    Init(Tr(Flag("lua_enable_dns_queries", &S::lua_enable_dns_queries, kNo), kLuaRow), "no"),
    Tr(Flag("lua_enable_dnsbl7_rule", &S::lua_enable_dnsbl7_rule, kNo), kLuaRow),
    Tr(Flag("lua_enable_fast_ip_check", &S::lua_enable_fast_ip_check, kNo), kLuaRow),
    Init(Tr(Flag("lua_enable_heuristic", &S::lua_enable_heuristic, kNo), kLuaRow), "no"),
    Init(Tr(Flag("lua_enable_hidden_text", &S::lua_enable_hidden_text, kNo), kLuaRow), "no"),
    Tr(Flag("lua_enable_language_filter", &S::lua_enable_language_filter, kNo), kLuaRow),
    Tr(Flag("lua_enable_lbl8_rule", &S::lua_enable_lbl8_rule, kNo), kLuaRow),
    Init(Tr(Flag("lua_enable_mailing_list", &S::lua_enable_mailing_list, kNo), kLuaRow), "no"),
    Tr(Flag("lua_enable_ol11_rules", &S::lua_enable_ol11_rules, kNo), kLuaRow),
    Tr(Flag("lua_enable_ol1_rules", &S::lua_enable_ol1_rules, kNo), kLuaRow),
    Tr(Flag("lua_enable_parse_ol_envfields", &S::lua_enable_parse_ol_envfields, kNo), kLuaRow),
    Init(Tr(Flag("lua_enable_phishing", &S::lua_enable_phishing, kNo), kLuaRow), "no"),
    Tr(Flag("lua_enable_phrases_rule", &S::lua_enable_phrases_rule, kNo), kLuaRow),
    Init(Tr(Flag("lua_enable_url_coding", &S::lua_enable_url_coding, kNo), kLuaRow), "no"),
    Tr(Flag("lua_enable_zones", &S::lua_enable_zones, kNo), kLuaRow),
    Tr(Int("lua_extra_info_verbose_level", &S::lua_extra_info_verbose_level, kMin, kMax), kLuaRow),
    Tr(Text("lua_language_filter", &S::lua_language_filter), kLuaRow),
    Tr(Int("lua_min_ttl", &S::lua_min_ttl, kMin, kMax), kLuaRow),
    Tr(Text("lua_ol1_skip_charsets", &S::lua_ol1_skip_charsets), kLuaRow),
    Tr(Text("lua_phrase_trust_class_map", &S::lua_phrase_trust_class_map), kLuaRow),
    Tr(Text("lua_scoring_algo", &S::lua_scoring_algo), kLuaRow),
    Init(Tr(Flag("lua_shortened_scoring", &S::lua_shortened_scoring, kNo), kLuaRow), "no"),
    Init(Tr(Flag("lua_truncate_from_domain", &S::lua_truncate_from_domain, kNo), kLuaRow), "no"),
    Init(Tr(Flag("lua_zones_defer_only", &S::lua_zones_defer_only, kNo), kLuaRow), "no"),
    Int("max_content_score", &S::max_content_score, kMin, kMax),
    Int("max_incr_size", &S::max_incr_size, 0, kMax, 0),
    Int("max_phish_count", &S::max_phish_count, 0, kMax),
    Int("max_score_offsets", &S::max_score_offsets, 100, kMax, 200000),
    Int("max_scoring_time", &S::max_scoring_time, 0, kMax, 0),
    Int("max_word_entries", &S::max_word_entries, 0, kMax),
    Flag("merge_stat_files", &S::merge_stat_files, kCur),
    Int("message_readsize", &S::message_readsize, kMin, kMax),
    Int("message_scansize", &S::message_scansize, kMin, kMax),
    Int("min_training", &S::min_training, kMin, kMax),
    Int("msgbl_digest_body_central", &S::msgbl_digest_body_central, kMin, kMax),
    Int("msgbl_digest_bp", &S::msgbl_digest_bp, kMin, kMax),
    Int("msgbl_digest_bp_opt", &S::msgbl_digest_bp_opt, kMin, kMax),
    Int("msgbl_digest_fullmd5", &S::msgbl_digest_fullmd5, kMin, kMax),
    Text("msgbl_digest_func", &S::msgbl_digest_func),
    Int("msgbl_digest_mask", &S::msgbl_digest_mask, kMin, kMax),
    Int("msgbl_digest_nsc", &S::msgbl_digest_nsc, kMin, kMax),
    Int("msgbl_digest_shingles", &S::msgbl_digest_shingles, kMin, kMax),
    Flag("msgbl_new_protocol", &S::msgbl_new_protocol, kNo),
    Int("mstat_upload_interval", &S::mstat_upload_interval, kMin, kMax),
    Eff(Tr(Text("netcheck", &S::netcheck), kBoth), E::kNetcheck),
    Tr(Pair("netcheck_threshold", &S::netcheck_threshold, 0, 100), kKeep),
    Eff(Text("nethost", &S::nethost), E::kNethost),
    Eff(Int("nettimeout", &S::nettimeout, 0, kMax, 1), E::kUpdateClient),
    Init(Eff(Flag("network_readonly", &S::network_readonly, kNo), E::kUpdateClient), "yes"),
    Text("nonexistent_user_list", &S::nonexistent_user_list),
    Int("num_rule_copies", &S::num_rule_copies, kMin, kMax),
    Int("obfuscated_domain_threshold", &S::obfuscated_domain_threshold, kMin, kMax, 1),
    Text("offsetdir", &S::offsetdir),
    Int("pcre_match_limit", &S::pcre_match_limit, 0, kMax, 1),
    Tr(Text("prodcode", &S::prodcode), kSetter),
    Eff(Text("productid", &S::productid), E::kProductId),
    Init(Eff(Text("proxy_authtype", &S::proxy_authtype), E::kUpdateClient), "auto"),
    Eff(Text("proxy_host", &S::proxy_host), E::kProxyHost),
    Eff(Text("proxy_userpwd", &S::proxy_userpwd), E::kUpdateClient),
    Int("qelsdk_assert_stat_interval", &S::qelsdk_assert_stat_interval, kMin, kMax),
    Int("qelsdk_ham_threshold", &S::qelsdk_ham_threshold, kMin, kMax),
    Eff(Int("qelsdk_max_file_entries", &S::qelsdk_max_file_entries, kMin, kMax), E::kStatFileEntries),
    Eff(Int("qelsdk_max_file_entries2", &S::qelsdk_max_file_entries2, kMin, kMax), E::kStatFileEntries),
    Int("qelsdk_quality_threshold", &S::qelsdk_quality_threshold, kMin, kMax),
    Int("qelsdk_records_count", &S::qelsdk_records_count, kMin, kMax),
    Int("qelsdk_scanner_count", &S::qelsdk_scanner_count, kMin, kMax),
    Int("qelsdk_skip_ordinary", &S::qelsdk_skip_ordinary, kMin, kMax),
    Int("qelsdk_spam_threshold", &S::qelsdk_spam_threshold, kMin, kMax),
    Int("qelsdk_stat_interval", &S::qelsdk_stat_interval, kMin, kMax),
    Flag("qelsdk_stat_purge", &S::qelsdk_stat_purge, kCur),
    Text("rbl_list", &S::rbl_list),
    Init(Int("rbl_max_ips", &S::rbl_max_ips, kMin, kMax), "4"),
    Eff(Flag("rbl_multihit", &S::rbl_multihit, kCur), E::kBlockListSetting),
    Pair("rbl_threshold", &S::rbl_threshold, 0, 100),
    Int("rbl_timeout", &S::rbl_timeout, kMin, kMax),
    Init(Flag("require_spf_for_approved_sender", &S::require_spf_for_approved_sender, kCur), "no"),
    Flag("restrict_to_me", &S::restrict_to_me, kNo),
    Int("restrict_to_me_factor", &S::restrict_to_me_factor, kMin, kMax),
    Flag("retrieve_incr_only", &S::retrieve_incr_only, kCur),
    Text("retrieverules_list", &S::retrieverules_list),
    Int("retrieverules_method", &S::retrieverules_method, 0, kMax),
    Eff(Text("rule_weights", &S::rule_weights), E::kRuleWeights),
    Int("ruleupdate", &S::ruleupdate, 60, kMax, 3600),
    Init(Int("sbl_mode", &S::sbl_mode, kMin, kMax), "1"),
    Flag("scan_attachments", &S::scan_attachments, kNo),
    Init(Text("score_hash_key", &S::score_hash_key), "orlnd-sh1"),
    Text("sdk_engine_repository", &S::sdk_engine_repository),
    Eff(Text("skip_charset_list", &S::skip_charset_list), E::kCharsetList),
    Eff(Int("spam_threshold", &S::spam_threshold, 0, kMax), E::kSpamThreshold),
    Init(Tr(Int("spam_timeout", &S::spam_timeout, kMin, kMax), kFile), "5"),
    Text("spambait_user_list", &S::spambait_user_list),
    Text("spamcompiler_cache_list", &S::spamcompiler_cache_list),
    Eff(Text("spamcompiler_version", &S::spamcompiler_version), E::kSpamcompilerVersion),
    Int("spf_fail_weight", &S::spf_fail_weight, 0, kMax),
    Int("spf_helo_fail_weight", &S::spf_helo_fail_weight, 0, kMax),
    Int("spf_helo_neutral_weight", &S::spf_helo_neutral_weight, 0, kMax),
    Int("spf_helo_none_weight", &S::spf_helo_none_weight, 0, kMax),
    Int("spf_helo_pass_weight", &S::spf_helo_pass_weight, 0, kMax),
    Int("spf_helo_permerror_weight", &S::spf_helo_permerror_weight, 0, kMax),
    Int("spf_helo_softfail_weight", &S::spf_helo_softfail_weight, 0, kMax),
    Int("spf_helo_temperror_weight", &S::spf_helo_temperror_weight, 0, kMax),
    Eff(Text("spf_list", &S::spf_list), E::kSpfList),
    Int("spf_max_entries", &S::spf_max_entries, 0, kMax),
    Int("spf_neutral_weight", &S::spf_neutral_weight, 0, kMax),
    Int("spf_none_weight", &S::spf_none_weight, 0, kMax),
    Int("spf_pass_weight", &S::spf_pass_weight, 0, kMax),
    Int("spf_permerror_weight", &S::spf_permerror_weight, 0, kMax),
    Int("spf_recursion_depth", &S::spf_recursion_depth, 0, kMax),
    Int("spf_softfail_weight", &S::spf_softfail_weight, 0, kMax),
    Int("spf_temperror_weight", &S::spf_temperror_weight, 0, kMax),
    Eff(Text("spoofed_sender_list", &S::spoofed_sender_list), E::kSpoofedSenders),
    Text("stat_file_upload_url", &S::stat_file_upload_url),
    Int("target_throughput", &S::target_throughput, 0, kMax, 0),
    Eff(Text("tmpdir", &S::tmpdir), E::kTmpDir),
    Mode("track_rule_performance", &S::track_rule_performance),
    Int("training_write_buffer", &S::training_write_buffer, kMin, kMax, 1),
    Int("unknowndomain_delay", &S::unknowndomain_delay, kMin, kMax),
    Int("unknowndomain_lifetime", &S::unknowndomain_lifetime, kMin, kMax),
    Init(Int("unknowndomain_offset", &S::unknowndomain_offset, kMin, kMax), "20"),
    Flag("use_both_mimesections", &S::use_both_mimesections, kNo),
    Store(Flag("use_cache", &S::extended_rules, kNo), "extended_rules"),
    Flag("use_fraud_rules_only", &S::use_fraud_rules_only, kNo),
    Eff(Flag("use_https", &S::use_secure_http, kYes), E::kUpdateClient),
    Init(Tr(Flag("use_internal_rpc", &S::use_internal_rpc, kCur), kFile), "no"),
    Flag("use_score_history", &S::use_score_history, kNo),
    Flag("use_score_offsets", &S::use_score_offsets, kNo),
    Eff(Flag("use_secure_http", &S::use_secure_http, kYes), E::kUpdateClient),
    Init(Tr(Flag("use_shared_http", &S::use_shared_http, kCur), kFile), "no"),
    Flag("verbose", &S::verbose, kNo),
    Int("vkf_bulk_threshold", &S::vkf_bulk_threshold, 0, kMax),
    Int("vkf_cleanup_threshold", &S::vkf_cleanup_threshold, 0, kMax),
    Int("vkf_match_threshold", &S::vkf_match_threshold, 0, kMax),
    Int("vkf_max_entries", &S::vkf_max_entries, 0, kMax),
    Tr(List("xclient_trusted_proxy_list", &S::xclient_trusted_proxy_list), kBoth),
};

// The lookup by halves depends on this order. Byte order puts capitals before lower-case letters
// and "_" between the two, which matters for names such as diagLuaInterval. A new row in the wrong
// place stops the build instead of making some names impossible to find.
static_assert(OLOptionTable::sortedByName(std::span<const Row>(kRows)),
              "option rows must be sorted by name, without repeats");

// Takes its argument by value because lowerstring changes the string in place; the caller's text
// stays as it was.
std::string Lowered(std::string s) {
  OLUtils::lowerstring(s);
  return s;
}

// Returns one part more than there are separators: "a,,b" gives "a", "" and "b", and "a," gives
// "a" and "". Empty text gives one empty part, not an empty vector, so callers that want no parts
// for empty text have to test for it first.
std::vector<std::string> SplitKeepEmpty(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      // The rest after the last separator is a part as well, even when it is empty.
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// rule_weights: "id:weight" items joined by ","; later items overwrite
// earlier ones; items without a ":" are ignored.
std::map<int32_t, double> ParseRuleWeights(const std::string& text) {
  // "3:0.5,7:2,3:1" gives 3 -> 1 and 7 -> 2. In an item with more than one ":" the parts after the
  // second are ignored, and an id without leading digits counts as 0.
  std::map<int32_t, double> out;
  for (const std::string& item : SplitKeepEmpty(text, ',')) {
    const std::vector<std::string> parts = SplitKeepEmpty(item, ':');
    if (parts.size() < 2) continue;
    out[OLEngineOptionTable::leadingInt(parts[0])] = OLUtils::ascii_atof(parts[1].c_str());
  }
  return out;
}

// Settings-level consequences of an applied (or, for both-mode rows,
// validated) value.
void Derive(const Row& row, S& s, const std::string& value, bool apply) {
  // store() calls this after the member was written, so the cases read the new value from s, while
  // value is still the text as given. Cases that do not ask for apply also run when a both-modes
  // row is only validated. Effects without a case here change nothing in the settings.
  switch (row.effect) {
    case E::kSpamThreshold:
      // The row has no upper limit of its own, so "150" is cut to 100 here without a warning, and
      // store() still returns 0.
      if (apply && s.spam_threshold > 100) s.spam_threshold = 100;
      break;
    case E::kEnableRules:
      // Uses full_training_weight as it stands at this moment and overwrites whatever was set
      // through enable_rule_training. The result thus depends on the order in which the three
      // options are applied.
      if (apply) s.enable_rule_training = s.enable_rules && s.full_training_weight;
      break;
    case E::kRuleWeights:
      // The map is replaced as a whole, not merged: ids missing from the new text lose their
      // weight. An empty text leaves the map from before in place.
      if (apply && !value.empty()) s.rule_weight_map = ParseRuleWeights(value);
      break;
    case E::kExtraTlds:
      // Rebuilt in a validating call too. extra_tlds is a both-modes row, so its items have
      // already been replaced and the set has to follow them.
      s.extra_tld_set = std::set<std::string>(s.extra_tlds.items.begin(), s.extra_tlds.items.end());
      break;
    case E::kPhraseEngine:
      if (apply) {
        s.enable_phrase_engine = Lowered(value);
        // This case only switches the phrase engine off; a later "yes" does not switch it on
        // again. The flag gets its starting state in initialSettings().
        if (s.enable_phrase_engine == "no") s.phrase_engine_on = false;
      }
      break;
    case E::kSpamcompilerVersion:
      // Only the first three characters count, so "5.2.1" keeps the phrase engine as it is, while
      // "5.1" switches it off. An empty value matches neither form and switches it off as well.
      if (apply && value != "auto" && value.compare(0, 3, "5.2") != 0) s.phrase_engine_on = false;
      break;
    case E::kNetcheck: {
      // The member is written again in trimmed lower-case form, so " YES " is kept as "yes" and
      // the exact comparisons below work. Since the row is a both-modes row, the text changes
      // during validation too, but netcheck_on waits for apply. "auto" leaves netcheck_on alone.
      std::string t = value;
      OLUtils::trim(t);
      s.netcheck = Lowered(t);
      if (apply && s.netcheck == "yes") s.netcheck_on = true;
      if (apply && s.netcheck == "no") s.netcheck_on = false;
      break;
    }
    case E::kIgnoredStatTokens: {
      const auto& items = s.ignored_stat_file_tokens.items;
      // Computed afresh each time, so a list without "raw" turns the flag off again. splitList has
      // lowered the items, so "RAW" in the option text matches as well.
      s.raw_records_off = std::find(items.begin(), items.end(), "raw") != items.end();
      break;
    }
    case E::kBayesKnobs:
      // The test for empty text is needed because SplitKeepEmpty would return one empty knob for
      // it. Otherwise positions count: "1::3" keeps an empty second knob.
      if (apply) s.bayes_knobs = value.empty() ? std::vector<std::string>() : SplitKeepEmpty(value, ':');
      break;
    case E::kNethost:
      if (apply) {
        // An empty host is replaced in nethost itself, so a later reading of the option shows the
        // default host and not an empty text. service_host then takes the same name.
        if (s.nethost.empty()) s.nethost = OLEngineOptionTable::kDefaultServiceHost;
        s.service_host = s.nethost;
      }
      break;
    default:
      break;
  }
}

// Stores the initial text of a row without conversion messages or limits.
void StoreInitial(const Row& row, S& s, const std::string& text) {
  // Differs from store() in that nothing is checked or logged: the -1 of dbg_ruleupdate stays -1,
  // although the row's lower limit is 0. Derive is not called either; initialSettings() computes
  // the dependent fields once all rows are in.
  switch (row.kind) {
    case OLOptionKind::kInt:
      s.*row.intMember = OLEngineOptionTable::leadingInt(text);
      break;
    case OLOptionKind::kMode: {
      int32_t v = 0;
      // The return code is not used: unknown text becomes 0, the same as "no".
      OLEngineOptionTable::convTrainingOption(v, text, 0);
      s.*row.intMember = v;
      break;
    }
    case OLOptionKind::kFlag:
      // Any text other than "yes", in whatever case, means false, so an option without a default
      // starts switched off. The fallback of the row plays no part here.
      s.*row.flagMember = Lowered(text) == "yes";
      break;
    case OLOptionKind::kText:
      s.*row.textMember = text;
      break;
    case OLOptionKind::kList:
      (s.*row.listMember).text = text;
      (s.*row.listMember).items = OLEngineOptionTable::splitList(text);
      break;
    case OLOptionKind::kPair: {
      OLIntPair& p = s.*row.pairMember;
      p.text = text;
      const std::vector<std::string> parts = SplitKeepEmpty(text, ':');
      // Text without a ":" leaves low and high as they are in the settings, and only the text is
      // kept. No limit is applied to either number.
      if (parts.size() >= 2) {
        p.low = OLEngineOptionTable::leadingInt(parts[0]);
        p.high = OLEngineOptionTable::leadingInt(parts[1]);
      }
      break;
    }
  }
}

}  // namespace

std::span<const OLEngineOptionRow> OLEngineOptionTable::rows() { return kRows; }

// Returns file-only rows too, or null when no row has exactly this name. The result points into
// the static table, so it stays valid and must not be freed.
const OLEngineOptionRow* OLEngineOptionTable::findAny(std::string_view name) {
  return FindRowByName(rows(), name);
}

// Lookup for callers that must not reach file-only settings: "spam_timeout" gives null here
// although findAny() returns its row.
const OLEngineOptionRow* OLEngineOptionTable::find(std::string_view name) {
  const Row* row = findAny(name);
  if (row == nullptr || (row->traits & kFileOnly) != 0) return nullptr;
  return row;
}

// Looks under storeName when the row has one, the same name that initialText() uses; keep the two
// in step.
bool OLEngineOptionTable::listedInStore(const OLEngineOptionRow& row) {
  return OLOptionTable::find(row.storeName != nullptr ? row.storeName : row.name) != nullptr;
}

// Picks the first source that exists: the row's own initial text, then the default in the store,
// then empty text. The empty text becomes 0 for an integer and false for a flag.
const char* OLEngineOptionTable::initialText(const OLEngineOptionRow& row) {
  if (row.initial != nullptr) return row.initial;
  const OLOptionRow* def = OLOptionTable::find(row.storeName != nullptr ? row.storeName : row.name);
  return def != nullptr ? def->default_value : "";
}

// Builds a full set of settings in two steps: first the rows, then the fields computed from them.
// The second step is needed because StoreInitial does not run Derive. A new derived field has to
// be added here as well as there, or it would start without a proper value.
OLEngineSettings OLEngineOptionTable::initialSettings() {
  S s;
  // Rows are taken in table order, and where two share a member the later one decides. use_https
  // and use_secure_http both write use_secure_http, so the initial text of the second is the one
  // that stays.
  for (const Row& row : kRows) StoreInitial(row, s, initialText(row));
  // Compares the text exactly, as StoreInitial has neither trimmed nor lowered it.
  s.netcheck_on = s.netcheck == "yes";
  // Anything but "no" starts the phrase engine as on, empty text included.
  s.phrase_engine_on = Lowered(s.enable_phrase_engine) != "no";
  s.raw_records_off = false;
  for (const std::string& item : s.ignored_stat_file_tokens.items)
    if (item == "raw") s.raw_records_off = true;
  // Here nethost itself stays empty and only service_host gets the default, unlike the kNethost
  // case in Derive.
  s.service_host = s.nethost.empty() ? kDefaultServiceHost : s.nethost;
  s.rule_weight_map = ParseRuleWeights(s.rule_weights);
  s.extra_tld_set = std::set<std::string>(s.extra_tlds.items.begin(), s.extra_tlds.items.end());
  s.bayes_knobs = s.dbg_bayesian_knobs.empty() ? std::vector<std::string>()
                                               : SplitKeepEmpty(s.dbg_bayesian_knobs, ':');
  return s;
}

// Converts one option value, writes it and runs its effect. With apply false, rows without the
// both-modes trait are only checked: the return code and the warnings are the same as for a real
// change, apart from the proxy test, but s is untouched. The kind of the row decides which member
// pointer is used, so kind and pointer have to match. No lock is taken here; the caller has to
// protect s.
int OLEngineOptionTable::store(const OLEngineOptionRow& row, OLEngineSettings& s,
                               const std::string& value, bool apply, int32_t logLevel,
                               OLLog& log) {
  // Conversions below work on local copies, and this flag alone decides whether the copies reach
  // the settings.
  const bool act = apply || (row.traits & kBothModes) != 0;
  int rc = 0;
  switch (row.kind) {
    case OLOptionKind::kInt: {
      int32_t& member = s.*row.intMember;
      // The current value is the fallback unless the row names another one.
      int32_t fallback = member;
      if (row.fallbackKind == OLOptionFallback::kFixed) fallback = row.fallback;
      if (row.fallbackKind == OLOptionFallback::kLogLevel) fallback = logLevel;
      int32_t v = member;
      rc = convIntOption(log, v, row.name, value, fallback, row.min, row.max);
      // The value is written even when rc reports an error, because v then holds the fallback or
      // the nearer limit. kInvalidValue therefore does not mean that the setting is unchanged.
      if (act) member = v;
      break;
    }
    case OLOptionKind::kFlag: {
      bool& member = s.*row.flagMember;
      const bool fallback =
          row.fallbackKind == OLOptionFallback::kFixed ? row.fallback != 0 : member;
      bool v = member;
      rc = convBoolOption(log, v, row.name, value, fallback);
      if (act) member = v;
      break;
    }
    case OLOptionKind::kMode: {
      int32_t v = 0;
      // Unknown text yields 0 together with an error code, so a misspelt word switches the mode
      // off when the value is applied.
      rc = convTrainingOption(v, value, 0);
      if (act) s.*row.intMember = v;
      break;
    }
    case OLOptionKind::kText:
      if (act) s.*row.textMember = value;
      // A proxy given as ":port" names no host; the update client keeps its
      // proxy. Checked when the value is applied.
      if (apply && row.effect == E::kProxyHost && !value.empty() && value[0] == ':')
        rc = kInvalidValue;
      break;
    case OLOptionKind::kList:
      if (act) {
        (s.*row.listMember).text = value;
        (s.*row.listMember).items = splitList(value);
      }
      break;
    case OLOptionKind::kPair: {
      OLIntPair& pair = s.*row.pairMember;
      // Leaves the switch before anything is written, so low, high and the text all keep their
      // values, and rc stays 0.
      if (value.empty() && (row.traits & kKeepOnEmpty) != 0) break;
      int32_t low = pair.low;
      int32_t high = pair.high;
      // The pair's present numbers are passed a second time for use in the warning. The return
      // code is not taken over, so a pair does not make store() fail.
      convThresholdOption(log, low, high, row.name, value, pair.low, pair.high, row.min, row.max);
      if (act) {
        pair.low = low;
        pair.high = high;
        pair.text = value;
      }
      break;
    }
  }
  // Runs after the member is written, since the cases read it, and also after a failed conversion,
  // because the member may have changed then too.
  if (act) Derive(row, s, value, apply);
  return rc;
}

// Gives the limits for numbers read straight from the configuration file. They are separate from
// min and max of the row: ruleupdate has a lower limit of 60 in store() but -10000000 here. A
// change to a row's limits therefore does not reach this path.
void OLEngineOptionTable::fileLimits(std::string_view name, int32_t& lo, int32_t& hi) {
  if (name == "message_scansize" || name == "message_readsize") {
    lo = 0;
    hi = 100000000;
  } else if (name == "restrict_to_me_factor") {
    lo = -10000;
    hi = 10000;
  } else {
    lo = -10000000;
    hi = 10000000;
  }
}

// Reads one setting directly from the file into s. def is the text to use when the file lacks the
// setting; with a null def the value now in s is used instead, so a missing entry changes nothing.
// Derive is not called, so fields computed from the setting are not refreshed here.
void OLEngineOptionTable::readSetting(const OLEngineOptionRow& row, OLEngineSettings& s,
                                      OLOptions& file, const char* def) {
  const std::string key = row.name;
  switch (row.kind) {
    case OLOptionKind::kInt: {
      int32_t lo = 0;
      int32_t hi = 0;
      fileLimits(key, lo, hi);
      // The default goes through leadingInt, so it is brought into the 32-bit range before
      // getSettingInt sees it.
      const int32_t d = def != nullptr ? leadingInt(def) : s.*row.intMember;
      s.*row.intMember = file.getSettingInt(key, d, lo, hi);
      break;
    }
    case OLOptionKind::kFlag: {
      // Only the exact lower-case "yes" counts as true in def, in contrast to StoreInitial, which
      // lowers the text first.
      const bool d = def != nullptr ? std::string(def) == "yes" : s.*row.flagMember;
      s.*row.flagMember = file.getSettingBool(key, d);
      break;
    }
    case OLOptionKind::kText:
      s.*row.textMember = file.getSettingString(key, def != nullptr ? def : s.*row.textMember);
      break;
    case OLOptionKind::kList: {
      OLWordList& l = s.*row.listMember;
      // Only the text is replaced. items still holds the earlier list, so code that needs the new
      // items has to run splitList on the text.
      l.text = file.getSettingString(key, def != nullptr ? def : l.text);
      break;
    }
    case OLOptionKind::kPair: {
      OLIntPair& p = s.*row.pairMember;
      // As with lists, only the text is read here; low and high keep their numbers until someone
      // converts it.
      p.text = file.getSettingString(key, def != nullptr ? def : p.text);
      break;
    }
    case OLOptionKind::kMode:
      // Read as text by the caller (track_rule_performance).
      break;
  }
}

// Reads the number at the start of the text and ignores what follows: "12abc" gives 12, and "abc"
// or empty text gives 0. A caller cannot tell such text from a real 0.
int32_t OLEngineOptionTable::leadingInt(const std::string& text) {
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  // strtoll stops at the ends of its own range on overflow, so even a very long row of digits
  // arrives here as a large number and is cut to the 32-bit limit: "99999999999" gives 2147483647.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// " EN, ,De" gives "en" and "de". Order and repeats are kept, and empty text gives an empty list.
// Since the items are lowered, code comparing with them has to use lower-case words.
std::vector<std::string> OLEngineOptionTable::splitList(const std::string& text) {
  std::vector<std::string> out;
  for (std::string item : SplitKeepEmpty(text, ',')) {
    OLUtils::trim(item);
    if (item.empty()) continue;
    out.push_back(Lowered(item));
  }
  return out;
}

// Writes out on each path, so the caller gets a usable number whatever the text was. An empty
// value gives the fallback and an out-of-range value the nearer limit; both are logged and
// reported as kInvalidValue.
int OLEngineOptionTable::convIntOption(OLLog& log, int32_t& out, const std::string& name,
                                       const std::string& value, int32_t fallback, int32_t min,
                                       int32_t max) {
  // Empty text has to be caught before the conversion, because leadingInt would turn it into a
  // valid 0.
  if (value.empty()) {
    out = fallback;
    log.log(kLogWarning,
            "Warning: Option \"%s\" has invalid value \"%s\".  Ignoring new value and leaving "
            "at \"%d\".\n",
            name.c_str(), value.c_str(), fallback);
    return kInvalidValue;
  }
  const int32_t v = leadingInt(value);
  // Zero is let through even when it lies below min: with a lower limit of 60, "0" stays 0, while
  // "30" becomes 60. Text that does not start with a number reads as 0 and takes the same way.
  if (v < min && v != 0) {
    log.log(kLogWarning,
            "Warning: Option \"%s\" has value \"%s\" which is below valid range.  Setting new "
            "value to lower limit of \"%d\".\n",
            name.c_str(), value.c_str(), min);
    out = min;
    return kInvalidValue;
  }
  // The upper limit has no exception for zero. A value equal to max is accepted as it is.
  if (v > max) {
    log.log(kLogWarning,
            "Warning: Option \"%s\" has value \"%s\" which is above valid range.  Setting new "
            "value to upper limit of \"%d\".\n",
            name.c_str(), value.c_str(), max);
    out = max;
    return kInvalidValue;
  }
  out = v;
  return 0;
}

// Accepts "yes" and "no" in any case, but without trimming: "YES" is true, while " yes" counts as
// invalid. Forms such as "1" or "true" are invalid too.
int OLEngineOptionTable::convBoolOption(OLLog& log, bool& out, const std::string& name,
                                        const std::string& value, bool fallback) {
  const std::string v = Lowered(value);
  if (v == "yes") {
    out = true;
    return 0;
  }
  if (v == "no") {
    out = false;
    return 0;
  }
  // Reached for empty text as well. The fallback is written and the call still reports an error,
  // so with a fixed fallback the flag may change although kInvalidValue is returned.
  out = fallback;
  log.log(kLogWarning,
          "Warning: Option \"%s\" has invalid value \"%s\".  Ignoring new value and leaving at "
          "\"%s\".\n",
          name.c_str(), v.c_str(), fallback ? "yes" : "no");
  return kInvalidValue;
}

// Maps the words to 2 for reading and writing, 1 for reading only and 0 for off; "yes" is another
// word for "read-write". It takes no log, so the return code is the only sign of unknown text.
int OLEngineOptionTable::convTrainingOption(int32_t& out, const std::string& value,
                                            int32_t fallback) {
  const std::string v = Lowered(value);
  if (v == "yes" || v == "read-write") {
    out = 2;
  } else if (v == "read-only") {
    out = 1;
  } else if (v == "no") {
    out = 0;
  } else {
    out = fallback;
    return kInvalidValue;
  }
  return 0;
}

// Parses "low:high" and moves numbers that pass the limits: with limits 0 and 100, "-5:120" gives
// 0 and 100, with one warning for each half. The result is 0 in each case, so problems show up in
// the log alone.
int OLEngineOptionTable::convThresholdOption(OLLog& log, int32_t& low, int32_t& high,
                                             const std::string& name, const std::string& value,
                                             int32_t currentLow, int32_t currentHigh,
                                             int32_t min, int32_t max) {
  const std::vector<std::string> parts = SplitKeepEmpty(value, ':');
  // Without a ":" the outputs are not written. The caller must have set low and high beforehand,
  // as store() does by copying the pair.
  if (parts.size() < 2) {
    log.log(kLogWarning,
            "Warning: Option \"%s\" has invalid value \"%s\".  Ignoring new value and leaving "
            "at \"%d:%d\".\n",
            name.c_str(), value.c_str(), currentLow, currentHigh);
    return 0;
  }
  // Each half is read by leadingInt, so an empty one counts as 0: ":80" gives 0 and 80 when both
  // lie within the limits.
  int32_t lo = leadingInt(parts[0]);
  if (lo < min) {
    log.log(kLogWarning,
            "Warning: Option \"%s\" has lower value \"%d\" which is below valid range.  Setting "
            "new value to lower limit of \"%d\".\n",
            name.c_str(), lo, min);
    lo = min;
  }
  int32_t hi = leadingInt(parts[1]);
  if (hi > max) {
    log.log(kLogWarning,
            "Warning: Option \"%s\" has upper value \"%d\" which is above valid range.  Setting "
            "new value to upper limit of \"%d\".\n",
            name.c_str(), hi, max);
    hi = max;
  }
  // Both outputs are written together at the end, after both halves have been read and limited.
  low = lo;
  high = hi;
  return 0;
}

}  // namespace Orlinde
