// The engine's option table against the option list it implements: every
// row's kind, limits, fallback and default, and how each row converts good,
// out-of-range, empty, malformed and "auto" values, applied and only
// validated; then the converters' exact warnings and the derived settings.
#include "config/olengineoptiontable.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "config/oloptiontable.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

using K = OLOptionKind;
using Row = OLEngineOptionRow;
using S = OLEngineSettings;

// These are the ends of the 32-bit range, and a row that has them counts as unlimited on that
// side. They are held as long long so that the tests can compute one below or above a limit
// without overflow.
constexpr long long kNoMin = OLEngineOptionTable::kIntMin;
constexpr long long kNoMax = OLEngineOptionTable::kIntMax;
// Fallback markers: the member's current value, the log's level.
constexpr int kCurrentFb = -1000001;
// Both markers lie outside the fixed fallbacks used in the list, which run from 0 to 200000, so an
// entry cannot be mistaken for the other sort.
constexpr int kLogFb = -1000002;
// Default marker: a service address chosen by the distribution.
const char* const kSetting = "<setting>";

// One expected row, filled in the order of the members. Limits are compared for integers and
// pairs, fallbacks for integers, flags and modes; for the other kinds these columns are fillers.
// The default is the text the option store should hold, which can differ from the value the engine
// starts with.
struct Expect {
  const char* name;
  K kind;
  long long lo;
  long long hi;
  int fallback;     // fixed fallback, kCurrentFb or kLogFb
  const char* def;  // the option store's default; null: not listed
};

// The option list as published: name, kind, limits, fallback, default.
const Expect kExpected[] = {
    {"dbg_verbose_level", K::kInt, kNoMin, kNoMax, kLogFb, "0"},
    {"verbose", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"dbg_logfile", K::kText, kNoMin, kNoMax, kCurrentFb, "stdout"},
    {"dbg_ruleupdate", K::kInt, 0, kNoMax, 3600, "0"},
    {"dbg_simpcre", K::kFlag, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"dbg_spamcompiler_skipped", K::kFlag, kNoMin, kNoMax, 1, nullptr},
    {"dbg_straight_to_cdb", K::kFlag, kNoMin, kNoMax, 1, nullptr},
    {"dbg_bayesian_knobs", K::kText, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"enable_exception_catching", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"enable_test_exceptions", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"enable_testing", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"track_rule_performance", K::kMode, kNoMin, kNoMax, 0, "no"},
    {"enable_status_upload", K::kFlag, kNoMin, kNoMax, 1, "yes"},
    {"auto_config", K::kText, kNoMin, kNoMax, kCurrentFb, "highend_server"},
    {"confdir", K::kText, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"tmpdir", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"offsetdir", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"productid", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"prodcode", K::kText, kNoMin, kNoMax, kCurrentFb, "5"},
    {"client_product", K::kText, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"client_product_version", K::kText, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"num_rule_copies", K::kInt, kNoMin, kNoMax, kCurrentFb, "2"},
    {"delay_bg_thread", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"nethost", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"nettimeout", K::kInt, 0, kNoMax, 1, "5"},
    {"ruleupdate", K::kInt, 60, kNoMax, 3600, "7200"},
    {"use_secure_http", K::kFlag, kNoMin, kNoMax, 1, "no"},
    {"use_https", K::kFlag, kNoMin, kNoMax, 1, "no"},
    {"network_readonly", K::kFlag, kNoMin, kNoMax, 0, nullptr},
    {"low_speed_limit", K::kInt, 0, kNoMax, 1, nullptr},
    {"low_speed_time", K::kInt, 0, kNoMax, 1, nullptr},
    {"proxy_host", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"proxy_userpwd", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"proxy_authtype", K::kText, kNoMin, kNoMax, kCurrentFb, "digest,basic"},
    {"livefeed", K::kText, kNoMin, kNoMax, kCurrentFb, kSetting},
    {"retrieverules_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"retrieverules_method", K::kInt, 0, kNoMax, kCurrentFb, "2"},
    {"retrieve_incr_only", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"enable_filecleanup_on_retrieve", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"enable_filemerge_on_reload", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"force_init_retrieverules", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"max_incr_size", K::kInt, 0, kNoMax, 0, "100000"},
    {"enable_disk_mode", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"enable_winsock_error_code", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"enable_auto_update_data_thread", K::kFlag, kNoMin, kNoMax, 1, "yes"},
    {"enable_auto_update_engine_thread", K::kFlag, kNoMin, kNoMax, 1, "no"},
    {"engine_update_interval", K::kInt, kNoMin, kNoMax, kCurrentFb, "86400"},
    {"sdk_engine_repository", K::kText, kNoMin, kNoMax, kCurrentFb, kSetting},
    {"spamcompiler_cache_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"spam_threshold", K::kInt, 0, kNoMax, kCurrentFb, "90"},
    {"ham_threshold", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"ham_threshold_offset_1", K::kInt, -1000, 1000, kCurrentFb, "-41"},
    {"ham_threshold_offset_2", K::kInt, -1000, 1000, kCurrentFb, "-21"},
    {"ham_threshold_offset_3", K::kInt, -1000, 1000, kCurrentFb, "0"},
    {"max_content_score", K::kInt, kNoMin, kNoMax, kCurrentFb, "100"},
    {"restrict_to_me", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"restrict_to_me_factor", K::kInt, kNoMin, kNoMax, kCurrentFb, "5"},
    {"enable_pinkcap", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"target_throughput", K::kInt, 0, kNoMax, 0, "0"},
    {"max_scoring_time", K::kInt, 0, kNoMax, 0, "0"},
    {"message_scansize", K::kInt, kNoMin, kNoMax, kCurrentFb, "20000"},
    {"message_readsize", K::kInt, kNoMin, kNoMax, kCurrentFb, "20000"},
    {"use_both_mimesections", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"scan_attachments", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"score_hash_key", K::kText, kNoMin, kNoMax, kCurrentFb, "orlnd-sh1"},
    {"max_phish_count", K::kInt, 0, kNoMax, kCurrentFb, "2"},
    {"obfuscated_domain_threshold", K::kInt, kNoMin, kNoMax, 1, "0"},
    {"home_country_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"home_language_list", K::kList, kNoMin, kNoMax, kCurrentFb, ""},
    {"block_non_home_languages", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"lang_threshold", K::kInt, kNoMin, kNoMax, kCurrentFb, "50"},
    {"blocked_country_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"blocked_code_pages", K::kList, kNoMin, kNoMax, kCurrentFb, ""},
    {"approved_code_pages", K::kList, kNoMin, kNoMax, kCurrentFb, ""},
    {"blocked_charset_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"skip_charset_list", K::kText, kNoMin, kNoMax, kCurrentFb, "iso-2022-jp,shift-jis,euc-jp"},
    {"convert_unicode", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"content_type", K::kText, kNoMin, kNoMax, kCurrentFb, "auto"},
    {"extra_tlds", K::kList, kNoMin, kNoMax, kCurrentFb, ""},
    {"enable_rules", K::kFlag, kNoMin, kNoMax, 1, "yes"},
    {"use_fraud_rules_only", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"rule_weights", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"pcre_match_limit", K::kInt, 0, kNoMax, 1, "1500"},
    {"extended_rules", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"use_cache", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"extended_rules2", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"enable_spamcompiler", K::kFlag, kNoMin, kNoMax, 1, "yes"},
    {"enable_spamprecompiler", K::kFlag, kNoMin, kNoMax, 1, "no"},
    {"spamcompiler_version", K::kText, kNoMin, kNoMax, kCurrentFb, "auto"},
    {"enable_spamcompiler_v5", K::kFlag, kNoMin, kNoMax, 1, "yes"},
    {"enable_psdk", K::kFlag, kNoMin, kNoMax, 1, "no"},
    {"enable_phrase_engine", K::kText, kNoMin, kNoMax, kCurrentFb, "auto"},
    {"enable_phrase_cache", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"enable_phrase_msg_detect", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"custom_rules_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"enable_pseudodomain", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"enable_fingerprint_cache", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"enable_domain_cache", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"enable_url_cache", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"enable_legitrepute_cache", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"enable_spamcompiler_cache", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"enable_newslettercheck_cache", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"enable_word_cache", K::kFlag, kNoMin, kNoMax, 1, nullptr},
    {"enable_mmap", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"enable_extended_phishing_rules", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"enable_rule_training", K::kFlag, kNoMin, kNoMax, 1, "no"},
    {"full_training_weight", K::kFlag, kNoMin, kNoMax, 1, "no"},
    {"enable_word_training", K::kFlag, kNoMin, kNoMax, 1, "no"},
    {"auto_training_threshold", K::kPair, -1000, 1000, kCurrentFb, ""},
    {"min_training", K::kInt, kNoMin, kNoMax, kCurrentFb, "100"},
    {"max_word_entries", K::kInt, 0, kNoMax, kCurrentFb, "50000"},
    {"training_write_buffer", K::kInt, kNoMin, kNoMax, 1, "1000"},
    {"bayesian_ignore_easyheaders", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"enable_training_updates", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"enable_country_training", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"use_score_offsets", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"max_score_offsets", K::kInt, 100, kNoMax, 200000, "200000"},
    {"use_score_history", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"enable_greylisting", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"greylisting_initial_delay", K::kInt, kNoMin, kNoMax, kCurrentFb, "3600"},
    {"greylisting_fail_lifetime", K::kInt, kNoMin, kNoMax, kCurrentFb, "14400"},
    {"greylisting_pass_lifetime", K::kInt, kNoMin, kNoMax, kCurrentFb, "3110400"},
    {"greylisting_max_entries", K::kInt, kNoMin, kNoMax, kCurrentFb, "100000"},
    {"enable_autoignore", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"autoignore_interval", K::kInt, kNoMin, kNoMax, kCurrentFb, "86400"},
    {"autoignore_max_entries", K::kInt, kNoMin, kNoMax, kCurrentFb, "10000"},
    {"autoignore_min_required", K::kInt, kNoMin, kNoMax, kCurrentFb, "500"},
    {"autoignore_ttl", K::kInt, kNoMin, kNoMax, kCurrentFb, "604800"},
    {"blocked_ip_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"approved_ip_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"ignored_ip_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"blocked_domain_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"approved_domain_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"ignored_domain_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"spoofed_sender_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"spambait_user_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"nonexistent_user_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"email_alert_address", K::kList, kNoMin, kNoMax, kCurrentFb, ""},
    {"lbl_skip_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"approved_url_list", K::kText, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"approved_word_list", K::kText, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"blocked_url_list", K::kText, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"blocked_word_list", K::kText, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"ignored_url_list", K::kText, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"ignored_word_list", K::kText, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"netcheck", K::kText, kNoMin, kNoMax, kCurrentFb, "no"},
    {"netcheck_threshold", K::kPair, 0, 100, kCurrentFb, ""},
    {"lbl_list", K::kText, kNoMin, kNoMax, kCurrentFb, "default"},
    {"rbl_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"rbl_threshold", K::kPair, 0, 100, kCurrentFb, "1:99"},
    {"rbl_multihit", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"rbl_timeout", K::kInt, kNoMin, kNoMax, kCurrentFb, "1"},
    {"rbl_max_ips", K::kInt, kNoMin, kNoMax, kCurrentFb, "1"},
    {"dnsbl_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"dnsbl_threshold", K::kPair, 0, 100, kCurrentFb, "1:99"},
    {"dnsbl_multihit", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"dnsbl_timeout", K::kInt, kNoMin, kNoMax, kCurrentFb, "1"},
    {"dnsbl_max_domains", K::kInt, kNoMin, kNoMax, kCurrentFb, "4"},
    {"enable_rbl_check", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"enable_dnsbl_check", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"lbl8server_ip", K::kText, kNoMin, kNoMax, kCurrentFb, "auto"},
    {"sbl_mode", K::kInt, kNoMin, kNoMax, kCurrentFb, "0"},
    {"force_msgbl", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"msgbl_new_protocol", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"enable_msgid_query", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"enable_msgid_msgbl_type1", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"enable_livefeed_sender_repute", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"enable_livefeed_defer", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"enable_predata_localip", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"force_from_name", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"enable_unknowndomain_check", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"unknowndomain_offset", K::kInt, kNoMin, kNoMax, kCurrentFb, "30"},
    {"unknowndomain_delay", K::kInt, kNoMin, kNoMax, kCurrentFb, "1800"},
    {"unknowndomain_lifetime", K::kInt, kNoMin, kNoMax, kCurrentFb, "3456000"},
    {"dudi_override", K::kText, kNoMin, kNoMax, kCurrentFb, "auto"},
    {"enable_dnscache", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"dnscache_query_table_size", K::kInt, kNoMin, kNoMax, kCurrentFb, "1024"},
    {"dnscache_max_entries", K::kInt, kNoMin, kNoMax, kCurrentFb, "100000"},
    {"dnscache_nsock", K::kInt, kNoMin, kNoMax, kCurrentFb, "128"},
    {"dnscache_bsc_size", K::kInt, kNoMin, kNoMax, kCurrentFb, "1024"},
    {"dnscache_bsc_updtime", K::kInt, kNoMin, kNoMax, kCurrentFb, "1"},
    {"dnscache_expiration_max_time", K::kInt, kNoMin, kNoMax, kCurrentFb, "0"},
    {"dnscache_expiration_timeout", K::kInt, kNoMin, kNoMax, kCurrentFb, "0"},
    {"dnscache_enable_filecache", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"dnscache_nxdomain_ttl", K::kInt, kNoMin, kNoMax, kCurrentFb, "300"},
    {"dnscache_min_ttl", K::kInt, kNoMin, kNoMax, kCurrentFb, "0"},
    {"livefeed_min_ttl", K::kInt, kNoMin, kNoMax, kCurrentFb, "0"},
    {"dnscache_min_cache_delay", K::kInt, kNoMin, kNoMax, kCurrentFb, "5"},
    {"dnscache_close_fast", K::kInt, kNoMin, kNoMax, kCurrentFb, "1"},
    {"dnscache_prefer_dudi", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"dnscache_dns_server", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"enable_direct_dns", K::kText, kNoMin, kNoMax, kCurrentFb, "no"},
    {"dns_server_algo", K::kInt, kNoMin, kNoMax, kCurrentFb, "2"},
    {"dns_server_timing_samples", K::kInt, kNoMin, kNoMax, kCurrentFb, "50"},
    {"dns_server_group_percent", K::kInt, kNoMin, kNoMax, kCurrentFb, "20"},
    {"dns_server_check_interval", K::kInt, kNoMin, kNoMax, kCurrentFb, "60"},
    {"dns_server_check_interval_max", K::kInt, kNoMin, kNoMax, kCurrentFb, "14400"},
    {"dns_server_retries", K::kInt, kNoMin, kNoMax, kCurrentFb, "0"},
    {"enable_third_party_dns_test", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"dns_test_interval", K::kInt, kNoMin, kNoMax, kCurrentFb, "900"},
    {"enable_spf", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"enable_all_spf", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"enable_realtime_spf", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"require_spf_for_approved_sender", K::kFlag, kNoMin, kNoMax, kCurrentFb, nullptr},
    {"spf_list", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"spf_max_entries", K::kInt, 0, kNoMax, kCurrentFb, "50000"},
    {"spf_recursion_depth", K::kInt, 0, kNoMax, kCurrentFb, "20"},
    {"spf_pass_weight", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"spf_fail_weight", K::kInt, 0, kNoMax, kCurrentFb, "10"},
    {"spf_softfail_weight", K::kInt, 0, kNoMax, kCurrentFb, "5"},
    {"spf_temperror_weight", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"spf_permerror_weight", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"spf_neutral_weight", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"spf_none_weight", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"spf_helo_pass_weight", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"spf_helo_fail_weight", K::kInt, 0, kNoMax, kCurrentFb, "10"},
    {"spf_helo_softfail_weight", K::kInt, 0, kNoMax, kCurrentFb, "5"},
    {"spf_helo_temperror_weight", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"spf_helo_permerror_weight", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"spf_helo_neutral_weight", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"spf_helo_none_weight", K::kInt, 0, kNoMax, kCurrentFb, "0"},
    {"enable_dkim", K::kFlag, kNoMin, kNoMax, 1, "no"},
    {"dkim_fixed_time", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"dkim_public_keys", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"qelsdk_records_count", K::kInt, kNoMin, kNoMax, kCurrentFb, "0"},
    {"qelsdk_scanner_count", K::kInt, kNoMin, kNoMax, kCurrentFb, "10"},
    {"qelsdk_skip_ordinary", K::kInt, kNoMin, kNoMax, kCurrentFb, "1"},
    {"qelsdk_stat_interval", K::kInt, kNoMin, kNoMax, kCurrentFb, "3600"},
    {"qelsdk_assert_stat_interval", K::kInt, kNoMin, kNoMax, kCurrentFb, "86400"},
    {"qelsdk_quality_threshold", K::kInt, kNoMin, kNoMax, kCurrentFb, "5"},
    {"qelsdk_stat_purge", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"qelsdk_ham_threshold", K::kInt, kNoMin, kNoMax, kCurrentFb, "2"},
    {"qelsdk_spam_threshold", K::kInt, kNoMin, kNoMax, kCurrentFb, "98"},
    {"qelsdk_max_file_entries", K::kInt, kNoMin, kNoMax, kCurrentFb, "100"},
    {"qelsdk_max_file_entries2", K::kInt, kNoMin, kNoMax, kCurrentFb, "1000"},
    {"mstat_upload_interval", K::kInt, kNoMin, kNoMax, kCurrentFb, "86400"},
    {"assert_upload_interval", K::kInt, kNoMin, kNoMax, kCurrentFb, "86400"},
    {"enable_stat_file", K::kFlag, kNoMin, kNoMax, 1, "yes"},
    {"enable_stat_file_upload_thread", K::kFlag, kNoMin, kNoMax, 1, "yes"},
    {"enable_assert_file_upload_thread", K::kFlag, kNoMin, kNoMax, 1, "yes"},
    {"stat_file_upload_url", K::kText, kNoMin, kNoMax, kCurrentFb, kSetting},
    {"update_ca_file", K::kText, kNoMin, kNoMax, kCurrentFb, ""},
    {"update_max_download_size", K::kInt, 4096, kNoMax, kCurrentFb, "268435456"},
    {"update_request_key", K::kText, kNoMin, kNoMax, kCurrentFb, "c7Rw2KqZ9dLm4TfX"},
    {"merge_stat_files", K::kFlag, kNoMin, kNoMax, kCurrentFb, "yes"},
    {"ignored_stat_file_tokens", K::kList, kNoMin, kNoMax, kCurrentFb, ""},
    {"enable_mstat_proxy_bypass", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"assert_ignored_ip_list_threshold", K::kInt, kNoMin, kNoMax, kCurrentFb, "5"},
    {"assert_ignored_ip_list_interval", K::kInt, kNoMin, kNoMax, kCurrentFb, "3600"},
    {"diagLuaInterval", K::kInt, kNoMin, kNoMax, kCurrentFb, "300"},
    {"msgbl_digest_func", K::kText, kNoMin, kNoMax, kCurrentFb, "((filter_subject;filter_body)|md5)"},
    {"msgbl_digest_mask", K::kInt, kNoMin, kNoMax, kCurrentFb, "102"},
    {"msgbl_digest_nsc", K::kInt, kNoMin, kNoMax, kCurrentFb, "30"},
    {"msgbl_digest_fullmd5", K::kInt, kNoMin, kNoMax, kCurrentFb, "50"},
    {"msgbl_digest_bp", K::kInt, kNoMin, kNoMax, kCurrentFb, "150"},
    {"msgbl_digest_body_central", K::kInt, kNoMin, kNoMax, kCurrentFb, "100"},
    {"msgbl_digest_bp_opt", K::kInt, kNoMin, kNoMax, kCurrentFb, "100"},
    {"msgbl_digest_shingles", K::kInt, kNoMin, kNoMax, kCurrentFb, "100"},
    {"enable_vkf", K::kFlag, kNoMin, kNoMax, kCurrentFb, "no"},
    {"vkf_max_entries", K::kInt, 0, kNoMax, kCurrentFb, "5000"},
    {"vkf_match_threshold", K::kInt, 0, kNoMax, kCurrentFb, "65"},
    {"vkf_bulk_threshold", K::kInt, 0, kNoMax, kCurrentFb, "5"},
    {"vkf_cleanup_threshold", K::kInt, 0, kNoMax, kCurrentFb, "5"},
    {"xclient_trusted_proxy_list", K::kList, kNoMin, kNoMax, kCurrentFb, ""},
    {"enable_burst_detect", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"burst_detect_threshold", K::kInt, kNoMin, kNoMax, kCurrentFb, "20"},
    {"burst_detect_mask", K::kInt, kNoMin, kNoMax, kCurrentFb, "102"},
    {"burst_from_threshold", K::kInt, kNoMin, kNoMax, kCurrentFb, "2"},
    {"burst_detect_timeout", K::kInt, kNoMin, kNoMax, kCurrentFb, "300"},
    {"enable_email_defer", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"email_defer_min_threshold", K::kInt, kNoMin, kNoMax, kCurrentFb, "49"},
    {"email_defer_max_threshold", K::kInt, kNoMin, kNoMax, kCurrentFb, "86"},
    {"email_defer_max_count", K::kInt, kNoMin, kNoMax, kCurrentFb, "1"},
    {"email_defer_ttl", K::kInt, kNoMin, kNoMax, kCurrentFb, "1800"},
    {"lua_config", K::kText, kNoMin, kNoMax, kCurrentFb, "default"},
    {"lua_adult_as_spam", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"lua_dns_timeout", K::kInt, kNoMin, kNoMax, kCurrentFb, "250000"},
    {"lua_enable_digests", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"lua_enable_dnsbl7_rule", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"lua_enable_dns_queries", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"lua_enable_fast_ip_check", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"lua_enable_heuristic", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"lua_enable_hidden_text", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"lua_enable_language_filter", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"lua_enable_lbl8_rule", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"lua_enable_mailing_list", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"lua_enable_parse_ol_envfields", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"lua_enable_phishing", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"lua_enable_phrases_rule", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"lua_enable_ol11_rules", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"lua_enable_ol1_rules", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"lua_enable_url_coding", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"lua_enable_zones", K::kFlag, kNoMin, kNoMax, 0, "no"},
    {"lua_extra_info_verbose_level", K::kInt, kNoMin, kNoMax, kCurrentFb, "1"},
    {"lua_language_filter", K::kText, kNoMin, kNoMax, kCurrentFb, "Spanish"},
    {"lua_min_ttl", K::kInt, kNoMin, kNoMax, kCurrentFb, "-300"},
    {"lua_phrase_trust_class_map", K::kText, kNoMin, kNoMax, kCurrentFb, "BOUNCE:BOUNCE_INTERNAL:REPLY:BLANK:FORWARD:REDIRECT:SPAM:FRAUD:TMPFRAUD:RULEID:ADULT:PHISH"},
    {"lua_ol1_skip_charsets", K::kText, kNoMin, kNoMax, kCurrentFb, "ISO-2022-JP,ISO-2022-JP-1,ISO-2022-JP-2,ISO-2022-JP-3,ISO-2022-JP-2004"},
    {"lua_scoring_algo", K::kText, kNoMin, kNoMax, kCurrentFb, "embedded"},
    {"lua_shortened_scoring", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"lua_truncate_from_domain", K::kFlag, kNoMin, kNoMax, 0, "yes"},
    {"lua_zones_defer_only", K::kFlag, kNoMin, kNoMax, 0, "yes"},
};

// Captures the log's lines at verbosity 5 in a temporary file.
class OptionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test writes its log to an
    // empty path.
    ASSERT_FALSE(dir.path().empty());
    log.setFilename(dir.path(), "log.txt");
    log.verbosity = 5;
  }
  // The lines written since the last call.
  std::string takeLog() {
    // A missing file reads as an empty string, so "nothing was logged" can be tested by comparing
    // with "".
    const std::string text =
        orlinde_test::TryReadFile(dir.file("log.txt")).value_or(std::string());
    // Deleting the file is what limits the next call to newer lines. Tests call takeLog before a
    // step to drop the warnings of earlier steps.
    std::remove(dir.file("log.txt").c_str());
    return text;
  }
  // By default the value is applied; with apply false it is validated. The level stands for the
  // log's verbosity and matters to the row whose fallback is the log level: an empty
  // dbg_verbose_level with level 3 becomes 3.
  int set(const Row& row, S& s, const std::string& value, bool apply = true, int32_t level = 0) {
    return OLEngineOptionTable::store(row, s, value, apply, level, log);
  }

  // Declared before the log and therefore destroyed after it, so the directory outlives the log
  // that writes into it.
  orlinde_test::TempDir dir{"oloptable"};
  OLLog log;
};

const Row& RowOf(const char* name) {
  static const Row kNone{};
  const Row* row = OLEngineOptionTable::findAny(name);
  EXPECT_NE(row, nullptr) << name;
  return row != nullptr ? *row : kNone;
}

std::string Items(const std::vector<std::string>& items) {
  // The brackets make empty items and stray blanks visible: the items 1, 2, an empty one and 3
  // give "[1][2][][3]".
  std::string out;
  for (const auto& i : items) out += "[" + i + "]";
  return out;
}

TEST_F(OptionTableTest, EveryRowHasTheListedKindLimitsAndDefault) {
  // The loop over kExpected proves that no listed option is missing. This count proves the
  // reverse, that the engine has no setter row beyond the list.
  size_t setterRows = 0;
  for (const Row& row : OLEngineOptionTable::rows())
    if ((row.traits & OLEngineOptionTable::kFileOnly) == 0) ++setterRows;
  // Every listed option but diagLuaInterval, which only the file sets.
  EXPECT_EQ(setterRows, std::size(kExpected) - 1);

  for (const Expect& e : kExpected) {
    SCOPED_TRACE(e.name);
    const Row* row = OLEngineOptionTable::find(e.name);
    if (std::string(e.name) == "diagLuaInterval") {
      // find serves the option setter, which works with lower-case names, while findAny also
      // returns rows that only the configuration file can set. Both lookups are needed to show
      // that the option exists but is out of the setter's reach.
      EXPECT_EQ(row, nullptr) << "the setter never matches the mixed-case name";
      row = OLEngineOptionTable::findAny(e.name);
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, e.kind);
    // Limits have a meaning for numbers alone, so the filler limits of flags, texts and lists are
    // left unchecked.
    if (e.kind == K::kInt || e.kind == K::kPair) {
      EXPECT_EQ(row->min, e.lo) << "got " << row->min << ", want " << e.lo;
      EXPECT_EQ(row->max, e.hi) << "got " << row->max << ", want " << e.hi;
    }
    if (e.kind == K::kInt || e.kind == K::kFlag || e.kind == K::kMode) {
      if (e.fallback == kCurrentFb) {
        // The fallback is what an unusable value turns into. Here it is the value the member
        // already has, so the row's fixed number plays no part and is not compared.
        EXPECT_EQ(row->fallbackKind, OLOptionFallback::kCurrent);
      } else if (e.fallback == kLogFb) {
        EXPECT_EQ(row->fallbackKind, OLOptionFallback::kLogLevel);
      } else {
        EXPECT_EQ(row->fallbackKind, OLOptionFallback::kFixed);
        EXPECT_EQ(row->fallback, e.fallback);
      }
    }
    // A null default in the list means that the option store does not know the option. There is
    // then no default to compare, and the rest of the loop is skipped.
    EXPECT_EQ(OLEngineOptionTable::listedInStore(*row), e.def != nullptr);
    if (e.def == nullptr) continue;
    // An engine row may go by another name in the store. storeName gives that name, and null means
    // that both use the same one.
    const OLOptionRow* store =
        OLOptionTable::find(row->storeName != nullptr ? row->storeName : row->name);
    ASSERT_NE(store, nullptr);
    // This compares pointers, not text: the entries hold the address of the marker itself. The
    // address depends on the distribution, so the test asks only that there is one.
    if (e.def == kSetting) {
      EXPECT_NE(std::string(store->default_value), "");
    } else {
      EXPECT_EQ(std::string(store->default_value), e.def);
    }
    // The engine starts from the store's default unless it names its own.
    if (row->initial == nullptr) {
      // Checked just for rows without an initial text of their own. The rows that do name one are
      // covered by the test of the starting values at the end.
      EXPECT_EQ(std::string(OLEngineOptionTable::initialText(*row)), store->default_value);
    }
  }

  // Every option the store lists is known to the engine, apart from the
  // four training counters.
  for (const OLOptionRow& store : OLOptionTable::rows()) {
    // The opposite direction: a row added to the store but not to the engine's table fails here.
    // The training counters must stay unknown to the engine, so finding one of them is a failure
    // too.
    const std::string name = store.name;
    if (name.find("training_total") != std::string::npos) {
      EXPECT_EQ(OLEngineOptionTable::findAny(name), nullptr) << name;
      continue;
    }
    EXPECT_NE(OLEngineOptionTable::findAny(name), nullptr) << name;
  }
}

TEST_F(OptionTableTest, EveryRowConvertsByItsKind) {
  for (const Expect& e : kExpected) {
    SCOPED_TRACE(e.name);
    const Row& row = RowOf(e.name);
    // RowOf has already recorded the failure. Going on would use member pointers of an empty row.
    if (row.name == nullptr) continue;
    // Rows with this trait store their value even when it is only being validated, so the
    // validation steps below expect a change for them and none for the rest.
    const bool both = (row.traits & OLEngineOptionTable::kBothModes) != 0;
    // Fresh settings for each option, because some options also change members that belong to
    // others.
    S s = OLEngineOptionTable::initialSettings();
    // Drops what the previous option logged, so that a warning found below belongs to this one.
    takeLog();
    switch (e.kind) {
      case K::kInt: {
        // The row holds a pointer to a member of the settings. The reference gives direct access
        // to the field that store writes, so the test can preset it and see the change.
        int32_t& m = s.*row.intMember;
        const std::string name = e.name;
        // This option alone has an upper bound of 100 that is not in its limits, so its row looks
        // unlimited while large values end at 100.
        const bool capped = name == "spam_threshold";
        // Leading digits.
        const int32_t inside = e.lo == kNoMin || e.lo <= 12 ? 12 : static_cast<int32_t>(e.lo);
        // Parsing stops at the first character that is not a digit. The number is 12 where the
        // lower limit allows it and otherwise the limit itself: ruleupdate, with a limit of 60, is
        // given "60abc" and must store 60.
        EXPECT_EQ(set(row, s, std::to_string(inside) + "abc"), 0);
        EXPECT_EQ(m, inside);
        // 0 always passes; "auto" has no digits and reads as 0.
        m = 7;
        // Presetting 7 shows that the 0 was really stored. It passes even where the lower limit is
        // above it, as with the 60 of ruleupdate, and the call still returns 0.
        EXPECT_EQ(set(row, s, "0"), 0);
        EXPECT_EQ(m, 0);
        m = 7;
        // The text has no special meaning at this level: it converts to 0 like any other without
        // leading digits, and being 0 it passes the limits.
        EXPECT_EQ(set(row, s, "auto"), 0);
        EXPECT_EQ(m, 0);
        // Below the lower limit.
        const long long below = e.lo == 1 ? -1 : e.lo - 1;
        // A limit of 1 is probed with -1, since 0 would be let through, and other limits with one
        // less: 60 with 59, -1000 with -1001. A row without a lower limit needs a number below the
        // 32-bit range instead, and even that is reported as 1003.
        if (e.lo == kNoMin) {
          EXPECT_EQ(set(row, s, "-99999999999"), 1003);
        } else {
          EXPECT_EQ(set(row, s, std::to_string(below)), 1003);
        }
        // The value becomes the limit that was crossed, not the fallback. The fallback is for text
        // that cannot be used at all.
        EXPECT_EQ(m, e.lo) << "got " << m << ", want " << e.lo;
        EXPECT_NE(takeLog().find("which is below valid range.  Setting new value to lower limit of \"" +
                                 std::to_string(e.lo) + "\"."),
                  std::string::npos);
        // Above the upper limit; without one the 32-bit range saturates.
        if (e.hi == kNoMax) {
          // The two ends differ: too large a number for an unlimited row is cut to the 32-bit
          // maximum and still returns 0, while one too small returned 1003 above. spam_threshold
          // stops at 100, also with 0.
          EXPECT_EQ(set(row, s, "99999999999"), 0);
          EXPECT_EQ(m, capped ? 100 : INT32_MAX);
        } else {
          // Reached by the three ham_threshold_offset options, whose upper limit is 1000: 1001 is
          // stored as 1000 and reported as 1003 with a warning.
          EXPECT_EQ(set(row, s, std::to_string(e.hi + 1)), 1003);
          EXPECT_EQ(m, e.hi);
          EXPECT_NE(takeLog().find("which is above valid range.  Setting new value to upper "
                                   "limit of \"" + std::to_string(e.hi) + "\"."),
                    std::string::npos);
        }
        // Empty: the fallback.
        m = 7;
        takeLog();
        // With the member at 7 and the log level at 3 the sources of the fallback can be told
        // apart: spam_threshold keeps 7, dbg_verbose_level takes 3 and nettimeout its fixed 1. In
        // each case the code is 1003 and the warning names the value that results.
        EXPECT_EQ(set(row, s, "", true, 3), 1003);
        const int32_t fb = e.fallback == kCurrentFb ? 7 : e.fallback == kLogFb ? 3 : e.fallback;
        EXPECT_EQ(m, fb) << "got " << m << ", want " << fb;
        EXPECT_NE(takeLog().find("Warning: Option \"" + name + "\" has invalid value \"\".  "
                                 "Ignoring new value and leaving at \"" + std::to_string(fb) +
                                 "\".\n"),
                  std::string::npos);
        // Validation only: the result, and no change unless both modes.
        m = 7;
        // 8 lies within the range of most rows and differs from the preset 7, so a stored value
        // would show. For rows with a higher lower limit, such as 60 or 100, the same text is a
        // failing validation.
        if (e.lo <= 8) {
          EXPECT_EQ(set(row, s, "8", false), 0);
          EXPECT_EQ(m, both ? 8 : 7);
        } else {
          m = 7;
          // Validation returns the code that applying would return, but the member is not clamped
          // to the limit.
          EXPECT_EQ(set(row, s, "8", false), 1003);
          EXPECT_EQ(m, 7);
        }
        break;
      }
      case K::kFlag: {
        // Flags accept yes and no in any case and nothing else; the loop below covers what is
        // turned down.
        bool& m = s.*row.flagMember;
        EXPECT_EQ(set(row, s, "YES"), 0);
        EXPECT_TRUE(m);
        EXPECT_EQ(set(row, s, "No"), 0);
        EXPECT_FALSE(m);
        // Both current values are tried because a single one could hide the difference between
        // keeping the value and using a fixed fallback. With verbose, whose fallback is 0, a
        // current true must turn false, whereas enable_pinkcap must keep it.
        for (const bool current : {false, true}) {
          // Blanks are not trimmed for a flag, 1 is not a synonym for yes, and auto and the empty
          // text have no meaning of their own here.
          for (const char* bad : {" yes", "", "auto", "1"}) {
            m = current;
            takeLog();
            EXPECT_EQ(set(row, s, bad), 1003) << bad;
            const bool fb = e.fallback == kCurrentFb ? current : e.fallback != 0;
            EXPECT_EQ(m, fb) << "value '" << bad << "', current " << current;
            // The warning has to name the value after the fallback, so a message built from the
            // old value would fail for rows with a fixed one.
            EXPECT_NE(takeLog().find("Warning: Option \"" + std::string(e.name) +
                                     "\" has invalid value \"" + bad +
                                     "\".  Ignoring new value and leaving at \"" +
                                     (fb ? "yes" : "no") + "\".\n"),
                      std::string::npos)
                << bad;
          }
        }
        m = false;
        // A valid text returns 0 in both modes. Starting from false, a stored yes would be
        // visible.
        EXPECT_EQ(set(row, s, "yes", false), 0);
        EXPECT_FALSE(m) << "validation stores nothing";
        break;
      }
      case K::kText: {
        // Texts have no invalid form in this loop: each call returns 0, and the differences lie in
        // what is stored.
        std::string& m = s.*row.textMember;
        const std::string name = e.name;
        EXPECT_EQ(set(row, s, "Some.Text:1"), 0);
        // These two are compared as keywords later on, so they are kept in lower case. Other texts
        // keep their spelling.
        if (name == "enable_phrase_engine" || name == "netcheck") {
          EXPECT_EQ(m, "some.text:1");
        } else {
          EXPECT_EQ(m, "Some.Text:1");
        }
        EXPECT_EQ(set(row, s, ""), 0);
        // An empty text clears the option, except for nethost, where it brings back the default
        // service host.
        EXPECT_EQ(m, name == "nethost" ? OLEngineOptionTable::kDefaultServiceHost : "");
        m = "kept";
        EXPECT_EQ(set(row, s, "other", false), 0);
        // A row with the trait takes the new text while it is being validated. The others must
        // still hold the preset one.
        EXPECT_EQ(m, both ? "other" : "kept");
        break;
      }
      case K::kList: {
        OLWordList& m = s.*row.listMember;
        // The value is split at commas, items are trimmed and put in lower case, and empty ones
        // are dropped, so five parts become three items. The text member keeps the input as it was
        // given.
        EXPECT_EQ(set(row, s, " Foo ,, bar,BAZ ,"), 0);
        EXPECT_EQ(Items(m.items), "[foo][bar][baz]");
        EXPECT_EQ(m.text, " Foo ,, bar,BAZ ,");
        // Lists act while only validated too.
        EXPECT_EQ(set(row, s, "auto", false), 0);
        EXPECT_EQ(Items(m.items), "[auto]");
        // An empty value empties the list. This differs from the pairs below, which keep their
        // numbers.
        EXPECT_EQ(set(row, s, ""), 0);
        EXPECT_TRUE(m.items.empty());
        break;
      }
      case K::kPair: {
        OLIntPair& m = s.*row.pairMember;
        // Each half is held to its own side: -5000 rises to the lower limit and 5000 falls to the
        // upper one. Whatever follows a second colon is ignored. Unlike an integer option, a
        // clamped pair returns 0, so the warning is the sole sign of the change.
        EXPECT_EQ(set(row, s, "-5000:5000:7"), 0);
        EXPECT_EQ(m.low, e.lo);
        EXPECT_EQ(m.high, e.hi);
        EXPECT_NE(takeLog().find("has lower value \"-5000\" which is below valid range.  Setting "
                                 "new value to lower limit of \"" + std::to_string(e.lo) + "\"."),
                  std::string::npos);
        // The colon is what makes a pair. A missing second number reads as 0, giving 40 and 0, the
        // values the steps below expect to find unchanged.
        EXPECT_EQ(set(row, s, "40:"), 0);
        EXPECT_EQ(m.low, 40);
        EXPECT_EQ(m.high, 0);
        // Without a colon the text is no pair: both numbers stay and the call still returns 0,
        // even for "40", which equals the current low value.
        for (const char* bad : {"40", "auto", ""}) {
          takeLog();
          EXPECT_EQ(set(row, s, bad), 0) << bad;
          EXPECT_EQ(m.low, 40);
          EXPECT_EQ(m.high, 0);
          // Rows with the kKeepOnEmpty trait take an empty value as "not set" and keep the pair
          // without a word. For the other pair rows an empty value is logged like a malformed one.
          const bool silent = *bad == '\0' && (row.traits & OLEngineOptionTable::kKeepOnEmpty);
          const bool warned =
              takeLog().find("Ignoring new value and leaving at \"40:0\"") != std::string::npos;
          EXPECT_EQ(warned, !silent) << bad;
        }
        // 1:2 is a well-formed pair inside the limits of every pair row, so an unchanged 40 can
        // only come from the validation mode.
        EXPECT_EQ(set(row, s, "1:2", false), 0);
        EXPECT_EQ(m.low, 40) << "validation stores nothing";
        break;
      }
      case K::kMode: {
        // A mode is stored as a number in an integer member: 0 for no, 1 for read-only and 2 for
        // read-write. yes is another spelling of read-write, and case does not matter.
        int32_t& m = s.*row.intMember;
        EXPECT_EQ(set(row, s, "Read-Only"), 0);
        EXPECT_EQ(m, 1);
        EXPECT_EQ(set(row, s, "READ-WRITE"), 0);
        EXPECT_EQ(m, 2);
        EXPECT_EQ(set(row, s, "no"), 0);
        EXPECT_EQ(m, 0);
        EXPECT_EQ(set(row, s, "yes"), 0);
        EXPECT_EQ(m, 2);
        takeLog();
        // The member holds 2 from the step before, so the 0 comes from the fixed fallback and not
        // from keeping the current value.
        EXPECT_EQ(set(row, s, "maybe"), 1003);
        EXPECT_EQ(m, 0);
        EXPECT_EQ(takeLog(), "") << "an invalid mode logs nothing";
        break;
      }
    }
  }
}


TEST_F(OptionTableTest, ConvertersWriteTheirExactWarnings) {
  int32_t i = 5;
  // The last three arguments are the fallback, the lower and the upper limit. 30 is a number but
  // below 60, so it becomes 60 and the fallback of 3600 is not used.
  EXPECT_EQ(OLEngineOptionTable::convIntOption(log, i, "ruleupdate", "30", 3600, 60, 100000), 1003);
  EXPECT_EQ(i, 60);
  EXPECT_NE(takeLog().find("Warning: Option \"ruleupdate\" has value \"30\" which is below valid "
                           "range.  Setting new value to lower limit of \"60\".\n"),
            std::string::npos);
  EXPECT_EQ(OLEngineOptionTable::convIntOption(log, i, "x", "  -12 ", 0, -20, 20), 0);
  EXPECT_EQ(i, -12) << "leading blanks and a sign are accepted";

  bool b = true;
  // The member starts as true, so the false comes from the fallback argument. The warning quotes
  // the value in lower case, because the text is folded before it is compared.
  EXPECT_EQ(OLEngineOptionTable::convBoolOption(log, b, "verbose", "MAYBE", false), 1003);
  EXPECT_FALSE(b);
  EXPECT_NE(takeLog().find("Warning: Option \"verbose\" has invalid value \"maybe\".  Ignoring "
                           "new value and leaving at \"no\".\n"),
            std::string::npos);

  int32_t lo = 3, hi = 4;
  // The arguments after the value are the two fallback numbers, then the limits. "40" has no
  // colon, so 3:4 is taken, with a warning and a result of 0.
  EXPECT_EQ(OLEngineOptionTable::convThresholdOption(log, lo, hi, "rbl_threshold", "40", 3, 4, 0,
                                                     100),
            0);
  EXPECT_EQ(takeLog().find("Warning: Option \"rbl_threshold\" has invalid value \"40\".  Ignoring "
                           "new value and leaving at \"3:4\".\n") == std::string::npos,
            false);
  EXPECT_EQ(lo, 3);
  EXPECT_EQ(hi, 4);
  EXPECT_EQ(OLEngineOptionTable::convThresholdOption(log, lo, hi, "rbl_threshold", "-5:150", 3, 4,
                                                     0, 100),
            0);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 100);
  // Read once into a variable, because takeLog empties the log and both warnings of the one call
  // have to be looked for.
  const std::string text = takeLog();
  EXPECT_NE(text.find("Warning: Option \"rbl_threshold\" has lower value \"-5\" which is below "
                      "valid range.  Setting new value to lower limit of \"0\".\n"),
            std::string::npos);
  EXPECT_NE(text.find("Warning: Option \"rbl_threshold\" has upper value \"150\" which is above "
                      "valid range.  Setting new value to upper limit of \"100\".\n"),
            std::string::npos);
  // The low part is not checked against max, nor the high one against min.
  EXPECT_EQ(OLEngineOptionTable::convThresholdOption(log, lo, hi, "p", "90:10", 0, 0, 0, 50), 0);
  EXPECT_EQ(lo, 90);
  EXPECT_EQ(hi, 10);

  int32_t mode = 2;
  // This converter takes no log, in line with the silent result in the test above. The fallback
  // argument 1 replaces the current 2.
  EXPECT_EQ(OLEngineOptionTable::convTrainingOption(mode, "off", 1), 1003);
  EXPECT_EQ(mode, 1);
}

TEST_F(OptionTableTest, AppliedValuesUpdateTheDerivedSettings) {
  S s = OLEngineOptionTable::initialSettings();
  // spam_threshold above 100 is stored as 100 and accepted; -5 clamps.
  EXPECT_EQ(set(RowOf("spam_threshold"), s, "150"), 0);
  EXPECT_EQ(s.spam_threshold, 100);
  EXPECT_EQ(set(RowOf("spam_threshold"), s, "-5"), 1003);
  EXPECT_EQ(s.spam_threshold, 0);
  // A number under the lower limit becomes that limit, 100. The fallback of 200000 is for an empty
  // value.
  EXPECT_EQ(set(RowOf("max_score_offsets"), s, "50"), 1003);
  EXPECT_EQ(s.max_score_offsets, 100);
  // An empty value gives the fixed fallback of 3600, which is neither the lower limit of 60 nor
  // the store's default of 7200.
  EXPECT_EQ(set(RowOf("ruleupdate"), s, ""), 1003);
  EXPECT_EQ(s.ruleupdate, 3600);

  // enable_rules rewrites the rule-training switch.
  s.enable_rule_training = true;
  // Applying enable_rules with yes copies full_training_weight into enable_rule_training. The
  // switch starts as the opposite here, so the copy is visible in both rounds. The order of the
  // options matters: a training switch set before enable_rules is lost.
  s.full_training_weight = false;
  EXPECT_EQ(set(RowOf("enable_rules"), s, "yes"), 0);
  EXPECT_FALSE(s.enable_rule_training);
  s.full_training_weight = true;
  EXPECT_EQ(set(RowOf("enable_rules"), s, "yes"), 0);
  EXPECT_TRUE(s.enable_rule_training);

  // The value is a list of id:weight parts. "abc" has no colon and is skipped, and a repeated id
  // keeps its last weight, so four parts leave two entries: 12 with 0.5 and 7 with 3.
  EXPECT_EQ(set(RowOf("rule_weights"), s, "12:0.5,abc,7:2,7:3"), 0);
  ASSERT_EQ(s.rule_weight_map.size(), 2u);
  EXPECT_DOUBLE_EQ(s.rule_weight_map[12], 0.5);
  EXPECT_DOUBLE_EQ(s.rule_weight_map[7], 3.0);
  EXPECT_EQ(set(RowOf("rule_weights"), s, ""), 0);
  EXPECT_EQ(s.rule_weight_map.size(), 2u) << "an empty value leaves the map";

  // The set of domains follows the list and is also filled during validation. Its items are
  // trimmed and in lower case.
  EXPECT_EQ(set(RowOf("extra_tlds"), s, " Foo ,,bar", false), 0);
  EXPECT_EQ(s.extra_tld_set, (std::set<std::string>{"foo", "bar"}));

  // The phrase engine is only ever switched off.
  EXPECT_EQ(set(RowOf("spamcompiler_version"), s, "5.2.1"), 0);
  EXPECT_EQ(set(RowOf("spamcompiler_version"), s, "auto"), 0);
  EXPECT_TRUE(s.phrase_engine_on);
  EXPECT_EQ(set(RowOf("enable_phrase_engine"), s, "NO"), 0);
  EXPECT_FALSE(s.phrase_engine_on);
  EXPECT_EQ(set(RowOf("enable_phrase_engine"), s, "yes"), 0);
  EXPECT_FALSE(s.phrase_engine_on);
  // A second set of settings is needed, since the switch in s is already off and no option brings
  // it back.
  S t = OLEngineOptionTable::initialSettings();
  EXPECT_EQ(set(RowOf("spamcompiler_version"), t, "6.0"), 0);
  EXPECT_FALSE(t.phrase_engine_on);

  // netcheck: the text in both modes, the switch only when applied.
  EXPECT_EQ(set(RowOf("netcheck"), s, " YES ", false), 0);
  EXPECT_EQ(s.netcheck, "yes");
  EXPECT_FALSE(s.netcheck_on);
  EXPECT_EQ(set(RowOf("netcheck"), s, " YES "), 0);
  EXPECT_TRUE(s.netcheck_on);
  // The switch stays as the last recognised text left it. Its state therefore depends on earlier
  // calls and cannot be read off the current text.
  EXPECT_EQ(set(RowOf("netcheck"), s, "auto"), 0);
  EXPECT_TRUE(s.netcheck_on) << "other texts leave the switch";

  // The token raw, in any case, turns the raw records off, even when the list is only validated.
  // The flag is worked out again from each new list, so one without the token turns them back on.
  EXPECT_EQ(set(RowOf("ignored_stat_file_tokens"), s, "a, RAW", false), 0);
  EXPECT_TRUE(s.raw_records_off);
  EXPECT_EQ(set(RowOf("ignored_stat_file_tokens"), s, "a"), 0);
  EXPECT_FALSE(s.raw_records_off);

  // Shared members.
  EXPECT_EQ(set(RowOf("use_https"), s, "yes"), 0);
  EXPECT_TRUE(s.use_secure_http);
  EXPECT_EQ(set(RowOf("use_cache"), s, "yes"), 0);
  EXPECT_TRUE(s.extended_rules);

  // A proxy without a host is refused when applied, accepted when checked.
  EXPECT_EQ(set(RowOf("proxy_host"), s, ":8080", false), 0);
  // The check for a host in front of the colon belongs to applying the value. A caller that only
  // validated the text has seen 0 and may still get 1003 here.
  EXPECT_EQ(set(RowOf("proxy_host"), s, ":8080"), 1003);
  EXPECT_EQ(set(RowOf("proxy_host"), s, "proxy:8080"), 0);

  // Split at colons, and an empty part is kept, because the position of a knob carries its
  // meaning. Comma lists drop empty parts.
  EXPECT_EQ(set(RowOf("dbg_bayesian_knobs"), s, "1:2::3"), 0);
  EXPECT_EQ(Items(s.bayes_knobs), "[1][2][][3]");
  // The option's text and the derived service_host change together; an empty nethost would set the
  // default host again.
  EXPECT_EQ(set(RowOf("nethost"), s, "h.example"), 0);
  EXPECT_EQ(s.service_host, "h.example");
}

TEST(EngineOptionTableInitial, EngineStartsFromDefaultsExceptItsOwnValues) {
  const S s = OLEngineOptionTable::initialSettings();
  // The store's defaults.
  EXPECT_EQ(s.spam_threshold, 90);
  EXPECT_EQ(s.ruleupdate, 7200);
  EXPECT_EQ(s.rbl_threshold.low, 1);
  EXPECT_EQ(s.rbl_threshold.high, 99);
  EXPECT_EQ(s.skip_charset_list, "iso-2022-jp,shift-jis,euc-jp");
  EXPECT_TRUE(s.enable_rules);
  // Compared with the store's own entry and not with a literal, because this address depends on
  // the distribution.
  EXPECT_EQ(s.livefeed, OLOptionTable::find("livefeed")->default_value);
  EXPECT_TRUE(s.phrase_engine_on);
  EXPECT_FALSE(s.netcheck_on);
  // The engine's own starting values.
  EXPECT_EQ(s.diagLuaInterval, 0);
  EXPECT_TRUE(s.delay_bg_thread);
  EXPECT_TRUE(s.enable_rule_training);
  EXPECT_FALSE(s.enable_extended_phishing_rules);
  EXPECT_FALSE(s.lua_enable_phishing);
  EXPECT_EQ(s.rbl_max_ips, 4);
  EXPECT_EQ(s.dnscache_nsock, 1024);
  EXPECT_EQ(s.sbl_mode, 1);
  // The option's lower limit is 0, so -1 cannot be set through the setter, which would clamp it.
  // It can only be a starting value.
  EXPECT_EQ(s.dbg_ruleupdate, -1);
  EXPECT_EQ(s.proxy_authtype, "auto");
  EXPECT_EQ(s.spam_timeout, 5);
  // The store does not list the two low_speed options, so the engine's own numbers are the single
  // source of their starting values.
  EXPECT_EQ(s.low_speed_limit, 1000);
  EXPECT_EQ(s.low_speed_time, 10);
  EXPECT_EQ(s.dbg_body_chunks, 1);
  EXPECT_TRUE(s.network_readonly);
  // The store's default for nethost is empty, and an empty name stands for the default host, so
  // the derived member is already filled in before any option is set.
  EXPECT_EQ(s.service_host, OLEngineOptionTable::kDefaultServiceHost);
}

}  // namespace
}  // namespace Orlinde
