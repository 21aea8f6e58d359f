// The run-time bindings of the system zlib and libcurl (linked into this
// program ahead of the static library, as in liborlinde_nozcurl): the
// process binding opens the versioned system libraries; a library that is
// missing or lacks a function fails exactly the operations that need it
// (stub libraries compiled here with the system C compiler); zlib's init
// entry points get this build's version text and stream size; and the
// HTTP client fetches from python3 -m http.server through the bound
// libcurl. The zlib and HTTP tests of the engine run over these bindings
// too (the *_system_binding programs).
#include "variants/olsystembinding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/test_util.h"
#include "engine/update/update_peer.h"
#include "foundation/ollog.h"
#include "update/olhttp.h"

namespace Orlinde {
namespace {

using orlinde_test::RunCommand;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// The name under which this build reaches a zlib function (zlib.h maps
// gzopen to gzopen64 for large files).
#define ZLIB_NAME_TEXT(name) #name
#define ZLIB_NAME(name) ZLIB_NAME_TEXT(name)

// The file name of the object that holds `function`.
std::string ObjectOf(const void* function) {
  Dl_info info{};
  if (function == nullptr || dladdr(function, &info) == 0 || info.dli_fname == nullptr) {
    return "<none>";
  }
  return info.dli_fname;
}

// Compiles C `source` into <dir>/<name>; the path, or "" on failure.
std::string BuildStub(const TempDir& dir, const char* name, const std::string& source) {
  const std::string src = dir.file(std::string(name) + ".c");
  const std::string lib = dir.file(name);
  if (!WriteFile(src, source)) return "";
  const auto r =
      RunCommand("cc -shared -fPIC -w -o " + ShellQuote(lib) + " " + ShellQuote(src) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0 ? lib : "";
}

TEST(SystemBinding, ProcessBindingOpensTheVersionedSystemLibraries) {
  const OLZLibCalls* z = olzlibBinding();
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z, olzlibBinding()) << "bound once for the process";
  EXPECT_NE(ObjectOf(reinterpret_cast<const void*>(z->gzRead)).find("libz.so.1"), std::string::npos)
      << ObjectOf(reinterpret_cast<const void*>(z->gzRead));
  EXPECT_STREQ(z->streamVersion, ZLIB_VERSION);
  OLZLib table;
  EXPECT_TRUE(table.loadfuncs());
  ASSERT_NE(table.libraryVersion(), nullptr);
  EXPECT_EQ(table.libraryVersion()[0], '1');

  const OLCurlCalls* c = olcurlBinding();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(ObjectOf(reinterpret_cast<const void*>(c->easyPerform)).find("libcurl.so.4"),
            std::string::npos)
      << ObjectOf(reinterpret_cast<const void*>(c->easyPerform));
  EXPECT_NE(c->globalInit, nullptr);
  OLCurl curl;
  EXPECT_TRUE(curl.loadfuncs());
  EXPECT_TRUE(curl.valid());
}

TEST(SystemBinding, MissingLibrariesFailEveryOperation) {
  const char* const names[] = {"liborlinde-no-such-library.so.1", "liborlinde-no-such-library.so"};
  const OLZLibCalls zcalls = olzlibBindSystem(names, 2);
  OLZLib z(&zcalls);
  EXPECT_FALSE(z.loadfuncs());
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  char buf[16];
  EXPECT_EQ(z.olgzdopen(0, "rb"), nullptr);
  EXPECT_EQ(z.olgzopen("/dev/null", "rb"), nullptr);
  EXPECT_EQ(z.oldeflateInit2(&stream, 6, 8, 31, 8, 0), -4);
  EXPECT_EQ(z.olinflateInit2(&stream, 31), -4);
  EXPECT_EQ(z.olinflate(&stream, 0), -4);
  EXPECT_EQ(z.olgzread(nullptr, buf, sizeof buf), -4);
  EXPECT_EQ(z.olgzgets(nullptr, buf, sizeof buf), nullptr);
  EXPECT_EQ(z.olgzclose(nullptr), -4);
  EXPECT_EQ(z.libraryVersion(), nullptr);

  const OLCurlCalls ccalls = olcurlBindSystem(names, 2);
  OLCurl c(&ccalls);
  EXPECT_FALSE(c.loadfuncs());
  EXPECT_FALSE(c.valid());
  long status = 0;
  EXPECT_EQ(c.easy_setopt_str(CURLOPT_URL, "http://127.0.0.1/"), 2);
  EXPECT_EQ(c.easy_getinfo_long(CURLINFO_RESPONSE_CODE, &status), 2);
  EXPECT_EQ(c.easy_perform(), 2);
  EXPECT_EQ(c.slist_append(nullptr, "Expect:"), nullptr);
  c.slist_free_all(nullptr);
  EXPECT_STRNE(c.easy_strerror(2), "");
  c.easy_cleanup();
}

// A zlib without gzread: that one operation fails, the others reach the
// library, and the init entry points get this build's version and size.
TEST(SystemBinding, ZlibLackingOneFunctionFailsOnlyThatOne) {
  TempDir dir("orlinde_binding");
  const std::string source =
      "#include <string.h>\n"
      "static char file;\n"
      "const char* zlibVersion(void) { return \"1.2.99-stub\"; }\n"
      "void* " +
      std::string(ZLIB_NAME(gzopen)) +
      "(const char* p, const char* m) {"
      " (void)p; (void)m; return &file; }\n"
      "void* gzdopen(int fd, const char* m) { (void)fd; (void)m; return &file; }\n"
      "int gzwrite(void* f, const void* b, unsigned n) { (void)f; (void)b; return (int)n + 70; }\n"
      "int gzputs(void* f, const char* s) { (void)f; return (int)strlen(s) + 80; }\n"
      "char* gzgets(void* f, char* b, int n) { (void)f; if (n > 0) b[0] = 'g'; return b; }\n"
      "int gzclose(void* f) { return f == &file ? 0 : -2; }\n"
      "int deflate(void* s, int f) { (void)s; return f + 100; }\n"
      "int deflateEnd(void* s) { (void)s; return 101; }\n"
      "int inflate(void* s, int f) { (void)s; return f + 200; }\n"
      "int inflateEnd(void* s) { (void)s; return 201; }\n"
      "static int check(const char* v, int size) {\n"
      "  return strcmp(v, \"" ZLIB_VERSION "\") == 0 && size == " +
      std::to_string(sizeof(z_stream)) +
      " ? 0 : -6; }\n"
      "int deflateInit2_(void* s, int l, int m, int w, int ml, int st, const char* v, int size)"
      " { (void)s; (void)l; (void)m; (void)w; (void)ml; (void)st; return check(v, size); }\n"
      "int inflateInit2_(void* s, int w, const char* v, int size)"
      " { (void)s; (void)w; return check(v, size); }\n";
  const std::string lib = BuildStub(dir, "libz-stub.so", source);
  ASSERT_FALSE(lib.empty());
  const char* const names[] = {lib.c_str()};
  const OLZLibCalls calls = olzlibBindSystem(names, 1);
  OLZLib z(&calls);
  EXPECT_FALSE(z.loadfuncs());
  char buf[8] = {0};
  gzFile f = z.olgzopen("x", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(z.olgzread(f, buf, sizeof buf), -4);
  EXPECT_EQ(z.olgzwrite(f, buf, 3), 73);
  EXPECT_EQ(z.olgzputs(f, "abcd"), 84);
  EXPECT_EQ(z.olgzgets(f, buf, sizeof buf), buf);
  EXPECT_EQ(buf[0], 'g');
  EXPECT_EQ(z.olgzclose(f), 0);
  EXPECT_NE(z.olgzdopen(0, "rb"), nullptr);
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  EXPECT_EQ(z.oldeflateInit2(&stream, 6, 8, 31, 8, 0), 0) << "version or size not this build's";
  EXPECT_EQ(z.olinflateInit2(&stream, 31), 0) << "version or size not this build's";
  EXPECT_EQ(z.oldeflate(&stream, 4), 104);
  EXPECT_EQ(z.oldeflateEnd(&stream), 101);
  EXPECT_EQ(z.olinflate(&stream, 2), 202);
  EXPECT_EQ(z.olinflateEnd(&stream), 201);
  EXPECT_STREQ(z.libraryVersion(), "1.2.99-stub");
}

// A libcurl without curl_easy_cleanup: no easy handle is made (the stub
// counts curl_easy_init calls), every transfer call answers 2, and the
// header-list calls still reach the library.
TEST(SystemBinding, LibcurlLackingCleanupMakesNoHandle) {
  TempDir dir("orlinde_binding");
  const std::string source =
      "static int inits; static char list;\n"
      "int stub_inits(void) { return inits; }\n"
      "void* curl_easy_init(void) { ++inits; return &list; }\n"
      "void* curl_slist_append(void* l, const char* t) { (void)l; (void)t; return &list; }\n"
      "void curl_slist_free_all(void* l) { (void)l; }\n"
      "int curl_easy_getinfo(void* h, int i, void* o) { (void)h; (void)i; (void)o; return 0; }\n"
      "int curl_easy_setopt(void* h, int o, void* v) { (void)h; (void)o; (void)v; return 0; }\n"
      "int curl_easy_perform(void* h) { (void)h; return 0; }\n";
  const std::string lib = BuildStub(dir, "libcurl-stub.so", source);
  ASSERT_FALSE(lib.empty());
  const char* const names[] = {lib.c_str()};
  const OLCurlCalls calls = olcurlBindSystem(names, 1);
  OLCurl c(&calls);
  EXPECT_FALSE(c.loadfuncs());
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(c.easy_perform(), 2);
  EXPECT_EQ(c.easy_setopt_int(CURLOPT_VERBOSE, 0), 2);
  curl_slist* list = c.slist_append(nullptr, "Expect:");
  EXPECT_NE(list, nullptr);
  c.slist_free_all(list);
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto inits = reinterpret_cast<int (*)()>(dlsym(handle, "stub_inits"));
  ASSERT_NE(inits, nullptr);
  EXPECT_EQ(inits(), 0) << "no easy handle may be made";
  dlclose(handle);
}

// A plain GET through the HTTP client and the bound libcurl against
// python3 -m http.server.
TEST(SystemBinding, HttpClientFetchesFromPythonHttpServer) {
  TempDir dir("orlinde_binding");
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFile(dir.file("data.txt"), body));
  const int port = orlinde_test::FreePort();
  ASSERT_NE(port, 0);
  orlinde_test::ChildProcess server;
  // Its banner goes to /dev/null: the pipe the child is started on is
  // closed once it runs.
  ASSERT_TRUE(server.start(
      {"sh", "-c",
       "exec " + ShellQuote(ORLINDE_PYTHON) + " -m http.server --bind 127.0.0.1 --directory " +
           ShellQuote(dir.path()) + " " + std::to_string(port) + " >/dev/null 2>&1"},
      false));
  ASSERT_TRUE(orlinde_test::WaitForPort(port)) << "python3 -m http.server";
  OLLog log;
  struct Case {
    const char* path;
    int want;
    const std::string* wantBody;
  } cases[] = {{"/data.txt", 0, &body}, {"/missing.txt", 10016, nullptr}};
  for (const Case& c : cases) {
    OLHttp http(log);
    http.setUrl("http://127.0.0.1:" + std::to_string(port) + c.path);
    ASSERT_EQ(http.initSession(), 0);
    std::string answer;
    int error = -1;
    EXPECT_EQ(http.post(answer, "", error, -1, false, false, false), c.want) << c.path;
    EXPECT_EQ(error, 0) << c.path;
    if (c.wantBody != nullptr) {
      EXPECT_EQ(answer, *c.wantBody) << c.path;
    }
  }
}

}  // namespace
}  // namespace Orlinde
