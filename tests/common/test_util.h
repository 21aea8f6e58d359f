// Small helpers shared by the tests: a self-removing temporary directory,
// running a peer program (or a Python peer) and capturing its output, hex
// encoding, numbered names and whole-file reads and writes.
//
// Header-only. Every helper reports its own failures (a temporary directory
// that cannot be made, a file that cannot be written, bad hex) to the
// running GoogleTest test with ADD_FAILURE, so a broken fixture never passes
// silently; callers that must stop at such a failure check the returned value
// with ASSERT_*.
//
// Thread-safety: the functions keep no shared state; a TempDir belongs to one
// thread at a time.
#ifndef ORLINDE_TESTS_COMMON_TEST_UTIL_H_
#define ORLINDE_TESTS_COMMON_TEST_UTIL_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace orlinde_test {

// A unique directory under /tmp, removed with everything in it when the
// object goes out of scope. path() is empty when the directory could not be
// made (a test failure has then been recorded).
class TempDir {
 public:
  // `prefix` starts the directory's name: /tmp/<prefix>.XXXXXX.
  explicit TempDir(std::string_view prefix = "orlinde_test") {
    std::string tmpl = "/tmp/" + std::string(prefix) + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp(" << tmpl << "): " << std::strerror(errno);
      return;
    }
    path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory (nothing is created).
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The text of the file at `path`, or nullopt when it cannot be opened or read
// (a directory is a read error).
inline std::optional<std::string> TryReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return out;
}

// The text of the file at `path`; "" when it is missing or unreadable. Use
// TryReadFile where a missing file must differ from an empty one.
inline std::string ReadFile(const std::string& path) {
  return TryReadFile(path).value_or(std::string());
}

// Replaces the file at `path` with `data` (binary). Returns false, after
// recording a test failure, when the file cannot be written completely.
inline bool WriteFile(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
    return false;
  }
  const bool wrote = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    ADD_FAILURE() << "cannot write " << data.size() << " bytes to " << path;
    return false;
  }
  return true;
}

// Lower-case hex of `size` bytes at `data`, two digits a byte, no separators.
inline std::string Hex(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

inline std::string Hex(std::string_view bytes) { return Hex(bytes.data(), bytes.size()); }

// The bytes of hex text (either case, no separators). An odd length or a
// character that is not a hex digit records a test failure; the bytes
// decoded before it are returned.
inline std::string Unhex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  if (hex.size() % 2 != 0) ADD_FAILURE() << "odd-length hex: \"" << hex << "\"";
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "bad hex at offset " << i << ": \"" << hex << "\"";
      break;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// The lines of `text`, each without its "\n"; a last line without "\n"
// counts, an empty text has none.
inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// `lines` each followed by "\n": the inverse of SplitLines.
inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// `items` as "[a|b|c]" for failure messages: empty items stay visible.
inline std::string ShowList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += '|';
    out += items[i];
  }
  return out + "]";
}

// `prefix` followed by `n` in decimal: numbered keys and file names. Built
// by appending, since g++ 12 at -O2 warns falsely on the inserting form of
// operator+ for short strings.
inline std::string Numbered(std::string_view prefix, unsigned long long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// `s` as one single-quoted shell word.
inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += '\'';
  return out;
}

// `words` each as one single-quoted shell word, separated by spaces: a
// command line that runs the program words[0] with the rest as arguments.
inline std::string ShellCommand(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += ShellQuote(w);
  }
  return out;
}

struct CommandResult {
  // The exit status of the command; -1 when it could not be started or was
  // ended by a signal.
  int status = -1;
  // Everything it wrote to standard output (binary-safe).
  std::string out;
};

// Runs `cmd` with /bin/sh and captures its standard output; standard error
// is left alone. `stdin_text` is the command's standard input (through a
// temporary file); an empty one reads as /dev/null, so a peer never waits on
// the terminal. A redirection inside `cmd` itself takes precedence.
inline CommandResult RunCommand(const std::string& cmd, const std::string& stdin_text = {}) {
  CommandResult result;
  std::optional<TempDir> in_dir;
  std::string in = "/dev/null";
  if (!stdin_text.empty()) {
    in_dir.emplace("orlinde_cmd");
    if (in_dir->path().empty()) return result;
    in = in_dir->file("stdin");
    if (!WriteFile(in, stdin_text)) return result;
  }
  // The braces put the whole command, pipelines and lists included, under
  // the one redirection; the newline lets `cmd` end in a comment.
  const std::string full = "{ " + cmd + "\n} < " + ShellQuote(in);
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed for: " << cmd;
    return result;
  }
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  const int raw = pclose(p);
  if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  return result;
}

// The path of a peer script kept with the tests (tests/tools/<name>).
inline std::string PeerScript(const char* name) {
  return std::string(ORLINDE_SOURCE_DIR) + "/tests/tools/" + name;
}

// Runs the Python script at `script_path` with `args` (each passed as one
// word) and optional standard input, as RunCommand does.
inline CommandResult RunPythonScript(const std::string& script_path,
                                     const std::vector<std::string>& args = {},
                                     const std::string& stdin_text = {}) {
  std::string cmd = ShellQuote(ORLINDE_PYTHON) + " " + ShellQuote(script_path);
  for (const std::string& a : args) {
    cmd += ' ';
    cmd += ShellQuote(a);
  }
  return RunCommand(cmd, stdin_text);
}

// Runs the Python program `code` (written to a temporary file, so it needs
// no quoting) with `args` in sys.argv[1:] and optional standard input.
inline CommandResult RunPython(const std::string& code, const std::vector<std::string>& args = {},
                               const std::string& stdin_text = {}) {
  TempDir dir("orlinde_py");
  if (dir.path().empty()) return {};
  const std::string script = dir.file("peer.py");
  if (!WriteFile(script, code)) return {};
  return RunPythonScript(script, args, stdin_text);
}

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_COMMON_TEST_UTIL_H_
