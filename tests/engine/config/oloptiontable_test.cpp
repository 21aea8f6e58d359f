/*
 * Checks the option table as data: it counts rows by default value, compares single defaults,
 * looks names up and queries two traits. The tests reach rows either by walking rows() or by
 * asking find(), and NamesAreExact ties the two paths together by comparing addresses. No test
 * changes the table, so their order does not matter. The totals are exact, so adding or removing a
 * row means changing the numbers here too.
 */
#include "config/oloptiontable.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

namespace Orlinde {
namespace {

TEST(OLOptionTable, GroupsOfDefaults) {
  std::map<std::string, int> byDefault;
  // The key is built from the text, so rows whose defaults are equal strings at different
  // addresses share one counter. A new key starts at 0.
  for (const OLOptionRow& row : OLOptionTable::rows()) ++byDefault[row.default_value];
  // The options of the store and the site's score-hash key.
  EXPECT_EQ(OLOptionTable::rows().size(), 287u);
  EXPECT_EQ(byDefault["no"], 59);
  EXPECT_EQ(byDefault["yes"], 45);
  EXPECT_EQ(byDefault[""], 39);
  EXPECT_EQ(byDefault["0"], 28);
  EXPECT_EQ(byDefault["auto"], 5);
}

TEST(OLOptionTable, DefaultsOfSingleOptions) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"bayesian_ignore_easyheaders", "no"},
      {"verbose", "no"},
      {"use_both_mimesections", "yes"},
      {"tmpdir", ""},
      {"proxy_userpwd", ""},
      {"wordtraining_totalspam", "0"},
      {"spamcompiler_version", "auto"},
      {"auto_config", "highend_server"},
      {"diagLuaInterval", "300"},
      {"dnsbl_threshold", "1:99"},
      {"ham_threshold_offset_1", "-41"},
      {"lua_min_ttl", "-300"},
      {"lua_phrase_trust_class_map",
       "BOUNCE:BOUNCE_INTERNAL:REPLY:BLANK:FORWARD:REDIRECT:SPAM:FRAUD:TMPFRAUD:RULEID:ADULT:PHISH"},
      {"lua_ol1_skip_charsets",
       "ISO-2022-JP,ISO-2022-JP-1,ISO-2022-JP-2,ISO-2022-JP-3,ISO-2022-JP-2004"},
      {"msgbl_digest_func", "((filter_subject;filter_body)|md5)"},
      {"num_rule_copies", "2"},
      {"proxy_authtype", "digest,basic"},
      {"skip_charset_list", "iso-2022-jp,shift-jis,euc-jp"},
      {"spam_threshold", "90"},
      {"vkf_max_entries", "5000"},
  };
  for (const Case& c : cases) {
    const OLOptionRow* row = OLOptionTable::find(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_STREQ(row->default_value, c.value) << c.name;
  }
  const std::string repo = OLOptionTable::find("sdk_engine_repository")->default_value;
  EXPECT_EQ(repo.rfind("http://", 0), 0u) << repo;
  // 19 is the length of the expected ending. A shorter value would make size() - 19 wrap round and
  // substr throw, which fails the test.
  EXPECT_EQ(repo.substr(repo.size() - 19), "/orlindesdk/updates");
  const std::string upload = OLOptionTable::find("stat_file_upload_url")->default_value;
  EXPECT_EQ(upload.rfind("http://", 0), 0u) << upload;
  EXPECT_EQ(upload.substr(upload.size() - 19), "/cgi-bin/veskar.cgi");
  EXPECT_STRNE(OLOptionTable::find("livefeed")->default_value, "");
}

TEST(OLOptionTable, NamesAreExact) {
  for (const OLOptionRow& row : OLOptionTable::rows()) {
    // Comparing addresses shows that find returns the table's own row, not a copy. It also rules
    // out duplicates: one lookup could not equal two rows of the same name.
    EXPECT_EQ(OLOptionTable::find(row.name), &row) << row.name;
    const std::string name = row.name;
    bool upper = false;
    for (char c : name) upper = upper || std::isupper(static_cast<unsigned char>(c));
    // Holds both ways: diagLuaInterval must contain a capital, and no other name may.
    EXPECT_EQ(upper, name == "diagLuaInterval") << name;
  }
  // Case and length must match: one changed capital or one trailing blank is enough to miss.
  for (const char* absent : {"use_cache", "diagluainterval", "Spam_threshold", "", "spam_threshold "})
    EXPECT_EQ(OLOptionTable::find(absent), nullptr) << absent;
}

TEST(OLOptionTable, Traits) {
  EXPECT_TRUE(OLOptionTable::isSecret("proxy_userpwd"));
  EXPECT_TRUE(OLOptionTable::isSecret("score_hash_key"));
  EXPECT_TRUE(OLOptionTable::isSecret("update_request_key"));
  int secrets = 0;
  for (const OLOptionRow& row : OLOptionTable::rows()) {
    if ((row.traits & OLOptionTable::kSecret) != 0) {
      ++secrets;
      EXPECT_TRUE(OLOptionTable::isLocalOnly(row.name)) << row.name << ": a secret is local only";
    }
  }
  EXPECT_EQ(secrets, 3);
  for (const char* name :
       {"tmpdir", "dbg_logfile", "sdk_engine_repository", "stat_file_upload_url", "proxy_host",
        "proxy_userpwd", "use_https", "use_secure_http", "enable_auto_update_engine_thread",
        "enable_psdk", "offsetdir", "nethost", "dnscache_dns_server"})
    EXPECT_TRUE(OLOptionTable::isLocalOnly(name)) << name;
  for (const char* name : {"spam_threshold", "num_rule_copies", "auto_config", "enable_rbl_check",
                           "unknown_option"}) {
    // A name the table does not hold, such as unknown_option, gets false from both queries.
    EXPECT_FALSE(OLOptionTable::isLocalOnly(name)) << name;
    EXPECT_FALSE(OLOptionTable::isSecret(name)) << name;
  }
}

}  // namespace
}  // namespace Orlinde
