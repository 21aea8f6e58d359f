// Field files of packed records: the importer sorts and merges them into
// one record per key in the order of `LC_ALL=C sort`, the exporter writes a
// database's records back as the same lines.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../src/log_capture.h"
#include "common/test_util.h"
#include "lexemes.h"

namespace {

using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// Feeds field files of key and value lines to an importer, drains the joined records and turns
// them back into readable text, and has an exporter write such lines again from packed records.
// Files are all added first, then process runs once, then get_rec yields records until it returns
// 0. Describe unpacks and prints a record, and Drain and Show make one comparable string of a
// whole import. The round-trip test also stores the records in a database between the importer and
// the exporter.
struct Record {
  std::string key, fields;
};

// "feature/lang/CAPTION=text" for every field of a packed record.
std::string Describe(const unsigned char* data, uint32_t dsize) {
  LEXPK_UNPACKER u = lexpk_unpacker_init();
  std::string out;
  // The marker makes the string non-empty, which keeps the loop below from starting on a record
  // that could not be attached.
  if (lexpk_unpacker_set_data(u, data, dsize) != LEX_OK) out = "<damaged>";
  for (bool more = out.empty(); more;) {
    unsigned char f = 0, l = 0;
    // Reads the current position without moving, which fits both the first section after attaching
    // and each section that next_section has just entered.
    for (int fid = lexpk_unpacker_pos(u, &f, &l); fid >= 0 && fid != LEXPK_NOFIELD;
         fid = lexpk_unpacker_next_field(u)) {
      unsigned char field[4096];
      char text[8192];
      uint32_t n = 0, t = 0;
      lexpk_unpacker_unpack(u, field, sizeof field, &n);
      lexpk_print(fid, text, sizeof text, &t, field, n, nullptr);
      if (!out.empty()) out += " ";
      out += std::to_string(f) + "/" + std::to_string(l) + "/" + lexpk_field_caption(fid) + "=" +
             std::string(text, t);
    }
    // Only 1 means another section; the end (0) and errors (negative) both stop the loop.
    more = lexpk_unpacker_next_section(u) == 1;
  }
  lexpk_unpacker_free(u);
  return out;
}

class FieldFiles : public ::testing::Test {
 protected:
  // A stream over a new file holding `text`.
  FILE* Input(const std::string& text) {
    // The counter gives each file a name of its own, so several inputs of one importer can exist
    // side by side in the directory.
    const std::string path = dir_.file("in" + std::to_string(files_++));
    EXPECT_TRUE(WriteFile(path, text));
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    return f;
  }
  // Adds a field file; the stream is closed at once (the importer keeps a
  // duplicate).
  int Add(LEXPK_IMPORTER imp, unsigned char feature, unsigned char lang, int fid,
          const std::string& text, uint32_t ntmp = 3) {
    FILE* f = Input(text);
    const int r = lexpk_importer_add_file(imp, feature, lang, fid, f, ntmp, 1);
    fclose(f);
    return r;
  }
  // Pulls records until get_rec returns something other than 1. The final code goes to last, where
  // 0 is the proper end and a negative value an error that the list alone would hide.
  static std::vector<Record> Drain(LEXPK_IMPORTER imp, int* last = nullptr) {
    std::vector<Record> out;
    for (;;) {
      LEX_TYPE type = 0;
      const char* key = nullptr;
      uint32_t klen = 0, dsize = 0;
      const unsigned char* data = nullptr;
      const int r = lexpk_importer_get_rec(imp, &type, &key, &klen, &data, &dsize);
      if (last) *last = r;
      if (r != 1) break;
      EXPECT_EQ(type, LEX_ALL);
      // The key comes with a length and is copied, and the record is turned into text, before the
      // next call replaces the pointers.
      out.push_back({std::string(key, klen), Describe(data, dsize)});
    }
    return out;
  }
  static std::string Show(const std::vector<Record>& recs) {
    std::string s;
    for (const Record& r : recs) s += r.key + " -> " + r.fields + "\n";
    return s;
  }
  TempDir dir_{"lexpktext"};
  int files_ = 0;
};

// The cases the text form defines, each as a small set of files.
TEST_F(FieldFiles, MergeOrderKeysAndTypes) {
  // One input file. A ntmp of 0xFFFFFFFF declares the text presorted: the importer then trusts its
  // order, as the row with b before a shows, so the caller has to keep such a file sorted by key.
  struct File {
    unsigned char feature, lang;
    int fid;
    const char* text;
    uint32_t ntmp;
  };
  // Expected text is in Show's form, with the fields of a key in section order and then field id
  // order, whatever order the files were added in: BOUNCE precedes NCLASS in the last row although
  // its file came second. Doubled commas are taken from the left, so in ,,,2 the first two are the
  // key and the third separates the value.
  struct Case {
    const char* name;
    std::vector<File> files;
    const char* want;
  } cases[] = {
      {"inputs interleave by key",
       {{0, 0, LEXPK_BOUNCE, "c,3\na,1\n", 3}, {0, 1, LEXPK_BOUNCE, "b,2\n", 3}},
       "a -> 0/0/BOUNCE=1\nb -> 0/1/BOUNCE=2\nc -> 0/0/BOUNCE=3\n"},
      {"a key in two files gives one record with both fields",
       {{0, 0, LEXPK_SDK, "k,1,2,3,0\n", 3}, {2, 0, LEXPK_LANG, "k,0x0102\n", 3}},
       "k -> 0/0/SDK=1,2,3,0 2/0/LANGDETECT=0x0102\n"},
      {"a doubled comma is a comma of the key",
       {{0, 0, LEXPK_BOUNCE, "x,,y,1\n,,,2\n", 3}},
       ", -> 0/0/BOUNCE=2\nx,y -> 0/0/BOUNCE=1\n"},
      {"NCLASS files of one field merge",
       {{1, 0, LEXPK_NCLASS, "k,0x0105\nm,0x0301\n", 3}, {1, 0, LEXPK_NCLASS, "k,0x0207\n", 3}},
       "k -> 1/0/NCLASS=0x0105,0x0207\nm -> 1/0/NCLASS=0x0301\n"},
      {"a presorted file is read as it is",
       {{0, 0, LEXPK_BOUNCE, "b,2\na,1\n", 0xFFFFFFFFu}},
       "b -> 0/0/BOUNCE=2\na -> 0/0/BOUNCE=1\n"},
      {"a last line without line end, CR LF line ends",
       {{0, 0, LEXPK_SDK, "a,1,2,3,1\r\nb,4,5,6,0", 3}, {0, 0, LEXPK_RAW, "b,00ff", 0xFFFFFFFFu}},
       "a -> 0/0/SDK=1,2,3,1\nb -> 0/0/RAW=00ff 0/0/SDK=4,5,6,0\n"},
      {"an NCLASS class id the field cannot hold is no value",
       {{1, 0, LEXPK_NCLASS, "k,0x800001\nm,0x7fff01\n", 3}},
       "m -> 1/0/NCLASS=0x7fff01\n"},
      {"a second value in one file: merged for NCLASS, else the first kept",
       {{0, 0, LEXPK_NCLASS, "k,0x0101\nk,0x0202\n", 3}, {0, 0, LEXPK_BOUNCE, "k,1\nk,2\n", 3}},
       "k -> 0/0/BOUNCE=1 0/0/NCLASS=0x0101,0x0202\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LEXPK_IMPORTER imp = lexpk_importer_init();
    ASSERT_NE(imp, nullptr);
    for (const File& f : c.files)
      ASSERT_EQ(Add(imp, f.feature, f.lang, f.fid, f.text, f.ntmp), LEX_OK);
    ASSERT_EQ(lexpk_importer_process(imp), 0);
    int last = 0;
    EXPECT_EQ(Show(Drain(imp, &last)), c.want);
    // An error in the middle of the merge would also end Drain, so the code has to be 0 for the
    // list to count as complete.
    EXPECT_EQ(last, 0);
    lexpk_importer_free(imp);
  }
}

TEST_F(FieldFiles, LinesThatAreNoValueAreSkippedByName) {
  // Set up before the importer so that warnings from adding, processing and merging are all
  // caught.
  qelsdk_test::LogCapture log(LOG_WARNING);
  LEXPK_IMPORTER imp = lexpk_importer_init();
  ASSERT_NE(imp, nullptr);
  // Sorted: the warnings name the lines of the file as given.
  ASSERT_EQ(Add(imp, 0, 0, LEXPK_BOUNCE,
                "good,1\nno comma\n,1\nk,zz\nk2,\n" + std::string(7000, 'x') + ",1\nz,3\n"),
            LEX_OK);
  // Presorted: read at the merge, the same lines skipped the same way.
  ASSERT_EQ(Add(imp, 0, 0, LEXPK_SDK, "good,1,2,3,0\nno comma\nk,1,2\n", 0xFFFFFFFFu), LEX_OK);
  ASSERT_EQ(lexpk_importer_process(imp), 0);
  // The lines that are no value cost only themselves: the lines after them, such as z, still
  // arrive, and the key good still gets its fields from both files.
  EXPECT_EQ(Show(Drain(imp)), "good -> 0/0/SDK=1,2,3,0 0/0/BOUNCE=1\nz -> 0/0/BOUNCE=3\n");
  lexpk_importer_free(imp);
  // Looked up only after the drain, because the presorted file is read during the merge. A count
  // of exactly 1 also catches a bad line reported twice, and the numbers have to be those of the
  // file as given, not of its sorted copy.
  for (const char* line :
       {"field BOUNCE), line 2:", "field BOUNCE), line 3:", "field BOUNCE), line 4:",
        "field BOUNCE), line 5:", "field BOUNCE), line 6:", "field SDK), line 2:"})
    EXPECT_EQ(log.Count(line), 1u) << line;
  EXPECT_TRUE(log.Logged("Unable to parse CSV, key: \"k\""));
}

TEST_F(FieldFiles, CallsOutOfOrderAndRefusals) {
  LEXPK_IMPORTER imp = lexpk_importer_init();
  ASSERT_NE(imp, nullptr);
  LEX_TYPE t;
  const char* k;
  uint32_t kl, ds;
  const unsigned char* d;
  EXPECT_EQ(lexpk_importer_process(imp), LEX_API) << "nothing to process";
  ASSERT_EQ(Add(imp, 0, 0, LEXPK_SDK, "a,1,1,1,1\n"), LEX_OK);
  // The same feature, language and field as the file before. Only a type whose values can be
  // merged accepts a second file, as the NCLASS rows above do.
  EXPECT_EQ(Add(imp, 0, 0, LEXPK_SDK, "b,1,1,1,1\n"), LEX_BADPAR) << "SDK does not merge";
  EXPECT_EQ(Add(imp, 0, 0, 5, "a,1\n"), LEX_BADPAR);
  EXPECT_EQ(lexpk_importer_add_file(imp, 0, 0, 0, nullptr, 3, 1), LEX_BADPAR);
  EXPECT_EQ(lexpk_importer_get_rec(imp, &t, &k, &kl, &d, &ds), LEX_API) << "before process";
  ASSERT_EQ(lexpk_importer_process(imp), 0);
  // Processing is a single step; a second call is refused and leaves the records ready to be read.
  EXPECT_EQ(lexpk_importer_process(imp), LEX_API);
  // A missing output pointer is refused before a record is taken: the next call still returns the
  // only record, and the one after it reports the end.
  EXPECT_EQ(lexpk_importer_get_rec(imp, &t, nullptr, &kl, &d, &ds), LEX_BADPAR);
  EXPECT_EQ(lexpk_importer_get_rec(imp, &t, &k, &kl, &d, &ds), 1);
  EXPECT_EQ(lexpk_importer_get_rec(imp, &t, &k, &kl, &d, &ds), 0);
  lexpk_importer_free(imp);
  // Freeing a null importer has to do nothing.
  lexpk_importer_free(nullptr);
  EXPECT_EQ(lexpk_importer_add_file(nullptr, 0, 0, 0, stdin, 3, 1), LEX_API);
}

// Generated field files of every type, with keys holding commas and bytes
// above 0x7F: the importer's key order is that of GNU sort under LC_ALL=C;
// the records, stored in a database and exported by the field-file
// exporter, give back the same lines.
TEST_F(FieldFiles, GeneratedFilesRoundTripThroughADatabase) {
  if (RunCommand("command -v sort >/dev/null").status != 0)
    GTEST_SKIP() << "GNU sort not installed";
  std::mt19937 rng(5);
  struct Field {
    unsigned char feature, lang;
    int fid;
  };
  const Field fields[] = {{0, 0, LEXPK_RAW},
                          {0, 0, LEXPK_SDK},
                          {1, 2, LEXPK_BOUNCE},
                          {3, 0, LEXPK_NCLASS},
                          {3, 1, LEXPK_LANG}};
  auto key = [&] {
    std::string k;
    const size_t n = 1 + rng() % 8;
    // Nine bytes to choose from. c3 and a9 are drawn separately, so keys need not be valid UTF-8
    // and only their byte order counts. No line end and no # can occur; the first would split a
    // line, and the second is used as a mark below.
    for (size_t i = 0; i < n; ++i) k += static_cast<char>("ab,;-Z\xc3\xa9 "[rng() % 9]);
    return k;
  };
  auto escape = [](const std::string& k) {
    std::string e;
    // Doubles each comma of the key, so that the importer can tell it from the one that ends the
    // key: a,b is written a,,b.
    for (char c : k) e += c == ',' ? std::string(",,") : std::string(1, c);
    return e;
  };
  // The value in the field type's printed form, made by its own printer.
  auto value = [&](int fid) {
    unsigned char buf[64];
    uint32_t n = 0;
    switch (fid) {
      case LEXPK_RAW:
        n = 1 + rng() % 20;
        for (uint32_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(rng());
        break;
      case LEXPK_SDK: {
        // The members are given in declaration order, rule id first, unlike the text form. The
        // score stays below 128, as the printer refuses larger ones.
        lexpkf_sdk_t s{static_cast<uint16_t>(rng()), static_cast<unsigned char>(rng()),
                       static_cast<unsigned char>(rng() % 128),
                       static_cast<unsigned char>(rng() % 2), 0};
        memcpy(buf, &s, sizeof s);
        n = sizeof s;
        break;
      }
      case LEXPK_BOUNCE:
        buf[0] = static_cast<unsigned char>(rng());
        n = 1;
        break;
      case LEXPK_NCLASS: {
        // The id stays below 0x8000, the limit of the 15 bits that the packed form has for it.
        lexpkf_nclass_t e{static_cast<uint16_t>(rng() % 0x8000), static_cast<unsigned char>(rng()),
                          0};
        memcpy(buf, &e, sizeof e);
        n = sizeof e;
        break;
      }
      // LANG, as a single entry of two random bytes.
      default:
        buf[0] = static_cast<unsigned char>(rng());
        buf[1] = static_cast<unsigned char>(rng());
        n = 2;
    }
    char text[256];
    uint32_t t = 0;
    EXPECT_EQ(lexpk_print(fid, text, sizeof text, &t, buf, n, nullptr), LEX_OK);
    return std::string(text, t);
  };
  // Holds two kinds of entries: the plain key, and the key with # and a file index, which marks
  // that this file has the key already.
  std::map<std::string, int> keys;
  std::vector<std::vector<std::string>> lines(5);
  for (int i = 0; i < 400; ++i) {
    const std::string k = key();
    for (int f = 0; f < 5; ++f) {
      // Each key in some of the files, at most once per file.
      if (rng() % 3 == 0 || keys.count(k + "#" + std::to_string(f))) continue;
      keys[k + "#" + std::to_string(f)] = 1;
      keys[k] = 1;
      lines[f].push_back(escape(k) + "," + value(fields[f].fid));
    }
  }
  LEXPK_IMPORTER imp = lexpk_importer_init();
  ASSERT_NE(imp, nullptr);
  for (int f = 0; f < 5; ++f) {
    std::string text;
    for (const auto& l : lines[f]) text += l + "\n";
    ASSERT_EQ(Add(imp, fields[f].feature, fields[f].lang, fields[f].fid, text), LEX_OK);
  }
  ASSERT_EQ(lexpk_importer_process(imp), 0);

  const std::string dbdir = dir_.file("db");
  ASSERT_EQ(mkdir(dbdir.c_str(), 0755), 0);
  LEX_IMPORT ictx = lex_import_init_dir(dbdir.c_str(), "db", nullptr, 0, 0);
  ASSERT_NE(ictx, nullptr);
  std::string order;
  for (;;) {
    LEX_TYPE type = 0;
    const char* k = nullptr;
    uint32_t kl = 0, ds = 0;
    const unsigned char* d = nullptr;
    const int r = lexpk_importer_get_rec(imp, &type, &k, &kl, &d, &ds);
    ASSERT_GE(r, 0);
    if (r == 0) break;
    order += std::string(k, kl) + "\n";
    // The importer reports its records as LEX_ALL, but they are stored under the concrete type
    // LEX_LEXEME.
    ASSERT_EQ(lex_import_add(ictx, LEX_LEXEME, k, kl, d, ds), LEX_OK);
  }
  lexpk_importer_free(imp);
  // The records have all been added by now. The database has to be created before the import
  // handle is closed and the storage opened on the same directory.
  ASSERT_EQ(lex_import_create_db(ictx), LEX_OK);
  lex_import_close(ictx);

  std::string all_keys;
  // Leaves out the marks with #, which no generated key contains, so only real keys go to sort.
  for (const auto& [k, one] : keys)
    if (k.find('#') == std::string::npos) all_keys += k + "\n";
  const auto sorted = RunCommand("LC_ALL=C sort -u", all_keys);
  ASSERT_EQ(sorted.status, 0);
  // sort -u lists each key once, so this checks the byte order and also that a key spread over
  // several files came out as one record.
  EXPECT_EQ(order, sorted.out);

  // Export: four fields to files of their own, LANGDETECT to the default.
  LEX_STORAGE s = lex_storage_init_dir(dbdir.c_str(), "db");
  ASSERT_NE(s, nullptr);
  LEXPK_EXPORTER exp = lexpk_exporter_init();
  ASSERT_NE(exp, nullptr);
  std::vector<std::string> paths;
  for (int f = 0; f < 5; ++f) {
    paths.push_back(dir_.file("out" + std::to_string(f)));
    FILE* o = fopen(paths.back().c_str(), "wb");
    ASSERT_NE(o, nullptr);
    // The fifth field has no file of its own, so its lines have to reach the default file, and
    // lines of the other four must not.
    if (f < 4) {
      ASSERT_EQ(lexpk_exporter_add_file(exp, fields[f].feature, fields[f].lang, fields[f].fid, o),
                LEX_OK);
    } else {
      ASSERT_EQ(lexpk_exporter_set_default_file(exp, o), LEX_OK);
    }
    // Closed before anything is exported, so the exporter cannot depend on the caller's stream
    // staying open.
    fclose(o);
  }
  EXPECT_EQ(lexpk_exporter_add_file(exp, 0, 0, LEXPK_RAW, stdout), LEX_BADPAR)
      << "registered twice";
  // The storage walks its records and hands each to lexpk_exporter_export with exp as its context.
  ASSERT_EQ(lex_export_ext(s, LEX_ALL, lexpk_exporter_export, exp), LEX_OK);
  // The files are read back below, so buffered lines have to be written out first.
  EXPECT_EQ(lexpk_exporter_flush(exp), LEX_OK);
  lexpk_exporter_free(exp);
  lex_storage_close(s);
  for (int f = 0; f < 5; ++f) {
    auto got = SplitLines(ReadFile(paths[f]));
    auto want = lines[f];
    // The lines were generated in random order and are exported in the order of the database, so
    // both sides are sorted before the comparison.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "field file " << f;
  }
}

// Fields without an output are left out; a record without a key gives
// lines that begin with a comma; a key with a line end is refused.
TEST_F(FieldFiles, ExporterOutputs) {
  LEXPK_PACKER p = lexpk_packer_init();
  ASSERT_NE(p, nullptr);
  const unsigned char bounce = 9;
  const lexpkf_lang_t lang = {1, 2};
  // Two sections, of which only BOUNCE in (0, 0) gets an output below. The LANG field in (4, 4)
  // has none and no default file to fall back on.
  ASSERT_EQ(lexpk_packer_add(p, 0, 0, LEXPK_BOUNCE, &bounce, 1), LEX_OK);
  ASSERT_EQ(lexpk_packer_add(p, 4, 4, LEXPK_LANG, &lang, sizeof lang), LEX_OK);
  const unsigned char* packed = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(lexpk_packer_pack(p, &packed, &size), LEX_OK);
  // Copied because the packer that supplied the bytes is freed on the next line.
  const std::vector<unsigned char> bytes(packed, packed + size);
  lexpk_packer_free(p);
  const unsigned char* rec = bytes.data();
  const std::string path = dir_.file("bounce.txt");
  FILE* o = fopen(path.c_str(), "wb");
  LEXPK_EXPORTER exp = lexpk_exporter_init();
  ASSERT_EQ(lexpk_exporter_add_file(exp, 0, 0, LEXPK_BOUNCE, o), LEX_OK);
  fclose(o);
  EXPECT_EQ(lexpk_exporter_export(exp, "k", 1, rec, size), LEX_OK);
  EXPECT_EQ(lexpk_exporter_export(exp, nullptr, 0, rec, size), LEX_OK);
  EXPECT_EQ(lexpk_exporter_export(exp, "a,b", 3, rec, size), LEX_OK);
  // The line end would split the exported line in two, so the key is refused.
  EXPECT_EQ(lexpk_exporter_export(exp, "a\nb", 3, rec, size), LEX_BADPAR);
  EXPECT_EQ(lexpk_exporter_export(exp, "k", 1, nullptr, 0), LEX_BADPAR);
  EXPECT_EQ(lexpk_exporter_export(nullptr, "k", 1, rec, size), LEX_API);
  EXPECT_EQ(lexpk_exporter_flush(exp), LEX_OK);
  lexpk_exporter_free(exp);
  // Three lines from six calls: the refused calls wrote nothing, the LANG field left no trace, and
  // the comma in a,b was doubled.
  EXPECT_EQ(ReadFile(path), "k,9\n,9\na,,b,9\n");

  // A failed write shows at the latest when the outputs are flushed.
  FILE* full = fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "/dev/full not available";
  exp = lexpk_exporter_init();
  // As the default output it receives both fields of the record, so there is something to write.
  ASSERT_EQ(lexpk_exporter_set_default_file(exp, full), LEX_OK);
  fclose(full);
  const int r = lexpk_exporter_export(exp, "k", 1, rec, size);
  // Output may sit in a buffer, so the export itself can succeed and the failure come from the
  // flush. The flush runs only if the export has not already reported LEX_FILE.
  EXPECT_TRUE(r == LEX_FILE || lexpk_exporter_flush(exp) == LEX_FILE);
  lexpk_exporter_free(exp);
}

}  // namespace
