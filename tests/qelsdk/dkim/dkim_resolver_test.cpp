// The library context's DNS lookup context: one of the library's own made
// and released with the library context, a borrowed one left to its owner,
// the answer cache file's permission check, key query answers turned into
// key text and signature outcomes, and key records served by a local
// unbound, read through the resolver's raw TXT answers, verifying
// python3-dkim's signatures made with opendkim-genkey keys.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "dkim.h"
#include "dkim_internal.h"
#include "dns_rr.h"
#include "dudi_internal.h"
#include "qelsdk/dkim/dkim_dns_driver.h"
#include "qelsdk/dkim/dkim_sign_driver.h"
#include "qelsdk/newerbl/resolver/dns_engine_test_util.h"

namespace {

using orlinde_test::RunPythonScript;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;

constexpr int kSkip = 77;

TEST(DkimResolver, OwnLookupContextLivesWithTheLibrary) {
  struct Case {
    const char* name;
    unsigned max_ctx, wait, table, nx_ttl;
    bool made;
  };
  const Case cases[] = {
      {"defaults", 1, 0, 64, 60, true},
      {"wait time set", 4, 1500, 16, 0, true},
      {"no worker count", 0, 0, 64, 60, false},
      {"empty query table", 1, 0, 0, 60, false},
      {"negative time-to-live out of range", 1, 0, 64, 0x80000000u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DKIM_LIB* lib = dkim_lib_init_internal_resolver(c.max_ctx, "127.0.0.1", 53, c.wait, c.table, 1 << 16,
                                                    c.nx_ttl, 0, nullptr);
    if (!c.made) {
      EXPECT_EQ(lib, nullptr);
      continue;
    }
    ASSERT_NE(lib, nullptr);
    DKIM_RESOLVER* res = lib->dkiml_resolver;
    ASSERT_NE(res->dudi, nullptr);
    EXPECT_EQ(res->is_external, 0);
    // A running context whose only node is the asynchronous service's
    // wake-up node.
    EXPECT_EQ(dudi_nactive(res->dudi), 1);
    uint32_t timeout = 0;
    ASSERT_EQ(dkim_get_option(lib, DKIM_OPTS_TIMEOUT, &timeout, 4), DKIM_OK);
    EXPECT_EQ(timeout, c.wait != 0 ? c.wait : 300u);
    // The library's own context is neither replaced nor made twice.
    DUDI other = nullptr;
    ASSERT_EQ(dudi_init(&other, 4, 0, 0), ERBLE_OK);
    EXPECT_EQ(dkim_lib_set_resolver(lib, other), DKIM_INTERNAL);
    EXPECT_EQ(dkim_lib_init_resolver(res, nullptr, 53, 4, 0, 0, 0, nullptr), DKIM_BAD_PARAM);
    EXPECT_EQ(res->dudi != other, true);
    EXPECT_EQ(dudi_free(other), ERBLE_OK);
    EXPECT_EQ(dkim_lib_close(lib), DKIM_OK);  // frees the context (leaks show under ASan)
  }
  EXPECT_EQ(dkim_lib_init_resolver(nullptr, nullptr, 53, 4, 0, 0, 0, nullptr), DKIM_BAD_PARAM);
}

TEST(DkimResolver, BorrowedLookupContextIsLeftToItsOwner) {
  DUDI host = nullptr;
  ASSERT_EQ(dudi_init(&host, 16, 0, 0), ERBLE_OK);
  EXPECT_EQ(dkim_lib_init_external_resolver(0, 0, host), nullptr);
  EXPECT_EQ(dkim_lib_init_external_resolver(2, 0, nullptr), nullptr);

  DKIM_LIB* lib = dkim_lib_init_external_resolver(2, 0, host);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->dkiml_resolver->dudi, host);
  EXPECT_EQ(lib->dkiml_resolver->is_external, 1);
  EXPECT_EQ(lib->dkiml_timeout, 300u);
  EXPECT_EQ(dkim_lib_set_resolver(lib, host), DKIM_OK);  // a borrowed one may be bound again
  // ... but not replaced under the asynchronous service, which waits on it.
  DUDI second = nullptr;
  ASSERT_EQ(dudi_init(&second, 4, 0, 0), ERBLE_OK);
  EXPECT_EQ(dkim_lib_set_resolver(lib, second), DKIM_INTERNAL);
  EXPECT_EQ(lib->dkiml_resolver->dudi, host);
  EXPECT_EQ(dudi_free(second), ERBLE_OK);
  EXPECT_EQ(dkim_lib_set_resolver(lib, nullptr), DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_lib_set_resolver(nullptr, host), DKIM_BAD_PARAM);

  // A signature without a caller's key on a context whose lookup context
  // serves no queries is a lookup failure, not a verdict on the signature.
  const auto s = dkim_test::SignWith(dkim_test::SampleMessage(), dkim_test::Key2048().pem);
  ASSERT_EQ(s.rc, DKIM_OK);
  const std::string m = dkim_test::WithField(s.field, dkim_test::SampleMessage());
  DKIM_ERR st = DKIM_OK;
  DKIM* d = dkim_verify(lib, "t", &st);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dkim_chunk(d, reinterpret_cast<const unsigned char*>(m.data()), static_cast<unsigned>(m.size())),
            DKIM_RESOLV_ERROR);
  dkim_free(d);
  EXPECT_EQ(dkim_lib_close(lib), DKIM_OK);

  // The host's context outlives the library context, whole.
  EXPECT_EQ(dudi_nactive(host), 0);
  DKIM_LIB* plain = dkim_lib_init();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(dkim_lib_set_resolver(plain, host), DKIM_OK);
  EXPECT_EQ(dkim_lib_close(plain), DKIM_OK);
  EXPECT_EQ(dudi_free(host), ERBLE_OK);
}

TEST(DkimResolver, CacheFileWritableByOthersIsRefused) {
  TempDir dir("orlinde_dkim_resolver");
  // A dump written by a library context of its own at close.
  const std::string dump = dir.file("dump");
  DKIM_LIB* writer = dkim_lib_init_internal_resolver(1, "127.0.0.1", 53, 0, 16, 1 << 16, 60, 0, dump.c_str());
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(dkim_lib_close(writer), DKIM_OK);
  const std::string saved = orlinde_test::ReadFile(dump);
  ASSERT_FALSE(saved.empty());
  struct stat st;
  ASSERT_EQ(stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);  // not writable by group or others

  struct Case {
    const char* name;
    int mode;  // -1: no file
    std::string content;
    unsigned cache_size;
    bool made;
  };
  const Case cases[] = {
      {"owner only", 0600, saved, 1 << 16, true},
      {"readable by all", 0644, saved, 1 << 16, true},
      {"no file yet", -1, "", 1 << 16, true},
      {"group-writable", 0620, saved, 1 << 16, false},
      {"world-writable", 0602, saved, 1 << 16, false},
      {"writable by all", 0666, saved, 1 << 16, false},
      {"not a cache dump", 0600, "not a dump\n", 1 << 16, false},
      {"no cache: the file is not used", 0666, saved, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("cache" + std::to_string(n++));
    if (c.mode >= 0) {
      ASSERT_TRUE(orlinde_test::WriteFile(path, c.content));
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    DKIM_LIB* lib = dkim_lib_init_internal_resolver(1, "127.0.0.1", 53, 0, 16, c.cache_size, 60, 0, path.c_str());
    EXPECT_EQ(lib != nullptr, c.made);
    if (lib == nullptr) continue;
    const char* kept = lib->dkiml_resolver->dump_file;
    if (c.cache_size != 0) {
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(std::string(kept), path);
      EXPECT_NE(kept, path.c_str());  // a copy of its own
    } else {
      EXPECT_EQ(kept, nullptr);
    }
    EXPECT_EQ(dkim_lib_close(lib), DKIM_OK);
    if (c.cache_size != 0) {
      EXPECT_FALSE(orlinde_test::ReadFile(path).empty());  // saved at close
    }
  }
}

// Verifies `msg` through a handle of `lib` (keys from its lookup context);
// *sigerror gets the deciding signature's error (else the first
// signature's; -2 without one).
DKIM_ERR VerifyThroughLookup(DKIM_LIB* lib, const std::string& msg, int* sigerror) {
  DKIM_ERR st = DKIM_OK;
  DKIM* d = dkim_verify(lib, "t", &st);
  EXPECT_NE(d, nullptr);
  if (d == nullptr) return st;
  st = dkim_chunk(d, reinterpret_cast<const unsigned char*>(msg.data()), static_cast<unsigned>(msg.size()));
  if (st == DKIM_OK) st = dkim_chunk(d, nullptr, 0);
  if (st == DKIM_OK || st == DKIM_TRYLATER) st = dkim_eom(d);
  DKIM_SIGINFO* sig = dkim_getsignature(d);
  DKIM_SIGINFO** sigs = nullptr;
  int nsigs = 0;
  if (sig == nullptr && dkim_getsiglist(d, &sigs, &nsigs) == DKIM_OK && nsigs > 0) sig = sigs[0];
  *sigerror = sig == nullptr ? -2 : dkim_sig_geterror(sig);
  dkim_free(d);
  return st;
}

TEST(DkimResolver, KeysServedByUnboundAreFetchedThroughTheLookupContext) {
  dkim_test::KeyServer server;
  if (server.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  const auto cases = dkim_test::ServedCases();
  const unsigned port = static_cast<unsigned>(server.port());
  const std::string dump = server.dir().file("answers.dump");

  // The library's own lookup context, its answers saved at close.
  DKIM_LIB* own = dkim_lib_init_internal_resolver(2, "127.0.0.1", port, 5000, 64, 1 << 20, 60, 0, dump.c_str());
  ASSERT_NE(own, nullptr);
  // The host's, borrowed.
  DUDI host = nullptr;
  ASSERT_EQ(dudi_init(&host, 64, 0, 0), ERBLE_OK);
  ASSERT_EQ(dudi_zonesmap_init(host), ERBLE_OK);
  ASSERT_EQ(dudi_set_dns_server(host, "127.0.0.1", port, 1), ERBLE_OK);
  ASSERT_EQ(dudi_open(host), ERBLE_OK);
  DKIM_LIB* borrowed = dkim_lib_init_external_resolver(2, 5000, host);
  ASSERT_NE(borrowed, nullptr);

  for (DKIM_LIB* lib : {own, borrowed}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (lib == own ? " (own context)" : " (borrowed context)"));
      int sigerror = 0;
      EXPECT_EQ(VerifyThroughLookup(lib, c.message, &sigerror), c.verdict);
      EXPECT_EQ(sigerror, c.sigerror);
    }
  }
  EXPECT_EQ(dkim_lib_close(borrowed), DKIM_OK);
  EXPECT_EQ(dudi_nactive(host), 0);  // every query released, the host's context left running
  EXPECT_EQ(dudi_close(host), ERBLE_OK);
  EXPECT_EQ(dudi_free(host), ERBLE_OK);
  EXPECT_EQ(dkim_lib_close(own), DKIM_OK);

  // A server that never answers. The answers saved above still serve the
  // keys they hold.
  dns_engine_test::SilentServer silent;
  const unsigned silent_port = static_cast<unsigned>(silent.port());
  DKIM_LIB* cached = dkim_lib_init_internal_resolver(1, "127.0.0.1", silent_port, 300, 64, 1 << 20, 60, 0, dump.c_str());
  ASSERT_NE(cached, nullptr);
  int sigerror = 0;
  EXPECT_EQ(VerifyThroughLookup(cached, cases[0].message, &sigerror), DKIM_OK);
  EXPECT_EQ(dkim_lib_close(cached), DKIM_OK);
  // Without them the key query times out, which is a reason to try later,
  // never a bad signature.
  DUDI quiet = nullptr;
  ASSERT_EQ(dudi_init(&quiet, 64, 0, 0), ERBLE_OK);
  ASSERT_EQ(dudi_zonesmap_init(quiet), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(quiet, ERBLOPT_TIMEOUT_MSEC, 200), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(quiet, ERBLOPT_NTRIES, 1), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(quiet, ERBLOPT_CLOSE_FAST, 1), ERBLE_OK);
  ASSERT_EQ(dudi_set_dns_server(quiet, "127.0.0.1", silent_port, 1), ERBLE_OK);
  ASSERT_EQ(dudi_open(quiet), ERBLE_OK);
  {
    DKIM_LIB* lib = dkim_lib_init_external_resolver(1, 300, quiet);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(VerifyThroughLookup(lib, cases[0].message, &sigerror), DKIM_TRYLATER);
    EXPECT_EQ(sigerror, DKIM_SIGERROR_UNKNOWN);
    EXPECT_EQ(dkim_lib_close(lib), DKIM_OK);
  }
  EXPECT_EQ(dudi_close(quiet), ERBLE_OK);
  EXPECT_EQ(dudi_free(quiet), ERBLE_OK);
}

// A C program linked against the shared library signs with
// dkim_sign_message and verifies with keys served by unbound, as a host
// (dkim_get_domain_selector, its own lookup, dkim_txt_to_key,
// dkim_verify_message) and through the library's own lookup context and
// asynchronous service.
TEST(DkimResolver, CProgramVerifiesWithKeysFromDns) {
  dkim_test::KeyServer server;
  if (server.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  const std::string client = std::string(ORLINDE_BINARY_DIR) + "/tests/dkim_c_client";
  const std::string keyfile = server.dir().file("sel.pem");
  ASSERT_TRUE(orlinde_test::WriteFile(keyfile, dkim_test::Key2048().pem));
  const auto s = orlinde_test::RunCommand(orlinde_test::ShellCommand({client, "sign", keyfile, "sel", "example.com"}),
                                          dkim_test::SampleMessage());
  ASSERT_EQ(s.status, 0);
  const std::string port = std::to_string(server.port());
  const auto v = orlinde_test::RunCommand(orlinde_test::ShellCommand({client, "verify-dns", "127.0.0.1", port}), s.out);
  EXPECT_EQ(v.out, "0 0\n");
  EXPECT_EQ(v.status, 0);
  const auto t = orlinde_test::RunCommand(orlinde_test::ShellCommand({client, "verify-dns", "127.0.0.1", port}),
                                          dkim_test::Tampered(s.out));
  EXPECT_EQ(t.out, "1 1\n");
  EXPECT_EQ(t.status, 1);
}

// Wire form of a name given by its labels.
std::string Wire(const std::vector<std::string>& labels) {
  std::string w;
  for (const std::string& l : labels) w += static_cast<char>(l.size()) + l;
  return w + std::string(1, '\0');
}

TEST(DkimResolver, KeyQueryName) {
  struct Case {
    const char* name;
    std::string selector, domain;
    dkim_query_t query;
    DKIM_CBSTAT st;
    std::string wire;
  };
  const std::string label63(63, 'a');
  const Case cases[] = {
      {"plain", "s1", "example.com", DKIM_QUERY_DNS, DKIM_CBSTAT_CONTINUE,
       Wire({"s1", "_domainkey", "example", "com"})},
      {"longest label", label63, "example.com", DKIM_QUERY_DNS, DKIM_CBSTAT_CONTINUE,
       Wire({label63, "_domainkey", "example", "com"})},
      {"label of 64 bytes", label63 + "a", "example.com", DKIM_QUERY_DNS, DKIM_CBSTAT_ERROR, ""},
      {"empty label", "s1", "example..com", DKIM_QUERY_DNS, DKIM_CBSTAT_ERROR, ""},
      {"longer than a DNS name", "s1", label63 + "." + label63 + "." + label63 + "." + label63, DKIM_QUERY_DNS,
       DKIM_CBSTAT_ERROR, ""},
      {"name of 1025 characters", std::string(500, 'a'), std::string(500, 'b'), DKIM_QUERY_DNS, DKIM_CBSTAT_ERROR,
       ""},
      {"keys from a file", "s1", "example.com", DKIM_QUERY_FILE, DKIM_CBSTAT_BADPARAM, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DKIM_SIGINFO sig{};
    sig.sig_selector = reinterpret_cast<const unsigned char*>(c.selector.data());
    sig.sig_selector_len = static_cast<uint32_t>(c.selector.size());
    sig.sig_domain = reinterpret_cast<const unsigned char*>(c.domain.data());
    sig.sig_domain_len = static_cast<uint32_t>(c.domain.size());
    sig.sig_query = c.query;
    unsigned char dn[DNS_MAXDN];
    unsigned len = 0;
    DUDI_ERR derr = ERBLE_OK;
    EXPECT_EQ(dkim_key_query_dn(&sig, dn, sizeof dn, &len, &derr), c.st);
    if (c.st == DKIM_CBSTAT_CONTINUE) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(dn), len), c.wire);
      EXPECT_EQ(derr, ERBLE_OK);
    } else {
      EXPECT_EQ(derr, ERBLE_BADPAR);
    }
  }
  unsigned char dn[DNS_MAXDN];
  unsigned len = 0;
  EXPECT_EQ(dkim_key_query_dn(nullptr, dn, sizeof dn, &len, nullptr), DKIM_CBSTAT_BADPARAM);
}

// An answer to a key query, built the way the lookup service delivers a
// raw TXT answer: each record's data with its length bytes.
struct Answer {
  std::vector<std::string> records;
  std::vector<dns_txt> txt;
  dns_rr_txt rr{};
  DUDI_ANSWER ans{};
  Answer(DUDI_TYPE type, DUDI_ERR err, std::vector<std::string> recs) : records(std::move(recs)) {
    for (std::string& r : records) txt.push_back({static_cast<int>(r.size()), reinterpret_cast<unsigned char*>(r.data())});
    rr.dnstxt_nrr = static_cast<int>(txt.size());
    rr.dnstxt_txt = txt.empty() ? nullptr : txt.data();
    ans.type = type;
    ans.err_code = err;
    ans.rr = err == ERBLE_OK ? &rr : nullptr;
  }
};

TEST(DkimResolver, AnswerToKeyTextAndSignatureOutcome) {
  struct Case {
    const char* name;
    DUDI_TYPE type;
    DUDI_ERR err;
    std::vector<std::string> records;
    unsigned outsize;
    DKIM_CBSTAT st;
    DUDI_ERR dudi_err;
    std::string text;
    DKIM_ERR rc;
    int sigerror;
  };
  const std::string k = "v=DKIM1; k=rsa; p=MIIB";
  const Case cases[] = {
      {"one string", ERBLT_DNS_ETXT, ERBLE_OK, {"\x16" + k}, 64, DKIM_CBSTAT_CONTINUE, ERBLE_OK, k, DKIM_OK, -1},
      {"strings joined without separator", ERBLT_DNS_ETXT, ERBLE_OK, {std::string("\x08v=DKIM1;") + std::string(1, '\0') + "\x0e k=rsa; p=MIIB"},
       64, DKIM_CBSTAT_CONTINUE, ERBLE_OK, k, DKIM_OK, -1},
      {"text and NUL just fit", ERBLT_DNS_ETXT, ERBLE_OK, {"\x16" + k}, 23, DKIM_CBSTAT_CONTINUE, ERBLE_OK, k, DKIM_OK,
       -1},
      {"two records", ERBLT_DNS_ETXT, ERBLE_OK, {"\x16" + k, "\x03p=A"}, 64, DKIM_CBSTAT_MULTIANS, ERBLE_OK, "",
       DKIM_OK, DKIM_SIGERROR_MULTIREPLY},
      {"string past its record", ERBLT_DNS_ETXT, ERBLE_OK, {"\x09v=DKIM1"}, 64, DKIM_CBSTAT_ERROR, ERBLE_OK, "",
       DKIM_OK, DKIM_SIGERROR_DNSSYNTAX},
      {"text does not fit", ERBLT_DNS_ETXT, ERBLE_OK, {"\x16" + k}, 22, DKIM_CBSTAT_BADPARAM, ERBLE_OK, "", DKIM_OK,
       DKIM_SIGERROR_DNSSYNTAX},
      {"no records", ERBLT_DNS_ETXT, ERBLE_OK, {}, 64, DKIM_CBSTAT_ERROR, ERBLE_NODATA, "", DKIM_OK,
       DKIM_SIGERROR_NOKEY},
      {"name without data", ERBLT_DNS_ETXT, ERBLE_NODATA, {}, 64, DKIM_CBSTAT_ERROR, ERBLE_NODATA, "", DKIM_OK,
       DKIM_SIGERROR_NOKEY},
      {"name does not exist", ERBLT_DNS_ETXT, ERBLE_NXDOM, {}, 64, DKIM_CBSTAT_ERROR, ERBLE_NXDOM, "", DKIM_OK,
       DKIM_SIGERROR_NOKEY},
      {"time-out", ERBLT_DNS_ETXT, ERBLE_TIMEOUT, {}, 64, DKIM_CBSTAT_ERROR, ERBLE_TIMEOUT, "", DKIM_TRYLATER, -1},
      {"server failure", ERBLT_DNS_ETXT, ERBLE_DNS, {}, 64, DKIM_CBSTAT_ERROR, ERBLE_DNS, "", DKIM_RESOLV_ERROR, -1},
      {"joined TXT answer", ERBLT_DNS_TXT, ERBLE_OK, {k}, 64, DKIM_CBSTAT_BADPARAM, ERBLE_OK, "", DKIM_OK,
       DKIM_SIGERROR_DNSSYNTAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a(c.type, c.err, c.records);
    std::vector<unsigned char> out(c.outsize + 1, 0xEE);
    unsigned len = c.outsize;
    DUDI_ERR derr = -1;
    const DKIM_CBSTAT st = dkim_key_from_answer(&a.ans, &derr, out.data(), &len);
    EXPECT_EQ(st, c.st);
    EXPECT_EQ(derr, c.dudi_err);
    if (st == DKIM_CBSTAT_CONTINUE) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), len), c.text);
      EXPECT_EQ(out[len], 0);
    }
    EXPECT_EQ(out[c.outsize], 0xEE);  // nothing written past the buffer
    int sigerror = 99;
    EXPECT_EQ(dkim_key_fetch_outcome(st, derr, &sigerror), c.rc);
    EXPECT_EQ(sigerror, c.sigerror);
  }
  // No answer at all, missing arguments, and a retry request.
  unsigned char buf[8];
  unsigned len = sizeof buf;
  DUDI_ERR derr = ERBLE_OK;
  EXPECT_EQ(dkim_key_from_answer(nullptr, &derr, buf, &len), DKIM_CBSTAT_ERROR);
  EXPECT_EQ(derr, ERBLE_FAIL);
  Answer a(ERBLT_DNS_ETXT, ERBLE_OK, {"\x01x"});
  EXPECT_EQ(dkim_key_from_answer(&a.ans, nullptr, nullptr, &len), DKIM_CBSTAT_BADPARAM);
  len = 0;
  EXPECT_EQ(dkim_key_from_answer(&a.ans, nullptr, buf, &len), DKIM_CBSTAT_BADPARAM);
  int sigerror = 0;
  EXPECT_EQ(dkim_key_fetch_outcome(DKIM_CBSTAT_TRYAGAIN, ERBLE_NODATA, &sigerror), DKIM_TRYLATER);
  EXPECT_EQ(sigerror, -1);
}

// The answer the lookup service gives for a key query, read here straight
// from the resolver (raw TXT) so the record handling meets a real server.
// The records live in the resolver context's result buffer until its next
// query.
struct ServedAnswer {
  dns_rr_txt* rr = nullptr;
  DUDI_ANSWER ans{};
  ServedAnswer(dns_ctx* ctx, const std::string& name) {
    rr = dns_resolve_etxt(ctx, name.c_str(), DNS_C_IN, 0);
    ans.type = ERBLT_DNS_ETXT;
    ans.err_code = rr != nullptr ? ERBLE_OK : dudi_convert_status(dns_get_status(ctx));
    ans.rr = rr;
  }
};

TEST(DkimResolver, KeysServedByUnboundVerifyPython3DkimSignatures) {
  TempDir dir("orlinde_dkim_served");
  const std::string tool = orlinde_test::PeerScript("dkim_sign_peer.py");
  const auto gen = RunPythonScript(tool, {"genkey", "2048", dir.path()});
  if (gen.status == kSkip) GTEST_SKIP() << "opendkim-genkey is not installed (see scripts/setup)";
  ASSERT_EQ(gen.status, 0);
  std::string keyfile, record;
  for (const std::string& line : SplitLines(gen.out)) {
    if (line.rfind("key ", 0) == 0) keyfile = line.substr(4);
    if (line.rfind("record ", 0) == 0) record = line.substr(7);
  }
  ASSERT_FALSE(record.empty());

  // python3-dkim signs the message with selector "split".
  const std::string src = dir.file("msg.eml");
  ASSERT_TRUE(orlinde_test::WriteFile(src, dkim_test::SampleMessage()));
  const std::string out = dir.file("signed");
  std::filesystem::create_directories(out);
  const auto sign = RunPythonScript(tool, {"pysign", keyfile, "split", "example.com", "relaxed/simple", "rsa-sha256",
                                           out, src});
  if (sign.status == kSkip) GTEST_SKIP() << "python3-dkim is not installed (see scripts/setup)";
  ASSERT_EQ(sign.status, 0);
  const std::string signed_msg = orlinde_test::ReadFile(out + "/msg.eml");
  ASSERT_EQ(signed_msg.rfind("DKIM-Signature:", 0), 0u) << sign.out;

  // The records: the key cut into strings of 100 bytes, a revoked key, a
  // key published twice; "none" has no record.
  std::string zone = "local-zone: \"example.com.\" static\n";
  std::string strings;
  for (size_t i = 0; i < record.size(); i += 100) strings += " \"" + record.substr(i, 100) + "\"";
  zone += "local-data: 'split._domainkey.example.com. 300 IN TXT" + strings + "'\n";
  zone += "local-data: 'revoked._domainkey.example.com. 300 IN TXT \"v=DKIM1; k=rsa; \" \"p=\"'\n";
  zone += "local-data: 'twice._domainkey.example.com. 300 IN TXT \"v=DKIM1; p=AAAA\"'\n";
  zone += "local-data: 'twice._domainkey.example.com. 300 IN TXT \"v=DKIM1; p=BBBB\"'\n";
  const std::string zonefile = dir.file("keys.conf");
  ASSERT_TRUE(orlinde_test::WriteFile(zonefile, zone));
  dns_engine_test::Peer unbound(orlinde_test::PeerScript("dns_peer.py"), {"serve", zonefile});
  if (unbound.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  dns_ctx* ctx = dns_engine_test::OpenCtx({unbound.port()});
  ASSERT_EQ(dns_open(ctx), 0);

  // Selector name as the library builds it from the signature.
  char name[256];
  int size = sizeof name;
  DKIM_LIB* lib = dkim_lib_init();
  size_t end = signed_msg.find("\r\n");
  while (end != std::string::npos && end + 2 < signed_msg.size() &&
         (signed_msg[end + 2] == ' ' || signed_msg[end + 2] == '\t'))
    end = signed_msg.find("\r\n", end + 2);  // the field's folded lines
  ASSERT_NE(end, std::string::npos);
  const std::string field = signed_msg.substr(0, end);
  ASSERT_EQ(dkim_get_domain_selector(lib, field.c_str(), static_cast<unsigned>(field.size()), name, &size), DKIM_OK);
  EXPECT_STREQ(name, "split._domainkey.example.com");

  struct Case {
    const char* name;
    DKIM_CBSTAT st;
    int sigerror;
    DKIM_ERR verdict;  // of the signed message with the served key
  };
  const Case cases[] = {
      {"split._domainkey.example.com.", DKIM_CBSTAT_CONTINUE, -1, DKIM_OK},
      {"revoked._domainkey.example.com.", DKIM_CBSTAT_CONTINUE, -1, DKIM_REVOKED},
      {"twice._domainkey.example.com.", DKIM_CBSTAT_MULTIANS, DKIM_SIGERROR_MULTIREPLY, 0},
      {"none._domainkey.example.com.", DKIM_CBSTAT_ERROR, DKIM_SIGERROR_NOKEY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedAnswer served(ctx, c.name);
    unsigned char text[kDkimMaxKeyText + 1];
    unsigned len = sizeof text;
    DUDI_ERR derr = -1;
    const DKIM_CBSTAT st = dkim_key_from_answer(&served.ans, &derr, text, &len);
    EXPECT_EQ(st, c.st);
    int sigerror = 0;
    EXPECT_EQ(dkim_key_fetch_outcome(st, derr, &sigerror), DKIM_OK);
    EXPECT_EQ(sigerror, c.sigerror);
    if (st != DKIM_CBSTAT_CONTINUE) continue;
    const std::string key(reinterpret_cast<char*>(text), len);
    if (c.verdict == DKIM_OK) {
      EXPECT_EQ(key, record);  // strings joined with no separator
    }
    EXPECT_EQ(dkim_test::VerifyWith(signed_msg, key), c.verdict);
    if (c.verdict == DKIM_OK) {
      std::string tampered = signed_msg;
      tampered[tampered.find("Hello Bob")] = 'J';
      EXPECT_EQ(dkim_test::VerifyWith(tampered, key), DKIM_BADSIG);
    }
  }
  dkim_lib_close(lib);
  dns_destroy(ctx);
}

}  // namespace
