// Saving a context's answer caches to a dump file and loading them back.
// Each cache is one section of the resolver's dump format, marked by 4
// bytes of user data: a big-endian set of cache bits (1 final answers,
// 2 referrals, 3 one cache serving both).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "dudi_internal.h"
#include "qelsdk_coding.h"

namespace {

// Writes the sections of the context's caches into the dump on fd.
DUDI_ERR SaveTo(DUDI ctx, int fd) {
  dns_cdump* dump = dns_cdump_save_init(fd, dns_gettime(nullptr));
  if (dump == nullptr) {
    DUDI_ERROR(ERBLE_FAIL, "Unable to initialize dump context");
    return ERBLE_FAIL;
  }
  unsigned char ud[4];
  if (ctx->cache != nullptr) {
    qelsdk_put_u32be(ud, ctx->cache == ctx->rcache ? ERBLCT_FULL : ERBLCT_ANS);
    const int st = dns_cdump_save_cache(dump, ctx->cache, ud, sizeof ud);
    if (st < 0) {
      DUDI_ERROR(dudi_convert_status(st), "Unable to save final answers cache");
      dns_cdump_save_finish(dump);
      return dudi_convert_status(st);
    }
  }
  if (ctx->rcache != nullptr && ctx->rcache != ctx->cache) {
    qelsdk_put_u32be(ud, ERBLCT_REF);
    const int st = dns_cdump_save_cache(dump, ctx->rcache, ud, sizeof ud);
    if (st < 0) {
      DUDI_ERROR(dudi_convert_status(st), "Unable to save recursor cache");
      dns_cdump_save_finish(dump);
      return dudi_convert_status(st);
    }
  }
  const int st = dns_cdump_save_finish(dump);
  if (st < 0) {
    DUDI_ERROR(dudi_convert_status(st), "Unable to finalize dump saving");
    return dudi_convert_status(st);
  }
  return ERBLE_OK;
}

// One pass over the sections: every section whose bits meet `want` (and
// none of `skip`) goes into `cache`.
DUDI_ERR LoadPass(dns_cdump* dump, dns_cache* cache, uint32_t want, uint32_t skip, const char* load_msg) {
  int mv = dns_cdump_first_cache(dump);
  for (; mv == 1; mv = dns_cdump_next_cache(dump)) {
    unsigned char ud[4];
    uint32_t written = 0;
    const int g = dns_cdump_get_udata(dump, ud, sizeof ud, &written);
    if (g != 1 || written != sizeof ud) {
      const DUDI_ERR rc = g < 0 ? dudi_convert_status(g) : ERBLE_FAIL;
      DUDI_ERROR(rc, "Unable to read user-data for cache");
      return rc;
    }
    const uint32_t bits = qelsdk_get_u32be(ud);
    if ((bits & want) == 0 || (bits & skip) != 0) continue;
    const int st = dns_cdump_load_cache(dump, cache);
    if (st != 0 && st != DNS_E_NODATA) {
      DUDI_ERROR(dudi_convert_status(st), "%s", load_msg);
      return dudi_convert_status(st);
    }
  }
  if (mv < 0) {
    DUDI_ERROR(dudi_convert_status(mv), "Error during caches enumeration in dump");
    return dudi_convert_status(mv);
  }
  return ERBLE_OK;
}

}  // namespace

extern "C" {

DUDI_ERR dudi_cachesave(DUDI ctx, const char* filename) {
  if (ctx == nullptr || filename == nullptr) return ERBLE_BADPAR;
  // The dump goes to a unique file beside the target and replaces it only
  // when complete, so a failed save leaves the old dump intact.
  std::string tmp;
  try {
    tmp = std::string(filename) + "XXXXXX";
  } catch (const std::bad_alloc&) {
    return ERBLE_NOMEM;
  }
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    DUDI_ERROR(ERBLE_FILE, "Unable to open file \"%s\" for writing", filename);
    return ERBLE_FILE;
  }
  DUDI_ERR rc = fchmod(fd, 0644) == 0 ? ERBLE_OK : ERBLE_FILE;
  if (rc != ERBLE_OK) DUDI_ERROR(rc, "Unable to open file \"%s\" for writing", filename);
  if (rc == ERBLE_OK) rc = SaveTo(ctx, fd);
  // The dump kept its own duplicate of the descriptor, closed by finish.
  if (rc == ERBLE_OK && fsync(fd) != 0) rc = ERBLE_FILE;
  if (close(fd) != 0 && rc == ERBLE_OK) rc = ERBLE_FILE;
  if (rc == ERBLE_OK && rename(tmp.c_str(), filename) != 0) {
    DUDI_ERROR(ERBLE_FILE, "Unable to open file \"%s\" for writing", filename);
    rc = ERBLE_FILE;
  }
  if (rc != ERBLE_OK) unlink(tmp.c_str());
  return rc;
}

DUDI_ERR dudi_cacheload(DUDI ctx, const char* filename) {
  if (ctx == nullptr || filename == nullptr) return ERBLE_BADPAR;
  const int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    DUDI_ERROR(ERBLE_FILE, "Unable to open file \"%s\" for reading", filename);
    return ERBLE_FILE;
  }
  dns_cdump* dump = dns_cdump_load_init(fd, dns_gettime(nullptr));
  close(fd);
  if (dump == nullptr) {
    DUDI_ERROR(ERBLE_FAIL, "Unable to initialize dump context");
    return ERBLE_FAIL;
  }
  DUDI_ERR rc = ERBLE_OK;
  if (ctx->cache != nullptr)
    rc = LoadPass(dump, ctx->cache, ERBLCT_ANS, 0, "Unable to load final answers cache");
  if (rc == ERBLE_OK && ctx->rcache != nullptr) {
    // A shared cache already took the sections that carry both bits.
    const uint32_t skip = ctx->rcache == ctx->cache ? ERBLCT_ANS : 0;
    rc = LoadPass(dump, ctx->rcache, ERBLCT_REF, skip, "Unable to load recursor cache");
  }
  const int st = dns_cdump_load_finish(dump);
  if (st < 0 && rc == ERBLE_OK) {
    DUDI_ERROR(dudi_convert_status(st), "Unable to finalize dump loading");
    rc = dudi_convert_status(st);
  }
  return rc;
}

}  // extern "C"
