// Resolver configuration: resolv.conf (or the file UDNS_RESOLV_CONF names),
// the variables NSCACHEIP / NAMESERVERS, LOCALDOMAIN and RES_OPTIONS, the
// host name's domain as a fall-back search domain, and the built-in root
// servers. Everything read here is outside input: a bad line, word or value
// is skipped, and every table it fills is bounded (32 servers, 32 roots, 16
// interfaces, 1024 bytes of search list), so no input grows them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "dns_conf_internal.h"
#include "dns_ctx_internal.h"

namespace {

// The IPv4 addresses of the DNS root servers A to M, in letter order, as
// the IANA root hints list them (named.root), ended by 0.0.0.0.
constexpr const char* kRootServers[] = {
    "198.41.0.4",    "170.247.170.2", "192.33.4.12",   "199.7.91.13",   "192.203.230.10",
    "192.5.5.241",   "192.112.36.4",  "198.97.190.53", "192.36.148.17", "192.58.128.30",
    "193.0.14.129",  "199.7.83.42",   "202.12.27.33",  "0.0.0.0",
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Calls fn(word) for each run of non-blank characters of `text`.
template <typename Fn>
void for_each_word(std::string_view text, Fn fn) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) fn(std::string(text.substr(start, i - start)));
  }
}

std::string first_word(std::string_view text) {
  std::string w;
  for_each_word(text, [&](std::string word) {
    if (w.empty()) w = std::move(word);
  });
  return w;
}

// A socket count: optional "+", then decimal digits up to 4294967295.
bool parse_count(const std::string& w, unsigned* out) {
  size_t i = 0;
  if (i < w.size() && w[i] == '+') ++i;
  if (i == w.size()) return false;
  uint64_t v = 0;
  for (; i < w.size(); ++i) {
    if (w[i] < '0' || w[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(w[i] - '0');
    if (v > 4294967295u) return false;
  }
  *out = static_cast<unsigned>(v);
  return true;
}

// At most the first kConfMax bytes of a value.
std::string_view cut(const char* s) {
  std::string_view v(s);
  return v.substr(0, v.size() < DNS_CONF_MAX ? v.size() : DNS_CONF_MAX);
}

void replace_search(dns_ctx* ctx, std::string_view words) {
  dns_add_srch(ctx, nullptr);
  for_each_word(words, [&](const std::string& w) { (void)dns_add_srch(ctx, w.c_str()); });
}

// Applies one line (without its line feed). Returns true for a "domain" or
// "search" line.
bool apply_line(dns_ctx* ctx, std::string_view line) {
  if (line.empty() || is_blank(line[0])) return false;
  size_t k = 0;
  while (k < line.size() && !is_blank(line[k])) ++k;
  const std::string_view key = line.substr(0, k);
  while (k < line.size() && is_blank(line[k])) ++k;
  if (k == line.size()) return false;
  const std::string_view value = line.substr(k);
  if (key == "domain") {
    dns_add_srch(ctx, nullptr);
    (void)dns_add_srch(ctx, first_word(value).c_str());
    return true;
  }
  if (key == "search") {
    replace_search(ctx, value);
    return true;
  }
  if (key == "nameserver") {
    (void)dns_add_serv(ctx, first_word(value).c_str());
  } else if (key == "rootserver") {
    (void)dns_add_root(ctx, first_word(value).c_str());
  } else if (key == "iface") {
    std::string words[3];
    int n = 0;
    for_each_word(value, [&](std::string w) {
      if (n < 3) words[n++] = std::move(w);
    });
    unsigned nudp = 1, ntcp = 0;
    if (n > 1 && !parse_count(words[1], &nudp)) nudp = 1;
    if (n > 2 && !parse_count(words[2], &ntcp)) ntcp = 0;
    (void)dns_add_iface(ctx, words[0].c_str(), nudp, ntcp);
  } else if (key == "options") {
    (void)dns_set_opts(ctx, std::string(value).c_str());
  }
  return false;
}

// The first DNS_CONF_MAX bytes of the file; empty when it cannot be read.
std::string read_conf_file(const char* path) {
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[DNS_CONF_MAX];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.assign(buf, got);
  return text;
}

// Adds the built-in roots: their number, or DNS_E_FAIL on an error other
// than a full table.
int add_builtin_roots(dns_ctx* ctx) {
  int added = 0;
  for (const char* text : kRootServers) {
    dns_sockaddr sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin.sin_family = AF_INET;
    if (dns_pton(AF_INET, text, &sa.sin.sin_addr) != 1) return DNS_E_FAIL;
    if (sa.sin.sin_addr.s_addr == 0) break;
    const int r = dns_add_root_s(ctx, &sa);
    if (r == DNS_E_NOBUFS) break;
    if (r < 0) return DNS_E_FAIL;
    ++added;
  }
  return added;
}

}  // namespace

namespace {

void conf_apply(dns_ctx* ctx, const dns_conf_input* in) {
  bool have_search = false;
  if (in->file != nullptr) {
    std::string_view text(in->file, in->file_len < DNS_CONF_MAX ? in->file_len : DNS_CONF_MAX);
    // The text ends at its first NUL, as a C string read from the file.
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      if (eol == std::string_view::npos) eol = text.size();
      if (apply_line(ctx, text.substr(pos, eol - pos))) have_search = true;
      pos = eol + 1;
    }
  }
  const char* servers = in->nscacheip != nullptr ? in->nscacheip : in->nameservers;
  if (servers != nullptr) {
    dns_add_serv(ctx, nullptr);
    for_each_word(cut(servers), [&](const std::string& w) { (void)dns_add_serv(ctx, w.c_str()); });
  }
  if (in->localdomain != nullptr) {
    replace_search(ctx, cut(in->localdomain));
    have_search = true;
  }
  if (in->res_options != nullptr) (void)dns_set_opts(ctx, std::string(cut(in->res_options)).c_str());
  if (!have_search && in->hostname != nullptr) {
    const std::string_view host = cut(in->hostname);
    const size_t dot = host.find('.');
    if (dot != std::string_view::npos && dot + 1 < host.size())
      (void)dns_add_srch(ctx, std::string(host.substr(dot + 1)).c_str());
  }
}

}  // namespace

extern "C" int dns_conf_apply(dns_ctx* ctx, const dns_conf_input* in) {
  try {
    conf_apply(dns_ctxp(ctx), in);
    return 0;
  } catch (const std::bad_alloc&) {
    return DNS_E_NOMEM;
  }
}

extern "C" int dns_conf_finish(dns_ctx* ctx) {
  ctx = dns_ctxp(ctx);
  if (ctx->dnsc_nroot == 0 && add_builtin_roots(ctx) < 0) return DNS_E_FAIL;
  return 0;
}

extern "C" int dns_init(dns_ctx* ctx, int do_open) {
  try {
    ctx = dns_ctxp(ctx);
    dns_reset(ctx);
    const char* path = std::getenv("UDNS_RESOLV_CONF");
    const std::string file = read_conf_file(path != nullptr ? path : "/etc/resolv.conf");
    char host[DNS_CONF_MAX + 1];
    const bool have_host = gethostname(host, sizeof host - 1) == 0;
    host[DNS_CONF_MAX] = '\0';
    dns_conf_input in;
    in.file = file.data();
    in.file_len = static_cast<unsigned>(file.size());
    in.nscacheip = std::getenv("NSCACHEIP");
    in.nameservers = std::getenv("NAMESERVERS");
    in.localdomain = std::getenv("LOCALDOMAIN");
    in.res_options = std::getenv("RES_OPTIONS");
    in.hostname = have_host ? host : nullptr;
    int r = dns_conf_apply(ctx, &in);
    if (r < 0) return r;
    r = dns_conf_finish(ctx);
    if (r < 0) return r;
    return do_open != 0 ? dns_open(ctx) : 0;
  } catch (const std::bad_alloc&) {
    return DNS_E_NOMEM;
  }
}

extern "C" int dns_set_defroot(dns_ctx* ctx) {
  ctx = dns_ctxp(ctx);
  dns_add_root(ctx, nullptr);
  return add_builtin_roots(ctx);
}
