// The zones map: the ordinary map, adding zones, and the zones
// configuration text read and written, checked against a reference reader
// in Python (tests/tools/dudi_zones_ref.py) on texts with LF and CR LF line
// ends, comments and bad lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "dudi_internal.h"

namespace {

// Drives the zones map through its calls: the map a new context starts with, direct adds, and zone
// text loaded from and saved to files. Each test opens its own context through Ctx, with a table
// of 4 and a limit of zones per list that is 8 unless the test gives another, and the destructor
// frees it. Lists flattens the nine block-list lists into text, which the configuration test
// compares first with the reference output and then with a second context that loaded the saved
// file.
struct Ctx {
  DUDI d = nullptr;
  explicit Ctx(int32_t zones = 8) { EXPECT_EQ(dudi_init_ext(&d, 4, 0, zones, 0), ERBLE_OK); }
  ~Ctx() {
    if (d != nullptr) {
      EXPECT_EQ(dudi_free(d), ERBLE_OK);
    }
  }
};

// Lists pairs entry k with type ERBLT_BL_MIN + k, so the order here must follow the type numbers.
const char* const kSections[] = {"IP", "DOMAIN", "IP_TXT", "DOMAIN_TXT", "A6", "MX", "SRV", "CNAME", "NS"};

// The nine block-list lists as "SECTION: name,name" lines, the form the
// reference prints.
std::string Lists(DUDI d) {
  std::string out;
  for (int k = 0; k < 9; ++k) {
    const dudi_zones* z = dudi_zonesmap_list(&d->zonesmap, ERBLT_BL_MIN + static_cast<DUDI_TYPE>(k));
    out += std::string(kSections[k]) + ":";
    // A missing list prints like an empty one, as "IP:" alone, so callers check the return code
    // before they compare lists.
    for (int32_t i = 0; z != nullptr && i < z->count; ++i) {
      out += i == 0 ? " " : ",";
      // Lists hold zone numbers, not names; the name comes from the one table shared by all types.
      out += dudi_zonesmap_zone(d, z->zone_numbs[i]);
    }
    out += "\n";
  }
  return out;
}

TEST(DudiZones, OrdinaryMap) {
  Ctx c;
  EXPECT_STREQ(dudi_zonesmap_zone(c.d, 0), "GLOBAL LOOKUP");
  EXPECT_EQ(dudi_zonesmap_zone(c.d, 1), nullptr);
  EXPECT_EQ(dudi_zonesmap_zone(c.d, -1), nullptr);
  const dudi_zones* plain = dudi_zonesmap_list(&c.d->zonesmap, ERBLT_DNS_A);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->count, 1);
  EXPECT_EQ(plain->zone_numbs[0], 0);
  // A block-list type without zones still has a list, with count 0; a null list appears only once
  // the map is freed.
  EXPECT_EQ(dudi_zonesmap_list(&c.d->zonesmap, ERBLT_BL_NS)->count, 0);
  dudi_free_zones(c.d);
  EXPECT_EQ(dudi_zonesmap_zone(c.d, 0), nullptr);
  EXPECT_EQ(dudi_zonesmap_list(&c.d->zonesmap, ERBLT_DNS_A), nullptr);
  EXPECT_EQ(dudi_zonesmap_init(c.d), ERBLE_OK);
  EXPECT_STREQ(dudi_zonesmap_zone(c.d, 0), "GLOBAL LOOKUP");
}

TEST(DudiZones, AddZone) {
  Ctx c(3);
  // The longest zone: 254 characters, a domain name with its final dot.
  const std::string z254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(61, 'd') + ".";
  // The extra letter breaks two limits at once: the name grows to 255 characters and its first
  // label to 64.
  const std::string z255 = "e" + z254;
  ASSERT_EQ(z254.size(), 254u);
  struct Case {
    DUDI_TYPE type;
    std::string zone;
    DUDI_ERR want;
  } cases[] = {
      {ERBLT_BL_IP, "bl.example", ERBLE_OK},
      {ERBLT_BL_IP, "bl.example", ERBLE_OK},  // kept once
      {ERBLT_BL_IP_TXT, "bl.example", ERBLE_OK},
      {ERBLT_BL_IP, "two.example", ERBLE_OK},
      {ERBLT_BL_IP, z254, ERBLE_OK},
      {ERBLT_BL_IP, "four.example", ERBLE_NOMEM},  // list full
      {ERBLT_BL_DOM, z255, ERBLE_BADPAR},
      {ERBLT_BL_DOM, "", ERBLE_BADPAR},
      {ERBLT_BL_DOM, "bad zone", ERBLE_BADPAR},
      {ERBLT_BL_DOM, "a..b", ERBLE_BADPAR},
      {ERBLT_BL_DOM, "cr.example\r", ERBLE_BADPAR},
      {ERBLT_DNS_A, "x.example", ERBLE_BADPAR},
      {65546, "x.example", ERBLE_BADPAR},
  };
  // The cases build on each other in one context: bl.example, two.example and z254 fill the three
  // places, the repeat takes none, so four.example finds the list full.
  for (const Case& k : cases) EXPECT_EQ(dudi_add_zone(c.d, k.type, k.zone.c_str()), k.want) << k.zone.size();
  EXPECT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP, nullptr), ERBLE_BADPAR);
  // Four names are the built-in entry 0, bl.example, two.example and z254; the IP_TXT add reused
  // the bl.example entry.
  EXPECT_EQ(c.d->zonesmap.zones_count, 4);  // the full list added no name
  // The 31 characters are 4 for "IP: ", 11 and 12 for the two names with their commas, and 4 of
  // z254, which shows that zones keep the order they were added in.
  EXPECT_EQ(Lists(c.d).substr(0, 31), "IP: bl.example,two.example,aaaa");
  const dudi_zones* ip = dudi_zonesmap_list(&c.d->zonesmap, ERBLT_BL_IP);
  const dudi_zones* txt = dudi_zonesmap_list(&c.d->zonesmap, ERBLT_BL_IP_TXT);
  EXPECT_EQ(ip->zone_numbs[0], txt->zone_numbs[0]);

  char buf[16];
  EXPECT_EQ(dudi_zonesmap_zone_cpy(c.d, 1, buf, 10), ERBLE_NOMEM);  // "bl.example" is 10 bytes
  // The size must also cover the terminating null: 10 characters need 11 bytes.
  EXPECT_EQ(dudi_zonesmap_zone_cpy(c.d, 1, buf, 11), ERBLE_OK);
  EXPECT_STREQ(buf, "bl.example");
  EXPECT_EQ(dudi_zonesmap_zone_cpy(c.d, 9, buf, sizeof buf), ERBLE_BADPAR);
}

// Texts read by the service and by the reference; each must give the same
// lists (or both must refuse the text).
TEST(DudiZones, ConfigTextAgainstReference) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"sections", "#IP\nA\nB\n\n#NS\nA\n"},
      {"crlf", "#IP\r\nbl.example\r\nzen.example\r\n\r\n#DOMAIN\r\nrhs.example\r\n"},
      {"mixed line ends", "#IP\nbl.example\r\n#MX\r\nmx.example\n"},
      {"comment and text before sections", "note\n# a comment\n#IP\nbl.example\n"},
      {"lower case and blank headers", "#ip\nx.example\n# IP\ny.example\n#IP\nz.example\n"},
      {"header directly after zones", "#IP\na.example\n#DOMAIN\nb.example\n#IP\nc.example\n"},
      {"zone twice", "#IP\na.example\na.example\n"},
      {"bad zone lines", "#IP\na..b\nok.example\n.bad\n" + std::string(300, 'x') + "\ngood.example\n"},
      {"open at end without newline", "#SRV\nsrv.example"},
      {"blank and control characters", "#IP\nbad zone\nbad\r\r\n\tbad\nok.example\n"},
      {"all sections", "#IP\ni\n\n#IP_TXT\nit\n\n#DOMAIN\nd\n\n#DOMAIN_TXT\ndt\n\n#A6\na6\n\n#MX\nmx\n\n"
                       "#SRV\ns\n\n#CNAME\nc\n\n#NS\nn\n"},
      {"too many zones", "#IP\na\nb\nc\nd\ne\nf\ng\nh\ni\n"},
      {"exactly max zones", "#IP\na\nb\nc\nd\ne\nf\ng\nh\n"},
      {"empty", ""},
  };
  orlinde_test::TempDir dir("dudi_zones");
  ASSERT_FALSE(dir.path().empty());
  for (const Case& k : cases) {
    const std::string path = dir.file("zones.txt");
    ASSERT_TRUE(orlinde_test::WriteFile(path, k.text));
    // The "8" is the zone limit and must equal the default of Ctx, or the cases with eight and
    // nine zones would be judged by different limits.
    const auto ref = orlinde_test::RunPythonScript(orlinde_test::PeerScript("dudi_zones_ref.py"), {path, "8"});
    // The skip returns from the whole test, so the remaining cases are not run either.
    if (ref.status == 77) GTEST_SKIP() << "python is not usable";
    // The script exits with 0 even for a text it refuses; the refusal is the output "ERROR".
    ASSERT_EQ(ref.status, 0) << k.what;
    Ctx c;
    const DUDI_ERR rc = dudi_zonesmap_init_cfg(c.d, path.c_str());
    if (ref.out == "ERROR\n") {
      EXPECT_EQ(rc, ERBLE_FILE) << k.what;
      // A refused text leaves the map uninitialized, so there is nothing to list or save.
      EXPECT_EQ(c.d->zonesmap.initialized, 0) << k.what;
      continue;
    }
    ASSERT_EQ(rc, ERBLE_OK) << k.what;
    EXPECT_EQ(Lists(c.d), ref.out) << k.what;
    // Number 0 is the built-in lookup entry, so names from the text start at 1.
    for (int32_t i = 1; i < c.d->zonesmap.zones_count; ++i) {
      const std::string name = dudi_zonesmap_zone(c.d, i);
      EXPECT_EQ(name.find('\r'), std::string::npos) << k.what << ": a zone name kept the CR";
    }
    // Saved and read back: the same lists.
    const std::string saved = dir.file("saved.txt");
    ASSERT_EQ(dudi_zonesmap_save_cfg(c.d, saved.c_str()), ERBLE_OK);
    // A fresh context ensures that the lists compared come from the saved file alone.
    Ctx back;
    ASSERT_EQ(dudi_zonesmap_init_cfg(back.d, saved.c_str()), ERBLE_OK) << k.what;
    EXPECT_EQ(Lists(back.d), Lists(c.d)) << k.what;
  }
}

TEST(DudiZones, SaveNewContextAndErrors) {
  Ctx c;
  orlinde_test::TempDir dir("dudi_zones");
  const std::string path = dir.file("z.txt");
  ASSERT_EQ(dudi_zonesmap_save_cfg(c.d, path.c_str()), ERBLE_OK);
  // All nine headers are written even when empty, and the built-in entry 0 is left out.
  EXPECT_EQ(orlinde_test::ReadFile(path),
            "#IP\n\n#DOMAIN\n\n#IP_TXT\n\n#DOMAIN_TXT\n\n#A6\n\n#MX\n\n#SRV\n\n#CNAME\n\n#NS\n\n");
  EXPECT_EQ(dudi_zonesmap_save_cfg(c.d, (dir.path() + "/missing/z.txt").c_str()), ERBLE_FILE);
  EXPECT_EQ(dudi_zonesmap_save_cfg(c.d, ""), ERBLE_BADPAR);
  // A write that cannot complete is reported.
  if (access("/dev/full", W_OK) == 0) {
    // This device opens normally but fails writes for lack of space; with buffered output a text
    // this short may show the error only at flush or close.
    EXPECT_EQ(dudi_zonesmap_save_cfg(c.d, "/dev/full"), ERBLE_FILE);
  }
  EXPECT_EQ(dudi_zonesmap_init_cfg(c.d, (dir.path() + "/absent").c_str()), ERBLE_FILE);
  // The failed load also drops the ordinary map that the context started with.
  EXPECT_EQ(c.d->zonesmap.initialized, 0);
  EXPECT_EQ(dudi_zonesmap_init_cfg(c.d, ""), ERBLE_BADPAR);
  EXPECT_EQ(dudi_zonesmap_init_cfg(nullptr, path.c_str()), ERBLE_BADPAR);
}

}  // namespace
