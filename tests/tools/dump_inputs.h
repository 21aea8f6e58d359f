// Input gathering shared by the scanner dump tools: whole files read into a
// string, and a command-line path expanded into the files to dump (a file as
// it is, a directory as its files with one suffix, in name order).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dump_inputs {

inline bool ReadFile(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Appends `path` to `files`, or for a directory its entries ending in
// `suffix`, sorted. An unreadable path is reported on stderr under `tool`.
inline void Collect(const char *tool, const std::string &path, const std::string &suffix,
                    std::vector<std::string> *files) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "%s: cannot read %s\n", tool, path.c_str());
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(path + "/" + n);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  files->insert(files->end(), names.begin(), names.end());
}

}  // namespace dump_inputs
