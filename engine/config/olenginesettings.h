// OLEngineSettings: the converted value of every engine option, one member
// per option named after it, plus the values derived from them (the
// network-check and phrase-engine switches, the rule-weight map, the set of
// extra top-level domains, the Bayes tuning list).
//
// A plain value type. The engine keeps one instance guarded by its option
// lock (exclusive while an option is applied, shared for a scoring pass);
// the option table (OLEngineOptionTable) fills it. Initial values come from
// OLEngineOptionTable::initialSettings, never from the member initialisers
// below, which only make a default-constructed value well defined.
#ifndef ORLINDE_ENGINE_CONFIG_OLENGINESETTINGS_H_
#define ORLINDE_ENGINE_CONFIG_OLENGINESETTINGS_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Orlinde {

// A threshold pair written "low:high"; `text` is the value last stored.
struct OLIntPair {
  std::string text;
  int32_t low = 0;
  int32_t high = 0;
};

// A comma-separated list: `text` as given, `items` trimmed, lower-cased,
// without empty items, in order.
struct OLWordList {
  std::string text;
  std::vector<std::string> items;
};

struct OLEngineSettings {
  // ---- options (the members of use_cache and use_https are those of
  // extended_rules and use_secure_http) ----
  int32_t dbg_verbose_level = 0;
  bool verbose = false;
  std::string dbg_logfile;
  int32_t dbg_ruleupdate = 0;
  bool dbg_simpcre = false;
  bool dbg_spamcompiler_skipped = false;
  bool dbg_straight_to_cdb = false;
  std::string dbg_bayesian_knobs;
  bool enable_exception_catching = false;
  bool enable_test_exceptions = false;
  bool enable_testing = false;
  int32_t track_rule_performance = 0;
  bool enable_status_upload = false;
  std::string auto_config;
  std::string confdir;
  std::string tmpdir;
  std::string offsetdir;
  std::string productid;
  std::string prodcode;
  std::string client_product;
  std::string client_product_version;
  int32_t num_rule_copies = 0;
  bool delay_bg_thread = false;
  std::string nethost;
  int32_t nettimeout = 0;
  int32_t ruleupdate = 0;
  bool use_secure_http = false;
  bool network_readonly = false;
  int32_t low_speed_limit = 0;
  int32_t low_speed_time = 0;
  std::string proxy_host;
  std::string proxy_userpwd;
  std::string proxy_authtype;
  std::string livefeed;
  std::string retrieverules_list;
  int32_t retrieverules_method = 0;
  bool retrieve_incr_only = false;
  bool enable_filecleanup_on_retrieve = false;
  bool enable_filemerge_on_reload = false;
  bool force_init_retrieverules = false;
  int32_t max_incr_size = 0;
  bool enable_disk_mode = false;
  bool enable_winsock_error_code = false;
  bool enable_auto_update_data_thread = false;
  bool enable_auto_update_engine_thread = false;
  int32_t engine_update_interval = 0;
  std::string sdk_engine_repository;
  std::string spamcompiler_cache_list;
  int32_t spam_threshold = 0;
  int32_t ham_threshold = 0;
  int32_t ham_threshold_offset_1 = 0;
  int32_t ham_threshold_offset_2 = 0;
  int32_t ham_threshold_offset_3 = 0;
  int32_t max_content_score = 0;
  bool restrict_to_me = false;
  int32_t restrict_to_me_factor = 0;
  bool enable_pinkcap = false;
  int32_t target_throughput = 0;
  int32_t max_scoring_time = 0;
  int32_t message_scansize = 0;
  int32_t message_readsize = 0;
  bool use_both_mimesections = false;
  bool scan_attachments = false;
  // Key of the own-score header digest (9 characters by default); an
  // installation sets its own so that only its engines trust the header.
  std::string score_hash_key;
  int32_t max_phish_count = 0;
  int32_t obfuscated_domain_threshold = 0;
  std::string home_country_list;
  OLWordList home_language_list;
  bool block_non_home_languages = false;
  int32_t lang_threshold = 0;
  std::string blocked_country_list;
  OLWordList blocked_code_pages;
  OLWordList approved_code_pages;
  std::string blocked_charset_list;
  std::string skip_charset_list;
  bool convert_unicode = false;
  std::string content_type;
  OLWordList extra_tlds;
  bool enable_rules = false;
  bool use_fraud_rules_only = false;
  std::string rule_weights;
  int32_t pcre_match_limit = 0;
  bool extended_rules = false;
  bool extended_rules2 = false;
  bool enable_spamcompiler = false;
  bool enable_spamprecompiler = false;
  std::string spamcompiler_version;
  bool enable_spamcompiler_v5 = false;
  bool enable_psdk = false;
  std::string enable_phrase_engine;
  bool enable_phrase_cache = false;
  bool enable_phrase_msg_detect = false;
  std::string custom_rules_list;
  bool enable_pseudodomain = false;
  bool enable_fingerprint_cache = false;
  bool enable_domain_cache = false;
  bool enable_url_cache = false;
  bool enable_legitrepute_cache = false;
  bool enable_spamcompiler_cache = false;
  bool enable_newslettercheck_cache = false;
  bool enable_word_cache = false;
  bool enable_mmap = false;
  bool enable_extended_phishing_rules = false;
  bool enable_rule_training = false;
  bool full_training_weight = false;
  bool enable_word_training = false;
  OLIntPair auto_training_threshold;
  int32_t min_training = 0;
  int32_t max_word_entries = 0;
  int32_t training_write_buffer = 0;
  bool bayesian_ignore_easyheaders = false;
  bool enable_training_updates = false;
  bool enable_country_training = false;
  bool use_score_offsets = false;
  int32_t max_score_offsets = 0;
  bool use_score_history = false;
  bool enable_greylisting = false;
  int32_t greylisting_initial_delay = 0;
  int32_t greylisting_fail_lifetime = 0;
  int32_t greylisting_pass_lifetime = 0;
  int32_t greylisting_max_entries = 0;
  bool enable_autoignore = false;
  int32_t autoignore_interval = 0;
  int32_t autoignore_max_entries = 0;
  int32_t autoignore_min_required = 0;
  int32_t autoignore_ttl = 0;
  std::string blocked_ip_list;
  std::string approved_ip_list;
  std::string ignored_ip_list;
  std::string blocked_domain_list;
  std::string approved_domain_list;
  std::string ignored_domain_list;
  std::string spoofed_sender_list;
  std::string spambait_user_list;
  std::string nonexistent_user_list;
  OLWordList email_alert_address;
  std::string lbl_skip_list;
  std::string approved_url_list;
  std::string approved_word_list;
  std::string blocked_url_list;
  std::string blocked_word_list;
  std::string ignored_url_list;
  std::string ignored_word_list;
  std::string netcheck;
  OLIntPair netcheck_threshold;
  std::string lbl_list;
  std::string rbl_list;
  OLIntPair rbl_threshold;
  bool rbl_multihit = false;
  int32_t rbl_timeout = 0;
  int32_t rbl_max_ips = 0;
  std::string dnsbl_list;
  OLIntPair dnsbl_threshold;
  bool dnsbl_multihit = false;
  int32_t dnsbl_timeout = 0;
  int32_t dnsbl_max_domains = 0;
  bool enable_rbl_check = false;
  bool enable_dnsbl_check = false;
  std::string lbl8server_ip;
  int32_t sbl_mode = 0;
  bool force_msgbl = false;
  bool msgbl_new_protocol = false;
  bool enable_msgid_query = false;
  bool enable_msgid_msgbl_type1 = false;
  bool enable_livefeed_sender_repute = false;
  bool enable_livefeed_defer = false;
  bool enable_predata_localip = false;
  bool force_from_name = false;
  bool enable_unknowndomain_check = false;
  int32_t unknowndomain_offset = 0;
  int32_t unknowndomain_delay = 0;
  int32_t unknowndomain_lifetime = 0;
  std::string dudi_override;
  bool enable_dnscache = false;
  int32_t dnscache_query_table_size = 0;
  int32_t dnscache_max_entries = 0;
  int32_t dnscache_nsock = 0;
  int32_t dnscache_bsc_size = 0;
  int32_t dnscache_bsc_updtime = 0;
  int32_t dnscache_expiration_max_time = 0;
  int32_t dnscache_expiration_timeout = 0;
  bool dnscache_enable_filecache = false;
  int32_t dnscache_nxdomain_ttl = 0;
  int32_t dnscache_min_ttl = 0;
  int32_t livefeed_min_ttl = 0;
  int32_t dnscache_min_cache_delay = 0;
  int32_t dnscache_close_fast = 0;
  bool dnscache_prefer_dudi = false;
  std::string dnscache_dns_server;
  std::string enable_direct_dns;
  int32_t dns_server_algo = 0;
  int32_t dns_server_timing_samples = 0;
  int32_t dns_server_group_percent = 0;
  int32_t dns_server_check_interval = 0;
  int32_t dns_server_check_interval_max = 0;
  int32_t dns_server_retries = 0;
  bool enable_third_party_dns_test = false;
  int32_t dns_test_interval = 0;
  bool enable_spf = false;
  bool enable_all_spf = false;
  bool enable_realtime_spf = false;
  bool require_spf_for_approved_sender = false;
  std::string spf_list;
  int32_t spf_max_entries = 0;
  int32_t spf_recursion_depth = 0;
  int32_t spf_pass_weight = 0;
  int32_t spf_fail_weight = 0;
  int32_t spf_softfail_weight = 0;
  int32_t spf_temperror_weight = 0;
  int32_t spf_permerror_weight = 0;
  int32_t spf_neutral_weight = 0;
  int32_t spf_none_weight = 0;
  int32_t spf_helo_pass_weight = 0;
  int32_t spf_helo_fail_weight = 0;
  int32_t spf_helo_softfail_weight = 0;
  int32_t spf_helo_temperror_weight = 0;
  int32_t spf_helo_permerror_weight = 0;
  int32_t spf_helo_neutral_weight = 0;
  int32_t spf_helo_none_weight = 0;
  bool enable_dkim = false;
  std::string dkim_fixed_time;
  std::string dkim_public_keys;
  int32_t qelsdk_records_count = 0;
  int32_t qelsdk_scanner_count = 0;
  int32_t qelsdk_skip_ordinary = 0;
  int32_t qelsdk_stat_interval = 0;
  int32_t qelsdk_assert_stat_interval = 0;
  int32_t qelsdk_quality_threshold = 0;
  bool qelsdk_stat_purge = false;
  int32_t qelsdk_ham_threshold = 0;
  int32_t qelsdk_spam_threshold = 0;
  int32_t qelsdk_max_file_entries = 0;
  int32_t qelsdk_max_file_entries2 = 0;
  int32_t mstat_upload_interval = 0;
  int32_t assert_upload_interval = 0;
  bool enable_stat_file = false;
  bool enable_stat_file_upload_thread = false;
  bool enable_assert_file_upload_thread = false;
  std::string stat_file_upload_url;
  std::string update_ca_file;            // extra CA certificates for https (PEM)
  int32_t update_max_download_size = 0;  // bytes; longest answer or file accepted
  std::string update_request_key;        // a credential: never logged
  bool merge_stat_files = false;
  OLWordList ignored_stat_file_tokens;
  bool enable_mstat_proxy_bypass = false;
  int32_t assert_ignored_ip_list_threshold = 0;
  int32_t assert_ignored_ip_list_interval = 0;
  std::string msgbl_digest_func;
  int32_t msgbl_digest_mask = 0;
  int32_t msgbl_digest_nsc = 0;
  int32_t msgbl_digest_fullmd5 = 0;
  int32_t msgbl_digest_bp = 0;
  int32_t msgbl_digest_body_central = 0;
  int32_t msgbl_digest_bp_opt = 0;
  int32_t msgbl_digest_shingles = 0;
  bool enable_vkf = false;
  int32_t vkf_max_entries = 0;
  // Connecting addresses allowed to name the client in an XCLIENT envelope
  // line (IPv4 or IPv6 texts; default empty: XCLIENT is ignored).
  OLWordList xclient_trusted_proxy_list;
  int32_t vkf_match_threshold = 0;
  int32_t vkf_bulk_threshold = 0;
  int32_t vkf_cleanup_threshold = 0;
  bool enable_burst_detect = false;
  int32_t burst_detect_threshold = 0;
  int32_t burst_detect_mask = 0;
  int32_t burst_from_threshold = 0;
  int32_t burst_detect_timeout = 0;
  bool enable_email_defer = false;
  int32_t email_defer_min_threshold = 0;
  int32_t email_defer_max_threshold = 0;
  int32_t email_defer_max_count = 0;
  int32_t email_defer_ttl = 0;
  std::string lua_config;
  bool lua_adult_as_spam = false;
  int32_t lua_dns_timeout = 0;
  bool lua_enable_digests = false;
  bool lua_enable_dnsbl7_rule = false;
  bool lua_enable_dns_queries = false;
  bool lua_enable_fast_ip_check = false;
  bool lua_enable_heuristic = false;
  bool lua_enable_hidden_text = false;
  bool lua_enable_language_filter = false;
  bool lua_enable_lbl8_rule = false;
  bool lua_enable_mailing_list = false;
  bool lua_enable_parse_ol_envfields = false;
  bool lua_enable_phishing = false;
  bool lua_enable_phrases_rule = false;
  bool lua_enable_ol11_rules = false;
  bool lua_enable_ol1_rules = false;
  bool lua_enable_url_coding = false;
  bool lua_enable_zones = false;
  int32_t lua_extra_info_verbose_level = 0;
  std::string lua_language_filter;
  int32_t lua_min_ttl = 0;
  std::string lua_phrase_trust_class_map;
  std::string lua_ol1_skip_charsets;
  std::string lua_scoring_algo;
  bool lua_shortened_scoring = false;
  bool lua_truncate_from_domain = false;
  bool lua_zones_defer_only = false;

  // ---- settings read only from the configuration file ----
  int32_t diagLuaInterval = 0;  // seconds between Lua self-test passes
  int32_t spam_timeout = 0;
  bool use_internal_rpc = false;
  bool use_shared_http = false;
  bool dbg_simhttp = false;
  int32_t dbg_body_chunks = 0;
  bool dbg_engine_disable = false;

  // ---- derived values ----
  // Network checks on ("yes") or off ("no"); other netcheck texts leave it
  // for initialise to decide.
  bool netcheck_on = false;
  // The phrase engine; enable_phrase_engine "no" or a spamcompiler_version
  // other than 5.2 switches it off, nothing switches it on again.
  bool phrase_engine_on = true;
  // ignored_stat_file_tokens holds the item "raw": the scanner bridge
  // leaves out its raw (assertion, feedback, API and server) records.
  bool raw_records_off = false;
  // Update-service host in effect: nethost, or the built-in host when empty.
  std::string service_host;
  // rule_weights: rule id to weight.
  std::map<int32_t, double> rule_weight_map;
  // extra_tlds as a set.
  std::set<std::string> extra_tld_set;
  // dbg_bayesian_knobs split at ":".
  std::vector<std::string> bayes_knobs;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CONFIG_OLENGINESETTINGS_H_
