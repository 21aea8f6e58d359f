// The message files of a generated bench corpus: every "*.eml" file of a
// directory, read whole, in name order (the generator's order), so every
// run sees the same bytes. An absent directory gives an empty list; each
// bench reports that itself.
#ifndef ORLINDE_BENCH_CORPUS_FILES_H_
#define ORLINDE_BENCH_CORPUS_FILES_H_

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orlinde_bench {

inline std::vector<std::string> ReadCorpusFiles(const std::string &dir) {
  std::vector<std::string> names, out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strstr(e->d_name, ".eml") != nullptr) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::ifstream f(dir + "/" + n, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

}  // namespace orlinde_bench

#endif  // ORLINDE_BENCH_CORPUS_FILES_H_
