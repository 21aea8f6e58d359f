// Scans whole messages through the pattern scanner's public interface and
// collects the hit table.
#ifndef ORLINDE_TESTS_QELSDK_PSDK_PSDK_SCAN_UTIL_H_
#define ORLINDE_TESTS_QELSDK_PSDK_PSDK_SCAN_UTIL_H_

#include <dirent.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "psdk.h"

namespace psdk_test {

// The project's MIME fixtures and Python's e-mail test messages, each
// folder in name order; a folder that is not installed adds nothing.
inline std::vector<std::string> CorpusFiles() {
  std::vector<std::string> out;
  for (const std::string &dir : {std::string(ORLINDE_SOURCE_DIR) + "/tests/data/mime",
                                std::string("/usr/lib/python3.11/test/test_email/data")}) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if ((n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) || n.rfind("msg_", 0) == 0)
        names.push_back(dir + "/" + n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

struct Hit {
  int type;
  int count;
  std::string text;
  bool operator<(const Hit &o) const {
    return std::tie(type, text, count) < std::tie(o.type, o.text, o.count);
  }
  bool operator==(const Hit &o) const {
    return type == o.type && count == o.count && text == o.text;
  }
};

inline std::string ShowHits(const std::vector<Hit> &hits) {
  std::ostringstream os;
  for (const Hit &h : hits) os << "[" << h.type << " x" << h.count << " '" << h.text << "'] ";
  return os.str();
}

// Every entry of the scanner's hit table, in iteration order.
inline std::vector<Hit> ReadHits(PSDK_SCANNER s) {
  std::vector<Hit> out;
  PSDK_TOKEN_ITERATOR it;
  for (PSDK_TOKEN_ITERATOR *p = psdk_table_first(s, &it); p != nullptr; p = psdk_table_next(p))
    out.push_back({psdk_token_type(p), psdk_token_counter(p), psdk_token_value(p)});
  return out;
}

struct ScanResult {
  bool started = false;
  int rc = -1;
  std::vector<Hit> hits;  // sorted
  std::vector<unsigned char> bitmask;
};

// One whole message through start, scan and end on `ctx`.
inline ScanResult ScanWhole(PSDK ctx, const std::string &msg) {
  ScanResult r;
  std::vector<char> buf(msg.begin(), msg.end());
  buf.resize(msg.size() + 2);
  PSDK_SCANNER s = psdk_start_process_message(ctx, buf.data(), static_cast<int>(msg.size()));
  if (s == nullptr) return r;
  r.started = true;
  r.rc = psdk_scan_message(s);
  r.hits = ReadHits(s);
  std::sort(r.hits.begin(), r.hits.end());
  const unsigned char *bm = psdk_get_pre_filter_bitmask(s);
  r.bitmask.assign(bm, bm + PSDK_PREFILTER_BYTES);
  psdk_end_process_message(s);
  return r;
}

inline std::vector<Hit> OfType(const std::vector<Hit> &hits, int type) {
  std::vector<Hit> out;
  for (const Hit &h : hits)
    if (h.type == type) out.push_back(h);
  return out;
}

}  // namespace psdk_test

#endif  // ORLINDE_TESTS_QELSDK_PSDK_PSDK_SCAN_UTIL_H_
