// The engine handle of the public C interface: binding of the engine entry
// points, call counting, engine-library reloads with option replay, and the
// engine-update thread.
//
// Binding a library file from the configuration directory runs native code
// from that directory, so the file is used only when the directory and the
// file belong to root or to the process's effective user and neither is
// writable by group or others; the file is opened without following a
// symbolic link, checked on the open descriptor and loaded through that
// descriptor, so what was checked is what is loaded. Anything else binds
// the entry points built into this library and logs why to syslog.
//
// Built with ORLINDE_ENGINE_LOADER this file is the loader (veskarac_dl): a
// relocatable object a host links by itself, with no engine inside. It
// binds the engine only from the library file (a file that is missing,
// refused or lacks a constructor or destructor leaves the handle
// unconstructed), answers ORLINDE_RC_INVALID_ARGUMENT for a call whose entry
// point the file lacks, and reloads only a file whose engine version
// differs, loading and binding it completely before the working engine is
// replaced, so a failed reload keeps the old engine. That build uses no C++
// run-time library: only the C library, threads and the dynamic loader.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "api/veskarahandle_internal.h"
#include "foundation/oltrustedlibrary.h"

namespace {

#if defined(ORLINDE_ENGINE_LOADER)
constexpr bool kLoader = true;
// What the log says after a refusal: the loader has nothing else to use.
constexpr const char* kFallbackText = "; the engine library is not used";
#else
constexpr bool kLoader = false;
constexpr const char* kFallbackText = "; using the built-in engine";
#endif

constexpr const char* kLibraryName = "/liborlinde.so";
constexpr unsigned kOptionTextSize = 20;
// Longest single sleep of the engine-update thread, so that a stop is seen
// within this many seconds.
constexpr int kUpdatePollSeconds = 5;

// The engine library prefers its own symbols over the host's (no deep
// binding in sanitizer builds).
const int kDlopenFlags = Orlinde::OLTrustedLibrary::dlopenFlags(true);

class HoldLock {
 public:
  explicit HoldLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~HoldLock() { pthread_mutex_unlock(&m_); }
  HoldLock(const HoldLock&) = delete;
  HoldLock& operator=(const HoldLock&) = delete;

 private:
  pthread_mutex_t& m_;
};

// Copies `text` into `to` (of `size` bytes), cut to fit.
void copyCut(char* to, size_t size, const char* text) {
  std::snprintf(to, size, "%s", text);
}

void setNote(VeskaraHandle* h, const char* text) {
  copyCut(h->bindNote, kVeskaraBindNoteSize, text);
}

#if !defined(ORLINDE_ENGINE_LOADER)
void bindBuiltIn(VeskaraEntryTable& t) {
#define ORLINDE_ENTRY_BUILTIN(slot, exported) t.slot = &exported;
  ORLINDE_ENTRY_POINTS(ORLINDE_ENTRY_BUILTIN)
#undef ORLINDE_ENTRY_BUILTIN
}
#endif

#if !defined(ORLINDE_ENGINE_LOADER)
// Looks every name up in `lib`; false, with `missing` naming the first
// absent one, when any is missing (the table is then not to be used).
bool bindLibrary(void* lib, VeskaraEntryTable& t, const char*& missing) {
  void* sym = nullptr;
#define ORLINDE_ENTRY_LOOKUP(slot, exported)                   \
  sym = dlsym(lib, #exported);                                 \
  if (sym == nullptr) {                                        \
    missing = #exported;                                       \
    return false;                                              \
  }                                                            \
  t.slot = reinterpret_cast<decltype(&exported)>(sym);
  ORLINDE_ENTRY_POINTS(ORLINDE_ENTRY_LOOKUP)
#undef ORLINDE_ENTRY_LOOKUP
  return true;
}
#else
// Looks every name but VeskaraMsgw_dkimSign (which the loader does not
// offer) up in `lib`; an absent one leaves its slot empty and is named in
// `missing`. False when an engine or message object could not be made or
// destroyed without the absent ones (the table is then not to be used).
bool bindLibrary(void* lib, VeskaraEntryTable& t, char* missing, size_t missingSize) {
  missing[0] = '\0';
  void* sym = nullptr;
#define ORLINDE_ENTRY_LOOKUP(slot, exported)                                     \
  sym = nullptr;                                                                 \
  if (std::strcmp(#exported, "VeskaraMsgw_dkimSign") != 0) {                     \
    sym = dlsym(lib, #exported);                                                 \
    if (sym == nullptr) {                                                        \
      const size_t used = std::strlen(missing);                                  \
      std::snprintf(missing + used, missingSize - used, "%s%s", used ? " " : "", \
                    #exported);                                                  \
    }                                                                            \
  }                                                                              \
  t.slot = reinterpret_cast<decltype(&exported)>(sym);
  ORLINDE_ENTRY_POINTS(ORLINDE_ENTRY_LOOKUP)
#undef ORLINDE_ENTRY_LOOKUP
  return t.constructor != nullptr && t.destructor != nullptr && t.msgConstructor != nullptr &&
         t.msgDestructor != nullptr;
}
#endif

using Orlinde::OLTrustedLibrary;

bool trustedOwner(const struct stat& st) { return OLTrustedLibrary::trustedOwner(st); }
bool trustedAncestors(const char* dir) { return OLTrustedLibrary::trustedAncestors(dir); }
void* dlopenDescriptor(int fd) { return OLTrustedLibrary::dlopenDescriptor(fd, kDlopenFlags); }

// Opens <dir>/liborlinde.so when it passes the checks; null otherwise, with
// the reason in h->bindNote.
void* openEngineLibrary(VeskaraHandle* h) {
  char path[kVeskaraPathSize + 16];
  // configDir holds at most ORLINDE_CONFIG_DIR_MAX characters, so the path
  // always fits.
  std::snprintf(path, sizeof path, "%s%s", h->configDir, kLibraryName);

  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      setNote(h, "no engine library file");
      if (kLoader) syslog(LOG_WARNING, "orlinde: %s: no engine library file", path);
    } else {
      char note[kVeskaraBindNoteSize];
      std::snprintf(note, sizeof note, "engine library file not opened: %s", std::strerror(errno));
      setNote(h, note);
      syslog(LOG_WARNING, "orlinde: %s: %s%s", path, note, kFallbackText);
    }
    return nullptr;
  }
  struct stat fileSt;
  struct stat dirSt;
  const char* refusal = nullptr;
  if (fstat(fd, &fileSt) != 0 || !S_ISREG(fileSt.st_mode)) {
    refusal = "engine library is not a regular file";
  } else if (!trustedOwner(fileSt)) {
    refusal = "engine library file is not owned by root or this user, or is group/world-writable";
  } else if (stat(h->configDir[0] ? h->configDir : ".", &dirSt) != 0 || !trustedOwner(dirSt)) {
    refusal =
        "configuration directory is not owned by root or this user, or is group/world-writable";
  } else if (!trustedAncestors(h->configDir)) {
    refusal =
        "a parent of the configuration directory is not owned by root or this user, or is "
        "group/world-writable";
  }
  void* lib = nullptr;
  if (refusal == nullptr) {
    lib = dlopenDescriptor(fd);
    if (lib == nullptr) {
      const char* err = dlerror();
      char note[kVeskaraBindNoteSize];
      std::snprintf(note, sizeof note, "engine library not loaded: %s", err ? err : "?");
      setNote(h, note);
      syslog(LOG_WARNING, "orlinde: %s: %s%s", path, note, kFallbackText);
    }
  } else {
    setNote(h, refusal);
    syslog(LOG_WARNING, "orlinde: %s: %s%s", path, refusal, kFallbackText);
  }
  close(fd);
  return lib;
}

// The result of a call whose entry point is not bound: the loader binds
// libraries that lack some (the library's own build binds only complete
// tables).
constexpr int kNoEntryPoint = ORLINDE_RC_INVALID_ARGUMENT;

// Calls the entry point in `slot` of table `t`, or answers kNoEntryPoint
// when it is empty.
#define ORLINDE_CALL(t, slot, ...) \
  ((t).slot != nullptr ? (t).slot(__VA_ARGS__) : kNoEntryPoint)

// A reference-taking call: checks the handle, counts the call, runs it.
template <typename Call>
int referenced(VeskaraHandle* h, Call call) {
  if (h == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  Veskara_incref(h);
  const int rc = call(h->engine);
  Veskara_decref(h);
  return rc;
}

char* copyText(const char* s) {
  const size_t n = std::strlen(s) + 1;
  char* out = static_cast<char*>(std::malloc(n));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}

// Waits until no call is in flight; new calls wait from the first round
// on. Gives up after the drain limit rather than wait forever for a message
// handle that is never destroyed: false, with new calls let through again.
bool drainCalls(VeskaraHandle* h) {
  for (int waited = 0;; ++waited) {
    int count;
    {
      HoldLock hold(h->lock);
      count = h->callsInFlight;
      h->reloading = 1;
    }
    if (count == 0) return true;
    if (waited >= ORLINDE_RELOAD_DRAIN_LIMIT_S) {
      HoldLock hold(h->lock);
      h->reloading = 0;
      syslog(LOG_WARNING, "orlinde: engine reload gave up: %d calls still in flight", count);
      return false;
    }
    Veskara_sleepWrapper(1);
  }
}

// Sets every option of the handle's list on its (new) engine, in the order
// they were first set, then initialises the engine. REQUIRES: no call in
// flight (the list is read without the lock).
void replayOptionsAndInitialize(VeskaraHandle* h) {
  for (VeskaraOptionNode* n = h->options; n != nullptr; n = n->next) {
    ORLINDE_CALL(h->entry, setOption, h->engine, n->name, n->value);
  }
  ORLINDE_CALL(h->entry, initialize, h->engine);
}

#if defined(ORLINDE_ENGINE_LOADER)
// Room for an engine version text and its NUL.
constexpr unsigned kVersionTextSize = 32;

// The version text of `engine` through table `t`; false when the table
// has no getVersion or the engine does not answer.
bool engineVersion(const VeskaraEntryTable& t, void* engine, char (&out)[kVersionTextSize]) {
  unsigned size = kVersionTextSize;
  out[0] = '\0';
  return t.getVersion != nullptr && t.getVersion(engine, out, &size) == 0;
}

// Opens <configDir>/liborlinde.so when it passes the checks and binds it
// into `t`; the library, or null (logged, with the reason in the handle's
// note) when it is missing, refused or lacks an entry point the handle
// cannot do without. Entry points it lacks otherwise are logged.
void* openAndBind(VeskaraHandle* h, VeskaraEntryTable& t) {
  void* lib;
  {
    HoldLock hold(h->lock);
    lib = openEngineLibrary(h);
  }
  if (lib == nullptr) return nullptr;
  char missing[kVeskaraBindNoteSize * 4];
  const bool usable = bindLibrary(lib, t, missing, sizeof missing);
  if (missing[0] != '\0') {
    syslog(LOG_WARNING, "orlinde: %s/liborlinde.so lacks %s%s", h->configDir, missing,
           usable ? "; those calls fail" : "; the engine library is not used");
  }
  // The note holds as much of the list as fits; the log above has all of it.
  static constexpr char kLacks[] = "engine library lacks ";
  char note[kVeskaraBindNoteSize];
  std::snprintf(note, sizeof note, "%s%.*s", kLacks,
                static_cast<int>(sizeof note - sizeof kLacks), missing);
  HoldLock hold(h->lock);
  if (!usable) {
    setNote(h, note);
    dlclose(lib);
    return nullptr;
  }
  setNote(h, missing[0] != '\0' ? note : "engine library file bound");
  return lib;
}
#endif

}  // namespace

extern "C" {

int Veskara_sleepWrapper(int seconds) {
  struct timespec ts = {seconds, 0};
  return nanosleep(&ts, nullptr);
}

void Veskara_incref(VeskaraHandle* h) {
  if (h == nullptr) return;
  for (;;) {
    {
      HoldLock hold(h->lock);
      if (h->reloading == 0) {
        ++h->callsInFlight;
        return;
      }
    }
    Veskara_sleepWrapper(1);
  }
}

void Veskara_decref(VeskaraHandle* h) {
  if (h == nullptr) return;
  HoldLock hold(h->lock);
  --h->callsInFlight;
}

VeskaraHandle* Veskara_constructor(const char* configDir) {
  if (configDir == nullptr || std::strlen(configDir) > ORLINDE_CONFIG_DIR_MAX) return nullptr;
  auto* h = static_cast<VeskaraHandle*>(std::calloc(1, sizeof(VeskaraHandle)));
  if (h == nullptr) return nullptr;
  pthread_mutex_init(&h->lock, nullptr);
  pthread_mutex_init(&h->reloadMutex, nullptr);
  copyCut(h->configDir, kVeskaraPathSize, configDir);
  if (Veskara_loadlibs(h, 0) != 0) {
    pthread_mutex_destroy(&h->reloadMutex);
    pthread_mutex_destroy(&h->lock);
    std::free(h);
    return nullptr;
  }
  h->engine = h->entry.constructor(configDir);
  return h;
}

#if !defined(ORLINDE_ENGINE_LOADER)
int Veskara_loadlibs(VeskaraHandle* h, int reload) {
  if (h == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  HoldLock serial(h->reloadMutex);
  if (!drainCalls(h)) return ORLINDE_RC_RELOAD_FAILED;

  const bool hadEngine = h->engine != nullptr;
  if (hadEngine) {
    auto destroy = h->entry.destructor != nullptr ? h->entry.destructor : &Veskaraw_destructor;
    destroy(h->engine);
    h->engine = nullptr;
  }

  HoldLock hold(h->lock);
  if (h->library != nullptr) {
    dlclose(h->library);
    h->library = nullptr;
  }
  bool loaded = false;
  void* lib = openEngineLibrary(h);
  if (lib != nullptr) {
    VeskaraEntryTable table{};
    const char* missing = nullptr;
    if (bindLibrary(lib, table, missing)) {
      h->entry = table;
      h->library = lib;
      loaded = true;
      setNote(h, "engine library file bound");
    } else {
      char note[kVeskaraBindNoteSize];
      std::snprintf(note, sizeof note, "engine library lacks %s", missing);
      setNote(h, note);
      syslog(LOG_WARNING, "orlinde: %s/liborlinde.so: %s; using the built-in engine",
             h->configDir, note);
      dlclose(lib);
    }
  }
  if (!loaded) bindBuiltIn(h->entry);

  if (hadEngine) {
    h->engine = h->entry.constructor(h->configDir);
    replayOptionsAndInitialize(h);
  }
  if (reload != 0) {
    h->entry.setOption(h->engine, "ENGRELOADENGINEUPDATE", loaded ? "0" : "1009");
  }
  h->reloading = 0;
  return 0;
}
#else
int Veskara_loadlibs(VeskaraHandle* h, int reload) {
  if (h == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  HoldLock serial(h->reloadMutex);

  // The new library is opened and bound, and its engine made, while the
  // working engine goes on serving calls; any failure up to the swap leaves
  // the handle as it was.
  VeskaraEntryTable table{};
  void* lib = openAndBind(h, table);
  if (lib == nullptr) return ORLINDE_RC_RELOAD_FAILED;
  if (h->engine == nullptr) {
    HoldLock hold(h->lock);
    h->entry = table;
    h->library = lib;
    return 0;
  }
  void* fresh = table.constructor(h->configDir);
  if (fresh == nullptr) {
    syslog(LOG_WARNING, "orlinde: %s/liborlinde.so: no engine could be made; the engine is kept",
           h->configDir);
    dlclose(lib);
    return ORLINDE_RC_RELOAD_FAILED;
  }
  char current[kVersionTextSize];
  char offered[kVersionTextSize];
  if (engineVersion(h->entry, h->engine, current) && engineVersion(table, fresh, offered) &&
      std::strcmp(current, offered) == 0) {
    table.destructor(fresh);
    dlclose(lib);
    HoldLock hold(h->lock);
    setNote(h, "engine library version unchanged");
    return 0;
  }
  if (!drainCalls(h)) {
    table.destructor(fresh);
    dlclose(lib);
    return ORLINDE_RC_RELOAD_FAILED;
  }

  h->entry.destructor(h->engine);
  HoldLock hold(h->lock);
  dlclose(h->library);
  h->library = lib;
  h->entry = table;
  h->engine = fresh;
  setNote(h, "engine library file bound");
  replayOptionsAndInitialize(h);
  if (reload != 0) ORLINDE_CALL(h->entry, setOption, h->engine, "ENGRELOADENGINEUPDATE", "0");
  h->reloading = 0;
  return 0;
}
#endif

int Veskara_destructor(VeskaraHandle* h) {
  if (h == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  {
    HoldLock hold(h->lock);
    __atomic_store_n(&h->updateInterval, 0, __ATOMIC_RELAXED);
  }
  Veskara_joinupdatethreads(h);
  {
    HoldLock serial(h->reloadMutex);
    if (h->engine != nullptr) {
#if defined(ORLINDE_ENGINE_LOADER)
      // A bound table always has a destructor (bindLibrary).
      h->entry.destructor(h->engine);
#else
      auto destroy = h->entry.destructor != nullptr ? h->entry.destructor : &Veskaraw_destructor;
      destroy(h->engine);
#endif
      h->engine = nullptr;
    }
    if (h->library != nullptr) {
      dlclose(h->library);
      h->library = nullptr;
    }
  }
  VeskaraOptionNode* n = h->options;
  while (n != nullptr) {
    VeskaraOptionNode* next = n->next;
    std::free(n->name);
    std::free(n->value);
    std::free(n);
    n = next;
  }
  pthread_mutex_destroy(&h->reloadMutex);
  pthread_mutex_destroy(&h->lock);
  std::free(h);
  return 0;
}

int Veskara_initialize(VeskaraHandle* h) {
  if (h == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  const int rc = referenced(h, [h](void* e) { return ORLINDE_CALL(h->entry, initialize, e); });
  Veskara_launchupdatethreads(h);
  return rc;
}

int Veskara_reloadOptions(VeskaraHandle* h) {
  if (h == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  const int rc = referenced(h, [h](void* e) { return ORLINDE_CALL(h->entry, reloadOptions, e); });
  Veskara_launchupdatethreads(h);
  return rc;
}

int Veskara_setOption(VeskaraHandle* h, const char* name, const char* value) {
  if (h == nullptr || name == nullptr || value == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return referenced(h, [&](void* e) {
    auto* node = static_cast<VeskaraOptionNode*>(std::calloc(1, sizeof(VeskaraOptionNode)));
    if (node != nullptr) {
      node->name = copyText(name);
      node->value = copyText(value);
    }
    if (node == nullptr || node->name == nullptr || node->value == nullptr) {
      if (node != nullptr) {
        std::free(node->name);
        std::free(node->value);
        std::free(node);
      }
      return ORLINDE_RC_NO_MEMORY;
    }
    {
      HoldLock hold(h->lock);
      if (h->optionsTail == nullptr) {
        h->options = node;
      } else {
        h->optionsTail->next = node;
      }
      h->optionsTail = node;
    }
    return ORLINDE_CALL(h->entry, setOption, e, name, value);
  });
}

int Veskara_getOption(VeskaraHandle* h, const char* name, char* buffer, unsigned* length) {
  return referenced(
      h, [&](void* e) { return ORLINDE_CALL(h->entry, getOption, e, name, buffer, length); });
}

int Veskara_getVersion(VeskaraHandle* h, char* buffer, unsigned* length) {
  return referenced(h,
                    [&](void* e) { return ORLINDE_CALL(h->entry, getVersion, e, buffer, length); });
}

int Veskara_reloadRules(VeskaraHandle* h, const char* directory) {
  if (directory == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return referenced(h, [&](void* e) { return ORLINDE_CALL(h->entry, reloadRules, e, directory); });
}

int Veskara_retrieveRules(VeskaraHandle* h, const char* directory) {
  if (directory == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return referenced(h,
                    [&](void* e) { return ORLINDE_CALL(h->entry, retrieveRules, e, directory); });
}

int Veskara_retrieveEngineUpdate(VeskaraHandle* h) {
  return referenced(h, [&](void* e) { return ORLINDE_CALL(h->entry, retrieveEngineUpdate, e); });
}

int Veskara_reloadEngineUpdate(VeskaraHandle* h) {
  if (h == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return Veskara_loadlibs(h, 1);
}

int Veskara_computeScore(VeskaraHandle* h, const char* message, unsigned length,
                         unsigned* score) {
  return referenced(
      h, [&](void* e) { return ORLINDE_CALL(h->entry, computeScore, e, message, length, score); });
}

int Veskara_addMessage(VeskaraHandle* h, int offset, const char* message, unsigned length,
                       int flag) {
  return referenced(h, [&](void* e) {
    return ORLINDE_CALL(h->entry, addMessage, e, offset, message, length, flag);
  });
}

int Veskara_deleteMessage(VeskaraHandle* h, const char* message, unsigned length) {
  return referenced(
      h, [&](void* e) { return ORLINDE_CALL(h->entry, deleteMessage, e, message, length); });
}

int Veskara_addAddress(VeskaraHandle* h, int offset, const char* address) {
  return referenced(
      h, [&](void* e) { return ORLINDE_CALL(h->entry, addAddress, e, offset, address); });
}

int Veskara_deleteAddress(VeskaraHandle* h, const char* address) {
  return referenced(h, [&](void* e) { return ORLINDE_CALL(h->entry, deleteAddress, e, address); });
}

int Veskara_saveScoreOffsets(VeskaraHandle* h) {
  return referenced(h, [&](void* e) { return ORLINDE_CALL(h->entry, saveScoreOffsets, e); });
}

int Veskara_flushTrainingWriteBuffer(VeskaraHandle* h) {
  return referenced(h,
                    [&](void* e) { return ORLINDE_CALL(h->entry, flushTrainingWriteBuffer, e); });
}

int Veskara_getReputeIP(VeskaraHandle* h, const char* ip, unsigned* reputation) {
  return referenced(
      h, [&](void* e) { return ORLINDE_CALL(h->entry, getReputeIP, e, ip, reputation); });
}

int Veskara_getReputeDomain(VeskaraHandle* h, const char* urlOrDomain, unsigned* reputation) {
  return referenced(h, [&](void* e) {
    return ORLINDE_CALL(h->entry, getReputeDomain, e, urlOrDomain, reputation);
  });
}

int Veskara_getRuleVersion(VeskaraHandle* h, int dataSet, char* buffer) {
  return referenced(
      h, [&](void* e) { return ORLINDE_CALL(h->entry, getRuleVersion, e, dataSet, buffer); });
}

int Veskara_verifyRuleFileFormat(VeskaraHandle* h, char* path, int* result) {
  if (path == nullptr || result == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return referenced(
      h, [&](void* e) { return ORLINDE_CALL(h->entry, verifyRuleFileFormat, e, path, result); });
}

int Veskara_getLastRuleUpdateTime(VeskaraHandle* h, long* time) {
  return referenced(
      h, [&](void* e) { return ORLINDE_CALL(h->entry, getLastRuleUpdateTime, e, time); });
}

int Veskara_setRuleUpdateCallback(VeskaraHandle* h, VeskaraRuleUpdateCallback callback,
                                  void* user) {
  return referenced(
      h, [&](void* e) { return ORLINDE_CALL(h->entry, setRuleUpdateCallback, e, callback, user); });
}

int Veskara_setRetrieveRuleProgressCallback(VeskaraHandle* h, VeskaraProgressCallback callback,
                                            void* user) {
  return referenced(h, [&](void* e) {
    return ORLINDE_CALL(h->entry, setRetrieveRuleProgressCallback, e, callback, user);
  });
}

int Veskara_launchupdatethreads(VeskaraHandle* h) {
  if (h == nullptr) return 0;
  char value[kOptionTextSize];
  unsigned length = kOptionTextSize;
  int interval = 0;
  if (Veskara_getOption(h, "engine_update_interval", value, &length) == 0) {
    const long v = std::strtol(value, nullptr, 10);
    interval = v > 0 && v < 0x7fffffff ? static_cast<int>(v) : 0;
  }
  length = kOptionTextSize;
  const bool on = Veskara_getOption(h, "enable_auto_update_engine_thread", value, &length) == 0 &&
                  std::strcmp(value, "yes") == 0;
  if (on) {
    HoldLock hold(h->lock);
    __atomic_store_n(&h->updateInterval, interval, __ATOMIC_RELAXED);
    if (!h->updateThreadRunning) {
      if (pthread_create(&h->updateThread, nullptr, Veskara_engineUpdateLoopWrapper, h) == 0) {
        h->updateThreadRunning = 1;
      }
    }
    return 0;
  }
  {
    HoldLock hold(h->lock);
    __atomic_store_n(&h->updateInterval, 0, __ATOMIC_RELAXED);
  }
  Veskara_joinupdatethreads(h);
  return 0;
}

int Veskara_joinupdatethreads(VeskaraHandle* h) {
  if (h == nullptr) return 0;
  pthread_t thread;
  int running;
  {
    HoldLock hold(h->lock);
    thread = h->updateThread;
    running = h->updateThreadRunning;
    h->updateThreadRunning = 0;
  }
  if (running) pthread_join(thread, nullptr);
  return 0;
}

int Veskara_engineUpdateLoop(VeskaraHandle* h) {
  auto interval = [h] { return __atomic_load_n(&h->updateInterval, __ATOMIC_RELAXED); };
  time_t due = time(nullptr) + interval();
  for (;;) {
    const int period = interval();
    if (period <= 0) return 0;
    Veskara_sleepWrapper(period < kUpdatePollSeconds ? period : kUpdatePollSeconds);
    if (time(nullptr) < due) continue;
    if (Veskara_retrieveEngineUpdate(h) == 0) Veskara_reloadEngineUpdate(h);
    due = time(nullptr) + interval();
  }
}

void* Veskara_engineUpdateLoopWrapper(void* handle) {
  Veskara_engineUpdateLoop(static_cast<VeskaraHandle*>(handle));
  return nullptr;
}

VeskaraMsgHandle* VeskaraMsg_constructor(VeskaraHandle* h) {
  if (h == nullptr) return nullptr;
  Veskara_incref(h);
  auto* m = static_cast<VeskaraMsgHandle*>(std::calloc(1, sizeof(VeskaraMsgHandle)));
  if (m == nullptr) {
    Veskara_decref(h);
    return nullptr;
  }
  m->handle = h;
  m->message = h->entry.msgConstructor(h->engine);
  return m;
}

int VeskaraMsg_destructor(VeskaraMsgHandle* m) {
  if (m == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  VeskaraHandle* h = m->handle;
  h->entry.msgDestructor(m->message);
  m->message = nullptr;
  std::free(m);
  Veskara_decref(h);
  return 0;
}

int VeskaraMsg_setSmtpIPaddr(VeskaraMsgHandle* m, const char* ip) {
  if (m == nullptr || ip == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_CALL(m->handle->entry, msgSetSmtpIPaddr, m->message, ip);
}

int VeskaraMsg_setSmtpEnvelope(VeskaraMsgHandle* m, const char* envelope) {
  if (m == nullptr || envelope == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_CALL(m->handle->entry, msgSetSmtpEnvelope, m->message, envelope);
}

int VeskaraMsg_computeScore(VeskaraMsgHandle* m, const char* message, unsigned length,
                            unsigned* score) {
  if (m == nullptr || message == nullptr || score == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_CALL(m->handle->entry, msgComputeScore, m->message, message, length, score);
}

int VeskaraMsg_getExtraInfo(VeskaraMsgHandle* m, const char* name, char* buffer,
                            unsigned* length) {
  if (m == nullptr || name == nullptr || buffer == nullptr || length == nullptr) {
    return ORLINDE_RC_INVALID_ARGUMENT;
  }
  return ORLINDE_CALL(m->handle->entry, msgGetExtraInfo, m->message, name, buffer, length);
}

int VeskaraMsg_setOption(VeskaraMsgHandle* m, const char* name, const char* value) {
  if (m == nullptr || name == nullptr || value == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_CALL(m->handle->entry, msgSetOption, m->message, name, value);
}

int VeskaraMsg_getOption(VeskaraMsgHandle* m, const char* name, char* buffer,
                         unsigned* length) {
  if (m == nullptr || name == nullptr || buffer == nullptr || length == nullptr) {
    return ORLINDE_RC_INVALID_ARGUMENT;
  }
  return ORLINDE_CALL(m->handle->entry, msgGetOption, m->message, name, buffer, length);
}

int VeskaraMsg_greylistCheck(VeskaraMsgHandle* m) {
  if (m == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_CALL(m->handle->entry, msgGreylistCheck, m->message);
}

int VeskaraMsg_newsletterCheck(VeskaraMsgHandle* m, const char* data, unsigned length,
                               int* result) {
  if (m == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_CALL(m->handle->entry, msgNewsletterCheck, m->message, data, length, result);
}

#if !defined(ORLINDE_ENGINE_LOADER)
int VeskaraMsg_dkimSign(VeskaraMsgHandle* m, const char* buf, unsigned buf_len,
                        const char* secretkey, const char* selector, const char* domain,
                        unsigned headerCanonicalization, unsigned bodyCanonicalization,
                        unsigned signAlgorithm, int sign_len, char* ret_header,
                        int* ret_header_size) {
  if (m == nullptr || buf == nullptr || secretkey == nullptr || domain == nullptr ||
      ret_header == nullptr || ret_header_size == nullptr) {
    return ORLINDE_RC_INVALID_ARGUMENT;
  }
  return ORLINDE_CALL(m->handle->entry, msgDkimSign, m->message, buf, buf_len, secretkey, selector,
                      domain, headerCanonicalization, bodyCanonicalization, signAlgorithm, sign_len,
                      ret_header, ret_header_size);
}
#endif

}  // extern "C"
