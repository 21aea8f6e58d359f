// The zones map: zone names numbered in order of first appearance (0 is the
// pseudo-zone of plain lookups), one list of zone numbers per block-list
// query type, and the zones configuration text that fills the lists.
//
// The map has no lock: it changes only while the context is stopped.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dudi_internal.h"

namespace {

// Section names by list 1..9 (list k belongs to type 65536 + k), in the
// order they are written.
constexpr const char* kSections[DUDI_ZONE_LISTS] = {
    nullptr, "IP", "DOMAIN", "IP_TXT", "DOMAIN_TXT", "A6", "MX", "SRV", "CNAME", "NS"};

// Longest line the reader keeps; a longer one cannot hold a zone name and
// is skipped as a whole.
constexpr size_t kMaxLine = 1024;

int32_t Stride(const dudi_zonesmap* zm, int32_t max_zones) {
  (void)zm;
  return max_zones + 1;
}

// Number of the zone name `zone` among names 1.. (exact comparison), or -1.
int32_t FindName(const dudi_zonesmap* zm, const char* zone) {
  for (int32_t i = 1; i < zm->zones_count; ++i)
    if (std::strcmp(zm->prefixes[i], zone) == 0) return i;
  return -1;
}

// The number of `zone`, storing it as a new name when absent; -1 without
// memory (logged).
int32_t NameNumber(dudi_zonesmap* zm, const char* zone) {
  const int32_t found = FindName(zm, zone);
  if (found >= 0) return found;
  const size_t len = std::strlen(zone);
  char* copy = static_cast<char*>(dns_malloc(len + 1));
  if (copy == nullptr) {
    DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes to store zone", static_cast<int>(len + 1));
    return -1;
  }
  std::memcpy(copy, zone, len + 1);
  const size_t bytes = (static_cast<size_t>(zm->zones_count) + 1) * sizeof(char*);
  auto** grown = static_cast<char**>(dns_realloc(zm->prefixes, bytes));
  if (grown == nullptr) {
    dns_free(copy);
    DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes for zones storing", static_cast<int>(bytes));
    return -1;
  }
  zm->prefixes = grown;
  zm->prefixes[zm->zones_count] = copy;
  return zm->zones_count++;
}

// A zone text is acceptable when it is 1..254 characters without blanks or
// control characters (a line end must not become part of a name) and
// converts to a wire name.
bool ValidZone(const char* zone) {
  const size_t len = std::strlen(zone);
  if (len == 0 || len > DUDI_MAX_ZONE_LEN) return false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(zone[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  dnsc_t dn[DNS_MAXDN];
  return dns_ptodn(zone, static_cast<unsigned>(len), dn, sizeof dn, nullptr) > 0;
}

// Reads one line without its LF (and without a CR before it). False at the
// end of the file. *too_long is set when the line was cut at kMaxLine.
bool ReadLine(FILE* f, std::string* line, bool* too_long) {
  line->clear();
  *too_long = false;
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() < kMaxLine)
      line->push_back(static_cast<char>(c));
    else
      *too_long = true;
  }
  if (!any) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace

extern "C" {

dudi_zones* dudi_zonesmap_list(dudi_zonesmap* zonesmap, DUDI_TYPE type) {
  if (zonesmap == nullptr || !zonesmap->initialized) return nullptr;
  const int k = (type >= ERBLT_BL_MIN && type <= ERBLT_BL_MAX) ? static_cast<int>(type - ERBLT_DNS_MAX) : 0;
  return zonesmap->zones[k];
}

void dudi_zonesmap_free(dudi_zonesmap* zonesmap) {
  if (zonesmap == nullptr || !zonesmap->initialized) return;
  for (int32_t i = 0; i < zonesmap->zones_count; ++i) dns_free(zonesmap->prefixes[i]);
  dns_free(zonesmap->prefixes);
  dns_free(zonesmap->zones[0]);
  std::memset(zonesmap, 0, sizeof *zonesmap);
}

DUDI_ERR dudi_zonesmap_init_ordinary(dudi_zonesmap* zonesmap, int32_t max_zones) {
  if (zonesmap == nullptr || max_zones <= 0) return ERBLE_BADPAR;
  dudi_zonesmap_free(zonesmap);
  std::memset(zonesmap, 0, sizeof *zonesmap);
  const int32_t stride = Stride(zonesmap, max_zones);
  const size_t block_bytes = static_cast<size_t>(DUDI_ZONE_LISTS) * static_cast<size_t>(stride) * sizeof(int32_t);
  auto* block = static_cast<int32_t*>(dns_calloc(1, block_bytes));
  auto** names = static_cast<char**>(dns_calloc(1, sizeof(char*)));
  char* global = static_cast<char*>(dns_malloc(sizeof DUDI_GLOBAL_ZONE));
  if (block == nullptr || names == nullptr || global == nullptr) {
    dns_free(block);
    dns_free(names);
    dns_free(global);
    DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes for zonesmap", static_cast<int>(block_bytes));
    return ERBLE_NOMEM;
  }
  std::memcpy(global, DUDI_GLOBAL_ZONE, sizeof DUDI_GLOBAL_ZONE);
  for (int k = 0; k < DUDI_ZONE_LISTS; ++k)
    zonesmap->zones[k] = reinterpret_cast<dudi_zones*>(block + static_cast<size_t>(k) * stride);
  names[0] = global;
  zonesmap->prefixes = names;
  zonesmap->zones[0]->count = 1;
  zonesmap->zones[0]->zone_numbs[0] = 0;
  zonesmap->zones_count = 1;
  zonesmap->initialized = 1;
  return ERBLE_OK;
}

DUDI_ERR dudi_zonesmap_init(DUDI dudi) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  return dudi_zonesmap_init_ordinary(&dudi->zonesmap, dudi->max_zones);
}

void dudi_free_zones(DUDI dudi) {
  if (dudi != nullptr) dudi_zonesmap_free(&dudi->zonesmap);
}

DUDI_ERR dudi_add_zone(DUDI dudi, DUDI_TYPE type, const char* zone) {
  // A zone the configuration text could not hold, or that is no domain
  // name, would only fail later at every submission.
  if (dudi == nullptr || zone == nullptr || !ValidZone(zone) || type < ERBLT_BL_MIN || type > ERBLT_BL_MAX)
    return ERBLE_BADPAR;
  dudi_zonesmap* zm = &dudi->zonesmap;
  if (!zm->initialized) return ERBLE_BADPAR;
  dudi_zones* list = dudi_zonesmap_list(zm, type);
  const int32_t known = FindName(zm, zone);
  for (int32_t i = 0; known >= 0 && i < list->count; ++i)
    if (list->zone_numbs[i] == known) return ERBLE_OK;
  if (list->count >= dudi->max_zones) {
    DUDI_WARN("Too many zones too for one query type");
    return ERBLE_NOMEM;
  }
  const int32_t num = NameNumber(zm, zone);
  if (num < 0) return ERBLE_NOMEM;
  list->zone_numbs[list->count++] = num;
  return ERBLE_OK;
}

DUDI_ERR dudi_zonesmap_init_cfg(DUDI dudi, const char* zones_file_path) {
  if (dudi == nullptr || zones_file_path == nullptr || zones_file_path[0] == '\0') return ERBLE_BADPAR;
  if (dudi_srv_is_running(dudi)) {
    DUDI_WARN("Cannot initialize zonesmap because DUDI is already opened");
    return ERBLE_SRV;
  }
  DUDI_ERR rc = dudi_zonesmap_init(dudi);
  if (rc != ERBLE_OK) return rc;
  dudi_zonesmap* zm = &dudi->zonesmap;
  FILE* f = std::fopen(zones_file_path, "r");
  if (f == nullptr) {
    DUDI_INFO("Unable to open zones config file");
    dudi_zonesmap_free(zm);
    return ERBLE_FILE;
  }
  rc = ERBLE_OK;
  try {
    std::string line;
    bool too_long = false;
    dudi_zones* current = nullptr;
    unsigned lineno = 0;
    while (rc == ERBLE_OK && ReadLine(f, &line, &too_long)) {
      ++lineno;
      if (!line.empty() && line[0] == '#') {
        current = nullptr;
        for (int k = 1; k < DUDI_ZONE_LISTS && !too_long; ++k) {
          if (line.compare(1, std::string::npos, kSections[k]) == 0) {
            current = zm->zones[k];
            current->count = 0;
            break;
          }
        }
        // An unknown header is skipped; the zones under it belong to no
        // list until the next known header.
        if (current == nullptr) DUDI_WARN("Wrong line %u \"%s\" in the config file", lineno, line.c_str());
        continue;
      }
      if (current == nullptr) continue;
      if (line.empty()) {
        current = nullptr;
        continue;
      }
      if (too_long || std::memchr(line.data(), '\0', line.size()) != nullptr || !ValidZone(line.c_str())) {
        DUDI_WARN("Wrong line %u \"%.300s\" in the config file", lineno, line.c_str());
        continue;
      }
      const int32_t num = NameNumber(zm, line.c_str());
      if (num < 0) {
        DUDI_ERROR(ERBLE_NOMEM, "Unable to store zone %s", line.c_str());
        rc = ERBLE_NOMEM;
      } else if (current->count >= dudi->max_zones) {
        DUDI_INFO("Invalid zones configuration file structure");
        rc = ERBLE_FILE;
      } else {
        current->zone_numbs[current->count++] = num;
      }
    }
    if (rc == ERBLE_OK && std::ferror(f)) rc = ERBLE_FILE;
  } catch (const std::bad_alloc&) {
    rc = ERBLE_NOMEM;
  }
  std::fclose(f);
  if (rc != ERBLE_OK) dudi_zonesmap_free(zm);
  return rc;
}

DUDI_ERR dudi_zonesmap_save_cfg(DUDI dudi, const char* zones_file_path) {
  if (dudi == nullptr || zones_file_path == nullptr || zones_file_path[0] == '\0') return ERBLE_BADPAR;
  FILE* f = std::fopen(zones_file_path, "w");
  if (f == nullptr) return ERBLE_FILE;
  dudi_zonesmap* zm = &dudi->zonesmap;
  bool ok = true;
  for (int k = 1; k < DUDI_ZONE_LISTS && ok; ++k) {
    ok = std::fprintf(f, "#%s\n", kSections[k]) > 0;
    const dudi_zones* list = zm->initialized ? zm->zones[k] : nullptr;
    for (int32_t i = 0; ok && list != nullptr && i < list->count; ++i)
      ok = std::fprintf(f, "%s\n", zm->prefixes[list->zone_numbs[i]]) > 0;
    if (ok) ok = std::fputs("\n", f) >= 0;
  }
  if (std::fclose(f) != 0) ok = false;
  return ok ? ERBLE_OK : ERBLE_FILE;
}

const char* dudi_zonesmap_zone(DUDI dudi, int32_t zone) {
  if (dudi == nullptr || !dudi->zonesmap.initialized || zone < 0 || zone >= dudi->zonesmap.zones_count)
    return nullptr;
  return dudi->zonesmap.prefixes[zone];
}

DUDI_ERR dudi_zonesmap_zone_cpy(DUDI dudi, int32_t zone, char* buf, uint32_t buflen) {
  const char* name = dudi_zonesmap_zone(dudi, zone);
  if (name == nullptr || buf == nullptr) return ERBLE_BADPAR;
  const size_t len = std::strlen(name);
  if (buflen < len + 1) {
    DUDI_INFO("Not enough memory to copy zone");
    return ERBLE_NOMEM;
  }
  std::memcpy(buf, name, len + 1);
  return ERBLE_OK;
}

}  // extern "C"
