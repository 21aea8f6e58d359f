// The shared library exports the token scanner's interface and nothing of
// its internal helpers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Opens the built liborlinde.so with dlopen and looks names up with dlsym, so the check covers the
// library's dynamic symbols rather than what a linker would resolve. SetUp has to succeed before
// Exported can ask the handle for a name.
class LibraryExports : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = std::string(ORLINDE_BINARY_DIR) + "/liborlinde.so";
    lib_ = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    // gtest skips the test body after a fatal failure in SetUp but still calls TearDown, so lib_
    // can be null here.
    if (lib_ != nullptr) dlclose(lib_);
  }
  bool Exported(const char *name) { return dlsym(lib_, name) != nullptr; }
  void *lib_ = nullptr;
};

TEST_F(LibraryExports, InterfaceOnly) {
  for (const char *name : {"qelsdk_init", "qelsdk_prepare", "qelsdk_close", "qelsdk_strerror",
                           "qelsdk_syslog_level", "qelsdk_stat_incr", "shash_init"})
    EXPECT_TRUE(Exported(name)) << name;
  for (const char *name :
       {"qelsdk_assert_log", "qelsdk_get_syslog_level", "qelsdk_feature_map_set",
        "qelsdk_feature_map_test", "qelsdk_feature_map_clear", "qelsdk_decode_item_cntype",
        "qelsdk_decode_item_encoding"})
    EXPECT_FALSE(Exported(name)) << name << " is internal";
}

}  // namespace
