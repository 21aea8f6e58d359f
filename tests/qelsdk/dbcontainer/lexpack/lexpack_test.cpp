// Packer and unpacker of packed lexeme records: ordering of sections and
// fields, navigation, damaged records, and seeded random records compared
// with an encoder written with Python's struct module.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "lexpack.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::Unhex;

// Builds records with a packer, reads them with an unpacker and compares the bytes with literals
// or with a second encoder. A record is a run of sections in the order of their two id bytes; each
// has those bytes, a mask whose top bit stands for field 0, and then the fields in id order. Add
// collects fields in the packer and Record returns the bytes of what has been added so far. The
// unpacker is first attached with set_data and then moved by section and field; its get and unpack
// calls read the field at the current position.
class Packed : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = lexpk_packer_init();
    u_ = lexpk_unpacker_init();
    // A fatal failure in SetUp keeps the test body from running, so the tests use both handles
    // without checking them.
    ASSERT_NE(p_, nullptr);
    ASSERT_NE(u_, nullptr);
  }
  void TearDown() override {
    lexpk_packer_free(p_);
    lexpk_unpacker_free(u_);
  }
  // Copies the bytes at once, so the result does not depend on what later calls do with the
  // packer. Packing does not use up the fields: a second call without changes gives the same
  // record.
  std::string Record() {
    const unsigned char* out = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(lexpk_packer_pack(p_, &out, &size), LEX_OK);
    return std::string(reinterpret_cast<const char*>(out), size);
  }
  // Returns the packer's code unchecked because several tests expect a refusal.
  int Add(unsigned f, unsigned l, int fid, const void* field, uint32_t size) {
    return lexpk_packer_add(p_, static_cast<unsigned char>(f), static_cast<unsigned char>(l), fid,
                            field, size);
  }
  LEXPK_PACKER p_ = nullptr;
  LEXPK_UNPACKER u_ = nullptr;
};

TEST_F(Packed, FieldsLieInIdOrderWhateverTheAddOrder) {
  const lexpkf_lang_t lang[1] = {{1, 2}};
  lexpkf_sdk_t sdk{};
  sdk.type = 2;
  sdk.rule_id = 0x1234;
  ASSERT_EQ(Add(0, 0, LEXPK_LANG, lang, 2), LEX_OK);
  ASSERT_EQ(Add(0, 0, LEXPK_RAW, "\xaa", 1), LEX_OK);
  ASSERT_EQ(Add(0, 0, LEXPK_SDK, &sdk, sizeof sdk), LEX_OK);
  // The mask c8 is RAW 0x80, SDK 0x40 and LANG 0x08. The fields follow in that order: size 1 and
  // aa, the four SDK bytes, then a count of one and the entry 01 02.
  EXPECT_EQ(Hex(Record()), "0000c8" "01aa" "02123400" "010102");
  // A field the section holds already: refused, record unchanged.
  EXPECT_EQ(Add(0, 0, LEXPK_RAW, "\xbb", 1), LEX_FAIL);
  EXPECT_EQ(Hex(Record()), "0000c8" "01aa" "02123400" "010102");
}

TEST_F(Packed, SectionsSortedAndBadIdsCreateNothing) {
  const unsigned char b = 7;
  ASSERT_EQ(Add(2, 0, LEXPK_BOUNCE, &b, 1), LEX_OK);
  ASSERT_EQ(Add(1, 7, LEXPK_BOUNCE, &b, 1), LEX_OK);
  ASSERT_EQ(Add(1, 5, LEXPK_BOUNCE, &b, 1), LEX_OK);
  // The field id has to be checked before the section is made. Otherwise an empty section (9, 9)
  // would show up in the record compared below.
  EXPECT_EQ(Add(9, 9, 5, &b, 1), LEX_BADPAR);
  EXPECT_EQ(Add(9, 9, -1, &b, 1), LEX_BADPAR);
  // Added as (2, 0), (1, 7), (1, 5) and packed by first id, then second. The mask 20 is BOUNCE,
  // 0x80 shifted right by 2.
  EXPECT_EQ(Hex(Record()), "01052007" "01072007" "02002007");
  lexpk_packer_reset(p_);
  // Packing with nothing added succeeds and gives no bytes, and the packer can be used again after
  // the reset.
  EXPECT_EQ(Record(), "");
  ASSERT_EQ(Add(0, 0, LEXPK_BOUNCE, &b, 1), LEX_OK);
  EXPECT_EQ(Hex(Record()), "00002007");
  EXPECT_EQ(lexpk_packer_add(nullptr, 0, 0, 0, "x", 1), LEX_API);
}

TEST_F(Packed, SetSectionAndSetField) {
  // Sections (0, 0) with RAW and BOUNCE, (3, 1) with SDK.
  const std::string rec = Unhex("0000a0" "02aabb" "09" "030140" "01020304");
  ASSERT_EQ(lexpk_unpacker_set_data(u_, rec.data(), static_cast<uint32_t>(rec.size())), 0);
  unsigned char f = 0, l = 0;
  // Attaching already places the unpacker on the first field of the first section.
  EXPECT_EQ(lexpk_unpacker_pos(u_, &f, &l), LEXPK_RAW);
  // (1, 0) does not exist. The call returns 0 and stops at the next section in order, (3, 1).
  EXPECT_EQ(lexpk_unpacker_set_section(u_, 1, 0), 0);
  lexpk_unpacker_pos(u_, &f, &l);
  EXPECT_EQ(f, 3);
  EXPECT_EQ(l, 1);
  // Nothing lies at or after (9, 9), so the position ends on the last section.
  EXPECT_EQ(lexpk_unpacker_set_section(u_, 9, 9), 0);
  lexpk_unpacker_pos(u_, &f, &l);
  EXPECT_EQ(f, 3);
  // A search may also go backwards, here from (3, 1) to the first section.
  EXPECT_EQ(lexpk_unpacker_set_section(u_, 0, 0), 1);
  // 0 says that a known field is absent from this section, while an id that is no field type is an
  // error.
  EXPECT_EQ(lexpk_unpacker_set_field(u_, LEXPK_SDK), 0);
  EXPECT_EQ(lexpk_unpacker_set_field(u_, 7), LEX_BADPAR);
  ASSERT_EQ(lexpk_unpacker_set_field(u_, LEXPK_BOUNCE), 1);
  unsigned char bounce = 0;
  uint32_t w = 0;
  ASSERT_EQ(lexpk_unpacker_unpack(u_, &bounce, 1, &w), LEX_OK);
  EXPECT_EQ(bounce, 9);
  // RAW lies before BOUNCE, so a field search can go back within the section too.
  ASSERT_EQ(lexpk_unpacker_set_field(u_, LEXPK_RAW), 1);
  const void* raw = nullptr;
  uint32_t raw_size = 0;
  ASSERT_EQ(lexpk_unpacker_get(u_, &raw, &raw_size), LEX_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(raw), raw_size), "\xaa\xbb");
  ASSERT_EQ(lexpk_unpacker_set_section(u_, 3, 1), 1);
  ASSERT_EQ(lexpk_unpacker_set_field(u_, LEXPK_SDK), 1);
  // SDK has no bytes to point at in its in-memory form, so get refuses it and unpack is the way to
  // read it.
  EXPECT_EQ(lexpk_unpacker_get(u_, &raw, &raw_size), LEX_API);
  // The last field of the last section: the walk ends and stays ended.
  EXPECT_EQ(lexpk_unpacker_next_field(u_), LEXPK_NOFIELD);
  EXPECT_EQ(lexpk_unpacker_next_section(u_), 0);
  EXPECT_EQ(lexpk_unpacker_next_field(u_), LEXPK_NOFIELD);
  EXPECT_EQ(lexpk_unpacker_next_field(u_), LEXPK_NOFIELD);
}

TEST_F(Packed, DamagedRecordsFailWithoutReadingOutside) {
  struct Case {
    const char* name;
    const char* hex;
    // The code expected from attaching. Mask 80 announces a RAW field with no byte behind it,
    // which gives LEX_FAIL; mask 04 has only the bit of id 5, which is no field type, and gives
    // LEX_BADPAR.
    int set_data;
  } cases[] = {
      {"two bytes", "0000", LEX_BADPAR},
      {"no fields", "000000", LEX_BADPAR},
      {"header only", "000080", LEX_FAIL},
      {"only unknown fields", "000004", LEX_BADPAR},
  };
  for (const Case& c : cases) {
    const std::string rec = Unhex(c.hex);
    EXPECT_EQ(lexpk_unpacker_set_data(u_, rec.data(), static_cast<uint32_t>(rec.size())),
              c.set_data)
        << c.name;
    // Navigation after a failed attach fails instead of reading.
    EXPECT_LT(lexpk_unpacker_next_field(u_), 0) << c.name;
    EXPECT_LT(lexpk_unpacker_next_section(u_), 0) << c.name;
  }
  // A RAW field whose size runs past the record, then a second field.
  const std::string cut = Unhex("0000a0" "05aabb");
  // The size 05 is followed by two bytes. Attaching still succeeds; the damage shows when the walk
  // has to step over the field or when its contents are asked for.
  ASSERT_EQ(lexpk_unpacker_set_data(u_, cut.data(), static_cast<uint32_t>(cut.size())), 0);
  EXPECT_LT(lexpk_unpacker_next_field(u_), 0);
  const void* raw = nullptr;
  uint32_t size = 0;
  // Selecting the field works even after the failed step, because the mask alone shows that it is
  // present.
  EXPECT_EQ(lexpk_unpacker_set_field(u_, LEXPK_RAW), 1);
  EXPECT_EQ(lexpk_unpacker_get(u_, &raw, &size), LEX_BADPAR);
  // A second section that is cut inside its header.
  const std::string two = Unhex("000020" "01" "01");
  // The first section is whole, a BOUNCE of 1, so attaching succeeds and the lone byte after it
  // matters only on the way to the next section.
  ASSERT_EQ(lexpk_unpacker_set_data(u_, two.data(), static_cast<uint32_t>(two.size())), 0);
  EXPECT_LT(lexpk_unpacker_next_section(u_), 0);
  // A mask with a continuation byte: the walk past the first field fails.
  const std::string multi = Unhex("0000a1" "00" "0107" "01");
  ASSERT_EQ(lexpk_unpacker_set_data(u_, multi.data(), static_cast<uint32_t>(multi.size())), 0);
  EXPECT_EQ(lexpk_unpacker_next_field(u_), LEX_FAIL);
}

// Seeded random records: the packer's bytes equal those of a Python encoder
// written from the record layout, and the unpacker walks every field back.
TEST_F(Packed, RandomRecordsMatchPythonEncoder) {
  // The C++ standard fixes the number sequence of mt19937, so the seed gives the same records on
  // every run.
  std::mt19937 rng(20261217);
  std::string records;
  std::vector<std::string> ours;
  for (int r = 0; r < 60; ++r) {
    lexpk_packer_reset(p_);
    std::string line;
    const int sections = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < sections; ++s) {
      // Nine possible pairs, so a pair can come up twice in a record. The second draw may then add
      // fields that the first one left out.
      const unsigned f = rng() % 3, l = rng() % 3;
      // NCLASS is not drawn. The Python encoder below treats every id above 2 as a list of
      // two-byte entries, so adding NCLASS here needs a branch of its own there.
      for (int fid : {LEXPK_RAW, LEXPK_SDK, LEXPK_BOUNCE, LEXPK_LANG}) {
        if (rng() % 2) continue;
        std::string field;
        if (fid == LEXPK_RAW) {
          // Lengths from 1 to 100 fall on both sides of 64, where the size prefix grows to two
          // bytes.
          field.resize(1 + rng() % 100);
          for (char& c : field) c = static_cast<char>(rng());
        } else if (fid == LEXPK_SDK) {
          lexpkf_sdk_t sdk{};
          sdk.type = static_cast<unsigned char>(rng());
          sdk.score = static_cast<unsigned char>(rng() % 128);
          sdk.rule_id = static_cast<uint16_t>(rng());
          sdk.case_sens = static_cast<unsigned char>(rng() % 2);
          field.assign(reinterpret_cast<const char*>(&sdk), sizeof sdk);
        } else if (fid == LEXPK_BOUNCE) {
          field.assign(1, static_cast<char>(rng()));
        } else {
          // One to five whole entries, since a LANG entry is two bytes.
          field.resize(2 * (1 + rng() % 5));
          for (char& c : field) c = static_cast<char>(rng());
        }
        const int rc = Add(f, l, fid, field.data(), static_cast<uint32_t>(field.size()));
        // The refused value must not reach the line, because the packer keeps the first one and
        // Python has to encode the same fields.
        if (rc == LEX_FAIL) continue;  // the pair was drawn twice
        ASSERT_EQ(rc, LEX_OK);
        // SDK goes to Python as numbers, since its memory image depends on the byte order of the
        // host. The order type, score, rule, case is the one the script splits.
        if (fid == LEXPK_SDK) {
          lexpkf_sdk_t sdk;
          std::memcpy(&sdk, field.data(), sizeof sdk);
          field = std::to_string(sdk.type) + ":" + std::to_string(sdk.score) + ":" +
                  std::to_string(sdk.rule_id) + ":" + std::to_string(sdk.case_sens);
        } else {
          field = Hex(field);
        }
        line += std::to_string(f) + " " + std::to_string(l) + " " + std::to_string(fid) + " " +
                field + ";";
      }
    }
    const std::string rec = Record();
    ours.push_back(Hex(rec));
    // Written even when no field was drawn, so that line i always belongs to record i.
    records += line + "\n";

    // Walk the record back with the unpacker: every field, in order.
    if (rec.empty()) continue;
    ASSERT_EQ(lexpk_unpacker_set_data(u_, rec.data(), static_cast<uint32_t>(rec.size())), 0);
    int fields = 0;
    do {
      // Rewinding gives the first field of the section the unpacker stands in, so one loop serves
      // the first section and those reached by next_section. A negative code ends the loop as the
      // end of the section does, and the count below then reveals the missing fields.
      for (int fid = lexpk_unpacker_section_rewind(u_); fid >= 0 && fid != LEXPK_NOFIELD;
           fid = lexpk_unpacker_next_field(u_)) {
        uint32_t need = 0;
        ASSERT_EQ(lexpk_unpacker_unpack(u_, nullptr, 0, &need), LEX_NOMEM);
        std::string back(need, '\0');
        ASSERT_EQ(lexpk_unpacker_unpack(u_, back.data(), need, &need), LEX_OK);
        ++fields;
      }
    } while (lexpk_unpacker_next_section(u_) == 1);
    // Each accepted field put one semicolon in the line, and the values are hex digits or numbers
    // with colons, so counting semicolons counts fields.
    EXPECT_EQ(static_cast<size_t>(fields), static_cast<size_t>(std::count(line.begin(), line.end(), ';')));
  }
  // Sorts sections and fields itself, so agreement also covers the packer's ordering. The slice
  // drops only the piece after the last line end; an empty line stays and prints an empty record.
  const char* kEncoder = R"PY(
import struct, sys
def size32(n):
    for extra, limit in ((0, 0x40), (1, 0x4000), (2, 0x400000), (3, 0x40000000)):
        if n < limit:
            raw = n.to_bytes(extra + 1, 'big')
            return bytes([raw[0] | (extra << 6)]) + raw[1:]
for line in sys.stdin.read().split('\n')[:-1]:
    secs = {}
    for item in filter(None, line.split(';')):
        f, l, fid, val = item.split(' ')
        secs.setdefault((int(f), int(l)), {})[int(fid)] = val
    out = b''
    for (f, l) in sorted(secs):
        fields = secs[(f, l)]
        mask = sum(0x80 >> fid for fid in fields)
        out += struct.pack('>BBB', f, l, mask)
        for fid in sorted(fields):
            v = fields[fid]
            if fid == 0:
                b = bytes.fromhex(v); out += size32(len(b)) + b
            elif fid == 1:
                t, s, r, c = map(int, v.split(':'))
                out += struct.pack('>BHB', t, r, (0x80 if c else 0) | s)
            elif fid == 2:
                out += bytes.fromhex(v)
            else:
                b = bytes.fromhex(v); out += struct.pack('>B', len(b) // 2) + b
    print(out.hex())
)PY";
  const auto peer = orlinde_test::RunPython(kEncoder, {}, records);
  ASSERT_EQ(peer.status, 0);
  const auto lines = orlinde_test::SplitLines(peer.out);
  // Checked before the loop because it indexes the Python output with the positions of our own
  // records.
  ASSERT_EQ(lines.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], lines[i]) << "record " << i;
}

}  // namespace
