// The option table: the one registry of every option name. A row gives
// what the option store needs (its default and whether the value is a
// credential or may only be set locally) and what the engine needs (kind,
// limits, fallback, the OLEngineSettings member, effect, initial value).
// Rows are kept in byte order of their names (checked at compile time) so
// that look-ups can search them by halves; the option store's view
// (OLOptionTable) and the engine's view (OLEngineOptionTable) are both
// derived from the one array at compile time.
#include "config/oloptiontable.h"

#include <array>
#include <cstddef>

#include "config/olengineoptiontable.h"
#include "foundation/olnametable.h"

namespace Orlinde {
namespace {

using S = OLEngineSettings;
using E = OLOptionEffect;
using Row = OLEngineOptionRow;

// Rows that pass kMin and kMax set no tighter bound than the table's own integer limits. A
// narrower row replaces just the side it needs: ruleupdate has 60..kMax, so its low end alone is
// tightened, while ham_threshold_offset_1 has -1000..1000 and is bounded on both sides.
constexpr int32_t kMin = OLEngineOptionTable::kIntMin;
constexpr int32_t kMax = OLEngineOptionTable::kIntMax;
// The constants from here to kFileOwn are bits of the row's traits word and are passed to Tr. They
// may be joined with | in one call, as auto_config does with kBoth|kSetter, or added by separate
// Tr calls.
constexpr uint32_t kBoth = OLEngineOptionTable::kBothModes;
// Rows with this bit stay in the engine's view, but OLEngineOptionTable::find answers null for
// them; findAny and rows still give them. Having a store default changes nothing here:
// diagLuaInterval carries both, so the store lists it while find hides it.
constexpr uint32_t kFile = OLEngineOptionTable::kFileOnly;
// Unlike kFile, this bit is not tested by any look-up in the table, so find returns client_product
// or confdir like an ordinary row. Code that has to treat such options differently must test the
// trait itself.
constexpr uint32_t kSetter = OLEngineOptionTable::kSetterOnly;
// Carried by two pair options, auto_training_threshold and netcheck_threshold, whose store default
// is the empty string. The other two pairs, dnsbl_threshold and rbl_threshold, default to "1:99"
// and do not have it.
constexpr uint32_t kKeep = OLEngineOptionTable::kKeepOnEmpty;
// Every row whose name begins with "lua_" has this bit, but nothing derives it from the name. A
// new option of that family has to be given the trait explicitly, or it is an ordinary engine row.
constexpr uint32_t kLuaRow = OLEngineOptionTable::kLua;
// This bit decides membership of the engine's view: InEngine drops a row that has it. Use
// StoreOnly to set it, since that helper also supplies the default that keeps the row in the
// store's view.
constexpr uint32_t kStoreOnlyRow = OLEngineOptionTable::kStoreOnly;
constexpr uint32_t kFileEmpty = OLEngineOptionTable::kFileEmptyWhenAbsent;
constexpr uint32_t kFileOwn = OLEngineOptionTable::kFileOwnOrder;
// This and kLoc belong to storeTraits, a different word from the traits that Tr changes, and go in
// as the last argument of Def. Both words are uint32_t, so the compiler accepts a bit given to the
// wrong helper; it would then be read as whatever that bit means in the other word.
constexpr uint32_t kSec = OLOptionTable::kSecret;
constexpr uint32_t kLoc = OLOptionTable::kLocalOnly;

// Flag fallbacks.
enum FlagFallback { kNo, kYes, kCur };

// Common starting point of the row helpers. It gives a neutral row: limits 0 and 0, fallback
// "current value", no traits, no effect, no member, no initial value and no store entry. Each
// helper then fills in just what differs, so a field a helper does not mention has the value set
// here.
constexpr Row Base(const char* name, OLOptionKind kind) {
  // The initialiser is positional, so it must follow the field order of OLEngineOptionRow. A field
  // inserted or moved there has to be matched here; two neighbours of the same type, such as the
  // limits, could otherwise swap without a compile error.
  return Row{name,    kind,    0,       0,       OLOptionFallback::kCurrent, 0, 0, E::kNone,
             nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr,    nullptr, nullptr, 0};
}
// The type of the member pointer ties the option's kind to its storage: an int32_t member fits
// here, while naming a bool or string member of OLEngineSettings fails to compile. The fallback
// stays "current value", as Base set it.
constexpr Row Int(const char* name, int32_t S::*m, int32_t lo, int32_t hi) {
  Row r = Base(name, OLOptionKind::kInt);
  // The limits are stored as given, and nothing here checks that lo is not above hi or that the
  // initial and default texts lie between them. They can differ on purpose: dbg_ruleupdate accepts
  // 0 and up, yet its initial value is "-1".
  r.min = lo;
  r.max = hi;
  r.intMember = m;
  return r;
}
// An integer whose fallback is a fixed number instead of its current value.
constexpr Row Int(const char* name, int32_t S::*m, int32_t lo, int32_t hi, int32_t fallback) {
  // Four arguments select the overload above, so this is not a recursive call. The row comes back
  // complete, and just its fallback is changed.
  Row r = Int(name, m, lo, hi);
  // Both fields are needed, because a fallback number of 0 looks the same as the one Base leaves.
  // For max_incr_size the row holds 0..kMax with fallback 0, and fallbackKind alone says that 0 is
  // meant and not the current value. For ruleupdate the same two lines give 3600, which differs
  // from its store default "7200".
  r.fallbackKind = OLOptionFallback::kFixed;
  r.fallback = fallback;
  return r;
}
// An integer row without tighter limits, told apart by its fallback kind rather than by a kind of
// its own. Code that switches on the row's kind therefore sees kInt here, and the fallback number
// stays 0. dbg_verbose_level is the one row built this way.
constexpr Row LogLevel(const char* name, int32_t S::*m) {
  Row r = Int(name, m, kMin, kMax);
  r.fallbackKind = OLOptionFallback::kLogLevel;
  return r;
}
// The fallback given here is independent of the two texts added by Init and Def.
// enable_country_training, for example, falls back to its current value, starts as "no" and has
// the store default "yes". Changing one of the three leaves the others as they are.
constexpr Row Flag(const char* name, bool S::*m, FlagFallback fb) {
  Row r = Base(name, OLOptionKind::kFlag);
  r.flagMember = m;
  // kCur needs no work because Base already chose "current value". kNo and kYes both become a
  // fixed fallback, with the number 0 or 1 standing for the flag: enable_rules (kYes) stores 1 and
  // verbose (kNo) stores 0.
  if (fb != kCur) {
    r.fallbackKind = OLOptionFallback::kFixed;
    r.fallback = fb == kYes ? 1 : 0;
  }
  return r;
}
// A mode is kept in an int32_t member like an integer, but has its own kind so that its text is
// not taken for a plain number: track_rule_performance has the default "no". The limits stay 0 and
// 0 from Base and describe no range for this kind.
constexpr Row Mode(const char* name, int32_t S::*m) {
  Row r = Base(name, OLOptionKind::kMode);
  // Only the kind of fallback is set; the number is the 0 from Base. A mode row therefore falls
  // back to 0, not to its current value.
  r.fallbackKind = OLOptionFallback::kFixed;
  r.intMember = m;
  return r;
}
// Limits are left at 0 and 0 and mean nothing for text. The fallback kind remains "current value".
// Some options that look like flags are text rows because they take more words than yes and no,
// such as enable_phrase_engine with its default "auto".
constexpr Row Text(const char* name, std::string S::*m) {
  Row r = Base(name, OLOptionKind::kText);
  r.textMember = m;
  return r;
}
// The value is held as an OLWordList instead of a string. Similar names do not imply the same
// kind: blocked_code_pages is a list, but blocked_charset_list is a text row with an effect, so
// look at the helper used before reading a member.
constexpr Row List(const char* name, OLWordList S::*m) {
  Row r = Base(name, OLOptionKind::kList);
  r.listMember = m;
  return r;
}
constexpr Row Pair(const char* name, OLIntPair S::*m, int32_t lo, int32_t hi) {
  Row r = Base(name, OLOptionKind::kPair);
  r.min = lo;
  r.max = hi;
  r.pairMember = m;
  return r;
}
// The helpers from here to Def take a row by value and return the changed copy, so they nest
// around a kind helper. They change different fields, which makes their nesting order free:
// Tr(Def(...)) and Def(Tr(...)) give the same row.
constexpr Row Tr(Row r, uint32_t traits) {
  // The bits are added, not assigned, so that nested calls accumulate. approved_code_pages gets
  // kBoth from the inner Tr and kFileEmpty from the outer one and ends with both; a plain
  // assignment would lose the inner bits.
  r.traits |= traits;
  return r;
}
// A row has room for a single effect, and a second Eff around the first would replace it. Several
// rows may name the same one, as the four greylisting_ rows do with kGreylist.
constexpr Row Eff(Row r, E effect) {
  r.effect = effect;
  return r;
}
// Sets the value the engine starts with, separate from the store's default. burst_detect_mask has
// "0" here and "102" in Def. A row without this call keeps a null pointer, which is different from
// an initial value of "".
constexpr Row Init(Row r, const char* initial) {
  // The pointer is kept and the text is not copied. Since the rows are constexpr, it has to point
  // to something of static storage duration, which a string literal is.
  r.initial = initial;
  return r;
}
// For an option whose value the store holds under another name. use_cache points to
// "extended_rules" and also shares that row's member, so both rows refer to one setting. With no
// Def, storeDefault stays null and the store does not list use_cache itself. use_https is the
// other pattern: it shares a member with use_secure_http, but both have a Def and are listed.
constexpr Row Store(Row r, const char* storeName) {
  r.storeName = storeName;
  return r;
}
// The option store lists the option under its own name with default `def`
// and the store traits `storeTraits`.
constexpr Row Def(Row r, const char* def, uint32_t storeTraits = 0) {
  // A non-null pointer here is what puts the row into the store's view, so "" is a real default
  // and still lists the option. Rows without Def, such as approved_url_list, are known to the
  // engine alone.
  r.storeDefault = def;
  // Assigned, unlike the bits in Tr. All store traits must be given in one call, as proxy_userpwd
  // does with kSec | kLoc; another Def around it would replace both the default and the traits.
  r.storeTraits = storeTraits;
  return r;
}
// An option only the store lists: the engine neither converts nor reads it.
constexpr Row StoreOnly(const char* name, const char* def) {
  // The kind is a placeholder, since no member pointer is set. That is harmless as long as
  // kStoreOnly keeps the row out of the engine's view; without that trait the engine would meet a
  // text row that has nowhere to store its text.
  Row r = Base(name, OLOptionKind::kText);
  r.traits = kStoreOnlyRow;
  r.storeDefault = def;
  return r;
}

// Every option of the option store, of the setter and of the configuration
// file's direct reading. Initial values differ from the store's defaults
// where the engine starts more conservatively (no Lua rules, background
// threads held back until the first message) until initialise applies the
// table. Defaults of the hosts of the engine-update repository, the
// statistics upload endpoint and the live-feed DNS domain belong to this
// distribution; the paths are fixed by the services.
constexpr Row kRows[] = {
    Tr(Def(Tr(List("approved_code_pages", &S::approved_code_pages), kBoth), ""), kFileEmpty),
    Def(Eff(Text("approved_domain_list", &S::approved_domain_list), E::kDomainList), ""),
    Def(Eff(Text("approved_ip_list", &S::approved_ip_list), E::kIpList), ""),
    Text("approved_url_list", &S::approved_url_list),
    Text("approved_word_list", &S::approved_word_list),
    Def(Int("assert_ignored_ip_list_interval", &S::assert_ignored_ip_list_interval, kMin, kMax), "3600"),
    Def(Int("assert_ignored_ip_list_threshold", &S::assert_ignored_ip_list_threshold, kMin, kMax), "5"),
    Def(Int("assert_upload_interval", &S::assert_upload_interval, kMin, kMax), "86400"),
    Def(Eff(Tr(Text("auto_config", &S::auto_config), kBoth|kSetter), E::kAutoConfig), "highend_server"),
    Def(Tr(Pair("auto_training_threshold", &S::auto_training_threshold, -1000, 1000), kKeep), ""),
    Def(Int("autoignore_interval", &S::autoignore_interval, kMin, kMax), "86400"),
    Def(Eff(Int("autoignore_max_entries", &S::autoignore_max_entries, kMin, kMax), E::kAutoIgnore), "10000"),
    Def(Eff(Int("autoignore_min_required", &S::autoignore_min_required, kMin, kMax), E::kAutoIgnore), "500"),
    Def(Eff(Int("autoignore_ttl", &S::autoignore_ttl, kMin, kMax), E::kAutoIgnore), "604800"),
    Def(Flag("bayesian_ignore_easyheaders", &S::bayesian_ignore_easyheaders, kCur), "no"),
    Def(Flag("block_non_home_languages", &S::block_non_home_languages, kCur), "no"),
    Tr(Def(Eff(Text("blocked_charset_list", &S::blocked_charset_list), E::kCharsetList), ""), kFileEmpty),
    Tr(Def(Tr(List("blocked_code_pages", &S::blocked_code_pages), kBoth), ""), kFileEmpty),
    Tr(Def(Eff(Text("blocked_country_list", &S::blocked_country_list), E::kBlockedCountryList), ""), kFileEmpty),
    Def(Eff(Text("blocked_domain_list", &S::blocked_domain_list), E::kDomainList), ""),
    Def(Eff(Text("blocked_ip_list", &S::blocked_ip_list), E::kIpList), ""),
    Text("blocked_url_list", &S::blocked_url_list),
    Text("blocked_word_list", &S::blocked_word_list),
    Def(Init(Int("burst_detect_mask", &S::burst_detect_mask, kMin, kMax), "0"), "102"),
    Def(Eff(Int("burst_detect_threshold", &S::burst_detect_threshold, kMin, kMax), E::kBurstDetect), "20"),
    Def(Eff(Int("burst_detect_timeout", &S::burst_detect_timeout, kMin, kMax), E::kBurstDetect), "300"),
    Def(Eff(Int("burst_from_threshold", &S::burst_from_threshold, kMin, kMax), E::kBurstDetect), "2"),
    Tr(Text("client_product", &S::client_product), kSetter),
    Tr(Text("client_product_version", &S::client_product_version), kSetter),
    Eff(Tr(Text("confdir", &S::confdir), kSetter), E::kConfDir),
    Def(Text("content_type", &S::content_type), "auto"),
    Def(Flag("convert_unicode", &S::convert_unicode, kCur), "yes"),
    Def(Text("custom_rules_list", &S::custom_rules_list), "", kLoc),
    Eff(Text("dbg_bayesian_knobs", &S::dbg_bayesian_knobs), E::kBayesKnobs),
    Init(Tr(Int("dbg_body_chunks", &S::dbg_body_chunks, kMin, kMax), kFile), "1"),
    Init(Tr(Flag("dbg_engine_disable", &S::dbg_engine_disable, kCur), kFile), "no"),
    Tr(Def(Eff(Tr(Text("dbg_logfile", &S::dbg_logfile), kBoth), E::kLogTarget), "stdout", kLoc), kFileOwn),
    Def(Init(Int("dbg_ruleupdate", &S::dbg_ruleupdate, 0, kMax, 3600), "-1"), "0"),
    Init(Tr(Flag("dbg_simhttp", &S::dbg_simhttp, kCur), kFile), "no"),
    Init(Flag("dbg_simpcre", &S::dbg_simpcre, kCur), "no"),
    Init(Flag("dbg_spamcompiler_skipped", &S::dbg_spamcompiler_skipped, kYes), "no"),
    Init(Flag("dbg_straight_to_cdb", &S::dbg_straight_to_cdb, kYes), "no"),
    Tr(Def(Tr(LogLevel("dbg_verbose_level", &S::dbg_verbose_level), kBoth), "0"), kFileOwn),
    Def(Init(Flag("delay_bg_thread", &S::delay_bg_thread, kCur), "yes"), "no"),
    Def(Init(Tr(Int("diagLuaInterval", &S::diagLuaInterval, kMin, kMax), kFile), "0"), "300"),
    Def(Text("dkim_fixed_time", &S::dkim_fixed_time), ""),
    Def(Text("dkim_public_keys", &S::dkim_public_keys), "", kLoc),
    Def(Init(Int("dns_server_algo", &S::dns_server_algo, kMin, kMax), "1"), "2"),
    Def(Int("dns_server_check_interval", &S::dns_server_check_interval, kMin, kMax), "60"),
    Def(Int("dns_server_check_interval_max", &S::dns_server_check_interval_max, kMin, kMax), "14400"),
    Def(Int("dns_server_group_percent", &S::dns_server_group_percent, kMin, kMax), "20"),
    Def(Init(Int("dns_server_retries", &S::dns_server_retries, kMin, kMax), "1"), "0"),
    Def(Int("dns_server_timing_samples", &S::dns_server_timing_samples, kMin, kMax), "50"),
    Def(Int("dns_test_interval", &S::dns_test_interval, kMin, kMax), "900"),
    Def(Text("dnsbl_list", &S::dnsbl_list), "", kLoc),
    Def(Int("dnsbl_max_domains", &S::dnsbl_max_domains, kMin, kMax), "4"),
    Def(Flag("dnsbl_multihit", &S::dnsbl_multihit, kCur), "no"),
    Def(Pair("dnsbl_threshold", &S::dnsbl_threshold, 0, 100), "1:99"),
    Def(Int("dnsbl_timeout", &S::dnsbl_timeout, kMin, kMax), "1"),
    Def(Init(Int("dnscache_bsc_size", &S::dnscache_bsc_size, kMin, kMax), "0"), "1024"),
    Def(Int("dnscache_bsc_updtime", &S::dnscache_bsc_updtime, kMin, kMax), "1"),
    Def(Init(Int("dnscache_close_fast", &S::dnscache_close_fast, kMin, kMax), "0"), "1"),
    Def(Eff(Text("dnscache_dns_server", &S::dnscache_dns_server), E::kResolver), "", kLoc),
    Def(Flag("dnscache_enable_filecache", &S::dnscache_enable_filecache, kCur), "yes"),
    Def(Int("dnscache_expiration_max_time", &S::dnscache_expiration_max_time, kMin, kMax), "0"),
    Def(Int("dnscache_expiration_timeout", &S::dnscache_expiration_timeout, kMin, kMax), "0"),
    Def(Int("dnscache_max_entries", &S::dnscache_max_entries, kMin, kMax), "100000"),
    Def(Int("dnscache_min_cache_delay", &S::dnscache_min_cache_delay, kMin, kMax), "5"),
    Def(Int("dnscache_min_ttl", &S::dnscache_min_ttl, kMin, kMax), "0"),
    Def(Init(Int("dnscache_nsock", &S::dnscache_nsock, kMin, kMax), "1024"), "128"),
    Def(Int("dnscache_nxdomain_ttl", &S::dnscache_nxdomain_ttl, kMin, kMax), "300"),
    Def(Flag("dnscache_prefer_dudi", &S::dnscache_prefer_dudi, kCur), "yes"),
    Def(Int("dnscache_query_table_size", &S::dnscache_query_table_size, kMin, kMax), "1024"),
    Def(Eff(Text("dudi_override", &S::dudi_override), E::kResolver), "auto"),
    Tr(Def(Tr(List("email_alert_address", &S::email_alert_address), kBoth), "", kLoc), kFileEmpty),
    Def(Int("email_defer_max_count", &S::email_defer_max_count, kMin, kMax), "1"),
    Def(Int("email_defer_max_threshold", &S::email_defer_max_threshold, kMin, kMax), "86"),
    Def(Int("email_defer_min_threshold", &S::email_defer_min_threshold, kMin, kMax), "49"),
    Def(Int("email_defer_ttl", &S::email_defer_ttl, kMin, kMax), "1800"),
    Def(Flag("enable_all_spf", &S::enable_all_spf, kCur), "no"),
    Def(Flag("enable_assert_file_upload_thread", &S::enable_assert_file_upload_thread, kYes), "yes"),
    Def(Flag("enable_auto_update_data_thread", &S::enable_auto_update_data_thread, kYes), "yes"),
    Def(Flag("enable_auto_update_engine_thread", &S::enable_auto_update_engine_thread, kYes), "no", kLoc),
    Def(Flag("enable_autoignore", &S::enable_autoignore, kCur), "no"),
    Def(Flag("enable_burst_detect", &S::enable_burst_detect, kNo), "no"),
    Def(Init(Flag("enable_country_training", &S::enable_country_training, kCur), "no"), "yes"),
    Def(Text("enable_direct_dns", &S::enable_direct_dns), "no"),
    Def(Init(Flag("enable_disk_mode", &S::enable_disk_mode, kCur), "no"), "yes"),
    Def(Flag("enable_dkim", &S::enable_dkim, kYes), "no"),
    Def(Tr(Flag("enable_dnsbl_check", &S::enable_dnsbl_check, kCur), kSetter), "yes"),
    Def(Eff(Flag("enable_dnscache", &S::enable_dnscache, kCur), E::kResolver), "yes"),
    Def(Flag("enable_domain_cache", &S::enable_domain_cache, kCur), "no"),
    Def(Flag("enable_email_defer", &S::enable_email_defer, kNo), "no"),
    Def(Flag("enable_exception_catching", &S::enable_exception_catching, kNo), "yes"),
    Def(Init(Flag("enable_extended_phishing_rules", &S::enable_extended_phishing_rules, kNo), "no"), "yes"),
    Def(Flag("enable_filecleanup_on_retrieve", &S::enable_filecleanup_on_retrieve, kCur), "yes"),
    Def(Flag("enable_filemerge_on_reload", &S::enable_filemerge_on_reload, kCur), "yes"),
    Def(Flag("enable_fingerprint_cache", &S::enable_fingerprint_cache, kCur), "no"),
    Def(Flag("enable_greylisting", &S::enable_greylisting, kCur), "yes"),
    Def(Flag("enable_legitrepute_cache", &S::enable_legitrepute_cache, kCur), "no"),
    Def(Flag("enable_livefeed_defer", &S::enable_livefeed_defer, kNo), "no"),
    Def(Flag("enable_livefeed_sender_repute", &S::enable_livefeed_sender_repute, kCur), "yes"),
    Def(Flag("enable_mmap", &S::enable_mmap, kCur), "no"),
    Def(Flag("enable_msgid_msgbl_type1", &S::enable_msgid_msgbl_type1, kNo), "no"),
    Def(Flag("enable_msgid_query", &S::enable_msgid_query, kNo), "no"),
    Def(Flag("enable_mstat_proxy_bypass", &S::enable_mstat_proxy_bypass, kCur), "no"),
    Def(Flag("enable_newslettercheck_cache", &S::enable_newslettercheck_cache, kCur), "no"),
    Def(Flag("enable_phrase_cache", &S::enable_phrase_cache, kCur), "yes"),
    Def(Eff(Text("enable_phrase_engine", &S::enable_phrase_engine), E::kPhraseEngine), "auto"),
    Def(Tr(Flag("enable_phrase_msg_detect", &S::enable_phrase_msg_detect, kCur), kSetter), "yes"),
    Def(Flag("enable_pinkcap", &S::enable_pinkcap, kCur), "yes"),
    Def(Flag("enable_predata_localip", &S::enable_predata_localip, kNo), "no"),
    Def(Eff(Flag("enable_psdk", &S::enable_psdk, kYes), E::kEnablePsdk), "no", kLoc),
    Def(Flag("enable_pseudodomain", &S::enable_pseudodomain, kCur), "yes"),
    Def(Tr(Flag("enable_rbl_check", &S::enable_rbl_check, kCur), kSetter), "yes"),
    Def(Flag("enable_realtime_spf", &S::enable_realtime_spf, kCur), "no"),
    Def(Init(Flag("enable_rule_training", &S::enable_rule_training, kYes), "yes"), "no"),
    Def(Eff(Flag("enable_rules", &S::enable_rules, kYes), E::kEnableRules), "yes"),
    Def(Flag("enable_spamcompiler", &S::enable_spamcompiler, kYes), "yes"),
    Def(Flag("enable_spamcompiler_cache", &S::enable_spamcompiler_cache, kCur), "yes"),
    Def(Eff(Flag("enable_spamcompiler_v5", &S::enable_spamcompiler_v5, kYes), E::kSpamcompilerV5), "yes"),
    Def(Flag("enable_spamprecompiler", &S::enable_spamprecompiler, kYes), "no"),
    Def(Flag("enable_spf", &S::enable_spf, kCur), "yes"),
    Def(Flag("enable_stat_file", &S::enable_stat_file, kYes), "yes"),
    Def(Flag("enable_stat_file_upload_thread", &S::enable_stat_file_upload_thread, kYes), "yes"),
    Def(Flag("enable_status_upload", &S::enable_status_upload, kYes), "yes"),
    Def(Flag("enable_test_exceptions", &S::enable_test_exceptions, kNo), "no"),
    Def(Flag("enable_testing", &S::enable_testing, kCur), "no"),
    Def(Flag("enable_third_party_dns_test", &S::enable_third_party_dns_test, kNo), "no"),
    Def(Flag("enable_training_updates", &S::enable_training_updates, kCur), "yes"),
    Def(Flag("enable_unknowndomain_check", &S::enable_unknowndomain_check, kCur), "no"),
    Def(Flag("enable_url_cache", &S::enable_url_cache, kCur), "yes"),
    Def(Flag("enable_vkf", &S::enable_vkf, kCur), "no"),
    Def(Flag("enable_winsock_error_code", &S::enable_winsock_error_code, kCur), "no"),
    Init(Flag("enable_word_cache", &S::enable_word_cache, kYes), "no"),
    Def(Flag("enable_word_training", &S::enable_word_training, kYes), "no"),
    Def(Int("engine_update_interval", &S::engine_update_interval, kMin, kMax), "86400", kLoc),
    Tr(Def(Flag("extended_rules", &S::extended_rules, kNo), "no"), kFileOwn),
    Def(Eff(Flag("extended_rules2", &S::extended_rules2, kNo), E::kExtendedRules2), "no"),
    Tr(Def(Eff(Tr(List("extra_tlds", &S::extra_tlds), kBoth), E::kExtraTlds), ""), kFileEmpty),
    Def(Flag("force_from_name", &S::force_from_name, kNo), "no"),
    Def(Flag("force_init_retrieverules", &S::force_init_retrieverules, kNo), "no"),
    Def(Flag("force_msgbl", &S::force_msgbl, kCur), "no"),
    Def(Flag("full_training_weight", &S::full_training_weight, kYes), "no"),
    Def(Eff(Int("greylisting_fail_lifetime", &S::greylisting_fail_lifetime, kMin, kMax), E::kGreylist), "14400"),
    Def(Eff(Int("greylisting_initial_delay", &S::greylisting_initial_delay, kMin, kMax), E::kGreylist), "3600"),
    Def(Eff(Int("greylisting_max_entries", &S::greylisting_max_entries, kMin, kMax), E::kGreylist), "100000"),
    Def(Eff(Int("greylisting_pass_lifetime", &S::greylisting_pass_lifetime, kMin, kMax), E::kGreylist), "3110400"),
    Def(Int("ham_threshold", &S::ham_threshold, 0, kMax), "0"),
    Def(Int("ham_threshold_offset_1", &S::ham_threshold_offset_1, -1000, 1000), "-41"),
    Def(Int("ham_threshold_offset_2", &S::ham_threshold_offset_2, -1000, 1000), "-21"),
    Def(Int("ham_threshold_offset_3", &S::ham_threshold_offset_3, -1000, 1000), "0"),
    Tr(Def(Eff(Text("home_country_list", &S::home_country_list), E::kHomeCountryList), ""), kFileEmpty),
    Tr(Def(Tr(List("home_language_list", &S::home_language_list), kBoth), ""), kFileEmpty),
    Def(Eff(Text("ignored_domain_list", &S::ignored_domain_list), E::kDomainList), ""),
    Def(Eff(Text("ignored_ip_list", &S::ignored_ip_list), E::kIpList), ""),
    Tr(Def(Eff(Tr(List("ignored_stat_file_tokens", &S::ignored_stat_file_tokens), kBoth), E::kIgnoredStatTokens), ""), kFileEmpty),
    Text("ignored_url_list", &S::ignored_url_list),
    Text("ignored_word_list", &S::ignored_word_list),
    Def(Int("lang_threshold", &S::lang_threshold, kMin, kMax), "50"),
    Def(Text("lbl8server_ip", &S::lbl8server_ip), "auto", kLoc),
    Def(Text("lbl_list", &S::lbl_list), "default", kLoc),
    Def(Text("lbl_skip_list", &S::lbl_skip_list), ""),
    Def(Text("livefeed", &S::livefeed), "livefeed.orlinde.net", kLoc),
    Def(Int("livefeed_min_ttl", &S::livefeed_min_ttl, kMin, kMax), "0"),
    Init(Eff(Int("low_speed_limit", &S::low_speed_limit, 0, kMax, 1), E::kUpdateClient), "1000"),
    Init(Eff(Int("low_speed_time", &S::low_speed_time, 0, kMax, 1), E::kUpdateClient), "10"),
    Def(Init(Tr(Flag("lua_adult_as_spam", &S::lua_adult_as_spam, kNo), kLuaRow), "no"), "yes"),
    Def(Tr(Text("lua_config", &S::lua_config), kLuaRow), "default"),
    Def(Tr(Int("lua_dns_timeout", &S::lua_dns_timeout, kMin, kMax), kLuaRow), "250000"),
    Def(Tr(Flag("lua_enable_digests", &S::lua_enable_digests, kNo), kLuaRow), "no"),
    Def(Init(Tr(Flag("lua_enable_dns_queries", &S::lua_enable_dns_queries, kNo), kLuaRow), "no"), "yes"),
    Def(Tr(Flag("lua_enable_dnsbl7_rule", &S::lua_enable_dnsbl7_rule, kNo), kLuaRow), "no"),
    Def(Tr(Flag("lua_enable_fast_ip_check", &S::lua_enable_fast_ip_check, kNo), kLuaRow), "yes"),
    Def(Init(Tr(Flag("lua_enable_heuristic", &S::lua_enable_heuristic, kNo), kLuaRow), "no"), "yes"),
    Def(Init(Tr(Flag("lua_enable_hidden_text", &S::lua_enable_hidden_text, kNo), kLuaRow), "no"), "yes"),
    Def(Tr(Flag("lua_enable_language_filter", &S::lua_enable_language_filter, kNo), kLuaRow), "no"),
    Def(Tr(Flag("lua_enable_lbl8_rule", &S::lua_enable_lbl8_rule, kNo), kLuaRow), "no"),
    Def(Init(Tr(Flag("lua_enable_mailing_list", &S::lua_enable_mailing_list, kNo), kLuaRow), "no"), "yes"),
    Def(Tr(Flag("lua_enable_ol11_rules", &S::lua_enable_ol11_rules, kNo), kLuaRow), "no"),
    Def(Tr(Flag("lua_enable_ol1_rules", &S::lua_enable_ol1_rules, kNo), kLuaRow), "no"),
    Def(Tr(Flag("lua_enable_parse_ol_envfields", &S::lua_enable_parse_ol_envfields, kNo), kLuaRow), "no"),
    Def(Init(Tr(Flag("lua_enable_phishing", &S::lua_enable_phishing, kNo), kLuaRow), "no"), "yes"),
    Def(Tr(Flag("lua_enable_phrases_rule", &S::lua_enable_phrases_rule, kNo), kLuaRow), "no"),
    Def(Init(Tr(Flag("lua_enable_url_coding", &S::lua_enable_url_coding, kNo), kLuaRow), "no"), "yes"),
    Def(Tr(Flag("lua_enable_zones", &S::lua_enable_zones, kNo), kLuaRow), "no"),
    Def(Tr(Int("lua_extra_info_verbose_level", &S::lua_extra_info_verbose_level, kMin, kMax), kLuaRow), "1"),
    Def(Tr(Text("lua_language_filter", &S::lua_language_filter), kLuaRow), "Spanish"),
    Def(Tr(Int("lua_min_ttl", &S::lua_min_ttl, kMin, kMax), kLuaRow), "-300"),
    Def(Tr(Text("lua_ol1_skip_charsets", &S::lua_ol1_skip_charsets), kLuaRow), "ISO-2022-JP,ISO-2022-JP-1,ISO-2022-JP-2,ISO-2022-JP-3,ISO-2022-JP-2004"),
    Def(Tr(Text("lua_phrase_trust_class_map", &S::lua_phrase_trust_class_map), kLuaRow), "BOUNCE:BOUNCE_INTERNAL:REPLY:BLANK:FORWARD:REDIRECT:SPAM:FRAUD:TMPFRAUD:RULEID:ADULT:PHISH"),
    Def(Tr(Text("lua_scoring_algo", &S::lua_scoring_algo), kLuaRow), "embedded"),
    Def(Init(Tr(Flag("lua_shortened_scoring", &S::lua_shortened_scoring, kNo), kLuaRow), "no"), "yes"),
    Def(Init(Tr(Flag("lua_truncate_from_domain", &S::lua_truncate_from_domain, kNo), kLuaRow), "no"), "yes"),
    Def(Init(Tr(Flag("lua_zones_defer_only", &S::lua_zones_defer_only, kNo), kLuaRow), "no"), "yes"),
    Def(Int("max_content_score", &S::max_content_score, kMin, kMax), "100"),
    Def(Int("max_incr_size", &S::max_incr_size, 0, kMax, 0), "100000"),
    Def(Int("max_phish_count", &S::max_phish_count, 0, kMax), "2"),
    Def(Int("max_score_offsets", &S::max_score_offsets, 100, kMax, 200000), "200000"),
    Def(Int("max_scoring_time", &S::max_scoring_time, 0, kMax, 0), "0"),
    Def(Int("max_word_entries", &S::max_word_entries, 0, kMax), "50000"),
    Def(Flag("merge_stat_files", &S::merge_stat_files, kCur), "yes"),
    Def(Int("message_readsize", &S::message_readsize, kMin, kMax), "20000"),
    Def(Int("message_scansize", &S::message_scansize, kMin, kMax), "20000"),
    Def(Int("min_training", &S::min_training, kMin, kMax), "100"),
    Def(Int("msgbl_digest_body_central", &S::msgbl_digest_body_central, kMin, kMax), "100"),
    Def(Int("msgbl_digest_bp", &S::msgbl_digest_bp, kMin, kMax), "150"),
    Def(Int("msgbl_digest_bp_opt", &S::msgbl_digest_bp_opt, kMin, kMax), "100"),
    Def(Int("msgbl_digest_fullmd5", &S::msgbl_digest_fullmd5, kMin, kMax), "50"),
    Def(Text("msgbl_digest_func", &S::msgbl_digest_func), "((filter_subject;filter_body)|md5)"),
    Def(Int("msgbl_digest_mask", &S::msgbl_digest_mask, kMin, kMax), "102"),
    Def(Int("msgbl_digest_nsc", &S::msgbl_digest_nsc, kMin, kMax), "30"),
    Def(Int("msgbl_digest_shingles", &S::msgbl_digest_shingles, kMin, kMax), "100"),
    Def(Flag("msgbl_new_protocol", &S::msgbl_new_protocol, kNo), "yes"),
    Def(Int("mstat_upload_interval", &S::mstat_upload_interval, kMin, kMax), "86400"),
    Def(Eff(Tr(Text("netcheck", &S::netcheck), kBoth), E::kNetcheck), "no"),
    Def(Tr(Pair("netcheck_threshold", &S::netcheck_threshold, 0, 100), kKeep), ""),
    Tr(Def(Eff(Text("nethost", &S::nethost), E::kNethost), "", kLoc), kFileOwn),
    Def(Eff(Int("nettimeout", &S::nettimeout, 0, kMax, 1), E::kUpdateClient), "5"),
    Init(Eff(Flag("network_readonly", &S::network_readonly, kNo), E::kUpdateClient), "yes"),
    Def(Text("nonexistent_user_list", &S::nonexistent_user_list), ""),
    Def(Int("num_rule_copies", &S::num_rule_copies, kMin, kMax), "2"),
    Def(Int("obfuscated_domain_threshold", &S::obfuscated_domain_threshold, kMin, kMax, 1), "0"),
    Def(Text("offsetdir", &S::offsetdir), "", kLoc),
    Def(Int("pcre_match_limit", &S::pcre_match_limit, 0, kMax, 1), "1500"),
    Def(Tr(Text("prodcode", &S::prodcode), kSetter), "5"),
    Tr(Def(Eff(Text("productid", &S::productid), E::kProductId), "", kLoc), kFileEmpty),
    Tr(Def(Init(Eff(Text("proxy_authtype", &S::proxy_authtype), E::kUpdateClient), "auto"), "digest,basic", kLoc), kFileEmpty),
    Tr(Def(Eff(Text("proxy_host", &S::proxy_host), E::kProxyHost), "", kLoc), kFileEmpty),
    Tr(Def(Eff(Text("proxy_userpwd", &S::proxy_userpwd), E::kUpdateClient), "", kSec | kLoc), kFileEmpty),
    Def(Int("qelsdk_assert_stat_interval", &S::qelsdk_assert_stat_interval, kMin, kMax), "86400"),
    Def(Int("qelsdk_ham_threshold", &S::qelsdk_ham_threshold, kMin, kMax), "2"),
    Def(Eff(Int("qelsdk_max_file_entries", &S::qelsdk_max_file_entries, kMin, kMax), E::kStatFileEntries), "100"),
    Def(Eff(Int("qelsdk_max_file_entries2", &S::qelsdk_max_file_entries2, kMin, kMax), E::kStatFileEntries), "1000"),
    Def(Int("qelsdk_quality_threshold", &S::qelsdk_quality_threshold, kMin, kMax), "5"),
    Def(Int("qelsdk_records_count", &S::qelsdk_records_count, kMin, kMax), "0"),
    Def(Int("qelsdk_scanner_count", &S::qelsdk_scanner_count, kMin, kMax), "10"),
    Def(Int("qelsdk_skip_ordinary", &S::qelsdk_skip_ordinary, kMin, kMax), "1"),
    Def(Int("qelsdk_spam_threshold", &S::qelsdk_spam_threshold, kMin, kMax), "98"),
    Def(Int("qelsdk_stat_interval", &S::qelsdk_stat_interval, kMin, kMax), "3600"),
    Def(Flag("qelsdk_stat_purge", &S::qelsdk_stat_purge, kCur), "yes"),
    Def(Text("rbl_list", &S::rbl_list), "", kLoc),
    Def(Init(Int("rbl_max_ips", &S::rbl_max_ips, kMin, kMax), "4"), "1"),
    Def(Eff(Flag("rbl_multihit", &S::rbl_multihit, kCur), E::kBlockListSetting), "no"),
    Def(Pair("rbl_threshold", &S::rbl_threshold, 0, 100), "1:99"),
    Def(Int("rbl_timeout", &S::rbl_timeout, kMin, kMax), "1"),
    Init(Flag("require_spf_for_approved_sender", &S::require_spf_for_approved_sender, kCur), "no"),
    Def(Flag("restrict_to_me", &S::restrict_to_me, kNo), "no"),
    Def(Int("restrict_to_me_factor", &S::restrict_to_me_factor, kMin, kMax), "5"),
    Def(Flag("retrieve_incr_only", &S::retrieve_incr_only, kCur), "no"),
    Def(Text("retrieverules_list", &S::retrieverules_list), ""),
    Def(Int("retrieverules_method", &S::retrieverules_method, 0, kMax), "2"),
    Def(Eff(Text("rule_weights", &S::rule_weights), E::kRuleWeights), ""),
    StoreOnly("ruletraining_totalham", "0"),
    StoreOnly("ruletraining_totalspam", "0"),
    Def(Int("ruleupdate", &S::ruleupdate, 60, kMax, 3600), "7200"),
    Def(Init(Int("sbl_mode", &S::sbl_mode, kMin, kMax), "1"), "0"),
    Def(Flag("scan_attachments", &S::scan_attachments, kNo), "no"),
    Def(Init(Text("score_hash_key", &S::score_hash_key), "orlnd-sh1"), "orlnd-sh1", kSec | kLoc),
    Def(Text("sdk_engine_repository", &S::sdk_engine_repository), "http://update.orlinde.net/orlindesdk/updates", kLoc),
    Tr(Def(Eff(Text("skip_charset_list", &S::skip_charset_list), E::kCharsetList), "iso-2022-jp,shift-jis,euc-jp"), kFileEmpty),
    Def(Eff(Int("spam_threshold", &S::spam_threshold, 0, kMax), E::kSpamThreshold), "90"),
    Init(Tr(Int("spam_timeout", &S::spam_timeout, kMin, kMax), kFile), "5"),
    Def(Text("spambait_user_list", &S::spambait_user_list), ""),
    Tr(Def(Text("spamcompiler_cache_list", &S::spamcompiler_cache_list), ""), kFileEmpty),
    Def(Eff(Text("spamcompiler_version", &S::spamcompiler_version), E::kSpamcompilerVersion), "auto"),
    Def(Int("spf_fail_weight", &S::spf_fail_weight, 0, kMax), "10"),
    Def(Int("spf_helo_fail_weight", &S::spf_helo_fail_weight, 0, kMax), "10"),
    Def(Int("spf_helo_neutral_weight", &S::spf_helo_neutral_weight, 0, kMax), "0"),
    Def(Int("spf_helo_none_weight", &S::spf_helo_none_weight, 0, kMax), "0"),
    Def(Int("spf_helo_pass_weight", &S::spf_helo_pass_weight, 0, kMax), "0"),
    Def(Int("spf_helo_permerror_weight", &S::spf_helo_permerror_weight, 0, kMax), "0"),
    Def(Int("spf_helo_softfail_weight", &S::spf_helo_softfail_weight, 0, kMax), "5"),
    Def(Int("spf_helo_temperror_weight", &S::spf_helo_temperror_weight, 0, kMax), "0"),
    Def(Eff(Text("spf_list", &S::spf_list), E::kSpfList), ""),
    Def(Int("spf_max_entries", &S::spf_max_entries, 0, kMax), "50000"),
    Def(Int("spf_neutral_weight", &S::spf_neutral_weight, 0, kMax), "0"),
    Def(Int("spf_none_weight", &S::spf_none_weight, 0, kMax), "0"),
    Def(Int("spf_pass_weight", &S::spf_pass_weight, 0, kMax), "0"),
    Def(Int("spf_permerror_weight", &S::spf_permerror_weight, 0, kMax), "0"),
    Def(Int("spf_recursion_depth", &S::spf_recursion_depth, 0, kMax), "20"),
    Def(Int("spf_softfail_weight", &S::spf_softfail_weight, 0, kMax), "5"),
    Def(Int("spf_temperror_weight", &S::spf_temperror_weight, 0, kMax), "0"),
    Tr(Def(Eff(Text("spoofed_sender_list", &S::spoofed_sender_list), E::kSpoofedSenders), ""), kFileEmpty),
    Def(Text("stat_file_upload_url", &S::stat_file_upload_url), "http://stats.orlinde.net/cgi-bin/veskar.cgi", kLoc),
    Def(Int("target_throughput", &S::target_throughput, 0, kMax, 0), "0"),
    Tr(Def(Eff(Text("tmpdir", &S::tmpdir), E::kTmpDir), "", kLoc), kFileOwn),
    Tr(Def(Mode("track_rule_performance", &S::track_rule_performance), "no"), kFileOwn),
    Def(Int("training_write_buffer", &S::training_write_buffer, kMin, kMax, 1), "1000"),
    Def(Int("unknowndomain_delay", &S::unknowndomain_delay, kMin, kMax), "1800"),
    Def(Int("unknowndomain_lifetime", &S::unknowndomain_lifetime, kMin, kMax), "3456000"),
    Def(Init(Int("unknowndomain_offset", &S::unknowndomain_offset, kMin, kMax), "20"), "30"),
    Def(Eff(Text("update_ca_file", &S::update_ca_file), E::kUpdateClient), "", kLoc),
    Def(Eff(Int("update_max_download_size", &S::update_max_download_size, 4096, kMax), E::kUpdateClient), "268435456", kLoc),
    Def(Eff(Text("update_request_key", &S::update_request_key), E::kUpdateClient), OLEngineOptionTable::kDefaultRequestKey, kSec | kLoc),
    Def(Flag("use_both_mimesections", &S::use_both_mimesections, kNo), "yes"),
    Tr(Store(Flag("use_cache", &S::extended_rules, kNo), "extended_rules"), kFileOwn),
    Def(Flag("use_fraud_rules_only", &S::use_fraud_rules_only, kNo), "no"),
    Tr(Def(Eff(Flag("use_https", &S::use_secure_http, kYes), E::kUpdateClient), "no", kLoc), kFileOwn),
    Tr(Init(Tr(Flag("use_internal_rpc", &S::use_internal_rpc, kCur), kFile), "no"), kFileOwn),
    Def(Flag("use_score_history", &S::use_score_history, kNo), "no"),
    Def(Flag("use_score_offsets", &S::use_score_offsets, kNo), "no"),
    Tr(Def(Eff(Flag("use_secure_http", &S::use_secure_http, kYes), E::kUpdateClient), "no", kLoc), kFileOwn),
    Init(Tr(Flag("use_shared_http", &S::use_shared_http, kCur), kFile), "no"),
    Tr(Def(Flag("verbose", &S::verbose, kNo), "no"), kFileOwn),
    Def(Int("vkf_bulk_threshold", &S::vkf_bulk_threshold, 0, kMax), "5"),
    Def(Int("vkf_cleanup_threshold", &S::vkf_cleanup_threshold, 0, kMax), "5"),
    Def(Int("vkf_match_threshold", &S::vkf_match_threshold, 0, kMax), "65"),
    Def(Int("vkf_max_entries", &S::vkf_max_entries, 0, kMax), "5000"),
    StoreOnly("wordtraining_totalham", "0"),
    StoreOnly("wordtraining_totalspam", "0"),
    Def(Tr(List("xclient_trusted_proxy_list", &S::xclient_trusted_proxy_list), kBoth), ""),
};

// The look-ups depend on this order, and a repeated name would make their answer ambiguous, so a
// misplaced row stops the build. Byte order is not always the expected one: '1' (0x31) is below
// '_' (0x5F), so lua_enable_ol11_rules comes before lua_enable_ol1_rules, and '_' is below 'b', so
// dns_test_interval comes before dnsbl_list. A name that is a prefix of another, as extended_rules
// is of extended_rules2, comes first.
static_assert(OLOptionTable::sortedByName(std::span<const Row>(kRows)),
              "option rows must be sorted by name, without repeats");

// The two filters are independent, and a row may pass both. spam_threshold is in both views,
// approved_word_list just in the engine's, and ruletraining_totalham just in the store's.
constexpr bool InEngine(const Row& row) {
  return (row.traits & OLEngineOptionTable::kStoreOnly) == 0;
}
// The test is on the pointer, not on the text, so an option with the default "" is listed. Adding
// or removing Def on a row is therefore enough to change what the store knows.
constexpr bool InStore(const Row& row) { return row.storeDefault != nullptr; }

// Does no conversion; it exists so that Project can be given a converter of the same form for both
// views.
constexpr Row AsEngineRow(const Row& row) { return row; }
// Only the store's three fields are carried over, and storeTraits becomes the traits of the new
// row. That is why isSecret and isLocalOnly test row->traits with the store's bits, while the same
// field name on an engine row holds the engine's bits. The name and default still point to the
// same literals.
constexpr OLOptionRow AsStoreRow(const Row& row) {
  return OLOptionRow{row.name, row.storeDefault, row.storeTraits};
}

// The filter is a template argument rather than a function parameter so that the count is a
// constant for each filter and can serve as an array size in Project.
template <bool (*Keep)(const Row&)>
constexpr size_t CountRows() {
  // This must count with the same filter that Project copies with. A smaller count would make
  // Project write past its array, which a constant evaluation rejects; a larger one would leave
  // empty rows at the end and break the name order the look-ups need.
  size_t n = 0;
  for (const Row& row : kRows)
    if (Keep(row)) ++n;
  return n;
}

// The rows `Keep` selects, in table order, each converted by `Make`.
template <class Out, bool (*Keep)(const Row&), Out (*Make)(const Row&)>
constexpr std::array<Out, CountRows<Keep>()> Project() {
  // The braces give every element a defined value first. The copy loop then overwrites each one,
  // because the size is the number of rows it will keep.
  std::array<Out, CountRows<Keep>()> out{};
  // The next free place in the output, advanced only when a row is kept. With the first rows of
  // the table and the store's filter, approved_code_pages, approved_domain_list and
  // approved_ip_list go to 0, 1 and 2, approved_url_list and approved_word_list are skipped, and
  // assert_ignored_ip_list_interval goes to 3.
  size_t j = 0;
  for (const Row& row : kRows)
    if (Keep(row)) out[j++] = Make(row);
  // Rows are dropped but never reordered, so a view of the sorted table is sorted too. The one
  // static_assert on kRows thus covers both views, which a change to this function must preserve.
  return out;
}

// The engine's view: every row but the store-only ones.
constexpr auto kEngineRows = Project<Row, InEngine, AsEngineRow>();
// The option store's view: name, default and store traits of every row the
// store lists under its own name.
constexpr auto kStoreRows = Project<OLOptionRow, InStore, AsStoreRow>();

}  // namespace

// The span refers to a constexpr array at namespace scope, so it, and the row pointers that find
// returns, stay valid for the whole run and need no lock: the rows are constant.
std::span<const OLOptionRow> OLOptionTable::rows() { return kStoreRows; }

// Searches the store's view alone. A name the engine knows but the store does not list, such as
// use_cache or client_product, gives null here although OLEngineOptionTable::findAny has a row for
// it.
const OLOptionRow* OLOptionTable::find(std::string_view name) {
  return FindRowByName(rows(), name);
}

// Answers from the kSec bit given in Def, which proxy_userpwd, score_hash_key and
// update_request_key have. False has two meanings, an ordinary option or a name the store does not
// list; a caller that must tell them apart has to use find.
bool OLOptionTable::isSecret(std::string_view name) {
  const OLOptionRow* row = find(name);
  // The null test must come first, because an unknown name has no row to read the traits from.
  return row != nullptr && (row->traits & kSecret) != 0;
}

// Works as isSecret does, on the other store bit, and also gives false for a name that is not
// listed. The two bits are independent: tmpdir is local without being a credential. An option
// reachable under two names needs the bit on both rows, as use_https and use_secure_http have it.
bool OLOptionTable::isLocalOnly(std::string_view name) {
  const OLOptionRow* row = find(name);
  return row != nullptr && (row->traits & kLocalOnly) != 0;
}

// Includes the file-only rows that find hides, so code that walks this span and must leave them
// out has to test kFileOnly itself. Rows made by StoreOnly are absent.
std::span<const OLEngineOptionRow> OLEngineOptionTable::rows() { return kEngineRows; }

// The look-up for callers that also need file-only options: spam_timeout is found here and not by
// find. Null means that the engine has no such option, which includes the four StoreOnly names.
const OLEngineOptionRow* OLEngineOptionTable::findAny(std::string_view name) {
  return FindRowByName(rows(), name);
}

// Narrows findAny so that a file-only option looks like an unknown one. For "use_shared_http"
// findAny returns a row, its kFileOnly bit is set, and the result is null; for "use_https" the bit
// is clear and the row is returned.
const OLEngineOptionRow* OLEngineOptionTable::find(std::string_view name) {
  const Row* row = findAny(name);
  // A missing row and a hidden one give the same null, so a caller cannot learn from it that the
  // name exists. The order of the two tests matters, as the second one reads the row.
  if (row == nullptr || (row->traits & kFileOnly) != 0) return nullptr;
  return row;
}

}  // namespace Orlinde
