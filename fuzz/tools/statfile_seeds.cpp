// Writes the seed corpus of the statistics-file harness: files of the
// current version written by the library's own record writer (one record
// of every group: word, IP, domain, rule blob, raw payload, summary, with and
// without user data) and hand-built files of older versions. Each seed is
// the harness's control byte followed by the file.
//
// Build and run (from the repository root, after building orlinde_static in
// build/<dir>):
//   g++ -std=c++20 -Iqelsdk/src -Iengine -I. fuzz/tools/statfile_seeds.cpp \
//     build/<dir>/liborlinde_static.a $(pkg-config --libs libpcre luajit libcdb libcurl) \
//     -lcrypto -lz -ldl -lpthread -o /tmp/statfile_seeds
//   /tmp/statfile_seeds fuzz/corpus/statfile
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_statfile.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Builder {
  Bytes b;
  Builder &u8(uint8_t v) { b.push_back(v); return *this; }
  Builder &u16(uint16_t v) { u8(v & 0xff); return u8(v >> 8); }
  Builder &u32(uint32_t v) { u16(v & 0xffff); return u16(v >> 16); }
  Builder &str(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  Builder &rec(uint8_t feature, const std::string &tok) {
    u16(static_cast<uint16_t>(tok.size() + 1));
    u8(feature);
    return str(tok);
  }
};

void WriteSeed(const std::string &dir, const std::string &name, uint8_t ctl, const Bytes &file) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(ctl));
  out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
}

// One file of the current version through the writer; user data of udl bytes.
Bytes Written(unsigned udl) {
  QELSDK q = qelsdk_init(0);
  qelsdk_set_userdata_length(q, udl);
  char path[] = "/tmp/statfile_seedXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  int err = 0;
  SAVE_STAT_HANDLE h = qelsdk_save_init(q, path, &err);
  if (h == nullptr) std::abort();
  std::vector<unsigned char> user(udl, 0x5a);
  std::vector<unsigned char> blob = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct { uint8_t feature; const char *token; } recs[] = {
      {7, "word"}, {5, "1.2.3.4"}, {193, "2001:0db8::0001"}, {2, "example.com"},
      {88, "RULE_A"}, {106, "API_counters"}, {1, "http://example.com/"}, {97, "SUMMARY"}};
  for (const auto &r : recs) {
    STAT_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    std::string tok = r.token;
    rec.token = tok.data();
    rec.tok_len = static_cast<uint16_t>(tok.size() + 1);
    rec.feature = r.feature;
    rec.common_value.cnt.total = 3;
    rec.common_value.cnt.spam = 2;
    rec.common_value.cnt.ham = 1;
    if (r.feature == 88) {
      rec.ext_value.extRule.binary = blob.data();
      rec.ext_value.extRule.len_binary = static_cast<uint32_t>(blob.size());
      rec.ext_value.extRule.count = 1;
    } else if (r.feature == 106) {
      rec.ext_value.extRaw.rawdata = blob.data();
      rec.ext_value.extRaw.rawdata_len = static_cast<uint32_t>(blob.size());
    } else if (r.feature == 97) {
      rec.ext_value.extSummary.stats_start_time = 1700000000;
      rec.ext_value.extSummary.stats_end_time = 1700003600;
    }
    if (udl != 0) {
      rec.userdata = user.data();
      rec.userdata_length = udl;
    }
    if (qelsdk_save_record(h, &rec) != 0) std::abort();
  }
  if (qelsdk_save_finish(h, 0) != 0) std::abort();
  std::ifstream in(path, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), {});
  std::remove(path);
  qelsdk_close(q);
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Control byte: bits 0..1 user-data length 0, 4, 16, 68.
  WriteSeed(dir, "v14-every-group", 0, Written(0));
  WriteSeed(dir, "v14-userdata16", 2, Written(16));
  WriteSeed(dir, "v14-userdata16-read-as-4", 1 | 4, Written(16));
  {
    Builder b;
    b.u32(0x4e1157a7).u16(2).rec(7, "old").u32(3).u32(4).u32(99).u32(5).u32(99);
    for (int i = 0; i < 6; ++i) b.u32(0);
    b.u16(0);
    WriteSeed(dir, "v2", 0, b.b);
  }
  {
    Builder m;
    m.u16(0).u16(6).u16(2).u16(4).u16(1).u16(6).u16(3).u16(56);
    m.u16(5).u16(4).u16(16).u16(32).u16(34).u16(31);
    Builder b;
    b.u32(0x4e1157a7).u16(5).u16(static_cast<uint16_t>(m.b.size()));
    b.b.insert(b.b.end(), m.b.begin(), m.b.end());
    b.rec(7, "w5").u32(20).u32(0xdead).u32(10).u32(0xbeef).u32(30);
    b.rec(5, "ip5").u32(1).u32(0).u32(2).u32(0).u32(3).u32(77).u8(9).u16(0xffff).u32(88);
    b.u16(0);
    WriteSeed(dir, "v5-map", 0, b.b);
  }
  {
    Builder b;
    b.u32(0x4e1157a7).u16(13);
    b.rec(1, "http://u").u32(1).u32(2).u32(3).u32(4);
    for (uint32_t i = 0; i < 9; ++i) b.u32(100 + i);
    b.u32(0).u32(42);
    b.u16(0);
    WriteSeed(dir, "v13-url", 0, b.b);
  }
  return 0;
}
